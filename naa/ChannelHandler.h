// The channel-handler threads of the adaptive sender: each serves its share
// of the running stream channels once per thread slot, on a fixed time grid,
// and sleeps while none of them holds anything to send.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The pass schedule of one handler: passes at baseTime + n × slot, on the
// slot boundaries. Used by the handler's own thread only, but for the
// constant nextPassAfter.
class CPassGrid {
public:
    void align(uint64_t nowUs, int32_t slotUs);
    // The grid goes on from a pass made at passUs, one of its own times:
    // the next pass is due a slot later.
    void resumeAt(uint64_t passUs, int32_t slotUs);
    void countPass() { ++m_passCount; }
    // Microseconds to sleep after the current pass; a grid missed or overrun
    // by more than 20 slots (or a changed slot) starts afresh at now.
    int64_t sleepAfterPass(uint64_t nowUs, int32_t slotUs);
    // The first time of the grid after nowUs: every time a pass falls on
    // is a multiple of the slot.
    static uint64_t nextPassAfter(uint64_t nowUs, int32_t slotUs);

    uint64_t baseTime() const { return m_baseTime; }
    int32_t passCount() const { return m_passCount; }

private:
    int32_t m_passCount = 0;
    uint64_t m_baseTime = 0;
};

// A channel's place in the ready list of the handler that serves it: set
// by the channel when it gets something to send (or closes), taken by the
// handler, which then passes over only the channels that are ready instead
// of looking at every one of them (RtspServerBench, TCP at 256 clients: the
// look at each idle channel was a tenth of the handlers' samples). Owned by the channel; item is the handler's own
// (its CChannelHandler::StreamChannel), set before the channel can be ready.
struct CPassReady {
    std::atomic<bool> queued {false};
    CPassReady* next = nullptr;
    void* item = nullptr;
};

// What wakes a channel handler that sleeps because none of its channels
// holds anything: a monotonic timer descriptor that the handler's thread
// waits on, set to the handler's next pass by the first push (or close, or
// added channel) that finds the handler asleep. A push sets it rather than
// waking the thread at once, so the thread wakes once, at the slot it passes
// in. Shared with the channels the handler serves, which may outlive it.
//
// A push puts its channel in the ready list before wake() looks at the
// handler, and the handler marks itself asleep before it looks at the list
// a last time: at least one of the two sees the other, so a frame never
// waits for a handler that did not see it. The list is pushed to by any
// thread without a lock and taken whole by the handler's thread only.
// m_lock guards the timer's setting and the sleep state's changes.
class CPassWake {
public:
    explicit CPassWake(int32_t slotUs);
    ~CPassWake();
    CPassWake(const CPassWake&) = delete;
    CPassWake& operator=(const CPassWake&) = delete;

    // False when no timer could be made: the handler then never sleeps
    // with channels to serve.
    bool usable() const { return m_timer >= 0; }
    void setSlotUs(int32_t slotUs) { m_slotUs = slotUs; }
    int32_t slotUs() const { return m_slotUs; }

    // Any thread, once its frame, busy mark, close or channel is stored:
    // a sleeping handler is set to pass at its next slot.
    void wake();
    // Any thread: the channel goes in the ready list unless it is there,
    // and the handler is woken.
    void markReady(CPassReady& ready);

    // The handler's thread. takeReady empties the list, newest first;
    // requeue puts a channel back for the next pass without a wake;
    // unlink takes a channel out that is about to go.
    CPassReady* takeReady();
    void requeue(CPassReady& ready);
    void unlink(CPassReady& ready);
    bool hasReady() const { return m_ready.load(std::memory_order_acquire) != nullptr; }

    // The handler's thread. beginSleep marks it asleep; the handler then
    // looks at its channels once more and either waits or calls cancelSleep.
    void beginSleep();
    void cancelSleep();
    // Until a wake's slot (or stop): the time of the pass it set, 0 after
    // stop or a failed wait.
    uint64_t sleep();

    // Any thread: an asleep or later sleeping handler returns at once.
    void stop();
    // The handler's thread, as it starts: no sleep or setting left over.
    void restart();

private:
    enum { stateAwake, stateAsleep, stateWoken, stateStopped };

    // m_lock is held.
    void setTimerLocked(uint64_t atUs);
    // Pushes the chain first..last in front of the list.
    void pushChain(CPassReady* first, CPassReady* last);

    // Newest first.
    std::atomic<CPassReady*> m_ready {nullptr};
    std::mutex m_lock;
    std::atomic<int> m_state {stateAwake};
    uint64_t m_wakeAt = 0;
    std::atomic<int32_t> m_slotUs;
    int m_timer = -1;
};

// Its own thread runs the passes, and sleeps on its wake while every channel
// is idle; the assistance adds channels, dumps them, sets the slot and stops
// the thread from its callers' threads. m_mutex guards m_items and the grid
// while the thread is not running; the slot is an atomic read each pass.
class CChannelHandler : public Infra::CThread {
public:
    struct StreamChannel : public CArrayItem<0> {
        Memory::TSharedPtr<CStreamChannel> channel;
        ChannelProc proc;
        ChannelDumpProc dumpProc;
        // The channel's place in the ready list; an item without a channel
        // has one of its own and is ready at every pass.
        CPassReady* ready = nullptr;
        CPassReady ownReady;
    };

    CChannelHandler(int priority, int policy, int index, int count);
    ~CChannelHandler() override;

    // The first channel starts the thread: 0, or -1 after a log line when it
    // cannot start, and then the channel is not kept.
    int addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                   const ChannelDumpProc& dumpProc);
    void dumpChannels();
    int channelCount();
    void setSlotUs(int32_t slotUs) { m_wake->setSlotUs(slotUs); }
    // Asks the thread to end, waking it if it sleeps; does not wait.
    void stop();

    void threadProc() override;

private:
    // Swaps the last item into position i; the mutex is held.
    void removeItem(size_t i);

    std::vector<std::unique_ptr<StreamChannel>> m_items;
    // The thread's own: the items its pass served and left idle.
    std::vector<StreamChannel*> m_leftIdle;
    Infra::CSimpleMutex m_mutex;
    CPassGrid m_grid;
    const int32_t m_threadCount;
    std::shared_ptr<CPassWake> m_wake;
};

} // namespace NetAutoAdaptor
} // namespace Orvik
