/*
 * Answers a link request from the device side as a small state machine that heartbeat() steps. A
 * p2p request goes through STUN, then a 200 response with the own candidates and scrambled local
 * addresses, then ICE, and ends in the success report. Relay and local requests skip STUN and ICE:
 * setRelayAgentAddr() and answerLocalChannel() answer from the link's own socket, fill in the peer
 * and set stateIceSuccess, so a later heartbeat() reports them the same way.
 */
#include "tunnel/LinkThrough/P2PLinkThroughServer.h"

#include <cstdio>
#include <cstdlib>
#include <list>

#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

namespace {

const char* const deviceVersion = "5.0.0";

} // namespace

CP2PLinkThroughServer::CP2PLinkThroughServer(const Memory::TSharedPtr<CProxyP2PClient>& client,
                                             const std::string& deviceId, const LinkReportProc& report,
                                             int channelType, uint32_t seq, uint8_t portGuess)
    : CP2PLinkThrough(client, modeDevice, deviceId, report, channelType, seq, portGuess, 0)
{
}

CP2PLinkThroughServer::~CP2PLinkThroughServer() = default;

bool CP2PLinkThroughServer::heartbeat()
{
    int state = getState();
    switch (state) {
    case stateInit:
        // Without a STUN configuration the link parks in stateWaitStun. Nothing in this switch
        // leaves that state, so the move onward has to come from elsewhere.
        if (hasStunConfig()) {
            // The flag says whether the peer sent a version, so setPeerVersion() has to come
            // before the heartbeat that starts STUN.
            startStun(!m_peerVersion.empty());
        } else {
            setState(stateWaitStun);
        }
        return true;
    case stateWaitStun:
    case stateStunStart:
    case stateIceStart:
        return true;
    case stateStunSuccess:
        onChannelStateStunSucess();
        return true;
    case stateStunFail:
        m_client->sendResponse(static_cast<int32_t>(m_seq), 500, "Stun Fail");
        return false;
    case stateIceSuccess: {
        NAT_LOG(NATTraver::logTrace, "P2P channel ICE success!\n");
        // The result lives on this stack frame and is passed by pointer: the receiver must copy
        // what it wants to keep before it returns.
        LinkThroughResult result;
        result.peerId = m_peerId;
        result.socket = m_socket;
        result.connection = m_connection;
        result.channelType = m_channelType;
        result.localPort = m_localPort;
        result.peerVersion = m_peerVersion;
        if (!m_report.empty()) {
            m_report(linkSuccess, &result, linkP2P);
        }
        return false;
    }
    // States without a case end the link here, stateIceFail among them; m_report is not called for
    // them.
    default: {
        char name[64] = "unkown state";
        CStateNameTable::instance()->getStateName(CStateNameTable::DirectChannelState, state, name, sizeof(name));
        NAT_LOG(NATTraver::logError, "state[%d:%s]\n", state, name);
        return false;
    }
    }
}

// The response goes out before startIce(), so the client can learn the candidates while ICE begins
// here. Both failure exits set stateIceFail without answering.
void CP2PLinkThroughServer::onChannelStateStunSucess()
{
    NATTraver::IceAgentConfig own;
    if (!getCandidateAddr(own)) {
        setState(stateIceFail);
        return;
    }
    SignalResponse response;
    response.cseq = static_cast<int32_t>(m_seq);
    response.status = 200;
    response.reason = "Server Nat Info!";
    if (m_localAddrs.empty()) {
        Address::getLocalIP(m_localAddrs);
    }
    if (m_localAddrs.empty()) {
        NAT_LOG(NATTraver::logError, "get localIP failed\n");
        setState(stateIceFail);
        return;
    }
    std::list<std::string> scrambled;
    for (const std::string& address : m_localAddrs) {
        std::string text;
        // An address that cannot be scrambled is left out, and the response is sent even if the
        // list ends up empty.
        if (scrambledAddress(address, text)) {
            scrambled.push_back(text);
        }
    }
    response.body["IpEncrpt"] = "true";
    response.body["version"] = deviceVersion;
    CP2PMessageParser parser;
    parser.buildAddrInfo(own, scrambled, response.body, 12);
    m_client->sendResponseTo(response, -1, nullptr);
    startIce(!m_peerVersion.empty());
}

void CP2PLinkThroughServer::setRelayAgentAddr(const Address& agent)
{
    SignalResponse response;
    response.cseq = static_cast<int32_t>(m_seq);
    response.status = 200;
    response.reason = "Server Nat Info!";
    response.body["version"] = deviceVersion;
    m_client->sendResponseTo(response, m_socket->getFd(), &agent);
    NAT_LOG(NATTraver::logTrace, "ProxyServer RelayChannel Sunccess!\n");
    enlargeBuffers();
    // The peer must be complete before setState(): heartbeat() copies m_connection into the result
    // once it sees stateIceSuccess.
    std::snprintf(m_connection.peer.ip, sizeof(m_connection.peer.ip), "%s", agent.getIp());
    m_connection.peer.port = agent.getPort();
    setState(stateIceSuccess);
}

void CP2PLinkThroughServer::answerLocalChannel(const SignalMessage& request)
{
    // A copy, because request is const and the lookups below use operator[].
    SignalBody body = request.body;
    std::string ip = body["ClientIP"];
    int port = std::atoi(body["ClientPort"].c_str());
    Address peer(ip.c_str(), static_cast<unsigned short>(port));
    SignalResponse response;
    response.cseq = 0;
    response.status = 200;
    response.reason = "OK";
    m_client->sendResponseTo(response, m_socket->getFd(), &peer);
    enlargeBuffers();
    std::snprintf(m_connection.peer.ip, sizeof(m_connection.peer.ip), "%s", ip.c_str());
    m_connection.peer.port = port;
    setState(stateIceSuccess);
}

} // namespace Tou
} // namespace Orvik
