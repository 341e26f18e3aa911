/*
 * Reads a client's requests into an RtspInfo and builds the server's replies from it. parseRequest
 * checks the session id where the method calls for it, fills the method's entry and returns an
 * RTSP status, which getReply or getStatusReply turns into text. A SETUP request adds a setup and
 * a reply record under the same CSeq, and setupText finds the reply record by it, so parsing must
 * come before getReply. The first SETUP also creates the session id that later requests are
 * checked against. Internal's builders share head for the first lines and toBlock for the final
 * copy.
 */
#include "streamapp/rtsp/RtspRspParser.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspText.h"

#define REPLY_LOG(severity, format, ...) RTSP_LOG(nullptr, "RtspRspParser", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using NetFramework::StrParser;
using namespace RtspText;

namespace {

struct StatusPhrase {
    int code;
    const char* phrase;
};

// The one source of reason phrases; a code missing here cannot be answered.
const StatusPhrase statusTable[] = {
    { 200, "OK" },
    { 100, "Continue" },
    { 201, "Created" },
    { 250, "Low on Storage Space" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Moved Temporarily" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 305, "Use Proxy" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Time-out" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Request Entity Too Large" },
    { 414, "Request-URI Too Large" },
    { 415, "Unsupported Media Type" },
    { 451, "Parameter Not Understood" },
    { 452, "Conference Not Found" },
    { 453, "Not Enough Bandwidth" },
    { 454, "Session Not Found" },
    { 455, "Method Not Valid in This State" },
    { 456, "Header Field Not Valid for Resource" },
    { 457, "Invalid Range" },
    { 458, "Parameter Is Read-Only" },
    { 459, "Aggregate operation not allowed" },
    { 460, "Only aggregate operation allowed" },
    { 461, "Unsupported transport" },
    { 462, "Destination unreachable" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Time-out" },
    { 505, "RTSP Version not supported" },
    { 551, "Option not supported" },
};

// A request URL is cut to this many characters, the scheme included.
const size_t maxRequestUrl = 255;
const int headerChars = 1024;

// The value of a header of the request's header block, empty when absent.
std::string headerValue(const char* text, const char* name)
{
    // A fresh reader starts at the top in each call, so headers can be asked for in any order. An
    // absent header and an empty one look the same to the caller.
    StrParser reader(text);
    char value[headerChars];
    return CRtspParser::getHeaderValue(reader, name, value, sizeof(value)) >= 0 ? std::string(value) : std::string();
}

bool startsWithNoCase(const std::string& text, const char* word)
{
    // Only the beginning has to match: "Full" and "full-rate" both pass for "full". A text shorter
    // than the word fails, since its terminator differs.
    return strncasecmp(text.c_str(), word, strlen(word)) == 0;
}

// A double from the start of text; false when none can be read.
bool readDouble(const std::string& text, double& value)
{
    // strtod leaves end at the start when it finds no number, and value then keeps what the caller
    // put there. Text behind the number is ignored: "2.5x" reads as 2.5.
    char* end = nullptr;
    double read = strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        return false;
    }
    value = read;
    return true;
}

void appendPlayRange(std::string& text, const RangeInfo& range)
{
    switch (range.kind) {
    case RangeInfo::npt:
        // Here exactly -1 marks a missing start or end, so 0 is a real position: start 10 with end
        // -1 gives "npt=10.000000-", and an end of 0 is written out.
        if (range.nptStart != -1.0) {
            appendFormat(text, "Range: npt=%f-", range.nptStart);
            if (range.nptEnd != -1.0) {
                appendFormat(text, "%f", range.nptEnd);
            }
            text += "\r\n";
        }
        break;
    case RangeInfo::clock:
        // A year of 0 marks a clock time as missing: no start means no line, no end an open range.
        if (range.clockStart.year != 0) {
            text += "Range: clock=";
            appendClock(text, range.clockStart);
            text += "-";
            if (range.clockEnd.year != 0) {
                appendClock(text, range.clockEnd);
            }
            text += "\r\n";
        }
        break;
    case RangeInfo::byte:
        appendByteRange(text, range);
        break;
    default:
        break;
    }
}

} // namespace

// Builds the reply texts, one builder per method.
class CRtspRspParser::Internal {
public:
    std::unique_ptr<char[]> build(int status, uint32_t cseq, RtspInfo& info, int method)
    {
        // Looked up before the method is considered, so a status without a phrase gives no reply
        // for any method.
        const char* phrase = reasonPhrase(status);
        if (phrase == nullptr) {
            REPLY_LOG(Error, "status_code is no supported!\n");
            return nullptr;
        }
        switch (method) {
        case rtspOptions:
            return getOptionsReply(status, phrase, cseq, info);
        case rtspDescribe:
            return getDescribeReply(status, phrase, cseq, info);
        case rtspSetup:
            return getSetupReply(status, phrase, cseq, info);
        case rtspPlay:
            return getPlayReply(status, phrase, cseq, info);
        case rtspPause:
            return getPauseReply(status, phrase, cseq, info);
        case rtspTeardown:
            return getTeardownReply(status, phrase, cseq, info);
        case rtspSetParameter:
        case rtspGetParameter:
            return getParameterReply(status, phrase, cseq, info);
        // ANNOUNCE has no builder and gives null without a log line; the methods caught by the
        // default case are logged.
        case rtspAnnounce:
            return nullptr;
        default:
            REPLY_LOG(Error, "get reply fail! method is unsupported!\n");
            return nullptr;
        }
    }

