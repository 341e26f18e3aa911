/*
 * Tests the transformat that moves private frames between their bare form and the interleaved
 * form, and the factory that picks a transformat for a pair of formats. Sending puts a 6-byte
 * header in the frame's prefix packet and leaves the frame's bytes as they are; receiving drops
 * such headers and works out timestamps from the frame's own header. In both directions getOutput
 * sets type and sequence from that header. inputData stores one frame, getOutput hands it out
 * once, and a frame not fetched in between is replaced. The last test sends a whole clip through
 * sender, separator and receiver, with one receiver kept throughout because the timestamps build
 * on earlier frames.
 */
#include "streamapp/rtsp/VXTransformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "streamapp/rtsp/TransformatFactory.h"
#include "streamapp/rtsp/VX2RawTransformat.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::FrameTest::bytesOf;
using StreamSvr::FrameTest::frameOf;
using StreamSvr::CMediaFrame;
using StreamSvr::transformatRaw;
using StreamSvr::transformatVX;
using StreamSvr::transformatVXInterleaved;
using VxavTest::vxavFrame;

// A transformat is given back through release(), so a plain unique_ptr with its delete would be
// wrong here.
struct TransformatDeleter {
    void operator()(StreamSvr::ITransformat* transformat) const { transformat->release(); }
};
typedef std::unique_ptr<StreamSvr::ITransformat, TransformatDeleter> TransformatPtr;

// Overload for a packet, needed because the interleave header sits in the prefix packet, apart
// from the frame's bytes.
std::string bytesOf(const Stream::CMediaFrame& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
}

// A frame of the kind and sub kind, with sequence and millisecond field,
// at a fixed local time.
std::string headerFrame(uint8_t kind, uint8_t subKind, uint32_t sequence, uint16_t ms, size_t payload = 16)
{
    StreamSvr::CVxavFrameBuilder builder;
    // Without the data-check record the frame is just header, payload and trailer, so its size is
    // 24 + payload + 8.
    builder.setSkipDataCheck(1);
    builder.setTime(1700000000);
    builder.setSequence(sequence);
    builder.setTimestamp(ms);
    std::string frame = vxavFrame(builder, std::string(payload, 'p'));
    // Kind and sub kind are written over the finished header, which lets a test use values such as
    // 0x55 that are no known kind.
    frame[4] = static_cast<char>(kind);
    frame[5] = static_cast<char>(subKind);
    return frame;
}

TEST(VXTransformatTest, FactoryMakesThePairsItKnows)
{
    struct Case {
        int src;
        int dst;
        bool vx;
        bool raw;
    };
    // Only the two directions between bare and interleaved and the step from bare to raw exist;
    // the same format on both sides is refused too.
    const Case cases[] = {
        { transformatVX, transformatVXInterleaved, true, false },
        { transformatVXInterleaved, transformatVX, true, false },
        { transformatVX, transformatRaw, false, true },
        { transformatVX, StreamSvr::transformatRtp, false, false },
        { StreamSvr::transformatRtp, transformatVX, false, false },
        { transformatVXInterleaved, transformatRaw, false, false },
        { transformatRaw, transformatVX, false, false },
        { transformatVX, transformatVX, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst);
        TestLog::CLogLines log;
        TransformatPtr made(TransformatFactory::createTransformat(c.src, c.dst));
        EXPECT_EQ(c.vx, dynamic_cast<CVXTransformat*>(made.get()) != nullptr);
        EXPECT_EQ(c.raw, dynamic_cast<CVX2RawTransformat*>(made.get()) != nullptr);
        std::string refusal = "UNSUPPORTED!,src=" + std::to_string(c.src) + ", dst=" + std::to_string(c.dst);
        // An unsupported pair gives null and one log line naming both formats; a supported one
        // must not log it.
        EXPECT_EQ(made ? 0u : 1u, log.holding(refusal).size());
        if (made) {
            EXPECT_EQ(0, made->setParameter(nullptr));
        }
    }
}

