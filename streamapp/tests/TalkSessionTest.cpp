// The audio back channel through the server component on the test host:
// GStreamer's rtspsrc (backchannel=onvif) and our talk client send G.711 on
// the sendonly track of live streams whose audio is A-law (channel 1) or
// mu-law (channel 2); the host's audio decoder file gets the sent payloads
// byte for byte, also when our client encrypts its talk on private frames
// with the stream's key, and when a private talker seals its frames with
// the second scheme's record (the host's scheme with live sources, here a
// stand-in of the test). A host sink procedure shows the session starting
// and stopping its sink once; many clients joining and dropping talk URLs
// leak nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"
#include "streamapp/streamsource/LocalLiveStreamSource.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::eventually;

// The server gets these 24 characters without the terminating zero, and a talker built with the
// same array sends the same 24, so both sides derive from equal input. A change here therefore
// reaches both ends at once.
const char psk[] = "talk back pre-shared key";
// The line carries its own CRLF, as the other header strings in these tests do, so headers are
// joined by plain concatenation. A header added without its CRLF would run into the next one.
const char backChannelHeader[] = "Require: www.onvif.org/ver20/backchannel\r\n";

// The sources have no end of their own, so "-t 20" bounds the clip. With 25 frames a second and
// "-g 25" there is a key frame at least once a second, and no B-frames, so pictures stay in
// decoding order. One channel at 8000 Hz makes G.711 run at 8000 bytes a second.
std::string clipWith(const char* audioCodec)
{
    return StreamSvr::Rig::clip(std::string("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                            "sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -g 25 -bf 0 "
                                            "-pix_fmt yuv420p -c:a ")
            + audioCodec + " -ac 1 -shortest",
        "mov");
}

// The second scheme's record of the service: key frames and audio sealed.
NWQEncryptConfig secondSchemeRecord()
{
    // Both the server's configuration and the test's private talker build their record here, so
    // the two agree unless a test changes its copy on purpose.
    NWQEncryptConfig record;
    record.settings.algorithm = 1;
    record.settings.mode = 2;
    record.settings.offset = 0;
    record.settings.length = 160;
    // The copy below takes as many bytes as settings.key holds, not the length of this text. The
    // literal has 16 characters and a terminator, so it must grow if the key field ever does, or
    // the copy would read past its end.
    const char key[] = "second scheme 16";
    memcpy(record.settings.key, key, sizeof(record.settings.key));
    return record;
}

// A live source of the device's encoders as the host's second scheme makes
// it: key frames leave sealed with the record handed over.
class CSecondSchemeLiveSource : public CLocalLiveStreamSource {
public:
    CSecondSchemeLiveSource(int channel, int subtype)
        : CLocalLiveStreamSource(channel, subtype)
    {
        m_encrypted = true;
    }
    // The lock is the one onFrame holds while sealing, so a frame is sealed with the old record or
    // the new one as a whole, not with a mixture of the two.
    void setRecord(const NWQEncryptConfig& record)
    {
        std::lock_guard<std::mutex> guard(m_keyLock);
        m_record = record;
    }
    // Puts onFrame between the base source and the caller. The caller's procedure is stored before
    // the base starts, because a frame may arrive as soon as it does. The inner block releases the
    // lock first: m_keyLock is not recursive, so a frame delivered from within the base's start
    // would otherwise deadlock in onFrame.
    int start(const FrameProc& proc) override
    {
        {
            std::lock_guard<std::mutex> guard(m_keyLock);
            m_callerProc = proc;
        }
        return CLocalLiveStreamSource::start(FrameProc(&CSecondSchemeLiveSource::onFrame, this));
    }

private:
    // Seals into a separate frame, leaving the source's own frame as the input, and hands the copy
    // on. The procedure is copied under the lock but called outside it, so a receiver may call
    // setRecord or start from its callback without blocking on itself.
    void onFrame(int index, StreamSvr::CMediaFrame& frame)
    {
        FrameProc proc;
        StreamSvr::CMediaFrame sealed;
        {
            std::lock_guard<std::mutex> guard(m_keyLock);
            proc = m_callerProc;
            // A frame that cannot be sealed is dropped here; passing it on would let plain media
            // out on a stream that is announced as encrypted.
            if (StreamSvr::encryptFrameV2(frame, sealed, m_record.settings) != 0) {
                return;
            }
        }
        if (!proc.empty()) {
            proc(index, sealed);
        }
    }

    // Guards m_record and m_callerProc, which are written by setRecord and start and read by
    // onFrame.
    std::mutex m_keyLock;
    NWQEncryptConfig m_record;
    FrameProc m_callerProc;
};

// The host's "Local.NWQEncrypt" with live sources: the test host's own
// component decrypts the back channel.
class CSecondSchemeCreater : public ISvrEncryptCreater {
public:
    explicit CSecondSchemeCreater(const Component::TComPtr<ISvrEncryptCreater>& host)
        : m_host(host)
    {
    }
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CSecondSchemeCreater", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    // Channels count from 1 in the request and from 0 in the source, so channel 1 opens source 0.
    // Channel 0 or less gives null and also clears m_live, so that a following setEncryptParam is
    // refused instead of reaching an earlier source.
    StreamSvr::ILiveStreamSource* createLiveSource(int channel, int subtype, const char*) override
    {
        m_live = channel > 0 ? new CSecondSchemeLiveSource(channel - 1, subtype) : nullptr;
        return m_live;
    }
    // Works on the source made last, so createLiveSource has to come first. Any type but 0, or no
    // source, returns false and leaves things unchanged.
    bool setEncryptParam(int type, const NWQEncryptConfig& config) override
    {
        if (type != 0 || m_live == nullptr) {
            return false;
        }
        m_live->setRecord(config);
        return true;
    }
    IEncryptDecoder* newEncryptDecoder() override { return m_host->newEncryptDecoder(); }

private:
    Component::TComPtr<ISvrEncryptCreater> m_host;
    // Not owned: the caller of createLiveSource got the same pointer and this class does not
    // delete it. setEncryptParam may be called only while that source still exists.
    CSecondSchemeLiveSource* m_live = nullptr;
};

