// IFV content that arrives as a byte stream: its frames are read as a bare
// H.264 stream, with that stream's records. Driven by one thread at a
// time, its handle's.
#pragma once

#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

class CIfvStream : public IStreamAnalzyer {
public:
    int32_t ParseData(CLogicData* input, IFrameCallBack* callback) override;
    int32_t GetStreamType() override { return SP_STREAM_IFV; }
    // Flushes though nothing follows the end: without it the last frame of every stream and file is lost.
    int32_t ParseEnd(CLogicData* input, IFrameCallBack* callback) override;

private:
    CRawH264Stream m_h264;
};

} // namespace StreamParser
} // namespace Orvik
