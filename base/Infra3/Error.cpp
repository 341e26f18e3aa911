#include "base/Infra3/Error.h"

#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Infra {

namespace {

// A plain thread_local exists before any static initialiser can set it.
thread_local int t_lastError = 0;

// Guarded by its own mutex; texts are only ever replaced, never removed.
// Replaced texts are kept so that pointers handed out for them stay valid.
class CErrorMessageManager {
public:
    static CErrorMessageManager& instance()
    {
        static CErrorMessageManager* s = new CErrorMessageManager;
        return *s;
    }

    void set(int code, const char* text, size_t length)
    {
        CGuard guard(m_mutex);
        auto& slot = m_texts[code];
        if (slot) {
            m_replaced.push_back(std::move(slot));
        }
        slot.reset(new std::string(text, length));
    }

    const char* get(int code)
    {
        CGuard guard(m_mutex);
        auto it = m_texts.find(code);
        return it != m_texts.end() ? it->second->c_str() : "";
    }

private:
    CSimpleMutex m_mutex;
    std::map<int, std::unique_ptr<std::string>> m_texts;
    std::vector<std::unique_ptr<std::string>> m_replaced;
};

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
    CErrorMessageManager::instance().set(code, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void setErrorText(int code, const flex_string& text)
{
    CErrorMessageManager::instance().set(code, text.data(), text.size());
}

const char* getErrorText(int code)
{
    return CErrorMessageManager::instance().get(code);
}

void getErrorText(int code, flex_string& text)
{
    text = getErrorText(code);
}

} // namespace Infra
} // namespace Orvik
