/*
 * Implements the C interface on one process-wide object that counts its users, holds the open
 * backend and maps handles to running searches. Start prepares a run on the caller's thread, pairs
 * it with a CSearchContext and gives both to a new thread. Stop and Release take searches out of
 * the map under the lock and end them after letting it go. The context is where caller and search
 * thread meet: Report marks a callback in flight, while Stop sets the stop mark, wakes the run and
 * waits for that callback to return.
 */
#include "platform/vxnetsdk/VxNetSdk.h"

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/vxnetsdk/SearchBackend.h"
#include "platform/vxnetsdk/WsDiscovery.h"

namespace VxNetSdk {

// When eventfd fails, the negative descriptor stays in m_stopEvent; Start checks it before it
// makes a thread.
CSearchContext::CSearchContext(VXNET_SEARCH_CALLBACK onDevice, void* user)
    : m_onDevice(onDevice)
    , m_user(user)
    , m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CSearchContext::~CSearchContext()
{
    if (m_stopEvent >= 0) {
        close(m_stopEvent);
    }
}

bool CSearchContext::Report(const VXNET_DEVICE_INFO& device)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) {
            return false;
        }
        // Set under the same lock as the test of m_stopped, so a concurrent Stop either finds this
        // callback in flight and waits for it, or has already made Report return false.
        m_inCallback = true;
        m_callbackThread = std::this_thread::get_id();
    }
    // The callback may write to its record, so it gets a copy. It runs without m_lock held, which
    // lets it call Stop itself.
    VXNET_DEVICE_INFO copy = device;
    m_onDevice(&copy, m_user);
    std::lock_guard<std::mutex> guard(m_lock);
    m_inCallback = false;
    m_changed.notify_all();
    return !m_stopped;
}

bool CSearchContext::WaitStop(int ms)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate makes a stop that came earlier return at once, and keeps the notification at
    // the end of each Report from ending the wait.
    return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_stopped; });
}

void CSearchContext::Stop()
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Only the first call signals, but later calls still go on to wait for the callback. The event
    // is written once and not read back, so it stays readable for a poll that starts later.
    if (!m_stopped) {
        m_stopped = true;
        const uint64_t one = 1;
        if (m_stopEvent >= 0 && write(m_stopEvent, &one, sizeof one) != sizeof one) {
            fprintf(stderr, "vxnetsdk: the stop of a search cannot wake it\n");
        }
        m_changed.notify_all();
    }
    // Waiting here would block the callback on its own end.
    if (m_inCallback && m_callbackThread == std::this_thread::get_id()) {
        return;
    }
    // The wait gives up m_lock, which Report needs to clear the flag. With m_stopped set no new
    // callback can begin meanwhile.
    m_changed.wait(guard, [this] { return !m_inCallback; });
}

namespace {

// The thread must be joined or detached before a Search is destroyed, or the process terminates;
// End does that.
struct Search {
    std::shared_ptr<CSearchContext> context;
    std::thread thread;
};

// The library's state: m_lock guards all of it and is never held while a
// search is stopped or a backend called, so callbacks may call in again.
class CLibrary {
public:
    static CLibrary& Instance()
    {
        // Left to the process's end: searches may outlive static destruction.
        static CLibrary* library = new CLibrary;
        return *library;
    }

    void SetBackend(std::shared_ptr<ISearchBackend> backend)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_nextBackend = std::move(backend);
    }

