// The MP4 recorder: hands the received stream to a "StreamToFile"
// converter. Any thread; the process-wide registry mutex serialises start's
// registration, recordData and stopRecord of all MP4 recorders, so no block
// is cut by a stop and none reaches a converter after its stop.
#pragma once

#include "base/Component/ComPtr.h"
#include "player/recorder/IRecorder.h"
#include "streamconvertor/StreamToFile.h"

namespace Orvik {
namespace Player {

class MP4Recorder : public IRecorder {
public:
    MP4Recorder();
    ~MP4Recorder() override;
    MP4Recorder(const MP4Recorder&) = delete;
    MP4Recorder& operator=(const MP4Recorder&) = delete;

    bool startRecord(const char* path) override;
    // False before a converter exists; the key is never logged.
    bool setEncryptKey(const unsigned char* key, unsigned int length) override;
    // False when not recording, and when the converter could not write the
    // block (error then holds its code); other refusals answer true with the
    // converter's code in error.
    bool recordData(const unsigned char* data, unsigned int length, int& error) override;
    bool stopRecord() override;

    // The recorders between a successful start and their stop.
    static int recordingCount();

private:
    Component::TComPtr<StreamConvertor::IStreamToFile> m_convertor;
};

} // namespace Player
} // namespace Orvik
