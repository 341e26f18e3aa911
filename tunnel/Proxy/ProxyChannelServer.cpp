/*
 * Turns packets from one PTCP channel into sessions towards local ports, and can swap that channel
 * for another while the sessions stay in place. The receive thread feeds onTouPacket, which
 * delivers data, opens sessions and notes pauses and resumes; the swap itself is done in
 * heartbeat, through procLinkSwitch. A move takes two objects: the paused one and the one whose
 * link brought the resume. pairProxyChannels gives each the other's channel id, each then fetches
 * that channel from the CPtcpChannelMng table, and the id kept in m_switchTarget opens the way
 * back.
 */
#include "tunnel/Proxy/ProxyChannelServer.h"

#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

const uint64_t connectLimitMs = 10000;

} // namespace

CProxyChannelServer::CProxyChannelServer(const std::string& peerId,
    const Memory::TSharedPtr<NATTraver::Socket>& socket, const NATTraver::IceConnInfo& info, int streamType,
    const Memory::TSharedPtr<CProxyServerConfig>& config, int linkKind, const SwitchHandler& handler,
    ClockProc clock)
    : CProxyChannel(clock)
    , m_streamType(streamType)
    , m_switchHandler(handler)
    , m_config(config)
{
    Memory::TSharedPtr<CPtcpChannel> channel;
    CPtcpChannelMng::create(channel, m_config->getConfig(optionPtcpThreadNum),
        m_config->getConfig(optionPtcpSendBuffer), m_config->getConfig(optionPtcpRecvBuffer),
        CPtcpChannel::DataProc(&CProxyChannelServer::onPtcpData, this), &info, socket, peerId, linkKind);
    {
        // m_channel is set before listen() is called, under the exclusive lock that switchChannel
        // also takes when it replaces the pointer.
        Infra::CWriteLockGuard guard(m_channelLock);
        m_channel = channel;
    }
    channel->listen();
    m_createTime = m_clock();
}

CProxyChannelServer::~CProxyChannelServer()
{
    NAT_LOG(logTrace, "~~CProxyChannelServer [%p]\r\n", static_cast<void*>(this));
    // Must be called here and not left to the base: once this destructor has ended, a packet would
    // no longer reach this class's onTouPacket.
    stopReceiving();
}

// The id says which PTCP channel has data; after a switch that is a different channel from the one
// made in the constructor.
void CProxyChannelServer::onPtcpData(uint64_t, uint32_t channelId) { receive(channelId); }

void CProxyChannelServer::heartbeat()
{
    uint64_t now = m_clock();
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            m_channel->heartbeat(now);
        }
    }
    transferState();
    int state = getState();
    switch (state) {
    case proxyChannelInit:
        // Strictly greater: a channel still in the init state after exactly 10000 ms gets one more
        // heartbeat, after 10001 ms it is given up.
        if (now - m_createTime > connectLimitMs) {
            setState(proxyChannelDisconnect);
        } else {
            procLinkSwitch();
        }
        break;
    case proxyChannelConnSuccess: {
        sweepSessions(nullptr);
        // A session whose local socket stopped reading holds the stream's
        // head.
        moveStalledStream(now);
        procLinkSwitch();
        break;
    }
    case proxyChannelDisconnect:
        break;
    default:
        NAT_LOG(logError, "error state[%d].\r\n", state);
        break;
    }
}

bool CProxyChannelServer::longTimeTaskDeal(uint64_t now)
{
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            m_channel->longTimeTaskDeal(now);
        }
    }
    int state = getState();
    if (state == proxyChannelDisconnect) {
        return false;
    }
    // Relies on the numbering of ServerSwitchState: its values start at 3 (pause), so keep-alives
    // and disconnect acknowledgements rest during the whole switch. A new switch state below 3
    // would not hold them back.
    if (state != proxyChannelConnSuccess || getSwitchState() >= switchStateServerPause) {
        return true;
    }
    keepAliveStep();
    ackDisconnectedSessions();
    return true;
}

