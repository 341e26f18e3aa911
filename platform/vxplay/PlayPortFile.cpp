// CPlayPort's file play: opening a file, its time, position and seek, the
// reader thread that feeds the file into the input, and the file's end.

#include "platform/vxplay/PlayPort.h"

#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/vxplay/FileSource.h"
#include "platform/vxplay/PlayPortInternal.h"

namespace Orvik {
namespace VxPlay {

namespace {

// A file port reads ahead this much into its input.
constexpr size_t kFileReadAhead = 4u * 1024 * 1024;

} // namespace

// readLoop calls this slot and the index slot once per opened file, ahead of its first read, so a
// function set after that misses the call.
int CPlayPort::setFileTimeCallBack(PLAY_FileTimeCallBack function, void* user)
{
    return setCallBack(m_fileTime, function, user);
}

int CPlayPort::setFileEndCallBack(PLAY_FileEndCallBack function, void* user)
{
    return setCallBack(m_fileEnd, function, user);
}

int CPlayPort::setFileIndexCallBack(PLAY_FileIndexCallBack function, void* user)
{
    return setCallBack(m_fileIndex, function, user);
}

// Checks the port's state twice, because the lock is dropped while the file is indexed and another
// thread may open or release the port meanwhile. The new source stays a local until the second
// check passes, so an open that fails leaves the port's playing state as it was.
int CPlayPort::openFile(const char* path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_open) {
            return fail(PLAY_ERR_ORDER);
        }
        if (path == nullptr) {
            return fail(PLAY_ERR_PARAMETER);
        }
    }
    // Indexing reads the whole file: not under the port's lock.
    auto source = std::make_unique<CFileSource>();
    if (!source->open(path)) {
        return fail(PLAY_ERR_FILE);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_open) {
        return fail(PLAY_ERR_ORDER);
    }
    m_open = true;
    m_bufferSize = PLAY_MAX_BUFFER;
    m_mode = PLAY_STREAM_PLAYBACK;
    m_input.clear();
    m_inputBytes = 0;
    m_pendingBytes = 0;
    m_fileRead = false;
    m_fileFinished = false;
    m_fileAnnounced = false;
    // A negative value means that no seek is waiting. Zero can't mean that, since it is a real
    // request for the start of the file.
    m_seekRequest = -1.0;
    m_restamp = false;
    // Has to come before the move below, which leaves source empty.
    m_playedMs = source->firstStampMs();
    m_source = std::move(source);
    return fail(PLAY_NOERROR);
}

// A port without a file source is refused with PLAY_ERR_ORDER. The check has its own scope, so the
// lock is released before close() runs.
int CPlayPort::closeFile()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_reserved) {
            return fail(PLAY_ERR_PORT);
        }
        if (m_source == nullptr) {
            return fail(PLAY_ERR_ORDER);
        }
    }
    return close();
}

int CPlayPort::fileTotalTime(long& seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    seconds = static_cast<long>(m_source->totalSeconds());
    return fail(PLAY_NOERROR);
}

// Only records the request and wakes the reader; readLoop does the seek later. Success therefore
// doesn't tell whether the seek landed, and a second call made before the first is served replaces
// it.
int CPlayPort::setPosition(float fraction)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(fraction >= 0.0f && fraction <= 1.0f)) {
        return fail(PLAY_ERR_PARAMETER);
    }
    m_seekRequest = fraction;
    m_wake.notify_all();
    return fail(PLAY_NOERROR);
}

int CPlayPort::position(float& position)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reserved) {
        return fail(PLAY_ERR_PORT);
    }
    if (m_source == nullptr) {
        return fail(PLAY_ERR_ORDER);
    }
    position = static_cast<float>(static_cast<double>(m_playedMs - m_source->firstStampMs()) / 1000.0 / 10000.0);
    return fail(PLAY_NOERROR);
}

