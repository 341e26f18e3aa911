/*
 * Exercises the stream's two packet buffers. The send buffer keeps written packets in order, finds
 * them by byte offset for sending, and drops them from the head as they are acknowledged. The
 * receive buffer takes packets at offsets, holds those ahead of a gap apart until it closes, and
 * gives data to the reader only after consumeWriteBuffer has counted it in. Both keep whole
 * packets and share a base with capacity, byte count and closed state. Several refusals are also
 * checked through the log line they leave, which a CLogLines object created beforehand collects.
 */
#include "tunnel/PTCP/FifoBuffer.h"

#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using Orvik::Memory::CPacket;
using Orvik::Tou::bufferClosed;
using Orvik::Tou::bufferDone;
using Orvik::Tou::bufferInvalid;
using Orvik::Tou::bufferNoRoom;
using Orvik::Tou::CReceiverBuffer;
using Orvik::Tou::CUdpSendBuffer;
using TunnelTest::CLogLines;

namespace {

// The fill byte marks a packet, so a test can tell which one came back by looking at its first
// byte.
CPacket makePacket(size_t size, uint8_t fill = 0)
{
    CPacket p(size);
    std::memset(p.getBuffer(), fill, size);
    return p;
}

// Takes the base class, so one helper serves both buffers. For the receive buffer the count covers
// only bytes already counted in with consumeWriteBuffer.
uint32_t buffered(const Orvik::Tou::CFifoBuffer& b)
{
    uint32_t n = 0;
    b.getBuffered(&n);
    return n;
}

TEST(UdpSendBuffer, AcceptsAPacketOnlyWhenItFitsWhole)
{
    // With 60 of 100 bytes held, 40 more fill the buffer exactly, while 41 would make 101 and are
    // refused whole: the count stays at 60 instead of part of the packet being taken.
    struct Case {
        uint32_t size;
        int result;
    } cases[] = { { 40, bufferDone }, { 41, bufferNoRoom } };
    for (const Case& c : cases) {
        CUdpSendBuffer b(100);
        uint32_t n = 0;
        ASSERT_EQ(bufferDone, b.write(makePacket(60), &n));
        EXPECT_EQ(c.result, b.write(makePacket(c.size), &n)) << c.size;
        EXPECT_EQ(c.result == bufferDone ? 100u : 60u, buffered(b)) << c.size;
    }
    CLogLines log;
    CUdpSendBuffer b(100);
    // Starts at 7 so that the 0 checked below must have been stored by the refused write.
    uint32_t n = 7;
    EXPECT_EQ(bufferInvalid, b.write(CPacket(), &n));
    EXPECT_EQ(0u, n);
    EXPECT_TRUE(log.contains("invalid param!"));
}

TEST(UdpSendBuffer, HandsOutHeldPacketsByOffsetWithoutCopying)
{
    CUdpSendBuffer b(1000);
    std::vector<CPacket> held = { makePacket(10, 1), makePacket(20, 2), makePacket(30, 3) };
    uint32_t n = 0;
    for (const CPacket& p : held) {
        ASSERT_EQ(bufferDone, b.write(p, &n));
    }
    // The packets start at offsets 0, 10 and 30 and end at 60. Only a start finds a packet: 15
    // lies inside the second and is invalid, while 60 is just past the data and answers no room,
    // as nothing is there yet.
    struct Case {
        uint32_t offset;
        int result;
        int index;
    } cases[] = { { 0, bufferDone, 0 }, { 10, bufferDone, 1 }, { 30, bufferDone, 2 }, { 15, bufferInvalid, -1 },
        { 60, bufferNoRoom, -1 } };
    CLogLines log;
    for (const Case& c : cases) {
        struct iovec e = { nullptr, 0 };
        int count = 0;
        uint32_t length = 0;
        EXPECT_EQ(c.result, b.readOffset(&e, &count, 0, c.offset, &length)) << c.offset;
        if (c.index >= 0) {
            // Equal addresses, not just equal bytes, show that the buffer shares the memory of the
            // packet that was written.
            EXPECT_EQ(held[c.index].getBuffer(), e.iov_base) << c.offset;
            EXPECT_EQ(held[c.index].size(), length);
            EXPECT_EQ(1, count);
        }
    }
    // From offset 15 the first packet's 10 bytes are taken off, which leaves 5 inside the second
    // packet's 20.
    EXPECT_TRUE(log.contains("offset[5] is less than size[20]!"));
    // Offsets count from the head, which moves as the oldest packet is acknowledged.
    ASSERT_TRUE(b.consumeReadData(10));
    // The 10-byte packet has just left the head and goes in again at the tail. The starts are now
    // 0 for the 20-byte packet, 20 for the 30-byte one and 50 for this one, so offset 10, a valid
    // start before, now falls inside a packet.
    ASSERT_EQ(bufferDone, b.write(held[0], &n));
    struct After {
        uint32_t offset;
        int result;
        int index;
    } after[] = { { 0, bufferDone, 1 }, { 20, bufferDone, 2 }, { 50, bufferDone, 0 }, { 10, bufferInvalid, -1 },
        { 60, bufferNoRoom, -1 } };
    for (const After& c : after) {
        struct iovec e = { nullptr, 0 };
        int count = 0;
        uint32_t length = 0;
        EXPECT_EQ(c.result, b.readOffset(&e, &count, 0, c.offset, &length)) << "after, " << c.offset;
        if (c.index >= 0) {
            EXPECT_EQ(held[c.index].getBuffer(), e.iov_base) << "after, " << c.offset;
        }
    }
}

// A window's worth of packets of mixed sizes, acknowledged a few at a time
// while more are written: every held packet is found at its offset from the
// moving head, and no offset inside one finds anything.
TEST(UdpSendBuffer, FindsEveryHeldPacketAsTheHeadMoves)
{
    // Room for 1048576 bytes. The 700 packets held at most take up to 1428 bytes each, 999600
    // together, so no write in this test can fail for lack of room.
    CUdpSendBuffer b(1 << 20);
    std::deque<CPacket> held;
    uint32_t n = 0;
    unsigned next = 1;
    // Each refused offset logs a line; they stay out of the test's output.
    CLogLines log;
    for (int round = 0; round < 200; ++round) {
        while (held.size() < 700) {
            // Sizes run from 1 to 1428 in a scattered but repeatable order: the first is 1 + 7919
            // % 1428 = 780, the second 1 + 15838 % 1428 = 131.
            held.push_back(makePacket(1 + (next * 7919) % 1428, static_cast<uint8_t>(next)));
            ++next;
            ASSERT_EQ(bufferDone, b.write(held.back(), &n));
        }
        uint32_t at = 0;
        // The offset must grow by the size of packet i before i moves on, which the comma
        // operator's left-to-right order ensures.
        for (size_t i = 0; i < held.size(); at += static_cast<uint32_t>(held[i].size()), ++i) {
            struct iovec e = { nullptr, 0 };
            int count = 0;
            uint32_t length = 0;
            ASSERT_EQ(bufferDone, b.readOffset(&e, &count, 0, at, &length)) << round << " " << i;
            ASSERT_EQ(held[i].getBuffer(), e.iov_base) << round << " " << i;
            // A one-byte packet has no inside: one past its start is already the start of the next
            // packet, or the end of the data. Hence the size check before probing.
            if (held[i].size() > 1 && i % 64 == 0) {
                ASSERT_EQ(bufferInvalid, b.readOffset(&e, &count, 0, at + 1, &length)) << round << " " << i;
            }
        }
        struct iovec e = { nullptr, 0 };
        int count = 0;
        // After the loop the offset equals the sum of the held sizes, the first position with no
        // data.
        ASSERT_EQ(bufferNoRoom, b.readOffset(&e, &count, 0, at, &n)) << round;
        uint32_t acked = 0;
        // Rounds acknowledge 1 to 9 packets in turn: round 0 one, round 8 nine, round 9 one again.
        // Summing whole sizes keeps the acknowledged count on a packet boundary, without which
        // consumeReadData would answer false.
        for (int k = 0; k < 1 + round % 9; ++k) {
            acked += static_cast<uint32_t>(held.front().size());
            held.pop_front();
        }
        ASSERT_TRUE(b.consumeReadData(acked));
    }
}

// The stream reads a held packet for every (re)transmission of it: the read
// hands out the packet's own bytes and leaves it, and the byte count, alone.
TEST(UdpSendBuffer, AReadByOffsetLeavesThePacketHeld)
{
    CUdpSendBuffer b(1000);
    std::vector<CPacket> held = { makePacket(10, 1), makePacket(20, 2), makePacket(30, 3) };
    uint32_t n = 0;
    for (const CPacket& p : held) {
        ASSERT_EQ(bufferDone, b.write(p, &n));
    }
    CLogLines log;
    // The offsets jump back and forth, and 30 comes twice, so an answer may not depend on which
    // packet was read before.
    struct Case {
        uint32_t offset;
        int result;
        int index;
    } cases[] = { { 30, bufferDone, 2 }, { 0, bufferDone, 0 }, { 30, bufferDone, 2 }, { 15, bufferInvalid, -1 },
        { 60, bufferNoRoom, -1 }, { 10, bufferDone, 1 } };
    for (const Case& c : cases) {
        struct iovec e = { nullptr, 0 };
        int count = 0;
        uint32_t length = 0;
        EXPECT_EQ(c.result, b.readOffsetLocked(&e, &count, 0, c.offset, &length)) << c.offset;
        if (c.index >= 0) {
            EXPECT_EQ(held[c.index].getBuffer(), e.iov_base) << c.offset;
            EXPECT_EQ(held[c.index].size(), e.iov_len) << c.offset;
            EXPECT_EQ(held[c.index].size(), length) << c.offset;
            EXPECT_EQ(1, count) << c.offset;
        }
        // Checked after the refused offsets too: neither a hit nor a miss may change what is held.
        EXPECT_EQ(60u, buffered(b)) << c.offset;
        EXPECT_EQ(3u, b.heldPackets()) << c.offset;
    }
    int count = 0;
    uint32_t length = 0;
    // Each of the three output pointers is passed as null in turn, at an offset that does hold a
    // packet, so the refusal comes from the pointer alone.
    EXPECT_EQ(bufferInvalid, b.readOffsetLocked(nullptr, &count, 0, 0, &length));
    struct iovec e = { nullptr, 0 };
    EXPECT_EQ(bufferInvalid, b.readOffsetLocked(&e, nullptr, 0, 0, &length));
    EXPECT_EQ(bufferInvalid, b.readOffsetLocked(&e, &count, 0, 0, nullptr));
    EXPECT_TRUE(log.contains("offset=60, data_length=60"));
}

TEST(UdpSendBuffer, DropsAcknowledgedPacketsFromTheHead)
{
    // The packets are 10, 20 and 30 bytes. Consuming 30 drops the first two. Consuming 15 drops
    // the first, then fails as the remaining 5 do not cover the 20-byte packet, so a false answer
    // can still have removed data: 50 bytes in 2 packets are left. 61 is more than the 60 held and
    // drops nothing.
    struct Case {
        uint32_t consume;
        bool ok;
        uint32_t left;
        size_t packets;
    } cases[] = { { 30, true, 30, 1 }, { 15, false, 50, 2 }, { 61, false, 60, 3 }, { 60, true, 0, 0 } };
    CLogLines log;
    for (const Case& c : cases) {
        CUdpSendBuffer b(1000);
        uint32_t n = 0;
        for (uint32_t size : { 10u, 20u, 30u }) {
            b.write(makePacket(size), &n);
        }
        EXPECT_EQ(c.ok, b.consumeReadData(c.consume)) << c.consume;
        EXPECT_EQ(c.left, buffered(b)) << c.consume;
        EXPECT_EQ(c.packets, b.heldPackets()) << c.consume;
    }
    EXPECT_TRUE(log.contains("len[5] is less than packet size[20]"));
}

TEST(ReceiverBuffer, QueuesBlocksAheadOfAGapUntilItCloses)
{
    CReceiverBuffer b(1000);
    uint32_t n = 0;
    // The blocks arrive last first. With nothing at offset 0, those at 100 and 50 count as out of
    // order, and a read finds nothing.
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(50, 3), 100, &n));
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(50, 2), 50, &n));
    EXPECT_EQ(2u, b.heldOutOfOrder());
    CPacket out;
    EXPECT_EQ(bufferNoRoom, b.read(out, false));
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(50, 1), 0, &n));
    EXPECT_EQ(0u, b.heldOutOfOrder());
    // Closing the gap queues the three packets but leaves the base where it is; the bytes are
    // counted in by the separate call below.
    EXPECT_EQ(0u, b.getBase());
    EXPECT_EQ(3u, b.queuedPackets());
    ASSERT_TRUE(b.consumeWriteBuffer(150));
    for (uint8_t fill = 1; fill <= 3; ++fill) {
        ASSERT_EQ(bufferDone, b.read(out, true));
        // The count before each removal is 150, 100 and 50. It is taken after the peek, so a peek
        // that removed its packet would show here.
        EXPECT_EQ(150u - 50 * (fill - 1), buffered(b)) << "a peek keeps the bytes";
        ASSERT_EQ(bufferDone, b.read(out, false));
        EXPECT_EQ(fill, out.getBuffer()[0]);
    }
    EXPECT_EQ(0u, buffered(b));
    EXPECT_EQ(bufferNoRoom, b.read(out, false));
}

