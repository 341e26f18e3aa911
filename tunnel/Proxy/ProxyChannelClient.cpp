/*
 * Runs the client end of a tunnel: it connects a PTCP channel over a link already found, turns
 * local sockets into sessions, and tries to move a relayed tunnel to a better link.
 * longTimeTaskDeal starts the search, and heartbeat polls it and drives the switch through pause,
 * resume and finish. The peer's two acknowledgements arrive through onTouPacket, which advances
 * the same m_switchState under m_switchLock. Until the switch is finished m_channel stays the
 * relay channel and m_switchChannel the candidate, so a failed step can resume on the relay.
 */
#include "tunnel/Proxy/ProxyChannelClient.h"

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tunnel/LinkThrough/LinkThroughClientImpl.h"
#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/Proxy/ProxyP2PClient.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

// How long the main channel may stay unconnected before heartbeat gives the tunnel up.
const uint64_t connectLimitMs = 10000;
const uint64_t iceLimitMs = 10000;
// Used twice: once for everything from the sent pause to the resume acknowledgement, and once more
// for the resume on the relay.
const uint64_t switchStepLimitMs = 2000;
// The wait before the next search grows by this much with each search that ends in success or
// failure, up to retryMaxMs.
const uint64_t retryGrowthMs = 10000;
const uint64_t retryMaxMs = 30000;
// Compared with <=, so a count of 3 still lets a switch start and a count of 4 does not.
const uint32_t maxSwitchAttempts = 3;

// Guards the three values below, which all client channels of the process share.
std::mutex idLock;
// The last id handed out; its low half is mixed into the next one.
uint32_t idState = 0;
// The draws of createSessionId, 15 bits each as its formula expects.
std::mt19937 idGenerator;

// Call with idLock held, as the generator keeps state that is not safe to advance from two
// threads. The mask gives 0 to 32767.
int generatorRandom() { return static_cast<int>(idGenerator() & 0x7FFF); }

// createSessionId draws through this pointer, so setRandom can put another source in place.
CProxyChannelClient::RandomProc idRandom = generatorRandom;

// The default search of a switch: the P2P way only, through a proxy-side
// P2P client of the channel's server.
class CP2PSwitchSearch : public ISwitchSearch {
public:
    // The P2P client is initialized before the link search that is handed it. Building this asks
    // the channel for its local port, which takes m_channelLock, so the caller must not hold that
    // lock exclusively.
    explicit CP2PSwitchSearch(CProxyChannelClient* channel)
        : m_client(new CProxyP2PClient(1))
    {
        m_client->initClient(channel->getServer());
        const Memory::TSharedPtr<CProxyClientConfig>& options = channel->getOptions();
        m_link.reset(new CLinkThroughClient(m_client, channel->getServer(), 0,
            static_cast<uint8_t>(options->getConfig(optionPortGuess) != 0), 0,
            static_cast<uint8_t>(options->getConfig(optionLinkSwitch) != 0), channel->getDeviceId(),
            channel->getLocalPort(), channel->getChannelType()));
    }
    // The search goes before the client it was given.
    ~CP2PSwitchSearch() override
    {
        m_link.reset();
        m_client.reset();
    }
    int getLinkResult(LinkThroughResult* record, int* kind) override { return m_link->getLinkResult(record, kind); }

private:
    Memory::TSharedPtr<CProxyP2PClient> m_client;
    std::unique_ptr<CLinkThroughClient> m_link;
};

// The caller owns the result; startLinkSwitch puts it straight into a shared pointer.
ISwitchSearch* makeP2PSearch(CProxyChannelClient* channel) { return new CP2PSwitchSearch(channel); }

} // namespace

