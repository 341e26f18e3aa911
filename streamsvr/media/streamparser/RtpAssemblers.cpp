/*
 * Turns the payloads collected for one RTP frame into a decodable frame, one function for each
 * payload format. A function walks count nodes from first, points node data into the payloads and
 * places start codes, rebuilt NAL headers, JFIF or ADTS headers in front of them. The H.264 and
 * H.265 paths also scan the units for parameter sets and the first picture, then use that scan to
 * choose the result code and mark key frames. RtpCodecInfo outlives the call: parameter sets kept
 * from one key frame are put in front of a later one that comes without them. A damaged result can
 * leave earlier nodes already filled in, so their contents count only after rtpFrameReady.
 */
#include "streamsvr/media/streamparser/RtpAssemblers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "streamsvr/media/streamparser/BitReader.h"
#include "streamsvr/media/streamparser/H264Header.h"
#include "streamsvr/media/streamparser/Mpeg4Header.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/media/streamparser/VxavCodes.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// The last three bytes double as the short start code 00 00 01, which takeFragment compares
// against as startCode + 1.
const uint8_t startCode[4] = { 0, 0, 0, 1 };

// pictureNone has to stay 0, because a NalScan cleared with {} relies on it to mean that no
// picture was seen yet.
enum Picture { pictureNone = 0, pictureKey, pictureP, pictureB };

// One parameter set found in the frame.
struct Unit {
    // Points into a packet's payload or into the stored parameters and owns nothing; null means
    // that no such unit was found.
    const uint8_t* data;
    int length;
};

// What the units of one H.264 or H.265 frame showed.
struct NalScan {
    // Filled for H.265 only. When a frame repeats a parameter set, the later one replaces the
    // earlier in these fields.
    Unit vps;
    Unit sps;
    Unit pps;
    Unit slice; // the first slice that told the picture (H.264)
    // Settled by the first unit that is a picture; later slices of the frame don't change it.
    int picture;
    // Read only when the frame held no picture, where it tells SEI from parameter sets.
    int lastType; // type of the last unit before the first picture
};

// The caller must have checked that two bytes are there; 01 2C gives 300.
int readBigEndian16(const uint8_t* at) { return at[0] << 8 | at[1]; }

// Tells the kind of picture a unit codes, or pictureNone for parameter sets, SEI and the like.
// nal[0] must be readable; only its low five bits are used, so an FU header can stand in for the
// NAL header.
int h264PictureOf(const uint8_t* nal, int length, bool svc)
{
    int type = nal[0] & 0x1F;
    if (type == 5) {
        return pictureKey;
    }
    if (type == 1) {
        static const int bySliceType[10] = { pictureP, pictureB, pictureKey, pictureP, pictureKey, pictureP, pictureB,
            pictureKey, pictureP, pictureKey };
        return bySliceType[h264SliceType(nal, length)];
    }
    // Type 20 carries an extension behind the NAL header: the top bit of its first byte marks it
    // as SVC and the next one is the IDR flag.
    if (svc && type == 20 && length >= 2 && (nal[1] & 0x80) != 0) {
        return (nal[1] & 0x40) != 0 ? pictureKey : pictureP;
    }
    return pictureNone;
}

void noteH264Unit(NalScan& scan, const uint8_t* nal, int length, bool svc)
{
    int type = nal[0] & 0x1F;
    // The subset SPS (type 15) shares the slot of the SPS, so with svc whichever of the two comes
    // last is the one kept.
    if (type == 7 || (svc && type == 15)) {
        scan.sps = Unit { nal, length };
    } else if (type == 8) {
        scan.pps = Unit { nal, length };
    }
    if (scan.picture == pictureNone) {
        scan.picture = h264PictureOf(nal, length, svc);
        scan.lastType = type;
        // Type 20 is left out because its header extension lies between the NAL header and the
        // slice header that h264FieldPicFlag is to read.
        if (scan.picture != pictureNone && (type == 1 || type == 5)) {
            scan.slice = Unit { nal, length };
        }
    }
}

// Classifies an H.265 slice using the parameter sets already parsed into info, so the SPS and PPS
// of a frame must have been noted before its first slice.
int h265PictureOf(const uint8_t* nal, int length, const RtpCodecInfo& info)
{
    int type = nal[0] >> 1 & 0x3F;
    if (!((type >= 0 && type <= 12) || (type >= 19 && type <= 21))) {
        return pictureNone;
    }
    // The slice header fields that tell the type lie in its first bytes.
    uint8_t* rbsp = nullptr;
    // The buffer comes back through rbsp and is freed here. It starts as null so that free does
    // nothing if none was handed out.
    int rbspLength = h265RemoveEmulation(nal, std::min(length, 22), &rbsp);
    int sliceType = rbspLength > 0 ? h265SliceType(rbsp, rbspLength, info.pps, info.sps, type) : 0;
    free(rbsp);
    // Types 19 to 21 are key whatever the slice header says. For the others 1 means key and 3
    // means B; any other answer, including the 0 used when no bytes came out, counts as P.
    if (type >= 19 || sliceType == 1) {
        return pictureKey;
    }
    return sliceType == 3 ? pictureB : pictureP;
}

