/*
 * Opens TCP listeners on loopback and carries their connections to a device over a peer-to-peer
 * channel. A mapping is known by its local port: addPort binds the listener and starts a link
 * search in m_pending, the periodic pass replaces a successful search with a channel in
 * m_channels, and onTcpAccept hands new connections to that channel. API threads and the driver
 * share these tables under separate locks. Where locks nest, the order is m_pendingLock,
 * m_channelLock, then the lock inside m_ports. Channels and searches are released after the table
 * locks.
 */
#include "tunnel/Proxy/ProxyClientImpl.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "tunnel/net/Address.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

// Monotonic, so a change of the wall clock neither shortens nor stretches the waits measured with
// it.
uint64_t nowMs() { return Infra::CTime::monotonicMilliseconds(); }

// Errors after which the listening socket itself is still good: the
// connection went away before we took it, or we are short of descriptors
// or memory for the moment.
bool isTransientAcceptError(int e)
{
    switch (e) {
    // EWOULDBLOCK gets its own label only where it differs, because two equal case labels do not
    // compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The network errors from here on belong to the connection being accepted, as Linux reports
    // them through accept, and not to the listener.
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENONET:
    case ENOPROTOOPT:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

} // namespace

// Asked ahead of getFd where a missing port is normal, since getFd logs an error for it.
bool CPortResource::isKeyExist(uint16_t port)
{
    Infra::CGuard guard(m_lock);
    return m_keys.count(port) != 0;
}

// Hands out a copy, so the caller can use it without the lock; key is untouched on false.
bool CPortResource::getKey(uint16_t port, PortKey& key)
{
    Infra::CGuard guard(m_lock);
    auto it = m_keys.find(port);
    if (it == m_keys.end()) {
        NAT_LOG(logError, "key with port [%d] is not exist.\r\n", port);
        return false;
    }
    key = it->second;
    return true;
}

// Changes an existing entry only. Creating one here would leave a key without a socket after a
// removal by another thread.
bool CPortResource::updateKey(uint16_t port, const PortKey& key)
{
    Infra::CGuard guard(m_lock);
    auto it = m_keys.find(port);
    if (it == m_keys.end()) {
        NAT_LOG(logError, "key with port [%d] is not exist.\r\n", port);
        return false;
    }
    it->second = key;
    return true;
}

bool CPortResource::getFd(uint16_t port, int* fd)
{
    Infra::CGuard guard(m_lock);
    auto it = m_sockets.find(port);
    if (it == m_sockets.end() || !it->second) {
        NAT_LOG(logError, "socket with port [%d] is not exist.\r\n", port);
        return false;
    }
    *fd = it->second->getFd();
    return true;
}

// Goes from descriptor to port and from port to socket and key under one lock, so the three belong
// together. The outputs are written only when all lookups succeed, and the copied socket pointer
// keeps the listener alive for the accept even if the port is removed meanwhile.
bool CPortResource::get(int fd, uint16_t* port, TcpSocketPtr* socket, PortKey* key)
{
    Infra::CGuard guard(m_lock);
    auto f = m_fds.find(fd);
    if (f == m_fds.end()) {
        NAT_LOG(logError, "can not find fd [%d]\r\n", fd);
        return false;
    }
    auto s = m_sockets.find(f->second);
    if (s == m_sockets.end()) {
        NAT_LOG(logError, "can not find socket with port [%d]\r\n", f->second);
        return false;
    }
    auto k = m_keys.find(f->second);
    if (k == m_keys.end()) {
        NAT_LOG(logError, "can not find key with port [%d]\r\n", f->second);
        return false;
    }
    *port = f->second;
    *socket = s->second;
    *key = k->second;
    return true;
}

// The socket must already be created, because its descriptor becomes the key of m_fds. The three
// maps describe the same ports and have to change together.
void CPortResource::add(uint16_t port, const PortKey& key, const TcpSocketPtr& socket)
{
    Infra::CGuard guard(m_lock);
    m_keys[port] = key;
    m_sockets[port] = socket;
    m_fds[socket->getFd()] = port;
}

void CPortResource::remove(uint16_t port)
{
    // Declared outside the locked block, so a last reference is dropped, and the socket destroyed,
    // after the lock is released.
    TcpSocketPtr socket;
    {
        Infra::CGuard guard(m_lock);
        m_keys.erase(port);
        auto s = m_sockets.find(port);
        if (s == m_sockets.end()) {
            return;
        }
        socket = s->second;
        m_sockets.erase(s);
        if (socket) {
            auto f = m_fds.find(socket->getFd());
            // Descriptor numbers are reused by the system, so the entry is erased only if it still
            // points to this port.
            if (f != m_fds.end() && f->second == port) {
                m_fds.erase(f);
            }
        }
    }
}

void CPortResource::clear()
{
    // Swapped out for the same reason as in remove: the sockets are destroyed after the lock is
    // gone.
    std::map<uint16_t, TcpSocketPtr> sockets;
    {
        Infra::CGuard guard(m_lock);
        sockets.swap(m_sockets);
        m_keys.clear();
        m_fds.clear();
    }
}

// Expects host as numeric text, since a colon in it is what selects IPv6. Null texts are taken as
// empty.
CProxyClientImpl::CProxyClientImpl(
    const char* host, int port, const char* password, const PortEventProc& notify, const char* user)
    : m_p2p(new CProxyP2PClient(CProxyP2PClient::roleClient))
    , m_lastLongTime(nowMs())
    , m_notify(notify)
    , m_options(new CProxyClientConfig())
{
    m_driver = Memory::TSharedPtr<CProxyEventDriver>(
        new CProxyEventDriver(ProxyTask(&CProxyClientImpl::periodic, this), 1));
    std::string address = host != nullptr ? host : "";
    // The switch sits on the Address class and not on this client, so the client built last
    // decides it for all.
    if (address.find(':') != std::string::npos) {
        NATTraver::Address::setIpv6Enabled(true);
        NAT_LOG(logWarning, "Enable Ipv6\n");
    } else {
        NATTraver::Address::setIpv6Enabled(false);
    }
    m_reactor = m_driver->getReactor();
    if (!m_reactor) {
        INFRA_ASSERT(0 && "get socket reactor fail!\n");
    }
    m_server.host = address;
    m_server.port = static_cast<uint16_t>(port);
    m_server.password = password != nullptr ? password : "";
    // A null and an empty user both become "P2PClient", the same name CProxyClientConfig starts
    // with.
    m_server.user = user != nullptr && *user != '\0' ? user : "P2PClient";
    m_p2p->initClient(m_server);
    // The server given by the caller also serves as the STUN server, under the same address and
    // port.
    address.copy(m_natSettings.stunHost, sizeof(m_natSettings.stunHost));
    m_natSettings.stunPort = m_server.port;
    CProxyChannelClient::seedSessionIds();
}

CProxyClientImpl::~CProxyClientImpl()
{
    // No tick runs while the rest is taken apart.
    m_driver.reset();
    m_ports.clear();
    m_reactor.reset();
    // Channels are moved to a local map so that their ends, which wait for threads, run without
    // m_channelLock.
    std::map<uint16_t, ProxyChannelClientPtr> channels;
    {
        Infra::CGuard guard(m_channelLock);
        channels.swap(m_channels);
    }
    channels.clear();
    std::map<uint16_t, Memory::TSharedPtr<CLinkThroughClient>> pending;
    {
        Infra::CGuard guard(m_pendingLock);
        pending.swap(m_pending);
    }
    pending.clear();
    // Goes after the searches, which were given this object when they were made.
    m_p2p.reset();
}

// Runs the handler in the calling thread: that of the API caller for the events of addPort, the
// driver's for a release.
void CProxyClientImpl::notify(uint16_t port, int code, const char* text)
{
    if (!m_notify.empty()) {
        m_notify(port, code, text);
    }
}

// True means that the listener is up and the search has begun, not that the device is reachable.
// Null arguments are only logged, while failures from the bind on are also reported through
// notify.
bool CProxyClientImpl::addPort(
    const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort, int extra)
{
    if (deviceId == nullptr) {
        NAT_LOG(logError, "invalid uuid\n");
        return false;
    }
    if (localPort == nullptr) {
        NAT_LOG(logError, "invalid local port\n");
        return false;
    }
    // The old listener holds the port: it goes before the new one binds.
    if (*localPort != 0 && m_ports.isKeyExist(*localPort)) {
        NAT_LOG(logWarning, "local Port[%d] has mapped, remove it.\n", *localPort);
        release(*localPort);
    }
    // Loopback only: the mapping is the user's way into the device, not
    // the LAN's.
    TcpSocketPtr socket(new NATTraver::Socket(false));
    NATTraver::Address address("127.0.0.1", *localPort);
    // A port asked for by number is bound again over the TIME_WAITs of the
    // connections it accepted (a listener still holding it keeps it taken
    // all the same). Not for picked ports: two sockets that both reuse may
    // bind one port until one listens.
    bool reuse = *localPort != 0;
    // The order counts: the reuse option has an effect only if it is set before bind. On failure
    // localPort keeps the number that was asked for.
    if (socket->createSocket(address) < 0 ||
        (reuse && socket->setOption(NATTraver::Socket::optionReuseAddr, 1) != 0) || socket->bind(address) != 0) {
        NAT_LOG(logError, "bind socket fail\n");
        notify(*localPort, portEventFailure, "bind socket fail");
        return false;
    }
    // Read back after bind, so a request for 0 gives the port the system picked, which the caller
    // needs for later calls such as deletePort.
    uint16_t port = address.getPort();
    *localPort = port;
    NAT_LOG(logTrace, "bind local port[%d] success\n", port);
    PortKey key;
    key.deviceId = deviceId;
    key.targetIp = targetIp != nullptr ? targetIp : "127.0.0.1";
    key.targetPort = targetPort;
    // Nothing is in the tables yet, so closing the socket is all there is to undo.
    if (socket->listen() != 0) {
        NAT_LOG(logError, "listen socket fail\n");
        socket->close();
        notify(port, portEventFailure, "listen socket fail");
        return false;
    }
    // Resources and registration before the search is visible to the
    // periodic pass, so a quick failure finds what it is to remove.
    m_ports.add(port, key, socket);
    // Registered after m_ports.add, because a connection may come in at once and onTcpAccept gives
    // up on a descriptor that m_ports does not know.
    m_reactor->registFd(socket->getFd(), FdHandler(&CProxyClientImpl::onTcpAccept, this));
    // Built before the lock is taken, so m_pendingLock is held for the map entry alone.
    Memory::TSharedPtr<CLinkThroughClient> search(
        new CLinkThroughClient(m_p2p, m_server, *m_options, key.deviceId, port, extra));
    {
        Infra::CGuard guard(m_pendingLock);
        m_pending[port] = search;
    }
    notify(port, portEventAdded, "add port success");
    return true;
}

// Polls the state that the periodic pass changes, so it must not be called on the driver's own
// thread, where that pass could not run during the wait.
bool CProxyClientImpl::addPortSync(const char* deviceId, const char* targetIp, int targetPort, uint16_t* localPort,
    unsigned int timeoutMs, int extra)
{
    // Taken before addPort, so replacing an old mapping and binding count towards the timeout.
    uint64_t start = nowMs();
    if (!addPort(deviceId, targetIp, targetPort, localPort, extra)) {
        return false;
    }
    for (;;) {
        int state = getChannelState(*localPort);
        if (state == mappingConnected) {
            return true;
        }
        // The mapping was dropped while waiting, either by a failed search or by a deletePort from
        // another thread.
        if (state == mappingAbsent) {
            return false;
        }
        // Tested once per round, so the wait may overrun: 250 passes at about 0, 100 and 200 ms
        // and ends near 300. The mapping is left in place, and 0 never times out.
        if (timeoutMs != 0 && nowMs() > start + timeoutMs) {
            NAT_LOG(logWarning, "addPortSync timeout\n");
            return false;
        }
        Infra::CThread::sleepMs(100);
    }
}

// Looks a port up in both tables and calls read only for a channel that is connected. read runs
// with both locks held, so it should be short and must not call back into methods that take them.
template <typename Read>
int CProxyClientImpl::mappingState(uint16_t port, Read read)
{
    // Both tables at once: the pending pass moves a mapping from one to the
    // other under the pending-table lock, and a look at each in turn could
    // miss it in both.
    Infra::CGuard pending(m_pendingLock);
    {
        Infra::CGuard guard(m_channelLock);
        auto it = m_channels.find(port);
        if (it != m_channels.end()) {
            if (it->second->getState() != proxyChannelConnSuccess) {
                return mappingConnecting;
            }
            read(*it->second);
            return mappingConnected;
        }
    }
    return m_pending.count(port) != 0 ? mappingConnecting : mappingAbsent;
}

// The info may be null when only the state matters, as in addPortSync and deletePort. It is
// written only for mappingConnected and is otherwise left alone.
int CProxyClientImpl::getChannelState(uint16_t port, PtcpRemoteInfo* info)
{
    return mappingState(port, [info](CProxyChannelClient& channel) {
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
            channel.getRemoteInfo(info);
        }
    });
}

