// Helpers of the tests that show real windows with pages: the one browser
// engine of the program, the fixture pages, the settings file and screenshots.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QWidget>

#include "client/Web.h"
#include "client/tests/FileSupport.h"
#include "platform/browser/tests/TestApplication.h"

class QBrowserEnvironment : public QTestApplication {
public:
    // Without parameters the engine starts with its defaults.
    QBrowserEnvironment() = default;
    explicit QBrowserEnvironment(const QWebStartParams& params) : m_params(params) {}

    void SetUp() override
    {
        QTestApplication::SetUp();
        m_web.reset(new QWeb(m_params ? &*m_params : nullptr));
        m_web->Start();
    }
    void TearDown() override
    {
        m_web->Stop();
        m_web->Shutdown();
        m_web.reset();
        QTestApplication::TearDown();
    }

private:
    std::optional<QWebStartParams> m_params;
    std::unique_ptr<QWeb> m_web;
};

// The folder of the test program, where the build copies the pages.
inline QString testFolder()
{
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path();
}

inline QString pageUrl(const QString& name)
{
    return QStringLiteral("file://") + testFolder() + QStringLiteral("/pages/") + name;
}

// A stand-in for the outside "restart" program beside the test: it appends
// its argument to the file named by RESTART_LOG. Written by rename, so that
// tests running side by side never start a half-written one.
inline void installRestartProgram()
{
    QString target = testFolder() + QStringLiteral("/restart");
    QString temporary = target + QStringLiteral(".%1").arg(QCoreApplication::applicationPid());
    writeFile(temporary, "#!/bin/sh\necho \"$1\" >> \"$RESTART_LOG\"\n");
    QFile::setPermissions(temporary, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData());
}

// Grabs the window into a PNG beside the test and answers whether it shows
// a page: at least a few colours, not one blank fill.
inline bool screenshotShowsPage(QWidget* window, const QString& name)
{
    QImage image = window->grab().toImage();
    image.save(testFolder() + QStringLiteral("/") + name + QStringLiteral(".png"));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size() >= 3;
}

// Whether any sampled pixel has this colour.
inline bool showsColour(QWidget* window, QRgb colour)
{
    QImage image = window->grab().toImage();
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) {
                return true;
            }
        }
    }
    return false;
}
