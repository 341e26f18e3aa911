/*
 * Accepts RTSP clients on a listening socket and holds each connection until its first request is
 * whole, then gives it to an RTSP session or, for HTTP, to the tunnel manager. CRtspSvr owns the
 * acceptor and feeds a CSessionManager, which also takes descriptors whose first bytes a host has
 * already read. Ended sessions come back through collect and are deleted later by the manager's
 * one-second timer. Both classes finish with Close and are deleted in handle_closed, so a pointer
 * to either is dead after its stop. The manager's state moves from running through stopping to
 * finished, waiting in between while sessions remain.
 */
#include "streamapp/rtsp/server/RtspSvr.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/NetFramework/SockStream.h"
#include "platform/console/Console.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspOverHttp.h"
#include "streamapp/rtsp/server/SessionEventHandler.h"

namespace Orvik {
namespace StreamApp {

// Both macros pass this, so they work in member functions only; the static create calls RTSP_LOG
// directly. The ## before __VA_ARGS__ drops the comma when a message has no arguments.
#define MANAGER_LOG(severity, format, ...) RTSP_LOG(this, "SessionManager", severity, format, ##__VA_ARGS__)
#define SVR_LOG(severity, format, ...) RTSP_LOG(this, "RtspSvr", severity, format, ##__VA_ARGS__)

// Searches raw received bytes, which need no terminating NUL. Null bytes, a length of zero or less
// and an empty needle all give false.
bool containsBytes(const char* bytes, int length, const char* needle, bool ignoreCase)
{
    size_t size = strlen(needle);
    if (bytes == nullptr || length <= 0 || size == 0 || static_cast<size_t>(length) < size) {
        return false;
    }
    // The size check above keeps this unsigned subtraction from wrapping. With 6 bytes and a
    // needle of 4, last is 2 and the offsets 0, 1 and 2 are tried, so no comparison reads past the
    // end.
    size_t last = static_cast<size_t>(length) - size;
    for (size_t at = 0; at <= last; ++at) {
        if (ignoreCase ? strncasecmp(bytes + at, needle, size) == 0 : memcmp(bytes + at, needle, size) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

bool isHttpRequest(const char* bytes, int length)
{
    return containsBytes(bytes, length, "GET /", true) || containsBytes(bytes, length, "POST /", true);
}

} // namespace

// These are shared by all managers of the process. The two waits are atomic because
// setPendingWaits may change them while connections are being added.
std::atomic<int> CSessionManager::s_live{0};
std::atomic<int> CSessionManager::s_listenerWaitUs{CSessionManager::listenerWaitUs};
std::atomic<int> CSessionManager::s_hostWaitUs{CSessionManager::hostWaitUs};

// Reaches only connections added afterwards, since addPending turns the wait into a fixed deadline
// on arrival.
void CSessionManager::setPendingWaits(int listenerUs, int hostUs)
{
    s_listenerWaitUs = listenerUs;
    s_hostWaitUs = hostUs;
}

CSessionManager::CSessionManager()
    : m_liveSessions(std::make_shared<CLiveSessions>())
{
    ++s_live;
    // The tunnel manager shares the live-session counter, so a forced stop can wait for what it
    // counts there as well as for the RTSP sessions.
    m_tunnels = new CRtspOverHttpSessionManager(m_liveSessions);
    MANAGER_LOG(Info, "create session manager\n");
}

CSessionManager::~CSessionManager() { --s_live; }

int CSessionManager::state() const
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_state;
}

size_t CSessionManager::listedSessions() const
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_sessions.size();
}

size_t CSessionManager::pendingConnections() const
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return m_pending.size();
}

// Null once stopAll has swapped the pointer out, so callers have to check it.
CRtspOverHttpSessionManager* CSessionManager::tunnels() const { return m_tunnels.load(); }

int CSessionManager::waitingLegs() const
{
    CRtspOverHttpSessionManager* tunnels = m_tunnels.load();
    return tunnels != nullptr ? tunnels->waitingLegs() : 0;
}

// Adds up sessions, connections still waiting for a request, and waiting HTTP legs. It takes
// neither m_pendingLock nor m_sessionLock: m_pendingCount is an atomic double of the map's size.
// The parts are read one after another, so the sum is a close figure and not a snapshot.
int CSessionManager::admitted() const
{
    CRtspOverHttpSessionManager* tunnels = m_tunnels.load();
    return CSvrSessionBase::sessionCount() + m_pendingCount.load() + (tunnels != nullptr ? tunnels->waitingLegs() : 0);
}

// A negative maxConns means no limit. With maxConns 100, a count of 110 is still admitted and 111
// is not.
bool CSessionManager::admit() const
{
    int maxConns = currentRtspSvrSessionConfig().maxConns;
    // Sessions answer 503 themselves past the limit; the margin lets them.
    return maxConns < 0 || admitted() - maxConns <= 10;
}

bool CSessionManager::admitNew()
{
    int maxConns = currentRtspSvrSessionConfig().maxConns;
    // Each round counts again, because a drop lowers m_pendingCount. With maxConns 100, 105
    // sessions and legs plus 6 pending make 111, so the oldest pending connection goes and 110
    // passes. With 111 sessions and legs, dropping pending ones could not help and the new
    // connection is refused at once.
    while (maxConns >= 0 && admitted() - maxConns > 10) {
        // Idle or dripping peers must not keep out a client that sends its
        // request whole: the oldest of them goes, unless sessions and legs
        // fill the limit by themselves.
        if (admitted() - m_pendingCount.load() - maxConns > 10 || !dropOldestPending()) {
            return false;
        }
    }
    return true;
}

// Takes a freshly accepted socket, of which nothing has been read, so it always goes to the
// pending map. On -1 the manager keeps no reference to it.
int CSessionManager::addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock)
{
    if (sock.get() == nullptr || state() != stateRunning || !admitNew()) {
        MANAGER_LOG(Error, "addNewConnect failed! maxConns:%d \n", currentRtspSvrSessionConfig().maxConns);
        return -1;
    }
    auto info = std::make_shared<ConnectInfo>();
    info->sock = sock;
    return addPending(info, s_listenerWaitUs.load()) ? 0 : -1;
}

