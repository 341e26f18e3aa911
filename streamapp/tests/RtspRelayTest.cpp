// The relay: a channel past the device's inputs is pulled from another
// device over RTSP and served by our server. The remote is the rig's
// GStreamer server (mounted at /cam/realmonitor, Digest login); the clients
// are ffprobe and ffmpeg, tshark counts what reaches the remote.
#include "streamapp/streamsource/RtspStreamSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using Orvik::Test::eventually;

const char remoteUser[] = "relay";
const char remotePassword[] = "Pw-7f3kq9";

std::string localClip()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

// Long enough for every pull of a test to stay within it.
std::string remoteClip()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=880:sample_rate=44100 -t 40 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ac 1 -shortest",
        "mp4");
    return clip;
}

StreamSvr::Rig::ServerOptions remoteOptions()
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = remoteClip();
    options.mount = "/cam/realmonitor";
    options.digest = std::string(remoteUser) + ":" + remotePassword;
    return options;
}

std::string remoteDevices(int port, const std::string& password = remotePassword)
{
    return R"({"gst": {"Address": "127.0.0.1", "HttpPort": )" + std::to_string(port) +
           R"(, "ProtocolType": "Rtsp", "UserName": ")" + remoteUser + R"(", "Password": ")" + password + R"("}})";
}

// Our server on the test host (one input), its channel 2 relayed from the
// GStreamer remote.
class RelayEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        s_remote = new StreamSvr::Rig::CRtspServer(remoteOptions());
        ASSERT_TRUE(s_remote->start()) << s_remote->errors();
        s_host = new ServerTest::CServedHost(localClip());
        int port = StreamSvr::Rig::freePort();
        auto& config = s_host->root.config();
        config.setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                  + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        config.setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        config.setConfig("RemoteChannel", HostTest::json(R"([{"Enable": true, "Device": "gst", "Channel": 0}])"));
        config.setConfig("RemoteDevice", HostTest::json(remoteDevices(s_remote->port())));
        initStreamAppServerComponent();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        int none = RtspSvrSessionConfig::authNone;
        for (int code : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        ASSERT_EQ(0, s_app->StartSvr(0));
    }
    void TearDown() override
    {
        s_app->stop(true);
        EXPECT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0; }, 60000));
        EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
        s_app = Component::TComPtr<IStreamApp>();
        delete s_host;
        delete s_remote;
    }

    static StreamSvr::Rig::CRtspServer* s_remote;
    static ServerTest::CServedHost* s_host;
    static Component::TComPtr<IStreamApp> s_app;
};

StreamSvr::Rig::CRtspServer* RelayEnvironment::s_remote = nullptr;
ServerTest::CServedHost* RelayEnvironment::s_host = nullptr;
Component::TComPtr<IStreamApp> RelayEnvironment::s_app;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new RelayEnvironment);

std::string relayUrl()
{
    return "rtsp://127.0.0.1:" + std::to_string(CRtspServiceLoader::instance().listeningPort())
        + "/cam/realmonitor?channel=2&subtype=0";
}

std::string remoteUrl()
{
    return "rtsp://" + std::string(remoteUser) + ":" + remotePassword + "@127.0.0.1:"
        + std::to_string(RelayEnvironment::s_remote->port()) + "/cam/realmonitor";
}

std::string probe(const std::string& url, const std::string& transport)
{
    return Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport " + transport
        + " -show_entries stream=codec_name,profile,width,height,sample_rate,channels -of compact '" + url
        + "' 2>&1");
}

// Plays the url as it goes and waits for every pull of the relay to end.
void waitForIdleRelay()
{
    EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
}

TEST(RtspRelay, FfmpegSeesTheRemoteStreamThroughOurServer)
{
    std::vector<std::string> clipVideo = clipMd5s(remoteClip(), "v:0", "h264_mp4toannexb", "h264_metadata");
    std::vector<std::string> clipAudio = clipMd5s(remoteClip(), "a:0", "", "");
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        std::string theirs = probe(remoteUrl(), transport);
        std::string ours = probe(relayUrl(), transport);
        ASSERT_NE(std::string::npos, theirs.find("codec_name=h264")) << theirs;
        ASSERT_NE(std::string::npos, theirs.find("codec_name=aac")) << theirs;
        EXPECT_EQ(theirs, ours);
        Orvik::Test::CTempDir dir("relayframes");
        std::string out = Orvik::Test::commandOutput(std::string("timeout 90 ffmpeg -v error -nostdin -rtsp_transport ")
            + transport + " -i '" + relayUrl() + "' -t 4 -map 0:v -map 0:a -c copy -bsf:v h264_metadata -f framemd5 - 2>"
            + dir.path("err"));
        std::vector<std::string> video = md5sOf(out, 0);
        std::vector<std::string> audio = md5sOf(out, 1);
        ASSERT_GE(video.size(), 50u) << Orvik::Test::readFile(dir.path("err")) << out;
        ASSERT_GE(audio.size(), 50u) << out;
        EXPECT_EQ(video.size(), firstOutOfOrder(video, clipVideo));
        EXPECT_EQ(audio.size(), firstOutOfOrder(audio, clipAudio));
        waitForIdleRelay();
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
