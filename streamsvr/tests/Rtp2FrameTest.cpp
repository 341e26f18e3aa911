// The RTP reassembler on its own: the sequence gap counters and loss
// notices, the end of a cut frame, and the elapsed time across a change of
// source and of AAC units far into their packet.
#include "streamsvr/media/streamparser/Rtp2Frame.h"

#include <cstdint>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/tests/RtpPacketSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

std::string rtpPacket(uint16_t sequence)
{
    const uint32_t timestamp = 9000;
    const uint32_t ssrc = 0x1234;
    std::string packet = { '\x80', '\x60', static_cast<char>(sequence >> 8), static_cast<char>(sequence) };
    for (uint32_t word : { timestamp, ssrc }) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            packet += static_cast<char>(word >> shift);
        }
    }
    // A slice of a P picture.
    return packet + "\x41\x9a";
}

// Every packet one below the last: a gap of 65535 each time, within one
// frame, so the counters only grow.
TEST(Rtp2FrameTest, GapCountersStopAtTheLargestCount)
{
    struct Case {
        const char* name;
        int backwardSteps;
        int32_t gaps;
    };
    const Case cases[] = {
        { "two gaps", 2, 2 * 65535 },
        { "more than the counters hold", 33000, INT32_MAX },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRtp2Frame reassembler;
        reassembler.configure(encodeTypeH264, 96, 90000, 1, 90000);
        uint16_t sequence = 40000;
        for (int i = 0; i <= c.backwardSteps; ++i, --sequence) {
            std::string packet = rtpPacket(sequence);
            ASSERT_GE(
                reassembler.PutPacket(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int>(packet.size())),
                CRtp2Frame::putAbsorbed);
        }
        int32_t sinceRead = 0;
        int32_t total = 0;
        reassembler.getGapCounters(sinceRead, total);
        EXPECT_EQ(c.gaps, sinceRead);
        EXPECT_EQ(c.gaps, total);
    }
}

// The reassembler points into the packets of the frame it collects: kept
// holds them as long as it does.
int put(CRtp2Frame& reassembler, std::deque<std::string>& kept, const std::string& packet)
{
    kept.push_back(packet);
    return reassembler.PutPacket(RtpTest::bytesOf(kept.back()), static_cast<int>(packet.size()));
}

