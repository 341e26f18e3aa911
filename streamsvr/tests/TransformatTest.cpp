// The transformats without peers: the component, which media sections each
// side takes, the encrypt and decrypt hooks with an adapter that fails,
// consumes or passes, and the per-track records.
#include "streamsvr/media/transformat/Transformat.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/media/transformat/TransformatRtpRaw.h"
#include "streamsvr/media/transformat/TransformatVX.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using RtpTest::rtpPacket;

// The frame owns a copy of the bytes. The type is kept by CScriptedAdapter when it hands a frame
// on.
CMediaFrame frameOf(const std::string& bytes, int type = 'P')
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

std::string bytesOf(const CMediaFrame& frame)
{
    return std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
}

// A description of media sections, each "<m= line>|<attribute>|<attribute>...".
std::string sdpText(const std::vector<std::string>& sections)
{
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (const std::string& section : sections) {
        size_t start = 0;
        // The loop has no condition of its own: the part behind the last bar finds no further one
        // and breaks out. "video 0 RTP/AVP 96|sendonly" becomes an m= line and the line
        // a=sendonly.
        for (size_t bar = section.find('|');; bar = section.find('|', start)) {
            std::string line = section.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            text += (start == 0 ? "m=" : "a=") + line + "\r\n";
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
    }
    return text;
}

SdpInfo sdpInfo(const std::vector<std::string>& sections, int selection)
{
    SdpInfo info(sdpText(sections).c_str());
    info.mediaSelection = selection;
    return info;
}

// Answers the inputs from its script in turn (the last one repeats); passing
// hands out the frame with every byte XORed with 0x5A.
class CScriptedAdapter : public IMediaAdapter {
public:
    // The script must hold at least one answer, since inputData takes its size minus one as the
    // last index.
    explicit CScriptedAdapter(std::vector<int> answers)
        : m_answers(std::move(answers))
    {
    }

    int inputData(int mediaIndex, CMediaFrame& frame) override
    {
        m_indexes.push_back(mediaIndex);
        // The call count keeps rising while the index stops at the last answer, so a script of one
        // entry gives that answer for every input.
        int answer = m_answers[std::min(m_calls++, m_answers.size() - 1)];
        if (answer == outputReady) {
            std::string bytes = bytesOf(frame);
            for (char& c : bytes) {
                // XOR with a nonzero value changes every byte, so data that went through the
                // adapter can be told from data that went around it.
                c ^= 0x5A;
            }
            // There is room for one frame only; a second passing input before getOutput replaces
            // the first.
            m_pending = frameOf(bytes, frame.getType());
            ++m_passed;
        }
        return answer;
    }
    int getOutput(int, CMediaFrame& frame) override
    {
        // Without a pending frame the caller's object stays as it was, so whoever ignores the -1
        // still holds the previous frame.
        if (!m_pending.valid()) {
            return -1;
        }
        frame = m_pending;
        // Clearing the slot makes sure a frame is handed out once; the next call answers -1 until
        // another input passes.
        m_pending = CMediaFrame();
        return 0;
    }
    // Nothing to do here, because the tests hold the adapter in a shared_ptr, which frees it.
    void destroy() override { }

    size_t passed() const { return m_passed; }
    // The media index of every input.
    const std::vector<int>& indexes() const { return m_indexes; }

private:
    std::vector<int> m_answers;
    size_t m_calls = 0;
    size_t m_passed = 0;
    std::vector<int> m_indexes;
    CMediaFrame m_pending;
};

const char* const h264Sendonly = "video 0 RTP/AVP 96|rtpmap:96 H264/90000|sendonly|control:trackID=0";
// Gives no direction, and the RTP-raw transformats below still take it with selection 1.
const char* const pcmaTrack0 = "audio 0 RTP/AVP 8|rtpmap:8 PCMA/8000|control:trackID=0";

TEST(TransformatTest, TheComponentCreatesByTheSourceType)
{
    // Registers the component; the creation by class id that follows depends on it.
    initStreamSvrParseCreaterComponent();
    Component::TComPtr<IStreamParseCreater> creater
        = Component::createComponentObject<IStreamParseCreater>(Component::localClassId, Component::emptyServerInfo);
    ASSERT_NE(creater.get(), nullptr);
    const struct {
        int src;
        int dst;
        bool vx;
        bool interleave;
        bool rtpRaw;
    } cases[] = {
        { transformatVX, transformatRtp, true, false, false },
        { transformatVXInterleaved, transformatTs, true, true, false },
        { transformatRtp, transformatVX, false, false, true },
        { transformatRtpVX, transformatVX, false, false, true },
    };
    for (const auto& c : cases) {
        ITransformat* made = creater->createTransformat(c.src, c.dst);
        ASSERT_NE(made, nullptr) << c.src;
        EXPECT_EQ(c.vx, dynamic_cast<CTransformatVX*>(made) != nullptr) << c.src;
        EXPECT_EQ(c.interleave, dynamic_cast<CTransformatVXInterleave*>(made) != nullptr) << c.src;
        EXPECT_EQ(c.rtpRaw, dynamic_cast<CTransformatRtpRaw*>(made) != nullptr) << c.src;
        // The creater hands out a raw pointer, and the test gives it back through release.
        made->release();
    }
    Orvik::Test::CStreamLogCapture log;
    // An unknown source type yields null and a log line. The capture has to exist before this call
    // to see it.
    EXPECT_EQ(creater->createTransformat(4, transformatVX), nullptr);
    EXPECT_TRUE(log.contains("undefined src type: 4"));
}

// Whether the transformat has a parser for the track: a frame for a track
// without one is answered 0 with a warning.
bool hasParser(ITransformat& transformat, int track)
{
    Orvik::Test::CStreamLogCapture log;
    // The same small payload type 8 packet is used whatever codec the track has. The return value
    // is not looked at, because only the warning shows that a parser is missing.
    CMediaFrame frame = frameOf(rtpPacket(std::string(20, 'x'), 1, 0, true, 8));
    transformat.inputData(track, frame);
    return !log.contains("media index " + std::to_string(track) + " no stream parser create.");
}

TEST(TransformatTest, EachSideTakesItsMediaSections)
{
    // A device's description: audio it sends, video it receives.
    const std::vector<std::string> sections = {
        "audio 0 RTP/AVP 8|rtpmap:8 PCMA/8000|sendonly|control:trackID=0",
        "video 0 RTP/AVP 96|rtpmap:96 H264/90000|recvonly|control:trackID=1",
    };
    // The two sides mirror each other. With selection 1 the receiver takes the recvonly section
    // and the sender the sendonly one; with selection 0 it is the other way round. The controls
    // name tracks 0 and 1, equal to the positions, so both ways of numbering lead to the same
    // track.
    const struct {
        const char* name;
        bool receiver;
        int selection;
        bool track0;
        bool track1;
    } cases[] = {
        { "receiver of a device's description", true, 1, false, true },
        { "receiver of a client's description", true, 0, true, false },
        { "sender to a device", false, 1, true, false },
        { "sender to a client", false, 0, false, true },
        { "no selection", true, 2, false, false },
    };
    for (const auto& c : cases) {
        // The cast gives both branches of the conditional a common type; two unrelated pointer
        // types would not compile.
        std::unique_ptr<ITransformat> transformat(
            c.receiver ? static_cast<ITransformat*>(new CTransformatRtpRaw(0, 2)) : new CTransformatVX(transformatRtp));
        SdpInfo info = sdpInfo(sections, c.selection);
        ASSERT_EQ(0, transformat->setParameter(&info)) << c.name;
        EXPECT_EQ(c.track0, hasParser(*transformat, 0)) << c.name;
        EXPECT_EQ(c.track1, hasParser(*transformat, 1)) << c.name;
    }
    // A control naming a track out of range.
    Orvik::Test::CStreamLogCapture log;
    CTransformatRtpRaw rtpRaw(0, 2);
    SdpInfo info = sdpInfo({ "audio 0 RTP/AVP 8|rtpmap:8 PCMA/8000|sendonly|control:trackID=9" }, 0);
    EXPECT_EQ(-1, rtpRaw.setParameter(&info));
    EXPECT_TRUE(log.contains("track id error! trackid=9"));
    // RTP-raw takes the description once only.
    EXPECT_EQ(0, rtpRaw.setParameter(&info));
}

TEST(TransformatTest, NothingLeavesAnEncryptedSessionInTheClear)
{
    // The marker at the front shows a leak, and the long run behind it stays recognisable even if
    // the frame is cut up or gets headers.
    const std::string plain = "PLAINTEXT" + std::string(300, 'p');
    const struct {
        const char* name;
        int adapterAnswer;
        int expected;
    } cases[] = {
        { "adapter fails", IMediaAdapter::failed, -1 },
        { "adapter consumes", IMediaAdapter::consumed, 0 },
        { "adapter passes", IMediaAdapter::outputReady, 1 },
        { "adapter answers nonsense", 7, -1 },
    };
    for (const auto& c : cases) {
        CTransformatVX transformat(transformatRtpVX);
        transformat.setTrackId(0, 4);
        SdpInfo info = sdpInfo({ h264Sendonly }, 1);
        ASSERT_EQ(0, transformat.setParameter(&info));
        auto adapter = std::make_shared<CScriptedAdapter>(std::vector<int> { c.adapterAnswer });
        transformat.setMediaAdapter(adapter);
        // The adapter is set before the first frame, so no input can go out without passing the
        // hook.
        CMediaFrame frame = frameOf(plain, 'I');
        EXPECT_EQ(c.expected, transformat.inputData(0, frame)) << c.name;
        std::string sent;
        // Drained even after a failed or consumed input, since a packet left in the queue would be
        // a leak that the return value does not show.
        for (CMediaFrame out; transformat.getOutput(0, out) == 0;) {
            sent += bytesOf(out);
        }
        EXPECT_EQ(std::string::npos, sent.find("PLAINTEXT")) << c.name;
        // 'p' is 0x70, and 0x70 ^ 0x5A is 0x2A, so 20 asterisks are looked for. They must be there
        // exactly when the adapter passed the frame.
        EXPECT_EQ(c.expected == 1, sent.find(bytesOf(frameOf(std::string(20, 'p' ^ 0x5A)))) != std::string::npos)
            << c.name;
    }
}

// The adapter keys its crypto by media index; the interleaved channel a
// track travels on is the peer's choice and says nothing of it.
TEST(TransformatTest, TheEncryptHookNamesTheTracksMediaIndex)
{
    // Channel 0 equals the media index and could hide a mix-up; 4 and 200 would reveal it.
    for (int channel : { 0, 4, 200 }) {
        SCOPED_TRACE(channel);
        CTransformatVX transformat(transformatRtpVX);
        transformat.setTrackId(0, channel);
        SdpInfo info = sdpInfo({ h264Sendonly }, 1);
        ASSERT_EQ(0, transformat.setParameter(&info));
        auto adapter = std::make_shared<CScriptedAdapter>(std::vector<int> { IMediaAdapter::outputReady });
        transformat.setMediaAdapter(adapter);
        CMediaFrame frame = frameOf(std::string(300, 'p'), 'I');
        EXPECT_EQ(1, transformat.inputData(0, frame));
        // Comparing the whole list also fixes the count: the adapter sees this frame once, under
        // index 0.
        EXPECT_EQ(adapter->indexes(), std::vector<int> { 0 });
    }
}

TEST(TransformatTest, AFrameWithoutDecryptionIsNotDelivered)
{
    CTransformatRtpRaw transformat(transformatVX, transformatRtp);
    SdpInfo info = sdpInfo({ pcmaTrack0 }, 1);
    ASSERT_EQ(0, transformat.setParameter(&info));
    // Passes, fails, passes, consumes, passes...
    auto adapter = std::make_shared<CScriptedAdapter>(std::vector<int> { 1, -1, 1, 0, 1, -1, 1, 0, 1, 1 });
    transformat.setMediaAdapter(adapter);
    std::vector<std::string> delivered;
    // One frame object for the whole run, as the callers' loops hold it.
    CMediaFrame out;
    for (uint16_t i = 0; i < 12; ++i) {
        // Each packet carries its own letter, so two equal deliveries can only mean that an old
        // frame was handed out again. The timestamp advances by 160 samples, 20 ms at 8000 Hz.
        CMediaFrame packet = frameOf(rtpPacket(std::string(160, static_cast<char>('a' + i)), i, i * 160u, true, 8));
        if (transformat.inputData(0, packet) != 1) {
            continue;
        }
        while (transformat.getOutput(0, out) == 0) {
            delivered.push_back(bytesOf(out));
        }
    }
    // Guards against an empty success: with nothing passed, the checks below would hold without
    // testing anything.
    ASSERT_GT(adapter->passed(), 3u);
    EXPECT_EQ(adapter->passed(), delivered.size());
    for (size_t i = 1; i < delivered.size(); ++i) {
        // Were getOutput to answer 0 and leave the reused frame object untouched, the same bytes
        // would be collected twice in a row and fail here.
        EXPECT_NE(delivered[i - 1], delivered[i]) << "frame " << i;
    }
}

TEST(TransformatTest, TrackRecords)
{
    // RTP-raw before any packet: stand-ins that differ by track.
    CTransformatRtpRaw rtpRaw(transformatVX, transformatRtp);
    SdpInfo info = sdpInfo({ pcmaTrack0 }, 1);
    ASSERT_EQ(0, rtpRaw.setParameter(&info));
    for (int track = 0; track < ITransformat::trackCount; ++track) {
        TrackInfo got;
        ASSERT_EQ(0, rtpRaw.getTrackInfo(track, got));
        // For tracks 0 to 7 the mask keeps only the two lowest bits. Tracks 0 to 3 therefore give
        // 4660 to 4663, and tracks 4 to 7 repeat these values.
        EXPECT_EQ((static_cast<uint32_t>(track) & 0x7C3) + 4660, got.ssrc) << track;
        EXPECT_EQ((track & 0x7C3) + 4660, got.sequence) << track;
    }
    TrackInfo none;
    EXPECT_EQ(-1, rtpRaw.getTrackInfo(8, none));
    EXPECT_EQ(-1, rtpRaw.setTrackId(8, 0));
    // The first channel of a track stays.
    CTransformatVX vx(transformatRtp);
    EXPECT_EQ(0, vx.setTrackId(2, 0x104));
    // The second call is answered 0 like the first, although it changes nothing. From 0x104 only
    // the low byte counts as the channel, hence the 4 below.
    EXPECT_EQ(0, vx.setTrackId(2, 6));
    TrackInfo track;
    ASSERT_EQ(0, vx.getTrackInfo(2, track));
    EXPECT_EQ(4, track.channel);
    EXPECT_EQ(2, track.trackId);
    // Two transformats of the same moment do not share their SSRCs.
    CTransformatVX other(transformatRtp);
    TrackInfo mine;
    TrackInfo theirs;
    vx.getTrackInfo(0, mine);
    other.getTrackInfo(0, theirs);
    // Both objects are made in direct succession, so an SSRC derived from the clock alone could
    // come out the same.
    EXPECT_NE(mine.ssrc, theirs.ssrc);
}

// An AAC section's AU-header layout reaches its decoder: two 6-bit-size
// units of one AAC-lbr packet become two frames. A layout no session can
// have fails the setup with a clear error.
TEST(TransformatTest, AacSectionsGiveTheirHeaderLayout)
{
    // The mode alone sets the header layout here, as no sizelength is given: AAC-lbr means 6 bits
    // of size and 2 of index. The config describes 48000 Hz mono, which the ADTS headers expected
    // below repeat.
    const std::string section = "audio 0 RTP/AVP 97|rtpmap:97 MPEG4-GENERIC/48000/1|control:trackID=0|fmtp:97 "
                                "streamtype=5; mode=AAC-lbr; config=1188";
    CTransformatRtpRaw lowRate(transformatVX, transformatRtp);
    SdpInfo info = sdpInfo({ section }, 1);
    ASSERT_EQ(0, lowRate.setParameter(&info));
    // The first two bytes say that 16 bits of headers follow, so two of 8 bits. 0x28 is 001010 and
    // 00, a size of 10; 0x50 is 010100 and 00, a size of 20. The explicit length 4 is needed
    // because the literal starts with a zero byte.
    CMediaFrame packet = frameOf(
        rtpPacket(std::string("\x00\x10\x28\x50", 4) + std::string(10, 'a') + std::string(20, 'b'), 0, 0, true, 97));
    ASSERT_EQ(1, lowRate.inputData(0, packet));
    std::vector<std::string> payloads;
    for (CMediaFrame out; lowRate.getOutput(0, out) == 0;) {
        std::string bytes = bytesOf(out);
        int length = static_cast<int>(bytes.size());
        // The variable goes in as the frame's size and comes back as the payload's, which the
        // substr below uses.
        int offset = getVxavPayloadOffset(RtpTest::bytesOf(bytes), length, length);
        ASSERT_GT(offset, 0);
        payloads.push_back(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    }
    // Each unit gets an ADTS header of its own with its own size, so the two are not merged into
    // one frame.
    EXPECT_EQ((std::vector<std::string> { RtpTest::adtsHeader(48000, 1, 10) + std::string(10, 'a'),
                  RtpTest::adtsHeader(48000, 1, 20) + std::string(20, 'b') }),
        payloads);

    Orvik::Test::CStreamLogCapture log;
    CTransformatRtpRaw refused(transformatVX, transformatRtp);
    // The explicit size length takes part in the check although the mode already implies one; 17
    // has to fail in setParameter, before any packet arrives.
    SdpInfo bad = sdpInfo({ section + "; sizelength=17" }, 1);
    EXPECT_EQ(-1, refused.setParameter(&bad));
    EXPECT_TRUE(log.contains("aac fmtp sizelength=17 invalid"));
}

TEST(TransformatTest, RefusedFrames)
{
    CTransformatVXInterleave interleave(transformatRtp);
    SdpInfo info = sdpInfo({ h264Sendonly }, 1);
    ASSERT_EQ(0, interleave.setParameter(&info));
    // An interleave header with nothing useful behind it. The length is given because the literal
    // contains zero bytes and would otherwise end after two characters.
    CMediaFrame bareHeader = frameOf(std::string("$\x01\0\0\0\0", 6));
    // Such a frame is answered 0, meaning no output, and not as an error; the invalid frame below
    // gets -1.
    EXPECT_EQ(0, interleave.inputData(0, bareHeader));
    CMediaFrame invalid;
    EXPECT_EQ(-1, interleave.inputData(0, invalid));
    Orvik::Test::CStreamLogCapture log;
    CMediaFrame frame = frameOf("frame");
    // Track indexes run from 0 to 7, so 8 is the first one refused.
    EXPECT_EQ(-1, interleave.inputData(8, frame));
    EXPECT_TRUE(log.contains("media index [8] out of range"));
    // The constructor accepts an unsupported destination without complaint, and the refusal comes
    // only from setParameter. Callers must therefore check that answer.
    CTransformatVX unsupported(4);
    EXPECT_EQ(-1, unsupported.setParameter(&info));
    EXPECT_TRUE(log.contains("VX transformat do not support type: 4"));
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
