#include "streamapp/streamsource/FrameClock.h"

#include <cstring>

#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

namespace Orvik {
namespace StreamApp {

namespace {

// Bytes 20 and 21 of a private frame header: the millisecond stamp.
enum { stampAt = 20 };

} // namespace

void CFrameClock::stamp(StreamSvr::CMediaFrame& frame)
{
    const uint8_t* header = frame.getBuffer();
    if (header == nullptr || frame.size() < StreamSvr::vxavHeaderSize || memcmp(header, "VXAV", 4) != 0) {
        return;
    }
    // A step is taken signed, so that frames in decoding order (B frames
    // before the frame they refer to) step back, and a wrap still steps forward.
    const uint16_t stamp = static_cast<uint16_t>(header[stampAt] | header[stampAt + 1] << 8);
    const int64_t second = static_cast<int64_t>(StreamSvr::vxavHeaderTime(header));
    if (m_started) {
        m_ms += static_cast<int16_t>(static_cast<uint16_t>(stamp - m_stamp));
        if (m_followCalendar) {
            const int64_t expected = m_startSecond + (m_ms - m_startMs) / 1000;
            if (second > expected + 2 || second < expected - 2) {
                // A jump further than a stamp can tell: the calendar says
                // how far, to the second.
                m_ms += (second - expected) * 1000;
                m_startMs = m_ms;
                m_startSecond = second;
            }
        }
    } else {
        m_started = true;
        m_ms = second * 1000 + stamp;
        m_startMs = m_ms;
        m_startSecond = second;
    }
    m_stamp = stamp;
    frame.setTimestamp(m_ms);
}

Stream::CMediaFrame withOwnHeader(const Stream::CMediaFrame& packet)
{
    Stream::CMediaFrame own(packet, 0, packet.size());
    if (!own.valid() || own.getExtBuffer() == nullptr || packet.getExtBuffer() == nullptr) {
        return packet;
    }
    memcpy(own.getExtBuffer(), packet.getExtBuffer(), Stream::CMediaFrame::headerSize);
    return own;
}

} // namespace StreamApp
} // namespace Orvik
