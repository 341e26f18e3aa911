// The process-wide set of living stream players. A source that calls back
// with a raw player pointer checks it here, under the registry lock, and
// feeds the player while still holding it, so the player cannot be
// destroyed in between. The registry lock comes before the listener and
// port locks, never after them.
#pragma once

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Player {

class StreamPlayer;

namespace pc {
namespace global {

// Re-entrant; exists before any player and outlives them all.
Infra::CSimpleMutex& registryLock();
void insertPlayer(StreamPlayer* player);
void erasePlayer(StreamPlayer* player);
bool containsPlayer(StreamPlayer* player);
// Logs the number of players listed (tag "Global").
void printSize();

// The data callback of a source: the block into the player's input when the
// player is listed, else dropped with a warning under the tag. The player's
// result, 0 when dropped.
int inputToPlayer(void* player, const unsigned char* data, unsigned int length, const char* tag);

} // namespace global
} // namespace pc

} // namespace Player
} // namespace Orvik
