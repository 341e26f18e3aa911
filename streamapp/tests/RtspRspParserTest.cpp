// The request reader and reply builder: what each request leaves in the
// exchange record with the status to answer, and the exact reply texts.
#include "streamapp/rtsp/RtspRspParser.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Infra3/Time.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/RequestTexts.h"

using namespace Orvik::StreamApp;
using RequestTest::clockTime;

namespace {

// Rows append /trackID=N to this to address one track. Used bare in a SETUP it names no track, and
// mediaIndex then reads -1.
const std::string url = "rtsp://127.0.0.1:8554/live";

// Each string in headers must bring its own CRLF, because the blank line that ends the header
// block is added right after it. A body is therefore appended to the returned text, as the
// SET_PARAMETER row does. The CSeq of 5 is what the checks below compare with.
std::string request(const std::string& method, const std::string& target, const std::string& headers)
{
    return method + " " + target + " RTSP/1.0\r\nCSeq: 5\r\n" + headers + "\r\n";
}

// One request and what it must leave behind. setUp prepares the exchange record before the parse,
// status is the expected return value, and check looks at the record afterwards.
struct RequestCase {
    const char* name;
    // Handed to parseRequest beside the text, so a row has to keep it in step with the method word
    // it writes there.
    int method;
    std::string text;
    int status;
    std::function<void(RtspInfo&)> setUp;
    std::function<void(const RtspInfo&)> check;
};

TEST(RtspRspParserTest, RequestsRead)
{
    auto nothing = [](RtspInfo&) {};
    auto noCheck = [](const RtspInfo&) {};
    // Makes the check for a PLAY row. The flag is 1 where the value came from Scale or from
    // Frames: intra, and 0 where Speed or Rate-Control decided it. Speed wins over Scale: "Speed:
    // FULL" with "Scale: 2.0" gives scale 0 and flag 0.
    auto playScale = [](double scale, int flag) {
        // Captured by value, since the returned check runs long after the parameters of playScale
        // are gone.
        return [scale, flag](const RtspInfo& info) {
            // Exact comparison of doubles works here because the values in the rows, such as -1.5
            // and 16.0, have exact binary forms.
            EXPECT_EQ(info.play.scale, scale);
            EXPECT_EQ(info.play.scaleIsScale, flag);
            EXPECT_EQ(info.play.url, url);
            EXPECT_EQ(info.play.cseq, 5u);
        };
    };
    const std::vector<RequestCase> cases = {
        { "OPTIONS collects its headers", rtspOptions, request("OPTIONS", url, "User-Agent: peer\r\n"), 200, nothing,
            [](const RtspInfo& info) {
                EXPECT_EQ(info.options.cseq, 5u);
                // CSeq is collected along with the other headers, so one extra header makes two
                // entries, in the order sent. A failed ASSERT leaves just this lambda, which keeps
                // back() from running on an empty list, and the loop goes on to the next row.
                ASSERT_EQ(info.options.extraHeaders.size(), 2u);
                EXPECT_EQ(info.options.extraHeaders.back().name, "User-Agent");
            } },
        { "empty text", rtspOptions, "", 454, nothing, noCheck },
        { "ANNOUNCE", rtspAnnounce, request("ANNOUNCE", url, ""), 551, nothing, noCheck },
        { "RECORD", rtspRecord, request("RECORD", url, ""), 551, nothing, noCheck },
        { "unknown method", rtspUnknown, request("FOO", url, ""), 551, nothing, noCheck },
        { "DESCRIBE takes the URL up to a blank", rtspDescribe, request("DESCRIBE", url + "?a=1", ""), 200, nothing,
            [](const RtspInfo& info) {
                // The query belongs to the URL; the blank before the RTSP version ends it.
                EXPECT_EQ(info.url, url + "?a=1");
                EXPECT_EQ(info.describe.cseq, 5u);
            } },
        { "DESCRIBE URL in any case, cut at 255", rtspDescribe,
            request("DESCRIBE", "RTSP://h/" + std::string(300, 'x'), ""), 200, nothing,
            [](const RtspInfo& info) { EXPECT_EQ(info.url, "RTSP://h/" + std::string(246, 'x')); } },
        { "DESCRIBE over TLS reads the same stream's URL", rtspDescribe, request("DESCRIBE", "rtsps://h:322/x", ""), 200,
            nothing, [](const RtspInfo& info) { EXPECT_EQ(info.url, "rtsp://h:322/x"); } },
        { "DESCRIBE without rtsp URL", rtspDescribe, request("DESCRIBE", "*", "X: rtsp://h/x\r\n"), 503, nothing,
            noCheck },
        { "DESCRIBE of another session", rtspDescribe, request("DESCRIBE", url, "Session: 2\r\n"), 454,
            [](RtspInfo& info) { info.session = "1"; }, noCheck },
        { "SETUP interleaved of track 1", rtspSetup,
            request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), 200, nothing,
            [](const RtspInfo& info) {
                // A SETUP adds to two lists: setups holds what was asked, setupReplies what
                // getReply will later write. Both sizes are asserted before their first element is
                // read.
                ASSERT_EQ(info.setups.size(), 1u);
                EXPECT_EQ(info.setups[0].mediaIndex, 1);
                EXPECT_EQ(info.setups[0].cseq, 5u);
                // -1 stands for no KeyMgmt header; the MIKEY row expects 1. A key management of
                // another protocol gives 400 and leaves no entry in setups.
                EXPECT_EQ(info.setups[0].keyManagement, -1);
                ASSERT_EQ(info.setupReplies.size(), 1u);
                EXPECT_EQ(info.setupReplies[0].cseq, 5u);
                // The request sets no time-out. A reply record left that way gets a Session line
                // without the timeout part, as the ReplyTexts rows show.
                EXPECT_EQ(info.setupReplies[0].timeout, -1);
                EXPECT_EQ(info.setupReplies[0].mediaIndex, 1);
                EXPECT_EQ(info.setupReplies[0].transport.transMode, TransportInfo::tcpInterleaved);
                // For interleaved transport the two channel numbers are kept in serverPort, the
                // same fields the reply text takes its interleaved= pair from.
                EXPECT_EQ(info.setupReplies[0].transport.serverPort[0], 2u);
                EXPECT_EQ(info.setupReplies[0].transport.serverPort[1], 3u);
                // The record had no session, so the parser made an identifier. The next row starts
                // with one and must get it back unchanged.
                EXPECT_FALSE(info.session.empty());
            } },
        { "SETUP over UDP without trackID keeps the session", rtspSetup,
            request("SETUP", url, "Session: 77\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n"), 200,
            [](RtspInfo& info) { info.session = "77"; },
            [](const RtspInfo& info) {
                EXPECT_EQ(info.setups[0].mediaIndex, -1);
                EXPECT_EQ(info.setupReplies[0].transport.transMode, TransportInfo::udpUnicast);
                EXPECT_EQ(info.setupReplies[0].transport.clientPort[0], 5000u);
                EXPECT_EQ(info.setupReplies[0].transport.clientPort[1], 5001u);
                // The client's host in the URL is no source of the server's.
                EXPECT_TRUE(info.setupReplies[0].transport.source.empty());
                // The request names the session the record already holds, so no new identifier may
                // replace it; later tracks of the same client depend on that.
                EXPECT_EQ(info.session, "77");
            } },
        { "SETUP without Transport", rtspSetup, request("SETUP", url, ""), 461, nothing,
            [](const RtspInfo& info) { EXPECT_TRUE(info.setups.empty()); } },
        { "SETUP without URL", rtspSetup, request("SETUP", "*", "Transport: RTP/AVP;unicast;client_port=2-3\r\n"), 503,
            nothing, noCheck },
        { "SETUP with MIKEY key management", rtspSetup,
            request("SETUP", url + "/trackID=0",
                "Transport: RTP/AVP;unicast;client_port=2-3\r\nKeyMgmt: prot=mikey; data=\"AQ\"\r\n"),
            200, nothing, [](const RtspInfo& info) { EXPECT_EQ(info.setups[0].keyManagement, 1); } },
        { "SETUP with other key management", rtspSetup,
            request("SETUP", url + "/trackID=0", "Transport: RTP/AVP;unicast;client_port=2-3\r\nKeyMgmt: prot=x\r\n"),
            400, nothing, [](const RtspInfo& info) { EXPECT_TRUE(info.setups.empty()); } },
        { "PLAY with Speed full", rtspPlay, request("PLAY", url, "Speed: FULL\r\nScale: 2.0\r\n"), 200, nothing,
            playScale(0, 0) },
        { "PLAY with Speed 4", rtspPlay, request("PLAY", url, "Speed: 4.0\r\n"), 200, nothing, playScale(4.0, 0) },
        { "PLAY with unreadable Speed", rtspPlay, request("PLAY", url, "Speed: x\r\n"), 200, nothing,
            playScale(1.0, 0) },
        { "PLAY with Scale", rtspPlay, request("PLAY", url, "Scale: 2.0\r\n"), 200, nothing, playScale(2.0, 1) },
        { "PLAY backwards", rtspPlay, request("PLAY", url, "Scale: -1.5\r\n"), 200, nothing, playScale(-1.5, 1) },
        { "PLAY without rate control", rtspPlay, request("PLAY", url, "Rate-Control: no\r\n"), 200, nothing,
            playScale(16.0, 0) },
        { "PLAY of key frames", rtspPlay, request("PLAY", url, "Frames: intra\r\n"), 200, nothing, playScale(1.0, 1) },
        { "PLAY with a range", rtspPlay, request("PLAY", url, "Range: npt=3.5-\r\n"), 200,
            [](RtspInfo& info) { info.playReply.rtpInfo.resize(2); },
            [](const RtspInfo& info) {
                EXPECT_EQ(info.play.range.kind, RangeInfo::npt);
                // The range asked for is copied to the reply record, so the PLAY answer repeats it
                // unless it is changed in between.
                EXPECT_EQ(info.playReply.range.kind, RangeInfo::npt);
                EXPECT_EQ(info.playReply.range.nptStart, 3.5);
                // setUp put two entries here. Parsing a new PLAY has to drop them, or the reply
                // would carry RTP-Info of an earlier one.
                EXPECT_TRUE(info.playReply.rtpInfo.empty());
                // CSeq and Range: headers the parser has understood are still collected.
                ASSERT_EQ(info.play.extraHeaders.size(), 2u);
            } },
        { "PLAY without URL", rtspPlay, request("PLAY", "*", ""), 404, nothing, noCheck },
        { "PAUSE", rtspPause, request("PAUSE", url, ""), 200, nothing,
            [](const RtspInfo& info) { EXPECT_EQ(info.pause.cseq, 5u); } },
        { "TEARDOWN", rtspTeardown, request("TEARDOWN", url, "Session: 9\r\n"), 200,
            [](RtspInfo& info) { info.session = "1"; },
            [](const RtspInfo& info) {
                // The request names session 9 while the record holds 1, and the answer is still
                // 200. DESCRIBE with a differing session is refused with 454.
                EXPECT_EQ(info.teardown.url, url);
                EXPECT_EQ(info.teardown.cseq, 5u);
            } },
        { "TEARDOWN without URL", rtspTeardown, request("TEARDOWN", "*", ""), 404, nothing, noCheck },
        { "SET_PARAMETER with a body", rtspSetParameter,
            request("SET_PARAMETER", url, "Content-Type: text/parameters\r\nContent-Length: 6\r\n") + "a: 1\r\n", 200,
            nothing,
            [](const RtspInfo& info) {
                EXPECT_EQ(info.parameter.cseq, 5u);
                EXPECT_EQ(info.parameter.contentType, "text/parameters");
                // The body starts after the blank line and keeps its own CRLF; "a: 1" and CRLF are
                // the 6 bytes that Content-Length states.
                EXPECT_EQ(info.parameter.body, "a: 1\r\n");
                EXPECT_EQ(info.parameter.extraHeaders.size(), 3u);
            } },
    };
    for (const RequestCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh record and parser for each row, so that no session or SETUP entry leaks from one
        // row into the next.
        RtspInfo info;
        row.setUp(info);
        CRtspRspParser parser;
        // The first argument equals the CSeq in the text, so these rows do not tell which of the
        // two ends up in the record. EXPECT rather than ASSERT lets the check run even after a
        // wrong status.
        EXPECT_EQ(parser.parseRequest(5, row.text.c_str(), row.method, &info), row.status);
        row.check(info);
    }
}

