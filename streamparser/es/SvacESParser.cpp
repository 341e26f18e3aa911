/*
 * Reads picture size, frame rate and picture kind from SVAC streams, in two separate ways. The
 * frame parse scans raw bytes for start codes, notes the last SPS before the first slice and reads
 * it with a small local reader. ParseSps and ParseSliceHeader work on a copied payload through
 * CBitReader and return more fields. These two are tied by m_frameCoding, which ParseSps stores
 * and ParseSliceHeader reads, so an SPS has to be parsed before the slices that depend on it.
 */
#include "streamparser/es/SvacESParser.h"

#include <cstring>

#include "streamparser/es/BitReader.h"

namespace Orvik {
namespace StreamParser {

namespace {

// The small reader of the frame parse: every read past the given bits
// answers -1.
struct SvacReader {
    const uint8_t* data;
    int64_t bits;
    int64_t position;
};

void SvacInitReader(SvacReader& reader, const uint8_t* data, int32_t length)
{
    reader.data = data;
    reader.bits = length > 0 ? int64_t(length) * 8 : 0;
    reader.position = 0;
}

int64_t SvacReadBits(SvacReader& reader, int n)
{
    if (n < 1 || n > 32 || reader.position + n > reader.bits) {
        return -1;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i, ++reader.position) {
        value = value << 1 | ((reader.data[reader.position / 8] >> (7 - reader.position % 8)) & 1);
    }
    return static_cast<int64_t>(value);
}

// Exp-Golomb: counts zeros up to the first 1 bit, then reads as many bits again. 00101 has two
// zeros and the rest 01, so it yields 3 + 1 = 4. More than 31 zeros give -1, like running out of
// bits.
int64_t SvacReadUE(SvacReader& reader)
{
    int zeros = 0;
    for (;;) {
        int64_t bit = SvacReadBits(reader, 1);
        if (bit < 0 || zeros > 31) {
            return -1;
        }
        if (bit == 1) {
            break;
        }
        ++zeros;
    }
    if (zeros == 0) {
        return 0;
    }
    int64_t rest = SvacReadBits(reader, zeros);
    return rest < 0 ? -1 : (int64_t(1) << zeros) - 1 + rest;
}

// 1 a P slice follows, 2 an I slice, 0 none; *spsOffset the SPS header.
int GetSvacFrameKind(const uint8_t* data, int32_t length, int32_t* spsOffset)
{
    for (int32_t i = 0; i < length - 4; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        // The scan stops at the first slice, so an SPS behind it has no effect. Types 2 and 4 give
        // 1, which both callers turn into SP_VIDEO_I; types 1 and 3 give 2, which becomes
        // SP_VIDEO_P.
        int type = SvacNalType(data[i + 3]);
        if (type == 1 || type == 3) {
            return 2;
        }
        if (type == 2 || type == 4) {
            return 1;
        }
        if (type == 7) {
            *spsOffset = i + 3;
        }
    }
    return 0;
}

// A failed read before the size leaves frame untouched, and one after it leaves the rate as the
// caller had it.
void ParseSvacSpsSize(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    if (length <= 0) {
        return;
    }
    // With the low bit of the header byte set, the payload starts one byte later.
    int32_t skip = (data[0] & 1) != 0 ? 2 : 1;
    if (skip >= length) {
        return;
    }
    SvacReader reader;
    SvacInitReader(reader, data + skip, length - skip);
    if (SvacReadBits(reader, 8) < 0 || SvacReadBits(reader, 8) < 0 || SvacReadUE(reader) < 0
        || SvacReadBits(reader, 2) < 0 || SvacReadUE(reader) < 0 || SvacReadUE(reader) < 0) {
        return;
    }
    int64_t widthMbs = SvacReadUE(reader);
    int64_t heightMbs = SvacReadUE(reader);
    if (widthMbs < 0 || heightMbs < 0) {
        return;
    }
    int64_t width = (widthMbs + 1) * 16;
    int64_t height = (heightMbs + 1) * 16;
    // Sizes are coded in 16-sample blocks, so 1080 lines arrive as (67 + 1) * 16 = 1088. The
    // surplus rows come off here, before the doubling below.
    if (width == 1920 && height == 1088) {
        height = 1080;
    } else if (width == 1280 && height == 736) {
        height = 720;
    }
    SvacReadBits(reader, 1);
    SvacReadBits(reader, 1);
    if (SvacReadBits(reader, 1) == 1) {
        width *= 2;
        height *= 2;
    }
    frame->width = static_cast<int32_t>(width);
    frame->height = static_cast<int32_t>(height);
    if (SvacReadBits(reader, 1) != 1 || SvacReadBits(reader, 1) != 1) {
        return;
    }
    int64_t first = SvacReadBits(reader, 32);
    int64_t second = SvacReadBits(reader, 32);
    if (first < 0 || second < 0) {
        return;
    }
    frame->frame_rate = first == 0 ? 0 : static_cast<int32_t>(second / first);
}

} // namespace

int CSvacESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    int32_t spsOffset = 0;
    int kind = GetSvacFrameKind(data, length, &spsOffset);
    frame->frame_sub_type = kind == 1 ? SP_VIDEO_I : kind == 2 ? SP_VIDEO_P : -1;
    ParseSvacSpsSize(data + spsOffset, length - spsOffset, frame);
    // Also reached when the quotient of the timing values was rounded down to 0.
    if (frame->frame_rate == 0) {
        frame->frame_rate = 25;
    }
    return 0;
}

int CSvacESParser::GetFrameSubType(const uint8_t* data, int32_t length)
{
    int32_t spsOffset = 0;
    return GetSvacFrameKind(data, length, &spsOffset) == 1 ? SP_VIDEO_I : SP_VIDEO_P;
}

namespace {

bool findSvacNal(const uint8_t* data, int32_t length, bool withNonSlices)
{
    if (data == nullptr) {
        return false;
    }
    // The search covers the first 256 bytes; a unit that starts later is not found.
    int32_t n = length < 256 ? length : 256;
    for (int32_t i = 0; i + 3 < n; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            int type = SvacNalType(data[i + 3]);
            if ((type >= 1 && type <= 4) || (withNonSlices && type >= 6 && type <= 9)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool CSvacESParser::HasPicture(const uint8_t* data, int32_t length)
{
    return findSvacNal(data, length, false);
}

bool CSvacESParser::IsPictureStart(const uint8_t* data, int32_t length)
{
    return findSvacNal(data, length, true);
}

// info is cleared first, so it is all zeros when -1 comes back. The size is the plain block count
// times 16, without the cropping and doubling that ParseSvacSpsSize applies.
int CSvacESParser::ParseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info)
{
    memset(info, 0, sizeof(*info));
    uint8_t nal[Detail::nalCopyLength];
    int32_t n = Detail::CopyNalPayload(data, length, false, nal);
    if (n < 0) {
        return -1;
    }
    CBitReader reader;
    reader.Init(nal, n);
    reader.Skip(16);
    reader.ReadUE();
    reader.Skip(2);
    reader.ReadUE();
    reader.ReadUE();
    int64_t width = (int64_t(reader.ReadUE()) + 1) * 16;
    int64_t height = (int64_t(reader.ReadUE()) + 1) * 16;
    if (reader.Overrun()) {
        return -1;
    }
    info->width = static_cast<int32_t>(width > 0x7FFFFFFF ? 0 : width);
    info->height = static_cast<int32_t>(height > 0x7FFFFFFF ? 0 : height);
    // Kept for ParseSliceHeader: at 0 the slice header carries a field bit, otherwise it does not.
    m_frameCoding = static_cast<int32_t>(reader.ReadBit());
    reader.Skip(2);
    if (reader.ReadBit() != 0 && reader.ReadBit() != 0) {
        uint32_t first = reader.Read(32);
        uint32_t second = reader.Read(32);
        reader.ReadBit();
        if (first != 0 && !reader.Overrun()) {
            // Integer division: 30000 over 1001 gives 29. A quotient of 0 falls to the default
            // below.
            info->frame_rate = static_cast<int32_t>(second / first);
        }
    }
    if (info->frame_rate == 0) {
        info->frame_rate = 25;
    }
    return 0;
}

int CSvacESParser::ParseSliceHeader(const uint8_t* data, int32_t length, ES_SLICE_INFO* info)
{
    uint8_t nal[Detail::nalCopyLength];
    int32_t n = Detail::CopyNalPayload(data, length, true, nal);
    if (n < 0) {
        return -1;
    }
    CBitReader reader;
    reader.Init(nal, n);
    reader.Skip(2);
    uint32_t type = reader.Read(4);
    reader.Skip(2);
    reader.ReadUE();
    info->frame_num = static_cast<int32_t>(reader.Read(8));
    if (type == 2 || type == 4) {
        reader.ReadUE();
    }
    if (m_frameCoding == 0 && reader.ReadBit() != 0) {
        info->picture_structure = reader.ReadBit() != 0 ? 2 : 1;
    }
    // Without a field picture the value passed in by the caller is still there, so info should
    // arrive with this field at 0 for a frame to become 3.
    if (info->picture_structure == 0) {
        info->picture_structure = 3;
    }
    info->first_mb = static_cast<int32_t>(reader.ReadUE());
    uint32_t sliceType = reader.ReadUE();
    info->slice_type = static_cast<int32_t>(sliceType);
    static const int kinds[6] = { SP_VIDEO_P, SP_VIDEO_B, SP_VIDEO_I, SP_VIDEO_P, SP_VIDEO_B, SP_VIDEO_I };
    // Slice types repeat after three: 0 and 3 are P, 1 and 4 are B, 2 and 5 are I.
    info->sub_type = sliceType < 6 ? kinds[sliceType] : -1;
    return 0;
}

} // namespace StreamParser
} // namespace Orvik
