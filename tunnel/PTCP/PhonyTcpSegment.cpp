/*
 * Converts segment headers between structs and big-endian bytes, and checks and decodes the option
 * area that follows a header. readOptionArea walks the area twice, first without a visitor to
 * validate it and then with one to hand out the SACK entries.
 */
#include "tunnel/PTCP/PhonyTcpSegment.h"

#include "tunnel/net/ByteOrder.h"

namespace Orvik {
namespace Tou {

using NATTraver::readBE32;

namespace {

uint32_t readLE32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8
        | p[0];
}

uint16_t readLE16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

// Walks the option area once; with a visitor the SACK entries are handed out.
bool walkOptionArea(const uint8_t* datagram, size_t length, ISackVisitor* visitor)
{
    if (length < ptcpHeaderSize + 1) {
        return false;
    }
    const uint8_t* area = datagram + ptcpHeaderSize + 1;
    size_t n = datagram[ptcpHeaderSize];
    // The length byte sits at offset 24, so a 40-byte datagram leaves at most 15 bytes of options.
    if (n > length - ptcpHeaderSize - 1) {
        return false;
    }
    size_t at = 0;
    while (at < n) {
        if (n - at < 2) {
            return false;
        }
        uint8_t kind = area[at];
        size_t l = area[at + 1];
        // The check above guarantees n - at >= 2, so this subtraction cannot wrap.
        if (l > n - at - 2) {
            return false;
        }
        const uint8_t* value = area + at + 2;
        if (kind == 0) {
            // A SACK value is a 4-byte base and then 4-byte entries: l = 12 holds two, l = 4 none.
            // Options of other kinds are stepped over by their length.
            if (l < 4 || (l - 4) % 4 != 0) {
                return false;
            }
            uint32_t base = readLE32(value);
            for (size_t e = 4; e < l; e += 4) {
                if (visitor != nullptr) {
                    PtcpSackEntry entry = { readLE16(value + e), readLE16(value + e + 2) };
                    visitor->onSack(base, entry);
                }
            }
        }
        at += 2 + l;
    }
    return true;
}

} // namespace

void writeSegmentHeader(uint8_t* out, const PtcpSegmentHeader& fields)
{
    NATTraver::writeBE32(out, fields.magic);
    NATTraver::writeBE32(out + 4, fields.seq);
    NATTraver::writeBE32(out + 8, fields.ack);
    out[12] = fields.option;
    out[13] = fields.flags;
    NATTraver::writeBE16(out + 14, fields.window);
    NATTraver::writeBE32(out + 16, fields.timestamp);
    NATTraver::writeBE32(out + 20, fields.echo);
}

// Needs 24 readable bytes. The magic is not examined, and data and len keep their values.
void readSegmentHeader(const uint8_t* in, PtcpSegment& segment)
{
    segment.seq = readBE32(in + 4);
    segment.ack = readBE32(in + 8);
    segment.option = in[12];
    segment.flags = in[13];
    segment.window = static_cast<uint16_t>(in[14] << 8 | in[15]);
    segment.timestamp = readBE32(in + 16);
    segment.echo = readBE32(in + 20);
}

bool readOptionArea(const uint8_t* datagram, size_t length, ISackVisitor* visitor, size_t& dataOffset)
{
    // Checked whole before anything is applied, so a bad area marks nothing.
    if (!walkOptionArea(datagram, length, nullptr)) {
        return false;
    }
    walkOptionArea(datagram, length, visitor);
    // An area of 14 bytes puts the data at 24 + 1 + 14 = 39, which may equal length when there is
    // no data.
    dataOffset = ptcpHeaderSize + 1 + datagram[ptcpHeaderSize];
    return true;
}

} // namespace Tou
} // namespace Orvik
