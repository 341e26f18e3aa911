// The common base of both sides of the RTSP 1.0 wire: holds one received
// message, tells whether it is complete and whether it is a request or a
// response, and reads the headers both sides use. A header is a line of the
// header block (after the start line, before the blank line) that begins
// with its name, in any case. Text is 8-bit. Owned by one session and used
// on its thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspInfo.h"

namespace Orvik {
namespace StreamApp {

struct RtspMsgInfo {
    // Header block with its blank line plus Content-Length; 0 until the blank line came.
    uint32_t totalLength = 0;
    // RtspMethod of a request, rtspUnknown for a response.
    int32_t method = rtspUnknown;
    uint32_t cseq = 0;
    uint32_t status = 0;
};

class CRtspParser {
public:
    enum ParseResult { parseRequest = 0, parseResponse = 1, parseIncomplete = 2, parseError = 3 };
    enum { maxMessage = 65539, requestBlock = 32768, maxBody = 32767 };

    CRtspParser() = default;
    virtual ~CRtspParser() = default;
    CRtspParser(const CRtspParser&) = delete;
    CRtspParser& operator=(const CRtspParser&) = delete;

    // Keeps a copy of the message (any bytes; no terminator needed).
    int preParse(const char* text, int length, RtspMsgInfo& info);
    // 0 with the stored message, -1 when none is stored.
    int getBuffer(const char*& text) const;
    int getLength() const { return m_length; }

    // The first header named name (with its colon) at or after the reader's
    // position, without leading blanks, into out (at most capacity - 1
    // characters); the reader then stands after it. The value length, or -1
    // with the reader unmoved.
    static int getHeaderValue(NetFramework::StrParser& reader, const char* name, char* out, int capacity);
    // A header value read as a number: from its first digit, negated by a '-'
    // just before it for the signed and floating types. 0, or -1 with the
    // value all ones (-1 for the signed and floating types).
    static int getNumber(NetFramework::StrParser& reader, const char* name, uint32_t& value);
    static int getNumber(NetFramework::StrParser& reader, const char* name, int32_t& value);
    static int getNumber(NetFramework::StrParser& reader, const char* name, uint16_t& value);
    static int getNumber(NetFramework::StrParser& reader, const char* name, int64_t& value);
    static int getNumber(NetFramework::StrParser& reader, const char* name, double& value);
    // "first-second" from the start of text: 0 with both; -1 without a '-'
    // (first kept, second 0) or with a side that is no number (that side 0).
    // An empty side stays 0.
    static int getNumberRange(const char* text, uint32_t& first, uint32_t& second);
    static int getNumberRange(const char* text, double& first, double& second);
    static int getNumberRange(const char* text, int64_t& first, int64_t& second);

    static int getSessionId(NetFramework::StrParser& reader, std::string& id);
    // The "timeout=" parameter of the Session header; 0 when it has none.
    static uint32_t getSessionTimeout(NetFramework::StrParser& reader);
    // 0 when storedId is empty or equals the message's Session identifier.
    static int checkSession(const char* message, const std::string& storedId);
    // Content-Type (empty when absent) and the body Content-Length gives
    // (at most maxBody bytes, never past the text); -1 without a body.
    static int getContent(NetFramework::StrParser& reader, std::string& type, std::string& body);
    static int getTransport(NetFramework::StrParser& reader, const char* url, TransportInfo& transport);
    static int getRangeHeader(NetFramework::StrParser& reader, RangeInfo& range);
    static int getRtpInfo(
        NetFramework::StrParser& reader, const RtspSetupList& setups, std::vector<RtpInfoEntry>& entries);
    // Host and port (554 when none) of an "rtsp://" URL.
    static int getUrlAddress(const char* url, NetFramework::CSockAddrStorage& address);
    // A clock time "YYYYMMDDThhmmss[.hh]" from the start of token.
    static void readClockTime(const std::string& token, ClockTime& time);

    // Merges the headers into the message held in a block of capacity
    // bytes; the message, or null (message unchanged) when the merged text
    // would not fit.
    static char* appendHeaders(const RtspExtraHeaderList& headers, char* message, size_t capacity);
    // Adds the header lines of a message to the front of list, in message order.
    static void collectHeaders(const char* message, RtspExtraHeaderList& list);

private:
    char m_buffer[maxMessage + 2] = {};
    int m_length = 0;
};

} // namespace StreamApp
} // namespace Orvik