// The result is the mapping state, not a rate; the numbers go to statistics.
int CProxyClientImpl::getRate(uint16_t port, PtcpChannelStatistics* statistics)
{
    return mappingState(port, [statistics](CProxyChannelClient& channel) {
        if (statistics != nullptr) {
            // Cleared first, so a field that getStatistics does not set reads as 0.
            std::memset(statistics, 0, sizeof(*statistics));
            channel.getStatistics(statistics);
        }
    });
}

// No lock is held between the check and the release. If the mapping ends in between, release finds
// nothing and passes over it.
bool CProxyClientImpl::deletePort(uint16_t port)
{
    if (getChannelState(port) == mappingAbsent) {
        NAT_LOG(logError, "can't find channel/link:[%d]\n", port);
        return false;
    }
    release(port);
    return true;
}

// Takes down whatever exists for the port: channel, search, then listener. Each step accepts that
// its part is missing, so addPort can use it on a mapping in either state.
void CProxyClientImpl::release(uint16_t port)
{
    // Freed outside the locks: a channel's end waits for its threads.
    ProxyChannelClientPtr channel;
    {
        Infra::CGuard guard(m_channelLock);
        auto it = m_channels.find(port);
        if (it != m_channels.end()) {
            channel = it->second;
            m_channels.erase(it);
        }
    }
    // Ends the channel now, without m_channelLock, so other threads can go on using the table
    // while this one waits.
    channel.reset();
    Memory::TSharedPtr<CLinkThroughClient> search;
    {
        Infra::CGuard guard(m_pendingLock);
        auto it = m_pending.find(port);
        if (it != m_pending.end()) {
            search = it->second;
            m_pending.erase(it);
        }
    }
    search.reset();
    int fd = -1;
    // Unregistered while m_ports still holds the socket, so the number still belongs to this
    // listener and cannot have passed to another socket.
    if (m_ports.isKeyExist(port) && m_ports.getFd(port, &fd)) {
        m_reactor->unregistFd(fd);
    }
    m_ports.remove(port);
    NAT_LOG(logTrace, "release port[%d] success\n", port);
}

