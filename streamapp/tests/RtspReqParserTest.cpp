// The request builder and response reader: exact request texts, and what
// each answer leaves in the exchange record.
#include "streamapp/rtsp/RtspReqParser.h"

#include <string>

#include <gtest/gtest.h>

#include "streamapp/tests/RequestTexts.h"

using namespace Orvik::StreamApp;

namespace {

// Sets just the URL, so each test fills in for itself the fields its case depends on.
RtspInfo recordFor(const std::string& url)
{
    RtspInfo info;
    info.url = url;
    return info;
}

TEST(RtspReqParserTest, RequestTexts)
{
    // Every table entry gets a fresh record, because setUp changes it and one entry's settings
    // must not reach the next. The texts are compared whole, so they hold for this URL and the
    // number 7 passed below.
    for (const RequestTest::RequestText& request : RequestTest::requestTexts()) {
        SCOPED_TRACE(request.name);
        RtspInfo info = recordFor("rtsp://127.0.0.1:8554/live");
        request.setUp(info);
        CRtspReqParser parser;
        std::unique_ptr<char[]> text = parser.getRequest(request.method, 7, &info);
        // Must stop the test here: building a std::string from a null pointer is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), request.text);
    }
}

TEST(RtspReqParserTest, RequestsNotBuilt)
{
    CRtspReqParser parser;
    RtspInfo info = recordFor("rtsp://h/x");
    EXPECT_EQ(parser.getRequest(rtspOptions, 1, nullptr), nullptr);
    EXPECT_EQ(parser.getRequest(rtspUnknown, 1, &info), nullptr);
    EXPECT_EQ(parser.getRequest(-1, 1, &info), nullptr);
    // The record has no setups yet, so there is no track to ask for.
    EXPECT_EQ(parser.getRequest(rtspSetup, 1, &info), nullptr);

    // An entry that can't be built is still used up: the cursor moves from 0 to 1, and the next
    // call finds no entry left. A caller looping over SETUP therefore gets past a bad track
    // instead of meeting it again.
    RequestTest::addSetup(info, 7, 2, 0);
    EXPECT_EQ(parser.getRequest(rtspSetup, 1, &info), nullptr);
    EXPECT_EQ(info.setupCursor, 1u);
    EXPECT_EQ(parser.getRequest(rtspSetup, 2, &info), nullptr);

    // Extra headers that do not fit the block: nothing is built.
    info.extraHeaders.push_back({ "Authorization", std::string(CRtspParser::requestBlock, 'n'), 'r' });
    EXPECT_EQ(parser.getRequest(rtspOptions, 3, &info), nullptr);
    // Cleared so that the next refusal can come from the oversized body alone.
    info.extraHeaders.clear();
    info.parameter.body = std::string(CRtspParser::requestBlock, 'b');
    EXPECT_EQ(parser.getRequest(rtspSetParameter, 3, &info), nullptr);
}

// The SETUP URL is cut to its 1023 characters.
TEST(RtspReqParserTest, LongSetupUrl)
{
    CRtspReqParser parser;
    // 9 characters of prefix and 2000 of path make 2009, so the cut leaves the prefix and 1014 of
    // the path.
    RtspInfo info = recordFor("rtsp://h/" + std::string(2000, 'p'));
    RequestTest::addSetup(info, 0, 2, 0);
    std::unique_ptr<char[]> text = parser.getRequest(rtspSetup, 1, &info);
    ASSERT_NE(text, nullptr);
    // Takes the text up to the first CR, which is the request line. The protocol version has to
    // follow the shortened URL, so the cut must not swallow the rest of the line.
    std::string line(text.get(), strchr(text.get(), '\r'));
    EXPECT_EQ(line, "SETUP " + info.url.substr(0, 1023) + " RTSP/1.0");
}

TEST(RtspReqParserTest, ReplyStatusContentBaseAndRedirect)
{
    struct Case {
        const char* url;
        int useContentBase;
        const char* reply;
        // -1 covers both redirects and a status line without a number; a 404 gives 0 here, and
        // refusing it is left to parseResponse.
        int result;
        const char* after;
    } cases[] = {
        { "rtsp://h:1/a/b", 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: rtsp://g/c/\r\n\r\n", 0, "rtsp://g/c/" },
        { "rtsp://h:1/a/b", 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: c/d\r\n\r\n", 0, "rtsp://h:1/c/d" },
        { "rtsp://h:1/a/b", 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: /c\r\n\r\n", 0, "rtsp://h:1/c" },
        { "rtsp://h:1", 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: c\r\n\r\n", 0, "rtsp://h:1" },
        { "rtsp://h:1/a", 0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Base: rtsp://g/c/\r\n\r\n", 0, "rtsp://h:1/a" },
        { "rtsp://h:1/a", 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Content-Base: rtsp://g/\r\n\r\n", 0, "rtsp://h:1/a" },
        { "rtsp://h:1/a", 0, "RTSP/1.0 302 Moved\r\nCSeq: 1\r\nLocation: rtsp://g:2/b\r\n\r\n", -1, "rtsp://g:2/b" },
        { "rtsp://h:1/a", 0, "RTSP/1.0 301 Moved\r\nCSeq: 1\r\n\r\n", -1, "rtsp://h:1/a" },
        { "rtsp://h:1/a", 0, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\nLocation: rtsp://g/\r\n\r\n", 0, "rtsp://h:1/a" },
        { "rtsp://h:1/a", 0, "RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n", -1, "rtsp://h:1/a" },
    };
    for (const Case& c : cases) {
        RtspInfo info = recordFor(c.url);
        info.useContentBase = c.useContentBase;
        EXPECT_EQ(CRtspReqParser::checkReplyStatus(c.reply, info), c.result) << c.reply;
        EXPECT_EQ(info.url, c.after) << c.reply;
    }
}

TEST(RtspReqParserTest, OptionsAndDescribeReplies)
{
    CRtspReqParser parser;
    RtspInfo info = recordFor("rtsp://h/live");
    // A reply is matched to its request by this number, so it has to be set before parsing.
    info.options.cseq = 1;
    // The Public list is folded onto a second line, and PAUSE stands only in the five-byte body.
    // The expected list has PAUSE before TEARDOWN, so its order is not that of the text.
    const char* options = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP,\r\n PLAY, TEARDOWN\r\n"
                          "Range: clock=20200102T030405Z-\r\nContent-Length: 5\r\n\r\nPAUSE";
    ASSERT_EQ(parser.parseResponse(rtspOptions, 1, options, &info), 0);
    // The names count from the Public line to the end of the message.
    EXPECT_EQ(info.optionsReply.methods,
        std::vector<RtspMethod>({ rtspOptions, rtspDescribe, rtspSetup, rtspPlay, rtspPause, rtspTeardown }));
    EXPECT_EQ(info.optionsReply.clockStart.year, 2020);
    EXPECT_EQ(info.optionsReply.clockStart.second, 5);
    EXPECT_EQ(info.optionsReply.headers.front().name, "CSeq");
    // With the matching number, a reply without Public is refused. The same reply numbered 2
    // belongs to no recorded OPTIONS request and passes with 0.
    EXPECT_EQ(parser.parseResponse(rtspOptions, 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", &info), -1);
    EXPECT_EQ(parser.parseResponse(rtspOptions, 2, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", &info), 0);

    info.describe.cseq = 2;
    info.useContentBase = 1;
    const char* describe = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://h/live/\r\n"
                           "Content-Type: application/sdp\r\nContent-Length: 4\r\n\r\nv=0\n";
    ASSERT_EQ(parser.parseResponse(rtspDescribe, 2, describe, &info), 0);
    EXPECT_EQ(info.url, "rtsp://h/live/");
    EXPECT_EQ(info.describeReply.contentType, "application/sdp");
    EXPECT_EQ(info.describeReply.body, "v=0\n");
    EXPECT_EQ(parser.parseResponse(rtspDescribe, 2, "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", &info), -1);
    // A redirect counts as success here, although checkReplyStatus gives -1 for one; the changed
    // URL is what tells the caller to ask again elsewhere.
    EXPECT_EQ(
        parser.parseResponse(rtspDescribe, 2, "RTSP/1.0 302 Moved\r\nCSeq: 2\r\nLocation: rtsp://g/\r\n\r\n", &info),
        0);
    EXPECT_EQ(info.url, "rtsp://g/");

    EXPECT_EQ(parser.parseResponse(rtspUnknown, 2, describe, &info), -1);
    EXPECT_EQ(parser.parseResponse(rtspDescribe, 2, nullptr, &info), -1);
    EXPECT_EQ(parser.parseResponse(rtspDescribe, 2, describe, nullptr), -1);
}

// Two tracks whose requests count as sent: the numbers 3 and 4 are set by hand because no request
// is built, and reply() answers one of them by its number.
struct SetupReplies : testing::Test {
    SetupReplies()
    {
        info.url = "rtsp://127.0.0.1:8554/live";
        RequestTest::addSetup(info, 0, 2, 0, "stream=0");
        RequestTest::addSetup(info, 0, 2, 2, "stream=1");
        info.setups[1].mediaIndex = 1;
        info.setups[0].cseq = 3;
        info.setups[1].cseq = 4;
    }
    // Each header in lines must bring its own CRLF, since the last one added here makes the blank
    // line that ends the headers.
    int reply(uint32_t cseq, const std::string& lines)
    {
        std::string text = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + lines + "\r\n";
        return parser.parseResponse(rtspSetup, cseq, text.c_str(), &info);
    }
    CRtspReqParser parser;
    RtspInfo info;
};

// The server's channels replace the asked ones; the first Session stays.
TEST_F(SetupReplies, ChannelsAndSession)
{
    ASSERT_EQ(reply(3, "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\nSession: S1;timeout=60\r\n"), 0);
    EXPECT_EQ(info.setups[0].transport.clientPort[0], 6u);
    EXPECT_EQ(info.setups[0].transport.clientPort[1], 7u);
    EXPECT_EQ(info.session, "S1");
    EXPECT_EQ(info.timeout, 60u);
    ASSERT_EQ(reply(4, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: S2;timeout=30\r\n"), 0);
    EXPECT_EQ(info.session, "S1");
    EXPECT_EQ(info.timeout, 60u);
    ASSERT_EQ(info.setupReplies.size(), 2u);
    EXPECT_EQ(info.setupReplies[1].cseq, 4u);
    EXPECT_EQ(info.setupReplies[1].mediaIndex, 1);
    EXPECT_EQ(info.setupReplies[1].transport.serverPort[0], 2u);

    // Number 9 belongs to neither track: the reply is accepted but leaves no entry.
    EXPECT_EQ(reply(9, "Transport: RTP/AVP/TCP;unicast;interleaved=8-9\r\n"), 0);
    EXPECT_EQ(info.setupReplies.size(), 2u);
}

// Guards against a "timeout=" of another header setting the keep-alive
// interval: only the Session header gives the time-out.
TEST_F(SetupReplies, TimeoutFromSessionOnly)
{
    ASSERT_EQ(reply(3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: S1\r\nX-Keep: timeout=99\r\n"), 0);
    EXPECT_EQ(info.session, "S1");
    EXPECT_EQ(info.timeout, 0u);
}

// Guards against a track's channels moved by a Transport that cannot be
// read: a channel is one byte on the wire, and a reply without Transport
// would move them to 0-0. Either reply is refused and the asked channels stay.
TEST_F(SetupReplies, UnreadTransportKeepsTheChannels)
{
    for (const char* lines : { "Transport: RTP/AVP/TCP;unicast;interleaved=300-301\r\nSession: S1\r\n",
             "Session: S1\r\n" }) {
        EXPECT_EQ(reply(4, lines), -1) << lines;
        EXPECT_EQ(info.setups[1].transport.clientPort[0], 2u) << lines;
        EXPECT_EQ(info.setups[1].transport.clientPort[1], 3u) << lines;
        // A refused reply leaves nothing behind, not even the session named beside the bad
        // Transport.
        EXPECT_TRUE(info.setupReplies.empty()) << lines;
        EXPECT_TRUE(info.session.empty()) << lines;
    }
}

TEST_F(SetupReplies, PlayReplyByControl)
{
    info.play.cseq = 5;
    // The tracks are listed in reverse, so the media index has to come from matching each URL's
    // end with a control name, not from the position.
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nRange: npt=0.000-4.000\r\nRTP-Info: "
                       "url=rtsp://127.0.0.1:8554/live/stream=1;seq=10;rtptime=20,"
                       "url=rtsp://127.0.0.1:8554/live/stream=0;seq=30;rtptime=40\r\n\r\n";
    ASSERT_EQ(parser.parseResponse(rtspPlay, 5, text.c_str(), &info), 0);
    EXPECT_EQ(info.playReply.range.kind, RangeInfo::npt);
    EXPECT_EQ(info.playReply.range.nptEnd, 4.0);
    ASSERT_EQ(info.playReply.rtpInfo.size(), 2u);
    EXPECT_EQ(info.playReply.rtpInfo[0].mediaIndex, 1);
    EXPECT_EQ(info.playReply.rtpInfo[0].seq, 10);
    EXPECT_EQ(info.playReply.rtpInfo[1].mediaIndex, 0);
    EXPECT_EQ(info.playReply.rtpInfo[1].rtptime, 40u);
    // Unlike Public for OPTIONS, Range and RTP-Info may both be absent.
    EXPECT_EQ(parser.parseResponse(rtspPlay, 5, "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", &info), 0);
}

TEST(RtspReqParserTest, ParameterReply)
{
    CRtspReqParser parser;
    RtspInfo info = recordFor("rtsp://h/live");
    info.parameter.cseq = 8;
    const char* reply = "RTSP/1.0 200 OK\r\nCSeq: 8\r\nContent-Type: text/parameters\r\nContent-Length: 6\r\n\r\n"
                        "a: 1\r\n";
    ASSERT_EQ(parser.parseResponse(rtspGetParameter, 8, reply, &info), 0);
    EXPECT_EQ(info.parameterReply.body, "a: 1\r\n");
    EXPECT_EQ(info.parameterReply.contentType, "text/parameters");
    EXPECT_EQ(parser.parseResponse(rtspTeardown, 8, reply, &info), 0);
    EXPECT_EQ(parser.parseResponse(rtspRecord, 8, reply, &info), 0);
    // CSeq, Content-Type and Content-Length make three; the body's "a: 1" looks like a header but
    // lies past the blank line and isn't counted.
    EXPECT_EQ(info.recordReply.headers.size(), 3u);
}

} // namespace
