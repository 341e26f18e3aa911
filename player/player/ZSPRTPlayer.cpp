/*
 * Live player that opens no stream: getStream and closeStream log the player and answer 1,
 * pauseStream and resumeStream just answer 1, and only streamDataCallback passes anything on.
 */
#include "player/player/ZSPRTPlayer.h"

#include "player/PlayerLog.h"
#include "player/player/PlayerRegistry.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "ZSPRTPlayer";
}

int ZSPRTPlayer::getPlayType() { return playTypeLive; }

bool ZSPRTPlayer::isAsyncResult() { return false; }

int ZSPRTPlayer::pauseStream() { return 1; }

int ZSPRTPlayer::resumeStream() { return 1; }

int ZSPRTPlayer::getStream()
{
    PLAYER_LOG(logTag, "getStream: the platform SDK is not built in, %s\n", toString().c_str());
    return 1;
}

int ZSPRTPlayer::closeStream()
{
    PLAYER_LOG(logTag, "closeStream: the platform SDK is not built in, %s\n", toString().c_str());
    return 1;
}

int ZSPRTPlayer::streamDataCallback(void* user, const unsigned char* data, unsigned int length)
{
    // user stays an opaque pointer here, so it must already be what inputToPlayer expects.
    return pc::global::inputToPlayer(user, data, length, logTag);
}

} // namespace Player
} // namespace Orvik
