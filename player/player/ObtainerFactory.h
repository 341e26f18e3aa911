// Makes the download obtainer of a camera record by its type. Any thread.
#pragma once

#include "player/player/IObtainer.h"

namespace Orvik {
namespace Player {

class ObtainerFactory {
public:
    // A new obtainer that owns the camera, or null (the camera stays with
    // the caller). Only cloud recordings (7) are downloaded.
    static IObtainer* createObtainer(CCamera* camera, IVideoAdapter* listener, int index);
};

} // namespace Player
} // namespace Orvik