bool CProxyChannelServer::onTouPacket(const Memory::CPacket& packet, bool* consumed)
{
    const uint8_t* bytes = packet.getBuffer();
    int type = getTouType(bytes);
    switch (type) {
    case touTypeData:
    case touTypeAck:
        deliverToSession(packet, consumed);
        return true;
    case touTypeSyn: {
        // 16 bytes hold the longest dotted IPv4 address, 15 characters, and its terminating zero.
        char ip[16] = "";
        uint16_t port = 0;
        getTouSynTarget(bytes, ip, sizeof(ip), &port);
        return createTcpSession(ip, port, getTouSessionId(bytes));
    }
    case touTypeKeepAlive:
    case touTypeDataExt:
        return true;
    case touTypeDisconnect:
        setState(proxyChannelDisconnect);
        return true;
    case touTypeCommand: {
        uint16_t option = 0;
        uint32_t value = 0;
        getTouCommand(bytes, &option, &value);
        onTouCommand(option, value);
        return true;
    }
    case touTypePause: {
        NAT_LOG(logWarning, "recv touTypePause\r\n");
        // Only noted here; the next heartbeat stops the reading and acknowledges. The time is that
        // of the pause's arrival, so the wait for that heartbeat already counts against
        // pairingWindowMs.
        Infra::CGuard guard(m_switchLock);
        m_switchState = switchStateServerPause;
        m_pauseTime = m_clock();
        return true;
    }
    case touTypeResume:
        onResume(getTouChannelId(bytes));
        return true;
    case touTypeResumeSuccess: {
        NAT_LOG(logWarning, "recv touTypeResumeSuccess.\r\n");
        int switchState = getSwitchState();
        // The client's confirmation ends the switch: reading starts again only now, and only from
        // the state in which a resume acknowledgement was due or sent.
        if (switchState == switchStateResumeAck) {
            attachReadTask();
            setSwitchState(switchStateInit);
        } else {
            NAT_LOG(logError, "recv touTypeResumeSuccess in error state[%d].\r\n", switchState);
        }
        return true;
    }
    default:
        NAT_LOG(logError, "invalid tou message[%d].\r\n", type);
        return false;
    }
}

// What a resume means depends on the state it meets. In the init state it comes over a new link
// and names the paused partner; after our pause acknowledgement it means the client stays on this
// link; in the wait-again state it asks for the exchanged channels to be swapped back.
void CProxyChannelServer::onResume(uint32_t carried)
{
    uint32_t current = getPtcpChannelId();
    switch (getSwitchState()) {
    case switchStateInit:
        NAT_LOG(logWarning, "recv touTypeResume in p2p channel in switch state [switchStateInit].\r\n");
        detachReadTask();
        // Set before the handler runs: mayPairWith accepts the asker only in this state, and
        // setSwitchChannelId moves it on from here. Setting it afterwards would overwrite the step
        // chosen by the pairing.
        setSwitchState(switchStateServerResume);
        if (m_switchHandler.empty() || !m_switchHandler(carried, current)) {
            NAT_LOG(logError, "call m_switchHandler failed.[%u][%u]\r\n", carried, current);
        }
        break;
    case switchStateServerPauseAck:
        NAT_LOG(logWarning, "recv touTypeResume in relay channel in switch state [switchStatePauseAck].\r\n");
        // No swap is needed, so the acknowledgement carries this channel's own id. If the stream
        // refuses it, the flag makes procLinkSwitch send it again.
        m_resumeAckDue = !sendResumeAck(current);
        setSwitchState(switchStateResumeAck);
        break;
    case switchStateWaitSwitchAgain:
        NAT_LOG(logWarning, "recv touTypeResume in relay channel in switch state [switchStateWaitSwitchAgain].\r\n");
        // Passes the id kept by switchChannel, not the one in the packet: a fallback can only go
        // to the partner of the earlier swap.
        if (m_switchHandler.empty() || !m_switchHandler(switchTarget(), current)) {
            NAT_LOG(logError, "call m_switchHandler failed.[%u][%u]\r\n", carried, current);
        }
        break;
    case switchStateResumeAck:
        // Our acknowledgement was lost: the client asks again.
        m_resumeAckDue = true;
        break;
    default:
        NAT_LOG(logError, "state[%d] is not correct.\r\n", getState());
        break;
    }
}

