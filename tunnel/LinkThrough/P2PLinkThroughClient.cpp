/*
 * Drives the client end of a direct link as a state machine that moves on with each heartbeat.
 * Once the own candidates are ready, it sends the device a p2p-channel request over the link's own
 * socket and waits, going back to the sending state at doubling intervals. A 200 answer brings the
 * device's candidates, after which the ICE checks start. Success and failure are both reported
 * from within heartbeat(), so the report callback runs on the thread that calls it.
 */
#include "tunnel/LinkThrough/P2PLinkThroughClient.h"

#include <cstdio>
#include <list>

#include "base/Infra3/Time.h"
#include "tunnel/P2PSDK/P2PMessageParser.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

const char* const CP2PLinkThroughClient::ownVersion = "5.0.0";

// The sequence number starts at 0, which onP2PResponse() takes as "nothing sent yet". The
// signalling client shares the link's socket, so answers come in on the port the link will use.
CP2PLinkThroughClient::CP2PLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client,
                                             const std::string& peerId, const LinkReportProc& report,
                                             const PeerVersionProc& version, uint8_t portGuess, uint16_t localPort,
                                             int channelType)
    : CP2PLinkThrough(client, modeClient, peerId, report, channelType, 0, portGuess, localPort),
      m_request(new CP2PSignalClient(m_socket)),
      m_version(version)
{
    // Only the P2P server carries the device's answers: anyone else who
    // learnt the port could lead the link to candidates of its own.
    m_request->acceptOnlyFromServer();
}

CP2PLinkThroughClient::~CP2PLinkThroughClient()
{
    m_request.reset();
}

void CP2PLinkThroughClient::heartbeat()
{
    heartbeat(Infra::CTime::monotonicMilliseconds());
}

void CP2PLinkThroughClient::heartbeat(uint64_t now)
{
    // Polling ends once ICE starts: the agent then uses the same socket, and reading here could
    // take its packets.
    if (getState() < stateIceStart && m_request) {
        m_request->poll();
    }
    if (m_client && m_client->getState() == CProxyP2PClient::stateOnline && m_request) {
        SignalResponse response;
        // Answers are handled before the state is read, so a 200 received in stateWaitIce starts
        // the checks in this same pass.
        while (m_request->popResponse(response)) {
            onP2PResponse(response, now);
        }
    }
    int state = getState();
    switch (state) {
    case stateInit:
        if (hasStunConfig()) {
            startStun(false);
        } else {
            setState(stateWaitStun);
        }
        break;
    // Nothing to do in these three: stateWaitStun ends when setStunConfig() resets the step, the
    // other two when their callback sets a result.
    case stateWaitStun:
    case stateStunStart:
    case stateIceStart:
        break;
    case stateStunSuccess:
        onChannelStateStunSucess(now);
        break;
    case stateStunFail:
        onChannelStateUnvalid(state);
        break;
    case stateWaitIce:
        if (hasPeerCandidate()) {
            // A device that named its version gets scrambled checks; one that sent none gets plain
            // ones.
            startIce(!m_peerVersion.empty());
        } else {
            onChannelStateIceWaitConfig(now);
        }
        break;
    case stateIceSuccess: {
        NAT_LOG(NATTraver::logTrace, "P2P Channel Success\n");
        LinkThroughResult result;
        result.peerId = m_peerId;
        result.socket = m_socket;
        result.connection = m_connection;
        result.channelType = m_channelType;
        result.localPort = m_localPort;
        result.peerVersion = m_peerVersion;
        // The state is left as it is, so each further heartbeat reports the success again; the
        // receiver must cope with repeats until the owner stops stepping.
        if (!m_report.empty()) {
            m_report(linkSuccess, &result, linkP2P);
        }
        break;
    }
    case stateIceFail:
        reportFailure();
        break;
    default:
        onChannelStateUnvalid(state);
        break;
    }
}

void CP2PLinkThroughClient::reportFailure()
{
    // A failure carries only the local port; socket and connection stay empty.
    LinkThroughResult result;
    result.localPort = m_localPort;
    if (!m_report.empty()) {
        m_report(linkFailure, &result, linkP2P);
    }
}

