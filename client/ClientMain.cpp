#include "client/ClientMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QString>
#include <QTranslator>

#include "client/ClientHost.h"
#include "client/ClientWindows.h"
#include "client/SingleApplication.h"
#include "client/Web.h"

int clientMain(int argc, char** argv)
{
    SingleApplication application(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    // Qt 5 has no codec for translatable source texts (QTextCodec::setCodecForTr is gone): tr() reads them as UTF-8.

    // Missing translations leave the source texts; the results are not needed.
    QTranslator clientTranslator;
    QTranslator componentTranslator;
    clientTranslator.load(QStringLiteral(":/skin/tarvelle_zh.qm"), QString(), QString(), QString());
    componentTranslator.load(QStringLiteral(":/skin/vistrand_zh.qm"), QString(), QString(), QString());

    // The families the windows ask for, served by the fonts installed here.
    QFont::insertSubstitution(QStringLiteral("wenquanyi"), QStringLiteral("WenQuanYi Micro Hei"));
    QFont::insertSubstitution(QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"));
    QApplication::setFont(QFont(QStringLiteral("wenquanyi"), 10));

    QCoreApplication::installTranslator(&clientTranslator);
    QCoreApplication::installTranslator(&componentTranslator);

    QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (application.isRunning()) {
        if (firstArgument != QLatin1String("restart")) {
            return 0;
        }
        // A restart runs a cycle of its own beside the instance it replaces.
        application.serveOnceAlone();
    }

    QWebStartParams params;
    // Not from argv[0]: a relative start path named another folder before the change of folder above.
    params.extraPluginPaths << QWeb::DefaultPluginPath(QCoreApplication::applicationDirPath());
    QWeb web(&params);

    QClientHost* host = QClientHost::Instance();
    host->Init();
    // Windows given before the start (tests) are kept.
    QClientWindows windows;
    bool ownWindows = host->Windows() == nullptr;
    if (ownWindows) {
        host->SetWindows(&windows);
    }
    // One application object serves every cycle: the embedded browser does not
    // survive a second one in the same process.
    do {
        web.Start();
        if (host->Run(&application)) {
            QCoreApplication::exec();
        }
        host->Cleanup();
        web.Stop();
        // What the cycle's windows left for deletion goes before the next login.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (host->GetValue(QStringLiteral("logout")) == QLatin1String("1"));
    if (ownWindows) {
        host->SetWindows(nullptr);
    }
    web.Shutdown();
    return 0;
}