// Parses parameter sets as soon as they are met, since h265PictureOf needs them for a slice later
// in the same frame. The unit must have its two-byte NAL header.
void noteH265Unit(NalScan& scan, const uint8_t* nal, int length, RtpCodecInfo& info)
{
    int type = nal[0] >> 1 & 0x3F;
    if (type >= 32 && type <= 34) {
        uint8_t* rbsp = nullptr;
        int rbspLength = h265RemoveEmulation(nal, length, &rbsp);
        if (type == 32) {
            scan.vps = Unit { nal, length };
        } else if (type == 33) {
            scan.sps = Unit { nal, length };
            int width = 0;
            int height = 0;
            // The full parse runs only after the short one succeeded, and the size changes only
            // when both did; otherwise the earlier width and height stay.
            if (rbspLength > 0 && h265ParseSps(rbsp, rbspLength, width, height) == 0
                && h265ParseSpsFull(rbsp, rbspLength, info.sps) == 0) {
                info.width = static_cast<uint16_t>(width);
                info.height = static_cast<uint16_t>(height);
                info.progressive = 1;
            }
        } else {
            scan.pps = Unit { nal, length };
            if (rbspLength > 0) {
                h265ParsePps(rbsp, rbspLength, info.pps);
            }
        }
        free(rbsp);
    }
    if (scan.picture == pictureNone) {
        scan.picture = h265PictureOf(nal, length, info);
        scan.lastType = type;
    }
}

// Every unit behind the start codes of Annex-B data.
template <typename Note> void noteAnnexB(const uint8_t* bytes, int length, Note note)
{
    // Moved on by rtpNextNalUnit, which takes up the search there on the next round.
    int at = 0;
    const uint8_t* unit = nullptr;
    int unitLength = 0;
    while (rtpNextNalUnit(bytes, length, at, unit, unitLength)) {
        // Two start codes in a row give an empty unit; the callbacks read the first byte at once,
        // so it must not reach them.
        if (unitLength > 0) {
            note(unit, unitLength);
        }
    }
}

// Each unit of an aggregation packet, after headerLength bytes, becomes a
// start code and the unit; false when a unit runs past the payload. With
// report, a missing unit is printed, as the H.265 assembler does.
template <typename Note> bool takeAggregate(RtpPacketNode* node, int headerLength, Note note, bool report)
{
    const uint8_t* payload = node->payload;
    int length = node->payloadLength;
    int at = headerLength;
    int index = 0;
    // The test on index forces one round even when nothing follows the header, so that an
    // aggregation packet without units fails instead of passing as empty.
    while (at < length || index == 0) {
        // With headerLength 1 and the bytes 00 05 at offset 1, size is 5, the unit starts at 3 and
        // the next length field at 8. A single leftover byte can't hold a length, which gives -1
        // and fails.
        int size = at + 2 <= length ? readBigEndian16(payload + at) : -1;
        at += 2;
        if (size <= 0 || at + size > length) {
            if (report && size == 0) {
                printf("stream error:extbuf->ptr is %p!\r\n", static_cast<const void*>(nullptr));
            } else if (report) {
                printf("stream error:ext_data_index:%d, ext_data_count:%d, extbuf is %p\r\n", index, index,
                    static_cast<const void*>(payload));
            }
            return false;
        }
        // Fragments added before a later unit fails stay on the node; both callers then give up
        // the whole frame as damaged.
        node->addFragment(startCode, 4);
        node->addFragment(payload + at, size);
        note(payload + at, size);
        at += size;
        ++index;
    }
    return true;
}

// A fragmentation unit after headerLength bytes of payload header, its NAL
// header rebuilt into header; false for a damaged one.
template <typename Note> bool takeFragment(RtpPacketNode* node, const uint8_t* header, int headerLength, Note note)
{
    const uint8_t* payload = node->payload;
    int length = node->payloadLength;
    // Some senders put Annex-B data behind an FU header whose type is 0.
    if (length >= 6 && payload[1] == 0x80 && memcmp(payload + 2, startCode + 1, 3) == 0) {
        // The sender's own 00 00 01 fills bytes 2 to 4. The four-byte start code replaces it, so
        // the data begins at byte 5, and the length test above leaves at least one byte there.
        node->setPrefix(startCode, 4);
        node->data = payload + 5;
        node->dataLength = length - 5;
        noteAnnexB(payload + 1, length - 1, note);
        return true;
    }
    // Readable because the H.264 caller rejects payloads under 2 bytes and the H.265 caller those
    // of 2 bytes or fewer.
    int fuHeader = payload[headerLength];
    bool start = (fuHeader & 0x80) != 0;
    // A fragment must bring at least one byte of the unit. Start and end bits together are
    // refused, since a unit that fits one packet may not be sent as a fragment.
    if (length <= headerLength + 1 || (start && (fuHeader & 0x40) != 0)) {
        return false;
    }
    // Only the first fragment gets the start code and NAL header. Later ones supply bare bytes,
    // which join up with it; a prefix there would split the unit in two.
    if (start) {
        uint8_t prefix[6];
        memcpy(prefix, startCode, 4);
        memcpy(prefix + 4, header, static_cast<size_t>(headerLength));
        node->setPrefix(prefix, 4 + headerLength);
    }
    node->data = payload + headerLength + 1;
    node->dataLength = length - headerLength - 1;
    return true;
}

