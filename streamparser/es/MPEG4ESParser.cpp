/*
 * Reads MPEG-4 Visual headers up to the video object layer, the one that holds size and rate.
 * ParseFrameInfo steps from start code to start code and leaves the layer to parseVol, whose
 * result either ends the scan or lets it go on. It does not set the picture kind; GetFrameSubType
 * takes that from the byte behind the VOP start code.
 */
#include "streamparser/es/MPEG4ESParser.h"

#include "streamparser/es/BitReader.h"

namespace Orvik {
namespace StreamParser {

namespace {

// The byte after the first VOP start code; -1 when there is none.
int vopCodingByte(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i + 4 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            return data[i + 4];
        }
    }
    return -1;
}

// The video object layer header after its start code; 0 with the size of a
// rectangular layer, -1 for another shape, 1 to go on scanning.
int parseVol(CBitReader& reader, SP_FRAME_INFO* frame)
{
    reader.Skip(32);
    reader.ReadBit();
    reader.Skip(8);
    uint32_t verid = 1;
    if (reader.ReadBit() != 0) {
        verid = reader.Read(4);
        reader.Skip(3);
    }
    if (reader.Read(4) == 15) {
        reader.Skip(16);
    }
    if (reader.ReadBit() != 0) {
        reader.Skip(3);
        if (reader.ReadBit() != 0) {
            // The buffer parameters are 79 bits with their marker bits; they have to be passed
            // exactly, as the shape comes right after.
            reader.Skip(79);
        }
    }
    uint32_t shape = reader.Read(2);
    if (shape == 3 && verid != 1) {
        reader.Skip(4);
    }
    reader.ReadBit();
    uint32_t resolution = reader.Read(16);
    reader.ReadBit();
    if (reader.ReadBit() != 0) {
        int bits = 1;
        // The increment takes as many bits as resolution - 1 needs, at least one. A resolution of
        // 25 gives 24, hence 5 bits; 30000 gives 15.
        while (resolution > 1 && ((resolution - 1) >> bits) != 0) {
            ++bits;
        }
        uint32_t increment = reader.Read(bits);
        if (increment != 0) {
            // Ticks per second over ticks per picture, truncated: 25 over 1 gives 25, 30000 over
            // 1001 gives 29.
            frame->frame_rate = static_cast<int32_t>(resolution / increment);
        }
    }
    // A rate already in the record survives when the layer has no fixed one; 25 only replaces 0.
    if (frame->frame_rate == 0) {
        frame->frame_rate = 25;
    }
    if (shape == 0) {
        reader.ReadBit();
        frame->width = static_cast<int32_t>(reader.Read(13));
        reader.ReadBit();
        frame->height = static_cast<int32_t>(reader.Read(13));
        return 0;
    }
    if (shape == 1 || shape == 3) {
        return -1;
    }
    // Only shape 2, a layer without texture, gets here. It carries no size, so unless it is
    // scalable the scan continues behind it.
    if (verid != 1 && reader.ReadBit() != 0) {
        return -1;
    }
    reader.ReadBit();
    return 1;
}

} // namespace

int CMPEG4ESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    CBitReader reader;
    reader.Init(data, length);
    while (reader.BitsRead() < int64_t(length) * 8) {
        reader.AlignByte();
        uint32_t code = reader.Peek(32);
        if (code == 0x1B0) {
            reader.Skip(40);
        } else if (code == 0x1B1 || (code >= 0x100 && code <= 0x11F)) {
            reader.Skip(32);
        } else if (code == 0x1B5) {
            reader.Skip(32);
            if (reader.ReadBit() != 0) {
                reader.Skip(7);
            }
            // Type 1 is video; other visual objects, such as still textures, end the parse.
            if (reader.Read(4) != 1) {
                return -1;
            }
            if (reader.ReadBit() != 0) {
                reader.Skip(4);
                if (reader.ReadBit() != 0) {
                    reader.Skip(24);
                }
            }
        } else if (code == 0x1B3) {
            reader.Skip(32 + 18 + 2);
        } else if (code == 0x1B2) {
            reader.Skip(48);
        } else if (code >= 0x120 && code <= 0x12F) {
            int result = parseVol(reader, frame);
            if (result <= 0) {
                return result;
            }
        } else if (code == 0x1B6) {
            // The layer header precedes the pictures it describes, so a VOP reached first means no
            // size in this data, and the record's width and height stay untouched.
            return -1;
        } else {
            reader.Skip(8);
        }
    }
    return -1;
}

int CMPEG4ESParser::GetFrameSubType(const uint8_t* data, int32_t length)
{
    int coding = vopCodingByte(data, length);
    if (coding < 0) {
        return -1;
    }
    // The top two bits are the coding type: 0x50 gives 1, a P picture. Type 3, the sprite picture,
    // is reported as P.
    static const int kinds[4] = { SP_VIDEO_I, SP_VIDEO_P, SP_VIDEO_B, SP_VIDEO_P };
    return kinds[coding >> 6];
}

bool CMPEG4ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
            return true;
        }
    }
    return false;
}

bool CMPEG4ESParser::IsPictureStart(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 4 < length; ++i) {
        // Stricter than HasPicture: the coding byte must be present, and values from 0xC0 up, the
        // sprite pictures, are passed over while the scan goes on.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6 && data[i + 4] < 0xC0) {
            return true;
        }
    }
    return false;
}

} // namespace StreamParser
} // namespace Orvik
