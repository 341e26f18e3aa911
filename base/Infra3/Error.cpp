/*
 * Keeps an error code for each thread and one table, shared by the process, that maps codes to
 * texts. The code is a bare thread-local integer and needs no lock. Texts go through a manager
 * built by the first caller to need it, whose mutex covers both storing and lookup. Setting a code
 * and registering its text are independent steps, and either may come first.
 */
#include "base/Infra3/Error.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Infra {

namespace {

// A plain thread_local exists before any static initialiser can set it.
thread_local int t_lastError = 0;

// Guarded by its own mutex; texts are only ever replaced, never removed.
// Replaced texts are kept so that pointers handed out for them stay valid.
// Made on first use and destroyed at process exit.
class CErrorMessageManager {
public:
    static CErrorMessageManager* instance();

    void set(int code, const char* text, size_t length)
    {
        CGuard guard(m_mutex);
        auto& slot = m_texts[code];
        if (slot) {
            // The old string object moves here by pointer, so its characters keep their address
            // even when this vector grows.
            m_replaced.push_back(std::move(slot));
        }
        // The length is passed on, so zero bytes inside the text are stored, but readers of the
        // plain pointer stop at the first one.
        slot.reset(new std::string(text, length));
    }

    const char* get(int code)
    {
        CGuard guard(m_mutex);
        auto it = m_texts.find(code);
        return it != m_texts.end() ? it->second->c_str() : "";
    }

private:
    static void destroy();

    CSimpleMutex m_mutex;
    std::map<int, std::unique_ptr<std::string>> m_texts;
    std::vector<std::unique_ptr<std::string>> m_replaced;
};

std::atomic<CErrorMessageManager*> s_manager{nullptr};

CErrorMessageManager* CErrorMessageManager::instance()
{
    CErrorMessageManager* manager = s_manager.load(std::memory_order_acquire);
    if (manager != nullptr) {
        return manager;
    }
    // Allocated once and never deleted, so the lock still exists if instance() runs during process
    // exit.
    static CSimpleMutex* creation = new CSimpleMutex;
    CGuard guard(*creation);
    // Checked again under the lock, as another thread may have built the manager between the first
    // load and here.
    manager = s_manager.load(std::memory_order_relaxed);
    if (manager == nullptr) {
        manager = new CErrorMessageManager;
        s_manager.store(manager, std::memory_order_release);
        if (atexit(&CErrorMessageManager::destroy) != 0) {
            printInfo("%s:%s atexit failed, line : %d\n", ".\\Src\\Infra3\\Error",
                      "Orvik::Infra::CErrorMessageManager::instance", 68);
        }
    }
    return manager;
}

void CErrorMessageManager::destroy()
{
    // The pointer becomes null before the delete, so a later instance() call builds a fresh, empty
    // manager instead of returning the freed one.
    delete s_manager.exchange(nullptr, std::memory_order_acq_rel);
}

} // namespace

void setLastError(int code)
{
    t_lastError = code;
}

int getLastError()
{
    return t_lastError;
}

void setErrorText(int code, const char* text)
{
    CErrorMessageManager::instance()->set(code, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void setErrorText(int code, const flex_string& text)
{
    CErrorMessageManager::instance()->set(code, text.data(), text.size());
}

template <>
const char* getErrorText<const char*>(int code)
{
    return CErrorMessageManager::instance()->get(code);
}

template <>
flex_string getErrorText<flex_string>(int code)
{
    return flex_string(getErrorText(code));
}

} // namespace Infra
} // namespace Orvik