// The base is constructed first, so m_clock is ready when m_nextSwitchCheck is set to 5000 ms
// ahead, before which no switch starts. Link information counts as pending only when a receiver
// was given.
CProxyChannelClient::CProxyChannelClient(const LinkThroughResult& link, int linkType, const ServerAddress& server,
    const Memory::TSharedPtr<CProxyClientConfig>& options, const LinkInfoProc& linkInfo, ClockProc clock)
    : CProxyChannel(clock)
    , m_server(server)
    , m_channelType(link.channelType)
    , m_deviceId(link.peerId)
    , m_nextSwitchCheck(m_clock() + 5000)
    , m_options(options)
    , m_linkInfo(linkInfo)
    , m_linkInfoPending(!linkInfo.empty())
    , m_searchMaker(makeP2PSearch)
{
    Memory::TSharedPtr<CPtcpChannel> channel = makeChannel(link, linkType);
    {
        // Published before connect, so a data callback that comes early finds the channel in
        // pickChannel.
        Infra::CWriteLockGuard guard(m_channelLock);
        m_channel = channel;
    }
    // The result is not looked at here: a connection that fails or takes too long shows up in
    // heartbeat, through transferState and the connect limit.
    channel->connect();
    // Set again so that the connect limit and the link information delay count from the start of
    // the connection.
    m_createTime = m_clock();
    m_peerSupportsSwitch = isPeerSupportLinkSwitchAndLocalP2P(link.peerVersion);
}

// Callbacks and receive passes have to end while this part of the object still exists, because a
// pass calls onTouPacket and pickChannel, which are overridden here. The base destructor then
// drains and drops the main channel.
CProxyChannelClient::~CProxyChannelClient()
{
    NAT_LOG(logTrace, "~~CProxyChannelClient [%p]\r\n", static_cast<void*>(this));
    if (m_switchChannel) {
        m_switchChannel->setCallback(CPtcpChannel::DataProc());
    }
    stopReceiving();
    // Released outside our locks: the PTCP reactor calls in holding its own.
    dropSwitchChannel();
    m_search.reset();
}

// Makes both the main and the switch channel, with the same callback, and leaves connecting to the
// caller. The callback is bound to this object, so it must be removed before the channel is let
// go.
Memory::TSharedPtr<CPtcpChannel> CProxyChannelClient::makeChannel(const LinkThroughResult& link, int linkType)
{
    Memory::TSharedPtr<CPtcpChannel> channel;
    CPtcpChannelMng::create(channel, m_options->getConfig(optionPtcpThreadNum),
        m_options->getConfig(optionPtcpSendBuffer), m_options->getConfig(optionPtcpRecvBuffer),
        CPtcpChannel::DataProc(&CProxyChannelClient::onPtcpData, this), &link.connection, link.socket, link.peerId,
        linkType);
    return channel;
}

// Has an effect on the ids as long as the default source is in use; one set through setRandom does
// not read this generator.
void CProxyChannelClient::seedSessionIds()
{
    // From std::random_device, not the time in seconds: every start within one
    // second drew the same session ids, and a peer that knew the start knew them.
    std::random_device device;
    std::lock_guard<std::mutex> guard(idLock);
    idGenerator.seed(device());
}

// A null source brings the default back. The state passed in acts as the last id, so a fixed
// source with a fixed state gives the same ids again.
void CProxyChannelClient::setRandom(RandomProc random, uint32_t state)
{
    std::lock_guard<std::mutex> guard(idLock);
    idRandom = random != nullptr ? random : generatorRandom;
    idState = state;
}

// Builds an id from three pairs of draws, each pair combined by XOR. With state 0 and pairs giving
// 0x1234, 0x2B56 and 0x0001, s becomes 0x12340000, then 0x342B0000, then 0x342B0002. The low half
// is the third pair plus one, from 1 to 0x8000 with 15-bit draws, so an id is never 0.
uint32_t CProxyChannelClient::createSessionId()
{
    uint32_t s = 0;
    {
        // Held over all six draws and the write of idState, so two threads cannot start from the
        // same state.
        std::lock_guard<std::mutex> guard(idLock);
        auto r = [] { return static_cast<uint32_t>(idRandom()); };
        s = idState;
        uint32_t a = r();
        s = ((a ^ r()) | s) << 16;
        a = r();
        s = (((a ^ r()) | s) & ~0xFFu) << 8;
        a = r();
        s = ((a ^ r()) | s) + 1;
        idState = s;
    }
    NAT_LOG(logTrace, "CProxyChannelClient::createSessionId: createSessionId:[%u]\n", s);
    return s;
}

