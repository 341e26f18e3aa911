// Makes the player of a camera record by its type, wired to the manager's
// listener, window index and network wait time. Any thread.
#pragma once

#include "player/player/IPlayer.h"

namespace Orvik {
namespace Player {

class PlayerFactory {
public:
    // A new player that owns the camera, or null (the camera stays with the
    // caller) for a type without a player.
    static IPlayer* createPlayer(CCamera* camera, IVideoAdapter* listener, int networkWaitMs, int index);
};

} // namespace Player
} // namespace Orvik
