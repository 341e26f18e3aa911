// Hands fuzzed text to the MIKEY responder as the SDP's "key-mgmt" value,
// then runs the rest of the responder's order.
#include <cstdint>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/protocol/mikey/Mikey.h"

using Orvik::StreamSvr::CMikey;

// The log lines are still formatted, but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The facade takes terminated text; the fuzzer's bytes are not.
    std::string text(reinterpret_cast<const char*>(data), size);
    CMikey responder;
    static const char key[] = "fuzz-key";
    responder.setMikeyConfig(0, key, sizeof(key) - 1);
    if (responder.responderAuthenticate(text.c_str(), static_cast<int32_t>(text.size()))) {
        char answer[2048];
        int32_t capacity = sizeof(answer);
        responder.responderCreateMessage(answer, &capacity);
    }
    uint8_t tek[16];
    int32_t length = 0;
    responder.generateTEK(1, tek, &length);
    return 0;
}