TEST(VXTransformatTest, InterleaveHeaderCarriesChannelAndLength)
{
    CVXTransformat transformat(transformatVX, transformatVXInterleaved);
    // The payload is chosen so that the whole frame has 1000 bytes, which is 0x3E8 in the length
    // field below.
    CMediaFrame frame = frameOf(headerFrame(StreamSvr::vxavKindP, 0, 7, 0, 1000 - 24 - 8));
    ASSERT_EQ(1000u, frame.size());
    ASSERT_EQ(1, transformat.inputData(1, frame));
    CMediaFrame out;
    ASSERT_EQ(0, transformat.getOutput(1, out));
    // The header is 0x24, the channel, which is twice the media index (1 gives 2), one zero byte
    // and a 3-byte or wider big-endian length whose last bytes are 03 E8. The length counts the
    // frame without these 6 bytes.
    EXPECT_EQ(std::string("\x24\x02\x00\x00\x03\xE8", 6), bytesOf(out.getPrefixPacket()));
    EXPECT_EQ(bytesOf(frame), bytesOf(out));
    EXPECT_EQ('P', out.getType());
    EXPECT_EQ(7, out.getSequence());
    EXPECT_EQ(-1, transformat.getOutput(1, out)) << "handed out once";
}

TEST(VXTransformatTest, FrameTypesFromKindAndSubKind)
{
    struct Case {
        uint8_t kind;
        uint8_t subKind;
        int type;
    };
    const int before = 'Q'; // the type the frame had
    // Where a kind or sub kind has no type of its own, as 0xF1 with 3 or 0x55, the frame keeps the
    // type it came with. Sub kind 1 of 0xFC and 0xFD gives the numbers 2 and 1 in place of the
    // letters 'P' and 'I'.
    const Case cases[] = {
        { 0xF0, 0, 'A' }, { 0xF0, 9, 'A' }, { 0xF1, 0, 'M' }, { 0xF1, 5, 'X' }, { 0xF1, 6, 'W' },
        { 0xF1, 3, before }, { 0xFB, 2, 'J' }, { 0xFC, 1, 2 }, { 0xFC, 0, 'P' }, { 0xFC, 7, 'P' },
        { 0xFD, 1, 1 }, { 0xFD, 0, 'I' }, { 0xFE, 0, before }, { 0x55, 1, before },
    };
    for (int dst : { transformatVX, transformatVXInterleaved }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "dst " << dst << " kind " << int(c.kind) << " sub " << int(c.subKind));
            // The source is the other one of the two formats, so the same table is checked for
            // sending and for receiving.
            CVXTransformat transformat(dst == transformatVX ? transformatVXInterleaved : transformatVX, dst);
            CMediaFrame frame = frameOf(headerFrame(c.kind, c.subKind, 0x01020304, 0));
            frame.setType(before);
            ASSERT_EQ(1, transformat.inputData(0, frame));
            CMediaFrame out;
            ASSERT_EQ(0, transformat.getOutput(0, out));
            EXPECT_EQ(c.type, out.getType());
            // Four different bytes in the sequence show a wrong byte order at once.
            EXPECT_EQ(0x01020304, out.getSequence());
        }
    }
}

TEST(VXTransformatTest, ReceivedTimesFollowTheMillisecondField)
{
    CVXTransformat transformat(transformatVXInterleaved, transformatVX);
    const int64_t seconds = 1700000000;
    struct Step {
        int media;
        uint16_t ms;
        int64_t timestamp;
    };
    // The first frame of a media starts at seconds * 1000 plus its field. Later ones add the
    // difference modulo 65536: from 65500 to 100 is 136, and from 100 to 140 is 40 more, 176 in
    // all. The seconds stay the same, so the growth comes from the field alone.
    const Step steps[] = {
        { 0, 65500, seconds * 1000 + 65500 },
        { 0, 100, seconds * 1000 + 65500 + 136 },
        { 1, 40, seconds * 1000 + 40 }, // each media counts apart
        { 0, 140, seconds * 1000 + 65500 + 176 },
        { 7, 0, seconds * 1000 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "media " << step.media << " ms " << step.ms);
        CMediaFrame frame = frameOf(headerFrame(StreamSvr::vxavKindP, 0, 1, step.ms));
        ASSERT_EQ(1, transformat.inputData(step.media, frame));
        CMediaFrame out;
        ASSERT_EQ(0, transformat.getOutput(step.media, out));
        EXPECT_EQ(step.timestamp, out.getTimestamp());
        // The time is the header's whole seconds, without the millisecond field.
        EXPECT_EQ(static_cast<double>(seconds), out.getTime());
    }
}

