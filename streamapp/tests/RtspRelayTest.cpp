// The relay: a channel past the device's inputs is pulled from another
// device over RTSP and served by our server. The remote is the rig's
// GStreamer server (mounted at /cam/realmonitor, Digest login); the clients
// are ffprobe and ffmpeg, tshark counts what reaches the remote.
#include "streamapp/streamsource/RtspStreamSource.h"

#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamapp/streamsource/StreamSourceCreate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/tests/TestSupport.h"
#include "base/tests/TimerPoolTrim.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ServedClip.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using Orvik::Test::eventually;

// The login is used in several places that must agree: the remote's Digest option, the "gst"
// device entry, remoteUrl() and the defaults of openRemote(). Both strings are pasted unescaped
// into JSON and into a URL, so they must hold no quote, colon, slash or at sign.
const char remoteUser[] = "relay";
const char remotePassword[] = "Pw-7f3kq9";

std::string localClip() { return ServerTest::servedClip(); }

// Long enough for every pull of a test to stay within it.
std::string remoteClip()
{
    // The static makes the clip once per process, however often this is called. At 25 frames a
    // second, -g 25 gives a key frame at least once a second, so a pull that joins late soon has
    // something to decode, and -bf 0 keeps decode order equal to display order.
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=880:sample_rate=44100 -t 40 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ac 1 -shortest",
        "mp4");
    return clip;
}

StreamSvr::Rig::ServerOptions remoteOptions()
{
    // The options come back by value, so a caller can change its own copy. Tests that need a
    // remote without login clear digest on that copy.
    StreamSvr::Rig::ServerOptions options;
    options.clip = remoteClip();
    options.mount = "/cam/realmonitor";
    options.digest = std::string(remoteUser) + ":" + remotePassword;
    return options;
}

// Channel 2 is the GStreamer remote's, channel 3 the video-only one's,
// channel 4 the other test host's first channel.
std::string remoteDevices(int port, int videoPort, int hostPort)
{
    // The keys gst, gstv and host2 are the names remoteChannels() refers to, so a rename must be
    // made in both. Just the gst entry holds a login, because the other two servers run without
    // one.
    return R"({"gst": {"Address": "127.0.0.1", "HttpPort": )" + std::to_string(port) +
           R"(, "ProtocolType": "Rtsp", "UserName": ")" + remoteUser + R"(", "Password": ")" + remotePassword +
           R"("}, "gstv": {"Address": "127.0.0.1", "HttpPort": )" + std::to_string(videoPort) +
           R"(, "ProtocolType": "Rtsp"}, "host2": {"Address": "127.0.0.1", "HttpPort": )" + std::to_string(hostPort) +
           R"(, "ProtocolType": "Rtsp"}})";
}

std::string remoteChannels(bool firstEnabled)
{
    // The position in the array decides the channel: the host has one input of its own, so the
    // first entry is channel 2, the second 3 and the third 4. The "Channel" inside an entry is the
    // remote device's own number, counted from 0. The flag switches the first entry and leaves the
    // others enabled.
    return std::string(R"([{"Enable": )") + (firstEnabled ? "true" : "false") +
           R"(, "Device": "gst", "Channel": 0}, {"Enable": true, "Device": "gstv", "Channel": 0},
              {"Enable": true, "Device": "host2", "Channel": 0}])";
}

// Our server on the test host (one input), its channel 2 relayed from the
// GStreamer remote.
class RelayEnvironment : public ::testing::Environment {
public:
    // The order matters: the remotes and the other host come up first, because their ports go into
    // the configuration. The configuration is set before the server component is created, and
    // authentication is switched off before StartSvr().
    void SetUp() override
    {
        NetTest::startReactor();
        s_remote = new StreamSvr::Rig::CRtspServer(remoteOptions());
        ASSERT_TRUE(s_remote->start()) << s_remote->errors();
        // This remote plays the same clip without its audio track and without login. Readiness
        // then rests on video frames alone, which the subtype test relies on through channel 3.
        StreamSvr::Rig::ServerOptions videoOnly = remoteOptions();
        videoOnly.audio = "none";
        videoOnly.digest.clear();
        s_videoRemote = new StreamSvr::Rig::CRtspServer(videoOnly);
        ASSERT_TRUE(s_videoRemote->start()) << s_videoRemote->errors();
        startOtherHost();
        s_host = new ServerTest::CServedHost(localClip());
        int port = StreamSvr::Rig::freePort();
        auto& config = s_host->root.config();
        // This host hands out RTP ports from 30000 to 40000 and the other test host from 40002 to
        // 45000. The two share the loopback address, so the ranges must not overlap.
        config.setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                  + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        config.setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        config.setConfig("RemoteChannel", HostTest::json(remoteChannels(true)));
        config.setConfig("RemoteDevice",
            HostTest::json(remoteDevices(s_remote->port(), s_videoRemote->port(), s_otherHostPort)));
        initStreamAppServerComponent();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        // setConfig() takes the address of the value, hence the named variable. With
        // authentication off for the three ways in, relayUrl() needs no login.
        int none = RtspSvrSessionConfig::authNone;
        for (int code : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        ASSERT_EQ(0, s_app->StartSvr(0));
    }
    void TearDown() override
    {
        // The server stops first, since its sessions hold relay sources. Those sources go later,
        // on the reactor, so the host may be deleted only once their count is 0.
        ServerTest::stopComponent(s_app);
        // The reactor deletes released sources, which let go of the host's
        // configuration then.
        EXPECT_TRUE(eventually([] { return CRemoteLiveStreamSource::liveCount() == 0; }, 60000));
        // Assigning an empty pointer drops the reference here, while the host still exists, and
        // not during static destruction.
        s_app = Component::TComPtr<IStreamApp>();
        // The remotes go after the host that pulled from them. The directory goes last because the
        // other host's output files lie in it.
        delete s_host;
        delete s_remote;
        delete s_videoRemote;
        delete s_otherHost;
        delete s_otherHostDir;
    }

    // rtsp-test-host replaying the local clip on its one channel.
    static void startOtherHost()
    {
        // The child process learns its setup from files below this directory, so device.json and
        // the config files must be written before it starts. Its port is chosen here and kept in
        // s_otherHostPort, because remoteDevices() and the tests need it as well.
        s_otherHostDir = new Orvik::Test::CTempDir("relayhost");
        Orvik::Test::CTempDir& dir = *s_otherHostDir;
        mkdir(dir.path("config").c_str(), 0755);
        TestHost::writeJsonFile(dir.path("device.json"),
            HostTest::json(R"({"SerialNo": "TH0002", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 1,
                               "Channels": [{"Streams": {"Main": {"Clip": ")" + localClip() + R"(", "AnnexB": true}}}]})"));
        s_otherHostPort = StreamSvr::Rig::freePort();
        TestHost::writeJsonFile(dir.path("config/RTSP.json"),
            HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(s_otherHostPort)
                + ", \"RTP\": {\"StartPort\": 40002, \"EndPort\": 45000}}"));
        TestHost::writeJsonFile(dir.path("config/Encode.json"),
            HostTest::json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]}])"));
        s_otherHost = new StreamSvr::Rig::CChildProcess({RTSP_TEST_HOST, "--root", dir.root(), "--auth", "0"},
            dir.path("out"), dir.path("err"));
        // The process needs time before it listens, so its output is polled for the ready line. If
        // that does not come within 60 seconds, the message shows what it wrote to its error
        // output.
        ASSERT_TRUE(eventually(
            [&] { return Orvik::Test::readFile(dir.path("out")).find("rtsp-test-host ready") != std::string::npos; },
            60000))
            << Orvik::Test::readFile(dir.path("err"));
    }

    // The members are static because tests reach them by class name, without the environment
    // object, which GoogleTest owns. They are filled by SetUp() and are of no use during static
    // initialisation.
    static Orvik::Test::CTempDir* s_otherHostDir;
    static StreamSvr::Rig::CChildProcess* s_otherHost;
    static int s_otherHostPort;

    static StreamSvr::Rig::CRtspServer* s_remote;
    static StreamSvr::Rig::CRtspServer* s_videoRemote;
    static ServerTest::CServedHost* s_host;
    static Component::TComPtr<IStreamApp> s_app;
};