// Called by the reactor when a listener is ready. The result decides whether it goes on watching:
// true keeps the listener accepting, false ends it.
bool CProxyClientImpl::onTcpAccept(int fd)
{
    uint16_t port = 0;
    TcpSocketPtr listener;
    PortKey key;
    // The key is a copy, so a setRemoteInfo from now on affects the next connection and not this
    // one.
    if (!m_ports.get(fd, &port, &listener, &key)) {
        NAT_LOG(logError, "can't find info with fd[%d]\n", fd);
        return false;
    }
    NAT_LOG(logTrace, "ProxyClient accept fd[%d]\n", fd);
    NATTraver::Address peer;
    int accepted = listener->accept(peer, 0);
    // Below 0 only: a connection given descriptor 0 (free once stdin is closed) ended the mapping's accepting.
    if (accepted < 0) {
        // Saved before the log call, which may change errno.
        int e = errno;
        NAT_LOG(logError, "accept fail, ret[%d]\n", accepted);
        // Kept on transient errors: a client gone before accept, or a moment short of descriptors, ended accepting.
        return isTransientAcceptError(e);
    }
    // The channel is copied out under the lock and used after it, so creating the session does not
    // hold up the other users of the table.
    ProxyChannelClientPtr channel;
    {
        Infra::CGuard guard(m_channelLock);
        auto it = m_channels.find(port);
        // A channel that is still connecting is treated like a missing one, since it cannot carry
        // a session yet.
        if (it != m_channels.end() && it->second->getState() == proxyChannelConnSuccess) {
            channel = it->second;
        }
    }
    if (!channel) {
        NAT_LOG(logWarning, "can't find channel or channel on connecting, please wait!\n");
        ::close(accepted);
        // Only this connection is lost. The listener stays, so the user can connect again once the
        // link is up.
        return true;
    }
    return channel->createTcpSession(accepted, key.targetIp, static_cast<uint16_t>(key.targetPort));
}

