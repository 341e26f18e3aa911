// The stream client API from the caller's side: the rig's GStreamer RTSP
// server (with its ONVIF back channel for talk), our scripted reply server
// and an encrypting device stand-in as peers, ffmpeg as the oracle of the
// frames that reach the data callback, tshark of the wire, the client codes
// of the message callback, and what the closes promise about running
// callbacks.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentFactory.h"
#include "base/tests/TestSupport.h"
#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/HostileRtspServer.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamapp/tests/RtspClientSessionSupport.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/VxavPayloads.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::StreamApp;
using Orvik::StreamApp::ReplyTest::CReplyServer;
using Orvik::StreamApp::ReplyTest::noticeRequest;
using Orvik::StreamApp::ReplyTest::statusReply;
using Orvik::StreamApp::ReplyTest::urlOf;
using Orvik::StreamSvr::SessionTest::pictureMd5s;
using Orvik::Test::commandOutput;
using Orvik::Test::eventually;

namespace {

// Four seconds of test pattern, a key frame every second.
std::string videoClip()
{
    return StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -pix_fmt yuv420p", "mp4");
}

std::vector<std::string> clipMd5s(const std::string& clip)
{
    return StreamSvr::RtpTest::md5Column(
        commandOutput("ffmpeg -v error -nostdin -i " + clip + " -map 0:v -fps_mode passthrough -f framemd5 -"));
}

// A video section and an audio section the server only receives.
std::string twoTrackDescription()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
           "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\na=control:trackID=1\r\n";
}

// One client through the API: the codes and the frames' payloads it got.
// The callbacks may call back into the API: on code 2 the client plays when
// asked to, and hook runs on every code.
class CClient {
public:
    explicit CClient(int32_t mode = 0)
    {
        StreamClientCreateParam param = { &CClient::onData, &CClient::onMessage, mode };
        handle = StreamClient_Create(&param, this);
    }
    ~CClient()
    {
        StreamClient_Close(handle);
        StreamClient_Destroy(handle);
    }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    int start(const std::string& url, int transportType)
    {
        StreamClientUrl record = {};
        strncpy(record.url, url.c_str(), sizeof(record.url) - 1);
        record.transportType = transportType;
        return StreamClient_Start(handle, &record);
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_codes;
    }
    // The whole frames of the data callback.
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    // Their VXAV payloads; empty for a frame that is none.
    std::vector<std::string> payloads()
    {
        std::vector<std::string> all;
        for (const std::string& frame : frames()) {
            int payload = 0;
            int offset = StreamSvr::getVxavPayloadOffset(
                reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()), payload);
            all.push_back(offset > 0 ? frame.substr(static_cast<size_t>(offset), static_cast<size_t>(payload))
                                     : std::string());
        }
        return all;
    }
    bool waitFor(int code, int limitMs = 20000)
    {
        return eventually(
            [&] {
                std::vector<int> got = codes();
                return std::find(got.begin(), got.end(), code) != got.end();
            },
            limitMs);
    }

    StreamClientHandle* handle = nullptr;
    bool playOnReady = false;
    StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
    std::function<void(int)> hook;
    std::function<void()> dataHook;

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        CClient* client = static_cast<CClient*>(user);
        {
            std::lock_guard<std::mutex> guard(client->m_lock);
            client->m_frames.emplace_back(bytes, static_cast<size_t>(length));
        }
        if (client->dataHook) {
            client->dataHook();
        }
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CClient* client = static_cast<CClient*>(user);
        {
            std::lock_guard<std::mutex> guard(client->m_lock);
            client->m_codes.push_back(code);
        }
        if (code == 2 && client->playOnReady) {
            EXPECT_EQ(StreamClient_Play(client->handle, &client->play), 0);
        }
        if (client->hook) {
            client->hook(code);
        }
    }

    std::mutex m_lock;
    std::vector<int> m_codes;
    std::vector<std::string> m_frames;
};