// Draws ids until one is not in the table, then opens a session for the socket and asks the peer
// to connect to ip and port. The table lock is released before a new draw and before the packet is
// sent.
bool CProxyChannelClient::createTcpSession(int fd, const std::string& ip, uint16_t port)
{
    uint32_t id = createSessionId();
    for (;;) {
        {
            Infra::CGuard guard(m_sessionLock);
            if (m_sessions.count(id) == 0) {
                break;
            }
        }
        NAT_LOG(logWarning, "repeat key[%d], recreate session id\n", id);
        id = createSessionId();
    }
    ProxySessionPtr session = createSession(id, m_options->getConfig(optionMtu), ip, port);
    // Attached before the session enters the table, so the reading thread does not find it there
    // without its socket.
    session->attachSocket(fd);
    {
        Infra::CGuard guard(m_sessionLock);
        // Entered before the SYN goes out, so that a quick acknowledgement finds the session it
        // names.
        m_sessions[id] = session;
    }
    sendSyn(id, ip.c_str(), port);
    return true;
}

// An id that is not the main channel's selects the switch channel, which may be empty; receive
// then just returns. Callers hold m_channelLock.
Memory::TSharedPtr<CPtcpChannel> CProxyChannelClient::pickChannel(uint32_t channelId)
{
    if (m_channel && m_channel->getId() == channelId) {
        return m_channel;
    }
    return m_switchChannel;
}

// Both channels report here, and the id tells receive which one to read.
void CProxyChannelClient::onPtcpData(uint64_t, uint32_t channelId) { receive(channelId); }

// receive ignores the return value and looks at consumed, which is changed here only through
// deliverToSession; the other types count as handled whatever happens.
bool CProxyChannelClient::onTouPacket(const Memory::CPacket& packet, bool* consumed)
{
    const uint8_t* bytes = packet.getBuffer();
    int type = getTouType(bytes);
    switch (type) {
    case touTypeData:
    case touTypeAck:
        deliverToSession(packet, consumed);
        return true;
    // Sessions are opened from this end, so a SYN coming in is logged and dropped.
    case touTypeSyn:
        NAT_LOG(logWarning, "CProxyChannelClient::onTouPacket: recv error msg[touTypeSyn]!\n");
        return false;
    case touTypeKeepAlive:
    case touTypeDataExt:
        return true;
    case touTypeDisconnect:
        setState(proxyChannelDisconnect);
        return true;
    case touTypePauseAck: {
        NAT_LOG(logWarning, "recv touTypePauseAck\r\n");
        Infra::CGuard guard(m_switchLock);
        // Accepted just while a pause is waiting, so a late or repeated acknowledgement cannot
        // move the switch back. The id it carries is kept because both kinds of resume send it
        // back to the device. The field is read directly, as getSwitchState would take the lock
        // already held.
        if (m_switchState == switchStatePause) {
            m_deviceChannelId = getTouChannelId(bytes);
            m_switchState = switchStatePauseAck;
        } else {
            NAT_LOG(logError, "recv touTypePauseAck in switch state[%d].\r\n", m_switchState);
        }
        return true;
    }
    case touTypeResumeAck: {
        NAT_LOG(logWarning, "recv touTypeResumeAck\r\n");
        Infra::CGuard guard(m_switchLock);
        // The packet does not say which resume it answers; the state does. In switchStateResume it
        // confirms the new link, after a fallback it confirms the relay, and in other states it
        // changes nothing.
        if (m_switchState == switchStateResume) {
            m_switchState = switchStateSwitchResumed;
        } else if (m_switchState == switchStateResumeAckTimeout) {
            m_switchState = switchStateRelayResumed;
        }
        return true;
    }
    default:
        NAT_LOG(logError, "invalid tou message[%d]\r\n", type);
        return false;
    }
}

void CProxyChannelClient::dropSwitchChannel() { dropChannel(m_switchChannel); }

