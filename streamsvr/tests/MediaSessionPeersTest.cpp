// The receive road against real peers: the GStreamer RTSP server, RTSP
// requests written by the test on the interleaved channel, the media session
// turning the packets into VXAV frames; ffmpeg reading the same mount is the
// oracle of the frames, tshark of the RTCP the session sent. Then ffmpeg and
// a GStreamer pipeline sending RTP and RTCP over UDP to the session on the
// independent channel, with ffmpeg's reading of the clip as the oracle.
// The program runs in a network namespace of its own: the senders bind the
// ports the test picked free, which no other program can take meanwhile.
#include <poll.h>
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/VxavPayloads.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportChannelIndepent.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::SessionTest::bytesOf;
using Orvik::StreamSvr::SessionTest::CPayloads;
using Orvik::StreamSvr::SessionTest::pictureMd5s;
using Orvik::StreamSvr::SessionTest::CEventRecorder;
using Orvik::Test::commandOutput;
using Orvik::Test::eventually;
using TransportTest::CRecorder;
using TransportTest::CRtspRequester;

namespace {

struct PeerCase {
    const char* name;
    const char* video;
    const char* audio;
    int separatorMode;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

// Four seconds of H.265 test pattern.
std::string h265Clip()
{
    return Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx265 -x265-params log-level=error "
                     "-g 25 -pix_fmt yuv420p -tag:v hvc1",
        "mp4");
}

// H.264 is held packet by packet against ffmpeg's copy. Our H.265 key
// frames carry the stored parameter sets where the server sent none, which
// ffmpeg's copy does not add: there the decoded pictures are held.
bool copiedAsIs(const std::string& codec) { return codec == "h264"; }

std::vector<std::string> oracleMd5s(const std::string& url, const std::string& codec)
{
    return RtpTest::md5Column(commandOutput("ffmpeg -v error -nostdin -rtsp_transport tcp -i " + url + " -map 0:v "
        + (copiedAsIs(codec) ? "-c copy " : "-fps_mode passthrough ") + "-f framemd5 -"));
}

std::vector<std::string> ourMd5s(const std::vector<std::string>& payloads, const std::string& codec)
{
    if (!copiedAsIs(codec)) {
        return pictureMd5s(payloads, "hevc");
    }
    Test::CTempDir dir("md5");
    std::vector<std::string> sums;
    for (const std::string& payload : payloads) {
        Test::writeFile(dir.path("frame"), payload);
        sums.push_back(commandOutput("md5sum " + dir.path("frame")).substr(0, 32));
    }
    return sums;
}

// Size and first NAL header bytes of the frames about index, to tell a
// frame lost, doubled or out of order from one with other bytes.
std::string framesAround(const std::vector<std::string>& frames, size_t index)
{
    std::ostringstream out;
    for (size_t at = index < 3 ? 0 : index - 3; at < frames.size() && at < index + 4; ++at) {
        const std::string& frame = frames[at];
        size_t start = frame.find(std::string("\0\0\1", 3));
        out << " [" << at << "] " << frame.size() << " B";
        if (start != std::string::npos && start + 4 < frame.size()) {
            out << " nal " << std::hex << (static_cast<unsigned>(static_cast<uint8_t>(frame[start + 3])) >> 1)
                << std::dec;
        }
    }
    return out.str();
}

// Sessions made here report every second.
template <class Case> class ReportingEverySecond : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        CMediaSession::setRtcpPeriod(1);
    }
    void TearDown() override { CMediaSession::setRtcpPeriod(5); }
};

class MediaSessionPeers : public ReportingEverySecond<PeerCase> { };

// A receiving media session on the channel that hands its frames, as
// private frames, to the payload collector; null when a step fails.
CMediaSession* receivingSession(CTransportChannel* channel, CEventRecorder& observer, CPayloads& payloads)
{
    CMediaSession* session = CMediaSession::create(&observer);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagReceiver;
    if (session->setTransport(channel, nullptr) != 0 || session->initDataInfo(&info) != 0
        || session->attachDataProc(transformatVX, CMediaSession::DataProc(&CPayloads::onFrame, &payloads)) != 0) {
        CMediaSession::destroy(session);
        return nullptr;
    }
    return session;
}

