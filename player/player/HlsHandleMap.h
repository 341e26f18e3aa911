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
    // Lists the client under key before it starts, so that its first bytes
    // are not taken for late ones. A client that does not start is unlisted
    // and destroyed: false.
    bool startListed(int key, HLSClientHandle client)
    {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_entries[key] = HlsHandleEntry{client, false};
        }
        if (hls_client_start(client) == 0) {
            return true;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_entries.erase(key);
        }
        hls_client_destroy(client);
        return false;
    }
};

// The map of one kind of owner. Never destroyed: detached workers may still
// end after the process's statics went.
template <typename Owner>
HlsHandleMap& hlsHandleMapOf()
{
    static HlsHandleMap* map = new HlsHandleMap();
    return *map;
}

// A key no other client of the process has.
inline int nextHlsHandleKey()
{
    static std::atomic<int> next{1};
    return next++;
}

} // namespace Player
} // namespace Orvik
