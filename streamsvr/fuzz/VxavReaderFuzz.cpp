// Reads fuzzed bytes as VXAV frames, and builds a frame around them whose
// payload the reader must find again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

using StreamSvrFuzz::check;

using Orvik::StreamSvr::CVxavFrameBuilder;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    int length = static_cast<int>(size);
    // Starts at -1 so that the check below fails if the reader leaves it unset, even when it finds
    // no frame.
    int payloadLength = -1;
    int offset = Orvik::StreamSvr::getVxavPayloadOffset(bytes.data(), length, payloadLength);
    check(payloadLength >= 0 && payloadLength <= length);
    // An offset of 0 is accepted as it is; any other must make header, payload and trailer fill
    // the buffer exactly.
    check(offset == 0 || offset + payloadLength + Orvik::StreamSvr::vxavTrailerSize == length);
    // This call is given no length, so the size is tested here.
    if (size >= 6) {
        int type = Orvik::StreamSvr::getAssistFrameType(bytes.data());
        check(type >= -1 && type <= 255);
    }

    if (size < 8) {
        return 0;
    }
    CVxavFrameBuilder builder;
    builder.setFrameType(data[0]);
    builder.setSubType(data[1]);
    // The width is a multiple of 16: 0x78 gives 1920. For the height 0x43 and 0x08 give 0x430 |
    // 0x08 = 1080.
    builder.setResolution(static_cast<uint16_t>(data[2] << 4), static_cast<uint16_t>(data[3] << 4 | data[4]));
    builder.setSkipDataCheck(data[5] & 1);
    uint32_t payloadOffset = 0;
    uint32_t total = builder.expand_len(static_cast<uint32_t>(size), payloadOffset);
    std::vector<uint8_t> frame(total);
    // The payload goes in before build runs, so the final memcmp also shows that build left it
    // unchanged.
    memcpy(frame.data() + payloadOffset, data, size);
    check(builder.build(frame.data()) == payloadOffset);
    offset = Orvik::StreamSvr::getVxavPayloadOffset(frame.data(), static_cast<int>(total), payloadLength);
    check(offset == static_cast<int>(payloadOffset) && payloadLength == length);
    check(memcmp(frame.data() + offset, data, size) == 0);
    return 0;
}