// The order matters: the channels are stepped first, their state is mirrored, and then sessions
// and the link switch act on that state. An end that is still connecting or already disconnected
// returns before any session or switch work.
void CProxyChannelClient::heartbeat()
{
    uint64_t now = m_clock();
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            m_channel->heartbeat(now);
        }
        if (m_switchChannel) {
            m_switchChannel->heartbeat(now);
        }
    }
    transferState();
    if (m_switchChannel && m_switchChannel->getState() == ptcpChannelDisconnect) {
        dropSwitchChannel();
        // Before the pause nothing is held back; after it the steps below
        // resume on the relay link, as for a silent switch channel, so the
        // paused tunnel never stays paused.
        int switchState = getSwitchState();
        // The comparison relies on the order of the switch state values: those up to
        // switchStateSwitchChannel come before the pause.
        if (switchState <= switchStateSwitchChannel) {
            setSwitchState(switchStateInit);
        }
        NAT_LOG(logWarning, "switch channel disconnected in switch state[%d].\r\n", switchState);
    }
    int state = getState();
    switch (state) {
    case proxyChannelInit:
        if (now - m_createTime > connectLimitMs) {
            setState(proxyChannelDisconnect);
        }
        return;
    case proxyChannelDisconnect:
        return;
    case proxyChannelConnSuccess:
        // Swept before stalled sessions are looked for, so one closed in the next call is still in
        // the table when this heartbeat ends.
        sessionCheck();
        moveStalledStream(now);
        break;
    default:
        NAT_LOG(logError, "error state[%d].\r\n", state);
        break;
    }
    // Polled before the switch step, so a link found now has its pause sent in the same heartbeat.
    queryLinkState(now);
    procLinkSwitch(now);
    // The flag stays set until the stream takes the packet, so a refused one is sent again at the
    // next heartbeat.
    if (m_resumeSuccessDue) {
        m_resumeSuccessDue = !sendResumeSuccess();
    }
    if (m_linkInfoPending && now - m_createTime > linkInfoDelayMs) {
        PtcpAddrInfo info;
        bool have = false;
        {
            Infra::CReadLockGuard guard(m_channelLock);
            if (m_channel) {
                m_channel->getAddrInfo(&info);
                have = true;
            }
        }
        // Cleared whether or not there was a channel, so the report is tried once. The receiver is
        // called after the lock is released and may query this channel itself.
        m_linkInfoPending = false;
        if (have) {
            m_linkInfo(info);
        }
    }
}

// False tells the caller that the tunnel is disconnected. From switchStateSwitchChannel on,
// keep-alives and disconnect acknowledgements are left out, so this step adds nothing to a tunnel
// being paused; they go on during the search.
bool CProxyChannelClient::longTimeTaskDeal(uint64_t now)
{
    {
        Infra::CReadLockGuard guard(m_channelLock);
        if (m_channel) {
            m_channel->longTimeTaskDeal(now);
        }
        if (m_switchChannel) {
            m_switchChannel->longTimeTaskDeal(now);
        }
    }
    int state = getState();
    if (state == proxyChannelDisconnect) {
        return false;
    }
    if (state != proxyChannelConnSuccess || getSwitchState() >= switchStateSwitchChannel) {
        return true;
    }
    keepAliveStep();
    if (mayStartLinkSwitch(now)) {
        startLinkSwitch(now);
    }
    ackDisconnectedSessions();
    return true;
}

// Opens sessions refused for a repeated id again, each with its old socket and target but a new
// id. This waits until sweepSessions has returned, because createTcpSession takes m_sessionLock
// itself.
void CProxyChannelClient::sessionCheck()
{
    std::vector<ProxySessionPtr> repeated;
    sweepSessions(&repeated);
    for (const ProxySessionPtr& old : repeated) {
        createTcpSession(old->detachSocket(), old->getIp(), old->getPort());
    }
}

