// The local live source on the test host's clip replay, through the live
// data source and a sending media session to RTP over UDP on 127.0.0.1;
// ffmpeg reading the source's own description is the oracle of the frames.
#include "streamapp/streamsource/LocalLiveStreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <malloc.h>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <cstring>
#include <sstream>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/testhost/ClipEncoder.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/media/data/DataSourceManager.h"
#include "streamsvr/media/data/LiveDataSource.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportChannelIndepent.h"
#include "streamsvr/util/FrameState.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using HostTest::json;
using namespace FrameMd5;
using StreamSvr::SessionTest::CEventRecorder;

// The source's description with the address and the ports ffmpeg listens
// on, only the sections that are sent.
std::string receiverSdp(const std::string& sdp, const std::vector<int>& ports)
{
    std::istringstream lines(sdp);
    std::string out;
    int section = -1;
    bool keep = true;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, 2, "m=") == 0) {
            ++section;
            keep = section < static_cast<int>(ports.size());
            if (keep) {
                size_t space = line.find(' ');
                size_t next = line.find(' ', space + 1);
                line = line.substr(0, space + 1) + std::to_string(ports[section]) + line.substr(next);
            }
        }
        if (!keep) {
            continue;
        }
        out += line + "\r\n";
        if (line.compare(0, 2, "s=") == 0) {
            out += "c=IN IP4 127.0.0.1\r\n";
        }
    }
    return out;
}

struct LiveCase {
    const char* name;
    std::string clip;
    bool video;
    bool audio;
    // The video filter that gives the clip's packets start codes.
    const char* filter;
    // The filter both sides pass through, so that start codes of three and
    // four bytes (RTP gives its own) are written alike; "decode": the
    // pictures are compared (RTP rebuilds the JPEG headers).
    const char* normal;
    const char* rtpmap;
};

void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

std::vector<LiveCase> liveCases()
{
    using StreamSvr::Rig::clip;
    return {
        { "H264Aac",
            clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
                 "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
                "mp4"),
            true, true, "h264_mp4toannexb", "h264_metadata", "H264/90000" },
        { "H265Alaw",
            clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=300:sample_rate=8000 -t 3 "
                 "-c:v libx265 -x265-params keyint=25:bframes=0:log-level=none -pix_fmt yuv420p -c:a pcm_alaw "
                 "-ac 1 -shortest",
                "mkv"),
            true, true, "hevc_mp4toannexb", "hevc_metadata", "H265/90000" },
        // Two quantisation tables and the standard Huffman tables: what RTP
        // carries of a JPEG (RFC 2435), so that the pictures are the clip's.
        { "Mjpeg",
            clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 3 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p "
                 "-huffman default -force_duplicated_matrix 1",
                "mkv"),
            true, false, "", "decode", "JPEG/90000" },
        { "VideoOnly",
            clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 3 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4"),
            true, false, "h264_mp4toannexb", "h264_metadata", "H264/90000" },
        { "AudioOnly",
            clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a aac", "mp4"), false, true, "", "",
            "MPEG4-GENERIC/48000" },
    };
}

// A test host with one channel replaying the clip as its main stream, and
// the "Encode" configuration of that stream.
class LiveHost {
public:
    LiveHost(const std::string& clip, bool video, bool audio)
        : root(R"({"VideoInputs": 1, "AudioInputs": 1,
                   "Channels": [{"Streams": {"Main": {"Clip": ")"
            + clip + R"(", "AnnexB": true}}}]})")
    {
        setEncode(video, audio);
    }
    void setEncode(bool video, bool audio)
    {
        std::string format = std::string(R"({"VideoEnable": )") + (video ? "true" : "false")
            + R"(, "AudioEnable": )" + (audio ? "true" : "false") + "}";
        root.config().setConfig("Encode", json("[{\"MainFormat\": [" + format + "]}]"));
    }

    CHostRoot root;
};

