#include <gtest/gtest.h>

#include <cstring>

#include "streamsvr/util/MediaFrame.h"

using Orvik::Stream::CFrameRingQueue;
using Orvik::StreamSvr::BufferInfo;
namespace Stream = Orvik::Stream;
namespace StreamSvr = Orvik::StreamSvr;

TEST(StreamMediaFrame, HeaderBytesSitWhereTheLayoutSays)
{
    Stream::CMediaFrame frame(100);
    ASSERT_TRUE(frame.valid());
    ASSERT_EQ(frame.getExtSize(), 128u);
    const uint8_t* h = frame.getExtBuffer();
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(frame.getFrameSize(), 100);

    frame.setType('A');
    frame.setCodec(3);
    EXPECT_EQ(h[0], 'A');
    EXPECT_EQ(h[16], 3);
    EXPECT_EQ(frame.getType(), 'A');

    frame.setType('I');
    frame.setCodec(7);
    EXPECT_EQ(h[0], 'V');
    EXPECT_EQ(h[18], 'I');
    EXPECT_EQ(h[17], 7);
    EXPECT_EQ(frame.getType(), 'I');
    EXPECT_EQ(frame.getCodec(), 7);

    frame.setChannel(0x01020304);
    frame.setSequence(0x0A0B0C0D);
    frame.setTimestamp(0x1122334455667788LL, 0);
    frame.setTimestamp(5, 5);
    frame.setNewFormat(-2);
    int32_t channel;
    memcpy(&channel, h + 4, 4);
    EXPECT_EQ(channel, 0x01020304);
    int32_t sequence;
    memcpy(&sequence, h + 72, 4);
    EXPECT_EQ(sequence, 0x0A0B0C0D);
    int64_t t0, t5;
    memcpy(&t0, h + 8, 8);
    memcpy(&t5, h + 64, 8);
    EXPECT_EQ(t0, 0x1122334455667788LL);
    EXPECT_EQ(t5, 5);
    EXPECT_EQ(static_cast<int8_t>(h[3]), -2);
    EXPECT_EQ(frame.getNewFormat(), -2);
}

TEST(StreamMediaFrame, TimeAndIndexesOutOfRange)
{
    Stream::CMediaFrame frame(8);
    frame.setTime(12.25);
    uint32_t seconds;
    uint16_t millis;
    memcpy(&seconds, frame.getExtBuffer() + 28, 4);
    memcpy(&millis, frame.getExtBuffer() + 76, 2);
    EXPECT_EQ(seconds, 12u);
    EXPECT_EQ(millis, 250);
    EXPECT_DOUBLE_EQ(frame.getTime(), 12.25);

    uint8_t before[128];
    memcpy(before, frame.getExtBuffer(), 128);
    frame.setTimestamp(99, 6);
    frame.setTimestamp(99, -1);
    EXPECT_EQ(memcmp(before, frame.getExtBuffer(), 128), 0);
    EXPECT_EQ(frame.getTimestamp(6), 0);

    Stream::CMediaFrame empty;
    empty.setSequence(4);
    EXPECT_EQ(empty.getSequence(), 0);
    EXPECT_EQ(empty.getTime(), 0.0);
}

TEST(StreamMediaFrame, PartOfAPacketSharesItsBytes)
{
    Stream::CMediaFrame whole(64);
    ASSERT_TRUE(whole.resize(64));
    memset(whole.getBuffer(), 0, 64);
    Stream::CMediaFrame part(whole, 16, 8);
    ASSERT_TRUE(part.valid());
    EXPECT_EQ(part.getFrameSize(), 8);
    part.getBuffer()[0] = 0x5A;
    EXPECT_EQ(whole.getBuffer()[16], 0x5A);
    part.setSequence(9);
    EXPECT_EQ(whole.getSequence(), 0);
}

TEST(StreamSvrMediaFrame, ExternalBytesAnswerTheirOwnDefaults)
{
    uint8_t bytes[32] = {1, 2, 3};
    StreamSvr::CMediaFrame frame(0, StreamSvr::CMediaFrame::memoryExternal);
    EXPECT_TRUE(frame.valid());
    EXPECT_EQ(frame.putBuffer(bytes, sizeof(bytes)), sizeof(bytes));
    EXPECT_EQ(frame.getBuffer(), bytes);
    EXPECT_EQ(frame.size(), sizeof(bytes));
    EXPECT_EQ(frame.getPacketBuffer(), nullptr);
    EXPECT_EQ(frame.capacity(), 0u);
    frame.setType('I');
    frame.setSequence(5);
    frame.setTime(3.5);
    frame.setChannel(2);
    EXPECT_EQ(frame.getType(), 0);
    EXPECT_EQ(frame.getSequence(), -1);
    EXPECT_EQ(frame.getTime(), -1.0);
    EXPECT_EQ(frame.getChannel(), -1);
    EXPECT_EQ(frame.getNewFormat(), -1);
    EXPECT_FALSE(frame.getPacket().valid());

    int32_t release = 0, state = 0;
    frame.setBufferInfo(BufferInfo{&release, &state, 77});
    ASSERT_NE(frame.getBufferInfo(), nullptr);
    EXPECT_EQ(frame.getBufferInfo()->releasePos, &release);
    EXPECT_EQ(frame.getBufferInfo()->position, 77);

    StreamSvr::CMediaFrame pooled(16, StreamSvr::CMediaFrame::memoryPacket);
    pooled.setBufferInfo(BufferInfo{&release, &state, 77});
    EXPECT_EQ(pooled.getBufferInfo(), nullptr);
}

