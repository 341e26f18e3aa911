// What the surface tests share: one application for the program, the
// program folder as current directory (its skin/ holds the covers),
// screenshots of the virtual display and ImageMagick's compare against
// pictures drawn by convert.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include "base/tests/TestSupport.h"

class QSurfaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_application.reset(new QApplication(m_argc, m_argv));
        QDir::setCurrent(QStringLiteral(PROGRAM_FOLDER));
    }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};

// The folder of the test program: screenshots and drawn pictures go there.
inline QString testFolder()
{
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path();
}

inline QString coverPath(int n)
{
    return QStringLiteral(PROGRAM_FOLDER "/skin/video_fengmian_logo_%1.png").arg(n);
}

// Named after the running test too: ctest runs the tests of one program side
// by side in one folder, and two tests may draw pictures of the same name.
inline QString picturePath(const QString& name)
{
    QString test;
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        test = QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') + QString::fromUtf8(info->name());
        test.replace(QLatin1Char('/'), QLatin1Char('_'));
        test += QLatin1Char('-');
    }
    return testFolder() + QStringLiteral("/") + test + name + QStringLiteral(".png");
}

// Draws a picture with convert's arguments; answers its path.
inline QString drawPicture(const QString& name, const QString& convertArgs)
{
    const QString path = picturePath(name);
    const std::string command = "convert " + convertArgs.toStdString() + " 'PNG24:" + path.toStdString() + "' 2>&1";
    const std::string output = Orvik::Test::commandOutput(command);
    EXPECT_TRUE(output.empty()) << command << ": " << output;
    return path;
}

// Leaves the pointer in the screen's corner, where no test window lies, so
// that no playing cell shows its decorations over a picture under test.
inline void parkPointer()
{
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
}

// What the display shows of the widget now.
inline QImage screenshot(QWidget* widget)
{
    return QGuiApplication::primaryScreen()->grabWindow(widget->winId()).toImage();
}

// ImageMagick's figure for the two pictures (AE: the count of differing
// pixels; PSNR: dB, 100 for equal ones); NaN when compare gave none.
inline double compareMetric(const QString& metric, const QString& expected, const QString& actual)
{
    const std::string output = Orvik::Test::commandOutput("compare -metric " + metric.toStdString() + " '" +
                                                          expected.toStdString() + "' '" + actual.toStdString() +
                                                          "' null: 2>&1");
    if (output.rfind("inf", 0) == 0) {
        return 100.0;
    }
    char* end = nullptr;
    const double value = std::strtod(output.c_str(), &end);
    return end == output.c_str() ? NAN : value;
}

// Saves what the widget shows as name.png and answers its differing pixels
// against the expected picture.
inline double differingPixels(QWidget* widget, const QString& expected, const QString& name)
{
    const QString actual = picturePath(name);
    screenshot(widget).save(actual);
    return compareMetric(QStringLiteral("AE"), expected, actual);
}

// Lets the UI thread paint until the widget shows the expected picture; the
// generous limit only fails a real fault.
inline bool eventuallyShows(QWidget* widget, const QString& expected, const QString& name)
{
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return differingPixels(widget, expected, name) == 0.0;
        },
        60000);
}