bool CProxyChannelServer::createTcpSession(const char* ip, uint16_t port, uint32_t id)
{
    ProxySessionPtr session;
    {
        Infra::CGuard guard(m_sessionLock);
        if (m_sessions.count(id) != 0) {
            NAT_LOG(logError, "repeat key, recreate session id[%d]\n", id);
            // The two refusals differ for the client: an id already in use is answered as an
            // invalid session, a target that is not allowed as a disconnect.
            sendAck(id, touAckSessionInvalid);
            return false;
        }
    }
    // Only the device itself, or what its owner listed: otherwise any client
    // could reach every host of the device's network through it.
    if (!m_config->isSynTargetAllowed(ip)) {
        NAT_LOG(logWarning, "session[%u] target <%s:%u> is not allowed.\r\n", id, ip, port);
        sendAck(id, touAckDisconnect);
        return false;
    }
    session = createSession(id, m_config->getConfig(optionMtu), ip, port);
    session->connect(ip, port, m_config->getConfig(optionSessionRecvBuffer),
        m_config->getConfig(optionSessionSendBuffer));
    // The session was created and connected without the lock, so the id may have been taken since
    // the first check; emplace then leaves the existing session untouched and this one is refused.
    Infra::CGuard guard(m_sessionLock);
    if (!m_sessions.emplace(id, session).second) {
        NAT_LOG(logError, "repeat key, recreate session id[%d]\n", id);
        sendAck(id, touAckSessionInvalid);
        return false;
    }
    return true;
}

void CProxyChannelServer::onTouCommand(uint16_t option, uint32_t value)
{
    // Options from the client are applied only while optionRemoteCommand is non-zero in the
    // device's own configuration.
    if (m_config->getConfig(optionRemoteCommand) == 0) {
        NAT_LOG(logWarning, "Remote Command Disable\n");
        return;
    }
    m_config->setConfig(option, static_cast<int>(value));
}

uint32_t CProxyChannelServer::switchTarget()
{
    Infra::CGuard guard(m_switchLock);
    return m_switchTarget;
}

void CProxyChannelServer::procLinkSwitch()
{
    int state = getSwitchState();
    switch (state) {
    case switchStateInit:
    case switchStateServerPauseAck:
    case switchStateServerResume:
    case switchStateWaitSwitchAgain:
        break;
    case switchStateResumeAck:
        if (m_resumeAckDue) {
            m_resumeAckDue = !sendResumeAck(getPtcpChannelId());
        }
        break;
    case switchStateServerPause:
        // Reading is detached before the acknowledgement goes out. If that is refused the state
        // stays at pause, so this call is repeated at the next heartbeat too.
        detachReadTask();
        // Refused by the stream: sent again at the next heartbeat.
        if (sendPauseAck(getPtcpChannelId())) {
            setSwitchState(switchStateServerPauseAck);
        }
        break;
    case switchStateSwitchToNew:
    case switchStateSwitchBack:
        // The paused side, which moves to the new link or back to its first one. The swap comes
        // first so that the acknowledgement travels over, and names, the channel just taken.
        if (switchChannel()) {
            m_resumeAckDue = !sendResumeAck(getPtcpChannelId());
            setSwitchState(switchStateResumeAck);
        }
        break;
    case switchStateSwitchToOld:
        // The side that brought the new link now holds the old channel, and waits there in case
        // the client falls back.
        if (switchChannel()) {
            setSwitchState(switchStateWaitSwitchAgain);
        }
        break;
    case switchStateSwitchAgain:
        // The fallback is complete for this side: it has its own first channel again and can take
        // a new resume.
        if (switchChannel()) {
            setSwitchState(switchStateInit);
        }
        break;
    default:
        NAT_LOG(logError, "error link switch state[%d]\r\n", state);
        break;
    }
}

