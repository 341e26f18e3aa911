// Collects the stream log printer's lines for as long as it lives. The
// printer hands lines to its callback only while it also writes them
// somewhere, so the console keeps them too.
#pragma once

#include <mutex>
#include <string>

#include "base/Infra3/StreamLogPrinter.h"

namespace Orvik {
namespace Test {

// Lines may come from any thread; m_mutex guards m_text.
class CStreamLogCapture {
public:
    CStreamLogCapture()
    {
        CStreamLogPrinter::instance()->setCallback(CStreamLogPrinter::LogCallback(&CStreamLogCapture::onLine, this));
    }
    ~CStreamLogCapture()
    {
        CStreamLogPrinter::instance()->removeCallback(
            CStreamLogPrinter::LogCallback(&CStreamLogCapture::onLine, this));
    }
    CStreamLogCapture(const CStreamLogCapture&) = delete;
    CStreamLogCapture& operator=(const CStreamLogCapture&) = delete;

    bool contains(const std::string& part) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text.find(part) != std::string::npos;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text.clear();
    }

private:
    int onLine(const char* line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text += line;
        return 0;
    }

    mutable std::mutex m_mutex;
    std::string m_text;
};

} // namespace Test
} // namespace Orvik
