/*
 * Answers the stream operations with no platform SDK behind them: starting, pausing and resuming
 * just log and return 1, while closing, seeking and changing the speed return 0 and alter nothing.
 * Blocks enter through streamDataCallback.
 */
#include "player/player/ZSPPBPlayer.h"

#include "player/PlayerLog.h"
#include "player/player/PlayerRegistry.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "ZSPPBPlayer";
}

int ZSPPBPlayer::getPlayType() { return playTypePlayback; }

bool ZSPPBPlayer::isAsyncResult() { return false; }

int ZSPPBPlayer::pauseStream()
{
    PLAYER_LOG(logTag, "pauseStream: the platform SDK is not built in, %s\n", toString().c_str());
    return 1;
}

int ZSPPBPlayer::resumeStream()
{
    PLAYER_LOG(logTag, "resumeStream: the platform SDK is not built in, %s\n", toString().c_str());
    return 1;
}

int ZSPPBPlayer::getStream()
{
    PLAYER_LOG(logTag, "getStream: the platform SDK is not built in, %s\n", toString().c_str());
    return 1;
}

int ZSPPBPlayer::closeStream() { return 0; }

int ZSPPBPlayer::seekByTime(int) { return 0; }

int ZSPPBPlayer::setPlaySpeed(float) { return 0; }

int ZSPPBPlayer::streamDataCallback(void* user, const unsigned char* data, unsigned int length)
{
    // The user pointer is passed on uncast, so nothing here touches the player; the registry's
    // result becomes the callback's.
    return pc::global::inputToPlayer(user, data, length, logTag);
}

} // namespace Player
} // namespace Orvik
