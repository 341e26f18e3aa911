/*
 * Scans a buffer for 00 00 01 start codes and reads size and time base from a video object layer
 * (20 to 2F), or the coding type from a VOP (B6). The layer's fields sit behind optional ones, so
 * parseVol has to walk the bits in order: one wrong skip shifts what follows. A later header
 * overwrites the values of an earlier one.
 */
#include "streamsvr/media/streamparser/Mpeg4Header.h"

#include "streamsvr/media/streamparser/BitReader.h"

namespace Orvik {
namespace StreamSvr {

namespace {

enum { shapeRectangular = 0, shapeGrayscale = 3 };

// video_object_layer() as far as the rectangular size.
bool parseVol(CBitReader& reader, int& width, int& height, int& timeIncrementResolution)
{
    reader.skipBits(1 + 8); // random_accessible_vol, video_object_type_indication
    uint32_t verid = 1;
    if (reader.readBit() != 0) {
        verid = reader.readBits(4);
        reader.skipBits(3);
    }
    if (reader.readBits(4) == 15) {
        reader.skipBits(16); // par_width, par_height
    }
    if (reader.readBit() != 0) {
        reader.skipBits(3); // chroma_format, low_delay
        if (reader.readBit() != 0) {
            reader.skipBits(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
        }
    }
    uint32_t shape = reader.readBits(2);
    if (shape == shapeGrayscale && verid != 1) {
        reader.skipBits(4);
    }
    reader.skipBits(1);
    uint32_t resolution = reader.readBits(16);
    // A resolution of 0 fails before an output is set.
    if (resolution == 0) {
        return false;
    }
    reader.skipBits(1);
    if (reader.readBit() != 0) {
        // The fixed increment takes as many bits as the values below the resolution need, at least
        // one: 25 gives 5 bits, 30000 gives 15. A 16-bit resolution ends the loop at 16 at the
        // latest.
        int bits = 1;
        while ((1u << bits) < resolution) {
            ++bits;
        }
        reader.skipBits(static_cast<size_t>(bits));
    }
    timeIncrementResolution = static_cast<int>(resolution);
    // Other shapes report the time base and leave width and height as they were.
    if (shape == shapeRectangular) {
        reader.skipBits(1);
        width = static_cast<int>(reader.readBits(13));
        reader.skipBits(1);
        height = static_cast<int>(reader.readBits(13));
    }
    return true;
}

} // namespace

int mpeg4ParseConfig(const uint8_t* data, int length, int& width, int& height, int& timeIncrementResolution,
                     char& pictureType)
{
    if (data == nullptr || length < 4) {
        return -1;
    }
    int result = -1;
    for (int i = 0; i + 4 <= length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        uint8_t code = data[i + 3];
        CBitReader reader(data + i + 4, static_cast<size_t>(length - i - 4));
        if (code >= 0x20 && code <= 0x2F) {
            if (parseVol(reader, width, height, timeIncrementResolution)) {
                result = 0;
            }
        } else if (code == 0xB6) {
            static const char types[] = { 'I', 'P', 'B', 'S' };
            // Two bits give 0 to 3, so the index stays inside the table.
            pictureType = types[reader.readBits(2)];
            result = 0;
        }
        i += 3;
    }
    return result;
}

} // namespace StreamSvr
} // namespace Orvik
