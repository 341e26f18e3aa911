/*
 * Splits encoded frames into RTP payloads without copying the media bytes: a node's data points
 * into the frame, and just the small headers built here are copied into it. Each cutter checks its
 * arguments, makes one CNodeWriter over the caller's list and takes nodes from it in order. Most
 * of the cutting ends in cutWithPrefix, which cuts to a fixed step and has a callback write each
 * packet's payload header, while JPEG has its own loop because its packets' headers differ in
 * size. The count returned matters, since the list may hold further nodes left over from a longer
 * frame.
 */
#include "streamsvr/media/streamparser/RtpCutters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Orvik {
namespace StreamSvr {

namespace {

// Hands out the nodes of one frame in order. The cutters print their
// diagnostics to standard output, as the codec header parsers do.
class CNodeWriter {
public:
    // Starts before the first node, so a new writer on the same list hands out the same nodes
    // again and overwrites the previous frame's packets. One frame therefore needs one writer for
    // all of its pieces.
    explicit CNodeWriter(CRtpPacketList& list)
        : m_list(list)
        , m_node(nullptr)
        , m_count(0)
    {
    }

    // A cleared node for the next packet; null when none can be had.
    RtpPacketNode* add()
    {
        // A null m_node means that nothing was handed out yet. It also means that an add after a
        // failed one would start over at the first node, so callers must stop at the first null.
        m_node = m_node == nullptr ? m_list.first() : m_list.nextOf(m_node);
        if (m_node == nullptr) {
            return nullptr;
        }
        // Nodes are reused from frame to frame, and a shorter prefix or a packet without tables
        // would otherwise go out with the last frame's leftovers.
        m_node->clearOutput();
        ++m_count;
        return m_node;
    }
    int count() const { return m_count; }

private:
    CRtpPacketList& m_list;
    RtpPacketNode* m_node;
    int m_count;
};

// Cuts bytes into payloads of at most maxPayload after a prefix of
// prefixLength (the same in every packet, built by prefixOf for the offset
// of the piece); false when a node is missing.
template <typename PrefixOf>
bool cutWithPrefix(
    CNodeWriter& writer, const uint8_t* bytes, int length, int maxPayload, int prefixLength, PrefixOf prefixOf)
{
    // The prefix takes its share of the payload, so maxPayload must be greater than prefixLength
    // or the loop would not advance. With 1440 and a 4-byte prefix the step is 1436, and 3000
    // bytes become pieces of 1436, 1436 and 128.
    int step = maxPayload - prefixLength;
    // A length of 0 takes no node and still answers true, which lets a caller pass an empty rest
    // after a first packet it built itself.
    for (int offset = 0; offset < length; offset += step) {
        RtpPacketNode* node = writer.add();
        if (node == nullptr) {
            return false;
        }
        prefixOf(node, offset);
        node->data = bytes + offset;
        node->dataLength = std::min(step, length - offset);
    }
    return true;
}

bool cutBytes(CNodeWriter& writer, const uint8_t* bytes, int length, int maxPayload)
{
    return cutWithPrefix(writer, bytes, length, maxPayload, 0, [](RtpPacketNode*, int) {});
}

// Every NAL unit of the frame as a single NAL unit packet, or, when longer
// than a payload, fragments behind a headerLength-byte NAL header rewritten
// by fuHeaderOf into the FU indicator(s) and FU header.
template <typename FuHeaderOf>
int cutNalUnits(CRtpPacketList& list, const uint8_t* frame, int length, int headerLength, FuHeaderOf fuHeaderOf)
{
    CNodeWriter writer(list);
    int at = 0;
    const uint8_t* unit = nullptr;
    int unitLength = 0;
    // The scan position at moves to the next start code with each call, so the skip of an empty
    // unit below cannot loop on the same place.
    while (rtpNextNalUnit(frame, length, at, unit, unitLength)) {
        if (unitLength <= 0) {
            continue;
        }
        // The unit goes out with its own NAL header as the payload header, so no prefix is needed.
        if (unitLength <= rtpMaxPayload) {
            RtpPacketNode* node = writer.add();
            if (node == nullptr) {
                return -1;
            }
            node->data = unit;
            node->dataLength = unitLength;
            continue;
        }
        // The NAL header is left out of the body because the FU bytes carry its fields, and the
        // receiver rebuilds it from them. The prefix is one byte longer than the header it
        // replaces, hence headerLength + 1.
        const uint8_t* body = unit + headerLength;
        int bodyLength = unitLength - headerLength;
        bool cut = cutWithPrefix(
            writer, body, bodyLength, rtpMaxPayload, headerLength + 1, [&](RtpPacketNode* node, int offset) {
                uint8_t fu[3];
                // Must equal the step in cutWithPrefix, or the end bit would land on the wrong
                // fragment.
                int step = rtpMaxPayload - headerLength - 1;
                fuHeaderOf(unit, fu);
                uint8_t& fuHeader = fu[headerLength];
                // 0x80 marks the first fragment and 0x40 the last. An H.264 unit of 3000 bytes has
                // a body of 2999 and a step of 1438: offset 0 gets the start bit, 1438 gets
                // neither, and 2876 gets the end bit because 2876 + 1438 reaches past 2999. One
                // fragment never gets both, since a unit above 1440 bytes always leaves a body
                // longer than one step.
                fuHeader |= offset == 0 ? 0x80 : 0;
                fuHeader |= offset + step >= bodyLength ? 0x40 : 0;
                node->setPrefix(fu, headerLength + 1);
            });
        if (!cut) {
            return -1;
        }
    }
    // A frame that held nothing but empty units is refused rather than reported as 0 packets.
    return writer.count() > 0 ? writer.count() : -1;
}

int readBigEndian16(const uint8_t* at) { return at[0] << 8 | at[1]; }

void putBigEndian16(uint8_t* at, int value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// What the JPEG cutter takes from the JFIF headers.
struct JpegFacts {
    // Points into the frame, as scan and the table pieces do, so the facts are good just as long
    // as the frame is.
    const uint8_t* sof;
    int sofLength; // the SOF0 segment from its marker on
    int width;
    int height;
    int type;
    int restartInterval;
    std::vector<RtpPiece> tables;
    int tableLength;
    int precision; // bit n set: table n has 16-bit entries
    const uint8_t* scan;
    int scanLength;
};

// Walks the marker segments up to the start of scan and fills facts on the way. The caller must
// pass facts zeroed, because a frame without a restart interval leaves that field untouched and
// the tables are added up. Reaching the end without a scan is a failure.
bool parseJpeg(const uint8_t* jpeg, int length, JpegFacts& facts)
{
    int offset = 0;
    while (offset + 1 < length) {
        // A marker may be preceded by any number of FF fill bytes. Skipping one at a time leaves
        // offset on the last FF, directly before the marker code.
        if (jpeg[offset] == 0xFF && jpeg[offset + 1] == 0xFF) {
            ++offset;
            continue;
        }
        if (jpeg[offset] != 0xFF) {
            printf("%s;%d, jpeg[%d] != 0xFF.\n", __func__, __LINE__, offset);
            return false;
        }
        int marker = jpeg[offset + 1];
        // These markers stand alone, with no length field after them, so reading one would take
        // the next marker for a length.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            offset += 2;
            continue;
        }
        if (offset + 4 > length) {
            return false;
        }
        int segmentLength = readBigEndian16(jpeg + offset + 2);
        // The length counts its own two bytes but not the marker, so anything below 2 is
        // impossible and the segment ends at offset + 2 + segmentLength. This check lets the cases
        // below read the body without looking at the frame's length again.
        if (segmentLength < 2 || offset + 2 + segmentLength > length) {
            printf("%s;%d, seg_len:%d, len:%d, offset:%d.\n", __func__, __LINE__, segmentLength, length, offset);
            return false;
        }
        const uint8_t* segment = jpeg + offset + 4;
        int bodyLength = segmentLength - 2;
        switch (marker) {
        case 0xC0:
            // The segment must fit the size extension of large frames.
            if (bodyLength < 6 || segment[5] == 0 || bodyLength < 6 + 3 * segment[5]
                || segmentLength + 2 > RtpPacketNode::headerCapacity - 8) {
                return false;
            }
            facts.sof = jpeg + offset;
            facts.sofLength = segmentLength + 2;
            facts.height = readBigEndian16(segment + 1);
            facts.width = readBigEndian16(segment + 3);
            // A size of 0 tells the receiver to look for the size extension.
            if (facts.width == 0 || facts.height == 0) {
                return false;
            }
            // The luma sampling tells 4:2:2 (type 0) from 4:2:0 (type 1).
            facts.type = segment[7] == 0x21 ? 0 : 1;
            break;
        case 0xC1:
        case 0xC2:
        case 0xC3:
            return false; // not baseline
        case 0xDB:
            // One segment may carry several tables, each a byte with the precision in its high
            // half followed by 64 or 128 bytes. A body of 130 bytes gives two 8-bit tables, at 0
            // and at 65. They are kept in the order they appear, and the table number in the low
            // half is not looked at.
            for (int at = 0; at < bodyLength;) {
                int tableLength = (segment[at] >> 4) != 0 ? 128 : 64;
                if (at + 1 + tableLength > bodyLength || facts.tables.size() >= 4) {
                    return false;
                }
                if (tableLength == 128) {
                    facts.precision |= 1 << facts.tables.size();
                }
                facts.tables.push_back(RtpPiece { segment + at + 1, tableLength });
                facts.tableLength += tableLength;
                at += 1 + tableLength;
            }
            break;
        case 0xDD:
            if (bodyLength != 2) {
                return false;
            }
            facts.restartInterval = readBigEndian16(segment);
            break;
        case 0xDA:
            // The scan header is skipped too, and all that follows counts as entropy-coded data.
            // The end marker is dropped from it when it is there, and a frame cut off without one
            // is still accepted.
            facts.scan = jpeg + offset + 2 + segmentLength;
            facts.scanLength = length - (offset + 2 + segmentLength);
            if (facts.scanLength >= 2 && facts.scan[facts.scanLength - 2] == 0xFF
                && facts.scan[facts.scanLength - 1] == 0xD9) {
                facts.scanLength -= 2;
            }
            // Receivers rebuild one or two 8-bit tables for the three components.
            return facts.sof != nullptr && facts.scanLength > 0 && !facts.tables.empty() && facts.tables.size() <= 2
                && facts.precision == 0;
        default:
            break;
        }
        offset += 2 + segmentLength;
    }
    return false;
}

void logJpegFailure(const uint8_t* jpeg, int length)
{
    // Each byte prints as three characters, two digits and a space or newline, so 128 bytes need
    // 384 plus the closing zero.
    char hex[128 * 3 + 128 / 16 + 1];
    int at = 0;
    for (int i = 0; i < std::min(length, 128); ++i) {
        at += snprintf(hex + at, sizeof(hex) - static_cast<size_t>(at), i % 16 == 15 ? "%02X\n" : "%02X ", jpeg[i]);
    }
    hex[at] = '\0';
    printf("%s;%d, parse jpeg failed.\n error stream(first %d bytes):\r\n%s", "rtpCutJpeg", __LINE__,
        std::min(length, 128), hex);
}

// The size extension of frames above 2040 pixels: profile, length in
// words, the SOF0 segment padded with FF to whole words.
int putJpegSizeExtension(uint8_t* at, const JpegFacts& facts, bool first)
{
    // Rounded up to whole 32-bit words, the unit of the extension's length field. A
    // three-component SOF0 segment has 19 bytes, which makes 5 words, one FF of padding and 24
    // bytes in all with the 4-byte head. parseJpeg has limited sofLength so that this fits the
    // node's header buffer.
    int words = (facts.sofLength + 3) / 4;
    at[0] = 0xFF;
    at[1] = first ? 0xD8 : 0xFF;
    putBigEndian16(at + 2, words);
    memcpy(at + 4, facts.sof, static_cast<size_t>(facts.sofLength));
    memset(at + 4 + facts.sofLength, 0xFF, static_cast<size_t>(words * 4 - facts.sofLength));
    return 4 + words * 4;
}

// Where the first 00 00 01 at or after from begins, or -1: the 01 found by
// memchr, then the two zeros before it, since a coded picture holds few 01
// bytes.
int findStartCode(const uint8_t* frame, int length, int from)
{
    // Starting two bytes on keeps both zeros at or after from, so the look back never leaves the
    // range. A from at or near the end simply finds nothing.
    for (int i = from + 2; i < length;) {
        const void* one = memchr(frame + i, 1, static_cast<size_t>(length - i));
        if (one == nullptr) {
            return -1;
        }
        int k = static_cast<int>(static_cast<const uint8_t*>(one) - frame);
        if (frame[k - 1] == 0 && frame[k - 2] == 0) {
            return k - 2;
        }
        i = k + 1;
    }
    return -1;
}

} // namespace

bool rtpNextNalUnit(const uint8_t* frame, int length, int& at, const uint8_t*& unit, int& unitLength)
{
    int found = at >= 0 ? findStartCode(frame, length, at) : -1;
    int start = found < 0 ? -1 : found + 3;
    if (start < 0) {
        // A frame without start codes is one unit.
        if (at != 0) {
            return false;
        }
        start = 0;
    }
    // The search begins behind this unit's start code, so it finds the following one. For 00 00 00
    // 01 67 AA 00 00 00 01 68 the first call finds its code at 1 and the unit at 4; the next code
    // is at 7, which becomes at, and the zero at 6 is trimmed, leaving 67 AA.
    int next = findStartCode(frame, length, start);
    int end = next < 0 ? length : next;
    at = end;
    // Zeros before a start code belong to a four-byte code or to padding. At the end of the frame
    // there is no such code, so zeros there stay in the last unit.
    bool beforeStartCode = end < length;
    while (beforeStartCode && end > start && frame[end - 1] == 0) {
        --end;
    }
    unit = frame + start;
    unitLength = end - start;
    return true;
}

int rtpCutPlain(CRtpPacketList& list, const uint8_t* frame, int length, int maxPayload)
{
    if (frame == nullptr || length <= 0 || maxPayload <= 0) {
        return -1;
    }
    // A larger limit is cut down rather than refused, so the caller may get more packets than it
    // reckoned with.
    if (maxPayload > rtpMaxPayload) {
        printf("%s:%d, maxPackLen = %d is too big\n", __func__, __LINE__, maxPayload);
        maxPayload = rtpMaxPayload;
    }
    CNodeWriter writer(list);
    return cutBytes(writer, frame, length, maxPayload) ? writer.count() : -1;
}

int rtpCutMpeg4(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length <= 0) {
        return -1;
    }
    static const uint8_t vop[] = { 0, 0, 1, 0xB6 };
    int configLength = static_cast<int>(std::search(frame, frame + length, vop, vop + 4) - frame);
    // Without a VOP start code std::search answers the end of the frame. The whole frame is then
    // cut as plain bytes instead of becoming one configuration packet of unbounded size.
    if (configLength == length) {
        configLength = 0;
    }
    CNodeWriter writer(list);
    if (configLength > 0) {
        RtpPacketNode* node = writer.add();
        if (node == nullptr) {
            return -1;
        }
        node->data = frame;
        node->dataLength = configLength;
    }
    return cutBytes(writer, frame + configLength, length - configLength, rtpMaxPayload) ? writer.count() : -1;
}

