// The live player of RTSP cameras (type 1 without the playback flag). Its
// client's frames go into the port; the client's codes become play results
// (source 0), so the player reports its own play result.
//
// Threads: operations on task threads, frames and codes on reactor threads;
// reports under the listener lock, input under the port lock.
#pragma once

#include <memory>

#include "player/player/RTSPClient.h"
#include "player/player/StreamPlayer.h"

class CCamera;

namespace Orvik {
namespace Player {

class RTSPRTPlayer : public StreamPlayer, public RtspClientListener {
public:
    RTSPRTPlayer();
    // The client goes first, then the port: their callbacks reach this player.
    ~RTSPRTPlayer() override;

    int getPlayType() override;
    bool isAsyncResult() override;
    int pauseStream() override;
    int resumeStream() override;
    // 1 once started; 0 with code 1 reported when the stream cannot start.
    int getStream() override;
    int closeStream() override;

    int inputData(const unsigned char* data, unsigned int length) override;
    void onMessage(int code) override;

private:
    std::unique_ptr<RTSPClient> m_client;
};

// Opens the camera's stream on the client from the start time; false when
// it cannot start (no client code follows then).
bool openRtspStream(CCamera* camera, RTSPClient& client, float startTime);

} // namespace Player
} // namespace Orvik