bool CSessionManager::addPending(const std::shared_ptr<ConnectInfo>& info, int waitUs)
{
    int handle = info->sock->GetHandle();
    info->arrived = std::chrono::steady_clock::now();
    info->deadline = info->arrived + std::chrono::microseconds(waitUs);
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        // The entry has to be in the map before the socket is registered: the reactor may call
        // handle_input on another thread at once, and that looks the connection up by its
        // descriptor.
        m_pending[handle] = info;
        ++m_pendingCount;
    }
    // The reactor's inactivity time-out ends a silent connection; dropOverdue
    // one whose bytes come too slowly.
    if (RegisterSock(*info->sock, maskRead, waitUs) != 0) {
        takePending(handle);
        return false;
    }
    return true;
}

// Takes a descriptor from a host together with up to firstBytesSize bytes already read from it. On
// -1 the descriptor still belongs to the caller, which is why the failure paths detach it:
// otherwise the socket object would close it as its last reference goes. On 0 the manager has
// taken it over.
int CSessionManager::addNewConnect(int handle, const char* bytes, int length, const ConnectionRecord* record)
{
    // The upper bound on length is what lets the bytes fit into ConnectInfo's buffer further down.
    // A null pointer is accepted only with length 0.
    if (handle < 0 || length > firstBytesSize || length < 0 || (length > 0 && bytes == nullptr)
        || state() != stateRunning || !admitNew()) {
        MANAGER_LOG(Error, "addNewConnect failed! sock:%d, maxConns:%d \n", handle,
                    currentRtspSvrSessionConfig().maxConns);
        return -1;
    }
    auto* stream = new NetFramework::CSockStream;
    Memory::TSharedPtr<NetFramework::CSock> sock(stream);
    if (stream->Attach(handle) != 0) {
        MANAGER_LOG(Error, "attach sock failed!\n");
        stream->Detach();
        return -1;
    }
    ConnectionRecord given;
    if (record != nullptr) {
        given = *record;
    }
    // Without the blank line that ends the headers the request is incomplete, so the connection
    // waits for the rest in the pending map. A whole request skips the map and is dispatched on
    // the caller's thread.
    if (length == 0 || !containsBytes(bytes, length, "\r\n\r\n")) {
        auto info = std::make_shared<ConnectInfo>();
        info->sock = sock;
        if (length > 0) {
            memcpy(info->buffer, bytes, static_cast<size_t>(length));
        }
        info->received = length;
        info->record = given;
        if (!addPending(info, s_hostWaitUs.load())) {
            // The caller closes the handle it still owns.
            stream->Detach();
            return -1;
        }
        return 0;
    }
    int result = dispatch(sock, bytes, length, given, "HTTP Adding New Connect failed\n");
    // A failed session may already have closed the socket, and then the object no longer holds
    // this handle. Detach is wanted only while it still does.
    if (result != 0 && sock->GetHandle() == handle) {
        // Refused: the handle stays the caller's to close.
        stream->Detach();
    }
    return result;
}

