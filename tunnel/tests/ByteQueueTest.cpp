/*
 * Exercises a byte queue whose writes go to the end and whose reads take from the front, in
 * network or host byte order. Each test builds its own queue, so nothing carries over between
 * them. Besides the values read back, the tests pin what a refused read leaves behind, how far the
 * storage grows, and when a saved read position stops being valid.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tunnel/net/ByteQueue.h"

using Orvik::NATTraver::CByteQueue;

TEST(ByteQueue, ReadsInNetworkAndHostOrder)
{
    // Each queue takes only as many leading bytes as its read needs, so the 24-bit case sees 01 02
    // 03: 0x010203 in network order and 0x030201 in host order. The host row expects the lowest
    // byte first, so it holds on a little-endian machine.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const struct {
        int order;
        uint16_t u16;
        uint32_t u24;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {CByteQueue::orderNetwork, 0x0102, 0x010203, 0x01020304, 0x0102030405060708ULL},
        {CByteQueue::orderHost, 0x0201, 0x030201, 0x04030201, 0x0807060504030201ULL},
    };
    for (const auto& c : cases) {
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        CByteQueue q16(bytes, 2, c.order);
        ASSERT_TRUE(q16.readUInt16(&u16));
        EXPECT_EQ(u16, c.u16);
        CByteQueue q24(bytes, 3, c.order);
        ASSERT_TRUE(q24.readUInt24(&u32));
        EXPECT_EQ(u32, c.u24);
        EXPECT_EQ(q24.length(), 0u);
        CByteQueue q32(bytes, 4, c.order);
        ASSERT_TRUE(q32.readUInt32(&u32));
        EXPECT_EQ(u32, c.u32);
        CByteQueue q64(bytes, 8, c.order);
        ASSERT_TRUE(q64.readUInt64(&u64));
        EXPECT_EQ(u64, c.u64);
    }
}

TEST(ByteQueue, WritesReadBackInBothOrders)
{
    for (int order : {int(CByteQueue::orderNetwork), int(CByteQueue::orderHost)}) {
        CByteQueue q(order);
        q.writeUInt8(0xAB);
        q.writeUInt16(0x1234);
        q.writeUInt24(0xFF123456); // only the low 24 bits
        q.writeUInt32(0xDEADBEEF);
        q.writeUInt64(0x0102030405060708ULL);
        q.writeString("hi");
        q.writeBytes("\0\1", 2);
        EXPECT_EQ(q.length(), 1u + 2 + 3 + 4 + 8 + 2 + 2);
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        // Starts non-empty to show that readString appends: "x" followed by the two bytes read
        // gives "xhi".
        std::string text = "x";
        char raw[2];
        ASSERT_TRUE(q.readUInt8(&u8));
        ASSERT_TRUE(q.readUInt16(&u16));
        ASSERT_TRUE(q.readUInt24(&u32));
        EXPECT_EQ(u32, 0x123456u);
        ASSERT_TRUE(q.readUInt32(&u32));
        EXPECT_EQ(u32, 0xDEADBEEFu);
        ASSERT_TRUE(q.readUInt64(&u64));
        EXPECT_EQ(u64, 0x0102030405060708ULL);
        ASSERT_TRUE(q.readString(&text, 2));
        EXPECT_EQ(text, "xhi");
        ASSERT_TRUE(q.readBytes(raw, 2));
        EXPECT_EQ(raw[1], 1);
        EXPECT_EQ(u8, 0xAB);
        EXPECT_EQ(u16, 0x1234);
    }
    // A queue built without an order writes in network order, so the high byte of 0x0102 comes
    // first in memory.
    CByteQueue network;
    network.writeUInt16(0x0102);
    EXPECT_EQ(network.data()[0], 0x01);
}

TEST(ByteQueue, ShortOrMissingReadsAnswerFalseAndConsumeNothing)
{
    // Three bytes are one short of the smallest reads below. The 24-bit read would fit, and is
    // refused for its null destination alone.
    CByteQueue q("abc");
    uint32_t u32;
    uint64_t u64;
    char buf[4];
    std::string text;
    EXPECT_FALSE(q.readUInt32(&u32));
    EXPECT_FALSE(q.readUInt64(&u64));
    EXPECT_FALSE(q.readBytes(buf, 4));
    EXPECT_FALSE(q.readString(&text, 4));
    EXPECT_FALSE(q.consume(4));
    EXPECT_FALSE(q.readUInt24(nullptr));
    EXPECT_FALSE(q.readBytes(nullptr, 1));
    EXPECT_EQ(q.length(), 3u);
    EXPECT_TRUE(q.consume(1));
    EXPECT_TRUE(q.readString(&text, 2));
    EXPECT_EQ(text, "bc");
}

TEST(ByteQueue, GrowsByHalfOrToWhatIsNeeded)
{
    const struct {
        size_t first;
        size_t capacity;
    } cases[] = {
        {5000, 6144},   // 4096 * 3 / 2
        {4096, 4096},   // fits exactly
        {10000, 10000}, // more than half again
    };
    for (const auto& c : cases) {
        CByteQueue q;
        std::string data(c.first, 'q');
        q.writeString(data);
        EXPECT_EQ(q.capacity(), c.capacity) << c.first;
        EXPECT_EQ(q.length(), c.first);
        EXPECT_EQ(std::memcmp(q.data(), data.data(), data.size()), 0);
    }
}

TEST(ByteQueue, SavedReadPositionIsRefusedOnceBytesHaveMoved)
{
    CByteQueue q;
    // Of 4000 bytes 1000 stay unread. The 4-byte write ends at 4004, still within the initial
    // 4096, so restoring the position gives 1000 + 4 = 1004 bytes.
    q.writeString(std::string(4000, 'a'));
    ASSERT_TRUE(q.consume(3000));
    CByteQueue::ReadPosition saved = q.getReadPosition();
    q.writeUInt32(7); // fits behind the bytes: nothing moves
    EXPECT_TRUE(q.consume(10));
    EXPECT_TRUE(q.setReadPosition(saved));
    EXPECT_EQ(q.length(), 1004u);
    // 4004 + 200 passes 4096, while the 1004 unread bytes and the new 200 fit once moved to the
    // front.
    q.writeString(std::string(200, 'b')); // must move the unread bytes to the front
    EXPECT_FALSE(q.setReadPosition(saved));
    EXPECT_EQ(q.length(), 1204u);
    CByteQueue::ReadPosition afterMove = q.getReadPosition();
    q.clear();
    EXPECT_EQ(q.length(), 0u);
    EXPECT_FALSE(q.setReadPosition(afterMove));
}

TEST(ByteQueue, ReserveWriteHandsOutTheOldEnd)
{
    CByteQueue q;
    q.writeUInt8(1);
    // The three bytes count as written from here on, so they are filled in before the queue is
    // read.
    uint8_t* p = q.reserveWrite(3);
    p[0] = 2;
    p[1] = 3;
    p[2] = 4;
    uint32_t v;
    ASSERT_TRUE(q.readUInt32(&v));
    EXPECT_EQ(v, 0x01020304u);
}
