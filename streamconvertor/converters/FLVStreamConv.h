// The FLV conversions (types 6 file, 9 stream): video as it comes, the
// sound as 16-bit mono PCM at the FLV rate at or above the frame's (5512,
// 11025, 22050 or 44100 Hz), with the frames' milliseconds for the writer
// to time the sound by, its first frame at its own time against the first
// picture. One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CFLVStreamConv : public CPackagedStreamConv {
public:
    explicit CFLVStreamConv(int convType);

protected:
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool stopsAtFinish() const override { return getConvType() == 6; }
    bool placesSoundFromFirstPicture() const override { return true; }
};

} // namespace StreamConvertor
} // namespace Orvik
