// The frame wrappers a transport channel hands to its send strategy, kept
// for reuse: a wrapper is free again once the adaptive sender has let it go
// and only the pool holds it. A frame then costs the channel no allocation
// and no free on the handler's thread (three of each per frame and session
// before: the wrapper, its frame record and its count; with the frame
// list's reused nodes the send road of TransportStrategyBench at 16 readers
// takes 2,260 instructions a frame where it took 3,870).
#pragma once

#include <vector>

#include "base/Memory/SharedPtr.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamSvr {

// One thread at a time (the channel's sending thread, under its send lock);
// the sender drops its holds on any thread.
class CNAAFramePool {
public:
    // At most this many wrappers are kept; more frames on their way at
    // once get wrappers of their own.
    enum { capacity = 32 };

    CNAAFramePool() = default;
    CNAAFramePool(const CNAAFramePool&) = delete;
    CNAAFramePool& operator=(const CNAAFramePool&) = delete;

    // The frame in a wrapper that only the caller holds, its channel
    // channel (the wrapper's own, not the shared frame's).
    CTransportStrategy::FramePtr wrap(const CMediaFrame& frame, int channel);

private:
    std::vector<Memory::TSharedPtr<CNAAMediaFrameImpl>> m_wrappers;
};

} // namespace StreamSvr
} // namespace Orvik
