// Private VXAV frames to their bare payload: header, extension records and
// trailer are stripped.
#pragma once

#include <cstdint>

#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

// Used by one data sink or source, which alternates inputData and
// getOutput under its own lock.
class CVX2RawTransformat : public StreamSvr::ITransformat {
public:
    CVX2RawTransformat(int srcType, int dstType);

    int setParameter(const StreamSvr::SdpInfo* sdp) override;
    // A frame too short for its header, records and trailer is refused (-1).
    int inputData(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    int getOutput(int mediaIndex, StreamSvr::CMediaFrame& out) override;
    void release() override;

private:
    int32_t m_src_type;
    int32_t m_dst_type;
    StreamSvr::CMediaFrame m_output;
};

} // namespace StreamApp
} // namespace Orvik