// Parameter sets of the frame become the stored ones; a key frame without
// them gets the stored ones in front.
void keepParameters(RtpPacketNode* first, RtpCodecInfo& info, const Unit* units, int unitCount)
{
    // Bytes needed for all the sets with their start codes, or -1 as soon as one is missing. An
    // SPS of 20 bytes and a PPS of 4 give 4 + 20 + 4 + 4 = 32.
    int total = 0;
    for (int i = 0; i < unitCount; ++i) {
        if (units[i].data == nullptr) {
            total = -1;
            break;
        }
        total += 4 + units[i].length;
    }
    // Complete sets that are too large for the buffer are neither stored nor replaced: the frame
    // carries its own, and the older stored ones remain.
    if (total > 0 && total < RtpCodecInfo::parameterCapacity) {
        uint8_t* at = info.parameters;
        for (int i = 0; i < unitCount; ++i) {
            memcpy(at, startCode, 4);
            memcpy(at + 4, units[i].data, static_cast<size_t>(units[i].length));
            at += 4 + units[i].length;
        }
        // One missing set is enough to bring in the whole stored block, so a key frame with an SPS
        // but no PPS gets the stored pair in front of its own SPS.
        info.parameterLength = total;
    } else if (total < 0 && info.parameterLength > 0) {
        memcpy(first->header, info.parameters, static_cast<size_t>(info.parameterLength));
        first->headerLength = info.parameterLength;
    }
}

// The answer for a frame of units, none of them a picture.
int nonPictureResult(RtpCodecInfo& info, bool sei, bool parameters)
{
    // Clears the flag so that it doesn't linger from the previous frame. SEI wins if both
    // arguments are true.
    info.keyFrame = 0;
    return sei ? rtpFrameSei : parameters ? rtpFrameParameters : rtpFrameNone;
}

// tablesOfQ scales entry i straight into output i and the result is copied into a DQT segment as
// it is, so both tables must be kept in the zigzag order that segment uses.
const uint8_t lumaQuantizer[64] = { 16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24,
    49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87, 95, 98,
    103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99 };
const uint8_t chromaQuantizer[64] = { 17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };

// The standard tables of ITU-T T.81 Annex K, as DHT segments.
const uint8_t huffmanTables[] = { 0xFF, 0xC4, 0x00, 0x1F, 0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2,
    3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF, 0xC4, 0x00, 0xB5, 0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D, 0x01,
    0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32,
    0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A,
    0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43,
    0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66,
    0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
    0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2,
    0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1,
    0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xC4, 0x00, 0x1F, 0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF, 0xC4, 0x00, 0xB5, 0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4,
    4, 0, 1, 2, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72,
    0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4,
    0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
    0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA };
// A segment's length field counts itself but not the two marker bytes: 2 * (2 + 31) + 2 * (2 +
// 181) = 432.
static_assert(sizeof(huffmanTables) == 432, "four DHT segments of the standard tables");

// The quantization tables RFC 2435 derives from Q (1 to 99), luma then chroma.
void tablesOfQ(int q, uint8_t* tables)
{
    // Q from the packet can be 0 or 100 to 127 here. The clamp avoids a division by zero and keeps
    // the scale positive.
    q = std::max(1, std::min(99, q));
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    for (int i = 0; i < 64; ++i) {
        // For Q 75 the scale is 50, and the first luma entry becomes (16 * 50 + 50) / 100 = 8. At
        // Q 99 the scale of 2 would round 16 down to 0, which is no valid quantizer, hence the
        // lower bound of 1; the upper bound keeps low Q values within a byte.
        tables[i] = static_cast<uint8_t>(std::max(1, std::min(255, (lumaQuantizer[i] * scale + 50) / 100)));
        tables[64 + i] = static_cast<uint8_t>(std::max(1, std::min(255, (chromaQuantizer[i] * scale + 50) / 100)));
    }
}