TEST(VXTransformatTest, SendingLeavesTimesAlone)
{
    CVXTransformat transformat(transformatVX, transformatVXInterleaved);
    CMediaFrame frame = frameOf(headerFrame(StreamSvr::vxavKindI, 0, 1, 500));
    // The frame's own field says 500, but on the way out the timestamp the caller set must
    // survive.
    frame.setTimestamp(42);
    ASSERT_EQ(1, transformat.inputData(0, frame));
    CMediaFrame out;
    ASSERT_EQ(0, transformat.getOutput(0, out));
    EXPECT_EQ(42, out.getTimestamp());
}

TEST(VXTransformatTest, HeaderFramesAndBadIndexesGiveNothing)
{
    CVXTransformat transformat(transformatVXInterleaved, transformatVX);
    CMediaFrame header = frameOf(std::string("\x24\x00\x00\x00\x00\x20", 6));
    // Six bytes starting with 0x24 are an interleave header by itself: it is swallowed with result
    // 0, which is neither a stored frame nor an error.
    EXPECT_EQ(0, transformat.inputData(0, header));
    CMediaFrame out;
    EXPECT_EQ(-1, transformat.getOutput(0, out));
    CMediaFrame empty;
    EXPECT_EQ(-1, transformat.inputData(0, empty));
    CMediaFrame frame = frameOf(headerFrame(StreamSvr::vxavKindP, 0, 1, 0));
    // Index 8 is taken on input but refused on output, where 0 to 7 are valid. The refused calls
    // do not use up the frame, so it can still be fetched with 7.
    ASSERT_EQ(1, transformat.inputData(8, frame));
    EXPECT_EQ(-1, transformat.getOutput(8, out));
    EXPECT_EQ(-1, transformat.getOutput(-1, out));
    EXPECT_EQ(0, transformat.getOutput(7, out));
}

TEST(VXTransformatTest, UnfetchedFrameIsReplacedByTheNewer)
{
    CVXTransformat transformat(transformatVX, transformatVXInterleaved);
    CMediaFrame older = frameOf(headerFrame(StreamSvr::vxavKindP, 0, 1, 0, 10));
    CMediaFrame newer = frameOf(headerFrame(StreamSvr::vxavKindP, 0, 2, 0, 20));
    TestLog::CLogLines log;
    ASSERT_EQ(1, transformat.inputData(0, older));
    // The frame goes in under another media and still pushes out the older one: there is one place
    // for all media, not one for each.
    ASSERT_EQ(1, transformat.inputData(1, newer));
    EXPECT_EQ(1u, log.holding("frame has't been fetched yet, will be dropped").size());
    CMediaFrame out;
    ASSERT_EQ(0, transformat.getOutput(1, out));
    EXPECT_EQ(bytesOf(newer), bytesOf(out));
    // Channel 2 belongs to media 1, so the header was made for the newer frame.
    EXPECT_EQ(2, bytesOf(out.getPrefixPacket())[1]);
    EXPECT_EQ(-1, transformat.getOutput(0, out));
}

