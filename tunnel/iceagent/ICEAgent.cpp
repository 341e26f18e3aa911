/*
 * Finds a working UDP path to a peer by running one check session per candidate port and handing
 * the first connected pair of addresses to a handler. The owner calls setConfig and
 * setConnInfoHandler, then startConnectCheck, which builds the sessions and attaches heartbeat to
 * the driver. Each pass steps the sessions, drops closed ones and then takes at most one datagram,
 * which is passed on to the sessions of the sender's IP. The outcome is stored in the agent's
 * state and reported on the following pass, after which heartbeat returns false and the agent
 * cannot be started again.
 */
#include "tunnel/iceagent/ICEAgent.h"

#include <algorithm>
#include <cstring>
#include <openssl/rand.h>
#include <vector>

#include "base/Infra3/Time.h"
#include "tunnel/net/NotSupported.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// Uniform in 0 .. n - 1 (n > 0).
uint32_t randomBelow(uint32_t n)
{
    // Draws at or above the largest usable multiple of n are rejected, since a plain remainder
    // would favour small results. For n = 10 the limit is 4294967290, so the top six values are
    // drawn again.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
    uint32_t value = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
            NAT_LOG(logError, "RAND_bytes failed\n");
            // Zero is still a valid index, so the shuffle in detectLocal keeps every port even
            // when the random source fails.
            return 0;
        }
    } while (value >= limit);
    return value % n;
}

void fillEntry(IceCandidateEntry& entry, const Address& address)
{
    const char* ip = address.getIp();
    std::memset(entry.ip, 0, sizeof(entry.ip));
    // One byte less than the array is copied into zeroed memory, so the text stays terminated even
    // when cut at 127 characters.
    std::strncpy(entry.ip, ip != nullptr ? ip : "", sizeof(entry.ip) - 1);
    entry.port = address.getPort();
}

} // namespace

bool IICEAgent::generateID(uint8_t* buffer, int length)
{
    if (buffer == nullptr || length < 8) {
        NAT_LOG(logError, "<ICE>CICEAgent::generateID len mast >= 8!\n");
        return false;
    }
    return drawIdBytes(buffer, static_cast<size_t>(length));
}

bool IICEAgent::setConfig(const IceAgentConfig&) { return notSupported(); }

bool IICEAgent::setConnInfoHandler(const ConnectionInfoHandler&, void*) { return notSupported(); }

bool IICEAgent::startConnectCheck() { return notSupported(); }

bool IICEAgent::setScrambleMode() { return notSupported(); }

bool IICEAgent::reserved9() { return notSupported(); }
bool IICEAgent::reserved10() { return notSupported(); }
bool IICEAgent::reserved11() { return notSupported(); }
bool IICEAgent::reserved12() { return notSupported(); }
bool IICEAgent::reserved13() { return notSupported(); }
bool IICEAgent::reserved14() { return notSupported(); }
bool IICEAgent::reserved15() { return notSupported(); }
bool IICEAgent::reserved16() { return notSupported(); }
bool IICEAgent::reserved17() { return notSupported(); }
bool IICEAgent::reserved18() { return notSupported(); }
bool IICEAgent::reserved19() { return notSupported(); }
bool IICEAgent::reserved20() { return notSupported(); }
bool IICEAgent::reserved21() { return notSupported(); }
bool IICEAgent::reserved22() { return notSupported(); }
bool IICEAgent::reserved23() { return notSupported(); }
bool IICEAgent::reserved24() { return notSupported(); }
bool IICEAgent::reserved25() { return notSupported(); }
bool IICEAgent::reserved26() { return notSupported(); }
bool IICEAgent::reserved27() { return notSupported(); }
bool IICEAgent::reserved28() { return notSupported(); }
bool IICEAgent::reserved29() { return notSupported(); }
bool IICEAgent::reserved30() { return notSupported(); }
bool IICEAgent::reserved31() { return notSupported(); }
bool IICEAgent::reserved32() { return notSupported(); }
bool IICEAgent::reserved33() { return notSupported(); }
bool IICEAgent::reserved34() { return notSupported(); }
bool IICEAgent::reserved35() { return notSupported(); }
bool IICEAgent::reserved36() { return notSupported(); }
bool IICEAgent::reserved37() { return notSupported(); }
bool IICEAgent::reserved38() { return notSupported(); }
bool IICEAgent::reserved39() { return notSupported(); }

