// HTTP talk, both ends. The separator is fed talk data in pieces; then the
// server component on the test host is reached through the host's web port
// by our talk client and by a python peer that writes its request the way a
// curl user would (its own Host, extra headers). The host's audio decoder
// file is the oracle of what the device played; the talk encoder's packets
// must reach the talker. Credentials follow the server's RTSP auth type.
#include <atomic>
#include <chrono>
#include <cstring>
#include <json/reader.h>
#include <json/value.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/HttpTalkbackClientSession.h"
#include "streamapp/rtsp/server/HttpTalkbackStreamSeparator.h"
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::eventually;

std::string packet(int channel, const std::string& payload)
{
    uint32_t size = static_cast<uint32_t>(payload.size());
    std::string header = { '$', static_cast<char>(channel), static_cast<char>(size >> 24),
        static_cast<char>(size >> 16), static_cast<char>(size >> 8), static_cast<char>(size) };
    return header + payload;
}

const char curlRequest[] = "POST /videotalk HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\n"
                           "Accept: */*\r\nX-Extra: one\r\n\r\n";

// The records of one separator fed the pieces in order.
struct Cut {
    std::vector<std::pair<int, std::string>> records;
    bool failed = false;
};

Cut cutPieces(const std::vector<std::string>& pieces)
{
    Cut cut;
    CHttpTalkbackStreamSeparator separator;
    for (const std::string& piece : pieces) {
        size_t offset = 0;
        while (offset < piece.size()) {
            int room = 0;
            uint8_t* buffer = separator.GetBuffer(room);
            if (buffer == nullptr || room <= 0) {
                cut.failed = true;
                return cut;
            }
            size_t n = std::min(piece.size() - offset, static_cast<size_t>(room));
            memcpy(buffer, piece.data() + offset, n);
            offset += n;
            int count = separator.separate(static_cast<int>(n));
            if (count < 0) {
                cut.failed = true;
                return cut;
            }
            StreamSvr::SeparatedPacket* records = separator.getPackets(count);
            for (int i = 0; i < count; ++i) {
                cut.records.push_back({ records[i].channel,
                    std::string(
                        reinterpret_cast<const char*>(records[i].frame.getBuffer()), records[i].frame.size()) });
            }
        }
    }
    return cut;
}

TEST(HttpTalkSeparator, CutsHeadersAndPacketsAsReceived)
{
    const std::string audio1(160, 'a');
    const std::string audio2(320, 'b');
    const std::string reply = CHttpTalkbackSvrSession::reply();
    const std::string request = CHttpTalkbackClientSession::request();
    // A request whose header holds a NUL byte: a C-string read of the
    // pending bytes would stop there.
    const std::string withNul = std::string("POST /videotalk HTTP/1.1\r\nX-Bin: a") + '\0' + "b\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::pair<int, std::string>> records;
        bool failed;
    } cases[] = {
        { "canonical request, then audio", { request + packet(0, audio1) }, { { -1, request }, { 0, audio1 } }, false },
        // A header longer than the canonical text: the packets behind it
        // are cut at their own start.
        { "curl-like request with audio behind it", { curlRequest + packet(0, audio1) + packet(3, audio2) },
            { { -1, curlRequest }, { 0, audio1 }, { 3, audio2 } }, false },
        { "header split across reads", { std::string(curlRequest).substr(0, 20), std::string(curlRequest).substr(20) },
            { { -1, curlRequest } }, false },
        { "reply, then packet split inside its length",
            { reply + packet(1, audio2).substr(0, 4), packet(1, audio2).substr(4, 100), packet(1, audio2).substr(104) },
            { { -1, reply }, { 1, audio2 } }, false },
        { "NUL inside the header", { withNul + packet(0, audio1) }, { { -1, withNul }, { 0, audio1 } }, false },
        { "many packets in one read", { request + packet(0, audio1) + packet(0, audio1) + packet(0, audio1) },
            { { -1, request }, { 0, audio1 }, { 0, audio1 }, { 0, audio1 } }, false },
        { "header of neither kind", { "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n" }, {}, true },
        // More than the receive buffer less the packet header: never fits.
        { "packet of 40000 bytes", { request, packet(0, std::string(40000, 'x')) }, { { -1, request } }, true },
        { "largest packet that fits", { request, packet(0, std::string(32762, 'y')) },
            { { -1, request }, { 0, std::string(32762, 'y') } }, false },
    };
    for (const auto& c : cases) {
        Cut cut = cutPieces(c.pieces);
        EXPECT_EQ(c.failed, cut.failed) << c.name;
        EXPECT_EQ(c.records, cut.records) << c.name;
    }
}

