/*
 * Builds a relayed link step by step, with heartbeat as the driver and the answers moving the
 * state on. Every request sent is noted in m_paths under its sequence number, and onRelayResponse
 * uses that note to tell which step an answer belongs to. A wait state returns to its sending
 * state when the interval is over, and one deadline counted from construction covers the steps up
 * to the ICE checks. onIce only stores its result and the state; the report to the owner is left
 * to the next heartbeat.
 */
#include "tunnel/LinkThrough/P2PLinkThroughRelay.h"

#include <cstdio>
#include <cstring>

#include "base/Infra3/Time.h"
#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

namespace {

// The port starts at -1 as a mark for "nothing parsed": if it is still negative afterwards, the
// target keeps its old address and port. The token is not touched, so the caller sets it
// separately.
void readAddress(const std::string& value, RelayAddress& address)
{
    HostPort hostPort;
    hostPort.port = -1;
    CP2PMessageParser parser;
    parser.string2HostPort(value, hostPort);
    if (hostPort.port >= 0) {
        address.address = hostPort.host;
        address.port = hostPort.port;
    }
}

} // namespace

CP2PLinkThroughRelay::CP2PLinkThroughRelay(const std::string& peerId, const ServerAddress& server,
                                           const LinkReportProc& report, int channelType, uint16_t localPort)
    : m_server(server),
      m_socket(new NATTraver::Socket(true)),
      m_peerId(peerId),
      m_report(report),
      m_startTime(Infra::CTime::monotonicMilliseconds()),
      m_nextSend(m_startTime),
      m_request(new CP2PSignalClient(m_socket)),
      m_channelType(channelType),
      m_localPort(localPort)
{
    // startIce creates its agent through the component factory, so the class is registered here,
    // well before that.
    NATTraver::registerICEAgentComponent();
}

CP2PLinkThroughRelay::~CP2PLinkThroughRelay()
{
    char name[64] = "unkown state";
    CStateNameTable::instance()->getStateName(CStateNameTable::RelayChannelState, getState(), name, sizeof(name));
    NAT_LOG(NATTraver::logTrace, "[%p][%d] release CP2PLinkThroughRelay state[%s]!\n", static_cast<void*>(this),
            static_cast<int>(m_seq), name);
    // The agent has a handler bound to this object and works on our socket's descriptor. Left to
    // the implicit destruction, m_ice would go after m_connection and m_socket, since it is
    // declared before them.
    m_ice = Component::TComPtr<NATTraver::IICEAgent>();
    m_request.reset();
}

// The low byte holds the state number; the mask hides the candidate flag, which shares the word.
int CP2PLinkThroughRelay::getState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_state & 0xffu);
}

// One setter for two kinds of value. Below 255 it replaces the low byte and keeps the flags;
// anything else is ORed in. In state 16, setting flagPeerCandidate gives 0x40000010, and a later
// setState(17) gives 0x40000011. There is no way to clear a flag through it, so new state numbers
// must stay below 255.
void CP2PLinkThroughRelay::setState(uint32_t value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (value < 255) {
        m_state = (m_state & ~0xffu) | value;
    } else {
        m_state |= value;
    }
}

bool CP2PLinkThroughRelay::hasPeerCandidate()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return (m_state & flagPeerCandidate) != 0;
}

// An empty version is a valid result and differs from one not known yet, which is why
// m_versionKnown is kept apart from the string. Until it is set, onBindSucess does not ask the
// device.
void CP2PLinkThroughRelay::setPeerVersion(const std::string& version)
{
    m_peerVersion = version;
    m_versionKnown = 1;
}

// The comparison relies on the numeric order of the states: everything up to 7 is refused, and 9
// as well. On false, config stays as the caller passed it.
bool CP2PLinkThroughRelay::getCandidateAddr(NATTraver::IceAgentConfig& config)
{
    int state = getState();
    if (state <= stateStunStart || state == stateStunFail) {
        NAT_LOG(NATTraver::logError, "CRelayChannel::getCandidateAddr get nat error, check stun server!\n");
        return false;
    }
    config = m_ownCandidates;
    return true;
}

// On false the caller's address is left unchanged.
bool CP2PLinkThroughRelay::getRelaySvrAddr(RelayAddress& address)
{
    int state = getState();
    if (state == stateInit || state == stateGetRelayStart || state == stateGetRelayFail) {
        NAT_LOG(NATTraver::logError, "CRelayChannel::getRelaySvrAddr error, check P2P server!\n");
        return false;
    }
    address = m_relayServer;
    return true;
}