// Chooses the protocol from the first request. The bytes are passed along because they have
// already left the socket and the new owner could not read them again.
int CSessionManager::dispatch(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                              const ConnectionRecord& record, const char* tunnelFailure)
{
    if (isHttpRequest(bytes, length)) {
        MANAGER_LOG(Info, "HTTP Add New Connect!\n");
        CRtspOverHttpSessionManager* tunnels = m_tunnels.load();
        if (tunnels == nullptr) {
            return 0;
        }
        if (tunnels->addConnection(bytes, length, sock) != 0) {
            MANAGER_LOG(Error, "%s", tunnelFailure);
            return -1;
        }
        return 0;
    }
    MANAGER_LOG(Info, "RTSP Add New Connect!\n");
    return startRtspSession(sock, bytes, length, record);
}

// Creates the session, lists it, and only then checks the state and starts it. The live counter
// goes up before the session is listed, so a stop that finds the session in the list also finds it
// counted.
int CSessionManager::startRtspSession(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes,
                                      int length, const ConnectionRecord& record)
{
    auto* session = new CRtspSvrSession(this);
    m_liveSessions->add();
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions.push_back(session);
    }
    // A stop that took its copy of the list before this session was listed
    // would not end it: once listed, a session either is in the copy or
    // sees the stop here.
    if (state() != stateRunning) {
        MANAGER_LOG(Error, "session manager is stopping, connection refused\n");
        {
            std::lock_guard<std::mutex> guard(m_sessionLock);
            m_sessions.remove(session);
        }
        // Never started: nothing of the reactor calls it yet.
        delete session;
        m_liveSessions->remove();
        return -1;
    }
    if (session->onConnection(sock, bytes, length, &record) != 0) {
        MANAGER_LOG(Error, "init rtsp session failed\n");
        // The failed start ended the session, which came back through
        // collect; the timer deletes it.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Does nothing if collect has already taken the session off the list. The session must not
        // be deleted here, because the queue holds it now.
        m_sessions.remove(session);
        return -1;
    }
    return 0;
}

// Finding, erasing and counting down happen under one lock, so of several threads ending the same
// connection just one gets the entry and the others get null. The map and m_pendingCount change
// together here.
std::shared_ptr<CSessionManager::ConnectInfo> CSessionManager::takePending(int handle)
{
    std::shared_ptr<ConnectInfo> info;
    std::lock_guard<std::mutex> guard(m_pendingLock);
    auto found = m_pending.find(handle);
    if (found != m_pending.end()) {
        info = found->second;
        m_pending.erase(found);
        --m_pendingCount;
    }
    return info;
}

// A connection these callbacks end is unregistered and closed before they
// return, and its descriptor may already serve a new connection of this
// manager: they answer 0, since the reactor applies the answer to whatever
// is registered under the descriptor now (-1 would disarm its time-out).
bool CSessionManager::dropPending(int handle)
{
    std::shared_ptr<ConnectInfo> info = takePending(handle);
    if (info == nullptr) {
        return false;
    }
    // Runs outside m_pendingLock; only the thread that won the entry in takePending gets here.
    UnregisterSock(*info->sock);
    std::lock_guard<std::mutex> guard(m_pendingLock);
    // The reference is parked, not released, so the socket object outlives a callback that may
    // still be using it. The next handle_timeout lets it go.
    m_dropped.push_back(info->sock);
    return true;
}

// Returns false only when nothing is pending. True means that the caller should count again, not
// that this call did the dropping.
bool CSessionManager::dropOldestPending()
{
    int oldest = -1;
    std::chrono::steady_clock::time_point since;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        for (const auto& entry : m_pending) {
            // A negative oldest marks that no candidate has been seen yet, so the first entry is
            // taken without looking at the unset time.
            if (oldest < 0 || entry.second->arrived < since) {
                oldest = entry.first;
                since = entry.second->arrived;
            }
        }
    }
    if (oldest < 0) {
        return false;
    }
    MANAGER_LOG(Warn, "connection limit reached: the oldest connection without a request, fd:%d, gives way\n", oldest);
    // Another thread may have ended it meanwhile: the caller looks again.
    dropPending(oldest);
    return true;
}

