/*
 * Gets picture kind, size, rate and field structure from H.264 data by two routes. ParseFrameInfo
 * gives the frame to the nalscan library, through a handle opened on first use and closed by the
 * destructor. The other parses find 00 00 01 start codes and read the header bits directly.
 * ParseSps leaves the length of frame_num and the frames-only flag in members, and
 * ParseSliceHeader and GetPictureStructure read slices by them, so a stream's SPS has to be parsed
 * before its slices.
 */
#include "streamparser/es/H264ESParser.h"

#include <cstring>

#include "platform/nalscan/NalScan.h"
#include "streamparser/es/BitReader.h"

namespace Orvik {
namespace StreamParser {

// Values from 5 up repeat 0 to 4 and add that all slices of the picture are of that kind, hence
// the pairs. The switching kinds 3 and 4 fall to the default.
int H264SliceSubType(uint32_t sliceType)
{
    switch (sliceType) {
    case 0:
    case 5:
        return SP_VIDEO_P;
    case 1:
    case 6:
        return SP_VIDEO_B;
    case 2:
    case 7:
        return SP_VIDEO_I;
    default:
        return -1;
    }
}

namespace {

bool isSliceNal(uint8_t header)
{
    int type = header & 0x1F;
    return type == 1 || type == 5;
}

void skipScalingList(CBitReader& reader, int size)
{
    int64_t last = 8;
    int64_t next = 8;
    for (int i = 0; i < size && !reader.Overrun(); ++i) {
        if (next != 0) {
            int64_t delta = reader.ReadSE();
            // Each entry is coded as a difference modulo 256; adding 256 before the second
            // remainder keeps a negative sum in range. With last 8 and delta -10 the sum is -2 and
            // next becomes 254.
            next = ((last + delta) % 256 + 256) % 256;
        }
        // Once next is 0 the rest of the list repeats last and has no more deltas in the stream,
        // so reading on would eat the fields that follow.
        last = next == 0 ? last : next;
    }
}

} // namespace

CH264ESParser::~CH264ESParser()
{
    if (m_handle != 0) {
        H264_Parser_Close(m_handle);
    }
}

int CH264ESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    if (m_handle == 0) {
        m_handle = H264_Parser_Open();
    }
    H264_PARSER_INPUT input = { const_cast<uint8_t*>(data), length, 0 };
    H264_PARSER_OUTPUT output;
    memset(&output, 0, sizeof(output));
    int result = H264_Parser_Start(m_handle, &input, &output);
    if (result >= 0) {
        frame->width = output.words[0];
        frame->height = output.words[1];
        frame->frame_sub_type = output.words[2];
        frame->frame_rate = output.words[4];
        frame->picture_structure = output.words[6];
    } else {
        // On failure only the kind is overwritten; the size and any nonzero rate the caller had in
        // the record stay.
        frame->frame_sub_type = -1;
    }
    if (frame->frame_rate == 0) {
        frame->frame_rate = 25;
    }
    return result;
}

int CH264ESParser::GetFrameSubType(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && isSliceNal(data[i + 3])) {
            CBitReader reader;
            reader.Init(data + i + 4, length - i - 4);
            reader.ReadUE();
            uint32_t sliceType = reader.ReadUE();
            // The first slice found decides for the whole buffer, even when its type has no kind
            // here.
            return sliceType > 7 ? -1 : H264SliceSubType(sliceType);
        }
    }
    return -1;
}

bool CH264ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && isSliceNal(data[i + 3])) {
            return true;
        }
    }
    return false;
}

bool CH264ESParser::IsPictureStart(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        int type = data[i + 3] & 0x1F;
        // SEI, SPS, PPS and access unit delimiter (6 to 9) come ahead of a picture's slices, so
        // one of them already marks a new picture.
        if (type >= 6 && type <= 9) {
            return true;
        }
        // The slice header opens with first_mb as an Exp-Golomb code, where a leading 1 bit means
        // 0. A set top bit therefore marks the slice that begins at the first macroblock; later
        // slices of the picture do not count.
        if ((type == 1 || type == 5) && i + 4 < length && (data[i + 4] & 0x80) != 0) {
            return true;
        }
    }
    return false;
}

