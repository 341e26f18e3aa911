// One registered callback and its user pointer. Any thread sets it; the
// port's decode thread calls it. The mutex guards the function, the user
// pointer and the call in flight.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Orvik {
namespace VxPlay {

template <typename Function>
class CCallbackSlot {
public:
    // A null function waits for a call in flight, except on the thread of
    // that call: there the change shows from the next call on.
    void set(Function function, void* user)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_function = function;
        m_user = user;
        if (function == nullptr) {
            waitIdle(lock);
        }
    }

    // Calls the function with the arguments and the user pointer; false when none is set.
    template <typename... Args>
    bool call(Args... args)
    {
        Function function = nullptr;
        void* user = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_function == nullptr) {
                return false;
            }
            function = m_function;
            user = m_user;
            m_caller = std::this_thread::get_id();
            ++m_inFlight;
        }
        function(args..., user);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_inFlight == 0) {
            m_caller = std::thread::id();
        }
        m_idle.notify_all();
        return true;
    }

    // True on the thread of a call in flight.
    bool insideCall()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inFlight > 0 && m_caller == std::this_thread::get_id();
    }

private:
    void waitIdle(std::unique_lock<std::mutex>& lock)
    {
        if (m_caller == std::this_thread::get_id()) {
            return;
        }
        m_idle.wait(lock, [this] { return m_inFlight == 0; });
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    Function m_function = nullptr;
    void* m_user = nullptr;
    int m_inFlight = 0;
    std::thread::id m_caller;
};

} // namespace VxPlay
} // namespace Orvik
