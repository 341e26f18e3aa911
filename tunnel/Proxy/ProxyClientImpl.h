// The object behind a tunnel-client handle: the P2P server's description,
// the option store, the event driver with its reactor, and the port
// mappings. A mapping is a listening TCP socket on 127.0.0.1; while its
// link is searched it is pending, then it becomes a proxy channel and every
// accepted connection a proxy session in it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/LinkThrough/LinkThroughClientImpl.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyClientConfig.h"
#include "tunnel/Proxy/ProxyEventDriver.h"
#include "tunnel/Proxy/ProxyP2PClient.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

typedef Memory::TSharedPtr<NATTraver::Socket> TcpSocketPtr;

// What a local port maps to.
struct PortKey {
    std::string deviceId;
    std::string targetIp;
    int targetPort = 0;
};

// The mappings' keys and listening sockets, by port and by descriptor.
// Any thread; m_lock guards the three maps.
class CPortResource {
public:
    bool isKeyExist(uint16_t port);
    bool getKey(uint16_t port, PortKey& key);
    bool updateKey(uint16_t port, const PortKey& key);
    bool getFd(uint16_t port, int* fd);
    bool get(int fd, uint16_t* port, TcpSocketPtr* socket, PortKey* key);
    void add(uint16_t port, const PortKey& key, const TcpSocketPtr& socket);
    void remove(uint16_t port);
    void clear();

private:
    Infra::CSimpleMutex m_lock;
    std::map<uint16_t, PortKey> m_keys;
    std::map<uint16_t, TcpSocketPtr> m_sockets;
    std::map<int, uint16_t> m_fds;
};

// One mapping in a statistics snapshot; remote and statistics only when
// the channel is connected.
struct P2PStat {
    int state;
    uint16_t localPort;
    PtcpRemoteInfo remote;
    PtcpChannelStatistics statistics;
};

struct P2PStatList {
    int count = 0;
    P2PStat* records = nullptr;
    P2PStatList() = default;
    P2PStatList(const P2PStatList&) = delete;
    P2PStatList& operator=(const P2PStatList&) = delete;
    ~P2PStatList() { delete[] records; }
};

// The NAT-traversal settings a client keeps beside its server description:
// the STUN server is the P2P server. No code reads them.
struct NatTraversalSettings {
    int reserved = 0;
    char stunHost[128] = {};
    int stunPort = 3478;
    uint8_t flag = 0;
    int timeoutMs = 10000;
    uint8_t tail[13] = {};
};

// (local port, code, text); codes: 0 failure, 1 mapping added, 6 channel released.
typedef Infra::TFunction3<void, uint16_t, int, const char*> PortEventProc;
typedef CProxyChannelClient::LinkInfoProc TraversalInfoProc;

enum { portEventFailure = 0, portEventAdded = 1, portEventReleased = 6 };
enum { mappingConnecting = 0, mappingConnected = 1, mappingAbsent = 2 };
enum { proxyServerOffline = 2, proxyServerOnline = 3 };

// API calls come from any thread; the periodic work, onTcpAccept and the
// channels' callbacks run on the "Proxy Event Driver" thread. Locks: the
// pending-table lock before the channel-table lock (only the pending pass
// holds both), the port resource's lock inside either; reactor
// registrations are changed with no table lock held.
class CProxyClientImpl {
public:
    CProxyClientImpl(const char* host, int port, const char* password, const PortEventProc& notify,
        const char* user);
    ~CProxyClientImpl();
    CProxyClientImpl(const CProxyClientImpl&) = delete;
    CProxyClientImpl& operator=(const CProxyClientImpl&) = delete;

    bool addPort(const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort, int extra);
    bool addPortSync(const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort,
        unsigned int timeoutMs, int extra);
    bool deletePort(uint16_t port);
    // mappingConnected (info filled when given), mappingConnecting or mappingAbsent.
    int getChannelState(uint16_t port, PtcpRemoteInfo* info = nullptr);
    // As getChannelState; the snapshot is filled when connected.
    int getRate(uint16_t port, PtcpChannelStatistics* statistics);
    void getAllStat(const Memory::TSharedPtr<P2PStatList>& list);
    int getState(const char* deviceId);
    int getServerState();
    bool setRemoteInfo(const char* ip, int port, uint16_t localPort);
    bool setRemoteOption(uint16_t option, uint32_t value, uint16_t localPort);
    bool setOption(unsigned int id, int value);
    int getOption(unsigned int id);
    int setLogLevel(int level);
    bool getDeviceInfo(const char* deviceId, int size, char* buffer);
    int getMappingCount();
    int regP2PTraversalInfoHandler(const TraversalInfoProc& handler);

    // The reactor's handler of every listening socket: true keeps it watched.
    bool onTcpAccept(int fd);
    // The event driver's task.
    void periodic();

    const Memory::TSharedPtr<CProxyClientConfig>& options() const { return m_options; }

private:
    // The state of the mapping on port; read is handed its channel, under
    // the table locks, when connected.
    template <typename Read>
    int mappingState(uint16_t port, Read read);
    void release(uint16_t port);
    void longTimeTaskDeal(uint64_t now);
    void pendingPass();
    void heartbeatPass();
    void notify(uint16_t port, int code, const char* text);

    // 3 from construction on; no code reads it.
    const int m_kind = 3;
    Memory::TSharedPtr<CProxyP2PClient> m_p2p;
    ServerAddress m_server;
    NatTraversalSettings m_natSettings;
    Infra::CSimpleMutex m_pendingLock;
    Infra::CSimpleMutex m_channelLock;
    std::map<uint16_t, Memory::TSharedPtr<CLinkThroughClient>> m_pending;
    std::map<uint16_t, ProxyChannelClientPtr> m_channels;
    Memory::TSharedPtr<IReactorImp> m_reactor;
    uint64_t m_lastLongTime;
    PortEventProc m_notify;
    Memory::TSharedPtr<CProxyClientConfig> m_options;
    CPortResource m_ports;
    Infra::CSimpleMutex m_handlerLock;
    TraversalInfoProc m_traversalInfo;
    // Last: its thread runs periodic() as soon as it exists.
    Memory::TSharedPtr<CProxyEventDriver> m_driver;
};

} // namespace Tou
} // namespace Orvik
