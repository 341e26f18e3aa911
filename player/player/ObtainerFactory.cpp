/*
 * Chooses the obtainer class by camera type and hands it back with listener, index and camera
 * already set, ready for openRecordFile and startDownload.
 */
#include "player/player/ObtainerFactory.h"

#include <cstdint>
#include <new>

#include "player/PlayerLog.h"
#include "player/player/HlsObtainer.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {

IObtainer* ObtainerFactory::createObtainer(CCamera* camera, IVideoAdapter* listener, int index)
{
    PLAYER_LOG("ObtainerFactory", "createObtainer33333333, Obtainer=%d\n",
               static_cast<int>(reinterpret_cast<intptr_t>(camera)));
    IObtainer* obtainer = nullptr;
    if (camera != nullptr && camera->getType() == CCamera::TYPE_CLOUD) {
        // A failed allocation gives null and takes the same exit as an unsupported type, before
        // setCamera, so the caller still owns the camera.
        obtainer = new (std::nothrow) CHlsObtainer();
        PLAYER_LOG("ObtainerFactory", "create CCamera::CHlsObtainer\n");
    }
    if (obtainer == nullptr) {
        PLAYER_LOG("ObtainerFactory", "invalid obtainer\n");
        return nullptr;
    }
    obtainer->setListener(listener);
    obtainer->setIndex(index);
    obtainer->setCamera(camera);
    return obtainer;
}

} // namespace Player
} // namespace Orvik