// One reply: setUp fills the record, and text is the complete expected answer, so header order and
// spacing are part of the test.
struct ReplyCase {
    const char* name;
    int method;
    int status;
    std::function<void(RtspInfo&)> setUp;
    std::string text;
};

// Appends a SETUP reply record with fixed ports. Client ports are 5000-5001 and server ports
// 6000-6001, so the expected text shows which pair the builder took. Rows then adjust
// setupReplies[0], which is this entry because their record starts out empty.
void addReply(RtspInfo& info, int mode, int packetType, uint32_t ssrc)
{
    RtspSetupReply reply;
    // Must match the CSeq given to getReply, because the builder finds the SETUP record by it.
    reply.cseq = 9;
    reply.transport.transMode = mode;
    // Together with the mode this selects the transport name: the rows get RTP/AVP for 2, VX/AVP
    // for 0 and VX/RTP for 5.
    reply.transport.packetType = packetType;
    // Written as eight upper-case hex digits, padded with zeros: 0xAB becomes 000000AB.
    reply.transport.ssrc = ssrc;
    reply.transport.clientPort[0] = 5000;
    reply.transport.clientPort[1] = 5001;
    reply.transport.serverPort[0] = 6000;
    reply.transport.serverPort[1] = 6001;
    info.setupReplies.push_back(reply);
}