StreamSvr::Rig::CRtspServer* RelayEnvironment::s_remote = nullptr;
StreamSvr::Rig::CRtspServer* RelayEnvironment::s_videoRemote = nullptr;
Orvik::Test::CTempDir* RelayEnvironment::s_otherHostDir = nullptr;
StreamSvr::Rig::CChildProcess* RelayEnvironment::s_otherHost = nullptr;
int RelayEnvironment::s_otherHostPort = 0;
ServerTest::CServedHost* RelayEnvironment::s_host = nullptr;
Component::TComPtr<IStreamApp> RelayEnvironment::s_app;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new RelayEnvironment);

// The port is read from the running service at each call, so this works only after SetUp() has
// started the server. The channel in the URL counts from 1, and the default of 2 is the first
// relayed channel.
std::string relayUrl(int channel = 2)
{
    return "rtsp://127.0.0.1:" + std::to_string(CRtspServiceLoader::instance().listeningPort())
        + "/cam/realmonitor?channel=" + std::to_string(channel) + "&subtype=0";
}

// The login travels inside the URL, from which ffprobe takes it to answer the Digest challenge.
// This address bypasses our server and gives the reference the relayed stream is compared with.
std::string remoteUrl()
{
    return "rtsp://" + std::string(remoteUser) + ":" + remotePassword + "@127.0.0.1:"
        + std::to_string(RelayEnvironment::s_remote->port()) + "/cam/realmonitor";
}

// The compact format prints one line for a stream with just the chosen entries, so the answers of
// two servers can be compared as plain strings. Errors are merged into the text, which makes a
// failed probe visible in the assertion's message.
std::string probe(const std::string& url, const std::string& transport)
{
    return Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport " + transport
        + " -show_entries stream=codec_name,profile,width,height,sample_rate,channels -of compact '" + url
        + "' 2>&1");
}

// Plays the url as it goes and waits for every pull of the relay to end.
void waitForIdleRelay()
{
    // This polls the number of server sessions down to 0. Running out of time is recorded as a
    // failure, but the caller goes on.
    EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
}

TEST(RtspRelay, FfmpegSeesTheRemoteStreamThroughOurServer)
{
    // The mp4 clip stores H.264 with length prefixes, while a stream read over RTSP comes as Annex
    // B. The reference is therefore converted first, and h264_metadata runs on both sides so that
    // the frames have gone through the same rewriting before their checksums are compared.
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
        // Standard output carries nothing but the framemd5 lines, and errors go to a file, so the
        // parser sees no foreign text. The order of the -map options makes video stream 0 and
        // audio stream 1, the numbers md5sOf() is given below.
        std::string out = Orvik::Test::commandOutput(std::string("timeout 90 ffmpeg -v error -nostdin -rtsp_transport ")
            + transport + " -i '" + relayUrl() + "' -t 4 -map 0:v -map 0:a -c copy -bsf:v h264_metadata -f framemd5 - 2>"
            + dir.path("err"));
        std::vector<std::string> video = md5sOf(out, 0);
        std::vector<std::string> audio = md5sOf(out, 1);
        // Four seconds at 25 frames a second are about 100 video frames, and AAC at 44100 Hz with
        // 1024 samples a frame gives about 170. The floor of 50 leaves room for a slow start while
        // still giving the order check enough to work on.
        ASSERT_GE(video.size(), 50u) << Orvik::Test::readFile(dir.path("err")) << out;
        ASSERT_GE(audio.size(), 50u) << out;
        // The result wanted is the number of frames, one past the last index, which means that no
        // frame was found out of the clip's order. A smaller result points at a frame to look at.
        EXPECT_EQ(video.size(), firstOutOfOrder(video, clipVideo));
        EXPECT_EQ(audio.size(), firstOutOfOrder(audio, clipAudio));
        waitForIdleRelay();
    }
}

// ---------------------------------------------------------------- the relay streams at first hand

// A subscriber that counts what it is given.
struct CFrameSink {
    // The counters are atomic because frames arrive on a delivery thread while the test thread
    // polls them.
    std::atomic<int> frames{0};
    std::atomic<int> nulls{0};
    // A frame that is not valid is how a stream reports its end or failure. It is counted apart so
    // that tests can demand exactly one.
    void onFrame(const Stream::CMediaFrame& frame) { frame.valid() ? ++frames : ++nulls; }
    // Each call builds a new FrameProc from the same method and object, and the stream treats
    // these as the same subscriber: that is how stop(sink.proc()) finds what start(sink.proc())
    // added. The sink must outlive its subscription, since the proc holds a plain pointer to it.
    Stream::IStreamSource::FrameProc proc() { return Stream::IStreamSource::FrameProc(&CFrameSink::onFrame, this); }
};

// The live relay stream of the remote device at that port, as the remote
// source obtains it.
Component::TComPtr<Stream::IStreamSource> openRemote(int port, const char* user = remoteUser,
    const char* password = remotePassword, const char* protocol = "Orvik")
{
    // Address, port and login together pick the stream. Opening with the values the relay itself
    // uses gives the very stream the relay pulls, which TwoSessionsMakeOnePull depends on; a test
    // that wants a stream of its own passes a different port or login.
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
    // The client that came with the factory is made the thread's current one before the object is
    // created, and the same client goes to the smart pointer below. Keep these steps in this order
    // and on one thread.
    Component::setThreadClientId(client);
    Component::IUnknown* object = Component::prepareNewObject(factory->createRealStream(0, 0, protocol));
    return Component::TComPtr<Stream::IStreamSource>(
        Component::Detail::takeObject<Stream::IStreamSource>(object), client);
}

CRtspRealStream* realStream(const Component::TComPtr<Stream::IStreamSource>& stream)
{
    // The cast gives null for an empty pointer as well as for a stream of another class, so one
    // ASSERT_NE on the result covers both. The raw pointer owns nothing and is good only while the
    // stream's own pointer lives.
    return dynamic_cast<CRtspRealStream*>(stream.get());
}

