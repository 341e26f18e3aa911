// The sessions of a listener that are not deleted yet, so that a forced
// stop can return once they are gone; and whether the calling thread may
// wait for sessions at all.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Orvik {
namespace StreamApp {

// Shared by the session manager, its tunnel manager and each tunnel
// session (which may go after its manager). Any thread; m_lock guards the
// count.
class CLiveSessions {
public:
    enum { reportMs = 5000 };

    // When a session is made.
    void add();
    // Once the session is deleted, members and all.
    void remove();
    int count() const;
    // Until no session is left, with a line every 5 seconds while some are.
    void waitNone(const void* owner);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_none;
    int m_count = 0;
};

// Marks the calling thread while a session calls out to the host (the
// events of its close, the decoder and encoders a talk starts): a stop the
// host asks for from there must not wait for that session.
class CSessionCallout {
public:
    CSessionCallout();
    ~CSessionCallout();
    CSessionCallout(const CSessionCallout&) = delete;
    CSessionCallout& operator=(const CSessionCallout&) = delete;
};

// False on the reactor's threads, which run the sessions' callbacks and
// delete them, and inside a session's call-out.
bool mayWaitForSessions();

} // namespace StreamApp
} // namespace Orvik
