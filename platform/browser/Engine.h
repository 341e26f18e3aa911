// Inside the engine: its settings, its queue of work for the message loop,
// its browsers, and the stack of script contexts calling native functions.
// GUI thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "platform/browser/App.h"
#include "platform/browser/V8.h"

class CefBrowserImpl;

class CefEngine {
public:
    // Null while the engine is not running.
    static CefEngine* instance();
    static bool start(const CefSettings& settings, CefRefPtr<CefApp> application);
    static void stop();

    const CefSettings& settings() const { return m_settings; }

    // Work for the next pass of the message loop.
    void post(std::function<void()> task);
    void doWork();

    int nextBrowserId() { return ++m_lastBrowserId; }
    void addBrowser(CefRefPtr<CefBrowserImpl> browser);
    void removeBrowser(CefBrowserImpl* browser);

    // The contexts of the native calls under way, innermost last.
    void enterContext(CefRefPtr<CefV8Context> context) { m_contexts.push_back(context); }
    void leaveContext() { m_contexts.pop_back(); }
    CefRefPtr<CefV8Context> currentContext() const;

private:
    CefEngine(const CefSettings& settings, CefRefPtr<CefApp> application);

    CefSettings m_settings;
    CefRefPtr<CefApp> m_application;
    std::deque<std::function<void()>> m_tasks;
    std::vector<CefRefPtr<CefBrowserImpl>> m_browsers;
    std::vector<CefRefPtr<CefV8Context>> m_contexts;
    int m_lastBrowserId = 0;
    // Keeps the page timers running after the application's event loop ends.
    std::unique_ptr<QObject> m_timerKeeper;
};
