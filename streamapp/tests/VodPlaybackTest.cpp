// Playback: the playback data source over a scripted stream source (ranges,
// speeds, key frames only, the end of the file, the play lock), the local
// and token playback sources over the test host's recordings, and the
// server on 127.0.0.1 played by ffmpeg, with tshark as the oracle of the
// Range it sends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Memory/PacketManager.h"
#include "base/tests/ProcessCounts.h"
#include "base/tests/TimerPoolTrim.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/streamsource/LocalVodStreamSource.h"
#include "streamapp/streamsource/OnvifFileStreamSource.h"
#include "streamapp/tests/PtsSteps.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptStreamSource.h"
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamsvr/media/data/VodDataSource.h"
#include "streamsvr/media/data/VodStreamSource.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using Orvik::Test::eventually;
using StreamSvr::CVodDataSource;
using StreamSvr::IVodStreamSource;

// 2024-01-01 00:00:00 UTC: the recordings' first frame.
const int64_t recordingStart = 1704067200;

// 30 s of 25 frames a second, a key frame each second, no audio.
std::string clipPath()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=160x120:rate=25 -t 30 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
    return clip;
}

// The clip's video packets as ffmpeg copies them; packet i is at i * 40 ms.
const std::vector<std::string>& clipVideo()
{
    static const std::vector<std::string> md5s = clipMd5s(clipPath(), "v:0", "h264_mp4toannexb", "h264_metadata");
    return md5s;
}

// The packets of the whole seconds [from, to] of the recording.
std::vector<std::string> secondsOfClip(int from, int to)
{
    const std::vector<std::string>& all = clipVideo();
    size_t first = static_cast<size_t>(from) * 25;
    size_t last = std::min(all.size(), static_cast<size_t>(to + 1) * 25);
    return std::vector<std::string>(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(last));
}

// ---------------------------------------------------------------------------
// The playback data source over a scripted stream source.

class CScriptedVod : public IVodStreamSource {
public:
    int init(const EventProc& proc) override
    {
        events = proc;
        return 0;
    }
    int start(const FrameProc& proc) override
    {
        frames = proc;
        ++starts;
        return 0;
    }
    int stop() override { return 0; }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int destroy() override { return 0; }
    int pause() override
    {
        ++pauses;
        return 0;
    }
    int resume() override
    {
        ++resumes;
        return 0;
    }
    int setSpeed(float value) override
    {
        speed = value;
        return 0;
    }
    int seekByTime(const Infra::CTime& time) override
    {
        timeSeeks.push_back(time);
        return 0;
    }
    int getCurTime(Infra::CTime& time) override
    {
        time = current;
        return 0;
    }
    int getByteRange(int64_t& begin, int64_t& end) override
    {
        begin = 0;
        end = 5000;
        return 0;
    }
    int getTimeRange(Infra::CTime& begin, Infra::CTime& end) override
    {
        begin = fileBegin;
        end = fileBegin + 60;
        return 0;
    }
    int limit(int64_t begin, int64_t end) override
    {
        limits.push_back({ begin, end });
        return 0;
    }
    int limitByTime(const Infra::CTime& begin, const Infra::CTime& end) override
    {
        timeLimits.push_back({ begin - fileBegin, end - fileBegin });
        return 0;
    }
    int getPacketType() override { return 0; }
    bool replay() override
    {
        ++replays;
        return true;
    }
    int getPosition(int64_t& value) override
    {
        value = position;
        return 0;
    }
    int seekByByte(int64_t value) override
    {
        byteSeeks.push_back(value);
        return 0;
    }
    int setOption(int, void* value) override
    {
        iframeOnly = *static_cast<bool*>(value);
        return 0;
    }

    IVodStreamSource* make(const char*) { return this; }

    EventProc events;
    FrameProc frames;
    Infra::CTime fileBegin { 2024, 1, 1, 0, 0, 0 };
    Infra::CTime current;
    int64_t position = 0;
    float speed = 0;
    bool iframeOnly = false;
    int starts = 0, pauses = 0, resumes = 0, replays = 0;
    std::vector<std::pair<int64_t, int64_t>> limits;
    std::vector<int64_t> byteSeeks;
    std::vector<Infra::CTime> timeSeeks;
    // Seconds from the file's start.
    std::vector<std::pair<int64_t, int64_t>> timeLimits;
};

// A data source over a scripted source whose description is in.
struct VodFixture {
    explicit VodFixture(const char* url = "cam/playback?channel=1&starttime=2024_01_01_00_00_00")
        : source(new CVodDataSource(url))
    {
        EXPECT_EQ(0, source->initVod(StreamSvr::CDataSource::VodStreamCreateProc(&CScriptedVod::make, &stream)));
        StreamSvr::SdpInfo sdp("v=0\r\n");
        stream.events(StreamSvr::streamEventInitSdpSuccess, &sdp);
    }
    ~VodFixture() { source->destroy(); }
    CScriptedVod stream;
    CVodDataSource* source;
};

