/*
 * Remembers requests by CSeq in two tables, one of requests marked as pending and one of answers
 * already given. The two lookups first clear old entries from their own table through Check(),
 * while the two writers do not expire but hold the table at its size limit. The tables are
 * independent: storing an answer leaves the pending mark to run out by itself.
 */
#include "tunnel/P2PSDK/MsgFilter.h"

#include "base/Infra3/Time.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::Address;

namespace {

uint64_t monotonicNow()
{
    return Infra::CTime::monotonicMilliseconds();
}

uint64_t responseTime(const StoredResponse& entry)
{
    return entry.time;
}

uint64_t pendingTime(uint64_t time)
{
    return time;
}

} // namespace

CMsgFilter::CMsgFilter(Clock clock) : m_clock(clock != nullptr ? clock : &monotonicNow) {}

template <typename Map, typename TimeOf>
void CMsgFilter::expire(Map& table, uint64_t now, TimeOf timeOf)
{
    for (typename Map::iterator it = table.begin(); it != table.end();) {
        // An entry written at 1000 ms is gone from 21000 ms on.
        if (now >= timeOf(it->second) + expiryMs) {
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

template <typename Map, typename TimeOf>
void CMsgFilter::makeRoom(Map& table, TimeOf timeOf)
{
    // Stops at one below the limit, so the insertion that follows brings the table to 512 at most.
    // The oldest is found by a full scan, as the map is ordered by CSeq and not by time.
    while (table.size() >= static_cast<size_t>(maxEntries)) {
        typename Map::iterator oldest = table.begin();
        for (typename Map::iterator it = table.begin(); it != table.end(); ++it) {
            if (timeOf(it->second) < timeOf(oldest->second)) {
                oldest = it;
            }
        }
        table.erase(oldest);
    }
}

void CMsgFilter::Check(unsigned table)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t now = m_clock();
    if (table == tablePending) {
        expire(m_pending, now, pendingTime);
    } else if (table == tableResponse) {
        expire(m_responses, now, responseTime);
    } else {
        NAT_LOG(NATTraver::logError, "msg type[%u] is error type.\r\n", table);
    }
}

bool CMsgFilter::findResponse(int32_t cseq, StoredResponse& out)
{
    // Check() locks m_mutex itself, and std::mutex is not recursive, so it must run before the
    // guard below is taken.
    Check(tableResponse);
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<int32_t, StoredResponse>::const_iterator it = m_responses.find(cseq);
    if (it == m_responses.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool CMsgFilter::isPending(int32_t cseq)
{
    Check(tablePending);
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pending.count(cseq) != 0;
}

void CMsgFilter::markPending(int32_t cseq)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A CSeq already in the table needs no room, so nothing is evicted for it; its time just
    // starts again.
    if (m_pending.count(cseq) == 0) {
        makeRoom(m_pending, pendingTime);
    }
    m_pending[cseq] = m_clock();
}

void CMsgFilter::storeResponse(int32_t cseq, const std::string& text, int handle, const Address* peer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_responses.count(cseq) == 0) {
        makeRoom(m_responses, responseTime);
    }
    StoredResponse& entry = m_responses[cseq];
    entry.text = text;
    entry.time = m_clock();
    entry.handle = handle;
    entry.peer = peer != nullptr ? *peer : Address();
}

// Counts what is stored, including entries that are past their time but not yet cleared.
size_t CMsgFilter::size(unsigned table)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return table == tablePending ? m_pending.size() : m_responses.size();
}

} // namespace Tou
} // namespace Orvik
