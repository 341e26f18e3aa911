// The signalling client of a link-through: requests go out over the
// link-through's own UDP socket, answers are queued for the link-through to
// poll.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "tunnel/P2PSDK/HttpQuery.h"

namespace Orvik {
namespace Tou {

// send and poll run on the link-through's thread; the mutex guards the
// queue and the destination whose 401s set the clock delta.
class CP2PSignalClient {
public:
    explicit CP2PSignalClient(const UdpSocketPtr& socket);
    ~CP2PSignalClient();
    CP2PSignalClient(const CP2PSignalClient&) = delete;
    CP2PSignalClient& operator=(const CP2PSignalClient&) = delete;

    bool send(const ServerAddress& server, SignalMessage& message, bool sign);
    void poll();
    bool pollFrom(NATTraver::Address& from);
    bool popResponse(SignalResponse& response);

    int32_t getClockDelta() const;
    // From now on an answer from anyone but the destination of the last
    // send is dropped as it is read.
    void acceptOnlyFromServer();

private:
    bool receive(NATTraver::Address& from, SignalResponse& response, bool readBody);

    UdpSocketPtr m_socket;
    int32_t m_clockDelta = 0;
    mutable std::mutex m_mutex;
    std::deque<SignalResponse> m_responses;
    bool m_haveServer = false;
    bool m_serverOnly = false;
    NATTraver::Address m_server;
};

// The clock delta a 401 from the sender implies, when the sender is the
// server signalled last and the Date is there; false otherwise.
bool clockDeltaFrom401(const SignalRecord& record, bool haveServer, const NATTraver::Address& server,
                       const NATTraver::Address& from, int32_t& delta);

} // namespace Tou
} // namespace Orvik
