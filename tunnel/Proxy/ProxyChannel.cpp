/*
 * Carries Tou packets and proxied TCP sessions over one PTCP channel, the part both tunnel ends
 * share. Outgoing data starts in readTask, which reads the sessions' sockets and queues packets
 * through the callbacks given out in createSession. Incoming data goes through receive, which
 * peeks packets, hands them to sessions or to the derived end's onTouPacket, and pops them once
 * they are dealt with. Senders hold m_channelLock shared while they use the channel, so replacing
 * the pointer waits for them. Releasing an end stops reading first, then lets the queue drain, and
 * drops the channel last.
 */
#include "tunnel/Proxy/ProxyChannel.h"

#include <vector>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

// Kept free in the PTCP send buffer for control packets.
const int controlReserve = 256;

// Attaching and detaching both build their task here, so the two name the same method on the same
// object.
CProxySingleThread::Task readTaskOf(CProxyChannel* channel)
{
    return CProxySingleThread::Task(&CProxyChannel::readTask, channel);
}

} // namespace

// m_clock has to be declared before m_createTime, because the second initializer calls the first.
// The read task may run before a derived constructor has finished; it is not virtual and returns
// at once while the session table is empty.
CProxyChannel::CProxyChannel(ClockProc clock)
    : m_clock(clock != nullptr ? clock : &Infra::CTime::monotonicMilliseconds)
    , m_createTime(m_clock())
{
    attachReadTask();
}

// Reading stops first so that no new socket data joins the queue being drained. Both drains share
// one deadline: if the first uses up the 2000 ms, the second checks the buffer once and returns,
// so the two waits do not add up.
CProxyChannel::~CProxyChannel()
{
    NAT_LOG(logTrace, "~~CProxyChannel [%p]\r\n", static_cast<void*>(this));
    detachReadTask();
    // Each session's "DISC" goes out behind the data it queued: let the
    // stream carry both before it goes, or the peer keeps those
    // connections open until its link times out.
    uint64_t deadline = Infra::CTime::monotonicMilliseconds() + releaseDrainMs;
    // The deadline is on the real monotonic clock, which drainSendQueue compares with; m_clock may
    // be another clock given to the constructor.
    drainSendQueue(deadline);
    {
        Infra::CGuard guard(m_sessionLock);
        m_sessions.clear();
    }
    drainSendQueue(deadline);
    dropChannel(m_channel);
    // A receive pass already under way ends before the members go.
    Infra::CGuard guard(m_receiveLock);
}

int CProxyChannel::getState()
{
    Infra::CGuard guard(m_stateLock);
    return m_state;
}

void CProxyChannel::setState(int state)
{
    Infra::CGuard guard(m_stateLock);
    m_state = state;
}

int CProxyChannel::getSwitchState()
{
    Infra::CGuard guard(m_switchLock);
    return m_switchState;
}

void CProxyChannel::setSwitchState(int state)
{
    Infra::CGuard guard(m_switchLock);
    m_switchState = state;
}

// Mirrors the PTCP state into the proxy state. A disconnect is not undone here, even when the PTCP
// channel still reports success, so an end closed by its peer or by a timeout stays closed.
void CProxyChannel::transferState()
{
    if (getState() == proxyChannelDisconnect) {
        return;
    }
    // This default stands when there is no channel, so an end without one becomes disconnected.
    int ptcpState = ptcpChannelDisconnect;
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            ptcpState = m_channel->getState();
        }
    }
    switch (ptcpState) {
    case ptcpChannelInit:
    case ptcpChannelConnStart:
        setState(proxyChannelInit);
        break;
    case ptcpChannelConnSuccess:
        setState(proxyChannelConnSuccess);
        break;
    case ptcpChannelConnFail:
    case ptcpChannelDisconnect:
        setState(proxyChannelDisconnect);
        break;
    default:
        NAT_LOG(logError, "error state[%d]\r\n", ptcpState);
        break;
    }
}

