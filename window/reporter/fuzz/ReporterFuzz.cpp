// The reporter's readers of what the service and the page send: the
// received HTTP text, the answer body, the device-id array and the dotted
// address. None may throw or crash; each keeps its own promise.
#include <arpa/inet.h>
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Mobile/LogManager.h"
#include "window/reporter/libcurlex/LibcurlEx.h"
#include "window/reporter/reporter/Reporter.h"

using Orvik::TVCommon::CLibcurlEx;
using Orvik::TVCommon::CReporter;
using Orvik::TVCommon::ResponseInfo;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Only fatal lines: the readers' error lines would drown the run.
    Orvik::Mobile::setLogLevel(0, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
#if REPORTER_FUZZ_MODE == 0
    ResponseInfo info;
    bool parsed = CLibcurlEx::parseResponse(text, &info);
    if (parsed == text.empty() || info.body.size() > text.size() ||
        text.compare(text.size() - info.body.size(), std::string::npos, info.body) != 0) {
        __builtin_trap();
    }
#elif REPORTER_FUZZ_MODE == 1
    // An object's data comes back as JSON text of the same object.
    std::string out;
    Json::Value root;
    bool accepted = CReporter::parseResponseBody(text, out);
    if (accepted && Json::Reader().parse(text, root) && root.isObject() && root["data"].isObject()) {
        Json::Value data;
        if (!Json::Reader().parse(out, data) || !data.isObject() || data.size() != root["data"].size()) {
            __builtin_trap();
        }
    }
#elif REPORTER_FUZZ_MODE == 2
    for (const std::string& id : CReporter::parseJsonArray(text)) {
        if (id.size() > text.size() + 16) {
            __builtin_trap();
        }
    }
#else
    uint32_t mask = 0;
    if (size >= 4) {
        memcpy(&mask, data, 4);
        text.erase(0, 4);
    }
    std::string encoded = CReporter::encodeIp(text, mask);
    const in_addr_t address = inet_addr(text.c_str());
    bool valid = address != INADDR_NONE && address != 0;
    if (encoded.empty() == valid) {
        __builtin_trap();
    }
    if (valid && static_cast<uint32_t>(std::strtoll(encoded.c_str(), nullptr, 10)) != (ntohl(address) ^ mask)) {
        __builtin_trap();
    }
#endif
    return 0;
}
