/*
 * Checks the stream converters through the calls a user makes: create one, set parameters, feed
 * frames with Input and drain Output until it yields an invalid frame. A minimal subclass with a
 * deletion counter stands in where a test needs the base class's default answers or the lifetime
 * of a shared holder. Refusals are checked twice, by the returned value and by the printed line,
 * so the log capture has to exist before the calls it observes. The remaining tests pin the name
 * and code tables, the choice of decoder or encoder, and the arithmetic of the statistics window.
 */
#include "streamsvr/media/streamparser/StreamParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDec.h"
#include "streamsvr/media/streamparser/StreamEnc.h"
#include "streamsvr/tests/StreamLogCapture.h"

namespace Orvik {
namespace StreamSvr {
namespace {

// Overrides only what a minimal converter needs.
class CEchoParser : public CStreamParser {
public:
    // The counter belongs to the test and must outlive the parser; null means that nobody counts.
    explicit CEchoParser(int* deleted = nullptr) : m_deleted(deleted) {}
    ~CEchoParser() override
    {
        if (m_deleted != nullptr) {
            ++*m_deleted;
        }
    }
    int Input(CMediaFrame& frame) override
    {
        // Holds a single frame: a second Input before Output replaces the first.
        m_frame = frame;
        return inputOutputReady;
    }
    CMediaFrame Output() override
    {
        CMediaFrame out = m_frame;
        // Emptied so that a second Output returns a default-constructed frame instead of the same
        // one again.
        m_frame = CMediaFrame();
        return out;
    }

private:
    int* m_deleted;
    CMediaFrame m_frame;
};

TEST(StreamParserTest, BaseAnswersUnsupported)
{
    // Text accumulates for the whole test, so each check below looks for a line with its own
    // wording.
    Orvik::Test::CStreamLogCapture log;
    CEchoParser parser;
    InterleaveParam interleave = {};
    RtpPackParam rtp = {};
    TsPackParam ts = {};
    PsPackParam ps = {};
    EXPECT_EQ(1, parser.SetParam(interleave));
    EXPECT_EQ(1, parser.SetParam(rtp));
    EXPECT_EQ(1, parser.SetParam(ts));
    EXPECT_EQ(1, parser.SetParam(ps));
    EXPECT_TRUE(log.contains("SetParam Unsup!\n"));
    EXPECT_EQ(1, parser.GetParam(rtp));
    EXPECT_TRUE(log.contains("GetParam Unsup!\n"));
    float bitRate = 0;
    float frameRate = 0;
    EXPECT_EQ(1, parser.GetStatis(bitRate, frameRate));
    EXPECT_TRUE(log.contains("GetStatis Unsup!\n"));
    parser.Print(parser);
    EXPECT_TRUE(log.contains("PrintInfo Unsup!\n"));
    // The subclass overrides Input and Output, so only a plain base object reaches the default
    // answers of these two.
    CStreamParser base;
    CMediaFrame frame;
    EXPECT_EQ(1, base.Input(frame));
    EXPECT_TRUE(log.contains("InputFrame Unsup!\n"));
    EXPECT_FALSE(base.Output().valid());
    EXPECT_TRUE(log.contains("OutputFrame Unsup!\n"));
}

TEST(StreamParserTest, SharedHolderDeletesOnce)
{
    // Counts are compared with this baseline, so parsers alive elsewhere do not disturb them.
    size_t liveBefore = CObjectCount<CStreamParser>::liveCount();
    int deleted = 0;
    {
        CStreamParserPtr first(new CEchoParser(&deleted));
        EXPECT_EQ(liveBefore + 1, CObjectCount<CStreamParser>::liveCount());
        CStreamParserPtr second(first);
        CStreamParserPtr third;
        third = second;
        // Self-assignment must not drop the reference it is about to keep.
        third = third;
        EXPECT_EQ(first.get(), third.get());
        CStreamParserPtr other(new CEchoParser(&deleted));
        // The second parser loses its only holder here and is deleted at once, while the first now
        // has four holders. Leaving the block releases those four but deletes the first parser
        // only once, which brings the counter from 1 to 2.
        other = first;
        EXPECT_EQ(1, deleted);
    }
    EXPECT_EQ(2, deleted);
    EXPECT_EQ(liveBefore, CObjectCount<CStreamParser>::liveCount());
    // This pair of types is refused, so the holder is empty; copying it must cope with null.
    CStreamParserPtr empty = createPtr(3, 6);
    CStreamParserPtr copy(empty);
    EXPECT_EQ(nullptr, copy.get());
}

// Codes 1 to 8 have names; -1, 0 and 9 probe just outside both ends of that range.
TEST(StreamParserTest, PacketTypeNames)
{
    const std::pair<int, const char*> cases[] = {
        { -1, "Unknown" },   { 0, "Unknown" },        { 1, "RTP" },        { 2, "TS" },
        { 3, "PS" },         { 4, "Private" },        { 5, "Raw Frame" },  { 6, "Private Frame" },
        { 7, "Frame Auto" }, { 8, "Ts Over Rtp" },    { 9, "Unknown" },
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.second, packetTypeName(c.first)) << c.first;
    }
}

TEST(StreamParserTest, Factories)
{
    struct Case {
        int src;
        int dst;
        bool made;
        const char* log;
    } cases[] = {
        { 3, 6, false, "CStreamParser::Create dst_type[6] unsupported!\n" },
        { 1, 2, false, "CStreamDec::Create dst_type[TS] unsupported!\n" },
        { 1, 6, true, "CStreamDec::Create [RTP] -> [Private Frame]\n" },
        { 1, 1, true, "CStreamDec::Create [RTP] -> [RTP]\n" },
        { 2, 5, true, "CStreamDec::Create [TS] -> [Raw Frame]\n" },
        { 7, 1, true, "CStreamEnc::Create [Frame Auto] -> [RTP]\n" },
        { 7, 8, true, "CStreamEnc::Create [Frame Auto] -> [Ts Over Rtp]\n" },
        { 7, 5, false, "CStreamEnc::Create dst_type[Raw Frame] unsupported!\n" },
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a line printed for an earlier one cannot satisfy
        // this check.
        Orvik::Test::CStreamLogCapture log;
        CStreamParserPtr parser = createPtr(c.src, c.dst);
        EXPECT_EQ(c.made, parser.get() != nullptr) << c.src << " " << c.dst;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
    Orvik::Test::CStreamLogCapture log;
    // createPtr refuses source 3 before it reaches a decoder, as the first case shows, so the
    // decoder's own refusal of a source type needs a direct call. The result is a raw pointer, but
    // null here, so there is nothing to free.
    EXPECT_EQ(nullptr, CStreamDec::New(3, 6));
    EXPECT_TRUE(log.contains("CStreamDec::Create src_type[PS] unsupported!\n"));
    EXPECT_EQ(nullptr, CStreamEnc::New(5, 1));
    EXPECT_TRUE(log.contains("CStreamEnc::Create src_type[Raw Frame] unsupported!\n"));
}

TEST(StreamParserTest, EncoderInputRefusedAndParameters)
{
    CStreamParserPtr encoder = createPtr(packetTypeFrameAuto, packetTypeRtp);
    ASSERT_NE(nullptr, encoder.get());
    CMediaFrame empty;
    EXPECT_EQ(CStreamEnc::inputEmpty, encoder->Input(empty));
    // No encode type set: the packer refuses the frame.
    CMediaFrame frame(16, CMediaFrame::memoryPacket);
    EXPECT_EQ(CStreamEnc::inputPackFailed, encoder->Input(frame));
    // A refused frame must leave no packet behind.
    EXPECT_FALSE(encoder->Output().valid());
    RtpPackParam rtp = {};
    rtp.ssrc = 0x1234;
    // The encoder answers 0 where the base class answers 1, and it still takes parameters after
    // refusing a frame.
    EXPECT_EQ(0, encoder->SetParam(rtp));
    RtpPackParam back = {};
    EXPECT_EQ(0, encoder->GetParam(back));
    EXPECT_EQ(0x1234u, back.ssrc);
}

// TS over RTP carries in its packets the transport stream that the TS
// encoder makes of the same frames: audio frames in the audio stream.
TEST(StreamParserTest, TsOverRtpCarriesTheTransportStream)
{
    TsPackParam ts = { encodeTypeH264, encodeTypeAac, 7, 0, 0, 0 };
    RtpPackParam rtp = { encodeTypeMp2t, 33, 1000, 12345, 0x5EED, 90000, 0, nullptr };
    CStreamParserPtr plain = createPtr(packetTypeFrameAuto, packetTypeTs);
    CStreamParserPtr overRtp = createPtr(packetTypeFrameAuto, packetTypeTsOverRtp);
    ASSERT_NE(nullptr, plain.get());
    ASSERT_NE(nullptr, overRtp.get());
    // Both encoders get equal transport stream parameters; otherwise their outputs could not be
    // compared byte for byte.
    plain->SetParam(ts);
    overRtp->SetParam(ts);
    overRtp->SetParam(rtp);
    // An ADTS frame of 400 bytes.
    std::string adts(400, '\x5A');
    const char header[] = { '\xFF', '\xF1', '\x4C', '\x80', '\x32', '\x1F', '\xFC' };
    // Overwrites the first 7 bytes instead of inserting them, so the size stays 400.
    adts.replace(0, sizeof(header), header, sizeof(header));
    std::string expected;
    std::string carried;
    for (int i = 0; i < 12; ++i) {
        for (CStreamParser* encoder : { plain.get(), overRtp.get() }) {
            // Each encoder gets its own copy, so neither can see changes the other makes to the
            // frame.
            CMediaFrame frame(adts.size(), CMediaFrame::memoryPacket);
            memcpy(frame.getBuffer(), adts.data(), adts.size());
            frame.setType('A');
            frame.setTimestamp(21 * i);
            ASSERT_EQ(CStreamParser::inputOutputReady, encoder->Input(frame)) << i;
            std::string& out = encoder == plain.get() ? expected : carried;
            // The fixed RTP header is 12 bytes when it lists no contributing sources; the plain
            // encoder's output has nothing to strip.
            size_t rtpHeader = encoder == plain.get() ? 0 : 12;
            // One input may yield several packets or none, so drain until an invalid frame.
            for (CMediaFrame packet = encoder->Output(); packet.valid(); packet = encoder->Output()) {
                out.append(reinterpret_cast<const char*>(packet.getBuffer()) + rtpHeader, packet.size() - rtpHeader);
            }
        }
    }
    // Two empty strings would compare equal, and the next checks index into this one.
    ASSERT_FALSE(expected.empty());
    // The audio stream's PID, 0x101, in the first packet.
    EXPECT_EQ(0x41, expected[1]);
    // Byte 1 holds the unit start flag 0x40 above the top five PID bits, byte 2 the low eight:
    // (0x41 & 0x1F) << 8 | 0x01 = 0x101.
    EXPECT_EQ(0x01, expected[2]);
    EXPECT_TRUE(expected == carried);
}

// The two numberings overlap, so the mapping must be applied exactly once: 12 becomes 7, but a
// second pass would turn that into 5.
TEST(StreamParserTest, MuxCodes)
{
    // MPEG audio is the packers' code 7; the refused type 13 passes unchanged.
    const std::pair<int, int> cases[] = { { 1, 2 }, { 2, 1 },  { 7, 5 },  { 11, 6 }, { 12, 7 },
                                          { 13, 13 }, { 14, 8 }, { 3, 3 }, { 16, 16 } };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, muxCodeOf(c.first)) << c.first;
    }
}

TEST(StreamParserTest, StatisticsOverGapFreeSeconds)
{
    struct Case {
        const char* name;
        int frameBytes;
        int gapAt; // frame number after which one sequence number is missing, or -1
        float frameRate;
        float bitRate;
    } cases[] = {
        { "25 fps", 1000, -1, 25.0f, 208000.0f },
        { "above 2 Mbit/s", 20000, -1, 25.0f, 4160000.0f },
        { "gap restarts the window", 1000, 10, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        StreamStatis statis = {};
        uint32_t sequence = 1;
        // 26 frames 40 ms apart span exactly one second; the bytes of all 26 count.
        for (int i = 0; i <= 25; ++i) {
            // 26 frames of 1000 bytes give 26 * 1000 * 8 = 208000 bits, while the rate counts the
            // 25 intervals. With the gap after frame 10, frames 11 to 25 run from 5440 to 6000,
            // only 560 ms, so no full second is reached and both rates stay 0.
            statis.update(5000 + 40 * i, sequence, c.frameBytes);
            sequence += i == c.gapAt ? 2 : 1;
        }
        EXPECT_FLOAT_EQ(c.frameRate, statis.m_frame_rate) << c.name;
        EXPECT_FLOAT_EQ(c.bitRate, statis.bitRate) << c.name;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
