// Encrypted streams ("&encrypt=1"): the server component on the test host
// with a pre-shared key, played by our stream client API with the same key
// (the decrypted frames are the clip's packets) and with a wrong one; curl,
// ffprobe and ffmpeg as the peers that see the description and the
// encrypted key frames; the setting's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/testhost/UserManager.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::eventually;

// The key that server and clients share. Tests that change the server's setting put this one back,
// because all tests here run against the same server.
const char psk[] = "correct horse battery staple";
// 2024-01-01 00:00:00 UTC in Unix seconds. The recording starts here, and the playback URL asks
// for seconds 2 to 12 of it.
const int64_t recordingStart = 1704067200;

// 25 frames a second, a key frame each second, no audio.
std::string clipPath()
{
    // Made once per process and then reused. It holds 20 s * 25 = 500 frames with a key frame in
    // every 25, and without B frames the coding order is also the display order.
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=160x120:rate=25 -t 20 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
    return clip;
}

// The clip's video packets as the test host's encoder gives them.
const std::vector<std::string>& clipVideo()
{
    // The bitstream filter turns MP4's length-prefixed units into Annex B start codes, so that
    // these checksums can equal those of the payloads the client receives.
    static const std::vector<std::string> md5s = FrameMd5::clipMd5s(clipPath(), "v:0", "h264_mp4toannexb", "");
    return md5s;
}

// Copies no more than the field holds, but pskLen takes the key's full length even when the copy
// was cut.
StreamEncryptConfig setting(int keyExchange, const std::string& key)
{
    StreamEncryptConfig config;
    config.keyExchangeType = keyExchange;
    memcpy(config.psk, key.data(), std::min(key.size(), sizeof(config.psk)));
    config.pskLen = static_cast<int32_t>(key.size());
    return config;
}

// One server, with its relayed remote and its recording, serves all tests of this program. The
// members are static because the tests reach the component through the class, without having the
// environment object at hand.
class ServerEnvironment : public ::testing::Environment {
public:
    // Runs in order of dependence: the remote must listen before its port can go into
    // RemoteDevice, and the port, recording, authentication and key settings are all in place
    // before StartSvr.
    void SetUp() override
    {
        NetTest::startReactor();
        StreamSvr::Rig::ServerOptions remote;
        remote.clip = clipPath();
        remote.mount = "/cam/realmonitor";
        remote.audio = "none";
        s_remote = new StreamSvr::Rig::CRtspServer(remote);
        ASSERT_TRUE(s_remote->start()) << s_remote->errors();
        s_host = new ServerTest::CServedHost(clipPath(), false);
        // Chosen at run time, so that no fixed port has to be free; the last line of SetUp checks
        // that the server really listens on it.
        int port = StreamSvr::Rig::freePort();
        s_host->root.config().setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                                   + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        s_host->root.config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        // Channel 2 is relayed from the GStreamer remote.
        s_host->root.config().setConfig("RemoteChannel", HostTest::json(R"([{"Enable": true, "Device": "gst", "Channel": 0}])"));
        s_host->root.config().setConfig("RemoteDevice", HostTest::json(R"({"gst": {"Address": "127.0.0.1", "HttpPort": )"
                                                                            + std::to_string(s_remote->port()) + R"(, "ProtocolType": "Rtsp"}})"));
        // The file must exist under the host's records folder for the playback URLs to have
        // something to play.
        ASSERT_TRUE(TestHost::writeClipRecording(
            clipPath(), s_host->root.path("records/0-Main-rec1.vav"), recordingStart, false));
        initStreamAppServerComponent();
        InitStreamAppComponentLibrary();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        // Login is switched off for all three kinds of access, so ffprobe, ffmpeg and the raw
        // clients can connect without credentials.
        int none = RtspSvrSessionConfig::authNone;
        for (int code : { RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType }) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        StreamEncryptConfig config = setting(0, psk);
        ASSERT_TRUE(s_app->setConfig(RtspSvrConfigKQMTEncrypt, &config));
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_EQ(port, CRtspServiceLoader::instance().listeningPort());
    }
    // The reverse of SetUp: stop the component, wait until no relayed source is left, release the
    // component, and only then delete the hosts. A source still alive would otherwise lose the
    // remote it pulls from.
    void TearDown() override
    {
        ServerTest::stopComponent(s_app);
        EXPECT_TRUE(eventually([] { return CRemoteLiveStreamSource::liveCount() == 0; }, 60000));
        s_app = Component::TComPtr<IStreamApp>();
        delete s_host;
        delete s_remote;
    }