std::string withSsrc(std::string packet, uint32_t ssrc)
{
    for (int i = 0; i < 4; ++i) {
        packet[8 + static_cast<size_t>(i)] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return packet;
}

struct LossCounter : IRtpNotify {
    void onSsrcChange(uint32_t, uint32_t) override { }
    void onPacketLoss(uint16_t lastSequence, uint16_t newSequence) override
    {
        losses.emplace_back(lastSequence, newSequence);
    }
    std::vector<std::pair<uint16_t, uint16_t>> losses;
};

// Frame A in packets 1 to 3 (an FU-A key slice, marker on 3), a gap, then a
// packet of the next frame: every jump is counted by its sequence distance,
// whether or not the packet begins a frame and whether or not the frame
// before it was complete; it is told for the frame left unfinished and for
// the frame the packet belongs to, once when the packet begins a frame.
TEST(Rtp2FrameTest, EveryGapIsCountedAndTold)
{
    const std::string fuStart = std::string("\x7c\x85\x88", 3) + "abc";
    const std::string fuMiddle = std::string("\x7c\x05", 2) + "def";
    const std::string fuEnd = std::string("\x7c\x45", 2) + "ghi";
    const std::string firstSlice = std::string("\x41\x88", 2) + "pqr";
    const std::string laterSlice = std::string("\x41\x40", 2) + "stu";
    const std::string aggregate = std::string("\x18\x00\x05", 3) + firstSlice;
    struct Case {
        const char* name;
        int lastOfA; // the last packet of frame A that arrives
        uint16_t next;
        uint32_t nextTimestamp;
        std::string payload;
        int32_t gaps; // sequence distance: six packets lost is 7
        size_t told;
    };
    const Case cases[] = {
        { "FU-A start of the first slice", 3, 10, 7000, fuStart, 7, 1 },
        { "aggregate beginning with the first slice", 3, 10, 7000, aggregate, 7, 1 },
        { "first slice alone", 3, 10, 7000, firstSlice, 7, 1 },
        { "a later slice", 3, 10, 7000, laterSlice, 7, 1 },
        { "FU-A start after frame A's marker was lost", 2, 10, 7000, fuStart, 8, 1 },
        { "a later slice after frame A's marker was lost", 2, 10, 7000, laterSlice, 8, 2 },
        { "inside frame A", 1, 3, 1000, fuEnd, 2, 1 },
    };
    for (const Case& c : cases) {
        for (bool dropOnLoss : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (dropOnLoss ? ", drop on loss" : ""));
            std::deque<std::string> kept;
            CRtp2Frame reassembler;
            LossCounter notify;
            reassembler.configure(encodeTypeH264, 96, 90000, 1, 90000);
            reassembler.setDropOnLoss(dropOnLoss);
            reassembler.setNotify(&notify);
            const std::string frameA[] = { fuStart, fuMiddle, fuEnd };
            for (int i = 1; i <= c.lastOfA; ++i) {
                ASSERT_GE(
                    put(reassembler, kept, RtpTest::rtpPacket(frameA[i - 1], static_cast<uint16_t>(i), 1000, i == 3)),
                    CRtp2Frame::putAbsorbed);
            }
            if (c.lastOfA == 3) {
                reassembler.clear(); // frame A taken
            }
            ASSERT_GE(put(reassembler, kept, RtpTest::rtpPacket(c.payload, c.next, c.nextTimestamp, false)),
                CRtp2Frame::putAbsorbed);
            int32_t sinceRead = 0;
            int32_t total = 0;
            reassembler.getGapCounters(sinceRead, total);
            EXPECT_EQ(c.gaps, sinceRead);
            EXPECT_EQ(c.gaps, total);
            const std::vector<std::pair<uint16_t, uint16_t>> told(
                c.told, { static_cast<uint16_t>(c.lastOfA), c.next });
            EXPECT_EQ(told, notify.losses);
        }
    }
}

