/*
 * Builds and sends the STUN messages of a link, and turns address attributes of received ones into
 * text and port. Sending needs setSocket first; the requests and responses also carry the id given
 * to setLocalId, and the responses repeat the one given to setTransactionId. The send methods all
 * end in sendMessage, while the deal methods fill a caller's record only when decoding succeeds,
 * so a caller can try one attribute after another on the same record.
 */
#include "tunnel/stunpro/SCLink.h"

#include <cstdio>
#include <cstring>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// The IPv4 text and port of a non-XOR address attribute; false when the
// attribute is short, of another family or IPv6 (which has no text here).
bool addressText(const uint8_t* attribute, char* text, size_t size, uint16_t& port)
{
    // The attribute starts with two bytes of type and two of length, then the value: a reserved
    // byte, the family, the port and the address, in network order. The bytes 00 01 00 08 00 01 1F
    // 90 C0 00 02 05 give length 8, port 8080 and 192.0.2.5. Testing the length first keeps a
    // short value from being read.
    size_t length = static_cast<size_t>(attribute[2] << 8 | attribute[3]);
    const uint8_t* value = attribute + 4;
    if (length < 8 || value[1] != 1) {
        return false;
    }
    port = static_cast<uint16_t>(value[2] << 8 | value[3]);
    std::snprintf(text, size, "%u.%u.%u.%u", value[4], value[5], value[6], value[7]);
    return true;
}

} // namespace

CSCLink::CSCLink()
{
    std::memset(m_transactionId, 0, sizeof(m_transactionId));
    std::memset(m_localId, 0, sizeof(m_localId));
}

// The wrapper doesn't own the descriptor, so replacing it leaves the earlier one open.
void CSCLink::setSocket(int fd) { m_socket = Memory::TSharedPtr<Socket>(new Socket(fd, false)); }

void CSCLink::setLocalId(const uint8_t* id) { std::memcpy(m_localId, id, sizeof(m_localId)); }

void CSCLink::setTransactionId(const uint8_t* id) { std::memcpy(m_transactionId, id, sizeof(m_transactionId)); }

int CSCLink::sendMessage(CStunMSG& message, const Address& peer, bool scramble)
{
    uint8_t buffer[stunMaxDatagram];
    int length = message.assemble(buffer, sizeof(buffer));
    if (length < 0 || !m_socket) {
        return -1;
    }
    // Done on the assembled bytes, so the message object itself stays in plain form.
    if (scramble) {
        scrambleBytes(buffer, static_cast<size_t>(length));
    }
    // A result of 0 means that the socket would block; callers here test for negative values only,
    // so they don't treat that as an error.
    return m_socket->sendTo(buffer, length, peer);
}

int CSCLink::sendContrRequest(const Address& peer, uint8_t* transactionId, bool scramble)
{
    CStunMSG message;
    if (message.createMsg(stunBindingRequest) != 0) {
        return -1;
    }
    message.addIceControlling(m_localId);
    // An address the writer refuses (IPv4-mapped IPv6) is left out.
    message.addSourceAddress(peer.getSockAddr());
    // Handed out before sending, so the caller can match the response, and has the id even if the
    // send fails.
    message.getMessageId(transactionId);
    if (sendMessage(message, peer, scramble) < 0) {
        NAT_LOG(logError, "<ICE>CSCLink::sendContrRequest: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::sendContrAddrResponse(const Address& peer, bool scramble)
{
    CStunMSG message;
    // The id must be that of the request being answered, so setTransactionId has to be called
    // before this.
    message.createBindingResponse(m_transactionId);
    message.addIceControlled(m_localId);
    // Tells the peer the address it is reached at; getLocalAddr reads this attribute on the
    // receiving side.
    message.addSourceAddress(peer.getSockAddr());
    if (sendMessage(message, peer, scramble) < 0) {
        NAT_LOG(logError, "<ICE>CSCLink::sendContrAddrResponse: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::sendContrResponse(const Address& peer, bool scramble)
{
    CStunMSG message;
    message.createBindingResponse(m_transactionId);
    message.addIceControlled(m_localId);
    if (sendMessage(message, peer, scramble) < 0) {
        NAT_LOG(logError, "<ICE>CSCLink::sendContrResponse: send error!\n");
        return -1;
    }
    return 0;
}

int CSCLink::dealAddress(const CStunMSG& message, uint16_t type, StunAddrInfo& record, const Socket& socket)
{
    const uint8_t* attribute = message.getAttribute(type);
    if (attribute == nullptr) {
        return -1;
    }
    // Decoded into a local buffer first, so a bad attribute leaves the record untouched.
    char text[sizeof(record.ip)];
    uint16_t port = 0;
    if (!addressText(attribute, text, sizeof(text), port)) {
        NAT_LOG(logError, "CStunClient::dealMappedAddress inet_ntop error!\n");
        return -1;
    }
    std::memcpy(record.ip, text, sizeof(record.ip));
    record.port = port;
    record.fd = socket.getFd();
    return 0;
}

int CSCLink::dealMappedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket)
{
    return dealAddress(message, stunMappedAddress, record, socket);
}

int CSCLink::dealSouceAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket)
{
    return dealAddress(message, stunSourceAddress, record, socket);
}

int CSCLink::dealChangedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket)
{
    return dealAddress(message, stunChangedAddress, record, socket);
}

int CSCLink::dealXorMappedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket)
{
    TurnAddrInfo decoded;
    // The record holds IPv4 text only, so an IPv6 result is refused like a missing attribute.
    if (!message.getXorMappedAddress(decoded) || decoded.ipv6) {
        return -1;
    }
    std::memcpy(record.ip, decoded.ip, sizeof(record.ip));
    record.port = decoded.port;
    record.fd = socket.getFd();
    return 0;
}

int CSCLink::getLocalAddr(const CStunMSG& message, Address& address)
{
    const uint8_t* attribute = message.getAttribute(stunSourceAddress);
    if (attribute == nullptr) {
        return -1;
    }
    char text[64];
    uint16_t port = 0;
    // The port is set only after the address text was accepted.
    if (!addressText(attribute, text, sizeof(text), port) || address.setIp(text) != 0) {
        NAT_LOG(logError, "CStunClient::getLocalAddr inet_ntop error!\n");
        return -1;
    }
    address.setPort(port);
    return 0;
}

} // namespace NATTraver
} // namespace Orvik
