// The maker's old frame format (type 194): sound packets (00 00 01 F0,
// 8- or 16-byte headers) until the first video start word says which
// sub-format the stream is; that sub-format's demultiplexer then reads the
// stream from its first byte on. Each record this class makes is followed
// in memory by the frame's and the body's absolute stream offsets, which
// the file reader reads. Driven by one thread at a time, its owner's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/FileParseBase.h"
#include "streamparser/core/StreamParseBase.h"

namespace Orvik {
namespace StreamParser {

// A record with the absolute offsets of its frame and body behind it.
struct SP_OLD_FRAME_ENTRY {
    SP_FRAME_INFO info;
    int64_t frameOffset;
    int64_t bodyOffset;
};
static_assert(offsetof(SP_OLD_FRAME_ENTRY, frameOffset) == sizeof(SP_FRAME_INFO), "the offsets right behind the record");

class CVXOldStream : public IStreamAnalzyer {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override;
    // Forwards the sub-stream's end flush, without which the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

private:
    enum { unknownMode = -1, shortHeaders = 0, longHeaders = 1 };

    // False: the header is not all buffered yet.
    bool readAudio(CLogicData* input, int start, SP_FRAME_INFO* frame);
    // The sub-format of the start word at pos; 0 for none, -1 when the
    // bytes that tell are not buffered yet.
    static int classify(CLogicData* input, uint32_t window, int pos);
    int32_t switchTo(int kind, CLogicData* input, IFrameCallBack* callback);
    void deliver(IFrameCallBack* callback);

    std::unique_ptr<IStreamAnalzyer> m_inner;
    int32_t m_frameCount = 1;
    int m_mode = unknownMode;
    std::vector<SP_OLD_FRAME_ENTRY> m_pending;
};

// The reader of old-format files. The format's own frames carry their
// stream offsets; the block sub-format, which the reader cannot follow,
// ends the run. Index thread; ReadFrame (the common one) on the caller's.
class CVXOldFile : public CFileParseBase {
public:
    CVXOldFile();

    int32_t OnFrame(const SP_FRAME_INFO* frame) override;
};

} // namespace StreamParser
} // namespace Orvik
