/*
 * Spreads a frame over several ticks by cutting it into slices. setParam turns the frame rate and
 * the measured key-frame distance into a number of ticks per level, onFrame plans the slices of a
 * new frame from it, and each nextSlice gives out one. adjust must follow a slice that was not
 * fully sent, so that its bytes go out later.
 */
#include "naa/Uniform.h"

#include <algorithm>
#include <new>

#include "naa/Assistance.h"

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

const char* const factoryName = "CUniform";
const int32_t minTickMs = 10;
const int32_t maxBudgetMs = 160;

} // namespace

CUniform::CFactory::CFactory()
{
    ISimpleFactory::registerFactory(factoryName);
}

CUniform::CFactory::~CFactory()
{
    unregisterFactory(factoryName);
}

CUniform* CUniform::CFactory::create()
{
    return new (std::nothrow) CUniform;
}

void CUniform::registerFactory()
{
    // Built on the first call, which registers it; its destructor takes the name out again at
    // program exit.
    static CFactory factory;
}

int32_t CUniform::tickMs()
{
    AssistanceConfig config;
    CAssistance::getConfig(config);
    // The lower bound also keeps the divisor in setTicks above zero.
    return std::max(config.ThreadSlot, minTickMs);
}

CUniform::CUniform()
{
    setTicks(120, 30, tickMs());
}

void CUniform::setTicks(int32_t keyBudget, int32_t normalBudget, int32_t tick)
{
    for (int level = 1; level <= levels; ++level) {
        m_ticks[level - 1] = std::max((level == m_keyLevel ? keyBudget : normalBudget) / tick, 1);
    }
}

void CUniform::setParam(int32_t fps, int32_t keyLevel)
{
    m_keyLevel = keyLevel >= 1 && keyLevel <= levels ? keyLevel : 1;
    m_fps = fps == 0 ? 25 : fps;
    int32_t tick = tickMs();
    // The group lasts gop × 1000 / fps ms, in gop + 4 shares: five for the
    // key frame, one for each other frame.
    int32_t keyBudget = m_gop * 5000 / m_fps / (m_gop + 4);
    // Derived before the key budget is capped. With 50 frames per group at 25 fps the key frame
    // gets 10000 / 54 = 185 ms, capped to 160, and the others 37 ms; a 10 ms tick makes that 16
    // and 3 ticks.
    int32_t normalBudget = keyBudget / 5;
    keyBudget = std::max(std::min(keyBudget, maxBudgetMs), tick);
    normalBudget = std::max(std::min(normalBudget, maxBudgetMs), tick);
    setTicks(keyBudget, normalBudget, tick);
}

void CUniform::onFrame(int32_t level, int32_t length)
{
    ++m_sinceKey;
    if (level == m_keyLevel) {
        // The count includes this key frame: a key frame, 49 others and the next key frame give
        // 50.
        m_gop = m_sinceKey;
        m_sinceKey = 0;
    }
    m_remaining = length;
    m_carry = 0;
    if (length > minSlice && level >= 1 && level <= levels && m_ticks[level - 1] != 1) {
        m_slicesLeft = m_ticks[level - 1];
        m_sliceSize = length / m_slicesLeft;
        // Slices below 1400 bytes are made fewer instead: 5000 bytes over 12 ticks would be 416
        // each, so they go as 1400, 1400 and a last 2200.
        if (m_sliceSize < minSlice) {
            m_slicesLeft = length / minSlice;
            m_sliceSize = minSlice;
        }
    } else {
        m_slicesLeft = 1;
    }
}

int32_t CUniform::getSlices()
{
    return m_slicesLeft;
}

bool CUniform::nextSlice(int32_t& size)
{
    --m_slicesLeft;
    if (m_slicesLeft > 0) {
        size = m_sliceSize + m_carry;
        m_carry = 0;
        m_remaining -= size;
        return false;
    }
    if (m_slicesLeft == 0) {
        // The last slice takes everything left, including the division's remainder and any bytes
        // handed back.
        size = m_remaining;
        m_remaining = 0;
        m_carry = 0;
        return true;
    }
    size = 0;
    return true;
}

void CUniform::adjust(int32_t bytes, int32_t op)
{
    // The last slice was already given out, so one more is opened for its unsent bytes.
    if (m_slicesLeft == 0) {
        m_slicesLeft = 1;
    }
    if (op == 0) {
        // Unsent bytes join the next slice: kept for the last, packets longer than a slice left in one burst.
        m_remaining += bytes;
        m_carry += bytes;
    } else if (op == 1) {
        m_remaining -= bytes;
    }
}

} // namespace NetAutoAdaptor
} // namespace Orvik
