// Hands fuzzed text to the MIKEY responder as the SDP's "key-mgmt" value,
// then runs the rest of the responder's order; an offer taken is refused
// when it comes again.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/protocol/mikey/Mikey.h"
#include "streamsvr/protocol/mikey/MikeyReplayCache.h"

using Orvik::StreamSvr::CMikey;
using Orvik::StreamSvr::CMikeyReplayCache;
using StreamSvrFuzz::check;

namespace {

const char key[] = "fuzz-key";

bool takes(const std::string& text, const std::shared_ptr<CMikeyReplayCache>& cache, CMikey& responder)
{
    responder.setMikeyConfig(0, key, sizeof(key) - 1);
    check(responder.setReplayCache(cache) == 0);
    return responder.responderAuthenticate(text.c_str(), static_cast<int32_t>(text.size()));
}

} // namespace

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
    // A cache of its own per input, with the widest skew: a stored offer of
    // any age reaches the code behind the check on every run.
    std::shared_ptr<CMikeyReplayCache> cache = std::make_shared<CMikeyReplayCache>();
    check(cache->setClockSkew(INT32_MAX) == 0);
    CMikey responder;
    if (takes(text, cache, responder)) {
        char answer[2048];
        int32_t capacity = sizeof(answer);
        responder.responderCreateMessage(answer, &capacity);
        CMikey replayed;
        check(!takes(text, cache, replayed) && cache->size() == 1);
    }
    uint8_t tek[16];
    int32_t length = 0;
    responder.generateTEK(1, tek, &length);
    return 0;
}
