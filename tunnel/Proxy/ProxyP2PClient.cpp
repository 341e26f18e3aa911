/*
 * Serves one of two roles, fixed at construction: client calls go to m_client and device calls to
 * m_device, and a call whose object is absent returns false. initClient() or initDevice() must
 * come first; each hands this object to the P2P side as its listener. Reports then come back
 * through onEvent(), which moves the state, and through onRequest() and onResponse(), which fill
 * the queues that the pop methods empty. The state also gates calls: sendRequest() and
 * isDeviceOnline() need stateOnline, while login() refuses it.
 */
#include "tunnel/Proxy/ProxyP2PClient.h"

#include "base/Infra3/Thread.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

CProxyP2PClient::CProxyP2PClient(int role) : m_role(role) {}

CProxyP2PClient::~CProxyP2PClient()
{
    // Read before the resets, which leave both pointers null; an object that was never initialised
    // has no end report to wait for and skips the loop.
    bool started = m_client || m_device;
    // The last share releases the client or device, which reports its end
    // before the release returns; only a share held elsewhere leaves
    // something to wait for.
    m_client.reset();
    m_device.reset();
    // At most 6000 rounds of 10 ms, about 60 seconds, so a share that is never released cannot
    // block destruction for good. onEvent(0) sets the flag that ends the wait early.
    for (int i = 0; started && i < 6000; ++i) {
        {
            std::lock_guard<std::mutex> guard(m_stateMutex);
            if (m_destroyed) {
                break;
            }
        }
        Infra::CThread::sleepMs(10);
    }
    NAT_LOG(NATTraver::logTrace, "CProxyP2PClient::~CProxyP2PClient() this:[%p]!\n", static_cast<void*>(this));
}

bool CProxyP2PClient::initClient(const ServerAddress& server)
{
    if (m_role != roleClient || m_client) {
        return false;
    }
    if (&server != &m_server) {
        m_server = server;
    }
    IP2PClient* client = createP2PClient(this);
    if (client == nullptr) {
        return false;
    }
    m_client = Memory::TSharedPtr<IP2PClient>(client, P2PDeleter());
    // Set without asking the server, because sendRequest() and isDeviceOnline() are refused in any
    // other state. Until an event changes it, stateOnline therefore means only that the client
    // exists; isServerOnline() does the real lookup.
    setState(stateOnline);
    return true;
}

bool CProxyP2PClient::isServerOnline(int timeoutMs)
{
    if (m_role != roleClient || !m_client) {
        return false;
    }
    return m_client->isServerOnline(m_server, timeoutMs);
}

bool CProxyP2PClient::isDeviceOnline(const std::string& deviceId, int timeoutMs)
{
    if (m_role != roleClient || !m_client || getState() != stateOnline) {
        return false;
    }
    return m_client->isDeviceOnline(m_server, deviceId, timeoutMs);
}

bool CProxyP2PClient::getDeviceInfo(const std::string& deviceId, int size, char* buffer, int timeoutMs, int* length)
{
    if (!m_client) {
        return false;
    }
    return m_client->getDeviceInfo(m_server, deviceId, size, buffer, timeoutMs, length);
}

bool CProxyP2PClient::sendRequest(SignalMessage& message)
{
    if (m_role != roleClient || !m_client || getState() != stateOnline) {
        return false;
    }
    // The true that follows says the request was handed to the client, not that it was answered;
    // answers arrive through onResponse().
    m_client->sendRequest(m_server, message, true);
    return true;
}

bool CProxyP2PClient::initDevice(const ServerAddress& server, const char* deviceId,
                                 const Memory::TSharedPtr<CProxyServerConfig>& config)
{
    if (m_role != roleDevice || m_device || deviceId == nullptr) {
        return false;
    }
    if (&server != &m_server) {
        m_server = server;
    }
    IP2PDevice* device = createP2PDevice(deviceId, this, config);
    if (device == nullptr) {
        return false;
    }
    m_device = Memory::TSharedPtr<IP2PDevice>(device, P2PDeleter());
    setState(stateConfig);
    return true;
}

