/*
 * Keeps a small connection state around one PTCP stream, and runs reading passes on worker
 * threads. Opening sets the options, binds the link's socket and starts the stream; from then on
 * the stream's events mark success or loss, and the owner's periodic calls apply the time-outs. A
 * readable event renews the time of last data and calls the data callback. The workers stand
 * apart: the pool gives a task to one thread, which repeats it until it answers false or is
 * removed.
 */
#include "tunnel/PTCP/PtcpChannel.h"

#include <cstring>
#include <mutex>

#include "base/Infra3/Time.h"
#include "tunnel/PTCP/Ptcp.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/CopyText.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::copyText;
using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

CPtcpChannel::CPtcpChannel(int number, int sendBufferSize, int recvBufferSize, const DataProc& callback,
    const NATTraver::IceConnInfo& info, const Memory::TSharedPtr<NATTraver::Socket>& socket, const std::string& peerId,
    int linkKind)
    : m_ptcp(new CPtcp(this, number))
    , m_sendBufferSize(sendBufferSize)
    , m_recvBufferSize(recvBufferSize)
    , m_connectStartTime(Infra::CTime::monotonicMilliseconds())
    , m_info(info)
    , m_socket(socket)
    , m_peerId(peerId)
    , m_callback(callback)
    , m_linkKind(linkKind)
    , m_clock(&Infra::CTime::monotonicMilliseconds)
{
    // The texts come from the agent's records; make sure they end.
    m_info.local.ip[sizeof(m_info.local.ip) - 1] = '\0';
    m_info.peer.ip[sizeof(m_info.peer.ip) - 1] = '\0';
}

// The transport is released while m_socket still holds its share, because bind was given a bare
// descriptor that must stay open as long as the stream uses it. As release must not run inside a
// transport callback, the last share of a channel must not be dropped in the data callback.
CPtcpChannel::~CPtcpChannel()
{
    NAT_LOG(logTrace, "~CPtcpChannel [%p][%u]\r\n", static_cast<void*>(this), getId());
    m_ptcp->release();
    m_ptcp = nullptr;
    m_socket.reset();
}

void CPtcpChannel::setClock(ClockProc clock)
{
    // A null clock puts back the monotonic one. The start is read anew because times of two clocks
    // cannot be compared.
    m_clock = clock != nullptr ? clock : &Infra::CTime::monotonicMilliseconds;
    Infra::CGuard guard(m_timeLock);
    m_connectStartTime = m_clock();
}

bool CPtcpChannel::connect() { return open(true); }

bool CPtcpChannel::listen() { return open(false); }

bool CPtcpChannel::open(bool active)
{
    int packetMode = 1, ackDelay = 10;
    m_ptcp->setsockopt(ptcpOptPacketMode, &packetMode, sizeof(packetMode));
    m_ptcp->setsockopt(ptcpOptSendBuffer, &m_sendBufferSize, sizeof(m_sendBufferSize));
    m_ptcp->setsockopt(ptcpOptRecvBuffer, &m_recvBufferSize, sizeof(m_recvBufferSize));
    m_ptcp->setsockopt(ptcpOptAckDelay, &ackDelay, sizeof(ackDelay));

    bool ok = false;
    int fd = m_socket ? m_socket->getFd() : -1;
    if (m_ptcp->bind(fd) < 0) {
        NAT_LOG(logError, "ptcp bind fd[%d] fail\n", fd);
        setState(ptcpChannelConnFail);
    } else {
        // Entered before the call, not after: the reactor thread may report the connection before
        // connect or listen returns, and a later Conn Start would overwrite its Conn Success.
        setState(ptcpChannelConnStart);
        const char* ip = m_info.peer.ip;
        int port = m_info.peer.port;
        if ((active ? m_ptcp->connect(ip, port) : m_ptcp->listen(ip, port)) < 0) {
            if (active) {
                NAT_LOG(logError, "ptcp connect addr<%s:%d> fail\n", ip, port);
            } else {
                NAT_LOG(logError, "ptcp listen addr<%s:%d> fail\n", ip, port);
            }
            setState(ptcpChannelConnFail);
        } else {
            ok = true;
        }
    }
    stampTimes();
    return ok;
}