// Takes the place of the host's component under the same class ID while still keeping a reference
// to it. The order in the constructor matters: m_host is looked up in the initialiser list, before
// registerFor runs in the body, so the lookup cannot come back to this factory. The creators made
// here share that one host component.
class CSecondSchemeFactory : public ISvrEncryptCreater::IFactory {
public:
    CSecondSchemeFactory()
        : m_host(Component::createComponentObject<ISvrEncryptCreater>(
            Component::ClassID { "Local.NWQEncrypt" }, Component::emptyServerInfo))
    {
        registerFor(ISvrEncryptCreater::iid());
    }
    ~CSecondSchemeFactory() override { unregisterFor(ISvrEncryptCreater::iid()); }
    const char* getClassID() override { return "Local.NWQEncrypt"; }
    ISvrEncryptCreater* create() override { return new CSecondSchemeCreater(m_host); }
    // False when the host had no such component at construction. The environment checks it before
    // starting the server, since newEncryptDecoder uses m_host without a test of its own.
    bool ready() const { return m_host.get() != nullptr; }

private:
    Component::TComPtr<ISvrEncryptCreater> m_host;
};

// Builds one host and one running server for the whole program: googletest calls SetUp before the
// first test and TearDown after the last. The tests therefore share the server, its configuration
// and the single speaker, which is why they wait for earlier sessions to end and put back what
// they change.
class TalkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        // The order of the Channels array below ties the clips to the URLs: the first entry is
        // channel=1 with A-law, the second channel=2 with mu-law. Swapping them would make the
        // Pcma and Pcmu cases test the other codec.
        std::string alaw = clipWith("pcm_alaw");
        std::string mulaw = clipWith("pcm_mulaw");
        s_root = new HostTest::CHostRoot(R"({"SerialNo": "TH0002", "DeviceClass": "IPC", "VideoInputs": 2,
            "AudioInputs": 2, "Channels": [{"Streams": {"Main": {"Clip": ")"
                + alaw + R"(", "AnnexB": true}}}, {"Streams": {"Main": {"Clip": ")" + mulaw
                + R"(", "AnnexB": true}}}]})",
            ServerTest::serverUsers());
        // One entry for a channel; it is put twice into the array below because the host has two
        // video inputs.
        const char format[] = R"({"MainFormat": [{"VideoEnable": true, "AudioEnable": true}]})";
        s_root->config().setConfig("Encode", HostTest::json(std::string("[") + format + ", " + format + "]"));
        int port = StreamSvr::Rig::freePort();
        s_root->config().setConfig("RTSP",
            HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        s_root->config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        initStreamAppServerComponent();
        InitStreamAppComponentLibrary();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        // Turns authentication off for the three ways in, so that the peers and raw requests of
        // the tests can do without credentials. The value goes in by address, hence the named
        // variable.
        int none = RtspSvrSessionConfig::authNone;
        for (int code : { RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType }) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        StreamEncryptConfig config;
        config.keyExchangeType = 0;
        memcpy(config.psk, psk, sizeof(psk) - 1);
        // The terminator is left out of both the copy and the length. CTalker measures its key
        // with strlen, so counting the zero here would make 25 bytes against 24 and the keys would
        // differ.
        config.pskLen = static_cast<int32_t>(sizeof(psk) - 1);
        ASSERT_TRUE(s_app->setConfig(RtspSvrConfigKQMTEncrypt, &config));
        NWQEncryptConfig record = secondSchemeRecord();
        ASSERT_TRUE(s_app->setConfig(RtspSvrConfigNWQEncrypt, &record));
        // Registered before StartSvr, so that no client can be served while the host's own
        // component still answers to this class ID.
        s_secondScheme = new CSecondSchemeFactory;
        ASSERT_TRUE(s_secondScheme->ready());
        ASSERT_EQ(0, s_app->StartSvr(0));
        // The tests build their URLs from the port the service reports; this shows that it is the
        // configured one and that the server really listens.
        ASSERT_EQ(port, CRtspServiceLoader::instance().listeningPort());
    }
    // Undoes the setup backwards: the server stops and is released first, then the factory whose
    // components its sessions may use goes, and the host, whose component the factory refers to,
    // goes last.
    void TearDown() override
    {
        ServerTest::stopComponent(s_app);
        s_app = Component::TComPtr<IStreamApp>();
        delete s_secondScheme;
        delete s_root;
    }

    // Static because googletest owns the environment object and the tests have no pointer to it.
    // They are valid between SetUp and TearDown only.
    static HostTest::CHostRoot* s_root;
    static Component::TComPtr<IStreamApp> s_app;
    static CSecondSchemeFactory* s_secondScheme;
};

HostTest::CHostRoot* TalkEnvironment::s_root = nullptr;
Component::TComPtr<IStreamApp> TalkEnvironment::s_app;
CSecondSchemeFactory* TalkEnvironment::s_secondScheme = nullptr;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new TalkEnvironment);

