// The answering side of the RTSP 1.0 wire: reads a received request into
// the session's exchange record and builds the reply text. Owned by one
// server connection (or by a client session for the requests its server
// sends) and used on its thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "streamapp/rtsp/RtspInfo.h"
#include "streamapp/rtsp/RtspParser.h"

namespace Orvik {
namespace StreamApp {

class CRtspRspParser : public CRtspParser {
public:
    CRtspRspParser();
    ~CRtspRspParser() override;

    // The reason phrase of a status code, null for a code that cannot be answered.
    static const char* reasonPhrase(int status);

    // Reads the request text of this method; the status code to answer
    // with (200 when it was read).
    int parseRequest(uint32_t cseq, const char* text, int method, RtspInfo* info);
    // The reply for the method in a zero-filled block of requestBlock bytes;
    // null when none can be built.
    std::unique_ptr<char[]> getReply(int status, uint32_t cseq, RtspInfo* info, int method);
    // A reply without method lines (a Location for 301 and 302); the second
    // form merges headers into it.
    std::unique_ptr<char[]> getStatusReply(int status, uint32_t cseq, const RtspInfo& info);
    std::unique_ptr<char[]> getStatusReply(
        int status, uint32_t cseq, const RtspInfo& info, const RtspExtraHeaderList& headers);

    int parseDescribeRequest(uint32_t cseq, const char* text, RtspInfo& info);
    int parseSetupRequest(uint32_t cseq, const char* text, RtspInfo& info);
    int parsePlayRequest(uint32_t cseq, const char* text, RtspInfo& info);
    int parseTeardownRequest(uint32_t cseq, const char* text, RtspInfo& info);
    int parseParameterRequest(uint32_t cseq, const char* text, RtspInfo& info);

    // The URL of a request line, at most 255 characters; false when the
    // line has no "rtsp://".
    static bool getRequestUrl(const char* text, std::string& url);

private:
    class Internal;
    std::unique_ptr<Internal> m_internal;
    // SSRCs and Session identifiers; seeded once per object.
    std::mt19937_64 m_random;
};

} // namespace StreamApp
} // namespace Orvik