TEST(RtspRspParserTest, ReplyTexts)
{
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n";
    const std::string okSession = ok + "Session: 42\r\n";
    const std::string publicLine = "Public: OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, TEARDOWN, "
                                   "SET_PARAMETER, GET_PARAMETER\r\n";
    // Used directly as setUp by the PAUSE and TEARDOWN rows and called from others that capture it
    // by reference, so it has to be declared before the table and outlive it.
    auto session = [](RtspInfo& info) { info.session = "42"; };
    const std::vector<ReplyCase> cases = {
        { "OPTIONS", rtspOptions, 200, [](RtspInfo&) {}, ok + "Server: Rtsp Server/3.0\r\n" + publicLine + "\r\n" },
        { "OPTIONS with server name, clock and a collected header", rtspOptions, 200,
            [](RtspInfo& info) {
                // A name set here adds a Server line of its own, with two blanks after the colon,
                // ahead of the Session line. The fixed Server line still follows.
                info.userAgent = "Dev/1";
                info.session = "42";
                // The last argument, 6, comes out as the fraction .06. With 0 there the fraction
                // is left out, as in the open clock range row. No end time is set, so the range
                // closes with a bare hyphen.
                info.optionsReply.clockStart = clockTime(2024, 1, 2, 3, 4, 5, 6);
                info.optionsReply.headers.push_back({ "X-Extra", "1", 'r' });
            },
            ok + "Server:  Dev/1\r\nSession: 42\r\nServer: Rtsp Server/3.0\r\nRange: clock=20240102T030405.06Z-\r\n"
                + publicLine + "X-Extra: 1\r\n\r\n" },
        { "DESCRIBE with SDP", rtspDescribe, 200,
            [](RtspInfo& info) {
                // Content-Base is this URL with a slash appended.
                info.url = url;
                info.describeReply.contentType = "application/sdp";
                // Five bytes, counting CR and LF, hence Content-Length: 5. Without a body both
                // Content-Length and Content-Type are left out.
                info.describeReply.body = "v=0\r\n";
            },
            ok + "x-Accept-Dynamic-Rate: 1\r\nContent-Base: " + url
                + "/\r\nCache-Control: must-revalidate\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\n"
                  "v=0\r\n" },
        { "DESCRIBE without a body", rtspDescribe, 200, [](RtspInfo& info) { info.url = url; },
            ok + "x-Accept-Dynamic-Rate: 1\r\nContent-Base: " + url + "/\r\nCache-Control: must-revalidate\r\n\r\n" },
        { "SETUP interleaved with a time-out", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                addReply(info, TransportInfo::tcpInterleaved, 2, 0xAB);
                info.setupReplies[0].timeout = 60;
            },
            ok
                + "Session: 42;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6000-6001;ssrc=000000AB\r\n"
                  "x-Dynamic-Rate: 1\r\n\r\n" },
        { "SETUP of private frames in RTP", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                addReply(info, TransportInfo::tcpInterleavedAlt, 5, 0xDEADBEEF);
            },
            okSession
                + "Transport: VX/RTP/TCP;unicast;interleaved=6000-6001;ssrc=DEADBEEF\r\nx-Dynamic-Rate: 1\r\n\r\n" },
        { "SETUP over UDP: client ports, then server ports", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                addReply(info, TransportInfo::udpUnicast, 0, 1);
            },
            okSession
                + "Transport: VX/AVP/UDP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=00000001\r\n"
                  "x-Dynamic-Rate: 1\r\n\r\n" },
        { "SETUP over VXTP", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                addReply(info, TransportInfo::vxtp, 2, 2);
                // The source appears in the text because it is set here. The client ports from
                // addReply are not written for this transport.
                info.setupReplies[0].transport.source = "10.0.0.1";
            },
            okSession
                + "Transport: RTP/AVP/VXTP;unicast;source=10.0.0.1;server_port=6000-6001;ssrc=00000002\r\n"
                  "x-Dynamic-Rate: 1\r\n\r\n" },
        { "SETUP multicast, a port pair", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                // Multicast writes the client pair as port= and leaves the server ports out.
                addReply(info, TransportInfo::udpMulticast, 2, 3);
                info.setupReplies[0].transport.destination = "239.0.0.1";
                info.setupReplies[0].transport.ttl = 16;
            },
            okSession
                + "Transport: RTP/AVP;multicast;destination=239.0.0.1;port=5000-5001;ttl=16;ssrc=00000003\r\n"
                  "x-Dynamic-Rate: 1\r\n\r\n" },
        { "SETUP multicast, one port", rtspSetup, 200,
            [&](RtspInfo& info) {
                session(info);
                addReply(info, TransportInfo::udpMulticast, 2, 3);
                info.setupReplies[0].transport.destination = "239.0.0.1";
                // A second port of 0 means a single port, so "port=5000" replaces the pair. The
                // ttl is not set in this row and is still written, as ttl=0.
                info.setupReplies[0].transport.clientPort[1] = 0;
            },
            okSession
                + "Transport: RTP/AVP;multicast;destination=239.0.0.1;port=5000;ttl=0;ssrc=00000003\r\n"
                  "x-Dynamic-Rate: 1\r\n\r\n" },
        { "PLAY with an npt range and RTP-Info", rtspPlay, 200,
            [&](RtspInfo& info) {
                session(info);
                info.url = url;
                info.playReply.range.kind = RangeInfo::npt;
                info.playReply.range.nptStart = 0;
                info.playReply.range.nptEnd = 4.5;
                // The fields are track index, RTP time and sequence number, though the text puts
                // seq before rtptime. A track index of -1, as in the next entry, makes the builder
                // write the URL of the record instead of trackID=N.
                info.playReply.rtpInfo.push_back({ 0, 1000, 7 });
                info.playReply.rtpInfo.push_back({ -1, 2000, 8 });
            },
            okSession + "Range: npt=0.000000-4.500000\r\nRTP-Info: url=trackID=0;seq=7;rtptime=1000,url=" + url
                + ";seq=8;rtptime=2000\r\n\r\n" },
        { "PLAY with an open clock range", rtspPlay, 200,
            [](RtspInfo& info) {
                info.playReply.range.kind = RangeInfo::clock;
                info.playReply.range.clockStart = clockTime(2024, 5, 6, 7, 8, 9, 0);
            },
            ok + "Range: clock=20240506T070809Z-\r\n\r\n" },
        { "PLAY with an npt start of -1", rtspPlay, 200,
            [](RtspInfo& info) {
                info.playReply.range.kind = RangeInfo::npt;
                // A start of -1 means no position is known: the whole Range line is dropped,
                // although the kind is npt.
                info.playReply.range.nptStart = -1.0;
            },
            ok + "\r\n" },
        { "PLAY with a byte range", rtspPlay, 200,
            [](RtspInfo& info) {
                info.playReply.range.kind = RangeInfo::byte;
                info.playReply.range.byteStart = 10;
                // The open-end value leaves the part after the hyphen empty.
                info.playReply.range.byteEnd = RangeInfo::byteOpenEnd;
            },
            ok + "Range: byte=10-\r\n\r\n" },
        { "PAUSE", rtspPause, 200, session, okSession + "\r\n" },
        { "TEARDOWN", rtspTeardown, 200, session, okSession + "\r\n" },
        { "GET_PARAMETER without a body", rtspGetParameter, 200, [](RtspInfo&) {}, ok + "\r\n" },
        { "SET_PARAMETER with a body of no type", rtspSetParameter, 451,
            [](RtspInfo& info) { info.parameterReply.body = "x"; },
            "RTSP/1.0 451 Parameter Not Understood\r\nCSeq: 9\r\nContent-Length: 1\r\n"
            "Content-Type: text/parameters\r\n\r\nx" },
    };
    // The last row shows that a body is sent with a status other than 200 too, and that a type
    // left unset is written as text/parameters.
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        RtspInfo info;
        row.setUp(info);
        CRtspRspParser parser;
        std::unique_ptr<char[]> text = parser.getReply(row.status, 9, &info, row.method);
        // Must come before the text is turned into a string, since building one from a null
        // pointer is undefined. A failure here ends the whole test, not just the row.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), row.text);
    }
}

