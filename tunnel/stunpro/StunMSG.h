// The traversal stack's STUN codec: RFC 5389 headers and attributes, the TURN
// and ICE attributes the stack knows and the older RFC 3489 address
// attributes. Built messages own their pieces; parsed messages point into the
// caller's buffer, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace Orvik {
namespace NATTraver {

enum {
    stunHeaderSize = 20,
    stunIdSize = 12,
    stunMaxDatagram = 2048,
    stunMaxPieces = 256,
    stunMaxPeers = 5,
};
const uint32_t stunMagicCookie = 0x2112A442;

enum StunMessageType {
    stunBindingRequest = 0x0001,
    stunBindingResponse = 0x0101,
    stunAllocate = 0x0003,
    stunRefresh = 0x0004,
    stunCreatePermission = 0x0008,
    stunConnect = 0x000A,
    stunConnectionBind = 0x000B,
};

enum StunAttributeType {
    stunMappedAddress = 0x0001,
    stunResponseAddress = 0x0002,
    stunChangeRequest = 0x0003,
    stunSourceAddress = 0x0004,
    stunChangedAddress = 0x0005,
    stunUsername = 0x0006,
    stunMessageIntegrity = 0x0008,
    stunErrorCode = 0x0009,
    stunUnknownAttributes = 0x000A,
    stunChannelNumber = 0x000C,
    stunLifetime = 0x000D,
    stunXorPeerAddress = 0x0012,
    stunData = 0x0013,
    stunRealm = 0x0014,
    stunNonce = 0x0015,
    stunXorRelayedAddress = 0x0016,
    stunRequestedAddressFamily = 0x0017,
    stunEvenPort = 0x0018,
    stunRequestedTransport = 0x0019,
    stunDontFragment = 0x001A,
    stunXorMappedAddress = 0x0020,
    stunReservationToken = 0x0022,
    stunConnectionId = 0x002A,
    stunSoftware = 0x8022,
    stunAlternateServer = 0x8023,
    stunFingerprint = 0x8028,
    stunIceControlled = 0x8029,
    stunIceControlling = 0x802A,
};

// The one byte every datagram of scrambled mode is combined with, the same in
// every component and at both ends of a link (and in the address texts sent
// with "IpEncrpt").
const uint8_t scrambleMask = 0xFF;
void scrambleBytes(uint8_t* data, size_t length);

// Fills length bytes with cryptographic random values from 0 to 254 (255
// never occurs). False when the generator fails.
bool drawIdBytes(uint8_t* buffer, size_t length);

// An address attribute as the STUN client and ICE agent report it.
struct StunAddrInfo {
    char ip[128];
    uint32_t port;
    int32_t fd;
};

// A decoded XOR address of the TURN attributes.
struct TurnAddrInfo {
    bool ipv6;
    char ip[128];
    uint32_t port;
};

// A value used by one thread at a time.
class CStunMSG {
public:
    CStunMSG();
    ~CStunMSG();
    CStunMSG(const CStunMSG&) = delete;
    CStunMSG& operator=(const CStunMSG&) = delete;

    // A new header with length 0, the cookie and a random id.
    int createMsg(uint16_t type);
    int createBindingResponse(const uint8_t* transactionId);

    // Attribute writers: 0, or -1 for a refused value, a length at or over
    // its limit, or a full piece list.
    int addMappedAddress(const struct sockaddr* address);
    int addResponseAddress(const struct sockaddr* address);
    int addSourceAddress(const struct sockaddr* address);
    int addXorPeerAddress(const struct sockaddr* address);
    int addChangeRequest(uint16_t first, uint16_t second);
    int addUsername(const char* text);
    int addRealm(const char* text);
    int addNonce(const char* text);
    int addSoftware(const char* text);
    // Null writes 20 zero bytes; no HMAC is computed.
    int addMessageIntegrity(const uint8_t* digest);
    int addErrorCode(int code, const char* reason);
    int addLifetime(uint32_t seconds);
    int addRequestedTransport(uint8_t protocol);
    int addRequestedAddressFamily(uint8_t family);
    int addConnectionId(uint32_t id);
    int addIceControlled(const uint8_t* id);
    int addIceControlling(const uint8_t* id);

    // The pieces of a built message in wire order, valid until the next write.
    bool toIOVec(const struct iovec*& pieces, int& count);
    // Copies the pieces into buffer; the message's length, or -1 when it does not fit.
    int assemble(uint8_t* buffer, size_t size);

    // Reads buffer in place (it must outlive the slots). 0, or -1 with every slot empty.
    int parse(const uint8_t* buffer, size_t length);
    void reset();

    int getMessageId(uint8_t* id) const;
    uint16_t getType() const;
    uint16_t getMethod() const;
    bool isErrorResponse() const;
    // Header length + 20.
    int getLength() const;
    int getErrorCode() const;
    void printErrorInfo() const;
    bool getTurnPeer(TurnAddrInfo& record) const;
    bool getRelayedAddress(TurnAddrInfo& record) const;
    // The XOR-MAPPED-ADDRESS value; false without one.
    bool getXorMappedAddress(TurnAddrInfo& record) const;
    bool getConnId(uint32_t& id) const;
    // Copies NONCE (NUL-terminated) into a buffer of size bytes; length gets its length.
    bool getNonce(char* buffer, size_t size, size_t& length) const;

    // The recorded attribute (its 4-byte head, then the value) or null, and its value length.
    const uint8_t* getAttribute(uint16_t type, size_t* valueLength = nullptr) const;
    const uint8_t* getPeerAttribute(int index) const;
    bool peerOverflow() const { return m_peerOverflow; }

private:
    int slotOf(uint16_t type) const;
    void clearSlots();
    int addPiece(std::vector<uint8_t>&& piece);
    int addAttribute(uint16_t type, const void* value, size_t length, size_t wireLength = 0);
    int addText(uint16_t type, const char* text, size_t limit);
    int addAddress(uint16_t type, const struct sockaddr* address, bool xored);
    bool decodeXor(const uint8_t* attribute, TurnAddrInfo& record) const;

    bool m_parsed = false;
    const uint8_t* m_header = nullptr;
    std::vector<const uint8_t*> m_slots;
    const uint8_t* m_peers[stunMaxPeers];
    int m_peerCount = 0;
    bool m_peerOverflow = false;
    std::vector<std::vector<uint8_t>> m_pieces;
    std::vector<struct iovec> m_iovec;
};

} // namespace NATTraver
} // namespace Orvik
