// Collects the whole lines the base printers hand out, level word and all,
// while the console stays silent; sets the base and stack levels for its
// life.
#pragma once

#include <mutex>
#include <string>

#include "base/Infra3/Print.h"
#include "base/tests/PrintCapture.h"
#include "tunnel/net/PrintLog.h"

namespace TunnelTest {

// Printing threads call take; m_mutex guards m_text.
class CLogLines {
public:
    explicit CLogLines(int baseLevel = Orvik::Infra::printLevelDebug, int stackLevel = 5)
        : m_quiet(baseLevel), m_previousStack(Orvik::NATTraver::getPrintLogLevel()), m_proc(&CLogLines::take, this)
    {
        Orvik::NATTraver::setPrintLogLevel(stackLevel);
        Orvik::Infra::addPrintListener(m_proc);
    }
    ~CLogLines()
    {
        Orvik::Infra::removePrintListener(m_proc);
        Orvik::NATTraver::setPrintLogLevel(m_previousStack);
    }

    std::string text() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    // How many times part was printed.
    size_t count(const std::string& part) const
    {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) {
            ++n;
        }
        return n;
    }
    // The line that holds part, prefix included; empty when none does.
    std::string lineWith(const std::string& part) const
    {
        std::string all = text();
        size_t at = all.find(part);
        if (at == std::string::npos) {
            return std::string();
        }
        size_t start = all.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = all.find('\n', at);
        return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text.clear();
    }

private:
    void take(const char* text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text += text;
    }

    PrintCapture m_quiet;
    int m_previousStack;
    mutable std::mutex m_mutex;
    std::string m_text;
    Orvik::Infra::PrintProc m_proc;
};

} // namespace TunnelTest