std::string clipWithAlaw()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                "sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -g 25 -bf 0 "
                                "-pix_fmt yuv420p -c:a pcm_alaw -ac 1 -shortest",
        "mov");
}

class HttpTalkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        std::string alaw = clipWithAlaw();
        s_root = new HostTest::CHostRoot(R"({"SerialNo": "TH0097", "DeviceClass": "IPC", "VideoInputs": 1,
            "AudioInputs": 1, "WebPort": 0, "Channels": [{"Streams": {"Main": {"Clip": ")"
                + alaw + R"(", "AnnexB": true}}, "Talk": {"Clip": ")" + alaw + R"("}}]})",
            ServerTest::serverUsers());
        s_root->config().setConfig(
            "Encode", HostTest::json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]}])"));
        int port = StreamSvr::Rig::freePort();
        s_root->config().setConfig("RTSP",
            HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        s_root->config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        initStreamAppServerComponent();
        initStreamAppHttpTalkClientComponent();
        InitStreamAppComponentLibrary();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        setAuthType(RtspSvrSessionConfig::authDigest);
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_GT(s_root->host().webPort(), 0);
    }
    void TearDown() override
    {
        EXPECT_TRUE(eventually([] { return CHttpTalkbackSvrSession::liveCount() == 0; }, 60000));
        EXPECT_TRUE(eventually([] { return CHttpTalkbackClientSession::liveCount() == 0; }, 60000));
        s_app->stop(true);
        s_app = Component::TComPtr<IStreamApp>();
        // The adaptive sender's threads are joined before the process ends.
        StreamSvr::CTransportStrategy::globalUninit();
        delete s_root;
    }
    static void setAuthType(int type) { ASSERT_TRUE(s_app->setConfig(RtspSvrConfigRtspAuthType, &type)); }

    static HostTest::CHostRoot* s_root;
    static Component::TComPtr<IStreamApp> s_app;
};

HostTest::CHostRoot* HttpTalkEnvironment::s_root = nullptr;
Component::TComPtr<IStreamApp> HttpTalkEnvironment::s_app;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new HttpTalkEnvironment);

int webPort() { return HttpTalkEnvironment::s_root->host().webPort(); }

std::string played() { return Orvik::Test::readFile(HttpTalkEnvironment::s_root->path("audio-out.raw")); }

// The speaker is let go by the previous talk (one decoder device at a time).
bool speakerFree()
{
    return eventually([] { return CHttpTalkbackSvrSession::liveCount() == 0; }, 60000);
}

std::string talkPayloads(int count)
{
    std::string sent;
    for (int number = 1; number <= count; ++number) {
        sent += VxavTest::talkFrame(number);
    }
    return sent;
}

// What our client hands its caller.
class CHeard {
public:
    void onFrame(StreamSvr::CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!frame.valid()) {
            m_ended = true;
            return;
        }
        m_bytes += frame.size();
        m_audioMarked = m_audioMarked && frame.getType() == 'A';
    }
    size_t bytes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes;
    }
    bool ended()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ended;
    }
    bool audioMarked()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_audioMarked;
    }

private:
    std::mutex m_lock;
    size_t m_bytes = 0;
    bool m_ended = false;
    bool m_audioMarked = true;
};

class CAuthTypeScope {
public:
    explicit CAuthTypeScope(int type) { HttpTalkEnvironment::setAuthType(type); }
    ~CAuthTypeScope() { HttpTalkEnvironment::setAuthType(RtspSvrSessionConfig::authDigest); }
};

struct ClientCase {
    const char* name;
    int authType;
    const char* user;
    const char* password;
    // Else the talk ends without a reply.
    bool talks;
};

