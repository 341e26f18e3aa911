// The URL parser over the device URL forms: one table of URLs and what each
// leaves in the record, and log lines without credentials.
#include "streamapp/rtsp/RtspUrlParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamapp/tests/LogLines.h"

using namespace Orvik::StreamApp;
using Orvik::Infra::CTime;

namespace {

const CTime epoch(1970, 1, 1, 0, 0, 0);

struct UrlCase {
    const char* name;
    std::string url;
    bool urlResult;
    bool contentResult;
    // Expected record fields.
    int urlType = urlUnknown;
    int proto = RtspUrlInfo::protoNone;
    int multicast = 0;
    std::string content;
    int liveChannel = -1;
    int liveSubtype = -1;
    int kind = RtspVodInfo::kindFile;
    int channel = 0;
    int subtype = 0;
    CTime startTime = epoch;
    CTime endTime = epoch;
    int countFlag = 0;
    std::string token;
    std::string fileName;
};

UrlCase row(const char* name, const std::string& path, bool urlResult, bool contentResult)
{
    UrlCase result;
    result.name = name;
    result.url = "rtsp://admin:pw@10.0.0.5:554/" + path;
    result.urlResult = urlResult;
    result.contentResult = contentResult;
    result.content = path;
    return result;
}

std::vector<UrlCase> urlCases()
{
    std::vector<UrlCase> cases;
    UrlCase c = row("live", "cam/realmonitor?channel=1&subtype=0", true, true);
    c.urlType = urlLive;
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("live with proto Onvif", "cam/realmonitor?channel=1&subtype=0&proto=Onvif", true, true);
    c.urlType = urlLive;
    c.proto = RtspUrlInfo::protoOnvif;
    c.content = "cam/realmonitor?channel=1&subtype=0";
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("live, private proto between parameters", "cam/realmonitor?channel=2&proto=Private3&subtype=1", true, true);
    c.urlType = urlLive;
    c.proto = RtspUrlInfo::protoPrivate;
    c.content = "cam/realmonitor?channel=2&subtype=1";
    c.liveChannel = 2;
    c.liveSubtype = 1;
    cases.push_back(c);

    c = row("live, TS over RTP", "cam/realmonitor?channel=3&subtype=0&proto=tsoverrtp", true, true);
    c.urlType = urlLive;
    c.proto = RtspUrlInfo::protoTsOverRtp;
    c.content = "cam/realmonitor?channel=3&subtype=0";
    c.liveChannel = 3;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("live, a kept expand after the subtype", "cam/realmonitor?channel=1&subtype=1&encrypt=1", true, true);
    c.urlType = urlLive;
    c.liveChannel = 1;
    c.liveSubtype = 1;
    cases.push_back(c);

    c = row("live without subtype", "cam/realmonitor?channel=1", true, false);
    c.urlType = urlLive;
    c.liveChannel = 1;
    cases.push_back(c);

    c = row("live, subtype followed by another character", "cam/realmonitor?channel=1&subtype=0x", true, false);
    c.urlType = urlLive;
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("playback with endtime",
        "cam/playback?channel=4&subtype=1&starttime=2024_01_02_03_04_05&endtime=2024_01_02_04_00_00", true, true);
    c.urlType = urlVod;
    c.kind = RtspVodInfo::kindChannelTime;
    c.channel = 4;
    c.subtype = 1;
    c.startTime = CTime(2024, 1, 2, 3, 4, 5);
    c.endTime = CTime(2024, 1, 2, 4, 0, 0);
    cases.push_back(c);

    c = row("playback without endtime", "cam/playback?channel=4&starttime=2024_01_02_03_04_05", true, true);
    c.urlType = urlVod;
    c.kind = RtspVodInfo::kindChannelTime;
    c.channel = 4;
    c.startTime = CTime(2024, 1, 2, 3, 4, 5);
    cases.push_back(c);

    c = row("playback with Count=1", "cam/playback?channel=4&starttime=2024_01_02_03_04_05&Count=1", true, true);
    c.urlType = urlVod;
    c.kind = RtspVodInfo::kindChannelTime;
    c.channel = 4;
    c.startTime = CTime(2024, 1, 2, 3, 4, 5);
    c.countFlag = 1;
    cases.push_back(c);

    c = row("playback without starttime", "cam/playback?channel=4&subtype=0", true, false);
    c.urlType = urlVod;
    c.kind = RtspVodInfo::kindFile;
    c.channel = 4;
    cases.push_back(c);

    c = row("playback with an unreadable endtime", "cam/playback?channel=4&starttime=2024_01_02_03_04_05&endtime=x",
        true, false);
    c.urlType = urlVod;
    c.channel = 4;
    c.startTime = CTime(2024, 1, 2, 3, 4, 5);
    cases.push_back(c);

    c = row("token", "cam/playback?token=abcDEF123", true, true);
    c.urlType = urlVod;
    c.kind = RtspVodInfo::kindToken;
    c.token = "abcDEF123";
    cases.push_back(c);

    c = row("token followed by another parameter", "cam/playback?token=abc&subtype=1", true, false);
    c.urlType = urlVod;
    cases.push_back(c);

    c = row("file .vav", "record/2024/ch1.vav", true, true);
    c.urlType = urlVod;
    c.fileName = "record/2024/ch1.vav";
    cases.push_back(c);

    c = row("file .mp4 with a kept expand", "clip.mp4&encrypt=1", true, true);
    c.urlType = urlVod;
    c.fileName = "clip.mp4";
    cases.push_back(c);

    c = row("unknown expand key", "cam/realmonitor?channel=1&subtype=0&foo=1", true, false);
    c.content = "cam/realmonitor?channel=1&subtype=0&foo=1";
    cases.push_back(c);

    c = row("expand without '='", "cam/realmonitor?channel=1&subtype", true, false);
    cases.push_back(c);

    c = row("unicast=false", "cam/realmonitor?channel=1&subtype=0&unicast=false", true, true);
    c.urlType = urlLive;
    c.multicast = 1;
    c.content = "cam/realmonitor?channel=1&subtype=0";
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("unicast=true", "cam/realmonitor?channel=1&unicast=true&subtype=0", true, true);
    c.urlType = urlLive;
    c.content = "cam/realmonitor?channel=1&subtype=0";
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("unicast=yes", "cam/realmonitor?channel=1&subtype=0&unicast=yes", true, false);
    c.content = "cam/realmonitor?channel=1&subtype=0&unicast=yes";
    cases.push_back(c);

    c = row("authbasic before unicast", "cam/realmonitor?channel=1&subtype=0&authbasic=YWJj&unicast=false&encrypt=2",
        true, true);
    c.urlType = urlLive;
    c.multicast = 1;
    c.content = "cam/realmonitor?channel=1&subtype=0&encrypt=2";
    c.liveChannel = 1;
    c.liveSubtype = 0;
    cases.push_back(c);

    c = row("proxy", "cam/realmonitor?channel=1&subtype=0&proxy=1", true, false);
    c.content = "cam/realmonitor?channel=1&subtype=0&proxy=1";
    cases.push_back(c);

    c = row("no URL type", "stream1", true, false);
    cases.push_back(c);

    c = row("a proto in front", "proto=Onvif&token=abc", true, false);
    c.urlType = urlVod;
    c.proto = RtspUrlInfo::protoOnvif;
    c.content = "token=abc";
    cases.push_back(c);

    c = row("no slash after the host", "", false, false);
    c.url = "rtsp://10.0.0.5:554";
    cases.push_back(c);

    c = row("no path", "", true, false);
    cases.push_back(c);

    c = row("not rtsp", "", false, false);
    c.url = "http://10.0.0.5/cam/realmonitor?channel=1&subtype=0";
    cases.push_back(c);
    return cases;
}

TEST(RtspUrlParserTest, UrlTable)
{
    for (const UrlCase& c : urlCases()) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.url);
        RtspUrlInfo info;
        EXPECT_EQ(CRtspUrlParser::parseUrl(c.url.c_str(), info), c.urlResult);
        EXPECT_EQ(info.parsed, c.urlResult ? 1 : 0);
        if (c.urlResult && !c.content.empty()) {
            RtspUrlInfo direct;
            EXPECT_EQ(
                CRtspUrlParser::parseContent(c.content.empty() ? "" : c.url.c_str() + c.url.find('/', 7) + 1, direct),
                c.contentResult);
            EXPECT_EQ(direct.parsed, c.contentResult ? 1 : 0);
        }
        EXPECT_EQ(info.urlType, c.urlType);
        EXPECT_EQ(info.proto, c.proto);
        EXPECT_EQ(info.multicast, c.multicast);
        if (c.contentResult || !c.content.empty()) {
            EXPECT_EQ(info.content, c.content);
        }
        EXPECT_EQ(info.liveChannel, c.liveChannel);
        EXPECT_EQ(info.liveSubtype, c.liveSubtype);
        EXPECT_EQ(info.vodInfo.kind, c.kind);
        EXPECT_EQ(info.vodInfo.channel, c.channel);
        EXPECT_EQ(info.vodInfo.subtype, c.subtype);
        EXPECT_TRUE(info.vodInfo.startTime == c.startTime);
        EXPECT_TRUE(info.vodInfo.endTime == c.endTime);
        EXPECT_EQ(info.vodInfo.countFlag, c.countFlag);
        EXPECT_EQ(info.vodInfo.token, c.token);
        EXPECT_EQ(info.vodInfo.fileName, c.fileName);
        EXPECT_EQ(info.fileNameBuffer, c.fileName);

