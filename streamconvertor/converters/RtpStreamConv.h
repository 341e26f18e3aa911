// The RTP conversion (type 2): every frame into the RTP writer, whose
// packets go to the caller's function; the writer's result is the answer.
// One thread at a time.
#pragma once

#include "streamconvertor/converters/PackagedStreamConv.h"

namespace Orvik {
namespace StreamConvertor {

class CRtpStreamConv : public CPackagedStreamConv {
public:
    explicit CRtpStreamConv(int convType);

    // The writer is not started: its start wants a record it ignores.
    int open(const char* path) override;

protected:
    bool mapVideo(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool mapAudio(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    bool mapOther(const StreamParser::SP_FRAME_INFO& frame, StreamPackage::SG_FRAME_INFO& out) override;
    int resultOf(int32_t writerResult) const override { return writerResult; }
    bool stopsAtFinish() const override { return false; }
};

} // namespace StreamConvertor
} // namespace Orvik