    std::unique_ptr<char[]> getOptionsReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        std::string text = head(status, phrase, cseq, info);
        appendOptions(text, info);
        // appendOptions has already written the closing blank line, so none is added here.
        return finish(text, &info.optionsReply.headers);
    }

    std::unique_ptr<char[]> getDescribeReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        // Content-Base ends in a slash so that relative track names resolve below the stream's URL
        // instead of replacing its last part.
        std::string text = head(status, phrase, cseq, info) + "x-Accept-Dynamic-Rate: 1\r\nContent-Base: " + info.url
            + "/\r\nCache-Control: must-revalidate\r\n";
        appendBody(text, info.describeReply.contentType, info.describeReply.body);
        return finish(text, &info.describeReply.headers);
    }

    std::unique_ptr<char[]> getSetupReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        std::string text;
        if (!setupText(status, phrase, cseq, info, text)) {
            return nullptr;
        }
        return finish(text, nullptr);
    }

    std::unique_ptr<char[]> getPlayReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        std::string text = head(status, phrase, cseq, info);
        appendPlayRange(text, info.playReply.range);
        appendRtpInfo(text, info);
        return finish(text + "\r\n", &info.playReply.headers);
    }

    std::unique_ptr<char[]> getPauseReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        return finish(head(status, phrase, cseq, info) + "\r\n", nullptr);
    }

    std::unique_ptr<char[]> getTeardownReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        return finish(head(status, phrase, cseq, info) + "\r\n", nullptr);
    }

    // SET_PARAMETER and GET_PARAMETER.
    std::unique_ptr<char[]> getParameterReply(int status, const char* phrase, uint32_t cseq, RtspInfo& info)
    {
        std::string text = head(status, phrase, cseq, info);
        appendBody(text, info.parameterReply.contentType, info.parameterReply.body);
        return finish(text, &info.parameterReply.headers);
    }

    std::unique_ptr<char[]> status(int status, uint32_t cseq, const RtspInfo& info)
    {
        const char* phrase = reasonPhrase(status);
        if (phrase == nullptr) {
            REPLY_LOG(Error, "status_code is no supported!\n");
            return nullptr;
        }
        std::string text = head(status, phrase, cseq, info);
        // A redirect needs its target in info.url before this call. The builders per method write
        // no Location themselves, so redirects belong here.
        if (status == 301 || status == 302) {
            text += "Location:" + info.url + "\r\n";
        }
        return toBlock(text + "\r\n");
    }

