/*
 * Cuts the payload out of a private frame and hands it on as a frame of its own. inputData does
 * the whole conversion and leaves the result in m_output, from where getOutput gives it out once.
 * Only one result is held, so a second inputData before getOutput replaces the first.
 */
#include "streamapp/rtsp/VX2RawTransformat.h"

#include <cstring>

#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#define RAW_LOG(severity, format, ...) RTSP_LOG(this, "VX2RawTransformat", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;

CVX2RawTransformat::CVX2RawTransformat(int srcType, int dstType)
    : m_src_type(srcType)
    , m_dst_type(dstType)
{
    RAW_LOG(Warn, "CVXTransformat create! src_type:%d >> dst_type:%d\n", srcType, dstType);
}

int CVX2RawTransformat::setParameter(const StreamSvr::SdpInfo*) { return 0; }

// The object deletes itself, so it must come from new and must not be touched afterwards.
void CVX2RawTransformat::release() { delete this; }

int CVX2RawTransformat::inputData(int, CMediaFrame& frame)
{
    if (!frame.valid() || frame.size() == 0) {
        RAW_LOG(Error, "frame is invalid\n");
        return -1;
    }
    int length = static_cast<int>(frame.size());
    int payloadLength = 0;
    int offset = StreamSvr::getVxavPayloadOffset(frame.getBuffer(), length, payloadLength);
    // An offset of 0 serves as the refusal, since a payload behind a header cannot start there.
    if (offset == 0) {
        RAW_LOG(Error, "not a whole private frame, size:%d, dropped\n", length);
        return -1;
    }
    CMediaFrame raw(static_cast<size_t>(payloadLength), CMediaFrame::memoryPacket);
    if (!raw.valid()) {
        RAW_LOG(Error, "no memory for a payload of %d bytes\n", payloadLength);
        return -1;
    }
    memcpy(raw.getBuffer(), frame.getBuffer() + offset, static_cast<size_t>(payloadLength));
    Stream::CMediaFrame from = frame.getPacket();
    Stream::CMediaFrame to = raw.getPacket();
    // Both sizes are checked because the copy has a fixed length. The frame size is set after it,
    // so that the payload's length stands.
    if (from.getExtSize() == Stream::CMediaFrame::headerSize && to.getExtSize() == Stream::CMediaFrame::headerSize) {
        memcpy(to.getExtBuffer(), from.getExtBuffer(), Stream::CMediaFrame::headerSize);
        to.setFrameSize(payloadLength);
    }
    raw.setLevel(frame.getLevel());
    m_output = raw;
    return 1;
}

int CVX2RawTransformat::getOutput(int, CMediaFrame& out)
{
    if (!m_output.valid()) {
        return -1;
    }
    // The move swaps: what out held would come out next, forever.
    out = std::move(m_output);
    m_output = CMediaFrame();
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