// The JFIF header of a frame: SOI, DQT, SOF0, DHT, DRI, SOS.
int buildJfifHeader(
    uint8_t* out, int type, int width, int height, const uint8_t* tables, int tableCount, int restartInterval)
{
    // Writes without a bound: out needs room for 2 + 2 * 69 + 19 + 432 + 6 + 14 = 611 bytes when
    // there are two tables and a restart interval.
    uint8_t* at = out;
    auto put = [&at](std::initializer_list<int> bytes) {
        for (int byte : bytes) {
            *at++ = static_cast<uint8_t>(byte);
        }
    };
    put({ 0xFF, 0xD8 });
    for (int i = 0; i < tableCount; ++i) {
        // The segment length 0x43 is 67: two length bytes, the table number and 64 entries.
        put({ 0xFF, 0xDB, 0x00, 0x43, i });
        memcpy(at, tables + 64 * i, 64);
        at += 64;
    }
    // With a single table the chroma components must refer to table 0, as no table 1 is written.
    int chromaTable = std::min(1, tableCount - 1);
    // Luma is sampled 2x1 for type 0 (4:2:2) and 2x2 for type 1 (4:2:0). The caller passes only
    // the low bit of the RTP type.
    put({ 0xFF, 0xC0, 0x00, 0x11, 8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3, 1,
        type == 0 ? 0x21 : 0x22, 0, 2, 0x11, chromaTable, 3, 0x11, chromaTable });
    memcpy(at, huffmanTables, sizeof(huffmanTables));
    at += sizeof(huffmanTables);
    if (restartInterval != 0) {
        put({ 0xFF, 0xDD, 0x00, 0x04, restartInterval >> 8, restartInterval & 0xFF });
    }
    // Component 1 uses Huffman tables 0, components 2 and 3 tables 1, matching the numbers in the
    // DHT segments.
    put({ 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00 });
    return static_cast<int>(at - out);
}

// Static, because rtpAssembleJpeg leaves a node's data pointing here after it has returned.
const uint8_t jpegEnd[2] = { 0xFF, 0xD9 };

// The index is the position in the list, so the order is fixed by the ADTS format: 44100 gives 4.
// An unlisted rate falls back to 11, the place of 8000.
int sampleRateIndex(uint32_t sampleRate)
{
    static const uint32_t rates[]
        = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350 };
    const uint32_t* found = std::find(std::begin(rates), std::end(rates), sampleRate);
    return found == std::end(rates) ? 11 : static_cast<int>(found - rates);
}

// Writes the 7-byte ADTS form without a CRC, profile AAC LC. The 13-bit frame length counts the
// header too: a unit of 300 gives 307, spread over three bytes as 0, 0x26 and the top bits of
// 0x7F. Units above 8184 bytes would overflow it, which the caller rules out.
void putAdtsHeader(uint8_t* at, int rateIndex, int channels, int unitLength)
{
    int frameLength = unitLength + 7;
    at[0] = 0xFF;
    at[1] = 0xF1;
    at[2] = static_cast<uint8_t>(1 << 6 | rateIndex << 2 | (channels >> 2 & 1));
    at[3] = static_cast<uint8_t>((channels & 3) << 6 | frameLength >> 11);
    at[4] = static_cast<uint8_t>(frameLength >> 3);
    at[5] = static_cast<uint8_t>((frameLength & 7) << 5 | 0x1F);
    at[6] = 0xFC;
}

} // namespace