// Reactor with a short keep-alive tick; sessions close soon.
class StreamClientApi : public SessionTest::SessionFixture { };

bool sessionsDeleted(const TestLog::CLogLines& log, size_t count)
{
    return eventually([&] { return log.holding("Rtsp client session closed!").size() >= count; });
}

} // namespace

// Every operation refuses a null handle with one log line.
TEST_F(StreamClientApi, NullHandleAndRecord)
{
    TestLog::CLogLines log;
    EXPECT_EQ(StreamClient_Create(nullptr, nullptr), nullptr);
    EXPECT_EQ(log.holding("param is null!").size(), 1u);
    StreamClientUrl url = {};
    StreamClientPlayParam play = {};
    StreamClientEncryptInfo encryption = {};
    int32_t info[2] = {};
    const std::vector<std::function<int()>> operations = {
        [&] { return StreamClient_Start(nullptr, &url); },
        [&] { return StreamClient_Play(nullptr, &play); },
        [&] { return StreamClient_SetUserAgent(nullptr); },
        [&] { return StreamClient_SetConnectType(nullptr); },
        [&] { return StreamClient_SetEncryptInfo(nullptr, &encryption); },
        [&] { return StreamClient_Setup(nullptr, 0); },
        [&] { return StreamClient_GetMediaCount(nullptr); },
        [&] { return StreamClient_GetMediaInfo(nullptr, info, 0); },
        [&] { return StreamClient_Close(nullptr); },
    };
    for (const auto& operation : operations) {
        EXPECT_EQ(operation(), -1);
    }
    StreamClient_Pause(nullptr);
    StreamClient_SendAudio(nullptr, "", 0);
    StreamClient_Destroy(nullptr);
    EXPECT_EQ(log.holding("handler is null!").size(), operations.size() + 3);
}

// Transport types without a session; the log keeps the URL's password out.
TEST_F(StreamClientApi, UnknownTransportTypesFailTheStart)
{
    for (int type : { 2, 5 }) {
        TestLog::CLogLines log;
        CClient client;
        EXPECT_EQ(client.start("rtsp://viewer:secret-word@127.0.0.1:554/live", type), -1) << type;
        EXPECT_EQ(log.holding("param is error!").size(), 1u) << type;
        std::vector<std::string> failed = log.holding("start client failed! url: ");
        ASSERT_EQ(failed.size(), 1u) << type;
        EXPECT_NE(failed[0].find("127.0.0.1:554/live"), std::string::npos) << failed[0];
        EXPECT_EQ(failed[0].find("secret-word"), std::string::npos) << failed[0];
        EXPECT_EQ(failed[0].find("viewer"), std::string::npos) << failed[0];
        EXPECT_EQ(StreamClient_GetMediaCount(client.handle), -1);
        EXPECT_EQ(StreamClient_Play(client.handle, &client.play), -1);
        EXPECT_TRUE(client.codes().empty());
    }
}

struct PlayCase {
    const char* name;
    int transportType;
    float start;
    const char* serverTransports;
};

const PlayCase playCases[] = {
    { "Whole", 0, -1.0f, "tcp" },
    // The file mount seeks to the key frame at two seconds.
    { "FromTwoSeconds", 0, 2.0f, "tcp" },
    // RTP packets on the interleaved channels, whatever the description says.
    { "RtpPackets", 3, -1.0f, "tcp" },
    // RTP and RTCP on socket pairs of their own.
    { "Udp", 1, -1.0f, "udp" },
};

class StreamClientPlay : public StreamClientApi, public ::testing::WithParamInterface<PlayCase> { };