private:
    // The text in a zero-filled block with the collected headers merged in.
    static std::unique_ptr<char[]> finish(const std::string& text, const RtspExtraHeaderList* collected)
    {
        std::unique_ptr<char[]> block = toBlock(text);
        // A text too long for the block is already null and stays so; a null list stands for
        // replies that carry no collected headers.
        if (block != nullptr && collected != nullptr
            && appendHeaders(*collected, block.get(), CRtspParser::requestBlock) == nullptr) {
            return nullptr;
        }
        return block;
    }

    static std::unique_ptr<char[]> toBlock(const std::string& text)
    {
        // 32767 bytes is the most that fits, because a zero byte must remain to end the text.
        if (text.size() >= CRtspParser::requestBlock) {
            REPLY_LOG(Error, "get reply fail! %zu bytes do not fit the block.\n", text.size());
            return nullptr;
        }
        std::unique_ptr<char[]> block(new char[CRtspParser::requestBlock]());
        memcpy(block.get(), text.data(), text.size());
        return block;
    }

    // The status line, CSeq, Server and Session; sessionSuffix goes at the
    // end of the Session line.
    static std::string head(
        int status, const char* phrase, uint32_t cseq, const RtspInfo& info, const std::string& sessionSuffix = "")
    {
        std::string text;
        appendFormat(text, "RTSP/1.0 %d %s\r\nCSeq: %u\r\n", status, phrase, cseq);
        if (!info.userAgent.empty()) {
            text += "Server:  " + info.userAgent + "\r\n";
        }
        // The suffix belongs to the session line and is dropped with it when there is no session.
        // In a SETUP reply the id is present because parseSetupRequest created it beforehand.
        if (!info.session.empty()) {
            text += "Session: " + info.session + sessionSuffix + "\r\n";
        }
        return text;
    }

    static void appendOptions(std::string& text, const RtspInfo& info)
    {
        text += "Server: Rtsp Server/3.0\r\n";
        if (hasDate(info.optionsReply.clockStart)) {
            text += "Range: clock=";
            appendClock(text, info.optionsReply.clockStart);
            text += "-\r\n";
        }
        text += "Public:";
        // Relies on the method values running without a gap from rtspOptions up to rtspUnknown.
        // The last name before rtspUnknown gets no comma.
        for (int method = rtspOptions; method < rtspUnknown; ++method) {
            text += std::string(" ") + rtspMethodName(method) + (method + 1 < rtspUnknown ? "," : "");
        }
        text += "\r\n\r\n";
    }

    static void appendRtpInfo(std::string& text, const RtspInfo& info)
    {
        if (info.playReply.rtpInfo.empty()) {
            return;
        }
        text += "RTP-Info: ";
        // Empty for the first entry and a comma from then on, so two tracks give
        // "url=trackID=0;...,url=trackID=1;..." with no comma at the end.
        const char* separator = "";
        for (const RtpInfoEntry& entry : info.playReply.rtpInfo) {
            text += separator;
            // A negative index means the entry belongs to no numbered track, and the stream's URL
            // is written instead.
            if (entry.mediaIndex >= 0) {
                appendFormat(text, "url=trackID=%d;seq=%u;rtptime=%u", entry.mediaIndex, entry.seq, entry.rtptime);
            } else {
                appendFormat(text, "url=%s;seq=%u;rtptime=%u", info.url.c_str(), entry.seq, entry.rtptime);
            }
            separator = ",";
        }
        text += "\r\n";
    }

    static bool setupText(int status, const char* phrase, uint32_t cseq, const RtspInfo& info, std::string& text)
    {
        // The record comes from parseSetupRequest. A SETUP that was refused there left none, so
        // its error has to be answered through getStatusReply.
        const RtspSetupReply* reply = nullptr;
        for (const RtspSetupReply& record : info.setupReplies) {
            if (record.cseq == cseq) {
                reply = &record;
                break;
            }
        }
        if (reply == nullptr) {
            REPLY_LOG(Error, "get setup reply fail, setup request parser fail!\n");
            return false;
        }
        // A negative timeout writes no parameter, while 0 is written as ";timeout=0"; 60 gives
        // ";timeout=60" behind the session id.
        text
            = head(status, phrase, cseq, info, reply->timeout >= 0 ? ";timeout=" + std::to_string(reply->timeout) : "");

        const TransportInfo& transport = reply->transport;
        // Types 0 and 5 both write VX. In the interleaved line type 5 also puts RTP in place of
        // AVP, so it gives "VX/RTP/TCP" where type 0 gives "VX/AVP/TCP".
        const char* profile = transport.packetType == 0 || transport.packetType == 5 ? "VX" : "RTP";
        // For interleaved transport this pair holds the channel numbers, which the request side
        // writes from clientPort.
        const uint32_t* server = transport.serverPort;
        const uint32_t* client = transport.clientPort;
        switch (transport.transMode) {
        case TransportInfo::tcpInterleaved:
        case TransportInfo::tcpInterleavedAlt:
            appendFormat(text, "Transport: %s/%s/TCP;unicast;interleaved=%u-%u;ssrc=%08X\r\n", profile,
                transport.packetType == 5 ? "RTP" : "AVP", server[0], server[1], transport.ssrc);
            break;
        case TransportInfo::udpUnicast:
            appendFormat(text, "Transport: %s/AVP/UDP;unicast;client_port=%u-%u;server_port=%u-%u;ssrc=%08X\r\n",
                profile, client[0], client[1], server[0], server[1], transport.ssrc);
            break;
        case TransportInfo::vxtp:
            appendFormat(text, "Transport: %s/AVP/VXTP;unicast;source=%s;server_port=%u-%u;ssrc=%08X\r\n", profile,
                transport.source.c_str(), server[0], server[1], transport.ssrc);
            break;
        case TransportInfo::udpMulticast:
            appendFormat(text, "Transport: %s/AVP;multicast", profile);
            // A second port of 0 means a single port: 5000 and 0 give "port=5000", 5000 and 5001
            // give "port=5000-5001".
            if (client[1] < 1) {
                appendFormat(
                    text, ";destination=%s;port=%u;ttl=%d", transport.destination.c_str(), client[0], transport.ttl);
            } else {
                appendFormat(text, ";destination=%s;port=%u-%u;ttl=%d", transport.destination.c_str(), client[0],
                    client[1], transport.ttl);
            }
            appendFormat(text, ";ssrc=%08X\r\n", transport.ssrc);
            break;
        default:
            REPLY_LOG(Error, "Get setup reply fail, Unsupported transport \n");
            return false;
        }
        text += "x-Dynamic-Rate: 1\r\n\r\n";
        return true;
    }
};

