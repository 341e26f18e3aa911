/*
 * Walks the start codes of an MPEG-2 frame and gathers size, rate, kind and field structure until
 * the first slice. Sequence headers update the members, and picture headers copy these into the
 * frame record, so frames without a sequence header get the last known values. GetFrameSubType and
 * HasPicture are separate byte scans that use none of this state.
 */
#include "streamparser/es/MPEG2ESParser.h"

#include "streamparser/es/BitReader.h"

namespace Orvik {
namespace StreamParser {

namespace {

// By frame_rate_code; the fractional rates as whole frames per second
// rounded up (24000/1001 as 24, 30000/1001 as 30, 60000/1001 as 60).
const int32_t frameRates[13] = { 0, 24, 24, 25, 30, 30, 50, 60, 60, 15, 5, 10, 12 };

} // namespace

int CMPEG2ESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    CBitReader reader;
    reader.Init(data, length);
    uint32_t lastHeader = 0;
    while (reader.BitsRead() < int64_t(length) * 8) {
        // Start codes lie on byte boundaries while the fields read before may end inside a byte.
        reader.AlignByte();
        uint32_t code = reader.Peek(32);
        if (code == 0x1B3) {
            reader.Skip(32);
            uint32_t width = reader.Read(12);
            uint32_t height = reader.Read(12);
            if (width == 0 || height == 0) {
                return -1;
            }
            if (reader.Read(4) == 0) {
                return -2;
            }
            uint32_t rateCode = reader.Read(4);
            if (rateCode < 1 || rateCode > 12) {
                return -3;
            }
            // Stored only after all checks, so a bad header leaves the previous size and rate in
            // force.
            m_width = static_cast<int32_t>(width);
            m_height = static_cast<int32_t>(height);
            m_frameRate = frameRates[rateCode];
            lastHeader = code;
        } else if (code == 0x1B5) {
            reader.Skip(32);
            uint32_t id = reader.Read(4);
            if (id == 1) {
                // The sequence extension is taken only when the sequence header was the last code
                // recorded, because it completes that header's size.
                if (lastHeader != 0x1B3) {
                    return -4;
                }
                reader.Skip(11);
                // The extension supplies bits 12 and 13 above the header's 12: a header width of
                // 904 with extension 1 gives 904 + 4096 = 5000.
                m_width = static_cast<int32_t>((m_width & 0xFFF) | reader.Read(2) << 12);
                m_height = static_cast<int32_t>((m_height & 0xFFF) | reader.Read(2) << 12);
                reader.Skip(29);
            } else if (id == 2) {
                reader.Skip(3);
                if (reader.ReadBit() != 0) {
                    reader.Skip(24);
                }
                reader.Skip(14 + 1 + 14 + 3);
            } else if (id == 3 || id == 7) {
                reader.Skip(4);
            } else if (id == 8) {
                if (lastHeader != 0x100) {
                    return -4;
                }
                uint32_t forwardH = reader.Read(4);
                uint32_t forwardV = reader.Read(4);
                uint32_t backwardH = reader.Read(4);
                uint32_t backwardV = reader.Read(4);
                bool backwardNone = backwardH == 15 && backwardV == 15;
                bool forwardNone = forwardH == 15 && forwardV == 15;
                frame->frame_sub_type = backwardNone ? (forwardNone ? SP_VIDEO_I : SP_VIDEO_P) : SP_VIDEO_B;
                reader.Skip(2);
                frame->picture_structure = static_cast<int32_t>(reader.Read(2));
            }
            lastHeader = code;
        } else if (code == 0x100 || code == 0x1B2) {
            frame->width = m_width;
            frame->height = m_height;
            frame->frame_rate = m_frameRate;
            lastHeader = code;
            reader.Skip(32);
        } else if (code >= 0x101 && code <= 0x1AF) {
            return 0;
        } else {
            // Unhandled bytes and codes, the group header among them, are passed one byte at a
            // time and leave lastHeader as it was.
            reader.Skip(8);
        }
    }
    return -1;
}

int CMPEG2ESParser::GetFrameSubType(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        // A slice ahead of any picture header means that the kind can no longer be found.
        if (data[i + 3] >= 0x01 && data[i + 3] <= 0xAF) {
            return -1;
        }
        if (data[i + 3] == 0) {
            if (i + 5 >= length) {
                return -1;
            }
            // Ten bits of temporal reference come before the three-bit coding type, which puts it
            // in bits 3 to 5 of the second byte: 0x10 gives 2, a P picture.
            int codingType = (data[i + 5] >> 3) & 0x07;
            return codingType == 1 ? SP_VIDEO_I : codingType == 2 ? SP_VIDEO_P : codingType == 3 ? SP_VIDEO_B : -1;
        }
    }
    return -1;
}

bool CMPEG2ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            uint8_t x = data[i + 3];
            // Sequence header, sequence end and group header count too, besides the picture header
            // and the first slice row.
            if (x == 0x00 || x == 0x01 || x == 0xB3 || x == 0xB7 || x == 0xB8) {
                return true;
            }
        }
    }
    return false;
}

} // namespace StreamParser
} // namespace Orvik
