#include "player/player/StreamPlaybackPlayer.h"

#include "base/Infra3/Time.h"
#include "player/PlayerLog.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

using Infra::CGuard;
using Infra::CTime;

namespace {

const char* const logTag = "StreamPlaybackPlayer";

// The process clock starts near 0, so a mark never set (0) does not hold
// off the first pause or resume of a young process.
bool spacedFrom(uint64_t mark, uint64_t now)
{
    return mark == 0 || now - mark > StreamPlaybackPlayer::watermarkSpacingMs;
}

// A timer falling due while its last callback still runs skips that turn.
const uint64_t minimumTimerDelayMs = 20;

} // namespace

// A backstop: by now the derived parts are gone, so they stop it themselves.
StreamPlaybackPlayer::~StreamPlaybackPlayer() { stopWatermarkTimer(); }

void StreamPlaybackPlayer::stopWatermarkTimer()
{
    {
        CGuard guard(m_watermarkLock);
        m_watermarkTimerClosed = true;
    }
    // Not under the lock: a callback waiting for it would never end.
    m_watermarkTimer.stopAndWait();
}

int StreamPlaybackPlayer::seekByTime(int)
{
    notifyStreamDataReStart();
    clearBuffers();
    return 1;
}

void StreamPlaybackPlayer::notifyStreamDataReStart()
{
    PLAYER_LOG(logTag, "notifyStreamDataReStart\n\n");
    m_finished = false;
    m_dataEnded = false;
    m_decoderBufferEmpty = false;
}

void StreamPlaybackPlayer::notifyStreamDataEnd()
{
    PLAYER_LOG(logTag, "notifyStreamDataEnd\n\n");
    m_dataEnded = true;
    const bool empty = m_decoderBufferEmpty;
    const bool anyInput = m_anyDataInput;
    PLAYER_LOG(logTag, "notifyStreamDataEnd->onFinished%s,isPlaySDKBufferEmpty:%d,isAnyDataInput:%d\n",
               toString().c_str(), empty ? 1 : 0, anyInput ? 1 : 0);
    if (empty || !anyInput) {
        onFinished();
    }
}

void StreamPlaybackPlayer::onPlaysdkBufferInfo(int bufferedBytes)
{
    if (m_port == -1) {
        return;
    }
    if (bufferedBytes == 0 && m_dataEnded) {
        PLAYER_LOG(logTag, "onPlaysdkBufferInfo->onFinished\n\n");
        onFinished();
        return;
    }
    CGuard guard(m_watermarkLock);
    m_lastBuffered = bufferedBytes;
    const uint64_t now = CTime::monotonicMilliseconds();
    if (bufferedBytes >= highWatermark) {
        if (!m_wmPaused && m_state == playStatePlaying && spacedFrom(m_lastPauseTime, now)) {
            onBufferNearlyFull();
        }
        return;
    }
    if (bufferedBytes > lowWatermark) {
        return;
    }
    // A drained decoder reports no more pictures: held off by the spacing
    // now, the source would stay paused for good.
    if (!m_wmResumed && m_wmPaused) {
        if (bufferedBytes == 0 || spacedFrom(m_lastResumeTime, now)) {
            onBufferNearlyEmpty();
        } else {
            // A partial frame left in the port reports no more pictures either.
            armWatermarkTimer(now);
        }
    }
}

void StreamPlaybackPlayer::armWatermarkTimer(uint64_t now)
{
    if (m_watermarkTimerClosed || m_watermarkTimer.isStarted()) {
        return;
    }
    const uint64_t elapsed = now - m_lastResumeTime;
    const uint64_t rest = elapsed < watermarkSpacingMs ? watermarkSpacingMs - elapsed + 1 : 0;
    const uint64_t delay = rest > minimumTimerDelayMs ? rest : minimumTimerDelayMs;
    m_watermarkTimer.start(Infra::CTimer::TimerProc(&StreamPlaybackPlayer::onWatermarkTimer, this),
                           static_cast<unsigned int>(delay), 0);
}

void StreamPlaybackPlayer::onWatermarkTimer(unsigned long)
{
    CGuard guard(m_watermarkLock);
    if (m_watermarkTimerClosed || m_port == -1 || m_wmResumed || !m_wmPaused || m_lastBuffered > lowWatermark) {
        return;
    }
    const uint64_t now = CTime::monotonicMilliseconds();
    if (spacedFrom(m_lastResumeTime, now)) {
        PLAYER_LOG(logTag, "held-back resume after the spacing\n\n");
        onBufferNearlyEmpty();
    } else {
        armWatermarkTimer(now);
    }
}

void StreamPlaybackPlayer::onBufferNearlyFull()
{
    PLAYER_LOG(logTag, "onBufferNearlyFull call pauseStream.\n\n");
    m_wmPaused = true;
    m_wmResumed = false;
    m_pauseByComponent = true;
    m_resumeByComponent = false;
    m_lastPauseTime = CTime::monotonicMilliseconds();
    pauseStream();
}

void StreamPlaybackPlayer::onBufferNearlyEmpty()
{
    PLAYER_LOG(logTag, "onBufferNearlyEmpty call resumeStream.\n\n");
    m_wmPaused = false;
    m_wmResumed = true;
    m_pauseByComponent = false;
    m_resumeByComponent = true;
    m_lastResumeTime = CTime::monotonicMilliseconds();
    resumeStream();
}

void StreamPlaybackPlayer::onFinished()
{
    CGuard guard(m_listenerLock);
    if (m_finished.exchange(true)) {
        return;
    }
    if (m_listener != nullptr) {
        PLAYER_LOG(logTag, "listener->onPlayFinished\n\n");
        cleanScreen();
        m_listener->onPlayFinished(m_index);
    }
}

} // namespace Player
} // namespace Orvik
