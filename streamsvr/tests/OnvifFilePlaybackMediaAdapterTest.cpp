// The ONVIF file-playback adapter: private frames in, interleaved RTP out
// whose replay header extension carries the frame's absolute NTP time, the
// C, E and D flags and the PLAY CSeq; the clip's frames read back by a
// python reader of the extensions and decoded by ffmpeg.
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Infra3/Time.h"
#include "base/tests/TempDir.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using FrameTest::bytesOf;
using FrameTest::frameOf;
const int64_t ntpEpoch = 2208988800LL;
// Some whole second of 2023.
const double someTime = 1700000000.0;
const int gmtPlus8 = 13;
// The servers make the adapter for a token playback through the factory.
const char* const playbackUrl = "rtsp://cam/cam/playback?token=7";

uint32_t word32(const uint8_t* at) { return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3]; }

// A private frame of the type around the payload (an H.264 slice by default).
CMediaFrame privateFrame(int type, double time, const std::string& payload = std::string("\0\0\0\1\x65\x88\x84\x21", 8))
{
    CVxavFrameBuilder builder;
    builder.setFrameType(static_cast<uint8_t>(type));
    builder.setEncodeType(type == 'A' ? uint8_t { vxavAudioG711A } : uint8_t { vxavVideoH264 });
    uint32_t offset = 0;
    std::string bytes(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    bytes.replace(offset, payload.size(), payload);
    builder.build(reinterpret_cast<uint8_t*>(&bytes[0]));
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    frame.setTime(time);
    frame.setTimestamp(static_cast<int64_t>((time - someTime) * 1000));
    return frame;
}

// The replay extension of the first packet of an output.
struct Replay {
    uint32_t seconds;
    uint32_t fraction;
    int c;
    int e;
    int d;
    int cseq;
};

Replay replayOf(const CMediaFrame& out)
{
    const uint8_t* extension = out.getBuffer() + 4 + 12;
    EXPECT_EQ(0xABAC0003u, word32(extension));
    return { word32(extension + 4), word32(extension + 8), extension[12] >> 7 & 1, extension[12] >> 6 & 1,
        extension[12] >> 5 & 1, extension[13] };
}

// Video H.264 on track 0, audio A-law on track 1.
std::string twoTracks()
{
    return RtpTest::sdpOf(
        { { "video", 0, 96, "H264/90000", "packetization-mode=1" }, { "audio", 0, 8, "PCMA/8000", "" } });
}

class OnvifPlayback : public ::testing::Test {
protected:
    ~OnvifPlayback() override { adapter->destroy(); }

    int play(int cseq, int end, int zone = gmtPlus8, const std::string& sdp = twoTracks())
    {
        COnvifFilePlaybackMediaAdapterParameter parameter(SdpInfo(sdp.c_str()), cseq, end, zone);
        return adapter->setParameter(&parameter);
    }
    CMediaFrame convert(int track, const CMediaFrame& frame)
    {
        CMediaFrame in = frame;
        EXPECT_EQ(1, adapter->inputData(track, in));
        CMediaFrame out;
        EXPECT_EQ(1, adapter->getOutput(track, out));
        return out;
    }
    Replay feed(int track, int type, double time) { return replayOf(convert(track, privateFrame(type, time))); }

    IMediaAdapter* adapter = IMediaAdapter::create(playbackUrl);
};

TEST(OnvifPlaybackTime, NtpFractionIsTheLeadingBitsOfTheFraction)
{
    const struct {
        double time;
        uint32_t fraction;
    } cases[] = { { 0.5, 1u << 31 }, { 0.25, 1u << 30 }, { 3.75, 3u << 30 }, { -2.5, 1u << 31 }, { 7.0, 0 },
        { 1.0 / 3, 0x55555555u }, { NAN, 0 } };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fraction, doubleToNtpFraction(c.time)) << c.time;
    }
}

