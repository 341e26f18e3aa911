// A fixed-capacity list of function objects called in order, whose detach
// can wait until no other thread runs the procedure any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Infra3/Time.h"

namespace Orvik {
namespace StreamSvr {

// Any thread: the list lock guards the entries and the running calls; the
// procedures run without it.
template <typename Proc> class ProcList {
public:
    enum {
        modeFirstFree = 0, // the first free entry
        modeLast = 1, // behind every other
        modeFirst = 2, // ahead of every other
    };
    enum { errorExists = -2, errorFull = -3, errorEmpty = -4, errorAnyType = -5 };

    explicit ProcList(int capacity)
        : m_entries(static_cast<size_t>(capacity))
    {
    }
    ProcList(const ProcList&) = delete;
    ProcList& operator=(const ProcList&) = delete;

    // The new count, or errorEmpty, errorAnyType (a copy made only to match),
    // errorExists, errorFull (also for an unknown mode).
    int attach(const Proc& proc, int mode)
    {
        if (proc.empty()) {
            return errorEmpty;
        }
        if (proc.isAnyType()) {
            return errorAnyType;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (find(proc) != nullptr) {
            return errorExists;
        }
        Entry* free = nullptr;
        for (Entry& entry : m_entries) {
            if (!entry.inUse) {
                free = &entry;
                if (mode != modeLast) {
                    break;
                }
            }
        }
        if (free == nullptr || (mode != modeFirstFree && mode != modeLast && mode != modeFirst)) {
            return errorFull;
        }
        size_t at = static_cast<size_t>(free - m_entries.data());
        if (mode == modeLast) {
            for (; at + 1 < m_entries.size(); ++at) {
                std::swap(m_entries[at], m_entries[at + 1]);
            }
        } else if (mode == modeFirst) {
            for (; at > 0; --at) {
                std::swap(m_entries[at], m_entries[at - 1]);
            }
        }
        Entry& entry = m_entries[at];
        entry.proc = proc;
        entry.inUse = true;
        entry.id = ++m_lastId;
        entry.lastDurationUs = 0;
        return ++m_count;
    }

    // The remaining count, or -1 when the procedure is not listed (errorEmpty
    // for an empty one); an any-type copy takes out every procedure it
    // matches. No call starts after it; with wait, it returns once no other
    // thread runs the procedure any more, looking again every 10 ms. A call on
    // the calling thread itself (a procedure detaching itself) is not waited
    // for.
    int detach(const Proc& proc, bool wait)
    {
        if (proc.empty()) {
            return errorEmpty;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        bool found = false;
        while (Entry* entry = find(proc)) {
            found = true;
            uint64_t id = entry->id;
            // Freed before the wait: kept in use, back-to-back calls of a slow receiver kept the teardown waiting.
            entry->inUse = false;
            entry->proc = Proc();
            --m_count;
            while (wait && runningElsewhere(id)) {
                guard.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                guard.lock();
            }
            if (!proc.isAnyType()) {
                break;
            }
        }
        return found ? m_count : -1;
    }

    bool contains(const Proc& proc) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return find(proc) != nullptr;
    }

    int count() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }

    // Microseconds the procedure's last call took (0 before its first), -1
    // when it is not listed.
    int32_t lastDuration(const Proc& proc) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const Entry* entry = find(proc);
        return entry != nullptr ? entry->lastDurationUs : -1;
    }

    template <typename... Args> void invoke(Args&&... args)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::thread::id self = std::this_thread::get_id();
        for (size_t at = 0; at < m_entries.size(); ++at) {
            if (!m_entries[at].inUse) {
                continue;
            }
            Proc proc = m_entries[at].proc;
            uint64_t id = m_entries[at].id;
            m_running.push_back({ id, self });
            guard.unlock();
            uint64_t start = Infra::CTime::monotonicMicroseconds();
            proc(args...);
            uint64_t end = Infra::CTime::monotonicMicroseconds();
            guard.lock();
            // Attaching ahead of it may have moved the entry.
            for (Entry& entry : m_entries) {
                if (entry.inUse && entry.id == id) {
                    entry.lastDurationUs = end >= start ? static_cast<int32_t>(end - start) : 1;
                }
            }
            for (auto running = m_running.begin(); running != m_running.end(); ++running) {
                if (running->id == id && running->thread == self) {
                    m_running.erase(running);
                    break;
                }
            }
        }
    }

private:
    struct Entry {
        Proc proc;
        bool inUse = false;
        uint64_t id = 0; // of this attachment, unique in the list
        int32_t lastDurationUs = 0;
    };
    // One call in progress.
    struct Running {
        uint64_t id;
        std::thread::id thread;
    };

    const Entry* find(const Proc& proc) const
    {
        for (const Entry& entry : m_entries) {
            if (entry.inUse && entry.proc == proc) {
                return &entry;
            }
        }
        return nullptr;
    }
    Entry* find(const Proc& proc) { return const_cast<Entry*>(static_cast<const ProcList*>(this)->find(proc)); }
    bool runningElsewhere(uint64_t id) const
    {
        std::thread::id self = std::this_thread::get_id();
        for (const Running& running : m_running) {
            if (running.id == id && running.thread != self) {
                return true;
            }
        }
        return false;
    }

    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::vector<Running> m_running;
    int m_count = 0;
    uint64_t m_lastId = 0;
};

} // namespace StreamSvr
} // namespace Orvik