// Takes single units, STAP-A (24) and FU-A (28); the other aggregation and fragment types make the
// frame unsupported. One bad packet fails the whole frame. Only key frames touch the stored
// parameter sets.
int rtpAssembleH264(RtpPacketNode* first, int count, RtpCodecInfo& info, bool svc)
{
    NalScan scan = {};
    auto note = [&scan, svc](const uint8_t* nal, int length) { noteH264Unit(scan, nal, length, svc); };
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        const uint8_t* payload = node->payload;
        int length = node->payloadLength;
        // Two bytes are the least that lets the FU header be read below.
        if (length < 2) {
            return rtpFrameDamaged;
        }
        int type = payload[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            node->setPrefix(startCode, 4);
            node->data = payload;
            node->dataLength = length;
            note(payload, length);
        } else if (type == 0) {
            // A payload already in Annex-B form starts with a zero byte and so reads as type 0.
            // One that opens with 00 00 00 01 goes out unchanged; any other gets a start code in
            // front.
            if (length < 4 || memcmp(payload, startCode, 4) != 0) {
                node->setPrefix(startCode, 4);
            }
            node->data = payload;
            node->dataLength = length;
            noteAnnexB(payload, length, note);
        } else if (type == 24) {
            // Skipping the note only keeps the subset SPS out of the scan; its bytes were added to
            // the node before this is called.
            auto aggregated = [&note, svc](const uint8_t* nal, int nalLength) {
                if (svc && (nal[0] & 0x1F) == 15) {
                    printf("naltype = %d for svc is not supported \n", 15);
                    return;
                }
                note(nal, nalLength);
            };
            if (!takeAggregate(node, 1, aggregated, false)) {
                return rtpFrameDamaged;
            }
        } else if (type == 28) {
            // The top three bits come from the FU indicator and the type from the FU header: 7C 85
            // gives 0x65, an IDR slice.
            uint8_t header = static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
            bool start = (payload[1] & 0x80) != 0;
            if (!takeFragment(node, &header, 1, note)) {
                return rtpFrameDamaged;
            }
            // Later fragments hold slice data from the middle, where no slice header can be read.
            if (start && scan.picture == pictureNone) {
                // The slice header follows the FU header, which carries the type.
                scan.picture = h264PictureOf(payload + 1, length - 1, svc);
                scan.lastType = header & 0x1F;
                if (scan.picture != pictureNone) {
                    scan.slice = Unit { payload + 1, length - 1 };
                }
            }
        } else {
            return rtpFrameUnsupported;
        }
    }
    if (scan.picture == pictureNone) {
        bool parameters = scan.lastType == 7 || scan.lastType == 8 || (svc && scan.lastType == 15);
        return nonPictureResult(info, scan.lastType == 6, parameters);
    }
    info.keyFrame = scan.picture == pictureKey ? 1 : 0;
    if (info.keyFrame != 0) {
        // SPS before PPS matters: the size lookup below takes the first stored unit as the SPS.
        Unit units[2] = { scan.sps, scan.pps };
        keepParameters(first, info, units, 2);
    }
    // Once both are known they are not worked out again here, and progressive stays as it was set
    // along with them.
    if (info.width == 0 || info.height == 0) {
        Unit sps = scan.sps;
        if (sps.data == nullptr && info.parameterLength > 4) {
            int at = 0;
            rtpNextNalUnit(info.parameters, info.parameterLength, at, sps.data, sps.length);
        }
        int width = 0;
        int height = 0;
        int frameMbsOnly = 1;
        // Doubles as the success flag. The value itself is needed because frame_num, whose bit
        // width it gives, stands ahead of the field flag in the slice header.
        int log2MaxFrameNum
            = sps.data != nullptr ? h264ParseSps(sps.data, sps.length, width, height, frameMbsOnly) : -1;
        if (log2MaxFrameNum > 0) {
            info.width = static_cast<uint16_t>(width);
            // An interlaced SPS gives the frame's height already: doubling it for two fields gave 2160 for 1080i.
            info.height = static_cast<uint16_t>(height);
            // Interlaced: the frame is made of two fields when its slice codes a field.
            bool fields = frameMbsOnly == 0 && scan.slice.data != nullptr
                && h264FieldPicFlag(scan.slice.data, scan.slice.length, log2MaxFrameNum) == 1;
            info.progressive = fields ? 0 : 1;
        }
    }
    return rtpFrameReady;
}

// Takes single units up to type 40, aggregation packets (48) and fragments (49). The picture size
// comes from noteH265Unit while the nodes are walked, not from a step at the end as for H.264.
int rtpAssembleH265(RtpPacketNode* first, int count, RtpCodecInfo& info)
{
    NalScan scan = {};
    auto note = [&scan, &info](const uint8_t* nal, int length) {
        // An aggregation packet can hold a unit of one byte, too short for the two-byte NAL header
        // that the scan expects.
        if (length >= 2) {
            noteH265Unit(scan, nal, length, info);
        }
    };
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        const uint8_t* payload = node->payload;
        int length = node->payloadLength;
        // A payload of three bytes or more lets the FU header at payload[2] be read.
        if (length <= 2) {
            return rtpFrameDamaged;
        }
        int type = payload[0] >> 1 & 0x3F;
        if (type <= 40) {
            node->setPrefix(startCode, 4);
            node->data = payload;
            node->dataLength = length;
            note(payload, length);
        } else if (type == 48) {
            if (!takeAggregate(node, 2, note, true)) {
                return rtpFrameDamaged;
            }
        } else if (type == 49) {
            int fuType = payload[2] & 0x3F;
            // Keeps the outer bits of the first byte and swaps the type in between: 62 01 93 has
            // FU type 19, so the header becomes 26 01.
            uint8_t header[2] = { static_cast<uint8_t>((payload[0] & 0x81) | fuType << 1), payload[1] };
            bool start = (payload[2] & 0x80) != 0;
            if (!takeFragment(node, header, 2, note)) {
                return rtpFrameDamaged;
            }
            // A prefix of 6 is a start code and the NAL header, so the normal path was taken. The
            // Annex-B path sets only 4 and has already noted its units.
            if (start && scan.picture == pictureNone && node->prefixLength == 6) {
                // The slice header follows the FU header: rebuild the NAL header in front of it.
                uint8_t head[24];
                // takeFragment has made sure that length is above 3, so at least one byte is
                // copied; two header bytes and at most 22 more fill head exactly.
                int headLength = std::min(length - 3, 22);
                memcpy(head, header, 2);
                memcpy(head + 2, payload + 3, static_cast<size_t>(headLength));
                scan.picture = h265PictureOf(head, headLength + 2, info);
                scan.lastType = fuType;
            }
        } else {
            return rtpFrameUnsupported;
        }
    }
    if (scan.picture == pictureNone) {
        // VPS, SPS and PPS are types 32 to 34; 39 and 40 are SEI.
        bool parameters = scan.lastType >= 32 && scan.lastType <= 34;
        return nonPictureResult(info, scan.lastType == 39 || scan.lastType == 40, parameters);
    }
    info.keyFrame = scan.picture == pictureKey ? 1 : 0;
    if (info.keyFrame != 0) {
        Unit units[3] = { scan.vps, scan.sps, scan.pps };
        keepParameters(first, info, units, 3);
    }
    return rtpFrameReady;
}

