/*
 * Passes the calls of CProxyClient on to a CProxyClientImpl that the constructor allocates and the
 * destructor deletes. Nothing is cached, locked or checked at this level, so results, blocking and
 * thread rules are those of the implementation.
 */
#include "tunnel/Proxy/ProxyClient.h"

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

// The implementation takes the arguments in the same order, with notify ahead of user, and is
// fully built before the version line is logged.
CProxyClient::CProxyClient(
    const char* host, int port, const char* password, const PortEventProc& notify, const char* user)
    : m_impl(new CProxyClientImpl(host, port, password, notify, user))
{
    NAT_LOG(NATTraver::logTrace, "version information: major[%u]minor[%u]revision[%u]type[%s]\r\n", 5u, 0u, 0u,
        "Beta");
}

// Deleting the implementation stops its event driver and frees its channels, so no other thread
// may still be inside a call on this object.
CProxyClient::~CProxyClient() { delete m_impl; }

// localPort is read and written: 0 asks for a free port, and the port actually bound is stored
// back.
bool CProxyClient::addPort(const char* deviceId, int targetPort, uint16_t* localPort, int extra)
{
    return m_impl->addPort(deviceId, "127.0.0.1", targetPort, localPort, extra);
}

bool CProxyClient::addPort(const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort, int extra)
{
    return m_impl->addPort(deviceId, targetIp, targetPort, localPort, extra);
}

// Blocks the calling thread until the link is up, the mapping is gone or the time is over; a
// timeoutMs of 0 sets no limit.
bool CProxyClient::addPortSync(
    const char* deviceId, int targetPort, uint16_t* localPort, unsigned int timeoutMs, int extra)
{
    return m_impl->addPortSync(deviceId, "127.0.0.1", targetPort, localPort, timeoutMs, extra);
}

bool CProxyClient::deletePort(uint16_t localPort) { return m_impl->deletePort(localPort); }

// Returns the mapping state, and fills info only when that state is mappingConnected.
int CProxyClient::getChannelState(uint16_t localPort, PtcpRemoteInfo* info)
{
    return m_impl->getChannelState(localPort, info);
}

int CProxyClient::getRate(uint16_t localPort, PtcpChannelStatistics* statistics)
{
    return m_impl->getRate(localPort, statistics);
}

void CProxyClient::getAllStat(const Memory::TSharedPtr<P2PStatList>& list) { m_impl->getAllStat(list); }

int CProxyClient::getState(const char* deviceId) { return m_impl->getState(deviceId); }

int CProxyClient::getServerState() { return m_impl->getServerState(); }

bool CProxyClient::setRemoteInfo(const char* ip, int port, uint16_t localPort)
{
    return m_impl->setRemoteInfo(ip, port, localPort);
}

bool CProxyClient::setOption(unsigned int id, int value) { return m_impl->setOption(id, value); }

int CProxyClient::getOption(unsigned int id) { return m_impl->getOption(id); }

int CProxyClient::setLogLevel(int level) { return m_impl->setLogLevel(level); }

bool CProxyClient::getDeviceInfo(const char* deviceId, int size, char* buffer)
{
    return m_impl->getDeviceInfo(deviceId, size, buffer);
}

int CProxyClient::getMappingCount() { return m_impl->getMappingCount(); }

int CProxyClient::regP2PTraversalInfoHandler(const TraversalInfoProc& handler)
{
    return m_impl->regP2PTraversalInfoHandler(handler);
}

} // namespace Tou
} // namespace Orvik
