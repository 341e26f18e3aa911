// The raw recorder: the received bytes, unchanged, into a file. No lock of
// its own: its owner serialises the calls.
#pragma once

#include <cstdio>

#include "player/recorder/IRecorder.h"

namespace Orvik {
namespace Player {

class FileRecorder : public IRecorder {
public:
    FileRecorder() = default;
    ~FileRecorder() override;
    FileRecorder(const FileRecorder&) = delete;
    FileRecorder& operator=(const FileRecorder&) = delete;

    // Truncates the file.
    bool startRecord(const char* path) override;
    // The key is not used.
    bool setEncryptKey(const unsigned char* key, unsigned int length) override;
    // False without an open file or when the bytes were not all written.
    bool recordData(const unsigned char* data, unsigned int length, int& error) override;
    // Flushes and closes; false when no file is open.
    bool stopRecord() override;

private:
    FILE* m_file = nullptr;
};

} // namespace Player
} // namespace Orvik