bool CProxyChannelClient::setRemoteOption(uint16_t option, uint32_t value)
{
    Memory::CPacket packet = controlPacket(sizeof(TouCommandPacket));
    buildTouCommand(reinterpret_cast<TouCommandPacket*>(packet.getBuffer()), option, value);
    int port = getLocalPort();
    if (sendData(packet) == 0) {
        NAT_LOG(logError, "call sendData failed.\r\n");
        NAT_LOG(logWarning, "channel[local port %u] set remote option[%d] to value %d failed.\r\n", port, option,
            value);
        return false;
    }
    NAT_LOG(logTrace, "channel[local port %u] set remote option[%d] to value %d success.\r\n", port, option, value);
    return true;
}

// Looked at when a switch is about to start; turning it off does not stop one already under way.
void CProxyChannelClient::setLinkSwitch(bool on) { m_options->setConfig(optionLinkSwitch, on ? 1 : 0); }

uint32_t CProxyChannelClient::getDeviceChannelId()
{
    Infra::CGuard guard(m_switchLock);
    return m_deviceChannelId;
}

uint32_t CProxyChannelClient::getSwitchChannelId()
{
    Infra::CReadLockGuard guard(m_channelLock);
    return m_switchChannel ? m_switchChannel->getId() : 0;
}

// Gives 0 both without a switch channel and while it is still connecting, so callers treat a link
// that is not ready like a refusal and try again.
int CProxyChannelClient::sendDataInSwitchChannel(const Memory::CPacket& packet)
{
    // Only the heartbeat thread writes the pointer, and only it calls here.
    if (!m_switchChannel) {
        NAT_LOG(logError, "switch channel is close.\r\n");
        return 0;
    }
    if (m_switchChannel->getState() != ptcpChannelConnSuccess) {
        NAT_LOG(logError, "switch channel is not connect success.\r\n");
        return 0;
    }
    int r = m_switchChannel->send(packet);
    if (r == -1) {
        NAT_LOG(logError, "send ret == -1, error!!!!\n");
    }
    return r;
}

// Goes out on the switch channel, unlike the base version, which uses the main one. A fallback to
// the relay therefore has to name CProxyChannel::sendResume explicitly.
bool CProxyChannelClient::sendResume(uint32_t channelId)
{
    Memory::CPacket packet = controlPacket(sizeof(TouChannelPacket));
    buildTouResume(reinterpret_cast<TouChannelPacket*>(packet.getBuffer()), channelId);
    if (sendDataInSwitchChannel(packet) <= 0) {
        NAT_LOG(logError, "send touTypeResume failed.\r\n");
        return false;
    }
    return true;
}

// Also meant for the switch channel; keepAliveStep names the base version and does not come here.
bool CProxyChannelClient::sendKeepAlive()
{
    NAT_LOG(logWarning, "send keep alive.\r\n");
    Memory::CPacket packet(touHeaderSize);
    packet.resize(touHeaderSize);
    buildTouKeepAlive(reinterpret_cast<TouHeader*>(packet.getBuffer()));
    if (sendDataInSwitchChannel(packet) <= 0) {
        NAT_LOG(logError, "call sendDataInSwitchChannel failed.\r\n");
        return false;
    }
    return true;
}

int CProxyChannelClient::mainLinkType()
{
    Infra::CReadLockGuard guard(m_channelLock);
    return m_channel ? m_channel->getLinkKind() : -1;
}

// A switch starts only from a relay link, with the option on, a peer that supports it, no switch
// under way, attempts left and the waiting time over.
bool CProxyChannelClient::mayStartLinkSwitch(uint64_t now)
{
    return mainLinkType() == linkRelay && m_options->getConfig(optionLinkSwitch) != 0 &&
        getSwitchState() == switchStateInit && m_peerSupportsSwitch && m_switchAttempts <= maxSwitchAttempts &&
        now > m_nextSwitchCheck;
}

void CProxyChannelClient::startLinkSwitch(uint64_t now)
{
    m_search = Memory::TSharedPtr<ISwitchSearch>(m_searchMaker(this));
    m_iceStartTime = now;
    // Set last, so that the search and its start time are in place once the state says a check is
    // running.
    setSwitchState(switchStateIceCheck);
}