// Gives 0 without a channel, -1 when the stream refused the packet, and otherwise what the
// channel's send returned. The shared lock lets several threads send at once and keeps the channel
// from being swapped halfway.
int CProxyChannel::sendData(const Memory::CPacket& packet)
{
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        NAT_LOG(logWarning, "ptcp channel has closed!\n");
        return 0;
    }
    int r = m_channel->send(packet);
    if (r == -1) {
        NAT_LOG(logError, "send ret == -1, error!!!!\n");
    }
    return r;
}

// The gathering send given to sessions. Unlike sendData it needs the connected state; queued is
// cleared first, so a caller that gets an early 0 also reads that no packet was taken.
int CProxyChannel::writev(const Memory::CPacket* packets, int count, int* queued)
{
    *queued = 0;
    if (getState() != proxyChannelConnSuccess) {
        return 0;
    }
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        NAT_LOG(logWarning, "ptcp channel has closed!\n");
        return 0;
    }
    int r = m_channel->sendv(packets, count, queued);
    if (r == -1) {
        NAT_LOG(logError, "send ret == -1, error!!!!\n");
    }
    return r;
}

// What sessions may fill, with the control reserve taken off. With 1000 bytes free they are
// offered 744; with 200 free the difference is -56 and they are offered 0, while a pause or an
// acknowledgement can still be queued.
int CProxyChannel::freeSendSpace()
{
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        return 0;
    }
    int space = m_channel->getSendSpace() - controlReserve;
    return space > 0 ? space : 0;
}

// The size passed becomes the packet's length on the stream, so callers give the size of the very
// structure they then fill in place.
Memory::CPacket CProxyChannel::controlPacket(size_t size)
{
    Memory::CPacket packet(1024);
    packet.resize(size);
    return packet;
}

// Counts both 0 (no channel) and -1 as not sent, so callers have a single test for trying again.
// The name passed in what goes into the log line and nowhere else.
bool CProxyChannel::sendControl(const Memory::CPacket& packet, const char* what)
{
    if (!packet.valid()) {
        return false;
    }
    // -1 is a packet the stream refused (full or not connected): not sent.
    int r = sendData(packet);
    if (r <= 0) {
        NAT_LOG(logError, "call sendData failed.\r\n[%s]\r\n", what);
        return false;
    }
    return true;
}

bool CProxyChannel::sendKeepAlive()
{
    Memory::CPacket packet(touHeaderSize);
    packet.resize(touHeaderSize);
    buildTouKeepAlive(reinterpret_cast<TouHeader*>(packet.getBuffer()));
    return sendControl(packet, "sendKeepAlive");
}

bool CProxyChannel::sendPause()
{
    Memory::CPacket packet = controlPacket(touHeaderSize);
    buildTouPause(reinterpret_cast<TouHeader*>(packet.getBuffer()));
    return sendControl(packet, "sendPause");
}

bool CProxyChannel::sendPauseAck(uint32_t channelId)
{
    Memory::CPacket packet = controlPacket(sizeof(TouChannelPacket));
    buildTouPauseAck(reinterpret_cast<TouChannelPacket*>(packet.getBuffer()), channelId);
    return sendControl(packet, "sendPauseAck");
}

bool CProxyChannel::sendResume(uint32_t channelId)
{
    Memory::CPacket packet = controlPacket(sizeof(TouChannelPacket));
    buildTouResume(reinterpret_cast<TouChannelPacket*>(packet.getBuffer()), channelId);
    return sendControl(packet, "sendResume");
}

bool CProxyChannel::sendResumeAck(uint32_t channelId)
{
    Memory::CPacket packet = controlPacket(sizeof(TouChannelPacket));
    buildTouResumeAck(reinterpret_cast<TouChannelPacket*>(packet.getBuffer()), channelId);
    return sendControl(packet, "sendResumeAck");
}