CICEAgent::CFactory::CFactory() { registerFor(IICEAgent::iid()); }

CICEAgent::CFactory::~CFactory() { unregisterFor(IICEAgent::iid()); }

const char* CICEAgent::CFactory::getClassID() { return Component::localClassId.name; }

IICEAgent* CICEAgent::CFactory::create() { return new CICEAgent(); }

// Initialization of a local static is thread-safe in C++, so concurrent first calls still create a
// single factory.
void registerICEAgentComponent() { static CICEAgent::CFactory factory; }

CICEAgent::CICEAgent()
    : m_link(new CSCLink())
    , m_driver(new CNATEventDriver())
{
    // Both are plain structs without initializers; zeroing them also gives the handler defined
    // values in the result fields that fillEntry does not write.
    std::memset(&m_config, 0, sizeof(m_config));
    std::memset(&m_result, 0, sizeof(m_result));
}

CICEAgent::~CICEAgent()
{
    // The driver's callback holds a raw pointer to this object, so the driver is stopped and
    // released before the members that heartbeat uses are destroyed.
    m_driver->stop();
    m_driver.reset();
    NAT_LOG(logInfo, "<ICE> CICEAgent::~CICEAgent() this [%p]!!!\n", static_cast<void*>(this));
}

// The object must come from new, as in the factory's create, and must not be touched after this
// call.
void CICEAgent::destroy() { delete this; }

Infra::CModuleVersion CICEAgent::getVersion() const
{
    return Infra::CModuleVersion("ICEAgent", 1, 1, 1, "$Version$", __DATE__);
}

int CICEAgent::getState()
{
    Infra::CGuard guard(m_lock);
    return m_state;
}

bool CICEAgent::setConfig(const IceAgentConfig& config)
{
    Infra::CGuard guard(m_lock);
    // Only startConnectCheck leaves stateIdle, so the configuration can be replaced until then and
    // is fixed afterwards.
    if (m_state != stateIdle) {
        NAT_LOG(logError, "CICEAgent::setConfig have already setConfig!\n");
        return false;
    }
    m_config = config;
    m_config.timeout = std::min<uint32_t>(m_config.timeout, maxTimeout);
    // Keeps the loop in buildSessions inside the entries array: a count of -3 becomes 0 and 40
    // becomes 16.
    m_config.count = std::max(0, std::min<int32_t>(m_config.count, iceMaxCandidates));
    for (IceCandidateEntry& entry : m_config.entries) {
        // The texts come from the caller and are later read as C strings, so each is forced to end
        // within its array.
        entry.ip[sizeof(entry.ip) - 1] = '\0';
    }
    // The same descriptor serves both directions: checkingStep receives through m_socket, while
    // the sessions send through m_link.
    m_socket = Memory::TSharedPtr<Socket>(new Socket(static_cast<int>(m_config.socket), false));
    m_link->setSocket(static_cast<int>(m_config.socket));
    m_link->setLocalId(m_config.localId);
    return true;
}

bool CICEAgent::setConnInfoHandler(const ConnectionInfoHandler& handler, void* userData)
{
    Infra::CGuard guard(m_lock);
    if (m_state != stateIdle) {
        NAT_LOG(logError, "CICEAgent::setConnInfoHandler have already set ConnectionInfoHandler!\n");
        return false;
    }
    m_handler = handler;
    m_userData = userData;
    return true;
}

bool CICEAgent::setScrambleMode()
{
    Infra::CGuard guard(m_lock);
    // Each session copies this flag when it is created, so it has to be set before
    // startConnectCheck to cover what the sessions send.
    m_scramble = true;
    return true;
}

