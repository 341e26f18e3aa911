// What the decoration tests share: one application with the client's font
// substitutions, a program folder of their own whose skin/ holds a picture
// for every file the decorations name (each of its own size and colour, so
// that a shown picture tells its file), the pointer driven by xdotool, and
// waits on the events that reach a widget.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "window/widgets/SkinImagePaths.h"

// Every file name of the skin the decorations use.
inline QStringList skinFileNames()
{
    using Set = QString (SkinImagePaths::*)(ImageState) const;
    const Set sets[] = {&SkinImagePaths::snapshot,  &SkinImagePaths::record, &SkinImagePaths::recording,
                        &SkinImagePaths::talk,      &SkinImagePaths::talking, &SkinImagePaths::ptz,
                        &SkinImagePaths::ptzActive, &SkinImagePaths::sd,      &SkinImagePaths::hd,
                        &SkinImagePaths::soundOn,   &SkinImagePaths::soundOff, &SkinImagePaths::close,
                        &SkinImagePaths::refresh,   &SkinImagePaths::replay};
    const SkinImagePaths* paths = SkinImagePaths::instance();
    QStringList names;
    for (Set set : sets) {
        for (int state = ImageNormal; state <= ImageDisabled; ++state) {
            const QString name = QFileInfo((paths->*set)(static_cast<ImageState>(state))).fileName();
            if (!names.contains(name)) {
                names << name;
            }
        }
    }
    for (const QString& path : {paths->shareMark(), paths->shareOutMark(), paths->alarmMark(), paths->ptzMark(),
                                paths->talkMark(), paths->recordMark()}) {
        const QString name = QFileInfo(path).fileName();
        if (!names.contains(name)) {
            names << name;
        }
    }
    names << QStringLiteral("video_loading_1.png");
    return names;
}

// Draws the skin into folder/skin: picture i is (16 + i % 7) by (16 + i % 5)
// in a colour of its own; shade shifts every colour, so that two folders
// drawn with different shades share no picture.
inline void drawSkin(const QString& folder, int shade)
{
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("skin")));
    const QStringList names = skinFileNames();
    for (int i = 0; i < names.size(); ++i) {
        QImage picture(16 + i % 7, 16 + i % 5, QImage::Format_ARGB32);
        picture.fill(QColor::fromHsv((i * 360 / names.size() + shade) % 360, 255, 120 + 2 * i));
        ASSERT_TRUE(picture.save(folder + QStringLiteral("/skin/") + names[i])) << names[i].toStdString();
    }
}

class QDecorationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_application.reset(new QApplication(m_argc, m_argv));
        // The families the decorations ask for and the application font, as
        // the client sets them.
        QFont::insertSubstitution(QStringLiteral("wenquanyi"), QStringLiteral("WenQuanYi Micro Hei"));
        QFont::insertSubstitution(QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"));
        QApplication::setFont(QFont(QStringLiteral("wenquanyi"), 10));
        m_folder.reset(new Orvik::Test::CTempDir("decorations"));
        drawSkin(programFolder(), 0);
        QDir::setCurrent(programFolder());
    }
    void TearDown() override
    {
        m_application.reset();
        m_folder.reset();
    }
    static QString programFolder() { return QString::fromStdString(m_folder->root()); }

private:
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
    static inline std::unique_ptr<Orvik::Test::CTempDir> m_folder;
};

inline QImage argb(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The file of the current directory's skin that the picture is, "" for an
// empty picture, "?" for one of no file.
inline QString fileOf(const QImage& shown)
{
    if (shown.isNull()) {
        return QString();
    }
    const QDir skin(QDir::currentPath() + QStringLiteral("/skin"));
    for (const QString& name : skinFileNames()) {
        if (argb(QImage(skin.filePath(name))) == argb(shown)) {
            return name;
        }
    }
    return QStringLiteral("?");
}

// The file a button shows: its icon at its icon size, which must also be the
// button's fixed size.
inline QString shownFile(const QPushButton& button)
{
    const QSize size = button.iconSize();
    if (button.icon().isNull()) {
        return QString();
    }
    EXPECT_EQ(button.minimumSize(), size);
    EXPECT_EQ(button.maximumSize(), size);
    return fileOf(button.icon().pixmap(size).toImage());
}

inline QString shownFile(const QLabel& label)
{
    return fileOf(label.pixmap(Qt::ReturnByValue).toImage());
}

// The pointer, moved and pressed through the X test extension as a user
// would.
inline void xdotool(const QString& arguments)
{
    const std::string command = "xdotool " + arguments.toStdString() + " 2>&1";
    const std::string output = Orvik::Test::commandOutput(command);
    EXPECT_TRUE(output.empty()) << command << ": " << output;
}

inline void movePointer(QPoint global)
{
    xdotool(QStringLiteral("mousemove %1 %2").arg(global.x()).arg(global.y()));
}

// Counts the events of each type that reach one object, seen before its
// own handlers.
class QEventCounter : public QObject {
public:
    explicit QEventCounter(QObject* watched) : m_watched(watched) { qApp->installEventFilter(this); }
    ~QEventCounter() override { qApp->removeEventFilter(this); }
    // A press soon after another comes as a double click, which a widget
    // handles as a press: both count as presses.
    int count(QEvent::Type type) const
    {
        const int n = countOf(type);
        return type == QEvent::MouseButtonPress ? n + countOf(QEvent::MouseButtonDblClick) : n;
    }
    // Runs the UI thread until one more event of the type has reached the
    // object and been handled.
    bool waitFor(QEvent::Type type, int before)
    {
        return Orvik::Test::eventually(
            [&] {
                QCoreApplication::processEvents();
                return count(type) > before;
            },
            60000);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == m_watched) {
            ++m_counts[event->type()];
        }
        return false;
    }

private:
    int countOf(QEvent::Type type) const
    {
        const auto it = m_counts.find(type);
        return it == m_counts.end() ? 0 : it->second;
    }

    QObject* m_watched;
    std::map<int, int> m_counts;
};

// Runs the UI thread until a precise timer of ms started now has fired and
// what it queued has run: every timer due earlier, and every call it
// queued, has run by then, however late.
inline bool runPast(int ms)
{
    bool done = false;
    QTimer::singleShot(ms, Qt::PreciseTimer, qApp,
                       [&] { QMetaObject::invokeMethod(qApp, [&] { done = true; }, Qt::QueuedConnection); });
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return done;
        },
        ms + 60000);
}

// Where a picture taken for a look goes: name.png beside the test program.
inline QString besideTheProgram(const QString& name)
{
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path() + QStringLiteral("/") + name +
           QStringLiteral(".png");
}

// What the display shows of a rectangle in global coordinates, also saved
// for a look.
inline QImage screenArea(const QRect& area, const QString& name)
{
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    shot.save(besideTheProgram(name));
    return shot;
}

// Every channel within tolerance.
inline bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

inline bool processUntil(const std::function<bool()>& condition)
{
    return Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        60000);
}
