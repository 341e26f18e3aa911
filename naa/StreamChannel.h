// The sending end of one adaptive stream: takes frames out of the stream's
// policy and hands their bytes to the consume procedure, all pending bytes at
// once, a bandwidth quota per period, or one slice of a frame per tick.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "naa/NAAPolicy.h"

namespace Orvik {
namespace NetAutoAdaptor {

struct ChannelInfo {
    enum { HdlNone = 0, HdlUniform = 0x1, HdlConstrain = 0x2 };
    enum { SrcModeRT = 0, SrcModeFL = 1, SrcModeNT = 2 };
    enum { SendModeNormal = 0, SendModeFast = 0x1, SendModeSync = 0x2 };
    int32_t hdlPolicy = HdlNone;
    int32_t srcMode = SrcModeRT;
    // kbit/s for constrained sending.
    int32_t bandwidth = 0;
    int32_t keyLevel = 0;
    int32_t sendMode = SendModeNormal;
    int32_t reserved[11] = {};
};

static_assert(sizeof(ChannelInfo) == 64, "ChannelInfo is a 64-byte record");

// config runs during set-up; start, pause and close on the owner's thread;
// the tick on a channel-handler thread; the synchronous send on the pushing
// thread. The channel's mutex serialises all but config and the dump, and is
// taken before the policy's: once close has returned, no thread is in the
// consume procedure and none will enter it.
class CPassWake;
struct CPassReady;

class CStreamChannel {
public:
    typedef INAAPolicy::FramePtr FramePtr;
    // (frame, bytes wanted from its first unsent byte, last slice, stream):
    // the bytes taken, 0 for none now, -1 for a send error.
    typedef Infra::TFunction4<int, FramePtr&, int, bool, const UserInfo&> ConsumeProc;

    static Memory::TSharedPtr<CStreamChannel> create(const Memory::TSharedPtr<INAAPolicy>& policy);
    ~CStreamChannel();
    CStreamChannel(const CStreamChannel&) = delete;
    CStreamChannel& operator=(const CStreamChannel&) = delete;

    // -1 for an empty procedure.
    int config(const ChannelInfo& info, const ConsumeProc& proc);
    // self is the shared pointer that owns this channel; the channel-handler
    // pool keeps it while it serves the channel. -1 when it cannot be served.
    int start(const Memory::TSharedPtr<CStreamChannel>& self);
    int pause();
    int close();
    // Without locks: true when a tick now would neither send nor report a
    // close (no frame queued, none in hand, not closed), so that the
    // handler may leave it out of its ready list after a pass. A frame
    // pushed meanwhile puts it back.
    bool idle() const;
    // The channel-handler pool, as it takes the channel on: the handler that
    // may sleep while the channel is idle, for its pushes and its close to
    // wake, and the handler's item for the channel (null with an empty wake:
    // served no more). The channel's place in the handler's ready list,
    // which a push or the first close fills.
    CPassReady& servedBy(const std::shared_ptr<CPassWake>& wake, void* item);

private:
    struct Internal;

    explicit CStreamChannel(const Memory::TSharedPtr<INAAPolicy>& policy);

    std::unique_ptr<Internal> m_internal;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