void CP2PLinkThroughClient::onChannelStateStunSucess(uint64_t now)
{
    NATTraver::IceAgentConfig own;
    if (!getCandidateAddr(own)) {
        NAT_LOG(NATTraver::logError, "call getCandidateAddr failed!\n");
        return;
    }
    if (m_localAddrs.empty()) {
        NATTraver::Address::getLocalIP(m_localAddrs);
    }
    if (m_localAddrs.empty()) {
        NAT_LOG(NATTraver::logError, "get localIP failed\n");
        // With no local address there is nothing to offer, so the next heartbeat reports the
        // failure.
        setState(stateIceFail);
        return;
    }
    std::list<std::string> scrambled;
    for (const std::string& address : m_localAddrs) {
        std::string text;
        // Texts that are not IPv4 are left out of the list.
        if (scrambledAddress(address, text)) {
            scrambled.push_back(text);
        }
    }
    SignalMessage message;
    CP2PMessageParser parser;
    parser.buildAddrInfo(own, scrambled, message.body, maxLocalAddrs);
    message.body["IpEncrpt"] = "true";
    message.body["version"] = ownVersion;
    // "Type" as the relay request has it: the device end takes its channel's stream type from it, else always 0.
    if (m_channelType != 0) {
        message.body["Type"] = m_channelType == 1 ? "audio" : "video";
    }
    // The first request goes out with 0. The number read back after send() is kept for the resends
    // and is the one answers must carry.
    message.cseq = static_cast<int32_t>(m_seq);
    message.path = "p2p-channel";
    message.deviceId = m_peerId;
    ServerAddress server;
    if (m_client) {
        m_client->getServerAddress(server);
    }
    // The waits between sends grow as 100, 200, 400, 800 ms and so on.
    m_interval = m_interval == 0 ? 100 : m_interval * 2;
    m_lastSend = now;
    // A failed send does not end the attempt: the state still moves to waiting, and the request is
    // repeated after the interval.
    if (!m_request->send(server, message, true)) {
        NAT_LOG(NATTraver::logError, "send p2p-channel to [%s:%d] failed\n", server.host.c_str(), server.port);
    }
    m_seq = static_cast<uint32_t>(message.cseq);
    setState(stateWaitIce);
}

void CP2PLinkThroughClient::onChannelStateIceWaitConfig(uint64_t now)
{
    // Measured from the creation of the link, not from the last send, so resending does not extend
    // it.
    if (now > m_createTime + waitTimeoutMs) {
        NAT_LOG(NATTraver::logWarning, "wait p2p-channel response timeout! seq[%d] localPort[%d]\n",
                static_cast<int>(m_seq), m_localPort);
        reportFailure();
    }
    // Reported or not, the request goes on being sent for as long as the
    // owner steps us (its other link methods may still be searching).
    if (now > m_lastSend + static_cast<uint64_t>(m_interval)) {
        setState(stateStunSuccess);
    }
}

void CP2PLinkThroughClient::onP2PResponse(SignalResponse& response, uint64_t now)
{
    // An answer to an earlier link's request, or a forged one, must not
    // steer this link.
    if (m_seq == 0 || response.cseq != static_cast<int32_t>(m_seq)) {
        NAT_LOG(NATTraver::logWarning, "answer [%d, %s] with cseq[%d] dropped, ours is [%u]\n", response.status,
                response.reason.c_str(), response.cseq, m_seq);
        return;
    }
    switch (response.status) {
    case 100:
        // The device is working on the request: the resend wait starts anew, with its length
        // unchanged.
        m_lastSend = now;
        break;
    case 200: {
        NATTraver::IceAgentConfig peer;
        CP2PMessageParser parser;
        if (!parser.parseAddrInfo(response.body, peer)) {
            // An unreadable answer sets no flag, so the request goes on being resent.
            return;
        }
        setPeerCandidate(peer);
        // heartbeat() starts ICE only after this method has returned, so the version is in place
        // when scrambling is decided.
        if (response.body.count("version") != 0) {
            m_peerVersion = response.body["version"];
        }
        // Called for every 200 whose addresses could be read, with an empty text if the device has
        // named no version.
        if (!m_version.empty()) {
            m_version(m_peerVersion);
        }
        break;
    }
    // Any other status is only logged and leaves the state alone, so resending continues; 401
    // differs just in the log level.
    case 401:
        NAT_LOG(NATTraver::logWarning, "server return [%d, %s]!\n", response.status, response.reason.c_str());
        break;
    default:
        NAT_LOG(NATTraver::logError, "server error, [%d, %s]!\n", response.status, response.reason.c_str());
        break;
    }
}

void CP2PLinkThroughClient::onChannelStateUnvalid(int state)
{
    char name[64] = "unkown state";
    CStateNameTable::instance()->getStateName(CStateNameTable::DirectChannelState, state, name, sizeof(name));
    NAT_LOG(NATTraver::logError, "unvalid p2p channel state[%d:%s]\n", state, name);
    // The state is not changed here, so the failure is reported again on each heartbeat.
    reportFailure();
}

} // namespace Tou
} // namespace Orvik
