/*
 * Searches for a link to a device by up to three methods side by side, P2P, relay and local, and
 * settles on one. A client object builds the search and attaches it to one process-wide thread,
 * which ticks the attached searches with a 10 ms pause between rounds. A tick drives the methods'
 * heartbeats, then checks the outcomes their handlers have stored. Once a link is chosen or all
 * have failed, the search leaves the thread, and the client reads the verdict through
 * getLinkResult.
 */
#include "tunnel/LinkThrough/LinkThroughClientImpl.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

// Needs at least two dots with something before the first, and compares that part as a number:
// "5.0.1" and "10.2.3" pass, "4.9.9" and "5.0" do not.
bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version)
{
    if (version.empty()) {
        NAT_LOG(NATTraver::logTrace, "peer version is old version.\r\n");
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "peer p2p version:%s.\r\n", version.c_str());
    size_t first = version.find('.');
    if (first == std::string::npos || version.find('.', first + 1) == std::string::npos || first == 0) {
        return false;
    }
    return std::atoi(version.substr(0, first).c_str()) >= 5;
}

CLinkThroughClientImpl::CLinkThroughClientImpl(const Memory::TSharedPtr<CProxyP2PClient>& client,
                                               const ServerAddress& server, const LinkSwitches& switches,
                                               const std::string& deviceId, int localPort, int channelType,
                                               const std::string& localUser, const std::string& localPassword)
    : m_client(client),
      m_server(server),
      m_relayOn(switches.relay),
      m_portGuess(switches.portGuess),
      m_localOn(switches.local),
      m_linkSwitch(switches.linkSwitch)
{
    uint16_t port = static_cast<uint16_t>(localPort);
    m_p2p = Memory::TSharedPtr<CP2PLinkThroughClient>(new CP2PLinkThroughClient(
        client, deviceId, LinkReportProc(&CLinkThroughClientImpl::onP2PResult, this),
        PeerVersionProc(&CLinkThroughClientImpl::onPeerVersion, this), m_portGuess, port, channelType));
    NATTraver::StunClientConfig stun;
    // strncpy adds no terminator when the host fills the space, so this zero fill is what ends the
    // string.
    std::memset(stun.serverIp, 0, sizeof(stun.serverIp));
    std::strncpy(stun.serverIp, server.host.c_str(), sizeof(stun.serverIp) - 1);
    stun.serverPort = static_cast<uint32_t>(server.port);
    stun.timeout = 10000;
    m_p2p->setStunConfig(stun);
    if (m_relayOn != 0) {
        m_relay = Memory::TSharedPtr<CP2PLinkThroughRelay>(new CP2PLinkThroughRelay(
            deviceId, server, LinkReportProc(&CLinkThroughClientImpl::onRelayResult, this), channelType, port));
    }
    if (m_localOn != 0) {
        m_local = Memory::TSharedPtr<CP2PLinkThroughLocal>(
            new CP2PLinkThroughLocal(deviceId, LinkReportProc(&CLinkThroughClientImpl::onLocalResult, this),
                                     channelType, port, localUser, localPassword));
    }
}

CLinkThroughClientImpl::~CLinkThroughClientImpl()
{
    // The methods go before the handlers they call.
    m_local.reset();
    m_relay.reset();
    m_p2p.reset();
}

// Any event but linkSuccess counts as failure, and a null result leaves the earlier record in
// place. No winner is picked here; checkState does that.
void CLinkThroughClientImpl::store(int method, int event, LinkThroughResult* result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_states[method] = event == linkSuccess ? methodFound : methodFailed;
    if (result != nullptr) {
        m_records[method] = *result;
    }
}

void CLinkThroughClientImpl::onP2PResult(int event, LinkThroughResult* result, int)
{
    store(methodP2P, event, result);
}

void CLinkThroughClientImpl::onRelayResult(int event, LinkThroughResult* result, int)
{
    store(methodRelay, event, result);
}

