/*
 * Runs the handshake with one peer address as a state machine. The agent calls heartbeat, which
 * sends whatever the current state requires and handles repeats and the time limit, and onMessage,
 * which changes the state according to what arrived. Replies are therefore sent on a later step,
 * not on arrival. The link is shared with the agent's other sessions, so the transaction id is
 * kept here and set again before each reply.
 */
#include "tunnel/iceagent/ICESession.h"

#include <cstring>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

namespace {

const int acksPerSynAck = 5;
const int firstSynSpacingMs = 40;

} // namespace

// With now 10000, timeout 5000 and number 2, m_lastSend is 9580, and heartbeat sends the first Syn
// once the clock passes 9580 + 500 = 10080. The value is signed because it can fall below zero
// when the clock is small.
CICESession::CICESession(const char* ip, unsigned short port, int number, uint64_t now, uint64_t timeout,
    const Memory::TSharedPtr<CSCLink>& link, bool scramble)
    : m_peerAddr(ip, port)
    , m_number(number)
    , m_link(link)
    , m_start(now)
    ,
    // Spreads the first Syns of the sessions 40 ms apart by number.
    m_lastSend(static_cast<int64_t>(now) + firstSynSpacingMs * number - static_cast<int64_t>(timeout / 10))
    , m_timeout(timeout)
    , m_scramble(scramble)
{
    std::memset(m_transactionId, 0, sizeof(m_transactionId));
}

const char* CICESession::getPeerIp() const
{
    const char* ip = m_peerAddr.getIp();
    return ip != nullptr ? ip : "";
}

bool CICESession::heartbeat(uint64_t now)
{
    // A connected, timed-out or failed session turns closed on its next step, so the agent has to
    // read the outcome before stepping it again.
    if (m_state > stateAckReceived) {
        m_state = stateClosed;
        return false;
    }
    int64_t at = static_cast<int64_t>(now);
    switch (m_state) {
    case stateNew:
        if (at > m_lastSend + static_cast<int64_t>(m_timeout / 10)) {
            sendSyn();
            m_lastSend = at;
        }
        break;
    case stateSynSent:
        // The wait doubles with each repeat: over 100 ms, then 200, then 400, until the timeout
        // ends the session.
        if (at > m_lastSend + m_interval) {
            m_interval *= 2;
            sendSyn();
            m_lastSend = at;
        }
        break;
    case stateSynReceived:
        if (at > m_lastSend + m_interval) {
            m_interval *= 2;
            sendSynAck();
            m_lastSend = at;
        }
        break;
    case stateSynAckReceived:
        // Nothing confirms an Ack, so several are sent against loss and the session then counts as
        // connected without waiting.
        for (int i = 0; i < acksPerSynAck && m_state != stateSendFailed; ++i) {
            sendAck();
        }
        if (m_state != stateSendFailed) {
            m_state = stateConnected;
        }
        break;
    case stateAckReceived:
        m_state = stateConnected;
        break;
    default:
        break;
    }
    // Only a session still on its way times out: a success of this step stands.
    if (m_state <= stateAckReceived && now > m_start + m_timeout) {
        m_state = stateTimedOut;
    }
    return true;
}

void CICESession::onMessage(const CStunMSG& message, const Address& from)
{
    bool source = message.getAttribute(stunSourceAddress) != nullptr;
    if (message.getType() == stunBindingResponse) {
        message.getMessageId(m_transactionId);
        // A response with a source address is a SynAck; one with only the controlled attribute is
        // an Ack.
        if (source) {
            m_peerAddr = from;
            m_link->getLocalAddr(message, m_localAddr);
            m_state = m_state == stateSynAckReceived ? stateConnected : stateSynAckReceived;
        } else if (message.getAttribute(stunIceControlled) != nullptr) {
            m_state = stateAckReceived;
        }
        return;
    }
    if (message.getMethod() != stunBindingRequest) {
        NAT_LOG(logWarning, "<ICE> recv unkown message! drop it\n");
        return;
    }
    if (source && message.getAttribute(stunIceControlling) != nullptr) {
        // The id is taken even from a repeated Syn, so the next SynAck answers the latest one,
        // while the state does not move back.
        message.getMessageId(m_transactionId);
        if (m_state <= stateSynSent) {
            // Repeated Syns may have raised the interval, so the SynAcks start again from 100 ms
            // after the last send.
            m_interval = 100;
            m_state = stateSynReceived;
            m_link->getLocalAddr(message, m_localAddr);
            m_peerAddr = from;
        }
    }
}

void CICESession::sendFailed()
{
    NAT_LOG(logError, "<ICE> send message fail, dos or socket close?\n");
    m_state = stateSendFailed;
}

void CICESession::sendSyn()
{
    uint8_t id[stunIdSize];
    if (m_link->sendContrRequest(m_peerAddr, id, m_scramble) != 0) {
        sendFailed();
        return;
    }
    m_state = stateSynSent;
}

void CICESession::sendSynAck()
{
    m_link->setTransactionId(m_transactionId);
    if (m_link->sendContrAddrResponse(m_peerAddr, m_scramble) != 0) {
        sendFailed();
    }
}

void CICESession::sendAck()
{
    m_link->setTransactionId(m_transactionId);
    if (m_link->sendContrResponse(m_peerAddr, m_scramble) != 0) {
        sendFailed();
    }
}

} // namespace NATTraver
} // namespace Orvik
