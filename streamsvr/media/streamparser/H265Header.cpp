/*
 * Reads picture size, coding tree layout and slice type from H.265 NAL units with CBitReader. A
 * raw unit goes through h265RemoveEmulation first, and the copy is what the parsers take.
 * parseSpsStart serves both SPS functions; h265ParseSpsFull reads on to the coding block sizes and
 * derives the picture size in coding tree blocks. h265SliceType needs that summary and the one
 * from h265ParsePps, because both decide where slice_type lies.
 */
#include "streamsvr/media/streamparser/H265Header.h"

#include <cstdio>
#include <cstdlib>

#include "streamsvr/media/streamparser/BitReader.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const int nalHeaderBits = 16;
// Level 6.2 allows 35651584 luma samples a picture: no side exceeds 16888.
const uint32_t maxSide = 16888;

bool parseProfileTierLevel(CBitReader& reader, int maxSubLayersMinus1)
{
    // 88 bits of profile, 8 of level and 16 for the presence flags with their padding, asked for
    // even without sub-layers. Two sub-layers, for example, use 4 bits of flags and 12 of padding.
    if (reader.bitsLeft() < 88 + 24) {
        return false;
    }
    reader.skipBits(88);
    reader.skipBits(8); // general_level_idc
    bool profilePresent[6] = {};
    bool levelPresent[6] = {};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = reader.readBit() != 0;
        levelPresent[i] = reader.readBit() != 0;
    }
    if (maxSubLayersMinus1 > 0) {
        reader.skipBits(static_cast<size_t>(2 * (8 - maxSubLayersMinus1)));
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) {
            if (reader.bitsLeft() < 88) {
                printf("PTL information for sublayer %i too short\n", i);
                return false;
            }
            reader.skipBits(88);
        }
        if (levelPresent[i]) {
            if (reader.bitsLeft() < 8) {
                printf("PTL information for getting sublayer level is too short: %d\n", i);
                return false;
            }
            reader.skipBits(8);
        }
    }
    return true;
}

// The part both SPS forms read, up to the picture size.
bool parseSpsStart(CBitReader& reader, H265SpsSummary& sps)
{
    reader.skipBits(nalHeaderBits + 4);
    int maxSubLayersMinus1 = static_cast<int>(reader.readBits(3));
    // The limit of 6 is also the size of the presence arrays in parseProfileTierLevel.
    if (maxSubLayersMinus1 > 6) {
        printf("sps max_sub_layers_minus1(%d) out of range. \n", maxSubLayersMinus1);
        return false;
    }
    reader.skipBits(1);
    if (!parseProfileTierLevel(reader, maxSubLayersMinus1)) {
        printf("parse ptl failed for max_sub_layers_minus1(%d)\n", maxSubLayersMinus1);
        return false;
    }
    if (reader.readUe() > 31) {
        return false;
    }
    uint32_t chromaFormatIdc = reader.readUe();
    if (chromaFormatIdc > 3) {
        return false;
    }
    if (chromaFormatIdc == 3) {
        reader.skipBits(1);
    }
    uint32_t width = reader.readUe();
    uint32_t height = reader.readUe();
    if (width == 0 || height == 0 || width > maxSide || height > maxSide) {
        return false;
    }
    sps.maxSubLayers = maxSubLayersMinus1 + 1;
    sps.chromaFormatIdc = static_cast<int>(chromaFormatIdc);
    sps.width = static_cast<int>(width);
    sps.height = static_cast<int>(height);
    return true;
}

} // namespace

