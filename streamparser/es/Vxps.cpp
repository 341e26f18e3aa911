/*
 * Parses H.265 headers from a byte stream with start codes. VXPS_parse walks the buffer:
 * VXPS_getNalu copies one unit into the context's work buffer, and VXPS_parseNalu strips the
 * emulation prevention bytes, sets up the bit reader and hands the payload to the parser for the
 * unit type. Parameter sets are stored in the context by id, and a slice header reaches them
 * through its PPS id, then the SPS and VPS ids, so the sets must come first. The context and its
 * work buffer share one memory block, and slice state persists between units.
 */
#include "streamparser/es/Vxps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvik {
namespace StreamParser {

namespace {

// Bytes of the single block that holds the context and, behind it, the NAL work buffer.
// VXPS_attachBuffer derives the buffer's capacity from it.
enum { memSize = 25998736 };

// The 16 covers the gap that aligning the work buffer can add. The build fails if the context
// grows to about half the block.
static_assert(sizeof(VXPS_CONTEXT) + 16 < memSize / 2, "the work buffer takes most of the block");

// ---- bit reader; reads past the payload answer 0 and mark it overrun ----

void initReader(VXPS_BITREADER* reader, const uint8_t* base, int32_t length)
{
    reader->base = base;
    reader->index = 0;
    reader->bits_left = 0;
    reader->cached = 0;
    reader->total_bits = 0;
    reader->length = length > 0 ? length : 0;
    reader->overrun = 0;
}

} // namespace

// Collects n bits, highest first, taking as many as it can from the cached byte in each round.
// Reading 12 bits with 3 left in the cache takes 3, then 8, then 1. A count outside 1 to 32
// consumes nothing and yields 0, which also covers a field width of 0, such as log2_max_poc_lsb in
// an SPS slot that was not filled.
uint32_t VXPS_readBits(VXPS_BITREADER* reader, int n)
{
    if (n < 1 || n > 32) {
        return 0;
    }
    uint64_t value = 0;
    int wanted = n;
    while (wanted > 0) {
        if (reader->bits_left == 0) {
            if (reader->index >= reader->length) {
                // Past the end, the bits still wanted count as zeros at the low end. The flag
                // stays set, so a parser can test it once after many reads.
                reader->overrun = 1;
                reader->total_bits += wanted;
                return static_cast<uint32_t>(value << wanted);
            }
            reader->cached = reader->base[reader->index++];
            reader->bits_left = 8;
        }
        int take = wanted < reader->bits_left ? wanted : reader->bits_left;
        uint32_t bits = (reader->cached >> (reader->bits_left - take)) & ((1u << take) - 1);
        value = value << take | bits;
        reader->bits_left -= take;
        wanted -= take;
    }
    reader->total_bits += n;
    return static_cast<uint32_t>(value);
}

// Over 31 leading zeros, or past the end: 0xFFFFFFFF, reader overrun.
uint32_t VXPS_readUE(VXPS_BITREADER* reader)
{
    int zeros = 0;
    while (VXPS_readBits(reader, 1) == 0) {
        // Zeros read past the end look like leading zeros, so the flag has to be tested inside the
        // loop. The longest accepted code has 31 zeros and reaches 4294967294, which keeps
        // 0xFFFFFFFF free as the failure value.
        if (reader->overrun || zeros == 31) {
            reader->overrun = 1;
            return 0xFFFFFFFF;
        }
        ++zeros;
    }
    if (zeros == 0) {
        return 0;
    }
    // Two zeros, a 1 and then the bits 10 give 3 + 2 = 5.
    uint32_t value = (1u << zeros) - 1 + VXPS_readBits(reader, zeros);
    return reader->overrun ? 0xFFFFFFFF : value;
}

// Maps the unsigned code to a signed one: 1, 2, 3, 4 become 1, -1, 2, -2. The failure value
// 0xFFFFFFFF turns into 2147483648, which wraps to the lowest int32_t on common platforms, so a
// range check after the call rejects it.
int32_t VXPS_readSE(VXPS_BITREADER* reader)
{
    int64_t code = VXPS_readUE(reader);
    return static_cast<int32_t>(code % 2 == 1 ? (code + 1) / 2 : -(code / 2));
}

// Consumes the marker bit and the rest of its byte. A reader already on a byte boundary moves on
// by a whole byte, because the alignment bits are present even then.
void VXPS_byteAlign(VXPS_BITREADER* reader)
{
    VXPS_readBits(reader, 1);
    if (reader->bits_left > 0) {
        VXPS_readBits(reader, reader->bits_left);
    }
}

namespace {

// Skips n bits without reading them one by one.
void skipBits(VXPS_BITREADER* reader, int64_t n)
{
    // First uses up the cached byte, so that index can then move by whole bytes. With 4 bits
    // cached, skipping 44 reads 4 bits and jumps 5 bytes.
    while (n > 0 && reader->bits_left > 0) {
        VXPS_readBits(reader, 1);
        --n;
    }
    int64_t bytes = n / 8;
    // Compared in 64 bits, because n may be a product of values from the stream. Parking index at
    // the end makes later reads run out as well.
    if (bytes > int64_t(reader->length) - reader->index) {
        reader->overrun = 1;
        reader->index = reader->length;
        return;
    }
    reader->index += static_cast<int32_t>(bytes);
    reader->total_bits += bytes * 8;
    if (n % 8 != 0) {
        VXPS_readBits(reader, static_cast<int>(n % 8));
    }
}

// Smallest number of bits that can tell value entries apart: 5 and 8 both give 3. For 0 and 1 the
// answer is 0, in which case the callers read no index.
int ceilLog2(uint64_t value)
{
    int bits = 0;
    while ((uint64_t(1) << bits) < value) {
        ++bits;
    }
    return bits;
}

// 7.4.5 defaults for 8x8 and larger lists, in coded order.
const uint8_t defaultIntra[64] = { 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17,
    18, 21, 19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29, 31, 35, 35, 31,
    29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115 };
const uint8_t defaultInter[64] = { 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18,
    18, 20, 20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28, 28, 28, 28, 28,
    28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91 };

void setDefaultList(VXPS_SCALING_LIST* scaling, int sizeId, int matrixId)
{
    // 4x4 lists are a flat 16. For larger sizes, matrices 0 to 2 belong to intra blocks and 3 to 5
    // to inter blocks.
    if (sizeId == 0) {
        memset(scaling->list[0][matrixId], 16, 16);
    } else {
        memcpy(scaling->list[sizeId][matrixId], matrixId < 3 ? defaultIntra : defaultInter, 64);
    }
    scaling->dc[sizeId][matrixId] = 16;
}

// Fills all 24 lists, including the matrices of the largest size that VXPS_parseScalingListData
// steps over, so none of them is left undefined.
void setDefaultScaling(VXPS_SCALING_LIST* scaling)
{
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; ++matrixId) {
            setDefaultList(scaling, sizeId, matrixId);
        }
    }
}

} // namespace

// Starts from the defaults and overwrites what the stream codes. A list is either predicted, from
// the defaults or from an earlier list of the same size, or coded as differences from one entry to
// the next. On an error, the lists changed so far stay changed.
int VXPS_parseScalingListData(VXPS_BITREADER* reader, VXPS_SCALING_LIST* scaling, int errorCode)
{
    setDefaultScaling(scaling);
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // For the largest size just matrices 0 and 3 are coded, so a reference distance counts in
        // steps of 3 there.
        int step = sizeId == 3 ? 3 : 1;
        for (int matrixId = 0; matrixId < 6; matrixId += step) {
            if (VXPS_readBits(reader, 1) == 0) {
                uint32_t delta = VXPS_readUE(reader);
                // The 64-bit product keeps a failed read of 0xFFFFFFFF from wrapping past the
                // test. For matrix 4 with step 1, a delta up to 4 is valid; 5 would point before
                // matrix 0.
                if (delta * uint64_t(step) > uint64_t(matrixId)) {
                    return errorCode;
                }
                // A delta of 0 means the default list, which is already in place.
                if (delta != 0) {
                    int ref = matrixId - static_cast<int>(delta) * step;
                    memcpy(scaling->list[sizeId][matrixId], scaling->list[sizeId][ref], 64);
                    scaling->dc[sizeId][matrixId] = scaling->dc[sizeId][ref];
                }
                continue;
            }
            // Lists without a DC value start their prediction at 8. From sizeId 2 on, the coded DC
            // value is also the starting point.
            int next = 8;
            int count = sizeId == 0 ? 16 : 64;
            if (sizeId > 1) {
                next = VXPS_readSE(reader) + 8;
                if (next < 1 || next > 255) {
                    return errorCode;
                }
                scaling->dc[sizeId][matrixId] = static_cast<uint8_t>(next);
            }
            for (int i = 0; i < count; ++i) {
                int32_t delta = VXPS_readSE(reader);
                if (delta < -128 || delta > 127) {
                    return errorCode;
                }
                // Wraps within a byte; adding 256 keeps the left side of % positive. From 8, a
                // delta of -10 gives 254.
                next = (next + delta + 256) % 256;
                scaling->list[sizeId][matrixId][i] = static_cast<uint8_t>(next);
            }
        }
    }
    return reader->overrun ? errorCode : VXPS_OK;
}