CRtspRspParser::CRtspRspParser()
    : m_internal(new Internal)
{
    // Seeds m_random once for the parser's lifetime; parseSetupRequest draws both the SSRCs and
    // the session id from it. The seed sequence is a named variable because seed() takes it by
    // non-const reference.
    std::random_device device;
    std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
    m_random.seed(seed);
}

CRtspRspParser::~CRtspRspParser() = default;

// Scans the table from the top and returns a string literal, which stays valid for the whole run.
// Null makes the builders give up, so a status newly returned by parseRequest needs a row in the
// table as well.
const char* CRtspRspParser::reasonPhrase(int status)
{
    for (const StatusPhrase& row : statusTable) {
        if (row.code == status) {
            return row.phrase;
        }
    }
    return nullptr;
}

bool CRtspRspParser::getRequestUrl(const char* text, std::string& url)
{
    // The search stops at the end of the request line, so a URL in a later header is not taken for
    // the requested one.
    size_t line = strcspn(text, "\r\n");
    const char* start = NetFramework::MemFindNoCase(text, static_cast<int>(line), "rtsp://", 7);
    if (start == nullptr) {
        // Over TLS the URL names rtsps; the stream is the same one.
        start = NetFramework::MemFindNoCase(text, static_cast<int>(line), "rtsps://", 8);
        if (start == nullptr) {
            return false;
        }
        url.assign("rtsp");
        // Steps over the five letters of "rtsps" to the "://", which is then joined to the "rtsp"
        // already in url. The limit is 4 lower for the same reason: 4 + 251 characters make 255.
        start += 5;
        url.append(start, std::min(strcspn(start, "\r\n, "), maxRequestUrl - 4));
        return true;
    }
    // The URL ends at a blank, a comma or the line end, whichever comes first. When none is found,
    // url is left as it was.
    url.assign(start, std::min(strcspn(start, "\r\n, "), maxRequestUrl));
    return true;
}

