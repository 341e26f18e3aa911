// Which HLS clients their owners still want: the clients' callbacks carry
// only a key and the owner's pointer, and look the key up here. Every
// client gets a key of its own, so one owner's close or message 5 never
// reaches another owner's client.
//
// Threads: owners' task threads and the clients' worker threads, all under
// m_lock (re-entrant: a report made under it may call back into the owner).
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "player/player/HLSClient.h"

namespace Orvik {
namespace Player {

struct HlsHandleEntry {
    HLSClientHandle client;
    bool dead;
};

struct HlsHandleMap {
    std::recursive_mutex m_lock;
    std::map<int, HlsHandleEntry> m_entries;

    // Null when absent.
    HlsHandleEntry* find(int key)
    {
        auto it = m_entries.find(key);
        return it != m_entries.end() ? &it->second : nullptr;
    }
    void markDead(int key)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        HlsHandleEntry* entry = find(key);
        if (entry != nullptr) {
            entry->dead = true;
        }
    }
};

// A key no other client of the process has.
inline int nextHlsHandleKey()
{
    static std::atomic<int> next{1};
    return next++;
}

} // namespace Player
} // namespace Orvik
