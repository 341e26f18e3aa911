// The playback player of RTSP cameras (type 1 with the playback flag): a
// device's recording, sent faster than real time and paced by the decoder's
// watermarks. The device's answers to the watermark's own PAUSE and PLAY
// are not reported; a pause or resume the device is already in is only
// reported, not sent.
//
// Threads: operations on task threads, watermark requests on the port's
// decode thread, frames and codes on reactor threads. The request marks are
// atomics; reports go under the listener lock.
#pragma once

#include <atomic>
#include <memory>

#include "player/player/RTSPClient.h"
#include "player/player/StreamPlaybackPlayer.h"

namespace Orvik {
namespace Player {

class RTSPPBPlayer : public StreamPlaybackPlayer, public RtspClientListener {
public:
    RTSPPBPlayer();
    // The client goes first, then the port: their callbacks reach this player.
    ~RTSPPBPlayer() override;

    int getPlayType() override;
    bool isAsyncResult() override;
    int pauseStream() override;
    int resumeStream() override;
    // 1 once started; 0 with code 1 reported when the stream cannot start.
    int getStream() override;
    int closeStream() override;
    int seekByTime(int time) override;

    int inputData(const unsigned char* data, unsigned int length) override;
    void onMessage(int code) override;

private:
    std::unique_ptr<RTSPClient> m_client;
    // Whether the last request sent was a PAUSE or a resuming PLAY.
    std::atomic<bool> m_streamPaused{false};
    std::atomic<bool> m_streamResumed{false};
};

} // namespace Player
} // namespace Orvik