void CICEAgent::addSession(const char* ip, unsigned short port, uint64_t now)
{
    // The number is the map key and also sets the delay of the session's first Syn, so the map is
    // walked in the order of creation.
    int number = m_sessionCounter++;
    m_sessions[number]
        = Memory::TSharedPtr<CICESession>(new CICESession(ip, port, number, now, m_config.timeout, m_link, m_scramble));
}

void CICEAgent::detectLocal(const IceCandidateEntry& entry, std::vector<int>& ports)
{
    std::vector<int> pool;
    // Begins after firstPort, which buildSessions has already put at the front. A range of 5000 to
    // 5003 gives 5001, 5002 and 5003; a lastPort not above firstPort gives none.
    for (int port = entry.firstPort + 1; port <= entry.lastPort; ++port) {
        pool.push_back(port);
    }
    // A Fisher-Yates shuffle: each position from the end is swapped with a random one at or below
    // it, so every port stays in the pool exactly once.
    for (size_t i = pool.size(); i > 1; --i) {
        std::swap(pool[i - 1], pool[randomBelow(static_cast<uint32_t>(i))]);
    }
    std::set<std::string> ownIps;
    Address own;
    // The own port is left out only if the candidate's IP belongs to this host. If one of the
    // lookups fails, no port is left out.
    bool ownIp = !pool.empty() && Address::getLocalIP(ownIps) && ownIps.count(entry.ip) != 0
        && m_socket->getLocalAddr(own) == 0;
    for (int port : pool) {
        if (ownIp && port == own.getPort()) {
            NAT_LOG(logWarning, "CICEAgent::detectLocal: detect same IP and same Port!\n");
            continue;
        }
        ports.push_back(port);
    }
}

bool CICEAgent::startConnectCheck()
{
    {
        Infra::CGuard guard(m_lock);
        if (m_handler.empty()) {
            NAT_LOG(logError, "<ICE> ConnectionInfoHandler not set!\n");
            return false;
        }
        // Every state but stateIdle is at or above stateChecking, so a finished agent is refused
        // as well as a running one.
        if (m_state >= stateChecking) {
            NAT_LOG(logError, "<ICE> ice is running!\n");
            return false;
        }
        if (!m_socket) {
            NAT_LOG(logError, "<ICE> setConfig not called!\n");
            return false;
        }
        // Set under the lock together with building the sessions, so a setter on another thread
        // cannot change the configuration halfway.
        m_state = stateChecking;
        buildSessions(Infra::CTime::monotonicMilliseconds());
    }
    // Outside the agent lock: the driver takes its own lock before the agent's.
    m_driver->attach(NATEvent(&CICEAgent::heartbeat, this));
    m_driver->start();
    return true;
}

void CICEAgent::buildSessions(uint64_t now)
{
    m_sessionCounter = 0;
    for (int i = 0; i < m_config.count; ++i) {
        const IceCandidateEntry& entry = m_config.entries[i];
        if (entry.ip[0] == '\0') {
            continue;
        }
        // The known port takes the lowest number of its candidate and so sends first. If the first
        // candidate has ports 5000 to 5003, they take numbers 0 to 3, and the next candidate's
        // first Syn waits 160 ms.
        std::vector<int> ports = { entry.firstPort };
        detectLocal(entry, ports);
        for (int port : ports) {
            addSession(entry.ip, static_cast<unsigned short>(port), now);
        }
        // Marks the IP as known, so that receive does not add another session for it.
        m_peerIps.insert(entry.ip);
    }
}

bool CICEAgent::heartbeat(uint64_t now)
{
    Infra::CGuard guard(m_lock);
    if (m_state == stateChecking) {
        checkingStep(now);
        return true;
    }
    if (m_state == stateSucceeded || m_state == stateFailed) {
        bool success = m_state == stateSucceeded;
        ConnectionInfoHandler handler = m_handler;
        void* userData = m_userData;
        // Moving to stateFinished before the call ensures that the handler runs once.
        m_state = stateFinished;
        // The handler runs without the lock so that it may call back into the agent, for instance
        // getState. It is taken again afterwards because the guard releases it on return.
        m_lock.unlock();
        handler(success, &m_result, userData);
        m_lock.lock();
    }
    m_state = stateFinished;
    NAT_LOG(logInfo, "<ICE> heartbeat exit this[%p]!!!\n", static_cast<void*>(this));
    return false;
}

