// The channel-handler threads of the adaptive sender: each serves its share
// of the running stream channels once per thread slot, on a fixed time grid.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Memory/SharedPtr.h"

namespace Orvik {
namespace NetAutoAdaptor {

class CStreamChannel;

// A channel's tick: sends, and writes its state (0: closed) into the argument.
typedef Infra::TFunction1<int, int&> ChannelProc;
typedef Infra::TFunction0<void> ChannelDumpProc;

// An element that knows its position in its vector, so that it can be
// removed in constant time.
template <int N>
class CArrayItem {
public:
    virtual ~CArrayItem() = default;
    int32_t index = -1;
};

// The pass schedule of one handler: passes at baseTime + n × slot, the grid
// shifted by slot × index / count so that the handlers spread over a slot.
// Used by the handler's own thread only.
class CPassGrid {
public:
    CPassGrid(int32_t index, int32_t count) : m_index(index), m_count(count) {}

    void align(uint64_t nowUs, int32_t slotUs);
    void countPass() { ++m_passCount; }
    // Microseconds to sleep after the current pass; a grid missed or overrun
    // by more than 20 slots (or a changed slot) starts afresh at now.
    int64_t sleepAfterPass(uint64_t nowUs, int32_t slotUs);

    uint64_t baseTime() const { return m_baseTime; }
    int32_t passCount() const { return m_passCount; }

private:
    int32_t m_passCount = 0;
    uint64_t m_baseTime = 0;
    const int32_t m_index;
    const int32_t m_count;
};

// Its own thread runs the passes; the assistance adds channels, dumps them and
// sets the slot from its callers' threads. m_mutex guards m_items and the
// grid while the thread is not running; the slot is an atomic read each pass.
class CChannelHandler : public Infra::CThread {
public:
    struct StreamChannel : public CArrayItem<0> {
        Memory::TSharedPtr<CStreamChannel> channel;
        ChannelProc proc;
        ChannelDumpProc dumpProc;
    };

    CChannelHandler(int priority, int policy, int index, int count);
    ~CChannelHandler() override;

    // The first channel starts the thread: 0, or -1 after a log line when it
    // cannot start, and then the channel is not kept.
    int addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                   const ChannelDumpProc& dumpProc);
    void dumpChannels();
    int channelCount();
    void setSlotUs(int32_t slotUs) { m_slotUs = slotUs; }

    void threadProc() override;

private:
    // Swaps the last item into position i; the mutex is held.
    void removeItem(size_t i);

    std::atomic<int32_t> m_slotUs{10000};
    std::vector<std::unique_ptr<StreamChannel>> m_items;
    Infra::CSimpleMutex m_mutex;
    CPassGrid m_grid;
    const int32_t m_threadCount;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
