/*
 * Picks the concrete player class from the type held in a camera record and returns the player
 * already set up. createPlayer handles a null camera, makePlayer makes the choice and the
 * allocation, and the settings follow once a player exists. Nothing is kept between calls.
 */
#include "player/player/PlayerFactory.h"

#include <new>

#include "player/PlayerLog.h"
#include "player/player/DirectPBPlayer.h"
#include "player/player/DirectRTPlayer.h"
#include "player/player/FilePlayer.h"
#include "player/player/RTSPPBPlayer.h"
#include "player/player/RTSPRTPlayer.h"
#include "player/player/VXCloudPlayer.h"
#include "player/player/ZSPPBPlayer.h"
#include "player/player/ZSPRTPlayer.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "PlayerFactory";

// Null comes back when the type has no case here, when the allocation fails, or when the RTSP type
// arrives without an RTSP record; createPlayer treats them alike. The camera must not be null.
IPlayer* makePlayer(CCamera* camera)
{
    switch (camera->getType()) {
    case CCamera::TYPE_FILE:
        return new (std::nothrow) FilePlayer();
    case CCamera::TYPE_RTSP_RT: {
        PLAYER_LOG(logTag, "create CCamera::TYPE_RTSP_RT\n");
        // One type covers live and recorded RTSP, so the record has to tell them apart: bPlayback
        // true gives RTSPPBPlayer, false gives RTSPRTPlayer.
        auto* rtsp = dynamic_cast<CRTSPCamera*>(camera);
        if (rtsp == nullptr) {
            return nullptr;
        }
        if (rtsp->bPlayback) {
            return new (std::nothrow) RTSPPBPlayer();
        }
        return new (std::nothrow) RTSPRTPlayer();
    }
    case CCamera::TYPE_DIRECT_RT:
        PLAYER_LOG(logTag, "create CCamera::TYPE_DIRECT_RT\n");
        return new (std::nothrow) DirectRTPlayer();
    case CCamera::TYPE_DIRECT_PB:
        PLAYER_LOG(logTag, "create CCamera::TYPE_DIRECT_PB\n");
        return new (std::nothrow) CDirectPBPlayer();
    case CCamera::TYPE_ZSP_RT:
        PLAYER_LOG(logTag, "create CCamera::TYPE_ZSP_RT\n");
        return new (std::nothrow) ZSPRTPlayer();
    case CCamera::TYPE_ZSP_PB:
        PLAYER_LOG(logTag, "create CCamera::TYPE_ZSP_PB\n");
        return new (std::nothrow) ZSPPBPlayer();
    case CCamera::TYPE_CLOUD:
        PLAYER_LOG(logTag, "create CCamera::CVXCloudPlayer\n");
        return new (std::nothrow) CVXCloudPlayer();
    default:
        // 2 names no player.
        return nullptr;
    }
}

} // namespace

IPlayer* PlayerFactory::createPlayer(CCamera* camera, IVideoAdapter* listener, int networkWaitMs, int index)
{
    IPlayer* player = camera != nullptr ? makePlayer(camera) : nullptr;
    if (player == nullptr) {
        PLAYER_LOG(logTag, "invalid player\n");
        return nullptr;
    }
    player->setListener(listener);
    player->setIndex(index);
    player->setNetworkWaitTime(networkWaitMs);
    // Handed over past the last null return, so a failed call leaves the camera untouched.
    player->setCamera(camera);
    return player;
}

} // namespace Player
} // namespace Orvik
