/*
 * Carries the steps that both ends of a direct link share, while a derived class decides when to
 * take them. startStun() fills in the own candidates, setPeerCandidate() stores the other end's,
 * and startIce() runs the connection checks, with the outcome arriving in onStun() and onIce().
 * Everything happens on one UDP socket, so the address learnt by STUN is the one the checks use.
 * Progress is kept in a single word: the low byte holds the current step, and the two top bits
 * record that the STUN settings and the peer's candidates have arrived.
 */
#include "tunnel/LinkThrough/P2PLinkThrough.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Infra3/Time.h"
#include "tunnel/PTCP/PtcpChannel.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/CopyText.h"
#include "tunnel/net/PrintLog.h"
#include "tunnel/stunpro/StunMSG.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;
using NATTraver::copyText;
using NATTraver::IceAgentConfig;
using NATTraver::IceConnInfo;
using NATTraver::StunAddrInfo;
using NATTraver::StunClientConfig;

void enlargeLinkBuffers(const UdpSocketPtr& socket)
{
    socket->setOption(NATTraver::Socket::optionRecvBuffer, CP2PLinkThrough::linkBufferSize);
    socket->setOption(NATTraver::Socket::optionSendBuffer, CP2PLinkThrough::linkBufferSize);
}

bool CP2PLinkThrough::scrambledAddress(const std::string& dotted, std::string& out)
{
    struct in_addr address;
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
        return false;
    }
    // inet_pton stores the bytes in network order, so octets[0] is the first number of the text on
    // any machine. Combining by XOR means that the same operation restores the address.
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address.s_addr);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", octets[0] ^ NATTraver::scrambleMask,
                  octets[1] ^ NATTraver::scrambleMask, octets[2] ^ NATTraver::scrambleMask,
                  octets[3] ^ NATTraver::scrambleMask);
    out = text;
    return true;
}

CP2PLinkThrough::CP2PLinkThrough(const Memory::TSharedPtr<CProxyP2PClient>& client, int mode,
                                 const std::string& peerId, const LinkReportProc& report, int channelType,
                                 uint32_t seq, uint8_t portGuess, uint16_t localPort)
    : m_client(client),
      m_peerId(peerId),
      m_socket(new NATTraver::Socket(true)),
      m_createTime(Infra::CTime::monotonicMilliseconds()),
      m_report(report),
      m_channelType(channelType),
      m_seq(seq),
      m_localPort(localPort),
      m_mode(mode),
      m_portGuess(portGuess)
{
    // Port 0 lets the system choose a free port; getLocalAddr() later tells which one it was.
    Address any("0.0.0.0", 0);
    if (m_socket->createSocket(any) < 0 || m_socket->bind(any) < 0) {
        NAT_LOG(NATTraver::logError, "bind link socket fail\n");
    }
    m_socket->setConnected(true);
    Address::getLocalIP(m_localAddrs);
    // Defaults only: setStunConfig() replaces the whole record.
    m_stunConfig.serverPort = 3478;
    m_stunConfig.timeout = 10000;
    // Registered here so that startStun() and startIce() can create these components by interface
    // later.
    NATTraver::registerICEAgentComponent();
    NATTraver::registerStunClientComponent();
}

CP2PLinkThrough::~CP2PLinkThrough()
{
    char name[64] = "unkown state";
    CStateNameTable::instance()->getStateName(CStateNameTable::DirectChannelState, getState(), name, sizeof(name));
    NAT_LOG(NATTraver::logTrace, "[%p][%u]release CP2PLinkThrough state[%s]! localPort:%d\n",
            static_cast<void*>(this), m_seq, name, m_localPort);
    // Released in the body, while all members still exist: both objects hold handlers bound to
    // this one and run them on their own threads.
    m_ice = Component::TComPtr<NATTraver::IICEAgent>();
    m_stun = Component::TComPtr<NATTraver::IStunClient>();
}

void CP2PLinkThrough::getRemoteInfo(PtcpRemoteInfo* info) const
{
    if (info == nullptr) {
        return;
    }
    copyText(info->peerId, sizeof(info->peerId), m_peerId.c_str());
    copyText(info->peerIp, sizeof(info->peerIp), m_connection.peer.ip);
    info->peerPort = static_cast<uint16_t>(m_connection.peer.port);
}

