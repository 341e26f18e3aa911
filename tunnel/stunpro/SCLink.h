// What the STUN client and the ICE agent share: the adopted UDP socket, this
// end's 8-byte identifier and the transaction id of the responses it sends;
// it sends the three check messages and reads address attributes.
#pragma once

#include <cstdint>

#include "base/Memory/SharedPtr.h"
#include "tunnel/net/Address.h"
#include "tunnel/net/Socket.h"
#include "tunnel/stunpro/StunMSG.h"

namespace Orvik {
namespace NATTraver {

// Used by one thread at a time (its owner's driver thread).
class CSCLink {
public:
    CSCLink();

    // Adopts the descriptor; it stays open when the link goes.
    void setSocket(int fd);
    const Memory::TSharedPtr<Socket>& getSocket() const { return m_socket; }
    void setLocalId(const uint8_t* id);
    void setTransactionId(const uint8_t* id);

    // Syn: ICE-CONTROLLING and SOURCE-ADDRESS with a new id, reported in transactionId.
    int sendContrRequest(const Address& peer, uint8_t* transactionId, bool scramble);
    // SynAck: ICE-CONTROLLED and SOURCE-ADDRESS with the stored id.
    int sendContrAddrResponse(const Address& peer, bool scramble);
    // Ack: ICE-CONTROLLED with the stored id.
    int sendContrResponse(const Address& peer, bool scramble);
    // Assembles, scrambles when asked and sends; the bytes sent, or -1.
    int sendMessage(CStunMSG& message, const Address& peer, bool scramble);

    // Fill record from the attribute and the socket's descriptor; 0 or -1.
    int dealMappedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket);
    int dealSouceAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket);
    int dealChangedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket);
    // From XOR-MAPPED-ADDRESS; IPv4 only.
    int dealXorMappedAddress(const CStunMSG& message, StunAddrInfo& record, const Socket& socket);
    // SOURCE-ADDRESS as an Address.
    int getLocalAddr(const CStunMSG& message, Address& address);

private:
    int dealAddress(const CStunMSG& message, uint16_t type, StunAddrInfo& record, const Socket& socket);

    uint8_t m_transactionId[stunIdSize];
    uint8_t m_localId[8];
    Memory::TSharedPtr<Socket> m_socket;
};

} // namespace NATTraver
} // namespace Orvik
