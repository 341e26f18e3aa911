// CPlayPort's life and settings: reserving and opening the port, the stream
// settings, the stream callbacks, starting, stopping, pausing and the speed
// of play, the input from API threads and the buffer resets.

#include "platform/vxplay/PlayPort.h"

#include <memory>
#include <system_error>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/vxplay/FileSource.h"
#include "platform/vxplay/PlayPortInternal.h"

namespace Orvik {
namespace VxPlay {

namespace {

constexpr int kDefaultLagLimitMs = 2000;

} // namespace

CPlayPort::CPlayPort(long number) : m_number(number) {}

// Successful calls come through here with PLAY_NOERROR too, so an earlier error is overwritten by
// the next call that succeeds.
int CPlayPort::fail(int error)
{
    m_lastError = error;
    return error;
}

// Claims a free port and puts its settings back to their defaults, so nothing set by the previous
// holder, such as a key, window or speed, carries over. A port already taken answers false and
// keeps its state.
bool CPlayPort::reserve()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reserved) {
        return false;
    }
    m_reserved = true;
    m_open = false;
    m_playing = false;
    m_paused = false;
    m_memMinimized = false;
    m_mode = PLAY_STREAM_LIVE;
    m_lagLimitMs = kDefaultLagLimitMs;
    m_waitMs = 0;
    m_maxWaitMs = 0;
    m_largePicture = 0;
    m_window = nullptr;
    m_view = ViewTransform();
    m_key.clear();
    m_speed = 1.0f;
    m_volume = 0xFFFF;
    m_fisheyeFound = false;
    m_fisheyeOn = false;
    m_fisheyeView = FisheyeView();
    m_lastError = PLAY_NOERROR;
    return true;
}

int CPlayPort::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
    }
    // The answer is ignored: a port that was never opened gives PLAY_ERR_ORDER here, which is no
    // failure of the release. The threads are stopped before the slots are emptied, and m_mutex is
    // not held meanwhile, because a running callback may call back into this port and need it.
    close();
    stopSound();
    m_decodeInfo.set(nullptr, nullptr);
    m_streamData.set(nullptr, nullptr);
    m_signCheck.set(nullptr, nullptr);
    m_fileTime.set(nullptr, nullptr);
    m_fisheyeInfo.set(nullptr, nullptr);
    m_fileEnd.set(nullptr, nullptr);
    m_fileIndex.set(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Given up last, so reserve() cannot hand the port out again while old callbacks are still
    // being removed.
    m_reserved = false;
    return fail(PLAY_NOERROR);
}

int CPlayPort::open(unsigned long bufferSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    if (bufferSize < PLAY_MIN_BUFFER || bufferSize > PLAY_MAX_BUFFER) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_open = true;
    m_bufferSize = bufferSize;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    return fail(PLAY_NOERROR);
}

int CPlayPort::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    if (m_playing) {
        // The threads must be gone before the source is reset below, since the reader thread uses
        // it while the port plays. stopLocked gives the lock up while it waits and holds it again
        // on return.
        stopLocked(lock);
    }
    m_open = false;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    m_source.reset();
    av_frame_free(&m_lastFrame);
    return fail(PLAY_NOERROR);
}