// With a profile space of 0 this consumes a fixed 88 bits, 44 in fields and 44 skipped, which the
// level and flags behind it rely on.
int VXPS_parseProfileTier(VXPS_BITREADER* reader, VXPS_PROFILE_TIER* tier)
{
    tier->profile_space = static_cast<uint8_t>(VXPS_readBits(reader, 2));
    if (tier->profile_space != 0) {
        return VXPS_ERR_PROFILE_SPACE;
    }
    tier->tier_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    tier->profile_idc = static_cast<uint8_t>(VXPS_readBits(reader, 5));
    tier->compatibility_flags = VXPS_readBits(reader, 32);
    tier->progressive_source_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    tier->interlaced_source_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    tier->non_packed_constraint_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    tier->frame_only_constraint_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    skipBits(reader, 44);
    return VXPS_OK;
}

// Reads the general profile and level, then those of the sub-layers whose flags announce them.
// maxSubLayersMinus1 must be below 7; VXPS_parseVps and VXPS_parseSps turn 7 away before they
// call.
void VXPS_parseProfileTierLevel(VXPS_BITREADER* reader, VXPS_PTL* ptl, int maxSubLayersMinus1)
{
    if (VXPS_parseProfileTier(reader, &ptl->general) != VXPS_OK) {
        printf("VXPS_parseProfileTier error!\n");
    }
    ptl->general_level_idc = static_cast<uint8_t>(VXPS_readBits(reader, 8));
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        ptl->sub_layer_profile_present[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        ptl->sub_layer_level_present[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    }
    // Flags and padding together fill 16 bits: with maxSubLayersMinus1 at 2, two pairs of flags
    // are followed by six pairs of padding. With 0 there are neither flags nor padding.
    if (maxSubLayersMinus1 > 0) {
        for (int i = maxSubLayersMinus1; i < 8; ++i) {
            VXPS_readBits(reader, 2);
        }
    }
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (ptl->sub_layer_profile_present[i] != 0 && VXPS_parseProfileTier(reader, &ptl->sub_layer[i]) != VXPS_OK) {
            printf("VXPS_parseProfileTier error!\n");
        }
        if (ptl->sub_layer_level_present[i] != 0) {
            ptl->sub_layer_level_idc[i] = static_cast<uint8_t>(VXPS_readBits(reader, 8));
        }
    }
}

namespace {

// Moves the reader over the buffer entries of one sub-layer without keeping them. The overrun test
// inside the loop ends it early on a short payload.
int parseSubLayerHrd(VXPS_BITREADER* reader, uint32_t cpbCount, int subPic)
{
    for (uint32_t i = 0; i < cpbCount; ++i) {
        VXPS_readUE(reader);
        VXPS_readUE(reader);
        if (subPic != 0) {
            VXPS_readUE(reader);
            VXPS_readUE(reader);
        }
        VXPS_readBits(reader, 1);
        if (reader->overrun) {
            return -1;
        }
    }
    return 0;
}

} // namespace