bool CProxyP2PClient::login()
{
    // Only stateOnline blocks a login, so it can be repeated after a logout, a refusal or an
    // attempt still in stateLogin.
    if (m_role != roleDevice || !m_device || getState() == stateOnline) {
        return false;
    }
    // Before the start: the device's first report may come at once.
    setState(stateLogin);
    m_device->start(m_server);
    return true;
}

bool CProxyP2PClient::logout()
{
    if (m_role != roleDevice || !m_device) {
        return false;
    }
    // Set before the stop, as in login(), so that a report made while the device stops is not
    // overwritten.
    setState(stateOffLine);
    m_device->stop();
    return true;
}

bool CProxyP2PClient::sendResponse(int32_t cseq, int status, const std::string& reason)
{
    SignalResponse response;
    response.cseq = cseq;
    response.status = status;
    response.reason = reason;
    return sendResponseTo(response, -1, nullptr);
}

bool CProxyP2PClient::sendResponseTo(const SignalResponse& response, int handle, const NATTraver::Address* peer)
{
    if (m_role != roleDevice || !m_device) {
        return false;
    }
    return m_device->sendResponse(response, handle, peer);
}

bool CProxyP2PClient::setDeviceInfo(const char* info)
{
    if (!m_device) {
        return false;
    }
    return m_device->setDeviceInfo(info);
}

int CProxyP2PClient::getState()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_state;
}

void CProxyP2PClient::setState(int state)
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_state = state;
}

void CProxyP2PClient::getServerAddress(ServerAddress& server)
{
    server = m_server;
}

bool CProxyP2PClient::popRequest(SignalMessage& message)
{
    // Takes the oldest request, or returns false at once on an empty queue and leaves message as
    // it was. The copy must precede pop_front(), which destroys the element.
    std::lock_guard<std::mutex> guard(m_requestMutex);
    if (m_requests.empty()) {
        return false;
    }
    message = m_requests.front();
    m_requests.pop_front();
    return true;
}

bool CProxyP2PClient::popResponse(SignalResponse& response)
{
    std::lock_guard<std::mutex> guard(m_responseMutex);
    if (m_responses.empty()) {
        return false;
    }
    response = m_responses.front();
    m_responses.pop_front();
    return true;
}

void CProxyP2PClient::onEvent(int code)
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    // The codes are not the state values: code 1 sets stateOnline, which is 6, and code 3 sets
    // stateUnauthorized, which is 4. Code 0 leaves the state alone and only raises the
    // destructor's flag. An unknown code such as 9 falls back to stateInit, after which
    // sendRequest() is refused until the state is online again.
    switch (code) {
    case 0:
        m_destroyed = true;
        NAT_LOG(NATTraver::logTrace, "p2p client event destory! this[%p]\n", static_cast<void*>(this));
        break;
    case 1: m_state = stateOnline; break;
    case 2: m_state = stateOffLine; break;
    case 3: m_state = stateUnauthorized; break;
    case 4: m_state = stateForbidden; break;
    default: m_state = stateInit; break;
    }
}

void CProxyP2PClient::onRequest(const SignalMessage& message)
{
    std::lock_guard<std::mutex> guard(m_requestMutex);
    m_requests.push_back(message);
}

void CProxyP2PClient::onResponse(const SignalResponse& response)
{
    std::lock_guard<std::mutex> guard(m_responseMutex);
    // Tested before the push, so the limit holds afterwards too: with 256 queued, the front is
    // dropped and the new answer becomes the 256th.
    if (m_responses.size() >= maxQueuedResponses) {
        NAT_LOG(NATTraver::logWarning, "response queue full, dropped the oldest (CSeq %d)\n",
                m_responses.front().cseq);
        m_responses.pop_front();
    }
    m_responses.push_back(response);
}

} // namespace Tou
} // namespace Orvik