// A sending media session of the source id over its own UDP channel.
class CSendingSession {
public:
    explicit CSendingSession(const char* sourceId)
    {
        channel = StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly);
        session = StreamSvr::CMediaSession::create(&observer);
        StreamSvr::MediaDataInfo info = {};
        info.flags = StreamSvr::MediaDataInfo::flagSender;
        info.dataSourceType = StreamSvr::CDataSource::typeLive;
        strncpy(info.sourceId, sourceId, sizeof(info.sourceId) - 1);
        info.liveStreamCreateProc = StreamSvr::CDataSource::LiveStreamCreateProc(&defaultLiveStreamSourceCreateProc);
        initResult = session->setTransport(channel, nullptr) == 0 ? session->initDataInfo(&info) : -1;
    }
    ~CSendingSession()
    {
        if (session != nullptr) {
            int all = -1;
            session->stopMedia(&all);
            StreamSvr::CMediaSession::destroy(session);
        }
        if (channel != nullptr) {
            channel->destroy();
        }
    }
    // The description the source reported (event 0), empty on a time-out.
    std::string description()
    {
        Orvik::Test::eventually([this] { return !observer.events(0).empty() || !observer.events(1).empty(); });
        std::vector<CEventRecorder::Event> ready = observer.events(0);
        return ready.empty() ? "" : ready.front().data;
    }
    // Sends the tracks of these media indexes to RTP ports; 0 once playing.
    int play(const std::vector<std::pair<int, int>>& tracks)
    {
        for (const auto& track : tracks) {
            int id = 2 * track.first;
            if (channel->addDataChannel(-1, id, "127.0.0.1", track.second, true) != 0
                || channel->addDataChannel(-1, id + 1, "127.0.0.1", track.second + 1, true) != 0) {
                return -1;
            }
            StreamSvr::MediaTrackConfig config = {};
            config.mediaIndex = track.first;
            config.dataDirection = 2;
            config.rtpChannel = id;
            config.rtcpChannel = id + 1;
            config.pktType = StreamSvr::transformatRtp;
            config.packetSize = 1400;
            config.needRtcp = 1;
            int out[2] = { -1, -1 };
            if (session->configMedia(&config, out) != 0) {
                return -1;
            }
        }
        StreamSvr::PlayRequestInfo request = {};
        request.mediaIndex = -1;
        request.speed = 1.0;
        StreamSvr::PlayResponseInfo response = {};
        if (session->playMedia(&request, &response) != 0) {
            return -1;
        }
        return session->startStreaming(StreamSvr::CMediaSession::DataProc());
    }

    CEventRecorder observer;
    StreamSvr::CTransportChannelIndepent* channel = nullptr;
    StreamSvr::CMediaSession* session = nullptr;
    int initResult = -1;
};

