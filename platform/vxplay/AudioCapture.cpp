/*
 * Records mono sound from PulseAudio and hands it to a callback in blocks of a fixed number of
 * samples, with at most one capture open in the process. Opening checks the values, starts a
 * thread and waits until that thread reports recording or failure. The thread runs the PulseAudio
 * main loop, collects fragments of any size and cuts them into blocks. Closing takes the capture
 * out of the shared slot under a mutex, then stops it with the mutex released, which lets a
 * callback close its own capture.
 */
#include "platform/vxplay/AudioCapture.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

namespace Orvik {
namespace VxPlay {

namespace {

// One recording and its thread. It must be owned by a shared_ptr before start is called, since the
// thread takes a share of its own.
class CCapture : public std::enable_shared_from_this<CCapture> {
public:
    // A block is samples times bytes per sample: 320 samples of 16 bits make 640 bytes.
    CCapture(PLAY_AudioCaptureCallBack function, void* user, int bits, int rate, int samples)
        : m_function(function), m_user(user), m_blockBytes(static_cast<size_t>(samples) * (bits / 8))
    {
        m_sampleFormat.format = bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
        m_sampleFormat.rate = static_cast<uint32_t>(rate);
        m_sampleFormat.channels = 1;
    }

    // Starts the thread and waits until the stream records or failed.
    bool start()
    {
        m_loop = pa_mainloop_new();
        if (m_loop == nullptr) {
            return false;
        }
        try {
            m_thread = std::thread(&CCapture::run, this, shared_from_this());
        } catch (const std::system_error&) {
            // No thread exists to use the loop, so it is freed here and cleared to keep the
            // destructor from freeing it again.
            pa_mainloop_free(m_loop);
            m_loop = nullptr;
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_state != State::Starting; });
        if (m_state == State::Recording) {
            return true;
        }
        // The thread may still need the mutex on its way out, so joining with it held could
        // deadlock. The join itself is required, as destroying a joinable std::thread ends the
        // process.
        lock.unlock();
        m_thread.join();
        return false;
    }

    // Waits for a block in flight, unless called from inside it: then the
    // thread ends by itself when the callback returns.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        // The thread may be asleep in the main loop; the flag is set first so that it finds it on
        // waking.
        pa_mainloop_wakeup(m_loop);
        // A thread cannot join itself, so a stop from the callback detaches it, and the share held
        // by run keeps the object alive until then.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    ~CCapture()
    {
        if (m_loop != nullptr) {
            pa_mainloop_free(m_loop);
        }
    }

private:
    enum class State { Starting, Recording, Failed };

    // Only the first outcome counts. A failure after recording began leaves the state as it is,
    // and the loop ends through its own break.
    void settle(State state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state == State::Starting) {
            m_state = state;
            m_wake.notify_all();
        }
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }

    // Keeps the object alive until the thread ends (a close from the callback detaches it).
    void run(std::shared_ptr<CCapture> /* self */)
    {
        pthread_setname_np(pthread_self(), "VxPlayCapture");
        pa_context* context = pa_context_new(pa_mainloop_get_api(m_loop), "vxplay capture");
        pa_stream* stream = nullptr;
        if (context == nullptr || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            settle(State::Failed);
        }
        // The state is read without the lock because only this thread ever changes it.
        while (m_state != State::Failed && !stopping()) {
            const pa_context_state_t contextState = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(contextState)) {
                settle(State::Failed);
                break;
            }
            if (contextState == PA_CONTEXT_READY && stream == nullptr) {
                stream = pa_stream_new(context, "capture", &m_sampleFormat, nullptr);
                pa_buffer_attr attr;
                // For these fields -1 leaves the choice to the server; fragsize asks for fragments
                // of about one block.
                attr.maxlength = static_cast<uint32_t>(-1);
                attr.tlength = static_cast<uint32_t>(-1);
                attr.prebuf = static_cast<uint32_t>(-1);
                attr.minreq = static_cast<uint32_t>(-1);
                attr.fragsize = static_cast<uint32_t>(m_blockBytes);
                if (stream == nullptr ||
                    pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
                    settle(State::Failed);
                    break;
                }
            }
            if (stream != nullptr) {
                const pa_stream_state_t streamState = pa_stream_get_state(stream);
                if (!PA_STREAM_IS_GOOD(streamState)) {
                    settle(State::Failed);
                    break;
                }
                if (streamState == PA_STREAM_READY) {
                    // Releases the waiting start before any sound is handed on, so the first
                    // callback may run before openAudioCapture has returned.
                    settle(State::Recording);
                    if (!drain(stream)) {
                        break;
                    }
                }
            }

            // Sleeps until PulseAudio has an event or stop wakes the loop.
            if (pa_mainloop_iterate(m_loop, 1, nullptr) < 0) {
                settle(State::Failed);
                break;
            }
        }
        if (stream != nullptr) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
    }