// Transport types 0, 1 and 3: codes 2 and 4, the clip's pictures through the
// data callback, and the server's goodbye at the clip's end as the one code 1.
TEST_P(StreamClientPlay, FramesOfTheFileMount)
{
    const PlayCase& c = GetParam();
    StreamSvr::Rig::ServerOptions options;
    options.clip = videoClip();
    options.audio = "none";
    options.transports = c.serverTransports;
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    std::vector<std::string> expected = clipMd5s(options.clip);
    ASSERT_EQ(expected.size(), 100u);

    CClient client;
    client.playOnReady = true;
    client.play.start = c.start;
    ASSERT_EQ(client.start(server.url(), c.transportType), 0);
    ASSERT_TRUE(client.waitFor(1, 30000));
    EXPECT_EQ(client.codes(), (std::vector<int> { 2, 4, 1 }));
    // Over UDP the goodbye comes on the RTCP socket, which another reactor
    // thread may take before the last datagrams of the RTP socket.
    if (c.start < 0) {
        eventually([&] { return client.payloads().size() >= expected.size(); }, 5000);
    }
    std::vector<std::string> received = pictureMd5s(client.payloads(), "h264");
    if (c.start < 0) {
        EXPECT_EQ(received, expected);
    } else {
        EXPECT_GE(received.size(), 40u);
        EXPECT_LE(received.size(), 60u);
        std::vector<std::string> tail(expected.end() - static_cast<long>(received.size()), expected.end());
        EXPECT_EQ(received, tail);
    }
}

INSTANTIATE_TEST_SUITE_P(Plays, StreamClientPlay, ::testing::ValuesIn(playCases),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

TEST_F(StreamClientApi, PauseWhilePlaying)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = videoClip();
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    CClient client;
    client.playOnReady = true;
    ASSERT_EQ(client.start(server.url(), 0), 0);
    ASSERT_TRUE(client.waitFor(4));
    StreamClient_Pause(client.handle);
    ASSERT_TRUE(client.waitFor(6));
    EXPECT_EQ(client.codes(), (std::vector<int> { 2, 4, 6 }));
}

// The media list of the description, and the fixed texts the requests carry.
TEST_F(StreamClientApi, MediaListAndRequestHeaders)
{
    CReplyServer server(twoTrackDescription());
    {
        CClient client(2);
        EXPECT_EQ(StreamClient_SetUserAgent(client.handle), 0);
        EXPECT_EQ(StreamClient_SetConnectType(client.handle), 0);
        EXPECT_EQ(StreamClient_GetMediaCount(client.handle), -1);
        ASSERT_EQ(client.start(server.url(), 4), 0);
        ASSERT_TRUE(client.waitFor(2));
        EXPECT_EQ(StreamClient_GetMediaCount(client.handle), 2);
        struct {
            int index;
            int32_t type;
            int32_t direction;
        } const sections[] = { { 0, 0, 0 }, { 1, 1, 1 }, { 2, 3, 3 } };
        for (const auto& section : sections) {
            int32_t info[2] = { -1, -1 };
            EXPECT_EQ(StreamClient_GetMediaInfo(client.handle, info, section.index), 0);
            EXPECT_EQ(info[0], section.type) << section.index;
            EXPECT_EQ(info[1], section.direction) << section.index;
        }
        EXPECT_EQ(StreamClient_Setup(client.handle, 0), 0);
        EXPECT_TRUE(eventually([&] { return server.requests().size() >= 3; }));
    }
    server.stop();
    std::vector<std::string> requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    for (const std::string& request : requests) {
        EXPECT_EQ(TransportTest::header(request, "User-Agent"), "Rtsp Client/2.0 KQMT") << request;
        EXPECT_EQ(TransportTest::header(request, "Connect-Type"), "p2p") << request;
        bool describe = request.compare(0, 9, "DESCRIBE ") == 0;
        EXPECT_EQ(TransportTest::header(request, "Require"), describe ? "www.onvif.org/ver20/backchannel" : "")
            << request;
    }
}

struct FailureCase {
    const char* name;
    // The rig's Digest mount with a wrong password; else our server.
    bool wrongPassword;
    CReplyServer::Answer answer;
    // In order, or as a set where notices come back to back.
    std::vector<int> codes;
    bool ordered;
};

