// The VXAV conversions (types 11 file, 12 stream): every frame rebuilt as a
// VXAV frame with its times and tags; pieces placed by their 32-bit offset.
// One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CVAVStreamConv : public CPackagedStreamConv {
public:
    explicit CVAVStreamConv(int convType);

protected:
    bool mapVideo(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    // The 32-bit offset, as its callers read it.
    int64_t offsetOf(const StreamPackage::SG_OUTPUT_INFO& info) const override { return info.offset32; }
};

} // namespace StreamConvertor
} // namespace Orvik
