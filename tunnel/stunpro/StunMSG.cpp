/*
 * Builds and reads STUN messages in one class that holds one message at a time. A build starts
 * with createMsg or createBindingResponse, which make the header the first piece; the attribute
 * writers then go through addAttribute to addPiece, which appends one padded piece and raises the
 * length in that header. toIOVec or assemble hands the pieces out in order. parse copies nothing:
 * it notes where the known attributes lie, and the getters read through those pointers. Building
 * and parsing share m_header, which answers type, length and id queries in both cases.
 */
#include "tunnel/stunpro/StunMSG.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/rand.h>

#include "tunnel/net/ByteOrder.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

// The attribute types the parser records, in slot order.
const uint16_t readTypes[] = {
    stunMappedAddress,
    stunResponseAddress,
    stunSourceAddress,
    stunChangedAddress,
    stunUsername,
    stunMessageIntegrity,
    stunErrorCode,
    stunUnknownAttributes,
    stunChannelNumber,
    stunLifetime,
    stunData,
    stunRealm,
    stunNonce,
    stunXorRelayedAddress,
    stunRequestedAddressFamily,
    stunEvenPort,
    stunRequestedTransport,
    stunDontFragment,
    stunXorMappedAddress,
    stunReservationToken,
    stunConnectionId,
    stunSoftware,
    stunAlternateServer,
    stunFingerprint,
    stunIceControlled,
    stunIceControlling,
};
// Slot i of m_slots belongs to readTypes[i], so the two must keep the same size. XOR-PEER-ADDRESS
// is absent because it may repeat and goes to m_peers instead.
const int slotCount = sizeof(readTypes) / sizeof(readTypes[0]);

// The limits are exclusive: a username of 512 bytes passes and one of 513 is refused.
const size_t usernameLimit = 513;
const size_t textLimit = 764;
// Longer reasons are cut to this many bytes in the log line only.
const size_t reasonPrintLimit = 256;

// Rounds up to a multiple of 4, the attribute alignment: 5 gives 8, while 8 stays 8 and 0 stays 0.
size_t padded(size_t length) { return (length + 3) & ~static_cast<size_t>(3); }

} // namespace

void scrambleBytes(uint8_t* data, size_t length)
{
    // XOR with a fixed mask undoes itself, so the same call scrambles and restores: 0x01 becomes
    // 0xFE, and a second pass gives 0x01 again.
    for (size_t i = 0; i < length; ++i) {
        data[i] ^= scrambleMask;
    }
}

bool drawIdBytes(uint8_t* buffer, size_t length)
{
    // Random bytes are drawn 64 at a time, so a 12-byte id rarely needs a second chunk. On failure
    // the buffer may be partly filled and must not be used.
    size_t filled = 0;
    uint8_t chunk[64];
    while (filled < length) {
        if (RAND_bytes(chunk, sizeof(chunk)) != 1) {
            NAT_LOG(logError, "RAND_bytes failed\n");
            return false;
        }
        // 255 is redrawn rather than folded, so that 0 to 254 stay equally likely.
        for (size_t i = 0; i < sizeof(chunk) && filled < length; ++i) {
            if (chunk[i] != 0xFF) {
                buffer[filled++] = chunk[i];
            }
        }
    }
    return true;
}

CStunMSG::CStunMSG()
    : m_slots(slotCount, nullptr)
{
    // m_peers has no initializer of its own, so this call is what makes its pointers null in a new
    // object.
    clearSlots();
}

CStunMSG::~CStunMSG() = default;

int CStunMSG::slotOf(uint16_t type) const
{
    for (int i = 0; i < slotCount; ++i) {
        if (readTypes[i] == type) {
            return i;
        }
    }
    // Types outside the table land here; parse then skips the attribute and getAttribute returns
    // null for it.
    return -1;
}

void CStunMSG::clearSlots()
{
    m_slots.assign(slotCount, nullptr);
    // The pointers must be cleared along with the count, because getAttribute and getTurnPeer test
    // m_peers[0] without looking at m_peerCount.
    std::memset(m_peers, 0, sizeof(m_peers));
    m_peerCount = 0;
    m_peerOverflow = false;
}

void CStunMSG::reset()
{
    m_pieces.clear();
    m_iovec.clear();
    m_parsed = false;
    // The old header lay in a piece just freed or in a caller's buffer that may be gone, so the
    // pointer must not survive.
    m_header = nullptr;
    clearSlots();
}

