// The cells' context menu through the manager on a virtual display: entries
// chosen by the keyboard in a menu opened by a real right click reach the
// page as its notifications and split changes.
#include <QTest>

#include "window/videowindowmanager/VideoWindowManager.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/MenuTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::Page;
using SWM::QSmartPlayMgr;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// One row of the table: the cell menu is opened in windowMode, choice is picked, and exactly one
// notification must reach the page.
struct MenuCase {
    const char* name;
    int windowMode;
    // A slash separates a submenu from the entry inside it, as in the split and stream rows.
    QString choice;
    // The page's notification, or "div n" for a split change.
    std::string heard;
    // Stays 4, the split set before the menu opens, unless the entry itself changes the split.
    int splitAfter;
};

TEST(VideoWindowManagerMenu, EntriesReachThePage)
{
    // The action texts are compared whole, so spacing, key order and the final newline all count.
    const MenuCase cases[] = {
        { "a recording cell stops recording", 2, "停止录像",
            "{\n   \"ActionName\" : \"Record\",\n   \"index\" : 1,\n   \"openRecordFlag\" : false\n}\n", 4 },
        { "SD asked for", 2, "码流/标清",
            "{\n   \"ActionName\" : \"SwitchStreamType\",\n   \"index\" : 1,\n   \"streamType\" : 2\n}\n", 4 },
        { "float on top", 2, "悬浮置顶",
            "{\n   \"ActionName\" : \"SwitchWinMode\",\n   \"openSuspendFlag\" : true\n}\n", 4 },
        { "leave full screen", 1, "退出全屏",
            "{\n   \"ActionName\" : \"SwitchWinMode\",\n   \"openSuspendFlag\" : false\n}\n", 4 },
        { "nine cells in full screen", 1, "分屏/9分屏", "div 9", 9 },
        { "one cell when floating", 0, "分屏/1分屏", "div 1", 1 },
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each row keeps one row's split, window mode and cell states out of the
        // next.
        Page p;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.parent));
        p.manager->SetWndNum(4);
        p.manager->SetWndWinMode(c.windowMode);
        // No stream runs here; the states are set by hand. Record state 2 is a running recording,
        // so the record entry offers a stop and the page hears openRecordFlag false.
        p.container->setStreamState(1, 1);
        p.container->setStreamType(1, 0);
        p.container->setRecordState(1, 2);
        ASSERT_EQ(p.container->selectWindow(1), 0);
        // Listening starts only after the setup, so the counts below hold just what the menu
        // caused.
        CListener listener;
        p.manager->SetListerner(&listener);
        const QSmartPlayMgr* cell = p.cellOfWindow(1);
        const MenuRun run = runMenu(
            p.container, [&] { rightClickAt(clearPoint(cell)); }, c.choice);
        ASSERT_TRUE(run.chosen);
        // A split row is told by its prefix: "div 9" leaves "9" after four characters, which must
        // equal the index of the single div call, with no action beside it.
        if (c.heard.rfind("div ", 0) == 0) {
            ASSERT_EQ(listener.count("div"), 1u);
            EXPECT_EQ(listener.calls("div")[0].index, std::stoi(c.heard.substr(4)));
            EXPECT_EQ(listener.count("action"), 0u);
        } else {
            const std::vector<CListener::Call> actions = listener.calls("action");
            // Must end the test on a mismatch, since the next line reads the first element.
            ASSERT_EQ(actions.size(), 1u);
            EXPECT_EQ(actions[0].text, c.heard);
            EXPECT_EQ(listener.count("div"), 0u);
        }
        EXPECT_EQ(p.container->splitCount(), c.splitAfter);
    }
}

// The page turns the menu off; cloud playback has none.
TEST(VideoWindowManagerMenu, NoMenu)
{
    const struct {
        const char* name;
        // Puts the page into the state that has no menu, before the right click. Play mode 2 is
        // cloud playback.
        std::function<void(Page&)> block;
    } cases[] = {
        { "turned off", [](Page& p) { p.manager->setRightMenuVisible(false); } },
        { "cloud playback", [](Page& p) { p.container->setPlayMode(2); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.parent));
        c.block(p);
        CListener listener;
        p.manager->SetListerner(&listener);
        const QSmartPlayMgr* cell = p.cellOfWindow(0);
        // The entry named here is never reached; only whether a menu appeared is checked.
        EXPECT_FALSE(runMenu(
            p.container, [&] { rightClickAt(clearPoint(cell)); }, "悬浮置顶")
                         .shown);
        EXPECT_EQ(listener.count("action"), 0u);
    }
}

} // namespace
