/*
 * Plays recorded RTSP streams by joining an RTSPClient to the playback player's port and reports.
 * Pause and resume requests come from the app or from the watermark, which holds the device back
 * while the decoder is full. Two flags remember the last request sent, so repeats are answered
 * locally, and onMessage filters out replies to the watermark's own requests.
 */
#include "player/player/RTSPPBPlayer.h"

#include "player/PlayerLog.h"
#include "player/player/RTSPRTPlayer.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "RTSPPBPlayer";
}

RTSPPBPlayer::RTSPPBPlayer()
{
    // The network has to run before the client is made.
    startNetworkOnce(false);
    m_client.reset(new RTSPClient(0, this));
}

RTSPPBPlayer::~RTSPPBPlayer()
{
    // Its held-back resume reaches the client.
    stopWatermarkTimer();
    // Destroying the client closes the stream, so frames stop coming in before the port is
    // detached.
    m_client.reset();
    // The port's callbacks reach this player's own operations.
    detachWindow();
}

int RTSPPBPlayer::getPlayType() { return playTypePlayback; }

bool RTSPPBPlayer::isAsyncResult() { return true; }

int RTSPPBPlayer::getStream()
{
    auto* camera = dynamic_cast<CRTSPCamera*>(getCamera());
    const float startTime = camera != nullptr ? camera->startTime : 0.0f;
    if (!openRtspStream(camera, *m_client, startTime)) {
        reportResult(1, 0);
        return 0;
    }
    notifyStreamDataReStart();
    return 1;
}

int RTSPPBPlayer::closeStream() { return m_client->closeStream(); }

int RTSPPBPlayer::pauseStream()
{
    // A second pause is not sent again; code 6, the reply a real pause gets, is reported at once.
    if (m_streamPaused) {
        PLAYER_LOG(logTag, "pauseStream virtual\n");
        reportResult(6, 0, false);
        return 1;
    }
    m_streamPaused = true;
    m_streamResumed = false;
    PLAYER_LOG(logTag, isPauseByComponent() ? "pauseStream by Component\n" : "pauseStream by App\n");
    return m_client->pauseStream();
}

int RTSPPBPlayer::resumeStream()
{
    if (m_streamResumed) {
        PLAYER_LOG(logTag, "resumeStream virtual111\n");
        reportResult(4, 0, false);
        return 1;
    }
    const bool byComponent = isResumeByComponent();
    if (!byComponent && isWatermarkPaused()) {
        // The watermark resumes the device once the decoder has drained.
        PLAYER_LOG(logTag, "resumeStream virtual222\n");
        reportResult(4, 0, false);
        return 1;
    }
    PLAYER_LOG(logTag, byComponent ? "resumeStream by Component\n" : "resumeStream by App\n");
    m_streamPaused = false;
    m_streamResumed = true;
    return m_client->resumeStream();
}

int RTSPPBPlayer::seekByTime(int time)
{
    // Seeking issues a play, which also restarts a paused stream. The port is therefore unpaused
    // and the flags set to resumed, so a later resumeStream is answered locally with code 4.
    if (m_streamPaused || isWatermarkPaused()) {
        if (m_state != playStateStopped) {
            PLAY_Pause(m_port, 0);
            m_state = playStatePlaying;
        }
        m_streamPaused = false;
        m_streamResumed = true;
    }
    StreamPlaybackPlayer::seekByTime(time);
    m_streamPlayed = false;
    return m_client->seekStream(static_cast<float>(time));
}

int RTSPPBPlayer::inputData(const unsigned char* data, unsigned int length)
{
    return StreamPlayer::inputData(data, length);
}

void RTSPPBPlayer::onMessage(int code)
{
    if (code == 5) {
        PLAYER_LOG(logTag, "receive file over\n");
        notifyStreamDataEnd();
        return;
    }
    // A failure after the end of the file is dropped, since the recording has already finished.
    if (code == 1 && isStreamDataEnded()) {
        return;
    }
    // The app did not ask for this resume, so it is not told; the marks are cleared so that the
    // next code 4 gets through.
    if (code == 4 && isResumeByComponent()) {
        PLAYER_LOG(logTag, "Resume ready filter\n");
        clearWatermarkMarks();
        return;
    }
    if (code == 6 && isPauseByComponent()) {
        PLAYER_LOG(logTag, "Pause ready filter\n");
        return;
    }
    reportResult(code, 0);
}

} // namespace Player
} // namespace Orvik
