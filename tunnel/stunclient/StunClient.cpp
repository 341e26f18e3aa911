/*
 * Asks a STUN server which public address and port a UDP socket has, and hands the outcome to a
 * handler. setConfig must succeed first; sendBindingRequest then starts a binding, and heartbeat
 * advances it step by step, called from a loop in the caller's thread or by the driver thread.
 * While binding, a step sends a request when one is due and reads the waiting datagrams; a later
 * step reports and returns to idle. m_state links these under m_lock, and its numeric order
 * matters: values from stateBinding up block a new binding, a new configuration and destruction.
 */
#include "tunnel/stunclient/StunClient.h"

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

#include "base/Infra3/Thread.h"
#include "base/Infra3/Time.h"
#include "tunnel/net/NotSupported.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

const char softwareName[] = "orvikstunclient";

// Same family, address and port; the rest of the socket address is ignored.
bool sameEndpoint(const Address& a, const Address& b)
{
    const sockaddr* x = a.getSockAddr();
    const sockaddr* y = b.getSockAddr();
    // The family decides which structure the casts below may use. An IPv4 address and its
    // IPv4-mapped IPv6 form therefore count as different. Ports are compared in network order on
    // both sides, so neither needs converting.
    if (x->sa_family != y->sa_family) {
        return false;
    }
    if (x->sa_family == AF_INET) {
        const sockaddr_in* p = reinterpret_cast<const sockaddr_in*>(x);
        const sockaddr_in* q = reinterpret_cast<const sockaddr_in*>(y);
        return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
    }
    if (x->sa_family == AF_INET6) {
        const sockaddr_in6* p = reinterpret_cast<const sockaddr_in6*>(x);
        const sockaddr_in6* q = reinterpret_cast<const sockaddr_in6*>(y);
        return p->sin6_port == q->sin6_port && std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

} // namespace

bool IStunClient::setConfig(const StunClientConfig&) { return notSupported(); }

bool IStunClient::sendBindingRequest() { return notSupported(); }

bool IStunClient::reserved7() { return notSupported(); }
bool IStunClient::reserved8() { return notSupported(); }
bool IStunClient::reserved9() { return notSupported(); }
bool IStunClient::reserved10() { return notSupported(); }
bool IStunClient::reserved11() { return notSupported(); }
bool IStunClient::reserved12() { return notSupported(); }
bool IStunClient::reserved13() { return notSupported(); }
bool IStunClient::reserved14() { return notSupported(); }
bool IStunClient::reserved15() { return notSupported(); }
bool IStunClient::reserved16() { return notSupported(); }
bool IStunClient::reserved17() { return notSupported(); }
bool IStunClient::reserved18() { return notSupported(); }
bool IStunClient::reserved19() { return notSupported(); }
bool IStunClient::reserved20() { return notSupported(); }
bool IStunClient::reserved21() { return notSupported(); }
bool IStunClient::reserved22() { return notSupported(); }
bool IStunClient::reserved23() { return notSupported(); }
bool IStunClient::reserved24() { return notSupported(); }
bool IStunClient::reserved25() { return notSupported(); }
bool IStunClient::reserved26() { return notSupported(); }
bool IStunClient::reserved27() { return notSupported(); }
bool IStunClient::reserved28() { return notSupported(); }
bool IStunClient::reserved29() { return notSupported(); }
bool IStunClient::reserved30() { return notSupported(); }
bool IStunClient::reserved31() { return notSupported(); }
bool IStunClient::reserved32() { return notSupported(); }
bool IStunClient::reserved33() { return notSupported(); }
bool IStunClient::reserved34() { return notSupported(); }
bool IStunClient::reserved35() { return notSupported(); }
bool IStunClient::reserved36() { return notSupported(); }
bool IStunClient::reserved37() { return notSupported(); }
bool IStunClient::reserved38() { return notSupported(); }
bool IStunClient::reserved39() { return notSupported(); }

CStunClient::CFactory::CFactory() { registerFor(IStunClient::iid()); }

CStunClient::CFactory::~CFactory() { unregisterFor(IStunClient::iid()); }

const char* CStunClient::CFactory::getClassID() { return Component::localClassId.name; }

IStunClient* CStunClient::CFactory::create() { return new CStunClient(); }

void registerStunClientComponent() { static CStunClient::CFactory factory; }

CStunClient::CStunClient()
    : m_link(new CSCLink())
    , m_start(Infra::CTime::monotonicMilliseconds())
    , m_driver(new CNATEventDriver())
{
    std::memset(m_serverIp, 0, sizeof(m_serverIp));
    std::memset(&m_result, 0, sizeof(m_result));
}

CStunClient::~CStunClient()
{
    // A state from stateBinding up means that a step which uses this object is still to come, so
    // destruction blocks until heartbeat has reported and gone idle. The handler must not destroy
    // the client for the same reason: the state falls only after it returns.
    while (getState() >= stateBinding) {
        Infra::CThread::sleepMs(10);
    }
    // The driver goes first, while the lock and the other members that its steps use still exist.
    m_driver->stop();
    m_driver.reset();
    NAT_LOG(logInfo, "CStunClient::~CStunClient()[%p] !!!\n", static_cast<void*>(this));
}

void CStunClient::destroy() { delete this; }

Infra::CModuleVersion CStunClient::getVersion() const
{
    return Infra::CModuleVersion("StunClient", 1, 1, 1, "$Version$", __DATE__);
}

// Takes m_lock itself; code that already holds the lock reads m_state directly.
int CStunClient::getState()
{
    Infra::CGuard guard(m_lock);
    return m_state;
}

uint32_t CStunClient::getTimeout()
{
    Infra::CGuard guard(m_lock);
    return m_timeout;
}

// All checks come before the first assignment, so a refused configuration leaves the previous one
// and the state as they were.
bool CStunClient::setConfig(const StunClientConfig& config)
{
    if (getState() > stateConfigured) {
        NAT_LOG(logError, "StunClient is on binding!\n");
        return false;
    }
    Infra::CGuard guard(m_lock);
    if (config.socket == 0) {
        NAT_LOG(logError, "CStunClient::setConfig fd is error!\n");
        return false;
    }
    Address server;
    char serverIp[sizeof(m_serverIp)];
    // The configured text may fill its array without a terminator; the local copy is cut to 127
    // characters so that setIp gets a proper string.
    std::memcpy(serverIp, config.serverIp, sizeof(serverIp));
    serverIp[sizeof(serverIp) - 1] = '\0';
    // Refused: an unresolved text left the address at 0.0.0.0, and Linux delivers those requests to this machine.
    if (server.setIp(serverIp) != 0) {
        NAT_LOG(logError, "CStunClient::setConfig server address is error!\n");
        return false;
    }
    server.setPort(static_cast<unsigned short>(config.serverPort));
    // Neither this wrapper nor the one in m_link owns the descriptor: the caller closes it, and
    // has to keep it open while a binding runs. Answers are read through m_socket, requests are
    // sent through m_link.
    m_socket = Memory::TSharedPtr<Socket>(new Socket(static_cast<int>(config.socket), false));
    m_socket->setConnected(true);
    m_link->setSocket(static_cast<int>(config.socket));
    std::memcpy(m_serverIp, serverIp, sizeof(m_serverIp));
    m_serverPort = config.serverPort;
    m_server = server;
    m_async = config.async != 0;
    // The cap also bounds how long a blocking binding or the destructor waits for an answer: 30000
    // is stored as 10000.
    m_timeout = std::min<uint32_t>(config.timeout, maxTimeout);
    m_handler = config.handler;
    m_userData = config.userData;
    m_scramble = config.scramble == 1;
    m_state = stateConfigured;
    return true;
}

bool CStunClient::sendBindingRequest()
{
    {
        Infra::CGuard guard(m_lock);
        // Idle passes as well as configured, because the settings outlive a binding and a repeat
        // needs no new setConfig. The check and the change to stateBinding share one lock, so two
        // callers can't both start.
        if (m_state >= stateBinding) {
            NAT_LOG(logWarning, "StunClient is on binding!\n");
            return false;
        }
        if (m_handler.empty() || !m_socket) {
            NAT_LOG(logError, "CStunClient::sendBindingRequest NOT set Handler!\n");
            return false;
        }
        m_state = stateBinding;
        // Zero makes the request interval look long past, so the first step sends at once.
        // Clearing the ids below makes late answers to an earlier binding count for nothing.
        m_lastRequest = 0;
        m_start = Infra::CTime::monotonicMilliseconds();
        m_sentIds.clear();
    }
    if (m_async) {
        m_driver->attach(NATEvent(&CStunClient::heartbeat, this));
        m_driver->start();
        return true;
    }
    bool mapped = false;
    while (getState() != stateIdle) {
        // The state is sampled before each step because the reporting step resets it to idle. An
        // answer read in step 3 leaves stateMapped, the loop notes it here, step 4 calls the
        // handler, and the loop ends with true.
        mapped = mapped || getState() == stateMapped;
        heartbeat(Infra::CTime::monotonicMilliseconds());
        Infra::CThread::sleepMs(10);
    }
    return mapped;
}

// The lock is held for the whole step except during the handler call, so sendMessage and
// receiveAnswers run under it and may change m_state directly.
bool CStunClient::heartbeat(uint64_t now)
{
    Infra::CGuard guard(m_lock);
    switch (m_state) {
    case stateBinding:
        if (now - m_start > m_timeout) {
            m_state = stateTimedOut;
        }
        // Requests are repeated because UDP may lose them. With a time-out of 5000 they go out
        // more than 500 ms apart.
        if (now - m_lastRequest > m_timeout / 10) {
            m_lastRequest = now;
            sendMessage();
        }
        // After the time-out check, so that an answer in the same step wins.
        receiveAnswers();
        // Even a step that has just ended the binding asks for another call, since the report is
        // made by the next one.
        return true;
    case stateMapped:
    case stateSendFailed:
    case stateTimedOut: {
        bool success = m_state == stateMapped;
        if (!success) {
            m_result.fd = m_socket->getFd();
            std::strcpy(m_result.ip, "0.0.0.0");
        }
        // Copied under the lock, so that the call below reads neither member without it. The
        // result pointer still refers to m_result, which the next binding reuses, so a handler
        // that needs it later must copy it.
        StunResultHandler handler = m_handler;
        void* userData = m_userData;
        // The state stays above 1 until the handler is back: the destructor waits for it.
        m_lock.unlock();
        handler(success, &m_result, userData);
        // Taken again before the state changes, and because the guard releases the lock on leaving
        // the function.
        m_lock.lock();
        m_state = stateIdle;
        break;
    }
    default:
        m_state = stateIdle;
        break;
    }
    NAT_LOG(logInfo, "CStunClient::~leave()[%p] !!!\n", static_cast<void*>(this));
    return false;
}

// A failure at any point of the chain ends the binding as stateSendFailed, unless an answer to an
// earlier request is read in the same step. The id is recorded only once the send has not failed.
void CStunClient::sendMessage()
{
    CStunMSG message;
    std::array<uint8_t, stunIdSize> id;
    if (message.createMsg(stunBindingRequest) != 0 || message.addSoftware(softwareName) != 0
        || message.getMessageId(id.data()) != 0 || m_link->sendMessage(message, m_server, m_scramble) < 0) {
        NAT_LOG(logError, "CStunClient::sendBindingRequest: send error!\n");
        m_state = stateSendFailed;
        return;
    }
    m_sentIds.push_back(id);
}

bool CStunClient::isOurAnswer(const CStunMSG& message, const Address& from)
{
    // From the server, to this binding's request: taking any answer let every host reaching the socket set the address.
    if (!sameEndpoint(from, m_server)) {
        NAT_LOG(logTrace, "CStunClient: answer from a foreign address ignored\n");
        return false;
    }
    // The ids of all requests sent so far are searched, so a slow answer to the first request
    // still counts after the second has gone out.
    std::array<uint8_t, stunIdSize> id;
    message.getMessageId(id.data());
    if (std::find(m_sentIds.begin(), m_sentIds.end(), id) == m_sentIds.end()) {
        NAT_LOG(logTrace, "CStunClient: answer to no request of this binding ignored\n");
        return false;
    }
    return true;
}

void CStunClient::receiveAnswers()
{
    uint8_t buffer[stunMaxDatagram];
    Address from;
    int length;
    while ((length = m_socket->recvFrom(buffer, sizeof(buffer), from, 0)) > 0) {
        // Once mapped, the loop keeps reading and discards the rest, so that the first usable
        // answer stands and repeated ones don't stay queued on the socket.
        if (m_state == stateMapped) {
            continue;
        }
        // Has to precede parsing; the same routine is applied to outgoing requests in
        // CSCLink::sendMessage.
        if (m_scramble) {
            scrambleBytes(buffer, static_cast<size_t>(length));
        }
        CStunMSG message;
        // Parsing comes first because the type and the id are taken from the parsed message. A
        // datagram that fails a check is dropped without ending the binding, and the next one is
        // tried.
        if (message.parse(buffer, static_cast<size_t>(length)) != 0 || message.getType() != stunBindingResponse
            || !isOurAnswer(message, from)) {
            continue;
        }
        // XOR-MAPPED-ADDRESS first: a server may send it alone (no binding succeeded), and NATs rewrite the plain one.
        if (m_link->dealXorMappedAddress(message, m_result, *m_socket) == 0
            || (message.getAttribute(stunMappedAddress) != nullptr
                && m_link->dealMappedAddress(message, m_result, *m_socket) == 0)) {
            // This also replaces a time-out or send failure set earlier in the same step.
            m_state = stateMapped;
        }
    }
}

} // namespace NATTraver
} // namespace Orvik