void CLinkThroughClientImpl::onLocalResult(int event, LinkThroughResult* result, int)
{
    store(methodLocal, event, result);
}

void CLinkThroughClientImpl::onPeerVersion(const std::string& version)
{
    if (m_relayOn == 0 || !m_relay) {
        return;
    }
    // Called before m_lock is taken: the mutex is not recursive, and a relay report made during
    // this call would lock it in store.
    m_relay->setPeerVersion(version);
    bool supports = isPeerSupportLinkSwitchAndLocalP2P(version);
    std::lock_guard<std::mutex> guard(m_lock);
    m_peerSupports = supports ? 1 : 0;
}

void CLinkThroughClientImpl::setMethodState(int method, int state)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_states[method] = state;
}

// The heartbeats run without m_lock because the handlers take it. checkState comes last, so an
// outcome stored during this round counts at once. True means the search must go on.
bool CLinkThroughClientImpl::tick(uint64_t now)
{
    if (m_p2p) {
        m_p2p->heartbeat(now);
    }
    if (m_relayOn != 0 && m_relay) {
        m_relay->heartbeat(now);
    }
    if (m_localOn != 0 && m_local) {
        m_local->heartbeat(now);
    }
    return checkState();
}

bool CLinkThroughClientImpl::checkState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A verdict is final: later reports may change states and records, but not the chosen link.
    if (m_result != resultSearching) {
        return false;
    }
    int p2p = m_states[methodP2P];
    int relay = m_states[methodRelay];
    int local = m_states[methodLocal];
    // Failure needs P2P failed, relay off or failed, and local off, failed or ruled out by a peer
    // without support.
    if (p2p == methodFailed && (m_localOn == 0 || m_peerSupports == 0 || local == methodFailed) &&
        (m_relayOn == 0 || relay == methodFailed)) {
        m_result = resultFailed;
        m_chosen = m_records[methodP2P];
        m_kind = linkP2P;
        NAT_LOG(NATTraver::logTrace, "All Link failed.\r\n");
    } else if (p2p == methodFound) {
        m_result = resultChosen;
        m_chosen = m_records[methodP2P];
        m_kind = linkP2P;
        NAT_LOG(NATTraver::logWarning, "Use P2P Link.\r\n");
    } else if (m_localOn != 0 && local == methodFound) {
        m_result = resultChosen;
        m_chosen = m_records[methodLocal];
        m_kind = linkLocal;
        NAT_LOG(NATTraver::logWarning, "Use Local Link.\r\n");
    } else if (m_relayOn != 0 && relay == methodFound &&
               ((m_peerSupports != 0 && m_linkSwitch != 0) || p2p == methodFailed)) {
        // Relay comes last. It is taken at once only if the peer supports it and link switching is
        // on; otherwise it waits for P2P. With m_linkSwitch 0, a relay found while P2P still
        // searches leaves the search running, and is used once P2P fails.
        m_result = resultChosen;
        m_chosen = m_records[methodRelay];
        m_kind = linkRelay;
        NAT_LOG(NATTraver::logWarning, "Use Relay Link.\r\n");
    } else {
        return true;
    }
    return false;
}

// record and kind may be null and are written only for resultChosen, so check the return value
// before reading them.
int CLinkThroughClientImpl::getLinkResult(LinkThroughResult* record, int* kind)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_result == resultChosen) {
        if (record != nullptr) {
            *record = m_chosen;
        }
        if (kind != nullptr) {
            *kind = m_kind;
        }
    }
    return m_result;
}

CLinkThroughSingleThread* CLinkThroughSingleThread::instance()
{
    // Never destroyed: searches may be attached until the process ends.
    static CLinkThroughSingleThread* thread = [] {
        // The thread draws random bytes until the process ends, so the
        // crypto library must not free its locks in its clean-up at exit.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        CLinkThroughSingleThread* created = new CLinkThroughSingleThread();
        created->CreateThread();
        return created;
    }();
    return thread;
}