int CRtspRspParser::parseRequest(uint32_t cseq, const char* text, int method, RtspInfo* info)
{
    if (text == nullptr || *text == '\0' || info == nullptr) {
        return 454;
    }
    // The test depends on the numeric order of RtspMethod: a method inserted between the two ends
    // becomes subject to the check. An empty stored id passes, which lets the first SETUP through.
    if (method >= rtspDescribe && method <= rtspPause && checkSession(text, info->session) != 0) {
        return 454;
    }
    int result = 200;
    switch (method) {
    case rtspOptions:
        info->options.cseq = cseq;
        collectHeaders(text, info->options.extraHeaders);
        return 200;
    case rtspDescribe:
        // The headers are collected even when the parser fails, so the list also holds those of a
        // refused request.
        result = parseDescribeRequest(cseq, text, *info);
        collectHeaders(text, info->describe.extraHeaders);
        return result;
    case rtspSetup:
        return parseSetupRequest(cseq, text, *info);
    case rtspPlay:
        result = parsePlayRequest(cseq, text, *info);
        collectHeaders(text, info->play.extraHeaders);
        return result;
    case rtspPause:
        info->pause.cseq = cseq;
        return 200;
    case rtspTeardown:
        return parseTeardownRequest(cseq, text, *info);
    case rtspSetParameter:
    case rtspGetParameter:
        return parseParameterRequest(cseq, text, *info);
    default:
        // ANNOUNCE, RECORD and anything unknown.
        return 551;
    }
}

int CRtspRspParser::parseDescribeRequest(uint32_t cseq, const char* text, RtspInfo& info)
{
    std::string url;
    if (!getRequestUrl(text, url)) {
        return 503;
    }
    info.url = url;
    info.describe.cseq = cseq;
    return 200;
}

int CRtspRspParser::parseSetupRequest(uint32_t cseq, const char* text, RtspInfo& info)
{
    RtspSetupInfo setup;
    std::string url;
    bool hasUrl = getRequestUrl(text, url);
    StrParser reader(text);
    // The host of a request URL is the client's word: it is never looked up.
    if (getTransport(reader, nullptr, setup.transport) != 0) {
        // Nothing has been recorded up to here, and the returns below also come before the first
        // push_back, so a refused SETUP leaves info as it was. With both transport and URL
        // missing, the transport decides and the status is 461.
        return 461;
    }
    if (!hasUrl) {
        return 503;
    }
    // A URL ending in "/trackID=2" sets mediaIndex to 2. Without the marker, or with no number
    // behind it, mediaIndex keeps its default and the request is still accepted.
    size_t track = url.find("/trackID=");
    if (track != std::string::npos) {
        StrParser number(url.c_str() + track + strlen("/trackID="));
        int32_t index = number.GetInt32();
        if (number.GetParseStatus() == 0) {
            setup.mediaIndex = index;
        }
    }
    setup.cseq = cseq;
    // Starting at text + 1 needs a text of at least one character, which parseRequest has checked.
    // The header is optional, but once present its line must contain the MIKEY prefix, otherwise
    // the status is 400.
    const char* keyManagement = strcasestr(text + 1, "keymgmt: ");
    if (keyManagement != nullptr) {
        const char* line = keyManagement + strlen("keymgmt: ");
        size_t length = strcspn(line, "\r\n");
        if (NetFramework::MemFindNoCase(line, static_cast<int>(length), "prot=mikey; data=", 17) == nullptr) {
            // The request carries the client's credentials: it stays out of the log.
            REPLY_LOG(Error, "can't find proto value,client invalid setup request, CSeq %u\n", cseq);
            return 400;
        }
        // Only the presence of the key data is noted here; the data itself is not copied into the
        // record.
        setup.keyManagement = 1;
    }
    info.setups.push_back(setup);

    // The reply gets its own copy of the transport, so the SSRC set below does not alter what the
    // client asked for. The shared CSeq is what ties the two records together.
    RtspSetupReply reply;
    reply.cseq = cseq;
    reply.mediaIndex = setup.mediaIndex;
    reply.transport = setup.transport;
    // Distinct from the session's SSRCs: reseeded with the second before each draw, one second's SETUPs got one SSRC.
    for (bool taken = true; taken;) {
        reply.transport.ssrc = static_cast<uint32_t>(m_random());
        taken = false;
        for (const RtspSetupReply& other : info.setupReplies) {
            // The reply is not yet in the list, so it is compared with earlier tracks only. A hit
            // causes another draw.
            taken = taken || other.transport.ssrc == reply.transport.ssrc;
        }
    }
    info.setupReplies.push_back(reply);
    // Later SETUPs keep the id, so the tracks share one session. The shift frees the top bit,
    // which keeps the signed value from going negative and the id from starting with a '-'.
    if (info.session.empty()) {
        // Random, not the clock: RFC 2326 asks random ids of 8+ octets; two sessions set up in one microsecond got one.
        info.session = std::to_string(static_cast<long long>(m_random() >> 1));
    }
    return 200;
}

