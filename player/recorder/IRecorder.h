// A recorder writes the stream a player or a download receives into a local
// file. Slot order fixed.
#pragma once

namespace Orvik {
namespace Player {

class IRecorder {
public:
    virtual ~IRecorder() = default;
    virtual bool startRecord(const char* path) = 0;
    virtual bool setEncryptKey(const unsigned char* key, unsigned int length) = 0;
    // error is 0 unless the converter refused the block.
    virtual bool recordData(const unsigned char* data, unsigned int length, int& error) = 0;
    virtual bool stopRecord() = 0;
};

} // namespace Player
} // namespace Orvik