// Asks the running service for its port, so it gives a usable address only after the environment
// has started the server.
std::string url(const std::string& path)
{
    return "rtsp://127.0.0.1:" + std::to_string(CRtspServiceLoader::instance().listeningPort()) + "/" + path;
}

// Reads the whole output of the host's decoder, not just the last talk. Callers note the size
// before they send and compare what follows that offset.
std::string played() { return Orvik::Test::readFile(TalkEnvironment::s_root->path("audio-out.raw")); }

// The previous talk has let the speaker go (one decoder device at a time).
bool speakerFree()
{
    // A closed client's session ends on the server some time later, so the count is polled.
    // Starting a test earlier could meet a busy speaker, or add late bytes of the previous talk to
    // the new one.
    return eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000);
}

// Our stream client API as a talker: the codes it heard.
class CTalker {
public:
    // With a key the client encrypts its talk.
    explicit CTalker(const char* key)
    {
        // The client gets this object as the user pointer and hands it back to the callbacks, so
        // the talker must stay at its address while the handle lives. The mutex member already
        // rules out copying it.
        StreamClientCreateParam param = { &CTalker::onData, &CTalker::onMessage, 2 };
        handle = StreamClient_Create(&param, this);
        // The key is set before start is called, as the constructor is the one place that does it.
        // A null key skips the step and leaves the talk plain.
        if (key != nullptr) {
            StreamClientEncryptInfo info = {};
            info.encryptLevel = 3;
            info.vxEncryptAlg = 3;
            info.keyExchangeType = EncryptInfo::keyExchangePsk;
            memcpy(info.psk, key, strlen(key));
            info.pskLen = static_cast<int32_t>(strlen(key));
            StreamClient_SetEncryptInfo(handle, &info);
        }
    }
    // Closing comes before destroying the handle, and both run while m_lock and m_codes still
    // exist, since members are destroyed after this body. A message arriving during the close thus
    // still finds them. A test may have called close already, so it can run twice.
    ~CTalker()
    {
        close();
        StreamClient_Destroy(handle);
    }
    void close() { StreamClient_Close(handle); }
    // Transport 3: RTP packets on the RTSP connection, as ONVIF talkers
    // send them; 0: private frames on it.
    int start(const std::string& target, int transportType)
    {
        StreamClientUrl record = {};
        // The record is zeroed and the copy stops one byte short, so the URL stays terminated; a
        // longer one would be cut off silently.
        strncpy(record.url, target.c_str(), sizeof(record.url) - 1);
        record.transportType = transportType;
        return StreamClient_Start(handle, &record);
    }
    // Codes are kept, not consumed, so one that arrived before the call is found at once. Waiting
    // twice for the same code therefore does not prove that it came twice.
    bool heard(int code)
    {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> guard(m_lock);
                return std::find(m_codes.begin(), m_codes.end(), code) != m_codes.end();
            },
            60000);
    }
    // Returns a copy taken under the lock, so that the caller can search it while further messages
    // arrive.
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_codes;
    }

    StreamClientHandle* handle = nullptr;

private:
    // The talker needs no received media, so whatever the stream sends is dropped here.
    static int onData(const char*, int32_t, void*) { return 0; }
    static void onMessage(int32_t code, void* user)
    {
        CTalker* talker = static_cast<CTalker*>(user);
        std::lock_guard<std::mutex> guard(talker->m_lock);
        talker->m_codes.push_back(code);
    }
    std::mutex m_lock;
    std::vector<int> m_codes;
};

enum Peer { gstreamer, ours };

// The test recognises the refused case by the address of this array, not by its text. A row that
// spells the same words as a literal would be run as a talk that should succeed.
const char wrongPsk[] = "not the device's pre-shared key";

struct TalkCase {
    const char* name;
    Peer peer;
    const char* path;
    // Our client's key, none for plain talk.
    const char* key;
    // Read for our own client alone; the GStreamer rows fill it in without effect.
    int transportType;
};

// Our client encrypts its talk on private frames (transport 0); the server
// reads its connection's private framing from the back channel's SETUP on.
const TalkCase talkCases[] = {
    { "GStreamerPcma", gstreamer, "cam/realmonitor?channel=1&subtype=0", nullptr, 3 },
    { "GStreamerPcmu", gstreamer, "cam/realmonitor?channel=2&subtype=0", nullptr, 3 },
    { "OursPcma", ours, "cam/realmonitor?channel=1&subtype=0", nullptr, 3 },
    { "OursPcmu", ours, "cam/realmonitor?channel=2&subtype=0", nullptr, 3 },
    { "OursPrivatePcmu", ours, "cam/realmonitor?channel=2&subtype=0", nullptr, 0 },
    { "OursEncryptedPcma", ours, "cam/realmonitor?channel=1&subtype=0&encrypt=1", psk, 0 },
    { "OursEncryptedPcmu", ours, "cam/realmonitor?channel=2&subtype=0&encrypt=1", psk, 0 },
    { "OursWrongKey", ours, "cam/realmonitor?channel=1&subtype=0&encrypt=1", wrongPsk, 0 },
};

class TalkSession : public ::testing::TestWithParam<TalkCase> { };

