/*
 * Checks CSdpParser in both directions: text parsed into answers, and sections built by calls and
 * printed as text. The fixed description fullSdp is written exactly as the printer would write it,
 * so parsing and printing must give it back unchanged. The table tests make a new parser for each
 * row, parse the row's line behind a version line, then compare the queries, the printed text or
 * the captured log. A broken line is skipped while parse still returns 0, so the tests look for
 * its effect in later answers. The last test uses answerOf to turn different kinds of answer into
 * strings, so that one table can cover the limits of many fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/StreamLogCapture.h"

using Orvik::StreamSvr::CSdpParser;
using Orvik::StreamSvr::SdpClockTime;
using Orvik::StreamSvr::SdpConnection;
using Orvik::StreamSvr::SdpRange;
using Orvik::Test::CStreamLogCapture;

namespace {

// Splits printed text into lines without their endings. The break after the last line adds no
// empty element, so the size of the result is the number of lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline stops at the line feed and leaves the carriage return of a CRLF ending in place.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Every line type, session and media level, in the printer's order.
const char* const fullSdp =
    "v=0\r\n"
    "o=- 3911432705 3911432706 IN IP4 192.168.1.64\r\n"
    "s=Media Presentation\r\n"
    "i=camera 1\r\n"
    "u=http://example.com/cam\r\n"
    "e=ops@example.com\r\n"
    "p=+1 555 0100\r\n"
    "c=IN IP4 224.2.1.1/127/3\r\n"
    "b=AS:5050\r\n"
    "t=0 0\r\n"
    "z=2882844526 -1h 2898848070 0 \r\n"
    "k=prompt\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "a=packetization-supported:VX\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "i=main stream\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:5000\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=420029; packetization-mode=1\r\n"
    "a=control:trackID=1\r\n"
    "a=recvonly\r\n"
    "k=base64:c2VjcmV0\r\n"
    "m=audio 5004/2 RTP/AVP 0 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:rtsp://10.0.0.1/live/trackID=2\r\n";

TEST(SdpParser, ParsesTheSectionsOfADescription)
{
    CSdpParser parser;
    // Starts with a small description so that the second parse below has something to replace.
    ASSERT_EQ(parser.parse("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n"
                           "a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"),
              0);
    ASSERT_EQ(parser.getMediaTotal(), 1);
    EXPECT_EQ(parser.getMediaType(0), CSdpParser::mediaVideo);
    EXPECT_EQ(parser.getPayloadType(0), 96);
    EXPECT_EQ(parser.getTrackIdByControl("trackID=0"), 0);
    char name[64];
    // The result is the length of the name without its terminator, 4 for H264.
    EXPECT_EQ(parser.getEncodingName(0, name, sizeof(name)), 4);
    EXPECT_STREQ(name, "H264");
    EXPECT_EQ(parser.getSampleRate(0), 90000);
    int index = -1;
    EXPECT_EQ(parser.getVideoEncodeType(&index), CSdpParser::videoH264);
    EXPECT_EQ(index, 0);

    // The same parser is used again: a total of 2 rather than 3 shows that parse drops the earlier
    // sections.
    ASSERT_EQ(parser.parse(fullSdp), 0);
    ASSERT_EQ(parser.getMediaTotal(), 2);
    EXPECT_EQ(parser.getMediaType(1), CSdpParser::mediaAudio);
    // The media line lists 0 and 8, and the answer is 8, the number that has the rtpmap.
    EXPECT_EQ(parser.getPayloadType(1), 8);
    EXPECT_EQ(parser.getMediaPort(1), 5004);
    EXPECT_STREQ(parser.getMediaControl(1), "rtsp://10.0.0.1/live/trackID=2");
    // The track id is the number at the end of the control value, not the section's index: this
    // section has index 1 and id 2.
    EXPECT_EQ(parser.getTrackIdByControl("rtsp://10.0.0.1/live/trackID=2"), 2);
    EXPECT_EQ(parser.getMediaControl(2), nullptr);
    EXPECT_EQ(parser.getMediaDirection(0), CSdpParser::directionRecvOnly);
    // A section without a direction attribute counts as sendrecv, while an index past the last
    // section gives directionNone.
    EXPECT_EQ(parser.getMediaDirection(1), CSdpParser::directionSendRecv);
    EXPECT_EQ(parser.getMediaDirection(2), CSdpParser::directionNone);
    EXPECT_STREQ(parser.getMediaAttribute(0, "fmtp"), "96 profile-level-id=420029; packetization-mode=1");
    // An attribute without a value gives an empty string and a missing one gives null, so callers
    // can tell the two apart.
    EXPECT_STREQ(parser.getMediaAttribute(0, "recvonly"), "");
    EXPECT_EQ(parser.getMediaAttribute(0, "sendonly"), nullptr);
    EXPECT_EQ(parser.getPacketizationSupported(), 0);
    EXPECT_EQ(parser.isRtpPayloadSupported(), 0);
    EXPECT_EQ(parser.getAudioEncodeType(&index), CSdpParser::audioPcma);
    EXPECT_EQ(index, 1);
}

TEST(SdpParser, PrintsDefaultsAndKeepsLineOrderThroughARoundTrip)
{
    // A parser that has read nothing still prints a complete session part. The test passes over
    // lines[1], the origin, because its default value depends on the clock.
    CSdpParser empty;
    std::vector<std::string> lines = linesOf(empty.getSdpString());
    EXPECT_EQ(lines[0], "v=0");
    EXPECT_EQ(lines[2], "s=-");
    EXPECT_EQ(lines[3], "c=IN IP4 0.0.0.0");
    EXPECT_EQ(lines[4], "t=0 0");

    CSdpParser parser;
    ASSERT_EQ(parser.parse(fullSdp), 0);
    std::string printed = parser.getSdpString();
    // Exact equality needs fullSdp to follow the printer's line order and its spacing, including
    // the space after the last pair of the z line.
    EXPECT_EQ(printed, fullSdp);
    CSdpParser again;
    ASSERT_EQ(again.parse(printed.c_str()), 0);
    EXPECT_EQ(again.getSdpString(), printed);
    // The assigned copy must carry over everything the printer uses, at session and media level.
    CSdpParser copy;
    copy = parser;
    EXPECT_EQ(copy.getSdpString(), printed);
}

TEST(SdpParser, KeepsTheFirstInformationAndZoneLines)
{
    CSdpParser parser;
    // Repeated i lines are given at both levels and a repeated z line at session level. The first
    // of them is kept and the later one is ignored, not merged or used as a replacement.
    ASSERT_EQ(parser.parse("v=0\r\ni=first\r\ni=second\r\nz=1 -1h \r\nz=2 0\r\n"
                           "m=video 0 RTP/AVP 96\r\ni=title\r\ni=other\r\n"),
              0);
    std::string printed = parser.getSdpString();
    EXPECT_NE(printed.find("i=first\r\n"), std::string::npos);
    EXPECT_EQ(printed.find("i=second"), std::string::npos);
    EXPECT_NE(printed.find("z=1 -1h \r\n"), std::string::npos);
    EXPECT_NE(printed.find("i=title\r\n"), std::string::npos);
    EXPECT_EQ(printed.find("i=other"), std::string::npos);
}

TEST(SdpParser, ReadsAndPrintsConnections)
{
    struct Case {
        const char* line;
        uint8_t ttl;
        int count;
        const char* printed;
    };
    // In IPv4 the first number after the address is the TTL and the second the address count, so
    // /127 alone means TTL 127 and one address. IPv6 has no TTL, so its single number is the
    // count. Without a slash both are 0 and nothing is printed after the address. In the x/5 row
    // the slash belongs to a separate word and is ignored.
    const Case cases[] = {
        {"c=IN IP4 224.2.1.1/127/3", 127, 3, "c=IN IP4 224.2.1.1/127/3"},
        {"c=IN IP4 224.2.1.1/127", 127, 1, "c=IN IP4 224.2.1.1/127"},
        {"c=IN IP4 10.0.0.1", 0, 0, "c=IN IP4 10.0.0.1"},
        {"c=IN IP4 10.0.0.1 x/5", 0, 0, "c=IN IP4 10.0.0.1"},
        {"c=IN IP6 ff15::101/3", 0, 3, "c=IN IP6 ff15::101/3"},
        {"c=IN IP6 ::1", 0, 0, "c=IN IP6 ::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CSdpParser parser;
        // The line is used once for the session and once for the media, so both levels must read
        // it alike. The second copy also ends the text without a line break.
        ASSERT_EQ(parser.parse((std::string("v=0\r\n") + c.line + "\r\nm=video 0 RTP/AVP 96\r\n" + c.line).c_str()), 0);
        std::list<SdpConnection> session;
        std::list<SdpConnection> media;
        ASSERT_EQ(parser.getSessionConnections(session), 0);
        ASSERT_EQ(parser.getMediaConnections(0, media), 0);
        ASSERT_EQ(session.size(), 1u);
        ASSERT_EQ(media.size(), 1u);
        EXPECT_EQ(session.front().ttl, c.ttl);
        EXPECT_EQ(session.front().addressCount, c.count);
        EXPECT_EQ(media.front().ttl, c.ttl);
        std::string printed = parser.getSdpString();
        // The line breaks on both sides make the match cover a whole line; otherwise the row with
        // /127 alone would also match a line ending in /127/3.
        std::string line = std::string("\r\n") + c.printed + "\r\n";
        size_t first = printed.find(line);
        ASSERT_NE(first, std::string::npos) << printed;
        // Searching from just behind the first hit finds the second, the media's own connection
        // line.
        EXPECT_NE(printed.find(line, first + 1), std::string::npos) << printed;
    }
}

TEST(SdpParser, AnswersChannelsAndEncodeTypesFromTheRtpmap)
{
    struct Case {
        const char* media;
        int channels;
        int videoType;
        int audioType;
    };
    // Audio without a channel field, or without any rtpmap, counts as one channel, while video
    // gives -1. The encode types come from the rtpmap alone: payload type 8 without one is
    // audioUnknown here, although CSdpHelper knows the static number. JPEG and G722 are unknown
    // even with an rtpmap.
    const Case cases[] = {
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/2", 2, CSdpParser::videoUnknown, CSdpParser::audioAac},
        {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", 1, CSdpParser::videoUnknown, CSdpParser::audioPcmu},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mp4a-latm/48000", 1, CSdpParser::videoUnknown, CSdpParser::audioAac},
        {"m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000", 1, CSdpParser::videoUnknown, CSdpParser::audioMpa},
        {"m=audio 0 RTP/AVP 8", 1, CSdpParser::videoUnknown, CSdpParser::audioUnknown},
        {"m=audio 0 RTP/AVP 9\r\na=rtpmap:9 G722/8000", 1, CSdpParser::videoUnknown, CSdpParser::audioUnknown},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000", -1, CSdpParser::videoH265, CSdpParser::audioUnknown},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000", -1, CSdpParser::videoMpeg4, CSdpParser::audioUnknown},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 SVAC/90000", -1, CSdpParser::videoSvac, CSdpParser::audioUnknown},
        {"m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000", -1, CSdpParser::videoUnknown, CSdpParser::audioUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        CSdpParser parser;
        ASSERT_EQ(parser.parse((std::string("v=0\r\n") + c.media + "\r\n").c_str()), 0);
        EXPECT_EQ(parser.getAudioChannels(0), c.channels);
        int index = -1;
        EXPECT_EQ(parser.getVideoEncodeType(&index), c.videoType);
        EXPECT_EQ(parser.getAudioEncodeType(&index), c.audioType);
    }
}

TEST(SdpParser, BuildsMediaSections)
{
    CStreamLogCapture log;
    CSdpParser parser;
    // Track id 8 is refused for the first section, and the call must leave nothing behind: the
    // next one adds the section at index 0.
    EXPECT_EQ(parser.addMedia("video", 0, 1, "RTP/AVP", "96", 8), -1);
    EXPECT_TRUE(log.contains("CSdpParser::addMedia error, track id=8 \n"));
    ASSERT_EQ(parser.addMedia("video", 0, 1, "RTP/AVP", "96", 0), 0);
    ASSERT_EQ(parser.addMedia("audio", 0, 2, "RTP/AVP", "8", 1), 0);
    // addMedia has already written the control attribute from the track id, so setting it again is
    // refused.
    EXPECT_EQ(parser.addMediaAttribute(0, "control", "x"), -1);
    ASSERT_EQ(parser.addMediaAttribute(0, "rtpmap", "96 H264/90000"), 0);
    // A second rtpmap replaces the first: the expected output holds H265 and no H264.
    ASSERT_EQ(parser.addMediaAttribute(0, "rtpmap", "96 H265/90000"), 0);
    // Only the low 16 bits of the port are kept: 65536 + 6000 is printed as 6000.
    ASSERT_EQ(parser.setMediaPort(1, 0x10000 + 6000), 0);
    // One address is the default count, so it is left out and only the TTL follows the address.
    ASSERT_EQ(parser.setMediaConnection(1, "239.0.0.1", 16, 1), 0);
    ASSERT_EQ(parser.setMediaKey(1, "clear", "abc"), 0);
    ASSERT_EQ(parser.addSessionAttribute("tool", "x"), 0);
    // A null value takes the attribute away again, which is why the expected output has no tool
    // line.
    ASSERT_EQ(parser.addSessionAttribute("tool", nullptr), 0);
    ASSERT_EQ(parser.setSessionName("stream"), 0);
    std::vector<std::string> lines = linesOf(parser.getSdpString());
    const std::vector<std::string> tail = {
        "s=stream", "c=IN IP4 0.0.0.0", "t=0 0", "m=video 0 RTP/AVP 96", "a=control:trackID=0",
        "a=rtpmap:96 H265/90000", "m=audio 6000/2 RTP/AVP 8", "c=IN IP4 239.0.0.1/16", "a=control:trackID=1",
        "k=clear:abc",
    };
    // The two lines left out are the version and the origin, whose default depends on the clock.
    // The size is asserted first, because the iterators below would be invalid with fewer than two
    // lines.
    ASSERT_EQ(lines.size(), 2 + tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), tail);
    // Index 2 is one past the last section and is refused without removing anything.
    EXPECT_EQ(parser.removeMedia(2), -1);
    ASSERT_EQ(parser.removeMedia(0), 0);
    // The remaining section moves to index 0 but keeps track id 1: removal does not renumber the
    // ids.
    EXPECT_EQ(parser.getTrackIdByControl("trackID=1"), 1);
}

// The origin keeps an IPv6 address whole.
TEST(SdpParser, KeepsALongOriginAddress)
{
    // At 28 characters this is longer than any dotted IPv4 address, which has at most 15, so a
    // field sized for IPv4 would cut it short.
    const char* address = "2001:db8:85a3::8a2e:370:7334";
    CSdpParser parser;
    ASSERT_EQ(parser.setOrigin("-", 1, 2, "IN", "IP6", address), 0);
    std::string printed = parser.getSdpString();
    EXPECT_NE(printed.find(std::string("o=- 1 2 IN IP6 ") + address + "\r\n"), std::string::npos) << printed;
    // Parsing the printed text again checks that reading keeps the full length as well as setting
    // it.
    CSdpParser again;
    ASSERT_EQ(again.parse(printed.c_str()), 0);
    EXPECT_EQ(again.getSdpString(), printed);
}

TEST(SdpParser, ReadsEveryRangeForm)
{
    // The expected values of all three range forms stand side by side, and the row's type decides
    // which pair is compared. A row with a log text is a failing one.
    struct Case {
        const char* attributes;
        int result;
        int type;
        double nptStart, nptEnd;
        uint64_t byteStart, byteEnd;
        SdpClockTime clockStart, clockEnd;
        const char* log;
    };
    const SdpClockTime none = {};
    // The last field holds the two digits after the point as hundredths of a second, so .25
    // becomes 25.
    const SdpClockTime start = {1996, 11, 8, 14, 37, 20, 25};
    const SdpClockTime startWhole = {1996, 11, 8, 14, 37, 20, 0};
    const SdpClockTime end = {1996, 11, 8, 14, 40, 0, 0};
    // An open end is reported as 0, or as an all-zero clock time. The type is set even when the
    // value cannot be read, as npt=now- shows. For clock values the closing dash and the Z are
    // both optional. An smpte range is passed over in favour of the npt one after it, and an
    // attribute named ranges does not count as range.
    const Case cases[] = {
        {"a=range:npt=0-", 0, SdpRange::typeNpt, 0, 0, 0, 0, none, none, nullptr},
        {"a=range:npt=1.5-20.25", 0, SdpRange::typeNpt, 1.5, 20.25, 0, 0, none, none, nullptr},
        {"a=range:npt=now-", -1, SdpRange::typeNpt, 0, 0, 0, 0, none, none, "can't find npt substring\n"},
        {"a=range:byte=100-", 0, SdpRange::typeByte, 0, 0, 100, 0, none, none, nullptr},
        {"a=range:byte=100-2000", 0, SdpRange::typeByte, 0, 0, 100, 2000, none, none, nullptr},
        {"a=range:byte=x", -1, SdpRange::typeByte, 0, 0, 0, 0, none, none, "can't find byte substring\n"},
        {"a=range:clock=19961108T143720.25Z-", 0, SdpRange::typeClock, 0, 0, 0, 0, start, none, nullptr},
        {"a=range:clock=19961108T143720.25Z-19961108T144000Z", 0, SdpRange::typeClock, 0, 0, 0, 0, start, end,
         nullptr},
        {"a=range:clock=19961108T143720.25", 0, SdpRange::typeClock, 0, 0, 0, 0, start, none, nullptr},
        {"a=range:clock=19961108T143720", 0, SdpRange::typeClock, 0, 0, 0, 0, startWhole, none, nullptr},
        {"a=range:clock=19961108T143720Z", 0, SdpRange::typeClock, 0, 0, 0, 0, startWhole, none, nullptr},
        {"a=range:clock=19961108T143720.25-19961108T144000", 0, SdpRange::typeClock, 0, 0, 0, 0, start, end,
         nullptr},
        {"a=range:clock=1996", -1, SdpRange::typeClock, 0, 0, 0, 0, none, none, "clock format uncorrect\n"},
        {"a=range:smpte=0:10:20-\r\na=range:npt=2-", 0, SdpRange::typeNpt, 2, 0, 0, 0, none, none, nullptr},
        {"a=ranges:npt=2-", -1, SdpRange::typeNone, 0, 0, 0, 0, none, none, "can't find anything about range\n"},
    };
    // Compares whole structs byte by byte, so a single field the parser left unset makes them
    // differ.
    auto same = [](const SdpClockTime& a, const SdpClockTime& b) { return memcmp(&a, &b, sizeof(a)) == 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        CStreamLogCapture log;
        CSdpParser parser;
        ASSERT_EQ(parser.parse((std::string("v=0\r\n") + c.attributes + "\r\n").c_str()), 0);
        SdpRange range;
        // Filled with a pattern rather than zeros: an open end must be written as 0 by getRange
        // and cannot pass merely because the memory was clear.
        memset(&range, 0x5A, sizeof(range));
        EXPECT_EQ(parser.getRange(&range), c.result);
        EXPECT_EQ(range.type, c.type);
        // For a failing row just the result, the type and the message are checked, since its start
        // and end values carry no meaning.
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        } else if (c.type == SdpRange::typeNpt) {
            EXPECT_EQ(range.npt.start, c.nptStart);
            EXPECT_EQ(range.npt.end, c.nptEnd);
        } else if (c.type == SdpRange::typeByte) {
            EXPECT_EQ(range.byte.start, c.byteStart);
            EXPECT_EQ(range.byte.end, c.byteEnd);
        } else {
            EXPECT_TRUE(same(range.clock.start, c.clockStart));
            EXPECT_TRUE(same(range.clock.end, c.clockEnd));
        }
    }
}

TEST(SdpParser, WritesRangesThatReadBack)
{
    SdpRange npt = {};
    npt.type = SdpRange::typeNpt;
    // A negative end stands for an open range and is printed as nothing after the dash.
    npt.npt = {3.5, -1.0};
    SdpRange byte = {};
    byte.type = SdpRange::typeByte;
    byte.byte = {10, 200};
    // Cleared first because the clock is later compared as raw bytes.
    SdpRange clock = {};
    clock.type = SdpRange::typeClock;
    clock.clock.start = {2024, 1, 2, 3, 4, 5, 6};
    clock.clock.end = {2024, 1, 2, 4, 0, 0, 0};
    struct Case {
        SdpRange range;
        const char* value;
    };
    // npt is printed with six decimals. Hundredths are padded to two digits, so 6 becomes .06 and
    // not .6, and they are left out when zero.
    const Case cases[] = {
        {npt, "npt=3.500000-"},
        {byte, "byte=10-200"},
        {clock, "clock=20240102T030405.06Z-20240102T040000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CSdpParser parser;
        ASSERT_EQ(parser.setRange(c.range), 0);
        EXPECT_NE(std::string(parser.getSdpString()).find(std::string("a=range:") + c.value + "\r\n"),
                  std::string::npos);
        // Left uninitialised on purpose of the comparison below: getRange has to fill in whatever
        // is compared.
        SdpRange back;
        ASSERT_EQ(parser.getRange(&back), 0);
        EXPECT_EQ(back.type, c.range.type);
        if (c.range.type == SdpRange::typeClock) {
            EXPECT_EQ(memcmp(&back.clock, &c.range.clock, sizeof(back.clock)), 0);
        } else if (c.range.type == SdpRange::typeByte) {
            EXPECT_EQ(back.byte.start, c.range.byte.start);
            EXPECT_EQ(back.byte.end, c.range.byte.end);
        } else {
            // The end is not compared because it does not survive the trip: -1 is printed as an
            // open end, which reads back as 0.
            EXPECT_EQ(back.npt.start, c.range.npt.start);
        }
    }
    // A range without a type cannot be printed, so setRange refuses it.
    SdpRange bad = {};
    bad.type = SdpRange::typeNone;
    CSdpParser parser;
    EXPECT_EQ(parser.setRange(bad), -1);
}

TEST(SdpParser, GivesTheMikeyMessage)
{
    struct Case {
        const char* attribute;
        int bufferSize;
        int result;
        const char* message;
        const char* log;
    };
    // The room needed is measured on the whole value: "mikey " and the 8 characters after it make
    // 14, and a buffer of exactly 14 is still refused. The message handed out is just the part
    // behind the space. A missing attribute and one of another kind are logged differently.
    const Case cases[] = {
        {"a=key-mgmt:mikey AQAFgA==", 64, 0, "AQAFgA==", nullptr},
        {"a=key-mgmt:mikey AQAFgA==", 17, 0, "AQAFgA==", nullptr},
        // A buffer of exactly the value's length.
        {"a=key-mgmt:mikey AQAFgA==", 14, -1, nullptr, "lower buffer length, actual:14 need:14\n"},
        {"a=key-mgmt:mike", 64, -1, nullptr, "key-mgmt is no mikey message"},
        {"a=key-mgmt:sdes AQAFgA==", 64, -1, nullptr, "key-mgmt is no mikey message"},
        {"a=tool:x", 64, -1, nullptr, "can't find mikey message,sdp:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        CStreamLogCapture log;
        CSdpParser parser;
        ASSERT_EQ(parser.parse((std::string("v=0\r\n") + c.attribute + "\r\n").c_str()), 0);
        // The filler makes a missing terminator visible, as the comparison would then run on into
        // the # characters.
        std::vector<char> buffer(static_cast<size_t>(c.bufferSize), '#');
        // Carries the buffer's capacity into the call and, on success, the message length without
        // the terminator out of it.
        int size = c.bufferSize;
        EXPECT_EQ(parser.getMikeyMessage(buffer.data(), &size), c.result);
        if (c.message != nullptr) {
            EXPECT_STREQ(buffer.data(), c.message);
            EXPECT_EQ(size, static_cast<int>(strlen(c.message)));
        } else {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

TEST(SdpParser, AnswersTheVideoFrameRate)
{
    struct Case {
        const char* media;
        int rate;
        int payloadType;
    };
    // 24.5 is rounded up to 25. A rate of 250 is not taken over, and the answer is 30, the same as
    // without any framerate. The payload type belongs to the section that supplied the rate, 97 in
    // the third row; when none did, it is that of the first section, even an audio one, hence 8 in
    // the last row.
    const Case cases[] = {
        {"m=video 0 RTP/AVP 96\r\na=framerate:24.5", 25, 96},
        {"m=video 0 RTP/AVP 96\r\na=framerate:250", 30, 96},
        {"m=video 0 RTP/AVP 96\r\nm=video 0 RTP/AVP 97\r\na=framerate:12", 12, 97},
        {"m=audio 0 RTP/AVP 8\r\nm=video 0 RTP/AVP 97", 30, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        CSdpParser parser;
        ASSERT_EQ(parser.parse((std::string("v=0\r\n") + c.media + "\r\n").c_str()), 0);
        int payloadType = -1;
        EXPECT_EQ(parser.getVideoFrameRate(&payloadType), c.rate);
        EXPECT_EQ(payloadType, c.payloadType);
    }
}

TEST(SdpParser, SkipsBrokenLines)
{
    CSdpParser parser;
    // Mixes lines with missing or unreadable fields, a line without an equals sign, bare line
    // feeds and a last line without an ending. None of them may stop the parse, so the rtpmap at
    // the very end must still be read.
    ASSERT_EQ(parser.parse("v=x\r\no=- 1\r\nr=7d 1h 0 25h\r\nb=AS\r\nt=1\r\nm=video\r\n"
                           "m=audio 0 RTP/AVP 8\nx\na=rtpmap:8 PCMA/8000"),
              0);
    // The incomplete video line creates no section, so the audio section has index 0.
    ASSERT_EQ(parser.getMediaTotal(), 1);
    EXPECT_EQ(parser.getSampleRate(0), 8000);
    std::string printed = parser.getSdpString();
    EXPECT_EQ(printed.find("b="), std::string::npos);
    // The broken time line is dropped and the printer supplies its default instead.
    EXPECT_NE(printed.find("t=0 0\r\n"), std::string::npos);
    // A null text counts as an empty description: it succeeds and clears what was parsed before.
    EXPECT_EQ(parser.parse(nullptr), 0);
    EXPECT_EQ(parser.getMediaTotal(), 0);
}

} // namespace

namespace {

// Tells answerOf where to look: the first two take the printed text and the others each call one
// query.
enum Answer { printedLine, origin, mediaPort, payloadType, sampleRate, audioChannels, trackId, range };

// The parser's answer about the line under test: the printed line of its
// letter ("" when none), or what the query gives.
std::string answerOf(CSdpParser& parser, Answer answer, const std::string& line)
{
    switch (answer) {
    case printedLine:
    case origin:
        // Takes the first printed line whose two leading characters, such as "m=", match the line
        // under test. A refused line therefore shows up as the printer's default, or as an empty
        // string where there is none.
        for (const std::string& printed : linesOf(parser.getSdpString())) {
            if (printed.compare(0, 2, line, 0, 2) == 0) {
                // The default origin carries the clock; its user name tells it.
                return answer == origin && printed.compare(0, 4, "o=- ") == 0 ? "o=-" : printed;
            }
        }
        return "";
    // The index is 0 here and in the cases below because a row describes at most one section. If
    // its media line was refused there is none, and the query's error value becomes the answer.
    case mediaPort:
        return std::to_string(parser.getMediaPort(0));
    case payloadType:
        return std::to_string(parser.getPayloadType(0));
    case sampleRate:
        return std::to_string(parser.getSampleRate(0));
    case audioChannels:
        return std::to_string(parser.getAudioChannels(0));
    case trackId:
        // The line has to contain trackID, otherwise substr throws. It is cut from there to its
        // end, so the control attribute must come last in the row.
        return std::to_string(parser.getTrackIdByControl(line.substr(line.find("trackID")).c_str()));
    case range: {
        SdpRange r = {};
        int result = parser.getRange(&r);
        // A failed query is answered by its result code, which lets a row expect "-1" in place of
        // two numbers.
        if (result != 0) {
            return std::to_string(result);
        }
        // Two 20-digit numbers, the dash and the terminator need 42 characters, so 64 is enough.
        char text[64];
        if (r.type == SdpRange::typeByte) {
            snprintf(text, sizeof(text), "%llu-%llu", static_cast<unsigned long long>(r.byte.start),
                static_cast<unsigned long long>(r.byte.end));
        } else {
            // %g shortens large values, so 1e308 appears as 1e+308 in the table.
            snprintf(text, sizeof(text), "%g-%g", r.npt.start, r.npt.end);
        }
        return text;
    }
    }
    // The cases above all return, so this is reached just for a value outside the enumeration.
    return "";
}

} // namespace

// Every number the parser reads, at the largest value its field holds and
// one past it: the one past is refused as the parser refuses any bad value
// (the line skipped, the query's error answer), never wrapped.
TEST(SdpParser, RefusesNumbersTooLargeForTheirFields)
{
    // The answer is compared as text, so signed, unsigned and floating values, printed lines and
    // error codes share one column.
    struct Case {
        const char* line;
        Answer answer;
        const char* expected;
        // Kept apart from the expected answer because a refusal is not always logged: an oversized
        // sample rate gives -1 silently, while asking for the channels of the same line logs it.
        bool logged;
    };
    const Case cases[] = {
        { "v=2147483647", printedLine, "v=2147483647", false },
        { "v=2147483648", printedLine, "v=0", true },
        { "v=-2147483648", printedLine, "v=-2147483648", false },
        { "v=-2147483649", printedLine, "v=0", true },
        { "v=99999999999999999999", printedLine, "v=0", true },
        { "o=u 18446744073709551615 1 IN IP4 127.0.0.1", origin, "o=u 18446744073709551615 1 IN IP4 127.0.0.1", false },
        { "o=u 18446744073709551616 1 IN IP4 127.0.0.1", origin, "o=-", true },
        { "o=u 1 18446744073709551616 IN IP4 127.0.0.1", origin, "o=-", true },
        { "o=u 1 -1 IN IP4 127.0.0.1", origin, "o=-", true },
        // The address field holds 63 characters.
        { "o=u 1 1 IN IP4 h23456789012345678901234567890123456789012345678901234567890123", origin,
            "o=u 1 1 IN IP4 h23456789012345678901234567890123456789012345678901234567890123", false },
        { "o=u 1 1 IN IP4 h234567890123456789012345678901234567890123456789012345678901234", origin, "o=-", true },
        { "o=u 1 1 IN IP4 127.0.0.00000000000000000000000000000000000000000000000000000000000000001", origin,
            "o=u 1 1 IN IP4 127.0.0.1", false },
        { "c=IN IP4 224.2.1.1/255", printedLine, "c=IN IP4 224.2.1.1/255", false },
        { "c=IN IP4 224.2.1.1/256", printedLine, "c=IN IP4 0.0.0.0", true },
        { "c=IN IP4 224.2.1.1/127/2147483647", printedLine, "c=IN IP4 224.2.1.1/127/2147483647", false },
        { "c=IN IP4 224.2.1.1/127/2147483648", printedLine, "c=IN IP4 0.0.0.0", true },
        { "c=IN IP6 ff15::1/2147483647", printedLine, "c=IN IP6 ff15::1/2147483647", false },
        { "c=IN IP6 ff15::1/2147483648", printedLine, "c=IN IP4 0.0.0.0", true },
        { "b=AS:18446744073709551615", printedLine, "b=AS:18446744073709551615", false },
        { "b=AS:18446744073709551616", printedLine, "", true },
        { "b=AS:-1", printedLine, "", true },
        { "t=18446744073709551615 18446744073709551615", printedLine, "t=18446744073709551615 18446744073709551615",
            false },
        { "t=0 18446744073709551616", printedLine, "t=0 0", true },
        { "t=-1 0", printedLine, "t=0 0", true },
        { "z=18446744073709551615 -1h", printedLine, "z=18446744073709551615 -1h ", false },
        { "z=18446744073709551616 -1h", printedLine, "", true },
        { "m=video 2147483647 RTP/AVP 96", mediaPort, "2147483647", false },
        { "m=video 2147483648 RTP/AVP 96", mediaPort, "-1", true },
        { "m=video 99999999999 RTP/AVP 96", mediaPort, "-1", true },
        { "m=video -1 RTP/AVP 96", mediaPort, "-1", true },
        { "m=video 0/2147483647 RTP/AVP 96", printedLine, "m=video 0/2147483647 RTP/AVP 96", false },
        { "m=video 0/2147483648 RTP/AVP 96", printedLine, "", true },
        { "m=video 0 RTP/AVP 2147483647", payloadType, "2147483647", false },
        { "m=video 0 RTP/AVP 2147483648", payloadType, "-1", true },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/2147483647/2", sampleRate, "2147483647", false },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/2147483648/2", sampleRate, "-1", false },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:2147483647 L16/2147483647/2147483647", audioChannels, "2147483647", false },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/8000/2147483648", audioChannels, "1", true },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/2147483648/2", audioChannels, "1", true },
        { "m=audio 0 RTP/AVP 97\r\na=rtpmap:2147483648 L16/8000/2", audioChannels, "1", true },
        { "m=video 0 RTP/AVP 96\r\na=control:trackID=2147483647", trackId, "2147483647", false },
        { "m=video 0 RTP/AVP 96\r\na=control:trackID=2147483648", trackId, "-1", false },
        { "a=range:byte=18446744073709551615-18446744073709551615", range, "18446744073709551615-18446744073709551615",
            false },
        { "a=range:byte=18446744073709551616-", range, "-1", true },
        { "a=range:byte=0-18446744073709551616", range, "-1", true },
        { "a=range:byte=-1-", range, "-1", true },
        { "a=range:npt=1e308-1e308", range, "1e+308-1e+308", false },
        { "a=range:npt=1e309-", range, "-1", true },
        { "a=range:npt=0--1e309", range, "-1", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CStreamLogCapture log;
        CSdpParser parser;
        // Rows that test the version bring their own v line, so a second one in front of it would
        // blur which of them was printed.
        std::string text = std::string(c.line[0] == 'v' ? "" : "v=0\r\n") + c.line + "\r\n";
        // Parsing succeeds even for the refused rows, because a bad line is skipped and does not
        // fail the description.
        ASSERT_EQ(parser.parse(text.c_str()), 0);
        EXPECT_EQ(answerOf(parser, c.answer, c.line), c.expected);
        // Either wording counts as logged, since a row may exceed a numeric range or the length of
        // a text field.
        EXPECT_EQ(log.contains("out of range") || log.contains("longer than"), c.logged);
    }
}
