#include "player/player/PlayerRegistry.h"

#include <set>

#include "player/PlayerLog.h"
#include "player/player/StreamPlayer.h"

namespace Orvik {
namespace Player {
namespace pc {
namespace global {

using Infra::CGuard;

namespace {

struct Registry {
    Infra::CSimpleMutex lock;
    std::set<StreamPlayer*> players;
};

// Never destroyed: players of static objects may outlive it otherwise.
Registry& registry()
{
    static Registry* instance = new Registry();
    return *instance;
}

// Made before main, so before any player thread can race its creation.
const bool registryMade = (registry(), true);

} // namespace

Infra::CSimpleMutex& registryLock() { return registry().lock; }

void insertPlayer(StreamPlayer* player)
{
    CGuard guard(registry().lock);
    registry().players.insert(player);
}

void erasePlayer(StreamPlayer* player)
{
    CGuard guard(registry().lock);
    registry().players.erase(player);
}

bool containsPlayer(StreamPlayer* player)
{
    CGuard guard(registry().lock);
    return registry().players.count(player) != 0;
}

void printSize()
{
    CGuard guard(registry().lock);
    PLAYER_LOG("Global", "player set size is:%ld\n", static_cast<long>(registry().players.size()));
}

int inputToPlayer(void* player, const unsigned char* data, unsigned int length, const char* tag)
{
    CGuard guard(registry().lock);
    auto* listed = static_cast<StreamPlayer*>(player);
    if (registry().players.count(listed) == 0) {
        PLAYER_LOG(tag, "!!!!!!!!!!!!!!!!Waring: player deleted, but callback still come!!!!!!!!!!!!!!!!\n");
        return 0;
    }
    return listed->inputData(data, length);
}

} // namespace global
} // namespace pc
} // namespace Player
} // namespace Orvik