// Received bytes that are no private frame were read as a header before.
TEST(VXTransformatTest, OtherReceivedFramesAreDropped)
{
    const std::string cases[] = {
        "abcdefghij",
        std::string(30, 'x'),
        "VXAV" + std::string(19, '\0'), // one byte short of a header
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        CVXTransformat transformat(transformatVXInterleaved, transformatVX);
        CMediaFrame frame = frameOf(bytes);
        frame.setType('Q');
        // The bytes are accepted here and looked at in getOutput, so the result 1 does not mean
        // that a fetch will succeed.
        ASSERT_EQ(1, transformat.inputData(0, frame));
        TestLog::CLogLines log;
        CMediaFrame out;
        EXPECT_EQ(-1, transformat.getOutput(0, out));
        EXPECT_FALSE(out.valid());
        EXPECT_EQ(1u, log.holding("not a private frame").size());
        // The caller's frame keeps its type, so a dropped frame is not changed on the way.
        EXPECT_EQ('Q', frame.getType());
        EXPECT_EQ(-1, transformat.getOutput(0, out)) << "dropped, not kept";
    }
}

// A clip's frames sent behind interleave headers, cut by the private
// separator at random read sizes, and received back.
TEST(VXTransformatTest, ClipRoundTripThroughTheSeparator)
{
    const time_t seconds = 1700000000;
    // The 16-bit field wraps at 65536, which is 1536 ms after this start.
    const uint32_t firstMs = 64000; // the field wraps within the clip
    std::vector<StreamSvr::MpegTest::SourceFrame> sources = VxavTest::clipSourceFrames();
    ASSERT_GT(sources.size(), 100u);
    std::vector<std::string> frames = VxavTest::clipFrames(sources, firstMs, seconds);
    CVXTransformat sender(transformatVX, transformatVXInterleaved);
    std::string stream;
    for (size_t i = 0; i < frames.size(); ++i) {
        CMediaFrame frame = frameOf(frames[i]);
        int media = sources[i].type == 'A' ? 1 : 0;
        ASSERT_EQ(1, sender.inputData(media, frame));
        CMediaFrame out;
        ASSERT_EQ(0, sender.getOutput(media, out));
        // Written as on the wire: the prefix packet first, then the frame it announces.
        stream += bytesOf(out.getPrefixPacket()) + bytesOf(out);
    }
    // A fixed seed makes the cuts the same in each run. Reads are 1 to 3000 bytes long, so a read
    // may split a header or hold several frames.
    std::mt19937 random(38);
    StreamSvr::Rig::Feeder feeder(StreamSvr::Rig::Mode::vx);
    ASSERT_EQ(0, feeder.feed(stream, [&random] { return static_cast<size_t>(random() % 3000 + 1); }));
    // Checked before the loop, which uses one index for frames, sources and cuts.
    ASSERT_EQ(frames.size(), feeder.cuts.size());
    CVXTransformat receiver(transformatVXInterleaved, transformatVX);
    // The offset between received timestamp and source time, kept for each media; -1 means that no
    // frame of it has come yet.
    int64_t first[2] = { -1, -1 };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const StreamSvr::Rig::Cut& cut = feeder.cuts[i];
        // Channels are even numbers, 0 for video and 2 for audio, so half of one is the media
        // index.
        int media = cut.channel / 2;
        ASSERT_EQ(sources[i].type == 'A' ? 2 : 0, cut.channel);
        CMediaFrame frame = frameOf(cut.bytes);
        ASSERT_EQ(1, receiver.inputData(media, frame));
        CMediaFrame out;
        ASSERT_EQ(0, receiver.getOutput(media, out));
        EXPECT_EQ(frames[i], bytesOf(out));
        EXPECT_EQ(sources[i].type, out.getType());
        EXPECT_EQ(static_cast<int>(i), out.getSequence());
        if (first[media] < 0) {
            first[media] = out.getTimestamp() - static_cast<int64_t>(sources[i].timeMs);
            // The first timestamp is still built from the wrapped field, as there is no earlier
            // frame to count from.
            EXPECT_EQ(static_cast<int64_t>(seconds) * 1000 + (firstMs + sources[i].timeMs) % 65536,
                      out.getTimestamp());
        }
        // From here on the offset must stay constant across the wrap. If a media starts at 0 ms,
        // its frame at 2000 ms carries 464 in the field but must come out 66000 ms after the
        // header's seconds.
        EXPECT_EQ(first[media] + static_cast<int64_t>(sources[i].timeMs), out.getTimestamp());
        EXPECT_EQ(static_cast<double>(seconds), out.getTime());
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