// One driver tick. Ended channels go first; the heartbeat comes last, so a channel made by
// pendingPass gets its first one in the same tick.
void CProxyClientImpl::periodic()
{
    longTimeTaskDeal(nowMs());
    pendingPass();
    heartbeatPass();
}

void CProxyClientImpl::longTimeTaskDeal(uint64_t now)
{
    // Lets the work through once a second: after a run at 5000, a tick at 5999 returns and one at
    // 6000 goes on. The time is then set to now, so late ticks are not made up for.
    if (now < m_lastLongTime + 1000) {
        return;
    }
    m_lastLongTime = now;
    std::vector<int> fds;
    // Holds the ended channels until the lock is released, since their destructors wait for
    // threads.
    std::vector<ProxyChannelClientPtr> dead;
    {
        Infra::CGuard guard(m_channelLock);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            // False means that the channel is finished, and its listener then goes with it.
            if (it->second->longTimeTaskDeal(now)) {
                ++it;
                continue;
            }
            uint16_t port = it->first;
            NAT_LOG(logTrace, "release proxy channel client, localport[%d]\n", port);
            dead.push_back(it->second);
            it = m_channels.erase(it);
            int fd = -1;
            // The descriptor is noted before remove drops the entry, and unregistered after
            // m_channelLock is released, a lock that onTcpAccept takes too.
            if (m_ports.isKeyExist(port) && m_ports.getFd(port, &fd)) {
                fds.push_back(fd);
            }
            m_ports.remove(port);
            notify(port, portEventReleased, "proxy channel release");
        }
    }
    dead.clear();
    for (int fd : fds) {
        m_reactor->unregistFd(fd);
    }
}

