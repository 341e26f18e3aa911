// Collects the printed lines whole, their prefix with the function's name
// included, for as long as it lives: the names are what log readers search.
#pragma once

#include <mutex>
#include <sstream>
#include <string>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Test {

// Any thread that prints calls onText; m_mutex guards m_text. Lines reach it
// at the print level in force, so a CPrintCapture beside it sets the level
// and keeps the console quiet.
class CFunctionLines {
public:
    CFunctionLines() : m_listener(&CFunctionLines::onText, this)
    {
        switchNames("on");
        Infra::addPrintListener(m_listener);
    }
    ~CFunctionLines()
    {
        Infra::removePrintListener(m_listener);
        switchNames("off");
    }
    CFunctionLines(const CFunctionLines&) = delete;
    CFunctionLines& operator=(const CFunctionLines&) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text;
    }
    // A line printed by the function, named as the compiler qualifies it,
    // whose text starts with the message.
    bool has(const std::string& function, const std::string& message) const
    {
        std::istringstream lines(text());
        for (std::string line; std::getline(lines, line);) {
            size_t named = line.find(" " + function + " ");
            size_t tid = named == std::string::npos ? named : line.find("tid:", named);
            size_t body = tid == std::string::npos ? tid : line.find(' ', tid);
            if (body != std::string::npos && line.compare(body + 1, message.size(), message) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    static void switchNames(const char* state)
    {
        const char* argv[] = { "-logfunction", state };
        Infra::logFilter(2, argv);
    }
    void onText(const char* text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text += text;
    }

    mutable std::mutex m_mutex;
    std::string m_text;
    Infra::PrintProc m_listener;
};

} // namespace Test
} // namespace Orvik