class LocalLivePeers : public ::testing::TestWithParam<LiveCase> {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

TEST_P(LocalLivePeers, FfmpegReadsTheClipFromTheSourcesDescription)
{
    const LiveCase& c = GetParam();
    ASSERT_GT(Orvik::Test::fileSize(c.clip), 0) << c.clip;
    LiveHost host(c.clip, c.video, c.audio);
    const char* id = "cam/realmonitor?channel=1&subtype=0";
    CSendingSession sending(id);
    ASSERT_EQ(sending.initResult, 0);
    std::string sdp = sending.description();
    ASSERT_FALSE(sdp.empty());
    EXPECT_NE(sdp.find(c.rtpmap), std::string::npos) << sdp;
    // Video first, then audio, as the media indexes go.
    size_t count = (c.video ? 1 : 0) + (c.audio ? 1 : 0);
    int first = StreamSvr::Rig::freePort(SOCK_DGRAM, 2 * static_cast<int>(count));
    std::vector<int> ports;
    for (size_t i = 0; i < count; ++i) {
        ports.push_back(first + 2 * static_cast<int>(i));
    }
    Orvik::Test::CTempDir dir("livepeer");
    // The description lists video (media index 0) before audio (1).
    Orvik::Test::writeFile(dir.path("live.sdp"), receiverSdp(sdp, ports));
    std::vector<std::string> args = { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
        "-protocol_whitelist", "file,udp,rtp", "-reorder_queue_size", "0", "-i", dir.path("live.sdp") };
    if (std::string(c.normal) == "decode") {
        // Every picture is kept as it comes, whatever its time.
        args.insert(args.end(), { "-pix_fmt", "yuv420p", "-vsync", "passthrough" });
    } else {
        args.insert(args.end(), { "-c", "copy", "-bsf:v", c.normal[0] != '\0' ? c.normal : "null" });
    }
    args.insert(args.end(), { "-flush_packets", "1", "-f", "framemd5", dir.path("out") });
    StreamSvr::Rig::CChildProcess ffmpeg(args, dir.path("ffmpeg.out"), dir.path("ffmpeg.err"));
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return !ffmpeg.running() || StreamSvr::RtpTest::portTaken(ports.back()); }, 60000));
    ASSERT_TRUE(ffmpeg.running()) << Orvik::Test::readFile(dir.path("ffmpeg.err"));
    std::vector<std::pair<int, int>> tracks;
    if (c.video) {
        tracks.push_back({ 0, ports[0] });
    }
    if (c.audio) {
        tracks.push_back({ 1, ports.back() });
    }
    ASSERT_EQ(sending.play(tracks), 0);
    // Two seconds of each stream: past the end of a pass of the replay.
    const size_t wanted = 50;
    auto streamCount = [&](int stream) { return md5sOf(Orvik::Test::readFile(dir.path("out")), stream).size(); };
    bool enough = Orvik::Test::eventually(
        [&] {
            return !ffmpeg.running()
                || (streamCount(0) >= wanted && (tracks.size() < 2 || streamCount(1) >= wanted));
        },
        90000);
    ffmpeg.stop(SIGINT);
    std::string out = Orvik::Test::readFile(dir.path("out"));
    ASSERT_TRUE(enough) << Orvik::Test::readFile(dir.path("ffmpeg.err")) << out;
    int stream = 0;
    if (c.video) {
        std::vector<std::string> ours = md5sOf(out, stream++);
        std::vector<std::string> clip = clipMd5s(c.clip, "v:0", c.filter, c.normal);
        ASSERT_GE(ours.size(), wanted);
        // The parameter sets of the description are the clip's (x265 adds
        // an SEI of its settings to the clip's, which no description carries).
        if (std::string(c.normal) == "h264_metadata") {
            std::string extradata = extradataOf(clipFrameMd5(c.clip, "v:0", c.filter, c.normal), 0);
            EXPECT_FALSE(extradata.empty());
            EXPECT_EQ(extradata, extradataOf(out, stream - 1));
        }
        EXPECT_EQ(firstOutOfOrder(ours, clip), ours.size()) << "video " << ours[0] << " of " << clip.size() << "\n" << out;
    }
    if (c.audio) {
        std::vector<std::string> ours = md5sOf(out, stream);
        std::vector<std::string> clip = clipMd5s(c.clip, "a:0", "", "");
        ASSERT_GE(ours.size(), wanted);
        EXPECT_EQ(firstOutOfOrder(ours, clip), ours.size()) << "audio " << ours[0] << " of " << clip.size() << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, LocalLivePeers, ::testing::ValuesIn(liveCases()),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

// What a live source reports: its events with their descriptions and the
// media indexes of its frames.
class CSourceRecorder {
public:
    StreamSvr::ILiveStreamSource::EventProc events()
    {
        return StreamSvr::ILiveStreamSource::EventProc(&CSourceRecorder::onEvent, this);
    }
    StreamSvr::ILiveStreamSource::FrameProc frames()
    {
        return StreamSvr::ILiveStreamSource::FrameProc(&CSourceRecorder::onFrame, this);
    }
    std::vector<std::pair<int, std::string>> eventList()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    size_t count(int index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_counts[index];
    }
    // The description of the last event of that number, or none.
    bool last(int event, std::string& sdp)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            if (it->first == event) {
                sdp = it->second;
                return true;
            }
        }
        return false;
    }
    size_t events(int event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::count_if(m_events.begin(), m_events.end(), [event](const auto& e) { return e.first == event; });
    }

private:
    void onEvent(int event, StreamSvr::SdpInfo* info)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({ event, info != nullptr ? info->sdp : "" });
    }
    void onFrame(int index, StreamSvr::CMediaFrame&)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_counts[index];
    }
    std::mutex m_lock;
    std::vector<std::pair<int, std::string>> m_events;
    std::map<int, size_t> m_counts;
};

class LocalLiveSource : public ::testing::Test {
protected:
    static std::string h264Aac() { return liveCases()[0].clip; }
};

// An "Encode" change of the stream's audio stops its encoder and gives a
// description without the audio line (event 2); enabling it again starts the
// encoder and the audio line comes back. Video keeps flowing meanwhile.
TEST_F(LocalLiveSource, EncodeChangesStartAndStopTheEncodersAndRebuildTheDescription)
{
    LiveHost host(h264Aac(), true, true);
    CSourceRecorder recorder;
    StreamSvr::ILiveStreamSource* source = defaultLiveStreamSourceCreateProc("cam/realmonitor?channel=1&subtype=0");
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(recorder.events()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.events(12) == 1; }, 60000));
    std::string sdp;
    ASSERT_TRUE(recorder.last(0, sdp));
    EXPECT_NE(std::string::npos, sdp.find("a=control:trackID=1")) << sdp;
    ASSERT_EQ(0, source->start(recorder.frames()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.count(0) > 10 && recorder.count(1) > 10; }, 60000));

    const struct {
        bool audio;
        bool audioLine;
    } steps[] = { { false, false }, { true, true } };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.audio);
        size_t changes = recorder.events(2);
        host.setEncode(true, step.audio);
        ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.events(2) == changes + 1; }, 60000));
        ASSERT_TRUE(recorder.last(2, sdp));
        EXPECT_EQ(step.audioLine, sdp.find("m=audio 0 RTP/AVP 97") != std::string::npos) << sdp;
        size_t audio = recorder.count(1);
        size_t video = recorder.count(0);
        ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.count(0) > video + 25; }, 60000));
        if (step.audio) {
            ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.count(1) > audio + 25; }, 60000));
        } else {
            // The stopped encoder gives nothing more while video goes on.
            EXPECT_LE(recorder.count(1), audio + 1);
        }
    }
    // An "Encode" change of another channel changes nothing.
    size_t before = recorder.eventList().size();
    host.root.config().setConfig("Encode",
        json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]},
                 {"MainFormat": [{"VideoEnable": false, "AudioEnable": false}]}])"));
    size_t video = recorder.count(0);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.count(0) > video + 25; }, 60000));
    EXPECT_EQ(before, recorder.eventList().size());
    source->release();
}

