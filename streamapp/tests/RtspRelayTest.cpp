// The relay: a channel past the device's inputs is pulled from another
// device over RTSP and served by our server. The remote is the rig's
// GStreamer server (mounted at /cam/realmonitor, Digest login); the clients
// are ffprobe and ffmpeg, tshark counts what reaches the remote.
#include "streamapp/streamsource/RtspStreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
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

// ---------------------------------------------------------------- the relay streams at first hand

// A subscriber that counts what it is given.
struct CFrameSink {
    std::atomic<int> frames{0};
    std::atomic<int> nulls{0};
    void onFrame(const Stream::CMediaFrame& frame) { frame.valid() ? ++frames : ++nulls; }
    Stream::IStreamSource::FrameProc proc() { return Stream::IStreamSource::FrameProc(&CFrameSink::onFrame, this); }
};

// The live relay stream of the remote device at that port, as the remote
// source obtains it.
Component::TComPtr<Stream::IStreamSource> openRemote(int port, const char* user = remoteUser,
    const char* password = remotePassword, const char* protocol = "Orvik")
{
    initStreamAppRtspStreamSourceComponent();
    Component::ServerInfo info;
    info.ip = "127.0.0.1";
    info.port = port;
    info.userName = user;
    info.auxText1 = password;
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID{"Rtsp.MediaRealStream"}, info, client));
    if (factory == nullptr) {
        return Component::TComPtr<Stream::IStreamSource>();
    }
    Component::setThreadClientId(client);
    Component::IUnknown* object = Component::prepareNewObject(factory->createRealStream(0, 0, protocol));
    return Component::TComPtr<Stream::IStreamSource>(
        Component::Detail::takeObject<Stream::IStreamSource>(object), client);
}

CRtspRealStream* realStream(const Component::TComPtr<Stream::IStreamSource>& stream)
{
    return dynamic_cast<CRtspRealStream*>(stream.get());
}

// The RTSP requests of a method the capture saw going to its port.
int requestsOf(const StreamSvr::Rig::CLoopbackCapture& capture, int port, const std::string& method)
{
    std::string out = Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port=="
        + std::to_string(port) + ",rtsp -Y 'tcp.dstport==" + std::to_string(port) + " && rtsp.method == \"" + method
        + "\"' 2>/dev/null");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Two server sessions on the relayed channel share one pull of the remote,
// which ends once both have left.
TEST(RtspRelay, TwoSessionsMakeOnePull)
{
    int port = RelayEnvironment::s_remote->port();
    StreamSvr::Rig::CLoopbackCapture capture(port);
    ASSERT_TRUE(capture.start());
    Component::TComPtr<Stream::IStreamSource> shared = openRemote(port);
    ASSERT_NE(nullptr, realStream(shared));
    std::string outs[2];
    std::thread first([&] {
        outs[0] = Orvik::Test::commandOutput("timeout 90 ffmpeg -v error -nostdin -rtsp_transport tcp -i '" + relayUrl()
            + "' -t 8 -map 0:v -c copy -f framemd5 - 2>&1");
    });
    ASSERT_TRUE(eventually([&] { return realStream(shared)->subscribers() == 1; }, 60000));
    std::thread second([&] {
        outs[1] = Orvik::Test::commandOutput("timeout 90 ffmpeg -v error -nostdin -rtsp_transport udp -i '" + relayUrl()
            + "' -t 3 -map 0:v -c copy -f framemd5 - 2>&1");
    });
    second.join();
    EXPECT_EQ(CRtspRealStream::statusRunning, realStream(shared)->status()) << "the pull outlives the second session";
    first.join();
    EXPECT_GE(md5sOf(outs[0], 0).size(), 100u) << outs[0];
    EXPECT_GE(md5sOf(outs[1], 0).size(), 25u) << outs[1];
    ASSERT_TRUE(eventually([&] { return realStream(shared)->status() == CRtspRealStream::statusStopped; }, 60000));
    waitForIdleRelay();
    capture.finish();
    EXPECT_EQ(1, requestsOf(capture, port, "PLAY"));
    EXPECT_EQ(1, requestsOf(capture, port, "TEARDOWN"));
}

// A remote that drops the connection: every subscriber gets one empty
// frame, and the stream refuses new starts until all have stopped.
TEST(RtspRelayStream, ARemoteDropReachesEverySubscriberOnce)
{
    StreamSvr::Rig::ServerOptions options = remoteOptions();
    options.digest.clear();
    StreamSvr::Rig::CRtspServer remote(options);
    ASSERT_TRUE(remote.start()) << remote.errors();
    Component::TComPtr<Stream::IStreamSource> stream = openRemote(remote.port(), "", "");
    ASSERT_NE(nullptr, realStream(stream));
    CFrameSink sinks[2];
    ASSERT_TRUE(stream->start(sinks[0].proc()));
    ASSERT_TRUE(stream->start(sinks[1].proc()));
    EXPECT_TRUE(stream->start(sinks[1].proc())) << "a subscriber again is no error";
    EXPECT_EQ(2, realStream(stream)->subscribers());
    ASSERT_TRUE(eventually([&] { return sinks[0].frames > 25 && sinks[1].frames > 25; }, 60000));
    remote.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return sinks[0].nulls == 1 && sinks[1].nulls == 1; }, 60000));
    EXPECT_EQ(CRtspRealStream::statusNullFrame, realStream(stream)->status());
    int error = 0;
    EXPECT_TRUE(stream->getLastError(error));
    EXPECT_NE(-1, error);
    CFrameSink late;
    EXPECT_FALSE(stream->start(late.proc()));
    EXPECT_TRUE(stream->stop(sinks[0].proc()));
    EXPECT_FALSE(stream->start(late.proc())) << "one subscriber is still there";
    EXPECT_TRUE(stream->stop(sinks[1].proc()));
    EXPECT_FALSE(stream->stop(sinks[1].proc())) << "not subscribed any more";
    EXPECT_EQ(CRtspRealStream::statusStopped, realStream(stream)->status());
    EXPECT_EQ(1, sinks[0].nulls.load());
    EXPECT_EQ(1, sinks[1].nulls.load());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
