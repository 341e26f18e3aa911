// The public face of one tunnel client: each member forwards to the
// implementation of the same role.
#pragma once

#include <cstdint>

#include "base/Memory/SharedPtr.h"
#include "tunnel/Proxy/ProxyClientImpl.h"

namespace Orvik {
namespace Tou {

// Owns one implementation through a raw pointer for its whole life. The pointer is set at
// construction and not replaced, so the members use it without a null check.
class CProxyClient {
public:
    CProxyClient(const char* host, int port, const char* password, const PortEventProc& notify, const char* user);
    ~CProxyClient();
    // A copy would hold the same m_impl, and the second destructor would delete it again.
    CProxyClient(const CProxyClient&) = delete;
    CProxyClient& operator=(const CProxyClient&) = delete;

    // To 127.0.0.1 on the device.
    bool addPort(const char* deviceId, int targetPort, uint16_t* localPort, int extra);
    bool addPort(const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort, int extra);
    // False after a timeout does not undo the mapping: it stays under the port stored in localPort
    // until deletePort or its own end.
    bool addPortSync(const char* deviceId, int targetPort, uint16_t* localPort, unsigned int timeoutMs, int extra);
    bool deletePort(uint16_t localPort);
    int getChannelState(uint16_t localPort, PtcpRemoteInfo* info);
    int getRate(uint16_t localPort, PtcpChannelStatistics* statistics);
    void getAllStat(const Memory::TSharedPtr<P2PStatList>& list);
    int getState(const char* deviceId);
    int getServerState();
    bool setRemoteInfo(const char* ip, int port, uint16_t localPort);
    bool setOption(unsigned int id, int value);
    int getOption(unsigned int id);
    int setLogLevel(int level);
    bool getDeviceInfo(const char* deviceId, int size, char* buffer);
    int getMappingCount();
    int regP2PTraversalInfoHandler(const TraversalInfoProc& handler);

    // Lent, not handed over: the pointer is good only while this client lives.
    CProxyClientImpl* impl() { return m_impl; }

private:
    CProxyClientImpl* m_impl;
};

} // namespace Tou
} // namespace Orvik