// The RTSP requests of a method the capture saw going to its port.
int requestsOf(const StreamSvr::Rig::CLoopbackCapture& capture, int port, const std::string& method)
{
    // The remote listens on an arbitrary port, so tshark must be told with -d to decode it as
    // RTSP. The destination port keeps the count to requests. Tshark prints one line for a
    // matching packet, so the number of line ends is the number of packets.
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
    // The capture must run before the first player starts, or the PLAY counted at the end would be
    // missing from it.
    StreamSvr::Rig::CLoopbackCapture capture(port);
    ASSERT_TRUE(capture.start());
    // This handle is opened but not started, so it can watch the shared stream without adding a
    // subscriber. Starting it would spoil the counts and keep the pull alive.
    Component::TComPtr<Stream::IStreamSource> shared = openRemote(port);
    ASSERT_NE(nullptr, realStream(shared));
    std::string outs[2];
    std::thread first([&] {
        outs[0] = Orvik::Test::commandOutput("timeout 90 ffmpeg -v error -nostdin -rtsp_transport tcp -i '" + relayUrl()
            + "' -t 8 -map 0:v -c copy -f framemd5 - 2>&1");
    });
    // The second player starts only after the first has subscribed. It thus joins an existing
    // pull, and the test does not depend on which of the two gets there first.
    ASSERT_TRUE(eventually([&] { return realStream(shared)->subscribers() == 1; }, 60000));
    std::thread second([&] {
        outs[1] = Orvik::Test::commandOutput("timeout 90 ffmpeg -v error -nostdin -rtsp_transport udp -i '" + relayUrl()
            + "' -t 3 -map 0:v -c copy -f framemd5 - 2>&1");
    });
    // The second player takes 3 seconds of stream and the first 8, so the second is expected to
    // leave while the first still plays. The status is read between the two joins to show that one
    // departure does not end the pull.
    second.join();
    EXPECT_EQ(CRtspRealStream::statusRunning, realStream(shared)->status()) << "the pull outlives the second session";
    first.join();
    // Eight seconds hold about 200 frames and three about 75. The floors of 100 and 25 allow for
    // time lost at the start.
    EXPECT_GE(md5sOf(outs[0], 0).size(), 100u) << outs[0];
    EXPECT_GE(md5sOf(outs[1], 0).size(), 25u) << outs[1];
    // The stream has to be stopped and the sessions gone before the capture is finished, otherwise
    // the TEARDOWN might not be in the file yet.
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
    // The test kills its remote, so it starts one of its own. The shared one must stay up for the
    // other tests.
    StreamSvr::Rig::ServerOptions options = remoteOptions();
    options.digest.clear();
    StreamSvr::Rig::CRtspServer remote(options);
    ASSERT_TRUE(remote.start()) << remote.errors();
    Component::TComPtr<Stream::IStreamSource> stream = openRemote(remote.port(), "", "");
    ASSERT_NE(nullptr, realStream(stream));
    CFrameSink sinks[2];
    ASSERT_TRUE(stream->start(sinks[0].proc()));
    ASSERT_TRUE(stream->start(sinks[1].proc()));
    // The repeated start returns true but adds nothing: the count stays at 2, so a single stop
    // later removes this subscriber.
    EXPECT_TRUE(stream->start(sinks[1].proc())) << "a subscriber again is no error";
    EXPECT_EQ(2, realStream(stream)->subscribers());
    // More than 25 frames is over a second of video for both sinks, which proves that media flows
    // before the remote is killed.
    ASSERT_TRUE(eventually([&] { return sinks[0].frames > 25 && sinks[1].frames > 25; }, 60000));
    // SIGKILL leaves the remote no chance to say goodbye in RTSP. The connection just closes, and
    // that is the loss the stream has to notice.
    remote.signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return sinks[0].nulls == 1 && sinks[1].nulls == 1; }, 60000));
    // The failed state lasts as long as there are subscribers. With two of them, the late start is
    // refused at once, refused again after the first stop, and only the second stop brings the
    // status to stopped.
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
    // The counts are read once more after the stops, because a second empty frame could have come
    // after the earlier wait had already succeeded.
    EXPECT_EQ(1, sinks[0].nulls.load());
    EXPECT_EQ(1, sinks[1].nulls.load());
}

// ---------------------------------------------------------------- faults

TEST(RtspRelayUrl, OnlyWellFormedPartsReachTheRequestLine)
{
    struct Case {
        const char* start;
        const char* end;
        const char* protocol;
        const char* url;
    };
    // An empty URL means that the request is refused. The arguments below are port 0, channel 2
    // and subtype 1, which become 554, channel=3 and subtype=1. The first two rows show the proto
    // tag being added for Orvik3 and left out for Private. The refused rows spoil one part at a
    // time: a protocol without playback by time, a wrong date format, line breaks, a trailing
    // space, an empty time and month 13.
    const Case cases[] = {
        {"2024_03_01_10_00_00", "2024_03_01_11_30_59", "Orvik3",
            "rtsp://10.0.0.5:554/cam/playback?channel=3&subtype=1&starttime=2024_03_01_10_00_00&endtime=2024_03_01_11_30_59"
            "&proto=Orvik3"},
        {"2024_03_01_10_00_00", "2024_03_01_11_30_59", "Private",
            "rtsp://10.0.0.5:554/cam/playback?channel=3&subtype=1&starttime=2024_03_01_10_00_00&endtime=2024_03_01_11_30_59"},
        {"2024_03_01_10_00_00", "2024_03_01_11_30_59", "Sony", ""},
        {"2024-03-01 10:00:00", "2024_03_01_11_30_59", "Orvik3", ""},
        {"2024_03_01_10_00_00 RTSP/1.0\r\nX-Injected: 1\r\n", "2024_03_01_11_30_59", "Orvik3", ""},
        {"2024_03_01_10_00_00", "2024_03_01_11_30_59\r\n", "Orvik3", ""},
        {"2024_03_01_10_00_00 ", "2024_03_01_11_30_59", "Orvik3", ""},
        {"", "2024_03_01_11_30_59", "Orvik3", ""},
        {"2024_13_01_10_00_00", "2024_03_01_11_30_59", "Orvik3", ""},
        {"2024_03_01_10_00_00", "2024_03_01_11_30_59", "Orvik3\r\nX: 1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.end + " / " + c.protocol);
        EXPECT_EQ(c.url, RtspRelayUrl::playbackByTime("10.0.0.5", 0, 2, 1, c.start, c.end, c.protocol));
    }
    struct LiveCase {
        const char* host;
        const char* protocol;
        const char* url;
    };
    const LiveCase lives[] = {
        {"10.0.0.5", "Orvik3", "rtsp://10.0.0.5:554/cam/realmonitor?channel=3&subtype=1&proto=Orvik3"},
        {"10.0.0.5", "Private3", "rtsp://10.0.0.5:554/cam/realmonitor?channel=3&subtype=1&proto=Private3"},
        {"10.0.0.5", "Sony", "rtsp://10.0.0.5/media/video2"},
        {"10.0.0.5", "AXIS", "rtsp://10.0.0.5/axis-media/media.amp?streamprofile=Quality"},
        {"10.0.0.5", "rtsp://cam/live", "rtsp://cam/live"},
        {"10.0.0.5", "rtsp://cam/live RTSP/1.0\r\nX: 1", ""},
        {"10.0.0.5\r\nX: 1", "Orvik3", ""},
        {"10.0.0.5 x", "AXIS", ""},
    };
    for (const LiveCase& c : lives) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.protocol);
        EXPECT_EQ(c.url, RtspRelayUrl::live(c.host, 0, 2, 1, c.protocol));
    }
    // A given port is kept and 0 becomes 554, as with the other builders. Orvik3 adds its tag
    // after the file name, Onvif adds none, and a space or line break in the name refuses the
    // request.
    EXPECT_EQ("rtsp://10.0.0.5:8554/rec/a.dav&proto=Orvik3", RtspRelayUrl::playbackByFile("10.0.0.5", 8554, "rec/a.dav", "Orvik3"));
    EXPECT_EQ("rtsp://10.0.0.5:554/rec/a.dav", RtspRelayUrl::playbackByFile("10.0.0.5", 0, "rec/a.dav", "Onvif"));
    EXPECT_EQ("", RtspRelayUrl::playbackByFile("10.0.0.5", 0, "rec/a b.dav", "Orvik3"));
    EXPECT_EQ("", RtspRelayUrl::playbackByFile("10.0.0.5", 0, "rec/a.dav\r\nX: 1", "Orvik3"));
}