void CPtcpChannel::stampTimes()
{
    uint64_t now = m_clock();
    Infra::CGuard guard(m_timeLock);
    m_connectStartTime = now;
    m_lastDataTime = now;
}

// Moves at most one step a call, so an expired connect shows as Conn Fail until the next heartbeat
// makes it Disconnect. now must come from the same clock as m_clock.
void CPtcpChannel::heartbeat(uint64_t now)
{
    if (getState() == ptcpChannelConnSuccess) {
        return;
    }
    int state = getState();
    switch (state) {
    case ptcpChannelConnStart: {
        bool expired = false;
        {
            Infra::CGuard guard(m_timeLock);
            // Adding to the start, rather than subtracting it from now, keeps an earlier now from
            // wrapping to a huge age. For a channel opened at 5000, 15000 still waits and 15001
            // fails.
            expired = now > m_connectStartTime + 10000;
        }
        if (expired) {
            setState(ptcpChannelConnFail);
            char name[64] = "unkown state";
            CStateNameTable::instance()->getStateName(
                CStateNameTable::PtcpChannelState, ptcpChannelConnFail, name, sizeof(name));
            NAT_LOG(logError, "state[%d:%s] ptcpChannel[%p]\n", ptcpChannelConnFail, name, static_cast<void*>(this));
        }
        break;
    }
    case ptcpChannelConnFail:
        setState(ptcpChannelDisconnect);
        break;
    // Reached only when the connection succeeds between the two reads of the state above.
    case ptcpChannelConnSuccess:
        NAT_LOG(logTrace, "ptcp channel connect success, ptcpChannel[%p]\r\n", static_cast<void*>(this));
        break;
    case ptcpChannelInit:
    case ptcpChannelDisconnect:
        break;
    default:
        NAT_LOG(logError, "error ptcp channel state[%d]\r\n", state);
        break;
    }
}

// Once connected, only readable data renews m_lastDataTime; sending does not. With the last data
// at 40000, 70000 is still in time and 70001 is not. Only the state changes here: the stream
// itself is not stopped.
void CPtcpChannel::longTimeTaskDeal(uint64_t now)
{
    if (getState() != ptcpChannelConnSuccess) {
        return;
    }
    uint64_t last = 0;
    {
        Infra::CGuard guard(m_timeLock);
        last = m_lastDataTime;
    }
    if (now > last + 30000) {
        NAT_LOG(logWarning, "ptcp channel heartbeat timeout![%llu] [%llu]\n", static_cast<unsigned long long>(now),
            static_cast<unsigned long long>(last));
        setState(ptcpChannelDisconnect);
    }
}

int CPtcpChannel::send(const Memory::CPacket& packet) { return m_ptcp->send(packet, 0); }

int CPtcpChannel::sendv(const Memory::CPacket* packets, int count, int* queued)
{
    return m_ptcp->sendv(packets, count, queued);
}

int CPtcpChannel::recv(Memory::CPacket& packet) { return m_ptcp->recv(packet, true); }

void CPtcpChannel::pop() { m_ptcp->pop(); }

int CPtcpChannel::peek(Memory::CPacket* packets, int count) { return m_ptcp->peek(packets, count); }

void CPtcpChannel::pop(int count) { m_ptcp->pop(count); }

int CPtcpChannel::getSendSpace()
{
    int space = 0;
    int length = sizeof(space);
    // A failed query reads as a full buffer.
    if (m_ptcp->getsockopt(ptcpOptSendFree, &space, &length) < 0) {
        return 0;
    }
    return space;
}

int CPtcpChannel::setsockopt(int option, const void* value, int length)
{
    return m_ptcp->setsockopt(option, value, length);
}

void CPtcpChannel::getStatus(PtcpStatus* status) { m_ptcp->getStatus(status); }