// A source whose description is built, video on media index 0, audio input 0
// on media index 1.
class CReadySource : public CLocalLiveStreamSource {
public:
    explicit CReadySource(const FrameProc& frames) : CLocalLiveStreamSource(0, 0)
    {
        m_initState = stateReady;
        m_videoEnable = true;
        m_video.mediaIndex = 0;
        m_audioEnable = true;
        m_audio[0].mediaIndex = 1;
        m_assist.mediaIndex = 3;
        m_metadata.mediaIndex = 4;
        m_dataProc = frames;
    }
};

// The audio encoders give the slot in the index; one outside the two slots
// is dropped with a log line.
TEST_F(LocalLiveSource, AudioOfAnIndexOutsideTheSlotsIsDropped)
{
    CSourceRecorder recorder;
    auto* source = new CReadySource(recorder.frames());
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioAac);
    builder.setAudioFormat(1, StreamSvr::vxavRate48000);
    builder.setAudioChannel(1, 0);
    uint32_t offset = 0;
    std::string frame(builder.expand_len(4, offset), '\0');
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    Stream::CMediaFrame packet = TestHost::CClipReplay::piece(frame, 0, frame.size(), 'A', false);
    {
        Orvik::Test::CStreamLogCapture log;
        for (int index : { 2, -1, 7 }) {
            source->on_audio_proc(index, packet);
        }
        EXPECT_TRUE(log.contains("out of the audio slots")) << log.text();
    }
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(0u, recorder.count(index)) << index;
    }
    source->on_audio_proc(0, packet);
    EXPECT_EQ(1u, recorder.count(1));
    source->release();
}

// The presentation times (ms) of the frames a source hands on, by media index.
class CTimeRecorder {
public:
    StreamSvr::ILiveStreamSource::FrameProc frames()
    {
        return StreamSvr::ILiveStreamSource::FrameProc(&CTimeRecorder::onFrame, this);
    }
    std::map<int, std::vector<int64_t>> times;

private:
    void onFrame(int index, StreamSvr::CMediaFrame& frame) { times[index].push_back(frame.getTimestamp()); }
};

