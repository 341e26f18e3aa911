/*
 * Turns an RtspInfo into the text of a client's next request and reads the server's answers back
 * into the same record. getRequest stores the CSeq in the method's entry, then an Internal builder
 * writes the common lines through head, adds its own and lets finish copy the text into a block.
 * parseResponse matches an answer to its request by that stored CSeq, so the request must be built
 * first. SETUP takes one track per call, moved along by setupCursor. checkReplyStatus may replace
 * info.url, which later requests use when they have no URL of their own.
 */
#include "streamapp/rtsp/RtspReqParser.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspText.h"

#define REQUEST_LOG(severity, format, ...) RTSP_LOG(nullptr, "RtspReqParser", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using NetFramework::StrParser;
using namespace RtspText;

namespace {

const size_t maxUrl = 1023;
// This size and the next include the terminator, so at most 1022 characters of a Content-Base and
// 1023 of a Location are taken.
const int contentBaseChars = 1023;
const int locationChars = 1024;

// The Range line of PLAY and RECORD; RECORD writes a clock range whatever
// its start date says.
void appendRange(std::string& text, const RangeInfo& range, bool checkClockStart)
{
    switch (range.kind) {
    case RangeInfo::npt:
        // A negative start writes no line. An end of 0 or less leaves the range open: start 12.5
        // with end 0 gives "npt=12.500000-", with end 20 "npt=12.500000-20.000000".
        if (range.nptStart >= 0) {
            appendFormat(text, "Range: npt=%.6f-", range.nptStart);
            if (range.nptEnd > 0) {
                appendFormat(text, "%.6f", range.nptEnd);
            }
            text += "\r\n";
        }
        break;
    case RangeInfo::clock:
        if (!checkClockStart || hasDate(range.clockStart)) {
            text += "Range: clock=";
            appendClock(text, range.clockStart);
            text += "-";
            if (hasDate(range.clockEnd)) {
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

// Returns a reference to one of its arguments, so the result must not outlive them; the builders
// pass strings held by the RtspInfo.
const std::string& urlOr(const std::string& own, const RtspInfo& info) { return own.empty() ? info.url : own; }

} // namespace

// Builds the request texts, one builder per method.
class CRtspReqParser::Internal {
public:
    // getRequest has already turned away unknown methods, so the default case is reached with
    // SET_PARAMETER or GET_PARAMETER. They share a builder, which needs the method for the start
    // line.
    std::unique_ptr<char[]> build(int method, RtspInfo& info)
    {
        switch (method) {
        case rtspOptions:
            return getOptionsRequest(info);
        case rtspDescribe:
            return getDescribeRequest(info);
        case rtspAnnounce:
            return getAnnounceRequest(info);
        case rtspSetup:
            return getSetupRequest(info);
        case rtspPlay:
            return getPlayRequest(info);
        case rtspRecord:
            return getRecordRequest(info);
        case rtspPause:
            return getPauseRequest(info);
        case rtspTeardown:
            return getTeardownRequest(info);
        default:
            return getParameterRequest(method, info);
        }
    }

    std::unique_ptr<char[]> getOptionsRequest(RtspInfo& info)
    {
        return finish(head(rtspOptions, info.url, info.options.cseq, info) + "\r\n", &info.options.extraHeaders, info);
    }

    std::unique_ptr<char[]> getDescribeRequest(RtspInfo& info)
    {
        return finish(head(rtspDescribe, info.url, info.describe.cseq, info) + "Accept: application/sdp\r\n\r\n",
            &info.describe.extraHeaders, info);
    }

    std::unique_ptr<char[]> getAnnounceRequest(RtspInfo& info)
    {
        std::string text = head(rtspAnnounce, info.url, info.announce.cseq, info);
        // Unlike the builders without a body, this one adds no blank line of its own: a further
        // "\r\n" would land behind whatever appendBody wrote.
        appendBody(text, info.announce.contentType, info.announce.body);
        return finish(text, &info.announce.extraHeaders, info);
    }

    std::unique_ptr<char[]> getSetupRequest(RtspInfo& info)
    {
        std::string text;
        if (!setupText(info, text)) {
            return nullptr;
        }
        return finish(text, nullptr, info);
    }

    std::unique_ptr<char[]> getPlayRequest(RtspInfo& info)
    {
        std::string text = head(rtspPlay, urlOr(info.play.url, info), info.play.cseq, info);
        appendScale(text, info);
        appendRange(text, info.play.range, true);
        return finish(text + "\r\n", &info.play.extraHeaders, info);
    }

    std::unique_ptr<char[]> getRecordRequest(RtspInfo& info)
    {
        std::string text = head(rtspRecord, urlOr(info.record.url, info), info.record.cseq, info);
        appendRange(text, info.record.range, false);
        return finish(text + "\r\n", &info.record.extraHeaders, info);
    }

    std::unique_ptr<char[]> getPauseRequest(RtspInfo& info)
    {
        return finish(head(rtspPause, info.url, info.pause.cseq, info) + "\r\n", nullptr, info);
    }

    std::unique_ptr<char[]> getTeardownRequest(RtspInfo& info)
    {
        return finish(head(rtspTeardown, urlOr(info.teardown.url, info), info.teardown.cseq, info) + "\r\n",
            &info.teardown.extraHeaders, info);
    }

    // SET_PARAMETER and GET_PARAMETER.
    std::unique_ptr<char[]> getParameterRequest(int method, RtspInfo& info)
    {
        std::string text = head(method, info.url, info.parameter.cseq, info);
        appendBody(text, info.parameter.contentType, info.parameter.body);
        return finish(text, &info.parameter.extraHeaders, info);
    }

private:
    // The text in a zero-filled block with the method's own extra headers
    // (none for SETUP and PAUSE), then those of every request, merged in.
    static std::unique_ptr<char[]> finish(const std::string& text, const RtspExtraHeaderList* own, RtspInfo& info)
    {
        // At least one zero byte must remain behind the text to end it as a C string: 32767 bytes
        // still fit, 32768 are refused.
        if (text.size() >= CRtspParser::requestBlock) {
            REQUEST_LOG(Error, "get request fail! %zu bytes do not fit the block.\n", text.size());
            return nullptr;
        }
        std::unique_ptr<char[]> block(new char[CRtspParser::requestBlock]());
        memcpy(block.get(), text.data(), text.size());
        // The method's own headers go in first, so the common ones are merged into a message that
        // already holds them. If either list does not fit, the result is null rather than a
        // request short of headers.
        if ((own != nullptr && appendHeaders(*own, block.get(), CRtspParser::requestBlock) == nullptr)
            || appendHeaders(info.extraHeaders, block.get(), CRtspParser::requestBlock) == nullptr) {
            return nullptr;
        }
        return block;
    }

    // Leaves the header block open: the caller adds its lines and the closing blank line. An empty
    // userAgent or session writes no line, so a first SETUP normally goes out without a Session
    // header.
    static std::string head(int method, const std::string& url, uint32_t cseq, const RtspInfo& info)
    {
        std::string text = std::string(rtspMethodName(method)) + " " + url + " RTSP/1.0\r\n";
        appendFormat(text, "CSeq: %u\r\n", cseq);
        if (!info.userAgent.empty()) {
            text += "User-Agent: " + info.userAgent + "\r\n";
        }
        if (!info.session.empty()) {
            text += "Session: " + info.session + "\r\n";
        }
        return text;
    }

    // One number serves two headers, and scaleIsScale picks which. Normal speed without that flag
    // is the default and needs no line, but with it 1.0 is still written as "Scale: 1.000". A
    // value of 0 is written as "full", and 2 without the flag as "Speed: 2.000".
    static void appendScale(std::string& text, const RtspInfo& info)
    {
        if (info.play.scale == 1.0 && !info.play.scaleIsScale) {
            return;
        }
        text += info.play.scaleIsScale ? "Scale: " : "Speed: ";
        if (info.play.scale == 0) {
            text += "full\r\n";
        } else {
            appendFormat(text, "%.3f\r\n", info.play.scale);
        }
    }

    static bool setupText(RtspInfo& info, std::string& text)
    {
        if (info.setupCursor >= info.setups.size()) {
            REQUEST_LOG(Error, "get setup request fail! no media at %zu.\n", info.setupCursor);
            return false;
        }
        // The cursor moves on before the transport is looked at, so a track whose transport is
        // refused below is passed over by the next call. With two setups, a third call fails above
        // and the cursor stays at 2.
        RtspSetupInfo& setup = info.setups[info.setupCursor++];
        std::string url;
        // A control that holds a full URL is used alone. Otherwise it goes behind info.url, with a
        // slash added unless one is there: bases ending in "live" and "live/" both give
        // "live/trackID=1". A negative mediaIndex asks for the base URL itself.
        if (setup.control.find("rtsp://") != std::string::npos) {
            url = setup.control;
        } else {
            url = info.url;
            if (setup.mediaIndex >= 0) {
                url += (!url.empty() && url.back() == '/' ? "" : "/") + setup.control;
            }
        }
        // The min keeps resize from padding a shorter URL with zero bytes; a longer one is cut to
        // 1023 characters.
        url.resize(std::min(url.size(), maxUrl));
        text = head(rtspSetup, url, setup.cseq, info);

        const TransportInfo& transport = setup.transport;
        const char* profile = transport.packetType == TransportInfo::packetVx ? "VX" : "RTP";
        // The pair holds channel numbers in the interleaved modes and port numbers for UDP and
        // multicast.
        const uint32_t* ports = transport.clientPort;
        switch (transport.transMode) {
        case TransportInfo::tcpInterleaved:
        case TransportInfo::tcpInterleavedAlt:
            if (transport.packetType == TransportInfo::packetVxInterleaved) {
                appendFormat(text, "Transport: VX/RTP/TCP;unicast;interleaved=%u-%u;mode=%s\r\n", ports[0], ports[1],
                    setup.mode.c_str());
            } else {
                appendFormat(text, "Transport: %s/AVP/TCP;unicast;interleaved=%u-%u;mode=%s\r\n", profile, ports[0],
                    ports[1], setup.mode.c_str());
            }
            break;
        case TransportInfo::udpUnicast:
            appendFormat(text, "Transport: %s/AVP/UDP;unicast;client_port=%u-%u;mode=%s\r\n", profile, ports[0],
                ports[1], setup.mode.c_str());
            break;
        case TransportInfo::vxtp:
            appendFormat(text, "Transport: %s/AVP/VXTP;unicast\r\n", profile);
            break;
        case TransportInfo::udpMulticast:
            appendFormat(text, "Transport: %s/AVP;multicast", profile);
            if (!transport.destination.empty()) {
                appendFormat(text, ";destination=%s;port=%u-%u;ttl=%d", transport.destination.c_str(), ports[0],
                    ports[1], transport.ttl);
            } else {
                appendFormat(text, ";client_port=%u-%u", ports[0], ports[1]);
            }
            text += "\r\n";
            break;
        default:
            REQUEST_LOG(Error, "get setup request fail! proto is unsupported!\n");
            return false;
        }
        text += "\r\n";
        return true;
    }
};

CRtspReqParser::CRtspReqParser()
    : m_internal(new Internal)
{
}

// Defined here because unique_ptr needs the complete Internal to delete it, and the header only
// declares that class.
CRtspReqParser::~CRtspReqParser() = default;

std::unique_ptr<char[]> CRtspReqParser::getRequest(int method, uint32_t cseq, RtspInfo* info)
{
    if (info == nullptr) {
        REQUEST_LOG(Error, "RtspInfo is null \n");
        return nullptr;
    }
    switch (method) {
    case rtspOptions:
        info->options.cseq = cseq;
        break;
    case rtspDescribe:
        info->describe.cseq = cseq;
        break;
    case rtspAnnounce:
        info->announce.cseq = cseq;
        break;
    case rtspSetup:
        // Must happen before build, which moves the cursor off this entry. A cursor past the end
        // stores nothing here; setupText then logs it and the result is null.
        if (info->setupCursor < info->setups.size()) {
            info->setups[info->setupCursor].cseq = cseq;
        }
        break;
    case rtspPlay:
        info->play.cseq = cseq;
        break;
    case rtspRecord:
        info->record.cseq = cseq;
        break;
    case rtspPause:
        info->pause.cseq = cseq;
        break;
    case rtspTeardown:
        info->teardown.cseq = cseq;
        break;
    case rtspSetParameter:
    case rtspGetParameter:
        info->parameter.cseq = cseq;
        break;
    default:
        REQUEST_LOG(Error, "get request fail! method is unsupported!\n");
        return nullptr;
    }
    return m_internal->build(method, *info);
}

// For OPTIONS, DESCRIBE, PLAY and the parameter methods, an answer with another CSeq than the
// stored one is no error: its parser is skipped, its headers are still collected and the result is
// 0. A failed OPTIONS or DESCRIBE parser returns before the headers are collected.
int CRtspReqParser::parseResponse(int method, uint32_t cseq, const char* text, RtspInfo* info)
{
    if (text == nullptr || info == nullptr) {
        REQUEST_LOG(Error, "RtspInfo is null !\n");
        return -1;
    }
    int result = 0;
    switch (method) {
    case rtspOptions:
        if (cseq == info->options.cseq && parseOptionsReply(text, *info) != 0) {
            return -1;
        }
        collectHeaders(text, info->optionsReply.headers);
        return 0;
    case rtspDescribe:
        if (cseq == info->describe.cseq && parseDescribeReply(text, *info) != 0) {
            return -1;
        }
        collectHeaders(text, info->describeReply.headers);
        return 0;
    case rtspAnnounce:
        info->announceReply.cseq = cseq;
        collectHeaders(text, info->announceReply.headers);
        return 0;
    case rtspRecord:
        info->recordReply.cseq = cseq;
        collectHeaders(text, info->recordReply.headers);
        return 0;
    case rtspSetup:
        return parseSetupReply(text, *info, cseq);
    case rtspPlay:
        if (cseq == info->play.cseq) {
            result = parsePlayReply(text, *info);
        }
        collectHeaders(text, info->playReply.headers);
        return result;
    // These answers are accepted unread, whatever status they carry.
    case rtspPause:
    case rtspTeardown:
        return 0;
    case rtspSetParameter:
    case rtspGetParameter:
        // The parser's -1 for a missing body is ignored, because an answer to SET_PARAMETER
        // normally has none.
        if (cseq == info->parameter.cseq) {
            parseParameterReply(text, *info);
        }
        collectHeaders(text, info->parameterReply.headers);
        return 0;
    default:
        REQUEST_LOG(Error, "unsupport method: %d\n", method);
        return -1;
    }
}

int CRtspReqParser::parseOptionsReply(const char* text, RtspInfo& info)
{
    info.optionsReply.methods.clear();
    StrParser reader(text);
    // No output buffer is given: the call checks that the header is there and moves the reader to
    // it.
    if (getHeaderValue(reader, "Public:", nullptr, 0) < 0) {
        REQUEST_LOG(Error, "parse option reply fail! no public info!\n");
        return -1;
    }
    // From the start of the Public line to the end of the message.
    const char* line = text + reader.GetPos();
    while (line > text && line[-1] != '\n') {
        --line;
    }
    int length = static_cast<int>(strlen(line));
    // The names are looked for one by one, in any case, so the list ends up in RtspMethod order
    // whatever order the server used, and a name sent twice is entered once.
    for (int method = rtspOptions; method < rtspUnknown; ++method) {
        const char* name = rtspMethodName(method);
        if (NetFramework::MemFindNoCase(line, length, name, static_cast<int>(strlen(name))) != nullptr) {
            info.optionsReply.methods.push_back(static_cast<RtspMethod>(method));
        }
    }
    RangeInfo range;
    if (getRangeHeader(reader, range) == 0 && range.kind == RangeInfo::clock) {
        info.optionsReply.clockStart = range.clockStart;
    }
    return 0;
}

int CRtspReqParser::checkReplyStatus(const char* text, RtspInfo& info)
{
    StrParser reader(text);
    uint32_t status = 0;
    // The status is the number after the first blank of the line: "RTSP/1.0 200 OK" gives 200. An
    // error such as 404 is readable too and returns 0 like 200, so the result alone does not tell
    // callers that the request succeeded.
    if (reader.SeekCharInLine(' ') < 0) {
        return -1;
    }
    reader.SkipSpace();
    status = reader.GetUInt32();
    if (reader.GetParseStatus() != 0) {
        return -1;
    }
    char base[contentBaseChars];
    if (info.useContentBase == 1 && getHeaderValue(reader, "Content-Base:", base, sizeof(base)) > 0) {
        // Finds where the path starts by searching behind the scheme's own slashes. A url without
        // scheme or path leaves slash at npos, and a relative base is then ignored.
        const char* scheme = strcasestr(info.url.c_str(), "rtsp://");
        size_t slash
            = scheme != nullptr ? info.url.find('/', scheme - info.url.c_str() + strlen("rtsp://")) : std::string::npos;
        // A full URL replaces info.url. A relative base replaces the path but keeps the host: path
        // "/live/a" with base "b/" becomes "/b/".
        if (strstr(base, "rtsp://") != nullptr) {
            info.url = base;
        } else if (slash != std::string::npos) {
            info.url = info.url.substr(0, std::min(slash, maxUrl)) + (base[0] == '/' ? "" : "/") + base;
        }
    }
    // The -1 stops the callers from reading a body or transport out of a redirect. Without a
    // Location, url is not changed here.
    if (status == 301 || status == 302) {
        char location[locationChars];
        if (getHeaderValue(reader, "Location:", location, sizeof(location)) > 0) {
            info.url = location;
        }
        return -1;
    }
    return 0;
}

int CRtspReqParser::parseDescribeReply(const char* text, RtspInfo& info)
{
    // A redirect or unreadable status returns 0 with the reply's fields untouched, whereas a
    // readable answer without a body gives -1. A result of 0 therefore does not prove that a
    // description arrived.
    if (checkReplyStatus(text, info) < 0) {
        return 0;
    }
    StrParser reader(text);
    return getContent(reader, info.describeReply.contentType, info.describeReply.body) == 0 ? 0 : -1;
}

int CRtspReqParser::parseSetupReply(const char* text, RtspInfo& info, uint32_t cseq)
{
    RtspSetupInfo* setup = nullptr;
    // The first entry with this CSeq wins. Without a match the answer is dropped with 0, and no
    // track is changed.
    for (RtspSetupInfo& entry : info.setups) {
        if (entry.cseq == cseq) {
            setup = &entry;
            break;
        }
    }
    if (setup == nullptr || checkReplyStatus(text, info) < 0) {
        return 0;
    }
    RtspSetupReply reply;
    reply.cseq = cseq;
    reply.mediaIndex = setup->mediaIndex;
    StrParser reader(text);
    // Read on, the zero record would move the entry's channels to 0-0: RTP and RTCP of the track on channel 0.
    if (getTransport(reader, info.url.c_str(), reply.transport) != 0) {
        return -1;
    }
    // The server may choose other channels or ports than were asked for, and its choice replaces
    // the entry's: asked for 0-1 and answered with 2-3, the track continues on 2-3. Multicast
    // entries keep their own.
    if (setup->transport.transMode != TransportInfo::udpMulticast
        && (reply.transport.clientPort[0] != setup->transport.clientPort[0]
            || reply.transport.clientPort[1] != setup->transport.clientPort[1])) {
        REQUEST_LOG(Warn, "cli_rtp_channel or cli_rtcp_channel is not same as expected!\n");
        memcpy(setup->transport.clientPort, reply.transport.clientPort, sizeof(setup->transport.clientPort));
    }
    info.setupReplies.push_back(reply);
    // The first id received is kept with its timeout; the answers for further tracks change
    // neither.
    if (info.session.empty()) {
        getSessionId(reader, info.session);
        info.timeout = getSessionTimeout(reader);
    }
    return 0;
}

int CRtspReqParser::parsePlayReply(const char* text, RtspInfo& info)
{
    StrParser reader(text);
    info.playReply.cseq = info.play.cseq;
    // Both results are dropped: an answer without Range or RTP-Info still counts as read, and 0 is
    // returned.
    getRangeHeader(reader, info.playReply.range);
    getRtpInfo(reader, info.setups, info.playReply.rtpInfo);
    return 0;
}

int CRtspReqParser::parseParameterReply(const char* text, RtspInfo& info)
{
    StrParser reader(text);
    info.parameterReply.cseq = info.parameter.cseq;
    return getContent(reader, info.parameterReply.contentType, info.parameterReply.body);
}

} // namespace StreamApp
} // namespace Orvik