// The averages work from whole kilobytes and whole seconds: 3000000 bytes received over 12500 ms
// give 2929 KB, an age of 12 and 2929 * 8 / 12, about 1952.7.
void CPtcpChannel::getStatistics(PtcpChannelStatistics* statistics)
{
    PtcpTraffic traffic;
    m_ptcp->perform(&traffic, false);
    uint64_t now = m_clock();
    uint64_t age = 0;
    {
        Infra::CGuard guard(m_timeLock);
        age = now > m_connectStartTime ? (now - m_connectStartTime) / 1000 : 0;
    }
    statistics->recvKBytes = traffic.bytesReceived >> 10;
    statistics->sendKBytes = traffic.bytesSent >> 10;
    statistics->reservedRatio = traffic.bytesReceived != 0
        ? static_cast<double>(traffic.reserved1) / static_cast<double>(traffic.bytesReceived)
        : 0;
    statistics->recvRate = traffic.recvRate;
    statistics->sendRate = traffic.sendRate;
    // No whole second of age yet: no average rather than a division by zero.
    if (traffic.bytesReceived == 0 || age == 0) {
        statistics->avgRecvRate = 0;
        statistics->avgSendRate = 0;
    } else {
        statistics->avgRecvRate = static_cast<double>(statistics->recvKBytes) * 8 / static_cast<double>(age);
        statistics->avgSendRate = static_cast<double>(statistics->sendKBytes) * 8 / static_cast<double>(age);
    }
    statistics->age = age;
}

// A readable report that has already copied the old callback may still call it after this returns,
// so what it uses must live on beyond that.
void CPtcpChannel::setCallback(const DataProc& callback)
{
    Infra::CGuard guard(m_idLock);
    m_callback = callback;
}

void CPtcpChannel::setId(uint32_t id)
{
    Infra::CGuard guard(m_idLock);
    m_id = id;
}

uint32_t CPtcpChannel::getId()
{
    Infra::CGuard guard(m_idLock);
    return m_id;
}

void CPtcpChannel::setState(int state)
{
    Infra::CGuard guard(m_stateLock);
    m_state = state;
}

int CPtcpChannel::getState()
{
    Infra::CGuard guard(m_stateLock);
    return m_state;
}

void CPtcpChannel::getRemoteInfo(PtcpRemoteInfo* info)
{
    copyText(info->peerId, sizeof(info->peerId), m_peerId.c_str());
    copyText(info->peerIp, sizeof(info->peerIp), m_info.peer.ip);
    info->peerPort = static_cast<uint16_t>(m_info.peer.port);
}

void CPtcpChannel::getAddrInfo(PtcpAddrInfo* info)
{
    info->peerId = m_peerId;
    copyText(info->peerIp, sizeof(info->peerIp), m_info.peer.ip);
    info->peerPort = static_cast<uint16_t>(m_info.peer.port);
    copyText(info->localIp, sizeof(info->localIp), m_info.local.ip);
    info->localPort = static_cast<uint16_t>(m_info.local.port);
    info->linkKind = m_linkKind;
}

int CPtcpChannel::getLocalPort() { return m_info.local.port; }

int CPtcpChannel::getLinkKind() { return m_linkKind; }

void CPtcpChannel::onConnect(int result)
{
    if (result == 1) {
        NAT_LOG(logWarning, "CPtcpChannel::onConnect: ptcp connect fail!\n");
        setState(ptcpChannelConnFail);
        return;
    }
    NAT_LOG(logTrace, "ptcp connect sucess, ptcpChannel[%p]!\n", static_cast<void*>(this));
    uint64_t now = m_clock();
    {
        // The time is renewed before the state changes: longTimeTaskDeal reads it once it sees
        // Conn Success, and would otherwise judge the channel by a time from before the
        // connection.
        Infra::CGuard guard(m_timeLock);
        m_lastDataTime = now;
    }
    setState(ptcpChannelConnSuccess);
}

// May run with the stream's lock held, on a thread that is sending, so it only sets the state and
// makes no call back into the stream.
void CPtcpChannel::onException(int error)
{
    NAT_LOG(logWarning, "CPtcpChannel::onException: PTCP disconnect[%d]!\n", error);
    setState(ptcpChannelDisconnect);
}

