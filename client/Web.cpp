/*
 * Starts the embedded browser engine and drives it from Qt's event loop. The constructor fills the
 * settings and initialises CEF; Start then runs a timer whose ticks let CEF do its pending work,
 * and Stop ends it. Shutdown is a separate last step, which the destructor does not take.
 */
#include "client/Web.h"

#include <QCoreApplication>
#include <QTimer>

#include "platform/browser/App.h"

namespace {

// The engine's application object: no schemes, resources or proxy of its own.
class DummyCefApp : public CefApp {
    IMPLEMENT_REFCOUNTING(DummyCefApp);
};

CefString toCef(const QString& text)
{
    // Passes Qt's UTF-16 text on without an 8-bit step, so paths with non-ASCII characters do not
    // depend on the locale.
    return CefString(text.toStdU16String());
}

} // namespace

struct QWebPrivate {
    CefRefPtr<CefApp> app;
    QTimer* pumpTimer = nullptr;
};

// Takes ownership of d_, which the destructor deletes, so it must come from new. An app already
// set in it is kept.
QWeb::QWeb(const QWebStartParams* params, QWebPrivate* d_) : d(d_ != nullptr ? d_ : new QWebPrivate)
{
    if (!d->app) {
        d->app = new DummyCefApp;
    }
    CefSettings settings;
    settings.user_agent = "TARVELLE-PC-Client";
    settings.product_version = "2.0.0.0";
    settings.locale = "zh-CN";
    settings.log_severity = -1;
    settings.auto_detect_proxy_settings_enabled = false;
    if (params != nullptr) {
        // A folder given by the caller is used as it stands.
        settings.cache_path = toCef(params->cachePath.isEmpty()
                                        ? QCoreApplication::applicationDirPath() + QStringLiteral("/cache_path/")
                                        : params->cachePath);
        // With params only the listed plugins are registered; the default one is added just when
        // params is null.
        for (const QString& path : params->extraPluginPaths) {
            settings.extra_plugin_paths.push_back(toCef(path));
        }
    } else {
        settings.extra_plugin_paths.push_back(toCef(DefaultPluginPath(QCoreApplication::applicationDirPath())));
    }
    // A failed start leaves the browsers empty; the login then ends in the network message.
    CefInitialize(settings, d->app);
}

QWeb::~QWeb()
{
    delete d;
}

QString QWeb::DefaultPluginPath(const QString& programFolder)
{
    return programFolder + QStringLiteral("/libnpScope.so");
}

void QWeb::Start()
{
    d->pumpTimer = new QTimer(this);
    connect(d->pumpTimer, &QTimer::timeout, this, &QWeb::DoMessageLoopWork);
    d->pumpTimer->setSingleShot(false);
    // One slice of engine work about every 20 ms, at most some 50 a second; a longer interval
    // would delay page events and drawing.
    d->pumpTimer->setInterval(20);
    d->pumpTimer->start();
}

void QWeb::Stop()
{
    // Makes Stop harmless before Start and when repeated.
    if (d->pumpTimer == nullptr) {
        return;
    }
    d->pumpTimer->stop();
    delete d->pumpTimer;
    d->pumpTimer = nullptr;
}

void QWeb::Shutdown()
{
    // CEF expects this on the thread that initialised it, after the browsers have closed.
    CefShutdown();
}

void QWeb::DoMessageLoopWork()
{
    CefDoMessageLoopWork();
}