// Besides filling hrd, this has to consume exactly the coded bits, or the fields behind it in the
// VPS or VUI would be misread. hrd is cleared first, so without the common part both present flags
// are 0 and no buffer entries are read.
int VXPS_parseHrdParameters(VXPS_BITREADER* reader, VXPS_HRD* hrd, int commonInfPresent, int maxSubLayersMinus1)
{
    memset(hrd, 0, sizeof(*hrd));
    if (commonInfPresent != 0) {
        hrd->nal_hrd_present = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        hrd->vcl_hrd_present = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (hrd->nal_hrd_present != 0 || hrd->vcl_hrd_present != 0) {
            hrd->sub_pic_hrd_params_present = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            if (hrd->sub_pic_hrd_params_present != 0) {
                // Four sub-picture fields, 19 bits in all, dropped in one read.
                VXPS_readBits(reader, 8 + 5 + 1 + 5);
            }
            hrd->bit_rate_scale = static_cast<uint8_t>(VXPS_readBits(reader, 4));
            hrd->cpb_size_scale = static_cast<uint8_t>(VXPS_readBits(reader, 4));
            if (hrd->sub_pic_hrd_params_present != 0) {
                VXPS_readBits(reader, 4);
            }
            VXPS_readBits(reader, 15);
        }
    }
    for (int i = 0; i <= maxSubLayersMinus1; ++i) {
        uint32_t fixedGeneral = VXPS_readBits(reader, 1);
        // A rate that is fixed in general is also fixed within the sequence, so the second flag is
        // coded just when the first is 0.
        hrd->fixed_pic_rate_within_cvs[i] = 1;
        if (fixedGeneral == 0) {
            hrd->fixed_pic_rate_within_cvs[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        if (hrd->fixed_pic_rate_within_cvs[i] != 0) {
            hrd->elemental_duration_in_tc_minus1[i] = VXPS_readUE(reader);
        } else {
            hrd->low_delay_hrd[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        // With a fixed rate, low_delay_hrd is still 0 from the memset and the count is read. When
        // it is 1, the count stays 0, meaning one entry.
        if (hrd->low_delay_hrd[i] == 0) {
            hrd->cpb_cnt_minus1[i] = VXPS_readUE(reader);
            // Bounds the loop in parseSubLayerHrd and catches 0xFFFFFFFF before the + 1 below
            // would wrap to 0.
            if (hrd->cpb_cnt_minus1[i] >= VXPS_MAX_CPB) {
                return -1;
            }
        }
        for (int kind = 0; kind < 2; ++kind) {
            uint8_t present = kind == 0 ? hrd->nal_hrd_present : hrd->vcl_hrd_present;
            if (present != 0
                && parseSubLayerHrd(reader, hrd->cpb_cnt_minus1[i] + 1, hrd->sub_pic_hrd_params_present) != 0) {
                return -1;
            }
        }
        if (reader->overrun) {
            return -1;
        }
    }
    return 0;
}

// Walks the VUI without reporting a value from it; even the timing fields are read and dropped.
// What matters to the SPS parser is that the reader ends up on the bit after the VUI, and that -1
// comes back for a broken or cut one.
int VXPS_parseVui(VXPS_BITREADER* reader, int maxSubLayersMinus1)
{
    // Aspect ratio code 255 announces an explicit width and height of 16 bits each. The && makes
    // sure the 8-bit code is read only when its flag is set.
    if (VXPS_readBits(reader, 1) != 0 && VXPS_readBits(reader, 8) == 255) {
        VXPS_readBits(reader, 32);
    }
    if (VXPS_readBits(reader, 1) != 0) {
        VXPS_readBits(reader, 1);
    }
    if (VXPS_readBits(reader, 1) != 0) {
        VXPS_readBits(reader, 4);
        if (VXPS_readBits(reader, 1) != 0) {
            VXPS_readBits(reader, 24);
        }
    }
    if (VXPS_readBits(reader, 1) != 0) {
        VXPS_readUE(reader);
        VXPS_readUE(reader);
    }
    VXPS_readBits(reader, 3);
    if (VXPS_readBits(reader, 1) != 0) {
        for (int i = 0; i < 4; ++i) {
            VXPS_readUE(reader);
        }
    }
    if (VXPS_readBits(reader, 1) != 0) {
        VXPS_readBits(reader, 32);
        VXPS_readBits(reader, 32);
        if (VXPS_readBits(reader, 1) != 0) {
            VXPS_readUE(reader);
        }
        if (VXPS_readBits(reader, 1) != 0) {
            // The result goes into a local and is dropped; parsing it is the way to find the
            // fields that follow, as its length varies.
            VXPS_HRD hrd;
            if (VXPS_parseHrdParameters(reader, &hrd, 1, maxSubLayersMinus1) != 0) {
                return -1;
            }
        }
    }
    if (VXPS_readBits(reader, 1) != 0) {
        VXPS_readBits(reader, 3);
        for (int i = 0; i < 5; ++i) {
            VXPS_readUE(reader);
        }
    }
    return reader->overrun ? -1 : 0;
}

// Parses one short-term reference picture set, coded directly or predicted from an earlier set. An
// index equal to count marks the extra set of a slice header, while the SPS passes indexes below
// count. rps may be an element of sets, since prediction reads lower indexes only. On success and
// on failure alike, the two counts together stay within VXPS_MAX_RPS_PICS.
int VXPS_parseShortTermRefPicSet(VXPS_BITREADER* reader, const VXPS_ST_RPS* sets, uint32_t index, uint32_t count,
    VXPS_ST_RPS* rps)
{
    memset(rps, 0, sizeof(*rps));
    uint32_t predict = index != 0 ? VXPS_readBits(reader, 1) : 0;
    if (predict != 0) {
        // Within the SPS the reference is the set just before this one; a slice header may reach
        // further back. The check keeps the subscript computed below from dropping under 0.
        uint32_t deltaIdxMinus1 = index == count ? VXPS_readUE(reader) : 0;
        if (deltaIdxMinus1 >= index) {
            return -1;
        }
        uint32_t sign = VXPS_readBits(reader, 1);
        uint32_t absMinus1 = VXPS_readUE(reader);
        if (absMinus1 > 0x7FFF) {
            return -1;
        }
        const VXPS_ST_RPS& ref = sets[index - (deltaIdxMinus1 + 1)];
        // Shift between the two sets, from -32768 to 32768 and not 0, since the magnitude is coded
        // minus 1.
        int32_t deltaRps = (1 - 2 * static_cast<int32_t>(sign)) * static_cast<int32_t>(absMinus1 + 1);
        int32_t numDelta = ref.num_negative + ref.num_positive;
        // One entry for each picture of the reference set and a last one, at numDelta, for the
        // picture that set belongs to. Entry j is for the negative side, num_negative + j for the
        // positive side. The arrays are large enough because a stored set holds at most
        // VXPS_MAX_RPS_PICS pictures.
        uint8_t used[VXPS_MAX_RPS_PICS + 1];
        uint8_t useDelta[VXPS_MAX_RPS_PICS + 1];
        for (int32_t j = 0; j <= numDelta; ++j) {
            used[j] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            // A picture in use is kept without a further bit. An unused one has a second bit that
            // decides whether it stays in the set.
            useDelta[j] = used[j] != 0 ? 1 : static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        // Ascending distance: the nearest picture first on either side.
        int32_t i = 0;
        // Goes on counting when the array is full but stops writing, so the check at the end of
        // the function can notice an oversized set.
        auto addNegative = [&](int32_t poc, uint8_t isUsed) {
            if (i < VXPS_MAX_RPS_PICS) {
                rps->delta_poc_s0[i] = poc;
                rps->used_s0[i] = isUsed;
            }
            ++i;
        };
        // The farthest positive picture comes first, because it lands closest to 0 once a negative
        // shift has moved it across. With negatives -1 and -3, a positive 2 and a shift of -3, all
        // kept, the result is -1, -3, -4, -6.
        for (int32_t j = ref.num_positive - 1; j >= 0; --j) {
            int32_t poc = ref.delta_poc_s1[j] + deltaRps;
            if (poc < 0 && useDelta[ref.num_negative + j] != 0) {
                addNegative(poc, used[ref.num_negative + j]);
            }
        }
        if (deltaRps < 0 && useDelta[numDelta] != 0) {
            addNegative(deltaRps, used[numDelta]);
        }
        for (int32_t j = 0; j < ref.num_negative; ++j) {
            int32_t poc = ref.delta_poc_s0[j] + deltaRps;
            if (poc < 0 && useDelta[j] != 0) {
                addNegative(poc, used[j]);
            }
        }
        rps->num_negative = i;
        i = 0;
        auto addPositive = [&](int32_t poc, uint8_t isUsed) {
            if (i < VXPS_MAX_RPS_PICS) {
                rps->delta_poc_s1[i] = poc;
                rps->used_s1[i] = isUsed;
            }
            ++i;
        };
        // Mirror image for the positive side: the same reference set with a shift of 4 gives 1, 3,
        // 4, 6.
        for (int32_t j = ref.num_negative - 1; j >= 0; --j) {
            int32_t poc = ref.delta_poc_s0[j] + deltaRps;
            if (poc > 0 && useDelta[j] != 0) {
                addPositive(poc, used[j]);
            }
        }
        if (deltaRps > 0 && useDelta[numDelta] != 0) {
            addPositive(deltaRps, used[numDelta]);
        }
        for (int32_t j = 0; j < ref.num_positive; ++j) {
            int32_t poc = ref.delta_poc_s1[j] + deltaRps;
            if (poc > 0 && useDelta[ref.num_negative + j] != 0) {
                addPositive(poc, used[ref.num_negative + j]);
            }
        }
        rps->num_positive = i;
    } else {
        uint32_t negative = VXPS_readUE(reader);
        uint32_t positive = VXPS_readUE(reader);
        // The counts are checked one by one first, so their sum cannot wrap.
        if (negative > VXPS_MAX_RPS_PICS || positive > VXPS_MAX_RPS_PICS || negative + positive > VXPS_MAX_RPS_PICS) {
            return -1;
        }
        rps->num_negative = static_cast<int32_t>(negative);
        rps->num_positive = static_cast<int32_t>(positive);
        int32_t poc = 0;
        for (uint32_t i = 0; i < negative; ++i) {
            // Distances are coded minus 1 and relative to the previous picture: codes 0 and 2 give
            // -1 and -4. The mask limits one step to 65536, so a wild code cannot throw poc across
            // the int32_t range.
            poc -= static_cast<int32_t>((VXPS_readUE(reader) & 0xFFFF) + 1);
            rps->delta_poc_s0[i] = poc;
            rps->used_s0[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        poc = 0;
        for (uint32_t i = 0; i < positive; ++i) {
            poc += static_cast<int32_t>((VXPS_readUE(reader) & 0xFFFF) + 1);
            rps->delta_poc_s1[i] = poc;
            rps->used_s1[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
    }
    // Only the prediction branch can get here with too many pictures. The counts are cut back
    // before the failure is reported, because the set may remain in a stored SPS, where the counts
    // later serve as loop bounds.
    if (rps->num_negative + rps->num_positive > VXPS_MAX_RPS_PICS) {
        rps->num_negative = rps->num_negative > VXPS_MAX_RPS_PICS ? VXPS_MAX_RPS_PICS : rps->num_negative;
        rps->num_positive = VXPS_MAX_RPS_PICS - rps->num_negative;
        return -1;
    }
    return reader->overrun ? -1 : 0;
}

namespace {

// Copies a parsed set into its slot and makes it active.
template <class Record>
void storeRecord(Record* slot, const Record& parsed, Record** active)
{
    *slot = parsed;
    // Set after a failed parse as well, since the parsers below store what they have once the id
    // is known. It says that the id was seen, not that the set is complete.
    slot->present = 1;
    *active = slot;
}

} // namespace

// Builds the set in the context's scratch area and copies it to its slot in one go. A break leaves
// result at VXPS_ERR_VPS, yet the part parsed so far is still stored and made active.
int VXPS_parseVps(VXPS_CONTEXT* context)
{
    VXPS_BITREADER* reader = &context->reader;
    VXPS_VPS& vps = context->scratch.vps;
    memset(&vps, 0, sizeof(vps));
    int result = VXPS_ERR_VPS;
    vps.id = static_cast<uint8_t>(VXPS_readBits(reader, 4));
    uint32_t maxSubLayersMinus1 = 0;
    do {
        // Two bits that must both be 1, then a layer count minus 1 that must be 0, so a VPS that
        // declares several layers is refused.
        if (VXPS_readBits(reader, 2) != 3 || VXPS_readBits(reader, 6) != 0) {
            break;
        }
        maxSubLayersMinus1 = VXPS_readBits(reader, 3);
        vps.max_sub_layers = static_cast<uint8_t>(maxSubLayersMinus1 + 1);
        vps.temporal_id_nesting = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        // At most seven sub-layers are accepted, and a lone one has to be flagged as nested.
        if (maxSubLayersMinus1 == 7 || (maxSubLayersMinus1 == 0 && vps.temporal_id_nesting == 0)) {
            break;
        }
        if (VXPS_readBits(reader, 16) != 0xFFFF) {
            break;
        }
        VXPS_parseProfileTierLevel(reader, &vps.ptl, static_cast<int>(maxSubLayersMinus1));
        uint32_t orderingPresent = VXPS_readBits(reader, 1);
        // With orderingPresent at 0 just the highest sub-layer is coded. The loop then runs once,
        // and the values are copied down to the lower sub-layers afterwards.
        for (uint32_t i = orderingPresent != 0 ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
            vps.ordering.max_dec_pic_buffering_minus1[i] = VXPS_readUE(reader);
            vps.ordering.max_num_reorder_pics[i] = VXPS_readUE(reader);
            vps.ordering.max_latency_increase_plus1[i] = VXPS_readUE(reader);
        }
        if (orderingPresent == 0) {
            for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
                vps.ordering.max_dec_pic_buffering_minus1[i] = vps.ordering.max_dec_pic_buffering_minus1[maxSubLayersMinus1];
                vps.ordering.max_num_reorder_pics[i] = vps.ordering.max_num_reorder_pics[maxSubLayersMinus1];
                vps.ordering.max_latency_increase_plus1[i] = vps.ordering.max_latency_increase_plus1[maxSubLayersMinus1];
            }
        }
        vps.max_layer_id = static_cast<uint8_t>(VXPS_readBits(reader, 6));
        uint32_t numLayerSetsMinus1 = VXPS_readUE(reader);
        if (numLayerSetsMinus1 >= VXPS_MAX_LAYER_SETS) {
            break;
        }
        vps.num_layer_sets = numLayerSetsMinus1 + 1;
        // Layer set 0 is implied and not coded. Two further sets with a max_layer_id of 1 take 2 *
        // 2 = 4 bits.
        skipBits(reader, int64_t(numLayerSetsMinus1) * (vps.max_layer_id + 1));
        vps.timing_info_present = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (vps.timing_info_present != 0) {
            vps.num_units_in_tick = VXPS_readBits(reader, 32);
            vps.time_scale = VXPS_readBits(reader, 32);
            vps.poc_proportional_to_timing = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            if (vps.poc_proportional_to_timing != 0) {
                vps.num_ticks_poc_diff_one_minus1 = VXPS_readUE(reader);
            }
            vps.num_hrd_parameters = VXPS_readUE(reader);
            // There may not be more HRDs than layer sets. This also bounds the loop below when a
            // failed read has given 0xFFFFFFFF.
            if (vps.num_hrd_parameters > vps.num_layer_sets) {
                break;
            }
            bool failed = false;
            for (uint32_t i = 0; i < vps.num_hrd_parameters && !failed; ++i) {
                VXPS_readUE(reader);
                // The first HRD carries the common part without a flag for it. It is also the one
                // that is kept; later ones go to a local and just advance the reader.
                uint32_t common = i == 0 ? 1 : VXPS_readBits(reader, 1);
                VXPS_HRD hrd;
                failed = VXPS_parseHrdParameters(reader, i == 0 ? &vps.hrd : &hrd, static_cast<int>(common),
                             static_cast<int>(maxSubLayersMinus1))
                    != 0;
            }
            if (failed) {
                break;
            }
        }
        // The extension flag; extension data behind it is left unread. Testing overrun after this
        // read also catches a payload that was cut anywhere before.
        VXPS_readBits(reader, 1);
        result = reader->overrun ? VXPS_ERR_VPS : VXPS_OK;
    } while (false);
    storeRecord(&context->vps[vps.id], vps, &context->active_vps);
    return result;
}

// Works like VXPS_parseVps with one difference: a bad sub-layer count or id returns before
// anything is stored, so the slots and active_sps stay as they were. Once the id is known, a break
// stores the partial set and makes it active.
int VXPS_parseSps(VXPS_CONTEXT* context)
{
    VXPS_BITREADER* reader = &context->reader;
    VXPS_SPS* sps = &context->scratch.sps;
    memset(sps, 0, sizeof(*sps));
    int result = VXPS_ERR_SPS;
    sps->vps_id = static_cast<uint8_t>(VXPS_readBits(reader, 4));
    uint32_t maxSubLayersMinus1 = VXPS_readBits(reader, 3);
    sps->max_sub_layers = static_cast<uint8_t>(maxSubLayersMinus1 + 1);
    sps->temporal_id_nesting = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    if (maxSubLayersMinus1 == 7) {
        return VXPS_ERR_SPS;
    }
    VXPS_parseProfileTierLevel(reader, &sps->ptl, static_cast<int>(maxSubLayersMinus1));
    uint32_t id = VXPS_readUE(reader);
    if (id > 15) {
        return VXPS_ERR_SPS;
    }
    sps->id = static_cast<uint8_t>(id);
    do {
        uint32_t chroma = VXPS_readUE(reader);
        if (chroma > 3) {
            break;
        }
        sps->chroma_format_idc = static_cast<uint8_t>(chroma);
        // Separately coded colour planes exist for 4:4:4 alone; for the other formats the flag
        // stays 0 from the memset.
        if (chroma == 3) {
            sps->separate_colour_plane_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        uint32_t width = VXPS_readUE(reader);
        uint32_t height = VXPS_readUE(reader);
        if (width == 0) {
            break;
        }
        sps->pic_width_in_luma_samples = static_cast<uint16_t>(width);
        sps->pic_height_in_luma_samples = static_cast<uint16_t>(height);
        sps->conformance_window_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (sps->conformance_window_flag != 0) {
            // These offsets are in chroma units; VXPS_parseNalu scales them to luma samples when
            // it computes the visible size.
            sps->conf_win_left_offset = VXPS_readUE(reader);
            sps->conf_win_right_offset = VXPS_readUE(reader);
            sps->conf_win_top_offset = VXPS_readUE(reader);
            sps->conf_win_bottom_offset = VXPS_readUE(reader);
        }
        uint32_t depthY = VXPS_readUE(reader);
        uint32_t depthC = VXPS_readUE(reader);
        // Allows 8 to 14 bits a sample. Each bit above 8 extends the QP range by 6, so 10 bits
        // give an offset of 12.
        if (depthY > 6 || depthC > 6) {
            break;
        }
        sps->bit_depth_y = static_cast<uint8_t>(depthY + 8);
        sps->bit_depth_c = static_cast<uint8_t>(depthC + 8);
        sps->qp_bd_offset_y = static_cast<uint8_t>(6 * depthY);
        sps->qp_bd_offset_c = static_cast<uint8_t>(6 * depthC);
        uint32_t pocLsbMinus4 = VXPS_readUE(reader);
        // Limits the low part of the picture order count to between 4 and 16 bits. A coded 4 means
        // 8 bits and a max_poc_lsb of 256. VXPS_parseSliceHeader uses max_poc_lsb - 1 as a mask
        // and so needs a power of two.
        if (pocLsbMinus4 > 12) {
            break;
        }
        sps->log2_max_poc_lsb = static_cast<uint8_t>(pocLsbMinus4 + 4);
        sps->max_poc_lsb = 1u << sps->log2_max_poc_lsb;
        uint32_t orderingPresent = VXPS_readBits(reader, 1);
        for (uint32_t i = orderingPresent != 0 ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
            sps->ordering.max_dec_pic_buffering_minus1[i] = VXPS_readUE(reader);
            sps->ordering.max_num_reorder_pics[i] = VXPS_readUE(reader);
            sps->ordering.max_latency_increase_plus1[i] = VXPS_readUE(reader);
        }
        uint32_t minCbMinus3 = VXPS_readUE(reader);
        uint32_t diffCb = VXPS_readUE(reader);
        // CTBs above 64 samples do not exist; larger values only overflow.
        if (minCbMinus3 > 3 || minCbMinus3 + 3 + diffCb > 6) {
            break;
        }
        sps->min_cb_log2_size = static_cast<uint8_t>(minCbMinus3 + 3);
        sps->log2_diff_max_min_cb_size = static_cast<uint8_t>(diffCb);
        sps->ctb_log2_size = static_cast<uint8_t>(sps->min_cb_log2_size + diffCb);
        sps->ctb_size = 1u << sps->ctb_log2_size;
        // Rounds up, so that a partial block at the edge counts: 1080 lines with 64-sample blocks
        // give (1080 + 63) / 64 = 17.
        sps->pic_width_in_ctbs = (sps->pic_width_in_luma_samples + sps->ctb_size - 1) / sps->ctb_size;
        sps->pic_height_in_ctbs = (sps->pic_height_in_luma_samples + sps->ctb_size - 1) / sps->ctb_size;
        sps->log2_min_tb_size = static_cast<uint8_t>(VXPS_readUE(reader) + 2);
        sps->log2_max_tb_size = static_cast<uint8_t>(sps->log2_min_tb_size + VXPS_readUE(reader));
        sps->max_transform_hierarchy_depth_inter = static_cast<uint8_t>(VXPS_readUE(reader));
        sps->max_transform_hierarchy_depth_intra = static_cast<uint8_t>(VXPS_readUE(reader));
        sps->scaling_list_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (sps->scaling_list_enabled_flag != 0) {
            // Lists that are enabled but come without data of their own use the defaults.
            setDefaultScaling(&sps->scaling);
            sps->scaling_list_data_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            if (sps->scaling_list_data_present_flag != 0
                && VXPS_parseScalingListData(reader, &sps->scaling, VXPS_ERR_SPS) != VXPS_OK) {
                break;
            }
        }
        sps->amp_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        sps->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        sps->pcm_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (sps->pcm_enabled_flag != 0) {
            sps->pcm_bit_depth_y = static_cast<uint8_t>(VXPS_readBits(reader, 4) + 1);
            sps->pcm_bit_depth_c = static_cast<uint8_t>(VXPS_readBits(reader, 4) + 1);
            sps->log2_min_pcm_cb_size = static_cast<uint8_t>(VXPS_readUE(reader) + 3);
            sps->log2_max_pcm_cb_size = static_cast<uint8_t>(sps->log2_min_pcm_cb_size + VXPS_readUE(reader));
            sps->pcm_loop_filter_disabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        uint32_t sets = VXPS_readUE(reader);
        // Checked before the count is stored, because slice headers later use it as the limit for
        // their index into st_rps.
        if (sets > VXPS_MAX_ST_RPS) {
            break;
        }
        sps->num_short_term_ref_pic_sets = sets;
        bool failed = false;
        for (uint32_t i = 0; i < sets && !failed; ++i) {
            // A set may be predicted from the one before it, so they are parsed in order and a
            // failure ends the loop.
            failed = VXPS_parseShortTermRefPicSet(reader, sps->st_rps, i, sets, &sps->st_rps[i]) != 0;
        }
        if (failed) {
            break;
        }
        sps->long_term_ref_pics_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (sps->long_term_ref_pics_present_flag != 0) {
            uint32_t count = VXPS_readUE(reader);
            if (count > VXPS_MAX_LT_PICS) {
                break;
            }
            sps->num_long_term_ref_pics_sps = count;
            for (uint32_t i = 0; i < count; ++i) {
                // These values are as wide as the low part of the picture order count, so
                // log2_max_poc_lsb must be known by now.
                sps->lt_ref_pic_poc_lsb_sps[i] = VXPS_readBits(reader, sps->log2_max_poc_lsb);
                sps->used_by_curr_pic_lt_sps_flag[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
        }
        sps->temporal_mvp_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        sps->strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        // A failure inside the VUI fails the SPS even though none of its values are kept, as the
        // reader position can no longer be relied on.
        if (VXPS_readBits(reader, 1) != 0 && VXPS_parseVui(reader, static_cast<int>(maxSubLayersMinus1)) != 0) {
            break;
        }
        VXPS_readBits(reader, 1);
        result = reader->overrun ? VXPS_ERR_SPS : VXPS_OK;
    } while (false);
    storeRecord(&context->sps[sps->id], *sps, &context->active_sps);
    return result;
}

// Needs its SPS to be there already: the limit for the QP delta depth and the tile sizes are
// computed from the SPS slot as it is now. They are not refreshed when an SPS with the same id
// arrives later, whereas pps->sps points at the slot and sees the new contents. An id above 63
// returns without storing; later failures store the partial set.
int VXPS_parsePps(VXPS_CONTEXT* context)
{
    VXPS_BITREADER* reader = &context->reader;
    VXPS_PPS* pps = &context->scratch.pps;
    memset(pps, 0, sizeof(*pps));
    uint32_t id = VXPS_readUE(reader);
    if (id > 63) {
        return VXPS_ERR_PPS;
    }
    pps->id = static_cast<uint8_t>(id);
    int result = VXPS_ERR_PPS;
    do {
        uint32_t spsId = VXPS_readUE(reader);
        if (spsId > 15) {
            break;
        }
        pps->sps_id = static_cast<uint8_t>(spsId);
        // In a context from VXPS_create, an SPS id not seen so far leads to a zeroed slot, with a
        // picture size of 0 blocks.
        const VXPS_SPS* sps = &context->sps[spsId];
        pps->sps = sps;
        pps->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->output_flag_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->num_extra_slice_header_bits = static_cast<uint8_t>(VXPS_readBits(reader, 3));
        pps->sign_data_hiding_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->cabac_init_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        uint32_t l0 = VXPS_readUE(reader);
        uint32_t l1 = VXPS_readUE(reader);
        // Allows at most 15 active references a list, which also keeps the defaults inside the
        // 16-entry flag arrays of parsePredWeightTable.
        if (l0 >= 15 || l1 >= 15) {
            break;
        }
        pps->num_ref_idx_l0_default_active = static_cast<uint8_t>(l0 + 1);
        pps->num_ref_idx_l1_default_active = static_cast<uint8_t>(l1 + 1);
        int32_t initQp = VXPS_readSE(reader);
        if (initQp < -26 || initQp > 25) {
            break;
        }
        pps->init_qp_minus26 = static_cast<int8_t>(initQp);
        pps->constrained_intra_pred_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->transform_skip_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->cu_qp_delta_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (pps->cu_qp_delta_enabled_flag != 0) {
            uint32_t depth = VXPS_readUE(reader);
            // The depth counts splits below the largest coding block, so it cannot exceed the
            // range the SPS allows.
            if (depth > sps->log2_diff_max_min_cb_size) {
                break;
            }
            pps->diff_cu_qp_delta_depth = static_cast<uint8_t>(depth);
        }
        int32_t cb = VXPS_readSE(reader);
        int32_t cr = VXPS_readSE(reader);
        if (cb < -12 || cb > 12 || cr < -12 || cr > 12) {
            break;
        }
        pps->cb_qp_offset = static_cast<int8_t>(cb);
        pps->cr_qp_offset = static_cast<int8_t>(cr);
        pps->slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->weighted_pred_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->weighted_bipred_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->transquant_bypass_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->tiles_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        int32_t widthCtbs = static_cast<int32_t>(sps->pic_width_in_ctbs);
        int32_t heightCtbs = static_cast<int32_t>(sps->pic_height_in_ctbs);
        // Without tiles the picture is a single tile; these values stand unless the branch below
        // replaces them.
        pps->num_tile_columns = 1;
        pps->num_tile_rows = 1;
        pps->column_width[0] = widthCtbs;
        pps->row_height[0] = heightCtbs;
        if (pps->tiles_enabled_flag != 0) {
            uint32_t columns = VXPS_readUE(reader);
            uint32_t rows = VXPS_readUE(reader);
            if (columns >= VXPS_MAX_TILE_COLUMNS || rows >= VXPS_MAX_TILE_ROWS) {
                break;
            }
            pps->num_tile_columns = static_cast<uint8_t>(columns + 1);
            pps->num_tile_rows = static_cast<uint8_t>(rows + 1);
            pps->uniform_spacing_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            int32_t nc = pps->num_tile_columns;
            int32_t nr = pps->num_tile_rows;
            if (pps->uniform_spacing_flag != 0) {
                for (int32_t i = 0; i < nc; ++i) {
                    // Subtracting rounded-down borders spreads the remainder and still adds up to
                    // the full width: 30 blocks in 4 columns give 7, 8, 7, 8.
                    pps->column_width[i] = ((i + 1) * widthCtbs) / nc - (i * widthCtbs) / nc;
                }
                for (int32_t i = 0; i < nr; ++i) {
                    pps->row_height[i] = ((i + 1) * heightCtbs) / nr - (i * heightCtbs) / nr;
                }
            } else {
                // Sizes are coded for all but the last column or row, which gets what is left: 30
                // blocks with 10 and 12 coded leave 8.
                int64_t left = widthCtbs;
                for (int32_t i = 0; i < nc - 1; ++i) {
                    pps->column_width[i] = static_cast<int32_t>((VXPS_readUE(reader) & 0xFFFF) + 1);
                    left -= pps->column_width[i];
                }
                pps->column_width[nc - 1] = static_cast<int32_t>(left);
                left = heightCtbs;
                for (int32_t i = 0; i < nr - 1; ++i) {
                    pps->row_height[i] = static_cast<int32_t>((VXPS_readUE(reader) & 0xFFFF) + 1);
                    left -= pps->row_height[i];
                }
                pps->row_height[nr - 1] = static_cast<int32_t>(left);
            }
            if (nc * nr > 1) {
                pps->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
        }
        pps->loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->deblocking_filter_control_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (pps->deblocking_filter_control_present_flag != 0) {
            pps->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            pps->deblocking_filter_disabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            // The offsets are coded only while the filter is on; otherwise they stay 0 from the
            // memset.
            if (pps->deblocking_filter_disabled_flag == 0) {
                pps->beta_offset_div2 = static_cast<int8_t>(VXPS_readSE(reader));
                pps->tc_offset_div2 = static_cast<int8_t>(VXPS_readSE(reader));
            }
        }
        pps->scaling_list_data_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        if (pps->scaling_list_data_present_flag != 0
            && VXPS_parseScalingListData(reader, &pps->scaling, VXPS_ERR_PPS) != VXPS_OK) {
            break;
        }
        pps->lists_modification_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        pps->log2_parallel_merge_level = static_cast<uint8_t>(VXPS_readUE(reader) + 2);
        pps->slice_segment_header_extension_present_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        VXPS_readBits(reader, 1);
        result = reader->overrun ? VXPS_ERR_PPS : VXPS_OK;
    } while (false);
    storeRecord(&context->pps[pps->id], *pps, &context->active_pps);
    return result;
}

// Covers the random access types that VXPS_parseNalu passes on as slices. Their header has one
// more flag right after the first bit.
int VXPS_isIrap(uint8_t nalUnitType)
{
    return nalUnitType >= 16 && nalUnitType <= 21 ? 1 : 0;
}

// The slice headers of these two types carry neither picture order count bits nor reference
// picture sets; the count restarts at 0.
int VXPS_isIdr(uint8_t nalUnitType)
{
    return nalUnitType == 19 || nalUnitType == 20 ? 1 : 0;
}

namespace {

// Consumes the weighted prediction table without keeping it, so that the fields behind it can be
// read. The layout depends on slice_type and the active reference counts, which must be set before
// the call.
int parsePredWeightTable(VXPS_BITREADER* reader, const VXPS_SPS* sps, const VXPS_SLICE* slice)
{
    if (sps->chroma_format_idc == 0) {
        return -1;
    }
    VXPS_readUE(reader);
    VXPS_readSE(reader);
    int lists = slice->slice_type == 0 ? 2 : 1;
    for (int list = 0; list < lists; ++list) {
        uint32_t count = list == 0 ? slice->num_ref_idx_l0_active : slice->num_ref_idx_l1_active;
        uint8_t luma[16] = {};
        uint8_t chroma[16] = {};
        // All luma flags of a list come before its chroma flags, and both come before the weights,
        // so the flags have to be held until the third loop.
        for (uint32_t i = 0; i < count; ++i) {
            luma[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        for (uint32_t i = 0; i < count; ++i) {
            chroma[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (luma[i] != 0) {
                VXPS_readSE(reader);
                VXPS_readSE(reader);
            }
            if (chroma[i] != 0) {
                // A weight and an offset for each of the two chroma planes.
                for (int j = 0; j < 4; ++j) {
                    VXPS_readSE(reader);
                }
            }
        }
    }
    return reader->overrun ? -1 : 0;
}

} // namespace

// Reads a slice segment header into context->slice, which is not cleared between calls. A
// dependent segment codes few fields of its own and keeps the rest from the segment before it, so
// segments have to be parsed in stream order. On an error return, the fields set so far remain.
int VXPS_parseSliceHeader(VXPS_CONTEXT* context)
{
    VXPS_BITREADER* reader = &context->reader;
    VXPS_SLICE* slice = &context->slice;
    const uint8_t type = context->nal_unit_type;
    slice->first_slice_segment_in_pic_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    if (VXPS_isIrap(type) != 0) {
        slice->no_output_of_prior_pics_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
    }
    uint32_t ppsId = VXPS_readUE(reader);
    if (ppsId >= VXPS_MAX_PPS) {
        return VXPS_ERR_SLICE;
    }
    slice->pps_id = ppsId;
    VXPS_PPS* pps = &context->pps[ppsId];
    VXPS_SPS* sps = &context->sps[pps->sps_id];
    // The slice chooses the active sets by id, replacing whichever sets were made active when they
    // were parsed.
    context->active_pps = pps;
    context->active_sps = sps;
    context->active_vps = &context->vps[sps->vps_id & 0x0F];
    slice->dependent_slice_segment_flag = 0;
    if (slice->first_slice_segment_in_pic_flag == 0) {
        if (pps->dependent_slice_segments_enabled_flag != 0) {
            slice->dependent_slice_segment_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        // The address needs enough bits to name any block of the picture: 30 x 17 = 510 blocks
        // take 9 bits.
        int bits = ceilLog2(uint64_t(sps->pic_width_in_ctbs) * sps->pic_height_in_ctbs);
        slice->segment_address = bits > 0 ? VXPS_readBits(reader, bits) : 0;
    }
    if (slice->dependent_slice_segment_flag == 0) {
        skipBits(reader, pps->num_extra_slice_header_bits);
        uint32_t sliceType = VXPS_readUE(reader);
        // 0 is B, 1 is P and 2 is I. The -1 for any other value matters because VXPS_parseNalu
        // copies slice_type to its result even when this call fails.
        slice->slice_type = sliceType > 2 ? -1 : static_cast<int32_t>(sliceType);
        if (sliceType > 2) {
            return VXPS_ERR_SLICE;
        }
        if (pps->output_flag_present_flag != 0) {
            slice->pic_output_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
        if (sps->separate_colour_plane_flag != 0) {
            slice->colour_plane_id = static_cast<uint8_t>(VXPS_readBits(reader, 2));
        }
        uint32_t usedLongTerm = 0;
        memset(&slice->st_rps, 0, sizeof(slice->st_rps));
        slice->num_long_term_sps = 0;
        slice->num_long_term_pics = 0;
        slice->temporal_mvp_enabled_flag = 0;
        // Points at the set that counts for this slice: its own, which is empty for IDR pictures,
        // or one from the SPS, chosen further down.
        const VXPS_ST_RPS* rps = &slice->st_rps;
        if (VXPS_isIdr(type) != 0) {
            slice->poc_lsb = 0;
            slice->poc = 0;
        } else {
            slice->poc_lsb = VXPS_readBits(reader, sps->log2_max_poc_lsb);
            // 16 is the smallest range an SPS can code and stands in when the slot holds none. The
            // mask below needs a power of two in either case.
            int64_t maxLsb = sps->max_poc_lsb != 0 ? sps->max_poc_lsb : 16;
            // Splits the previous count into a low and a high part, then picks the high part that
            // puts the new picture nearest to it. With a range of 256, a previous count of 250 and
            // a new low part of 4, the low part has wrapped, so the result is 256 + 4 = 260. From
            // 260, a low part of 250 steps back to 0 + 250.
            int64_t prevLsb = slice->prev_tid0_poc & (maxLsb - 1);
            int64_t prevMsb = slice->prev_tid0_poc - prevLsb;
            int64_t lsb = slice->poc_lsb;
            int64_t msb = prevMsb;
            // These types restart the sequence, so the high part does not carry over from earlier
            // pictures.
            if (type >= 16 && type <= 18) {
                msb = 0;
            } else if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) {
                msb = prevMsb + maxLsb;
            } else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) {
                msb = prevMsb - maxLsb;
            }
            slice->poc = msb + lsb;
            slice->short_term_ref_pic_set_sps_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            uint32_t sets = sps->num_short_term_ref_pic_sets;
            if (slice->short_term_ref_pic_set_sps_flag == 0) {
                // Passing the same number as index and count marks this as the extra set, which
                // may be predicted from any set of the SPS.
                if (VXPS_parseShortTermRefPicSet(reader, sps->st_rps, sets, sets, &slice->st_rps) != 0) {
                    return VXPS_ERR_SLICE;
                }
            } else {
                // Three sets need 2 bits, which could also hold the value 3, hence the range
                // check. With one set nothing is read and the index is 0.
                int bits = ceilLog2(sets);
                slice->short_term_ref_pic_set_idx = bits > 0 ? VXPS_readBits(reader, bits) : 0;
                if (slice->short_term_ref_pic_set_idx >= sets && sets > 0) {
                    return VXPS_ERR_SLICE;
                }
                rps = sets > 0 ? &sps->st_rps[slice->short_term_ref_pic_set_idx] : &slice->st_rps;
            }
            if (sps->long_term_ref_pics_present_flag != 0) {
                if (sps->num_long_term_ref_pics_sps > 0) {
                    slice->num_long_term_sps = VXPS_readUE(reader);
                }
                slice->num_long_term_pics = VXPS_readUE(reader);
                // Both counts are checked on their own before the sum is tested, so that a huge
                // count cannot wrap the sum into range.
                if (slice->num_long_term_sps > sps->num_long_term_ref_pics_sps
                    || slice->num_long_term_pics > VXPS_MAX_LT_PICS
                    || slice->num_long_term_sps + slice->num_long_term_pics > VXPS_MAX_LT_PICS) {
                    return VXPS_ERR_SLICE;
                }
                uint32_t total = slice->num_long_term_sps + slice->num_long_term_pics;
                for (uint32_t i = 0; i < total; ++i) {
                    if (i < slice->num_long_term_sps) {
                        int bits = ceilLog2(sps->num_long_term_ref_pics_sps);
                        uint32_t index = bits > 0 ? VXPS_readBits(reader, bits) : 0;
                        if (index >= sps->num_long_term_ref_pics_sps) {
                            return VXPS_ERR_SLICE;
                        }
                        slice->poc_lsb_lt[i] = sps->lt_ref_pic_poc_lsb_sps[index];
                        slice->used_by_curr_pic_lt[i] = sps->used_by_curr_pic_lt_sps_flag[index];
                    } else {
                        slice->poc_lsb_lt[i] = VXPS_readBits(reader, sps->log2_max_poc_lsb);
                        slice->used_by_curr_pic_lt[i] = static_cast<uint8_t>(VXPS_readBits(reader, 1));
                    }
                    // Adds to the number of usable references, on which the width of the list
                    // entries further down depends.
                    usedLongTerm += slice->used_by_curr_pic_lt[i];
                    uint32_t cycle = 0;
                    if (VXPS_readBits(reader, 1) != 0) {
                        cycle = VXPS_readUE(reader);
                    }
                    // Equation 7-52: cycles add up within each of the two groups.
                    bool groupStart = i == 0 || i == slice->num_long_term_sps;
                    // Codes 1, 0, 2 within one group become 1, 1, 3.
                    slice->delta_poc_msb_cycle_lt[i] = groupStart ? cycle : cycle + slice->delta_poc_msb_cycle_lt[i - 1];
                }
            }
            if (sps->temporal_mvp_enabled_flag != 0) {
                slice->temporal_mvp_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
        }
        // This becomes the base for later pictures. A second slice of the same picture finds its
        // own low part here, takes neither wrap branch and arrives at the same count.
        if (context->temporal_id == 0) {
            slice->prev_tid0_poc = slice->poc;
        }
        slice->sao_luma_flag = 0;
        slice->sao_chroma_flag = 0;
        if (sps->sample_adaptive_offset_enabled_flag != 0) {
            slice->sao_luma_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            // Separate colour planes are coded like monochrome pictures, so they have no chroma
            // flag.
            if (sps->chroma_format_idc != 0 && sps->separate_colour_plane_flag == 0) {
                slice->sao_chroma_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
        }
        if (slice->slice_type != 2) {
            slice->num_ref_idx_l0_active = pps->num_ref_idx_l0_default_active;
            slice->num_ref_idx_l1_active = slice->slice_type == 0 ? pps->num_ref_idx_l1_default_active : 0;
            if (VXPS_readBits(reader, 1) != 0) {
                uint32_t l0 = VXPS_readUE(reader);
                uint32_t l1 = slice->slice_type == 0 ? VXPS_readUE(reader) : 0;
                if (l0 >= 15 || l1 >= 15) {
                    return VXPS_ERR_SLICE;
                }
                slice->num_ref_idx_l0_active = l0 + 1;
                slice->num_ref_idx_l1_active = slice->slice_type == 0 ? l1 + 1 : 0;
            }
            // Number of pictures the current one may refer to: the long-term ones in use plus
            // those in use on both short-term sides.
            uint32_t total = usedLongTerm;
            for (int32_t i = 0; i < rps->num_negative; ++i) {
                total += rps->used_s0[i];
            }
            for (int32_t i = 0; i < rps->num_positive; ++i) {
                total += rps->used_s1[i];
            }
            if (pps->lists_modification_present_flag != 0 && total > 1) {
                int bits = ceilLog2(total);
                for (int list = 0; list < (slice->slice_type == 0 ? 2 : 1); ++list) {
                    if (VXPS_readBits(reader, 1) != 0) {
                        uint32_t count = list == 0 ? slice->num_ref_idx_l0_active : slice->num_ref_idx_l1_active;
                        // The entry width follows from total: 3 pictures need 2 bits, so 4 active
                        // entries take 8 bits.
                        skipBits(reader, int64_t(count) * bits);
                    }
                }
            }
            if (slice->slice_type == 0) {
                slice->mvd_l1_zero_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
            if (pps->cabac_init_present_flag != 0) {
                slice->cabac_init_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            }
            if (slice->temporal_mvp_enabled_flag != 0) {
                // A P slice has just one list, so the choice is implied and not coded.
                slice->collocated_from_l0_flag = 1;
                if (slice->slice_type == 0) {
                    slice->collocated_from_l0_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
                }
                uint32_t count = slice->collocated_from_l0_flag != 0 ? slice->num_ref_idx_l0_active
                                                                     : slice->num_ref_idx_l1_active;
                slice->collocated_ref_idx = 0;
                if (count > 1) {
                    slice->collocated_ref_idx = VXPS_readUE(reader);
                    if (slice->collocated_ref_idx >= count) {
                        return VXPS_ERR_SLICE;
                    }
                }
            }
            if ((pps->weighted_pred_flag != 0 && slice->slice_type == 1)
                || (pps->weighted_bipred_flag != 0 && slice->slice_type == 0)) {
                if (parsePredWeightTable(reader, sps, slice) != 0) {
                    return VXPS_ERR_SLICE;
                }
            }
            uint32_t fiveMinus = VXPS_readUE(reader);
            // Leaves 1 to 5 candidates; the value of a failed read is rejected here too.
            if (fiveMinus >= 5) {
                return VXPS_ERR_SLICE;
            }
            slice->max_num_merge_cand = 5 - fiveMinus;
        }
        slice->qp_delta = VXPS_readSE(reader);
        slice->cb_qp_offset = 0;
        slice->cr_qp_offset = 0;
        if (pps->slice_chroma_qp_offsets_present_flag != 0) {
            slice->cb_qp_offset = VXPS_readSE(reader);
            slice->cr_qp_offset = VXPS_readSE(reader);
            // The slice offset adds to the one from the PPS, and the sum has to keep to the same
            // range of -12 to 12. The sums use 64 bits because the slice values have not been
            // checked at this point.
            int64_t cbSum = int64_t(slice->cb_qp_offset) + pps->cb_qp_offset;
            int64_t crSum = int64_t(slice->cr_qp_offset) + pps->cr_qp_offset;
            if (slice->cb_qp_offset < -12 || slice->cb_qp_offset > 12 || slice->cr_qp_offset < -12
                || slice->cr_qp_offset > 12 || cbSum < -12 || cbSum > 12 || crSum < -12 || crSum > 12) {
                return VXPS_ERR_SLICE;
            }
        }
        uint32_t override = 0;
        if (pps->deblocking_filter_override_enabled_flag != 0) {
            override = VXPS_readBits(reader, 1);
        }
        // The PPS values apply unless the slice overrides them. An override that turns the filter
        // off leaves the PPS offsets in place.
        slice->deblocking_filter_disabled_flag = pps->deblocking_filter_disabled_flag;
        slice->beta_offset_div2 = pps->beta_offset_div2;
        slice->tc_offset_div2 = pps->tc_offset_div2;
        if (override != 0) {
            slice->deblocking_filter_disabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
            if (slice->deblocking_filter_disabled_flag == 0) {
                slice->beta_offset_div2 = VXPS_readSE(reader);
                slice->tc_offset_div2 = VXPS_readSE(reader);
                if (slice->beta_offset_div2 < -13 || slice->beta_offset_div2 > 13 || slice->tc_offset_div2 < -13
                    || slice->tc_offset_div2 > 13) {
                    return VXPS_ERR_SLICE;
                }
            }
        }
        slice->loop_filter_across_slices_enabled_flag = pps->loop_filter_across_slices_enabled_flag;
        // The flag is coded just when an in-loop filter is active in this slice; otherwise the PPS
        // value copied above stands.
        if (pps->loop_filter_across_slices_enabled_flag != 0
            && (slice->sao_luma_flag != 0 || slice->sao_chroma_flag != 0 || slice->deblocking_filter_disabled_flag == 0)) {
            slice->loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(VXPS_readBits(reader, 1));
        }
    }
    // From here on the fields are coded for dependent segments as well.
    slice->num_entry_point_offsets = 0;
    if (pps->tiles_enabled_flag != 0 || pps->entropy_coding_sync_enabled_flag != 0) {
        uint32_t count = VXPS_readUE(reader);
        uint32_t tiles = uint32_t(pps->num_tile_columns) * pps->num_tile_rows;
        bool syncOnly = pps->entropy_coding_sync_enabled_flag != 0 && pps->tiles_enabled_flag == 0;
        bool tilesOnly = pps->tiles_enabled_flag != 0 && pps->entropy_coding_sync_enabled_flag == 0;
        // There is one offset fewer than there are substreams, which are block rows with
        // wavefronts alone and tiles with tiles alone. With both switched on,
        // VXPS_MAX_ENTRY_POINTS is the sole limit here.
        if (count > VXPS_MAX_ENTRY_POINTS || (syncOnly && count >= sps->pic_height_in_ctbs)
            || (tilesOnly && count >= tiles)) {
            return VXPS_ERR_SLICE;
        }
        slice->num_entry_point_offsets = count;
        if (count > 0) {
            uint32_t lengthMinus1 = VXPS_readUE(reader);
            if (lengthMinus1 >= 32) {
                return VXPS_ERR_SLICE;
            }
            // The offsets are not kept: 16 of them at 14 bits each are 224 bits to skip.
            skipBits(reader, int64_t(count) * (lengthMinus1 + 1));
        }
    }
    if (pps->slice_segment_header_extension_present_flag != 0) {
        uint32_t bytes = VXPS_readUE(reader);
        // In 32 bits a large count times 8 could wrap to a small one. In 64 bits skipBits sees
        // that it lies beyond the payload and sets overrun.
        skipBits(reader, int64_t(bytes) * 8);
    }
    VXPS_byteAlign(reader);
    return reader->overrun ? VXPS_ERR_SLICE : VXPS_OK;
}

extern "C" {

// Returns zeroed memory, which VXPS_create depends on: VXPS_reset clears no more than the slice
// state, so the tables and active pointers get their starting zeros here. A size of 0 or less
// yields null.
void* VXPS_malloc(int32_t size)
{
    void* memory = size > 0 ? calloc(1, static_cast<size_t>(size)) : nullptr;
    if (memory == nullptr) {
        printf("failed to allocate memory! \n");
    }
    return memory;
}

void VXPS_free(void* pointer)
{
    if (pointer == nullptr) {
        printf("The buffer is already vacant(NULL), Check whether it has been released or error ? ");
        return;
    }
    free(pointer);
}

// The size a caller has to provide when placing a context in a block of its own, since
// VXPS_attachBuffer takes this size for granted.
int VXPS_getMemSize()
{
    return memSize;
}

// Places the work buffer behind the context on a 16-byte boundary, 1 to 16 bytes past its end: an
// end of 100 gives 112, and so does an end of 96. The rest of the block becomes the capacity, so
// context must be the start of a block of at least memSize bytes.
VXPS_CONTEXT* VXPS_attachBuffer(VXPS_CONTEXT* context)
{
    if (context == nullptr) {
        return nullptr;
    }
    uintptr_t end = reinterpret_cast<uintptr_t>(context) + sizeof(VXPS_CONTEXT);
    uintptr_t aligned = (end + 16) & ~uintptr_t(15);
    context->nal_buffer = reinterpret_cast<uint8_t*>(aligned);
    context->nal_capacity = static_cast<int32_t>(reinterpret_cast<uintptr_t>(context) + memSize - aligned);
    return context;
}

// Forgets the slice state, including the previous picture order count, and installs the default
// hooks, so a hook of the caller's own has to be set after this call. Stored parameter sets,
// active pointers and the work buffer are left alone.
void VXPS_reset(VXPS_CONTEXT* context)
{
    if (context == nullptr) {
        return;
    }
    memset(&context->slice, 0, sizeof(context->slice));
    context->malloc_hook = VXPS_malloc;
    context->free_hook = VXPS_free;
}

VXPS_CONTEXT* VXPS_create()
{
    // calloc'd: the tables and the work buffer cost memory only where used.
    VXPS_CONTEXT* context = static_cast<VXPS_CONTEXT*>(VXPS_malloc(memSize));
    if (context == nullptr) {
        printf("Memory Malloc Error!\n");
        return nullptr;
    }
    VXPS_attachBuffer(context);
    VXPS_reset(context);
    return context;
}

// One release covers the context, its tables and the work buffer, since they share a block. The
// hook lives in that block too, so it is read out before the memory goes.
int VXPS_destroy(VXPS_CONTEXT* context)
{
    if (context == nullptr) {
        return VXPS_ERR_NULL;
    }
    void (*release)(void*) = context->free_hook != nullptr ? context->free_hook : VXPS_free;
    release(context);
    return VXPS_OK;
}

// Removes a 03 byte that follows two 00 bytes and returns the new length: 00 00 03 01 becomes 00
// 00 01. It works in place, as the write position does not pass the read position. The first two
// bytes, the unit header, are kept as they are and do not count towards the zeros.
int VXPS_ebspToRbsp(int32_t length, uint8_t* buffer)
{
    if (length < 2 || buffer == nullptr) {
        printf("the input parameter of EBSP to RBSP is ERROR!");
        return length;
    }
    int32_t written = 2;
    int32_t zeros = 0;
    for (int32_t i = 2; i < length; ++i) {
        if (zeros == 2 && buffer[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = buffer[i] == 0 ? zeros + 1 : 0;
        buffer[written++] = buffer[i];
    }
    return written;
}

namespace {

// The next 01 byte at or after from with at least two 00 bytes before it
// at from or later; *zeros the run of 00 bytes in front. -1 when none.
int32_t nextStartCode(const uint8_t* start, int32_t from, int32_t end, int32_t* zeros)
{
    for (int32_t p = from; p < end;) {
        const void* hit = memchr(start + p, 1, static_cast<size_t>(end - p));
        if (hit == nullptr) {
            return -1;
        }
        int32_t one = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - start);
        int32_t z = 0;
        // Counting back stops at from, so the run does not reach into bytes before the search
        // range. VXPS_getNalu can therefore subtract it without ending up before the start of the
        // unit.
        while (one - z - 1 >= from && start[one - z - 1] == 0) {
            ++z;
        }
        if (z >= 2) {
            *zeros = z;
            return one;
        }
        p = one + 1;
    }
    return -1;
}

// A unit larger than the work buffer is cut to its capacity. nal_length records what was copied,
// and 0 for an empty unit, which VXPS_parseNalu then passes over.
void copyUnit(VXPS_CONTEXT* context, const uint8_t* unit, int32_t length)
{
    int32_t copied = length < context->nal_capacity ? length : context->nal_capacity;
    if (copied > 0) {
        memcpy(context->nal_buffer, unit, static_cast<size_t>(copied));
    }
    context->nal_length = copied > 0 ? copied : 0;
}

} // namespace

// Copies the unit between the next two start codes and leaves the cursor on the zeros of the
// second, where the next call looks for its start code. In 00 00 01 AA BB 00 00 00 01 the first 01
// is at 2 and the next at 8 with 3 zeros before it, so the unit is bytes 3 and 4 and the cursor
// ends at 5. The last unit runs to the end of the data.
int VXPS_getNalu(VXPS_CURSOR* cursor, VXPS_CONTEXT* context, const uint8_t* start)
{
    int32_t zeros = 0;
    int32_t one = nextStartCode(start, cursor->position, cursor->length, &zeros);
    if (one < 0) {
        printf("do not find any start prefix with 0x000001, check the stream file");
        return VXPS_ERR_NO_START;
    }
    const int32_t begin = one + 1;
    int32_t next = nextStartCode(start, begin, cursor->length, &zeros);
    if (next < 0) {
        copyUnit(context, start + begin, cursor->length - begin);
        cursor->position = cursor->length;
        return VXPS_OK;
    }
    // All the zeros in front of the next 01 belong to its start code.
    const int32_t end = next - zeros;
    copyUnit(context, start + begin, end - begin);
    cursor->position = end;
    return VXPS_OK;
}

// Splits the two-byte header, converts the payload and chooses the parser by type; types without a
// parser return VXPS_OK. The conversion changes the work buffer in place, so a unit should be
// parsed just once after VXPS_getNalu. Units shorter than a header are passed over.
int VXPS_parseNalu(VXPS_CONTEXT* context, VXPS_PIC_INFO* info)
{
    if (context->nal_length < 2) {
        return VXPS_OK;
    }
    const uint8_t* header = context->nal_buffer;
    // The layer id straddles both bytes, with one bit in the first and five in the second. The
    // temporal id is coded plus 1. Header bytes 0x42 0x01 give type 33, layer 0 and temporal id 0.
    context->forbidden_zero_bit = header[0] >> 7;
    context->nal_unit_type = (header[0] >> 1) & 0x3F;
    context->nuh_layer_id = static_cast<uint8_t>((header[0] & 1) << 5 | header[1] >> 3);
    context->temporal_id = static_cast<uint8_t>((header[1] & 7) - 1);
    const uint8_t type0 = context->nal_unit_type;
    // A slice segment header ends long before this; the slice data after it
    // is never read, so it keeps its emulation prevention bytes.
    const int32_t headerLimit = 8192;
    bool slice = type0 <= 9 || (type0 >= 16 && type0 <= 21);
    int32_t converted = slice && context->nal_length > headerLimit ? headerLimit : context->nal_length;
    int32_t length = VXPS_ebspToRbsp(converted, context->nal_buffer);
    // For a long slice the reader covers the converted front part alone, so a header that claims
    // to be longer ends in overrun.
    context->payload_length = length - 2;
    initReader(&context->reader, context->nal_buffer + 2, context->payload_length);
    const uint8_t type = context->nal_unit_type;
    int result = VXPS_OK;
    if (type <= 9 || (type >= 16 && type <= 21)) {
        result = VXPS_parseSliceHeader(context);
        // Copied whether or not the header parsed. A dependent segment reports the type of the
        // segment it continues, as slice_type is not coded again.
        info->slice_type = context->slice.slice_type;
        info->frame_rate = 0;
    } else if (type == 32) {
        result = VXPS_parseVps(context);
    } else if (type == 34) {
        result = VXPS_parsePps(context);
    } else if (type == 33) {
        result = VXPS_parseSps(context);
        // The active SPS is used even if this parse failed. It is then the partial set just
        // stored, or the earlier one when parsing stopped before the id was known.
        const VXPS_SPS* sps = context->active_sps;
        if (sps != nullptr) {
            // Luma samples per chroma unit, indexed by chroma_format_idc. For 4:2:0 both factors
            // are 2, so 1088 coded lines with a bottom offset of 4 give 1088 - 2 * 4 = 1080.
            static const int32_t subWidth[4] = { 1, 2, 2, 1 };
            static const int32_t subHeight[4] = { 1, 2, 1, 1 };
            int64_t left = sps->conformance_window_flag != 0 ? int64_t(sps->conf_win_left_offset) + sps->conf_win_right_offset : 0;
            int64_t top = sps->conformance_window_flag != 0 ? int64_t(sps->conf_win_top_offset) + sps->conf_win_bottom_offset : 0;
            info->width = static_cast<int32_t>(sps->pic_width_in_luma_samples - subWidth[sps->chroma_format_idc & 3] * left);
            info->height = static_cast<int32_t>(sps->pic_height_in_luma_samples - subHeight[sps->chroma_format_idc & 3] * top);
        }
    }
    return result;
}

// Returns 1 in every case, so what was found shows in info alone. info collects across units, with
// the size from the last SPS and the type from the last slice; a field that no unit sets keeps the
// caller's value.
int VXPS_parse(VXPS_CONTEXT* context, VXPS_STREAM* stream, VXPS_PIC_INFO* info)
{
    if (context == nullptr || stream == nullptr || info == nullptr || stream->data == nullptr) {
        return 1;
    }
    VXPS_CURSOR cursor = { stream->length, 0 };
    while (cursor.position < cursor.length) {
        // A rest without any start code ends the walk. A unit that fails to parse does not: its
        // result is ignored, and the next start code gives a fresh beginning.
        if (VXPS_getNalu(&cursor, context, stream->data) != VXPS_OK) {
            printf("The Stream is error!\n");
            break;
        }
        VXPS_parseNalu(context, info);
    }
    return 1;
}

} // extern "C"

} // namespace StreamParser
} // namespace Orvik
