// A download of a cloud recording into a local file, without playing it.
// Slot order fixed.
#pragma once

class CCamera;
class IVideoAdapter;

namespace Orvik {
namespace Player {

class IObtainer {
public:
    virtual ~IObtainer() = default;
    // Takes ownership.
    virtual void setCamera(CCamera* camera) = 0;
    virtual CCamera* getCamera() = 0;
    virtual void setListener(IVideoAdapter* listener) = 0;
    virtual IVideoAdapter* getListener() = 0;
    virtual bool startDownload() = 0;
    virtual bool openRecordFile(const char* path, int recorderType) = 0;
    virtual bool stopDownload() = 0;
    virtual bool inputData(const unsigned char* data, unsigned int length) = 0;
    virtual void setIndex(int index) = 0;
    virtual int getIndex() = 0;
    virtual void abort() = 0;
};

} // namespace Player
} // namespace Orvik