// What the talker sends on the back channel is what the speaker plays.
TEST_P(TalkSession, TheDecoderPlaysTheSentPayloads)
{
    const TalkCase& c = GetParam();
    ASSERT_TRUE(speakerFree());
    // The decoder's file already holds earlier talks, so this offset marks where the new one
    // begins.
    const size_t before = played().size();
    std::string sent;
    // Fifty payloads of 160 bytes make 8000 bytes, one second of G.711, which is also the number
    // the GStreamer script has to report. The same bytes go to the A-law and the mu-law channel:
    // the comparison is of payload bytes, so nothing depends on how they would sound.
    for (int number = 1; number <= 50; ++number) {
        sent += VxavTest::muLawPayload(number);
    }
    if (c.peer == gstreamer) {
        Orvik::Test::CTempDir dir("talk");
        Orvik::Test::writeFile(dir.path("payloads"), sent);
        std::string output;
        std::thread peer([&] {
            output = commandOutput("timeout 120 /usr/bin/python3 " RTSP_TEST_PEERS "/backchannel_talk.py '"
                + url(c.path) + "' " + dir.path("payloads") + " " + dir.path("done") + " 2>&1");
        });
        bool arrived = eventually([&] { return played().size() >= before + sent.size(); }, 90000);
        // Written whether the bytes arrived or not, and the assertion waits until after the join.
        // Returning from the test with the thread still joinable would end the whole program
        // through std::terminate, and output belongs to that thread until it is joined.
        Orvik::Test::writeFile(dir.path("done"), "");
        peer.join();
        ASSERT_TRUE(arrived) << output;
        EXPECT_NE(std::string::npos, output.find("pushed 8000 bytes")) << output;
    } else {
        const bool refused = c.key == wrongPsk;
        CTalker talker(c.key);
        ASSERT_EQ(0, talker.start(url(c.path), c.transportType));
        // The calls follow the client's messages: code 2 before Play, then 4 before any audio is
        // sent. Code 7 in place of 4 marks the failed key exchange.
        ASSERT_TRUE(talker.heard(2));
        StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
        ASSERT_EQ(0, StreamClient_Play(talker.handle, &play));
        // A key other than the device's fails the key exchange: the talk
        // never opens and nothing is played.
        ASSERT_TRUE(talker.heard(refused ? 7 : 4));
        // The refused talker sends its frames too; otherwise the unchanged size of the played file
        // would prove nothing.
        for (int number = 1; number <= 50; ++number) {
            std::string frame = VxavTest::talkFrame(number);
            StreamClient_SendAudio(talker.handle, frame.data(), static_cast<int>(frame.size()));
        }
        if (refused) {
            // The file is measured only after the session is gone, so bytes that were played late
            // would still be counted.
            talker.close();
            ASSERT_TRUE(speakerFree());
            EXPECT_EQ(before, played().size());
            return;
        }
        // An expectation, not an assertion: when too little arrives, the message codes and the
        // byte comparison below still run and help to tell why.
        EXPECT_TRUE(eventually([&] { return played().size() >= before + sent.size(); }, 60000))
            << played().size() - before << " of " << sent.size();
        std::vector<int> codes = talker.codes();
        EXPECT_EQ(codes.end(), std::find(codes.begin(), codes.end(), 7));
    }
    std::string heard = played().substr(before);
    // The wait accepts more bytes than were sent, so duplicated or stray audio shows up here.
    EXPECT_EQ(sent.size(), heard.size());
    EXPECT_TRUE(heard == sent) << "the played bytes differ from the sent payloads";
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Peers, TalkSession, ::testing::ValuesIn(talkCases),
    [](const ::testing::TestParamInfo<TalkCase>& info) { return std::string(info.param.name); });

// A live session with a back channel counts as a talk session in the
// statistics, and its bytes as the talk flow the host asked for.
TEST(TalkStatistics, ATalkSessionCountsAsTalk)
{
    ASSERT_TRUE(speakerFree());
    // The first of the four switches is the one for talk: with it alone set, the statistics below
    // must have TalkFlow and lack LiveFlow.
    const int32_t talkFlow[4] = {1, 0, 0, 0};
    ASSERT_TRUE(TalkEnvironment::s_app->setConfig(RtspSvrConfigMediaFlow, talkFlow));
    // The media-flow code reaches the sessions with the next pushed code.
    const int unlimited = -1;
    ASSERT_TRUE(TalkEnvironment::s_app->setConfig(RtspSvrConfigMaxConns, &unlimited));
    CTalker talker(nullptr);
    ASSERT_EQ(0, talker.start(url("cam/realmonitor?channel=1&subtype=0"), 3));
    ASSERT_TRUE(talker.heard(2));
    StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
    ASSERT_EQ(0, StreamClient_Play(talker.handle, &play));
    ASSERT_TRUE(talker.heard(4));
    Json::Value statistics;
    // Taken after code 4, when the talk is open. The exact count of 1 relies on the wait at the
    // top, which left no other session. The URL is a live one, yet the session must not be counted
    // as live as well.
    ASSERT_EQ(0, TalkEnvironment::s_app->getStatistics(statistics));
    EXPECT_EQ(1, statistics["TalkSessionCount"].asInt()) << statistics.toStyledString();
    EXPECT_EQ(0, statistics["LiveSessionCount"].asInt()) << statistics.toStyledString();
    EXPECT_TRUE(statistics.isMember("TalkFlow")) << statistics.toStyledString();
    EXPECT_FALSE(statistics.isMember("LiveFlow")) << statistics.toStyledString();
    talker.close();
    // Later tests share this server, so the flow is switched off again, and pushed to the sessions
    // by the same second code as above.
    const int32_t noFlow[4] = {0, 0, 0, 0};
    EXPECT_TRUE(TalkEnvironment::s_app->setConfig(RtspSvrConfigMediaFlow, noFlow));
    EXPECT_TRUE(TalkEnvironment::s_app->setConfig(RtspSvrConfigMaxConns, &unlimited));
}