// The deadline is fixed on arrival and reading does not extend it. With a wait of 10 seconds, a
// peer sending one byte a second never trips the inactivity time-out but is dropped here after
// about 10 seconds, at the next timer run.
void CSessionManager::dropOverdue()
{
    std::vector<int> overdue;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        for (const auto& entry : m_pending) {
            if (entry.second->deadline <= now) {
                overdue.push_back(entry.first);
            }
        }
    }
    // Dropping waits until the lock is released, since dropPending takes the same mutex, which is
    // not recursive, and erases from the map walked above.
    for (int handle : overdue) {
        MANAGER_LOG(Error, "no whole request within the first-request wait, fd:%d \n", handle);
        dropPending(handle);
    }
}

// Collects the first request of a pending connection over as many reads as it takes. The shared
// pointer taken from the map keeps the buffer alive even if another thread drops the entry
// meanwhile.
int CSessionManager::handle_input(int handle)
{
    std::shared_ptr<ConnectInfo> info;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto found = m_pending.find(handle);
        if (found != m_pending.end()) {
            info = found->second;
        }
    }
    if (info == nullptr) {
        MANAGER_LOG(Error, "sock invalid. \n");
        return 0;
    }
    // A host may hand in exactly firstBytesSize bytes with no end of headers among them. Such an
    // entry has no room left at its very first read.
    if (info->received >= firstBytesSize) {
        MANAGER_LOG(Error, "request buffer is overflow, fd:%d \n", handle);
        dropPending(handle);
        return 0;
    }
    auto* stream = static_cast<NetFramework::CSockStream*>(info->sock.get());
    int got = stream->Recv(info->buffer + info->received, firstBytesSize - info->received);
    if (got == 0) {
        return 0;
    }
    if (got < 0) {
        MANAGER_LOG(Error, "sock recv failed, fd:%d \n", handle);
        dropPending(handle);
        return 0;
    }
    info->received += got;
    // The search covers the whole buffer, not just the new bytes, so an end split over two reads
    // is found: one read may end in "\r\n" and the next begin with "\r\n".
    if (!containsBytes(info->buffer, info->received, "\r\n\r\n")) {
        if (info->received >= firstBytesSize) {
            MANAGER_LOG(Error, "request buffer is overflow, fd:%d \n", handle);
            dropPending(handle);
            return 0;
        }
        return 0;
    }
    // The manager lets go of the socket before dispatch, because the new owner registers it under
    // the same descriptor; unregistering afterwards would undo that.
    UnregisterSock(*info->sock);
    // Counted as pending until a session or the tunnel manager counts it.
    dispatch(info->sock, info->buffer, info->received, info->record, "adding http connect failed !\n");
    // Whatever took the socket registered it itself: only the entry goes.
    takePending(handle);
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_dropped.push_back(info->sock);
    return 0;
}

int CSessionManager::handle_input_timeout(int handle)
{
    // errno is saved first, since logging may change it.
    int error = errno;
    MANAGER_LOG(Error, "handle_input_timeout error, socket(fd:%d) status:%d(%s)\n \n", handle, error,
                strerror(error));
    dropPending(handle);
    return 0;
}

int CSessionManager::handle_exception(int handle)
{
    int error = errno;
    MANAGER_LOG(Error, "handle_exception error, socket(fd:%d) status:%d(%s)\n \n", handle, error, strerror(error));
    dropPending(handle);
    return 0;
}

// Takes back a session that has ended. It cannot be deleted here, as it may be the caller itself,
// so it is queued with the current tick and the timer deletes it later. The session leaves the
// list first, so closeSession and the dumps no longer find it.
int CSessionManager::collect(CRtspSvrSession* session)
{
    if (session == nullptr) {
        MANAGER_LOG(Error, "collect session[%p] to queue\n", static_cast<void*>(session));
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions.remove(session);
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.push_back({session, m_ticks});
    }
    MANAGER_LOG(Info, "SessionManager::collect, session=%p\n", static_cast<void*>(session));
    return 0;
}

