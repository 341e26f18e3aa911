// The live player of direct device-SDK cameras (type 3). The device SDK is not
// part of this build: the stream operations only log, and no data comes.
// Reports no play result of its own.
#pragma once

#include "player/player/StreamPlayer.h"

namespace Orvik {
namespace Player {

class DirectRTPlayer : public StreamPlayer {
public:
    int getPlayType() override;
    bool isAsyncResult() override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;

    // The source's data callback: the block into the player while it lives.
    static int streamDataCallback(void* user, const unsigned char* data, unsigned int length);
};

} // namespace Player
} // namespace Orvik