// Holds the lock except during the callbacks and while reading a block. Each pass serves a waiting
// seek first, then waits if nothing should be read, and otherwise reads one block. The loop ends
// once alive() turns false for this generation.
void CPlayPort::readLoop(uint64_t generation)
{
    const std::string name = "VxPlayFile" + std::to_string(m_number);
    // Linux takes thread names of at most 15 characters plus the terminator and refuses longer
    // ones. The prefix uses 10, which leaves five digits for the port number.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is set before the lock is released, and the times are copied while it is held. The
    // callbacks run unlocked, because one that calls back into the port would otherwise block on
    // the mutex this thread owns.
    if (!m_fileAnnounced && alive(generation)) {
        m_fileAnnounced = true;
        const long begin = static_cast<long>(m_source->beginTime());
        const long end = static_cast<long>(m_source->endTime());
        lock.unlock();
        m_fileTime.call(m_number, begin, end);
        m_fileIndex.call(m_number);
        lock.lock();
    }
    std::vector<uint8_t> bytes;
    while (alive(generation)) {
        if (m_seekRequest >= 0.0) {
            const double fraction = m_seekRequest;
            m_seekRequest = -1.0;
            int64_t stampMs = 0;
            // The read-ahead is thrown away whether or not the seek lands. Only the restamp and
            // the played time depend on landed.
            const bool landed = m_source->seek(fraction, stampMs);
            // What was read ahead, split or held in the decoder goes.
            m_input.clear();
            m_inputBytes = 0;
            m_resetRequests |= 1 << 2 | 1 << 3;
            // Lets go of the playback clock, so waitForTime starts it afresh at the first picture
            // from the new position.
            m_anchored = false;
            m_fileRead = false;
            m_fileFinished = false;
            // Pictures whose packets were sent under the old count no longer match, and
            // waitForTime drops them.
            ++m_seeks;
            if (landed) {
                m_restamp = true;
                // stampMs counts from the file's first stamp: with a first stamp of 5000 and a
                // stampMs of 20000, playing goes on at 25000.
                m_restampMs = m_source->firstStampMs() + stampMs;
                m_playedMs = m_restampMs;
            }
            m_wake.notify_all();
            continue;
        }
        // At the end of the file the thread waits instead of ending, so a later seek can start the
        // reading again. The limit is checked before a read and blocks go in whole, so the input
        // may pass it by part of a block.
        if (m_fileRead || m_inputBytes >= kFileReadAhead) {
            m_wake.wait(lock);
            continue;
        }
        // The read runs without the lock so that the API and decode threads needn't wait for the
        // disk; bytes belongs to this thread alone.
        lock.unlock();
        const bool more = m_source->next(bytes);
        lock.lock();
        // The port may have stopped or been asked to seek during the read. The block, or the end
        // of file just met, then belongs to the old position and is dropped.
        if (!alive(generation) || m_seekRequest >= 0.0) {
            continue;
        }
        if (!more) {
            m_fileRead = true;
        } else {
            m_inputBytes += bytes.size();
            m_input.push_back(Block{std::move(bytes), Clock::now()});
            bytes = std::vector<uint8_t>();
        }
        m_wake.notify_all();
    }
}

// Shows the pictures the decoder still holds back, then reports the file's end unless the port was
// stopped or sent elsewhere in the meantime.
void CPlayPort::finishFile(DecodeState& state, uint64_t generation)
{
    // A null packet tells the decoder that no more input comes, so it hands out the delayed
    // pictures until receive fails.
    if (state.decoder != nullptr && avcodec_send_packet(state.decoder.get(), nullptr) >= 0) {
        for (;;) {
            AVFrame* picture = state.picture.get();
            if (avcodec_receive_frame(state.decoder.get(), picture) < 0) {
                break;
            }
            const bool shown = present(state, picture, generation);
            av_frame_unref(picture);
            // present() returns false only when the generation has ended. A picture dropped
            // because of a seek returns true, and the draining goes on.
            if (!shown) {
                break;
            }
        }
        // Ready for more after a seek.
        avcodec_flush_buffers(state.decoder.get());
    }
    {
        // Showing the last pictures takes time, and a seek may arrive meanwhile. One still waiting
        // shows in m_seekRequest, one already served in m_fileFinished, which readLoop cleared;
        // either way the end isn't announced.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!alive(generation) || !m_fileFinished || m_seekRequest >= 0.0) {
            return;
        }
    }
    m_fileEnd.call(m_number);
}

} // namespace VxPlay
} // namespace Orvik