// For events other than linkSuccess just the local port is filled in, so the receiver must not
// expect a socket or peer there.
void CP2PLinkThroughRelay::report(int event)
{
    LinkThroughResult result;
    result.localPort = m_localPort;
    if (event == linkSuccess) {
        result.peerId = m_peerId;
        result.socket = m_socket;
        result.connection = m_connection;
        result.channelType = m_channelType;
        result.peerVersion = m_peerVersion;
    }
    if (!m_report.empty()) {
        m_report(event, &result, linkRelay);
    }
}

void CP2PLinkThroughRelay::heartbeat(uint64_t now)
{
    // From stateIceStart on the ICE agent uses the same socket, and after success the link does;
    // polling further would take packets meant for them.
    if (getState() < stateIceStart && m_request) {
        m_request->poll();
    }
    SignalResponse response;
    while (m_request && m_request->popResponse(response)) {
        onRelayResponse(response);
    }
    // Read after the answers are handled, so a step that has just succeeded sends its next request
    // in this same heartbeat.
    int state = getState();
    switch (state) {
    case stateInit: sendGetRelay(now); break;
    case stateGetRelayStart:
        onWait(now, stateInit, "wait relay config timeout!!!\n", NATTraver::logWarning, stateGetRelayFail);
        break;
    case stateGetRelaySuccess: sendAgentRequest(now); break;
    case stateAgentStart:
        onWait(now, stateGetRelaySuccess, "wait relay agent timeout!!!\n", NATTraver::logWarning, stateAgentFail);
        break;
    case stateAgentSuccess: sendStartRequest(now); break;
    case stateWaitStart:
        onWait(now, stateAgentSuccess, "wait relay start config timeout!!!\n", NATTraver::logError,
               stateGetRelayFail);
        break;
    case stateBound: onBindSucess(now); break;
    case stateIceWaitConfig:
        // Candidates are looked at before the deadline, so an answer that arrived in time still
        // leads to the ICE checks.
        if (hasPeerCandidate()) {
            startIce();
        } else {
            onWait(now, stateBound, "relay bind token timeout!!!\n", NATTraver::logError, stateIceFail);
        }
        break;
    case stateIceSuccess: report(linkSuccess); break;
    case stateGetRelayFail:
    case stateAgentFail:
    case stateStunFail:
    case stateBindTokenFail:
    case stateIceFail: {
        char name[64] = "unkown state";
        CStateNameTable::instance()->getStateName(CStateNameTable::RelayChannelState, state, name, sizeof(name));
        NAT_LOG(NATTraver::logWarning, "relay unvalid p2p channel state[%d:%s]\n", state, name);
        // All failures end in stateIceFail. The name was looked up from the earlier value, so the
        // log line still tells which step failed. As this state has a case here too, a further
        // heartbeat reports the failure again.
        setState(stateIceFail);
        report(linkFailure);
        break;
    }
    // stateIceStart ends up here: heartbeat has nothing to do until onIce changes the state from
    // the agent's thread.
    default: break;
    }
}

// Shared by the wait states. A request sent at 1000 with a 100 ms interval is still waiting at
// 1100; at 1101 the state goes back to sendState and the next heartbeat repeats it. The deadline
// is tested last so that failState wins over a resend, and it runs from construction, not from the
// start of the step.
void CP2PLinkThroughRelay::onWait(uint64_t now, int sendState, const char* line, int level, int failState)
{
    if (now > m_nextSend) {
        setState(static_cast<uint32_t>(sendState));
    }
    if (now >= m_startTime + timeoutMs) {
        NAT_LOG(level, "%s", line);
        setState(static_cast<uint32_t>(failState));
    }
}

// Called when an answer completes a step. The next request then starts with sequence number 0 and
// the shortest interval, whereas a repeat within a step passes the number of the previous send.
void CP2PLinkThroughRelay::stepBegins()
{
    m_seq = 0;
    m_interval = 0;
}

