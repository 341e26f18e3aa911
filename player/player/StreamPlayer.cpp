/*
 * Carries pushed stream data into the play port and keeps port and source in step when the user
 * pauses or resumes. Derived players supply the four stream operations, and play, stop, pause and
 * resume end in them.
 */
#include "player/player/StreamPlayer.h"

#include "player/PlayerLog.h"
#include "player/player/PlayerRegistry.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

using Infra::CGuard;

namespace {
const char* const logTag = "StreamPlayer";
}

StreamPlayer::StreamPlayer()
{
    // One hold of the lock covers both the insertion and the size printed after it.
    CGuard guard(pc::global::registryLock());
    pc::global::insertPlayer(this);
    pc::global::printSize();
}

StreamPlayer::~StreamPlayer() { pc::global::erasePlayer(this); }

int StreamPlayer::play() { return getStream(); }

int StreamPlayer::stop() { return closeStream(); }

int StreamPlayer::pause()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    const int result = PLAY_Pause(m_port, 1);
    m_state = playStatePaused;
    // The port goes first; the source is paused only when the port answered 1, otherwise the
    // port's own result is returned.
    return result == 1 ? pauseStream() : result;
}

int StreamPlayer::resume()
{
    if (m_state == playStateStopped) {
        return 0;
    }
    const int result = PLAY_Pause(m_port, 0);
    m_state = playStatePlaying;
    return result == 1 ? resumeStream() : result;
}

int StreamPlayer::inputData(const unsigned char* data, unsigned int length)
{
    if (!m_windowVisible) {
        return 0;
    }
    {
        // The listener lock is released before the port lock is taken, so this method does not
        // hold both at once.
        CGuard guard(m_listenerLock);
        if (m_listener != nullptr) {
            m_listener->onReceiveData(m_index, static_cast<int>(length));
        }
    }
    CGuard guard(m_portLock);
    const PlayState state = m_state;
    if (state != playStatePlaying && state != playStatePaused) {
        PLAYER_LOG(logTag, "status not ok\n");
        return 0;
    }
    if (m_port == -1) {
        return 0;
    }
    m_anyDataInput = true;
    // The decoder's last report no longer tells whether it drained: the end
    // of data waits for a report made after this input.
    m_decoderBufferEmpty = false;
    // The empty mark is cleared before this call, not after it: a drained report made meanwhile
    // would otherwise be wiped out.
    const int result = PLAY_InputData(m_port, data, length);
    if (result == 0) {
        PLAYER_LOG(logTag, "input data error\n");
    }
    return result;
}

void StreamPlayer::reportResult(int code, int source, bool withCameraType)
{
    CGuard guard(m_listenerLock);
    if (m_listener == nullptr) {
        return;
    }
    CCamera* camera = getCamera();
    PLAYER_LOG(logTag, "onPlayerResult, ret=%d, source=%d, %s\n", code, source, toString().c_str());
    // The listener lock spans the null check and this call, so a listener replaced under that lock
    // cannot change in between.
    m_listener->onPlayerResult(m_index, code, source, withCameraType && camera != nullptr ? camera->getType() : 0);
}

} // namespace Player
} // namespace Orvik
