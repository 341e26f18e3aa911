// What the converter fuzz targets share: records of fuzzed bytes turned into
// VXAV frames with a valid header: {kind ('I', 'P', 'A'), codec and rate,
// time step and size, key-check byte, length} and the payload.
#pragma once

#include <cstdint>
#include <string>

#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamConvertor {
namespace Fuzz {

inline void putLe32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// A key-check record (tag 0xB3) at the end of the extension area, the
// header sealed again.
inline void addKeyCheck(std::string& frame, uint8_t value)
{
    const size_t extension = static_cast<uint8_t>(frame[22]);
    if (extension + 8 > 255) {
        return;
    }
    const char record[8] = { '\xB3', 8, static_cast<char>(value), 1, 2, 3, static_cast<char>(value >> 1), 4 };
    frame.insert(24 + extension, record, 8);
    frame[22] = static_cast<char>(extension + 8);
    putLe32(frame, 12, static_cast<uint32_t>(frame.size()));
    frame[23] = static_cast<char>(StreamSvr::frameByteSum(reinterpret_cast<const uint8_t*>(frame.data()), 23));
    putLe32(frame, frame.size() - 4, static_cast<uint32_t>(frame.size()));
}

inline std::string framesFrom(const uint8_t* data, size_t size)
{
    StreamSvr::CVxavFrameBuilder builder;
    builder.setChannel(1);
    std::string stream;
    uint32_t videoSequence = 0;
    uint32_t audioSequence = 0;
    uint16_t time = 0;
    for (size_t at = 0; at + 5 <= size;) {
        const uint8_t kind = data[at];
        const uint8_t codec = data[at + 1];
        const uint8_t step = data[at + 2];
        const uint8_t spare = data[at + 3];
        size_t length = data[at + 4];
        at += 5;
        length = length > size - at ? size - at : length;
        const bool audio = kind % 3 == 2;
        builder.setFrameType(audio ? 'A' : kind % 3 == 0 ? 'I' : 'P');
        builder.setSequence(audio ? audioSequence++ : videoSequence++);
        builder.setTimestamp(time);
        time = static_cast<uint16_t>(time + (step & 0x3F));
        if (audio) {
            builder.setEncodeType(codec & 1 ? 26 : 14);
            builder.setAudioFormat(1, 9);
        } else {
            builder.setEncodeType(codec % 13);
            builder.setResolution(static_cast<uint16_t>(16 * (1 + (step >> 6))), 16);
            builder.setFrameRate(codec >> 4);
        }
        uint32_t offset = 0;
        std::string frame(builder.expand_len(static_cast<uint32_t>(length), offset), '\0');
        frame.replace(offset, length, reinterpret_cast<const char*>(data + at), length);
        builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
        if (!audio && (spare & 1) != 0) {
            addKeyCheck(frame, spare);
        }
        stream += frame;
        at += length;
    }
    return stream;
}

} // namespace Fuzz
} // namespace StreamConvertor
} // namespace Orvik