// The manager's periodic work: it releases parked sockets, drops overdue connections, deletes
// sessions that have waited long enough, and finishes a stop once nothing is left.
int64_t CSessionManager::handle_timeout(int)
{
    std::vector<Memory::TSharedPtr<NetFramework::CSock>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        // Swapping under the lock and clearing after it keeps the release of the sockets from
        // running while m_pendingLock is held.
        dropped.swap(m_dropped);
    }
    dropped.clear();
    dropOverdue();
    std::vector<CRtspSvrSession*> due;
    bool queueEmpty = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Stamps are taken under this lock and m_ticks only grows, so the front is the oldest and
        // the loop can stop at the first session not yet due. If collectTicks were 3, a session
        // stamped 5 would go in the run that starts with m_ticks at 8.
        while (!m_queue.empty() && m_ticks - m_queue.front().stamp >= collectTicks) {
            due.push_back(m_queue.front().session);
            m_queue.pop_front();
        }
        ++m_ticks;
        queueEmpty = m_queue.empty();
    }
    // Outside the queue lock: the session's end may still call collect.
    for (CRtspSvrSession* session : due) {
        delete session;
        m_liveSessions->remove();
    }
    // Only the waiting state allows the end. While stopAll is still killing sessions the state is
    // stopping, so the timer cannot finish the manager under it.
    if (queueEmpty && listedSessions() == 0 && state() == stateWaiting) {
        cleanup();
    }
    return 0;
}

// Stores the configuration for all sessions and passes on what running ones must learn. It also
// starts the timer on first use, or tries again if an earlier SetTimer failed. Outside the running
// state nothing is changed.
void CSessionManager::updateConfig(const RtspSvrSessionConfig& config)
{
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_state != stateRunning) {
            MANAGER_LOG(Error, "session status(%d) is invalid \n", m_state);
            return;
        }
    }
    if (m_timer.load() == 0) {
        int timer = SetTimer(1000000);
        if (timer != -1) {
            m_timer = timer;
        }
    }
    // Read before the new configuration replaces it, as the svc comparison below needs the old
    // value.
    RtspSvrSessionConfig previous = currentRtspSvrSessionConfig();
    setRtspSvrSessionConfig(config);
    std::vector<CRtspSvrSession*> sessions;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // Works on a copy because kill may lead back to collect, which takes m_sessionLock itself.
        sessions.assign(m_sessions.begin(), m_sessions.end());
    }
    if (config.multicast == m_multicast) {
        if (config.svc != previous.svc) {
            for (CRtspSvrSession* session : sessions) {
                session->setAlgorithm(config.svc ? 1 : 0);
            }
            CRtspOverHttpSessionManager* tunnels = m_tunnels.load();
            if (tunnels != nullptr) {
                tunnels->updateConfig(previous, config);
            }
        }
        return;
    }
    // Only a change of these two members can end sessions. Any other difference in the multicast
    // record is stored and leaves them running.
    bool changed = config.multicast.m_rtp_multicast != m_multicast.m_rtp_multicast
        || config.multicast.m_rtp_multicast_audio != m_multicast.m_rtp_multicast_audio;
    m_multicast = config.multicast;
    if (!changed) {
        return;
    }
    for (CRtspSvrSession* session : sessions) {
        if (session->is_multicast_addr_update(m_multicast)) {
            session->kill();
        }
    }
}

// Ends the manager. Forced, it kills the listed sessions; otherwise they run until they end by
// themselves. With no session listed or queued, cleanup runs at once and the manager may be gone
// on return; otherwise the timer completes the stop.
void CSessionManager::stopAll(bool force)
{
    std::map<int, std::shared_ptr<ConnectInfo>> pending;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        // Pending connections go in either mode, and before the state check, so a repeated call
        // also clears whatever was added in between.
        pending.swap(m_pending);
        m_pendingCount = 0;
        m_dropped.clear();
    }
    for (auto& entry : pending) {
        UnregisterSock(*entry.second->sock);
    }
    pending.clear();
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_state != stateRunning) {
            return;
        }
        m_state = stateStopping;
    }
    // The exchange makes the pointer null for other threads in the same step, so dispatch and
    // admitted see no tunnel manager from here on.
    CRtspOverHttpSessionManager* tunnels = m_tunnels.exchange(nullptr);
    if (tunnels != nullptr) {
        tunnels->stopAll(force);
    }
    std::vector<CRtspSvrSession*> sessions;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        sessions.assign(m_sessions.begin(), m_sessions.end());
    }
    if (force) {
        for (CRtspSvrSession* session : sessions) {
            session->kill();
        }
    }
    bool queueEmpty = false;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        queueEmpty = m_queue.empty();
    }
    if (sessions.empty() && queueEmpty) {
        cleanup();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_state == stateStopping) {
            m_state = stateWaiting;
        }
    }
    // The timer finishes once the last session was deleted.
    if (m_timer.load() == 0) {
        int timer = SetTimer(1000000);
        if (timer != -1) {
            m_timer = timer;
        }
    }
}

