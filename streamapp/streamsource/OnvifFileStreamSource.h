// The playback source of a recording named by a recording token: the host's
// token procedure turns the token into file-stream options; the recording
// is then read at its own pace until the description (tracks marked with
// "x-onvif-track", no "range") is built and played on demand, without
// assist data.
#pragma once

#include <cstdint>

#include "streamapp/streamsource/VodFileStreamSource.h"

namespace Orvik {
namespace StreamApp {

class COnvifFileStreamSource : public CVodFileStreamSource {
public:
    // Null for anything but a playback content with "token=".
    static COnvifFileStreamSource* create(const char* content);

    int init(const EventProc& proc) override;
    int start(const FrameProc& proc) override;
    int stop() override;
    int destroy() override;
    int limitByTime(const Infra::CTime& begin, const Infra::CTime& end) override;

protected:
    COnvifFileStreamSource(const std::string& content, const RtspVodInfo& vodInfo);
    ~COnvifFileStreamSource() override;
    void handle_frame(const Stream::CMediaFrame& packet) override;

private:
    int readiness(const StreamSvr::CMediaFrame& frame);
    bool sdpStep(const StreamSvr::CMediaFrame& frame, Outbox& out);

    // Under m_lock: gives a frame the host left without a time the
    // calendar time of its recording, to the millisecond (the private
    // header holds whole seconds and a running millisecond count).
    void stampRecordedTime(int index, StreamSvr::CMediaFrame& frame);

    struct RecordedClock {
        bool anchored = false;
        int64_t anchorSeconds = 0;
        int64_t elapsedMs = 0;
        uint16_t lastMs = 0;
    };

    int m_maxFrames = 100;
    RecordedClock m_clocks[8];
};

} // namespace StreamApp
} // namespace Orvik
