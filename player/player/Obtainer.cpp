/*
 * Carries downloaded blocks into a recorder and tells the listener about progress and results.
 * openRecordFile makes the recorder, inputData writes each block to it, and stopDownload finishes
 * the file, though the recorder object lives on until the next successful open or the destructor.
 * startDownload and abort do nothing here and are meant for a subclass with a real transfer.
 */
#include "player/player/Obtainer.h"

#include "player/PlayerLog.h"
#include "player/recorder/RecorderFactory.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

Obtainer::~Obtainer()
{
    delete m_camera;
    delete m_recorder;
}

void Obtainer::setCamera(CCamera* camera) { m_camera = camera; }

CCamera* Obtainer::getCamera() { return m_camera; }

void Obtainer::setListener(IVideoAdapter* listener) { m_listener = listener; }

IVideoAdapter* Obtainer::getListener() { return m_listener; }

bool Obtainer::startDownload() { return true; }

bool Obtainer::openRecordFile(const char* path, int recorderType)
{
    m_keyMismatchReported = 0;
    IRecorder* recorder = RecorderFactory::createRecorder(recorderType);
    // The old recorder is replaced only once the new one has opened its file, so a failed call
    // leaves it in place.
    if (recorder == nullptr || path == nullptr || !recorder->startRecord(path)) {
        delete recorder;
        return false;
    }
    delete m_recorder;
    m_recorder = recorder;
    m_recordOpened = 1;
    m_targetPath = std::string(path).substr(0, 255);
    return true;
}

bool Obtainer::stopDownload()
{
    if (m_recorder == nullptr) {
        return false;
    }
    PLAYER_LOG("PlayerManager", "start stop download!\n");
    return m_recorder->stopRecord();
}

bool Obtainer::inputData(const unsigned char* data, unsigned int length)
{
    if (m_recorder == nullptr) {
        // Without a recorder the block still counts as accepted, so the caller goes on reporting
        // progress.
        return true;
    }
    int error = 0;
    m_recorder->recordData(data, length, error);
    // Error 14 is reported once per opened file; openRecordFile clears the flag.
    if (error == 14 && m_listener != nullptr && m_keyMismatchReported == 0) {
        m_keyMismatchReported = 1;
        reportResult(m_index, 11, 5);
        return false;
    }
    return true;
}

void Obtainer::setIndex(int index) { m_index = index; }

int Obtainer::getIndex() { return m_index; }

void Obtainer::abort() {}

void Obtainer::notifyReceiveData(int index, int length)
{
    if (m_listener != nullptr) {
        m_listener->onReceiveData(index, length);
    }
}

void Obtainer::reportResult(int index, int code, int source)
{
    if (m_listener != nullptr) {
        m_listener->onPlayerResult(index, code, source, m_camera != nullptr ? m_camera->getType() : 0);
    }
}

} // namespace Player
} // namespace Orvik
