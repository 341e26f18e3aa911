// The adaptive sender's pool of channel-handler threads: its configuration,
// the threads, the distribution of channels over them and the global part of
// the "naastat" output.
#pragma once

#include <cstdint>

#include "base/Memory/SharedPtr.h"
#include "naa/ChannelHandler.h"

namespace Orvik {
namespace NetAutoAdaptor {

struct AssistanceConfig {
    int32_t ConfigThreadNum = 0;
    int32_t priority = 64;
    int32_t policy = 0;
    // Milliseconds of one handler pass.
    int32_t ThreadSlot = 10;
};

// Static functions over the one pool of the process; any thread. The pool's
// mutex guards its handler list and is taken before a handler's own.
class CAssistance {
public:
    // Unless forced the slot is clamped to 1..40 ms.
    static int setSlot(int milliseconds, bool force = false);
    // Applies to the handlers of a later init.
    static int setThread(int priority, int policy);
    static int getConfig(AssistanceConfig& config);
    // threadNum > 0 threads, 0 one per processor, < 0 -threadNum per processor.
    static int init(int threadNum);
    static int uninit();
    // The handler at channelId modulo the pool serves the channel: 0, or -1
    // for a negative id or, after a log line, when its thread cannot start.
    // Before init it is a broken invariant.
    static int addChannel(int channelId, const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                          const ChannelDumpProc& dumpProc);
    // -1 before init.
    static int channelCount();
    static int dump();
};

} // namespace NetAutoAdaptor
} // namespace Orvik
