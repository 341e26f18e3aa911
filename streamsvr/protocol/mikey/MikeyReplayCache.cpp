/*
 * Decides whether a MIKEY offer is fresh, using its time stamp and a SHA-256 digest of its bytes.
 * admit does all the work under one lock: it drops expired entries, tests the stamp against the
 * clock, looks for the digest and then stores it. Comparing digests keeps each entry small
 * whatever the length of the message.
 */
#include "streamsvr/protocol/mikey/MikeyReplayCache.h"

#include <algorithm>
#include <climits>
#include <openssl/sha.h>

#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Shifted left by 32 bits, this bound still stays below 2^63, which isAfter needs for its signed
// difference.
const int64_t maximumClockSkew = INT32_MAX;

// True when NTP time a lies after b, across the wrap of the NTP era too.
bool isAfter(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b) > 0; }

} // namespace

CMikeyReplayCache::CMikeyReplayCache(Clock clock, size_t capacity)
    : m_clock(clock ? std::move(clock) : Clock(&CMikeyPayloadT::ntpNow))
    , m_capacity(capacity > 0 ? capacity : 1)
{
}

std::shared_ptr<CMikeyReplayCache> CMikeyReplayCache::processCache()
{
    // Created at the first call, and the language makes that safe when several threads arrive
    // together.
    static const std::shared_ptr<CMikeyReplayCache> cache = std::make_shared<CMikeyReplayCache>();
    return cache;
}

int CMikeyReplayCache::setClockSkew(int64_t seconds)
{
    if (seconds < 0 || seconds > maximumClockSkew) {
        STREAMSVR_LOG(this, Error, "clock skew %lld s out of range 0..%lld\n", static_cast<long long>(seconds),
            static_cast<long long>(maximumClockSkew));
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_clockSkew = seconds;
    return 0;
}

int64_t CMikeyReplayCache::clockSkew() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_clockSkew;
}

size_t CMikeyReplayCache::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

// The caller holds m_mutex. With a skew of 3600 s, a stamp of second 1000 is kept up to second
// 4600 and dropped after it. A stamp an hour ahead of the clock thus stays for two hours.
void CMikeyReplayCache::forgetExpired(uint64_t now)
{
    uint64_t skew = static_cast<uint64_t>(m_clockSkew) << 32;
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                        [now, skew](const Entry& entry) { return isAfter(now, entry.stamp + skew); }),
        m_entries.end());
}

bool CMikeyReplayCache::admit(const CMikeyPayloadT& stamp, const uint8_t* message, int length)
{
    if (message == nullptr || length <= 0) {
        STREAMSVR_LOG(this, Error, "no message to check\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    // The clock is read once, so expiry and the skew test judge by the same moment.
    uint64_t now = m_clock();
    forgetExpired(now);
    if (!stamp.isWithin(now, static_cast<uint32_t>(m_clockSkew))) {
        return false;
    }
    Entry entry = { {}, stamp.ts() };
    SHA256(message, static_cast<size_t>(length), entry.digest.data());
    if (std::any_of(
            m_entries.begin(), m_entries.end(), [&entry](const Entry& kept) { return kept.digest == entry.digest; })) {
        STREAMSVR_LOG(this, Error, "replayed MIKEY message refused\n");
        return false;
    }
    if (m_entries.size() < m_capacity) {
        m_entries.push_back(entry);
        return true;
    }
    // The entry with the oldest stamp is overwritten in place, so the array never grows past
    // m_capacity.
    STREAMSVR_LOG(this, Warn, "replay cache full (%zu), forgetting the oldest message\n", m_entries.size());
    *std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
        return isAfter(b.stamp, a.stamp);
    }) = entry;
    return true;
}

} // namespace StreamSvr
} // namespace Orvik