TEST_F(OnvifPlayback, NtpSecondsAreTheFrameTimeInTheTimeZoneRow)
{
    const struct {
        int zone;
        int64_t offset;
    } cases[] = { { 13, 28800 }, { -1, 28800 }, { 0, 0 }, { 9, 20700 }, { 20, -3600 }, { 32, -43200 }, { 33, 28800 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ASSERT_EQ(0, play(300, -1, c.zone));
        Replay replay = feed(0, 'P', someTime + 0.5);
        EXPECT_EQ(static_cast<uint32_t>(static_cast<int64_t>(someTime) + ntpEpoch - c.offset), replay.seconds);
        EXPECT_EQ(1u << 31, replay.fraction);
    }
}

// C on key frames; D after a gap of more than a second, video and audio
// measured apart; an auxiliary frame keeps its track's D.
TEST_F(OnvifPlayback, CleanPointsAndDiscontinuitiesByGap)
{
    ASSERT_EQ(0, play(300, -1));
    const struct {
        int track;
        int type;
        double after;
        int c;
        int d;
    } steps[] = {
        { 0, 'I', 0.0, 1, 1 },  // the first video frame: the previous time is 0
        { 0, 'P', 0.9, 0, 0 },
        { 0, 'P', 2.4, 0, 1 },  // 1.5 s after the previous one
        { 0, 'M', 2.41, 0, 1 }, // auxiliary: D as before
        { 1, 'A', 2.42, 0, 1 }, // the first audio frame
        { 1, 'A', 3.3, 0, 0 },
        { 0, 'J', 2.8, 1, 0 },
        { 0, 'M', 2.81, 0, 0 },
        { 0, 1, 5.0, 1, 1 },
        { 0, 2, 5.04, 0, 0 },
        { 1, 'A', 3.35, 0, 0 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.after);
        Replay replay = feed(step.track, step.type, someTime + step.after);
        EXPECT_EQ(step.c, replay.c);
        EXPECT_EQ(step.d, replay.d);
        EXPECT_EQ(0, replay.e);
        EXPECT_EQ(300 & 0xFF, replay.cseq);
    }
}

// The times compared for D print while the log printer's file filter names
// the adapter's source, and only then.
TEST_F(OnvifPlayback, FrameTimesPrintWhileTheFileFilterNamesTheAdapter)
{
    ASSERT_EQ(0, play(300, -1));
    const std::string video = "indata.getUtc():[";
    CStreamLogPrinter* printer = CStreamLogPrinter::instance();
    for (const char* other : { "", "MediaAdapter.cpp" }) {
        printer->setFileFilter(other);
        Orvik::Test::CStreamLogCapture log;
        feed(0, 'I', someTime);
        EXPECT_FALSE(log.contains(video)) << other << ": " << log.text();
    }
    printer->setFileFilter("streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.cpp");
    Orvik::Test::CStreamLogCapture log;
    feed(0, 'P', someTime + 2);
    feed(1, 'A', someTime + 3);
    printer->setFileFilter(nullptr);
    char now[64] = {};
    char before[64] = {};
    Infra::CTime(static_cast<uint64_t>(someTime + 2)).format(now, "yyyy-MM-dd HH:mm:ss");
    Infra::CTime(static_cast<uint64_t>(someTime)).format(before, "yyyy-MM-dd HH:mm:ss");
    const std::string text = log.text();
    size_t at = text.find(video + now + "] - m_preframe_video_utctime is [" + before + "] \n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.compare(text.rfind("]|", at), 7, "]|INFO "), 0) << text;
    EXPECT_TRUE(log.contains("] - m_preframe_audio_utctime is [")) << text;
}

// A new PLAY gives D to the first frame of every track and its CSeq's low
// byte; the end parameter sets E until a parameter with 0 clears it.
TEST_F(OnvifPlayback, NewPlayAndEndOfFile)
{
    ASSERT_EQ(0, play(300, -1));
    const struct {
        int cseq; // a new parameter before the frame unless 0
        int end;
        int track;
        int type;
        int d;
        int e;
        int byte;
    } steps[] = {
        { 0, 0, 0, 'I', 1, 0, 44 },
        { 0, 0, 1, 'A', 1, 0, 44 },
        { 0, 0, 0, 'P', 0, 0, 44 },
        { 301, -1, 0, 'P', 1, 0, 45 },
        { 0, 0, 1, 'A', 1, 0, 45 },
        { 0, 0, 0, 'P', 0, 0, 45 },
        { 301, 1, 0, 'P', 0, 1, 45 },
        { 0, 0, 1, 'A', 0, 1, 45 },
        { 301, -1, 0, 'P', 0, 1, 45 },
        { 301, 0, 0, 'P', 0, 0, 45 },
    };
    double time = someTime;
    for (const auto& step : steps) {
        SCOPED_TRACE(&step - steps);
        if (step.cseq != 0) {
            ASSERT_EQ(0, play(step.cseq, step.end));
        }
        time += 0.04;
        Replay replay = feed(step.track, step.type, time);
        EXPECT_EQ(step.d, replay.d);
        EXPECT_EQ(step.e, replay.e);
        EXPECT_EQ(step.byte, replay.cseq);
    }
}