const ClientCase clientCases[] = {
    { "Digest", RtspSvrSessionConfig::authDigest, "admin", "secret", true },
    { "Basic", RtspSvrSessionConfig::authBasic, "admin", "secret", true },
    { "BasicOrDigest", RtspSvrSessionConfig::authAlter, "admin", "secret", true },
    { "NoCredentials", RtspSvrSessionConfig::authDigest, nullptr, nullptr, false },
    { "WrongPassword", RtspSvrSessionConfig::authDigest, "admin", "wrong", false },
    // guest may watch channel 2 only: no right to the device's talk.
    { "NoTalkRight", RtspSvrSessionConfig::authBasic, "guest", "guest", false },
};

class HttpTalkOurClient : public ::testing::TestWithParam<ClientCase> { };

TEST_P(HttpTalkOurClient, TalksBothWaysThroughTheWebPort)
{
    const ClientCase& c = GetParam();
    ASSERT_TRUE(speakerFree());
    CAuthTypeScope scope(c.authType);
    const size_t before = played().size();
    const std::string sent = talkPayloads(50);
    CHeard heard;
    {
        Component::TComPtr<ITalkback> talk
            = Component::createComponentObject<ITalkback>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, talk.get());
        auto* client = dynamic_cast<CHttpTalkbackClientSession*>(talk.get());
        ASSERT_NE(nullptr, client);
        if (c.user != nullptr) {
            ASSERT_TRUE(talk->setAuthInfo(c.user, c.password));
        }
        ASSERT_TRUE(talk->attach(ITalkback::FrameProc(&CHeard::onFrame, &heard)));
        // Audio before the reply is dropped.
        EXPECT_FALSE(talk->sendMedia(reinterpret_cast<const uint8_t*>(sent.data()), 160));
        ASSERT_TRUE(talk->start("127.0.0.1", webPort(), 0));
        if (!c.talks) {
            EXPECT_TRUE(eventually([&] { return heard.ended(); }, 60000));
            EXPECT_FALSE(client->started());
            talk->stop();
        } else {
            ASSERT_TRUE(eventually([&] { return client->started(); }, 60000));
            for (int number = 1; number <= 50; ++number) {
                std::string frame = VxavTest::talkFrame(number);
                EXPECT_TRUE(
                    talk->sendMedia(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size())));
            }
            EXPECT_TRUE(eventually([&] { return played().size() >= before + sent.size(); }, 60000))
                << played().size() - before << " of " << sent.size();
            EXPECT_TRUE(eventually([&] { return heard.bytes() > 0; }, 60000)) << "no device audio reached the client";
            EXPECT_TRUE(heard.audioMarked());
            talk->stop();
        }
    }
    ASSERT_TRUE(eventually([] { return CHttpTalkbackClientSession::liveCount() == 0; }, 60000));
    ASSERT_TRUE(speakerFree());
    std::string now = played().substr(before);
    if (c.talks) {
        EXPECT_TRUE(now == sent) << "the played bytes differ from the sent frames: " << now.size();
    } else {
        EXPECT_TRUE(now.empty()) << now.size() << " bytes played without a talk";
    }
}