// recordedPath may be shorter than the path sent: for the start request it leaves out the token,
// which thereby stays out of the log lines printing it. A failed send enters the wait state like a
// successful one and is repeated after the interval.
void CP2PLinkThroughRelay::send(const ServerAddress& to, SignalMessage& message, const std::string& recordedPath,
                                int nextState, uint64_t now)
{
    message.cseq = static_cast<int32_t>(m_seq);
    if (!m_request->send(to, message, true)) {
        NAT_LOG(NATTraver::logError, "send %s to [%s:%d] failed\n", recordedPath.c_str(), to.host.c_str(), to.port);
    }
    // The number is read back from the message after the send, and the answer is looked up under
    // this value, so the order of these lines matters.
    m_seq = static_cast<uint32_t>(message.cseq);
    m_paths[m_seq] = recordedPath;
    // Doubles from 100 ms. A step begun at construction sends at about 0, 100, 300, 700, 1500,
    // 3100 and 6300 ms; the eighth, at 12700, lies beyond the 10 second deadline.
    m_interval = m_interval == 0 ? 100 : m_interval * 2;
    m_nextSend = now + static_cast<uint64_t>(m_interval);
    setState(static_cast<uint32_t>(nextState));
}

void CP2PLinkThroughRelay::sendGetRelay(uint64_t now)
{
    SignalMessage message;
    message.path = "/online/relay";
    send(m_server, message, message.path, stateGetRelayStart, now);
}

void CP2PLinkThroughRelay::sendAgentRequest(uint64_t now)
{
    // A copy of the P2P server's entry, so its user and password go along and just the host and
    // port change to the relay server.
    ServerAddress to = m_server;
    to.host = m_relayServer.address;
    to.port = m_relayServer.port;
    SignalMessage message;
    message.path = "/relay/agent";
    send(to, message, message.path, stateAgentStart, now);
}

void CP2PLinkThroughRelay::sendStartRequest(uint64_t now)
{
    // This request goes to the agent itself; the token in the path is the one the relay server
    // handed out with the agent's address.
    ServerAddress to = m_server;
    to.host = m_agentHost;
    to.port = m_agentPort;
    SignalMessage message;
    message.path = "/relay/start/" + m_agent.token;
    // Our public address is never learnt: the agent takes the sender.
    message.body["Client"] = m_publicAddr.address + ":" + std::to_string(m_publicAddr.port);
    send(to, message, "/relay/start/", stateWaitStart, now);
}

// Runs on each heartbeat in stateBound, first while the peer version is awaited and later for each
// repeat of the device request. The version decides the rest: with one, a 200 to relay-channel
// completes the link; with an empty one, the answer to p2p-channel must bring candidates for ICE.
void CP2PLinkThroughRelay::onBindSucess(uint64_t now)
{
    // stateBound does not go through onWait, so the deadline needs its own test; without it, a
    // version that never arrives would hold the link here forever.
    if (now >= m_startTime + timeoutMs) {
        NAT_LOG(NATTraver::logWarning, "onBindSucess timeout!!!\n");
        setState(stateIceFail);
        return;
    }
    // The state is left as it is, so the next heartbeat looks again; the flag limits the warning
    // to one line per link.
    if (m_versionKnown == 0) {
        if (!m_versionWaitLogged) {
            m_versionWaitLogged = true;
            NAT_LOG(NATTraver::logWarning,
                    "relay to [%s] bound at the agent, waiting for the peer version from the P2P link\n",
                    m_peerId.c_str());
        }
        return;
    }
    SignalMessage message;
    CP2PMessageParser parser;
    if (!m_peerVersion.empty()) {
        NAT_LOG(NATTraver::logTrace, "peer version:%s, we use relay-channel to link!\n", m_peerVersion.c_str());
        message.path = "relay-channel";
        parser.buildAgentAddr(m_agent.address, m_agent.port, message.body);
    } else {
        NAT_LOG(NATTraver::logTrace, "peer version is empty, we use p2p-channel to link!\n");
        message.path = "p2p-channel";
        // The device expects the zero identifier of a relayed p2p-channel.
        parser.buildPubAddrInfo(m_ownCandidates, m_agent.address, m_agent.port, message.body);
    }
    // Type 0 sends no field, 1 gives "audio" and any other value, such as 2, gives "video".
    if (m_channelType != 0) {
        message.body["Type"] = m_channelType == 1 ? "audio" : "video";
    }
    message.deviceId = m_peerId;
    send(m_server, message, message.path, stateIceWaitConfig, now);
}

