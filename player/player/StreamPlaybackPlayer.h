// A stream player for recorded playback: the source is paused when the
// decoder holds much data and resumed when it runs low, and the end of the
// recording is detected. The flow-control calls run on the port's decode
// thread, the end of data on the source's thread, seeks on task threads:
// the flags are atomics, and the 2 s spacing keeps a pause and a resume
// from chasing each other (a drained decoder resumes at once).
#pragma once

#include <atomic>
#include <cstdint>

#include "player/player/StreamPlayer.h"

namespace Orvik {
namespace Player {

class StreamPlaybackPlayer : public StreamPlayer {
public:
    // The source is paused at this many bytes buffered and resumed at or below the low mark.
    static constexpr int highWatermark = 8388608;
    static constexpr int lowWatermark = 2097152;
    static constexpr uint64_t watermarkSpacingMs = 2000;

    // The restart reset, then clearBuffers.
    int seekByTime(int time) override;
    void onPlaysdkBufferInfo(int bufferedBytes) override;

    // The source sent all its data: the play ends once the decoder drains.
    void notifyStreamDataEnd();
    // After a seek and when a playback stream is opened.
    void notifyStreamDataReStart();
    void onBufferNearlyFull();
    void onBufferNearlyEmpty();
    // Once per stream.
    void onFinished();

    bool isPauseByComponent() const { return m_pauseByComponent; }
    bool isResumeByComponent() const { return m_resumeByComponent; }
    // The watermark paused the source and has not resumed it yet.
    bool isWatermarkPaused() const { return m_wmPaused; }
    bool isStreamDataEnded() const { return m_dataEnded; }

protected:
    // The source answered the watermark's last request.
    void clearComponentMarks()
    {
        m_pauseByComponent = false;
        m_resumeByComponent = false;
    }
    // The source resumed by other means while the watermark held it paused.
    void markWatermarkResumed()
    {
        m_wmPaused = false;
        m_wmResumed = true;
    }

private:
    std::atomic<bool> m_dataEnded{false};
    std::atomic<bool> m_wmPaused{false};
    std::atomic<bool> m_wmResumed{false};
    std::atomic<uint64_t> m_lastPauseTime{0};
    std::atomic<uint64_t> m_lastResumeTime{0};
    std::atomic<bool> m_pauseByComponent{false};
    std::atomic<bool> m_resumeByComponent{false};
};

} // namespace Player
} // namespace Orvik