INSTANTIATE_TEST_SUITE_P(Auth, HttpTalkOurClient, ::testing::ValuesIn(clientCases),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

Json::Value peerRun(const std::string& arguments)
{
    std::string output = commandOutput("timeout 120 /usr/bin/python3 " RTSP_TEST_PEERS "/http_talk_peer.py "
        + std::to_string(webPort()) + " " + arguments + " 2>&1");
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    size_t start = output.rfind('{');
    if (start == std::string::npos
        || !reader->parse(output.data() + start, output.data() + output.size(), &value, &errors)) {
        ADD_FAILURE() << output;
    }
    return value;
}

std::string decoded(const Json::Value& value)
{
    std::string text = value.asString();
    return commandOutput("echo '" + text + "' | base64 -d");
}

struct PeerCase {
    const char* name;
    int authType;
    bool bareAccepted;
    const char* arguments;
    int status;
    // Frames of the audio file the device plays: from this one on.
    int playedFrom;
};

// The audio file holds 50 frames; --early puts the first behind the request.
const PeerCase peerCases[] = {
    { "Digest", RtspSvrSessionConfig::authDigest, false, "--user admin --password secret", 200, 0 },
    { "Basic", RtspSvrSessionConfig::authBasic, false, "--user admin --password secret", 200, 0 },
    { "NoCredentials", RtspSvrSessionConfig::authDigest, false, "", 401, -1 },
    // The frame behind a challenged request is not played; the rest is.
    { "EarlyAudioChallenged", RtspSvrSessionConfig::authBasic, false, "--user admin --password secret --early", 200,
        1 },
    // The frame behind a request let in at once is kept.
    { "EarlyAudioKept", RtspSvrSessionConfig::authNone, false, "--early", 200, 0 },
    { "BareRequestAccepted", RtspSvrSessionConfig::authDigest, true, "", 200, 0 },
};

class HttpTalkPythonPeer : public ::testing::TestWithParam<PeerCase> { };

TEST_P(HttpTalkPythonPeer, GetsTheReplyAndIsPlayed)
{
    const PeerCase& c = GetParam();
    ASSERT_TRUE(speakerFree());
    CAuthTypeScope scope(c.authType);
    CHttpTalkbackSvrSession::setAcceptBareRequest(c.bareAccepted);
    Orvik::Test::CTempDir dir("httptalk");
    std::vector<std::string> frames;
    std::string all;
    for (int number = 1; number <= 50; ++number) {
        frames.push_back(VxavTest::talkFrame(number));
        all += frames.back();
    }
    Orvik::Test::writeFile(dir.path("audio"), all);
    const size_t before = played().size();
    Json::Value result = peerRun(
        std::string(c.arguments) + " --audio " + dir.path("audio") + " --piece " + std::to_string(frames[0].size()));
    CHttpTalkbackSvrSession::setAcceptBareRequest(false);
    ASSERT_EQ(c.status, result["status"].asInt()) << result.toStyledString();
    ASSERT_TRUE(speakerFree());
    std::string now = played().substr(before);
    if (c.status != 200) {
        EXPECT_NE(std::string::npos, decoded(result["reply"]).find("WWW-Authenticate: Digest"))
            << result.toStyledString();
        EXPECT_TRUE(now.empty()) << now.size() << " bytes played without a talk";
        return;
    }
    EXPECT_EQ(std::string(CHttpTalkbackSvrSession::reply()), decoded(result["reply"]));
    EXPECT_GT(result["device_bytes"].asInt(), 0) << "no device audio reached the peer";
    std::string expected;
    for (size_t i = static_cast<size_t>(c.playedFrom); i < frames.size(); ++i) {
        expected += frames[i];
    }
    EXPECT_TRUE(now == expected) << now.size() << " bytes played, " << expected.size() << " expected";
}

INSTANTIATE_TEST_SUITE_P(Curl, HttpTalkPythonPeer, ::testing::ValuesIn(peerCases),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// A peer left challenged and silent holds nothing: the owner, coming while
// it is still connected, is let in, takes the speaker and is played; and
// the server closes such a connection once the first-request wait is over.
TEST(HttpTalkSquatter, AChallengedPeerNeitherHoldsTheSpeakerNorStays)
{
    ASSERT_TRUE(speakerFree());
    CAuthTypeScope scope(RtspSvrSessionConfig::authDigest);
    {
        // Long enough that the squatter is still connected while the owner talks.
        struct LongWait {
            LongWait() { CSessionManager::setPendingWaits(120000000, 120000000); }
            ~LongWait() { CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs); }
        } wait;
        ServerTest::CRawClient squatter(webPort());
        ASSERT_TRUE(squatter.connected);
        squatter.send(curlRequest);
        std::string challenge = squatter.reply();
        ASSERT_EQ(401, ServerTest::CRawClient::status(challenge)) << challenge;
        Orvik::Test::CTempDir dir("httptalk");
        const std::string sent = talkPayloads(50);
        Orvik::Test::writeFile(dir.path("audio"), sent);
        const size_t before = played().size();
        Json::Value result = peerRun("--user admin --password secret --audio " + dir.path("audio") + " --piece "
            + std::to_string(VxavTest::talkFrame(1).size()));
        ASSERT_EQ(200, result["status"].asInt()) << result.toStyledString();
        EXPECT_TRUE(eventually([&] { return played().size() >= before + sent.size(); }, 60000));
        EXPECT_TRUE(played().substr(before) == sent) << played().size() - before << " of " << sent.size();
    }
    ASSERT_TRUE(speakerFree());
    ServerTest::CRawClient squatter(webPort());
    ASSERT_TRUE(squatter.connected);
    squatter.send(curlRequest);
    std::string challenge = squatter.reply();
    ASSERT_EQ(401, ServerTest::CRawClient::status(challenge)) << challenge;
    EXPECT_TRUE(squatter.closedWithoutReply());
    EXPECT_TRUE(speakerFree());
}

// A packet larger than the receive buffer allows ends the talk: the peer
// sees the connection close and the device lets the speaker go.
TEST(HttpTalkLimits, APacketOf40000BytesEndsTheSession)
{
    ASSERT_TRUE(speakerFree());
    CAuthTypeScope scope(RtspSvrSessionConfig::authBasic);
    Json::Value result = peerRun("--user admin --password secret --oversize 40000");
    EXPECT_EQ(200, result["status"].asInt()) << result.toStyledString();
    EXPECT_TRUE(result["eof"].asBool()) << result.toStyledString();
    EXPECT_TRUE(speakerFree());
}

// Password guessing on a talk connection ends as on an RTSP one: the
// fifth failed login in a row has the last reply, a 401 without a challenge
// to answer, and the sixth attempt, a right one even, with talk audio behind
// it, meets a connection closed in order: the server reads and drops what
// still comes instead of closing over it, which makes the kernel reset the
// connection and can cost the talker the 401 it has not read yet. The
// session goes once the talker has closed too. curl reads the last 401.
TEST(HttpTalkLimits, FailedLoginsInARowCloseTheConnection)
{
    ASSERT_TRUE(speakerFree());
    CAuthTypeScope scope(RtspSvrSessionConfig::authBasic);
    const std::string request = "POST /videotalk HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ";
    {
        ServerTest::CRawClient guesser(webPort());
        ASSERT_TRUE(guesser.connected);
        for (int i = 1; i <= IAuthModule::maxFailedLogins; ++i) {
            // admin:wrong
            ASSERT_TRUE(guesser.trySend(request + "YWRtaW46d3Jvbmc=\r\n\r\n")) << i;
            std::string reply = guesser.reply();
            EXPECT_EQ(401, ServerTest::CRawClient::status(reply)) << i << ": " << reply;
            EXPECT_EQ(i < IAuthModule::maxFailedLogins, reply.find("WWW-Authenticate: ") != std::string::npos)
                << i << ": " << reply;
        }
        // admin:secret, and audio without a pause until the server's end
        // arrives, so that the server's close finds bytes it has not read.
        std::string next = request + "YWRtaW46c2VjcmV0\r\n\r\n";
        const std::string audio = packet(0, std::string(320, 'a'));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            ::send(guesser.fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            next = audio;
            pollfd readable = { guesser.fd(), POLLIN, 0 };
            ended = ::poll(&readable, 1, 0) == 1;
        }
        EXPECT_TRUE(ended);
        // The server still reads: a closed socket answers the first with a
        // reset, and the second fails.
        EXPECT_TRUE(guesser.trySend(audio) && guesser.trySend(audio));
        EXPECT_TRUE(guesser.closedWithoutReply());
        EXPECT_EQ(0, guesser.closeError()) << strerror(guesser.closeError());
    }
    EXPECT_TRUE(speakerFree());
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort()) + "/videotalk";
    std::string urls;
    for (int i = 0; i < IAuthModule::maxFailedLogins; ++i) {
        urls += " " + url;
    }
    EXPECT_EQ("401 401 401 401 401 ",
        commandOutput("timeout 60 curl -s -o /dev/null -w '%{http_code} ' --basic -u admin:wrong -d ''" + urls));
    EXPECT_TRUE(speakerFree());
}

// The interface slots the client leaves alone answer "not supported".
TEST(HttpTalkComponents, RegisteredOnceWithTheirVersions)
{
    InitStreamAppComponentLibrary();
    Component::TComPtr<ITalkback> talk
        = Component::createComponentObject<ITalkback>(Component::localClassId, Component::emptyServerInfo);
    ASSERT_NE(nullptr, talk.get());
    EXPECT_STREQ("CTaklbackImpl", talk->getVersion().m_name);
    EXPECT_FALSE(talk->reservedSlot20());
    EXPECT_FALSE(talk->start(nullptr, 80, 0));
    EXPECT_FALSE(talk->start("127.0.0.1", 0, 0));
    EXPECT_FALSE(talk->attach(ITalkback::FrameProc()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
