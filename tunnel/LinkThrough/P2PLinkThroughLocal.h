// The link to a device on the local network: a "local-channel" request
// broadcast to the discovery port, and the sender of the first accepted 200
// as the peer of the link. No STUN, no ICE.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/P2PSDK/P2PSignalClient.h"

namespace Orvik {
namespace Tou {

// An IPv4 subnet of an interface, in host byte order.
struct LocalSubnet {
    uint32_t address;
    uint32_t mask;
};

// The subnets of the host's IPv4 interfaces that are up, loopback included.
std::vector<LocalSubnet> connectedSubnets();
// Whether the IPv4 text lies on one of the subnets.
bool onConnectedSubnet(const std::string& ip, const std::vector<LocalSubnet>& subnets);

// Only the link-through client's thread calls in; the lock guards the state
// for readers elsewhere.
class CP2PLinkThroughLocal {
public:
    enum { stateInit = 0, stateWait = 1, stateSuccess = 2, stateFail = 3 };
    enum { timeoutMs = 2000, discoveryPort = 28591 };

    // user and password sign the request (the local credential setting).
    CP2PLinkThroughLocal(const std::string& peerId, const LinkReportProc& report, int channelType,
                         uint16_t localPort, const std::string& user = "P2PClient",
                         const std::string& password = std::string());
    ~CP2PLinkThroughLocal();
    CP2PLinkThroughLocal(const CP2PLinkThroughLocal&) = delete;
    CP2PLinkThroughLocal& operator=(const CP2PLinkThroughLocal&) = delete;

    void heartbeat(uint64_t now);
    int getState();
    void setState(int state);
    uint64_t startTime() const { return m_startTime; }
    const UdpSocketPtr& socket() const { return m_socket; }
    const NATTraver::IceConnInfo& connection() const { return m_connection; }
    // Where the request goes (the limited broadcast address unless a test
    // points it elsewhere).
    void setDestination(const std::string& host, int port);

private:
    void readAnswer();
    void sendLocalRequest(uint64_t now);
    void onChannelWait(uint64_t now);

    std::mutex m_lock;
    int m_state = stateInit;
    UdpSocketPtr m_socket;
    std::string m_peerId;
    NATTraver::IceConnInfo m_connection = {};
    LinkReportProc m_report;
    Memory::TSharedPtr<CP2PSignalClient> m_request;
    int m_channelType;
    uint16_t m_localPort;
    uint64_t m_startTime;
    uint64_t m_nextSend;
    int m_interval = 0;
    ServerAddress m_destination;
    bool m_requested = false;
};

} // namespace Tou
} // namespace Orvik
