// A fixed number of observers (function objects) that one notify calls in
// slot order with its arguments. Any thread attaches, detaches and notifies;
// the list's mutex guards the entries, and observers run outside it. A
// detach waits until the observer's calls on other threads have left, so
// that the observer's object may be freed right after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "base/Infra3/ThreadId.h"
#include "base/Infra3/Time.h"

namespace Orvik {
namespace Infra {

template <typename Function>
class TObserverList {
public:
    enum Result { alreadyAttached = -2, listFull = -3, emptyFunction = -4, invalidFunction = -5, notAttached = -1 };

    explicit TObserverList(int capacity) : m_entries(capacity > 0 ? capacity : 1) {}
    TObserverList(const TObserverList&) = delete;
    TObserverList& operator=(const TObserverList&) = delete;

    // The new number of observers, or a Result.
    int attach(const Function& function)
    {
        if (function.empty()) {
            return emptyFunction;
        }
        CGuard guard(m_mutex);
        Entry* free = nullptr;
        for (Entry& entry : m_entries) {
            if (entry.active && entry.function == function) {
                return alreadyAttached;
            }
            if (!entry.active && entry.runningThreads.empty() && free == nullptr) {
                free = &entry;
            }
        }
        if (free == nullptr) {
            return listFull;
        }
        free->function = function;
        free->active = true;
        free->lastDurationUs = 0;
        return ++m_count;
    }

    // The remaining number of observers, or a Result.
    int detach(const Function& function)
    {
        if (function.empty()) {
            return emptyFunction;
        }
        m_mutex.lock();
        Entry* found = nullptr;
        for (Entry& entry : m_entries) {
            if (entry.active && entry.function == function) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) {
            m_mutex.unlock();
            return notAttached;
        }
        found->active = false;
        int remaining = --m_count;
        // Calls of this observer on the detaching thread itself are not waited for.
        int self = Detail::systemThreadId();
        size_t own = static_cast<size_t>(std::count(found->runningThreads.begin(), found->runningThreads.end(), self));
        while (found->runningThreads.size() > own) {
            m_mutex.unlock();
            CThread::sleepMs(10);
            m_mutex.lock();
        }
        m_mutex.unlock();
        return remaining;
    }

    // Calls every attached observer in slot order with the arguments.
    template <typename... Args>
    void notify(const Args&... args)
    {
        for (size_t slot = 0; slot < m_entries.size(); ++slot) {
            Function function;
            {
                CGuard guard(m_mutex);
                Entry& entry = m_entries[slot];
                if (!entry.active) {
                    continue;
                }
                function = entry.function;
                entry.runningThreads.push_back(Detail::systemThreadId());
            }
            uint64_t start = CTime::monotonicMicroseconds();
            function(args...);
            uint64_t duration = CTime::monotonicMicroseconds() - start;
            CGuard guard(m_mutex);
            Entry& entry = m_entries[slot];
            auto running = std::find(entry.runningThreads.begin(), entry.runningThreads.end(),
                                     Detail::systemThreadId());
            if (running != entry.runningThreads.end()) {
                entry.runningThreads.erase(running);
            }
            entry.lastDurationUs = duration;
        }
    }

    int size() const
    {
        CGuard guard(m_mutex);
        return m_count;
    }

    // One line per observer: the last call's duration, the list and the function's type.
    std::string dump() const
    {
        std::string text;
        CGuard guard(m_mutex);
        for (const Entry& entry : m_entries) {
            if (!entry.active) {
                continue;
            }
            char line[256];
            snprintf(line, sizeof(line), "\t%8d us, %p, %s\n", static_cast<int>(entry.lastDurationUs),
                     static_cast<const void*>(this), entry.function.typeName() ? entry.function.typeName() : "");
            text += line;
        }
        return text;
    }

private:
    struct Entry {
        Function function;
        bool active = false;
        // The threads inside a call of this observer now.
        std::vector<int> runningThreads;
        uint64_t lastDurationUs = 0;
    };

    mutable CSimpleMutex m_mutex;
    std::vector<Entry> m_entries;
    int m_count = 0;
};

} // namespace Infra
} // namespace Orvik
