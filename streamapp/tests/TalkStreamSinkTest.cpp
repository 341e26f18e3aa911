// The default back-channel sink on the test host: what it plays reaches the
// host's audio decoder (DIR/audio-out.raw), plain, decrypted with the talk
// key a MIKEY-keyed source published, or with the second scheme's record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace {

const uint8_t talkKey[16] = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed,
    0xfe, 0x0f };

// The second scheme's record the service would hold: audio frames included.
class CSecondSchemeSettings : public IEncryptSettings {
public:
    CSecondSchemeSettings()
    {
        m_record.settings.algorithm = 1;
        m_record.settings.mode = 2;
        m_record.settings.offset = 0;
        m_record.settings.length = 160;
        memcpy(m_record.settings.key, talkKey, sizeof(talkKey));
        setEncryptSettings(this);
    }
    ~CSecondSchemeSettings() override { setEncryptSettings(nullptr); }
    void readEncrypt(StreamEncryptConfig& out) override { out = StreamEncryptConfig(); }
    void readNWQEncrypt(NWQEncryptConfig& out) override { out = m_record; }
    int attachEncrypt(const EncryptObserver&) override { return 1; }
    int detachEncrypt(const EncryptObserver&) override { return 0; }
    NWQEncryptConfig m_record;
};

StreamSvr::CMediaFrame mediaFrame(const std::string& bytes, int type)
{
    StreamSvr::CMediaFrame frame(bytes.size(), 0);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

// Talk frame number as the client sends it under each scheme.
StreamSvr::CMediaFrame sentFrame(int scheme, int number, const NWQEncryptConfig& record)
{
    StreamSvr::CMediaFrame plain = mediaFrame(VxavTest::talkFrame(number), 'A');
    StreamSvr::CMediaFrame sent;
    if (scheme == 1) {
        EXPECT_EQ(0, StreamSvr::encryptFrame(plain, sent, talkKey, 1));
    } else if (scheme == 2) {
        EXPECT_EQ(0, StreamSvr::encryptFrameV2(plain, sent, record.settings));
    } else {
        sent = plain;
    }
    return sent;
}

TEST(TalkStreamSinkTest, TheDecoderPlaysTheSentPayloads)
{
    HostTest::CHostRoot root;
    initStreamAppVXEncryptComponent();
    CSecondSchemeSettings settings;
    struct Case {
        const char* content;
        int scheme;
        bool keyed;
        bool plays;
    } cases[] = {
        { "cam/realmonitor?channel=1&subtype=0", 0, false, true },
        { "cam/realmonitor?channel=1&subtype=0&encrypt=1", 1, true, true },
        // No source published a key for it: nothing is played as noise.
        { "cam/realmonitor?channel=1&subtype=1&encrypt=1", 1, false, false },
        { "cam/realmonitor?channel=1&subtype=0&encrypt=2", 2, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string out = root.path("audio-out.raw");
        remove(out.c_str());
        if (c.keyed) {
            ASSERT_EQ(0, VXEncryptHelper::instance().setTek(16, c.content, talkKey));
        }
        TestLog::CLogLines log;
        CLocalOnvifTalkStreamSink* sink = CLocalOnvifTalkStreamSink::create(c.content);
        ASSERT_NE(nullptr, sink);
        EXPECT_EQ(c.scheme, sink->decryptKind());
        // Before the start a frame is dropped.
        EXPECT_EQ(-1, sink->put(5, sentFrame(c.scheme, 0, settings.m_record)));
        ASSERT_EQ(0, sink->start(0, 0, 0, 0));
        std::string expected;
        for (int number = 1; number <= 20; ++number) {
            EXPECT_EQ(c.plays ? 0 : -1, sink->put(5, sentFrame(c.scheme, number, settings.m_record)));
            expected += VxavTest::muLawPayload(number);
            if (c.keyed && number == 1) {
                // The key is read at the first frame only.
                EXPECT_TRUE(VXEncryptHelper::instance().removeTek(c.content));
            }
        }
        EXPECT_EQ(-1, sink->put(5, StreamSvr::CMediaFrame()));
        sink->stop();
        EXPECT_EQ(c.plays ? expected : std::string(), Orvik::Test::readFile(out));
        EXPECT_EQ(c.plays ? 0u : 1u, log.holding("frames dropped").size());
    }
}

TEST(TalkStreamSinkTest, CreationNeedsContentAndAFreeDecoderDevice)
{
    HostTest::CHostRoot root;
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create(nullptr));
    // The host's speaker has one device: a second sink waits for the first to stop.
    CLocalOnvifTalkStreamSink* first = CLocalOnvifTalkStreamSink::create("cam/realmonitor?channel=1&subtype=0");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, defaultStreamSinkCreateProc("cam/realmonitor?channel=1&subtype=0"));
    first->stop();
    void* second = defaultStreamSinkCreateProc("cam/realmonitor?channel=1&subtype=0");
    ASSERT_NE(nullptr, second);
    static_cast<IStreamSink*>(second)->stop();
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
