// The base of the download obtainers: the camera, the listener and the
// recorder the downloaded bytes go into. Progress and results go to the
// listener with source 5 (download).
//
// Threads: the manager's task threads call the operations; inputData runs
// on the download's worker thread under its owner's handle-map lock.
#pragma once

#include <string>

#include "player/player/IObtainer.h"
#include "player/recorder/IRecorder.h"

namespace Orvik {
namespace Player {

class Obtainer : public IObtainer {
public:
    Obtainer() = default;
    // Deletes camera and recorder.
    ~Obtainer() override;
    Obtainer(const Obtainer&) = delete;
    Obtainer& operator=(const Obtainer&) = delete;

    void setCamera(CCamera* camera) override;
    CCamera* getCamera() override;
    void setListener(IVideoAdapter* listener) override;
    IVideoAdapter* getListener() override;
    bool startDownload() override;
    bool openRecordFile(const char* path, int recorderType) override;
    bool stopDownload() override;
    // False once, for the first block whose decrypt key does not fit (result 11 reported).
    bool inputData(const unsigned char* data, unsigned int length) override;
    void setIndex(int index) override;
    int getIndex() override;
    void abort() override;

    void notifyReceiveData(int index, int length);
    void reportResult(int index, int code, int source);

protected:
    int32_t m_index = -1;
    std::string m_targetPath;
    CCamera* m_camera = nullptr;
    IRecorder* m_recorder = nullptr;
    uint8_t m_recordOpened = 0;
    IVideoAdapter* m_listener = nullptr;
    uint8_t m_keyMismatchReported = 0;
};

} // namespace Player
} // namespace Orvik