void CICEAgent::checkingStep(uint64_t now)
{
    for (auto& item : m_sessions) {
        CICESession& session = *item.second;
        // A session that a message of the last step connected is taken before its step closes it.
        if (session.getState() != CICESession::stateConnected) {
            session.heartbeat(now);
        }
        if (session.getState() == CICESession::stateConnected) {
            m_state = stateSucceeded;
            fillEntry(m_result.local, session.getLocalAddr());
            fillEntry(m_result.peer, session.getPeerAddr());
            break;
        }
    }
    if (m_state == stateSucceeded) {
        for (auto& item : m_sessions) {
            // Sessions that have heard nothing from the peer are closed. Those further along stay
            // in the map but get no more steps, as heartbeat leaves the checking branch.
            if (item.second->getState() <= CICESession::stateSynSent) {
                item.second->close();
            }
        }
    }
    // Sessions that timed out or failed to send become closed on their next step, so they are
    // removed one pass later.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        it = it->second->getState() == CICESession::stateClosed ? m_sessions.erase(it) : std::next(it);
    }
    // A connected session is still in the map, so this cannot overwrite a success. With no usable
    // candidate the very first pass fails here.
    if (m_sessions.empty()) {
        m_state = stateFailed;
    }
    uint8_t buffer[stunMaxDatagram];
    Address from;
    int length = m_socket->recvFrom(buffer, sizeof(buffer), from, 0);
    if (length > 0) {
        receive(buffer, length, from, now);
    }
}

void CICEAgent::receive(const uint8_t* data, int length, const Address& from, uint64_t now)
{
    uint8_t buffer[stunMaxDatagram];
    // Unscrambling changes bytes in place and data is const, hence the copy. The length must not
    // exceed stunMaxDatagram, which checkingStep ensures by receiving into a buffer of that size.
    std::memcpy(buffer, data, static_cast<size_t>(length));
    if (m_scramble) {
        scrambleBytes(buffer, static_cast<size_t>(length));
    }
    CStunMSG message;
    if (message.parse(buffer, static_cast<size_t>(length)) != 0) {
        return;
    }
    size_t idLength = 0;
    const uint8_t* id = message.getAttribute(stunIceControlled, &idLength);
    if (id == nullptr) {
        id = message.getAttribute(stunIceControlling, &idLength);
    }
    // Datagrams that do not carry the configured peer id are dropped here, before they can add or
    // change a session.
    if (id == nullptr || idLength < 8 || std::memcmp(id + 4, m_config.peerId, 8) != 0) {
        return;
    }
    const char* ipText = from.getIp();
    std::string ip = ipText != nullptr ? ipText : "";
    // IPs are never removed from the set, so an unknown address gets a session once, even after
    // that session has ended.
    if (m_peerIps.insert(ip).second) {
        // A peer address learnt from its own check.
        addSession(ip.c_str(), from.getPort(), now);
    }
    // A request shows the peer's real port, so one session per IP is enough. The one with the
    // lowest number is kept, and onMessage moves it to the sender's address if it has not advanced
    // beyond stateSynSent.
    if (message.getMethod() == stunBindingRequest && m_sessions.size() > 1) {
        bool kept = false;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (ip == it->second->getPeerIp()) {
                if (kept) {
                    it = m_sessions.erase(it);
                    continue;
                }
                kept = true;
            }
            ++it;
        }
    }
    for (auto& item : m_sessions) {
        // Ports are not compared, because a NAT may send from a port other than the one tried.
        if (ip == item.second->getPeerIp()) {
            item.second->onMessage(message, from);
        }
    }
}

} // namespace NATTraver
} // namespace Orvik