// The playback factory refuses a stream whose times would break its request.
TEST(RtspRelayUrl, ThePlaybackFactoryRefusesBadTimes)
{
    initStreamAppRtspStreamSourceComponent();
    Component::ServerInfo info;
    info.ip = "127.0.0.1";
    // The stream is made but never started here, so no server has to listen at this port.
    info.port = 9;
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID{"Rtsp.MediaFileStream"}, info, client));
    ASSERT_NE(nullptr, factory);
    Component::setThreadClientId(client);
    Json::Value options;
    options["Channel"] = 0;
    options["VideoStream"] = "Main";
    // The other options stay the same through both attempts and only StartTime changes. The
    // refusal of the first attempt can therefore come from nothing but the line break in that
    // time.
    options["EndTime"] = "2024_03_01_11_00_00";
    options["StartTime"] = "2024_03_01_10_00_00\r\nX-Injected: 1";
    EXPECT_EQ(nullptr, factory->createFileStream(options, "Orvik3"));
    options["StartTime"] = "2024_03_01_10_00_00";
    Stream::IStreamSource* made = factory->createFileStream(options, "Orvik3");
    EXPECT_NE(nullptr, made);
    // No smart pointer takes over in this test, so the new object and the client that came with
    // the factory are both released by hand.
    Component::releaseObject(Component::prepareNewObject(made));
    Component::releaseObject(Component::Detail::clientObject(client));
}

// A remote that answers everything but PLAY and keeps the session alive.
const char silentPlayScript[] = R"PY(
import socket, sys, threading
port_file, log_path = sys.argv[1], sys.argv[2]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', 0))
server.listen(8)
SDP = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=silent\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
       'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n')
def serve(conn):
    data = b''
    while True:
        more = conn.recv(4096)
        if not more:
            with open(log_path, 'a') as log:
                log.write('CLOSED\n')
            return
        data += more
        while b'\r\n\r\n' in data:
            head, data = data.split(b'\r\n\r\n', 1)
            lines = head.decode('latin-1').split('\r\n')
            method = lines[0].split(' ')[0]
            fields = dict((l.split(':', 1)[0].strip().lower(), l.split(':', 1)[1].strip()) for l in lines[1:] if ':' in l)
            with open(log_path, 'a') as log:
                log.write(method + '\n')
            if method == 'PLAY':
                continue
            extra, body = 'Session: 7;timeout=2\r\n', ''
            if method == 'OPTIONS':
                extra += 'Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n'
            if method == 'DESCRIBE':
                body = SDP
                extra = 'Content-Type: application/sdp\r\nContent-Length: %d\r\n' % len(body)
            if method == 'SETUP':
                extra += 'Transport: %s\r\n' % fields.get('transport', '')
            conn.sendall(('RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n%s' % (fields.get('cseq', '0'), extra, body)).encode())
open(port_file + '.tmp', 'w').write(str(server.getsockname()[1]))
import os
os.rename(port_file + '.tmp', port_file)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// A stop waits for the PLAY in flight only as long as the session would
// wait for any answer, not for good.
TEST(RtspRelayClient, AStopWaitsForAnUnansweredPlayOnlySoLong)
{
    Orvik::Test::CTempDir dir("silentplay");
    // The script picks a free port itself and reports it through a file. It logs the method of
    // each request it reads, and CLOSED when the peer ends the connection; the waits below read
    // that log. Its answers announce a session timeout of 2 seconds.
    Orvik::Test::writeFile(dir.path("server.py"), silentPlayScript);
    StreamSvr::Rig::CChildProcess server({"/usr/bin/python3", dir.path("server.py"), dir.path("port"), dir.path("log")},
        dir.path("out"), dir.path("err"));
    // The script writes the number to a temporary file and then renames it, so a port file that is
    // not empty holds the whole number.
    ASSERT_TRUE(eventually([&] { return !Orvik::Test::readFile(dir.path("port")).empty(); }, 60000))
        << Orvik::Test::readFile(dir.path("err"));
    std::string url = "rtsp://127.0.0.1:" + Orvik::Test::readFile(dir.path("port")) + "/cam/realmonitor?channel=1&subtype=0";
    CFrameSink sink;
    CRtspClient* client = new CRtspClient(CRtspClient::FrameProc(&CFrameSink::onFrame, &sink));
    ASSERT_TRUE(client->start(url.c_str(), "RtpOverRtsp", "", ""));
    // PLAY in the log proves that the request has reached the remote and stays unanswered. A stop
    // sent earlier would not meet the case under test.
    ASSERT_TRUE(eventually([&] { return Orvik::Test::readFile(dir.path("log")).find("PLAY") != std::string::npos; },
        60000));
    // The stop runs on a detached thread because joining it would hang the whole program if the
    // stop never returned. The flag is shared by pointer so that the thread can still write it
    // after a failed assertion has ended the test.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([client, stopped] {
        client->stop_session();
        *stopped = true;
    }).detach();
    ASSERT_TRUE(eventually([&] { return stopped->load(); }, 120000)) << "the stop still waits for the answer";
    // The stop's wait ends when the session would give the silent remote up
    // itself: the stop tears the session down, or the session, gone first,
    // has dropped the connection.
    EXPECT_TRUE(eventually(
        [&] {
            // Either line will do, because it is open which side gives up first: the stop sends
            // TEARDOWN, or the session has already run out and closed the connection.
            const std::string log = Orvik::Test::readFile(dir.path("log"));
            return log.find("TEARDOWN") != std::string::npos || log.find("CLOSED") != std::string::npos;
        },
        60000));
    EXPECT_EQ(0, sink.nulls.load()) << "a stop is no failure";
    client->Close();
}