int rtpCutH264(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length < 4) {
        return -1;
    }
    // The FU indicator keeps the top three bits of the NAL header and takes type 28 (FU-A), while
    // the real type moves to the FU header. A unit beginning with 0x65 gives 0x7C and 0x05, and
    // cutNalUnits turns the latter into 0x85 in the first fragment.
    return cutNalUnits(list, frame, length, 1, [](const uint8_t* unit, uint8_t* fu) {
        fu[0] = static_cast<uint8_t>((unit[0] & 0xE0) | 28);
        fu[1] = unit[0] & 0x1F;
    });
}

int rtpCutH265(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length <= 3) {
        printf("[RtpCutH265] orvik_stmp_RtpCutH265: list_head = %p, frame = %p, size = %d\n",
            static_cast<void*>(&list), static_cast<const void*>(frame), length);
        return -1;
    }
    // The same for the two-byte H.265 header: type 49 (FU) replaces the six type bits, the outer
    // bits and the second byte stay, and the real type goes into the third byte. A first byte of
    // 0x26 (type 19) becomes 0x62, with 0x13 in the FU header before the start and end bits.
    return cutNalUnits(list, frame, length, 2, [](const uint8_t* unit, uint8_t* fu) {
        fu[0] = static_cast<uint8_t>((unit[0] & 0x81) | 49 << 1);
        fu[1] = unit[1];
        fu[2] = unit[0] >> 1 & 0x3F;
    });
}

