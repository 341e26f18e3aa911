// The memory of a MIKEY responder (RFC 3830 section 5.4): an offer whose time
// stamp lies further from the local clock than the allowed skew is refused,
// and so is one accepted before while its time stamp is still inside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Orvik {
namespace StreamSvr {

class CMikeyPayloadT;

// Called by the responders of any thread; m_mutex guards the settings and
// the entries.
class CMikeyReplayCache {
public:
    // Devices' clocks drift; an hour either way is allowed unless set.
    enum { defaultClockSkew = 3600 };
    // Far more accepted offers than a client takes in an hour.
    enum { defaultCapacity = 65536 };
    // Now as an NTP time stamp (seconds since 1900 in the upper 32 bits).
    using Clock = std::function<uint64_t()>;

    // The calendar clock when clock is empty.
    explicit CMikeyReplayCache(Clock clock = Clock(), size_t capacity = defaultCapacity);
    CMikeyReplayCache(const CMikeyReplayCache&) = delete;
    CMikeyReplayCache& operator=(const CMikeyReplayCache&) = delete;

    // The cache the responders of this process share unless given another.
    static std::shared_ptr<CMikeyReplayCache> processCache();

    // Seconds a time stamp may lie before or after the local clock, 0 to
    // 2^31 - 1; 0, or -1 for a value outside that range (the skew stays).
    int setClockSkew(int64_t seconds);
    int64_t clockSkew() const;
    size_t size() const;

    // True when the time stamp lies within the skew of now and the message
    // (the bytes its MAC covers) was not accepted before; it is then kept
    // until its time stamp leaves the skew. A full cache first forgets the
    // entry with the oldest time stamp, the next to leave. False with a log
    // line otherwise.
    bool admit(const CMikeyPayloadT& stamp, const uint8_t* message, int length);

private:
    struct Entry {
        std::array<uint8_t, 32> digest;
        uint64_t stamp;
    };

    void forgetExpired(uint64_t now);

    Clock m_clock;
    const size_t m_capacity;
    int64_t m_clockSkew = defaultClockSkew;
    // Message digests with their time stamps; an entry is kept while the
    // stamp lies within the skew, as the skew is at the time. A flat array:
    // one offer per session is looked up, and the array is not reallocated
    // per entry.
    std::vector<Entry> m_entries;
    mutable std::mutex m_mutex;
};

} // namespace StreamSvr
} // namespace Orvik
