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

std::string CMsgFilter::senderText(const Address& sender)
{
    return std::string(sender.getIp()) + ":" + std::to_string(sender.getPort());
}

template <typename Map, typename TimeOf>
void CMsgFilter::expire(Map& table, uint64_t now, TimeOf timeOf)
{
    for (typename Map::iterator it = table.begin(); it != table.end();) {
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

bool CMsgFilter::findResponse(int32_t cseq, const Address& sender, StoredResponse& out)
{
    Check(tableResponse);
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<Key, StoredResponse>::const_iterator it = m_responses.find(Key(cseq, senderText(sender)));
    if (it == m_responses.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool CMsgFilter::isPending(int32_t cseq, const Address& sender)
{
    Check(tablePending);
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pending.count(Key(cseq, senderText(sender))) != 0;
}

void CMsgFilter::markPending(int32_t cseq, const Address& sender)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    Key key(cseq, senderText(sender));
    if (m_pending.count(key) == 0) {
        makeRoom(m_pending, pendingTime);
    }
    m_pending[key] = m_clock();
}

void CMsgFilter::storeResponse(int32_t cseq, const std::string& text, int handle, const Address* peer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The sender of the request this answers: the pending entry of the CSeq
    // seen last.
    std::string sender;
    uint64_t newest = 0;
    bool found = false;
    for (std::map<Key, uint64_t>::const_iterator it = m_pending.lower_bound(Key(cseq, std::string()));
         it != m_pending.end() && it->first.first == cseq; ++it) {
        if (!found || it->second >= newest) {
            sender = it->first.second;
            newest = it->second;
            found = true;
        }
    }
    if (!found && peer != nullptr) {
        sender = senderText(*peer);
    }
    Key key(cseq, sender);
    if (m_responses.count(key) == 0) {
        makeRoom(m_responses, responseTime);
    }
    StoredResponse& entry = m_responses[key];
    entry.text = text;
    entry.time = m_clock();
    entry.handle = handle;
    entry.peer = peer != nullptr ? *peer : Address();
}

size_t CMsgFilter::size(unsigned table)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return table == tablePending ? m_pending.size() : m_responses.size();
}

} // namespace Tou
} // namespace Orvik
