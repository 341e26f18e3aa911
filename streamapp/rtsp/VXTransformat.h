// Private VXAV frames to the private interleaved packets of the transport
// and back: one way each frame gets the 6-byte "$" header as its prefix
// packet; the other way the headers are dropped and each frame is stamped
// with type, sequence and times from its private header.
#pragma once

#include <cstdint>

#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

// Used by one data sink or source, which alternates inputData and
// getOutput under its own lock.
class CVXTransformat : public StreamSvr::ITransformat {
public:
    enum { interleaveHeaderSize = 6 };

    CVXTransformat(int srcType, int dstType);

    int setParameter(const StreamSvr::SdpInfo* sdp) override;
    int inputData(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // A frame that is not a private frame is dropped (-1).
    int getOutput(int mediaIndex, StreamSvr::CMediaFrame& out) override;
    void release() override;

private:
    bool toInterleaved() const;
    void stampTimes(int mediaIndex, const uint8_t* header, StreamSvr::CMediaFrame& frame);

    int32_t m_src_type;
    int32_t m_dst_type;
    Stream::CMediaFrame m_header;
    StreamSvr::CMediaFrame m_output;
    int64_t m_timestamp[trackCount];
    uint16_t m_last_ms[trackCount];
};

} // namespace StreamApp
} // namespace Orvik
