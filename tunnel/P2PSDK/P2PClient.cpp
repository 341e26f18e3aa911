/*
 * Offers blocking queries about servers and devices, and an asynchronous path for other requests.
 * The blocking ones use sockets of their own; those about a device first ask the given server
 * which server holds it, except the broadcast to the local network. The asynchronous path sends
 * with sendRequest() on the polled client and gets its answers in onPacket(), which passes them to
 * the owner. The two share the clock difference learned from a 401 and the last server address,
 * both under m_mutex.
 */
#include "tunnel/P2PSDK/P2PClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/P2PSDK/P2PSignalClient.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

// The client deletes itself in onStop(), so the holder ends it with release() and not with delete.
IP2PClient* createP2PClient(INotify* owner)
{
    setSignalMethodPrefix(true);
    if (owner == nullptr) {
        return nullptr;
    }
    CP2PClientImpl* client = new CP2PClientImpl(owner);
    if (!client->startPolling()) {
        NAT_LOG(NATTraver::logError, "udp client start fail\n");
    }
    return client;
}

CP2PClientImpl::CP2PClientImpl(INotify* owner) : m_owner(owner), m_udpClient(this) {}

CP2PClientImpl::~CP2PClientImpl() = default;

bool CP2PClientImpl::startPolling()
{
    return m_udpClient.start(nullptr);
}

// Starts the shutdown; the object goes away in onStop(), so the pointer must not be used after
// this call.
void CP2PClientImpl::release()
{
    m_udpClient.stop();
}

bool CP2PClientImpl::onStop()
{
    // The owner is told while the object still exists. After the delete no member may be touched,
    // so the return value is a constant.
    m_owner->onEvent(0);
    delete this;
    return true;
}

// cseq stays unset here: HttpQuery() takes its own, and getFromServer() sets one because it does
// its own exchange.
SignalQuery CP2PClientImpl::signedQuery(const ServerAddress& server, const std::string& path) const
{
    SignalQuery query;
    query.method = signalGet;
    query.path = path;
    query.wsse = true;
    query.user = server.user;
    query.password = server.password;
    return query;
}

bool CP2PClientImpl::isServerOnline(const ServerAddress& server, int timeoutMs)
{
    SignalQuery query = signedQuery(server, "/probe/p2psrv");
    SignalResponse response;
    if (!HttpQuery(UdpSocketPtr(), query, server.host.c_str(), server.port, response, timeoutMs)) {
        return false;
    }
    // An answer alone is not enough: a status other than 200, such as a 401 that remained after
    // signing again, counts as offline.
    if (response.status == 200) {
        NAT_LOG(NATTraver::logTrace, "server<%s:%d> is online\n", server.host.c_str(), server.port);
        return true;
    }
    NAT_LOG(NATTraver::logTrace, "server<%s:%d> is offline\n", server.host.c_str(), server.port);
    return false;
}

bool CP2PClientImpl::findDeviceServer(const ServerAddress& server, const std::string& deviceId, int timeoutMs,
                                      std::string& host, int& port)
{
    SignalQuery query = signedQuery(server, "/online/p2psrv/" + deviceId);
    SignalResponse response;
    if (!HttpQuery(UdpSocketPtr(), query, server.host.c_str(), server.port, response, timeoutMs)) {
        return false;
    }
    std::string us = response.body["US"];
    if (us.empty()) {
        return false;
    }
    NAT_LOG(NATTraver::logTrace, "find device<%s> @ p2psrv us[%s]\n", deviceId.c_str(), us.c_str());
    size_t colon = us.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // "hostA:8800" gives hostA and 8800. ":8800" has no host part, so the device is on the server
    // that was asked, at port 8800. Without a colon the lookup fails.
    host = colon == 0 ? server.host : us.substr(0, colon);
    port = std::atoi(us.c_str() + colon + 1);
    return true;
}

bool CP2PClientImpl::isDeviceOnline(const ServerAddress& server, const std::string& deviceId, int timeoutMs)
{
    std::string host;
    int port = 0;
    // The lookup and the probe each get the full timeoutMs, so the call can take well over that
    // value.
    if (!findDeviceServer(server, deviceId, timeoutMs, host, port)) {
        return false;
    }
    SignalQuery query = signedQuery(server, "/probe/device/" + deviceId);
    SignalResponse response;
    if (!HttpQuery(UdpSocketPtr(), query, host.c_str(), port, response, timeoutMs)) {
        return false;
    }
    if (response.status == 200) {
        NAT_LOG(NATTraver::logTrace, "device<%s> is online\n", deviceId.c_str());
        return true;
    }
    NAT_LOG(NATTraver::logTrace, "device<%s> is offline\n", deviceId.c_str());
    return false;
}

bool CP2PClientImpl::copyInfo(const char* answer, int answerLength, int size, char* buffer, int* length,
                              const char* success)
{
    SignalRecord record;
    if (parseSignal(&record, answer, answerLength) < 1 || record.status != 200) {
        return false;
    }
    // A body that does not fit is refused before anything is written, so the buffer keeps its
    // former content.
    if (size < record.contentLength) {
        NAT_LOG(NATTraver::logError, "Buffer Overflow\n");
        return false;
    }
    std::memcpy(buffer, record.body, static_cast<size_t>(record.contentLength));
    // The NUL is added when there is room: a body of 100 bytes in a buffer of 100 is complete but
    // not terminated, and the caller then needs length.
    if (record.contentLength < size) {
        buffer[record.contentLength] = '\0';
    }
    if (length != nullptr) {
        *length = record.contentLength;
    }
    NAT_LOG(NATTraver::logTrace, "%s", success);
    return true;
}