// The encoders time a frame only by its private header's 16-bit millisecond
// stamp (and the calendar second): the source turns the stamps into the
// frames' presentation times, which the packers make RTP times of. The first
// frame starts at its second and stamp; then the stamps' steps count, across
// their wrap and back for B frames, each media index on its own.
TEST_F(LocalLiveSource, FramesTakeTheirPresentationTimesFromTheirStamps)
{
    const time_t second = 1700000000;
    const struct {
        const char* name;
        bool video;
        std::vector<uint16_t> stamps;
        std::vector<int64_t> steps;
    } cases[] = {
        { "video at 25 fps", true, { 1000, 1040, 1080, 1120 }, { 40, 40, 40 } },
        { "video across the wrap", true, { 65480, 65520, 24, 64 }, { 40, 40, 40 } },
        { "video with B frames", true, { 0, 120, 40, 80, 240 }, { 120, -80, 40, 160 } },
        { "audio across the wrap", false, { 65515, 0, 21, 43 }, { 21, 21, 22 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTimeRecorder recorder;
        auto* source = new CReadySource(recorder.frames());
        StreamSvr::CVxavFrameBuilder builder;
        builder.setFrameType(c.video ? 'P' : 'A');
        builder.setTime(second);
        if (!c.video) {
            builder.setEncodeType(StreamSvr::vxavAudioAac);
            builder.setAudioFormat(1, StreamSvr::vxavRate48000);
            builder.setAudioChannel(1, 0);
        }
        std::vector<Stream::CMediaFrame> packets;
        for (uint16_t stamp : c.stamps) {
            builder.setTimestamp(stamp);
            uint32_t offset = 0;
            std::string frame(builder.expand_len(4, offset), '\0');
            builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
            int type = c.video ? 'P' : 'A';
            packets.push_back(TestHost::CClipReplay::piece(frame, 0, frame.size(), type, c.video));
            if (c.video) {
                source->on_video_proc(0, packets.back());
            } else {
                source->on_audio_proc(0, packets.back());
            }
        }
        std::vector<int64_t> times = recorder.times[c.video ? 0 : 1];
        ASSERT_EQ(c.stamps.size(), times.size());
        EXPECT_EQ(static_cast<int64_t>(second) * 1000 + c.stamps[0], times[0]);
        std::vector<int64_t> steps;
        for (size_t i = 1; i < times.size(); ++i) {
            steps.push_back(times[i] - times[i - 1]);
        }
        EXPECT_EQ(c.steps, steps);
        // The encoder's packets, which other sources may share, stay as they were.
        for (const Stream::CMediaFrame& packet : packets) {
            EXPECT_EQ(0, packet.getTimestamp());
        }
        source->release();
    }
}

// The receive time (timestamp 5, the header word at 64) and the sequence
// number of the frames a source hands on, by media index.
class CLostFrameRecorder {
public:
    StreamSvr::ILiveStreamSource::FrameProc frames()
    {
        return StreamSvr::ILiveStreamSource::FrameProc(&CLostFrameRecorder::onFrame, this);
    }
    std::map<int, std::vector<std::pair<int64_t, int>>> frames_;

private:
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        frames_[index].push_back({frame.getTimestamp(5), frame.getSequence()});
    }
};

// With the lost-frame switch on, a video frame carries the time it came in
// on the monotonic clock and an audio frame the sequence number of its
// private header, which the sender checks for gaps; with it off neither is
// touched. The encoder's packets stay as they were either way.
TEST_F(LocalLiveSource, TheLostFrameSwitchStampsTimesAndSequences)
{
    struct SwitchOff {
        ~SwitchOff() { StreamSvr::CFrameState::setEnable(false); }
    } switchOff;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        StreamSvr::CFrameState::setEnable(on);
        CLostFrameRecorder recorder;
        auto* source = new CReadySource(recorder.frames());
        std::vector<Stream::CMediaFrame> packets;
        // The clock counts from its first reading on: once past 0, a
        // stamped time is told from an untouched word.
        uint64_t before = Infra::CTime::monotonicMilliseconds();
        while (before == 0) {
            std::this_thread::yield();
            before = Infra::CTime::monotonicMilliseconds();
        }
        for (bool video : {true, false}) {
            StreamSvr::CVxavFrameBuilder builder;
            builder.setFrameType(video ? 'P' : 'A');
            builder.setSequence(video ? 41 : 0x01020304);
            if (!video) {
                builder.setEncodeType(StreamSvr::vxavAudioAac);
                builder.setAudioFormat(1, StreamSvr::vxavRate48000);
                builder.setAudioChannel(1, 0);
            }
            uint32_t offset = 0;
            std::string frame(builder.expand_len(4, offset), '\0');
            builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
            packets.push_back(TestHost::CClipReplay::piece(frame, 0, frame.size(), video ? 'P' : 'A', video));
            if (video) {
                source->on_video_proc(0, packets.back());
            } else {
                source->on_audio_proc(0, packets.back());
            }
        }
        uint64_t after = Infra::CTime::monotonicMilliseconds();
        ASSERT_EQ(1u, recorder.frames_[0].size());
        ASSERT_EQ(1u, recorder.frames_[1].size());
        int64_t videoTime = recorder.frames_[0][0].first;
        if (on) {
            EXPECT_GE(videoTime, static_cast<int64_t>(before));
            EXPECT_LE(videoTime, static_cast<int64_t>(after));
            EXPECT_EQ(0x01020304, recorder.frames_[1][0].second);
        } else {
            EXPECT_EQ(0, videoTime);
            EXPECT_EQ(0, recorder.frames_[1][0].second);
        }
        for (const Stream::CMediaFrame& packet : packets) {
            EXPECT_EQ(0, packet.getTimestamp(5));
            EXPECT_EQ(0, packet.getSequence());
        }
        source->release();
    }
}

// One session of a live data source: the types of the frames it was given.
class CJoiner {
public:
    StreamSvr::CDataSource::FrameProc proc() { return StreamSvr::CDataSource::FrameProc(&CJoiner::onFrame, this); }
    std::vector<int> types()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_types;
    }

