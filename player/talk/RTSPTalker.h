// The talker over an RTSP talk session (the ONVIF audio back channel).
//
// Threads: as Talker; onState and the data callback run on the stream
// client's reactor threads. The client and the sending flag are atomics:
// the capture thread reads them while a reactor thread or the owner
// changes them.
#pragma once

#include <atomic>

#include "player/talk/Talker.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"

namespace Orvik {
namespace Player {

class RTSPTalker : public Talker {
public:
    // Starts the network reactor and the stream components once per process.
    RTSPTalker();
    ~RTSPTalker() override;
    RTSPTalker(const RTSPTalker&) = delete;
    RTSPTalker& operator=(const RTSPTalker&) = delete;

    int talkPressDown() override;
    int talkPopUp() override;
    int getStream(int timeLimitMs) override;
    int closeStream(int timeLimitMs) override;
    // 0 without a session or before its PLAY was answered.
    int sendData(const unsigned char* bytes, int reserved, int length) override;

    static void onState(int32_t code, void* user);

private:
    static int onData(const char* bytes, int32_t length, void* user);
    void setupAudioAndPlay();
    int sendControl(uint32_t type, const char* name);
    void destroyClient();

    std::atomic<StreamClientHandle*> m_client{nullptr};
    std::atomic<bool> m_sending{false};
};

} // namespace Player
} // namespace Orvik