// The finished state lets one call through, so the timer is destroyed and Close called just once.
// The object itself goes in handle_closed.
void CSessionManager::cleanup()
{
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        if (m_state == stateFinished) {
            MANAGER_LOG(Warn, "session manager is cleanup \n");
            return;
        }
        m_state = stateFinished;
    }
    int timer = m_timer.exchange(0);
    if (timer != 0) {
        DestroyTimer(timer);
    }
    Close();
}

int CSessionManager::handle_closed(NetFramework::CNetHandler*)
{
    // Sessions still queued when the process stops go with the manager.
    std::deque<Collected> queue;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        queue.swap(m_queue);
    }
    for (Collected& entry : queue) {
        delete entry.session;
        // Each deletion is also taken off the shared counter, on which a forced CRtspSvr::stop may
        // be waiting. That stop holds its own reference, so the counter outlives the manager.
        m_liveSessions->remove();
    }
    delete this;
    return 0;
}

// Counts sessions by kind, including ended ones still queued for deletion. SessionCount comes from
// the base class's own counter instead, so it need not equal the sum of the three kinds.
int CSessionManager::getStatistics(Json::Value& out)
{
    out["SessionCount"] = CSvrSessionBase::sessionCount();
    std::vector<CRtspSvrSession*> sessions;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        sessions.assign(m_sessions.begin(), m_sessions.end());
    }
    int counts[3] = {0, 0, 0};
    uint64_t bytes[3] = {0, 0, 0};
    enum { talk = 0, live = 1, vod = 2 };
    auto count = [&](CSvrSessionBase* session) {
        int type = -1;
        uint64_t sent = 0;
        bool backChannel = false;
        int kind = talk;
        if (session->takeFlow(type, sent, backChannel)) {
            // Type 1 is vod and type 0 without a back channel is live. Everything else is talk,
            // including type 0 with a back channel and a session whose takeFlow returns false.
            kind = type == 1 ? vod : (type == 0 && !backChannel ? live : talk);
        }
        ++counts[kind];
        bytes[kind] += sent;
    };
    for (CRtspSvrSession* session : sessions) {
        count(session);
    }
    {
        // Holding the queue lock keeps the timer from popping and deleting these sessions while
        // they are counted.
        std::lock_guard<std::mutex> guard(m_queueLock);
        for (Collected& entry : m_queue) {
            count(entry.session);
        }
    }
    out["TalkSessionCount"] = counts[talk];
    out["LiveSessionCount"] = counts[live];
    out["VodSessionCount"] = counts[vod];
    // Each bit switches one flow figure on: 5 reports TalkFlow and VodFlow but not LiveFlow. The
    // figures are whole units of 1024 bytes, so 1536 bytes show as 1.
    int flags = currentRtspSvrSessionConfig().mediaflow[0];
    if ((flags & 1) != 0) {
        out["TalkFlow"] = static_cast<Json::UInt>(bytes[talk] / 1024);
    }
    if ((flags & 2) != 0) {
        out["LiveFlow"] = static_cast<Json::UInt>(bytes[live] / 1024);
    }
    if ((flags & 4) != 0) {
        out["VodFlow"] = static_cast<Json::UInt>(bytes[vod] / 1024);
    }
    return 0;
}

// The handle is a session's address as a number. It is only compared with the listed sessions, so
// a stale or made-up value is not dereferenced. A selector other than 0 finds nothing.
bool CSessionManager::closeSession(int selector, int64_t handle)
{
    CRtspSvrSession* found = nullptr;
    if (selector == 0) {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        for (CRtspSvrSession* session : m_sessions) {
            if (static_cast<int64_t>(reinterpret_cast<intptr_t>(session)) == handle) {
                found = session;
                break;
            }
        }
    }
    if (found == nullptr) {
        MANAGER_LOG(Error, "not find close session, valuse:%#lx \n", static_cast<long>(handle));
        return false;
    }
    MANAGER_LOG(Info, "close session, value:%#lx \n", static_cast<long>(handle));
    found->kill();
    return true;
}

