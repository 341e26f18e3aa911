// Tasks of each kind that only note that they ran (name and thread) and may
// hold their thread at a gate until the test opens it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/tests/TestSupport.h"
#include "player/task/Task.h"

namespace Orvik {
namespace Player {
namespace Test {

class CGate {
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until a task stands at the gate.
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return m_entered; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

class CProbeLog {
public:
    struct Run {
        std::string name;
        int thread;
    };

    void note(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runs.push_back(Run{name, Infra::CThread::getCurrentThreadID()});
    }
    std::vector<Run> runs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> found;
        for (const Run& run : runs()) {
            found.push_back(run.name);
        }
        return found;
    }
    int threadOf(const std::string& name)
    {
        for (const Run& run : runs()) {
            if (run.name == name) {
                return run.thread;
            }
        }
        return -1;
    }
    bool waitRuns(size_t n)
    {
        return Orvik::Test::eventually([&] { return runs().size() >= n; }, 120000);
    }
    bool waitRun(const std::string& name)
    {
        return Orvik::Test::eventually([&] { return threadOf(name) != -1; }, 120000);
    }

    std::atomic<int> deleted{0};

private:
    std::mutex m_mutex;
    std::vector<Run> m_runs;
};

template <typename Kind>
class CProbe : public Kind {
public:
    CProbe(CProbeLog& log, const std::string& name, CGate* gate = nullptr) : m_log(log), m_name(name), m_gate(gate) {}
    ~CProbe() override { ++m_log.deleted; }

    int executeInside(void*) override
    {
        if (m_gate != nullptr) {
            m_gate->pass();
        }
        m_log.note(m_name);
        return 1;
    }

private:
    CProbeLog& m_log;
    const std::string m_name;
    CGate* const m_gate;
};

// A probe of the kind for key, reporting nothing.
template <typename Kind>
Task* probe(CProbeLog& log, const std::string& key, const std::string& name, CGate* gate = nullptr,
            const Memory::TSharedPtr<IPlayer>& player = Memory::TSharedPtr<IPlayer>())
{
    auto* task = new CProbe<Kind>(log, name, gate);
    task->init(player, key, nullptr, false);
    return task;
}

// The name the system shows for one of our threads.
inline std::string threadComm(int thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

} // namespace Test
} // namespace Player
} // namespace Orvik
