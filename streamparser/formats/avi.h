// RIFF AVI files read as a stream (type 14): the stream headers of the hdrl
// list once, then every video and audio chunk of the movie list as a frame.
// OpenDML index chunks are stepped over; a legacy idx1 index ends the movie
// data. The hdrl list is kept across inputs, up to 1 MiB, until it is whole.
// Driven by one thread at a time, its handle's.
#pragma once

#include <cstdint>
#include <memory>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/StreamParseBase.h"
#include "streamparser/es/ESParser.h"

namespace Orvik {
namespace StreamParser {

class CAVIStream : public CStreamParseBase {
public:
    enum { streamHeaderBytes = 56, videoFormatBytes = 40, audioFormatBytes = 20, maxHeaderBytes = 1024 * 1024,
        maxChunkBytes = 16 * 1024 * 1024 };

    CAVIStream();

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_AVI; }

    bool IsFrameStart(uint32_t window) override;
    bool ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    void CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame) override;
    bool IsSyncWord(uint32_t window) override;

private:
    // Where the movie data may start, 0 when the search found a chunk, -1
    // when more input is needed.
    int findHeader(CLogicData* input);
    void readStreamLists(CLogicData* input, int from, int length);
    bool isIndex(uint32_t window) const;
    void fillVideo(SP_FRAME_INFO* frame);
    void fillAudio(SP_FRAME_INFO* frame);

    uint8_t m_videoFormat[videoFormatBytes] = {};
    uint8_t m_audioFormat[audioFormatBytes] = {};
    int32_t m_videoCodec = 0;
    int32_t m_audioCodec = 0;
    int32_t m_kind = 0;
    int32_t m_frameRate = 0;
    bool m_headerFound = false;
    bool m_endReached = false;
    int32_t m_videoFrames = 1;
    int32_t m_audioFrames = 1;
    bool m_superIndex = false;
    // Bytes of an index chunk still to step over at the next input.
    int64_t m_skip = 0;
    SP_FRAME_INFO m_keyFrame;
    std::unique_ptr<CESParser> m_parser;
};

// Files of the format are its stream written to disk.
using CAVIFile = CBlockFile<CAVIStream>;

} // namespace StreamParser
} // namespace Orvik