TEST_F(OnvifPlayback, OtherBytesPassAndEachOutputComesOnce)
{
    ASSERT_EQ(0, play(300, -1));
    std::string bye = RtpTest::rtcpBye(0x5EED);
    CMediaFrame rtcp(bye.size(), CMediaFrame::memoryPacket);
    memcpy(rtcp.getBuffer(), bye.data(), bye.size());
    EXPECT_EQ(bye, bytesOf(convert(1, rtcp)));
    CMediaFrame out;
    EXPECT_EQ(-1, adapter->getOutput(1, out));
    convert(0, privateFrame('I', someTime));
    EXPECT_EQ(-1, adapter->getOutput(0, out));
    CMediaFrame frame = privateFrame('P', someTime);
    for (int index : { -1, 8 }) {
        EXPECT_EQ(-1, adapter->inputData(index, frame));
        EXPECT_EQ(-1, adapter->getOutput(index, out));
    }
    CMediaFrame empty;
    EXPECT_EQ(-1, adapter->inputData(0, empty));
}

// Before the first frame the numbers are fixed; afterwards (a new PLAY's
// RTP-Info) reported as the next packet carries them, with the SSRC kept.
TEST_F(OnvifPlayback, TrackInfoFixesThenReportsTheRtpNumbers)
{
    ASSERT_EQ(0, play(300, -1));
    uint16_t sequence = 1000;
    uint32_t timestamp = 5000;
    adapter->getTrackInfo(0, &sequence, &timestamp, 0x5EED);
    CMediaFrame first = convert(0, privateFrame('I', someTime));
    const uint8_t* rtp = first.getBuffer() + 4;
    EXPECT_EQ(1000, rtp[2] << 8 | rtp[3]);
    EXPECT_EQ(5000u, word32(rtp + 4));
    EXPECT_EQ(0x5EEDu, word32(rtp + 8));
    sequence = 0;
    timestamp = 0;
    adapter->getTrackInfo(0, &sequence, &timestamp, 0x1234);
    EXPECT_EQ(1001, sequence);
    EXPECT_EQ(5000u, timestamp);
    CMediaFrame second = convert(0, privateFrame('P', someTime + 0.04));
    rtp = second.getBuffer() + 4;
    EXPECT_EQ(1001, rtp[2] << 8 | rtp[3]);
    EXPECT_EQ(5000u, word32(rtp + 4));
    EXPECT_EQ(0x5EEDu, word32(rtp + 8));
}

TEST_F(OnvifPlayback, ATrackIdOutsideTheEightIsRefusedUntilADescriptionFits)
{
    std::string sdp = twoTracks();
    std::string nine = sdp;
    nine.replace(nine.find("trackID=1"), 9, "trackID=9");
    EXPECT_EQ(-1, play(300, -1, gmtPlus8, nine));
    EXPECT_EQ(-1, play(300, -1, gmtPlus8, ""));
    EXPECT_EQ(-1, adapter->setParameter(nullptr));
    CMediaFrame frame = privateFrame('P', someTime);
    EXPECT_EQ(-1, adapter->inputData(1, frame));
    EXPECT_EQ(0, play(300, -1, gmtPlus8, sdp));
    convert(1, privateFrame('A', someTime));
}

// Guards against a frame packed while a new PLAY's parameters are half
// written: each frame's end flag is the one of the PLAY whose CSeq it carries
// (odd CSeqs end the recording here).
TEST_F(OnvifPlayback, ParametersWhileFramesFlow)
{
    ASSERT_EQ(0, play(300, -1));
    std::atomic<bool> done { false };
    std::thread session([&] {
        for (int cseq = 301; !done; ++cseq) {
            play(cseq, cseq % 2);
        }
    });
    for (int i = 0; i < 500; ++i) {
        Replay replay = feed(i % 2, i % 2 != 0 ? 'A' : 'P', someTime + i);
        EXPECT_EQ(static_cast<uint32_t>(static_cast<int64_t>(someTime) + i + ntpEpoch - 28800), replay.seconds);
        EXPECT_EQ(replay.cseq % 2, replay.e) << replay.cseq;
    }
    done = true;
    session.join();
}

