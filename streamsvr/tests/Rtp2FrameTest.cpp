// The RTP reassembler on its own: the sequence gap counters of a long lossy
// stream.
#include "streamsvr/media/streamparser/Rtp2Frame.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/EncodeType.h"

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

} // namespace
} // namespace StreamSvr
} // namespace Orvik
