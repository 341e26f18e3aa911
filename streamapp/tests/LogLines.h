// The stream log printer's lines while an object of this class lives, for
// tests that check what a failure writes to the log. Lines may come from any
// thread; m_lock guards them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/Infra3/StreamLogPrinter.h"

namespace Orvik {
namespace StreamApp {
namespace TestLog {

class CLogLines {
public:
    CLogLines()
        : m_callback(&CLogLines::onLine, this)
    {
        CStreamLogPrinter::instance()->setCallback(m_callback);
    }
    ~CLogLines() { CStreamLogPrinter::instance()->removeCallback(m_callback); }
    CLogLines(const CLogLines&) = delete;
    CLogLines& operator=(const CLogLines&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // The lines that hold text.
    std::vector<std::string> holding(const std::string& text) const
    {
        std::vector<std::string> found;
        std::lock_guard<std::mutex> guard(m_lock);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    int onLine(const char* line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
        return 0;
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    CStreamLogPrinter::LogCallback m_callback;
};

} // namespace TestLog
} // namespace StreamApp
} // namespace Orvik