// Cases where the builder answers null instead of a text, so callers have to test the pointer
// before they send it.
TEST(RtspRspParserTest, RepliesNotBuilt)
{
    CRtspRspParser parser;
    RtspInfo info;
    // 418 has no reason phrase in the status table, so no status line can be written, whether
    // through getReply or getStatusReply.
    EXPECT_EQ(parser.getReply(418, 1, &info, rtspOptions), nullptr);
    EXPECT_EQ(parser.getStatusReply(418, 1, info), nullptr);
    EXPECT_EQ(parser.getReply(200, 1, nullptr, rtspOptions), nullptr);
    // These three methods get no reply text even with status 200; the request reader answers them
    // with 551.
    EXPECT_EQ(parser.getReply(200, 1, &info, rtspAnnounce), nullptr);
    EXPECT_EQ(parser.getReply(200, 1, &info, rtspRecord), nullptr);
    EXPECT_EQ(parser.getReply(200, 1, &info, rtspUnknown), nullptr);
    // No SETUP record of that CSeq, or a transport no reply is written for.
    EXPECT_EQ(parser.getReply(200, 1, &info, rtspSetup), nullptr);
    // The CSeq of 9 now finds a record, so the null that follows is due to transport mode 7.
    addReply(info, 7, 2, 1);
    EXPECT_EQ(parser.getReply(200, 9, &info, rtspSetup), nullptr);
    // The body alone is as long as requestBlock, with status line and headers still to be added.
    // The outcome is null, not a shortened reply.
    info.describeReply.body = std::string(CRtspParser::requestBlock, 'v');
    EXPECT_EQ(parser.getReply(200, 1, &info, rtspDescribe), nullptr);
}

