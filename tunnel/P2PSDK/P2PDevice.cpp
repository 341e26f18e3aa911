/*
 * Registers a device id with a P2P server, keeps the registration alive and passes requests to an
 * observer. start and stop only raise flags and fire the timer; onTimer consumes them and walks
 * through finding the server, setting up and sending heartbeats. onPacket takes the server's
 * answers and requests, while onBroadCast takes local discovery and local channel requests. The
 * observer answers through sendResponse, which also stores the text in m_filter so that a repeated
 * request gets the same answer without reaching the observer again. m_serverMutex and m_infoMutex
 * are held for copying and building texts, not while waiting on the network.
 */
#include "tunnel/P2PSDK/P2PDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

namespace {

// A relative name, so the file is looked up in the process's working directory.
const char* const serverFileName = "DS.addr";
// Seconds a local request's Created may be off this device's clock.
const int localSkewSeconds = 300;

// A text shorter than the prefix compares unequal, so "inf" does not begin with "info" and no
// length check is needed first.
bool beginsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whole seconds, the unit in which m_lastAnswer and offlineSeconds are compared.
int64_t calendarNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

IP2PDevice* createP2PDevice(const char* deviceId, INotify* observer,
                            const Memory::TSharedPtr<CProxyServerConfig>& config)
{
    if (deviceId == nullptr || observer == nullptr) {
        return nullptr;
    }
    setSignalMethodPrefix(true);
    CP2PDeviceImpl* device = new CP2PDeviceImpl(deviceId, observer, config);
    // A failed open is only logged and the caller still gets the object, so a non-null result does
    // not prove that the socket is running.
    if (!device->open()) {
        NAT_LOG(NATTraver::logError, "udp client start fail\n");
    }
    return device;
}

// Text before the first '/' is dropped. "GET /info/device/abc HTTP/1.1" gives "info", "device",
// "abc HTTP" and "1.1", because the '/' of the protocol counts too; callers that pass a raw
// datagram must allow for the blank in the third element. The elements found are left in the
// vector even when the result is false.
bool splitRequestPath(const char* text, size_t length, std::vector<std::string>& elements)
{
    elements.clear();
    // An empty request path (a line that ends before its path) has no elements.
    if (text == nullptr || length == 0) {
        return false;
    }
    const char* end = text + length;
    const char* slash = static_cast<const char*>(std::memchr(text, '/', length));
    while (slash != nullptr) {
        const char* start = slash + 1;
        // When the text ends in '/', start equals end, the search covers zero bytes and an empty
        // last element is added.
        slash = static_cast<const char*>(std::memchr(start, '/', static_cast<size_t>(end - start)));
        elements.emplace_back(start, slash != nullptr ? slash : end);
    }
    return elements.size() >= 3;
}

bool readServerFile(const char* fileName, std::string& host, int& port)
{
    FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) {
        return false;
    }
    char text[256] = {};
    int value = 0;
    // A longer host field is cut at 255 characters and its rest fails the port.
    int fields = std::fscanf(file, "%255s %d", text, &value);
    std::fclose(file);
    if (fields < 2) {
        return false;
    }
    // The outputs are written only once both fields were read, so a failure leaves the caller's
    // values as they were.
    host = text;
    port = value;
    return true;
}

CP2PDeviceImpl::CP2PDeviceImpl(const char* deviceId, INotify* observer,
                               const Memory::TSharedPtr<CProxyServerConfig>& config)
    : m_udpClient(this), m_deviceId(deviceId), m_observer(observer), m_config(config)
{
    // With the defaults in place of a null configuration, the other methods can use m_config
    // without testing it.
    if (!m_config) {
        m_config = Memory::TSharedPtr<CProxyServerConfig>(new CProxyServerConfig());
    }
}

CP2PDeviceImpl::~CP2PDeviceImpl() = default;

