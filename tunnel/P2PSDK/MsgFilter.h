// The device's filter of repeated signalling requests: a request already
// being handled is dropped, one already answered gets the stored answer
// again. Entries live 20 s.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tunnel/net/Address.h"

namespace Orvik {
namespace Tou {

struct StoredResponse {
    std::string text;
    uint64_t time = 0;
    int handle = -1; // -1: sent from the device's main socket
    NATTraver::Address peer;
};

// The "udp client thread" looks up and marks, the link-through server's
// thread stores answers; m_mutex guards both tables.
class CMsgFilter {
public:
    enum { tablePending = 0, tableResponse = 1 };
    enum { expiryMs = 20000 };
    // A flood of distinct requests within 20 s must not grow the tables
    // without end: past this the oldest entry makes room.
    enum { maxEntries = 512 };
    typedef uint64_t (*Clock)();

    // clock: the millisecond clock (the monotonic one when null).
    explicit CMsgFilter(Clock clock = nullptr);

    void Check(unsigned table);
    // The entry of the request when answered within 20 s.
    bool findResponse(int32_t cseq, StoredResponse& out);
    bool isPending(int32_t cseq);
    void markPending(int32_t cseq);
    // peer may be null: the entry then keeps an empty address.
    void storeResponse(int32_t cseq, const std::string& text, int handle, const NATTraver::Address* peer);

    size_t size(unsigned table);

private:
    template <typename Map, typename TimeOf>
    void expire(Map& table, uint64_t now, TimeOf timeOf);
    template <typename Map, typename TimeOf>
    void makeRoom(Map& table, TimeOf timeOf);

    Clock m_clock;
    std::mutex m_mutex;
    std::map<int32_t, StoredResponse> m_responses;
    std::map<int32_t, uint64_t> m_pending;
};

} // namespace Tou
} // namespace Orvik