bool CP2PClientImpl::getFromServer(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                                   int timeoutMs, int* length)
{
    std::string host;
    int port = 0;
    if (buffer == nullptr || !findDeviceServer(server, deviceId, timeoutMs, host, port)) {
        return false;
    }
    // The exchange is done here and not through HttpQuery(), which hands back the parsed body
    // while the caller wants its raw bytes. It does not sign again, so a 401 ends in false in
    // copyInfo().
    SignalQuery query = signedQuery(server, "/info/device/" + deviceId);
    query.cseq = newRequestId();
    SignalRecord record;
    std::string bodyText;
    std::vector<char> out(signalBufferSize);
    std::vector<char> in(signalBufferSize);
    if (!fillRequestRecord(query, record, bodyText, 0)) {
        return false;
    }
    int n = serializeSignal(&record, out.data(), signalBufferSize);
    if (n < 0) {
        return false;
    }
    AnswerMatch match;
    match.checkCseq = true;
    match.cseq = query.cseq;
    int r = exchangeWithRetry(UdpSocketPtr(), out.data(), n, host.c_str(), port, in.data(), signalBufferSize,
                              timeoutMs, match);
    return r > 0 && copyInfo(in.data(), r, size, buffer, length, "Get From Server Success\n");
}

bool CP2PClientImpl::getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs, int* length)
{
    if (buffer == nullptr) {
        return false;
    }
    std::vector<char> request(signalBufferSize);
    int n = std::snprintf(request.data(), signalBufferSize, "VXGET /info/device/%s HTTP/1.1\r\n\r\n",
                          deviceId.c_str());
    // snprintf returns the length the full text would need, so a value of signalBufferSize or more
    // means it was cut off.
    if (n < 0 || n >= signalBufferSize) {
        return false;
    }
    const char* broadcast = "255.255.255.255";
    UdpSocketPtr socket(new NATTraver::Socket(true));
    Address destination(broadcast, CUdpClient::discoveryPort);
    // The socket must exist before its broadcast option can be set, and without that option the
    // system refuses to send to the broadcast address.
    if (socket->createSocket(destination) < 0) {
        return false;
    }
    socket->setOption(NATTraver::Socket::optionBroadcast, 1);
    socket->setConnected(true);
    // Any device on the network may answer, and the request has no CSeq.
    AnswerMatch match;
    // The answer comes from the device's own address, which never equals the broadcast
    // destination, so a check of the sender would drop it.
    match.anySender = true;
    std::vector<char> in(signalBufferSize);
    int r = exchangeWithRetry(socket, request.data(), n, broadcast, CUdpClient::discoveryPort, in.data(),
                              signalBufferSize, timeoutMs, match);
    return r > 0 && copyInfo(in.data(), r, size, buffer, length, "Get From Device Success\n");
}

bool CP2PClientImpl::getDeviceInfo(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                                   int timeoutMs, int* length)
{
    if (buffer == nullptr) {
        NAT_LOG(NATTraver::logError, "Invalid parameter\n");
        return false;
    }
    // Both, always: a local answer is written over the server's.
    bool fromServer = getFromServer(server, deviceId, size, buffer, timeoutMs, length);
    // A timeout of 300 means a single broadcast and a wait of 200 ms, because the retry count is
    // already 300 after the first attempt. If no usable local answer comes, buffer and length keep
    // what the server gave.
    bool fromDevice = getFromDevice(deviceId, size, buffer, 300, length);
    return fromServer || fromDevice;
}

bool CP2PClientImpl::sendRequest(const ServerAddress& server, SignalMessage& message, bool sign)
{
    int32_t delta;
    {
        // The difference is copied under the lock, and building and sending happen outside it, so
        // onPacket() is not held up by them.
        std::lock_guard<std::mutex> guard(m_mutex);
        delta = m_clockDelta;
    }
    std::vector<char> buffer(signalBufferSize);
    int length = buildSignalRequest(server, message, sign, delta, buffer.data(), signalBufferSize);
    if (length < 0) {
        return false;
    }
    Address to(server.host.c_str(), static_cast<unsigned short>(server.port));
    {
        // The server is stored before the send, since the answer may be handled in onPacket()
        // before sendTo() has returned here.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_server = to;
        m_haveServer = true;
    }
    // True means the datagram was sent, not that it was answered.
    return m_udpClient.sendTo(buffer.data(), length, to) >= 0;
}

void CP2PClientImpl::onPacket()
{
    char buffer[signalBufferSize];
    Address from;
    // One byte is kept free for the NUL that readSignalAnswer() writes at buffer[r].
    int r = m_udpClient.recvFrom(buffer, sizeof(buffer) - 1, from);
    if (r < 1) {
        return;
    }
    SignalRecord record;
    SignalResponse response;
    if (!readSignalAnswer(buffer, r, record, response)) {
        return;
    }
    m_owner->onResponse(response);
    // Locked after the callback, not before: the owner may call sendRequest() from onResponse(),
    // and that takes the same mutex.
    std::lock_guard<std::mutex> guard(m_mutex);
    int32_t delta = 0;
    // The sender and the remembered server go into the decision, and the stored difference changes
    // when it returns true; otherwise the earlier value stays in use.
    if (clockDeltaFrom401(record, m_haveServer, m_server, from, delta)) {
        m_clockDelta = delta;
    }
}

} // namespace Tou
} // namespace Orvik