int CPlayPort::setRealTime(int lagLimitMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (lagLimitMs < 0) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // Zero selects the default: setRealTime(0) gives a limit of 2000 ms, setRealTime(500) one of
    // 500 ms.
    m_lagLimitMs = lagLimitMs > 0 ? lagLimitMs : kDefaultLagLimitMs;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setStreamMode(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (mode != PLAY_STREAM_LIVE && mode != PLAY_STREAM_PLAYBACK) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_mode = mode;
    // Without an anchor, pause and setSpeed leave the timing alone until a new one is taken.
    m_anchored = false;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setWaitThreshold(int waitMs, int maxWaitMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    // Together the two tests also keep maxWaitMs from being negative; equal values are allowed.
    if (waitMs < 0 || maxWaitMs < waitMs) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_waitMs = waitMs;
    m_maxWaitMs = maxWaitMs;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setMemMinimized()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_memMinimized = true;
    return fail(PLAY_NOERROR);
}

int CPlayPort::setDecodeCallBack(PLAY_DecodeCallBack function, void* user)
{
    return setCallBack(m_decodeInfo, function, user);
}

int CPlayPort::setStreamDataCallBack(PLAY_StreamDataCallBack function, void* user)
{
    return setCallBack(m_streamData, function, user);
}

int CPlayPort::setSignCheckCallBack(PLAY_SignCheckCallBack function, void* user)
{
    return setCallBack(m_signCheck, function, user);
}

// On a port that already plays, this only changes the window and returns the speed to normal; no
// second thread is started.
int CPlayPort::play(PLAY_HWND window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_window = window;
    if (m_speed != 1.0f) {
        // The position is worked out with the old speed and the old anchor, so it has to come
        // before both are replaced. Otherwise the stream time would jump. While paused, the moment
        // of the pause stands in for now.
        m_anchorStamp = positionAt(m_paused ? m_pausedAt : Clock::now());
        m_anchorWall = m_paused ? m_pausedAt : Clock::now();
        m_speed = 1.0f;
    }
    if (!m_playing) {
        m_playing = true;
        m_paused = false;
        m_anchored = false;
        // Each start gets its own number. A thread left over from an earlier start fails alive()
        // even though m_playing is true again.
        const uint64_t generation = ++m_generation;
        if (m_source != nullptr && m_fileAnnounced) {
            // Played before and stopped: from the start again.
            m_seekRequest = 0.0;
        }
        try {
            m_thread = std::thread(&CPlayPort::decodeLoop, this, generation);
            if (m_source != nullptr) {
                m_reader = std::thread(&CPlayPort::readLoop, this, generation);
            }
        } catch (const std::system_error&) {
            // A decode thread may already be running when the reader fails to start. Clearing
            // m_playing, moving the generation on and waking it makes its loop end.
            m_playing = false;
            ++m_generation;
            m_wake.notify_all();
            return fail(PLAY_ERR_MEMORY);
        }
    }
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::input(const unsigned char* data, unsigned long length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    // With a file open, the reader thread fills the same queue, so blocks from outside are
    // refused.
    if (m_source != nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    if (data == nullptr || length == 0) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // Bytes the decode thread has taken but not yet split still count. With a buffer of 100000,
    // 60000 queued and 30000 pending, a block of 10000 fits and one of 10001 is refused. A refused
    // block is not taken in part, so the caller can offer it again whole.
    if (m_inputBytes + m_pendingBytes + length > m_bufferSize) {
        return fail(PLAY_ERR_BUFFER_FULL);
    }
    m_input.push_back(Block{std::vector<uint8_t>(data, data + length), Clock::now()});
    m_inputBytes += length;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

// Needs m_mutex held through lock and returns with it held, but releases it in between, so other
// calls may have changed the port by then.
int CPlayPort::stopLocked(std::unique_lock<std::mutex>& lock)
{
    m_playing = false;
    m_paused = false;
    // The block the decode thread held goes with it.
    m_pendingBytes = 0;
    ++m_generation;
    m_wake.notify_all();
    // Moved out under the lock, so a play() that slips in while it is released fills m_thread and
    // m_reader anew and does not touch the threads being waited for.
    std::thread threads[2] = {std::move(m_thread), std::move(m_reader)};
    lock.unlock();
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Called from a callback on this thread: its loop sees the
                // stop when the callback returns and ends by itself.
                thread.detach();
            } else {
                // Joined without the lock, because the loops need m_mutex to notice the stop and
                // leave.
                thread.join();
            }
        }
    }
    lock.lock();
    return PLAY_NOERROR;
}

int CPlayPort::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_playing) {
        return fail(PLAY_ERR_ORDER);
    }
    return fail(stopLocked(lock));
}

// Anchor time plus elapsed wall time times the speed: with the anchor at 10000 ms, 250 ms later at
// speed 4 the position is 11000 ms. Meaningful only once an anchor is set.
double CPlayPort::positionAt(Clock::time_point moment) const
{
    return m_anchorStamp + std::chrono::duration<double, std::milli>(moment - m_anchorWall).count() * m_speed;
}

int CPlayPort::pause(int paused)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (!m_playing) {
        return fail(PLAY_ERR_ORDER);
    }
    const bool pausing = paused != 0;
    // Pausing twice keeps the first m_pausedAt; overwriting it would lose part of the pause. On
    // resuming, the anchor moves forward by the pause's length, so after a pause of 3 s the
    // position goes on from where it stood.
    if (pausing != m_paused) {
        const Clock::time_point now = Clock::now();
        if (pausing) {
            m_pausedAt = now;
        } else if (m_anchored) {
            // The clock stood still while paused.
            m_anchorWall += now - m_pausedAt;
        }
        m_paused = pausing;
        m_wake.notify_all();
    }
    return fail(PLAY_NOERROR);
}

int CPlayPort::setSpeed(float speed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(speed >= 1.0f / 16 && speed <= 16.0f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // The time already played is fixed into the anchor at the old speed, and the new speed counts
    // from there on. While paused that moment is m_pausedAt, as the position has not moved since.
    const Clock::time_point now = m_paused ? m_pausedAt : Clock::now();
    if (m_anchored) {
        m_anchorStamp = positionAt(now);
        m_anchorWall = now;
    }
    m_speed = speed;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::resetBuffer(int kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (kind < 1 || kind > 4) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // Kind 1 touches just the queue, which the mutex guards, so it is done at once. Kind 4 can
    // also be done here while nothing plays.
    if (kind == 1) {
        m_input.clear();
        m_inputBytes = 0;
    } else if (kind == 4 && !m_playing) {
        av_frame_free(&m_lastFrame);
    } else {
        // Splitter and decoder belong to the decode thread, so the request is left as a bit: kind
        // 3 sets 1 << 3, which is 8. Several kinds can wait together, and without a running thread
        // they wait for the next one.
        m_resetRequests |= 1 << kind;
        m_wake.notify_all();
    }
    return fail(PLAY_NOERROR);
}

// Does nothing but check that the port is reserved and record the answer as the last error.
int CPlayPort::portCommand()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return fail(m_reserved ? PLAY_NOERROR : PLAY_ERR_PORT);
}

int CPlayPort::setDecryptKey(const char* key, int length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    // A null key removes the stored one, whatever the length says.
    if (key == nullptr) {
        m_key.clear();
        return fail(PLAY_NOERROR);
    }
    if (length != PLAY_KEY_LENGTH) {
        return fail(PLAY_ERR_PARAMETER);
    }
    // Assigned with its length because a key is raw bytes and may contain zeros.
    m_key.assign(key, static_cast<size_t>(length));
    return fail(PLAY_NOERROR);
}

} // namespace VxPlay
} // namespace Orvik
