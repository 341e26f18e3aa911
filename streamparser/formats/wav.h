// RIFF WAVE files read as a stream (type 17): the format at byte 16, then
// the data chunk cut into frames of 4096 bytes (IMA ADPCM: one block each).
// A data size of 0, as writers leave it that cannot seek back, is taken as
// unknown; ParseEnd hands on a last short frame. Driven by one thread at a
// time, its handle's.
#pragma once

#include <cstdint>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

class CWavStream : public IStreamAnalzyer {
public:
    enum { formatOffset = 16, formatBytes = 20, defaultFrameBytes = 4096 };

    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_WAV; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

private:
    int32_t parse(CLogicData* input, IFrameCallBack* callback, bool flushing);
    int formatValue(int offset, int bytes) const;

    // The fmt chunk's size, then wFormatTag, nChannels, nSamplesPerSec,
    // nAvgBytesPerSec, nBlockAlign and wBitsPerSample.
    uint8_t m_format[formatBytes] = {};
    bool m_formatRead = false;
    bool m_dataFound = false;
    int m_searchFrom = 0;
    uint32_t m_frameBytes = defaultFrameBytes;
    uint32_t m_dataSize = 0xFFFFFFFF;
    uint32_t m_consumed = 0;
    int32_t m_frames = 0;
};

// Files of the format are its stream written to disk.
using CWavFile = CBlockFile<CWavStream>;

} // namespace StreamParser
} // namespace Orvik