TEST(StreamSvrMediaFrame, UnknownMemoryTypeIsNeverValid)
{
    StreamSvr::CMediaFrame frame(16, 7);
    EXPECT_FALSE(frame.valid());
    uint8_t byte = 1;
    EXPECT_EQ(frame.putBuffer(&byte, 1), 0u);
    StreamSvr::CMediaFrame other(16, StreamSvr::CMediaFrame::memoryPacket);
    frame = other;
    EXPECT_EQ(frame.getMemoryType(), 7);

    StreamSvr::CMediaFrame pooled(16, StreamSvr::CMediaFrame::memoryPacket);
    EXPECT_EQ(pooled.putBuffer(nullptr, 4), 0u);
}

TEST(StreamSvrMediaFrame, CopySharesTheBodyButNotTheRecord)
{
    StreamSvr::CMediaFrame first(64, StreamSvr::CMediaFrame::memoryPacket);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(first.resize(0));
    const char text[] = "abcdefgh";
    EXPECT_EQ(first.putBuffer(text, 8), 8u);
    first.setLevel(3);
    Stream::CMediaFrame prefix(4);
    first.setPrefixPacket(prefix);

    StreamSvr::CMediaFrame copy(first);
    EXPECT_TRUE(copy.resize(4));
    EXPECT_EQ(first.size(), 4u);
    copy.setLevel(9);
    EXPECT_EQ(first.getLevel(), 3);
    EXPECT_EQ(copy.getPrefixPacket().getBuffer(), prefix.getBuffer());
    EXPECT_EQ(copy.getPacketBuffer(), first.getPacketBuffer());

    StreamSvr::CMediaFrame assigned;
    assigned = first;
    assigned = assigned;
    EXPECT_EQ(assigned.getLevel(), 3);
    EXPECT_EQ(assigned.getBuffer(), first.getBuffer());

    // release deletes the frame object; the body lives on in the others.
    StreamSvr::CMediaFrame* owned = new StreamSvr::CMediaFrame(first);
    owned->release();
    EXPECT_EQ(memcmp(first.getBuffer(), "abcd", 4), 0);
}

namespace {

Stream::CMediaFrame numbered(int sequence, int64_t ms = 0)
{
    Stream::CMediaFrame frame(4);
    frame.setSequence(sequence);
    frame.setTimestamp(ms, 0);
    return frame;
}

} // namespace

TEST(FrameRingQueue, FetchReportsLossAndFollowsTheCursor)
{
    CFrameRingQueue queue(10);
    for (int i = 0; i < 52; ++i) {
        queue.pushFrame(numbered(i));
    }
    struct Case {
        uint64_t cursor;
        int sequence;
        int lost;
        uint64_t after;
    } cases[] = {
        {1, 2, 1, 3},
        {0, 2, 0, 3},
        {UINT64_MAX, 51, 0, 52},
        {52, -1, 0, 52},
    };
    for (const Case& c : cases) {
        uint64_t cursor = c.cursor;
        int lost = -5;
        Stream::CMediaFrame frame = queue.fetchFrame(cursor, lost);
        if (c.sequence < 0) {
            EXPECT_FALSE(frame.valid());
        } else {
            ASSERT_TRUE(frame.valid());
            EXPECT_EQ(frame.getSequence(), c.sequence);
        }
        EXPECT_EQ(lost, c.lost);
        EXPECT_EQ(cursor, c.after);
    }
}

TEST(FrameRingQueue, LimitClearAndStartSequence)
{
    CFrameRingQueue queue(200);
    for (int i = 0; i < 150; ++i) {
        queue.pushFrame(numbered(i, i * 100));
    }
    // The last 2 s of media: frames at 12.9 s back to 14.9 s.
    EXPECT_EQ(queue.findStartSequence(2), 129u);
    EXPECT_EQ(queue.findStartSequence(100), 0u);
    queue.setLimit(60);
    uint64_t cursor = 0;
    int lost = 0;
    EXPECT_EQ(queue.fetchFrame(cursor, lost).getSequence(), 90);
    queue.clear();
    cursor = 0;
    EXPECT_FALSE(queue.fetchFrame(cursor, lost).valid());
    EXPECT_EQ(queue.findStartSequence(2), 0u);
    queue.pushFrame(numbered(7));
    cursor = UINT64_MAX;
    queue.fetchFrame(cursor, lost);
    EXPECT_EQ(cursor, 151u);
}
