/*
 * Both stream calls only log and return 0, so startTalk gives up at getStream, before a playback
 * port is opened.
 */
#include "player/talk/DeviceTalker.h"

#include "player/PlayerLog.h"

namespace Orvik {
namespace Player {

int DeviceTalker::getStream(int)
{
    PLAYER_LOG("DeviceTalker", "getStream failed. NET_SDK not defined\n");
    return 0;
}

int DeviceTalker::closeStream(int)
{
    PLAYER_LOG("DeviceTalker", "closeStream failed. NET_SDK not defined\n");
    return 0;
}

} // namespace Player
} // namespace Orvik