// A reader takes a run of packets at once: the peek hands out only what the
// stream has counted in, in order and without a gap, and keeps it all; pop
// of a count lets that many go and answers their bytes.
TEST(ReceiverBuffer, APeekOfARunKeepsItAndPopLetsACountGo)
{
    CReceiverBuffer b(1000);
    uint32_t n = 0;
    CPacket run[4];
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(10, 1), 0, &n));
    EXPECT_EQ(0, b.peek(run, 4)) << "nothing counted in yet";
    ASSERT_TRUE(b.consumeWriteBuffer(10));
    // Offset 0 again, yet a new position: offsets are relative to the end of what has been counted
    // in, here 10 bytes into the stream.
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(20, 2), 0, &n));
    ASSERT_TRUE(b.consumeWriteBuffer(20));
    // With 30 bytes counted in, offset 30 means stream position 60. The 30 bytes before it are
    // missing, so this packet is held apart from the queue.
    ASSERT_EQ(bufferDone, b.writeOffset(makePacket(30, 4), 30, &n));
    ASSERT_EQ(2, b.peek(run, 4)) << "the packet ahead of the gap stays out";
    EXPECT_EQ(1, run[0].getBuffer()[0]);
    EXPECT_EQ(2, run[1].getBuffer()[0]);
    // The second argument caps the run: two packets are ready and one is handed out.
    EXPECT_EQ(1, b.peek(run, 1));
    EXPECT_EQ(30u, buffered(b)) << "a peek keeps the bytes";
    EXPECT_EQ(10u, b.pop(1));
    ASSERT_EQ(1, b.peek(run, 4));
    EXPECT_EQ(2, run[0].getBuffer()[0]);
    // Only the 20-byte packet is left in the queue. Asking for three neither fails nor reaches the
    // packet waiting behind the gap.
    EXPECT_EQ(20u, b.pop(3)) << "no more than there is";
    EXPECT_EQ(0u, buffered(b));
    EXPECT_EQ(0, b.peek(run, 4));
}