// A subscriber may let the stream go inside its own frame: the delivery
// thread does not wait for itself.
TEST(RtspRelayStream, ASubscriberLetsTheStreamGoInsideItsFrame)
{
    // Assigning the empty pointer drops the last reference on the thread that is delivering the
    // frame. The flag is set after that, so it becomes true only if the release has returned; a
    // thread waiting for itself would never get there.
    struct CReleasingSink {
        Component::TComPtr<Stream::IStreamSource> stream;
        std::atomic<bool> released{false};
        void onFrame(const Stream::CMediaFrame& frame)
        {
            if (!frame.valid()) {
                stream = Component::TComPtr<Stream::IStreamSource>();
                released = true;
            }
        }
    } sink;
    // A listener that never accepts: the connection waits in its queue
    // until the listener closes, which resets it.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // The kernel completes the handshake for connections waiting in the backlog, so the client
    // connects and sends its request although nobody accepts it.
    ASSERT_EQ(0, listen(listener, 4));
    // The address was bound with port 0, so the kernel chose one. It has to be read back before
    // the stream can be opened.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    sink.stream = openRemote(ntohs(address.sin_port), "", "");
    ASSERT_NE(nullptr, realStream(sink.stream));
    {
        // The caller's own reference while it starts the stream.
        Component::TComPtr<Stream::IStreamSource> starting = sink.stream;
        // The callback may clear sink.stream from another thread at any time after the start.
        // Calling through this second reference keeps the object alive until start() has returned.
        ASSERT_TRUE(starting->start(Stream::IStreamSource::FrameProc(&CReleasingSink::onFrame, &sink)));
    }
    // Only the subscriber holds the stream now.
    close(listener);
    EXPECT_TRUE(eventually([&] { return sink.released.load(); }, 60000));
}

// A seek by position of a playback is sent: a pause and a PLAY from there.
TEST(RtspRelayStream, ASeekByPositionIsSent)
{
    StreamSvr::Rig::ServerOptions options = remoteOptions();
    options.digest.clear();
    StreamSvr::Rig::CRtspServer remote(options);
    ASSERT_TRUE(remote.start()) << remote.errors();
    StreamSvr::Rig::CLoopbackCapture capture(remote.port());
    ASSERT_TRUE(capture.start());
    initStreamAppRtspStreamSourceComponent();
    Component::ServerInfo info;
    info.ip = "127.0.0.1";
    info.port = remote.port();
    Component::IClient* client = nullptr;
    auto* factory = dynamic_cast<Stream::IStreamSource::IFactory*>(Component::getComponentFactory(
        Stream::IStreamSource::iid(), Component::ClassID{"Rtsp.MediaFileStream"}, info, client));
    ASSERT_NE(nullptr, factory);
    Component::setThreadClientId(client);
    // The "file" is the path the remote is mounted at. The protocol is Onvif because, as the URL
    // test shows, it adds no proto tag, so the path asked for matches the mount.
    Component::TComPtr<Stream::IStreamSource> stream(
        Component::Detail::takeObject<Stream::IStreamSource>(
            Component::prepareNewObject(factory->createFileStreamByName("cam/realmonitor", "Onvif"))),
        client);
    ASSERT_NE(nullptr, stream.get());
    CFrameSink sink;
    ASSERT_TRUE(stream->start(sink.proc()));
    // Frames must have arrived before the seek, so that it meets a stream that is playing.
    ASSERT_TRUE(eventually([&] { return sink.frames > 10; }, 60000));
    // The second argument is the origin, and anything but 0 is turned down. The exact counts at
    // the end also show that this refused call sent nothing.
    EXPECT_FALSE(stream->seek(1000, 1)) << "only origin 0";
    EXPECT_TRUE(stream->seek(1000, 0));
    EXPECT_TRUE(eventually([&] {
        // The capture file is read while it is still being written, so the check is repeated. The
        // text begins with the number from wc: 1 for the PLAY of the start, and 2 once the seek
        // has sent its own.
        return Orvik::Test::commandOutput("/usr/bin/tshark -r " + capture.path() + " -d tcp.port=="
                   + std::to_string(remote.port()) + ",rtsp -Y 'rtsp.method == \"PLAY\"' 2>/dev/null | wc -l")
            .find('2') == 0;
    }, 60000));
    EXPECT_TRUE(stream->stop(sink.proc()));
    capture.finish();
    EXPECT_EQ(1, requestsOf(capture, remote.port(), "PAUSE"));
    EXPECT_EQ(2, requestsOf(capture, remote.port(), "PLAY"));
}

// Neither the debug lines nor the failure logs of a pull hold the remote's password.
TEST(RtspRelay, PasswordsStayOutOfTheLogs)
{
    // Collecting must begin before the first pull, as the password could turn up in a line written
    // at its very start.
    TestLog::CLogLines log;
    // Every line, the debug ones too, for the time of the test.
    struct DebugLevel {
        // The object's lifetime bounds the debug level, so it goes back to info even when an
        // assertion leaves the test early.
        DebugLevel() { CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelDebug); }
        ~DebugLevel() { CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelInfo); }
    } debug;
    std::string ours = probe(relayUrl(), "tcp");
    ASSERT_NE(std::string::npos, ours.find("codec_name=h264")) << ours;
    const char wrong[] = "Wr0ng-pass-x1";
    // The first probe covers a login that works, this one a login that fails. start() still
    // returns true, because the refusal comes later from the remote and reaches the sink as one
    // empty frame.
    Component::TComPtr<Stream::IStreamSource> refused = openRemote(RelayEnvironment::s_remote->port(), remoteUser, wrong);
    ASSERT_NE(nullptr, realStream(refused));
    CFrameSink sink;
    ASSERT_TRUE(refused->start(sink.proc()));
    ASSERT_TRUE(eventually([&] { return sink.nulls == 1; }, 60000));
    EXPECT_TRUE(refused->stop(sink.proc()));
    waitForIdleRelay();
    // Finding no password proves nothing if little was logged. So the log must first hold more
    // than 50 lines, a failure line and the debug line with a pull's URL, which are the likeliest
    // to show a login.
    ASSERT_GT(log.lines().size(), 50u);
    EXPECT_FALSE(log.holding("MSG_RTSP_FAIL").empty());
    EXPECT_FALSE(log.holding("rtsp real stream url=").empty()) << "the debug line of a pull";
    for (const char* secret : {remotePassword, wrong}) {
        // The message may use front() because GoogleTest evaluates it only when the expectation
        // fails, and then the list has at least one line.
        std::vector<std::string> lines = log.holding(secret);
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

// ---------------------------------------------------------------- the remote source

// The events a source sends, in order.
struct CEvents {
    // Events come from other threads, so the lock guards both the list and the SDP text. Tests
    // read sdp without it, but only after count(0) has seen event 0 under the lock, by which time
    // the text has been stored.
    std::mutex lock;
    std::vector<int> events;
    std::string sdp;
    void onEvent(int event, StreamSvr::SdpInfo* info)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
        // Event 0 tells that the source is ready, and the description is taken from it when one
        // comes along. Other events leave the stored text alone.
        if (event == 0 && info != nullptr) {
            sdp = info->sdp;
        }
    }
    int count(int event)
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
    StreamSvr::ILiveStreamSource::EventProc proc()
    {
        return StreamSvr::ILiveStreamSource::EventProc(&CEvents::onEvent, this);
    }
};

