// The WAV conversion (type 20): the sound only, as 16-bit mono PCM at
// 8000 Hz. One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CWAVStreamConv : public CPackagedStreamConv {
public:
    explicit CWAVStreamConv(int convType);

protected:
    bool mapVideo(const StreamParser::SP_FRAME_INFO&, StreamPackage::SG_FRAME_INFO&) override { return false; }
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override
    {
        return toPcm(frame, 8000, out);
    }
};

} // namespace StreamConvertor
} // namespace Orvik