TEST(RtspRspParserTest, StatusTableAndStatusReplies)
{
    const int codes[] = { 200, 100, 201, 250, 300, 301, 302, 303, 304, 305, 400, 401, 402, 403, 404, 405, 406, 407, 408,
        410, 411, 412, 413, 414, 415, 451, 452, 453, 454, 455, 456, 457, 458, 459, 460, 461, 462, 500, 501, 502, 503,
        504, 505, 551 };
    // Checks the list above rather than the parser: an entry lost while editing would otherwise go
    // unnoticed.
    EXPECT_EQ(sizeof(codes) / sizeof(codes[0]), 44u);
    for (int code : codes) {
        EXPECT_NE(CRtspRspParser::reasonPhrase(code), nullptr) << code;
    }
    // Numbers in the gaps and just outside the ranges, which catch a lookup that accepts a whole
    // range, such as 400 to 415 with 409 inside it.
    for (int code : { 0, 199, 409, 418, 450, 506, 550, 600 }) {
        EXPECT_EQ(CRtspRspParser::reasonPhrase(code), nullptr) << code;
    }

    CRtspRspParser parser;
    RtspInfo info;
    // Set for both replies below, yet the text has a Location line for 302 and none for 454.
    info.url = "rtsp://10.0.0.2/live";
    info.session = "42";
    // The returned buffer is a temporary that lives to the end of the full expression, long enough
    // for std::string to copy it.
    EXPECT_EQ(std::string(parser.getStatusReply(454, 3, info).get()),
        "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\nSession: 42\r\n\r\n");
    EXPECT_EQ(std::string(parser.getStatusReply(302, 3, info).get()),
        "RTSP/1.0 302 Moved Temporarily\r\nCSeq: 3\r\nSession: 42\r\nLocation:rtsp://10.0.0.2/live\r\n\r\n");
    // An empty session leaves out the Session line. Headers passed by the caller follow CSeq and
    // come just before the closing blank line.
    info.session.clear();
    EXPECT_EQ(
        std::string(parser.getStatusReply(401, 3, info, { { "WWW-Authenticate", "Basic realm=\"r\"", 'r' } }).get()),
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n");
}

// With an empty session the Session header is omitted, as a client does on its first SETUP. Its
// later tracks pass the identifier they were given.
std::string setupRequest(int track, const std::string& session)
{
    return request("SETUP", url + "/trackID=" + std::to_string(track),
        (session.empty() ? "" : "Session: " + session + "\r\n") + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
}

// Guards against equal SSRCs within one second and equal Session
// identifiers of sessions set up in one microsecond: every SETUP gets its
// own SSRC, and the identifier is a random one of at least 8 octets, no
// clock reading.
TEST(RtspRspParserTest, SsrcsAndSessionsAreDistinctAndRandom)
{
    // Sets drop duplicates, so their final sizes reach the full counts only if no value came up
    // twice.
    std::set<uint32_t> ssrcs;
    std::set<std::string> sessions;
    for (int connection = 0; connection < 8; ++connection) {
        CRtspRspParser parser;
        RtspInfo info;
        // This reading and the one after the SETUPs enclose the moment the identifier is made. One
        // taken from the monotonic clock would fall between them.
        uint64_t before = Orvik::Infra::CTime::monotonicMicroseconds();
        for (int track = 0; track < 4; ++track) {
            // The first round passes an empty session and the parser fills info.session; the three
            // that follow send it back, so the four tracks share one session.
            ASSERT_EQ(parser.parseRequest(5 + track, setupRequest(track, info.session).c_str(), rtspSetup, &info), 200);
        }
        uint64_t after = Orvik::Infra::CTime::monotonicMicroseconds();
        for (const RtspSetupReply& reply : info.setupReplies) {
            ssrcs.insert(reply.transport.ssrc);
        }
        ASSERT_GE(info.session.size(), 8u);
        // stoll throws if the text does not start with a number or exceeds long long, so the
        // identifier has to be a decimal number within that range.
        long long id = std::stoll(info.session);
        EXPECT_FALSE(id >= static_cast<long long>(before) && id <= static_cast<long long>(after)) << info.session;
        sessions.insert(info.session);
    }
    // 8 connections with 4 tracks give 32 SETUPs. Uniqueness is required across connections, not
    // just within one.
    EXPECT_EQ(ssrcs.size(), 32u);
    EXPECT_EQ(sessions.size(), 8u);
}

// A refused key-management header logs the failure, not the request with
// its credentials.
TEST(RtspRspParserTest, KeyManagementFailureLogsNoRequest)
{
    // Created before the parse, so that the lines the parser logs can be searched afterwards.
    TestLog::CLogLines lines;
    CRtspRspParser parser;
    RtspInfo info;
    // The credentials stand ahead of KeyMgmt, so a log line quoting the request from its start up
    // to the failing header would contain them.
    std::string text = request("SETUP", url + "/trackID=0",
        "Authorization: Basic c2VjcmV0\r\nTransport: RTP/AVP;unicast;client_port=2-3\r\nKeyMgmt: prot=sdes\r\n");
    EXPECT_EQ(parser.parseRequest(5, text.c_str(), rtspSetup, &info), 400);
    // Exactly one line shows that the failure was logged at all; without this check, the one for
    // missing credentials would also pass on an empty log.
    EXPECT_EQ(lines.holding("can't find proto value").size(), 1u);
    EXPECT_TRUE(lines.holding("c2VjcmV0").empty());
}

} // namespace