// Polls the search: 0 means still running, 1 a link was found, 2 it failed. Any other result drops
// the search but leaves the state, which the ice limit in procLinkSwitchException then brings back
// to switchStateInit.
void CProxyChannelClient::queryLinkState(uint64_t now)
{
    if (getSwitchState() != switchStateIceCheck || !m_search) {
        return;
    }
    LinkThroughResult record;
    int kind = linkP2P;
    int result = m_search->getLinkResult(&record, &kind);
    if (result == 0) {
        return;
    }
    if (result == 1 || result == 2) {
        // From 0 the step becomes 10000, 20000 and 30000 ms and then stays there, since 40000
        // exceeds the limit. It is set after a success too, so a switch that later falls back also
        // waits before the next search.
        m_retryStep = m_retryStep + retryGrowthMs > retryMaxMs ? retryMaxMs : m_retryStep + retryGrowthMs;
        m_nextSwitchCheck = now + m_retryStep;
    }
    if (result == 1) {
        NAT_LOG(logWarning, "ice success, begin to link switch!\n");
        Memory::TSharedPtr<CPtcpChannel> channel = makeChannel(record, kind);
        if (channel->connect()) {
            {
                Infra::CWriteLockGuard guard(m_channelLock);
                m_switchChannel = channel;
            }
            Infra::CGuard guard(m_switchLock);
            // The id from an earlier switch is cleared together with the state change; the next
            // pause acknowledgement brings the new one.
            m_deviceChannelId = 0;
            m_switchState = switchStateSwitchChannel;
        } else {
            NAT_LOG(logError, "connect failed.\r\n");
            // This channel was never put into m_switchChannel, so dropSwitchChannel would not find
            // it and it is destroyed here.
            CPtcpChannelMng::destroyByChannel(channel);
            setSwitchState(switchStateInit);
        }
    } else if (result == 2) {
        NAT_LOG(logTrace, "Link Through Notify Exception! localPort:%d\n", record.localPort);
        setSwitchState(switchStateInit);
    }
    m_search.reset();
}

// Asks the device to carry on over the relay. The state changes before the packet goes out, so a
// quick acknowledgement is read as the relay's; a refused resume is marked due and sent again by
// procLinkSwitch.
void CProxyChannelClient::fallBack(uint64_t now)
{
    setSwitchState(switchStateResumeAckTimeout);
    m_relayResumeTime = now;
    m_relayResumeDue = !CProxyChannel::sendResume(getDeviceChannelId());
    ++m_switchAttempts;
}

// Handles the steps that ran out of time, and returns true when it acted, so that procLinkSwitch
// does nothing more in that heartbeat. A limit is passed only when exceeded: at exactly 2000 ms a
// step still waits.
bool CProxyChannelClient::procLinkSwitchException(uint64_t now, int state)
{
    switch (state) {
    case switchStateIceCheck:
        if (now - m_iceStartTime <= iceLimitMs) {
            return false;
        }
        NAT_LOG(logError, "ice check timeout, set switch state to switchStateInit.\r\n");
        // Nothing was paused yet, so the tunnel just carries on over the relay and one attempt is
        // counted.
        m_search.reset();
        dropSwitchChannel();
        setSwitchState(switchStateInit);
        ++m_switchAttempts;
        return true;
    case switchStatePause:
        if (now - m_pauseTime <= switchStepLimitMs) {
            return false;
        }
        NAT_LOG(logError, "recv touTypePauseAck timeout, set state to Disconnect.\r\n");
        // Without the acknowledgement there is no device channel id to send a resume with, so the
        // tunnel ends here instead of falling back.
        setState(proxyChannelDisconnect);
        return true;
    case switchStatePauseAck:
        // Still counted from the pause: if its acknowledgement took 1500 ms, 500 ms are left for
        // the new link to connect and be resumed. A switch channel that is gone falls back at
        // once.
        if (now - m_pauseTime <= switchStepLimitMs && m_switchChannel) {
            return false;
        }
        NAT_LOG(logWarning, "send touTypeResume timeout, set switch state to switchStateResumeAckTimeout.\r\n");
        fallBack(now);
        return true;
    case switchStateResume:
        if (now - m_pauseTime <= switchStepLimitMs && m_switchChannel) {
            return false;
        }
        NAT_LOG(logWarning, "recv touTypeResumeAck in p2p channel timeout, set switch state to "
                            "linkSwitchStateSwitchResumeTimeout.\r\n");
        fallBack(now);
        return true;
    case switchStateResumeAckTimeout:
        if (now - m_relayResumeTime <= switchStepLimitMs) {
            return false;
        }
        NAT_LOG(logError, "recv touTypeResumeAck in relay channel timeout, set state to disconnect.\r\n");
        // The relay was the last link to fall back on, so its silence ends the tunnel.
        setState(proxyChannelDisconnect);
        return true;
    default:
        return false;
    }
}