CLinkThroughSingleThread::CLinkThroughSingleThread() : CThread("link through client thread", 64, 0, 0) {}

CLinkThroughSingleThread::~CLinkThroughSingleThread() = default;

void CLinkThroughSingleThread::attach(const LinkThroughClientImplPtr& impl)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.push_back(impl);
}

void CLinkThroughSingleThread::detach(const LinkThroughClientImplPtr& impl)
{
    detach(impl.get());
}

// Finding no match is normal: the thread removes a decided search itself, and the client's
// destructor detaches it again.
void CLinkThroughSingleThread::detach(const CLinkThroughClientImpl* impl)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (std::list<LinkThroughClientImplPtr>::iterator it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->get() == impl) {
            m_clients.erase(it);
            return;
        }
    }
}

void CLinkThroughSingleThread::threadProc()
{
    while (looping()) {
        std::list<LinkThroughClientImplPtr> copy;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Ticks run on a copy because detach below takes the same lock. Its shared pointers
            // keep a search alive if its client goes away meanwhile, so a search can still get a
            // tick after being detached.
            copy = m_clients;
        }
        uint64_t now = Infra::CTime::monotonicMilliseconds();
        for (const LinkThroughClientImplPtr& impl : copy) {
            if (!impl->tick(now)) {
                detach(impl);
            }
        }
        // Without this the copy would hold detached searches through the sleep. A search whose
        // last reference is here is destroyed on this thread.
        copy.clear();
        sleepMs(10);
    }
}

namespace {

// Exactly 1 turns a switch on; any other configured value, 2 for instance, leaves it off.
LinkSwitches switchesOf(CProxyClientConfig& options)
{
    LinkSwitches switches;
    switches.relay = options.getConfig(optionRelay) == 1 ? 1 : 0;
    switches.portGuess = options.getConfig(optionPortGuess) == 1 ? 1 : 0;
    switches.local = options.getConfig(optionLocal) == 1 ? 1 : 0;
    switches.linkSwitch = options.getConfig(optionLinkSwitch) == 1 ? 1 : 0;
    return switches;
}

} // namespace

CLinkThroughClient::CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client,
                                       const ServerAddress& server, CProxyClientConfig& options,
                                       const std::string& deviceId, int localPort, int extra)
{
    std::string user;
    std::string password;
    options.getLocalCredential(user, password);
    m_impl = LinkThroughClientImplPtr(new CLinkThroughClientImpl(client, server, switchesOf(options), deviceId,
                                                                 localPort, extra, user, password));
    // Must stay the last step, since the thread may tick the search as soon as it is attached.
    CLinkThroughSingleThread::instance()->attach(m_impl);
}

CLinkThroughClient::CLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client,
                                       const ServerAddress& server, uint8_t relay, uint8_t portGuess, uint8_t local,
                                       uint8_t linkSwitch, const std::string& deviceId, int localPort, int extra)
{
    LinkSwitches switches;
    switches.relay = relay;
    switches.portGuess = portGuess;
    switches.local = local;
    switches.linkSwitch = linkSwitch;
    m_impl = LinkThroughClientImplPtr(
        new CLinkThroughClientImpl(client, server, switches, deviceId, localPort, extra));
    CLinkThroughSingleThread::instance()->attach(m_impl);
}

CLinkThroughClient::~CLinkThroughClient()
{
    if (m_impl) {
        // Detaching does not wait for a running tick, so the search may outlive this object until
        // the thread drops its copy.
        CLinkThroughSingleThread::instance()->detach(m_impl);
    }
    m_impl.reset();
}

int CLinkThroughClient::getLinkResult(LinkThroughResult* record, int* kind)
{
    if (!m_impl) {
        return 2;
    }
    return m_impl->getLinkResult(record, kind);
}

} // namespace Tou
} // namespace Orvik