// Looks at each search once: a running one stays, a chosen link becomes a channel under the same
// port, and a failed one takes its listener with it.
void CProxyClientImpl::pendingPass()
{
    std::vector<int> fds;
    std::vector<Memory::TSharedPtr<CLinkThroughClient>> done;
    TraversalInfoProc handler;
    {
        // Copied in advance, so m_handlerLock is never held together with the table locks.
        Infra::CGuard guard(m_handlerLock);
        handler = m_traversalInfo;
    }
    {
        Infra::CGuard guard(m_pendingLock);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            LinkThroughResult record;
            int kind = linkP2P;
            int result = it->second->getLinkResult(&record, &kind);
            if (result == CLinkThroughClientImpl::resultSearching) {
                ++it;
                continue;
            }
            uint16_t port = it->first;
            if (result == CLinkThroughClientImpl::resultChosen) {
                ProxyChannelClientPtr channel(new CProxyChannelClient(record, kind, m_server, m_options, handler));
                // Nested inside m_pendingLock, in the order mappingState uses; taking the two the
                // other way round could deadlock. The pending entry is erased only afterwards, so
                // the port does not look absent during the move.
                Infra::CGuard channels(m_channelLock);
                m_channels[port] = channel;
            } else {
                // From here on the port reads as mappingAbsent, which is what ends a waiting
                // addPortSync.
                NAT_LOG(logError, "link through failed, localport[%d]\n", port);
                int fd = -1;
                if (m_ports.isKeyExist(port) && m_ports.getFd(port, &fd)) {
                    fds.push_back(fd);
                }
                m_ports.remove(port);
            }
            // Kept alive until the locks are released, so a search is not destroyed while
            // m_pendingLock is held.
            done.push_back(it->second);
            it = m_pending.erase(it);
        }
    }
    done.clear();
    for (int fd : fds) {
        m_reactor->unregistFd(fd);
    }
}

void CProxyClientImpl::heartbeatPass()
{
    Infra::CGuard guard(m_channelLock);
    for (auto& entry : m_channels) {
        entry.second->heartbeat();
    }
}

// Points later connections of a mapping at another target, while the device stays the same.
// Connections already accepted were given their target at that time and keep it.
bool CProxyClientImpl::setRemoteInfo(const char* ip, int port, uint16_t localPort)
{
    PortKey key;
    if (ip == nullptr || !m_ports.getKey(localPort, key)) {
        NAT_LOG(logError, "get device info with port[%d] failed.\n", localPort);
        return false;
    }
    key.targetIp = ip;
    key.targetPort = port;
    // False if the port was removed after getKey, since updateKey does not add entries.
    return m_ports.updateKey(localPort, key);
}

