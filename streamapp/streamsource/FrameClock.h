// Presentation times of private frames. The encoders and the recordings
// give a frame's time only in its private header: a 16-bit millisecond
// stamp that wraps, and the calendar second.
#pragma once
#include <cstdint>

#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

// The time of one track, rebuilt from the stamps of its frames; used from
// one thread at a time (its owner's lock or its one delivery thread).
class CFrameClock {
public:
    // followCalendar: start again from a frame whose calendar second is more
    // than two seconds from the time built so far (a playback that jumped).
    explicit CFrameClock(bool followCalendar = false) : m_followCalendar(followCalendar) {}

    // Gives a private frame its presentation time in milliseconds, which the
    // packers turn into RTP times; other frames are left as they are.
    void stamp(StreamSvr::CMediaFrame& frame);

private:
    bool m_followCalendar;
    bool m_started = false;
    int64_t m_ms = 0;
    uint16_t m_stamp = 0;
    int64_t m_startMs = 0;
    int64_t m_startSecond = 0;
};

// The encoder may hand one packet to other sources too: a frame over the
// same bytes with a frame-information header of its own.
Stream::CMediaFrame withOwnHeader(const Stream::CMediaFrame& packet);

} // namespace StreamApp
} // namespace Orvik