// A source of the 1-based channel as the live creation procedure makes it.
CRemoteLiveStreamSource* remoteSource(int channel, int subtype)
{
    // The check gets a copy, and the value that copy holds afterwards goes to create(), while
    // SetChannelNo() gets the caller's untouched number. A null source is passed on for the caller
    // to assert on.
    int remote = channel;
    EXPECT_TRUE(isRemoteChannel(remote));
    CRemoteLiveStreamSource* source = CRemoteLiveStreamSource::create(remote, subtype);
    if (source != nullptr) {
        source->SetChannelNo(channel);
    }
    return source;
}

// The remote device's protocol type picks its stream class and protocol.
TEST(RtspRelaySource, TheProtocolTypePicksTheStreamClass)
{
    struct Case {
        const char* type;
        const char* classId;
        const char* protocol;
        const char* text;
    };
    // Private and Private2 end up like Orvik2, and Private3 like Orvik3. The last three types have
    // no text of their own. Rtsp shares the stream class of Orvik3, so for these two only the text
    // tells them apart.
    const Case cases[] = {
        {"Orvik2", "Orvik2.MediaRealStream", "Orvik", "Orvik2.0-DVRIP"},
        {"Private", "Orvik2.MediaRealStream", "Orvik", "Orvik2.0-DVRIP"},
        {"Private2", "Orvik2.MediaRealStream", "Orvik", "Orvik2.0-DVRIP"},
        {"Orvik3", "Rtsp.MediaRealStream", "Orvik", "Orvik3.0-RPC"},
        {"Private3", "Rtsp.MediaRealStream", "Orvik", "Orvik3.0-RPC"},
        {"Rtsp", "Rtsp.MediaRealStream", "Orvik", ""},
        {"Onvif", "Onvif.MediaRealStream", "Onvif", ""},
        {"General", "General.MediaRealStream", "General", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The source is never given init(). Both configurations are handed to it directly, so the
        // choice is tested without a connection and without touching the host's settings.
        CRemoteLiveStreamSource* source = CRemoteLiveStreamSource::create(1, 0);
        ASSERT_NE(nullptr, source);
        auto channels = Memory::TSharedPtr<IConfigItems>(new CRemoteChannelsConfig(
            CRemoteChannelsConfig::fromJson(HostTest::json(R"([{"Enable": true, "Device": "d", "Channel": 3}])"))));
        auto devices = Memory::TSharedPtr<IConfigItems>(new CRemoteDevicesConfig(CRemoteDevicesConfig::fromJson(
            HostTest::json(std::string(R"({"d": {"Address": "10.0.0.9", "Port": 37777, "ProtocolType": ")") + c.type
                + "\"}}"))));
        // Both calls are needed for the answer: the channel entry names device "d", and the device
        // entry under that name supplies the protocol type.
        source->onRemoteConfig("RemoteChannel", channels);
        source->onRemoteConfig("RemoteDevice", devices);
        EXPECT_EQ(c.classId, source->classId());
        EXPECT_EQ(c.protocol, source->protocolName());
        EXPECT_EQ(c.text, source->protocolText());
        // The source is given up with release() and not deleted, because the reactor does the
        // deleting later; TearDown() waits for that.
        source->release();
    }
}

// A channel the host's own live stream serves needs no remote configuration.
TEST(RtspRelaySource, TheHostsOwnStreamComesFirst)
{
    CEvents events;
    // Channel 1 is the host's own input. remoteSource() cannot be used for it, since that helper
    // expects a remote channel.
    CRemoteLiveStreamSource* source = CRemoteLiveStreamSource::create(1, 0);
    ASSERT_NE(nullptr, source);
    source->SetChannelNo(1);
    ASSERT_EQ(0, source->init(events.proc()));
    // The source reports that it does not follow the remote configuration, and it still becomes
    // ready with event 0.
    EXPECT_FALSE(source->followsConfig());
    EXPECT_TRUE(eventually([&] { return events.count(0) == 1; }, 60000));
    source->release();
}

// Readiness: subtype 4 at the first key frame; others wait for audio, or,
// without audio, for more video frames than a second holds.
TEST(RtspRelaySource, SubtypeFourIsReadyAtTheFirstKeyFrame)
{
    struct Case {
        int subtype;
        const char* line;
    };
    // Channel 3 has no audio, so at 25 frames a second the ordinary subtype becomes ready at frame
    // 26, the first count above one second's worth. The comma ends the number, so that 1 does not
    // match 10 or 12 as well.
    const Case cases[] = {{4, "video_count=1,"}, {0, "video_count=26,"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        TestLog::CLogLines log;
        CEvents events;
        CRemoteLiveStreamSource* source = remoteSource(3, c.subtype);
        ASSERT_NE(nullptr, source);
        ASSERT_EQ(0, source->init(events.proc()));
        EXPECT_TRUE(source->followsConfig());
        // Event 12 is queued after event 0 and may be delivered after it.
        ASSERT_TRUE(eventually([&] { return events.count(0) == 1 && events.count(12) >= 1; }, 60000));
        // The wait above accepts one or more of event 12, so that a repeat is not mistaken for a
        // timeout. This line then demands exactly one.
        EXPECT_EQ(1, events.count(12));
        std::vector<std::string> ready = log.holding("remote live streamsource init success!");
        ASSERT_EQ(1u, ready.size());
        EXPECT_NE(std::string::npos, ready[0].find(c.line)) << ready[0];
        EXPECT_NE(std::string::npos, events.sdp.find("m=video")) << events.sdp;
        source->release();
    }
}

// Disabling the remote channel while it is watched ends the source's
// sessions (event 1); the server's client sees its stream end.
TEST(RtspRelaySource, DisablingTheChannelWhileWatchedSendsEventOne)
{
    CEvents events;
    CRemoteLiveStreamSource* source = remoteSource(2, 0);
    ASSERT_NE(nullptr, source);
    ASSERT_EQ(0, source->init(events.proc()));
    ASSERT_TRUE(eventually([&] { return events.count(0) == 1; }, 60000));
    // No event 1 may have come yet, otherwise the one counted below could not be put down to the
    // change of configuration.
    EXPECT_EQ(0, events.count(1));
    auto& config = RelayEnvironment::s_host->root.config();
    // The new list differs from the old one only in the first entry, which is channel 2. Channels
    // 3 and 4 stay enabled.
    config.setConfig("RemoteChannel", HostTest::json(remoteChannels(false)));
    EXPECT_TRUE(eventually([&] { return events.count(1) == 1; }, 60000));
    // The wait before this line is an EXPECT, so the channel is switched on again even if the
    // event never came. Later tests need channel 2.
    config.setConfig("RemoteChannel", HostTest::json(remoteChannels(true)));
    source->release();
}

// Our own server as the remote: the other test host's channel relayed, in
// its private frames, over TCP and UDP.
TEST(RtspRelay, AnotherTestHostIsRelayed)
{
    std::vector<std::string> clipVideo = clipMd5s(localClip(), "v:0", "h264_mp4toannexb", "h264_metadata");
    std::vector<std::string> clipAudio = clipMd5s(localClip(), "a:0", "", "");
    std::string theirs = probe("rtsp://127.0.0.1:" + std::to_string(RelayEnvironment::s_otherHostPort)
        + "/cam/realmonitor?channel=1&subtype=0", "tcp");
    ASSERT_NE(std::string::npos, theirs.find("codec_name=h264")) << theirs;
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        // The other host was probed directly once, over TCP. The relayed channel 4 must describe
        // itself in the same words over either transport.
        EXPECT_EQ(theirs, probe(relayUrl(4), transport));
        Orvik::Test::CTempDir dir("relayhostframes");
        std::string out = Orvik::Test::commandOutput(std::string("timeout 90 ffmpeg -v error -nostdin -rtsp_transport ")
            + transport + " -i '" + relayUrl(4) + "' -t 4 -map 0:v -map 0:a -c copy -bsf:v h264_metadata -f framemd5 - 2>"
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

// The live stream's options: the transport, multicast (the pull URL then
// asks for it), the buffer sizes; and what a live stream does not offer.
TEST(RtspRelayStream, OptionsPickTheTransport)
{
    struct Case {
        const char* options;
        bool accepted;
        const char* transport;
    };
    // Multicast goes together with UDP only. Asked for with RtpOverRtsp, it makes setOptions()
    // return false and the transport stays RtpOverRtsp; with RtpOverUdp the transport becomes
    // MultiCast. An option like UserAgent does not get in the way.
    const Case cases[] = {
        {R"({"TransType": "RtpOverUdp", "UserAgent": "x"})", true, "RtpOverUdp"},
        {R"({"TransType": "RtpOverRtsp", "Multicast": true})", false, "RtpOverRtsp"},
        {R"({"TransType": "RtpOverUdp", "Multicast": true, "SockRecvBufSize": 4096, "TcpSockRecvBufSize": 65536})",
            true, "MultiCast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // A key of its own for each: no other test's stream.
        Component::TComPtr<Stream::IStreamSource> stream = openRemote(StreamSvr::Rig::freePort(), "", "");
        ASSERT_NE(nullptr, realStream(stream));
        EXPECT_EQ(c.accepted, stream->setOptions(HostTest::json(c.options)));
        EXPECT_EQ(c.transport, realStream(stream)->transport());
    }
    // The multicast pull's DESCRIBE at a remote.
    StreamSvr::Rig::ServerOptions options = remoteOptions();
    options.digest.clear();
    StreamSvr::Rig::CRtspServer remote(options);
    ASSERT_TRUE(remote.start()) << remote.errors();
    StreamSvr::Rig::CLoopbackCapture capture(remote.port());
    ASSERT_TRUE(capture.start());
    Component::TComPtr<Stream::IStreamSource> stream = openRemote(remote.port(), "", "");
    ASSERT_TRUE(stream->setOptions(HostTest::json(R"({"TransType": "RtpOverUdp", "Multicast": true})")));
    CFrameSink sink;
    // Only the request matters here, so no frames are awaited and the sink's counts are not looked
    // at.
    ASSERT_TRUE(stream->start(sink.proc()));
    std::string describe = "tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(remote.port())
        + ",rtsp -Y 'rtsp.method == \"DESCRIBE\"' -T fields -e rtsp.url 2>/dev/null";
    EXPECT_TRUE(eventually([&] { return !Orvik::Test::commandOutput(describe).empty(); }, 60000));
    std::string url = Orvik::Test::commandOutput(describe);
    // The stream was opened with protocol Orvik, which appears as Orvik3 in the URL, and the wish
    // for multicast follows it as unicast=false.
    EXPECT_NE(std::string::npos, url.find("&proto=Orvik3&unicast=false")) << url;
    EXPECT_TRUE(stream->stop(sink.proc()));
    float speed = 0;
    EXPECT_TRUE(stream->getSpeed(speed));
    EXPECT_EQ(1.0f, speed);
    // A live stream runs at speed 1 and can be neither paused nor moved. The reason is read right
    // after the failed pause, before another call can replace the last error.
    EXPECT_FALSE(stream->pause());
    EXPECT_EQ(static_cast<int>(Component::errorNotSupported), Infra::getLastError());
    EXPECT_FALSE(stream->seekBySeconds(3, 0));
}

// ---------------------------------------------------------------- load

int openDescriptors()
{
    // Reading the directory opens a descriptor that is counted too. It is there in every
    // measurement, so comparisons between two counts are not affected.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

int threadCount()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// The names of the process's threads, for a failure's message.
std::string threadNames()
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // The kernel ends the name in comm with a line break, which is cut off so that the names
        // fit on one line.
        std::string name = Orvik::Test::readFile(entry.path().string() + "/comm");
        names += name.substr(0, name.find('\n')) + " ";
    }
    return names;
}

// A client that plays interleaved over TCP and then drops without TEARDOWN.
class CRawPlayer {
public:
    explicit CRawPlayer(const std::string& url) : m_url(url)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(CRtspServiceLoader::instance().listeningPort()));
        // A recv() that gets nothing for 60 seconds fails, and the callers below treat that like a
        // closed connection. This keeps a silent server from blocking a worker for good.
        timeval wait = {60, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        // A failed connection is only noted. play() checks the flag first and returns false, so
        // the load test can go on with its next client.
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Closing the socket is the whole farewell: the server gets no TEARDOWN and has to notice the
    // loss by itself.
    ~CRawPlayer() { ::close(m_fd); }

    // Whether it got as far as PLAY's answer.
    bool play()
    {
        // The steps run strictly one after another, and the first one that is not answered with
        // 200 ends the attempt. With one request open at a time, fixed CSeq numbers are enough.
        if (!connected || !ask("DESCRIBE " + m_url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") || status() != 200) {
            return false;
        }
        // Just the one track is set up. The media comes back on this same connection, RTP on
        // channel 0 and RTCP on channel 1, so no UDP ports are needed for 500 clients.
        if (!ask("SETUP " + m_url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
            || status() != 200) {
            return false;
        }
        // The id lies between "Session: ", which is 9 characters long, and the next semicolon or
        // carriage return. From "Session: 42;timeout=60" the semicolon is 11 after the start, and
        // 11 - 9 leaves the 2 characters "42". Without the header the id is empty, and the
        // server's answer to PLAY decides.
        size_t at = m_reply.find("Session: ");
        std::string session = at == std::string::npos ? "" : m_reply.substr(at + 9, m_reply.find_first_of(";\r", at) - at - 9);
        return ask("PLAY " + m_url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n") && status() == 200;
    }
    // Up to that many bytes of media; false when the server ended first.
    bool receive(size_t bytes)
    {
        // This counts raw bytes from the socket, interleaving headers and RTCP included. Media
        // that arrived together with PLAY's answer is already in m_reply and is not counted.
        // Asking for 0 bytes succeeds at once without reading.
        char buffer[16384];
        size_t seen = 0;
        while (seen < bytes) {
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            seen += static_cast<size_t>(n);
        }
        return true;
    }

private:
    bool ask(const std::string& text)
    {
        // MSG_NOSIGNAL turns a connection the server has closed into an error return; without it
        // SIGPIPE would end the test program. A request sent only in part counts as failed.
        if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            return false;
        }
        m_reply.clear();
        char buffer[4096];
        for (;;) {
            size_t head = m_reply.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t at = m_reply.find("Content-Length: ");
                // Content-Length counts only if it stands in the header, that is before the blank
                // line, and its value starts 16 characters on. Without it the body is taken as
                // empty.
                size_t body = at != std::string::npos && at < head ? static_cast<size_t>(atoi(m_reply.c_str() + at + 16)) : 0;
                // The answer is complete when header, the 4 bytes of the blank line and body are
                // all there: a header of 100 bytes with a body of 200 needs 304. Anything shorter
                // leads to another recv().
                if (m_reply.size() >= head + 4 + body) {
                    return true;
                }
            }
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return false;
            }
            m_reply.append(buffer, static_cast<size_t>(n));
        }
    }
    // The status line starts with "RTSP/1.0 ", 9 characters, so the number is read from there. A
    // reply too short to hold one gives 0, which no caller takes for success.
    int status() const { return m_reply.size() > 9 ? atoi(m_reply.c_str() + 9) : 0; }

    std::string m_url;
    std::string m_reply;
    int m_fd = -1;

public:
    bool connected = false;
};

// 500 clients join and drop on 10 relayed channels while the remote
// restarts: the pulls follow, and nothing is left behind. A client that
// sets up while the one before it on its channel drops must still get media
// after PLAY's answer, or it waits out its minute.
TEST(RtspRelayLoad, ClientsJoinAndDropWhileTheRemoteRestarts)
{
    Orvik::Test::CTimerPoolTrim timerPool;
    const int channels = 10;
    const int clientsPerChannel = 50;
    // The port is chosen once and given to both runs of the remote, so the device's configuration
    // stays valid across the restart.
    int remotePort = StreamSvr::Rig::freePort();
    Orvik::Test::CTempDir dir("relayload");
    // The run number keeps the output files of the two processes apart. Otherwise the ready line
    // of run 0 could be taken for that of run 1.
    auto startRemote = [&](int run) {
        return std::make_unique<StreamSvr::Rig::CChildProcess>(std::vector<std::string>{"/usr/bin/python3",
            std::string(STREAMSVR_RIG_DIR) + "/rtsp_server.py", "--port", std::to_string(remotePort), "--mount",
            "/cam/realmonitor", "--clip", remoteClip()},
            dir.path("out" + std::to_string(run)), dir.path("err" + std::to_string(run)));
    };
    auto ready = [&](int run) {
        return eventually([&] { return Orvik::Test::readFile(dir.path("out" + std::to_string(run))).find("ready") != std::string::npos; },
            60000);
    };
    std::unique_ptr<StreamSvr::Rig::CChildProcess> remote = startRemote(0);
    ASSERT_TRUE(ready(0)) << Orvik::Test::readFile(dir.path("err0"));
    // Channels 5 to 14: the load device's channels 1 to 10, each pulled apart.
    auto& config = RelayEnvironment::s_host->root.config();
    // The new list keeps the three entries the other tests use and adds ten behind them, so entry
    // i lands on channel 5 + i.
    Json::Value list = HostTest::json(remoteChannels(true));
    for (int i = 0; i < channels; ++i) {
        Json::Value entry;
        entry["Enable"] = true;
        entry["Device"] = "load";
        entry["Channel"] = i;
        list.append(entry);
    }
    // setConfig() gets the complete device list, so the three known devices are built again before
    // the load device is added. The devices are set before the channels, because a channel entry
    // names its device.
    Json::Value devices = HostTest::json(remoteDevices(RelayEnvironment::s_remote->port(),
        RelayEnvironment::s_videoRemote->port(), RelayEnvironment::s_otherHostPort));
    devices["load"]["Address"] = "127.0.0.1";
    devices["load"]["HttpPort"] = remotePort;
    devices["load"]["ProtocolType"] = "Rtsp";
    config.setConfig("RemoteDevice", devices);
    config.setConfig("RemoteChannel", list);
    {
        // The first pull starts the process's client and timer threads, which stay.
        CRawPlayer warm(relayUrl(5));
        // One client runs through before anything is measured. Without it, the threads that the
        // first pull starts for good would count as left behind.
        ASSERT_TRUE(warm.play());
        ASSERT_TRUE(warm.receive(10000));
    }
    waitForIdleRelay();
    // The baseline is taken once the warm-up session has gone, so it holds only what stays open
    // with no client connected.
    int descriptors = openDescriptors();
    int threads = threadCount();
    std::string names = threadNames();

    std::atomic<int> played{0};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int c = 0; c < channels; ++c) {
        workers.emplace_back([&, c] {
            // A fixed seed for each worker repeats the same sequence of byte counts in every run.
            // The timing between the workers still varies.
            std::mt19937 random(static_cast<unsigned>(c));
            for (int i = 0; i < clientsPerChannel; ++i) {
                CRawPlayer player(relayUrl(5 + c));
                // A player that fails is no error here, because the remote is down for part of the
                // run. It is still counted in done, which the restart below waits on.
                if (player.play()) {
                    ++played;
                    // The amount runs from 0, a client that drops right after PLAY's answer, up to
                    // 40000 bytes. The result is ignored, since the remote may die in the middle.
                    player.receive(std::uniform_int_distribution<size_t>(0, 40000)(random));
                }
                ++done;
            }
        });
    }
    // The remote goes and comes back while the clients come and go.
    EXPECT_TRUE(eventually([&] { return done >= channels * clientsPerChannel / 3; }, 600000));
    // Of the 500 clients, 166 have finished when the remote is killed, and the restart waits for
    // 250, so a good number meet a remote that is down. wait() sees the old process gone before
    // the new one takes its port.
    remote->signal(SIGKILL);
    remote->wait();
    EXPECT_TRUE(eventually([&] { return done >= channels * clientsPerChannel / 2; }, 600000));
    remote = startRemote(1);
    // From the start of the workers to their join, failures are recorded with EXPECT and not
    // ASSERT. Leaving the test early would destroy joinable threads, which ends the program.
    EXPECT_TRUE(ready(1)) << Orvik::Test::readFile(dir.path("err1"));
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(channels * clientsPerChannel, done.load());
    // More than 166 of the 500 must have played, which allows for the clients that came while the
    // remote was away.
    EXPECT_GT(played.load(), channels * clientsPerChannel / 3);
    // After the restart the channels play again.
    EXPECT_TRUE(eventually([&] { CRawPlayer again(relayUrl(5)); return again.play() && again.receive(10000); }, 60000));
    waitForIdleRelay();
    // Sockets and sources are let go of with some delay, so the counts are polled until they are
    // back. One descriptor more than before is tolerated, but no additional thread.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors + 1; }, 60000))
        << openDescriptors() << " descriptors against " << descriptors;
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 60000)) << threadNames() << " against " << names;
    // The added channels are taken out again for the tests that follow. The load device stays in
    // RemoteDevice, where no channel names it any longer.
    config.setConfig("RemoteChannel", HostTest::json(remoteChannels(true)));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
