// Fuzzed bytes as a request a server reads: parseRequest for the method the
// first byte names, twice on one record (a session's second request), then
// the reply for the status it gave, which must keep to its block.
#include <cstdint>
#include <cstring>
#include <string>

#include "streamapp/rtsp/RtspRspParser.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1 || size > CRtspParser::maxMessage + 1) {
        return 0;
    }
    int method = bytes[0] % (rtspUnknown + 1);
    std::string text(reinterpret_cast<const char*>(bytes + 1), size - 1);

    CRtspRspParser parser;
    RtspInfo info;
    info.userAgent = "Fuzz";
    info.describeReply.body = "v=0\r\n";
    for (uint32_t cseq = 1; cseq <= 2; ++cseq) {
        int status = parser.parseRequest(cseq, text.c_str(), method, &info);
        check(CRtspRspParser::reasonPhrase(status) != nullptr);
        check(info.setups.size() == info.setupReplies.size());
        std::unique_ptr<char[]> reply = status == 200 ? parser.getReply(status, cseq, &info, method)
                                                      : parser.getStatusReply(status, cseq, info, info.extraHeaders);
        if (reply != nullptr) {
            check(strnlen(reply.get(), CRtspParser::requestBlock) < CRtspParser::requestBlock);
            check(strncmp(reply.get(), "RTSP/1.0 ", 9) == 0);
        }
    }
    check(info.url.size() <= 255 && info.play.url.size() <= 255 && info.teardown.url.size() <= 255);
    return 0;
}