// An answer acts by the path noted for its number; the state only decides whether a 200 is still
// news. On 401 the state returns to the sending state without stepBegins, so the request is
// repeated at once while the interval keeps growing.
void CP2PLinkThroughRelay::onRelayResponse(SignalResponse& response)
{
    uint32_t seq = static_cast<uint32_t>(response.cseq);
    std::map<uint32_t, std::string>::iterator found = m_paths.find(seq);
    std::string path = found != m_paths.end() ? found->second : std::string();
    int state = getState();
    int code = response.status;
    if (path.find("/online/relay") != std::string::npos) {
        if (code == 200) {
            // Repeated requests can bring several answers. A late 200, arriving say in
            // stateAgentSuccess (5), must not pull the state back to 2; the later steps have the
            // same guard.
            if (state < stateGetRelaySuccess) {
                stepBegins();
                readAddress(response.body["Address"], m_relayServer);
                setState(stateGetRelaySuccess);
            }
        } else if (code == 401) {
            setState(stateInit);
        } else {
            NAT_LOG(NATTraver::logError, "resp code:[%d][%s]\n", code, response.reason.c_str());
            setState(stateGetRelayFail);
        }
    } else if (path.find("/relay/agent") != std::string::npos) {
        if (code == 200) {
            if (state < stateAgentSuccess) {
                stepBegins();
                readAddress(response.body["Agent"], m_agent);
                m_agent.token = response.body["Token"];
                NAT_LOG(NATTraver::logTrace, "CRelayChannel::setRelayAgentInfo [addr:%s:%u]\n",
                        m_agent.address.c_str(), static_cast<unsigned>(m_agent.port));
                m_agentHost = m_agent.address.substr(0, 127);
                m_agentPort = m_agent.port;
                setState(stateAgentSuccess);
            }
        } else if (code == 401) {
            setState(stateGetRelaySuccess);
        } else {
            NAT_LOG(NATTraver::logError, "resp code:[%d][%s]\n", code, response.reason.c_str());
            setState(stateAgentFail);
        }
    } else if (path.find("/relay/start/") != std::string::npos) {
        NAT_LOG(NATTraver::logTrace, "%s resp code: %d\n", path.c_str(), code);
        if (code == 200) {
            if (state < stateBound) {
                stepBegins();
                setState(stateBound);
            }
        } else if (code == 401) {
            setState(stateAgentSuccess);
        } else {
            NAT_LOG(NATTraver::logError, "resp code:[%d][%s]\n", code, response.reason.c_str());
            setState(stateAgentFail);
        }
    } else if (path.find("p2p-channel") != std::string::npos) {
        // 100 is provisional. Returning here skips the erase at the end, so the final answer with
        // the same number still finds its path.
        if (code == 100) {
            return;
        }
        if (code == 200) {
            // Parsed into a local first, so a body that cannot be read leaves the stored
            // candidates alone and the request goes on being repeated.
            NATTraver::IceAgentConfig peer;
            CP2PMessageParser parser;
            if (!parser.parseAddrInfo(response.body, peer)) {
                return;
            }
            m_peerCandidates = peer;
            // Sets the flag and not a new state: the state number stays, and heartbeat starts ICE
            // when it sees the flag in stateIceWaitConfig.
            setState(flagPeerCandidate);
        } else if (code == 401) {
            setState(stateBound);
        } else {
            NAT_LOG(NATTraver::logError, "resp code:[%d][%s]\n", code, response.reason.c_str());
            setState(stateAgentFail);
        }
    } else if (path.find("relay-channel") != std::string::npos) {
        NAT_LOG(NATTraver::logTrace, "Relay Channel Response!\n");
        if (code == 100) {
            return;
        }
        if (code == 200) {
            // No ICE checks on this path: the agent's address becomes the peer of the link, and
            // traffic reaches the device through it.
            std::snprintf(m_connection.peer.ip, sizeof(m_connection.peer.ip), "%s", m_agent.address.c_str());
            m_connection.peer.port = m_agent.port;
            Address local;
            m_socket->getLocalAddr(local);
            std::snprintf(m_connection.local.ip, sizeof(m_connection.local.ip), "%s", local.getIp());
            m_connection.local.port = local.getPort();
            setState(stateIceSuccess);
        } else if (code == 401) {
            setState(stateBound);
        } else {
            NAT_LOG(NATTraver::logError, "resp code:[%d][%s]\n", code, response.reason.c_str());
            setState(stateAgentFail);
        }
    } else if (path.find("/relay/unbind/") != std::string::npos) {
        NAT_LOG(NATTraver::logTrace, "%s resp code: %d\n", path.c_str(), code);
    } else {
        // The number is not in m_paths, as with a second answer to a request whose entry was
        // erased by the first. Nothing changes.
        NAT_LOG(NATTraver::logWarning, "recv retran message, [%d, %s]!\n", code, response.reason.c_str());
    }
    if (found != m_paths.end()) {
        m_paths.erase(found);
    }
}

