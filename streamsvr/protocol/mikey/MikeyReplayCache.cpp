#include "streamsvr/protocol/mikey/MikeyReplayCache.h"

#include <climits>
#include <iterator>
#include <openssl/sha.h>

#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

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
    return m_stamps.size();
}

void CMikeyReplayCache::forgetExpired(uint64_t now)
{
    uint64_t skew = static_cast<uint64_t>(m_clockSkew) << 32;
    for (auto it = m_stamps.begin(); it != m_stamps.end();) {
        it = isAfter(now, it->second + skew) ? m_stamps.erase(it) : std::next(it);
    }
}

bool CMikeyReplayCache::admit(const CMikeyPayloadT& stamp, const uint8_t* message, int length)
{
    if (message == nullptr || length <= 0) {
        STREAMSVR_LOG(this, Error, "no message to check\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t now = m_clock();
    forgetExpired(now);
    if (!stamp.checkOffset(now, static_cast<uint32_t>(m_clockSkew))) {
        return false;
    }
    Digest digest;
    SHA256(message, static_cast<size_t>(length), digest.data());
    if (m_stamps.count(digest) != 0) {
        STREAMSVR_LOG(this, Error, "replayed MIKEY message refused\n");
        return false;
    }
    if (m_stamps.size() >= m_capacity) {
        auto oldest = m_stamps.begin();
        for (auto it = m_stamps.begin(); it != m_stamps.end(); ++it) {
            if (isAfter(oldest->second, it->second)) {
                oldest = it;
            }
        }
        STREAMSVR_LOG(this, Warn, "replay cache full (%zu), forgetting the oldest message\n", m_stamps.size());
        m_stamps.erase(oldest);
    }
    m_stamps[digest] = stamp.ts();
    return true;
}

} // namespace StreamSvr
} // namespace Orvik