private:
    void onFrame(int, StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_types.push_back(frame.getType());
    }
    std::mutex m_lock;
    std::vector<int> m_types;
};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// 2, then 64 sessions on one source: its encoder starts once, each joining
// session soon has a key frame (a replay without the request gives one a
// second), and the last stop ends the encoder.
TEST_F(LocalLiveSource, SessionsShareOneEncoderAndEachJoinAsksForAKeyFrame)
{
    LiveHost host(liveCases()[3].clip, true, false);
    const char* id = "cam/realmonitor?channel=1&subtype=0";
    for (int sessions : { 2, 64 }) {
        SCOPED_TRACE(sessions);
        Orvik::Test::CStreamLogCapture log;
        auto* data = new StreamSvr::CLiveDataSource(id);
        std::vector<std::unique_ptr<CJoiner>> joiners;
        for (int i = 0; i < sessions; ++i) {
            joiners.emplace_back(new CJoiner());
            CJoiner& joiner = *joiners.back();
            data->addRef();
            ASSERT_EQ(0, data->initLive(StreamSvr::CDataSource::LiveStreamCreateProc(&defaultLiveStreamSourceCreateProc)));
            ASSERT_EQ(0, data->setPacketAttr(StreamSvr::transformatVX, 0, 0, StreamSvr::TransformatCreateProc(), 1460));
            // Refused until the source has its description.
            ASSERT_TRUE(Orvik::Test::eventually(
                [&] { return data->start(StreamSvr::transformatVX, joiner.proc(), nullptr) == 0; }, 60000));
            ASSERT_TRUE(Orvik::Test::eventually([&] { return joiner.types().size() >= 5; }, 60000));
            std::vector<int> first = joiner.types();
            first.resize(5);
            EXPECT_NE(first.end(), std::find(first.begin(), first.end(), 'I')) << i;
        }
        EXPECT_EQ(1u, occurrences(log.text(), "m_videoInfo.videoEnc->start"));
        for (auto& joiner : joiners) {
            EXPECT_EQ(0u, occurrences(log.text(), "stop_all_encoder"));
            data->release();
            data->stop(StreamSvr::transformatVX, joiner->proc(), nullptr);
        }
        EXPECT_EQ(1u, occurrences(log.text(), "stop_all_encoder"));
        // Nothing is handed out after the last stop.
        std::vector<size_t> counts;
        for (auto& joiner : joiners) {
            counts.push_back(joiner->types().size());
        }
        EXPECT_EQ(0, data->destroy());
        for (size_t i = 0; i < joiners.size(); ++i) {
            EXPECT_EQ(counts[i], joiners[i]->types().size());
        }
    }
}

// Entries of a /proc folder of this process (descriptors, threads).
size_t entries(const char* folder)
{
    size_t count = 0;
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// 500 sessions join and leave at random from four threads while one keeps
// the stream going; afterwards descriptors and threads are what they were,
// and a second round of 500 leaves the heap in use where the first did (what
// pools keep after the first round they keep after the second; a session's
// leak would add up 500 times).
TEST_F(LocalLiveSource, SessionsComingAndGoingLeaveNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory for a while: the heap figure tells nothing.
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    LiveHost host(h264Aac(), true, true);
    const char* id = "cam/realmonitor?channel=1&subtype=0";
    size_t heapAfterRound = 0;
    // One pass first, so that what a first use sets up once counts in the baseline.
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        size_t descriptors = entries("/proc/self/fd");
        size_t threads = entries("/proc/self/task");
        auto* data = new StreamSvr::CLiveDataSource(id);
        CJoiner anchor;
        data->addRef();
        ASSERT_EQ(0, data->initLive(StreamSvr::CDataSource::LiveStreamCreateProc(&defaultLiveStreamSourceCreateProc)));
        ASSERT_EQ(0, data->setPacketAttr(StreamSvr::transformatVX, 0, 0, StreamSvr::TransformatCreateProc(), 1460));
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] { return data->start(StreamSvr::transformatVX, anchor.proc(), nullptr) == 0; }, 60000));
        const int perThread = pass == 0 ? 10 : 125;
        std::atomic<int> failures { 0 };
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t + 1));
                std::vector<std::unique_ptr<CJoiner>> joined;
                for (int i = 0; i < perThread || !joined.empty();) {
                    bool join = i < perThread && (joined.empty() || random() % 3 != 0);
                    if (join) {
                        joined.emplace_back(new CJoiner());
                        data->addRef();
                        if (data->initLive(StreamSvr::CDataSource::LiveStreamCreateProc(
                                &defaultLiveStreamSourceCreateProc))
                                != 0
                            || data->setPacketAttr(StreamSvr::transformatVX, 0, 0, StreamSvr::TransformatCreateProc(),
                                   1460)
                                != 0
                            || data->start(StreamSvr::transformatVX, joined.back()->proc(), nullptr) != 0) {
                            ++failures;
                        }
                        ++i;
                    } else {
                        size_t leaving = random() % joined.size();
                        data->release();
                        data->stop(StreamSvr::transformatVX, joined[leaving]->proc(), nullptr);
                        joined.erase(joined.begin() + static_cast<long>(leaving));
                    }
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        EXPECT_EQ(0, failures.load());
        size_t before = anchor.types().size();
        ASSERT_TRUE(Orvik::Test::eventually([&] { return anchor.types().size() > before + 10; }, 60000));
        data->release();
        data->stop(StreamSvr::transformatVX, anchor.proc(), nullptr);
        EXPECT_EQ(0, data->destroy());
        if (pass >= 1) {
            // At most what they were: the baseline may still count the
            // previous pass's threads on their way out.
            EXPECT_TRUE(Orvik::Test::eventually([&] { return entries("/proc/self/task") <= threads; }, 60000))
                << entries("/proc/self/task") << " threads, " << threads << " before";
            // The encoders close their clips on their own threads once stopped.
            EXPECT_TRUE(Orvik::Test::eventually([&] { return entries("/proc/self/fd") <= descriptors; }, 60000))
                << entries("/proc/self/fd") << " descriptors, " << descriptors << " before";
            const size_t heap = mallinfo2().uordblks;
            if (pass == 2 && !sanitized) {
                EXPECT_LT(heap, heapAfterRound + 256 * 1024)
                    << "heap in use " << heap << " bytes after the second round, " << heapAfterRound << " after the first";
            }
            heapAfterRound = heap;
        }
    }
}

