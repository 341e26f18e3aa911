/*
 * Drives the message window without a main window and checks where it rests, how it slides, stays
 * and fades, and what page commands do to it. A derived class opens up the timers and counters,
 * and the animation tests call the timer slots by hand instead of waiting for them. Each test
 * builds its own window and begins with DoShow, which starts a new slide at full opacity.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "client/ClientHost.h"
#include "client/MessageDialog.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QBrowserEnvironment);

class QTestMessageDialog : public QMessageDialog {
public:
    using QMessageDialog::QMessageDialog;
    using QMessageDialog::m_closeTimer;
    using QMessageDialog::m_curY;
    using QMessageDialog::m_moveTimer;
    using QMessageDialog::m_opacity;
    using QMessageDialog::m_stayTimer;
    using QMessageDialog::m_targetY;

    // Calls the slot by name, which works whatever its access level. Within one thread the call is
    // direct, so its effects are there on return. A misspelt name gives only a Qt warning and does
    // nothing.
    void Tick(const char* slot) { QMetaObject::invokeMethod(this, slot); }
};

QRect desktop()
{
    return QGuiApplication::primaryScreen()->virtualGeometry();
}

TEST(MessageDialog, ShowsAtItsRestPosition)
{
    QTestMessageDialog window(nullptr, QClientHost::Instance());
    EXPECT_FALSE(window.isVisible());
    window.DoShow();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));
    // The window is 350 by 205, so these offsets leave 1 pixel free at its right and 40 below it.
    EXPECT_EQ(window.pos(), QPoint(desktop().width() - 351, desktop().height() - 245));
    EXPECT_EQ(window.size(), QSize(350, 205));
    EXPECT_DOUBLE_EQ(window.windowOpacity(), 1.0);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
}

// The move ticks raise the window one pixel each until it is just above its
// rest position; then it stays, then it fades in ten steps and hides on the
// eleventh, ready for the next slide.
TEST(MessageDialog, SlidesInAndFades)
{
    QTestMessageDialog window(nullptr, QClientHost::Instance());
    window.DoShow();
    const int rest = window.m_targetY;
    ASSERT_EQ(window.m_curY, desktop().height());
    // The timer has to stay active for the loop below, but with a period of 1000 seconds it does
    // not fire by itself.
    window.m_moveTimer->start(1000000);
    int ticks = 0;
    // The limit ends the loop if the slot never stops its timer.
    while (window.m_moveTimer->isActive() && ticks < 10000) {
        window.Tick("OnMoveTimeout");
        ++ticks;
    }
    // On a desktop 1080 high with a rest of 835, 246 ticks take the window from 1080 to 834.
    EXPECT_EQ(ticks, desktop().height() - rest + 1);
    EXPECT_EQ(window.y(), rest - 1);
    EXPECT_TRUE(window.m_stayTimer->isActive());
    EXPECT_EQ(window.m_stayTimer->interval(), QMessageDialog::kStayMs);

    window.Tick("OnStayTimeout");
    EXPECT_FALSE(window.m_stayTimer->isActive());
    EXPECT_TRUE(window.m_closeTimer->isActive());
    EXPECT_EQ(window.m_closeTimer->interval(), QMessageDialog::kFadeStepMs);
    for (int step = 1; step <= 10; ++step) {
        window.Tick("OnCloseTimeout");
        EXPECT_TRUE(window.isVisible()) << step;
    }
    // Ten steps of a tenth taken from 1.0 leave a rounding remainder of about 1e-16 in doubles,
    // not zero.
    EXPECT_GT(window.m_opacity, 0.0);
    EXPECT_LT(window.m_opacity, 1e-9);
    window.Tick("OnCloseTimeout");
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.m_closeTimer->isActive());
    EXPECT_DOUBLE_EQ(window.m_opacity, 1.0);
    EXPECT_EQ(window.m_curY, desktop().height());
}

TEST(MessageDialog, ShowStopsAFade)
{
    QTestMessageDialog window(nullptr, QClientHost::Instance());
    window.DoShow();
    // Starting the fade directly skips the slide and the stay; five ticks bring the opacity to
    // about 0.5.
    window.m_closeTimer->start(1000000);
    for (int step = 0; step < 5; ++step) {
        window.Tick("OnCloseTimeout");
    }
    EXPECT_LT(window.windowOpacity(), 0.6);
    window.DoShow();
    EXPECT_FALSE(window.m_closeTimer->isActive());
    EXPECT_DOUBLE_EQ(window.m_opacity, 1.0);
    EXPECT_DOUBLE_EQ(window.windowOpacity(), 1.0);
    EXPECT_TRUE(window.isVisible());
}

// Without a main window the page's switch commands do nothing; the common
// "CloseFrame" hides the message window itself.
TEST(MessageDialog, CommandsWithoutMainWindow)
{
    QTestMessageDialog window(nullptr, QClientHost::Instance());
    window.DoShow();
    QString result;
    for (const char* command : {"EnterMessageList", "EnterPushMessagePage", "EnterPushFriendListPage",
                                "updateFriendListRecordInfo", "SetFrameSizeNormal"}) {
        // The result string is shared by the calls, so text left by one command also shows up in
        // the checks after it.
        window.OnQuery(command, QString(), result);
        EXPECT_TRUE(window.isVisible()) << command;
        EXPECT_TRUE(result.isEmpty()) << command;
    }
    window.OnQuery("CloseFrame", QString(), result);
    EXPECT_FALSE(window.isVisible());
}

} // namespace