// Only a "Require" header naming the feature tag asks for the back channel.
TEST(TalkRequest, TheRequireHeaderAsksForTheBackChannel)
{
    // The rows that ask cover a lower-case name with a space before the colon and a tag in
    // capitals, a tag second in the list of a second Require header, and a header that ends with
    // the text and has no CRLF. The rows that do not ask hold the tag where a plain text search
    // would be fooled: in the URL, under a header name that merely ends or begins with "Require",
    // and after the empty line that closes the headers. Another tag and an empty request complete
    // them.
    const struct {
        const char* request;
        bool asks;
    } cases[] = {
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nCSeq: 2\r\nRequire: www.onvif.org/ver20/backchannel\r\n\r\n", true },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nrequire :WWW.ONVIF.ORG/ver20/backchannel\r\n\r\n", true },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nRequire: play.basic\r\nRequire: x, www.onvif.org/ver20/backchannel\r\n\r\n",
            true },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nRequire: www.onvif.org/ver20/backchannel", true },
        { "DESCRIBE rtsp://a/www.onvif.org/ver20/backchannel RTSP/1.0\r\nCSeq: 2\r\n\r\n", false },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nProxy-Require: www.onvif.org/ver20/backchannel\r\n\r\n", false },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nRequire-Not: www.onvif.org/ver20/backchannel\r\n\r\n", false },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nRequire: www.onvif.org/ver20/replay\r\n\r\n", false },
        { "DESCRIBE rtsp://a/b RTSP/1.0\r\nCSeq: 2\r\n\r\nRequire: www.onvif.org/ver20/backchannel\r\n", false },
        { "", false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.asks, requiresBackChannel(c.request)) << c.request;
    }
}

// Private framing has a six-byte header: '$', the channel and a length of four bytes, highest
// first. A payload of 300 bytes on channel 10 starts with 24 0A 00 00 01 2C. Standard interleaving
// has two length bytes, so a reader expecting the one form would lose its place in the other.
std::string privatePacket(int channel, const std::string& payload)
{
    std::string header = { '$', static_cast<char>(channel), static_cast<char>(payload.size() >> 24),
        static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
        static_cast<char>(payload.size()) };
    return header + payload;
}

