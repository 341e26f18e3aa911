/*
 * Stands in for a playback stream without a device SDK behind it. Opening and closing return 1,
 * while pausing, resuming and seeking return 0. Data and end-of-data callbacks reach a player
 * through the registry.
 */
#include "player/player/DirectPBPlayer.h"

#include "base/Infra3/SimpleMutex.h"
#include "player/PlayerLog.h"
#include "player/player/PlayerRegistry.h"

namespace Orvik {
namespace Player {

namespace {
const char* const logTag = "CDirectPBPlayer";
}

int CDirectPBPlayer::getPlayType() { return playTypePlayback; }

bool CDirectPBPlayer::isAsyncResult() { return false; }

int CDirectPBPlayer::pauseStream()
{
    PLAYER_LOG(logTag, "pauseStream undefine NET_SDK\n\n");
    return 0;
}

int CDirectPBPlayer::resumeStream()
{
    PLAYER_LOG(logTag, "resumeStream undefine NET_SDK\n\n");
    return 0;
}

int CDirectPBPlayer::getStream()
{
    PLAYER_LOG(logTag, "getStream undefine NET_SDK\n\n");
    PLAYER_LOG(logTag, "getStream OK, handle=%ld, %s\n", 0L, toString().c_str());
    return 1;
}

int CDirectPBPlayer::closeStream()
{
    PLAYER_LOG(logTag, "closeStream start %s\n", toString().c_str());
    PLAYER_LOG(logTag, "closeStream->invalid handle, %s\n", toString().c_str());
    return 1;
}

int CDirectPBPlayer::seekByTime(int)
{
    PLAYER_LOG(logTag, "seekByTime undefine NET_SDK\n\n");
    return 0;
}

int CDirectPBPlayer::streamDataCallback(void* user, const unsigned char* data, unsigned int length)
{
    return pc::global::inputToPlayer(user, data, length, logTag);
}

void CDirectPBPlayer::streamDataEndCallback(void* user)
{
    // The user pointer may outlive its player, so it is looked up before any member is touched.
    // The lock covers both look-up and call, so a player removed under this lock cannot go in
    // between.
    Infra::CGuard guard(pc::global::registryLock());
    // The registering side must pass a StreamPlayer pointer, since a void pointer has to be cast
    // back to the type it came from.
    auto* player = static_cast<StreamPlayer*>(user);
    if (pc::global::containsPlayer(player)) {
        static_cast<CDirectPBPlayer*>(player)->notifyStreamDataEnd();
    }
}

} // namespace Player
} // namespace Orvik