TEST(VodDataSourceTest, ByteRangesAreClampedToTheFileAndInvertedOnesRefused)
{
    struct Case {
        const char* name;
        int64_t begin, end;
        float speed;
        int result;
        int64_t beginPos, endPos;
        std::vector<int64_t> seeks;
    };
    // The file is [0, 5000] once a byte play asked for its byte range.
    const Case cases[] = {
        { "forward from 1000 to the end", 1000, 0, 1.0f, 0, 1000, 5000, { 1000 } },
        { "reverse past the end", 0, 9000, -1.0f, 0, 0, 5000, { 5000 } },
        { "begin after end", 4000, 2000, 1.0f, -1, 4000, 2000, {} },
        { "speed 0 never seeks", 1000, 2000, 0.0f, 0, 1000, 2000, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VodFixture f;
        int64_t none = 0;
        ASSERT_EQ(0, f.source->playByByte(&none, &none, 1.0f, false));
        // Now in byte mode: the next description reads the byte range.
        StreamSvr::SdpInfo sdp("v=0\r\n");
        f.stream.events(StreamSvr::streamEventInitSdpSuccess, &sdp);
        f.stream.byteSeeks.clear();
        EXPECT_EQ(c.result, f.source->playByByte(&c.begin, &c.end, c.speed, false));
        int64_t begin = -1, end = -1;
        f.source->getPlayPos(&begin, &end);
        EXPECT_EQ(c.beginPos, begin);
        EXPECT_EQ(c.endPos, end);
        EXPECT_EQ(c.seeks, f.stream.byteSeeks);
        EXPECT_EQ(c.speed, f.stream.speed);
    }
}

TEST(VodDataSourceTest, NptOffsetsCountWholeSecondsFromTheFileStart)
{
    struct Case {
        int64_t begin, end;
        int beginSecond, endSecond;
    };
    const Case cases[] = {
        { 5500000, -1, 5, 60 },
        { 0, 20000000, 0, 20 },
        { -1, -1, 0, 60 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begin);
        VodFixture f;
        ASSERT_EQ(0, f.source->playByNpt(c.begin, c.end, 1.0f, false));
        StreamSvr::PlayClockTime begin = {}, end = {};
        f.source->getPlayTime(&begin, &end);
        EXPECT_EQ(c.beginSecond, (Infra::CTime(begin.fields[0], begin.fields[1], begin.fields[2], begin.fields[3],
                                      begin.fields[4], begin.fields[5]) - f.stream.fileBegin));
        EXPECT_EQ(c.endSecond, (Infra::CTime(end.fields[0], end.fields[1], end.fields[2], end.fields[3],
                                    end.fields[4], end.fields[5]) - f.stream.fileBegin));
        ASSERT_EQ(1u, f.stream.timeSeeks.size());
        EXPECT_EQ(c.beginSecond, f.stream.timeSeeks[0] - f.stream.fileBegin);
        int64_t npt = -1, nptEnd = -1;
        f.source->getPlayNpt(&npt, &nptEnd, true);
        EXPECT_EQ(c.beginSecond * 1000000LL, npt);
        EXPECT_EQ(c.endSecond * 1000000LL, nptEnd);
    }
}

TEST(VodDataSourceTest, TimeRangesAreClampedToTheFileAndInvertedOnesRefused)
{
    struct Case {
        const char* name;
        // Seconds from the file's start; none leaves the record empty.
        int begin, end;
        bool noBegin, noEnd;
        float speed;
        int result;
        std::vector<std::pair<int64_t, int64_t>> limits;
        std::vector<int64_t> seeks;
    };
    // The file is [0, 60] s.
    const Case cases[] = {
        { "forward span", 10, 20, false, false, 1.0f, 0, { { 10, 20 } }, { 10 } },
        { "forward without an end", 10, 0, false, true, 1.0f, 0, { { 10, 60 } }, { 10 } },
        { "begin before the file", -5, 20, false, false, 1.0f, 0, { { 0, 20 } }, { 0 } },
        { "end past the file", 10, 90, false, false, 1.0f, 0, { { 10, 60 } }, { 10 } },
        { "reverse from past the end", 0, 90, true, false, -1.0f, 0, { { 0, 60 } }, { 60 } },
        { "reverse span", 10, 20, false, false, -1.0f, 0, { { 10, 20 } }, { 20 } },
        { "begin after end", 40, 20, false, false, 1.0f, -1, {}, {} },
        { "begin after the file", 70, 0, false, true, 1.0f, -1, {}, {} },
        { "speed 0 never seeks", 10, 20, false, false, 0.0f, 0, { { 10, 20 } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VodFixture f;
        auto record = [&](int offset, bool none) {
            StreamSvr::PlayClockTime clock = {};
            if (!none) {
                Infra::CTime at = f.stream.fileBegin + offset;
                int32_t fields[] = { at.year, at.month, at.day, at.hour, at.minute, at.second };
                std::copy(std::begin(fields), std::end(fields), clock.fields);
            }
            return clock;
        };
        StreamSvr::PlayClockTime begin = record(c.begin, c.noBegin);
        StreamSvr::PlayClockTime end = record(c.end, c.noEnd);
        EXPECT_EQ(c.result, f.source->playByTime(&begin, &end, c.speed, false));
        EXPECT_EQ(c.limits, f.stream.timeLimits);
        std::vector<int64_t> seeks;
        for (const Infra::CTime& at : f.stream.timeSeeks) {
            seeks.push_back(at - f.stream.fileBegin);
        }
        EXPECT_EQ(c.seeks, seeks);
    }
}

// Frames as the session receives them.
struct FrameLog {
    void onFrame(int, StreamSvr::CMediaFrame& frame) { types.push_back(frame.getType()); }
    std::vector<int> types;
};

TEST(VodDataSourceTest, PlayStatesPauseResumeAndReplayAfterTheEnd)
{
    VodFixture f;
    FrameLog log;
    StreamSvr::CDataSource::FrameProc none(&FrameLog::onFrame, &log);
    ASSERT_EQ(0, f.source->setPacketAttr(0, 0, 0, StreamSvr::TransformatCreateProc(), 1400));
    ASSERT_EQ(0, f.source->start(0, none, nullptr));
    EXPECT_EQ(CVodDataSource::statePlaying, f.source->state());
    EXPECT_EQ(-1, f.source->start(0, none, nullptr));
    ASSERT_EQ(0, f.source->pause());
    EXPECT_EQ(CVodDataSource::statePaused, f.source->state());
    ASSERT_EQ(0, f.source->start(0, none, nullptr));
    EXPECT_EQ(1, f.stream.resumes);
    f.stream.events(StreamSvr::streamEventFilePlayComplete, nullptr);
    EXPECT_EQ(CVodDataSource::stateFileEnd, f.source->state());
    ASSERT_EQ(0, f.source->start(0, none, nullptr));
    EXPECT_EQ(1, f.stream.replays);
    EXPECT_EQ(CVodDataSource::statePlaying, f.source->state());
    // A seek while playing pauses first; the next start resumes.
    f.stream.current = f.stream.fileBegin + 30;
    ASSERT_EQ(0, f.source->playByNpt(10000000, -1, 2.0f, false));
    EXPECT_EQ(CVodDataSource::statePaused, f.source->state());
    EXPECT_EQ(2.0f, f.stream.speed);
    ASSERT_EQ(0, f.source->stop(0, none, nullptr));
    EXPECT_EQ(-1, f.source->start(0, none, nullptr));
}

StreamSvr::CMediaFrame typedFrame(int type)
{
    Stream::CMediaFrame packet(16);
    packet.resize(16);
    packet.setType(type);
    return StreamSvr::CMediaFrame(packet);
}

TEST(VodDataSourceTest, KeyFramesOnlyDropsTheOthers)
{
    VodFixture f;
    FrameLog log;
    StreamSvr::CDataSource::FrameProc proc(&FrameLog::onFrame, &log);
    ASSERT_EQ(0, f.source->setPacketAttr(0, 0, 0, StreamSvr::TransformatCreateProc(), 1400));
    ASSERT_EQ(0, f.source->playByNpt(-1, -1, 1.0f, true));
    EXPECT_TRUE(f.stream.iframeOnly);
    ASSERT_EQ(0, f.source->start(0, proc, nullptr));
    for (int type : { 'P', 'A', 'I', 'J', 'B' }) {
        StreamSvr::CMediaFrame frame = typedFrame(type);
        f.stream.frames(0, frame);
    }
    EXPECT_EQ((std::vector<int>{ 'I', 'J' }), log.types);
    f.source->stop(0, proc, nullptr);
}

// The event procedure writes the file's range while the session's play
// calls read and write the play range: TSan reports the two unless both go
// under the play lock.
TEST(VodDataSourceTest, RangesAreWrittenUnderThePlayLock)
{
    VodFixture f;
    std::atomic<bool> done { false };
    std::thread events([&] {
        StreamSvr::SdpInfo sdp("v=0\r\n");
        while (!done) {
            f.stream.events(StreamSvr::streamEventInitSdpSuccess, &sdp);
            f.stream.events(StreamSvr::streamEventFilePlayComplete, nullptr);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(0, f.source->playByNpt((i % 50) * 1000000LL, -1, 1.0f, false));
        int64_t begin = 0, end = 0;
        f.source->getPlayNpt(&begin, &end, true);
    }
    done = true;
    events.join();
}

// ---------------------------------------------------------------------------
// The server on the test host, played by real clients.

CRtspServiceLoader& loader() { return CRtspServiceLoader::instance(); }

void* systemMalloc(size_t size) { return std::malloc(size); }
void systemFree(void* p) { std::free(p); }

class ServerEnvironment : public ServerTest::CServedEnvironment {
public:
    void SetUp() override
    {
        // Packets straight from the system allocator: the packet block cache
        // keeps up to some tens of MB of freed blocks for reuse, which the
        // load test's heap count would take for memory still held.
        Memory::CPacketManager::MemoryOperator memop;
        memop.malloc = Infra::TFunction1<void*, size_t>(&systemMalloc);
        memop.free = Infra::TFunction1<void, void*>(&systemFree);
        Memory::CPacketManager::config(Memory::CPacketManager::policySystem, &memop, nullptr);
        NetTest::startReactor();
        s_host = new ServerTest::CServedHost(clipPath(), false);
        int port = StreamSvr::Rig::freePort();
        s_host->root.config().setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                                   + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        s_host->root.config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        ASSERT_TRUE(TestHost::writeClipRecording(
            clipPath(), s_host->root.path("records/0-Main-rec1.vav"), recordingStart, false));
        std::filesystem::copy_file(
            s_host->root.path("records/0-Main-rec1.vav"), s_host->root.path("records/rec1.vav"));
        initStreamAppServerComponent();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        int none = RtspSvrSessionConfig::authNone;
        for (int code : { RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType }) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        ASSERT_TRUE(s_app->setConfig(
            RtspSvrConfigOnvifPlaybackSdpProc, reinterpret_cast<const void*>(&TestHost::recordingTokenProc)));
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_EQ(port, loader().listeningPort());
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::string url(const std::string& path)
{
    return "rtsp://127.0.0.1:" + std::to_string(loader().listeningPort()) + "/" + path;
}

const char spanPath[] = "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_10&endtime=2024_01_01_00_00_20";

std::string ffmpegFrames(const std::string& options, const std::string& target)
{
    return Orvik::Test::commandOutput("timeout 120 ffmpeg -v error -nostdin -rtsp_transport tcp " + options + " -i '"
        + target + "' -map 0:v -c copy -bsf:v h264_metadata -f framemd5 - 2>/dev/null");
}

TEST(VodServerTest, ATimeSpanPlaysTheRecordingsFramesOfThoseSeconds)
{
    std::vector<std::string> got = md5sOf(ffmpegFrames("", url(spanPath)), 0);
    EXPECT_EQ(secondsOfClip(10, 20), got);
}

// The RTP times follow the recording's frame times: a frame interval (3600
// at 90 kHz) from one video frame to the next (they were all one time).
TEST(VodServerTest, RtpTimesFollowTheRecordingsFrameTimes)
{
    std::string packets = Orvik::Test::commandOutput("timeout 90 ffprobe -v error -rtsp_transport tcp "
        "-show_entries packet=stream_index,pts -of csv=p=0 -read_intervals %+3 '" + url(spanPath) + "' 2>&1");
    PtsTest::expectFrameSteps(packets, 0, 3600, 90);
}

// A PLAY range of absolute times is in UTC: the server plays the
// recording from the device's local time of it (time zone 13, eight hours
// east) and answers the range as asked.
TEST(VodServerTest, AClockRangeIsTakenInUtc)
{
    const struct {
        const char* range;
        int status;
        const char* answered;
    } cases[] = {
        { "clock=20231231T160012Z-20231231T160015Z", 200, "Range: clock=20231231T160012Z-20231231T160015Z\r\n" },
        { "clock=20231231T160012Z-", 200, "Range: clock=20231231T160012Z-\r\n" },
        // The device's own clock readings taken as UTC lie after the span.
        { "clock=20240101T000012Z-20240101T000015Z", 500, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        ServerTest::CRawClient client(loader().listeningPort());
        client.request("DESCRIBE", url(spanPath));
        ASSERT_EQ(200, ServerTest::CRawClient::status(client.reply()));
        client.request("SETUP", url(spanPath) + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        std::string setup = client.reply();
        ASSERT_EQ(200, ServerTest::CRawClient::status(setup)) << setup;
        size_t at = setup.find("Session: ") + 9;
        std::string session = setup.substr(at, setup.find_first_of(";\r", at) - at);
        client.request("PLAY", url(spanPath), "Session: " + session + "\r\nRange: " + c.range + "\r\n");
        std::string play = client.reply();
        EXPECT_EQ(c.status, ServerTest::CRawClient::status(play)) << play;
        EXPECT_NE(std::string::npos, play.find(c.answered)) << play;
    }
}

TEST(VodServerTest, AnNptSeekSendsItsRangeAndStartsThatManySecondsIn)
{
    StreamSvr::Rig::CLoopbackCapture capture(loader().listeningPort());
    ASSERT_TRUE(capture.start());
    std::vector<std::string> got = md5sOf(ffmpegFrames("-ss 5", url(spanPath)), 0);
    capture.finish();
    std::string plays = Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port=="
        + std::to_string(loader().listeningPort()) + ",rtsp -Y 'rtsp.method == \"PLAY\"' -O rtsp -V 2>/dev/null");
    // ffmpeg asks from its seek point after the first packet's time.
    EXPECT_NE(std::string::npos, plays.find("Range: npt=5.0")) << plays;
    // The server goes to the key frame at 15 s. ffmpeg drops what it takes
    // for packets before its seek point, and may count that key frame among
    // them (its time rounds below 5 s): then ours begin a second later.
    std::vector<std::string> from15 = secondsOfClip(15, 20);
    std::vector<std::string> from16 = secondsOfClip(16, 20);
    EXPECT_TRUE(got == from15 || got == from16) << got.size() << " frames";
}

TEST(VodServerTest, FileAndTokenUrlsPlayTheWholeRecordingAndEnd)
{
    struct Case {
        const char* path;
        const char* options;
    };
    // The file URL without -t: ffmpeg ends when the server ends the session
    // at the end of the file. The token source goes on to the client's
    // TEARDOWN.
    const Case cases[] = { { "rec1.vav", "" }, { "cam/playback?token=REC1", "-t 30" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> got = md5sOf(ffmpegFrames(c.options, url(c.path)), 0);
        EXPECT_EQ(clipVideo(), got);
    }
}

// ffmpeg places the packets of the streams of a token playback over TCP by
// their sender reports (RFC 3550 6.4.1): the reports' RTP times must be those
// of the packets sent, which the replay adapter numbers, or each report
// moves the streams on by the time since the previous one. A recording with
// sound, a report each second; every video packet's time from the first is
// its frame's (40 ms a frame), within a second.
TEST(VodServerTest, SenderReportsOfATokenPlaybackKeepFfmpegsTimes)
{
    static const std::string clip = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_alaw -ac 1 "
        "-shortest", "mov");
    ASSERT_TRUE(TestHost::writeClipRecording(
        clip, ServerEnvironment::s_host->root.path("records/sound1.vav"), recordingStart, true));
    struct ReportPeriod {
        ReportPeriod() { StreamSvr::CMediaSession::setRtcpPeriod(1); }
        ~ReportPeriod() { StreamSvr::CMediaSession::setRtcpPeriod(5); }
    } period;
    std::string packets = Orvik::Test::commandOutput("timeout 120 ffprobe -v error -rtsp_transport tcp "
        "-show_entries packet=stream_index,pts -of csv=p=0 -read_intervals %+#500 '"
        + url("cam/playback?token=SOUND1") + "' 2>&1");
    ASSERT_NE(std::string::npos, packets.find("\n1,")) << "no sound packets\n" << packets;
    std::vector<int64_t> steps = PtsTest::ptsSteps(packets, 0);
    // Some seconds of video: reports went out meanwhile.
    ASSERT_GE(steps.size(), 150u) << packets;
    int64_t elapsed = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        elapsed += steps[i];
        int64_t frames = static_cast<int64_t>(i + 1);
        ASSERT_LE(std::abs(elapsed - frames * 3600), 90000) << "packet " << frames << "\n" << packets;
    }
}

// GStreamer's ONVIF replay mode (Require: onvif-replay, no Range from the source's description).
TEST(VodServerTest, GStreamerOnvifModePlaysATokenRecording)
{
    std::string out = Orvik::Test::commandOutput("timeout 120 gst-launch-1.0 rtspsrc onvif-mode=true protocols=tcp location='"
        + url("cam/playback?token=REC1") + "' ! application/x-rtp,media=video ! fakesink num-buffers=100 2>&1");
    // Once its sink has had enough, rtspsrc's own teardown may race the
    // connection it closes and report an error after the end of stream.
    size_t eos = out.find("Got EOS from element \"pipeline0\"");
    size_t error = out.find("ERROR:");
    EXPECT_NE(std::string::npos, eos) << out;
    EXPECT_TRUE(error == std::string::npos || error > eos) << out;
}

// The replay header extension of every video packet over TCP and UDP, read
// by a pad probe of rtspsrc in ONVIF mode: its NTP time is the frame's
// recorded time (the host gives the recording's times in its time zone,
// GMT+08:00), the key frames are clean points, the first frame is a
// discontinuity and the CSeq byte is the PLAY's.
TEST(VodServerTest, TheReplayExtensionCarriesTheRecordingsFrameTimes)
{
    const int packets = 300;
    for (const char* protocol : {"tcp", "udp"}) {
        SCOPED_TRACE(protocol);
        // stderr joins in: its lines name no packet and show why a run failed.
        std::string out = Orvik::Test::commandOutput("timeout 120 /usr/bin/python3 "
            + std::string(REPLAY_EXTENSION_PROBE) + " '" + url("cam/playback?token=REC1") + "' "
            + std::to_string(packets) + " " + protocol + " 2>&1");
        std::istringstream lines(out);
        std::string line;
        struct Frame {
            uint32_t rtpTime;
            int64_t ntpSeconds;
            uint32_t fraction;
            int clean;
            int discontinuity;
            int end;
            std::set<int> cseqs;
        };
        std::vector<Frame> frames;
        size_t without = 0;
        bool eos = false;
        while (std::getline(lines, line)) {
            if (line == "eos") {
                eos = true;
                continue;
            }
            std::istringstream fields(line);
            unsigned seq = 0, rtpTime = 0;
            std::string first;
            fields >> seq >> rtpTime >> first;
            if (first == "none" || first.empty()) {
                ++without;
                continue;
            }
            Frame packet = { rtpTime, std::stoll(first), 0, 0, 0, 0, {} };
            int cseq = 0;
            fields >> packet.fraction >> packet.clean >> packet.end >> packet.discontinuity >> cseq;
            if (frames.empty() || frames.back().rtpTime != rtpTime) {
                packet.cseqs.insert(cseq);
                frames.push_back(packet);
                continue;
            }
            // Every packet of a frame carries the frame's extension.
            Frame& frame = frames.back();
            EXPECT_EQ(frame.ntpSeconds, packet.ntpSeconds) << line;
            EXPECT_EQ(frame.fraction, packet.fraction) << line;
            EXPECT_EQ(frame.clean, packet.clean) << line;
            frame.cseqs.insert(cseq);
        }
        ASSERT_TRUE(eos) << out.substr(0, 2000);
        EXPECT_EQ(0u, without) << out.substr(0, 2000);
        ASSERT_GE(frames.size(), 30u) << out.substr(0, 2000);
        const int64_t ntpEpoch = 2208988800LL;
        const int64_t zone = 8 * 3600;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const Frame& frame = frames[i];
            // Frame i of the recording is at i * 40 ms.
            int64_t milliseconds = static_cast<int64_t>(i) * 40;
            EXPECT_EQ(recordingStart + milliseconds / 1000 + ntpEpoch - zone, frame.ntpSeconds);
            double fraction = static_cast<double>(frame.fraction) / 4294967296.0;
            EXPECT_NEAR(static_cast<double>(milliseconds % 1000) / 1000.0, fraction, 0.0015);
            EXPECT_EQ(i % 25 == 0 ? 1 : 0, frame.clean);
            EXPECT_EQ(i == 0 ? 1 : 0, frame.discontinuity);
            EXPECT_EQ(0, frame.end);
            // The session's requests before PLAY: OPTIONS, DESCRIBE, SETUP.
            EXPECT_EQ((std::set<int> { 4 }), frame.cseqs);
        }
    }
}

TEST(VodServerTest, BadPlaybackUrlsAreNotFound)
{
    struct Case {
        const char* path;
    };
    const Case cases[] = {
        { "cam/playback?channel=0&subtype=0&starttime=2024_01_01_00_00_10" },
        { "cam/playback?channel=1&subtype=0&starttime=2023_01_01_00_00_10&endtime=2023_01_01_00_00_20" },
        { "cam/playback?token=NOSUCH" },
        { "cam/playback?token=..%2Frec1" },
        { "nosuch.vav" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = Orvik::Test::commandOutput(
            "timeout 60 ffprobe -v error -rtsp_transport tcp '" + url(c.path) + "' 2>&1");
        EXPECT_NE(std::string::npos, out.find("404")) << out;
    }
}

// The tokens the host's token procedure was asked for.
std::mutex tokensLock;
std::vector<std::string> tokensAsked;

int recordingTokens(const char* token, Json::Value& options)
{
    {
        std::lock_guard<std::mutex> guard(tokensLock);
        tokensAsked.push_back(token != nullptr ? token : "");
    }
    return TestHost::recordingTokenProc(token, options);
}

// A playback name or token that could lead a host's path out of its
// recordings (a ".." part, a leading '/', a NUL or a control character, as
// sent or percent-encoded) is refused 404 before the host is asked: its
// token procedure never sees the token, its file streams never the name.
// A good name reaches both; ffprobe and raw clients send the names.
TEST(VodServerTest, UnsafePlaybackNamesAreRefusedBeforeTheHostSeesThem)
{
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(
        RtspSvrConfigOnvifPlaybackSdpProc, reinterpret_cast<const void*>(&recordingTokens)));
    struct TokenProcScope {
        ~TokenProcScope()
        {
            ServerEnvironment::s_app->setConfig(
                RtspSvrConfigOnvifPlaybackSdpProc, reinterpret_cast<const void*>(&TestHost::recordingTokenProc));
        }
    } scope;
    auto asked = [] {
        std::lock_guard<std::mutex> guard(tokensLock);
        std::vector<std::string> all;
        all.swap(tokensAsked);
        return all;
    };
    const std::string absolute = ServerEnvironment::s_host->root.path("records/rec1.vav");
    const std::string unsafe[] = {
        "../rec1.vav",
        "records/../../rec1.vav",
        "%2e%2e/rec1.vav",
        "%2E%2E%2Frec1.vav",
        "%252e%252e/rec1.vav",
        "..\\rec1.vav",
        "/" + absolute,
        "%2F" + absolute.substr(1),
        "rec1%00.vav",
        std::string("rec\x01") + "1.vav",
        "rec%7f1.vav",
        "cam/playback?token=../rec1",
        "cam/playback?token=..%2Frec1",
        "cam/playback?token=/rec1",
        "cam/playback?token=%2frec1",
        "cam/playback?token=REC1%00",
        std::string("cam/playback?token=RE\tC1"),
        "cam/playback?token=REC1%0d%0aX-Injected:%201",
    };
    {
        TestLog::CLogLines log;
        for (const std::string& path : unsafe) {
            SCOPED_TRACE(path);
            ServerTest::CRawClient client(loader().listeningPort());
            ASSERT_TRUE(client.connected);
            client.request("DESCRIBE", url(path), "Accept: application/sdp\r\n");
            std::string reply = client.reply();
            EXPECT_EQ(404, ServerTest::CRawClient::status(reply)) << reply;
        }
        for (const char* path : { "%2e%2e/rec1.vav", "cam/playback?token=..%2Frec1" }) {
            std::string out = Orvik::Test::commandOutput(
                "timeout 60 ffprobe -v error -rtsp_transport tcp '" + url(path) + "' 2>&1");
            EXPECT_NE(std::string::npos, out.find("404")) << path << ": " << out;
        }
        EXPECT_EQ(std::vector<std::string>(), asked());
        EXPECT_TRUE(log.holding("get_data_source, filename=").empty()) << log.holding("get_data_source")[0];
        EXPECT_TRUE(log.holding("recording name refused").empty()) << log.holding("recording name refused")[0];
    }
    TestLog::CLogLines log;
    for (const char* path : { "rec1.vav", "cam/playback?token=REC1" }) {
        SCOPED_TRACE(path);
        ServerTest::CRawClient client(loader().listeningPort());
        client.request("DESCRIBE", url(path), "Accept: application/sdp\r\n");
        std::string reply = client.reply();
        EXPECT_EQ(200, ServerTest::CRawClient::status(reply)) << reply;
    }
    EXPECT_EQ(std::vector<std::string>({ "REC1" }), asked());
    EXPECT_EQ(1u, log.holding("get_data_source, filename=rec1.vav").size());
}

// Our stream client API on a playback: codes and the frames' recorded times.
class CApiClient {
public:
    CApiClient()
    {
        StreamClientCreateParam param = { &CApiClient::onData, &CApiClient::onMessage, 0 };
        handle = StreamClient_Create(&param, this);
    }
    ~CApiClient()
    {
        StreamClient_Close(handle);
        StreamClient_Destroy(handle);
    }
    int start(const std::string& target)
    {
        StreamClientUrl record = {};
        strncpy(record.url, target.c_str(), sizeof(record.url) - 1);
        record.transportType = 0;
        return StreamClient_Start(handle, &record);
    }
    // A scale line (true) asks for the key frames alone; without it the rate
    // goes as a Speed line, or none at 1.0.
    int play(float start, float scale, bool scaleLine = false)
    {
        StreamClientPlayParam param = { static_cast<uint8_t>(scaleLine ? 1 : 0), start, 0.0f, scale };
        return StreamClient_Play(handle, &param);
    }
    size_t count(int code)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(m_codes.begin(), m_codes.end(), code));
    }
    // Seconds into the recording of each frame received.
    std::vector<int64_t> times()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_times;
    }
    // The frame kind byte of each frame received, in order.
    std::vector<uint8_t> kinds()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_kinds;
    }
    bool ready = false;
    StreamClientHandle* handle = nullptr;

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        CApiClient* client = static_cast<CApiClient*>(user);
        int payload = 0;
        if (length > 24 && StreamSvr::getVxavPayloadOffset(reinterpret_cast<const uint8_t*>(bytes), length, payload) > 0) {
            std::lock_guard<std::mutex> guard(client->m_lock);
            client->m_times.push_back(
                static_cast<int64_t>(StreamSvr::vxavHeaderTime(reinterpret_cast<const uint8_t*>(bytes))) - recordingStart);
            client->m_kinds.push_back(static_cast<uint8_t>(bytes[4]));
        }
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CApiClient* client = static_cast<CApiClient*>(user);
        std::lock_guard<std::mutex> guard(client->m_lock);
        client->m_codes.push_back(code);
    }
    std::mutex m_lock;
    std::vector<int> m_codes;
    std::vector<int64_t> m_times;
    std::vector<uint8_t> m_kinds;
};

TEST(VodServerTest, OurClientPausesResumesSeeksAndHearsTheFileEnd)
{
    InitStreamAppComponentLibrary();
    CApiClient client;
    ASSERT_EQ(0, client.start(url(spanPath)));
    ASSERT_TRUE(eventually([&] { return client.count(2) == 1; }, 60000));
    ASSERT_EQ(0, client.play(-1.0f, 1.0f));
    ASSERT_TRUE(eventually([&] { return !client.times().empty() && client.times().back() >= 13; }, 60000));
    StreamClient_Pause(client.handle);
    ASSERT_TRUE(eventually([&] { return client.count(6) == 1; }, 60000));
    size_t paused = client.times().size();
    int64_t reached = client.times().back();
    // A PLAY without a range goes on from the pause.
    ASSERT_EQ(0, client.play(-1.0f, 1.0f));
    ASSERT_TRUE(eventually([&] { return client.times().size() > paused + 10; }, 60000));
    std::vector<int64_t> resumed = client.times();
    EXPECT_GE(*std::min_element(resumed.begin() + static_cast<long>(paused), resumed.end()), reached - 1);
    // A seek back to 1 s into the span (11 s), then on at twice the speed to the end.
    size_t seeking = resumed.size();
    ASSERT_EQ(0, client.play(1.0f, 2.0f));
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<int64_t> now = client.times();
            return std::find(now.begin() + static_cast<long>(seeking), now.end(), 11) != now.end();
        },
        60000));
    // "OffLine:File Over" at the end of the span.
    ASSERT_TRUE(eventually([&] { return client.count(5) == 1; }, 60000));
    EXPECT_EQ(20, client.times().back());
}