void CSessionManager::dumpsessions(int detail)
{
    // Held for the whole walk: collect needs this lock to unlist a session, so none can leave the
    // list and be deleted while it is described.
    std::lock_guard<std::mutex> guard(m_sessionLock);
    int number = 0;
    for (CRtspSvrSession* session : m_sessions) {
        ++number;
        SessionInfo info;
        session->describe(info);
        // The URL and the agent are printed redacted: no credentials.
        Manager::consolePrintf("session[%d]: remoteIp[%s], urltype[%s], sessionId[%ld], agent[%s]\n", number,
                               info.clientAddress, info.kind, static_cast<long>(info.sessionHandle), info.userAgent);
        if (detail == 1) {
            Manager::consolePrintf("session[%d]: url[%s]\n", number, info.url);
        }
    }
    Manager::consolePrintf("================= dumpsessions session count:%d end ================== \n", number);
}

std::atomic<int> CRtspSvr::s_failedAccepts{0};
std::atomic<int> CRtspSvr::s_pauses{0};

CRtspSvr::CRtspSvr() : m_manager(new CSessionManager) { SVR_LOG(Info, "create rtspsvr\n"); }

// After stop m_manager is null and nothing happens here. The call covers an object destroyed
// without a stop.
CRtspSvr::~CRtspSvr()
{
    if (m_manager != nullptr) {
        m_manager->stopAll(true);
    }
}

// Returns a listening server or null. A failed open is undone through stop rather than delete, so
// the manager made by the constructor is shut down as well.
CRtspSvr* CRtspSvr::create(const NetFramework::CSockAddrStorage& address)
{
    if (!address.IsValid()) {
        RTSP_LOG(nullptr, "RtspSvr", Error, "listen_addr is invalid \n");
        return nullptr;
    }
    auto* server = new CRtspSvr;
    if (server->open(address) != 0) {
        RTSP_LOG(server, "RtspSvr", Error, "open listen failed, port:%d\n", address.GetPort());
        server->stop(true);
        return nullptr;
    }
    return server;
}

// Opens a listening socket that the caller then owns, or returns -1 with nothing left open. It
// touches no member, so reopen can call it before taking m_acceptLock.
int CRtspSvr::listenOn(const NetFramework::CSockAddrStorage& address, int& port)
{
    bool v6 = address.GetAddrFamily() == NetFramework::CSockAddrStorage::familyIPv6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    int off = 0;
    // Allows binding again while old connections of the port are still in TIME_WAIT, as after a
    // quick restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Dual-stack: IPv4 clients arrive as mapped addresses.
    if (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_storage local;
    address.GetAddr(reinterpret_cast<sockaddr*>(&local));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), static_cast<socklen_t>(address.GetAddrLen())) != 0
        || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof(local);
    // Reads back the port really bound: for port 0 the kernel chooses one, and only this call
    // tells which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return fd;
}

int CRtspSvr::open(const NetFramework::CSockAddrStorage& address)
{
    int fd = listenOn(address, m_port);
    if (fd < 0) {
        return -1;
    }
    m_v6 = address.GetAddrFamily() == NetFramework::CSockAddrStorage::familyIPv6;
    m_acceptor.Attach(fd);
    m_acceptor.set_block_opt();
    m_family = m_v6 ? familyIPv6 : familyIPv4;
    SVR_LOG(Info, "Start RTSP Server success! listen port: %d\n", m_port);
    if (RegisterSock(m_acceptor, maskRead, 0) != 0) {
        return -1;
    }
    return 0;
}