bool CProxyChannel::sendResumeSuccess()
{
    Memory::CPacket packet = controlPacket(touHeaderSize);
    buildTouResumeSuccess(reinterpret_cast<TouHeader*>(packet.getBuffer()));
    return sendControl(packet, "sendResumeSuccess");
}

// A target the builder rejects fails before anything is queued, so the peer sees no part of it.
bool CProxyChannel::sendSyn(uint32_t sessionId, const char* ip, uint16_t port)
{
    NAT_LOG(logTrace, "connect remote [%s:%u] sessoin[%u].\r\n", ip, port, sessionId);
    Memory::CPacket packet = controlPacket(sizeof(TouSynPacket));
    if (!buildTouSyn(reinterpret_cast<TouSynPacket*>(packet.getBuffer()), sessionId, ip, port)) {
        NAT_LOG(logError, "invalid syn target [%s].\r\n", ip);
        return false;
    }
    return sendControl(packet, "sendSyn");
}

bool CProxyChannel::sendAck(uint32_t sessionId, int code)
{
    Memory::CPacket packet = controlPacket(sizeof(TouAckPacket));
    buildTouAck(reinterpret_cast<TouAckPacket*>(packet.getBuffer()), sessionId, code);
    return sendControl(packet, "sendAck");
}

// The session gets callbacks bound to this object, so it must not use them after the channel is
// gone. It is not entered in m_sessions here; that is left to the caller.
ProxySessionPtr CProxyChannel::createSession(uint32_t id, int mtu, const std::string& ip, uint16_t port)
{
    return ProxySessionPtr(new CProxySession(id, CProxySession::SendProc(&CProxyChannel::sendData, this),
        CProxySession::FreeSpaceProc(&CProxyChannel::freeSendSpace, this),
        CProxySession::GatherProc(&CProxyChannel::writev, this), ip, port, mtu, m_clock));
}

// The flag makes repeated calls harmless, which the link switch relies on: it detaches again at
// each heartbeat for as long as its pause is refused.
void CProxyChannel::attachReadTask()
{
    Infra::CGuard guard(m_taskLock);
    if (!m_taskAttached) {
        CProxyThreadPool::instance(1)->attach(readTaskOf(this));
        m_taskAttached = true;
    }
}

void CProxyChannel::detachReadTask()
{
    Infra::CGuard guard(m_taskLock);
    if (m_taskAttached) {
        CProxyThreadPool::instance(1)->detach(readTaskOf(this));
        m_taskAttached = false;
    }
}

// Goes round the connected sessions once and stops at the first that reports blocked, remembering
// its id so that the next pass begins there and low ids do not starve the others. With sessions 3,
// 7 and 9 and a block at 9, the next pass takes 9, 3, 7. The table lock is held throughout, so no
// session is erased under the iterators.
bool CProxyChannel::readTask()
{
    Infra::CGuard guard(m_sessionLock);
    if (m_sessions.empty()) {
        return true;
    }
    // The remembered session may have ended: lower_bound then gives the next higher id, or the
    // end, from where the pass wraps to the first.
    auto start = m_sessions.lower_bound(m_resumeId);
    if (start == m_sessions.end()) {
        start = m_sessions.begin();
    }
    auto it = start;
    do {
        ProxySessionPtr session = it->second;
        if (session->getState() == sessionConnSuccess) {
            bool blocked = false;
            session->readTcp(&blocked);
            if (blocked) {
                m_resumeId = it->first;
                return true;
            }
        }
        if (++it == m_sessions.end()) {
            it = m_sessions.begin();
        }
    } while (it != start);
    return true;
}