// A frame cut by discardFrame is dropped up to its marker only: the next
// frame comes out though it has the same time stamp (private frames of
// equal times, a sender that does not advance it). G.711-like audio, whose
// marker begins a talk spurt, is dropped until the time stamp changes.
TEST(Rtp2FrameTest, CutFrameIsDroppedToItsMarker)
{
    const std::string vxav = "VXAV" + std::string(60, 'x');
    const std::string slice = std::string("\x41\x88", 2) + std::string(20, 's');
    struct Case {
        const char* name;
        int encodeType;
        std::string payload;
        int afterMarker; // the answer for the next frame of the same time stamp
    };
    const Case cases[] = {
        { "private frames", encodeTypeVxavVideo, vxav, CRtp2Frame::putFrameWithPacket },
        { "H.264", encodeTypeH264, slice, CRtp2Frame::putFrameWithPacket },
        { "G.711", encodeTypeAudio, std::string(160, 'a'), CRtp2Frame::putAbsorbed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::string> kept;
        CRtp2Frame reassembler;
        reassembler.configure(c.encodeType, 96, 8000, 1, 90000);
        // G.711 makes a frame of every packet.
        ASSERT_GE(put(reassembler, kept, RtpTest::rtpPacket(c.payload, 1, 1000, false)), CRtp2Frame::putAbsorbed);
        reassembler.discardFrame();
        // The rest of the cut frame goes.
        EXPECT_EQ(CRtp2Frame::putAbsorbed, put(reassembler, kept, RtpTest::rtpPacket(c.payload, 2, 1000, false)));
        EXPECT_EQ(CRtp2Frame::putAbsorbed, put(reassembler, kept, RtpTest::rtpPacket(c.payload, 3, 1000, true)));
        EXPECT_EQ(0, reassembler.getPacketsInFrame());
        // Frames of the same time stamp after it, each ending with its marker.
        for (uint16_t sequence = 4; sequence < 6; ++sequence) {
            EXPECT_EQ(c.afterMarker, put(reassembler, kept, RtpTest::rtpPacket(c.payload, sequence, 1000, true)))
                << sequence;
            EXPECT_EQ(c.afterMarker == CRtp2Frame::putAbsorbed ? 0 : 1, reassembler.getPacketsInFrame()) << sequence;
            reassembler.clear();
        }
    }
}

// A new SSRC's time stamps have nothing to do with the old one's: the
// elapsed time goes on from where it was, whether the new stamps lie above
// or below the old ones.
TEST(Rtp2FrameTest, ElapsedTimeGoesOnAcrossAnSsrcChange)
{
    const std::string idr = std::string("\x65\x88", 2) + "abcd";
    for (uint32_t newBase : { 3000000000u, 500u }) {
        SCOPED_TRACE(newBase);
        std::deque<std::string> kept;
        CRtp2Frame reassembler;
        reassembler.configure(encodeTypeH264, 96, 90000, 1, 90000);
        ASSERT_EQ(
            CRtp2Frame::putFrameWithPacket, put(reassembler, kept, withSsrc(RtpTest::rtpPacket(idr, 1, 1000), 0x1234)));
        reassembler.clear();
        ASSERT_EQ(CRtp2Frame::putFrameWithPacket,
            put(reassembler, kept, withSsrc(RtpTest::rtpPacket(idr, 2, 1000 + 90000 * 600), 0x1234)));
        EXPECT_EQ(600000u, reassembler.getElapsedTime());
        reassembler.clear();
        ASSERT_EQ(CRtp2Frame::putFrameWithPacket,
            put(reassembler, kept, withSsrc(RtpTest::rtpPacket(idr, 100, newBase), 0x9999)));
        EXPECT_EQ(600000u, reassembler.getElapsedTime());
        reassembler.clear();
        ASSERT_EQ(CRtp2Frame::putFrameWithPacket,
            put(reassembler, kept, withSsrc(RtpTest::rtpPacket(idr, 101, newBase + 90000), 0x9999)));
        EXPECT_EQ(601000u, reassembler.getElapsedTime());
    }
}

// The most units a packet can carry, 16-bit index deltas of 0xFFFF each and
// a clock of 1 GHz: the unit times are exact, far past what 64 bits hold
// of index x 1024 x clock.
TEST(Rtp2FrameTest, AacUnitTimeOfLargeIndexesOnAFastClock)
{
    const int units = 146;
    const int deltaBits = 16;
    std::vector<bool> bits;
    auto write = [&bits](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bits.push_back((value >> i & 1) != 0);
        }
    };
    for (int unit = 0; unit < units; ++unit) {
        write(1, 13); // one byte
        write(unit == 0 ? 0 : 0xFFFF, unit == 0 ? 3 : deltaBits);
    }
    std::string payload = { static_cast<char>(bits.size() >> 8), static_cast<char>(bits.size()) };
    payload.resize(2 + (bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i) {
        payload[2 + i / 8] = static_cast<char>(payload[2 + i / 8] | (bits[i] ? 0x80 >> (i % 8) : 0));
    }
    payload += std::string(units, 'u');
    std::deque<std::string> kept;
    CRtp2Frame reassembler;
    reassembler.configure(encodeTypeAac, 96, 48000, 1, 1000000000u);
    ASSERT_EQ(0, reassembler.setAacHeaderLengths(13, 3, deltaBits));
    ASSERT_EQ(CRtp2Frame::putFrameWithPacket, put(reassembler, kept, RtpTest::rtpPacket(payload)));
    for (int unit = 0; unit < units; ++unit) {
        uint64_t index = static_cast<uint64_t>(unit) * 65536;
        EXPECT_EQ(index * 1024 * 1000 / 48000, reassembler.getElapsedTime()) << unit;
        EXPECT_EQ(unit + 1 < units, reassembler.nextFrame());
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
