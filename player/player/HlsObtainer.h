// The download of a cloud recording over the HLS client into a recorder.
//
// Threads: the manager's task threads call the operations; the HLS
// callbacks run on the client's worker thread and feed and report under the
// obtainer handle-map lock, so an obtainer marked dead by abort under the
// same lock receives nothing afterwards.
#pragma once

#include <atomic>

#include "player/player/HLSClient.h"
#include "player/player/Obtainer.h"

namespace Orvik {
namespace Player {

class CHlsObtainer : public Obtainer {
public:
    CHlsObtainer() = default;
    // Stops the client; its message 5 destroys it on its worker.
    ~CHlsObtainer() override;

    // startDownByTime; its failures show only in the log.
    bool startDownload() override;
    // Marks the entry dead: later data is dropped.
    void abort() override;

    // 1 started, -1 not.
    int startDownByTime();

private:
    static void hlsStreamData(const unsigned char* data, unsigned int length, int id, void* obtainer);
    static void hlsMessageProc(int code, int id, void* obtainer);
    void onMessage(int code, HLSClientHandle client);

    HLSClientHandle m_hlsClient = nullptr;
    // The handle-map key of the client, unique in the process.
    int m_handleKey = 0;
};

} // namespace Player
} // namespace Orvik