// Closed sessions stay in the table; sweepSessions or ackDisconnectedSessions takes them out
// later. Those already disconnected or timed out are passed over, so none is closed and logged
// twice.
bool CProxyChannel::closeStalledSessions(uint64_t now)
{
    bool closed = false;
    Infra::CGuard guard(m_sessionLock);
    for (auto& entry : m_sessions) {
        const ProxySessionPtr& session = entry.second;
        int state = session->getState();
        if (state != sessionDisconnect && state != sessionConnTimeout && session->pendingStalled(now)) {
            NAT_LOG(logWarning, "session[%u] local socket took nothing for %llu ms, closing it.\r\n", entry.first,
                static_cast<unsigned long long>(CProxySession::pendingStallMs));
            session->setState(sessionDisconnect);
            session->flushPending();
            closed = true;
        }
    }
    return closed;
}

bool CProxyChannel::anyPending()
{
    Infra::CGuard guard(m_sessionLock);
    for (auto& entry : m_sessions) {
        if (entry.second->hasPending()) {
            return true;
        }
    }
    return false;
}

// receive is called with m_sessionLock free. It takes m_receiveLock first and m_sessionLock inside
// it, so calling it with the table locked would reverse that order and could deadlock.
void CProxyChannel::moveStalledStream(uint64_t now)
{
    bool closed = closeStalledSessions(now);
    if (closed || anyPending()) {
        receive(getPtcpChannelId());
    }
}

// The counter moves on unless a due keep-alive was refused. At 0 one is sent, 1 to 4 just count,
// and 5 sends again; if that is refused the counter stays at 5 and the next step retries.
void CProxyChannel::keepAliveStep()
{
    // The base sender, on the main channel.
    if (m_keepAliveTicks % 5 != 0 || CProxyChannel::sendKeepAlive()) {
        ++m_keepAliveTicks;
    }
}