int CStunMSG::createMsg(uint16_t type)
{
    // The id is drawn before reset, so when the generator fails the previous message is still
    // intact.
    uint8_t id[stunIdSize];
    if (!drawIdBytes(id, sizeof(id))) {
        NAT_LOG(logError, "<TURN>create msg fail!!\n");
        return -1;
    }
    reset();
    std::vector<uint8_t> header(stunHeaderSize, 0);
    writeBE16(header.data(), type);
    writeBE32(header.data() + 4, stunMagicCookie);
    std::memcpy(header.data() + 8, id, sizeof(id));
    m_pieces.push_back(std::move(header));
    // The pointer stays good while attributes are added: when m_pieces grows, the inner vectors
    // are moved and keep their heap storage.
    m_header = m_pieces.front().data();
    return 0;
}

int CStunMSG::createBindingResponse(const uint8_t* transactionId)
{
    // This frees the object's pieces before the id is copied, so transactionId must not point into
    // a message this same object built.
    reset();
    std::vector<uint8_t> header(stunHeaderSize, 0);
    writeBE16(header.data(), stunBindingResponse);
    writeBE32(header.data() + 4, stunMagicCookie);
    std::memcpy(header.data() + 8, transactionId, stunIdSize);
    m_pieces.push_back(std::move(header));
    m_header = m_pieces.front().data();
    return 0;
}

int CStunMSG::addPiece(std::vector<uint8_t>&& piece)
{
    // A writer needs a header from one of the create methods, and a parsed message takes no
    // additions. The header counts as a piece, which leaves room for 255 attributes.
    if (m_parsed || m_pieces.empty() || m_pieces.size() >= stunMaxPieces) {
        return -1;
    }
    uint8_t* header = m_pieces.front().data();
    uint16_t length = readBE16(header + 2);
    // The header's length field has 16 bits. The sum is made in size_t, so it cannot wrap, and a
    // refusal comes before anything has changed.
    if (length + piece.size() > 0xFFFF) {
        return -1;
    }
    writeBE16(header + 2, static_cast<uint16_t>(length + piece.size()));
    m_pieces.push_back(std::move(piece));
    return 0;
}

int CStunMSG::addAttribute(uint16_t type, const void* value, size_t length, size_t wireLength)
{
    // The vector starts zeroed, so the padding goes out as zeros. A 5-byte text makes a 12-byte
    // piece whose length field says 5, unless wireLength overrides it.
    std::vector<uint8_t> piece(4 + padded(length), 0);
    writeBE16(piece.data(), type);
    writeBE16(piece.data() + 2, static_cast<uint16_t>(wireLength != 0 ? wireLength : length));
    if (length > 0) {
        std::memcpy(piece.data() + 4, value, length);
    }
    return addPiece(std::move(piece));
}

int CStunMSG::addText(uint16_t type, const char* text, size_t limit)
{
    if (text == nullptr) {
        return -1;
    }
    size_t length = std::strlen(text);
    // The terminator is not sent. An empty text is accepted and gives an attribute with length 0.
    if (length >= limit) {
        return -1;
    }
    return addAttribute(type, text, length);
}

int CStunMSG::addAddress(uint16_t type, const struct sockaddr* address, bool xored)
{
    // The header must exist before the value is built, since the XOR mask takes the transaction id
    // from the first piece.
    if (address == nullptr || m_pieces.empty()) {
        return -1;
    }
    // Value layout: a zero byte, the family (1 for IPv4, 2 for IPv6), two port bytes, then the
    // address from offset 4.
    uint8_t value[20] = { 0 };
    size_t length;
    uint16_t port;
    if (address->sa_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
        value[1] = 1;
        port = ntohs(in->sin_port);
        std::memcpy(value + 4, &in->sin_addr, 4);
        length = 8;
    } else if (address->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            if (!xored) {
                return -1;
            }
            value[1] = 1;
            std::memcpy(value + 4, in6->sin6_addr.s6_addr + 12, 4);
            length = 8;
        } else {
            value[1] = 2;
            std::memcpy(value + 4, &in6->sin6_addr, 16);
            length = 20;
        }
    } else {
        return -1;
    }
    if (xored) {
        // The port is combined with the cookie's upper half: 3478 is 0x0D96, and with 0x2112 it
        // becomes 0x2C84.
        port ^= static_cast<uint16_t>(stunMagicCookie >> 16);
        uint8_t mask[16];
        writeBE32(mask, stunMagicCookie);
        std::memcpy(mask + 4, m_pieces.front().data() + 8, stunIdSize);
        for (size_t i = 0; i + 4 < length; ++i) {
            value[4 + i] ^= mask[i];
        }
    }
    writeBE16(value + 2, port);
    return addAttribute(type, value, length);
}