    static StreamSvr::Rig::CRtspServer* s_remote;
    static ServerTest::CServedHost* s_host;
    static Component::TComPtr<IStreamApp> s_app;
};

StreamSvr::Rig::CRtspServer* ServerEnvironment::s_remote = nullptr;
ServerTest::CServedHost* ServerEnvironment::s_host = nullptr;
Component::TComPtr<IStreamApp> ServerEnvironment::s_app;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Asks for the port at each call, so it gives a usable URL only after SetUp has started the
// server.
std::string url(const std::string& path)
{
    return "rtsp://127.0.0.1:" + std::to_string(CRtspServiceLoader::instance().listeningPort()) + "/" + path;
}

// Differs from plainPath only by "&encrypt=1", so a different outcome between the two comes from
// encryption.
const char livePath[] = "cam/realmonitor?channel=1&subtype=0&encrypt=1";
const char plainPath[] = "cam/realmonitor?channel=1&subtype=0";
// Ten seconds of the recording, about 250 frames at 25 a second, well above the 80 that the
// playback test waits for.
const char playbackPath[] =
    "cam/playback?channel=1&subtype=0&starttime=2024_01_01_00_00_02&endtime=2024_01_01_00_00_12&encrypt=1";

// Our stream client API: the codes it heard and the checksums of the video
// payloads of the frames it was given, with their key-frame marks.
class CApiClient {
public:
    // An empty key skips the encryption info altogether, which makes a plain client. The object
    // passes itself as the user pointer, by which the static callbacks find it again, so it must
    // stay at its address.
    explicit CApiClient(const std::string& key)
    {
        StreamClientCreateParam param = { &CApiClient::onData, &CApiClient::onMessage, 0 };
        handle = StreamClient_Create(&param, this);
        if (!key.empty()) {
            StreamClientEncryptInfo info = {};
            info.encryptLevel = 3;
            info.vxEncryptAlg = 3;
            info.keyExchangeType = EncryptInfo::keyExchangePsk;
            memcpy(info.psk, key.data(), std::min(key.size(), sizeof(info.psk)));
            info.pskLen = static_cast<int32_t>(key.size());
            StreamClient_SetEncryptInfo(handle, &info);
        }
    }
    // The handle is closed and destroyed in the destructor's body, while the lock and the lists
    // that the callbacks use still exist.
    ~CApiClient()
    {
        StreamClient_Close(handle);
        StreamClient_Destroy(handle);
    }
    // Copies at most one byte less than the field into a zeroed record, so the URL stays
    // terminated. The result covers only the start; playing is asked for later, when onMessage
    // hears code 2.
    int start(const std::string& target)
    {
        StreamClientUrl record = {};
        strncpy(record.url, target.c_str(), sizeof(record.url) - 1);
        record.transportType = 0;
        return StreamClient_Start(handle, &record);
    }
    // This and the other readers take the lock and return a number or a copy, so a test works on a
    // snapshot while callbacks may go on adding.
    size_t count(int code)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(m_codes.begin(), m_codes.end(), code));
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_codes;
    }
    std::vector<std::string> video()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_video;
    }
    std::string kinds()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_kinds;
    }
    size_t keyFrames()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_keyFrames;
    }
    StreamClientHandle* handle = nullptr;

private:
    static int onData(const char* bytes, int32_t length, void* user)
    {
        CApiClient* client = static_cast<CApiClient*>(user);
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(bytes);
        int payload = 0;
        int offset = length > 24 ? StreamSvr::getVxavPayloadOffset(frame, length, payload) : -1;
        // The payload must lie wholly inside the delivered bytes: offset 40 with payload 60 fits a
        // frame of 100 bytes, payload 61 does not and the frame is skipped.
        if (offset <= 0 || payload <= 0 || offset + payload > length) {
            return 0;
        }
        uint8_t kind = frame[4];
        if (kind != StreamSvr::vxavKindI && kind != StreamSvr::vxavKindP) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(client->m_lock);
        client->m_video.push_back(TestHost::md5Hex(std::string(bytes + offset, static_cast<size_t>(payload))));
        client->m_keyFrames += kind == StreamSvr::vxavKindI ? 1 : 0;
        client->m_kinds += kind == StreamSvr::vxavKindI ? 'I' : 'P';
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CApiClient* client = static_cast<CApiClient*>(user);
        {
            std::lock_guard<std::mutex> guard(client->m_lock);
            client->m_codes.push_back(code);
        }
        // Play is called after the lock's scope has ended. The mutex is not recursive, so a
        // callback arriving on this thread during the call would otherwise block itself.
        if (code == 2) {
            StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
            StreamClient_Play(client->handle, &play);
        }
    }
    std::mutex m_lock;
    std::vector<int> m_codes;
    std::vector<std::string> m_video;
    size_t m_keyFrames = 0;
    std::string m_kinds;
};