void CPtcpChannel::onClose() { NAT_LOG(logWarning, "CPtcpChannel::onClose: ptcp close!\n"); }

void CPtcpChannel::onReadable()
{
    uint64_t now = m_clock();
    {
        Infra::CGuard guard(m_timeLock);
        m_lastDataTime = now;
    }
    uint32_t id = 0;
    // Copied so that the callback runs with no lock held and may itself call getId or setCallback.
    DataProc callback;
    {
        Infra::CGuard guard(m_idLock);
        id = m_id;
        callback = m_callback;
    }
    if (!callback.empty()) {
        callback(now, id);
    }
}

void CPtcpChannel::onWriteable() { }

CProxySingleThread::CProxySingleThread()
    : Infra::CThread("ProxyChannel Thread", priorityDefault, policyNormal, 0)
{
    CreateThread();
}

// The thread is ended before the list is emptied, for threadProc walks it, and without holding
// m_lock, which the thread may need to finish its pass.
CProxySingleThread::~CProxySingleThread()
{
    DestroyThread();
    Infra::CGuard guard(m_lock);
    m_tasks.clear();
    m_count = 0;
}

void CProxySingleThread::addTask(const Task& task)
{
    Infra::CGuard guard(m_lock);
    m_tasks.push_back(task);
    ++m_count;
}

// Drops only the first equal entry, so a task added twice must be removed twice. As a pass holds
// m_lock throughout, a task added once is neither running nor run again after this answers true.
bool CProxySingleThread::removeTask(const Task& task)
{
    Infra::CGuard guard(m_lock);
    for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (*it == task) {
            m_tasks.erase(it);
            --m_count;
            return true;
        }
    }
    return false;
}

int CProxySingleThread::taskCount()
{
    Infra::CGuard guard(m_lock);
    return m_count;
}

// Sleeps without the lock, which gives addTask and removeTask their turn. The period is the pass
// plus the wait: tasks that take 4 ms together run about every 14 ms, and a slow one delays the
// others on its thread.
void CProxySingleThread::threadProc()
{
    while (looping()) {
        {
            Infra::CGuard guard(m_lock);
            for (auto it = m_tasks.begin(); it != m_tasks.end();) {
                if ((*it)()) {
                    ++it;
                } else {
                    it = m_tasks.erase(it);
                    --m_count;
                }
            }
        }
        sleepMs(10);
    }
}

CProxyThreadPool* CProxyThreadPool::instance(int count)
{
    static std::mutex creation;
    static CProxyThreadPool* pool = nullptr;
    std::lock_guard<std::mutex> guard(creation);
    if (pool == nullptr) {
        pool = new CProxyThreadPool(count);
    }
    return pool;
}

CProxyThreadPool::CProxyThreadPool(int count)
{
    // A count of 0 or less still makes one thread, because attach reads m_threads[0] without a
    // check.
    for (int i = 0; i < (count > 0 ? count : 1); ++i) {
        m_threads.emplace_back(new CProxySingleThread());
    }
}

// The counts are read one after another, so tasks attached at the same moment may land on the same
// thread, which affects only the balance. With counts of 2, 1 and 1, index 1 is chosen. No task
// may call this from its own pass, which holds the lock that taskCount takes.
void CProxyThreadPool::attach(const CProxySingleThread::Task& task)
{
    size_t chosen = 0;
    int fewest = m_threads[0]->taskCount();
    for (size_t i = 1; i < m_threads.size(); ++i) {
        int count = m_threads[i]->taskCount();
        if (count < fewest) {
            fewest = count;
            chosen = i;
        }
    }
    m_threads[chosen]->addTask(task);
}

// Which thread got the task is not recorded, so they are asked in turn, each answering once its
// pass is over.
bool CProxyThreadPool::detach(const CProxySingleThread::Task& task)
{
    for (auto& thread : m_threads) {
        if (thread->removeTask(task)) {
            return true;
        }
    }
    return false;
}

} // namespace Tou
} // namespace Orvik
