/*
 * Scans a buffer for 00 00 01 start codes and reads the leading bits of the sequence (B3) and
 * picture (00) headers behind them. The scan runs on to the end of the buffer, so a later header
 * overwrites the values of an earlier one.
 */
#include "streamsvr/media/streamparser/Mpeg2Header.h"

#include "streamsvr/media/streamparser/BitReader.h"

namespace Orvik {
namespace StreamSvr {

int mpeg2ParseFrame(const uint8_t* frame, int length, int& width, int& height, int& frameRate, char& pictureType)
{
    if (frame == nullptr || length < 4) {
        return -1;
    }
    int result = -1;
    for (int i = 0; i + 4 <= length; ++i) {
        if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) {
            continue;
        }
        uint8_t code = frame[i + 3];
        CBitReader reader(frame + i + 4, static_cast<size_t>(length - i - 4));
        if (code == 0xB3) {
            // Bytes 2D 02 40 23 behind the start code give 0x2D0 = 720 by 0x240 = 576 and rate
            // code 3, which takes the default of 25.
            width = static_cast<int>(reader.readBits(12));
            height = static_cast<int>(reader.readBits(12));
            reader.skipBits(4);
            switch (reader.readBits(4)) {
            case 0:
                frameRate = 0;
                break;
            case 1:
            case 2:
                frameRate = 24;
                break;
            case 4:
            case 5:
                frameRate = 30;
                break;
            case 6:
                frameRate = 50;
                break;
            case 7:
            case 8:
                frameRate = 60;
                break;
            default:
                frameRate = 25;
                break;
            }
            result = 0;
        } else if (code == 0x00) {
            reader.skipBits(10);
            uint32_t codingType = reader.readBits(3);
            pictureType = codingType == 1 ? 'I' : codingType == 3 ? 'B' : 'P';
            result = 0;
        }
        // Together with the loop's own step this moves past all four bytes of the start code.
        i += 3;
    }
    return result;
}

} // namespace StreamSvr
} // namespace Orvik
