/*
 * Walks the Exp-Golomb and fixed-length fields of an H.264 NAL unit with CBitReader in bitstream
 * order, since the place of a field depends on those before it. h264ParseSps yields the picture
 * size and the bit width of frame_num; h264FieldPicFlag needs that width, so the SPS has to be
 * parsed first. Out-of-range fields end the SPS parse with -1, while the slice functions fall back
 * to 0.
 */
#include "streamsvr/media/streamparser/H264Header.h"

#include <cstdio>

#include "streamsvr/media/streamparser/BitReader.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Level 6.2 allows 139264 macroblocks a frame: no side exceeds 1055 of them.
const uint32_t maxSideInMbs = 1055;

// The values are not kept but must be decoded, because a scale of 0 ends the list early: a first
// delta of -8 gives (8 - 8 + 256) % 256 = 0 and nothing more is read.
bool skipScalingList(CBitReader& reader, int size)
{
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size && nextScale != 0; ++j) {
        int32_t delta = reader.readSe();
        if (delta < -128 || delta > 127) {
            printf("h264 sps: delta_scale %d out of range\n", delta);
            return false;
        }
        nextScale = (lastScale + delta + 256) % 256;
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
    return true;
}

} // namespace

int h264ParseSps(const uint8_t* nal, int length, int& width, int& height, int& frameMbsOnly)
{
    if (nal == nullptr || length < 2) {
        return -1;
    }
    CBitReader reader(nal + 1, static_cast<size_t>(length - 1));
    uint32_t profileIdc = reader.readBits(8);
    reader.skipBits(16);
    if (reader.readUe() > 31) {
        return -1;
    }
    // Baseline (66) and Main (77) have none of these fields and go straight on to
    // log2_max_frame_num.
    if (profileIdc >= 100 || profileIdc == 83) {
        uint32_t chromaFormatIdc = reader.readUe();
        if (chromaFormatIdc > 3) {
            return -1;
        }
        if (chromaFormatIdc == 3) {
            reader.skipBits(1);
        }
        if (reader.readUe() > 6 || reader.readUe() > 6) {
            return -1;
        }
        reader.skipBits(1);
        if (reader.readBit() != 0) {
            int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (reader.readBit() != 0 && !skipScalingList(reader, i < 6 ? 16 : 64)) {
                    return -1;
                }
            }
        }
    }
    uint32_t log2MaxFrameNumMinus4 = reader.readUe();
    if (log2MaxFrameNumMinus4 > 12) {
        return -1;
    }
    uint32_t picOrderCntType = reader.readUe();
    if (picOrderCntType == 0) {
        if (reader.readUe() > 12) {
            return -1;
        }
    } else if (picOrderCntType == 1) {
        reader.skipBits(1);
        reader.readSe();
        reader.readSe();
        uint32_t cycle = reader.readUe();
        if (cycle > 255) {
            printf("h264 sps: num_ref_frames_in_pic_order_cnt_cycle %u out of range\n", cycle);
            return -1;
        }
        for (uint32_t i = 0; i < cycle; ++i) {
            reader.readSe();
        }
    } else if (picOrderCntType > 2) {
        return -1;
    }
    if (reader.readUe() > 16) {
        return -1;
    }
    reader.skipBits(1);
    uint32_t widthInMbs = reader.readUe();
    uint32_t heightInMapUnits = reader.readUe();
    if (widthInMbs >= maxSideInMbs || heightInMapUnits >= maxSideInMbs) {
        printf("h264 sps: picture size %u x %u map units out of range\n", widthInMbs + 1, heightInMapUnits + 1);
        return -1;
    }
    int w = static_cast<int>(widthInMbs + 1) * 16;
    int h = static_cast<int>(heightInMapUnits + 1) * 16;
    int mbsOnly = static_cast<int>(reader.readBit());
    if (mbsOnly == 0) {
        reader.skipBits(1);
    }
    reader.skipBits(1);
    // For 1920x1080 progressive, 68 macroblock rows make 1088 and a bottom crop of 4 takes off 8.
    // Interlaced, 34 map units make 544, a crop of 2 leaves 540, and the doubling below gives
    // 1080.
    if (reader.readBit() != 0) {
        uint32_t crop[4];
        for (uint32_t& offset : crop) {
            offset = reader.readUe();
            if (offset > maxSideInMbs * 16) {
                return -1;
            }
        }
        w -= 2 * static_cast<int>(crop[0] + crop[1]);
        h -= 2 * static_cast<int>(crop[2] + crop[3]);
        if (w <= 0 || h <= 0) {
            return -1;
        }
    }
    // Written only here, so a failed parse leaves the caller's values alone.
    width = w;
    height = mbsOnly == 0 ? h * 2 : h;
    frameMbsOnly = mbsOnly;
    return static_cast<int>(log2MaxFrameNumMinus4 + 4);
}

int h264SliceType(const uint8_t* nal, int length)
{
    if (nal == nullptr || length < 2) {
        return 0;
    }
    CBitReader reader(nal + 1, static_cast<size_t>(length - 1));
    reader.readUe();
    uint32_t sliceType = reader.readUe();
    // Types 5 to 9 are passed on as they are; 0 is also the value of a P slice, so it does not
    // prove a failure.
    return sliceType <= 9 ? static_cast<int>(sliceType) : 0;
}

int h264FieldPicFlag(const uint8_t* nal, int length, int log2MaxFrameNum)
{
    if (nal == nullptr || length < 2 || log2MaxFrameNum < 4 || log2MaxFrameNum > 16) {
        return 0;
    }
    CBitReader reader(nal + 1, static_cast<size_t>(length - 1));
    // first_mb_in_slice, slice_type and the PPS id come before frame_num. The bit after frame_num
    // is field_pic_flag only if frame_mbs_only_flag was 0, which the caller has to check.
    reader.readUe();
    reader.readUe();
    reader.readUe();
    reader.skipBits(static_cast<size_t>(log2MaxFrameNum));
    return static_cast<int>(reader.readBit());
}

} // namespace StreamSvr
} // namespace Orvik
