// A received datagram, plain or scrambled (the first byte chooses): parsed,
// then every address and TURN reader run on it. Every recorded attribute must
// lie inside the message, and a readable address must read back the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/net/PrintLog.h"
#include "tunnel/net/Socket.h"
#include "tunnel/stunpro/SCLink.h"
#include "tunnel/stunpro/StunMSG.h"

using namespace Orvik::NATTraver;

namespace {

// The attribute types looked up by number in the bounds check below. A type missing from this list
// is not checked there; peer addresses are also checked by index, since a message can carry
// several.
const uint16_t types[] = {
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
    stunXorPeerAddress,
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
    stunChangeRequest,
};

// Takes a pointer to an attribute's 4-byte header, whose bytes 2 and 3 hold the value length in
// big-endian order. Null means the message has no such attribute and passes.
void inside(const uint8_t* attribute, const uint8_t* begin, const uint8_t* end)
{
    if (attribute == nullptr) {
        return;
    }
    size_t length = static_cast<size_t>(attribute[2] << 8 | attribute[3]);
    // The length leaves out the header, hence the 4: an attribute at offset 20 with length 8 needs
    // the message to reach at least offset 32.
    if (attribute < begin || attribute + 4 + length > end) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    setPrintLogLevel(0);
    static Socket socket(true);
    // A copy, because scrambling works in place and the fuzzer's input is const. It leaves out the
    // mode byte, so an input of one byte gives an empty datagram.
    std::vector<uint8_t> buffer(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        scrambleBytes(buffer.data(), buffer.size());
    }
    CStunMSG message;
    if (message.parse(buffer.data(), buffer.size()) != 0) {
        return 0;
    }
    // The end comes from the message's own length, so an attribute reaching into bytes that trail
    // the message traps even though the buffer still holds them.
    const uint8_t* end = buffer.data() + message.getLength();
    if (message.getLength() > static_cast<int>(buffer.size())) {
        __builtin_trap();
    }
    for (uint16_t type : types) {
        inside(message.getAttribute(type), buffer.data() + stunHeaderSize, end);
    }
    for (int i = 0; i < stunMaxPeers; ++i) {
        inside(message.getPeerAttribute(i), buffer.data() + stunHeaderSize, end);
    }

    // The results of these readers are ignored; they run for the memory they touch.
    CSCLink link;
    StunAddrInfo record;
    link.dealMappedAddress(message, record, socket);
    link.dealSouceAddress(message, record, socket);
    link.dealChangedAddress(message, record, socket);
    link.dealXorMappedAddress(message, record, socket);
    Address address;
    link.getLocalAddr(message, address);

    TurnAddrInfo peer;
    if (message.getTurnPeer(peer) && !peer.ipv6) {
        // Written back with the same id, the decoded peer reads the same.
        uint8_t id[stunIdSize];
        message.getMessageId(id);
        CStunMSG again;
        again.createBindingResponse(id);
        Address written(peer.ip, static_cast<unsigned short>(peer.port));
        // A refusal traps too: whatever IPv4 peer the reader accepts, the writer must be able to
        // encode.
        if (again.addXorPeerAddress(written.getSockAddr()) != 0) {
            __builtin_trap();
        }
        uint8_t wire[stunMaxDatagram];
        int length = again.assemble(wire, sizeof(wire));
        CStunMSG reread;
        TurnAddrInfo back;
        // The sign test comes first, as a negative length cast to size_t would become a huge one.
        if (length < 0 || reread.parse(wire, static_cast<size_t>(length)) != 0 || !reread.getTurnPeer(back)
            || std::strcmp(back.ip, peer.ip) != 0 || back.port != peer.port) {
            __builtin_trap();
        }
    }
    // The round trip is over, so peer can be overwritten from here on.
    message.getRelayedAddress(peer);
    message.getXorMappedAddress(peer);
    message.getErrorCode();
    message.printErrorInfo();
    uint32_t connection;
    message.getConnId(connection);
    char nonce[800];
    size_t nonceLength;
    message.getNonce(nonce, sizeof(nonce), nonceLength);
    return 0;
}
