// The playback player of platform cameras (type 6). The platform SDK is not
// part of this build: the stream operations only log, and no data comes.
// Reports no play result of its own.
#pragma once

#include "player/player/StreamPlaybackPlayer.h"

namespace Orvik {
namespace Player {

class ZSPPBPlayer : public StreamPlaybackPlayer {
public:
    // The watermark's timer reaches resumeStream.
    ~ZSPPBPlayer() override { stopWatermarkTimer(); }
    int getPlayType() override;
    bool isAsyncResult() override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;
    int seekByTime(int time) override;
    int setPlaySpeed(float speed) override;
    // The source's data callback: the block into the player while it lives.
    static int streamDataCallback(void* user, const unsigned char* data, unsigned int length);
};

} // namespace Player
} // namespace Orvik