bool CP2PLinkThrough::getCandidateAddr(IceAgentConfig& config)
{
    int state = getState();
    // In these states the own candidates have not been filled in. From stateStunSuccess on they
    // are, and they stay readable through the ICE steps.
    if (state == stateInit || state == stateWaitStun || state == stateStunStart || state == stateStunFail) {
        NAT_LOG(NATTraver::logError, "get nat info error, check stun server!\n");
        return false;
    }
    config = m_ownCandidates;
    return true;
}

void CP2PLinkThrough::setStunConfig(const StunClientConfig& config)
{
    m_stunConfig = config;
    std::lock_guard<std::mutex> guard(m_lock);
    // Clears the step back to stateInit and keeps the flags, so a link parked in stateWaitStun
    // starts over. For example 0x40000001 (peer candidates present, waiting for STUN) becomes
    // 0xC0000000.
    m_state = (m_state & ~0xffu) | flagStunConfig;
}

bool CP2PLinkThrough::setPeerCandidate(const IceAgentConfig& config)
{
    // The record is written before its flag, since hasPeerCandidate() is what lets startIce() read
    // it. Setting the flag leaves the current step as it is.
    m_peerCandidates = config;
    setState(flagPeerCandidate);
    return true;
}

bool CP2PLinkThrough::hasStunConfig()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return (m_state & flagStunConfig) != 0;
}

bool CP2PLinkThrough::hasPeerCandidate()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return (m_state & flagPeerCandidate) != 0;
}

int CP2PLinkThrough::getState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_state & 0xffu);
}

void CP2PLinkThrough::setState(uint32_t value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A step replaces the low byte, while a larger value is added as a flag. With 0xC0000002,
    // setting 3 gives 0xC0000003; with 0x80000005, setting flagPeerCandidate gives 0xC0000005. No
    // call of this method can clear a flag.
    if (value < 255) {
        m_state = (m_state & ~0xffu) | value;
    } else {
        m_state |= value;
    }
}

bool CP2PLinkThrough::startStun(bool scramble)
{
    // Refused without settings and with the state unchanged, so the caller can try again later.
    if (!hasStunConfig()) {
        return false;
    }
    // The client end asks no STUN server: its only candidate is the address its socket is bound
    // to, and the step is complete before this call returns.
    if (m_mode == modeClient) {
        Address local;
        m_socket->getLocalAddr(local);
        std::memset(&m_ownCandidates, 0, sizeof(m_ownCandidates));
        m_ownCandidates.count = 1;
        copyText(m_ownCandidates.entries[0].ip, sizeof(m_ownCandidates.entries[0].ip), local.getIp());
        m_ownCandidates.entries[0].port = local.getPort();
        NATTraver::IICEAgent::generateID(m_ownCandidates.localId, sizeof(m_ownCandidates.localId));
        setState(stateStunSuccess);
        return true;
    }
    m_stun = Component::createComponentObject<NATTraver::IStunClient>(Component::localClassId,
                                                                       Component::emptyServerInfo);
    if (m_stun.get() == nullptr) {
        setState(stateStunFail);
        NAT_LOG(NATTraver::logError, "create stun client failed\n");
        return false;
    }
    // The query must go out through the link's own socket, because a NAT mapping belongs to the
    // port that sent the packet; an address learnt on another socket would be of no use to the
    // checks.
    m_stunConfig.socket = static_cast<uint32_t>(m_socket->getFd());
    m_stunConfig.timeout = 3000;
    m_stunConfig.async = 1;
    m_stunConfig.handler = NATTraver::StunResultHandler(&CP2PLinkThrough::onStun, this);
    m_stunConfig.scramble = scramble ? 1 : 0;
    m_stun->setConfig(m_stunConfig);
    // Set before the request is sent: onStun() runs on another thread and may finish first, and
    // setting this step afterwards would overwrite its result and leave the link waiting.
    setState(stateStunStart);
    m_stun->sendBindingRequest();
    return true;
}

