// Collects the print facility's texts for as long as it lives, without the
// prefix the facility puts before each line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Infra3/Print.h"

class PrintCapture {
public:
    explicit PrintCapture(int level = Orvik::Infra::printLevelDebug)
        : m_previousLevel(Orvik::Infra::getPrintLevel()), m_sink(new Sink), m_listener(&Sink::onText, m_sink)
    {
        Orvik::Infra::setPrintLevel(level);
        Orvik::Infra::addPrintListener(m_listener);
    }
    ~PrintCapture()
    {
        Orvik::Infra::removePrintListener(m_listener);
        Orvik::Infra::setPrintLevel(m_previousLevel);
        retire(m_sink);
    }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    std::string text()
    {
        std::lock_guard<std::mutex> guard(m_sink->lock);
        return m_sink->text;
    }
    bool contains(const std::string& part) { return text().find(part) != std::string::npos; }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_sink->lock);
        m_sink->text.clear();
    }

private:
    struct Sink {
        void onText(const char* text)
        {
            std::string body = withoutPrefix(text);
            std::lock_guard<std::mutex> guard(lock);
            this->text += body;
        }

        std::mutex lock;
        std::string text;
    };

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

    // Another thread may still be delivering a line to a listener that was
    // just removed, so a sink is never freed; it is kept here instead.
    static void retire(Sink* sink)
    {
        static std::mutex lock;
        static std::vector<std::unique_ptr<Sink>>* retired = new std::vector<std::unique_ptr<Sink>>;
        std::lock_guard<std::mutex> guard(lock);
        retired->emplace_back(sink);
    }

    int m_previousLevel;
    Sink* m_sink;
    Orvik::Infra::PrintProc m_listener;
};