// A video-only source whose description is still to be built.
class CVideoSource : public CLocalLiveStreamSource {
public:
    CVideoSource(const EventProc& events, const FrameProc& frames) : CLocalLiveStreamSource(0, 0)
    {
        m_videoEnable = true;
        m_eventProc = events;
        m_dataProc = frames;
    }
};

// An H.264 frame of the size: SPS and PPS before the slice of a key frame.
Stream::CMediaFrame h264Frame(int type, uint16_t width, uint16_t height, bool newFormat)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType(static_cast<uint8_t>(type));
    builder.setEncodeType(StreamSvr::vxavVideoH264);
    builder.setResolution(width, height);
    builder.setFrameRate(25);
    std::string payload = type == 'I' ? std::string("\0\0\0\1\x67\x42\xC0\x1E\x95\xA0", 10)
            + std::string("\0\0\0\1\x68\xCE\x3C\x80", 8) + std::string("\0\0\0\1\x65\x88\x84", 7)
                                      : std::string("\0\0\0\1\x41\x9A\x22", 7);
    uint32_t offset = 0;
    std::string frame(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    memcpy(&frame[offset], payload.data(), payload.size());
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    Stream::CMediaFrame packet = TestHost::CClipReplay::piece(frame, 0, frame.size(), type, true);
    StreamSvr::CMediaFrame marked(packet);
    marked.setNewFormat(newFormat ? 1 : 0);
    return packet;
}

// A new resolution announces the rebuild (event 14), the next key frame
// gives the new description (event 2); frames are handed on all along.
TEST_F(LocalLiveSource, AResolutionSwitchRebuildsTheDescriptionAtTheNextKeyFrame)
{
    CSourceRecorder recorder;
    auto* source = new CVideoSource(recorder.events(), recorder.frames());
    const struct {
        int type;
        uint16_t width;
        bool newFormat;
        std::vector<int> events; // all so far
        size_t delivered;
    } steps[] = {
        { 'P', 320, false, {}, 0 },
        { 'I', 320, false, { 0, 12 }, 0 },
        { 'P', 320, false, { 0, 12 }, 1 },
        { 'I', 320, true, { 0, 12 }, 2 },
        { 'P', 640, true, { 0, 12, 14 }, 3 },
        { 'P', 640, false, { 0, 12, 14 }, 4 },
        { 'I', 640, true, { 0, 12, 14, 2 }, 5 },
        { 'P', 640, false, { 0, 12, 14, 2 }, 6 },
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        source->on_video_proc(0, h264Frame(steps[i].type, steps[i].width, 240, steps[i].newFormat));
        std::vector<int> events;
        for (const auto& event : recorder.eventList()) {
            events.push_back(event.first);
        }
        EXPECT_EQ(steps[i].events, events);
        EXPECT_EQ(steps[i].delivered, recorder.count(0));
    }
    std::string sdp;
    ASSERT_TRUE(recorder.last(2, sdp));
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:96 H264/90000")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("sprop-parameter-sets=Z0LAHpWg,aM48gA==")) << sdp;
    source->release();
}

