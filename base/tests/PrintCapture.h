// Collects the print facility's texts for as long as it lives, without the
// prefix the facility puts before each line; meanwhile nothing goes to the
// console.
#pragma once

#include <mutex>
#include <string>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Test {

// Any thread that prints calls onText; m_mutex guards m_text. Removing the
// listener waits for texts still being handed out, so nothing reaches a
// capture that is gone. The console is silenced through the facility's one
// hook, so a test that sets its own hook does not hold a capture meanwhile.
class CPrintCapture {
public:
    explicit CPrintCapture(int level = Infra::printLevelDebug)
        : m_previousLevel(Infra::getPrintLevel()), m_listener(&CPrintCapture::onText, this)
    {
        Infra::setPrintLevel(level);
        Infra::addPrintListener(m_listener);
        silenceConsole(true);
    }
    ~CPrintCapture()
    {
        silenceConsole(false);
        Infra::removePrintListener(m_listener);
        Infra::setPrintLevel(m_previousLevel);
    }
    CPrintCapture(const CPrintCapture&) = delete;
    CPrintCapture& operator=(const CPrintCapture&) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_text;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text.clear();
    }

private:
    void onText(const char* text)
    {
        std::string body = withoutPrefix(text);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_text += body;
    }

    // A hook takes the console's place; the first capture sets it, the last
    // one to go removes it, so captures may nest.
    static void silenceConsole(bool on)
    {
        static std::mutex lock;
        static int captures = 0;
        std::lock_guard<std::mutex> guard(lock);
        if (on && captures++ == 0) {
            Infra::setPrintHook(Infra::PrintProc(&CPrintCapture::discard));
        } else if (!on && --captures == 0) {
            Infra::setPrintHook(Infra::PrintProc());
        }
    }
    static void discard(const char*) {}

    // The prefix ends with "tid:<digits> " on the text's first line.
    static std::string withoutPrefix(const std::string& text)
    {
        size_t lineEnd = text.find('\n');
        for (size_t at = text.find("tid:"); at != std::string::npos && at < lineEnd; at = text.find("tid:", at + 1)) {
            size_t end = at + 4;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                ++end;
            }
            if (end > at + 4 && end < text.size() && text[end] == ' ') {
                return text.substr(end + 1);
            }
        }
        return text;
    }

    mutable std::mutex m_mutex;
    std::string m_text;
    int m_previousLevel;
    Infra::PrintProc m_listener;
};

} // namespace Test
} // namespace Orvik

using PrintCapture = Orvik::Test::CPrintCapture;
