/*
 * Connects an RTSP client to the live play port. The client's blocks arrive through inputData and
 * its codes through onMessage, which reports them as play results. openRtspStream is a free
 * function, so the start time is its caller's choice; live play passes 0.
 */
#include "player/player/RTSPRTPlayer.h"

#include "player/PlayerLog.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "RTSPRTPlayer";
}

bool openRtspStream(CCamera* camera, RTSPClient& client, float startTime)
{
    auto* rtsp = dynamic_cast<CRTSPCamera*>(camera);
    if (rtsp == nullptr) {
        PLAYER_LOG(logTag, "getStream without RTSP camera\n");
        return false;
    }
    // A non-negative answer is not enough: the client must also be open, or the start counts as
    // failed.
    return client.getStream(rtsp->url, rtsp->bEncrypt, rtsp->psk, startTime) >= 0 && client.isOpen();
}

RTSPRTPlayer::RTSPRTPlayer()
{
    startNetworkOnce(true);
    m_client.reset(new RTSPClient(0, this));
}

RTSPRTPlayer::~RTSPRTPlayer()
{
    m_client.reset();
    // The port's callbacks reach this player's own operations.
    detachWindow();
}

int RTSPRTPlayer::getPlayType() { return playTypeLive; }

bool RTSPRTPlayer::isAsyncResult() { return true; }

int RTSPRTPlayer::pauseStream() { return m_client->pauseStream(); }

int RTSPRTPlayer::resumeStream() { return m_client->resumeStream(); }

int RTSPRTPlayer::getStream()
{
    if (!openRtspStream(getCamera(), *m_client, 0.0f)) {
        reportResult(1, 0);
        return 0;
    }
    return 1;
}

int RTSPRTPlayer::closeStream() { return m_client->closeStream(); }

int RTSPRTPlayer::inputData(const unsigned char* data, unsigned int length)
{
    // The qualified name matters: a plain inputData call would find this override again and
    // recurse without end.
    return StreamPlayer::inputData(data, length);
}

void RTSPRTPlayer::onMessage(int code)
{
    reportResult(code, 0);
    // Until the state is playing or paused, StreamPlayer::inputData drops each block, so code 4 is
    // what lets the picture start.
    if (code == 4) {
        m_state = playStatePlaying;
    }
}

} // namespace Player
} // namespace Orvik
