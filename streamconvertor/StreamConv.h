// The converter interface the conversion manager drives: one object per
// conversion, fed every parsed frame on the thread that feeds the conversion.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"

namespace Orvik {
namespace StreamConvertor {

// A piece of container output at its place: kind 0 at offset from the start,
// kind 1 after what came before.
typedef void (*StreamConvOutputFunc)(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind, void* user);
typedef void (*StreamConvErrorFunc)(int code, void* user);

class IStreamConv {
public:
    virtual ~IStreamConv() = default;
    // 0, or -1 for a frame refused; converters that write through the
    // packager leave output and outputLength alone.
    virtual int convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame) = 0;
    // What the manager dispatches on: every MP4 type reports 3.
    virtual int getConvType() const = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
