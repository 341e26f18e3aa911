/*
 * Sends signed or unsigned requests over a shared UDP socket and queues the parsed answers. send
 * builds the text and records the destination; poll and pollFrom each read at most one datagram
 * through receive, and popResponse hands the queue out oldest first. A dated 401 from the recorded
 * destination sets the clock delta that send passes into the next request. The mutex is not
 * recursive, so no method may call getClockDelta while holding it.
 */
#include "tunnel/P2PSDK/P2PSignalClient.h"

#include <ctime>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

bool clockDeltaFrom401(const SignalRecord& record, bool haveServer, const Address& server, const Address& from,
                       int32_t& delta)
{
    if (record.status != 401 || record.date[0] == '\0') {
        return false;
    }
    // The delta is local time minus server time: 1000 here against 940 in the Date gives 60. A
    // Date from another address would shift the Created time of later requests, so it is refused.
    if (!haveServer || from != server) {
        NAT_LOG(NATTraver::logWarning, "401 from %s:%d is not from the server, its Date is not taken\n", from.getIp(),
                from.getPort());
        return false;
    }
    delta = static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) - parseSignalDate(record.date));
    return true;
}

CP2PSignalClient::CP2PSignalClient(const UdpSocketPtr& socket) : m_socket(socket) {}

CP2PSignalClient::~CP2PSignalClient() = default;

bool CP2PSignalClient::send(const ServerAddress& server, SignalMessage& message, bool sign)
{
    char buffer[signalBufferSize];
    int length = buildSignalRequest(server, message, sign, getClockDelta(), buffer, sizeof(buffer));
    if (length < 0 || !m_socket) {
        return false;
    }
    Address to(server.host.c_str(), static_cast<unsigned short>(server.port));
    {
        // Recorded before sendTo, so an answer that arrives at once already finds its server. It
        // stays recorded when the send fails.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_server = to;
        m_haveServer = true;
    }
    return m_socket->sendTo(buffer, length, to) >= 0;
}

bool CP2PSignalClient::receive(Address& from, SignalResponse& response, bool readBody)
{
    char buffer[signalBufferSize];
    int r = m_socket ? m_socket->recvFrom(buffer, sizeof(buffer) - 1, from, 0) : -1;
    if (r < 1) {
        return false;
    }
    buffer[r] = '\0';
    {
        // The guard must end with this block, since the mutex is locked again below to queue the
        // response.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_serverOnly && (!m_haveServer || from != m_server)) {
            NAT_LOG(NATTraver::logWarning, "answer from %s:%d dropped: not from the server signalled\n", from.getIp(),
                    from.getPort());
            return false;
        }
    }
    SignalRecord record;
    // Headers only: the queued response has an empty body, and a 401 read this way leaves the
    // clock delta alone.
    if (!readBody) {
        if (parseSignal(&record, buffer, r) < 1) {
            return false;
        }
        response.cseq = record.cseq;
        response.status = record.status;
        response.reason = record.reason;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_responses.push_back(response);
        return true;
    }
    if (!readSignalAnswer(buffer, r, record, response)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_responses.push_back(response);
    int32_t delta = 0;
    if (clockDeltaFrom401(record, m_haveServer, m_server, from, delta)) {
        m_clockDelta = delta;
    }
    return true;
}

void CP2PSignalClient::poll()
{
    Address from;
    SignalResponse response;
    receive(from, response, true);
}

bool CP2PSignalClient::pollFrom(Address& from)
{
    SignalResponse response;
    return receive(from, response, false);
}

bool CP2PSignalClient::popResponse(SignalResponse& response)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_responses.empty()) {
        return false;
    }
    response = m_responses.front();
    m_responses.pop_front();
    return true;
}

void CP2PSignalClient::acceptOnlyFromServer()
{
    // Before the first send there is no server to match, so from here until then every answer is
    // dropped.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_serverOnly = true;
}

int32_t CP2PSignalClient::getClockDelta() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_clockDelta;
}

} // namespace Tou
} // namespace Orvik
