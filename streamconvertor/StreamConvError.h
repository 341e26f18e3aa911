// Result codes of the conversion manager. The components leave them as the
// calling thread's last error; the module registers texts for 1, 4, 5 and 12.
#pragma once

namespace Orvik {
namespace StreamConvertor {

enum StreamConvertError {
    streamConvertOk = 0,
    // No context, or a null name or argument where one is required.
    streamConvertErrorHandle = 1,
    streamConvertErrorNoConverter = 2,
    // Bad argument, no parser handle, or bytes the parser refused.
    streamConvertErrorParam = 4,
    streamConvertErrorOpenFile = 5,
    // A block could not be written into the target file.
    streamConvertErrorWrite = 7,
    streamConvertErrorMemory = 9,
    streamConvertErrorKeyMemory = 10,
    streamConvertErrorPacket = 12,
    streamConvertErrorNotOpen = 13,
    // A frame's key check does not match the key set.
    streamConvertErrorKeyMismatch = 14,
};

// Reported by the MP4 converter for a key frame of a codec MP4 does not take.
constexpr int streamConvertErrorCodec = 2;

} // namespace StreamConvertor
} // namespace Orvik