// A received track of the description, RTP on channel 2 x index and its
// reports on the next.
MediaTrackConfig receivedTrack(int index, const SdpInfo& sdp)
{
    MediaTrackConfig config = {};
    config.mediaIndex = index;
    config.dataDirection = 1;
    config.rtpChannel = 2 * index;
    config.rtcpChannel = 2 * index + 1;
    config.pktType = transformatRtp;
    config.sdpInfo = sdp;
    config.needRtcp = 1;
    return config;
}

// The receiver reports in the capture (tshark's reading with base) that
// filter selects and that name source: RFC 3550 fields of a loss-free
// stream, the highest sequence number never falling. Their count.
int reportsNaming(const std::string& base, const std::string& filter, const std::string& source)
{
    std::string reports = commandOutput(base + "-Y '" + filter
        + " && rtcp.pt==201' -e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr "
          "-e rtcp.ssrc.ext_high 2>/dev/null");
    std::istringstream reportLines(reports);
    std::string line;
    int count = 0;
    unsigned long lastHighest = 0;
    while (std::getline(reportLines, line)) {
        std::istringstream fields(line);
        std::string named, fraction, cumulative, highest;
        fields >> named >> fraction >> cumulative >> highest;
        if (named == source) {
            ++count;
            EXPECT_EQ(fraction, "0") << line;
            EXPECT_EQ(cumulative, "0") << line;
            EXPECT_GE(std::stoul(highest), lastHighest) << line;
            lastHighest = std::stoul(highest);
        }
    }
    return count;
}

// A media session receiving a mount of the server, with RTSP written here
// on a TCP connection: DESCRIBE, a SETUP per track, PLAY. Over TCP the media
// comes interleaved on channels 2 x index and the next; over UDP on port
// pairs of the independent channel, whose reports go to the server's RTCP
// port. finish stops the media, tears the server's session down and frees
// channels and session.
class CServerPlay {
public:
    // False when a step fails; needRtcp 0: the session sends no reports.
    bool start(const Rig::CRtspServer& server, bool udp, int separatorMode, int tracks, int needRtcp = 1)
    {
        m_url = server.url();
        m_rtspChannel = createTransportChannelInterleave();
        m_rtsp.reset(new CRtspRequester(m_rtspChannel, m_replies));
        int mode = separatorMode;
        if (m_rtspChannel->setInterleaveChannelSock(TransportTest::connectTo(server.port()), true) != 0
            || m_rtspChannel->setCommandCallback(
                   CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &m_replies))
                != 0
            || m_rtspChannel->setOption("TransportRtpPacketOptimizing", &mode, sizeof(mode)) != 0) {
            return false;
        }
        if (udp) {
            m_udpChannel = CTransportChannelIndepent::create(0);
        }
        CTransportChannel* media = udp ? static_cast<CTransportChannel*>(m_udpChannel) : m_rtspChannel;
        m_session = receivingSession(media, m_observer, payloads);
        if (m_session == nullptr || m_rtspChannel->setStreamSeparator(new CRtspSeparator, true) != 0) {
            return false;
        }
        std::string description = m_rtsp->request("DESCRIBE", m_url, "Accept: application/sdp\r\n");
        EXPECT_NE(description.find("RTSP/1.0 200"), std::string::npos) << description;
        SdpInfo sdp(description.substr(description.find("\r\n\r\n") + 4).c_str());
        sdp.mediaSelection = 1;
        int ours = udp ? Rig::freePort(SOCK_DGRAM, 2 * tracks) : 0;
        for (int index = 0; index < tracks; ++index) {
            std::string transport = udp
                ? "RTP/AVP;unicast;client_port=" + std::to_string(ours + 2 * index) + "-"
                    + std::to_string(ours + 2 * index + 1)
                : "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * index) + "-" + std::to_string(2 * index + 1);
            std::string setup = m_rtsp->request(
                "SETUP", m_url + "/stream=" + std::to_string(index), "Transport: " + transport + "\r\n");
            EXPECT_NE(setup.find("RTSP/1.0 200"), std::string::npos) << setup;
            MediaTrackConfig config = receivedTrack(index, sdp);
            config.needRtcp = needRtcp;
            int out[2];
            if (setup.find("RTSP/1.0 200") == std::string::npos || m_session->configMedia(&config, out) != 0) {
                return false;
            }
            if (!udp) {
                m_rtspChannel->addInterleaveChannel(2 * index);
                m_rtspChannel->addInterleaveChannel(2 * index + 1);
                continue;
            }
            std::smatch ports;
            if (!std::regex_search(setup, ports, std::regex("server_port=([0-9]+)-([0-9]+)"))) {
                ADD_FAILURE() << setup;
                return false;
            }
            int rtp = RtpTest::udpSocket(ours + 2 * index);
            int rtcp = RtpTest::udpSocket(ours + 2 * index + 1);
            if (rtp == -1 || rtcp == -1
                || m_udpChannel->addDataChannel(rtp, config.rtpChannel, nullptr, 0, true) != 0
                || m_udpChannel->addDataChannel(rtcp, config.rtcpChannel, "127.0.0.1", std::stoi(ports[2]), true)
                    != 0) {
                return false;
            }
        }
        PlayRequestInfo request = {};
        request.mediaIndex = -1;
        PlayResponseInfo response = {};
        return m_session->playMedia(&request, &response) == 0
            && m_rtsp->request("PLAY", m_url, "Range: npt=0-\r\n").find("RTSP/1.0 200") != std::string::npos;
    }
    void finish()
    {
        if (m_session != nullptr) {
            int all = -1;
            EXPECT_EQ(m_session->stopMedia(&all), 0);
            m_rtsp->request("TEARDOWN", m_url);
        }
        for (CTransportChannel* channel : { static_cast<CTransportChannel*>(m_rtspChannel),
                 static_cast<CTransportChannel*>(m_udpChannel) }) {
            if (channel != nullptr) {
                channel->stop();
            }
        }
        if (m_session != nullptr) {
            CMediaSession::destroy(m_session);
            m_session = nullptr;
        }
        if (m_udpChannel != nullptr) {
            m_udpChannel->destroy();
            m_udpChannel = nullptr;
        }
        if (m_rtspChannel != nullptr) {
            m_rtspChannel->destroy();
            m_rtspChannel = nullptr;
        }
    }
    ~CServerPlay() { finish(); }

    CPayloads payloads;