// One packet of the reader's list: channel sequence marker C E D cseq
// seconds fraction.
struct ReadPacket {
    int channel = -1;
    int sequence = 0;
    int marker = 0;
    int c = 0;
    int e = 0;
    int d = 0;
    int cseq = 0;
    uint32_t seconds = 0;
    uint32_t fraction = 0;
};

std::vector<ReadPacket> readReplay(const std::string& path)
{
    std::istringstream lines(
        Orvik::Test::commandOutput("/usr/bin/python3 " STREAMSVR_TESTS_DIR "/onvif_replay_reader.py '" + path + "'"));
    std::vector<ReadPacket> packets;
    std::string line;
    while (std::getline(lines, line)) {
        ReadPacket packet;
        std::istringstream fields(line);
        if (!(fields >> packet.channel >> packet.sequence >> packet.marker >> packet.c >> packet.e >> packet.d
                >> packet.cseq >> packet.seconds >> packet.fraction)) {
            ADD_FAILURE() << line;
            continue;
        }
        packets.push_back(packet);
    }
    return packets;
}

// The RTP packets of one output, without their interleave headers.
std::vector<std::string> packetsOf(const std::string& output)
{
    std::vector<std::string> packets;
    for (size_t at = 0; at + 4 <= output.size();) {
        size_t length = static_cast<uint8_t>(output[at + 2]) << 8 | static_cast<uint8_t>(output[at + 3]);
        packets.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    return packets;
}

// Sends each track's packets to port + 2 x track in the given order, paced
// for ffmpeg's one decoding thread, then each track's BYE to its RTCP port.
void sendTracks(int port, const std::vector<std::pair<int, std::string>>& packets, const uint32_t* ssrcs, int tracks)
{
    int fd = RtpTest::udpSocket(0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& packet : packets) {
        peer.sin_port = htons(static_cast<uint16_t>(port + 2 * packet.first));
        sendto(fd, packet.second.data(), packet.second.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int track = 0; track < tracks; ++track) {
        std::string bye = RtpTest::rtcpBye(ssrcs[track]);
        peer.sin_port = htons(static_cast<uint16_t>(port + 2 * track + 1));
        sendto(fd, bye.data(), bye.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    }
    close(fd);
}

// The clip's H.264 and AAC frames played back: a time gap, a second PLAY and
// the end of the file on the way. Every packet's extension, as the python
// reader reads it, carries its frame's time and flags; ffmpeg decodes the
// payloads to the clip's frames.
TEST(OnvifPlaybackPeers, ReplayExtensionsPacketByPacketAndTheClipsFrames)
{
    std::string videoPath = MpegTest::h264Clip();
    std::string audioPath = MpegTest::aacClip();
    std::vector<MpegTest::SourceFrame> video = MpegTest::sourceFrames(videoPath, 40, false);
    std::vector<MpegTest::SourceFrame> audio = MpegTest::sourceFrames(audioPath, 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    std::vector<RtpTest::SdpMedia> sections = { { "video", 0, 96, "H264/90000", "packetization-mode=1" },
        { "audio", 0, 97, "MPEG4-GENERIC/48000/1", RtpTest::aacHbrFmtp + RtpTest::aacConfigOf(audio[0].bytes) } };
    RtpTest::CFfmpegRtpReceiver ffmpeg(sections, "framemd5");
    ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();

    const uint64_t gapAtMs = 800;
    const uint64_t secondPlayAtMs = 1200;
    const uint64_t endAtMs = 1600;
    const int gmtMinus1 = 20;
    IMediaAdapter* adapter = IMediaAdapter::create(playbackUrl);
    SdpInfo info(RtpTest::sdpOf(sections).c_str());
    COnvifFilePlaybackMediaAdapterParameter first(info, 0x1234, -1, gmtMinus1);
    ASSERT_EQ(0, adapter->setParameter(&first));
    const uint32_t ssrcs[] = { 0x5EED, 0xA0D10 };
    for (int track = 0; track < 2; ++track) {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        adapter->getTrackInfo(track, &sequence, &timestamp, static_cast<int>(ssrcs[track]));
    }

    std::vector<ReadPacket> expected;
    std::vector<std::pair<int, std::string>> packets;
    std::string written;
    double previousTime[2] = { 0, 0 };
    int playSeq = 0x1234;
    bool newPlay[2] = { false, false };
    int end = 0;
    for (const MpegTest::SourceFrame& source : MpegTest::privateFrames(MpegTest::interleave(video, audio))) {
        int track = source.type == 'A' ? 1 : 0;
        if (source.timeMs >= secondPlayAtMs && playSeq == 0x1234) {
            playSeq = 0x2345;
            newPlay[0] = newPlay[1] = true;
            COnvifFilePlaybackMediaAdapterParameter again(info, playSeq, -1, gmtMinus1);
            ASSERT_EQ(0, adapter->setParameter(&again));
        }
        if (source.timeMs >= endAtMs && end == 0) {
            end = 1;
            COnvifFilePlaybackMediaAdapterParameter last(info, playSeq, 1, gmtMinus1);
            ASSERT_EQ(0, adapter->setParameter(&last));
        }
        // The recording jumps 5 s ahead in its own time, not in the RTP clock.
        uint64_t ms = source.timeMs + (source.timeMs >= gapAtMs ? 5000 : 0);
        CMediaFrame frame(source.bytes.size(), CMediaFrame::memoryPacket);
        memcpy(frame.getBuffer(), source.bytes.data(), source.bytes.size());
        frame.setType(source.type);
        frame.setTimestamp(static_cast<int64_t>(source.timeMs));
        frame.setTime(someTime + static_cast<double>(ms / 1000) + (ms % 1000) / 1000.0);
        ASSERT_EQ(1, adapter->inputData(track, frame));
        CMediaFrame out;
        ASSERT_EQ(1, adapter->getOutput(track, out));
        std::string bytes = bytesOf(out);
        written += bytes;
        double time = someTime + ms / 1000.0;
        ReadPacket model;
        model.channel = 2 * track;
        model.c = source.type == 'I';
        model.d = std::fabs(time - previousTime[track]) > 1.0 || newPlay[track];
        model.e = end;
        model.cseq = playSeq & 0xFF;
        model.seconds = static_cast<uint32_t>(static_cast<int64_t>(someTime) + ms / 1000 + ntpEpoch + 3600);
        model.fraction = static_cast<uint32_t>((ms % 1000) * 4294967.296);
        previousTime[track] = time;
        newPlay[track] = false;
        for (const std::string& packet : packetsOf(bytes)) {
            expected.push_back(model);
            packets.emplace_back(track, packet);
        }
        expected.back().marker = 1;
    }
    adapter->destroy();

    Orvik::Test::CTempDir dir("onvifplayback");
    Orvik::Test::writeFile(dir.path("replay.bin"), written);
    std::vector<ReadPacket> read = readReplay(dir.path("replay.bin"));
    ASSERT_EQ(expected.size(), read.size());
    int sequences[2] = { 0, 0 };
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        const ReadPacket& ours = read[i];
        const ReadPacket& model = expected[i];
        ASSERT_EQ(model.channel, ours.channel);
        // Both markers ends frames; audio frames are one packet each.
        EXPECT_EQ(model.marker, ours.marker);
        EXPECT_EQ(model.c, ours.c);
        EXPECT_EQ(model.d, ours.d);
        EXPECT_EQ(model.e, ours.e);
        EXPECT_EQ(model.cseq, ours.cseq);
        EXPECT_EQ(model.seconds, ours.seconds);
        // The frame information keeps whole milliseconds, truncated.
        EXPECT_NEAR(static_cast<double>(model.fraction), static_cast<double>(ours.fraction), 2 * 4294967.296);
        EXPECT_EQ(sequences[model.channel / 2]++, ours.sequence);
    }

    sendTracks(ffmpeg.port(0), packets, ssrcs, 2);
    std::string decoded = ffmpeg.decoded();
    std::vector<std::string> videoMd5s
        = RtpTest::md5Column(Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i " + videoPath + " -f framemd5 -"));
    std::vector<std::string> audioMd5s
        = RtpTest::md5Column(Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i " + audioPath + " -f framemd5 -"));
    ASSERT_EQ(video.size(), videoMd5s.size());
    ASSERT_FALSE(audioMd5s.empty());
    EXPECT_EQ(videoMd5s, RtpTest::md5Column(decoded, 0)) << ffmpeg.errors();
    EXPECT_EQ(audioMd5s, RtpTest::md5Column(decoded, 1)) << ffmpeg.errors();
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
