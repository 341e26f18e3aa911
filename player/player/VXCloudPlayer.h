// The player of cloud recordings (camera type 7): an HLS download pushed
// into the play port, paced by the decoder's watermarks. Encrypted
// recordings get a key derived from the camera's key text; a key that does
// not fit is reported once per stream as result 11.
//
// Threads: operations on task threads, watermark requests on the port's
// decode thread, HLS callbacks on the client's worker thread. The HLS
// callbacks find their stream in the process-wide handle map under its
// lock and feed or report while holding it, so a stream marked dead under
// the same lock receives nothing afterwards.
#pragma once

#include <atomic>
#include <string>

#include "player/player/HLSClient.h"
#include "player/player/StreamPlaybackPlayer.h"

class CCloudCamera;

namespace Orvik {
namespace Player {

// The 16-character decrypt key of a cloud key text.
std::string cloudDecryptKey(const std::string& keyText);

// The client parameters of a cloud camera's recording from its begin time;
// the strings stay the camera's.
HLSClientParam cloudHlsParam(const CCloudCamera& camera, int key, int timeout, HLSDataCallback onData,
                             HLSMessageCallback onMessage, void* user);

// The log callback of the HLS clients: "[Cloud_Log] ..." under the tag "HLS".
void android_log_print(const char* text);

class CVXCloudPlayer : public StreamPlaybackPlayer {
public:
    CVXCloudPlayer() = default;
    // Marks the stream dead and stops its client, then leaves the port.
    ~CVXCloudPlayer() override;

    int getPlayType() override;
    bool isAsyncResult() override;
    int getStream() override;
    int closeStream() override;
    int pauseStream() override;
    int resumeStream() override;
    int seekByTime(int time) override;
    int startRecord(const char* path, int recorderType) override;

    // 1 started; 0 when it cannot start (reported as 0 with source 0 for an asynchronous play).
    int startDownByTime();
    int startRecordToPath(const char* path, int recorderType);

private:
    static void streamData(const unsigned char* data, unsigned int length, int id, void* player);
    static void messageProc(int code, int id, void* player);
    static void onCheckDigitalSign(long port, long reserved, long result, void* player);
    void onMessage(int code, HLSClientHandle client);
    // Marks this player's entry dead (the client's message 5 erases it).
    void markDead();

    std::atomic<bool> m_signCheckReported{false};
    std::atomic<HLSClientHandle> m_hlsClient{nullptr};
    std::atomic<bool> m_pausedByUser{false};
    // The handle-map key of the current client, unique in the process.
    std::atomic<int> m_handleKey{0};
};

} // namespace Player
} // namespace Orvik
