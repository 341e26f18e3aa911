/*
 * Finds a device by broadcast and turns the very socket that asked into the link. heartbeat drives
 * a small state machine: it first reads what has come in, then sends, waits or reports according
 * to the state. Waiting falls back to sending at doubling intervals until a time limit counted
 * from construction runs out. Answers are accepted by their sender, checked against the host's own
 * interfaces. The times passed to heartbeat must come from the same monotonic clock as the start
 * time.
 */
#include "tunnel/LinkThrough/P2PLinkThroughLocal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>

#include "base/Infra3/Time.h"
#include "tunnel/Proxy/StateNameTable.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

// On failure the list comes back empty, so onConnectedSubnet then matches no host and answers are
// dropped.
std::vector<LocalSubnet> connectedSubnets()
{
    std::vector<LocalSubnet> subnets;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        NAT_LOG(NATTraver::logError, "getifaddrs failed\n");
        return subnets;
    }
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so the null tests have to come
        // before the family is read.
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_addr->sa_family != AF_INET ||
            (ifa->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        LocalSubnet subnet;
        subnet.address = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        subnet.mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
        subnets.push_back(subnet);
    }
    // The values were copied out above, so nothing in subnets points into the list freed here.
    freeifaddrs(list);
    return subnets;
}

bool onConnectedSubnet(const std::string& ip, const std::vector<LocalSubnet>& subnets)
{
    struct in_addr address;
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        return false;
    }
    uint32_t host = ntohl(address.s_addr);
    for (const LocalSubnet& subnet : subnets) {
        if ((host & subnet.mask) == (subnet.address & subnet.mask)) {
            return true;
        }
    }
    return false;
}

CP2PLinkThroughLocal::CP2PLinkThroughLocal(const std::string& peerId, const LinkReportProc& report, int channelType,
                                           uint16_t localPort, const std::string& user, const std::string& password)
    : m_socket(new NATTraver::Socket(true)),
      m_peerId(peerId),
      m_report(report),
      m_request(new CP2PSignalClient(m_socket)),
      m_channelType(channelType),
      m_localPort(localPort),
      m_startTime(Infra::CTime::monotonicMilliseconds()),
      m_nextSend(m_startTime)
{
    // Port 0 lets the system choose a free port; readAnswer asks the socket for its local address
    // later.
    Address any("0.0.0.0", 0);
    if (m_socket->createSocket(any) < 0 || m_socket->bind(any) < 0) {
        NAT_LOG(NATTraver::logError, "bind local channel socket fail\n");
    }
    m_socket->setConnected(true);
    m_socket->setOption(NATTraver::Socket::optionBroadcast, 1);
    m_destination.host = "255.255.255.255";
    m_destination.port = discoveryPort;
    m_destination.user = user;
    m_destination.password = password;
}

CP2PLinkThroughLocal::~CP2PLinkThroughLocal()
{
    char name[64] = "unkown state";
    CStateNameTable::instance()->getStateName(CStateNameTable::LocalChannelState, getState(), name, sizeof(name));
    NAT_LOG(NATTraver::logTrace, "[%p]release CP2PLinkThroughLocal state[%s]! localPort:%d\n",
            static_cast<void*>(this), name, m_localPort);
    m_request.reset();
}

void CP2PLinkThroughLocal::setDestination(const std::string& host, int port)
{
    m_destination.host = host;
    m_destination.port = port;
}

int CP2PLinkThroughLocal::getState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

void CP2PLinkThroughLocal::setState(int state)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = state;
}

// Takes the peer address from the packet's sender and ignores the body. Another status than 200
// leaves the state alone, so the request is repeated when its interval runs out.
void CP2PLinkThroughLocal::readAnswer()
{
    Address from;
    if (!m_request->pollFrom(from)) {
        return;
    }
    // The device answers with CSeq 0, so the sender is all there is to go
    // by: only a host on our own subnets, and only once we have asked.
    bool accepted = m_requested && onConnectedSubnet(from.getIp(), connectedSubnets());
    if (!accepted) {
        NAT_LOG(NATTraver::logWarning, "local channel answer from %s:%d dropped: %s\n", from.getIp(),
                from.getPort(), m_requested ? "not on a directly connected subnet" : "nothing asked yet");
        SignalResponse dropped;
        // Empties the queue of the refused sender's answers; left there, they would be popped
        // together with a later accepted one and count as its success.
        while (m_request->popResponse(dropped)) {
        }
        return;
    }
    Address local;
    m_socket->getLocalAddr(local);
    std::snprintf(m_connection.peer.ip, sizeof(m_connection.peer.ip), "%s", from.getIp());
    m_connection.peer.port = from.getPort();
    std::snprintf(m_connection.local.ip, sizeof(m_connection.local.ip), "%s", local.getIp());
    m_connection.local.port = local.getPort();
    SignalResponse response;
    while (m_request->popResponse(response)) {
        if (response.status == 200) {
            enlargeLinkBuffers(m_socket);
            setState(stateSuccess);
        }
    }
}

void CP2PLinkThroughLocal::heartbeat(uint64_t now)
{
    // Reading stops once the link stands, because the socket then belongs to whoever got it in the
    // report. The state is fetched again below, so an answer read here is reported in the same
    // heartbeat.
    if (getState() < stateSuccess) {
        readAnswer();
    }
    switch (getState()) {
    case stateInit:
        sendLocalRequest(now);
        break;
    case stateWait:
        onChannelWait(now);
        break;
    case stateSuccess: {
        NAT_LOG(NATTraver::logTrace, "Local Channel Success\n");
        LinkThroughResult result;
        result.peerId = m_peerId;
        result.socket = m_socket;
        result.connection = m_connection;
        result.channelType = m_channelType;
        result.localPort = m_localPort;
        if (!m_report.empty()) {
            m_report(linkSuccess, &result, linkLocal);
        }
        break;
    }
    default:
        break;
    }
}

// Moves to waiting even when the send fails, so a failure is retried after the interval and not on
// every heartbeat. The waits are 100, 200, 400, 800 and 1600 ms: requests leave at about 0, 100,
// 300, 700 and 1500 ms, and the next would fall after the 2000 ms limit.
void CP2PLinkThroughLocal::sendLocalRequest(uint64_t now)
{
    SignalMessage message;
    message.path = "local-channel";
    message.deviceId = m_peerId;
    if (!m_request->send(m_destination, message, true)) {
        NAT_LOG(NATTraver::logError, "send local-channel to [%s:%d] failed\n", m_destination.host.c_str(),
                m_destination.port);
    }
    m_requested = true;
    setState(stateWait);
    m_interval = m_interval == 0 ? 100 : m_interval * 2;
    m_nextSend = now + static_cast<uint64_t>(m_interval);
}

// The resend is only prepared here; the next heartbeat sends it. The time limit is tested second
// so that stateFail overrides a stateInit set just above.
void CP2PLinkThroughLocal::onChannelWait(uint64_t now)
{
    if (now > m_nextSend) {
        setState(stateInit);
    }
    if (now >= m_startTime + timeoutMs) {
        NAT_LOG(NATTraver::logWarning, "wait local channel response timeout!\n");
        setState(stateFail);
        // A failure carries the local port alone, so the receiver has to tell the link by that.
        // stateFail has no case in heartbeat, hence a timeout is reported once.
        LinkThroughResult result;
        result.localPort = m_localPort;
        if (!m_report.empty()) {
            m_report(linkFailure, &result, linkLocal);
        }
    }
}

} // namespace Tou
} // namespace Orvik
