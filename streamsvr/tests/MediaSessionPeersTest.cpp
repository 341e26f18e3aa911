// The receive road against real peers: the GStreamer RTSP server, RTSP
// requests written by the test on the interleaved channel, the media session
// turning the packets into VXAV frames; ffmpeg reading the same mount is the
// oracle of the frames, tshark of the RTCP the session sent.
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/MediaSessionSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportChannel.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::SessionTest::bytesOf;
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

// The payloads of the VXAV frames per media index; any thread.
class CPayloads {
public:
    void onFrame(int mediaIndex, CMediaFrame& frame)
    {
        std::string vxav = bytesOf(frame);
        int length = 0;
        int offset = getVxavPayloadOffset(RtpTest::bytesOf(vxav), static_cast<int>(vxav.size()), length);
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames[mediaIndex].push_back(
            offset > 0 ? vxav.substr(static_cast<size_t>(offset), static_cast<size_t>(length)) : std::string());
    }
    std::vector<std::string> of(int mediaIndex)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames[mediaIndex];
    }

private:
    std::mutex m_lock;
    std::map<int, std::vector<std::string>> m_frames;
};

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
    Test::CTempDir dir("md5");
    if (!copiedAsIs(codec)) {
        Test::writeFile(dir.path("ours.hevc"), RtpTest::concatenated(payloads));
        return RtpTest::md5Column(commandOutput(
            "ffmpeg -v error -nostdin -f hevc -i " + dir.path("ours.hevc") + " -fps_mode passthrough -f framemd5 -"));
    }
    std::vector<std::string> sums;
    for (const std::string& payload : payloads) {
        Test::writeFile(dir.path("frame"), payload);
        sums.push_back(commandOutput("md5sum " + dir.path("frame")).substr(0, 32));
    }
    return sums;
}

class MediaSessionPeers : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        CMediaSession::setRtcpPeriod(1);
    }
    void TearDown() override { CMediaSession::setRtcpPeriod(5); }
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
    const std::string& url = server.url();
    std::vector<std::string> expected = oracleMd5s(url, c.video);
    ASSERT_GT(expected.size(), 50u);
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    CTransportChannelInterleave* channel = createTransportChannelInterleave();
    CRecorder replies;
    CRtspRequester rtsp(channel, replies);
    ASSERT_EQ(channel->setInterleaveChannelSock(TransportTest::connectTo(server.port()), true), 0);
    ASSERT_EQ(
        channel->setCommandCallback(CTransportChannelInterleave::CommandCallback(&CRecorder::onCommand, &replies)), 0);
    int mode = c.separatorMode;
    ASSERT_EQ(channel->setOption("TransportRtpPacketOptimizing", &mode, sizeof(mode)), 0);
    CEventRecorder observer;
    CMediaSession* session = CMediaSession::create(&observer);
    ASSERT_EQ(session->setTransport(channel, nullptr), 0);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagReceiver;
    ASSERT_EQ(session->initDataInfo(&info), 0);
    CPayloads payloads;
    ASSERT_EQ(session->attachDataProc(transformatVX, CMediaSession::DataProc(&CPayloads::onFrame, &payloads)), 0);
    ASSERT_EQ(channel->setStreamSeparator(new CRtspSeparator, true), 0);

    std::string description = rtsp.request("DESCRIBE", url, "Accept: application/sdp\r\n");
    ASSERT_NE(description.find("RTSP/1.0 200"), std::string::npos);
    SdpInfo sdp(description.substr(description.find("\r\n\r\n") + 4).c_str());
    sdp.mediaSelection = 1;
    int tracks = std::string(c.audio) == "none" ? 1 : 2;
    for (int index = 0; index < tracks; ++index) {
        std::string control = "stream=" + std::to_string(index);
        std::string setup = rtsp.request("SETUP", url + "/" + control,
            "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * index) + "-"
                + std::to_string(2 * index + 1) + "\r\n");
        ASSERT_NE(setup.find("RTSP/1.0 200"), std::string::npos) << setup;
        MediaTrackConfig config = {};
        config.mediaIndex = index;
        config.dataDirection = 1;
        config.rtpChannel = 2 * index;
        config.rtcpChannel = 2 * index + 1;
        config.pktType = transformatRtp;
        config.sdpInfo = sdp;
        config.needRtcp = 1;
        int out[2];
        ASSERT_EQ(session->configMedia(&config, out), 0);
        channel->addInterleaveChannel(2 * index);
        channel->addInterleaveChannel(2 * index + 1);
    }
    PlayRequestInfo request = {};
    request.mediaIndex = -1;
    PlayResponseInfo response = {};
    ASSERT_EQ(session->playMedia(&request, &response), 0);
    ASSERT_NE(rtsp.request("PLAY", url, "Range: npt=0-\r\n").find("RTSP/1.0 200"), std::string::npos);
    // The whole clip, and reports on the way.
    EXPECT_TRUE(eventually([&] { return payloads.of(0).size() >= expected.size(); }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int all = -1;
    ASSERT_EQ(session->stopMedia(&all), 0);
    rtsp.request("TEARDOWN", url);
    capture.finish();
    channel->stop();
    CMediaSession::destroy(session);
    channel->destroy();

    std::vector<std::string> video = payloads.of(0);
    EXPECT_EQ(video.size(), expected.size());
    EXPECT_EQ(ourMd5s(video, c.video), expected);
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
    std::string reports = commandOutput(base + "-Y '" + toServer
        + " && rtcp.pt==201' -e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr "
          "-e rtcp.ssrc.ext_high 2>/dev/null");
    std::istringstream reportLines(reports);
    std::string line;
    int videoReports = 0;
    unsigned long lastHighest = 0;
    while (std::getline(reportLines, line)) {
        std::istringstream fields(line);
        std::string source, fraction, cumulative, highest;
        fields >> source >> fraction >> cumulative >> highest;
        if (source == videoSsrc) {
            ++videoReports;
            EXPECT_EQ(fraction, "0") << line;
            EXPECT_EQ(cumulative, "0") << line;
            EXPECT_GE(std::stoul(highest), lastHighest) << line;
            lastHighest = std::stoul(highest);
        }
    }
    EXPECT_GE(videoReports, 2) << reports;
    std::string goodbyes = commandOutput(base + "-Y '" + toServer + " && rtcp.pt==203' -e rtcp.sdes.text 2>/dev/null");
    EXPECT_NE(goodbyes.find("End of Stream"), std::string::npos) << goodbyes;
    EXPECT_EQ(capture.malformed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, MediaSessionPeers,
    ::testing::Values(PeerCase { "H264AacCopying", "h264", "aac", 0 },
        PeerCase { "H264AacUserBuffer", "h264", "aac", 1 }, PeerCase { "H265Copying", "h265", "none", 0 },
        PeerCase { "H265UserBuffer", "h265", "none", 1 }),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });
