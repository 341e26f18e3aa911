/*
 * Lets callers run a live player through its whole cycle with no source behind it: open, pause,
 * resume and close all return 1 at once.
 */
#include "player/player/DirectRTPlayer.h"

#include "player/PlayerLog.h"
#include "player/player/PlayerRegistry.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "DirectRTPlayer";
}

int DirectRTPlayer::getPlayType() { return playTypeLive; }

bool DirectRTPlayer::isAsyncResult() { return false; }

// Success here differs from CDirectPBPlayer, whose pause and resume return 0, so the result
// depends on the player type.
int DirectRTPlayer::pauseStream() { return 1; }

int DirectRTPlayer::resumeStream() { return 1; }

int DirectRTPlayer::getStream()
{
    PLAYER_LOG(logTag, "undefine NET_SDK\n\n");
    PLAYER_LOG(logTag, "getStream OK %s\n", toString().c_str());
    return 1;
}

int DirectRTPlayer::closeStream()
{
    PLAYER_LOG(logTag, "undefine NET_SDK\n\n");
    PLAYER_LOG(logTag, "closeStream end %s\n", toString().c_str());
    return 1;
}

int DirectRTPlayer::streamDataCallback(void* user, const unsigned char* data, unsigned int length)
{
    return pc::global::inputToPlayer(user, data, length, logTag);
}

} // namespace Player
} // namespace Orvik
