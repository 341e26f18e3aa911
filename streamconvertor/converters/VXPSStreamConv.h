// The private program stream conversion (types 21 file, 22 stream): video
// as it comes, every sound re-encoded to MPEG audio Layer II at 16 kHz (Layer
// II as it is), with the frames' times for the writer to place the sound.
// One thread at a time.
#pragma once

#include <memory>

#include "streamconvertor/converters/MillisecondClock.h"
#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CVXPSStreamConv : public CPackagedStreamConv {
public:
    explicit CVXPSStreamConv(int convType);

protected:
    bool mapVideo(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool stopsAtFinish() const override { return getConvType() == 21; }

private:
    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    // The writer times the sound by the frames' milliseconds.
    CMillisecondClock m_clock;
};

} // namespace StreamConvertor
} // namespace Orvik