// A failed broadcast bind does not fail the call: m_broadcastBound stays false and onBroadCast
// tries again. Only the start of the main socket decides the result.
bool CP2PDeviceImpl::open()
{
    if (m_config->getConfig(optionLocal) != 0) {
        m_broadcastBound = m_udpClient.bindBroadCastPort();
    }
    return m_udpClient.start(nullptr);
}

void CP2PDeviceImpl::release()
{
    m_udpClient.stop();
}

// The last call the object receives. The event goes out while the members still exist; after the
// delete nothing may touch them, so only a constant is returned.
bool CP2PDeviceImpl::onStop()
{
    m_observer->onEvent(0);
    delete this;
    return true;
}

// Accepted only while idle. The state changes later, in onTimer, so a second start before that is
// accepted as well and replaces the server.
bool CP2PDeviceImpl::start(const ServerAddress& server)
{
    if (m_state.load() != stateIdle) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_serverMutex);
        m_server = server;
    }
    // Raised after m_server is stored, so that the timer's thread finds the new server when it
    // sees the flag.
    m_startRequest.store(true);
    m_udpClient.startTimer(0);
    return true;
}

// Only asks for the stop: isOnline may still be true on return, until onTimer sets the idle state
// and reports onEvent(2).
bool CP2PDeviceImpl::stop()
{
    m_stopRequest.store(true);
    m_udpClient.startTimer(0);
    return true;
}

bool CP2PDeviceImpl::isOnline()
{
    return m_state.load() == stateOnline;
}

