// The player whose data a network source pushes into its port. The source
// calls inputData on its own threads (reactor or download threads); the
// port lock keeps a block from reaching a port that is being released.
#pragma once

#include "player/player/Player.h"

namespace Orvik {
namespace Player {

class StreamPlayer : public Player {
public:
    // Listed in the live-player registry from here to the destructor.
    StreamPlayer();
    ~StreamPlayer() override;

    int play() override;
    int stop() override;
    int pause() override;
    int resume() override;

    virtual int pauseStream() = 0;
    virtual int resumeStream() = 0;
    virtual int getStream() = 0;
    virtual int closeStream() = 0;

    // The port's result; 0 when dropped (window hidden, not playing or
    // paused, no port) or refused.
    int inputData(const unsigned char* data, unsigned int length);

protected:
    // onPlayerResult under the listener lock, with the camera's type or 0.
    void reportResult(int code, int source, bool withCameraType = true);
};

} // namespace Player
} // namespace Orvik