// A PLAY with a Scale line plays the key frames alone, at its rate; without
// one every frame comes.
TEST(VodServerTest, AScaleLineAsksForTheKeyFramesAlone)
{
    InitStreamAppComponentLibrary();
    struct Case {
        const char* name;
        float scale;
        bool scaleLine;
        bool keyFramesOnly;
    };
    const Case cases[] = {
        { "no rate line", 1.0f, false, false },
        { "speed 2", 2.0f, false, false },
        { "scale 1", 1.0f, true, true },
        { "scale 2", 2.0f, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CApiClient client;
        ASSERT_EQ(0, client.start(url(spanPath)));
        ASSERT_TRUE(eventually([&] { return client.count(2) == 1; }, 60000));
        ASSERT_EQ(0, client.play(0.0f, c.scale, c.scaleLine));
        // Play to the end of the span: every frame the server chose has come.
        ASSERT_TRUE(eventually([&] { return client.count(5) == 1; }, 120000));
        std::vector<uint8_t> kinds = client.kinds();
        size_t keys = static_cast<size_t>(std::count(kinds.begin(), kinds.end(), StreamSvr::vxavKindI));
        EXPECT_GE(keys, 5u);
        if (c.keyFramesOnly) {
            EXPECT_EQ(kinds.size(), keys);
        } else {
            EXPECT_GT(std::count(kinds.begin(), kinds.end(), StreamSvr::vxavKindP), 100);
        }
        std::vector<int64_t> times = client.times();
        ASSERT_FALSE(times.empty());
        EXPECT_LE(times.front(), 11);
        EXPECT_GE(times.back(), 19);
    }
}

// ---------------------------------------------------------------------------
// The sources over the test host's recordings.

struct EventLog {
    void onEvent(int event, StreamSvr::SdpInfo* info)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
        if (event == StreamSvr::streamEventInitSdpSuccess && info != nullptr) {
            sdp = info->sdp;
        }
    }
    void onFrame(int, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(lock);
        times.push_back(static_cast<int64_t>(StreamSvr::vxavHeaderTime(frame.getBuffer())));
    }
    bool has(int event)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    size_t frameCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return times.size();
    }
    std::mutex lock;
    std::vector<int> events;
    std::string sdp;
    std::vector<int64_t> times;
};

