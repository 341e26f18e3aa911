// CPlayPort's render road, on the decode thread: the playback timing of a
// decoded picture, its frame info, and drawing it (or a plain colour) into
// the window's frame sink, dewarped while the fisheye view is on.

#include "platform/vxplay/PlayPort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/vxplay/Fisheye.h"
#include "platform/vxplay/FrameSink.h"
#include "platform/vxplay/PlayPortInternal.h"

namespace Orvik {
namespace VxPlay {

namespace {

// A jump in the frames' times beyond this starts the playback clock afresh
// instead of waiting it out.
constexpr double kTimeJumpMs = 5000.0;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int year, int month, int day)
{
    // January and February count as the last months of the year before, which puts the leap day at
    // the year's end.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too; the calendar repeats every 400 years, or 146097 days.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days since 1 March. The 153 / 5 step yields the uneven month lengths: April is month 1, and
    // (153 + 2) / 5 gives the 31 days of March before it.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // The constant moves day zero to 1970-01-01. That date is era 4, year 369, day 306, so 584388
    // + 135080 - 719468 gives 0.
    return era * 146097 + dayOfEra - 719468;
}

// The header's packed local time: year - 2000 (6 bits), month, day, hour, minute, second.
void unpackTime(uint32_t packed, PLAY_FRAME_INFO& info)
{
    info.wSecond = static_cast<uint16_t>(packed & 0x3F);
    info.wMinute = static_cast<uint16_t>(packed >> 6 & 0x3F);
    info.wHour = static_cast<uint16_t>(packed >> 12 & 0x1F);
    info.wDay = static_cast<uint16_t>(packed >> 17 & 0x1F);
    info.wMonth = static_cast<uint16_t>(packed >> 22 & 0xF);
    info.wYear = static_cast<uint16_t>(2000 + (packed >> 26 & 0x3F));
    info.wMilliseconds = 0;
    // An unset date has month and day 0, which are no calendar date, so the weekday is computed
    // with 1 in their place while info keeps the zeros. A packed 0 becomes year 2000 with the
    // weekday of 1 January, 6 for Saturday.
    const int64_t days = daysFromCivil(info.wYear, std::max<int>(info.wMonth, 1), std::max<int>(info.wDay, 1));
    info.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
}

} // namespace

// Takes m_mutex itself, so the caller must not hold it. The four bytes of colour are copied as
// they are into each pixel, so they must already be in the order the sink expects.
void CPlayPort::paintColour(PLAY_HWND window, const uint8_t colour[4])
{
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return;
    }
    int width = 0;
    int height = 0;
    sink->size(width, height);
    // A sink without a size gets a picture as large as the last frame; with no frame either,
    // nothing is painted.
    if (width <= 0 || height <= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastFrame == nullptr) {
            return;
        }
        width = m_lastFrame->width;
        height = m_lastFrame->height;
    }
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < picture.size(); i += 4) {
        std::memcpy(&picture[i], colour, 4);
    }
    sink->deliver(m_number, picture.data(), width, height, width * 4);
}

// Without a sink for the window nothing is drawn, and the caller isn't told. The lock must not be
// held on entry.
void CPlayPort::renderToSink(DecodeState& state, const AVFrame* frame, PLAY_HWND window, const ViewTransform& view)
{
    std::shared_ptr<CFrameSink> sink = findFrameSink(window);
    if (sink == nullptr) {
        return;
    }
    int width = 0;
    int height = 0;
    sink->size(width, height);
    if (width <= 0 || height <= 0) {
        width = frame->width;
        height = frame->height;
    }
    bool fisheye = false;
    FisheyeCircle circle;
    FisheyeView fisheyeView;
    {
        // API threads change these fields, so they are copied together under the lock. The slow
        // drawing then works on the copies and blocks nobody.
        std::lock_guard<std::mutex> lock(m_mutex);
        fisheye = m_fisheyeOn && m_fisheyeFound;
        circle = m_circle;
        fisheyeView = m_fisheyeView;
    }
    // The circle is in pixels of the picture it was found in. After a change of picture size it no
    // longer fits, and the picture is drawn flat.
    if (fisheye && circle.width == frame->width && circle.height == frame->height) {
        // The dewarp needs the whole picture at its own size, so the port's scale and translation
        // are left out here; dewarpFisheye brings the result to the sink's size.
        if (state.render.render(frame, ViewTransform(), frame->width, frame->height, state.fisheyeSource)) {
            dewarpFisheye(state.fisheyeSource.data(), frame->width, frame->height, circle, fisheyeView, width, height,
                          state.bgra);
            sink->deliver(m_number, state.bgra.data(), width, height, width * 4);
        }
        return;
    }
    if (state.render.render(frame, view, width, height, state.bgra)) {
        sink->deliver(m_number, state.bgra.data(), width, height, width * 4);
    }
}

