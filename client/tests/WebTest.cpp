/*
 * Starts the browser engine repeatedly in one process and checks what each start leaves visible
 * from outside. The first test passes different start parameters and reads back the plug-in list
 * and the offline storage path; the second watches when a browser reports that it can load. Each
 * engine is shut down explicitly before its object goes.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWebSettings>

#include "client/Web.h"
#include "client/WebBrowser.h"
#include "client/tests/StubWindows.h"
#include "platform/browser/tests/TestApplication.h"
#include "platform/browser/App.h"

namespace {

::testing::Environment* const application = ::testing::AddGlobalTestEnvironment(new QTestApplication);

QStringList pluginPaths()
{
    QStringList paths;
    for (const CefString& path : CefExtraPluginPaths()) {
        paths << QString::fromStdU16String(path.ToString16());
    }
    return paths;
}

TEST(Web, StartParametersReachTheEngine)
{
    const QString folder = QCoreApplication::applicationDirPath();
    QWebStartParams oneOfOurs{{"/opt/tarvelle/libnpScope.so"}, QString()};
    QWebStartParams ownCache{{}, folder + "/own_cache/"};
    // Storage paths are the engine's process-wide settings: no cache comes first.
    struct Case {
        const char* what;
        const QWebStartParams* params;
        QStringList plugins;
        QString cache;
    } cases[] = {
        {"no parameters", nullptr, {folder + "/libnpScope.so"}, QString()},
        {"one plug-in, default cache", &oneOfOurs, {"/opt/tarvelle/libnpScope.so"}, folder + "/cache_path/"},
        {"a cache of its own", &ownCache, {}, folder + "/own_cache/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWeb web(c.params);
        EXPECT_EQ(pluginPaths(), c.plugins);
        QString storage = QWebSettings::offlineStoragePath();
        // An empty cache in the table means that no cache folder may show in the path; otherwise a
        // prefix is enough, so a subfolder passes too.
        if (c.cache.isEmpty()) {
            EXPECT_FALSE(storage.contains("cache")) << storage.toStdString();
        } else {
            EXPECT_TRUE(storage.startsWith(c.cache)) << storage.toStdString();
        }
        web.Shutdown();
    }
}

TEST(Web, BrowsersComeOnlyWhileThePumpRuns)
{
    QWeb web;
    {
        QWebBrowser browser;
        browser.resize(200, 100);
        browser.show();
        QSignalSpy canLoad(&browser, &QWebBrowser::SgnCanLoad);
        // Events are processed during the wait, so a signal sent too early would be counted.
        QTest::qWait(300);
        EXPECT_EQ(canLoad.count(), 0);
        web.Start();
        EXPECT_TRUE(waitUntil([&] { return canLoad.count() == 1; }));
        web.Stop();
        web.Stop();
    }
    // The inner scope has already destroyed the browser, so none is left at shutdown.
    web.Shutdown();
}

} // namespace
