// The RTSP message parser: completeness and kind of received wire texts,
// and the header readers both sides use.
#include "streamapp/rtsp/RtspParser.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/NetFramework/StrParser.h"

using namespace Orvik::StreamApp;
using Orvik::NetFramework::CSockAddrStorage;
using Orvik::NetFramework::StrParser;

namespace {

// preParse returns one of these two, or 0 for a complete request and 1 for a complete response.
// Incomplete means that more bytes may still finish the message, error that they cannot.
const int incomplete = CRtspParser::parseIncomplete;
const int error = CRtspParser::parseError;

// One text and what preParse makes of it. The last three fields are compared only when result is 0
// or 1, so what incomplete and error rows hold there binds the parser to nothing.
struct WireCase {
    const char* name;
    std::string text;
    int result;
    int method;
    uint32_t cseq;
    uint32_t status;
};

// The text through preParse from an exactly sized heap copy, so that a read
// past its end shows under the address sanitizer.
int preParse(CRtspParser& parser, const std::string& text, RtspMsgInfo& info)
{
    // The copy has no terminating zero either, so the parser has to go by the length it is given.
    std::vector<char> copy(text.begin(), text.end());
    return parser.preParse(copy.data(), static_cast<int>(copy.size()), info);
}

TEST(RtspParserTest, WireTexts)
{
    // Rows differ in whether waiting could help. Three of ten body bytes are incomplete, but a
    // Content-Length of 2147483647 is an error at once, or a receiver would go on collecting for a
    // body it can never hold. In the row with "abcdnext" the four announced bytes make the message
    // complete, and "next" behind them does not disturb it.
    const WireCase cases[] = {
        { "request", "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0, rtspOptions, 2, 0 },
        { "response", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", 1, rtspUnknown, 3, 200 },
        { "lower-case status line", "rtsp/1.0 404 Not Found\r\nCSeq: 4\r\n\r\n", 1, rtspUnknown, 4, 404 },
        { "header name in any case", "PLAY rtsp://h/x RTSP/1.0\r\ncSEQ:9\r\n\r\n", 0, rtspPlay, 9, 0 },
        { "no blank line", "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n", incomplete, rtspUnknown, 0, 0 },
        { "lines without CR", "OPTIONS rtsp://h/x RTSP/1.0\nCSeq: 2\n\n", incomplete, rtspUnknown, 0, 0 },
        { "body by Content-Length", "ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 4\r\n\r\nabcdnext", 0,
            rtspAnnounce, 5, 0 },
        { "short body", "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 10\r\n\r\nabc", incomplete, rtspUnknown, 0, 0 },
        { "unreadable Content-Length counts as none", "RTSP/1.0 200 OK\r\nCSeq: 6\r\nContent-Length: x\r\n\r\n", 1,
            rtspUnknown, 6, 200 },
        { "response without CSeq", "RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n", error, rtspUnknown, 0, 0 },
        { "CSeq only in a folded line", "OPTIONS rtsp://h/x RTSP/1.0\r\nX-Note: a\r\n CSeq: 1\r\n\r\n", error,
            rtspOptions, 0, 0 },
        { "folded header", "RTSP/1.0 200 OK\r\nPublic: OPTIONS,\r\n\tDESCRIBE\r\nCSeq: 6\r\n\r\n", 1, rtspUnknown, 6,
            200 },
        { "unknown method", "HELLO rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n", error, -1, 1, 0 },
        { "unreadable status", "RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n", error, rtspUnknown, 1, 0 },
        { "overlong CSeq", "RTSP/1.0 200 OK\r\nCSeq: " + std::string(2000, '9') + "\r\n\r\n", error, rtspUnknown,
            UINT32_MAX, 0 },
        { "overlong header line", "RTSP/1.0 200 OK\r\nX-Long: " + std::string(40000, 'a') + "\r\nCSeq: 8\r\n\r\n", 1,
            rtspUnknown, 8, 200 },
        // Only a header line that starts with the name is that header.
        { "X-CSeq is not CSeq", "RTSP/1.0 200 OK\r\nX-CSeq: 7\r\n\r\n", error, rtspUnknown, UINT32_MAX, 0 },
        { "CSeq in the body", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nCSeq: 8\r\n", error, rtspUnknown, UINT32_MAX,
            0 },
        // Content-Length can neither shorten the message nor pass what one can hold.
        { "negative Content-Length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -20\r\n\r\n", error, rtspUnknown, 0,
            0 },
        { "Content-Length past 32 bits", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 4294967295\r\n\r\n", error,
            rtspUnknown, 0, 0 },
        { "Content-Length at the 32-bit top", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2147483647\r\n\r\n", error,
            rtspUnknown, 0, 0 },
        { "Content-Length past any number",
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999999999999999999\r\n\r\n", error, rtspUnknown, 0, 0 },
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a parser and an info of its own, so nothing left by one text can make the
        // next one pass.
        CRtspParser parser;
        RtspMsgInfo info;
        EXPECT_EQ(preParse(parser, c.text, info), c.result);
        if (c.result == 0 || c.result == 1) {
            EXPECT_EQ(info.method, c.method);
            EXPECT_EQ(info.cseq, c.cseq);
            EXPECT_EQ(info.status, c.status);
        }
    }
}

// The body is 5 + 22 + 6 = 33 bytes, the number in Content-Length. Both must change together: the
// cut test expects the message to end at the last byte of this string, and the content test
// expects the whole body back.
const std::string describeReply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\n"
                                  "Content-Length: 33\r\n\r\nv=0\r\nm=video 0 RTP/AVP 96\r\nc=IN\r\n";

// A message cut at every byte is incomplete until its last byte; two in one
// read come apart by the total length.
TEST(RtspParserTest, CutAndJoinedMessages)
{
    CRtspParser parser;
    RtspMsgInfo info;
    // The cuts run from one byte to one short of the whole, through the status line, the headers
    // and the body. One parser takes them all, so an incomplete result must leave it fit for the
    // longer text that follows.
    for (size_t cut = 1; cut < describeReply.size(); ++cut) {
        EXPECT_EQ(preParse(parser, describeReply.substr(0, cut), info), incomplete) << cut;
    }
    ASSERT_EQ(preParse(parser, describeReply, info), 1);
    EXPECT_EQ(info.totalLength, describeReply.size());

    std::string second = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\n\r\n";
    std::string joined = describeReply + second;
    ASSERT_EQ(preParse(parser, joined, info), 1);
    EXPECT_EQ(info.cseq, 3u);
    // This has to stop the test on failure, because the length is used next as the offset at which
    // the second message starts.
    ASSERT_EQ(info.totalLength, describeReply.size());
    ASSERT_EQ(preParse(parser, joined.substr(info.totalLength), info), 1);
    EXPECT_EQ(info.cseq, 4u);
    EXPECT_EQ(info.totalLength, second.size());
}

TEST(RtspParserTest, LongestMessage)
{
    // The head has as many characters with any five-digit length.
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 00000\r\n\r\n";
    // The head is 51 characters, so the length written is 65539 - 51 = 65488. Five digits replace
    // five zeros, which keeps head.size() the same here and in the next line, where the body is
    // made to match.
    head.replace(head.find("00000"), 5, std::to_string(65539 - head.size()));
    std::string message = head + std::string(65539 - head.size(), 'b');
    CRtspParser parser;
    RtspMsgInfo info;
    ASSERT_EQ(message.size(), 65539u);
    EXPECT_EQ(preParse(parser, message, info), 1);
    // After a complete message the parser hands out its stored text through getBuffer and
    // getLength. The string is built with that length, so the comparison covers every byte of the
    // message.
    const char* stored = nullptr;
    ASSERT_EQ(parser.getBuffer(stored), 0);
    EXPECT_EQ(std::string(stored, parser.getLength()), message);
    // One byte behind a message of the greatest size is refused as well, so the limit holds for
    // the bytes passed in and not just for the message they begin with.
    EXPECT_EQ(preParse(parser, message + "b", info), error);

    std::string tooLong = head;
    // The offset skips the 8 characters of "Length: " to reach the digits. The head now announces
    // 65489 bytes, 65540 in total, and is refused before a single body byte is there.
    tooLong.replace(tooLong.find("Length: ") + 8, 5, std::to_string(65540 - head.size()));
    EXPECT_EQ(preParse(parser, tooLong, info), error);
    EXPECT_EQ(parser.preParse(nullptr, 0, info), error);
}

// Guards against a header read from a body line or from inside another
// header's name: only a line's start in the header block counts, so a body
// line "Body: 1" and X-Session (below) are no headers.
TEST(RtspParserTest, HeaderValuesAndNumbers)
{
    // The header lines each serve one check below: blanks before a value, a fraction, a sign, a
    // number too big for 16 bits, a name without a value and a number too long for the small
    // buffer. The last line lies behind the blank line, in the body.
    StrParser reader("RTSP/1.0 200 OK\r\nCSeq:   12\r\nScale: -1.5\r\nX-Offset: -7\r\nX-Seq: 70000\r\n"
                     "Empty:\r\nX-Big: 123456789012\r\n\r\nBody: 1\r\n");
    // Room for seven characters and the terminating zero, chosen so that the twelve digits of
    // X-Big do not fit.
    char value[8];
    // The name matches in any case and the blanks before the value are skipped. The result is the
    // length of the value, here 2 for "12".
    EXPECT_EQ(CRtspParser::getHeaderValue(reader, "cseq:", value, sizeof(value)), 2);
    EXPECT_STREQ(value, "12");
    reader.Rewind();
    // A value too long for the buffer is cut, not refused: 123456789012 becomes 1234567. The
    // result counts the characters stored, so it does not tell the caller that something was lost.
    EXPECT_EQ(CRtspParser::getHeaderValue(reader, "X-Big:", value, sizeof(value)), 7);
    EXPECT_STREQ(value, "1234567");
    reader.Rewind();
    // A header that is there without a value gives 0, an absent one gives -1, so callers can tell
    // the two apart.
    EXPECT_EQ(CRtspParser::getHeaderValue(reader, "Empty:", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");
    // A search that fails must leave the reader where it stood, so that the caller can go on
    // reading or look for another name from the same place.
    int position = reader.GetPos();
    EXPECT_EQ(CRtspParser::getHeaderValue(reader, "Body:", value, sizeof(value)), -1);
    EXPECT_EQ(reader.GetPos(), position);

    double scale = 0;
    int32_t offset = 0;
    uint16_t seq = 0;
    int64_t big = 0;
    uint32_t missing = 0;
    reader.Rewind();
    EXPECT_EQ(CRtspParser::getNumber(reader, "Scale:", scale), 0);
    EXPECT_EQ(scale, -1.5);
    reader.Rewind();
    EXPECT_EQ(CRtspParser::getNumber(reader, "X-Offset:", offset), 0);
    EXPECT_EQ(offset, -7);
    reader.Rewind();
    // 70000 does not fit 16 bits. The call fails and sets the output to the type's greatest value
    // instead of the wrapped 4464, and an absent header does the same below to a 32-bit output.
    // Callers that ignore the result therefore see a marker, not their old value.
    EXPECT_EQ(CRtspParser::getNumber(reader, "X-Seq:", seq), -1);
    EXPECT_EQ(seq, 0xFFFF);
    reader.Rewind();
    // The same header that was cut to seven digits above is read whole here: getNumber is not
    // bound by the caller's buffer, and 64 bits hold the number.
    EXPECT_EQ(CRtspParser::getNumber(reader, "X-Big:", big), 0);
    EXPECT_EQ(big, 123456789012);
    reader.Rewind();
    EXPECT_EQ(CRtspParser::getNumber(reader, "Session:", missing), -1);
    EXPECT_EQ(missing, UINT32_MAX);
}

TEST(RtspParserTest, NumberRanges)
{
    // A side left out of a range is read as 0, and the dash is what makes it a range: "7" fails,
    // yet its number is still stored in first. Reading skips leading blanks and ends at the first
    // character that belongs to no number, such as the semicolon in " 1.5-3.25;x".
    struct Case {
        const char* text;
        int result;
        double first;
        double second;
    } cases[] = {
        { "10.5-", 0, 10.5, 0 },
        { "-20", 0, 0, 20 },
        { " 1.5-3.25;x", 0, 1.5, 3.25 },
        { "7", -1, 7, 0 },
        { "2-4:5", 0, 2, 4 },
        { "", -1, 0, 0 },
    };
    for (const Case& c : cases) {
        // No row expects -9, so an output that the call left unwritten would show, in the failing
        // rows too.
        double first = -9;
        double second = -9;
        EXPECT_EQ(CRtspParser::getNumberRange(c.text, first, second), c.result) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
    uint32_t low = 0;
    uint32_t high = 0;
    // Unsigned outputs work like the doubles above. Reading ends at the semicolon, so the server's
    // pair behind it does not replace 5000 and 5001.
    EXPECT_EQ(CRtspParser::getNumberRange("5000-5001;server_port=6000-6001", low, high), 0);
    EXPECT_EQ(low, 5000u);
    EXPECT_EQ(high, 5001u);
}

TEST(RtspParserTest, SessionIdentifierAndTimeout)
{
    // The identifier ends at a semicolon or a colon, so "abc:def" gives "abc". The timeout's name
    // is matched in any case and after a blank, and counts only within the Session line: the 99 in
    // X-Keep and the 9 in X-Session are not taken. A timeout of 0 stands for none given.
    struct Case {
        const char* message;
        int result;
        const char* id;
        uint32_t timeout;
    } cases[] = {
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 12345678;timeout=60\r\n\r\n", 0, "12345678", 60 },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession:  abc:def\r\n\r\n", 0, "abc", 0 },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 9; Timeout=30\r\n\r\n", 0, "9", 30 },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Session: 5;timeout=9\r\n\r\n", -1, "", 0 },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 7\r\nX-Keep: timeout=99\r\n\r\n", 0, "7", 0 },
    };
    for (const Case& c : cases) {
        StrParser reader(c.message);
        std::string id;
        EXPECT_EQ(CRtspParser::getSessionId(reader, id), c.result) << c.message;
        EXPECT_EQ(id, c.id) << c.message;
        // The timeout is read from the same reader straight after the identifier, with no rewind
        // between the two calls, so getSessionId must leave the reader where getSessionTimeout
        // still finds the parameter.
        EXPECT_EQ(CRtspParser::getSessionTimeout(reader), c.timeout) << c.message;
    }
    EXPECT_EQ(CRtspParser::checkSession(cases[0].message, ""), 0);
    EXPECT_EQ(CRtspParser::checkSession(cases[0].message, "12345678"), 0);
    // The identifiers are compared whole: 1234567 is only the beginning of 12345678 and does not
    // pass. A message without a Session line fails too when an identifier is expected, as the next
    // check shows.
    EXPECT_EQ(CRtspParser::checkSession(cases[0].message, "1234567"), -1);
    EXPECT_EQ(CRtspParser::checkSession("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "1"), -1);
}

TEST(RtspParserTest, Content)
{
    // Content needs a Content-Length above 0 and the blank line; a body without the header gives
    // -1. Fewer bytes than announced are no failure here: with 5 announced and 2 present the
    // result is "ab". A body of 40000 bytes is cut to 32767 and still reported as success.
    struct Case {
        std::string message;
        int result;
        const char* type;
        std::string body;
    } cases[] = {
        { describeReply, 0, "application/sdp", "v=0\r\nm=video 0 RTP/AVP 96\r\nc=IN\r\n" },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nab", 0, "", "ab" },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n\r\nab", -1, "", "" },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n", -1, "", "" },
        { "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2\r\n", -1, "", "" },
        { "RTSP/1.0 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x'), 0, "",
            std::string(32767, 'x') },
    };
    for (const Case& c : cases) {
        StrParser reader(c.message.data(), static_cast<int>(c.message.size()));
        // Both outputs start with a text that no row expects, which shows that they are
        // overwritten even when the call fails.
        std::string type = "old";
        std::string body = "old";
        EXPECT_EQ(CRtspParser::getContent(reader, type, body), c.result) << c.message.substr(0, 60);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(body, c.body);
    }
}

TEST(RtspParserTest, Transport)
{
    // The two port pairs carry whatever the transport has. For interleaved rows both hold the
    // channel numbers, and for multicast rows both hold the group's ports, whether these came as
    // port or as client_port. The address is compared with a different field for multicast than
    // for the rest.
    struct Case {
        const char* value;
        int result;
        int packetType;
        int transMode;
        uint32_t server[2];
        uint32_t client[2];
        const char* address;
        uint32_t ssrc;
    } cases[] = {
        { "RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6000-6001", 0, 2, 1, { 6000, 6001 }, { 5000, 5001 },
            "10.1.2.3", 0 },
        { "RTP/AVP;unicast;source=192.168.1.9;client_port=5000-5001;server_port=6000-6001;ssrc=00AB12cd", 0, 2, 1,
            { 6000, 6001 }, { 5000, 5001 }, "192.168.1.9", 0xAB12CD },
        { "RTP/AVP;unicast;source=[fe80::1]/x;client_port=5000-5001", 0, 2, 1, { 0, 0 }, { 5000, 5001 }, "fe80::1", 0 },
        { "RTP/AVP/VXTP;unicast", 0, 2, 2, { 0, 0 }, { 0, 0 }, "10.1.2.3", 0 },
        { "RTP/AVP/TCP;unicast;interleaved=0-1", 0, 2, 0, { 0, 1 }, { 0, 1 }, "", 0 },
        { "VX/RTP/TCP;unicast;interleaved=2-3;ssrc=1A2B3C4D", 0, 5, 0, { 2, 3 }, { 2, 3 }, "", 0x1A2B3C4D },
        { "VX/AVP/TCP;unicast;interleaved=4-5", 0, 0, 0, { 4, 5 }, { 4, 5 }, "", 0 },
        { "RTP/AVP/TCP;unicast;interleaved=254-255", 0, 2, 0, { 254, 255 }, { 254, 255 }, "", 0 },
        { "RTP/AVP;multicast;destination=224.2.0.1;port=3456-3457;ttl=16", 0, 2, 4, { 3456, 3457 }, { 3456, 3457 },
            "224.2.0.1", 0 },
        { "RTP/AVP;multicast;client_port=7000-7001", 0, 2, 4, { 7000, 7001 }, { 7000, 7001 }, "", 0 },
        { "RAW/RAW/UDP;unicast", -1, 0, 0, { 0, 0 }, { 0, 0 }, "", 0 },
        // A channel is one byte on the wire.
        { "RTP/AVP/TCP;unicast;interleaved=256-257", -1, 0, 0, { 0, 0 }, { 0, 0 }, "", 0 },
        { "RTP/AVP/TCP;unicast;interleaved=4294967297-2", -1, 0, 0, { 0, 0 }, { 0, 0 }, "", 0 },
    };
    // In the refused rows the comparisons run as well, since the ASSERT passes on the expected -1:
    // a refused transport must leave the types, ports and ssrc at 0. In the last row 4294967297 is
    // 2^32 + 1, which would become the valid channel 1 if it were cut to 32 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string message = std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: ") + c.value + "\r\n\r\n";
        StrParser reader(message.c_str());
        TransportInfo transport;
        // The URL's host is the fallback for the server's address: a unicast row over UDP without
        // a source parameter expects 10.1.2.3. A source given in the header wins, and for an IPv6
        // one the brackets and what follows them are dropped.
        ASSERT_EQ(CRtspParser::getTransport(reader, "rtsp://10.1.2.3:8554/x", transport), c.result);
        EXPECT_EQ(transport.packetType, c.packetType);
        EXPECT_EQ(transport.transMode, c.transMode);
        EXPECT_EQ(transport.multicast, c.transMode == 4 ? 1 : 0);
        EXPECT_EQ(transport.serverPort[0], c.server[0]);
        EXPECT_EQ(transport.serverPort[1], c.server[1]);
        EXPECT_EQ(transport.clientPort[0], c.client[0]);
        EXPECT_EQ(transport.clientPort[1], c.client[1]);
        EXPECT_EQ(c.transMode == 4 ? transport.destination : transport.source, c.address);
        // The ssrc is read as hexadecimal digits of either case, so 00AB12cd is 0xAB12CD.
        EXPECT_EQ(transport.ssrc, c.ssrc);
    }
    StrParser none("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    TransportInfo transport;
    EXPECT_EQ(CRtspParser::getTransport(none, "rtsp://h/x", transport), -1);
    // The ttl comes before the port here, while the table's multicast row has it last and does not
    // compare it. The order of the parameters must not matter.
    StrParser ttl("RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP;multicast;ttl=16;port=1-2\r\n\r\n");
    ASSERT_EQ(CRtspParser::getTransport(ttl, "rtsp://h/x", transport), 0);
    EXPECT_EQ(transport.ttl, 16);
}

TEST(RtspParserTest, Range)
{
    // One object goes through every parse below, so each call also has to clear what the one
    // before it left.
    RangeInfo range;
    StrParser npt("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRange: npt=10.5-\r\n\r\n");
    ASSERT_EQ(CRtspParser::getRangeHeader(npt, range), 0);
    EXPECT_EQ(range.kind, RangeInfo::npt);
    EXPECT_EQ(range.nptStart, 10.5);
    // An open end is stored as 0, which differs from the -1 that stands for no range at the end of
    // this test.
    EXPECT_EQ(range.nptEnd, 0);

    StrParser dashed("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRange: npt=-20\r\n\r\n");
    ASSERT_EQ(CRtspParser::getRangeHeader(dashed, range), 0);
    // The start was 10.5 after the parse before, so the 0 must have been written by this one.
    EXPECT_EQ(range.nptStart, 0);
    EXPECT_EQ(range.nptEnd, 20);

    // The start has a fraction and the end has none: ".25" gives 25 hundredths, and a missing
    // fraction gives 0.
    StrParser clock("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRange: clock=20200102T030405.25Z-20211231T235958Z\r\n\r\n");
    ASSERT_EQ(CRtspParser::getRangeHeader(clock, range), 0);
    EXPECT_EQ(range.kind, RangeInfo::clock);
    const ClockTime& start = range.clockStart;
    EXPECT_EQ(std::vector<int>(
                  { start.year, start.month, start.day, start.hour, start.minute, start.second, start.hundredths }),
        std::vector<int>({ 2020, 1, 2, 3, 4, 5, 25 }));
    const ClockTime& end = range.clockEnd;
    EXPECT_EQ(std::vector<int>({ end.year, end.month, end.day, end.hour, end.minute, end.second, end.hundredths }),
        std::vector<int>({ 2021, 12, 31, 23, 59, 58, 0 }));

    // A time too short to read does not fail the call, as the header is there and its unit is
    // known. The start's year was 2020 from the clock range above, so 0 shows that the old time
    // was cleared rather than kept. Callers have to check the year themselves.
    StrParser shortClock("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRange: clock=2020-\r\n\r\n");
    ASSERT_EQ(CRtspParser::getRangeHeader(shortClock, range), 0);
    EXPECT_EQ(range.clockStart.year, 0);

    StrParser bytes("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRange: byte=100-200\r\n\r\n");
    ASSERT_EQ(CRtspParser::getRangeHeader(bytes, range), 0);
    EXPECT_EQ(range.kind, RangeInfo::byte);
    EXPECT_EQ(range.byteStart, 100u);
    EXPECT_EQ(range.byteEnd, 200u);

    StrParser none("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(CRtspParser::getRangeHeader(none, range), -1);
    // A missing header resets the range as well as returning -1; otherwise the byte range parsed
    // just before would look like this message's own.
    EXPECT_EQ(range.kind, RangeInfo::none);
    EXPECT_EQ(range.nptEnd, -1.0);
}

// Guards against an entry taken for another track whose control its URL
// merely contains (trackID=1 in trackID=10, or trackID=100).
TEST(RtspParserTest, RtpInfoMatchesControlAsWholeSegment)
{
    // Two controls are relative and the third is a whole URL, so both ways of matching an entry's
    // URL are covered.
    RtspSetupList setups(3);
    setups[0].mediaIndex = 0;
    setups[0].control = "trackID=1";
    setups[1].mediaIndex = 1;
    setups[1].control = "trackID=10";
    setups[2].mediaIndex = 2;
    setups[2].control = "rtsp://h/abs/stream=2";
    StrParser reader("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRTP-Info: url=rtsp://h/x/trackID=10;seq=5;rtptime=6, "
                     "url=rtsp://h/x/trackID=1;seq=7;rtptime=8,url=rtsp://h/x/trackID=100;seq=1;rtptime=1,"
                     "url=rtsp://h/abs/stream=2;seq=9;rtptime=4294967295,url=rtsp://h/xtrackID=1;seq=3\r\n\r\n");
    std::vector<RtpInfoEntry> entries;
    ASSERT_EQ(CRtspParser::getRtpInfo(reader, setups, entries), 0);
    ASSERT_EQ(entries.size(), 5u);
    // The entries keep the header's order, not that of the setups. One that matches no control
    // stays in the list with index -1, and its numbers are dropped: trackID=100 brings seq=1 and
    // rtptime=1 but is expected with 0 for both. In the last URL the control's text follows an
    // "h/x" without a slash between them, so it is no segment.
    const int indexes[] = { 1, 0, -1, 2, -1 };
    const uint16_t seqs[] = { 5, 7, 0, 9, 0 };
    const uint32_t times[] = { 6, 8, 0, 4294967295u, 0 };
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].mediaIndex, indexes[i]) << i;
        EXPECT_EQ(entries[i].seq, seqs[i]) << i;
        EXPECT_EQ(entries[i].rtptime, times[i]) << i;
    }
    StrParser none("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    EXPECT_EQ(CRtspParser::getRtpInfo(none, setups, entries), -1);
    // The list still held five entries from the call above, so a failed call must empty it.
    EXPECT_TRUE(entries.empty());
}

TEST(RtspParserTest, UrlAddress)
{
    // Without a port the result is 554. The scheme is matched in any case and IPv6 brackets are
    // taken off. A port above 65535 or one that is no number fails the call and does not fall back
    // to 554. The accepted hosts are numeric, so the test does not depend on name resolution.
    struct Case {
        const char* url;
        int result;
        const char* ip;
        int port;
    } cases[] = {
        { "rtsp://127.0.0.1:8554/live", 0, "127.0.0.1", 8554 },
        { "RTSP://127.0.0.1/live", 0, "127.0.0.1", 554 },
        { "rtsp://[::1]/x", 0, "::1", 554 },
        { "rtsp://[::1]:9000", 0, "::1", 9000 },
        { "rtsp://127.0.0.1:99999/x", -1, "", 0 },
        { "rtsp://127.0.0.1:x/x", -1, "", 0 },
        { "http://127.0.0.1/x", -1, "", 0 },
        { "rtsp:///x", -1, "", 0 },
    };
    for (const Case& c : cases) {
        CSockAddrStorage address;
        ASSERT_EQ(CRtspParser::getUrlAddress(c.url, address), c.result) << c.url;
        // The address is looked at only after success; what a refused URL leaves in it is not part
        // of the contract tested here.
        if (c.result == 0) {
            char ip[64];
            EXPECT_STREQ(address.GetIpStr(ip, sizeof(ip)), c.ip) << c.url;
            EXPECT_EQ(address.GetPort(), c.port) << c.url;
        }
    }
}

TEST(RtspParserTest, AppendHeaders)
{
    const std::string message = "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: old\r\n\r\n";
    // The kind decides how a header meets one of the same name: 'r' replaces the value, 'a' puts
    // the new value behind the old one and 'p' before it, each with a blank between, and 'l' adds
    // a second line. With 'r' a header not yet there is added before the blank line. A kind that
    // is not known leaves the message alone.
    struct Case {
        RtspExtraHeader header;
        std::string result;
    } cases[] = {
        { { "User-Agent", "new", 'r' }, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: new\r\n\r\n" },
        { { "Require", "x", 'r' }, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: old\r\nRequire: x\r\n\r\n" },
        { { "User-Agent", "new", 'a' }, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: old new\r\n\r\n" },
        { { "User-Agent", "new", 'p' }, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: new old\r\n\r\n" },
        { { "User-Agent", "new", 'l' },
            "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: old\r\nUser-Agent: new\r\n\r\n" },
        { { "User-Agent", "new", '?' }, message },
        // A header whose name ends another one's is a header of its own.
        { { "Agent", "v", 'r' }, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: old\r\nAgent: v\r\n\r\n" },
    };
    for (const Case& c : cases) {
        std::vector<char> block(CRtspParser::requestBlock);
        // The extra byte is the terminating zero. appendHeaders gets the size of the block but not
        // that of the text, so the text has to be terminated.
        memcpy(block.data(), message.c_str(), message.size() + 1);
        EXPECT_EQ(CRtspParser::appendHeaders({ c.header }, block.data(), block.size()), block.data());
        EXPECT_EQ(std::string(block.data()), c.result) << c.header.name << " " << c.header.kind;
    }
    std::vector<char> block(CRtspParser::requestBlock);
    // This text lacks the blank line that ends the headers, so there is no place to insert one.
    // The block comes back unchanged, and not as the null pointer that stands for a lack of room.
    strcpy(block.data(), "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n");
    EXPECT_EQ(CRtspParser::appendHeaders({ { "Require", "x", 'r' } }, block.data(), block.size()), block.data());
    EXPECT_STREQ(block.data(), "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n");
}

// Long values (a Digest header carries the server's realm, nonce and opaque)
// must not write past the request's block: the merge then builds nothing.
TEST(RtspParserTest, AppendHeadersKeepsToTheBlock)
{
    const std::string message = "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::vector<char> block(message.begin(), message.end());
    block.resize(CRtspParser::requestBlock, '\0');
    // The longest value that fits is the block less the terminating zero, the 40 characters of the
    // message and the 17 of the new line around the value, so requestBlock - 58. The merged text
    // then fills the block to its last byte.
    std::string fits(CRtspParser::requestBlock - 1 - message.size() - strlen("Authorization: \r\n"), 'n');
    std::vector<char> heap(block);
    EXPECT_EQ(CRtspParser::appendHeaders({ { "Authorization", fits, 'r' } }, heap.data(), heap.size()), heap.data());
    EXPECT_EQ(strlen(heap.data()), CRtspParser::requestBlock - 1u);

    // The first merge filled the block, so the original text is put back before one character more
    // is tried.
    heap = block;
    EXPECT_EQ(CRtspParser::appendHeaders({ { "Authorization", fits + "n", 'r' } }, heap.data(), heap.size()), nullptr);
    // Refusal must come before any change, so that the caller still holds a whole message and not
    // a half-merged one.
    EXPECT_EQ(std::string(heap.data()), message);
}

TEST(RtspParserTest, CollectHeaders)
{
    // The list starts with an entry of the caller's own, to show that a collected header of the
    // same name goes beside it and does not replace it.
    RtspExtraHeaderList list;
    list.push_back({ "Server", " old", 'r' });
    CRtspParser::collectHeaders(
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: gst\r\nX-A: 1\r\nno colon\r\n\r\nB: 2\r\n", list);
    std::vector<std::string> lines;
    for (const RtspExtraHeader& header : list) {
        // Name, value and kind are joined into one text per entry. Values keep the blank after the
        // colon, and collected entries have a blank as their kind, hence the space at the end of
        // "CSeq: 2: ".
        lines.push_back(header.name + ":" + header.value + ":" + header.kind);
    }
    // The message's headers come first, in its own order, and the caller's entry after them. The
    // line without a colon and the one behind the blank line are not taken.
    EXPECT_EQ(lines, std::vector<std::string>({ "CSeq: 2: ", "Server: gst: ", "X-A: 1: ", "Server: old:r" }));

    // Collecting the Server line a second time adds no entry, so repeated replies do not make the
    // list grow.
    CRtspParser::collectHeaders("RTSP/1.0 200 OK\r\nServer: gst\r\n\r\n", list);
    EXPECT_EQ(list.size(), 4u);

    // The fifth entry of one name takes the new value.
    RtspExtraHeaderList five;
    // The entries have the values 0 to 4 and kind 'r'. Collecting one more X must keep the count
    // at five and turn the last one, " 4", into " new", with its kind changed to a blank.
    for (int i = 0; i < 5; ++i) {
        five.push_back({ "X", " " + std::to_string(i), 'r' });
    }
    CRtspParser::collectHeaders("RTSP/1.0 200 OK\r\nX: new\r\n\r\n", five);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five.back().value, " new");
    EXPECT_EQ(five.back().kind, ' ');
}

} // namespace
