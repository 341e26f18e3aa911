#include "player/player/ObtainerFactory.h"

#include <cstdint>

#include "player/PlayerLog.h"

namespace Orvik {
namespace Player {

IObtainer* ObtainerFactory::createObtainer(CCamera* camera, IVideoAdapter*, int)
{
    PLAYER_LOG("ObtainerFactory", "createObtainer33333333, Obtainer=%d\n",
               static_cast<int>(reinterpret_cast<intptr_t>(camera)));
    PLAYER_LOG("ObtainerFactory", "invalid obtainer\n");
    return nullptr;
}

} // namespace Player
} // namespace Orvik
