/*
 * Limits sending to a byte quota per period. init derives the quota, check grants bytes from it
 * and counts them at once, and adjust corrects that count afterwards.
 */
#include "naa/Constrain.h"

#include <algorithm>
#include <climits>
#include <new>

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

const char* const factoryName = "CConstrain";

} // namespace

CConstrain::CFactory::CFactory()
{
    ISimpleFactory::registerFactory(factoryName);
}

CConstrain::CFactory::~CFactory()
{
    unregisterFactory(factoryName);
}

CConstrain* CConstrain::CFactory::create()
{
    return new (std::nothrow) CConstrain;
}

void CConstrain::registerFactory()
{
    static CFactory factory;
}

void CConstrain::init(int32_t bandwidthKbps, int32_t periodMs)
{
    // 4000 kbit/s over 500 ms gives 256000 bytes; a negative bandwidth gives a negative quota,
    // which check takes as no limit.
    m_periodMs = periodMs;
    // 64 bits: kbit/s × ms × 1024 leaves 32 bits above 4194 kbit/s at 500 ms.
    int64_t quota = static_cast<int64_t>(bandwidthKbps) * periodMs * 1024 / 8 / 1000;
    m_quota = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(quota, INT32_MIN), INT32_MAX));
}

bool CConstrain::check(int32_t& size, uint64_t& nowMs)
{
    if (m_quota < 0) {
        return false;
    }
    // The new period starts at this call, not on a fixed grid, and unused quota is not carried
    // over.
    if (nowMs - m_periodStart > static_cast<uint64_t>(m_periodMs)) {
        m_used = 0;
        m_periodStart = nowMs;
    }
    if (m_used >= m_quota) {
        size = 0;
    } else {
        // With 1000 bytes left, a request for 1500 is cut to 1000.
        size = std::min(size, m_quota - m_used);
        m_used += size;
    }
    return false;
}

void CConstrain::adjust(int32_t bytes, int32_t op)
{
    if (op == 0) {
        m_used += bytes;
    } else if (op == 1) {
        m_used -= bytes;
    }
}

} // namespace NetAutoAdaptor
} // namespace Orvik
