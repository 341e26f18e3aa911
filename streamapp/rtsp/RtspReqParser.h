// The client side of the RTSP 1.0 wire: turns a session's exchange record
// into the text of its next request, and reads each answer back into the
// same record. Owned by one client session (or a server session that sends
// requests) and used on its thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "streamapp/rtsp/RtspInfo.h"
#include "streamapp/rtsp/RtspParser.h"

namespace Orvik {
namespace StreamApp {

class CRtspReqParser : public CRtspParser {
public:
    CRtspReqParser();
    ~CRtspReqParser() override;

    // Stores the CSeq into the method's entry and builds the request in a
    // zero-filled block of requestBlock bytes; null when none can be built.
    std::unique_ptr<char[]> getRequest(int method, uint32_t cseq, RtspInfo* info);
    // Reads the answer to a request of this method; 0, or -1.
    int parseResponse(int method, uint32_t cseq, const char* text, RtspInfo* info);

    int parseOptionsReply(const char* text, RtspInfo& info);
    int parseDescribeReply(const char* text, RtspInfo& info);
    int parseSetupReply(const char* text, RtspInfo& info, uint32_t cseq);
    int parsePlayReply(const char* text, RtspInfo& info);
    int parseParameterReply(const char* text, RtspInfo& info);
    // The status, Content-Base and redirect of an answer: -1 for an
    // unreadable status or a redirect (url then holds its Location), else 0.
    static int checkReplyStatus(const char* text, RtspInfo& info);

private:
    class Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace StreamApp
} // namespace Orvik
