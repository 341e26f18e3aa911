// The ASF conversions (types 7 file, 8 stream): video as it comes, the
// sound as 16-bit mono PCM at 16000 Hz, its first frame at its own time
// against the first picture (the writer times sound by its samples from
// there). One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CASFStreamConv : public CPackagedStreamConv {
public:
    explicit CASFStreamConv(int convType);

protected:
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override
    {
        return toPcm(frame, 16000, out);
    }
    bool placesSoundFromFirstPicture() const override { return true; }
};

} // namespace StreamConvertor
} // namespace Orvik
