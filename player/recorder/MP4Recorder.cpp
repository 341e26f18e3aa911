/*
 * Feeds received blocks to an MP4 converter component and keeps a process-wide list of the
 * recorders in progress. startRecord opens a converter and lists the recorder, recordData passes
 * blocks on only while it is listed, and stopRecord closes the converter and unlists it. The
 * list's mutex is held through each conversion, so one slow block holds up the other MP4
 * recorders.
 */
#include "player/recorder/MP4Recorder.h"

#include <algorithm>
#include <list>
#include <vector>

#include "base/Infra3/Error.h"
#include "base/Infra3/SimpleMutex.h"
#include "player/PlayerLog.h"

namespace Orvik {
namespace Player {

using Infra::CGuard;
using StreamConvertor::IStreamToFile;

namespace {

const char* const logTag = "MP4Recorder";

struct Registry {
    Infra::CSimpleMutex mutex;
    std::list<MP4Recorder*> recorders;

    // Call with the mutex held; only addresses are compared.
    bool contains(MP4Recorder* recorder) const
    {
        return std::find(recorders.begin(), recorders.end(), recorder) != recorders.end();
    }
};

Registry& registry()
{
    // Not deleted at exit, so recorders destroyed that late can still lock it.
    static Registry* instance = new Registry();
    return *instance;
}

} // namespace

MP4Recorder::MP4Recorder()
{
    registry();
    StreamConvertor::initStreamConvertor();
}

MP4Recorder::~MP4Recorder() { stopRecord(); }

bool MP4Recorder::startRecord(const char* path)
{
    PLAYER_LOG(logTag, "Start\n");
    m_convertor = Component::createComponentObject<IStreamToFile>(Component::localClassId,
                                                                  Component::emptyServerInfo, "UNKNOWN", "MP4");
    if (m_convertor.get() == nullptr) {
        PLAYER_LOG(logTag, "CreateComponentObject Failed!\n\n");
        return false;
    }
    if (path == nullptr || !m_convertor->open(path)) {
        PLAYER_LOG(logTag, "Open File Failed!\n\n");
        return false;
    }
    {
        // Listed only after open succeeded; a new recorder whose start failed answers false to
        // recordData and stopRecord.
        CGuard guard(registry().mutex);
        if (!registry().contains(this)) {
            registry().recorders.push_back(this);
        }
    }
    PLAYER_LOG(logTag, "Start End\n");
    return true;
}

bool MP4Recorder::setEncryptKey(const unsigned char* key, unsigned int length)
{
    // The key is not kept here, so it has to be set again after each start.
    if (key == nullptr || length == 0 || m_convertor.get() == nullptr) {
        return false;
    }
    return m_convertor->setParam("encryptkey_aes", key, length);
}

bool MP4Recorder::recordData(const unsigned char* data, unsigned int length, int& error)
{
    error = 0;
    CGuard guard(registry().mutex);
    // The list is asked first: a restart after a stop replaces m_convertor without the mutex, and
    // an unlisted recorder must not look at it.
    if (!registry().contains(this) || m_convertor.get() == nullptr) {
        return false;
    }
    if (data == nullptr || length == 0) {
        PLAYER_LOG(logTag, "input parameter is invalid.\r\n\n");
        return true;
    }
    // The converter keeps no pointer into the caller's block.
    const std::vector<unsigned char> copy(data, data + length);
    if (!m_convertor->inputData(copy.data(), length)) {
        error = Infra::getLastError();
    }
    // A block the converter could not write leaves a file that no longer
    // grows, and pictures of a codec the file cannot hold leave it without
    // a track: the recording ends there, as a failure.
    return error != StreamConvertor::streamConvertErrorWrite && error != StreamConvertor::streamConvertErrorCodec;
}

bool MP4Recorder::stopRecord()
{
    CGuard guard(registry().mutex);
    if (!registry().contains(this) || m_convertor.get() == nullptr) {
        return false;
    }
    // Under the mutex, a block in progress on another thread has finished before this close.
    m_convertor->close();
    m_convertor = Component::TComPtr<IStreamToFile>();
    registry().recorders.remove(this);
    return true;
}

int MP4Recorder::recordingCount()
{
    CGuard guard(registry().mutex);
    return static_cast<int>(registry().recorders.size());
}

} // namespace Player
} // namespace Orvik
