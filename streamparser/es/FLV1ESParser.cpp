/*
 * Picks the size and picture type out of the header at the start of an FLV1 frame. ParseFrameInfo
 * keeps the type in m_pictureType, which GetFrameSubType hands back without looking at its data,
 * so the parse has to run first.
 */
#include "streamparser/es/FLV1ESParser.h"

#include "streamparser/es/BitReader.h"

namespace Orvik {
namespace StreamParser {

int CFLV1ESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    CBitReader reader;
    reader.Init(data, length);
    reader.Skip(17 + 5 + 8);
    uint32_t size = reader.Read(3);
    static const int32_t sizes[8][2] = { { 0, 0 }, { 0, 0 }, { 352, 288 }, { 176, 144 }, { 128, 96 }, { 320, 240 },
        { 160, 120 }, { 0, 0 } };
    // Codes 0 and 1 carry width and height in the header, 8 or 16 bits each; reading them also
    // moves the reader to the picture type.
    if (size == 0 || size == 1) {
        int bits = size == 0 ? 8 : 16;
        frame->width = static_cast<int32_t>(reader.Read(bits));
        frame->height = static_cast<int32_t>(reader.Read(bits));
    } else {
        frame->width = sizes[size][0];
        frame->height = sizes[size][1];
    }
    m_pictureType = static_cast<int32_t>(reader.Read(2));
    frame->frame_sub_type = m_pictureType;
    reader.ReadBit();
    reader.Read(5);
    while (reader.ReadBit() != 0 && !reader.Overrun()) {
        reader.Skip(8);
    }
    frame->frame_rate = 25;
    return -1;
}

bool CFLV1ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    CBitReader reader;
    reader.Init(data, length);
    return reader.Peek(17) == 1;
}

} // namespace StreamParser
} // namespace Orvik
