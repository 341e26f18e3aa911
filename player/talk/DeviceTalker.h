// Talk through a device SDK, which this system does not contain: every
// stream operation fails, so a start always fails.
#pragma once

#include "player/talk/Talker.h"

namespace Orvik {
namespace Player {

class DeviceTalker : public Talker {
public:
    int talkPressDown() override { return 0; }
    int talkPopUp() override { return 0; }
    int getStream(int timeLimitMs) override;
    int closeStream(int timeLimitMs) override;
    int sendData(const unsigned char*, int, int) override { return 0; }
};

} // namespace Player
} // namespace Orvik