// An "Encode" change stops an encoder after the source let go of it; a frame
// it gives meanwhile (audio of a slot without an encoder, video after video
// was turned off) is dropped: it neither fails the description being rebuilt
// (here after a resolution switch) nor stops what the source still serves.
TEST_F(LocalLiveSource, AFrameOfAStoppedEncoderLeavesTheStreamAsItWas)
{
    CSourceRecorder recorder;
    auto* source = new CVideoSource(recorder.events(), recorder.frames());
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioAac);
    builder.setAudioFormat(1, StreamSvr::vxavRate48000);
    builder.setAudioChannel(1, 0);
    uint32_t offset = 0;
    std::string audio(builder.expand_len(4, offset), '\0');
    builder.build(reinterpret_cast<uint8_t*>(&audio[0]));
    source->on_video_proc(0, h264Frame('I', 320, 240, false));
    source->on_video_proc(0, h264Frame('P', 640, 240, true));
    for (int slot : { 0, 1 }) {
        source->on_audio_proc(slot, TestHost::CClipReplay::piece(audio, 0, audio.size(), 'A', false));
    }
    source->on_video_proc(0, h264Frame('I', 640, 240, true));
    source->on_video_proc(0, h264Frame('P', 640, 240, false));
    std::vector<int> events;
    for (const auto& event : recorder.eventList()) {
        events.push_back(event.first);
    }
    EXPECT_EQ((std::vector<int> { 0, 12, 14, 2 }), events);
    EXPECT_EQ(3u, recorder.count(0));
    EXPECT_EQ(0u, recorder.count(1));
    source->release();
}

// Debug copies of a served stream: a new file of the owner only, never
// written through a link or into a file someone left where the file goes.
TEST_F(LocalLiveSource, DebugCopiesAreTheOwnersAndFollowNoLink)
{
    CSourceRecorder recorder;
    Orvik::Test::CTempDir dir("livedump");
    std::string folder = dir.path("dumps");
    ASSERT_TRUE(CStreamSource::SetWriteConfig("cam/realmonitor?channel=1&subtype=0", folder.c_str()));
    CStreamSource::SetWriteOption(1);
    auto* source = new CVideoSource(recorder.events(), recorder.frames());
    Stream::CMediaFrame key = h264Frame('I', 320, 240, false);
    source->on_video_proc(0, key);
    source->on_video_proc(0, h264Frame('P', 320, 240, false));
    char name[128];
    snprintf(name, sizeof(name), "/realmonitor_1_0_%p.vav", static_cast<void*>(source));
    std::string path = folder + name;
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info)) << path;
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(static_cast<off_t>(key.size() + h264Frame('P', 320, 240, false).size()), info.st_size);
    CStreamSource::SetWriteOption(0);
    source->on_video_proc(0, key);
    source->release();

    // The same name taken by a link to a file of someone else, or by a file
    // left there (readable by all): neither is written nor made ours.
    std::string victim = dir.path("victim");
    Orvik::Test::writeFile(victim, "untouched");
    for (bool link : { true, false }) {
        SCOPED_TRACE(link ? "a link" : "a file left there");
        auto* taken = new CVideoSource(recorder.events(), recorder.frames());
        snprintf(name, sizeof(name), "/realmonitor_1_0_%p.vav", static_cast<void*>(taken));
        std::string where = folder + name;
        // The new source may sit where the last one did.
        unlink(where.c_str());
        if (link) {
            ASSERT_EQ(0, symlink(victim.c_str(), where.c_str()));
        } else {
            Orvik::Test::writeFile(where, "left");
            ASSERT_EQ(0, chmod(where.c_str(), 0644));
        }
        CStreamSource::SetWriteOption(1);
        {
            Orvik::Test::CStreamLogCapture log;
            taken->on_video_proc(0, key);
            EXPECT_TRUE(log.contains("creat debug file error")) << log.text();
        }
        EXPECT_EQ("untouched", Orvik::Test::readFile(victim));
        if (!link) {
            EXPECT_EQ("left", Orvik::Test::readFile(where));
            ASSERT_EQ(0, stat(where.c_str(), &info));
            EXPECT_EQ(0644u, info.st_mode & 0777);
        }
        CStreamSource::SetWriteOption(0);
        taken->release();
        unlink(where.c_str());
    }
    CStreamSource::SetWriteConfig(nullptr, nullptr);
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