// Moves the listener to another port and leaves the sessions alone. The new socket is opened
// first, so if that fails the old port goes on listening. The address is the wildcard of the
// family chosen in open, whatever address open was given.
int CRtspSvr::reopen(int port)
{
    int opened = 0;
    int fd = listenOn(NetFramework::CSockAddrStorage(m_v6 ? "::" : "0.0.0.0", static_cast<uint16_t>(port)), opened);
    if (fd < 0) {
        SVR_LOG(Error, "open listen failed, port:%d\n", port);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_acceptLock);
    // A stop may have run while the new socket was being opened; that socket is not in the
    // acceptor yet, so it has to be closed here.
    if (m_stopped) {
        ::close(fd);
        return -1;
    }
    // The new acceptor is registered below, so a pause begun for the old one has no purpose any
    // more.
    if (m_pauseTimer != 0) {
        DestroyTimer(m_pauseTimer);
        m_pauseTimer = 0;
    }
    UnregisterSock(m_acceptor);
    m_acceptor.Close();
    m_acceptor.Attach(fd);
    m_acceptor.set_block_opt();
    m_port = opened;
    SVR_LOG(Info, "Start RTSP Server success! listen port: %d\n", m_port);
    return RegisterSock(m_acceptor, maskRead, 0) == 0 ? 0 : -1;
}

// Closes the listener, then stops the manager. Forced, it returns once the counted sessions are
// deleted, unless the calling thread may not wait. A second call returns at once.
void CRtspSvr::stop(bool force)
{
    CSessionManager* manager = nullptr;
    std::shared_ptr<CLiveSessions> sessions;
    {
        std::lock_guard<std::mutex> guard(m_acceptLock);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
        if (m_acceptor.IsOpen()) {
            UnregisterSock(m_acceptor);
            m_acceptor.Close();
        }
        if (m_pauseTimer != 0) {
            DestroyTimer(m_pauseTimer);
            m_pauseTimer = 0;
        }
        manager = m_manager;
        // Cleared under the lock that handle_input holds, so no connection can reach the manager
        // after this. stopAll then runs without the lock.
        m_manager = nullptr;
    }
    if (manager != nullptr) {
        // Taken first: the manager may be deleted once stopAll returns.
        sessions = manager->liveSessions();
        manager->stopAll(force);
    }
    // The ended sessions are deleted on the reactor's threads some seconds
    // later; a host may unload what they use as soon as this returns.
    if (force && sessions != nullptr && sessions->count() > 0) {
        // The sessions are deleted on the reactor's threads, so waiting on a thread they need
        // could block their deletion and never end.
        if (mayWaitForSessions()) {
            sessions->waitNone(this);
        } else {
            SVR_LOG(Warn, "stop on a thread of the sessions: %d sessions are deleted after it returns\n",
                    sessions->count());
        }
    }
    Close();
}

// Accepts one connection per call and hands it to the manager. Holding m_acceptLock throughout
// keeps stop and reopen from changing the acceptor or the manager meanwhile.
int CRtspSvr::handle_input(int)
{
    std::lock_guard<std::mutex> guard(m_acceptLock);
    if (m_stopped || m_manager == nullptr) {
        return 0;
    }
    Memory::TSharedPtr<NetFramework::CSockStream> stream(new NetFramework::CSockStream);
    if (m_acceptor.Accept(*stream) != 0) {
        int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // The connection stays in the backlog and the socket readable:
            // without a pause the reactor would call again at once.
            ++s_failedAccepts;
            // Logged once per shortage: the flag is cleared only by the next successful accept, so
            // repeated pauses do not fill the log.
            if (!m_pauseLogged) {
                SVR_LOG(Error, "accept failed for lack of descriptors (%s), pausing accepts\n", strerror(error));
                m_pauseLogged = true;
            }
            RemoveSockEvent(m_acceptor, maskRead);
            int timer = SetTimer(descriptorPauseUs);
            if (timer != -1) {
                ++s_pauses;
                m_pauseTimer = timer;
            } else {
                // Without a timer nothing would end the pause, so the acceptor is registered again
                // at once; calling too often is better than never accepting again.
                RegisterSock(m_acceptor, maskRead, 0);
            }
        }
        return 0;
    }
    m_pauseLogged = false;
    Memory::TSharedPtr<NetFramework::CSock> sock(stream);
    // The result is not needed: if the manager refuses, the last references go at the end of this
    // function and the connection with them.
    m_manager->addNewConnect(sock);
    return 0;
}

// Ends an accept pause. The id is cleared so that stop and reopen do not destroy a timer that has
// already fired, and a stopped server does not register its acceptor again.
int64_t CRtspSvr::handle_timeout(int timerId)
{
    std::lock_guard<std::mutex> guard(m_acceptLock);
    if (timerId == m_pauseTimer) {
        m_pauseTimer = 0;
    }
    if (!m_stopped) {
        RegisterSock(m_acceptor, maskRead, 0);
    }
    return -1;
}

int CRtspSvr::handle_closed(NetFramework::CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
