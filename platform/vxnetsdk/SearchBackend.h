// What a search runs on: a backend opened at the library's first
// initialisation and closed at its last release, which prepares each search
// on the caller's thread and then runs it on the search's own thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/vxnetsdk/VxNetSdk.h"

namespace VxNetSdk {

// One search's link to its caller. Report runs on the search's thread; Stop
// on any thread. m_lock guards the stop mark and the callback in flight.
class CSearchContext {
public:
    CSearchContext(VXNET_SEARCH_CALLBACK onDevice, void* user);
    ~CSearchContext();
    CSearchContext(const CSearchContext&) = delete;
    CSearchContext& operator=(const CSearchContext&) = delete;

    // Hands a copy of the record to the caller; false once the search is stopped.
    bool Report(const VXNET_DEVICE_INFO& device);
    // Readable once the search is stopped, for a backend that polls.
    int StopEvent() const { return m_stopEvent; }
    // Waits up to ms for the stop; true once stopped.
    bool WaitStop(int ms);
    // Marks the search stopped and waits until no callback runs, unless
    // called from inside the callback.
    void Stop();

private:
    const VXNET_SEARCH_CALLBACK m_onDevice;
    void* const m_user;
    const int m_stopEvent;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false;
    bool m_inCallback = false;
    std::thread::id m_callbackThread;
};

// One prepared search.
class ISearchRun {
public:
    virtual ~ISearchRun() = default;
    // The search's thread: reports devices until the context is stopped.
    virtual void Run(CSearchContext& context) = 0;
};

class ISearchBackend {
public:
    virtual ~ISearchBackend() = default;
    // At the first initialisation; false refuses it.
    virtual bool Open() = 0;
    // At the last release, after every search has ended.
    virtual void Close() = 0;
    // The starting caller's thread; null when the search cannot run.
    virtual std::unique_ptr<ISearchRun> Prepare() = 0;
};

// The backend the next first initialisation opens; null restores WS-Discovery.
void SetSearchBackend(std::shared_ptr<ISearchBackend> backend);

} // namespace VxNetSdk
