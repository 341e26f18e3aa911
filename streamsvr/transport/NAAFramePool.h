// The frame wrappers a transport channel hands to its send strategy, kept
// for reuse: a wrapper is free again once the adaptive sender has let it go
// and only the pool holds it. A frame then costs the channel no allocation
// and no free on the sender's thread (RtspServerBench, TCP 256: four
// allocations per frame and session gone, and with them the frees of one
// thread's blocks on another).
#pragma once

#include <cstddef>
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
    // Where the search for a free wrapper starts: they come free in the
    // order they were handed out.
    size_t m_next = 0;
};

} // namespace StreamSvr
} // namespace Orvik
