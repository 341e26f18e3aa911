// One connectivity check between this end's socket and one peer address: the
// Syn, SynAck and Ack exchange of the ICE agent.
#pragma once

#include <cstdint>

#include "base/Memory/SharedPtr.h"
#include "tunnel/net/Address.h"
#include "tunnel/stunpro/SCLink.h"
#include "tunnel/stunpro/StunMSG.h"

namespace Orvik {
namespace NATTraver {

// Runs on its agent's driver thread only.
class CICESession {
public:
    enum State {
        stateNew = 0,
        stateSynSent = 2,
        stateSynReceived = 3,
        stateSynAckReceived = 4,
        stateAckReceived = 5,
        stateConnected = 6,
        stateTimedOut = 7,
        stateClosed = 8,
        stateSendFailed = 9,
    };

    CICESession(const char* ip, unsigned short port, int number, uint64_t now, uint64_t timeout,
        const Memory::TSharedPtr<CSCLink>& link, bool scramble);

    // One step; false once the session is finished.
    bool heartbeat(uint64_t now);
    void onMessage(const CStunMSG& message, const Address& from);
    void close() { m_state = stateClosed; }

    int getState() const { return m_state; }
    int getNumber() const { return m_number; }
    // The peer's IP text ("" for an address without one).
    const char* getPeerIp() const;
    const Address& getLocalAddr() const { return m_localAddr; }
    const Address& getPeerAddr() const { return m_peerAddr; }

private:
    void sendSyn();
    void sendSynAck();
    void sendAck();
    void sendFailed();

    Address m_localAddr;
    Address m_peerAddr;
    uint8_t m_transactionId[stunIdSize];
    int m_number;
    int m_state = stateNew;
    Memory::TSharedPtr<CSCLink> m_link;
    uint64_t m_start;
    int64_t m_lastSend;
    uint64_t m_timeout;
    uint32_t m_interval = 100;
    bool m_scramble;
};

} // namespace NATTraver
} // namespace Orvik