// Takes one step per heartbeat from the state read at the start. The states that wait for the peer
// do nothing here; onTouPacket or a timeout moves them on.
void CProxyChannelClient::procLinkSwitch(uint64_t now)
{
    int state = getSwitchState();
    if (procLinkSwitchException(now, state)) {
        return;
    }
    switch (state) {
    case switchStateInit:
    case switchStateIceCheck:
    case switchStatePause:
    case switchStateResume:
        break;
    case switchStateSwitchChannel:
        // Local sockets are no longer read from before the pause until finishOnRelay or
        // finishOnSwitch attaches the task again. Repeating it after a refused pause has no
        // effect.
        detachReadTask();
        // A pause the stream refused is sent again at the next heartbeat.
        if (sendPause()) {
            NAT_LOG(logTrace, "set switch state to switchStatePause\r\n");
            m_pauseTime = now;
            setSwitchState(switchStatePause);
        }
        break;
    case switchStatePauseAck:
        // Fails while the new link is still connecting and is tried at each heartbeat until the
        // time since the pause runs out.
        if (sendResume(getDeviceChannelId())) {
            NAT_LOG(logWarning, "set switch state switchStateResume\r\n");
            setSwitchState(switchStateResume);
        }
        break;
    case switchStateResumeAckTimeout:
        if (m_relayResumeDue) {
            m_relayResumeDue = !CProxyChannel::sendResume(getDeviceChannelId());
        }
        break;
    case switchStateRelayResumed:
        NAT_LOG(logWarning, "resume channel to relay.\r\n");
        finishOnRelay();
        setSwitchState(switchStateInit);
        break;
    case switchStateSwitchResumed:
        if (finishOnSwitch()) {
            setSwitchState(switchStateInit);
            NAT_LOG(logWarning, "link switch success.\r\n");
        } else {
            // The device moved to a link that is gone: nothing can carry on.
            NAT_LOG(logError, "switch channel lost after its resume, set state to disconnect.\r\n");
            setSwitchState(switchStateInit);
            setState(proxyChannelDisconnect);
        }
        break;
    default:
        NAT_LOG(logError, "error link switch state[%d]\r\n", state);
        break;
    }
}

// Ends a switch that fell back: the candidate is dropped, and the resume success goes out on the
// relay, or is marked due, before local sockets are read again.
void CProxyChannelClient::finishOnRelay()
{
    dropSwitchChannel();
    m_resumeSuccessDue = !sendResumeSuccess();
    attachReadTask();
}

// Makes the switch channel the main one. False means that it was already gone, and the relay
// channel is then left as it was.
bool CProxyChannelClient::finishOnSwitch()
{
    Memory::TSharedPtr<CPtcpChannel> old;
    {
        Infra::CWriteLockGuard guard(m_channelLock);
        if (!m_switchChannel) {
            return false;
        }
        old = m_channel;
        // Both pointers change under one exclusive lock, so no sender finds the main channel
        // missing. A receive pass on the new channel still picks the same object afterwards, while
        // one on the old relay channel fails its next pop and ends.
        m_channel = m_switchChannel;
        m_switchChannel.reset();
    }
    if (old) {
        old->setCallback(CPtcpChannel::DataProc());
        CPtcpChannelMng::destroyByChannel(old);
    }
    // Goes out on the new link, since sendData uses m_channel, which was replaced above.
    m_resumeSuccessDue = !sendResumeSuccess();
    attachReadTask();
    return true;
}

} // namespace Tou
} // namespace Orvik