// With the key, live and recorded streams decrypt to the clip's packets in
// the clip's order, key frames included.
TEST(EncryptServerTest, OurClientWithTheKeyGetsTheClipsFrames)
{
    // Both paths run through the same checks, each with a new client.
    for (const char* path : { livePath, playbackPath }) {
        SCOPED_TRACE(path);
        CApiClient client(psk);
        ASSERT_EQ(0, client.start(url(path)));
        // Code 1 ends the wait early, so a failed stream shows up in the next assertion with its
        // codes and not after the full minute.
        ASSERT_TRUE(eventually([&] { return client.video().size() >= 80 || client.count(1) > 0; }, 60000))
            << ::testing::PrintToString(client.codes());
        std::vector<std::string> got = client.video();
        ASSERT_GE(got.size(), 80u) << ::testing::PrintToString(client.codes());
        // A key frame comes every 25 frames, so any run of 80 contains at least three (80 / 25 =
        // 3.2).
        EXPECT_GE(client.keyFrames(), 3u);
        // An index equal to the list's size means that no frame was found out of order.
        EXPECT_EQ(got.size(), FrameMd5::firstOutOfOrder(got, clipVideo()));
        EXPECT_EQ(0u, client.count(7));
    }
}

// Two sessions on a relayed channel share one pull: the encrypted one's
// frames, decrypted, are the plain one's, in its order.
TEST(EncryptServerTest, ARelayedStreamDecryptsToThePlainRelaysFrames)
{
    // The plain client starts first and must have ten frames before the encrypted one joins, so
    // that its list reaches back to the encrypted client's first frame.
    CApiClient plain("");
    ASSERT_EQ(0, plain.start(url("cam/realmonitor?channel=2&subtype=0")));
    ASSERT_TRUE(eventually([&] { return plain.video().size() >= 10 || plain.count(1) > 0; }, 60000))
        << ::testing::PrintToString(plain.codes());
    CApiClient encrypted(psk);
    ASSERT_EQ(0, encrypted.start(url("cam/realmonitor?channel=2&subtype=0&encrypt=1")));
    ASSERT_TRUE(eventually([&] { return encrypted.video().size() >= 60 || encrypted.count(1) > 0; }, 60000))
        << ::testing::PrintToString(encrypted.codes());
    std::vector<std::string> got = encrypted.video();
    ASSERT_GE(got.size(), 60u);
    // The plain session has had them all once it has had 25 frames more.
    size_t had = plain.video().size();
    ASSERT_TRUE(eventually([&] { return plain.video().size() >= had + 25; }, 60000));
    std::vector<std::string> all = plain.video();
    // The encrypted session joined later, so its first frame is looked up by checksum and the
    // comparison starts there.
    auto first = std::find(all.begin(), all.end(), got[0]);
    ASSERT_NE(all.end(), first);
    // Bounded by what the plain list still holds: with 95 frames and the match at index 12, 83
    // remain, enough for 60. A shorter list would make the comparison fail and not read past the
    // end.
    std::vector<std::string> same(first, first + static_cast<long>(std::min<size_t>(got.size(), all.end() - first)));
    EXPECT_EQ(same, got) << encrypted.kinds();
    EXPECT_GE(encrypted.keyFrames(), 2u);
}

// A wrong key, or none, is refused with code 7 before any frame.
TEST(EncryptServerTest, AWrongKeyIsRefusedWithCode7)
{
    CApiClient client("not the key");
    ASSERT_EQ(0, client.start(url(livePath)));
    ASSERT_TRUE(eventually([&] { return client.count(7) == 1; }, 60000)) << ::testing::PrintToString(client.codes());
    // A stream that plays gives codes 2 and 4, as the setting test below expects, so the absence
    // of 4 shows that this one did not get that far.
    EXPECT_EQ(0u, client.count(4));
    EXPECT_TRUE(client.video().empty());
}