        RtspVodInfo vod;
        EXPECT_EQ(CRtspUrlParser::getUrlInfo(info, vod), c.urlResult ? 0 : -1);
    }
}

TEST(RtspUrlParserTest, LongTexts)
{
    RtspUrlInfo info;
    std::string token(300, 't');
    ASSERT_TRUE(CRtspUrlParser::parseContent(("cam/playback?token=" + token).c_str(), info));
    EXPECT_EQ(info.vodInfo.token, std::string(255, 't'));

    std::string name = std::string(200, 'd') + ".mp4";
    ASSERT_TRUE(CRtspUrlParser::parseContent(name.c_str(), info));
    EXPECT_EQ(info.vodInfo.fileName, name.substr(0, 127));

    // The content is cut to 511 characters before it is read.
    std::string content = "cam/realmonitor?channel=1&subtype=0&encrypt=" + std::string(480, '1') + "&proto=Onvif";
    ASSERT_TRUE(CRtspUrlParser::parseContent(content.c_str(), info));
    EXPECT_EQ(info.content.size(), 511u);
    EXPECT_EQ(info.proto, RtspUrlInfo::protoNone);
}

// Playback names that could lead a host's path elsewhere are refused by
// the content parse and by the request check alike; names that only look
// like them play.
TEST(RtspUrlParserTest, UnsafePlaybackNames)
{
    const struct {
        std::string path;
        bool safe;
    } cases[] = {
        { "rec1.vav", true },
        { "record/2024/ch1.vav", true },
        { "rec..1.vav", true },
        { ".../rec1.vav", true },
        { "a%20b.mp4", true },
        { "cam/playback?token=abc..def", true },
        { "../rec1.vav", false },
        { "record/../../rec1.vav", false },
        { "record/..%2f..%2frec1.vav", false },
        { "..\\rec1.vav", false },
        { "/etc/rec1.vav", false },
        { "%2e%2e/rec1.vav", false },
        { "%2E%2e%2frec1.vav", false },
        { "%252e%252e%252frec1.vav", false },
        { "rec%252541.vav", true },
        { "%2525252e%2525252e%2525252frec1.vav", false },
        { "rec%25252541.vav", false },
        { "%2Fetc/rec1.vav", false },
        { "rec1%00.vav", false },
        { std::string("rec\x1f") + "1.vav", false },
        { "rec%7F1.vav", false },
        { "cam/playback?token=../rec1", false },
        { "cam/playback?token=%2e%2e%2Frec1", false },
        { "cam/playback?token=/rec1", false },
        { "cam/playback?token=REC1%0d%0a", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(!c.safe, CRtspUrlParser::namesUnsafePlayback("rtsp://10.0.0.5:554/" + c.path));
        RtspUrlInfo info;
        EXPECT_EQ(c.safe, CRtspUrlParser::parseContent(c.path.c_str(), info));
    }
    EXPECT_FALSE(CRtspUrlParser::namesUnsafePlayback("rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0"));
}

// Failure lines show neither the authbasic value nor a user's password.
TEST(RtspUrlParserTest, FailureLinesHoldNoCredentials)
{
    TestLog::CLogLines lines;
    const char* const urls[] = {
        "rtsp://10.0.0.5/cam/realmonitor?channel=1&authbasic=c2VjcmV0&foo=1",
        "rtsp://10.0.0.5/cam/realmonitor?channel=1&authbasic=c2VjcmV0&proxy=1",
        "rtsp://10.0.0.5/cam/realmonitor?channel=1&authbasic=c2VjcmV0&unicast=maybe",
        "rtsp://10.0.0.5/authbasic=c2VjcmV0",
        "http://admin:c2VjcmV0@10.0.0.5/cam/realmonitor?channel=1&subtype=0",
        "admin:c2VjcmV0@10.0.0.5/x",
    };
    for (const char* url : urls) {
        RtspUrlInfo info;
        CRtspUrlParser::parseUrl(url, info);
    }
    EXPECT_GE(lines.lines().size(), 6u);
    for (const std::string& line : lines.holding("c2VjcmV0")) {
        ADD_FAILURE() << line;
    }
    EXPECT_EQ(CRtspUrlParser::redacted("http://a:b@h/p?authbasic=x&k=1"), "http://***@h/p?authbasic=***&k=1");
}

} // namespace