// The name is matched exactly and must include its separator. The value runs to the next ';' or
// CR: for "Session: " in "Session: 42;timeout=60" the result is "42". Without the name the result
// is empty.
std::string headerValue(const std::string& reply, const std::string& name)
{
    size_t at = reply.find(name);
    if (at == std::string::npos) {
        return "";
    }
    at += name.size();
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// The control of the description's sendonly media, empty for none.
std::string backChannelControl(const std::string& description)
{
    size_t at = description.find("a=sendonly");
    if (at == std::string::npos) {
        return "";
    }
    // Steps back from the attribute to the "m=" that opens its media section, then forward to the
    // control, so the control may stand before or after a=sendonly. With no "m=" before the
    // attribute both searches end at npos and the result is empty.
    size_t media = description.rfind("m=", at);
    size_t control = description.find("a=control:", media);
    size_t next = description.find("m=", media + 2);
    // A control beyond the next "m=" belongs to another track; without this check the talk would
    // be set up on that one.
    if (control == std::string::npos || (next != std::string::npos && control > next)) {
        return "";
    }
    // Ten is the length of "a=control:". From "a=control:trackID=5" followed by CRLF this leaves
    // "trackID=5".
    return description.substr(control + 10, description.find_first_of("\r\n", control) - control - 10);
}

// A private talker on a URL of the second scheme: its frames, sealed with
// the service's record, reach the speaker through the host's decoder as
// the payloads sent; a talker without the record is not played as sent.
TEST(TalkSecondScheme, PrivateFramesDecryptWithTheServiceRecord)
{
    const struct {
        const char* name;
        bool recordKey;
    } cases[] = { { "TheServiceRecord", true }, { "AnotherKey", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(speakerFree());
        const size_t before = played().size();
        const std::string target = url("cam/realmonitor?channel=1&subtype=0&encrypt=2");
        NWQEncryptConfig record = secondSchemeRecord();
        if (!c.recordKey) {
            // Exclusive-or with a value other than zero is certain to change the byte, so the key
            // differs whatever the record holds.
            record.settings.key[0] ^= 0x5a;
        }
        std::string sent;
        {
            ServerTest::CRawClient client(CRtspServiceLoader::instance().listeningPort());
            ASSERT_TRUE(client.connected);
            client.request("DESCRIBE", target, std::string("Accept: application/sdp\r\n") + backChannelHeader);
            std::string described = client.reply();
            ASSERT_EQ(200, ServerTest::CRawClient::status(described)) << described;
            std::string control = backChannelControl(described);
            ASSERT_FALSE(control.empty()) << described;
            client.request("SETUP", target + "/" + control,
                std::string("Transport: VX/AVP/TCP;unicast;interleaved=10-11\r\n") + backChannelHeader);
            std::string setup = client.reply();
            ASSERT_EQ(200, ServerTest::CRawClient::status(setup)) << setup;
            // Uses the channel the server granted, not the one asked for. atoi stops at the dash,
            // so "10-11" gives 10.
            int channel = atoi(headerValue(setup, "interleaved=").c_str());
            std::string id = headerValue(setup, "Session: ");
            client.request("PLAY", target, "Session: " + id + "\r\n" + backChannelHeader);
            ASSERT_EQ(200, ServerTest::CRawClient::status(client.reply()));
            for (int number = 1; number <= 50; ++number) {
                std::string frame = VxavTest::talkFrame(number);
                StreamSvr::CMediaFrame plain(frame.size(), 0);
                memcpy(plain.getBuffer(), frame.data(), frame.size());
                // encryptFrameV2 gets just the frame and the settings, so the type on the frame is
                // what marks it as audio.
                plain.setType('A');
                StreamSvr::CMediaFrame sealed;
                ASSERT_EQ(0, StreamSvr::encryptFrameV2(plain, sealed, record.settings));
                client.send(privatePacket(
                    channel, std::string(reinterpret_cast<const char*>(sealed.getBuffer()), sealed.size())));
                sent += VxavTest::muLawPayload(number);
            }
            // Both cases wait for the full number of bytes. With the other key the decoder still
            // puts out as many bytes as were sent, but not the same ones, so the sizes agree in
            // both cases and only the comparison of contents turns out differently.
            ASSERT_TRUE(eventually([&] { return played().size() >= before + sent.size(); }, 60000))
                << played().size() - before << " of " << sent.size();
            client.request("TEARDOWN", target, "Session: " + id + "\r\n");
        }
        std::string heard = played().substr(before);
        EXPECT_EQ(sent.size(), heard.size());
        EXPECT_EQ(c.recordKey, heard == sent) << "the played bytes and the sent payloads";
    }
}

// The control of the description's first video media.
std::string videoControl(const std::string& description)
{
    // When there is no video, control becomes npos as well, so the one check covers both misses.
    // The search does not stop at the next "m=", so the video section has to carry its own
    // control.
    size_t media = description.find("m=video");
    size_t control = media == std::string::npos ? media : description.find("a=control:", media);
    if (control == std::string::npos) {
        return "";
    }
    return description.substr(control + 10, description.find_first_of("\r\n", control) - control - 10);
}

// Once a back channel sends private frames the connection reads no standard
// interleaving, and the other way round: a client that asks for both on one
// connection hears 461 for the second, not its packets misread.
TEST(TalkInterleaving, PrivateTalkAndStandardTracksAreNotMixed)
{
    // Video asks for channels 0-1 and talk for 10-11, so a 461 cannot come from a clash of channel
    // numbers; what differs between the rows is the framing and the order.
    const char standard[] = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    const char privateVideo[] = "Transport: VX/AVP/TCP;unicast;interleaved=0-1\r\n";
    const char privateTalk[] = "Transport: VX/AVP/TCP;unicast;interleaved=10-11\r\n";
    const struct {
        const char* name;
        bool talkFirst;
        const char* video;
        int secondStatus;
    } cases[] = {
        { "StandardVideoThenPrivateTalk", false, standard, 461 },
        { "PrivateTalkThenStandardVideo", true, standard, 461 },
        { "PrivateVideoThenPrivateTalk", false, privateVideo, 200 },
        { "PrivateTalkThenPrivateVideo", true, privateVideo, 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(speakerFree());
        const std::string target = url("cam/realmonitor?channel=1&subtype=0");
        ServerTest::CRawClient client(CRtspServiceLoader::instance().listeningPort());
        client.request("DESCRIBE", target, std::string("Accept: application/sdp\r\n") + backChannelHeader);
        std::string described = client.reply();
        ASSERT_EQ(200, ServerTest::CRawClient::status(described)) << described;
        const std::string talk = target + "/" + backChannelControl(described);
        const std::string video = target + "/" + videoControl(described);
        client.request(
            "SETUP", c.talkFirst ? talk : video, std::string(c.talkFirst ? privateTalk : c.video) + backChannelHeader);
        std::string first = client.reply();
        ASSERT_EQ(200, ServerTest::CRawClient::status(first)) << first;
        std::string id = headerValue(first, "Session: ");
        // The second SETUP names the first one's session, so both tracks belong to one session on
        // one connection. The first must have succeeded, or the second status would say nothing
        // about mixing.
        client.request("SETUP", c.talkFirst ? video : talk,
            std::string(c.talkFirst ? c.video : privateTalk) + "Session: " + id + "\r\n" + backChannelHeader);
        std::string second = client.reply();
        EXPECT_EQ(c.secondStatus, ServerTest::CRawClient::status(second)) << second;
    }
}

// A host's sink: counts what the session does with it; stop deletes it.
struct SinkCounts {
    // The counters are atomic because the server calls the sink while the test thread polls them.
    // The two plain members below are settings, written by the test before it sends the request
    // that leads to their use.
    std::atomic<int> created { 0 };
    std::atomic<int> started { 0 };
    std::atomic<int> stopped { 0 };
    std::atomic<int> frames { 0 };
    bool none = false;
    int startResult = 0;
};
// Global because the create procedure is a plain function, and because the counts must outlive a
// sink that deletes itself.
SinkCounts counts;

class CCountingSink : public IStreamSink {
public:
    int start(int, int, int, int) override
    {
        // Counted before the result is returned, so a start that fails is counted too.
        ++counts.started;
        return counts.startResult;
    }
    int put(int, const StreamSvr::CMediaFrame&) override
    {
        ++counts.frames;
        return 0;
    }
    // The sink owns itself, so the session must not touch it after this call. Without a call to
    // stop it would leak, and a second call would act on a deleted object; hence the tests insist
    // on exactly one.
    int stop() override
    {
        ++counts.stopped;
        delete this;
        return 0;
    }
    // The SETUP reply has to show this value as "ssrc=7A1C0001", which proves that the server
    // asked the sink for it.
    uint32_t getSsrc() override { return 0x7A1C0001; }
};

void* countingSinkProc(const char*)
{
    if (counts.none) {
        return nullptr;
    }
    ++counts.created;
    // The result travels as void*, which keeps an address but no type. Converting to IStreamSink*
    // first makes that address the interface's, so that the receiver can cast it back to
    // IStreamSink*.
    return static_cast<IStreamSink*>(new CCountingSink);
}

struct SinkCase {
    const char* name;
    bool none;
    int startResult;
    bool teardown;
    int describeStatus;
    int stops;
};

// In the last row the sink is created but its start returns -1: the client gets 404, and the sink
// must still be stopped once, as that is what frees it. Without a sink there is nothing to stop.
// The teardown flag matters only where DESCRIBE gives 200.
const SinkCase sinkCases[] = {
    { "TornDown", false, 0, true, 200, 1 },
    { "Dropped", false, 0, false, 200, 1 },
    { "NoSink", true, 0, false, 404, 0 },
    { "StartFails", false, -1, false, 404, 1 },
};

// The stream-sink procedure reaches the sessions with the next pushed
// code: the connection limit, set to what it is.
bool setSinkProcedure(const StreamSinkCreateProc& proc)
{
    // The limit is read and written back unchanged, so the push has no other effect. The chain
    // stops at the first call that fails, so a limit that could not be read is not written.
    int32_t limit = 0;
    return TalkEnvironment::s_app->setConfig(RtspSvrConfigStreamSinkCreateProc, &proc)
        && TalkEnvironment::s_app->getConfig(RtspSvrConfigMaxConns, &limit)
        && TalkEnvironment::s_app->setConfig(RtspSvrConfigMaxConns, &limit);
}

class TalkSinkProcedure : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override
    {
        // Waiting comes before the reset: a session still ending could otherwise raise the
        // counters after they were cleared.
        ASSERT_TRUE(speakerFree());
        counts.created = counts.started = counts.stopped = counts.frames = 0;
        StreamSinkCreateProc proc(&countingSinkProc);
        ASSERT_TRUE(setSinkProcedure(proc));
    }
    void TearDown() override
    {
        // googletest runs this even when the test body stopped at an assertion, so the following
        // tests get the default sinks back and the two settings are cleared.
        StreamSinkCreateProc proc(&defaultStreamSinkCreateProc);
        EXPECT_TRUE(setSinkProcedure(proc));
        counts.none = false;
        counts.startResult = 0;
    }
};

// The session makes its sink at DESCRIBE, answers the back channel's SETUP
// with the sink's SSRC, hands it the client's RTP, and stops it once at its
// end however it ends; a sink that is missing or does not start gives 404.
TEST_P(TalkSinkProcedure, TheSinkIsStoppedOnce)
{
    const SinkCase& c = GetParam();
    counts.none = c.none;
    counts.startResult = c.startResult;
    const std::string target = url("cam/realmonitor?channel=1&subtype=0");
    {
        // The client lives in this block alone. In the "Dropped" case its destruction at the end
        // of the block is what ends the session, with no TEARDOWN sent.
        ServerTest::CRawClient client(CRtspServiceLoader::instance().listeningPort());
        ASSERT_TRUE(client.connected);
        client.request("DESCRIBE", target, std::string("Accept: application/sdp\r\n") + backChannelHeader);
        std::string described = client.reply();
        ASSERT_EQ(c.describeStatus, ServerTest::CRawClient::status(described)) << described;
        if (c.describeStatus == 200) {
            std::string control = backChannelControl(described);
            ASSERT_FALSE(control.empty()) << described;
            client.request("SETUP", target + "/" + control,
                std::string("Transport: RTP/AVP/TCP;unicast;interleaved=10-11\r\n") + backChannelHeader);
            std::string setup = client.reply();
            ASSERT_EQ(200, ServerTest::CRawClient::status(setup)) << setup;
            EXPECT_NE(std::string::npos, setup.find("ssrc=7A1C0001")) << setup;
            size_t at = setup.find("Session: ");
            std::string id = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
            client.request("PLAY", target, "Session: " + id + "\r\n" + backChannelHeader);
            ASSERT_EQ(200, ServerTest::CRawClient::status(client.reply()));
            EXPECT_EQ(0, counts.stopped.load());
            // Three PCMA packets on the back channel's interleaved channel.
            for (int number = 0; number < 3; ++number) {
                // A 12-byte RTP header: 0x80 is version 2 without extras, 0x08 the static payload
                // type of PCMA, then come the sequence number, the timestamp and the sender's
                // SSRC.
                std::string packet = { '\x80', '\x08', '\0', static_cast<char>(number), '\0', '\0', '\0',
                    static_cast<char>(160 * number), '\x11', '\x22', '\x33', '\x44' };
                packet += VxavTest::muLawPayload(number);
                // Standard interleaving on channel 10, the first of the pair asked for. The 12
                // header bytes and 160 of payload make 172, so the length bytes are 00 AC.
                std::string framed
                    = { '$', '\x0a', static_cast<char>(packet.size() >> 8), static_cast<char>(packet.size()) };
                client.send(framed + packet);
            }
            // Two of the three packets are enough, so the test does not hang on the last one being
            // handed on before the session ends.
            EXPECT_TRUE(eventually([] { return counts.frames.load() >= 2; }, 60000)) << counts.frames.load();
            if (c.teardown) {
                client.request("TEARDOWN", target, "Session: " + id + "\r\n");
            }
        }
    }
    // The sink is stopped as part of the session's end, so the counters are final only once no
    // session is left.
    ASSERT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000));
    EXPECT_EQ(c.none ? 0 : 1, counts.created.load());
    EXPECT_EQ(c.none ? 0 : 1, counts.started.load());
    EXPECT_EQ(c.stops, counts.stopped.load());
}