// Passes the payloads on unchanged and looks for start codes in them: the configuration in the
// first packet, the first VOP in any packet. A frame without a VOP gives rtpFrameNone, though its
// configuration is stored all the same.
int rtpAssembleMpeg4(RtpPacketNode* first, int count, RtpCodecInfo& info)
{
    static const uint8_t vop[] = { 0, 0, 1, 0xB6 };
    static const uint8_t config[] = { 0, 0, 1, 0xB0 };
    bool hasConfig = false;
    int codingType = -1;
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        const uint8_t* payload = node->payload;
        const uint8_t* end = payload + node->payloadLength;
        node->data = payload;
        node->dataLength = node->payloadLength;
        // Both searches give end when nothing is found, which the tests below rely on.
        const uint8_t* configAt = std::search(payload, end, config, config + 4);
        const uint8_t* vopAt = std::search(payload, end, vop, vop + 4);
        if (i == 0 && configAt != end) {
            hasConfig = true;
            // The configuration runs up to the VOP behind it or, without one, to the end of the
            // packet: at offset 0 with a VOP at 40 it is 40 bytes long.
            int length = static_cast<int>((vopAt > configAt ? vopAt : end) - configAt);
            // One that is too long isn't stored, but hasConfig stays set, so the older stored one
            // isn't put in front of it.
            if (length < RtpCodecInfo::parameterCapacity) {
                memcpy(info.parameters, configAt, static_cast<size_t>(length));
                info.parameterLength = length;
            }
        }
        if (codingType < 0 && end - vopAt > 4) {
            codingType = vopAt[4] >> 6;
        }
    }
    if (codingType < 0) {
        info.keyFrame = 0;
        return rtpFrameNone;
    }
    info.keyFrame = codingType == 0 ? 1 : 0;
    if (info.keyFrame != 0 && !hasConfig && info.parameterLength > 0) {
        memcpy(first->header, info.parameters, static_cast<size_t>(info.parameterLength));
        first->headerLength = info.parameterLength;
    }
    if ((info.width == 0 || info.height == 0) && info.parameterLength > 0) {
        int width = 0;
        int height = 0;
        int resolution = 0;
        char type = 0;
        if (mpeg4ParseConfig(info.parameters, info.parameterLength, width, height, resolution, type) == 0) {
            info.width = static_cast<uint16_t>(width);
            info.height = static_cast<uint16_t>(height);
        }
    }
    return rtpFrameReady;
}