int CStunMSG::addMappedAddress(const struct sockaddr* address) { return addAddress(stunMappedAddress, address, false); }

int CStunMSG::addResponseAddress(const struct sockaddr* address)
{
    return addAddress(stunResponseAddress, address, false);
}

int CStunMSG::addSourceAddress(const struct sockaddr* address) { return addAddress(stunSourceAddress, address, false); }

int CStunMSG::addXorPeerAddress(const struct sockaddr* address)
{
    return addAddress(stunXorPeerAddress, address, true);
}

int CStunMSG::addChangeRequest(uint16_t first, uint16_t second)
{
    uint8_t value[4];
    writeBE16(value, first);
    writeBE16(value + 2, second);
    return addAttribute(stunChangeRequest, value, sizeof(value));
}

int CStunMSG::addUsername(const char* text) { return addText(stunUsername, text, usernameLimit); }

int CStunMSG::addRealm(const char* text) { return addText(stunRealm, text, textLimit); }

int CStunMSG::addNonce(const char* text) { return addText(stunNonce, text, textLimit); }

int CStunMSG::addSoftware(const char* text) { return addText(stunSoftware, text, textLimit); }

int CStunMSG::addMessageIntegrity(const uint8_t* digest)
{
    uint8_t value[20] = { 0 };
    if (digest != nullptr) {
        // A given digest must hold 20 bytes.
        std::memcpy(value, digest, sizeof(value));
    }
    return addAttribute(stunMessageIntegrity, value, sizeof(value));
}

int CStunMSG::addErrorCode(int code, const char* reason)
{
    // The code travels as hundreds and remainder: 438 is stored as 4 and 38. Codes outside 300 to
    // 699 are refused. With a 5-byte reason the value is 9 bytes and the length field says 12.
    int errorClass = code / 100;
    size_t length = reason != nullptr ? std::strlen(reason) : 0;
    if (errorClass < 3 || errorClass > 6 || length >= textLimit) {
        return -1;
    }
    std::vector<uint8_t> value(4 + length, 0);
    value[2] = static_cast<uint8_t>(errorClass);
    value[3] = static_cast<uint8_t>(code % 100);
    if (length > 0) {
        std::memcpy(value.data() + 4, reason, length);
    }
    // This writer's length field counts the reason's padding.
    return addAttribute(stunErrorCode, value.data(), value.size(), padded(value.size()));
}

int CStunMSG::addLifetime(uint32_t seconds)
{
    uint8_t value[4];
    writeBE32(value, seconds);
    return addAttribute(stunLifetime, value, sizeof(value));
}

int CStunMSG::addRequestedTransport(uint8_t protocol)
{
    uint8_t value[4] = { protocol, 0, 0, 0 };
    return addAttribute(stunRequestedTransport, value, sizeof(value));
}

int CStunMSG::addRequestedAddressFamily(uint8_t family)
{
    uint8_t value[4] = { family, 0, 0, 0 };
    return addAttribute(stunRequestedAddressFamily, value, sizeof(value));
}

int CStunMSG::addConnectionId(uint32_t id)
{
    uint8_t value[4];
    writeBE32(value, id);
    return addAttribute(stunConnectionId, value, sizeof(value));
}

// Both role attributes read exactly 8 bytes from id, which must not be null.
int CStunMSG::addIceControlled(const uint8_t* id) { return addAttribute(stunIceControlled, id, 8); }

int CStunMSG::addIceControlling(const uint8_t* id) { return addAttribute(stunIceControlling, id, 8); }

bool CStunMSG::toIOVec(const struct iovec*& pieces, int& count)
{
    if (m_pieces.empty()) {
        NAT_LOG(logError, "<TURN>to iovec error! can't find msg header!\n");
        return false;
    }
    // The list is rebuilt on each call and points into the pieces, so the message can be sent
    // again or extended and then listed anew.
    m_iovec.clear();
    for (auto& piece : m_pieces) {
        m_iovec.push_back({ piece.data(), piece.size() });
    }
    pieces = m_iovec.data();
    count = static_cast<int>(m_iovec.size());
    return true;
}