    // Hands on every whole block that came in; false once capture is closed.
    bool drain(pa_stream* stream)
    {

        // On error the size comes back as the largest size_t, which also enters the loop; the peek
        // then fails and ends the capture.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0) {
                return false;
            }
            if (data != nullptr) {
                const auto* bytes = static_cast<const uint8_t*>(data);
                m_pending.insert(m_pending.end(), bytes, bytes + length);
            } else if (length > 0) {
                // A hole in the recording: silence of its length.
                m_pending.insert(m_pending.end(), length, m_sampleFormat.format == PA_SAMPLE_U8 ? 0x80 : 0);
            }
            // The fragment was copied above, so it can be given back. An empty peek has nothing to
            // drop.
            if (length > 0) {
                pa_stream_drop(stream);
            }
            size_t at = 0;
            // With blocks of 640 bytes and 1500 pending, blocks go out at 0 and 640, and the last
            // 220 bytes wait for the next fragment.
            for (; m_pending.size() - at >= m_blockBytes; at += m_blockBytes) {
                // Asked before each block, so that a close from inside the callback lets no
                // further block follow.
                if (stopping()) {
                    return false;
                }
                m_function(reinterpret_cast<const char*>(m_pending.data() + at), static_cast<unsigned long>(m_blockBytes),
                           m_user);
            }
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(at));
            if (length == 0) {
                break;
            }
        }
        return !stopping();
    }

    const PLAY_AudioCaptureCallBack m_function;
    void* const m_user;
    const size_t m_blockBytes;
    pa_sample_spec m_sampleFormat;
    pa_mainloop* m_loop = nullptr;
    std::thread m_thread;
    std::vector<uint8_t> m_pending;

    // Guards m_state and m_stopping; the pending bytes belong to the capture thread alone.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    State m_state = State::Starting;
    bool m_stopping = false;
};

// Never destroyed, like the slot below, so both stay valid while the process exits, even with a
// capture still open.
std::mutex& captureMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// The open capture, or null if there is none; use it only with captureMutex held.
std::shared_ptr<CCapture>& current()
{
    static auto* capture = new std::shared_ptr<CCapture>;
    return *capture;
}

} // namespace

int openAudioCapture(PLAY_AudioCaptureCallBack function, int bits, int rate, int samples, void* user)
{
    if (function == nullptr || (bits != 8 && bits != 16) || rate < 4000 || rate > 192000 || samples <= 0 ||
        samples > PLAY_MAX_CAPTURE_SAMPLES) {
        return PLAY_ERR_PARAMETER;
    }
    // Held until the capture has started or failed, so a second open at the same time waits and is
    // then refused.
    std::lock_guard<std::mutex> lock(captureMutex());
    if (current() != nullptr) {
        return PLAY_ERR_ORDER;
    }
    auto capture = std::make_shared<CCapture>(function, user, bits, rate, samples);
    if (!capture->start()) {
        return PLAY_ERR_AUDIO;
    }
    current() = std::move(capture);
    return PLAY_NOERROR;
}

int closeAudioCapture()
{
    // Emptying the slot under the lock lets only one of several closing threads get the capture;
    // the others get PLAY_ERR_ORDER.
    std::shared_ptr<CCapture> capture;
    {
        std::lock_guard<std::mutex> lock(captureMutex());
        capture = std::move(current());
        current().reset();
    }
    if (capture == nullptr) {
        return PLAY_ERR_ORDER;
    }
    // Runs without the mutex, because it waits for a callback that may itself be waiting to open
    // or close a capture.
    capture->stop();
    return PLAY_NOERROR;
}

} // namespace VxPlay
} // namespace Orvik