// Called with the lock held and returns with it held; the waits release it. Any notify may end a
// wait early, so every pass checks the generation, the seek count, the pause and the clock anew.
CPlayPort::Due CPlayPort::waitForTime(std::unique_lock<std::mutex>& lock, DecodeState& state, int64_t stamp,
                                      uint64_t seeks, uint64_t generation)
{
    for (;;) {
        serveRequests(lock, state, generation);
        if (!alive(generation)) {
            return Due::stopped;
        }
        // A picture of the old position would take the clock the seek let go
        // of: the new pictures would then wait out a jump forward, or rush
        // through a jump back. The first picture of the new one takes it.
        if (seeks != m_seeks) {
            return Due::drop;
        }
        if (m_paused) {
            m_wake.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        // Outside playback mode pictures are shown as they come, with no clock.
        if (m_mode != PLAY_STREAM_PLAYBACK) {
            return Due::show;
        }
        // The allowed jump grows with the speed, so it is 5 seconds of real time at any rate: 5000
        // ms of stamps at speed 1, 10000 at speed 2. The picture that starts the clock is shown at
        // once.
        if (!m_anchored || std::abs(stamp - positionAt(now)) > kTimeJumpMs * m_speed) {
            m_anchored = true;
            m_anchorWall = now;
            m_anchorStamp = static_cast<double>(stamp);
            return Due::show;
        }
        // Stamp time becomes real time here: a picture 80 ms ahead waits 40 ms at speed 2. A late
        // picture is shown immediately, not skipped.
        const double aheadMs = (static_cast<double>(stamp) - positionAt(now)) / m_speed;
        if (aheadMs <= 0.0) {
            return Due::show;
        }
        // Microseconds keep the fraction of a wait such as 33.3 ms, which whole milliseconds would
        // cut off.
        m_wake.wait_until(lock, now + std::chrono::microseconds(static_cast<int64_t>(aheadMs * 1000.0)));
    }
}

// Waits for the picture's time, keeps it as the last frame, reports it and then draws it. The
// result tells the caller whether to go on: false only when the generation has ended, true also
// for a picture dropped after a seek.
bool CPlayPort::present(DecodeState& state, AVFrame* picture, uint64_t generation)
{
    const int64_t stamp = picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
    // The unsigned cast keeps the index inside the ring even for the -1 that FFmpeg uses for an
    // unknown position, which lands in slot 255. Position 300 reads slot 44.
    const FrameMeta& meta = state.meta[static_cast<uint64_t>(picture->pkt_pos) % kMetaRing];
    PLAY_FRAME_INFO info;
    std::memset(&info, 0, sizeof info);
    info.nType = PLAY_FRAME_VIDEO;
    info.nSequence = meta.sequence;
    info.nStamp = static_cast<int32_t>(stamp);
    info.nWidth = picture->width;
    info.nHeight = picture->height;
    info.nFrameRate = state.frameRate;
    info.nCodec = state.codecCode;
    info.nKeyFrame = meta.key ? 1 : 0;
    unpackTime(meta.dateTime, info);

    PLAY_HWND window = nullptr;
    ViewTransform view;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const Due due = waitForTime(lock, state, stamp, meta.seeks, generation);
        if (due != Due::show) {
            return due == Due::drop;
        }
        m_playedMs = stamp;
        if (m_lastFrame == nullptr) {
            m_lastFrame = av_frame_alloc();
        }
        if (m_lastFrame != nullptr) {
            // The old reference has to go before a new one is taken, or its buffers would leak.
            // The new one shares the picture's buffers, so it outlives the caller's unref.
            av_frame_unref(m_lastFrame);
            av_frame_ref(m_lastFrame, picture);
        }
        info.nBufferedBytes = static_cast<int32_t>(std::min<size_t>(m_inputBytes + m_pendingBytes, INT32_MAX));
    }
    m_decodeInfo.call(m_number, 0L, &info);
    FisheyeCircle circle;
    // Only key pictures are searched, and only until one circle is found; state remembers that for
    // the rest of this decode thread. The search runs without the lock.
    if (meta.key && !state.fisheyeReported && findFisheyeCircle(picture, circle)) {
        state.fisheyeReported = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_circle = circle;
            m_fisheyeFound = true;
        }
        m_fisheyeInfo.call(m_number, 0L, static_cast<long>(circle.radius), static_cast<long>(circle.originX),
                           static_cast<long>(circle.originY), static_cast<long>(circle.width),
                           static_cast<long>(circle.height), 0L, 0L, static_cast<unsigned char>(1));
    }
    {
        // Read after the callbacks, which may have stopped the port or changed its window or view.
        // Such a change already applies to this picture.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!alive(generation)) {
            return false;
        }
        window = m_window;
        view = m_view;
    }
    renderToSink(state, picture, window, view);
    std::lock_guard<std::mutex> lock(m_mutex);
    return alive(generation);
}

} // namespace VxPlay
} // namespace Orvik
