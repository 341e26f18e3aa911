/*
 * Writes received blocks to a stdio file as they come; the open handle doubles as the recording
 * state, so recordData and stopRecord answer false while it is null.
 */
#include "player/recorder/FileRecorder.h"

namespace Orvik {
namespace Player {

FileRecorder::~FileRecorder() { stopRecord(); }

bool FileRecorder::startRecord(const char* path)
{
    // Comes before the path check, so even a null path ends the recording in progress.
    stopRecord();
    if (path == nullptr) {
        return false;
    }
    m_file = fopen(path, "wb");
    return m_file != nullptr;
}

bool FileRecorder::setEncryptKey(const unsigned char*, unsigned int) { return true; }

bool FileRecorder::recordData(const unsigned char* data, unsigned int length, int& error)
{
    error = 0;
    if (m_file == nullptr) {
        return false;
    }
    // Tested before data, so a null pointer with length 0 succeeds.
    if (length == 0) {
        return true;
    }
    return data != nullptr && fwrite(data, 1, length, m_file) == length;
}

bool FileRecorder::stopRecord()
{
    if (m_file == nullptr) {
        return false;
    }
    fflush(m_file);
    fclose(m_file);
    m_file = nullptr;
    return true;
}

} // namespace Player
} // namespace Orvik
