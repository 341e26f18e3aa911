/*
 * Keeps one table from ids to shared channels, together with the generator that draws the ids.
 * Creating a channel builds it first, then draws an id and enters it under the write lock; lookups
 * copy a share out under the read lock. Removal only gives up the table's share, so a channel
 * lives on while others hold it. Entries to be removed are moved to locals that outlast the lock,
 * as ending a channel stops its transport.
 */
#include "tunnel/PTCP/PtcpChannelMng.h"

#include <map>
#include <random>
#include <vector>

#include "base/Infra3/ReadWriteMutex.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

typedef std::map<uint32_t, Memory::TSharedPtr<CPtcpChannel>> ChannelTable;

struct Table {
    Table()
    {
        // An unseeded mt19937 starts from a fixed default, and each run of the process would then
        // draw the same ids.
        std::random_device device;
        std::seed_seq seed { device(), device(), device(), device(), device(), device(), device(), device() };
        generator.seed(seed);
    }
    Infra::CReadWriteMutex lock;
    ChannelTable channels;
    // Ids name channels to the peer, which sends them back: they must not
    // be guessable from the ones it has seen, nor small enough to try all.
    std::mt19937 generator;
};

Table& table()
{
    static Table instance;
    return instance;
}

// Caller holds the write lock.
uint32_t drawId(Table& t)
{
    uint32_t id = 0;
    // 0 is passed over because a channel holds it until setId is called.
    while (id == 0) {
        id = static_cast<uint32_t>(t.generator());
    }
    return id;
}

} // namespace

uint32_t CPtcpChannelMng::createId()
{
    Table& t = table();
    uint32_t id = 0;
    {
        Infra::CWriteLockGuard guard(t.lock);
        id = drawId(t);
    }
    NAT_LOG(logTrace, "CPtcpChannelMng::createId:[%u]\n", id);
    return id;
}

Memory::TSharedPtr<CPtcpChannel>& CPtcpChannelMng::create(Memory::TSharedPtr<CPtcpChannel>& out, int number,
    int sendBufferSize, int recvBufferSize, const CPtcpChannel::DataProc& callback, const NATTraver::IceConnInfo* info,
    const Memory::TSharedPtr<NATTraver::Socket>& socket, const std::string& peerId, int linkKind)
{
    NATTraver::IceConnInfo none = {};
    // Built before the lock is taken. A channel that out held before loses that share here, also
    // outside the lock.
    out = Memory::TSharedPtr<CPtcpChannel>(new CPtcpChannel(
        number, sendBufferSize, recvBufferSize, callback, info != nullptr ? *info : none, socket, peerId, linkKind));
    Table& t = table();
    uint32_t id = 0;
    std::vector<uint32_t> repeated;
    {
        // The check and the entry under one hold: a live channel is never
        // replaced by one that drew the same id.
        Infra::CWriteLockGuard guard(t.lock);
        id = drawId(t);
        while (t.channels.count(id) != 0) {
            repeated.push_back(id);
            id = drawId(t);
        }
        // Set before the entry is made, so whoever finds the channel sees its id. This takes
        // m_idLock inside the table's lock; code holding m_idLock must therefore never ask for the
        // table's.
        out->setId(id);
        t.channels[id] = out;
    }
    for (uint32_t r : repeated) {
        NAT_LOG(logWarning, "repeat key[%d], recreate channel id\n", static_cast<int>(r));
    }
    NAT_LOG(logTrace, "CPtcpChannelMng::createId:[%u]\n", id);
    return out;
}

bool CPtcpChannelMng::getPtcpChannel(uint32_t id, Memory::TSharedPtr<CPtcpChannel>& out)
{
    Table& t = table();
    {
        Infra::CReadLockGuard guard(t.lock);
        auto it = t.channels.find(id);
        if (it != t.channels.end()) {
            // The share is copied under the lock, so a destroy right afterwards cannot end the
            // channel while the caller uses it.
            out = it->second;
            return true;
        }
    }
    NAT_LOG(logError, "Not found ptcp channel with id[%u]\r\n", id);
    return false;
}

bool CPtcpChannelMng::destroy(uint32_t id)
{
    Table& t = table();
    Memory::TSharedPtr<CPtcpChannel> last;
    {
        Infra::CWriteLockGuard guard(t.lock);
        auto it = t.channels.find(id);
        if (it != t.channels.end()) {
            // Freed after the lock is let go, should this be the last share.
            last = it->second;
            t.channels.erase(it);
            return true;
        }
    }
    NAT_LOG(logWarning, "not found the channel id[%u]\n", id);
    return false;
}

void CPtcpChannelMng::destroyByChannel(const Memory::TSharedPtr<CPtcpChannel>& channel)
{
    Table& t = table();
    // Declared before the guard and so destroyed after it: the shares are dropped once the lock is
    // free.
    std::vector<Memory::TSharedPtr<CPtcpChannel>> removed;
    Infra::CWriteLockGuard guard(t.lock);
    for (auto it = t.channels.begin(); it != t.channels.end();) {
        if (it->second == channel) {
            removed.push_back(it->second);
            it = t.channels.erase(it);
        } else {
            ++it;
        }
    }
}

size_t CPtcpChannelMng::count()
{
    Table& t = table();
    Infra::CReadLockGuard guard(t.lock);
    return t.channels.size();
}

// Ids still in the table are skipped even so: after seeding twice with the same value, a second
// create draws the first channel's id again, finds it taken and uses the next one.
void CPtcpChannelMng::seedIds(uint32_t seed)
{
    Table& t = table();
    Infra::CWriteLockGuard guard(t.lock);
    t.generator.seed(seed);
}

} // namespace Tou
} // namespace Orvik