void CP2PLinkThrough::onStun(bool success, StunAddrInfo* address, void*)
{
    if (!success || address == nullptr) {
        NAT_LOG(NATTraver::logWarning, "STUN check FAIL!\n");
        setState(stateStunFail);
        return;
    }
    NAT_LOG(NATTraver::logTrace, "STUN check sucess!\n");
    Address local;
    m_socket->getLocalAddr(local);
    std::memset(&m_ownCandidates, 0, sizeof(m_ownCandidates));
    // Two candidates: the bound local address first, then the address the STUN server saw.
    m_ownCandidates.count = 2;
    copyText(m_ownCandidates.entries[0].ip, sizeof(m_ownCandidates.entries[0].ip), local.getIp());
    m_ownCandidates.entries[0].port = local.getPort();
    copyText(m_ownCandidates.entries[1].ip, sizeof(m_ownCandidates.entries[1].ip), address->ip);
    m_ownCandidates.entries[1].port = static_cast<int32_t>(address->port);
    m_ownCandidates.timeout = 2000;
    m_ownCandidates.socket = static_cast<uint32_t>(m_socket->getFd());
    NATTraver::IICEAgent::generateID(m_ownCandidates.localId, sizeof(m_ownCandidates.localId));
    setState(stateStunSuccess);
}

bool CP2PLinkThrough::startIce(bool scramble)
{
    if (!hasPeerCandidate()) {
        return false;
    }
    // The STUN client is let go before the ICE agent takes over, as both work on the same socket.
    m_stun = Component::TComPtr<NATTraver::IStunClient>();
    m_ice = Component::createComponentObject<NATTraver::IICEAgent>(Component::localClassId,
                                                                    Component::emptyServerInfo);
    if (m_ice.get() == nullptr) {
        setState(stateIceFail);
        NAT_LOG(NATTraver::logError, "create ice agent failed\n");
        return false;
    }
    // The peer's record doubles as the agent's configuration, so this end's socket, timeout and id
    // are written into it.
    m_peerCandidates.socket = static_cast<uint32_t>(m_socket->getFd());
    m_peerCandidates.timeout = m_mode == modeDevice ? 4000 : 2000;
    // The checks must run under the id generated together with the own candidates.
    std::memcpy(m_peerCandidates.localId, m_ownCandidates.localId, sizeof(m_peerCandidates.localId));
    // The count comes from the peer's record; the bounds keep the loop inside the array, and a
    // negative count means no entries.
    int count = std::max(0, std::min<int32_t>(m_peerCandidates.count, NATTraver::iceMaxCandidates));
    for (int i = 0; i < count; ++i) {
        NATTraver::IceCandidateEntry& entry = m_peerCandidates.entries[i];
        entry.firstPort = entry.port;
        entry.lastPort = entry.port;
        // Only the last candidate gets a port range, in case the peer's NAT opens a port near the
        // reported one. With port 40000, firstPort is 40000 and lastPort 40016; for the others
        // both equal the port.
        if (m_portGuess != 0 && i == count - 1) {
            entry.lastPort = entry.port + 16;
            NAT_LOG(NATTraver::logTrace, "trying to do guess port from [%d] to [%d]\n", entry.firstPort,
                    entry.lastPort);
        }
    }
    m_ice->setConfig(m_peerCandidates);
    m_ice->setConnInfoHandler(NATTraver::ConnectionInfoHandler(&CP2PLinkThrough::onIce, this), nullptr);
    // As with STUN, the step is set before the start, so that a quick onIce() result is not
    // overwritten. The scrambling mode is likewise chosen before the first check goes out.
    setState(stateIceStart);
    if (scramble) {
        m_ice->setScrambleMode();
    }
    if (!m_ice->startConnectCheck()) {
        setState(stateIceFail);
        NAT_LOG(NATTraver::logError, "start ice fail!\n");
        return false;
    }
    return true;
}

void CP2PLinkThrough::enlargeBuffers()
{
    enlargeLinkBuffers(m_socket);
}

void CP2PLinkThrough::onIce(bool success, IceConnInfo* info, void*)
{
    if (!success || info == nullptr) {
        NAT_LOG(NATTraver::logWarning, "ICE check fail!\n");
        setState(stateIceFail);
        return;
    }
    NAT_LOG(NATTraver::logTrace, "ICE check sucess!\n");
    // Buffers grow only for a socket that won its check, before the state lets the owner hand it
    // on.
    enlargeBuffers();
    m_connection = *info;
    setState(stateIceSuccess);
}

} // namespace Tou
} // namespace Orvik