// Replaces m_channel by the channel whose id is m_switchTarget, then keeps the replaced id as the
// new target. Example: a channel on 7 with target 9 ends on 9 with target 7. If 9 is no longer in
// the table, the tunnel is set to disconnected.
bool CProxyChannelServer::switchChannel()
{
    uint32_t target = switchTarget();
    NAT_LOG(logWarning, "switch channel  to %u\r\n", target);
    uint32_t previous = 0;
    bool found = false;
    {
        Infra::CWriteLockGuard guard(m_channelLock);
        // The old channel stays in the table for the partner; without a new
        // one it stays ours, so that our release removes it from the table.
        Memory::TSharedPtr<CPtcpChannel> next;
        if (CPtcpChannelMng::getPtcpChannel(target, next)) {
            previous = m_channel ? m_channel->getId() : 0;
            // Redirects the channel's data to this object. Until the partner has done its own
            // swap, both objects can hold the same PTCP channel.
            next->setCallback(CPtcpChannel::DataProc(&CProxyChannelServer::onPtcpData, this));
            m_channel = next;
            found = true;
        }
    }
    if (!found) {
        NAT_LOG(logError, "switch channel failed.\r\n");
        setState(proxyChannelDisconnect);
        return false;
    }
    Infra::CGuard guard(m_switchLock);
    m_switchTarget = previous;
    return true;
}

// Called for both partners by pairProxyChannels. It only picks the next step from the current
// state; the swap follows at the heartbeat. The state is written directly because m_switchLock is
// already held.
void CProxyChannelServer::setSwitchChannelId(uint32_t id)
{
    Infra::CGuard guard(m_switchLock);
    m_switchTarget = id;
    switch (m_switchState) {
    case switchStateServerPauseAck:
        m_switchState = switchStateSwitchToNew;
        break;
    case switchStateServerResume:
        m_switchState = switchStateSwitchToOld;
        break;
    case switchStateWaitSwitchAgain:
        m_switchState = switchStateSwitchAgain;
        break;
    case switchStateResumeAck:
        m_switchState = switchStateSwitchBack;
        break;
    default:
        NAT_LOG(logError, "setSwitchChannelId::error switch state[%d]\r\n", m_switchState);
        break;
    }
}

bool CProxyChannelServer::mayPairWith(CProxyChannelServer& asker, uint64_t now)
{
    // The asker is read before our own lock is taken, so none of its getters runs under it.
    int askerState = asker.getSwitchState();
    uint32_t askerId = asker.getPtcpChannelId();
    Infra::CGuard guard(m_switchLock);
    if (askerState == switchStateServerResume) {
        // With a pause at 5000 ms, a resume paired at 7000 is accepted and one at 7001 refused.
        return m_switchState == switchStateServerPauseAck && now - m_pauseTime <= pairingWindowMs;
    }
    if (askerState == switchStateWaitSwitchAgain) {
        // After the first swap our target is the channel we gave away, which the asker now holds,
        // so equal ids prove that the two were paired before.
        return m_switchState == switchStateResumeAck && m_switchTarget == askerId;
    }
    return false;
}

// The order of the ids matters: id1 is the partner being asked for, id2 the channel that received
// the resume. Both must be found, and the rules hold, before either is changed.
bool pairProxyChannels(const std::vector<ProxyChannelServerPtr>& channels, uint32_t id1, uint32_t id2)
{
    if (id1 == id2) {
        NAT_LOG(logError, "onPtcpChannelSwitch:: id1 is equal to id2[%u]\r\n", id1);
        return false;
    }
    NAT_LOG(logWarning, "switch channel between [%u] and [%u]\r\n", id1, id2);
    ProxyChannelServerPtr first;
    ProxyChannelServerPtr second;
    for (const ProxyChannelServerPtr& channel : channels) {
        uint32_t id = channel->getPtcpChannelId();
        // An id of 0 is never matched, so a resume carrying 0 finds no partner.
        if (id == 0) {
            continue;
        }
        if (id == id1) {
            first = channel;
            NAT_LOG(logWarning, "channel %u found.\r\n", id);
        } else if (id == id2) {
            second = channel;
            NAT_LOG(logWarning, "channel %u found.\r\n", id);
        }
        if (first && second) {
            break;
        }
    }
    if (!first || !second) {
        return false;
    }
    // A resume names its paused partner by id: the partner must really be
    // waiting for it, and not for long.
    if (!first->mayPairWith(*second, second->clockNow())) {
        NAT_LOG(logError, "channel %u may not be paired with %u now.\r\n", id1, id2);
        return false;
    }
    first->setSwitchChannelId(id2);
    second->setSwitchChannelId(id1);
    return true;
}

} // namespace Tou
} // namespace Orvik