int rtpCutJpeg(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length <= 0) {
        printf("%s;%d, INVALID PARAMETER.\n", __func__, __LINE__);
        return -1;
    }
    JpegFacts facts = {};
    if (!parseJpeg(frame, length, facts)) {
        logJpegFailure(frame, length);
        return -1;
    }
    // The payload header holds each dimension in one byte as a number of 8-pixel blocks, so 2040
    // pixels, or 255 blocks, is the largest that fits. 1920 by 1080 is sent as 240 and 135.
    bool large = facts.width > 2040 || facts.height > 2040;
    // Adding 64 to the type announces the restart header, and the quality value 255 says that the
    // quantization tables travel in the first packet. Bytes 1 to 3, the offset in the scan, are
    // filled in for each packet.
    uint8_t main[8] = { 0, 0, 0, 0, static_cast<uint8_t>(facts.type | (facts.restartInterval != 0 ? 64 : 0)), 255,
        static_cast<uint8_t>(large ? 0 : (facts.width + 7) / 8),
        static_cast<uint8_t>(large ? 0 : (facts.height + 7) / 8) };
    CNodeWriter writer(list);
    for (int offset = 0; offset < facts.scanLength;) {
        RtpPacketNode* node = writer.add();
        if (node == nullptr) {
            printf("%s;%d, so_buf is null.\n", __func__, __LINE__);
            return -1;
        }
        bool first = offset == 0;
        main[1] = static_cast<uint8_t>(offset >> 16);
        main[2] = static_cast<uint8_t>(offset >> 8);
        main[3] = static_cast<uint8_t>(offset);
        node->setPrefix(main, 8);
        if (facts.restartInterval != 0) {
            // One restart interval per packet cannot be promised: F = L = 1, count 0x3FFF.
            uint8_t restart[4] = { 0, 0, 0xFF, 0xFF };
            putBigEndian16(restart, facts.restartInterval);
            memcpy(node->prefix + node->prefixLength, restart, 4);
            node->prefixLength += 4;
        }
        // Sums what this packet's payload holds besides scan data. With two tables and no restart
        // interval the first packet has 8 + 4 + 128 = 140 bytes of headers and takes 1300 of scan,
        // the later ones 1432.
        int headers = node->prefixLength;
        if (first) {
            uint8_t quant[4] = { 0, static_cast<uint8_t>(facts.precision), 0, 0 };
            putBigEndian16(quant + 2, facts.tableLength);
            memcpy(node->prefix + node->prefixLength, quant, 4);
            node->prefixLength += 4;
            // The tables stay in the frame and are added as fragments, which are written between
            // the prefix and the data, just where the quantization header must be followed by
            // them.
            for (const RtpPiece& table : facts.tables) {
                node->addFragment(table.data, table.length);
            }
            headers += 4 + facts.tableLength;
        }
        // Repeated in every packet of a large frame. It is not counted in headers because it
        // belongs to the RTP header, not the payload.
        if (large) {
            node->headerLength = putJpegSizeExtension(node->header, facts, first);
        }
        node->data = facts.scan + offset;
        node->dataLength = std::min(rtpMaxPayload - headers, facts.scanLength - offset);
        offset += node->dataLength;
    }
    return writer.count();
}