INSTANTIATE_TEST_SUITE_P(Cases, TalkSinkProcedure, ::testing::ValuesIn(sinkCases),
    [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

// A DESCRIBE without the back-channel tag keeps the sendonly track out of
// the description and makes no sink.
TEST(TalkSinkPlain, NoBackChannelAskedNoSink)
{
    ASSERT_TRUE(speakerFree());
    // This test does not use the fixture above, so it clears the counter it reads and puts the
    // default procedure back itself.
    counts.created = 0;
    StreamSinkCreateProc proc(&countingSinkProc);
    ASSERT_TRUE(setSinkProcedure(proc));
    {
        ServerTest::CRawClient client(CRtspServiceLoader::instance().listeningPort());
        client.request("DESCRIBE", url("cam/realmonitor?channel=1&subtype=0"), "Accept: application/sdp\r\n");
        std::string described = client.reply();
        EXPECT_EQ(200, ServerTest::CRawClient::status(described)) << described;
        EXPECT_EQ(std::string::npos, described.find("a=sendonly")) << described;
    }
    // The sink would have been made while DESCRIBE was answered, and that reply has been read, so
    // the count can be checked without waiting.
    EXPECT_EQ(0, counts.created.load());
    StreamSinkCreateProc back(&defaultStreamSinkCreateProc);
    EXPECT_TRUE(setSinkProcedure(back));
}

// Clients join and drop plain and encrypted talk URLs, many at once: the
// speaker serves one at a time (the others hear 404); afterwards no session
// is left, the key table has its size again and the speaker talks.
TEST(TalkSessionLoad, ClientsJoinAndDropTalkUrls)
{
    ASSERT_TRUE(speakerFree());
    // Taken with no session left, so it is the size the key table must come back to after the
    // encrypted URLs have been used.
    size_t entries = VXEncryptHelper::instance().size();
    int port = CRtspServiceLoader::instance().listeningPort();
    const char* paths[] = { "cam/realmonitor?channel=1&subtype=0", "cam/realmonitor?channel=2&subtype=0&encrypt=1" };
    // The fixed seed gives the same sequence of draws in each run, though the server's answers
    // still depend on timing.
    std::mt19937 random(96);
    std::vector<std::unique_ptr<ServerTest::CRawClient>> clients;
    int talked = 0;
    int busy = 0;
    // Runs until 500 clients have joined and the last has been dropped. There is no step in the
    // header, as only the joining branch advances the count.
    for (int joined = 0; joined < 500 || !clients.empty();) {
        // Joins in about two of three draws while fewer than 50 are open. An empty list joins
        // without a draw, so the drop below is reached only with a client in the list; otherwise
        // its modulo would divide by zero.
        if (joined < 500 && clients.size() < 50 && (clients.empty() || random() % 3 != 0)) {
            ++joined;
            std::string target = url(paths[random() % 2]);
            std::unique_ptr<ServerTest::CRawClient> client(new ServerTest::CRawClient(port));
            ASSERT_TRUE(client->connected) << joined;
            client->request("DESCRIBE", target, std::string("Accept: application/sdp\r\n") + backChannelHeader);
            std::string described = client->reply();
            int status = ServerTest::CRawClient::status(described);
            ASSERT_TRUE(status == 200 || status == 404) << joined << described;
            if (status == 404) {
                ++busy;
            } else if (random() % 2 == 0) {
                std::string control = backChannelControl(described);
                ASSERT_FALSE(control.empty()) << described;
                client->request(
                    "SETUP", target + "/" + control, "Transport: RTP/AVP/TCP;unicast;interleaved=10-11\r\n");
                std::string setup = client->reply();
                ASSERT_EQ(200, ServerTest::CRawClient::status(setup)) << joined << setup;
                size_t at = setup.find("Session: ");
                std::string id = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
                client->request("PLAY", target, "Session: " + id + "\r\n");
                ASSERT_EQ(200, ServerTest::CRawClient::status(client->reply())) << joined;
                ++talked;
                if (random() % 2 == 0) {
                    // About half of the talkers end properly, and the rest leave by losing the
                    // connection. In both cases the client stays in the list, so a finished
                    // session and an open connection also occur together.
                    client->request("TEARDOWN", target, "Session: " + id + "\r\n");
                }
            }
            clients.push_back(std::move(client));
            continue;
        }
        // Erasing destroys the client and so drops its connection, at whatever stage it had
        // reached.
        clients.erase(clients.begin() + static_cast<long>(random() % clients.size()));
    }
    // Without these two the run could pass with no talk made or no client turned away, and would
    // then have shown nothing about sharing the speaker.
    EXPECT_GT(talked, 0);
    EXPECT_GT(busy, 0);
    EXPECT_TRUE(eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 120000))
        << CSvrSessionBase::sessionCount() << " sessions";
    EXPECT_TRUE(eventually([&] { return VXEncryptHelper::instance().size() == entries; }, 60000))
        << VXEncryptHelper::instance().size() << " keys, " << entries << " before";
    // The speaker was given back each time.
    ServerTest::CRawClient client(port);
    // A 200 here needs a free speaker, so a device kept by one of the dropped sessions would show
    // as 404.
    client.request("DESCRIBE", url(paths[0]), std::string("Accept: application/sdp\r\n") + backChannelHeader);
    EXPECT_EQ(200, ServerTest::CRawClient::status(client.reply()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