    int Init()
    {
        std::shared_ptr<ISearchBackend> backend;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_users > 0) {
                ++m_users;
                return 1;
            }
            // Without a backend set, each first initialisation gets a new WS-Discovery one.
            backend = m_nextBackend ? m_nextBackend : std::make_shared<CWsDiscoveryBackend>();
        }
        // Opened without the lock, so two threads may both get this far. The count is taken again
        // below: the first to reach 1 installs its backend, the other closes what it opened and
        // still counts as a user.
        if (!backend->Open()) {
            fprintf(stderr, "vxnetsdk: the search backend cannot be opened\n");
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (++m_users == 1) {
            m_backend = backend;
        } else {
            // Another first initialisation won meanwhile.
            backend->Close();
        }
        return 1;
    }

    int Start(VXNET_SEARCH_CALLBACK onDevice, void* user, int reserved)
    {
        if (onDevice == nullptr || reserved != 0) {
            fprintf(stderr, "vxnetsdk: a search needs a callback and 0 as its last argument\n");
            return 0;
        }
        std::shared_ptr<ISearchBackend> backend;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // This copy keeps the backend alive through Prepare even if the library is released
            // meanwhile.
            backend = m_backend;
        }
        if (!backend) {
            fprintf(stderr, "vxnetsdk: a search started before the library was initialised\n");
            return 0;
        }
        std::shared_ptr<ISearchRun> run(backend->Prepare());
        if (!run) {
            fprintf(stderr, "vxnetsdk: the search cannot start\n");
            return 0;
        }
        auto context = std::make_shared<CSearchContext>(onDevice, user);
        if (context->StopEvent() < 0) {
            fprintf(stderr, "vxnetsdk: no event for the search's stop\n");
            return 0;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // A search added after Release has emptied the map would miss its stop, so the backend is
        // compared again under the lock that guards the map.
        if (m_backend != backend) {
            fprintf(stderr, "vxnetsdk: the library was released while the search started\n");
            return 0;
        }
        const int handle = NextHandle();
        // The thread keeps what it runs on alive, also past a stop from inside a callback.
        m_searches[handle].context = context;
        // Started under m_lock, so a Stop cannot find the entry before its thread is in place. The
        // first callback may run before the caller has received the handle.
        m_searches[handle].thread = std::thread([run, context] { run->Run(*context); });
        return handle;
    }

    void Stop(int handle)
    {
        Search search;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_searches.find(handle);
            if (found == m_searches.end()) {
                return;
            }
            // Moved out under the lock, so of several calls with one handle only one ends the
            // search.
            search = std::move(found->second);
            m_searches.erase(found);
        }
        End(search);
    }

    void Release()
    {
        std::vector<Search> searches;
        std::shared_ptr<ISearchBackend> backend;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_users == 0) {
                fprintf(stderr, "vxnetsdk: released more often than initialised\n");
                return;
            }
            if (--m_users > 0) {
                return;
            }
            for (auto& entry : m_searches) {
                searches.push_back(std::move(entry.second));
            }
            m_searches.clear();
            // Leaves m_backend null, so Start refuses from here on, while the searches taken above
            // are ended without the lock.
            backend = std::move(m_backend);
        }
        for (Search& search : searches) {
            End(search);
        }
        backend->Close();
    }

private:
    int NextHandle()
    {
        // Never 0 (failure) nor -1 (the callers' "no search"), and not one in use.
        do {
            // The first handle is 1 and the highest 2147483646, after which counting begins at 1
            // again. The caller must hold m_lock, as the map is searched here.
            m_nextHandle = m_nextHandle >= INT32_MAX - 1 ? 1 : m_nextHandle + 1;
        } while (m_searches.count(m_nextHandle) != 0);
        return m_nextHandle;
    }

    // Must be called without m_lock: the join waits for a thread whose callback may itself be
    // calling into the library.
    static void End(Search& search)
    {
        search.context->Stop();
        if (search.thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own callback: the thread ends once that returns.
            search.thread.detach();
        } else {
            search.thread.join();
        }
    }

    std::mutex m_lock;
    // Above zero exactly while m_backend is set; both change under one hold of m_lock.
    int m_users = 0;
    int m_nextHandle = 0;
    // Kept across releases, so it also serves later first initialisations until it is replaced.
    std::shared_ptr<ISearchBackend> m_nextBackend;
    std::shared_ptr<ISearchBackend> m_backend;
    std::map<int, Search> m_searches;
};

} // namespace

void SetSearchBackend(std::shared_ptr<ISearchBackend> backend) { CLibrary::Instance().SetBackend(std::move(backend)); }

} // namespace VxNetSdk

int VXNET_Init(VXNET_DISCONNECT_CALLBACK, void*) { return VxNetSdk::CLibrary::Instance().Init(); }

int VXNET_StartSearchDevice(VXNET_SEARCH_CALLBACK onDevice, void* user, int reserved)
{
    return VxNetSdk::CLibrary::Instance().Start(onDevice, user, reserved);
}

void VXNET_StopSearchDevice(int handle) { VxNetSdk::CLibrary::Instance().Stop(handle); }

void VXNET_Release(void) { VxNetSdk::CLibrary::Instance().Release(); }