int CRtspRspParser::parsePlayRequest(uint32_t cseq, const char* text, RtspInfo& info)
{
    StrParser reader(text);
    // The result is not checked: a PLAY without a Range is valid.
    getRangeHeader(reader, info.play.range);
    std::string url;
    if (!getRequestUrl(text, url)) {
        return 404;
    }
    info.play.url = url;

    // The record is reused by later PLAYs, so both fields return to normal speed before the
    // headers are read.
    info.play.scaleIsScale = 0;
    info.play.scale = 1.0;
    std::string speed = headerValue(text, "Speed:");
    std::string scale = headerValue(text, "Scale:");
    // Speed goes before Scale, and Scale before Rate-Control. "Speed: 2" gives 2 without the flag,
    // "Scale: 4" gives 4 with it, and "Rate-Control: no" alone gives 16. A Speed that cannot be
    // read leaves 1.0, and the other two are not considered.
    if (!speed.empty()) {
        if (startsWithNoCase(speed, "full")) {
            info.play.scale = 0;
        } else {
            readDouble(speed, info.play.scale);
        }
    } else if (readDouble(scale, info.play.scale)) {
        info.play.scaleIsScale = 1;
    } else if (startsWithNoCase(headerValue(text, "Rate-Control:"), "no")) {
        info.play.scale = 16.0;
    }
    // Independent of the choice above: with "Speed: 2" the number stays 2, but the flag is set as
    // well.
    if (startsWithNoCase(headerValue(text, "Frames:"), "intra")) {
        info.play.scaleIsScale = 1;
    }
    info.play.cseq = cseq;
    // The reply starts out with the requested range, which appendPlayRange writes back unless it
    // is changed in between. The entries of an earlier PLAY are cleared, and no RTP-Info line is
    // written until new ones are filled in.
    info.playReply.range = info.play.range;
    info.playReply.rtpInfo.clear();
    return 200;
}

int CRtspRspParser::parseTeardownRequest(uint32_t cseq, const char* text, RtspInfo& info)
{
    std::string url;
    if (!getRequestUrl(text, url)) {
        return 404;
    }
    // Kept apart from info.url, which still names the stream set by DESCRIBE.
    info.teardown.url = url;
    info.teardown.cseq = cseq;
    return 200;
}

int CRtspRspParser::parseParameterRequest(uint32_t cseq, const char* text, RtspInfo& info)
{
    info.parameter.cseq = cseq;
    StrParser reader(text);
    // The result is not checked because a GET_PARAMETER without a body is a common keep-alive; the
    // status is 200 either way.
    getContent(reader, info.parameter.contentType, info.parameter.body);
    collectHeaders(text, info.parameter.extraHeaders);
    return 200;
}

std::unique_ptr<char[]> CRtspRspParser::getReply(int status, uint32_t cseq, RtspInfo* info, int method)
{
    if (info == nullptr) {
        REPLY_LOG(Error, "RtspInfo is null \n");
        return nullptr;
    }
    return m_internal->build(status, cseq, *info, method);
}

std::unique_ptr<char[]> CRtspRspParser::getStatusReply(int status, uint32_t cseq, const RtspInfo& info)
{
    return m_internal->status(status, cseq, info);
}

std::unique_ptr<char[]> CRtspRspParser::getStatusReply(
    int status, uint32_t cseq, const RtspInfo& info, const RtspExtraHeaderList& headers)
{
    std::unique_ptr<char[]> block = m_internal->status(status, cseq, info);
    // If the headers do not fit, the finished block is given up and null returned, so the caller
    // does not get a reply that lacks them.
    if (block != nullptr && appendHeaders(headers, block.get(), CRtspParser::requestBlock) == nullptr) {
        return nullptr;
    }
    return block;
}

} // namespace StreamApp
} // namespace Orvik