// The text is copied. An empty text is accepted and withdraws the information: heartbeats then
// carry no body and discovery is answered with 404.
bool CP2PDeviceImpl::setDeviceInfo(const char* info)
{
    if (info == nullptr) {
        NAT_LOG(NATTraver::logError, "Invalid parameter\n");
        return false;
    }
    size_t length = std::strlen(info);
    if (length > maxInfoLength) {
        NAT_LOG(NATTraver::logError, "DeviceInfo length is out of range\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_infoMutex);
    m_info.assign(info, length);
    return true;
}

Address CP2PDeviceImpl::serverAddress()
{
    std::lock_guard<std::mutex> guard(m_serverMutex);
    return Address(m_p2pHost.c_str(), static_cast<unsigned short>(m_p2pPort));
}

// The device id is appended directly, so the path must end in '/'. The id also serves as the user
// name; the password comes from the server given to start.
SignalQuery CP2PDeviceImpl::signedQuery(const std::string& path)
{
    SignalQuery query;
    query.method = signalGet;
    query.path = path + m_deviceId;
    query.wsse = true;
    query.user = m_deviceId;
    std::lock_guard<std::mutex> guard(m_serverMutex);
    query.password = m_server.password;
    return query;
}

// Only 401 and 403 reach the observer, as events 3 and 4. Other statuses, including the 0 for no
// answer, are silent, and onTimer retries in every case.
void CP2PDeviceImpl::reportRegistrationStatus(int status)
{
    if (status == 401) {
        m_observer->onEvent(3);
    } else if (status == 403) {
        m_observer->onEvent(4);
    }
}

// Asks the configured server which P2P server to use. status stays 0 when no answer came;
// otherwise it holds the answer's status even if the result is false, so that onTimer can report a
// refusal.
bool CP2PDeviceImpl::getServer(int& status)
{
    status = 0;
    ServerAddress server;
    {
        // Copied so that the lock is not held during the query; start may store another server
        // meanwhile.
        std::lock_guard<std::mutex> guard(m_serverMutex);
        server = m_server;
    }
    SignalQuery query = signedQuery("/online/p2psrv/");
    SignalResponse response;
    if (!HttpQuery(UdpSocketPtr(), query, server.host.c_str(), server.port, response, 3000)) {
        return false;
    }
    status = response.status;
    std::string ds = response.body["DS"];
    size_t colon = ds.find(':');
    if (ds.empty() || colon == std::string::npos) {
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "get p2psrv ds %s\n", ds.c_str());
    // DS has the form "host:port". With ":9000" the colon is at 0, so the host of the configured
    // server is kept and only the port is new.
    std::string host = colon == 0 ? server.host : ds.substr(0, colon);
    Address resolved(host.c_str(), static_cast<unsigned short>(std::atoi(ds.c_str() + colon + 1)));
    std::lock_guard<std::mutex> guard(m_serverMutex);
    m_p2pHost = resolved.getIp();
    m_p2pPort = resolved.getPort();
    return true;
}

// Returns the answer's status, or 0 when none came, which onTimer treats like any other status
// that is not 200.
int CP2PDeviceImpl::setupDevice()
{
    SignalQuery query = signedQuery("/setup/device/");
    SignalResponse response;
    Address server = serverAddress();
    // From the main socket, so that the server learns where to reach it.
    if (!HttpQuery(m_udpClient.getSocket(), query, server.getIp(), server.getPort(), response, 3000)) {
        return 0;
    }
    return response.status;
}

void CP2PDeviceImpl::sendHeatbeat()
{
    std::string text = "GET /heartbeat/device/" + m_deviceId;
    {
        std::lock_guard<std::mutex> guard(m_infoMutex);
        if (m_info.empty()) {
            text += " HTTP/1.1\r\n\r\n";
        } else {
            text += " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(m_info.size()) + "\r\n\r\n" + m_info;
        }
        // The limit covers headers and body together, so information of 8192 bytes passes
        // setDeviceInfo but is dropped here. This heartbeat is not sent, and later ones go without
        // a body.
        if (text.size() > maxInfoLength) {
            m_info.clear();
            NAT_LOG(NATTraver::logError, "Info length is out of range, reset deviceInfo\n");
            return;
        }
    }
    m_udpClient.sendTo(text.data(), static_cast<int>(text.size()), serverAddress());
    // Cleared after sending without a race, since the answer is handled by onPacket on this same
    // thread.
    m_heartbeatAnswered = false;
    NAT_LOG(NATTraver::logTrace, "send heartbeat\n");
}

// One step of the cycle. Without answers, heartbeats go out at seconds 0, 1 and 2; at second 3 the
// count is 3, so the step gives up and waits 20 seconds, and the next cycle begins at second 23.
// After an answer the next step resets the count and waits the same 20 seconds.
void CP2PDeviceImpl::heartbeatStep()
{
    if (!m_heartbeatAnswered) {
        if (m_heartbeatCount < 3) {
            ++m_heartbeatCount;
            sendHeatbeat();
            m_udpClient.startTimer(1);
        } else {
            // True here means that no heartbeat is open, not that an answer came. m_lastAnswer is
            // left alone, so the silence measured in onTimer keeps growing.
            m_heartbeatAnswered = true;
            m_heartbeatCount = 0;
            m_udpClient.startTimer(cycleSeconds);
        }
    } else if (m_heartbeatCount != 0) {
        m_heartbeatCount = 0;
        m_udpClient.startTimer(cycleSeconds);
    } else {
        sendHeatbeat();
        m_udpClient.startTimer(1);
        m_heartbeatCount = 1;
    }
}

// Drives the whole state machine. Each state that succeeds falls through to the next, so one call
// can find the server, set up, go online and send the first heartbeat. Each failure sets its own
// timer before returning.
void CP2PDeviceImpl::onTimer()
{
    if (m_startRequest.exchange(false)) {
        NAT_LOG(NATTraver::logTrace, "device start!\n");
        m_state.store(stateGetServer);
        m_heartbeatAnswered = true;
    }
    // Tested after the start flag, so when both are pending the device ends up idle.
    if (m_stopRequest.exchange(false)) {
        NAT_LOG(NATTraver::logTrace, "device stop!\n");
        m_observer->onEvent(2);
        m_state.store(stateIdle);
    }
    if (m_state.load() == stateGetServer) {
        int status = 0;
        if (!getServer(status)) {
            reportRegistrationStatus(status);
            NAT_LOG(NATTraver::logTrace, "get server fail, retrying...\n");
            m_udpClient.startTimer(retrySeconds);
            return;
        }
        m_state.store(stateSetup);
    }
    if (m_state.load() == stateSetup) {
        int status = setupDevice();
        NAT_LOG(NATTraver::logTrace, "device setup return %d\n", status);
        if (status != 200) {
            reportRegistrationStatus(status);
            NAT_LOG(NATTraver::logTrace, "setup fail, re-get server\n");
            // Goes back to asking for the server instead of repeating the setup, so that a changed
            // assignment is picked up.
            m_state.store(stateGetServer);
            m_udpClient.startTimer(retrySeconds);
            return;
        }
        m_state.store(stateOnline);
        m_observer->onEvent(1);
        // Starts the silence clock at registration; with its initial 0 the check below would
        // report a disconnect at once.
        m_lastAnswer = calendarNow();
    }
    if (m_state.load() != stateOnline) {
        return;
    }
    // Tested only when the timer fires. If nothing is answered after a setup at second 0, cycles
    // begin at 0, 23, 46 and 69, and the silence is noticed at the next one, at second 92.
    if (calendarNow() - m_lastAnswer >= offlineSeconds) {
        NAT_LOG(NATTraver::logTrace, "device disconnected!\n");
        m_observer->onEvent(2);
        m_state.store(stateGetServer);
        m_udpClient.startTimer(0);
        return;
    }
    heartbeatStep();
}

void CP2PDeviceImpl::onPacket()
{
    if (m_state.load() != stateOnline) {
        return;
    }
    char buffer[signalBufferSize];
    Address from;
    // One byte is kept back for the NUL that the handler writes behind the data.
    int r = m_udpClient.recvFrom(buffer, sizeof(buffer) - 1, from);
    if (r < 1) {
        return;
    }
    handleServerDatagram(buffer, r, from);
}

bool CP2PDeviceImpl::sendText(const char* text, int length, int handle, const Address& to)
{
    if (handle == -1) {
        return m_udpClient.sendTo(text, length, to) > 0;
    }
    // The false leaves the handle open for its owner when this temporary wrapper goes away.
    NATTraver::Socket socket(handle, false);
    if (socket.sendTo(text, length, to) <= 0) {
        NAT_LOG(NATTraver::logError, "ReUse m_tou handle sendTo failed!\n");
        return false;
    }
    return true;
}

// Needs a writable byte at data[length]. Datagrams from other addresses than the registered server
// are dropped before parsing.
void CP2PDeviceImpl::handleServerDatagram(char* data, int length, const Address& from)
{
    data[length] = '\0';
    if (from != serverAddress()) {
        return;
    }
    SignalRecord record;
    if (parseSignal(&record, data, length) < 1) {
        return;
    }
    if (record.type == signalResponse) {
        NAT_LOG(NATTraver::logTrace, "recv %d %s\n", record.status, record.reason);
        // A 401 neither counts as an answer nor restarts the registration: the heartbeat stays
        // open and is repeated by heartbeatStep.
        if (record.status == 401) {
            NAT_LOG(NATTraver::logWarning, "Not heartbeat recv!\n");
        } else if (record.status == 200) {
            m_lastAnswer = calendarNow();
            m_heartbeatAnswered = true;
        } else {
            NAT_LOG(NATTraver::logTrace, "device heartbeat fail, will re-get server right now!\n");
            // Reuses the start flag, so onTimer looks for the server again without reporting
            // onEvent(2) first.
            m_startRequest.store(true);
            m_udpClient.startTimer(0);
        }
        return;
    }
    StoredResponse stored;
    // A repeat of an answered request gets the stored text again, over the socket that carried the
    // first answer.
    if (m_filter.findResponse(record.cseq, stored)) {
        sendText(stored.text.data(), static_cast<int>(stored.text.size()), stored.handle,
                 stored.handle == -1 ? from : stored.peer);
        return;
    }
    std::vector<std::string> elements;
    if (!splitRequestPath(record.path, std::strlen(record.path), elements)) {
        return;
    }
    SignalMessage message;
    message.cseq = record.cseq;
    message.deviceId = elements[1];
    message.path = elements[2];
    if (record.contentLength > 0) {
        std::string body(record.body, static_cast<size_t>(record.contentLength));
        onXmlParse(body.c_str(), message.body);
    }
    // The observer has this request but has not answered yet, so the repeat is dropped rather than
    // handed over twice.
    if (m_filter.isPending(record.cseq)) {
        NAT_LOG(NATTraver::logTrace, "request exist[%d]: op[%s] dev_id[%s]\n", message.cseq, message.path.c_str(),
                message.deviceId.c_str());
        return;
    }
    // Marked before the call, because the observer may send its response from within onRequest.
    m_filter.markPending(record.cseq);
    NAT_LOG(NATTraver::logTrace, "onRequest[%d]: op[%s] dev_id[%s]\n", message.cseq, message.path.c_str(),
            message.deviceId.c_str());
    m_observer->onRequest(message);
}

// Follows option Local while running: switched off, the port is closed; switched on, or after a
// failed bind, binding is tried again on each call.
void CP2PDeviceImpl::onBroadCast()
{
    bool wanted = m_config->getConfig(optionLocal) != 0;
    if (wanted != m_broadcastBound) {
        if (m_broadcastBound) {
            m_udpClient.closeBroadcast();
            m_broadcastBound = false;
            return;
        }
        m_broadcastBound = m_udpClient.bindBroadCastPort();
    }
    if (!m_broadcastBound) {
        return;
    }
    char buffer[signalBufferSize];
    Address from;
    int r = m_udpClient.recvBroadcast(buffer, sizeof(buffer) - 1, from, 0);
    if (r < 1) {
        return;
    }
    handleBroadcastDatagram(buffer, r, from);
}

// The answer is built under the lock and sent after it is released. The size limit includes the
// headers; unlike sendHeatbeat, an oversized answer becomes a 507 and m_info is kept.
void CP2PDeviceImpl::answerDiscovery(const Address& from)
{
    std::string answer;
    {
        std::lock_guard<std::mutex> guard(m_infoMutex);
        if (m_info.empty()) {
            answer = "HTTP/1.1 404 Not Found\r\n\r\n";
        } else {
            answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(m_info.size()) + "\r\n\r\n" + m_info;
            if (answer.size() > maxInfoLength) {
                answer = "HTTP/1.1 507 Insufficient Storage\r\n\r\n";
            }
        }
    }
    if (m_udpClient.sendTo(answer.data(), static_cast<int>(answer.size()), from) > 0) {
        NAT_LOG(NATTraver::logTrace, "Send BroadCast Response Success\n");
    } else {
        NAT_LOG(NATTraver::logError, "Send BroadCast Response Failed\n");
    }
}

// True when the request carries WSSE for the local user and the verification returns 0. The record
// is the caller's because the refusal needs its cseq.
bool CP2PDeviceImpl::localRequestSigned(char* data, int length, SignalRecord& record)
{
    if (parseSignal(&record, data, length) < 1 || record.wsse == 0) {
        return false;
    }
    std::string user;
    std::string password;
    m_config->getLocalCredential(user, password);
    if (user != record.username) {
        return false;
    }
    if (user.find('\\') == std::string::npos) {
        std::snprintf(record.realm, sizeof(record.realm), "%s", "VXP2P");
    }
    return verifyWsseWithZone(record, password, localSkewSeconds) == 0;
}

// Knows two requests: /info/device/<id>, answered here, and /device/<id>/local-channel, passed to
// the observer. The split works on the raw text, so the last element may carry " HTTP" and is
// compared by prefix, while the id in the second form lies between two '/' and must match exactly.
void CP2PDeviceImpl::handleBroadcastDatagram(char* data, int length, const Address& from)
{
    data[length] = '\0';
    std::vector<std::string> elements;
    if (!splitRequestPath(data, static_cast<size_t>(length), elements)) {
        return;
    }
    if (beginsWith(elements[0], "info") && beginsWith(elements[1], "device")) {
        // The id ends at the blank before the protocol: a longer id that
        // merely begins with this one is another device.
        std::string id = elements[2].substr(0, elements[2].find(' '));
        if (id == m_deviceId) {
            answerDiscovery(from);
        }
        return;
    }
    if (!beginsWith(elements[0], "device") || elements[1] != m_deviceId ||
        !beginsWith(elements[2], "local-channel")) {
        return;
    }
    // Anyone on the network can send this; it opens a link into the device,
    // so it must carry the local credential.
    SignalRecord record;
    if (!localRequestSigned(data, length, record)) {
        NAT_LOG(NATTraver::logWarning, "local-channel from %s:%d refused: not signed with the local credential\n",
                from.getIp(), from.getPort());
        SignalRecord refusal;
        // Zeroed so that the refusal contains nothing of the request except its cseq.
        std::memset(&refusal, 0, sizeof(refusal));
        refusal.cseq = record.cseq;
        makeUnauthorized(refusal);
        char text[signalBufferSize];
        int n = serializeSignal(&refusal, text, sizeof(text));
        if (n > 0) {
            m_udpClient.sendTo(text, n, from);
        }
        return;
    }
    SignalMessage message;
    message.cseq = 0;
    message.deviceId = elements[1];
    message.path = "local-channel";
    // The client's address is the source of the datagram, not something read from the request.
    message.body["ClientIP"] = from.getIp();
    message.body["ClientPort"] = std::to_string(from.getPort());
    m_observer->onRequest(message);
}

// Works on a copy, since the reason may have to be cut to 31 characters. Nothing is stored or sent
// when the text does not fit the buffer and serializing fails.
bool CP2PDeviceImpl::sendResponse(const SignalResponse& response, int handle, const Address* peer)
{
    SignalResponse sent = response;
    if (sent.reason.size() > 31) {
        sent.reason.resize(31);
    }
    SignalRecord record;
    std::string bodyText;
    fillResponseRecord(sent, record, bodyText);
    char text[signalBufferSize];
    int n = serializeSignal(&record, text, sizeof(text));
    if (n < 0) {
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "sendResponse[%d]: %d %s\n", response.cseq, response.status, sent.reason.c_str());
    // Stored before sending, so a repeat of the request can be answered even if this send fails.
    m_filter.storeResponse(response.cseq, std::string(text, static_cast<size_t>(n)), handle, peer);
    // A foreign socket has no default destination, so without a peer the response is stored but
    // not sent.
    if (handle != -1 && peer == nullptr) {
        return false;
    }
    return sendText(text, n, handle, handle == -1 ? serverAddress() : *peer);
}

bool CP2PDeviceImpl::readDSAddr()
{
    std::string host;
    int port = 0;
    if (!readServerFile(serverFileName, host, port)) {
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "Read DS.addr [%s:%d]\n", host.c_str(), port);
    // Host and port change under one lock, so serverAddress cannot pair the new host with the old
    // port. The state is not touched: reading the file does not register the device.
    std::lock_guard<std::mutex> guard(m_serverMutex);
    m_p2pHost = host;
    m_p2pPort = port;
    return true;
}

int CP2PDeviceImpl::writeDSAddr()
{
    FILE* file = std::fopen(serverFileName, "w");
    if (file == nullptr) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_serverMutex);
        // The same "host port" layout that readServerFile scans.
        std::fprintf(file, "%s %d", m_p2pHost.c_str(), m_p2pPort);
    }
    return std::fclose(file);
}

} // namespace Tou
} // namespace Orvik
