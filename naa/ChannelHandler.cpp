#include "naa/ChannelHandler.h"

#include "base/Infra3/Time.h"
#include "naa/NaaLog.h"
#include "naa/StreamChannel.h"

namespace Orvik {
namespace NetAutoAdaptor {

namespace {

const int64_t driftSlots = 20;

} // namespace

void CPassGrid::align(uint64_t nowUs, int32_t slotUs)
{
    uint64_t slot = static_cast<uint64_t>(slotUs);
    m_baseTime = nowUs / slot * slot + static_cast<uint64_t>(slotUs * m_index / m_count);
    m_passCount = 0;
}

int64_t CPassGrid::sleepAfterPass(uint64_t nowUs, int32_t slotUs)
{
    // 64 bits throughout: passCount × slot leaves 32 bits after half an hour at 5 ms.
    int64_t remaining = static_cast<int64_t>(m_baseTime) + (static_cast<int64_t>(m_passCount) + 1) * slotUs -
                        static_cast<int64_t>(nowUs);
    int64_t limit = driftSlots * slotUs;
    if (remaining < -limit || remaining > limit) {
        align(nowUs, slotUs);
        return slotUs;
    }
    return remaining;
}

CChannelHandler::CChannelHandler(int priority, int policy, int index, int count)
    : Infra::CThread("ChannelHandler", priority, policy), m_grid(index, count), m_threadCount(count)
{
}

CChannelHandler::~CChannelHandler()
{
    // The items go with the members, so the body must have left first.
    if (looping()) {
        cancelThread();
    }
    while (!isThreadOver()) {
        sleepMs(1);
    }
}

int CChannelHandler::addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const ChannelProc& proc,
                                const ChannelDumpProc& dumpProc)
{
    Infra::CGuard guard(m_mutex);
    std::unique_ptr<StreamChannel> item(new StreamChannel);
    item->index = static_cast<int32_t>(m_items.size());
    item->channel = channel;
    item->proc = proc;
    item->dumpProc = dumpProc;
    m_items.push_back(std::move(item));
    if (m_items.size() != 1) {
        return 0;
    }
    // The thread ended with its last channel (or never ran): start it anew.
    int32_t slotUs = m_slotUs;
    bool started = false;
    if (slotUs > 0 && m_threadCount > 0) {
        m_grid.align(Infra::CTime::monotonicMicroseconds(), slotUs);
        started = CreateThread();
    }
    if (!started) {
        NAA_LOG(Infra::printLevelError, "channel handler thread failed to start, slot:%dus threads:%d\n", slotUs,
                m_threadCount);
        removeItem(m_items.size() - 1);
        return -1;
    }
    return 0;
}

void CChannelHandler::dumpChannels()
{
    Infra::CGuard guard(m_mutex);
    for (const std::unique_ptr<StreamChannel>& item : m_items) {
        if (!item->dumpProc.empty()) {
            item->dumpProc();
        }
    }
}

int CChannelHandler::channelCount()
{
    Infra::CGuard guard(m_mutex);
    return static_cast<int>(m_items.size());
}

void CChannelHandler::removeItem(size_t i)
{
    m_items.back()->index = static_cast<int32_t>(i);
    m_items[i] = std::move(m_items.back());
    m_items.pop_back();
}

void CChannelHandler::threadProc()
{
    while (looping()) {
        m_grid.countPass();
        m_mutex.lock();
        size_t i = 0;
        while (i < m_items.size()) {
            // Only this thread removes items, so the item outlives the call;
            // channels added meanwhile land behind it.
            StreamChannel* item = m_items[i].get();
            // A channel with nothing to send and no close to report would
            // only take its locks to say so.
            if (item->channel && item->channel->idle()) {
                ++i;
                continue;
            }
            int keep = 0;
            m_mutex.unlock();
            item->proc(keep);
            m_mutex.lock();
            if (keep != 0) {
                ++i;
                continue;
            }
            removeItem(i);
            if (m_items.empty()) {
                // The next addChannel starts the thread again.
                cancelThread();
                m_mutex.unlock();
                return;
            }
        }
        m_mutex.unlock();
        int64_t sleepUs = m_grid.sleepAfterPass(Infra::CTime::monotonicMicroseconds(), m_slotUs);
        if (sleepUs >= 1000) {
            sleepMs(static_cast<int>(sleepUs / 1000));
        }
    }
}

} // namespace NetAutoAdaptor
} // namespace Orvik