private:
    std::string m_url;
    CTransportChannelInterleave* m_rtspChannel = nullptr;
    CTransportChannelIndepent* m_udpChannel = nullptr;
    CRecorder m_replies;
    std::unique_ptr<CRtspRequester> m_rtsp;
    CEventRecorder m_observer;
    CMediaSession* m_session = nullptr;
};

} // namespace

TEST_P(MediaSessionPeers, FramesOfTheServerAndReportsOnTheWire)
{
    const PeerCase& c = GetParam();
    Rig::ServerOptions options;
    options.clip = std::string(c.video) == "h265" ? h265Clip() : Rig::h264AacClip();
    options.video = c.video;
    options.audio = c.audio;
    options.transports = "tcp";
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    std::vector<std::string> expected = oracleMd5s(server.url(), c.video);
    ASSERT_GT(expected.size(), 50u);
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    CServerPlay play;
    int tracks = std::string(c.audio) == "none" ? 1 : 2;
    ASSERT_TRUE(play.start(server, false, c.separatorMode, tracks));
    CPayloads& payloads = play.payloads;
    // The whole clip, and reports on the way; a loaded machine may play it
    // out slower than real time.
    EXPECT_TRUE(eventually([&] { return payloads.of(0).size() >= expected.size(); }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    play.finish();
    capture.finish();

    std::vector<std::string> video = payloads.of(0);
    EXPECT_EQ(video.size(), expected.size());
    std::vector<std::string> ours = ourMd5s(video, c.video);
    auto differ = std::mismatch(ours.begin(), ours.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differ.first == ours.end() && differ.second == expected.end())
        << "first different frame: " << (differ.first - ours.begin()) << " of " << ours.size() << " and "
        << expected.size() << "; around it: " << framesAround(video, static_cast<size_t>(differ.first - ours.begin()));
    if (tracks == 2) {
        EXPECT_GT(payloads.of(1).size(), 100u);
    }

    // tshark's view of what the session sent: receiver reports naming the
    // server's video source with RFC 3550 fields, then the goodbye.
    std::string base = "/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(server.port())
        + ",rtsp -T fields -E separator=' ' -E occurrence=f ";
    std::string toServer = "tcp.dstport==" + std::to_string(server.port());
    std::istringstream serverLines(commandOutput(
        base + "-Y 'tcp.srcport==" + std::to_string(server.port()) + " && rtp.p_type==96' -e rtp.ssrc 2>/dev/null"));
    std::string videoSsrc;
    serverLines >> videoSsrc;
    ASSERT_FALSE(videoSsrc.empty());
    EXPECT_GE(reportsNaming(base, toServer, videoSsrc), 2);
    std::string goodbyes = commandOutput(base + "-Y '" + toServer + " && rtcp.pt==203' -e rtcp.sdes.text 2>/dev/null");
    EXPECT_NE(goodbyes.find("End of Stream"), std::string::npos) << goodbyes;
    EXPECT_EQ(capture.malformed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, MediaSessionPeers,
    ::testing::Values(PeerCase { "H264AacCopying", "h264", "aac", 0 },
        PeerCase { "H264AacUserBuffer", "h264", "aac", 1 }, PeerCase { "H265Copying", "h265", "none", 0 },
        PeerCase { "H265UserBuffer", "h265", "none", 1 }),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

namespace {

// The server ends a session that stays silent past its timeout. Media over
// UDP and no request after PLAY: the session's receiver reports, sent from
// the RTCP port of its SETUP to the server's, are all the server hears.
struct KeepAliveCase {
    const char* name;
    int needRtcp;
};

void PrintTo(const KeepAliveCase& c, std::ostream* out) { *out << c.name; }

class MediaSessionKeepAlive : public ReportingEverySecond<KeepAliveCase> { };

} // namespace

TEST_P(MediaSessionKeepAlive, ReportsKeepTheServersSessionPastItsTimeout)
{
    const KeepAliveCase& c = GetParam();
    Rig::ServerOptions options;
    options.clip = Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 12 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
    options.audio = "none";
    options.transports = "udp";
    options.sessionTimeout = 2;
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    size_t frames = std::stoul(commandOutput("ffprobe -v error -select_streams v -count_packets -show_entries "
                                             "stream=nb_read_packets -of csv=p=0 "
        + options.clip));
    ASSERT_EQ(frames, 300u);

    CServerPlay play;
    ASSERT_TRUE(play.start(server, true, 0, 1, c.needRtcp));
    // Until the whole clip came or nothing more came for three seconds.
    size_t received = 0;
    auto since = std::chrono::steady_clock::now();
    while (received < frames && std::chrono::steady_clock::now() - since < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = play.payloads.of(0).size();
        if (now != received) {
            received = now;
            since = std::chrono::steady_clock::now();
        }
    }
    if (c.needRtcp != 0) {
        EXPECT_EQ(received, frames);
    } else {
        // The server's timeout ended the stream on its way.
        EXPECT_LT(received, frames * 3 / 4);
        std::printf("frames before the server's timeout: %zu of %zu\n", received, frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, MediaSessionKeepAlive,
    ::testing::Values(KeepAliveCase { "Sent", 1 }, KeepAliveCase { "None", 0 }),
    [](const ::testing::TestParamInfo<KeepAliveCase>& info) { return std::string(info.param.name); });

namespace {

// A sender of the clip's H.264 and AAC as RTP over UDP: video RTP to ours,
// its RTCP to ours + 1, audio to ours + 2 and + 3. It takes RTCP on theirs
// + 1 and theirs + 3, and ffmpeg sends from theirs to theirs + 3.
struct UdpSenderCase {
    const char* name;
    std::vector<std::string> (*arguments)(const std::string& clip, int ours, int theirs);
    // Audio frames of the clip the sender leaves out at the start (the
    // encoder's delay, as the edit list says); both leave out the last one,
    // which the edit list cuts short.
    int audioSkipped;
};

void PrintTo(const UdpSenderCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> ffmpegUdpSender(const std::string& clip, int ours, int theirs)
{
    std::vector<std::string> argv
        = { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip };
    for (int track = 0; track < 2; ++track) {
        std::string to = "rtp://127.0.0.1:" + std::to_string(ours + 2 * track) + "?localrtpport="
            + std::to_string(theirs + 2 * track) + "&localrtcpport=" + std::to_string(theirs + 2 * track + 1);
        argv.insert(argv.end(), { "-map", track == 0 ? "0:v" : "0:a", "-c", "copy", "-f", "rtp", to });
    }
    return argv;
}

std::vector<std::string> gstreamerUdpSender(const std::string& clip, int ours, int theirs)
{
    std::string pipeline = "rtpbin name=b filesrc location=" + clip
        + " ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay config-interval=-1 pt=96 ! b.send_rtp_sink_0"
          " d.audio_0 ! queue ! aacparse ! rtpmp4gpay pt=97 ! b.send_rtp_sink_1";
    for (int track = 0; track < 2; ++track) {
        std::string pad = std::to_string(track);
        pipeline += " b.send_rtp_src_" + pad + " ! udpsink host=127.0.0.1 port=" + std::to_string(ours + 2 * track)
            + " b.send_rtcp_src_" + pad
            + " ! udpsink host=127.0.0.1 sync=false async=false port=" + std::to_string(ours + 2 * track + 1)
            + " udpsrc address=127.0.0.1 port=" + std::to_string(theirs + 2 * track + 1) + " ! b.recv_rtcp_sink_" + pad;
    }
    std::vector<std::string> argv = { "/usr/bin/gst-launch-1.0", "-q" };
    std::istringstream words(pipeline);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return argv;
}

// ffmpeg's description of the clip as RTP: H.264 as 96, AAC as 97.
std::string rtpDescriptionOf(const std::string& clip)
{
    Test::CTempDir dir("sdp");
    commandOutput("ffmpeg -v error -nostdin -t 0 -i " + clip + " -map 0:v -c copy -f rtp rtp://127.0.0.1:9 -map 0:a "
        + "-c copy -f rtp rtp://127.0.0.1:9 -sdp_file " + dir.path("clip.sdp"));
    return Test::readFile(dir.path("clip.sdp"));
}

// The raw AAC frames behind the ADTS headers.
std::vector<std::string> rawAacFrames(const std::string& adts)
{
    std::vector<std::string> frames = RtpTest::splitAdts(adts);
    for (std::string& frame : frames) {
        frame.erase(0, (frame[1] & 1) != 0 ? 7 : 9);
    }
    return frames;
}

class MediaSessionUdpPeers : public ReportingEverySecond<UdpSenderCase> { };

} // namespace

TEST_P(MediaSessionUdpPeers, FramesOfTheClipAndReportsToTheSendersRtcpPort)
{
    std::string clip = Rig::h264AacClip();
    std::string description = rtpDescriptionOf(clip);
    ASSERT_NE(description.find("m=audio"), std::string::npos) << description;
    std::vector<std::string> expectedPictures = RtpTest::md5Column(
        commandOutput("ffmpeg -v error -nostdin -i " + clip + " -map 0:v -fps_mode passthrough -f framemd5 -"));
    ASSERT_GT(expectedPictures.size(), 50u);
    std::vector<std::string> expectedAudio
        = rawAacFrames(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -map 0:a -c copy -f adts -"));
    ASSERT_GT(expectedAudio.size(), 100u);
    // The sender's ports first: the capture probes the first, which no one reads.
    int theirs = Rig::freePort(SOCK_DGRAM, 8);
    ASSERT_GT(theirs, 0);
    int ours = theirs + 4;
    Rig::CLoopbackCapture capture(theirs, SOCK_DGRAM, 8);
    ASSERT_TRUE(capture.start());

    CTransportChannelIndepent* channel = CTransportChannelIndepent::create(0);
    ASSERT_NE(channel, nullptr);
    CEventRecorder observer;
    CPayloads payloads;
    CMediaSession* session = receivingSession(channel, observer, payloads);
    ASSERT_NE(session, nullptr);
    SdpInfo sdp(description.c_str());
    sdp.mediaSelection = 1;
    for (int index = 0; index < 2; ++index) {
        MediaTrackConfig config = receivedTrack(index, sdp);
        int out[2];
        ASSERT_EQ(session->configMedia(&config, out), 0);
        // RTP on our port, RTCP on the next, where the reports leave for the
        // sender's RTCP port.
        int rtp = RtpTest::udpSocket(ours + 2 * index);
        int rtcp = RtpTest::udpSocket(ours + 2 * index + 1);
        ASSERT_NE(rtp, -1);
        ASSERT_NE(rtcp, -1);
        ASSERT_EQ(channel->addDataChannel(rtp, config.rtpChannel, nullptr, 0, true), 0);
        ASSERT_EQ(channel->addDataChannel(rtcp, config.rtcpChannel, "127.0.0.1", theirs + config.rtcpChannel, true), 0);
    }
    PlayRequestInfo request = {};
    request.mediaIndex = -1;
    PlayResponseInfo response = {};
    ASSERT_EQ(session->playMedia(&request, &response), 0);

    const UdpSenderCase& c = GetParam();
    Orvik::Test::CTempDir dir("udpsender");
    Rig::CChildProcess sender(c.arguments(clip, ours, theirs), dir.path("out"), dir.path("err"));
    ASSERT_TRUE(sender.started());
    std::vector<std::string> sentAudio(expectedAudio.begin() + c.audioSkipped, expectedAudio.end() - 1);
    EXPECT_TRUE(eventually(
        [&] {
            return payloads.of(0).size() >= expectedPictures.size()
                && rawAacFrames(RtpTest::concatenated(payloads.of(1))).size() >= sentAudio.size();
        },
        30000))
        << Orvik::Test::readFile(dir.path("err"));

    // Reports naming the sender's sources reach its RTCP ports, at least two
    // a track.
    std::string base = "/usr/bin/tshark -r " + capture.path() + " -T fields -E separator=' ' -E occurrence=f ";
    for (int port : { ours, ours + 2 }) {
        base += "-d udp.port==" + std::to_string(port) + ",rtp ";
    }
    for (int port : { theirs + 1, theirs + 3 }) {
        base += "-d udp.port==" + std::to_string(port) + ",rtcp ";
    }
    auto sourceTo = [&](int port) {
        std::istringstream lines(
            commandOutput(base + "-Y 'udp.dstport==" + std::to_string(port) + " && rtp' -e rtp.ssrc 2>/dev/null"));
        std::string ssrc;
        lines >> ssrc;
        return ssrc;
    };
    // Receiver reports with a report block that went to port.
    auto reportsTo = [&](int port) {
        std::string lines = commandOutput(base + "-Y 'udp.dstport==" + std::to_string(port)
            + " && rtcp.pt==201 && rtcp.ssrc.identifier' -e frame.number 2>/dev/null");
        return std::count(lines.begin(), lines.end(), '\n');
    };
    EXPECT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return reportsTo(theirs + 1) >= 2 && reportsTo(theirs + 3) >= 2;
        },
        20000));
    // The sender has sent all; once it has ended its RTCP ports refuse the
    // reports, and the kernel fails the next send of our socket with that
    // refusal, which would be the goodbye: the ports are held by readers
    // until a report has reached each.
    sender.stop(SIGTERM);
    std::vector<int> held;
    for (int port : { theirs + 1, theirs + 3 }) {
        held.push_back(RtpTest::udpSocket(port));
        ASSERT_NE(held.back(), -1);
    }
    for (int fd : held) {
        struct pollfd readable = { fd, POLLIN, 0 };
        EXPECT_EQ(poll(&readable, 1, 10000), 1);
    }
    int all = -1;
    ASSERT_EQ(session->stopMedia(&all), 0);
    capture.finish();
    for (int fd : held) {
        close(fd);
    }
    channel->stop();
    CMediaSession::destroy(session);
    channel->destroy();

    EXPECT_EQ(payloads.of(0).size(), expectedPictures.size());
    EXPECT_EQ(pictureMd5s(payloads.of(0), "h264"), expectedPictures);
    std::vector<std::string> audio = rawAacFrames(RtpTest::concatenated(payloads.of(1)));
    EXPECT_EQ(audio.size(), sentAudio.size());
    EXPECT_TRUE(audio == sentAudio);

    for (int track = 0; track < 2; ++track) {
        SCOPED_TRACE(track);
        std::string source = sourceTo(ours + 2 * track);
        ASSERT_FALSE(source.empty());
        std::string toSender = "udp.dstport==" + std::to_string(theirs + 2 * track + 1);
        EXPECT_GE(reportsNaming(base, toSender, source), 2);
        std::string goodbyes
            = commandOutput(base + "-Y '" + toSender + " && rtcp.pt==203' -e rtcp.sdes.text 2>/dev/null");
        EXPECT_NE(goodbyes.find("End of Stream"), std::string::npos) << goodbyes;
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, MediaSessionUdpPeers,
    ::testing::Values(
        UdpSenderCase { "Ffmpeg", ffmpegUdpSender, 0 }, UdpSenderCase { "Gstreamer", gstreamerUdpSender, 1 }),
    [](const ::testing::TestParamInfo<UdpSenderCase>& info) { return std::string(info.param.name); });
