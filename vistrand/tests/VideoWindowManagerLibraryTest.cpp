// The window manager as the plug-in reaches it: through the shared library
// only, in a plain parent widget on a virtual display of its own.
#include <QApplication>
#include <QWidget>

#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

const QSize kPluginFrame(851, 630);

// The library's widgets are its own: found by class name alone.
QList<QWidget*> widgetsOfClass(QWidget& root, const char* className)
{
    QList<QWidget*> found;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (qstrcmp(widget->metaObject()->className(), className) == 0) {
            found.append(widget);
        }
    }
    return found;
}

TEST(VideoWindowManagerLibrary, OneCellWithItsCoverInThePluginFrame)
{
    QWidget parent;
    parent.resize(kPluginFrame);
    VideoWindowManager manager(&parent);
    manager.setWindowFrame(0, 0, kPluginFrame.width(), kPluginFrame.height());
    parent.show();
    const QList<QWidget*> containers = widgetsOfClass(parent, "SWM::QSmartWnd");
    ASSERT_EQ(containers.size(), 1);
    EXPECT_EQ(containers[0]->parentWidget(), &parent);
    EXPECT_EQ(containers[0]->geometry(), QRect(QPoint(0, 0), kPluginFrame));
    EXPECT_EQ(widgetsOfClass(parent, "SWM::QSmartPlayMgr").size(), 1);
    EXPECT_EQ(manager.GetSelectWndIndex(), 0);
    const QString expected = drawPicture(
        QStringLiteral("expected-manager"),
        containerDrawing(kPluginFrame, QStringLiteral("#353B48"),
                         {{QRect(QPoint(0, 0), kPluginFrame).adjusted(1, 1, -1, -1), coverPath(1)}}));
    EXPECT_TRUE(eventuallyShows(&parent, expected, QStringLiteral("manager")));
}

// Made and destroyed as pages come and go: nothing stays behind, the
// sanitizers see every cycle.
TEST(VideoWindowManagerLibrary, FiftyCreateDestroyCycles)
{
    const int windowsBefore = QApplication::topLevelWidgets().size();
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        auto parent = std::make_unique<QWidget>();
        parent->resize(kPluginFrame);
        auto* manager = new VideoWindowManager(parent.get());
        manager->setWindowFrame(0, 0, kPluginFrame.width(), kPluginFrame.height());
        parent->show();
        manager->SetWndNum(cycle % 2 == 0 ? 4 : 9);
        manager->SetWndScale(cycle % 9);
        QCoreApplication::processEvents();
        ASSERT_EQ(widgetsOfClass(*parent, "SWM::QSmartPlayMgr").size(), cycle % 2 == 0 ? 4 : 9);
        delete manager;
        EXPECT_TRUE(widgetsOfClass(*parent, "SWM::QSmartWnd").isEmpty());
        parent.reset();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
}

} // namespace
