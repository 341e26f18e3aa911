// The RTSP listener and the session manager behind it: every connection of
// the server enters here, waits until its first request header is complete,
// then becomes an RTSP session or goes to the HTTP tunnel manager. The
// manager keeps the running sessions, bounds the sockets by the connection
// limit, deletes ended sessions some seconds after they ended and stops
// everything when the service stops. A connection has its first-request
// wait from its arrival on, however it drips its bytes, and at the limit the
// oldest connection still without a whole request gives way to a new one.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/SockAcceptor.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/RtspSvrSession.h"

namespace Orvik {
namespace StreamApp {

class CRtspOverHttpSessionManager;

// Searches within the given length only (the bytes need no terminator).
bool containsBytes(const char* bytes, int length, const char* needle, bool ignoreCase = false);

// Reactor threads: pending input and time-outs, the 1-second timer, the
// sessions' collect; host threads: the hand-overs, closeSession,
// getStatistics. m_pendingLock, m_sessionLock, m_queueLock and m_stateLock
// are never held together; a session is killed (its exit lock) only on a
// copy of the list, with no lock of the manager held, since its close comes
// back here through collect.
class CSessionManager : public NetFramework::CNetHandler, public ISvrSessionManager {
public:
    enum State { stateRunning = 0, stateStopping = 2, stateWaiting = 3, stateFinished = 4 };
    enum { firstBytesSize = 2048, listenerWaitUs = 5000000, hostWaitUs = 10000000, collectTicks = 3 };

    CSessionManager();

    // A connection the listener accepted; -1 when refused (the socket
    // closes with its last reference).
    int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock);
    // A connection the host hands over with the bytes it read already; -1
    // when refused (the caller closes the handle).
    int addNewConnect(int handle, const char* bytes, int length, const ConnectionRecord* record);
    // From a session at its end; deleted 3 to 4 ticks later.
    int collect(CRtspSvrSession* session);
    void releaseSession(CRtspSvrSession* session) override { collect(session); }

    void updateConfig(const RtspSvrSessionConfig& config);
    void stopAll(bool force);
    int getStatistics(Json::Value& out);
    bool closeSession(int selector, int64_t handle);
    void dumpsessions(int detail);

    // Whether one more socket is within the connection limit (with its
    // margin of 10): sessions, pending connections and waiting GET legs.
    bool admit() const;
    // admit, after letting the oldest pending connections go where that
    // makes room: false when sessions and legs alone fill the limit.
    bool admitNew();
    int state() const;
    // Managers not deleted yet, in the process.
    static int liveManagers() { return s_live.load(); }
    // This manager's sessions and its tunnels' not deleted yet; outlives the manager.
    std::shared_ptr<CLiveSessions> liveSessions() const { return m_liveSessions; }
    // The waits for a first request header: accepted, handed over (µs).
    static void setPendingWaits(int listenerUs, int hostUs);
    // The wait of an accepted connection for its first request (µs).
    static int listenerWait() { return s_listenerWaitUs.load(); }
    size_t listedSessions() const;
    size_t pendingConnections() const;
    // GET legs of the tunnel manager still waiting for their POST.
    int waitingLegs() const;

    int handle_input(int handle) override;
    int handle_input_timeout(int handle) override;
    int handle_exception(int handle) override;
    int64_t handle_timeout(int timerId) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    struct ConnectInfo {
        Memory::TSharedPtr<NetFramework::CSock> sock;
        char buffer[firstBytesSize];
        int received = 0;
        ConnectionRecord record;
        std::chrono::steady_clock::time_point arrived;
        // Closed at this time unless its first header is complete.
        std::chrono::steady_clock::time_point deadline;
    };
    struct Collected {
        CRtspSvrSession* session;
        uint64_t stamp;
    };

    ~CSessionManager() override;

