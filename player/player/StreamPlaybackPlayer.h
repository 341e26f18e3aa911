// A stream player for recorded playback: the source is paused when the
// decoder holds much data and resumed when it runs low, and the end of the
// recording is detected. The flow-control calls run on the port's decode
// thread, the end of data on the source's thread, seeks on task threads:
// the flags are atomics, and the 2 s spacing keeps a pause and a resume
// from chasing each other (a drained decoder resumes at once). A resume
// the spacing held back is retried by a one-shot timer once the spacing has
// passed: a partial frame left in the port reports no more pictures.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Timer.h"
#include "player/player/StreamPlayer.h"

namespace Orvik {
namespace Player {

class StreamPlaybackPlayer : public StreamPlayer {
public:
    // The source is paused at this many bytes buffered and resumed at or below the low mark.
    static constexpr int highWatermark = 8388608;
    static constexpr int lowWatermark = 2097152;
    static constexpr uint64_t watermarkSpacingMs = 2000;

    ~StreamPlaybackPlayer() override;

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
    // Stops the held-back resume for good and waits for its callback. Derived
    // destructors call it first: the timer reaches their resumeStream.
    void stopWatermarkTimer();
    // The source answered the watermark's resume: the watermark marks are
    // cleared, and so is whose request it was, so that the user's next pause
    // and resume are not taken for the watermark's and their answers go out.
    void clearWatermarkMarks()
    {
        m_wmPaused = false;
        m_wmResumed = false;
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
    void onWatermarkTimer(unsigned long);
    // Under the watermark lock.
    void armWatermarkTimer(uint64_t now);

    // Orders the decode thread's pause and resume with the timer's.
    Infra::CSimpleMutex m_watermarkLock;
    bool m_watermarkTimerClosed = false;
    std::atomic<int> m_lastBuffered{0};
    std::atomic<bool> m_dataEnded{false};
    std::atomic<bool> m_wmPaused{false};
    std::atomic<bool> m_wmResumed{false};
    std::atomic<uint64_t> m_lastPauseTime{0};
    std::atomic<uint64_t> m_lastResumeTime{0};
    std::atomic<bool> m_pauseByComponent{false};
    std::atomic<bool> m_resumeByComponent{false};
    // Last, so that it goes first.
    Infra::CTimer m_watermarkTimer{"WatermarkResume"};
};

} // namespace Player
} // namespace Orvik