int CH264ESParser::ParseNothing(const uint8_t*, int32_t, ES_SEQ_INFO*)
{
    return 0;
}

int CH264ESParser::ParseSps(const uint8_t* data, int32_t length, ES_SEQ_INFO* info)
{
    memset(info, 0, sizeof(*info));
    uint8_t nal[Detail::nalCopyLength];
    // The copy has emulation prevention bytes removed; one left in would shift all the fields
    // after it.
    int32_t n = Detail::CopyNalPayload(data, length, false, nal);
    if (n < 0) {
        return -1;
    }
    CBitReader reader;
    reader.Init(nal, n);
    uint32_t profile = reader.Read(8);
    reader.Skip(16);
    reader.ReadUE();
    uint32_t chromaFormat = 1;
    uint32_t separatePlanes = 0;
    // These profiles insert chroma format, bit depths and scaling lists here. For other profiles
    // the fields are absent and chroma stays at 1, which is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        chromaFormat = reader.ReadUE();
        if (chromaFormat == 3) {
            separatePlanes = reader.ReadBit();
        }
        reader.ReadUE();
        reader.ReadUE();
        reader.ReadBit();
        if (reader.ReadBit() != 0) {
            for (int i = 0; i < 8; ++i) {
                if (reader.ReadBit() != 0) {
                    skipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }
    uint32_t log2MaxFrameNumMinus4 = reader.ReadUE();
    // Beyond 12 the frame_num field would not fit a slice-header read.
    m_log2MaxFrameNumMinus4 = log2MaxFrameNumMinus4 > 12 ? 12 : static_cast<int32_t>(log2MaxFrameNumMinus4);
    uint32_t pocType = reader.ReadUE();
    if (pocType == 0) {
        reader.ReadUE();
    } else if (pocType == 1) {
        reader.ReadBit();
        reader.ReadSE();
        reader.ReadSE();
        uint32_t cycle = reader.ReadUE();
        if (cycle > 15) {
            return 0;
        }
        for (uint32_t i = 0; i < cycle; ++i) {
            reader.ReadSE();
        }
    } else if (pocType != 2) {
        return 0;
    }
    reader.ReadUE();
    reader.ReadBit();
    // Sizes are coded in macroblocks less one: 119 gives 120 * 16 = 1920. The 64-bit arithmetic
    // keeps huge coded values from overflowing before the range check below.
    int64_t width = (int64_t(reader.ReadUE()) + 1) * 16;
    int64_t height = (int64_t(reader.ReadUE()) + 1) * 16;
    m_frameMbsOnly = static_cast<int32_t>(reader.ReadBit());
    // An SPS that ends before this point fails with a cleared record. One that ends later still
    // returns 0, without the cropping or rate it could not supply.
    if (reader.Overrun()) {
        memset(info, 0, sizeof(*info));
        return -1;
    }
    // Without the frames-only flag the height counts rows of field macroblock pairs, so 34 rows
    // give 544, doubled to 1088.
    if (m_frameMbsOnly == 0) {
        info->interlaced = 1;
        height *= 2;
        reader.ReadBit();
    }
    reader.ReadBit();
    // Cropped: the coded 1088 rows of 1080p would give the converters' MP4 and PS files eight rows of padding.
    if (reader.ReadBit() != 0) {
        int64_t left = reader.ReadUE();
        int64_t right = reader.ReadUE();
        int64_t top = reader.ReadUE();
        int64_t bottom = reader.ReadUE();
        bool monochrome = chromaFormat == 0 || separatePlanes != 0;
        int64_t unitX = monochrome || chromaFormat == 3 ? 1 : 2;
        // Crop offsets count chroma samples, and with field coding a vertical step covers two
        // frame lines. In 4:2:0 frames-only video the unit is 2, so 1088 rows with a bottom offset
        // of 4 become 1080; with field coding it is 4 and an offset of 2 gives the same.
        int64_t unitY = (monochrome || chromaFormat != 1 ? 1 : 2) * (2 - m_frameMbsOnly);
        int64_t croppedWidth = width - unitX * (left + right);
        int64_t croppedHeight = height - unitY * (top + bottom);
        // A window that leaves no picture is ignored, as decoders do.
        if (!reader.Overrun() && croppedWidth > 0 && croppedHeight > 0) {
            width = croppedWidth;
            height = croppedHeight;
        }
    }
    // A size too large for the 32-bit field is reported as 0 instead of being cut to a wrong
    // number.
    info->width = static_cast<int32_t>(width > 0x7FFFFFFF ? 0 : width);
    info->height = static_cast<int32_t>(height > 0x7FFFFFFF ? 0 : height);
    if (reader.ReadBit() != 0) {
        // Aspect ratio code 255 means that width and height of the sample follow, 16 bits each.
        // The skips here and below only serve to reach the timing fields.
        if (reader.ReadBit() != 0 && reader.Read(8) == 255) {
            reader.Skip(32);
        }
        if (reader.ReadBit() != 0) {
            reader.ReadBit();
        }
        if (reader.ReadBit() != 0) {
            reader.Skip(4);
            if (reader.ReadBit() != 0) {
                reader.Skip(24);
            }
        }
        if (reader.ReadBit() != 0) {
            reader.ReadUE();
            reader.ReadUE();
        }
        if (reader.ReadBit() != 0) {
            uint32_t unitsInTick = reader.Read(32);
            uint32_t timeScale = reader.Read(32);
            reader.ReadBit();
            if (unitsInTick != 0 && !reader.Overrun()) {
                // The time scale counts fields, two to a frame: 50 over 2 * 1 gives 25. The
                // division truncates, so 60000 over 2 * 1001 gives 29. Doubling in 64 bits cannot
                // overflow.
                info->frame_rate = static_cast<int32_t>(uint64_t(timeScale) / (2 * uint64_t(unitsInTick)));
            }
        }
    }
    if (info->frame_rate == 0) {
        info->frame_rate = 25;
    }
    return 0;
}

int CH264ESParser::ParseSliceHeader(const uint8_t* data, int32_t length, ES_SLICE_INFO* info)
{
    uint8_t nal[Detail::nalCopyLength];
    int32_t n = Detail::CopyNalPayload(data, length, false, nal);
    if (n < 0) {
        return -1;
    }
    CBitReader reader;
    reader.Init(nal, n);
    info->first_mb = static_cast<int32_t>(reader.ReadUE());
    uint32_t sliceType = reader.ReadUE();
    info->slice_type = static_cast<int32_t>(sliceType);
    info->sub_type = H264SliceSubType(sliceType);
    reader.ReadUE();
    // The field is 4 to 16 bits wide as the last SPS set it; a wrong width would misplace the
    // field flags read next.
    info->frame_num = static_cast<int32_t>(reader.Read(m_log2MaxFrameNumMinus4 + 4));
    // The field flag is in the stream only when the SPS allows fields, and the bottom flag only
    // when the field flag is set.
    if (m_frameMbsOnly == 0 && reader.ReadBit() != 0) {
        info->picture_structure = reader.ReadBit() != 0 ? 2 : 1;
    }
    // Relies on the caller's clearing: a nonzero structure left from an earlier slice would be
    // kept for a frame picture.
    if (info->picture_structure == 0) {
        info->picture_structure = 3;
    }
    return 0;
}

int CH264ESParser::GetPictureStructure(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return 0;
    }
    int structure = 0;
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || !isSliceNal(data[i + 3])) {
            continue;
        }
        CBitReader reader;
        reader.Init(data + i + 4, length - i - 4);
        // First macroblock, slice type and picture parameter set id are read just to get past them
        // to frame_num and the field flags.
        reader.ReadUE();
        reader.ReadUE();
        reader.ReadUE();
        reader.Read(m_log2MaxFrameNumMinus4 + 4);
        if (m_frameMbsOnly != 0 || reader.ReadBit() == 0) {
            structure = 3;
        } else {
            structure = reader.ReadBit() != 0 ? 2 : 1;
        }
    }
    return structure;
}

} // namespace StreamParser
} // namespace Orvik