int rtpCutAssistFrame(CRtpPacketList& list, const uint8_t* frame, int length, const uint8_t* assistHeader)
{
    if (frame == nullptr || length <= 0 || assistHeader == nullptr) {
        printf("[RtpCutAssistFrame] orvik_stmp_RtaCutAssistFrame: list_head = %p, frame = %p, ass_head = %p, "
               "size = %d. \n",
            static_cast<void*>(&list), static_cast<const void*>(frame), static_cast<const void*>(assistHeader), length);
        return -1;
    }
    CNodeWriter writer(list);
    RtpPacketNode* node = writer.add();
    if (node != nullptr) {
        node->setPrefix(assistHeader, 8);
        node->data = frame;
        node->dataLength = std::min(length, rtpMaxPayload - 8);
    }
    // What the first packet took, at most 1432 bytes. A frame that fits leaves a rest of 0, for
    // which cutBytes adds no packet, and the later packets go without the assist header.
    int rest = node != nullptr ? node->dataLength : 0;
    if (node == nullptr || !cutBytes(writer, frame + rest, length - rest, rtpMaxPayload)) {
        printf("alloc memory failed. \n");
        return -1;
    }
    return writer.count();
}

int rtpCutMpa(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length <= 0) {
        return -1;
    }
    CNodeWriter writer(list);
    // The last two bytes of the 4-byte header give the fragment's offset in the frame, which lets
    // a receiver put the pieces together: 3000 bytes go out with offsets 0, 1436 and 2872.
    bool cut = cutWithPrefix(writer, frame, length, rtpMaxPayload, 4, [](RtpPacketNode* node, int offset) {
        uint8_t header[4] = { 0, 0, 0, 0 };
        putBigEndian16(header + 2, offset);
        node->setPrefix(header, 4);
    });
    return cut ? writer.count() : -1;
}