// Strips the RTP JPEG headers and puts a full JFIF header in front of the first packet's scan
// data. That packet must have fragment offset 0, since only it tells the size and the tables.
int rtpAssembleJpeg(RtpPacketNode* first, int count, RtpCodecInfo& info)
{
    RtpPacketNode* node = first;
    RtpPacketNode* last = first;
    // last trails node by one step and so ends on the final packet, which gets the end marker if
    // needed.
    for (int i = 0; i < count; ++i, last = node, node = node->next) {
        const uint8_t* payload = node->payload;
        int length = node->payloadLength;
        // More than the 8 header bytes must be there, the picture must be a progressive one
        // (type-specific byte 0) and the low six bits of the type must be 0 or 1.
        if (length <= 8 || payload[0] != 0 || (payload[4] & 0x3F) > 1) {
            return rtpFrameDamaged;
        }
        int type = payload[4];
        // Types from 64 on carry a 4-byte restart header behind the main one.
        int headers = 8 + (type >= 64 ? 4 : 0);
        int offset = payload[1] << 16 | payload[2] << 8 | payload[3];
        int q = payload[5];
        uint8_t tables[128];
        int tableCount = 2;
        // From Q 128 on the tables travel in the packet itself, behind a 4-byte header, and only
        // at offset 0.
        if (offset == 0 && q >= 128) {
            if (headers + 4 > length || payload[headers] != 0) {
                return rtpFrameDamaged;
            }
            int tableLength = readBigEndian16(payload + headers + 2);
            // 8-bit tables only: one or two of 64 bytes.
            if (payload[headers + 1] != 0 || (tableLength != 64 && tableLength != 128)
                || headers + 4 + tableLength >= length) {
                return rtpFrameDamaged;
            }
            memcpy(tables, payload + headers + 4, static_cast<size_t>(tableLength));
            tableCount = tableLength / 64;
            headers += 4 + tableLength;
        } else if (offset == 0) {
            tablesOfQ(q, tables);
        }
        if (headers >= length) {
            return rtpFrameDamaged;
        }
        if (offset == 0 && i == 0) {
            // Sizes are sent in units of 8 pixels: 240 means 1920, and 255 reaches the limit of
            // 2040.
            int width = payload[6] * 8;
            int height = payload[7] * 8;
            // The size of frames above 2040 pixels: the SOF0 segment in the extension.
            if (width == 0 && height == 0) {
                // The SOF0 segment sits in the same buffer that buildJfifHeader fills, so the size
                // must be read before that call. Nine bytes are needed: marker 2, length 2,
                // precision 1, height 2, width 2.
                const uint8_t* sof = node->header + 4;
                if (node->headerLength < 4 + 9 || sof[0] != 0xFF || sof[1] != 0xC0) {
                    return rtpFrameDamaged;
                }
                height = readBigEndian16(sof + 5);
                width = readBigEndian16(sof + 7);
            }
            int restartInterval = type >= 64 ? readBigEndian16(payload + 8) : 0;
            node->headerLength
                = buildJfifHeader(node->header, type & 1, width, height, tables, tableCount, restartInterval);
            info.width = static_cast<uint16_t>(width);
            info.height = static_cast<uint16_t>(height);
        } else if (i == 0) {
            return rtpFrameDamaged;
        } else {
            // Empties the buffer so that extension bytes kept there don't end up inside the scan
            // data.
            node->headerLength = 0;
        }
        node->data = payload + headers;
        node->dataLength = length - headers;
    }
    // Some senders leave out the end marker. The scan data then moves to a fragment and the marker
    // takes its place as data, so that it comes out behind it.
    if (last->dataLength < 2 || memcmp(last->data + last->dataLength - 2, jpegEnd, 2) != 0) {
        last->addFragment(last->data, last->dataLength);
        last->data = jpegEnd;
        last->dataLength = 2;
    }
    info.keyFrame = 1;
    info.progressive = 1;
    return rtpFrameReady;
}

// Drops the 4-byte header that RFC 2250 puts in front of the audio in every packet and reads the
// stream's properties from the first MPEG audio header. info is left alone when the frame is
// damaged.
int rtpAssembleMpa(RtpPacketNode* first, int count, RtpMpaInfo& info)
{
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        if (node->payloadLength < 4) {
            return rtpFrameDamaged;
        }
        node->data = node->payload + 4;
        node->dataLength = node->payloadLength - 4;
    }
    const uint8_t* header = first->data;
    // The header must open with eleven set bits, the sync word.
    if (first->dataLength < 4 || header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) {
        return rtpFrameDamaged;
    }
    static const uint8_t rateCodes[3][3] = {
        { vxavRate44100, vxavRate48000, vxavRate32000 }, // MPEG-1
        { vxavRate22050, 0, vxavRate16000 }, // MPEG-2
        { vxavRate11025, 0, vxavRate8000 }, // MPEG-2.5
    };
    // Version bits 3 mean MPEG-1 and 2 MPEG-2; the rest use the MPEG-2.5 row. FF FB 90 gives
    // version 3, layer 4 - 1 = 3 and rate index 0, so 44100.
    int version = header[1] >> 3 & 3;
    int rateIndex = header[2] >> 2 & 3;
    int row = version == 3 ? 0 : version == 2 ? 1 : 2;
    info.layer = static_cast<uint8_t>(4 - (header[1] >> 1 & 3));
    // Index 3 is reserved and has no column in the table; it gives 0, as do the entries for which
    // there is no code.
    info.rateCode = rateIndex < 3 ? rateCodes[row][rateIndex] : 0;
    info.channels = (header[3] & 0x80) != 0 ? 1 : 2;
    return rtpFrameReady;
}

