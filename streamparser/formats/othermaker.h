// What the demultiplexers of other makers' private stream formats share:
// little-endian header reads, the codec detection over the first video
// payloads, the key-frame cache, the next-sync check, and CollectH264Nals,
// which rebuilds an H.264 stream from their length-prefixed NAL units.
// Each format is a small class of its own file. Driven by one thread at a
// time, its handle's.
#pragma once

#include <cstdint>
#include <memory>

#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

// Appends the NAL units of the first length bytes of data to buffer; -1 for
// a null pointer, else 0. The scan stops at a unit whose length bytes lie
// before the data, whose length is 0 or which runs past the data.
int CollectH264Nals(const uint8_t* data, int length, CSPBuffer* buffer);

class COtherMakerStream : public CStreamParseBase {
public:
    // Frames announced larger are refused as damaged.
    enum { maxFrameBytes = 16 * 1024 * 1024 };

protected:
    static uint32_t le32(CLogicData* input, int pos);
    static int le16(CLogicData* input, int pos);
    static bool bytesAre(CLogicData* input, int pos, const char* text);
    // A frame of length bytes from start whose body begins at bodyOffset:
    // false when not all is buffered; a body of fewer than 0 bytes or a
    // frame past the bound gives a damaged record (status 2) and true.
    bool takeFrame(CLogicData* input, int start, int64_t length, int bodyOffset, SP_FRAME_INFO* frame);
    // Codec detection and the parser's fields for a video record whose
    // body is set.
    void fillVideo(SP_FRAME_INFO* frame);
    // The key-frame cache, without the 25 default.
    void applyCache(SP_FRAME_INFO* frame);
    // The next-sync check: a frame not followed by a sync word is damaged.
    void checkNextSync(CLogicData* input, int start, SP_FRAME_INFO* frame);
    void useH264();

    std::unique_ptr<CESParser> m_parser;
    int32_t m_encode = 0;
    int32_t m_videoFrames = 1;
    int32_t m_audioFrames = 1;
    SP_FRAME_INFO m_keyFrame = {};
};

} // namespace StreamParser
} // namespace Orvik
