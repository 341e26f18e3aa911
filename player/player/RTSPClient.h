// The adaptor between the RTSP players and the flat stream client API: it
// opens a stream, answers the client's "ready" by setting up every medium
// and playing, and hands frames and client message codes to its player.
//
// Threads: the player's operations run on task threads; the data and
// message callbacks on reactor threads. The handle is an atomic: a close
// takes it away first and StreamClient_Close waits for running callbacks
// before the handle is freed, so a callback never sees a freed handle.
#pragma once

#include <atomic>
#include <string>

#include "streamapp/rtsp/client/StreamClientWrapper.h"

namespace Orvik {
namespace Player {

// What an RTSP player takes from its client. Slot order fixed.
class RtspClientListener {
public:
    virtual ~RtspClientListener() = default;
    // A frame for the player's port (the stream player's input).
    virtual int inputData(const unsigned char* data, unsigned int length) = 0;
    // A client message code (1 failure, 3 credentials refused, 4 playing, ...).
    virtual void onMessage(int code) = 0;
};

// Starts the network reactor and registers the RTSP components, once per
// process, before the first RTSP player makes its client.
void startNetworkOnce(bool logIt);

class RTSPClient {
public:
    // Installs the RTSP library's log lines into the component log.
    RTSPClient(int mode, RtspClientListener* listener);
    // Closes a stream still open: its callbacks point into the player.
    ~RTSPClient();
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    // The start result (negative on failure, the handle then closed and
    // freed); 0 as well when no handle could be made: isOpen tells.
    int getStream(const std::string& url, bool isEncrypt, const std::string& psk, float startTime);
    bool isOpen() const { return m_handle.load() != nullptr; }
    void setupStream();
    void playStream();
    // 0 without a stream, else 1.
    int pauseStream();
    int resumeStream();
    // Seconds from the start of the recording.
    int seekStream(float time);
    // Always 1.
    int closeStream();

    static void state_procc(int32_t code, void* user);
    static int rtspLogCallBack(const char* text);

private:
    static int onData(const char* bytes, int32_t length, void* user);
    int play(float start);

    const int32_t m_mode;
    std::atomic<StreamClientHandle*> m_handle{nullptr};
    RtspClientListener* const m_listener;
    std::atomic<float> m_startTime{0.0f};
};

} // namespace Player
} // namespace Orvik
