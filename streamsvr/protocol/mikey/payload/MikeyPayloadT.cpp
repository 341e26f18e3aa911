/*
 * Carries a message's time stamp and decides whether it is close enough to the local clock. NTP
 * values are 64-bit fixed point, seconds in the upper half and fractions in the lower, while a
 * counter takes four bytes. isWithin first lets checkOffset refuse types that hold no time, then
 * compares the distance with the limit.
 */
#include "streamsvr/protocol/mikey/payload/MikeyPayloadT.h"

#include <sys/time.h>

#include "streamsvr/protocol/mikey/payload/MikeyBytes.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Seconds from 1900, where NTP starts, to 1970, where the Unix clock starts: 25567 days of 86400
// seconds.
const uint64_t ntpEpochOffset = 2208988800ULL;

int valueLength(int tsType) { return tsType == T_TYPE_COUNTER ? 4 : 8; }

} // namespace

uint64_t CMikeyPayloadT::ntpNow()
{
    timeval now;
    gettimeofday(&now, nullptr);
    // The factor is 2^32 / 1000000, so 500000 microseconds become 0x80000000, half a second.
    uint64_t fraction = static_cast<uint64_t>(static_cast<double>(now.tv_usec) * 4294.967296);
    // The shift drops seconds beyond 32 bits, which is the wrap of the NTP era.
    return ((static_cast<uint64_t>(now.tv_sec) + ntpEpochOffset) << 32) | (fraction & 0xFFFFFFFFULL);
}

CMikeyPayloadT::CMikeyPayloadT()
    : CMikeyPayloadT(T_TYPE_NTP_UTC, ntpNow())
{
}

CMikeyPayloadT::CMikeyPayloadT(int tsType, uint64_t ts)
    : CMikeyPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE)
    , m_tsType(tsType)
    , m_ts(ts)
{
}

CMikeyPayloadT::CMikeyPayloadT(const uint8_t* start, int remaining)
    : CMikeyPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE, start)
{
    if (start == nullptr) {
        STREAMSVR_LOG(this, Error, "construction input param is null\n");
        return;
    }
    if (!fits(2, remaining, "T header")) {
        return;
    }
    setNextPayloadType(start[0]);
    m_tsType = start[1];
    // An unknown type is logged and then read as an eight-byte value; isWithin later refuses it.
    if (m_tsType > T_TYPE_COUNTER) {
        STREAMSVR_LOG(this, Error, "error type: %d\n", m_tsType);
    }
    int size = 2 + valueLength(m_tsType);
    if (!fits(size, remaining, "time stamp")) {
        return;
    }
    m_ts = m_tsType == T_TYPE_COUNTER ? Mikey::readBe(start + 2, 4) : Mikey::readBe64(start + 2);
    setEnd(size);
}

int CMikeyPayloadT::length() const { return 2 + valueLength(m_tsType); }

void CMikeyPayloadT::writeData(uint8_t* buffer, int) const
{
    buffer[0] = static_cast<uint8_t>(nextPayloadType());
    buffer[1] = static_cast<uint8_t>(m_tsType);
    if (m_tsType <= T_TYPE_COUNTER) {
        Mikey::writeBe(buffer + 2, m_ts, valueLength(m_tsType));
    }
}

bool CMikeyPayloadT::checkOffset(uint64_t) const
{
    switch (m_tsType) {
    case T_TYPE_NTP_UTC:
    case T_TYPE_NTP:
        return true;
    case T_TYPE_COUNTER:
        STREAMSVR_LOG(this, Warn, "Cannot compute a time offset with a counter ts\n");
        return false;
    default:
        STREAMSVR_LOG(this, Warn, "Unknown type of time stamp in T payload\n");
        return false;
    }
}

bool CMikeyPayloadT::isWithin(uint64_t now, uint32_t allowedOffset) const
{
    if (!checkOffset(allowedOffset)) {
        return false;
    }
    // 32.32 fixed point: a signed 64-bit difference spans 68 years each way.
    int64_t offset = static_cast<int64_t>(m_ts - now);
    // Negating as unsigned is defined even for the lowest 64-bit value. Across an era wrap, a
    // stamp at second 1 and a clock at second 0xFFFFFFFF are 2 seconds apart.
    uint64_t distance = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    // The limit is widened before the shift so its seconds line up with the upper half. A distance
    // exactly equal to the limit passes.
    if (distance > static_cast<uint64_t>(allowedOffset) << 32) {
        STREAMSVR_LOG(this, Error, "time stamp %lld s off the local clock, more than the %u s allowed\n",
            static_cast<long long>(offset / (int64_t(1) << 32)), allowedOffset);
        return false;
    }
    return true;
}

void CMikeyPayloadT::DebugDump() const
{
    STREAMSVR_LOG(this, Info, "CMikeyPayloadT: NextPayloadType=<%d> m_ts_type type=<%d> m_ts=<%llu>\n",
        nextPayloadType(), m_tsType, static_cast<unsigned long long>(m_ts));
}

} // namespace StreamSvr
} // namespace Orvik
