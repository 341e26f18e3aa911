// The interleaved channel against real peers: an RTSP session with the
// GStreamer server, its replies and packets checked against tshark's view of
// the wire; and frames with commands sent to a slow python reader, whose
// bytes and tshark's RTSP dissector show that no command lands inside a
// packet, and a reader that stops, which ends in the stall error.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/Transport.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportStrategy.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;
using TransportTest::CRecorder;
using TransportTest::CRtspRequester;
using TransportTest::connectTo;
using TransportTest::header;
using TransportTest::textFrame;

namespace {

// Counts received packets per channel and keeps the replies; any thread.
class CSessionRecorder : public CRecorder {
public:
    void onMedia(int channel, CMediaFrame&)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_packets[channel];
    }
    std::map<int, int> packets() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_packets;
    }

private:
    mutable std::mutex m_lock;
    std::map<int, int> m_packets;
};

class TransportPeers : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { NetTest::startReactor(); }
};

} // namespace

// Parameter: the separator's copying mode (0) or user-buffer mode (1).
TEST_P(TransportPeers, AnRtspSessionWithTheGStreamerServer)
{
    Rig::ServerOptions options;
    options.clip = Rig::h264AacClip();
    options.transports = "tcp";
    auto server = std::make_unique<Rig::CRtspServer>(options);
    ASSERT_TRUE(server->start()) << server->errors();
    Rig::CLoopbackCapture capture(server->port());
    ASSERT_TRUE(capture.start());

    CTransportChannelInterleave* channel = createTransportChannelInterleave();
    CSessionRecorder recorder;
    CRtspRequester session(channel, recorder);
    Memory::TSharedPtr<NetFramework::CSock> sock = connectTo(server->port());
    ASSERT_TRUE(sock);
    ASSERT_EQ(channel->setInterleaveChannelSock(sock, true), 0);
    ASSERT_EQ(channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(
                  &CRecorder::onCommand, static_cast<CRecorder*>(&recorder))),
        0);
    int mode = GetParam();
    ASSERT_EQ(channel->setOption("TransportRtpPacketOptimizing", &mode, sizeof(mode)), 0);
    ASSERT_EQ(channel->setStreamSeparator(new CRtspSeparator, true), 0);
    ASSERT_EQ(channel->setExceptionCallback(CTransportChannelInterleave::ExceptionCallback(
                  &CRecorder::onException, static_cast<CRecorder*>(&recorder))),
        0);
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CSessionRecorder::onMedia, &recorder)), 0);
    channel->addInterleaveChannel(0);
    channel->addInterleaveChannel(1);

    const std::string& url = server->url();
    EXPECT_NE(session.request("OPTIONS", url).find("RTSP/1.0 200"), std::string::npos);
    std::string description = session.request("DESCRIBE", url, "Accept: application/sdp\r\n");
    ASSERT_NE(description.find("RTSP/1.0 200"), std::string::npos);
    std::smatch control;
    ASSERT_TRUE(std::regex_search(description, control, std::regex("a=control:(stream=0|\\S*stream=0)")));
    std::string track = control[1].str().rfind("rtsp://", 0) == 0 ? control[1].str() : url + "/" + control[1].str();
    EXPECT_NE(session.request("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("200"),
        std::string::npos);
    EXPECT_NE(session.request("PLAY", url, "Range: npt=0-\r\n").find("200"), std::string::npos);
    // RTCP comes a few seconds into the session (or with the clip's end).
    ASSERT_TRUE(eventually([&] { return recorder.packets()[0] > 50 && recorder.packets()[1] > 0; }));
    EXPECT_NE(session.request("TEARDOWN", url).find("200"), std::string::npos);
    capture.finish();
    // The server going away is the connection's end: reported once.
    server.reset();
    ASSERT_TRUE(eventually([&] { return recorder.exceptions().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.exceptions().size(), 1u);

    Rig::CLoopbackCapture::Counts counts = capture.serverCounts();
    std::vector<CRecorder::Call> replies = recorder.calls();
    EXPECT_EQ(static_cast<int>(replies.size()), counts.messages);
    std::string wire = capture.serverBytes();
    for (const CRecorder::Call& reply : replies) {
        EXPECT_EQ(reply.channel, -1);
        EXPECT_NE(wire.find(reply.bytes), std::string::npos) << reply.bytes;
    }
    std::map<int, int> packets = recorder.packets();
    EXPECT_GT(counts.packets[0], 50);
    EXPECT_GT(counts.packets[1], 0);
    EXPECT_EQ(packets[0], counts.packets[0]);
    EXPECT_EQ(packets[1], counts.packets[1]);
    channel->destroy();
}

INSTANTIATE_TEST_SUITE_P(SeparatorModes, TransportPeers, ::testing::Values(0, 1));

namespace {

// The slow reader of the rig on a free port, with its bytes in a file once
// the connection ends. It takes one connection only, so a capture of its
// port starts before it does.
class CSlowReader {
public:
    // piece bytes per read, pauseS seconds after each.
    explicit CSlowReader(int stopAfter = -1, int piece = 2048, double pauseS = 0.002)
        : m_port(Rig::freePort())
        , m_stopAfter(stopAfter)
        , m_piece(piece)
        , m_pause(pauseS)
    {
    }
    bool start()
    {
        m_process = std::make_unique<Rig::CChildProcess>(
            std::vector<std::string> { "/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/slow_reader.py", "--port",
                std::to_string(m_port), "--out", m_dir.path("bytes"), "--stop-after", std::to_string(m_stopAfter),
                "--piece", std::to_string(m_piece), "--pause", std::to_string(m_pause) },
            m_dir.path("out"), m_dir.path("err"));
        return m_process->started()
            && eventually([this] { return Test::readFile(m_dir.path("out")).find("ready") != std::string::npos; });
    }
    int port() const { return m_port; }
    std::string bytes() const
    {
        eventually([this] { return Test::fileSize(m_dir.path("bytes")) >= 0; });
        return Test::readFile(m_dir.path("bytes"));
    }

private:
    Test::CTempDir m_dir { "slowreader" };
    int m_port;
    int m_stopAfter;
    int m_piece;
    double m_pause;
    std::unique_ptr<Rig::CChildProcess> m_process;
};

// A frame: the 4-byte interleave header as its prefix, body bytes that
// carry the frame's number.
CMediaFrame packet(int channel, int number, size_t size)
{
    CMediaFrame frame = textFrame(std::string(size, static_cast<char>('a' + number % 26)));
    Stream::CMediaFrame prefix(4);
    prefix.resize(4);
    uint8_t* h = prefix.getBuffer();
    h[0] = '$';
    h[1] = static_cast<uint8_t>(channel);
    h[2] = static_cast<uint8_t>(size >> 8);
    h[3] = static_cast<uint8_t>(size);
    frame.setPrefixPacket(prefix);
    return frame;
}

std::atomic<uint64_t> stallNow { 1000 };
// Each reading is one second after the previous one.
uint64_t steppingClock() { return stallNow += 1000; }

CTransportChannelInterleave* channelTo(int port)
{
    CTransportChannelInterleave* channel = createTransportChannelInterleave();
    Memory::TSharedPtr<NetFramework::CSock> sock = connectTo(port);
    if (channel == nullptr || !sock || channel->setInterleaveChannelSock(sock, true) != 0) {
        return channel;
    }
    int small = 4096;
    channel->setOption("TransportOptSndBuffer", &small, sizeof(small));
    channel->addInterleaveChannel(0);
    channel->addInterleaveChannel(2);
    return channel;
}

} // namespace

TEST(TransportSlowPeer, FramesAndCommandsFromTwoThreadsArriveWholeAndApart)
{
    NetTest::startReactor();
    CSlowReader reader;
    Rig::CLoopbackCapture capture(reader.port());
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(reader.start());
    CTransportChannelInterleave* channel = channelTo(reader.port());
    ASSERT_NE(channel, nullptr);
    const int frames = 200;
    const int commands = 60;
    std::thread media([&] {
        for (int i = 0; i < frames; ++i) {
            CMediaFrame frame = packet(i % 2 == 0 ? 0 : 2, i, 500 + (i * 97) % 3000);
            EXPECT_EQ(channel->sendMedia(frame, i % 2 == 0 ? 0 : 2, 1), 0);
        }
    });
    for (int i = 0; i < commands; ++i) {
        std::string text
            = "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n\r\n";
        CMediaFrame frame = textFrame(text);
        EXPECT_EQ(channel->sendCommand(frame), static_cast<int>(text.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    media.join();
    // The last command has no send after it: it goes out by itself.
    CMediaFrame last = textFrame("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 999\r\n\r\n");
    channel->sendCommand(last);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    channel->destroy();
    std::string bytes = reader.bytes();
    capture.finish();

    // Walk the stream: every record is a whole packet or a whole command.
    int seenFrames = 0;
    int seenCommands = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes[at] == '$') {
            ASSERT_LE(at + 4, bytes.size());
            size_t length = static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
            ASSERT_LE(at + 4 + length, bytes.size());
            std::string body = bytes.substr(at + 4, length);
            EXPECT_EQ(body, std::string(length, static_cast<char>('a' + seenFrames % 26))) << "frame " << seenFrames;
            ++seenFrames;
            at += 4 + length;
        } else {
            size_t end = bytes.find("\r\n\r\n", at);
            ASSERT_NE(end, std::string::npos);
            std::string text = bytes.substr(at, end + 4 - at);
            ASSERT_EQ(text.rfind("GET_PARAMETER ", 0), 0u) << text.substr(0, 40);
            ++seenCommands;
            at = end + 4;
        }
    }
    EXPECT_EQ(seenFrames, frames);
    EXPECT_EQ(seenCommands, commands + 1);
    EXPECT_EQ(capture.malformed(), 0);
    Rig::CLoopbackCapture::Counts counts = capture.clientCounts();
    // The dissector loses some requests and packets after a full TCP window,
    // so its counts only bound what went out; the walk above counted it all.
    EXPECT_LE(counts.messages, commands + 1);
    EXPECT_LE(counts.packets[0] + counts.packets[2], frames);
}

TEST(TransportSlowPeer, AReaderThatStopsEndsInTheStallError)
{
    NetTest::startReactor();
    CSlowReader reader(100000);
    ASSERT_TRUE(reader.start());
    CTransportChannelInterleave* channel = channelTo(reader.port());
    ASSERT_NE(channel, nullptr);
    CTransportTcp::setClock(CTransportTcp::ClockProc(&steppingClock));
    CStreamLogCapture log;
    int result = 0;
    for (int i = 0; i < 10000 && result == 0; ++i) {
        CMediaFrame frame = packet(0, i, 3000);
        result = channel->sendMedia(frame, 0, 1);
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.contains("send data time out error"));
    CTransportTcp::setClock(CTransportTcp::ClockProc());
    channel->destroy();
}

namespace {

// The RTP packets of each interleave channel in a stream of records; a
// record cut short by the end is left out.
std::map<int, std::vector<std::string>> packetsByChannel(const std::string& bytes)
{
    std::map<int, std::vector<std::string>> packets;
    size_t at = 0;
    while (at + 4 <= bytes.size() && bytes[at] == '$') {
        size_t length = static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
        if (at + 4 + length > bytes.size()) {
            break;
        }
        packets[static_cast<uint8_t>(bytes[at + 1])].push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return packets;
}

uint16_t sequenceOf(const std::string& packet)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(packet[2]) << 8 | static_cast<uint8_t>(packet[3]));
}

} // namespace

// Ten seconds of H.264 (key frames level 1, the others 10) and AAC (-11) as
// interleaved RTP through strategy 1 to a reader that takes half the rate:
// video frames are dropped whole, audio is not, and ffmpeg decodes what
// arrived without a word at its error level.
TEST(TransportSlowPeer, AReaderAtHalfTheRateGetsWholeAudioAndDecodableVideo)
{
    NetTest::startReactor();
    TransportTest::CAdaptiveSenderThreads threads;
    std::string videoClip
        = Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 10 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "h264");
    std::string audioClip = Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:a aac -b:a 32k", "aac");
    std::vector<MpegTest::SourceFrame> audioFrames = MpegTest::sourceFrames(audioClip, 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(audioFrames.empty());
    std::vector<MpegTest::SourceFrame> frames
        = MpegTest::interleave(MpegTest::sourceFrames(videoClip, 40, false), audioFrames);
    ASSERT_GT(frames.size(), 500u);
    CStreamParserPtr videoEncoder = RtpTest::rtpEncoder(encodeTypeH264, 96, 0x5EED, 90000, 0);
    CStreamParserPtr audioEncoder = RtpTest::rtpEncoder(encodeTypeAac, 97, 0xA0D10, 48000, 2);
    std::vector<CMediaFrame> packets;
    size_t total = 0;
    size_t audioPackets = 0;
    std::string firstAudio;
    for (const MpegTest::SourceFrame& source : frames) {
        bool audio = source.type == 'A';
        CMediaFrame frame(source.bytes.size(), CMediaFrame::memoryPacket);
        frame.resize(source.bytes.size());
        std::memcpy(frame.getBuffer(), source.bytes.data(), source.bytes.size());
        frame.setType(source.type);
        frame.setTimestamp(static_cast<int64_t>(source.timeMs));
        CStreamParser* encoder = audio ? audioEncoder.get() : videoEncoder.get();
        ASSERT_EQ(encoder->Input(frame), CStreamParser::inputOutputReady);
        CMediaFrame out = encoder->Output();
        out.setLevel(audio ? -11 : source.type == 'I' ? 1 : 10);
        out.setTimestamp(static_cast<int64_t>(source.timeMs));
        total += out.size();
        if (audio) {
            std::vector<std::string> sent
                = packetsByChannel(std::string(reinterpret_cast<const char*>(out.getBuffer()), out.size()))[2];
            audioPackets += sent.size();
            if (firstAudio.empty() && !sent.empty()) {
                firstAudio = sent.front();
            }
        }
        packets.push_back(out);
    }
    // Half the mean rate, in pieces of 1 KiB.
    double bytesPerSecond = static_cast<double>(total) / 10;
    CSlowReader reader(-1, 1024, 1024 / (bytesPerSecond / 2));
    ASSERT_TRUE(reader.start());
    CTransportChannelInterleave* channel = channelTo(reader.port());
    ASSERT_NE(channel, nullptr);
    auto* strategy = new CTransportStrategy;
    ASSERT_EQ(strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlNone), 0);
    StreamSendStrategyConfig config;
    ASSERT_EQ(strategy->setTransStrategy(config), 0);
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    auto start = std::chrono::steady_clock::now();
    for (CMediaFrame& out : packets) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(out.getTimestamp()));
        int channelId = out.getLevel() == -11 ? 2 : 0;
        channel->sendMedia(out, channelId, 1);
    }
    // What is queued now has a reader that keeps up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    channel->destroy();
    std::map<int, std::vector<std::string>> received = packetsByChannel(reader.bytes());

    // Audio from its first packet on without a gap; what is missing is the
    // tail still queued when the channel closed.
    const std::vector<std::string>& audio = received[2];
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front(), firstAudio);
    for (size_t i = 1; i < audio.size(); ++i) {
        ASSERT_EQ(sequenceOf(audio[i]), static_cast<uint16_t>(sequenceOf(audio[i - 1]) + 1)) << i;
    }
    EXPECT_GE(audio.size() * 10, audioPackets * 9) << audio.size() << " of " << audioPackets;
    const std::vector<std::string>& video = received[0];
    size_t gaps = 0;
    for (size_t i = 1; i < video.size(); ++i) {
        gaps += sequenceOf(video[i]) != static_cast<uint16_t>(sequenceOf(video[i - 1]) + 1) ? 1 : 0;
    }
    EXPECT_GT(gaps, 0u) << "no video frame was dropped";

    const struct {
        RtpTest::SdpMedia media;
        const std::vector<std::string>& packets;
        uint32_t ssrc;
    } streams[] = {
        {{"video", 0, 96, "H264/90000", "packetization-mode=1"}, video, 0x5EED},
        {{"audio", 0, 97, "MPEG4-GENERIC/48000/1", RtpTest::aacHbrFmtp + RtpTest::aacConfigOf(audioFrames[0].bytes)}, audio,
         0xA0D10},
    };
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.media.media);
        RtpTest::CFfmpegRtpReceiver ffmpeg({stream.media}, "framemd5");
        ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();
        RtpTest::sendRtp(ffmpeg.port(0), stream.packets, stream.ssrc);
        std::string decoded = ffmpeg.decoded();
        // The replay ends with ffmpeg's read time-out; nothing else may show.
        std::string errors = ffmpeg.errors();
        std::string end = ": Connection timed out\n";
        if (errors.size() >= end.size() && errors.compare(errors.size() - end.size(), end.size(), end) == 0) {
            errors.erase(errors.rfind('\n', errors.size() - end.size()) + 1);
        }
        EXPECT_EQ(errors, "");
        EXPECT_GT(RtpTest::md5Column(decoded, 0).size(), 0u);
    }
}
