// The base of the converters that write MPEG-2 system-layer bytes themselves
// (transport and program streams): each frame's bytes are appended to a
// growing buffer, so a frame never writes past the room it was given.
#pragma once

#include <cstdint>
#include <vector>

#include "streamconvertor/StreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CMuxStreamConv : public IStreamConv {
public:
    // The largest frame body taken, as the stream server's muxers take it:
    // 4K key frames are well above 1 MiB.
    enum : uint32_t { maxFrameBody = 16 * 1024 * 1024 };

    // Appends one frame's bytes to output; 0, or -1 for a frame refused
    // (output left as it was).
    virtual int pack(std::vector<uint8_t>& output, const StreamParser::SP_FRAME_INFO* frame) = 0;

    // Copies the frame's bytes into output when they fit the capacity in
    // *outputLength; -1 (nothing written, *outputLength 0) when they do not.
    int convert(uint8_t* output, uint32_t* outputLength, const StreamParser::SP_FRAME_INFO* frame) override;

    static bool bodyAccepted(const StreamParser::SP_FRAME_INFO& frame)
    {
        return frame.body != nullptr && frame.body_length >= 1
            && static_cast<uint32_t>(frame.body_length) <= maxFrameBody;
    }
    static bool isKeyFrame(int32_t subType) { return subType == 0 || subType == 18 || subType == 20; }

private:
    std::vector<uint8_t> m_scratch;
};

// 33-bit 90 kHz time stamp behind a 4-bit prefix, with its marker bits (5 bytes).
void putMuxTimestamp(uint8_t* at, int prefix, uint64_t timestamp);

} // namespace StreamConvertor
} // namespace Orvik