int CStunMSG::assemble(uint8_t* buffer, size_t size)
{
    const struct iovec* pieces = nullptr;
    int count = 0;
    if (!toIOVec(pieces, count)) {
        return -1;
    }
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        // An exact fit is accepted. When a later piece does not fit, the earlier ones have already
        // been written to buffer.
        if (used + pieces[i].iov_len > size) {
            return -1;
        }
        std::memcpy(buffer + used, pieces[i].iov_base, pieces[i].iov_len);
        used += pieces[i].iov_len;
    }
    return static_cast<int>(used);
}

int CStunMSG::parse(const uint8_t* buffer, size_t length)
{
    reset();
    if (buffer == nullptr || length < stunHeaderSize) {
        NAT_LOG(logDebug, "tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return -1;
    }
    size_t bodyLength = readBE16(buffer + 2);
    // Bytes after the declared body are tolerated and ignored; a body that is cut short or not a
    // multiple of 4 is refused.
    if (length < stunHeaderSize + bodyLength || bodyLength % 4 != 0) {
        NAT_LOG(logDebug, "tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return -1;
    }
    m_parsed = true;
    m_header = buffer;
    size_t position = stunHeaderSize;
    const size_t end = stunHeaderSize + bodyLength;
    bool afterIntegrity = false;
    while (end - position >= 4) {
        const uint8_t* attribute = buffer + position;
        uint16_t type = readBE16(attribute);
        size_t valueLength = readBE16(attribute + 2);
        // A value running past the body ends the scan without an error: what was recorded so far
        // stays and the result is still 0.
        if (4 + valueLength > end - position) {
            break;
        }
        // Attributes behind MESSAGE-INTEGRITY are not covered by it, so they are passed over,
        // except FINGERPRINT. The integrity attribute itself is recorded, because the flag is set
        // only further down.
        if (!afterIntegrity || type == stunFingerprint) {
            if (type == stunXorPeerAddress) {
                // The first five peers are kept in wire order; a sixth only raises the overflow
                // flag.
                if (m_peerCount < stunMaxPeers) {
                    m_peers[m_peerCount++] = attribute;
                } else {
                    m_peerOverflow = true;
                }
            } else {
                int slot = slotOf(type);
                if (slot >= 0) {
                    // When a type repeats, the last occurrence wins.
                    m_slots[slot] = attribute;
                }
            }
        }
        if (type == stunFingerprint) {
            break;
        }
        if (type == stunMessageIntegrity) {
            afterIntegrity = true;
        }
        // The step includes padding that the length field may leave out: a 5-byte value advances
        // 12 bytes. A length that already counts its padding, as addErrorCode writes, leads to the
        // same next attribute.
        size_t step = 4 + padded(valueLength);
        if (step > end - position) {
            break;
        }
        position += step;
    }
    return 0;
}

const uint8_t* CStunMSG::getAttribute(uint16_t type, size_t* valueLength) const
{
    int slot = slotOf(type);
    const uint8_t* attribute = slot >= 0 ? m_slots[slot] : nullptr;
    // Peers have no slot, so the first one is returned; getPeerAttribute reaches the others. On a
    // built message the result is null, since only parse records attributes. valueLength is left
    // untouched on null, so callers preset it.
    if (type == stunXorPeerAddress) {
        attribute = m_peers[0];
    }
    if (attribute != nullptr && valueLength != nullptr) {
        *valueLength = readBE16(attribute + 2);
    }
    return attribute;
}

const uint8_t* CStunMSG::getPeerAttribute(int index) const
{
    // Null past the last peer lets a caller count up from 0 until it appears.
    return index >= 0 && index < m_peerCount ? m_peers[index] : nullptr;
}

int CStunMSG::getMessageId(uint8_t* id) const
{
    if (m_header == nullptr) {
        NAT_LOG(logError, "CStunMSG::getMessageId msg is NULL!\n");
        return -1;
    }
    std::memcpy(id, m_header + 8, stunIdSize);
    return 0;
}

uint16_t CStunMSG::getType() const { return m_header != nullptr ? readBE16(m_header) : 0; }

// The mask drops the two class bits, 0x0100 and 0x0010, and the top two bits, so a request and its
// responses compare equal: 0x0113 and 0x0103 both give 0x0003.
uint16_t CStunMSG::getMethod() const { return static_cast<uint16_t>(getType() & 0x3EEF); }

// Both class bits must be set: 0x0113 is an error response, 0x0103 a success.
bool CStunMSG::isErrorResponse() const { return (getType() & 0x0110) == 0x0110; }

int CStunMSG::getLength() const { return m_header != nullptr ? readBE16(m_header + 2) + stunHeaderSize : 0; }

int CStunMSG::getErrorCode() const
{
    size_t length = 0;
    const uint8_t* attribute = getAttribute(stunErrorCode, &length);
    if (!isErrorResponse() || attribute == nullptr || length < 4) {
        return -1;
    }
    // The pointer starts at the 4-byte attribute head, so value bytes 2 and 3 are at 6 and 7: 4
    // and 38 give 438.
    return (attribute[6] & 0x07) * 100 + attribute[7];
}

void CStunMSG::printErrorInfo() const
{
    int code = getErrorCode();
    if (code < 0) {
        return;
    }
    size_t length = 0;
    const uint8_t* attribute = getAttribute(stunErrorCode, &length);
    char reason[reasonPrintLimit + 1];
    // The subtraction cannot wrap, because a non-negative code means the value has at least 4
    // bytes. The reason has no terminator on the wire, hence the copy.
    size_t n = length - 4 < reasonPrintLimit ? length - 4 : reasonPrintLimit;
    std::memcpy(reason, attribute + 8, n);
    reason[n] = '\0';
    NAT_LOG(logError, "<TURN> error code[%d] error info:[%s]\n", code, reason);
}

bool CStunMSG::decodeXor(const uint8_t* attribute, TurnAddrInfo& record) const
{
    size_t length = readBE16(attribute + 2);
    const uint8_t* value = attribute + 4;
    // Family 1 needs 8 bytes; any other family is treated as IPv6 and needs 20.
    if (length < 8 || (value[1] != 1 && length < 20)) {
        return false;
    }
    std::memset(&record, 0, sizeof(record));
    record.ipv6 = value[1] != 1;
    record.port = readBE16(value + 2) ^ (stunMagicCookie >> 16);
    uint8_t mask[16];
    writeBE32(mask, stunMagicCookie);
    // The mask must match the one addAddress builds, with the id taken from this message's own
    // header.
    std::memcpy(mask + 4, m_header + 8, stunIdSize);
    uint8_t address[16];
    size_t size = record.ipv6 ? 16 : 4;
    for (size_t i = 0; i < size; ++i) {
        address[i] = value[4 + i] ^ mask[i];
    }
    if (!record.ipv6) {
        // Only IPv4 gets a text; for IPv6 ip stays empty, so check ipv6 before using it.
        std::snprintf(record.ip, sizeof(record.ip), "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    }
    return true;
}

bool CStunMSG::getTurnPeer(TurnAddrInfo& record) const
{
    if (m_peers[0] == nullptr || !decodeXor(m_peers[0], record)) {
        NAT_LOG(logError, "<TURN> find xor_mapped_addr error!\n");
        return false;
    }
    return true;
}

bool CStunMSG::getRelayedAddress(TurnAddrInfo& record) const
{
    const uint8_t* attribute = getAttribute(stunXorRelayedAddress);
    return attribute != nullptr && decodeXor(attribute, record);
}

bool CStunMSG::getXorMappedAddress(TurnAddrInfo& record) const
{
    const uint8_t* attribute = getAttribute(stunXorMappedAddress);
    return attribute != nullptr && decodeXor(attribute, record);
}

bool CStunMSG::getConnId(uint32_t& id) const
{
    size_t length = 0;
    const uint8_t* attribute = getAttribute(stunConnectionId, &length);
    // The length test keeps the 4-byte read inside the value.
    if (attribute == nullptr || length < 4) {
        NAT_LOG(logError, "<TURN> find connection id error!\n");
        return false;
    }
    id = readBE32(attribute + 4);
    return true;
}

bool CStunMSG::getNonce(char* buffer, size_t size, size_t& length) const
{
    size_t valueLength = 0;
    const uint8_t* attribute = getAttribute(stunNonce, &valueLength);
    // One byte is kept for the terminator: a 10-byte nonce needs a size of 11. On refusal buffer
    // and length are left as they were.
    if (attribute == nullptr || size == 0 || valueLength >= size) {
        return false;
    }
    std::memcpy(buffer, attribute + 4, valueLength);
    buffer[valueLength] = '\0';
    length = valueLength;
    return true;
}

} // namespace NATTraver
} // namespace Orvik
