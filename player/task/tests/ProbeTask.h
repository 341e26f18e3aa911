// Tasks of each kind that only note that they ran (name and thread) and may
// hold their thread at a gate until the test opens it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Infra3/Thread.h"
#include "base/tests/TestSupport.h"
#include "player/task/Task.h"

namespace Orvik {
namespace Player {
namespace Test {

// Copies share one gate, so a task may still leave it after the test's copy
// went.
class CGate {
public:
    void pass()
    {
        State& s = *m_state;
        std::unique_lock<std::mutex> lock(s.mutex);
        s.entered = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&s] { return s.open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->open = true;
        m_state->changed.notify_all();
    }
    // Waits until a task stands at the gate.
    bool waitEntered()
    {
        State& s = *m_state;
        std::unique_lock<std::mutex> lock(s.mutex);
        return s.changed.wait_for(lock, std::chrono::seconds(120), [&s] { return s.entered; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Copies share one log: a task deleted after the test saw it run may still
// count itself.
class CProbeLog {
public:
    struct Run {
        std::string name;
        int thread;
    };

    void note(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->runs.push_back(Run{name, Infra::CThread::getCurrentThreadID()});
    }
    void noteDeleted() { ++m_state->deleted; }
    int deleted() const { return m_state->deleted; }
    std::vector<Run> runs()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->runs;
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

private:
    struct State {
        std::mutex mutex;
        std::vector<Run> runs;
        std::atomic<int> deleted{0};
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

template <typename Kind>
class CProbe : public Kind {
public:
    CProbe(const CProbeLog& log, const std::string& name, const CGate* gate = nullptr)
        : m_log(log), m_name(name), m_gate(gate != nullptr ? *gate : CGate()), m_gated(gate != nullptr)
    {
    }
    ~CProbe() override { m_log.noteDeleted(); }

    int executeInside(void*) override
    {
        if (m_gated) {
            m_gate.pass();
        }
        m_log.note(m_name);
        return 1;
    }

private:
    CProbeLog m_log;
    const std::string m_name;
    CGate m_gate;
    const bool m_gated;
};

// A probe of the kind for key, reporting nothing.
template <typename Kind>
Task* probe(const CProbeLog& log, const std::string& key, const std::string& name, const CGate* gate = nullptr,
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