    int admitted() const;
    // The first header is complete: a session or the tunnel manager takes
    // it; tunnelFailure is logged when the tunnel manager refuses it.
    int dispatch(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                 const ConnectionRecord& record, const char* tunnelFailure);
    int startRtspSession(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                         const ConnectionRecord& record);
    std::shared_ptr<ConnectInfo> takePending(int handle);
    // Lists the connection with its first-request wait (µs) from now and
    // watches it; false, unlisted, when the reactor refuses it.
    bool addPending(const std::shared_ptr<ConnectInfo>& info, int waitUs);
    // Ends a pending connection inside a callback of its own: the socket
    // closes at the next tick, so that its descriptor cannot serve a new
    // connection before the reactor has finished with the callback. False
    // when the connection was no longer pending.
    bool dropPending(int handle);
    bool dropOldestPending();
    // Ends the pending connections whose first-request wait is over.
    void dropOverdue();
    void cleanup();
    CRtspOverHttpSessionManager* tunnels() const;

    static std::atomic<int> s_live;
    static std::atomic<int> s_listenerWaitUs;
    static std::atomic<int> s_hostWaitUs;

    const std::shared_ptr<CLiveSessions> m_liveSessions;
    mutable std::mutex m_pendingLock;
    std::map<int, std::shared_ptr<ConnectInfo>> m_pending;
    std::atomic<int> m_pendingCount{0};
    std::vector<Memory::TSharedPtr<NetFramework::CSock>> m_dropped;
    std::atomic<CRtspOverHttpSessionManager*> m_tunnels{nullptr};
    CMulticastConfig m_multicast;
    bool m_svc = false;
    mutable std::mutex m_sessionLock;
    std::list<CRtspSvrSession*> m_sessions;
    mutable std::mutex m_queueLock;
    std::deque<Collected> m_queue;
    std::atomic<int> m_timer{0};
    uint64_t m_ticks = 0;
    mutable std::mutex m_stateLock;
    int m_state = stateRunning;
};

// The listening socket's handler. Reactor threads accept; stop comes from a
// host thread; m_acceptLock keeps the two apart, so that the port is free
// again once stop returns.
class CRtspSvr : public NetFramework::CNetHandler {
public:
    enum { familyIPv4 = 1, familyIPv6 = 2, descriptorPauseUs = 100000 };

    // Listening on the address (IPv6 dual-stack), or null.
    static CRtspSvr* create(const NetFramework::CSockAddrStorage& address);

    CSessionManager* sessionManager() const { return m_manager; }
    int family() const { return m_family; }
    int port() const { return m_port; }
    // Stops listening and the manager (forcing the sessions down or not),
    // then closes the handler, which the reactor deletes. Forced, it returns
    // once every session of the manager is deleted, except on a thread that
    // may not wait for them (mayWaitForSessions).
    void stop(bool force);
    // Listens on another port from now on; the sessions, their manager and
    // its statistics stay. -1 (the old port kept) when it cannot be opened.
    int reopen(int port);

    int handle_input(int handle) override;
    int64_t handle_timeout(int timerId) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

    // Accepts that failed for lack of descriptors, and the pauses they
    // caused, in the process.
    static int failedAccepts() { return s_failedAccepts.load(); }
    static int descriptorPauses() { return s_pauses.load(); }

private:
    static std::atomic<int> s_failedAccepts;
    static std::atomic<int> s_pauses;

    CRtspSvr();
    ~CRtspSvr() override;
    int open(const NetFramework::CSockAddrStorage& address);
    // A listening socket on the address (IPv6 dual-stack), or -1.
    static int listenOn(const NetFramework::CSockAddrStorage& address, int& port);

    std::mutex m_acceptLock;
    NetFramework::CSockAcceptor m_acceptor;
    CSessionManager* m_manager;
    int m_family = familyIPv4;
    int m_port = 0;
    bool m_stopped = false;
    bool m_v6 = false;
    int m_pauseTimer = 0;
    bool m_pauseLogged = false;
};

} // namespace StreamApp
} // namespace Orvik
