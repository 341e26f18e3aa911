/*
 * Tells video elementary streams apart by their first recognised start code, tests buffers for
 * particular units, and reads details out of headers. Both DetectVideoESType overloads rely on
 * classifyStartCode, so a plain buffer and a CLogicData with the same bytes get the same answer.
 * The functions keep no state between calls.
 */
#include "streamparser/es/ESParser.h"

#include <cstring>

namespace Orvik {
namespace StreamParser {

namespace {

// Answers 0 for MPEG-4, 3 for MPEG-2, 1 for H.264, 2 for H.265 and -1 for a code that settles
// nothing, on which the callers search on. H.264 is tried before H.265 because some bytes fit
// both: 0x41 is type 1 in one and 32 in the other, and gives 1.
int classifyStartCode(uint8_t x)
{
    if (x == 0xB0 || x == 0xB6) {
        return 0;
    }
    if (x == 0xB8 || x == 0xB3 || x == 0xB5) {
        return 3;
    }
    if ((x & 0x1F) == 7 || (x & 0x1F) == 1) {
        return 1;
    }
    int hevc = (x >> 1) & 0x3F;
    if (hevc == 32 || hevc == 33 || hevc == 34) {
        return 2;
    }
    return -1;
}

bool hasH264Nal(const uint8_t* data, int32_t length, int type)
{
    if (data == nullptr || length <= 3) {
        return false;
    }
    // The bound demands one byte behind the unit header, so the shortest buffer that can match has
    // five bytes.
    for (int32_t i = 0; i < length - 4; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == type) {
            return true;
        }
    }
    return false;
}

bool startsWithH264Nal(const uint8_t* data, int32_t length, int type)
{
    // Expects the four-byte form of the start code, with the unit header at offset 4; a three-byte
    // start code at offset 0 does not match.
    return data != nullptr && length >= 5 && data[1] == 0 && data[2] == 0 && data[3] == 1 && (data[4] & 0x1F) == type;
}

bool startsWithCode(const uint8_t* data, int32_t length, uint8_t code)
{
    return data != nullptr && length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == code;
}

} // namespace

int DetectVideoESType(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length <= 3) {
        return -1;
    }
    for (int32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            int kind = classifyStartCode(data[i + 3]);
            if (kind >= 0) {
                return kind;
            }
        }
    }
    return -1;
}

int DetectVideoESType(CLogicData* input)
{
    if (input == nullptr || input->GetSize() <= 3) {
        return -1;
    }
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < input->GetSize(); ++i) {
        window = window << 8 | input->GetByte(i);
        if (i >= 3 && (window >> 8) == 1) {
            int kind = classifyStartCode(static_cast<uint8_t>(window));
            if (kind >= 0) {
                return kind;
            }
        }
    }
    return -1;
}

bool HasH264Sps(const uint8_t* data, int32_t length)
{
    return hasH264Nal(data, length, 7);
}

bool HasH264Slice(const uint8_t* data, int32_t length)
{
    return hasH264Nal(data, length, 1);
}

bool StartsWithH264Sps(const uint8_t* data, int32_t length)
{
    return startsWithH264Nal(data, length, 7);
}

bool StartsWithH264Slice(const uint8_t* data, int32_t length)
{
    return startsWithH264Nal(data, length, 1);
}

bool StartsWithMpeg4Vos(const uint8_t* data, int32_t length)
{
    return startsWithCode(data, length, 0xB0);
}

bool StartsWithMpeg4Vop(const uint8_t* data, int32_t length)
{
    return startsWithCode(data, length, 0xB6);
}

// Reads up to b[7] without knowing a length, so the caller must provide eight readable bytes. The
// leading bytes select one of four layouts; with none of them the frame rate stays as it was.
void GetMpeg4FrameRate(const uint8_t* b, SP_FRAME_INFO* frame, int32_t* userDataRate)
{
    if (b == nullptr || frame == nullptr) {
        return;
    }
    if (b[1] == 0xC8 && b[2] == 0x88) {
        int32_t resolution = ((b[3] & 0x7F) << 9) | (b[4] << 1) | (b[5] >> 7);
        int32_t increment = ((b[5] & 0x1F) << 10) | (b[6] << 2) | (b[7] >> 6);
        // No increment says nothing about the rate.
        if (increment != 0) {
            // The fraction is cut off: 30000 over 1001 gives 29.
            frame->frame_rate = static_cast<int32_t>(static_cast<double>(resolution) / increment);
        }
    } else if (b[0] == 0 && b[1] == 0x86) {
        int32_t rate = ((b[2] << 16 | b[3] << 8 | b[4]) >> 2) & 0xFFFF;
        // A rate above 30 is replaced by 25, so 40 becomes 25.
        frame->frame_rate = rate > 30 ? 25 : rate;
    } else if (b[0] == 0 && b[1] == 0xC8 && b[2] == 0x08 && b[3] == 0x80) {
        // Five bits that straddle two bytes, four from b[4] and one from b[5].
        frame->frame_rate = ((b[4] & 0x0F) << 1) | (b[5] >> 7);
    } else if (b[0] == 0 && b[1] == 0xCA) {
        frame->frame_rate = (b[5] >> 3) & 0x1F;
        if (userDataRate != nullptr) {
            *userDataRate = 1;
        }
    }
}

namespace Detail {

// The output buffer must hold nalCopyLength bytes, since all of it is cleared even on failure. The
// answer is the number of bytes written, or -1 when no usable start code is found.
int32_t CopyNalPayload(const uint8_t* data, int32_t length, bool keepHeader, uint8_t* out)
{
    memset(out, 0, nalCopyLength);
    if (data == nullptr || length <= 0) {
        return -1;
    }
    int32_t n = length < nalCopyLength ? length : nalCopyLength;
    int32_t at = -1;
    for (int32_t i = 0; i + 2 < n; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            at = i + 3 + (keepHeader ? 0 : 1);
            break;
        }
    }
    // When the start code ends the input and the header is to be skipped, the position lies one
    // past the end and the copy fails.
    if (at < 0 || at > n) {
        return -1;
    }
    int32_t written = 0;
    int32_t zeros = 0;
    for (int32_t i = at; i < n; ++i) {
        // Drops the 3 that keeps payload from looking like a start code: 00 00 03 01 is copied as
        // 00 00 01. The count of zeros restarts so that the next such group is found too.
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out[written++] = data[i];
    }
    return written;
}

} // namespace Detail

} // namespace StreamParser
} // namespace Orvik
