// The media session's side of a live stream source in the tests: its event
// and frame procedures, recording what the source gives them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "streamsvr/media/data/LiveStreamSource.h"

namespace Orvik {
namespace StreamApp {
namespace SourceTest {

// The procedures run under the source's lock; read the records after a
// source operation has returned, or frames at any time.
class CSourceProcs {
public:
    StreamSvr::ILiveStreamSource::EventProc eventProc()
    {
        return StreamSvr::ILiveStreamSource::EventProc(&CSourceProcs::onEvent, this);
    }
    StreamSvr::ILiveStreamSource::FrameProc frameProc()
    {
        return StreamSvr::ILiveStreamSource::FrameProc(&CSourceProcs::onFrame, this);
    }

    struct Event {
        int event;
        int32_t mediaSelection;
        std::string text;
    };
    std::vector<Event> events;
    std::vector<int> mediaIndexes;
    std::atomic<int> frames { 0 };

private:
    void onEvent(int event, StreamSvr::SdpInfo* info) { events.push_back({ event, info->mediaSelection, info->sdp }); }
    void onFrame(int mediaIndex, StreamSvr::CMediaFrame&)
    {
        mediaIndexes.push_back(mediaIndex);
        ++frames;
    }
};

} // namespace SourceTest
} // namespace StreamApp
} // namespace Orvik
