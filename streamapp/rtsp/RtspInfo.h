// The records of one RTSP exchange: what the message parser reads out of
// Transport, Range and RTP-Info, and what a client session keeps per
// connection to build its requests and to hold what the answers said.
// Owned by one session and used on its thread only.
#pragma once

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "streamapp/rtsp/RtspDefine.h"

namespace Orvik {
namespace StreamApp {

struct ClockTime {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t hundredths = 0;
};

struct RangeInfo {
    enum Kind { npt = 0, clock = 1, byte = 2, none = 4 };
    int32_t kind = none;
    // Seconds; the end is -1 in a reset record, 0 when a read range has none.
    double nptStart = 0;
    double nptEnd = -1.0;
    ClockTime clockStart;
    ClockTime clockEnd;
    // An end of byteOpenEnd leaves the range open; a start of all ones writes none.
    uint64_t byteStart = 0;
    uint64_t byteEnd = 0;
    static constexpr uint64_t byteOpenEnd = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
};

struct TransportInfo {
    // transMode values.
    enum Mode { tcpInterleaved = 0, udpUnicast = 1, vxtp = 2, tcpInterleavedAlt = 3, udpMulticast = 4 };
    // packetType values a request is built from (the profile word).
    enum { packetVx = 0, packetVxInterleaved = 9 };
    uint32_t ssrc = 0;
    int32_t packetType = 0;
    int32_t transMode = 0;
    uint8_t multicast = 0;
    std::string destination;
    // First and second port, or the two interleaved channels.
    uint32_t serverPort[2] = { 0, 0 };
    uint32_t clientPort[2] = { 0, 0 };
    int32_t ttl = 0;
    std::string source;
};

struct RtpInfoEntry {
    // -1 when the entry names no media set up in this session.
    int32_t mediaIndex = -1;
    uint32_t rtptime = 0;
    uint16_t seq = 0;
};

struct RtspExtraHeader {
    // kind: 'r' replace, 'a' append, 'p' prepend, 'l' a further line, ' ' collected from a message.
    std::string name;
    std::string value;
    char kind = 'r';
};
typedef std::list<RtspExtraHeader> RtspExtraHeaderList;

struct RtspSetupInfo {
    uint32_t cseq = 0;
    int32_t mediaIndex = -1;
    std::string control;
    // "record" for the talk channel.
    std::string mode = "play";
    TransportInfo transport;
    RtspExtraHeaderList extraHeaders;
    // Set to 1 by the server when the request carries MIKEY key management.
    int32_t keyManagement = -1;
};
typedef std::vector<RtspSetupInfo> RtspSetupList;

struct RtspSetupReply {
    uint32_t cseq = 0;
    int32_t mediaIndex = -1;
    TransportInfo transport;
    // Seconds the server's Session line announces; -1 leaves it out.
    int32_t timeout = -1;
    RtspExtraHeaderList extraHeaders;
};

// A request whose lines are only the common ones and the extra headers.
struct RtspPlainRequest {
    uint32_t cseq = 0;
    RtspExtraHeaderList extraHeaders;
};

// A request with an optional body (ANNOUNCE and the parameter methods).
struct RtspBodyRequest {
    uint32_t cseq = 0;
    std::string contentType;
    std::string body;
    RtspExtraHeaderList extraHeaders;
};

struct RtspBodyReply {
    uint32_t cseq = 0;
    std::string contentType;
    std::string body;
    RtspExtraHeaderList headers;
};

struct RtspInfo {
    std::string userAgent;
    std::string url;
    std::string session;
    RtspExtraHeaderList extraHeaders;
    // Seconds, from the first SETUP answer; 0 when it gave none.
    uint32_t timeout = 0;

    RtspPlainRequest options;
    struct {
        std::vector<RtspMethod> methods;
        ClockTime clockStart;
        RtspExtraHeaderList headers;
    } optionsReply;

    RtspBodyRequest announce;
    struct {
        uint32_t cseq = 0;
        RtspExtraHeaderList headers;
    } announceReply;

    RtspPlainRequest describe;
    RtspBodyReply describeReply;

    RtspSetupList setups;
    // The entry the next SETUP sends; only moves forward.
    size_t setupCursor = 0;
    std::vector<RtspSetupReply> setupReplies;

    struct {
        uint32_t cseq = 0;
        // 1 writes a Scale line, 0 a Speed line.
        uint8_t scaleIsScale = 0;
        double scale = 1.0;
        RangeInfo range;
        std::string url;
        RtspExtraHeaderList extraHeaders;
    } play;
    struct {
        uint32_t cseq = 0;
        RangeInfo range;
        std::vector<RtpInfoEntry> rtpInfo;
        RtspExtraHeaderList headers;
    } playReply;

    struct {
        uint32_t cseq = 0;
        RangeInfo range;
        std::string url;
        RtspExtraHeaderList extraHeaders;
    } record;
    struct {
        uint32_t cseq = 0;
        RtspExtraHeaderList headers;
    } recordReply;

    RtspPlainRequest pause;
    struct {
        uint32_t cseq = 0;
        std::string url;
        RtspExtraHeaderList extraHeaders;
    } teardown;

    // SET_PARAMETER and GET_PARAMETER share one entry.
    RtspBodyRequest parameter;
    RtspBodyReply parameterReply;

    // 1: DESCRIBE and SETUP answers may move url by Content-Base.
    int32_t useContentBase = 0;
};

} // namespace StreamApp
} // namespace Orvik