int h265RemoveEmulation(const uint8_t* nal, int size, uint8_t** out)
{
    if (nal == nullptr || size <= 0 || out == nullptr) {
        return -1;
    }
    uint8_t* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (copy == nullptr) {
        return -2;
    }
    int written = 0;
    int zeros = 0;
    for (int i = 0; i < size; ++i) {
        // Tested on the source, not the copy, so 00 00 03 01 becomes 00 00 01 without being taken
        // for a start code. A source that begins with a start code gives length 0 and still a
        // buffer to free.
        bool startCode = i + 2 < size && nal[i] == 0 && nal[i + 1] == 0 &&
                         (nal[i + 2] == 1 || (nal[i + 2] == 0 && i + 3 < size && nal[i + 3] == 1));
        if (startCode) {
            break;
        }
        if (zeros >= 2 && nal[i] == 3) {
            // Counting restarts, so a 03 right after a removed one is kept.
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        copy[written++] = nal[i];
    }
    *out = copy;
    return written;
}

// Stops at the picture size, so it can accept an SPS that h265ParseSpsFull refuses for a later
// field. width and height are untouched on failure.
int h265ParseSps(const uint8_t* nal, int length, int& width, int& height)
{
    if (nal == nullptr || length <= 0) {
        return -1;
    }
    CBitReader reader(nal, static_cast<size_t>(length));
    H265SpsSummary sps = {};
    if (!parseSpsStart(reader, sps)) {
        return -1;
    }
    width = sps.width;
    height = sps.height;
    return 0;
}

int h265ParseSpsFull(const uint8_t* nal, int length, H265SpsSummary& sps)
{
    if (nal == nullptr || length <= 0) {
        return -1;
    }
    CBitReader reader(nal, static_cast<size_t>(length));
    // Filled apart and copied out at the end, so a failed parse leaves the caller's summary as it
    // was.
    H265SpsSummary parsed = {};
    if (!parseSpsStart(reader, parsed)) {
        return -1;
    }
    // The four conformance window offsets are read only to get past them; width and height stay
    // the coded size.
    if (reader.readBit() != 0) {
        for (int i = 0; i < 4; ++i) {
            reader.readUe();
        }
    }
    uint32_t bitDepthLumaMinus8 = reader.readUe();
    if (bitDepthLumaMinus8 > 8) {
        return -1;
    }
    reader.readUe();
    uint32_t log2MaxPocLsbMinus4 = reader.readUe();
    if (log2MaxPocLsbMinus4 > 12) {
        return -1;
    }
    // With the flag set each sub-layer has its own three values, otherwise only the highest one
    // does: 3 sub-layers mean 3 rounds or 1.
    int first = reader.readBit() != 0 ? 0 : parsed.maxSubLayers - 1;
    for (int i = first; i < parsed.maxSubLayers; ++i) {
        reader.readUe();
        reader.readUe();
        reader.readUe();
    }
    // The coding tree block is 16, 32 or 64 samples, the smallest coding block 8 or more.
    uint32_t log2MinCbSize = reader.readUe() + 3;
    if (log2MinCbSize > 6) {
        printf("parse failed for log2_min_luma_coding_block_size(%u)\n", log2MinCbSize);
        return -1;
    }
    uint32_t log2DiffMaxMin = reader.readUe();
    // Both values are base-2 logarithms: 3 for a smallest block of 8 plus a difference of 3 gives
    // 6, a tree block of 64.
    if (log2MinCbSize + log2DiffMaxMin > 6 || log2MinCbSize + log2DiffMaxMin < 4) {
        printf("parse failed for log2_diff_max_min_coding_block_size(%u)\n", log2DiffMaxMin);
        return -1;
    }
    parsed.bitDepthLuma = static_cast<int>(bitDepthLumaMinus8 + 8);
    parsed.log2MaxPocLsb = static_cast<int>(log2MaxPocLsbMinus4 + 4);
    parsed.log2MinCbSize = static_cast<int>(log2MinCbSize);
    parsed.log2DiffMaxMinCbSize = static_cast<int>(log2DiffMaxMin);
    parsed.ctbLog2Size = static_cast<int>(log2MinCbSize + log2DiffMaxMin);
    int ctbSize = 1 << parsed.ctbLog2Size;
    // Rounded up, as a partial block at the edge counts: 1920x1080 with blocks of 64 gives 30 by
    // 17.
    parsed.widthInCtbs = (parsed.width + ctbSize - 1) / ctbSize;
    parsed.heightInCtbs = (parsed.height + ctbSize - 1) / ctbSize;
    sps = parsed;
    return 0;
}

int h265ParsePps(const uint8_t* nal, int length, H265PpsSummary& pps)
{
    if (nal == nullptr || length <= 0) {
        return -1;
    }
    CBitReader reader(nal, static_cast<size_t>(length));
    reader.skipBits(nalHeaderBits);
    if (reader.readUe() > 63 || reader.readUe() > 15) {
        return -1;
    }
    pps.dependentSliceSegmentsEnabled = static_cast<int>(reader.readBit());
    reader.skipBits(1);
    pps.numExtraSliceHeaderBits = static_cast<int>(reader.readBits(3));
    return 0;
}

int h265SliceType(const uint8_t* nal, int length, const H265PpsSummary& pps, const H265SpsSummary& sps, int nalType)
{
    if (nal == nullptr || length <= 0 || !((nalType >= 0 && nalType <= 12) || (nalType >= 19 && nalType <= 21))) {
        return 0;
    }
    CBitReader reader(nal, static_cast<size_t>(length));
    reader.skipBits(nalHeaderBits);
    bool firstSliceInPic = reader.readBit() != 0;
    // After the check above this means types 19 to 21, which carry no_output_of_prior_pics_flag
    // ahead of the PPS id.
    if (nalType >= 16 && nalType <= 23) {
        reader.skipBits(1);
    }
    if (reader.readUe() > 63) {
        return 0;
    }
    if (!firstSliceInPic) {
        bool dependent = pps.dependentSliceSegmentsEnabled != 0 && reader.readBit() != 0;
        int picSizeInCtbs = sps.widthInCtbs * sps.heightInCtbs;
        if (picSizeInCtbs <= 0 || sps.widthInCtbs > static_cast<int>(maxSide) || sps.heightInCtbs > static_cast<int>(maxSide)) {
            return 0;
        }
        // The segment address has as many bits as the block count needs: 30 x 17 = 510 blocks take
        // 9. An address at or beyond the count is refused.
        int bits = 0;
        while ((1 << bits) < picSizeInCtbs) {
            ++bits;
        }
        if (bits > 0 && reader.readBits(bits) >= static_cast<uint32_t>(picSizeInCtbs)) {
            return 0;
        }
        // A dependent segment takes its slice type from the preceding one and carries none itself.
        if (dependent) {
            return 0;
        }
    }
    // Checked before the cast, where a negative value would become a huge bit count.
    if (pps.numExtraSliceHeaderBits < 0 || pps.numExtraSliceHeaderBits > 7) {
        return 0;
    }
    reader.skipBits(static_cast<size_t>(pps.numExtraSliceHeaderBits));
    switch (reader.readUe()) {
    case 2:
        return 1;
    case 1:
        return 2;
    case 0:
        return 3;
    default:
        return 0;
    }
}

} // namespace StreamSvr
} // namespace Orvik
