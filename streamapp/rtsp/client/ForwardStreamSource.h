// The part the client session's live stream sources share: a source with no
// media of its own that hands on the frames the session gives it while the
// media session has it started, and answers with the description it holds.
#pragma once

#include <cstdint>

#include "base/Infra3/SimpleMutex.h"
#include "streamsvr/media/data/LiveStreamSource.h"

namespace Orvik {
namespace StreamApp {

// putFrame from the thread that sends the session's media, the
// ILiveStreamSource operations from the media session's reactor threads.
// m_lock guards every field; the frame proc runs under it, so that a stop
// waits until a frame in progress has been handed over.
class CForwardStreamSource : public StreamSvr::ILiveStreamSource {
public:
    // Calls proc at once with event 0 and the description.
    int init(const EventProc& proc) override;
    int start(const FrameProc& proc) override;
    int stop() override;
    int32_t getStreamValue() override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    int release() override;

    // 0 when the frame was handed on; dropped (-1) unless started.
    int putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    // Values 0 to 10.
    int setStreamValue(int32_t value);

protected:
    // module: the log's source name; what: the source in the log text.
    CForwardStreamSource(const char* module, const char* what);

    const char* const m_module;
    const char* const m_what;
    EventProc m_eventProc;
    FrameProc m_frameProc;
    int32_t m_streamValue = 0;
    bool m_started = false;
    StreamSvr::SdpInfo m_sdpInfo;
    Infra::CSimpleMutex m_lock;
};

} // namespace StreamApp
} // namespace Orvik
