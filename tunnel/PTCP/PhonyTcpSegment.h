// The wire format of one PhonyTcp segment (one per UDP datagram): a 24-byte
// big-endian header, an optional option area whose SACK values are
// little-endian, then the data. Sequence numbers compare as serial numbers,
// so a stream keeps working after 4 GiB in one direction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace Tou {

enum {
    ptcpMagic = 0x50544350, // "PTCP"
    ptcpHeaderSize = 24,
    ptcpFlagControl = 0x02,
    ptcpFlagReset = 0x04,
    // The receiving transport reads into this many bytes.
    ptcpDatagramSize = 2048,
    ptcpMaxPacket = ptcpDatagramSize - ptcpHeaderSize,
    ptcpMaxSackEntries = 62,
    ptcpMaxOptionArea = 255
};

// The header as it lies on the wire; the fields are big-endian.
#pragma pack(push, 1)
struct PtcpSegmentHeader {
    uint32_t magic;
    uint32_t seq;
    uint32_t ack;
    uint8_t option;
    uint8_t flags;
    uint16_t window;
    uint32_t timestamp;
    uint32_t echo;
};
#pragma pack(pop)
static_assert(sizeof(PtcpSegmentHeader) == ptcpHeaderSize, "the segment header is 24 bytes");

// One parsed segment; data points into the datagram.
struct PtcpSegment {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t option = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint32_t timestamp = 0;
    uint32_t echo = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};

// RFC 1982 comparisons of 32-bit sequence numbers.
inline bool seqLess(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seqLessEqual(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

void writeSegmentHeader(uint8_t* out, const PtcpSegmentHeader& fields);
void readSegmentHeader(const uint8_t* in, PtcpSegment& segment);

// One missing range of a SACK option: [base + start, base + end].
struct PtcpSackEntry {
    uint16_t start;
    uint16_t end;
};

// Visits the SACK entries of a datagram's option area; false (nothing
// visited past the fault) when the area runs outside the datagram, an option
// past N, or a SACK's entries past its option. dataOffset is where the data
// starts.
class ISackVisitor {
public:
    virtual ~ISackVisitor() = default;
    virtual void onSack(uint32_t base, const PtcpSackEntry& entry) = 0;
};
bool readOptionArea(const uint8_t* datagram, size_t length, ISackVisitor* visitor, size_t& dataOffset);

} // namespace Tou
} // namespace Orvik