TEST(ReceiverBuffer, ASecondPacketAtTheSameOffsetReplacesTheFirst)
{
    CReceiverBuffer b(1000);
    uint32_t n = 0;
    b.writeOffset(makePacket(10, 1), 10, &n);
    // The duplicate takes the place of the first packet, so one stays held rather than two, and
    // the second read below must give fill 2.
    b.writeOffset(makePacket(10, 2), 10, &n);
    EXPECT_EQ(1u, b.heldOutOfOrder());
    // Fills bytes 0 to 9, which joins the packet held at 10; the 20 bytes can then be counted in
    // together.
    b.writeOffset(makePacket(10, 0), 0, &n);
    b.consumeWriteBuffer(20);
    CPacket out;
    b.read(out, false);
    b.read(out, false);
    EXPECT_EQ(2, out.getBuffer()[0]);
}

// Closing keeps what is held readable; what lies past it, and every write,
// answers closed instead of no room.
TEST(FifoBuffer, AClosedBufferRefusesWritesAndReadsPastItsData)
{
    uint32_t n = 0;
    {
        CUdpSendBuffer b(1000);
        ASSERT_EQ(bufferDone, b.write(makePacket(10, 1), &n));
        EXPECT_FALSE(b.isClosed());
        struct iovec e = { nullptr, 0 };
        int count = 0;
        uint32_t length = 0;
        CLogLines log;
        // The same offset, just past the 10 held bytes, is asked before and after closing. Open,
        // more data may still come, so the answer is no room; closed, it is final.
        EXPECT_EQ(bufferNoRoom, b.readOffset(&e, &count, 0, 10, &length));
        b.setClosed();
        EXPECT_TRUE(b.isClosed());
        EXPECT_EQ(bufferDone, b.readOffset(&e, &count, 0, 0, &length));
        EXPECT_EQ(bufferClosed, b.readOffset(&e, &count, 0, 10, &length));
        EXPECT_EQ(bufferClosed, b.readOffsetLocked(&e, &count, 0, 10, &length));
        n = 7;
        EXPECT_EQ(bufferClosed, b.write(makePacket(10, 2), &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(10u, buffered(b));
        EXPECT_EQ(1u, b.heldPackets());
        EXPECT_TRUE(b.consumeReadData(10)) << "acknowledged data still leaves";
    }
    {
        CReceiverBuffer b(1000);
        ASSERT_EQ(bufferDone, b.writeOffset(makePacket(10, 1), 0, &n));
        ASSERT_TRUE(b.consumeWriteBuffer(10));
        EXPECT_FALSE(b.isClosed());
        b.setClosed();
        EXPECT_TRUE(b.isClosed());
        // One packet would continue the data and one would lie ahead of a gap. Both are refused,
        // so neither the queue nor the out-of-order store grows.
        EXPECT_EQ(bufferClosed, b.writeOffset(makePacket(10, 2), 0, &n));
        EXPECT_EQ(bufferClosed, b.writeOffset(makePacket(10, 3), 20, &n));
        EXPECT_EQ(0u, b.heldOutOfOrder());
        EXPECT_EQ(1u, b.queuedPackets());
        CPacket out;
        ASSERT_EQ(bufferDone, b.read(out, false));
        EXPECT_EQ(1, out.getBuffer()[0]);
        // The packet held at closing has been read by now, so reads and peeks both answer closed,
        // not no room.
        EXPECT_EQ(bufferClosed, b.read(out, false));
        EXPECT_EQ(bufferClosed, b.read(out, true));
    }
}

// Both buffers hold whole packets; a read of bytes into the caller's memory
// is refused, and takes nothing.
TEST(FifoBuffer, NeitherBufferReadsBytesIntoTheCallersMemory)
{
    uint8_t bytes[64];
    uint32_t n = 0;
    {
        CLogLines log;
        CReceiverBuffer b(1000);
        ASSERT_EQ(bufferDone, b.writeOffset(makePacket(10, 1), 0, &n));
        ASSERT_TRUE(b.consumeWriteBuffer(10));
        // Preset to 7 so that the check sees the refused read store 0.
        uint32_t done = 7;
        EXPECT_EQ(bufferInvalid, b.read(bytes, sizeof(bytes), &done));
        EXPECT_EQ(0u, done);
        EXPECT_EQ(10u, buffered(b));
        EXPECT_EQ(1u, b.queuedPackets());
        EXPECT_TRUE(log.contains("is not implement!")) << log.text();
        EXPECT_TRUE(log.contains("CReceiverBuffer::read")) << log.text();
    }
    {
        CLogLines log;
        CUdpSendBuffer b(1000);
        ASSERT_EQ(bufferDone, b.write(makePacket(10, 1), &n));
        uint32_t done = 7;
        // The two buffers refuse differently: here the answer is -1 and the log names the base's
        // read, while the receive buffer logs under its own name and answers bufferInvalid.
        EXPECT_EQ(-1, b.read(bytes, sizeof(bytes), &done));
        EXPECT_EQ(0u, done);
        EXPECT_EQ(10u, buffered(b));
        EXPECT_EQ(1u, b.heldPackets());
        EXPECT_TRUE(log.contains("is not support!")) << log.text();
        EXPECT_TRUE(log.contains("CFifoBuffer::read")) << log.text();
    }
}

// The operations as the stream's table of them answers through the base:
// the read by offset is the send buffer's alone, and of the two unnamed
// ones only the receive buffer's four-argument one answers -1.
TEST(FifoBuffer, TheBaseOperationsOfEachBuffer)
{
    // Stays empty, as its offset read is refused whatever it holds. The sender needs a packet, so
    // that offset 0 has something to find.
    CReceiverBuffer receiver(1000);
    CUdpSendBuffer sender(1000);
    uint32_t n = 0;
    ASSERT_EQ(bufferDone, sender.write(makePacket(10, 1), &n));
    struct Case {
        const char* name;
        Orvik::Tou::CFifoBuffer& buffer;
        int offsetRead;
        int reserved4;
    } cases[] = { { "receiver", receiver, bufferInvalid, -1 }, { "sender", sender, bufferDone, 0 } };
    for (Case& c : cases) {
        CLogLines log;
        struct iovec e = {};
        int count = 0;
        uint32_t length = 0;
        EXPECT_EQ(c.offsetRead, c.buffer.readOffsetLocked(&e, &count, 10, 0, &length)) << c.name;
        // The base's log line must appear for the receiver, which falls back to the base's
        // version, and must be absent for the sender, which has its own.
        EXPECT_EQ(c.offsetRead == bufferInvalid, log.contains("CFifoBuffer::readOffsetLocked")) << log.text();
        EXPECT_EQ(0, c.buffer.reserved(1, 2, 3)) << c.name;
        EXPECT_EQ(c.reserved4, c.buffer.reserved(1, 2, 3, 4)) << c.name;
    }
}

TEST(FifoBuffer, CapacityNeverDropsBelowWhatIsHeld)
{
    CLogLines log;
    CUdpSendBuffer b(100);
    uint32_t n = 0;
    b.write(makePacket(60), &n);
    // The rows run on one buffer holding 60 bytes, so a refused size must leave the former
    // capacity in place. 59 is one byte too few, 60 fits exactly, and 200 shows that the capacity
    // can grow again.
    struct Case {
        uint32_t size;
        bool ok;
        uint32_t capacity;
    } cases[] = { { 0, false, 100 }, { 59, false, 100 }, { 60, true, 60 }, { 200, true, 200 } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ok, b.setCapacity(c.size)) << c.size;
        EXPECT_EQ(c.capacity, b.getCapacity()) << c.size;
    }
    EXPECT_TRUE(log.contains("buffer do not support set zero size!"));
    EXPECT_TRUE(log.contains("new size[59] is lower data length[60]"));
}

} // namespace