const FailureCase failureCases[] = {
    // Without credentials first, then twice with them.
    { "WrongPassword", true, nullptr, { 3, 3, 1 }, true },
    { "Busy", false,
        [](int method, const std::string& request) {
            return method == rtspSetup ? "RTSP/1.0 503 Service Unavailable\r\nCSeq: "
                    + TransportTest::header(request, "CSeq") + "\r\n\r\n"
                                       : std::string();
        },
        { 2, 99 }, true },
    // The server's notices after its PLAY answer: user code 42, a user code
    // out of range, the end of the file.
    { "Notices", false,
        [](int method, const std::string& request) {
            if (method != rtspPlay) {
                return std::string();
            }
            std::string sent = statusReply(request, "200 OK", "Session: 12345678\r\n");
            int cseq = 100;
            for (const char* notice : { "OffLine:UserCode:42", "OffLine:UserCode:1000", "OffLine:File Over" }) {
                sent += noticeRequest(urlOf(request), cseq++, "text/parameters", notice);
            }
            return sent;
        },
        { 2, 4, 5, 142 }, false },
};

class StreamClientFailures : public StreamClientApi, public ::testing::WithParamInterface<FailureCase> { };

// One failure code per session, nothing after it.
TEST_P(StreamClientFailures, OneCodePerSession)
{
    const FailureCase& c = GetParam();
    std::unique_ptr<StreamSvr::Rig::CRtspServer> rig;
    std::unique_ptr<CReplyServer> scripted;
    std::string url;
    if (c.wrongPassword) {
        StreamSvr::Rig::ServerOptions options;
        options.clip = videoClip();
        options.audio = "none";
        options.transports = "tcp";
        options.digest = "viewer:clip-word";
        rig.reset(new StreamSvr::Rig::CRtspServer(options));
        ASSERT_TRUE(rig->start()) << rig->errors();
        url = "rtsp://viewer:other-word@" + rig->url().substr(strlen("rtsp://"));
    } else {
        scripted.reset(new CReplyServer(twoTrackDescription(), std::string(), c.answer));
        url = scripted->url();
    }
    CClient client;
    client.playOnReady = true;
    ASSERT_EQ(client.start(url, 0), 0);
    ASSERT_TRUE(eventually([&] { return client.codes().size() >= c.codes.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> got = client.codes();
    if (!c.ordered) {
        std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, c.codes);
}

INSTANTIATE_TEST_SUITE_P(Peers, StreamClientFailures, ::testing::ValuesIn(failureCases),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A talker through the API: the GStreamer ONVIF server's PCMU back channel
// writes what it receives to a file. Only DESCRIBE asks for the back
// channel; the mu-law of the frames given after code 4 arrives there whole
// and in order, the frame given before is not sent.
TEST_F(StreamClientApi, TalkOnTheOnvifBackChannel)
{
    Orvik::Test::CTempDir dir("talk");
    StreamSvr::Rig::ServerOptions options;
    options.clip = videoClip();
    options.audio = "none";
    options.transports = "tcp";
    options.backchannel = dir.path("backchannel.ulaw");
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    StreamSvr::Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());

    std::string sent;
    {
        CClient client(2);
        ASSERT_EQ(client.start(server.url(), 0), 0);
        ASSERT_TRUE(client.waitFor(2));
        std::string early = VxavTest::talkFrame(0);
        StreamClient_SendAudio(client.handle, early.data(), static_cast<int>(early.size()));
        ASSERT_EQ(StreamClient_Play(client.handle, &client.play), 0);
        ASSERT_TRUE(client.waitFor(4)) << server.errors();
        for (int number = 1; number <= 50; ++number) {
            std::string frame = VxavTest::talkFrame(number);
            StreamClient_SendAudio(client.handle, frame.data(), static_cast<int>(frame.size()));
            sent += VxavTest::muLawPayload(number);
        }
        EXPECT_TRUE(eventually([&] { return Orvik::Test::readFile(options.backchannel).size() >= sent.size(); }));
        std::vector<int> codes = client.codes();
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 2), (std::vector<int> { 2, 4 }));
    }
    capture.finish();
    EXPECT_TRUE(Orvik::Test::readFile(options.backchannel) == sent);

    std::string tshark = "/usr/bin/tshark -r " + capture.path() + " -d tcp.port==" + std::to_string(server.port())
        + ",rtsp -T fields -e rtsp.method -Y ";
    std::string methods = commandOutput(tshark + "rtsp.request 2>/dev/null");
    // The video and the back channel are set up; keep-alives may follow PLAY.
    const std::string played = "OPTIONS\nDESCRIBE\nSETUP\nSETUP\nPLAY\n";
    EXPECT_EQ(methods.compare(0, played.size(), played), 0) << methods;
    EXPECT_EQ(commandOutput(tshark + "'rtsp.request && tcp contains \"Require: www.onvif.org/ver20/backchannel\"' "
                                     "2>/dev/null"),
        "DESCRIBE\n");
}

struct DeviceKeyCase {
    const char* name;
    int transportType;
    // How the device sends its frames: the description decides for 0,
    // transport type 4 fixes RTP packets (9).
    int packetType;
    bool devicesKey;
};

const DeviceKeyCase deviceKeyCases[] = {
    { "FramesTheDevicesKey", 0, 0, true },
    { "FramesAnotherKey", 0, 0, false },
    { "RtpTheDevicesKey", 4, 9, true },
    { "RtpAnotherKey", 4, 9, false },
};

class StreamClientDeviceKeys : public StreamClientApi, public ::testing::WithParamInterface<DeviceKeyCase> { };

// The pre-shared key given before the start: the device's key plays and
// its frames reach the data callback as they were before encryption;
// another key is refused with code 7 and nothing else.
TEST_P(StreamClientDeviceKeys, EncryptedDevice)
{
    const DeviceKeyCase& c = GetParam();
    const std::string devicePsk = "psk-Of-The-Device-4711";
    const std::string psk = c.devicesKey ? devicePsk : "psk-Of-Another-Device";
    InitStreamAppComponentLibrary();
    DeviceTest::CDeviceStandIn device(devicePsk);
    ASSERT_FALSE(HasFatalFailure());
    TestLog::CLogLines log;
    {
        // The server's thread reads the client's codes: the client outlives it.
        CClient client;
        client.playOnReady = true;
        CReplyServer server(device.description());
        device.serveOn(server, c.packetType, [&] {
            std::vector<int> codes = client.codes();
            return !codes.empty() && codes.back() != 2;
        });
        StreamClientEncryptInfo encrypt = {};
        encrypt.encryptLevel = 2;
        encrypt.keyExchangeType = EncryptInfo::keyExchangePsk;
        memcpy(encrypt.psk, psk.data(), psk.size());
        encrypt.pskLen = static_cast<int32_t>(psk.size());
        EXPECT_EQ(StreamClient_SetEncryptInfo(client.handle, &encrypt), 0);
        ASSERT_EQ(client.start(server.url(), c.transportType), 0);
        if (c.devicesKey) {
            ASSERT_TRUE(client.waitFor(4));
            EXPECT_TRUE(eventually([&] { return client.frames().size() >= device.frames().size(); }));
            EXPECT_EQ(client.frames(), device.frames());
            EXPECT_EQ(client.codes(), (std::vector<int> { 2, 4 }));
        } else {
            ASSERT_TRUE(client.waitFor(7)) << ::testing::PrintToString(client.codes());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(client.codes(), (std::vector<int> { 2, 7 }));
            EXPECT_TRUE(client.frames().empty());
        }
        server.stop();
    }
    // The session's media adapter goes with it, before the process ends.
    EXPECT_TRUE(sessionsDeleted(log, 1));
}

INSTANTIATE_TEST_SUITE_P(Keys, StreamClientDeviceKeys, ::testing::ValuesIn(deviceKeyCases),
    [](const ::testing::TestParamInfo<DeviceKeyCase>& info) { return std::string(info.param.name); });

// A close from another thread waits for the message callback that runs;
// a close from inside a callback returns at once and the session still goes.
TEST_F(StreamClientApi, CloseAndRunningCallbacks)
{
    CReplyServer server(twoTrackDescription());
    TestLog::CLogLines log;
    std::atomic<bool> entered { false };
    std::atomic<bool> left { false };
    {
        CClient client;
        client.hook = [&](int code) {
            if (code == 2) {
                entered = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                left = true;
            }
        };
        ASSERT_EQ(client.start(server.url(), 0), 0);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        EXPECT_EQ(StreamClient_Close(client.handle), 0);
        EXPECT_TRUE(left);
    }
    EXPECT_TRUE(sessionsDeleted(log, 1));

    std::atomic<int> closed { -2 };
    {
        CClient client;
        client.playOnReady = true;
        client.hook = [&](int code) {
            if (code == 2) {
                closed = StreamClient_Close(client.handle);
            }
        };
        ASSERT_EQ(client.start(server.url(), 0), 0);
        ASSERT_TRUE(eventually([&] { return closed.load() != -2; }));
        EXPECT_EQ(closed, 0);
        EXPECT_TRUE(sessionsDeleted(log, 2));
        EXPECT_EQ(client.codes(), (std::vector<int> { 2 }));
    }
}

// Create, start and close from four threads at once, the callbacks calling
// back into the API while the closes come.
TEST_F(StreamClientApi, ClientsFromFourThreads)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = videoClip();
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    TestLog::CLogLines log;
    constexpr int threads = 4;
    constexpr int cycles = 25;
    std::atomic<int> playing { 0 };
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&, worker] {
            for (int cycle = 0; cycle < cycles; ++cycle) {
                CClient client;
                client.playOnReady = true;
                client.hook = [&](int code) {
                    if (code == 4) {
                        ++playing;
                        EXPECT_EQ(StreamClient_GetMediaCount(client.handle), 1);
                    }
                };
                client.dataHook = [&] { StreamClient_Pause(client.handle); };
                EXPECT_EQ(client.start(server.url(), 0), 0);
                // Some close at once, some while the media come.
                if ((worker + cycle) % 2 == 0) {
                    client.waitFor(4, 5000);
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_GT(playing.load(), 0);
    EXPECT_TRUE(sessionsDeleted(log, threads * cycles));
}

namespace {

using HostileTest::CHostileServer;

struct HostileCase {
    const char* name;
    const char* mode;
    // The codes until the client is closed, in order.
    std::vector<int> codes;
    // The server asked for Basic alone: the two retries may carry it.
    bool basicAsked;
};

const HostileCase hostileCases[] = {
    // Asked for Digest, then for Basic: the password stays unsent.
    { "DigestThenBasic", "digest-then-basic", { 3, 1 }, false },
    // Both offered, Basic first, in two header lines or one: Digest is answered.
    { "BasicOfferedFirst", "basic-first", { 2 }, false },
    { "BasicOfferedFirstOnOneLine", "basic-first-one-line", { 2 }, false },
    // Refused logins: the refused values go with no later request.
    { "RefusedBasic", "refuse-basic", { 3, 3, 1 }, true },
    { "RefusedDigest", "refuse-digest", { 3, 3, 1 }, false },
};

class StreamClientHostileServers : public StreamClientApi, public ::testing::WithParamInterface<HostileCase> { };

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// What a server that plays for the password gets: never Basic after Digest
// was offered or while Digest is offered, and no refused Authorization on
// a later request, TEARDOWN included.
TEST_P(StreamClientHostileServers, NoWeakerOrRefusedCredentials)
{
    const HostileCase& c = GetParam();
    CHostileServer server(c.mode, "127.0.0.23");
    ASSERT_TRUE(server.started()) << server.errors();
    CClient client;
    ASSERT_EQ(client.start(server.url(true), 0), 0);
    ASSERT_TRUE(client.waitFor(c.codes.back()));
    StreamClient_Close(client.handle);
    EXPECT_EQ(client.codes(), c.codes);
    auto tornDown = [&] {
        std::vector<std::string> requests = server.requests();
        return !requests.empty() && startsWith(requests.back(), "TEARDOWN ");
    };
    ASSERT_TRUE(eventually(tornDown)) << server.errors();
    std::vector<std::string> requests = server.requests();
    int basic = 0;
    for (const std::string& request : requests) {
        basic += request.find("Authorization: Basic ") != std::string::npos;
    }
    EXPECT_EQ(basic, c.basicAsked ? 2 : 0);
    EXPECT_EQ(TransportTest::header(requests.back(), "Authorization"), "") << requests.back();
    if (c.codes.back() == 2) {
        // The server's hashlib check let the DESCRIBE through.
        ASSERT_GE(requests.size(), 4u);
        EXPECT_TRUE(startsWith(requests[2], "DESCRIBE ")) << requests[2];
        EXPECT_TRUE(startsWith(TransportTest::header(requests[2], "Authorization"), "Digest ")) << requests[2];
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, StreamClientHostileServers, ::testing::ValuesIn(hostileCases),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// With a wrong password the codes of every session come as they were
// raised, the failure last, whatever reactor threads carry them.
TEST_F(StreamClientApi, WrongPasswordCodesInOrder)
{
    CHostileServer server("refuse-digest", "127.0.0.24");
    ASSERT_TRUE(server.started()) << server.errors();
    constexpr int threads = 4;
    constexpr int cycles = 40;
    std::mutex lock;
    std::vector<std::vector<int>> wrong;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&] {
            for (int cycle = 0; cycle < cycles; ++cycle) {
                CClient client;
                EXPECT_EQ(client.start(server.url(HostileTest::user, "wrong-word"), 0), 0);
                client.waitFor(1);
                StreamClient_Close(client.handle);
                std::vector<int> codes = client.codes();
                if (codes != std::vector<int> { 3, 3, 1 }) {
                    std::lock_guard<std::mutex> guard(lock);
                    wrong.push_back(codes);
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << threads * cycles << " sessions, first: "
                               << ::testing::PrintToString(wrong.front());
}

// The sanitizers keep freed memory in quarantine: there the resident bytes
// say nothing of what the sessions hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentBytesTell = false;
#else
constexpr bool residentBytesTell = true;
#endif

// What the process holds: descriptors, threads, resident bytes.
struct Holdings {
    int descriptors = 0;
    int threads = 0;
    long residentKb = 0;
};

int entries(const char* folder)
{
    int count = 0;
    DIR* dir = opendir(folder);
    for (dirent* entry = dir == nullptr ? nullptr : readdir(dir); entry != nullptr; entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count - 1;
}

Holdings holdings()
{
    // Freed memory the allocator still caches is not held.
    malloc_trim(0);
    Holdings now;
    now.descriptors = entries("/proc/self/fd");
    now.threads = entries("/proc/self/task") + 1;
    long pages = 0;
    long resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        EXPECT_EQ(fscanf(statm, "%ld %ld", &pages, &resident), 2);
        fclose(statm);
    }
    now.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return now;
}

// Counts the sessions made and deleted, without keeping the lines.
class CDeletions {
public:
    CDeletions()
        : m_callback(&CDeletions::onLine, this)
    {
        CStreamLogPrinter::instance()->setCallback(m_callback);
    }
    ~CDeletions() { CStreamLogPrinter::instance()->removeCallback(m_callback); }
    CDeletions(const CDeletions&) = delete;
    CDeletions& operator=(const CDeletions&) = delete;

    // Every session made meanwhile is deleted (one made before may be too).
    bool allDeleted() const { return m_deleted >= m_made; }

private:
    int onLine(const char* line)
    {
        m_made += strstr(line, "Rtsp client session create!") != nullptr;
        m_deleted += strstr(line, "Rtsp client session closed!") != nullptr;
        return 0;
    }

    std::atomic<int> m_made { 0 };
    std::atomic<int> m_deleted { 0 };
    CStreamLogPrinter::LogCallback m_callback;
};

struct LeakCase {
    const char* name;
    // A mode of the hostile server, or "refused" for a port nobody listens on.
    const char* peer;
    int lastCode;
};

const LeakCase leakCases[] = {
    { "WrongPassword", "refuse-digest", 1 },
    { "ConnectionRefused", "refused", 1 },
    { "ClosedByTheServer", "close", 1 },
};

class StreamClientFailedSessions : public StreamClientApi, public ::testing::WithParamInterface<LeakCase> { };

// A thousand sessions that fail, one after the other, leave the process
// holding what it held before once they are deleted. Closed sessions that
// wait for the shared timer to be deleted hold neither their connection nor
// much memory meanwhile.
TEST_P(StreamClientFailedSessions, LeaveNothingBehind)
{
    const LeakCase& c = GetParam();
    std::unique_ptr<CHostileServer> server;
    std::string url;
    if (std::string(c.peer) == "refused") {
        url = "rtsp://127.0.0.25:" + std::to_string(StreamSvr::Rig::freePort()) + "/live";
    } else {
        server.reset(new CHostileServer(c.peer, "127.0.0.25"));
        ASSERT_TRUE(server->started()) << server->errors();
        url = server->url(HostileTest::user, "wrong-word");
    }
    CDeletions deletions;
    auto fail = [&](int sessions) {
        for (int session = 0; session < sessions; ++session) {
            CClient client;
            ASSERT_EQ(client.start(url, 0), 0);
            ASSERT_TRUE(client.waitFor(c.lastCode)) << session;
        }
    };
    // The reactor's pools and the allocator's arenas grow with the first
    // few hundred.
    fail(200);
    ASSERT_TRUE(eventually([&] { return deletions.allDeleted(); }, 60000));
    Holdings before = holdings();

    fail(1000);
    ASSERT_TRUE(eventually([&] { return deletions.allDeleted(); }, 120000));
    Holdings after;
    eventually([&] {
        after = holdings();
        return after.descriptors <= before.descriptors && after.threads <= before.threads;
    });
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.threads, before.threads);
    if (residentBytesTell) {
        EXPECT_LE(after.residentKb, before.residentKb + 4096) << before.residentKb << " kB before";
    }

    constexpr int waiting = 200;
    CSessionAliveTimer::setSharedPeriod(3600LL * 1000000);
    CSessionAliveTimer::destroySharedTimer();
    fail(waiting);
    Holdings closed;
    EXPECT_TRUE(eventually([&] {
        closed = holdings();
        return closed.descriptors <= before.descriptors;
    })) << closed.descriptors << " descriptors, " << before.descriptors << " before";
    if (residentBytesTell) {
        EXPECT_LE(closed.residentKb, after.residentKb + waiting * 32) << after.residentKb << " kB before";
    }
    CSessionAliveTimer::destroySharedTimer();
    EXPECT_TRUE(eventually([&] { return deletions.allDeleted(); }, 60000));
}

INSTANTIATE_TEST_SUITE_P(Failures, StreamClientFailedSessions, ::testing::ValuesIn(leakCases),
    [](const ::testing::TestParamInfo<LeakCase>& info) { return std::string(info.param.name); });

} // namespace