// ffprobe sees the MIKEY message in the description; ffprobe reads the stream,
// and ffmpeg copies P frames as the clip's but no key frame.
TEST(EncryptServerTest, PeersSeeTheKeyMessageAndEncryptedKeyFrames)
{
    // Debian's curl has no way to send a DESCRIBE: ffprobe shows the description it got.
    std::string describe = Orvik::Test::commandOutput(
        "timeout 60 ffprobe -v debug -rtsp_transport tcp '" + url(livePath) + "' 2>&1");
    EXPECT_NE(std::string::npos, describe.find("a=key-mgmt:mikey ")) << describe;
    EXPECT_NE(std::string::npos, describe.find("a=audio-encrypt:supported")) << describe;
    // The description carries a message made with the key, but must not show the key's own text.
    EXPECT_EQ(std::string::npos, describe.find(psk)) << describe;

    std::string probe = Orvik::Test::commandOutput(
        "timeout 60 ffprobe -v error -rtsp_transport tcp -show_streams '" + url(livePath) + "' 2>&1");
    // The codec must still be recognised, although the key frames arrive encrypted.
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;

    // Without -copyinkf, stream copy would drop the frames ahead of the first key frame. Error
    // output is discarded so that only the checksum lines are parsed.
    std::string copied = Orvik::Test::commandOutput("timeout 120 ffmpeg -v error -nostdin -rtsp_transport tcp -i '"
        + url(livePath) + "' -frames:v 60 -map 0:v -c copy -copyinkf -f framemd5 - 2>/dev/null");
    std::vector<std::string> got = FrameMd5::md5sOf(copied, 0);
    ASSERT_GE(got.size(), 50u) << copied;
    // Only membership counts here: a P frame's checksum is found in the clip, that of an encrypted
    // key frame is not.
    std::set<std::string> clip(clipVideo().begin(), clipVideo().end());
    size_t known = static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const std::string& md5) {
        return clip.count(md5) != 0;
    }));
    // 25 frames a second, one key frame among them.
    EXPECT_GE(got.size() - known, 2u);
    // Of 60 frames at least 45 must be the clip's own, which leaves room for the two or three key
    // frames that cannot match.
    EXPECT_GE(known, got.size() * 3 / 4);
}

// Key-exchange type 3 (not configured) refuses encrypted streams, live and
// recorded, while plain ones go on.
TEST(EncryptServerTest, AnUnconfiguredKeyExchangeGives404)
{
    // The key stays the same, so the refusal can only come from the key-exchange type.
    StreamEncryptConfig none = setting(3, psk);
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(RtspSvrConfigKQMTEncrypt, &none));
    for (const char* path : { livePath, playbackPath, plainPath }) {
        SCOPED_TRACE(path);
        std::string describe = Orvik::Test::commandOutput(
            "timeout 60 ffprobe -v error -rtsp_transport tcp '" + url(path) + "' 2>&1");
        bool plain = strcmp(path, plainPath) == 0;
        // Checks both directions at once: the 404 must appear for the two encrypted paths and must
        // not appear for the plain one.
        EXPECT_EQ(!plain, describe.find("404 Not Found") != std::string::npos) << describe;
    }
    StreamEncryptConfig back = setting(0, psk);
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(RtspSvrConfigKQMTEncrypt, &back));
}

// The same setting again ends no session; a changed one ends every
// encrypted session and leaves the plain ones. The key table gives the
// entries of the ended sources back.
TEST(EncryptServerTest, AChangedSettingEndsTheEncryptedSessions)
{
    // Sources of earlier sessions give their entries back as they end.
    ASSERT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000));
    // Taken only after all sessions have gone, so that entries still being given back do not
    // distort the later comparisons.
    size_t entries = VXEncryptHelper::instance().size();
    CApiClient encrypted(psk);
    CApiClient plain("");
    ASSERT_EQ(0, encrypted.start(url(livePath)));
    ASSERT_EQ(0, plain.start(url(plainPath)));
    ASSERT_TRUE(eventually([&] { return encrypted.video().size() >= 10 && plain.video().size() >= 10; }, 60000));
    // One entry more, for the encrypted source, once the table has settled.
    EXPECT_TRUE(eventually([&] { return VXEncryptHelper::instance().size() == entries + 1; }, 60000))
        << VXEncryptHelper::instance().size() << " keys, " << entries << " before";

    StreamEncryptConfig same = setting(0, psk);
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(RtspSvrConfigKQMTEncrypt, &same));
    size_t before = encrypted.video().size();
    // Another 25 frames, about one second of video, show that the session went on after the
    // setting was applied again.
    ASSERT_TRUE(eventually([&] { return encrypted.video().size() >= before + 25; }, 60000));
    std::vector<int> codes = encrypted.codes();
    // Codes 2 and 4 belong to a normal start; any other would mean that the unchanged setting
    // disturbed the session.
    EXPECT_EQ(0, std::count_if(codes.begin(), codes.end(), [](int code) { return code != 2 && code != 4; }))
        << ::testing::PrintToString(codes);

    StreamEncryptConfig changed = setting(0, "another key");
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(RtspSvrConfigKQMTEncrypt, &changed));
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<int> now = encrypted.codes();
            return std::count_if(now.begin(), now.end(), [](int code) { return code != 2 && code != 4; }) > 0;
        },
        60000))
        << ::testing::PrintToString(encrypted.codes());
    // Counted after the encrypted session has been told of its end, so the 25 further frames prove
    // that the plain one outlived the change.
    size_t plainBefore = plain.video().size();
    ASSERT_TRUE(eventually([&] { return plain.video().size() >= plainBefore + 25; }, 60000));
    EXPECT_EQ(std::vector<int>({ 2, 4 }), plain.codes());
    EXPECT_TRUE(eventually([&] { return VXEncryptHelper::instance().size() == entries; }, 60000));

    StreamEncryptConfig back = setting(0, psk);
    ASSERT_TRUE(ServerEnvironment::s_app->setConfig(RtspSvrConfigKQMTEncrypt, &back));
}