int adtsHeaderLength(const uint8_t* frame, int length)
{
    // The mask tests the sync bits and the two layer bits, which must be 0, and leaves out the
    // MPEG version and the protection bit. FF F1 is thus a 7-byte header, while FF F0 has a CRC
    // and takes 9.
    if (length < 7 || frame[0] != 0xFF || (frame[1] & 0xF6) != 0xF0) {
        return 0;
    }
    return (frame[1] & 0x01) != 0 ? 7 : 9;
}

int rtpCutAac(CRtpPacketList& list, const uint8_t* frame, int length)
{
    if (frame == nullptr || length <= 0) {
        return -1;
    }
    // The header's own length leaves, not always 7: that cut a raw frame's first audio bytes or left a CRC in the unit.
    int header = adtsHeaderLength(frame, length);
    const uint8_t* unit = frame + header;
    int unitLength = length - header;
    // The AU header's 13-bit size must hold the unit.
    if (unitLength <= 0 || unitLength > 0x1FFF) {
        return -1;
    }
    // The first two bytes say that 16 bits of AU headers follow, the size in 13 bits and an index
    // of 0 in 3. A unit of 200 bytes gives 200 << 3 = 1600, written as 06 40. Every fragment
    // carries the size of the whole unit, not its own, so the receiver can tell when the unit is
    // complete.
    uint8_t auHeaders[4] = { 0, 16, 0, 0 };
    putBigEndian16(auHeaders + 2, unitLength << 3);
    CNodeWriter writer(list);
    bool cut = cutWithPrefix(writer, unit, unitLength, rtpMaxPayload, 4,
        [&auHeaders](RtpPacketNode* node, int) { node->setPrefix(auHeaders, 4); });
    return cut ? writer.count() : -1;
}

} // namespace StreamSvr
} // namespace Orvik