// Sends while holding m_sessionLock, which is allowed because sendAck takes m_channelLock shared.
// A session whose acknowledgement was refused stays for the next call.
void CProxyChannel::ackDisconnectedSessions()
{
    Infra::CGuard guard(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->getState() == sessionDisconnect && sendAck(it->first, touAckDisconnect)) {
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void CProxyChannel::sweepSessions(std::vector<ProxySessionPtr>* repeated)
{
    // Released after the lock.
    std::vector<ProxySessionPtr> removed;
    Infra::CGuard guard(m_sessionLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        ProxySessionPtr& session = it->second;
        // Stepped before its state is read, so a change made by this step is acted on in the same
        // sweep.
        session->heartbeat();
        bool remove = true;
        switch (session->getState()) {
        case sessionConnRepeatId:
            NAT_LOG(logWarning, "repeat session id[%u], recreate session!\n", it->first);
            if (repeated != nullptr) {
                repeated->push_back(session);
            }
            break;
        case sessionConnFail:
            NAT_LOG(logTrace, "session[%u] connect failed!\n", it->first);
            break;
        case sessionConnTimeout:
            NAT_LOG(logTrace, "session[%u] connect timeout!\n", it->first);
            break;
        case sessionDisconnect:
            NAT_LOG(logTrace, "session[%u] connect disconnected!\n", it->first);
            break;
        default:
            remove = false;
            break;
        }
        if (remove) {
            // Copied before the erase, because session refers into the table entry that the erase
            // destroys.
            removed.push_back(session);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// A packet for an unknown session leaves consumed as the caller set it. receive sets it to true,
// so such a packet is dropped and does not hold up the stream.
void CProxyChannel::deliverToSession(const Memory::CPacket& packet, bool* consumed)
{
    ProxySessionPtr session = findSession(getTouSessionId(packet.getBuffer()));
    if (session) {
        session->onData(packet, consumed);
    }
}

void CProxyChannel::drainSendQueue(uint64_t deadline)
{
    for (;;) {
        {
            Infra::CReadLockGuard guard(m_channelLock);
            if (!m_channel || m_channel->getState() != ptcpChannelConnSuccess) {
                return;
            }
            PtcpStatus status;
            m_channel->getStatus(&status);
            // Free space equal to the whole buffer means that nothing is left queued.
            if (status.sendBufferFree >= status.sendBufferSize) {
                return;
            }
        }
        if (Infra::CTime::monotonicMilliseconds() >= deadline) {
            NAT_LOG(logWarning, "send queue not drained on release, dropping it.\r\n");
            return;
        }
        // Sleeps with m_channelLock released, so a thread that wants to replace the channel is not
        // kept waiting for the whole drain.
        Infra::CThread::sleepMs(5);
    }
}

// The exclusive lock covers just the pointer swap; the callback is removed and the channel
// destroyed after it. An empty slot is left alone, so a second call does no harm.
void CProxyChannel::dropChannel(Memory::TSharedPtr<CPtcpChannel>& slot)
{
    Memory::TSharedPtr<CPtcpChannel> dropped;
    {
        Infra::CWriteLockGuard guard(m_channelLock);
        dropped = slot;
        slot.reset();
    }
    if (dropped) {
        dropped->setCallback(CPtcpChannel::DataProc());
        CPtcpChannelMng::destroyByChannel(dropped);
    }
}

// Removing the callback stops new calls from the main channel, and taking m_receiveLock waits for
// a pass already running. Later passes see m_receiving false and return before they touch a
// derived method.
void CProxyChannel::stopReceiving()
{
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            m_channel->setCallback(CPtcpChannel::DataProc());
        }
    }
    Infra::CGuard guard(m_receiveLock);
    m_receiving = false;
}

// Callers hold m_channelLock, as the pointer is read without locking here.
Memory::TSharedPtr<CPtcpChannel> CProxyChannel::pickChannel(uint32_t) { return m_channel; }

// The lock was free between the peek and this pop, so a link switch may have replaced the channel
// meanwhile. The choice is made again, and on a mismatch nothing is popped and the caller ends its
// pass.
bool CProxyChannel::popFrom(uint32_t channelId, const Memory::TSharedPtr<CPtcpChannel>& channel, int count)
{
    Infra::CReadLockGuard guard(m_channelLock);
    if (pickChannel(channelId).get() != channel.get()) {
        return false;
    }
    channel->pop(count);
    return true;
}

// Needs a count of at least 1, as the first packet is read without a check. Data packets for
// sessions 5, 5 and 8 give 2; the third starts the next run.
int CProxyChannel::dataRun(const Memory::CPacket* packets, int count)
{
    // Checked without the log lines of checkTouPacket: a packet that fails
    // is left to the one-by-one handling, which logs it.
    auto inRun = [&](const Memory::CPacket& packet, uint32_t id) {
        const uint8_t* bytes = packet.getBuffer();
        return packet.size() >= touHeaderSize && getTouType(bytes) == touTypeData &&
               touPacketSize(bytes) == static_cast<int>(packet.size()) && getTouSessionId(bytes) == id;
    };
    if (packets[0].size() < touHeaderSize) {
        return 0;
    }
    uint32_t id = getTouSessionId(packets[0].getBuffer());
    int n = 0;
    while (n < count && inRun(packets[n], id)) {
        ++n;
    }
    return n;
}

// One pass: retries what sessions hold back, then peeks and handles batches until the stream has
// no more or a session cannot take its packet. The channel lock is held just to choose and peek,
// since sessions and handlers may send and so take it again.
void CProxyChannel::receive(uint32_t channelId)
{
    Infra::CGuard receiveGuard(m_receiveLock);
    if (!m_receiving) {
        return;
    }
    {
        Infra::CGuard guard(m_sessionLock);
        for (auto& entry : m_sessions) {
            if (entry.second->hasPending()) {
                entry.second->flushPending();
            }
        }
    }
    // The packets are looked at in runs taken from the stream at once: a
    // session's consecutive data packets go to its socket in one write, the
    // others one by one as they come (TunnelBench, 0.1 ms without loss:
    // with the session's reads into its packets, 14.8 CPU seconds per GB
    // where it took 24.6, and 123 MB/s where it moved 74).
    Memory::CPacket packets[CProxySession::runPackets];
    for (;;) {
        Memory::TSharedPtr<CPtcpChannel> channel;
        int count = 0;
        {
            Infra::CReadLockGuard guard(m_channelLock);
            channel = pickChannel(channelId);
            if (!channel) {
                return;
            }
            count = channel->peek(packets, CProxySession::runPackets);
            if (count < 0) {
                return;
            }
        }
        for (int i = 0; i < count;) {
            const Memory::CPacket& packet = packets[i];
            // An empty packet ends the connection: the state becomes disconnected and the pass
            // stops without popping it.
            if (packet.size() == 0) {
                setState(proxyChannelDisconnect);
                return;
            }
            int run = dataRun(&packets[i], count - i);
            if (run > 0) {
                bool consumed = true;
                ProxySessionPtr session = findSession(getTouSessionId(packet.getBuffer()));
                // Without a session the whole run counts as taken and is thrown away. If a session
                // takes 2 of 4 and clears consumed, those 2 are popped and the third is first in
                // the stream for the next pass.
                int taken = session ? session->onDataRun(&packets[i], run, &consumed) : run;
                if (!popFrom(channelId, channel, taken) || !consumed) {
                    // Left first in the stream until its session can take it.
                    return;
                }
                i += taken;
                continue;
            }
            // Session data is popped after handling, so a refused packet stays in the stream.
            // Anything else is popped before it, so it is not handled twice.
            bool data = isSessionData(packet);
            if (!data && !popFrom(channelId, channel, 1)) {
                return;
            }
            bool consumed = true;
            // A packet that fails the check leaves consumed true and is still popped, so it cannot
            // block those behind it.
            if (checkTouPacket(packet)) {
                onTouPacket(packet, &consumed);
            }
            if (!consumed || (data && !popFrom(channelId, channel, 1))) {
                return;
            }
            ++i;
        }
    }
}

// On false the caller's record is left as it was, unlike getStatus, which clears it first.
bool CProxyChannel::getStatistics(PtcpChannelStatistics* statistics)
{
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        return false;
    }
    m_channel->getStatistics(statistics);
    return true;
}

bool CProxyChannel::getStatus(PtcpStatus* status)
{
    *status = PtcpStatus();
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        return false;
    }
    m_channel->getStatus(status);
    return true;
}

bool CProxyChannel::getRemoteInfo(PtcpRemoteInfo* info)
{
    Infra::CReadLockGuard guard(m_channelLock);
    if (!m_channel) {
        return false;
    }
    m_channel->getRemoteInfo(info);
    return true;
}

int CProxyChannel::getLocalPort()
{
    Infra::CReadLockGuard guard(m_channelLock);
    return m_channel ? m_channel->getLocalPort() : 0;
}

// 0 stands for no main channel.
uint32_t CProxyChannel::getPtcpChannelId()
{
    Infra::CReadLockGuard guard(m_channelLock);
    return m_channel ? m_channel->getId() : 0;
}

size_t CProxyChannel::sessionCount()
{
    Infra::CGuard guard(m_sessionLock);
    return m_sessions.size();
}

// The shared pointer keeps the session alive after the lock is released, even if a sweep erases
// its entry meanwhile.
ProxySessionPtr CProxyChannel::findSession(uint32_t id)
{
    Infra::CGuard guard(m_sessionLock);
    auto it = m_sessions.find(id);
    return it != m_sessions.end() ? it->second : ProxySessionPtr();
}

// A snapshot in ascending order; a session listed here may have ended by the time the caller looks
// it up.
std::vector<uint32_t> CProxyChannel::sessionIds()
{
    std::vector<uint32_t> ids;
    Infra::CGuard guard(m_sessionLock);
    for (const auto& entry : m_sessions) {
        ids.push_back(entry.first);
    }
    return ids;
}

} // namespace Tou
} // namespace Orvik