// 500 clients join and leave encrypted live and recorded streams, up to 50
// at once: some leave after the description, the others after PLAY, by
// TEARDOWN or by dropping the connection. Afterwards no session is left and
// the key table is back to its size.
TEST(EncryptServerLoad, ClientsJoinAndDropEncryptedStreams)
{
    ASSERT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000));
    size_t entries = VXEncryptHelper::instance().size();
    int port = CRtspServiceLoader::instance().listeningPort();
    // A fixed seed gives the same sequence of joins, paths and departures on every run.
    std::mt19937 random(14);
    std::vector<std::unique_ptr<ServerTest::CRawClient>> clients;
    int played = 0;
    // Each round either adds a client or drops one, and the loop ends when all 500 have joined and
    // the last has gone.
    for (int joined = 0; joined < 500 || !clients.empty();) {
        // With room left, a join has a chance of two in three, so the number of clients tends to
        // grow towards 50. An empty list leads to a join while any are due, which keeps the modulo
        // in the erase below from dividing by zero.
        if (joined < 500 && clients.size() < 50 && (clients.empty() || random() % 3 != 0)) {
            ++joined;
            const char* path = random() % 4 == 0 ? playbackPath : livePath;
            std::unique_ptr<ServerTest::CRawClient> client(new ServerTest::CRawClient(port));
            ASSERT_TRUE(client->connected) << joined;
            client->request("DESCRIBE", url(path), "Accept: application/sdp\r\n");
            std::string described = client->reply();
            ASSERT_EQ(200, ServerTest::CRawClient::status(described)) << joined << described;
            ASSERT_NE(std::string::npos, described.find("a=key-mgmt:mikey ")) << described;
            // About half the clients stop after the description, so they leave without having set
            // up a track.
            if (random() % 2 == 0) {
                client->request("SETUP", url(path) + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
                std::string setup = client->reply();
                ASSERT_EQ(200, ServerTest::CRawClient::status(setup)) << joined << setup;
                size_t at = setup.find("Session: ");
                // Skips the nine characters of "Session: " and stops at a semicolon or carriage
                // return: "Session: 42;timeout=60" gives "42".
                std::string id = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
                client->request("PLAY", url(path), "Session: " + id + "\r\nRange: npt=0.000-\r\n");
                ASSERT_EQ(200, ServerTest::CRawClient::status(client->reply())) << joined;
                ++played;
                // Half of the playing clients send TEARDOWN without waiting for the reply; their
                // object stays in the list until it is picked for removal.
                if (random() % 2 == 0) {
                    client->request("TEARDOWN", url(path), "Session: " + id + "\r\n");
                }
            }
            clients.push_back(std::move(client));
            continue;
        }
        // Erasing destroys the client at a random position, so the order of leaving is unrelated
        // to the order of joining.
        clients.erase(clients.begin() + static_cast<long>(random() % clients.size()));
    }
    // About 250 of the 500 are expected to play; the lower bound makes sure that the run did not
    // consist mainly of clients that only asked for the description.
    EXPECT_GT(played, 150);
    EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000))
        << CSvrSessionBase::sessionCount() << " sessions";
    EXPECT_TRUE(eventually([&] { return VXEncryptHelper::instance().size() == entries; }, 60000))
        << VXEncryptHelper::instance().size() << " keys, " << entries << " before";
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
