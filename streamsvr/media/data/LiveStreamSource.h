// A live stream source: what a media session sends from when the stream is
// made outside the session. The source gives its session description through
// the event procedure and its frames through the frame procedure.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

// Results 0 success, -1 failure. The subclasses say which threads call them.
class ILiveStreamSource {
public:
    // (event, description); event 0 carries the source's description.
    typedef Infra::TFunction2<void, int, SdpInfo*> EventProc;
    // (media index, frame).
    typedef Infra::TFunction2<void, int, CMediaFrame&> FrameProc;

    virtual ~ILiveStreamSource() = default;
    virtual int init(const EventProc& proc) = 0;
    virtual int start(const FrameProc& proc) = 0;
    virtual int stop() = 0;
    // Asks for a key frame.
    virtual int setIFrame() { return -1; }
    virtual int32_t getStreamValue() = 0;
    // The SSRC the source chose for a media; 0 when it leaves the choice to the session.
    virtual int getSsrc(int mediaIndex, uint32_t* ssrc)
    {
        (void)mediaIndex;
        if (ssrc != nullptr) {
            *ssrc = 0;
        }
        return 0;
    }
    // The SSRCs of the source's media by media index: up to count values
    // into ssrcs, count set to how many; none (0) leaves the choice to the session.
    virtual int getSsrcList(uint32_t* ssrcs, int& count)
    {
        (void)ssrcs;
        count = 0;
        return 0;
    }
    // The packet type of the frames the source gives: 0 private frames.
    virtual int getPacketType() { return 0; }
    // Shown each frame while the description is being built: 1 when it has
    // just become complete, 0 not yet, -1 when it cannot be built. The
    // encrypted sources add their keys to the description here.
    virtual int initSdp(const CMediaFrame& frame)
    {
        (void)frame;
        return 0;
    }
    virtual int enableOneMedia(int mediaIndex) = 0;
    virtual int disableOneMedia(int mediaIndex) = 0;
    // Stops for good: the caller uses the source no more.
    virtual int release() = 0;
};

} // namespace StreamSvr
} // namespace Orvik