// Sent once to the relay server, without a repeat or a state change. It uses its own message
// number and leaves m_seq alone, so a running step is not disturbed. m_paths has no lock, so call
// this on the thread that runs heartbeat.
void CP2PLinkThroughRelay::sendUnbind()
{
    if (getState() < stateAgentStart) {
        return;
    }
    ServerAddress to = m_server;
    to.host = m_relayServer.address;
    to.port = m_relayServer.port;
    SignalMessage message;
    message.cseq = 0;
    message.path = "/relay/unbind/" + m_agent.token;
    m_request->send(to, message, true);
    m_paths[static_cast<uint32_t>(message.cseq)] = "/relay/unbind/";
}

// Completes the device's candidates with our side of the check and hands the whole to the agent as
// its configuration. A failure only sets stateIceFail, and the next heartbeat reports it.
void CP2PLinkThroughRelay::startIce()
{
    m_ice = Component::createComponentObject<NATTraver::IICEAgent>(Component::localClassId,
                                                                    Component::emptyServerInfo);
    if (m_ice.get() == nullptr) {
        NAT_LOG(NATTraver::logError, "CRelayChannel::startIce create ice agent failed\n");
        setState(stateIceFail);
        return;
    }
    // The agent gets the bare descriptor while m_socket stays the owner, so the socket must
    // outlive the agent's work.
    m_peerCandidates.socket = static_cast<uint32_t>(m_socket->getFd());
    // Has to be the identifier of the m_ownCandidates that went out in the p2p-channel request, as
    // that is what the device was given.
    std::memcpy(m_peerCandidates.localId, m_ownCandidates.localId, sizeof(m_peerCandidates.localId));
    m_peerCandidates.timeout = 6000;
    // The count comes from the device's answer: a negative one becomes 0, and the loop also stops
    // at the size of the entries array.
    int count = m_peerCandidates.count < 0 ? 0 : m_peerCandidates.count;
    for (int i = 0; i < count && i < NATTraver::iceMaxCandidates; ++i) {
        // Both ends of the range are the candidate's own port, so port 5000 gives 5000 to 5000.
        m_peerCandidates.entries[i].firstPort = m_peerCandidates.entries[i].port;
        m_peerCandidates.entries[i].lastPort = m_peerCandidates.entries[i].port;
    }
    m_ice->setConfig(m_peerCandidates);
    m_ice->setConnInfoHandler(NATTraver::ConnectionInfoHandler(&CP2PLinkThroughRelay::onIce, this), nullptr);
    // Set before the checks start, because onIce may run on the agent's thread before
    // startConnectCheck returns; set afterwards, it could overwrite stateIceSuccess or
    // stateIceFail.
    setState(stateIceStart);
    if (!m_ice->startConnectCheck()) {
        NAT_LOG(NATTraver::logError, "CRelayChannel::startIce start ice fail!\n");
        setState(stateIceFail);
    }
}

// A success without connection details counts as a failure, since there would be no peer address
// to report.
void CP2PLinkThroughRelay::onIce(bool success, NATTraver::IceConnInfo* info, void*)
{
    if (!success || info == nullptr) {
        NAT_LOG(NATTraver::logWarning, "CRelayChannel::onIce ICE check fail!\n");
        setState(stateIceFail);
        return;
    }
    NAT_LOG(NATTraver::logTrace, "CRelayChannel::onIce ICE check sucess!\n");
    enlargeLinkBuffers(m_socket);
    // Copied before the state changes: heartbeat reads m_connection as soon as it sees
    // stateIceSuccess, and the lock inside setState and getState makes the finished copy visible
    // to its thread.
    m_connection = *info;
    setState(stateIceSuccess);
}

} // namespace Tou
} // namespace Orvik