bool CProxyClientImpl::setRemoteOption(uint16_t option, uint32_t value, uint16_t localPort)
{
    Infra::CGuard guard(m_channelLock);
    // Port 0 stands for all channels. Their single results are not looked at, and having no
    // channel at all counts as success.
    if (localPort == 0) {
        for (auto& entry : m_channels) {
            entry.second->setRemoteOption(option, value);
        }
        return true;
    }
    auto it = m_channels.find(localPort);
    if (it == m_channels.end()) {
        NAT_LOG(logError, "can't find channel:[%d]\n", localPort);
        return true;
    }
    return it->second->setRemoteOption(option, value);
}

bool CProxyClientImpl::setOption(unsigned int id, int value) { return m_options->setConfig(id, value); }

int CProxyClientImpl::getOption(unsigned int id) { return m_options->getConfig(id); }

// The level goes to a free function and not into this object, so it is not a setting of one
// client. The result is the argument, not the former level.
int CProxyClientImpl::setLogLevel(int level)
{
    NATTraver::setPrintLogLevel(level);
    return level;
}

bool CProxyClientImpl::getDeviceInfo(const char* deviceId, int size, char* buffer)
{
    if (deviceId == nullptr || buffer == nullptr || size <= 0) {
        return false;
    }
    return m_p2p->getDeviceInfo(deviceId, size, buffer, 3000);
}

// Counts searches as well as channels: two ports still searching and three with a channel give 5.
int CProxyClientImpl::getMappingCount()
{
    size_t count = 0;
    {
        Infra::CGuard guard(m_pendingLock);
        count += m_pending.size();
    }
    Infra::CGuard guard(m_channelLock);
    return static_cast<int>(count + m_channels.size());
}

// Gathers the records first and touches the list only when both locks are free. A mapping that is
// searching or connecting appears with its port and zeros, and state is 1 only for a connected
// one.
void CProxyClientImpl::getAllStat(const Memory::TSharedPtr<P2PStatList>& list)
{
    if (!list) {
        return;
    }
    std::vector<P2PStat> records;
    {
        Infra::CGuard guard(m_pendingLock);
        for (const auto& entry : m_pending) {
            P2PStat record;
            std::memset(&record, 0, sizeof(record));
            record.localPort = entry.first;
            records.push_back(record);
        }
    }
    {
        Infra::CGuard guard(m_channelLock);
        for (const auto& entry : m_channels) {
            P2PStat record;
            std::memset(&record, 0, sizeof(record));
            record.localPort = entry.first;
            if (entry.second->getState() == proxyChannelConnSuccess) {
                record.state = 1;
                entry.second->getRemoteInfo(&record.remote);
                entry.second->getStatistics(&record.statistics);
            }
            records.push_back(record);
        }
    }
    // The list is refilled in place, so records must be null or come from new[], and pointers into
    // the former array end here.
    delete[] list->records;
    list->count = static_cast<int>(records.size());
    // The extra element gives an array of at least one entry even with no mapping. It is not
    // filled, so readers must go by count.
    list->records = new P2PStat[records.size() + 1];
    for (size_t i = 0; i < records.size(); ++i) {
        list->records[i] = records[i];
    }
}

// A null id is answered with offline, the same value as for a device that cannot be found.
int CProxyClientImpl::getState(const char* deviceId)
{
    if (deviceId == nullptr) {
        NAT_LOG(logError, "invalid uuid\n");
        return proxyServerOffline;
    }
    return m_p2p->isDeviceOnline(deviceId, 3000) ? proxyServerOnline : proxyServerOffline;
}

int CProxyClientImpl::getServerState()
{
    return m_p2p && m_p2p->isServerOnline(3000) ? proxyServerOnline : proxyServerOffline;
}

int CProxyClientImpl::regP2PTraversalInfoHandler(const TraversalInfoProc& handler)
{
    Infra::CGuard guard(m_handlerLock);
    // Takes effect for channels that pendingPass makes from now on; existing ones were given the
    // handler of their time.
    m_traversalInfo = handler;
    NAT_LOG(logTrace, "Register P2P Traversal Info Handler, this:[%p]\n", static_cast<void*>(this));
    return 0;
}

} // namespace Tou
} // namespace Orvik
