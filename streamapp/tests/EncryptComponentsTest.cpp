// The parts of the encrypted streams below the server: the back-channel key
// table, the key text of the setting, the encryption component's hand-over
// of the key, and the key state of a source checked against a MIKEY
// responder holding the same pre-shared key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/streamsource/VXEncryptCreater.h"
#include "streamapp/streamsource/VXEncryptHelper.h"
#include "streamapp/streamsource/VXEncryptStreamSource.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/protocol/mikey/Mikey.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace StreamApp {
namespace {

// Two tables drive the helper: one of lengths offered to setTek, one of buffer sizes offered to
// getTek. The table is a single instance shared by the whole process, so each part removes its
// entry before going on.
TEST(VXEncryptHelperTest, KeysAreStoredWithinTheirRoomAndReadIntoALargerBuffer)
{
    VXEncryptHelper& table = VXEncryptHelper::instance();
    // One byte longer than the longest key the table accepts, so the refused case of 129 still
    // points at real bytes.
    const std::vector<uint8_t> key(129, 0x5a);
    struct Case {
        int length;
        // The expected return of setTek: lengths from 0 to 128 give 0, while 129 and -1 give -1.
        int stored;
    } cases[] = { { 16, 0 }, { 128, 0 }, { 129, -1 }, { -1, -1 }, { 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(c.stored, table.setTek(c.length, "helper/lengths", key.data()));
    }
    // The five calls share one id, so a single removal clears whatever they left.
    EXPECT_TRUE(table.removeTek("helper/lengths"));

    const uint8_t sixteen[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    ASSERT_EQ(0, table.setTek(16, "helper/read", sixteen));
    struct Read {
        const char* id;
        int room;
        int result;
        // The length expected after the call. It goes in as the buffer's room and comes back as
        // the key's length, but keeps its value on failure. The room must exceed the key: 17 bytes
        // take a 16-byte key, 16 do not.
        int length;
    } reads[] = { { "helper/read", 128, 0, 16 }, { "helper/read", 17, 0, 16 }, { "helper/read", 16, -1, 16 },
        { "helper/none", 128, -1, 128 } };
    for (const Read& r : reads) {
        SCOPED_TRACE(std::string(r.id) + " " + std::to_string(r.room));
        uint8_t buffer[128] = {};
        int length = r.room;
        EXPECT_EQ(r.result, table.getTek(r.id, buffer, length));
        EXPECT_EQ(r.length, length);
        if (r.result == 0) {
            EXPECT_EQ(0, memcmp(buffer, sixteen, sizeof(sixteen)));
        }
    }
    EXPECT_TRUE(table.removeTek("helper/read"));
}

// Two sources may serve one source id: only the one that wrote the entry
// last takes it out.
TEST(VXEncryptHelperTest, AnEntryGoesWithTheSourceThatWroteItLast)
{
    VXEncryptHelper& table = VXEncryptHelper::instance();
    // Other tests use the same table, so sizes are compared with this starting value and not with
    // zero.
    size_t before = table.size();
    const uint8_t key[16] = {};
    // The addresses of these two ints serve as the owners' identities; their values play no part
    // in the test.
    int first = 0;
    int second = 0;
    ASSERT_EQ(0, table.setTek(16, "helper/owners", key, &first));
    ASSERT_EQ(0, table.setTek(16, "helper/owners", key, &second));
    EXPECT_EQ(before + 1, table.size());
    // The second store replaced the first owner, so this removal is refused and the entry stays,
    // as the unchanged size shows.
    EXPECT_FALSE(table.removeTek("helper/owners", &first));
    EXPECT_EQ(before + 1, table.size());
    EXPECT_TRUE(table.removeTek("helper/owners", &second));
    EXPECT_EQ(before, table.size());
    EXPECT_FALSE(table.removeTek("helper/owners", &second));
}

// The key ends at its first zero byte, at pskLen when that is shorter, and
// at the end of the field when the host filled all of it.
TEST(EncryptSettingsTest, TheKeyTextIsBoundByTheFieldAndItsLength)
{
    struct Case {
        std::string bytes;
        // A zero or negative length sets no limit of its own, and one beyond the text adds
        // nothing: "secret" with 3 gives "sec", with -4 or 5000 all of "secret".
        int32_t pskLen;
        std::string text;
    } cases[] = {
        { "secret", 6, "secret" },
        { "secret", 3, "sec" },
        { "secret", 0, "secret" },
        { "secret", -4, "secret" },
        { "secret", 5000, "secret" },
        { std::string(1024, 'k'), 1024, std::string(1024, 'k') },
        { std::string(1024, 'k'), 0, std::string(1024, 'k') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, pskLen " + std::to_string(c.pskLen));
        // Each case needs a fresh config: only the key's bytes are copied in, so a shorter key
        // ends at the zero bytes already in the field. The copy has no bound, so no case may hold
        // more bytes than the field.
        StreamEncryptConfig config;
        memcpy(config.psk, c.bytes.data(), c.bytes.size());
        config.pskLen = c.pskLen;
        // The byte after the field is not part of the key.
        config.dataUnvarnished = 'X';
        EXPECT_EQ(c.text, pskText(config));
    }
}

// A MIKEY responder as the client has it: the same key, the message of the
// description; it gives the traffic key of an SSRC.
struct Responder {
    // The steps are chained and stop at the first failure: read the message from the description,
    // set the key, then authenticate. size holds the buffer's room before the call and the
    // message's length after it.
    Responder(const std::string& psk, StreamSvr::CSdpParser& sdp)
    {
        char message[2048] = {};
        int size = sizeof(message);
        authenticated = sdp.getMikeyMessage(message, &size) == 0 && mikey.setMikeyConfig(0, psk.c_str(), static_cast<int32_t>(psk.size())) == 0
            && mikey.responderAuthenticate(message, size);
    }
    // Starts with 128 bytes of room and cuts the vector to the length generateTEK reports. A
    // failure gives an empty vector, which the callers' size or equality checks turn into a test
    // failure.
    std::vector<uint8_t> tek(uint32_t ssrc)
    {
        std::vector<uint8_t> key(128);
        int32_t length = 128;
        if (mikey.generateTEK(ssrc, key.data(), &length) != 0) {
            return {};
        }
        key.resize(static_cast<size_t>(length));
        return key;
    }
    StreamSvr::CMikey mikey;
    bool authenticated = false;
};

// A description whose media have these track ids in their control values.
void describeTracks(StreamSvr::CSdpParser& sdp, const std::vector<int>& tracks)
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=Media Server\r\nt=0 0\r\na=control:*\r\n";
    // Track 0 becomes a video section and any other id an audio one, so { 0, 1, 3 } describes one
    // video and two audio media.
    for (int track : tracks) {
        text += std::string("m=") + (track == 0 ? "video" : "audio") + " 0 RTP/AVP 96\r\na=control:trackID="
            + std::to_string(track) + "\r\n";
    }
    // Fatal assertions need a function returning void, and they leave this helper only: the
    // calling test goes on after a failure here.
    ASSERT_EQ(0, sdp.parse(text.c_str()));
    ASSERT_EQ(static_cast<int>(tracks.size()), sdp.getMediaTotal());
}

// kind goes into the built frame's own bytes, while type is set on the CMediaFrame around them.
// The cases below pass the same letter for both.
StreamSvr::CMediaFrame frameOf(uint8_t kind, int type, const std::string& payload)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setFrameType(kind);
    builder.setEncodeType(2);
    builder.setResolution(160, 120);
    builder.setFrameRate(25);
    std::string bytes = VxavTest::vxavFrame(builder, payload);
    StreamSvr::CMediaFrame frame(bytes.size(), 0);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

// The size is given explicitly because frames hold zero bytes, at which a plain C string would
// end.
std::string bytesOf(const StreamSvr::CMediaFrame& frame)
{
    return std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
}

// The order matters: completeSdp puts the key message into the description, the responder reads it
// from there, and deriveTeks must have run before seal can encrypt.
TEST(VXEncryptKeysTest, TheDescriptionNamesEveryTracksSsrcAndAResponderGetsTheSameKeys)
{
    CVXEncryptKeys keys("<test>");
    keys.setPsk("pre-shared");
    StreamSvr::CSdpParser sdp;
    describeTracks(sdp, { 0, 1, 3 });
    ASSERT_EQ(0, keys.completeSdp(sdp, true));
    const char* text = sdp.getSdpString();
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, strstr(text, "a=key-mgmt:mikey "));
    EXPECT_NE(nullptr, strstr(text, "a=audio-encrypt:supported"));
    EXPECT_EQ(nullptr, strstr(text, "pre-shared"));

    uint32_t ssrcs[12] = {};
    // In: the room of the array; out: the number of SSRCs. Eight come back though only three
    // tracks are described, and the list is indexed by track id, so ssrcs[3] belongs to trackID=3.
    int count = 12;
    keys.ssrcList(ssrcs, count);
    EXPECT_EQ(8, count);
    Responder right("pre-shared", sdp);
    // Differs from the right key in the case of one letter, which must be enough to fail
    // authentication.
    Responder wrong("pre-shaRed", sdp);
    EXPECT_TRUE(right.authenticated);
    EXPECT_FALSE(wrong.authenticated);

    ASSERT_EQ(0, keys.deriveTeks(CVXEncryptKeys::startedTracks));
    std::string payload(100, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // A varying pattern, cut to one byte. It includes a zero: i = 73 gives 7 * 73 + 1 = 512,
        // whose low byte is 0.
        payload[i] = static_cast<char>(7 * i + 1);
    }
    struct Case {
        uint8_t kind;
        int type;
        int track;
        bool sealed;
    } cases[] = {
        { 'I', 'I', 0, true },
        { 'J', 'J', 0, true },
        { 'P', 'P', 0, false },
        { 'A', 'A', 1, false },
        { 'I', 'I', 3, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " track " << c.track);
        StreamSvr::CMediaFrame plain = frameOf(c.kind, c.type, payload);
        // The clear frame is kept for the comparisons below, so seal must not alter the bytes that
        // plain refers to.
        StreamSvr::CMediaFrame frame = plain;
        keys.seal(c.track, frame);
        ASSERT_TRUE(frame.valid());
        EXPECT_EQ(c.sealed, bytesOf(frame) != bytesOf(plain));
        if (!c.sealed) {
            continue;
        }
        // Only the key of its own track opens it.
        std::vector<uint8_t> own = right.tek(ssrcs[c.track]);
        // For track 3 this takes the SSRC of track 4, which has no media section but is in the
        // list of eight.
        std::vector<uint8_t> other = right.tek(ssrcs[c.track + 1]);
        ASSERT_EQ(16u, own.size());
        ASSERT_EQ(16u, other.size());
        StreamSvr::CMediaFrame opened;
        ASSERT_EQ(0, StreamSvr::decryptFrame(frame, opened, own.data(), 0));
        // The opened frame may be longer than the clear one, so only its first plain.size() bytes
        // are compared.
        EXPECT_EQ(bytesOf(plain), bytesOf(opened).substr(0, plain.size()));
        // decryptFrame returns 0 with the wrong key too. Its result does not tell whether the key
        // fits; only the bytes do.
        ASSERT_EQ(0, StreamSvr::decryptFrame(frame, opened, other.data(), 0));
        EXPECT_NE(bytesOf(plain), bytesOf(opened).substr(0, plain.size()));
    }
    // The talk track's key is the responder's for its SSRC.
    uint8_t back[CVXEncryptKeys::tekCapacity] = {};
    int32_t length = 0;
    ASSERT_EQ(0, keys.backChannelKey(back, length));
    ASSERT_EQ(16, length);
    std::vector<uint8_t> expected = right.tek(ssrcs[CVXEncryptKeys::backTrack]);
    EXPECT_EQ(expected, std::vector<uint8_t>(back, back + length));
}

TEST(VXEncryptKeysTest, NoKeysWithoutACompletedDescription)
{
    struct Case {
        const char* what;
        std::vector<int> tracks;
        // Whether completeSdp is called. The description is parsed in both cases, so the first one
        // shows that parsing alone gives deriveTeks nothing to work with.
        bool describe;
    } cases[] = {
        { "never described", { 0 }, false },
        { "a track id out of 0-7", { 0, 9 }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVXEncryptKeys keys("<test>");
        keys.setPsk("pre-shared");
        StreamSvr::CSdpParser sdp;
        describeTracks(sdp, c.tracks);
        if (c.describe) {
            EXPECT_EQ(-1, keys.completeSdp(sdp, true));
            // A refused description must come out without a key message, not with one that covers
            // only the valid track 0.
            EXPECT_EQ(nullptr, strstr(sdp.getSdpString(), "key-mgmt"));
        }
        if (!c.describe) {
            EXPECT_EQ(-1, keys.deriveTeks(CVXEncryptKeys::startedTracks));
        }
        // A key frame without its key does not leave in clear.
        StreamSvr::CMediaFrame frame = frameOf('I', 'I', std::string(40, 'x'));
        keys.seal(0, frame);
        EXPECT_FALSE(frame.valid());
    }
}

// The component hands the key to what it made: a live source first, else
// a relayed one, and a playback for type 1.
TEST(SvrEncryptCreaterTest, TheKeyGoesToTheSourceOfItsKind)
{
    NetTest::startReactor();
    initStreamAppVXEncryptComponent();
    struct Case {
        const char* what;
        bool remote;
        int type;
        // The expected result of SetEncryptInfo. Type 1 looks for a playback, so it fails although
        // a relayed source exists.
        bool handed;
    } cases[] = {
        { "nothing made", false, 0, false },
        { "relayed, type 0", true, 0, true },
        { "relayed, type 1", true, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Component::TComPtr<ISvrEncryptCreater> creater = Component::createComponentObject<ISvrEncryptCreater>(
            Component::ClassID { "Local.MikeyEncrypt" }, Component::emptyServerInfo);
        ASSERT_NE(nullptr, creater.get());
        StreamSvr::ILiveStreamSource* source = nullptr;
        if (c.remote) {
            // The source comes as a raw pointer, and the test gives its reference back with
            // release() at the end of the round.
            source = creater->createRemoteLiveSource(2, 0, "cam/realmonitor?channel=2&subtype=0&encrypt=1");
            ASSERT_NE(nullptr, dynamic_cast<CVXEncryptRemoteLiveStreamSource*>(source));
        }
        EXPECT_EQ(c.handed, creater->SetEncryptInfo(c.type, "pre-shared"));
        if (source != nullptr) {
            source->release();
        }
    }
    // A live URL is no playback, nor is a token playback one of ours.
    Component::TComPtr<ISvrEncryptCreater> creater = Component::createComponentObject<ISvrEncryptCreater>(
        Component::ClassID { "Local.MikeyEncrypt" }, Component::emptyServerInfo);
    ASSERT_NE(nullptr, creater.get());
    EXPECT_EQ(nullptr, creater->createVodSource("cam/realmonitor?channel=1&subtype=0&encrypt=1"));
    EXPECT_EQ(nullptr, creater->createVodSource("cam/playback?token=abc&encrypt=1"));
    // Both playback requests above gave no source, so there is nothing to take the key.
    EXPECT_FALSE(creater->SetEncryptInfo(1, "pre-shared"));
    std::unique_ptr<IEncryptDecoder> decoder(creater->newEncryptDecoder());
    ASSERT_NE(nullptr, decoder.get());
    const uint8_t key[16] = { 9 };
    // The key is written straight into the shared table and read through the decoder, which shows
    // that both work on the same entries.
    ASSERT_EQ(0, VXEncryptHelper::instance().setTek(16, "creater/decoder", key));
    uint8_t out[128] = {};
    int length = 128;
    EXPECT_EQ(0, decoder->getTek("creater/decoder", out, length));
    EXPECT_EQ(16, length);
    EXPECT_TRUE(VXEncryptHelper::instance().removeTek("creater/decoder"));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
