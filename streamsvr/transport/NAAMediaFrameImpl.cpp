/*
 * Presents a prefix packet and a frame's body as one run of bytes that a sender walks with an
 * offset. Construction and assign both end in takeFrame, which caches the pointers and lengths.
 * getData and getSliceLength then describe the next unsent stretch, and addSentLength moves past
 * what was written. Level, sequence, time and type pass through to the held frame, while channel,
 * extra and push time stay with the wrapper.
 */
#include "streamsvr/transport/NAAMediaFrameImpl.h"

namespace Orvik {
namespace StreamSvr {

CNAAMediaFrameImpl::CNAAMediaFrameImpl(const CMediaFrame& frame)
    : m_frame(frame)
{
    takeFrame();
}

void CNAAMediaFrameImpl::assign(const CMediaFrame& frame)
{
    // takeFrame reads m_frame, so the new frame has to be in place first.
    m_frame = frame;
    takeFrame();
}

void CNAAMediaFrameImpl::takeFrame()
{
    const CMediaFrame& frame = m_frame;
    m_prefix = frame.getPrefixPacket();
    m_channel = frame.getChannel();
    m_extra = 0;
    m_sentOffset = 0;
    m_pushTime = 0;
    m_prefixData = m_prefix.valid() ? m_prefix.getBuffer() : nullptr;
    m_prefixLength = m_prefix.valid() ? static_cast<int32_t>(m_prefix.size()) : 0;
    m_body = m_frame.getBuffer();
    m_length = m_prefixLength + static_cast<int32_t>(m_frame.size());
}

const uint8_t* CNAAMediaFrameImpl::getData()
{
    // With a 12-byte prefix and a 100-byte body, offset 5 gives prefix byte 5 and offset 12 gives
    // the body's first byte.
    if (m_sentOffset < m_prefixLength) {
        return m_prefixData + m_sentOffset;
    }
    return m_body == nullptr ? nullptr : m_body + (m_sentOffset - m_prefixLength);
}

int CNAAMediaFrameImpl::getLength() { return m_length; }

void CNAAMediaFrameImpl::setLevel(int level) { m_frame.setLevel(level); }

void CNAAMediaFrameImpl::setSequence(int sequence) { m_frame.setSequence(sequence); }

void CNAAMediaFrameImpl::setChannel(int channel) { m_channel = channel; }

void CNAAMediaFrameImpl::setExtra(int extra) { m_extra = extra; }

void CNAAMediaFrameImpl::setTime(int64_t seconds) { m_frame.setTime(static_cast<double>(seconds)); }

void CNAAMediaFrameImpl::setPushTime(int64_t ms) { m_pushTime = ms; }

int CNAAMediaFrameImpl::getLevel() { return m_frame.getLevel(); }

int CNAAMediaFrameImpl::getSequence() { return m_frame.getSequence(); }

int CNAAMediaFrameImpl::getChannel() { return m_channel; }

int CNAAMediaFrameImpl::getExtra() { return m_extra; }

int64_t CNAAMediaFrameImpl::getTime() { return static_cast<int64_t>(m_frame.getTime()); }

int64_t CNAAMediaFrameImpl::getPushTime() { return m_pushTime; }

int CNAAMediaFrameImpl::addSentLength(int n)
{
    // Clamped to the total: at length 112 and offset 100, adding 50 gives 112.
    m_sentOffset = m_sentOffset + n < m_length ? m_sentOffset + n : m_length;
    return m_sentOffset;
}

bool CNAAMediaFrameImpl::valid() { return m_frame.valid(); }

void CNAAMediaFrameImpl::setType(int type) { m_frame.setType(type); }

CMediaFrame* CNAAMediaFrameImpl::getMediaFrame() { return &m_frame; }

int CNAAMediaFrameImpl::getSliceLength()
{
    // For the same 12 and 100 bytes, offset 5 leaves 7, offset 12 leaves 100 and offset 112 leaves
    // 0.
    return m_sentOffset < m_prefixLength ? m_prefixLength - m_sentOffset : m_length - m_sentOffset;
}

} // namespace StreamSvr
} // namespace Orvik