// The description a playback source of the content gives; false when it
// gives none.
bool descriptionOf(const char* content, std::string* sdp)
{
    CVodDataSource* source = new CVodDataSource(content);
    EventLog log;
    bool described = source->registerEventProc(StreamSvr::CDataSource::EventProc(&EventLog::onEvent, &log)) == 0
        && source->initVod(StreamSvr::CDataSource::VodStreamCreateProc(&defaultVodStreamSourceCreateProc)) == 0
        && eventually([&] { return log.has(StreamSvr::streamEventInitSdpSuccess); }, 60000);
    if (described) {
        std::lock_guard<std::mutex> guard(log.lock);
        *sdp = log.sdp;
    }
    source->destroy();
    return described;
}

TEST(VodSourceTest, ChannelsBelowOneAndOtherUrlsAreRefused)
{
    struct Case {
        const char* content;
        bool local;
        bool token;
    };
    const Case cases[] = {
        { "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_10", true, false },
        { "cam/playback?channel=0&subtype=0&starttime=2024_01_01_00_00_10", false, false },
        { "cam/playback?channel=-3&subtype=0&starttime=2024_01_01_00_00_10", false, false },
        { "cam/realmonitor?channel=1&subtype=0", false, false },
        { "cam/playback?token=REC1", false, true },
        { "rec1.vav", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        CLocalVodStreamSource* local = CLocalVodStreamSource::create(c.content);
        EXPECT_EQ(c.local, local != nullptr);
        if (local != nullptr) {
            local->destroy();
        }
        COnvifFileStreamSource* token = COnvifFileStreamSource::create(c.content);
        EXPECT_EQ(c.token, token != nullptr);
        if (token != nullptr) {
            token->destroy();
        }
    }
}

// The byte limit seeks the file stream to both ends to learn their times;
// a play from the start must still begin at the first frame.
TEST(VodSourceTest, AByteLimitLeavesTheStreamWhereItWas)
{
    CVodDataSource* source = new CVodDataSource("rec1.vav");
    EventLog log;
    // As a media session does: the description may be ready before
    // initVod returns, so the event procedure comes first.
    ASSERT_EQ(0, source->registerEventProc(StreamSvr::CDataSource::EventProc(&EventLog::onEvent, &log)));
    ASSERT_EQ(0, source->initVod(StreamSvr::CDataSource::VodStreamCreateProc(&defaultVodStreamSourceCreateProc)));
    ASSERT_TRUE(eventually([&] { return log.has(StreamSvr::streamEventInitSdpSuccess); }, 60000));
    ASSERT_EQ(0, source->setPacketAttr(0, 0, 0, StreamSvr::TransformatCreateProc(), 1400));
    source->enableOneMedia(0);
    // The host's file stream counts positions in seconds: [0, 10] ends
    // inside the recording, where the limit's second seek leaves it.
    int64_t none = 0;
    int64_t tenth = 10;
    ASSERT_EQ(0, source->playByByte(&none, &tenth, 8.0f, false));
    ASSERT_EQ(0, source->start(0, StreamSvr::CDataSource::FrameProc(&EventLog::onFrame, &log), nullptr));
    ASSERT_TRUE(eventually([&] { return log.frameCount() > 0; }, 60000));
    {
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_EQ(recordingStart, log.times.front());
    }
    source->stop(0, StreamSvr::CDataSource::FrameProc(&EventLog::onFrame, &log), nullptr);
    source->destroy();
}

TEST(VodSourceTest, DescriptionsOfTheTwoSources)
{
    struct Case {
        const char* content;
        bool range;
        bool onvifTrack;
    };
    const Case cases[] = {
        { "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_10&endtime=2024_01_01_00_00_20", true, false },
        { "cam/playback?token=REC1", false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string sdp;
        ASSERT_TRUE(descriptionOf(c.content, &sdp));
        EXPECT_EQ(c.range, sdp.find("a=range:npt=0-10") != std::string::npos) << sdp;
        EXPECT_EQ(c.onvifTrack, sdp.find("a=x-onvif-track:VIDEO001") != std::string::npos) << sdp;
        EXPECT_NE(std::string::npos, sdp.find("H264")) << sdp;
    }
}

// The encrypted playback source with a key, made as the encryption
// component makes it.
StreamSvr::IVodStreamSource* encryptedPlayback(const char* content)
{
    CVXEncryptVodStreamSource* source = CVXEncryptVodStreamSource::create(content);
    if (source != nullptr) {
        source->SetEncryptInfo("pre-shared");
    }
    return source;
}

// The encrypted playback is one medium of private frames with the
// recording's range and the MIKEY message of its one SSRC: its description
// is ready without reading a frame.
TEST(VodSourceTest, TheEncryptedPlaybacksDescription)
{
    const char content[]
        = "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_10&endtime=2024_01_01_00_00_20&encrypt=1";
    CVodDataSource* source = new CVodDataSource(content);
    EventLog log;
    ASSERT_EQ(0, source->registerEventProc(StreamSvr::CDataSource::EventProc(&EventLog::onEvent, &log)));
    ASSERT_EQ(0, source->initVod(StreamSvr::CDataSource::VodStreamCreateProc(&encryptedPlayback)));
    ASSERT_TRUE(log.has(StreamSvr::streamEventInitSdpSuccess));
    EXPECT_TRUE(log.has(StreamSvr::streamEventSrcReady));
    std::string sdp;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        sdp = log.sdp;
    }
    EXPECT_NE(std::string::npos, sdp.find("a=range:npt=0-")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=video 0 RTP/AVP 96\r\n")) << sdp;
    EXPECT_EQ(sdp.find("m="), sdp.rfind("m=")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=recvonly")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=key-mgmt:mikey ")) << sdp;
    EXPECT_EQ(std::string::npos, sdp.find("pre-shared")) << sdp;
    source->destroy();

    CVXEncryptVodStreamSource* playback = CVXEncryptVodStreamSource::create(content);
    ASSERT_NE(nullptr, playback);
    uint32_t ssrcs[8] = {};
    int count = 8;
    EXPECT_EQ(0, playback->getSsrcList(ssrcs, count));
    EXPECT_EQ(1, count);
    EXPECT_NE(0u, ssrcs[0]);
    count = 8;
    EXPECT_EQ(0, playback->getSsrcList(nullptr, count));
    EXPECT_EQ(0, count);
    playback->destroy();
    // A live content and a token playback are no encrypted playbacks.
    EXPECT_EQ(nullptr, CVXEncryptVodStreamSource::create("cam/realmonitor?channel=1&subtype=0&encrypt=1"));
    EXPECT_EQ(nullptr, CVXEncryptVodStreamSource::create("cam/playback?token=REC1&encrypt=1"));
}

// 150 video frames of the clip and then its first audio frame: past the
// frame maximum (2 x 25 + 50) before any audio frame.
std::string lateAudioRecording()
{
    std::vector<StreamSvr::MpegTest::SourceFrame> source = VxavTest::clipSourceFrames();
    std::vector<StreamSvr::MpegTest::SourceFrame> picked;
    const StreamSvr::MpegTest::SourceFrame* audio = nullptr;
    for (const auto& frame : source) {
        if (frame.type == 'A') {
            audio = audio == nullptr ? &frame : audio;
        } else if (picked.size() < 150) {
            picked.push_back(frame);
        }
    }
    if (audio != nullptr) {
        picked.push_back(*audio);
    }
    std::string all;
    for (const std::string& frame : VxavTest::clipFrames(picked, 0, static_cast<time_t>(recordingStart))) {
        all += frame;
    }
    return all;
}

// A recording's audio comes from its encode format: the description holds
// it though no audio frame came within the frames read for it.
TEST(VodSourceTest, TheAudioOfTheEncodeFormat)
{
    Orvik::Test::writeFile(ServerEnvironment::s_host->root.path("records/lateaudio1.vav"), lateAudioRecording());
    TestLog::CLogLines log;
    std::string sdp;
    ASSERT_TRUE(descriptionOf("lateaudio1.vav", &sdp));
    EXPECT_NE(std::string::npos, sdp.find("m=video")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=audio")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("MPEG4-GENERIC/48000")) << sdp;
    // Parameter sets read, the audio complete from the format, the format read.
    EXPECT_EQ(1u, log.holding("videoEnc initFlag:1, audioEnc initFlag:1, GetEncStat:1 ").size());
}

// 60 frames 40 ms apart of one kind: G.711 audio, or H.264 P frames with no
// I frame among them.
std::string oneKindRecording(bool audio)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setChannel(0);
    if (audio) {
        builder.setFrameType('A');
        builder.setEncodeType(StreamSvr::vxavAudioG711A);
        builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    } else {
        builder.setFrameType('P');
        builder.setEncodeType(StreamSvr::vxavVideoH264);
    }
    std::string all;
    for (int i = 0; i < 60; ++i) {
        builder.setSequence(static_cast<uint32_t>(i));
        builder.setTimestamp(static_cast<uint16_t>(i * 40));
        builder.setTime(static_cast<time_t>(recordingStart + i * 40 / 1000));
        all += VxavTest::vxavFrame(builder, std::string(audio ? 320 : 200, static_cast<char>(i)));
    }
    return all;
}

TEST(VodSourceTest, RecordingsWithoutVideoOrWithoutKeyFrames)
{
    Orvik::Test::writeFile(ServerEnvironment::s_host->root.path("records/audio1.vav"), oneKindRecording(true));
    Orvik::Test::writeFile(ServerEnvironment::s_host->root.path("records/pframes1.vav"), oneKindRecording(false));
    struct Case {
        const char* content;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        { "audio1.vav", { "m=audio", "PCMA/8000", "m=application", "a=range:npt=0-2" }, { "m=video" } },
        { "cam/playback?token=AUDIO1", { "m=audio", "a=x-onvif-track:AUDIO001", "m=application" },
            { "m=video", "a=range" } },
        { "pframes1.vav", { "m=application" }, { "m=video", "m=audio" } },
        { "cam/playback?token=PFRAMES1", { "m=application" }, { "m=video", "m=audio" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string sdp;
        ASSERT_TRUE(descriptionOf(c.content, &sdp));
        for (const char* text : c.present) {
            EXPECT_NE(std::string::npos, sdp.find(text)) << text << "\n" << sdp;
        }
        for (const char* text : c.absent) {
            EXPECT_EQ(std::string::npos, sdp.find(text)) << text << "\n" << sdp;
        }
    }
}

// Two and a half hours of G.711 audio, a frame each second.
std::string longAudioRecording()
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setChannel(0);
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioG711A);
    builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    std::string all;
    for (int i = 0; i <= 9000; ++i) {
        builder.setSequence(static_cast<uint32_t>(i));
        builder.setTimestamp(static_cast<uint16_t>(i * 1000));
        builder.setTime(static_cast<time_t>(recordingStart + i));
        all += VxavTest::vxavFrame(builder, std::string(320, static_cast<char>(i)));
    }
    return all;
}

// A time span without an end time is two hours long, cut at the end of
// the recording; one with an end time is as long as asked.
TEST(VodSourceTest, AStartWithoutAnEndTimePlaysTwoHours)
{
    Orvik::Test::writeFile(ServerEnvironment::s_host->root.path("records/1-Main-long.vav"), longAudioRecording());
    struct Case {
        const char* content;
        const char* range;
    };
    const Case cases[] = {
        { "cam/playback?channel=2&subtype=0&starttime=2024_01_01_00_00_10", "a=range:npt=0-7200" },
        { "cam/playback?channel=2&subtype=0&starttime=2024_01_01_01_00_00", "a=range:npt=0-5400" },
        { "cam/playback?channel=2&subtype=0&starttime=2024_01_01_00_00_10&endtime=2024_01_01_00_01_10",
            "a=range:npt=0-60" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string sdp;
        ASSERT_TRUE(descriptionOf(c.content, &sdp));
        EXPECT_NE(std::string::npos, sdp.find(std::string(c.range) + ".0")) << sdp;
    }
}

// Dumping is off: no file appears, whatever the folder holds.
TEST(VodSourceTest, NoDebugDumpWhileDumpingIsOff)
{
    Orvik::Test::CTempDir dir("vodDump");
    std::string content = "rec1.vav";
    ASSERT_TRUE(CStreamSource::SetWriteConfig(content.c_str(), dir.root().c_str()));
    CStreamSource::SetWriteOption(0);
    CVodDataSource* source = new CVodDataSource(content.c_str());
    EventLog log;
    ASSERT_EQ(0, source->registerEventProc(StreamSvr::CDataSource::EventProc(&EventLog::onEvent, &log)));
    ASSERT_EQ(0, source->initVod(StreamSvr::CDataSource::VodStreamCreateProc(&defaultVodStreamSourceCreateProc)));
    ASSERT_TRUE(eventually([&] { return log.has(StreamSvr::streamEventInitSdpSuccess); }, 60000));
    ASSERT_EQ(0, source->setPacketAttr(0, 0, 0, StreamSvr::TransformatCreateProc(), 1400));
    source->enableOneMedia(0);
    ASSERT_EQ(0, source->playByNpt(25000000, -1, 16.0f, false));
    ASSERT_EQ(0, source->start(0, StreamSvr::CDataSource::FrameProc(&EventLog::onFrame, &log), nullptr));
    ASSERT_TRUE(eventually([&] { return log.frameCount() > 10; }, 60000));
    EXPECT_TRUE(std::filesystem::is_empty(dir.root()));
    // On: the dump is a file of ours alone, in the folder.
    CStreamSource::SetWriteOption(1);
    size_t seen = log.frameCount();
    ASSERT_TRUE(eventually([&] { return log.frameCount() > seen + 5 || log.has(StreamSvr::streamEventPlayOver); }, 60000));
    source->stop(0, StreamSvr::CDataSource::FrameProc(&EventLog::onFrame, &log), nullptr);
    CStreamSource::SetWriteOption(0);
    for (const auto& entry : std::filesystem::directory_iterator(dir.root())) {
        struct stat info = {};
        ASSERT_EQ(0, lstat(entry.path().c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777u) << entry.path();
        EXPECT_EQ(0u, entry.path().filename().string().find("playback_enc_"));
    }
    source->destroy();
    CStreamSource::SetWriteConfig(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Load: 500 clients of our stream client API on the recordings, twenty at once,
// each doing at random what a viewer does: dropping before the answer,
// playing, pausing, seeking (by range and at twice the speed) and dropping
// mid-stream or at the file's end. Afterwards a new client plays, and once it
// has gone the process holds no more sessions, descriptors and threads than
// before, and the heap it held but for a little slack.

// One viewer's random visit; true when it saw frames.
bool visit(std::mt19937& random)
{
    static const std::vector<std::string> paths = { spanPath, "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_02",
        "rec1.vav" };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    CApiClient client;
    if (client.start(url(paths[random() % paths.size()])) != 0) {
        return false;
    }
    if (chance(10)) {
        return false;
    }
    if (!eventually([&] { return client.count(2) > 0; }, 60000) || client.play(-1.0f, 1.0f) != 0) {
        return false;
    }
    size_t wanted = std::uniform_int_distribution<size_t>(0, 30)(random);
    eventually([&] { return client.times().size() >= wanted || client.count(5) > 0; }, 60000);
    bool paused = false;
    for (int step = std::uniform_int_distribution<int>(0, 4)(random); step > 0; --step) {
        if (!paused && random() % 3 == 0) {
            // A pause is answered; no frames follow it. (The server takes
            // PAUSE only while playing, so a viewer's next step is a play.)
            size_t pauses = client.count(6);
            StreamClient_Pause(client.handle);
            eventually([&] { return client.count(6) > pauses || client.count(5) > 0; }, 60000);
            paused = true;
            continue;
        }
        paused = false;
        // A seek into the first seconds, or on at twice the speed.
        if (random() % 2 == 0) {
            client.play(static_cast<float>(random() % 8), 1.0f);
        } else {
            client.play(-1.0f, 2.0f);
        }
        size_t seen = client.times().size();
        size_t more = std::uniform_int_distribution<size_t>(0, 25)(random);
        eventually([&] { return client.times().size() >= seen + more || client.count(5) > 0; }, 60000);
    }
    return !client.times().empty();
}

TEST(VodServerLoad, ClientsOpenSeekPauseAndDropAtRandom)
{
    Orvik::Test::CTimerPoolTrim timerPool;
    InitStreamAppComponentLibrary();
    const int workers = 20;
    std::atomic<int> watched{0};
    std::atomic<int> done{0};
    auto round = [&](int visitsEach) {
        std::vector<std::thread> running;
        for (int w = 0; w < workers; ++w) {
            running.emplace_back([&, w, visitsEach] {
                std::mt19937 random(static_cast<unsigned>(visitsEach * 100 + w));
                for (int i = 0; i < visitsEach; ++i) {
                    watched += visit(random) ? 1 : 0;
                    ++done;
                }
            });
        }
        for (std::thread& worker : running) {
            worker.join();
        }
    };
    // A first round of twenty at once starts the client's and the server's
    // threads, which stay, and fills the packet caches to that load.
    round(2);
    ASSERT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000));
    const int descriptors = Orvik::Test::openDescriptors();
    const int threads = Orvik::Test::threadCount();
    const std::string names = Orvik::Test::threadNames();
    const size_t heap = Orvik::Test::heapInUse();
    watched = 0;
    done = 0;
    const int visitsEach = 25;
    round(visitsEach);
    EXPECT_EQ(workers * visitsEach, done.load());
    EXPECT_GT(watched.load(), workers * visitsEach / 2);
    {
        CApiClient again;
        ASSERT_EQ(0, again.start(url(spanPath)));
        ASSERT_TRUE(eventually([&] { return again.count(2) == 1; }, 60000));
        ASSERT_EQ(0, again.play(-1.0f, 1.0f));
        EXPECT_TRUE(eventually([&] { return again.times().size() > 10; }, 60000));
    }
    EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000))
        << CSvrSessionBase::sessionCount() << " sessions";
    EXPECT_TRUE(eventually([&] { return Orvik::Test::openDescriptors() <= descriptors; }, 60000))
        << Orvik::Test::openDescriptors() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(eventually([&] { return Orvik::Test::threadCount() <= threads; }, 60000))
        << Orvik::Test::threadNames() << " against " << names;
    // Packets come from the system here and the test runs without glibc's
    // thread caches, so the count is close: a visit that kept 8 KB would
    // leave 4 MB more.
    const size_t slack = 2 * 1024 * 1024;
    EXPECT_TRUE(eventually([&] { return Orvik::Test::heapInUse() <= heap + slack; }, 60000))
        << Orvik::Test::heapInUse() << " heap bytes in use, " << heap << " before";
    ::testing::Test::RecordProperty("visits_with_frames", std::to_string(watched.load()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
