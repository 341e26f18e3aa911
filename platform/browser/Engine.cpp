#include "platform/browser/Engine.h"

#include <memory>

#include <QApplication>
#include <QEvent>
#include <QString>
#include <QThread>
#include <QWebSettings>

#include "platform/browser/BrowserImpl.h"

namespace {

std::unique_ptr<CefEngine>& engine()
{
    static std::unique_ptr<CefEngine> running;
    return running;
}

// QtWebKit runs every timer of its pages (script timers, deferred load and
// image events) from one object of its own, which it deletes when the
// application's event loop ends and never replaces by a working one. The
// engine serves any number of event loops between its start and its end (the
// program ends one at every logout), so it keeps that object: the first
// timer event the object gets shows which it is.
class WebKitTimerKeeper : public QObject {
protected:
    // QtWebKit's classes carry no type information, which the undefined
    // behaviour checker takes for a broken object when asked for its class.
    __attribute__((no_sanitize("vptr"))) bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Timer &&
            qstrcmp(watched->metaObject()->className(), "WebCore::SharedTimerQt") == 0) {
            QObject::disconnect(QCoreApplication::instance(), SIGNAL(aboutToQuit()), watched, SLOT(destroy()));
            QCoreApplication::instance()->removeEventFilter(this);
        }
        return false;
    }
};

QString toQString(const CefString& text)
{
    return QString::fromStdU16String(text.ToString16());
}

} // namespace

CefString::CefString(const char* utf8) : m_text(QString::fromUtf8(utf8).toStdU16String()) {}

CefString::CefString(const std::string& utf8)
    : m_text(QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())).toStdU16String())
{
}

std::string CefString::ToString() const
{
    return QString::fromStdU16String(m_text).toStdString();
}

CefEngine::CefEngine(const CefSettings& settings, CefRefPtr<CefApp> application)
    : m_settings(settings), m_application(application), m_timerKeeper(new WebKitTimerKeeper)
{
    QCoreApplication::instance()->installEventFilter(m_timerKeeper.get());
}

CefEngine* CefEngine::instance()
{
    return engine().get();
}

bool CefEngine::start(const CefSettings& settings, CefRefPtr<CefApp> application)
{
    if (engine() != nullptr) {
        qWarning("[browser] the engine already runs");
        return false;
    }
    if (settings.size != sizeof(CefSettings) || settings.multi_threaded_message_loop) {
        qWarning("[browser] settings not for this engine (size %zu, multi-threaded loop %d)", settings.size,
                 settings.multi_threaded_message_loop);
        return false;
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr ||
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
        qWarning("[browser] the engine needs the GUI thread of a QApplication");
        return false;
    }
    QWebSettings* global = QWebSettings::globalSettings();
    if (!settings.cache_path.empty()) {
        global->enablePersistentStorage(toQString(settings.cache_path));
    }
    engine().reset(new CefEngine(settings, application));
    return true;
}

void CefEngine::stop()
{
    std::unique_ptr<CefEngine>& running = engine();
    if (running == nullptr) {
        return;
    }
    // Closing runs client callbacks, which may close further browsers.
    while (!running->m_browsers.empty()) {
        CefRefPtr<CefBrowserImpl> browser = running->m_browsers.front();
        qWarning("[browser] browser %d still open at shut-down", browser->GetIdentifier());
        browser->closeNow(true);
    }
    running.reset();
    QWebSettings::clearMemoryCaches();
}

void CefEngine::post(std::function<void()> task)
{
    m_tasks.push_back(std::move(task));
}

void CefEngine::doWork()
{
    // Only what was asked before this pass: tasks that post again wait for the next.
    std::deque<std::function<void()>> tasks;
    tasks.swap(m_tasks);
    while (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        task();
        if (instance() != this) {
            return;
        }
    }
}

void CefEngine::addBrowser(CefRefPtr<CefBrowserImpl> browser)
{
    m_browsers.push_back(browser);
}

void CefEngine::removeBrowser(CefBrowserImpl* browser)
{
    for (auto it = m_browsers.begin(); it != m_browsers.end(); ++it) {
        if (it->get() == browser) {
            m_browsers.erase(it);
            return;
        }
    }
}

CefRefPtr<CefV8Context> CefEngine::currentContext() const
{
    return m_contexts.empty() ? nullptr : m_contexts.back();
}

bool CefInitialize(const CefSettings& settings, CefRefPtr<CefApp> application)
{
    return CefEngine::start(settings, application);
}

void CefDoMessageLoopWork()
{
    if (CefEngine* running = CefEngine::instance()) {
        running->doWork();
    }
}

void CefShutdown()
{
    CefEngine::stop();
}

std::vector<CefString> CefExtraPluginPaths()
{
    CefEngine* running = CefEngine::instance();
    return running != nullptr ? running->settings().extra_plugin_paths : std::vector<CefString>();
}

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext()
{
    CefEngine* running = CefEngine::instance();
    return running != nullptr ? running->currentContext() : nullptr;
}
