// What the writer fuzzers share: a writer made and started over a sink, and
// the input after its first byte read as frame records {frame type, sub
// type, codec, timestamp step, rate, length (2 bytes)} and their bodies.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "streampackage/StreamPackageAPI.h"

namespace Orvik {
namespace StreamPackage {
namespace Fuzz {

inline uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// A writer that cannot be made is a fault.
inline SG_HANDLE startPackage(int type, SG_OutputFunc output, void* user)
{
    SG_CREATE_PARAM param {};
    param.size = sizeof(param);
    param.user = user;
    param.output = output;
    SG_HANDLE handle = SG_CreatePackage(type, &param);
    if (handle == nullptr) {
        abort();
    }
    SG_START_PARAM start {};
    start.size = sizeof(start);
    SG_Start(handle, &start);
    return handle;
}

// Each record's frame into the writer; the codec byte picks one of codecs.
// fill(frame, record) sets what the fuzzer takes from the record beyond the
// fields every writer has.
template <typename Fill>
void inputRecords(SG_HANDLE handle, const uint8_t* data, size_t size, const int (&codecs)[10], Fill fill)
{
    static const int subTypes[] = {0, 1, 2, 8, 18, 19, 20, 5};
    uint32_t timestamp = 0;
    size_t at = 1;
    while (at + 7 <= size) {
        const uint8_t* r = data + at;
        uint32_t length = be16(r + 5);
        at += 7;
        if (length > size - at) {
            length = static_cast<uint32_t>(size - at);
        }
        SG_FRAME_INFO frame {};
        frame.size = sizeof(frame);
        frame.body = data + at;
        frame.bodyLength = length;
        frame.frameType = r[0] & 3;
        frame.subType = subTypes[r[1] & 7];
        frame.encodeType = codecs[r[2] % 10];
        timestamp += r[3] * 8u;
        frame.timestamp = timestamp;
        // Rate 0 included: the writers take one from the timestamps.
        frame.frameRate = r[4] & 63;
        frame.width = 8u * (r[4] >> 2);
        frame.height = 8u * (r[1] >> 3);
        frame.channels = 1 + (r[2] >> 7);
        fill(frame, r);
        SG_InputFrame(handle, &frame);
        at += length;
    }
}

} // namespace Fuzz
} // namespace StreamPackage
} // namespace Orvik
