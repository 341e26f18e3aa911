#include "streamsvr/transport/NAAMediaFrameImpl.h"

namespace Orvik {
namespace StreamSvr {

CNAAMediaFrameImpl::CNAAMediaFrameImpl(const CMediaFrame& frame)
    : m_frame(frame)
    , m_prefix(frame.getPrefixPacket())
    , m_channel(frame.getChannel())
    , m_extra(0)
    , m_sentOffset(0)
    , m_pushTime(0)
{
}

int CNAAMediaFrameImpl::prefixSize() const { return m_prefix.valid() ? static_cast<int>(m_prefix.size()) : 0; }

const uint8_t* CNAAMediaFrameImpl::getData()
{
    int prefix = prefixSize();
    if (m_sentOffset < prefix) {
        return m_prefix.getBuffer() + m_sentOffset;
    }
    return m_frame.getBuffer() == nullptr ? nullptr : m_frame.getBuffer() + (m_sentOffset - prefix);
}

int CNAAMediaFrameImpl::getLength() { return prefixSize() + static_cast<int>(m_frame.size()); }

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
    int length = getLength();
    m_sentOffset = m_sentOffset + n < length ? m_sentOffset + n : length;
    return m_sentOffset;
}

bool CNAAMediaFrameImpl::valid() { return m_frame.valid(); }

void CNAAMediaFrameImpl::setType(int type) { m_frame.setType(type); }

CMediaFrame* CNAAMediaFrameImpl::getMediaFrame() { return &m_frame; }

int CNAAMediaFrameImpl::getSliceLength()
{
    int prefix = prefixSize();
    return m_sentOffset < prefix ? prefix - m_sentOffset : getLength() - m_sentOffset;
}

} // namespace StreamSvr
} // namespace Orvik