// Each packet holds a 16-bit count of header bits, the access unit headers padded to a whole byte,
// then the units. Every unit gets an ADTS header, and units, which may be null, receives its
// pieces. These point into the nodes, so they are usable only while the nodes keep their contents.
int rtpAssembleAac(RtpPacketNode* first, int count, const RtpAacFormat& format, std::vector<RtpAacUnit>* units)
{
    // One node's header buffer limits how many ADTS headers a packet may need; the size limit of
    // 8184 keeps unit plus header within the 13-bit ADTS length.
    enum { adtsLength = 7, maxUnits = RtpPacketNode::headerCapacity / adtsLength, maxUnitSize = 0x1FFF - adtsLength };
    if (!rtpAacFormatValid(format)) {
        return rtpFrameDamaged;
    }
    if (units != nullptr) {
        units->clear();
    }
    int rateIndex = sampleRateIndex(format.sampleRate);
    // Bytes still to come of an access unit fragmented over packets.
    int pending = 0;
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        const uint8_t* payload = node->payload;
        int length = node->payloadLength;
        if (length < 2) {
            return rtpFrameDamaged;
        }
        int headerBits = readBigEndian16(payload);
        // With 13 size bits and 3 index bits, 32 header bits mean two units; the headers take 4
        // bytes and the data starts at byte 6.
        int headerBytes = (headerBits + 7) / 8;
        const uint8_t* data = payload + 2 + headerBytes;
        int dataLength = length - 2 - headerBytes;
        // Checked before the bit reader starts: data left over proves that the headers lie within
        // the payload.
        if (headerBits == 0 || dataLength <= 0) {
            return rtpFrameDamaged;
        }
        // The header buffer holds the units' ADTS headers, which go out as fragments.
        node->headerLength = 0;
        CBitReader headers(payload + 2, static_cast<size_t>(headerBytes));
        auto field = [&headers](int bits) { return bits > 0 ? static_cast<int>(headers.readBits(bits)) : 0; };
        int index = 0;
        // The format check demands at least one size bit, so bits grows on each round and the loop
        // ends.
        for (int unit = 0, bits = 0; bits < headerBits; ++unit) {
            int indexBits = unit == 0 ? format.indexLength : format.indexDeltaLength;
            bits += format.sizeLength + indexBits;
            if (bits > headerBits || unit == maxUnits) {
                return rtpFrameDamaged;
            }
            int size = field(format.sizeLength);
            // Has to be read even where its value goes unused, or the next unit's size would be
            // taken from the wrong bits.
            int indexField = field(indexBits);
            // A fragment is the only unit of its packet.
            bool alone = unit == 0 && bits == headerBits;
            if (pending > 0) {
                // A later fragment of the unit: its bytes only.
                if (!alone || size < pending || dataLength > pending) {
                    return rtpFrameDamaged;
                }
                node->addFragment(data, dataLength);
                if (units != nullptr) {
                    // back() exists here, because pending becomes positive only after the unit was
                    // pushed.
                    units->back().pieces.push_back({ data, dataLength });
                }
                pending -= dataLength;
                break;
            }
            // A unit larger than the data at hand is accepted only when it is alone in its packet,
            // as the first of its fragments.
            if (size == 0 || size > maxUnitSize || (size > dataLength && !alone)) {
                return rtpFrameDamaged;
            }
            // The packet's time stamp is its first unit's; the deltas place the others.
            index = unit == 0 ? 0 : index + indexField + 1;
            uint8_t* adts = node->header + adtsLength * unit;
            // Given the full size, not the part at hand, so the ADTS length also covers the
            // fragments still to come.
            putAdtsHeader(adts, rateIndex, format.channels, size);
            node->addFragment(adts, adtsLength);
            int taken = std::min(size, dataLength);
            node->addFragment(data, taken);
            if (units != nullptr) {
                // The length is that of the finished unit; pieces from later packets are appended
                // until they add up to it.
                units->push_back({ index, adtsLength + size, { { adts, adtsLength }, { data, taken } } });
            }
            pending = size - taken;
            data += taken;
            dataLength -= taken;
        }
    }
    // Bytes still pending mean that the last fragments never came, so the unit would be shorter
    // than its ADTS header says.
    return pending == 0 ? rtpFrameReady : rtpFrameDamaged;
}

// Each field may have at most 16 bits. The size needs at least one, while either index may be
// absent, in which case it reads as 0.
bool rtpAacFormatValid(const RtpAacFormat& format)
{
    auto within = [](int bits, int least) { return bits >= least && bits <= 16; };
    return within(format.sizeLength, 1) && within(format.indexLength, 0) && within(format.indexDeltaLength, 0);
}

// The first payload starts with 8 bytes that aren't part of the frame, the first of them being the
// sub kind; later payloads are taken whole. subKind keeps its old value when the first payload is
// too short.
int rtpAssembleAssistFrame(RtpPacketNode* first, int count, uint8_t& subKind)
{
    if (first->payloadLength < 8) {
        return rtpFrameDamaged;
    }
    subKind = first->payload[0];
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        int skip = i == 0 ? 8 : 0;
        node->data = node->payload + skip;
        node->dataLength = node->payloadLength - skip;
    }
    return rtpFrameReady;
}

// Joins the payloads as they are, for formats that need no header work; empty ones pass, and no
// input is refused.
int rtpAssemblePlain(RtpPacketNode* first, int count)
{
    RtpPacketNode* node = first;
    for (int i = 0; i < count; ++i, node = node->next) {
        node->data = node->payload;
        node->dataLength = node->payloadLength;
    }
    return rtpFrameReady;
}

} // namespace StreamSvr
} // namespace Orvik
