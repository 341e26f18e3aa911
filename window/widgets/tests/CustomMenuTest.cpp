// The cells' context menu on a virtual display, opened on the container by
// a right click or the menu key through the X server and left through its
// entries by the keyboard: the full menu's entries by the selected cell's
// state and what each sends, the short menu of the floating and full-screen
// modes with its split entries, entries built afresh at every opening, the
// look of the menu, and when no menu opens.
#include "window/widgets/CustomMenu.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/MenuTestSupport.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

// A container of four cells in a top-level window whose cell at position 3
// holds window index 1 and is selected, so that every signal tells the
// window index from the position.
class CustomMenuTest : public ::testing::Test {
protected:
    // A fatal failure inside freshContainer() ends only that function. The wrapper makes SetUp()
    // itself fail, and gtest then skips the test body instead of running it on a half-prepared
    // container.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(freshContainer()); }

    // Also called for each row of the tables, so that the state, mode and selection of one row do
    // not reach the next. It destroys the container before it, so cell pointers and spies from an
    // earlier call must not be used after it.
    void freshContainer()
    {
        m_container.reset(new QSmartWnd);
        m_container->setGeometry(120, 100, 600, 500);
        // Four cells have the positions 0 to 3, so the drop below has its target.
        ASSERT_EQ(m_container->setSplitCount(4, true), 0);
        m_container->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_container.get()));
        report(cellAt(*m_container, 3), SWM::ActiveCellDrop, cellDrop(1, 3));
        // After the drop, position 3 is selected and holds window index 1. A signal that carried
        // the position by mistake would say 3 where the tests expect 1, which a container in its
        // first order could not show.
        ASSERT_EQ(m_container->selected(), 3);
        ASSERT_EQ(m_container->windowIndexAt(3), 1);
    }
    // Looked up at each call, because freshContainer() replaces the cells along with the
    // container.
    QSmartPlayMgr* selectedCell() const { return cellAt(*m_container, 3); }
    QPoint selectedPoint() const { return clearPoint(selectedCell()); }
    // Opens the menu on the selected cell and chooses the entry named; an empty choice only reads
    // the entries. It needs position 3 to exist, so a test with fewer cells calls runMenu()
    // itself.
    MenuRun rightClick(const QString& choice)
    {
        return runMenu(
            m_container.get(), [&] { rightClickAt(selectedPoint()); }, choice);
    }

    std::unique_ptr<QSmartWnd> m_container;
};

// What the container raised, one line a signal: name and arguments.
class Raised {
public:
    // The spies hear only what is raised after this point. It is therefore made once the cell and
    // the modes are set up and before the menu opens, so that signals of the preparation do not
    // count.
    explicit Raised(QSmartWnd* container)
    {
        const struct {
            const char* name;
            QSignalSpy* spy;
        } spies[] = {
            { "close", new QSignalSpy(container, &QSmartWnd::sgnClose) },
            { "closeAll", new QSignalSpy(container, &QSmartWnd::sgnCloseAllVideo) },
            { "suspend", new QSignalSpy(container, &QSmartWnd::sgnSwitchSuspendMode) },
            { "deviceInfo", new QSignalSpy(container, &QSmartWnd::sgnGetDeviceInfo) },
            { "alarmRecord", new QSignalSpy(container, &QSmartWnd::sgnLookAlarmRecord) },
            { "snapshot", new QSignalSpy(container, &QSmartWnd::sgnSnapShot) },
            { "record", new QSignalSpy(container, &QSmartWnd::sgnOpenRecord) },
            { "talk", new QSignalSpy(container, &QSmartWnd::sgnOpenTalk) },
            { "ptz", new QSignalSpy(container, &QSmartWnd::sgnOpenPtz) },
            { "audio", new QSignalSpy(container, &QSmartWnd::sgnOpenAudio) },
            { "streamType", new QSignalSpy(container, &QSmartWnd::sgnChangeStreamType) },
            { "div", new QSignalSpy(container, &QSmartWnd::sgnSwitchDiv) },
        };
        // Hands each spy to an owner; the plain pointers in the list above serve only to pair them
        // with their names.
        for (const auto& spy : spies) {
            m_spies.emplace_back(spy.name, std::unique_ptr<QSignalSpy>(spy.spy));
        }
    }
    // Ordered by the list of spies, not by the time of the signals. Comparing the result with a
    // single line also proves that none of the other watched signals came along and that the
    // expected one came once.
    QStringList lines() const
    {
        QStringList all;
        for (const auto& spy : m_spies) {
            for (const QString& arguments : caught(*spy.second)) {
                // Index 1 and true from the record signal read "record(1,true)"; a signal without
                // arguments keeps the empty brackets, as in "closeAll()".
                all << QString::fromLatin1(spy.first) + QLatin1Char('(') + arguments + QLatin1Char(')');
            }
        }
        return all;
    }

private:
    // A QSignalSpy is a QObject and can be neither copied nor moved, hence the pointers. The names
    // are string literals and outlive the list.
    std::vector<std::pair<const char*, std::unique_ptr<QSignalSpy>>> m_spies;
};

// One opening of the full menu: how the cell stands, what the menu must then offer, what is
// chosen, and the one signal that must follow.
struct FullMenuCase {
    const char* name;
    // Applied to the selected cell of a fresh container before the menu opens; one that does
    // nothing leaves a cell that does not play.
    std::function<void(QSmartPlayMgr*)> state;
    // The whole menu in order. A leading ~ marks a greyed entry, a trailing * a checked one, and
    // braces hold the entries of a submenu.
    QStringList entries;
    // A slash leads into a submenu; empty chooses nothing.
    QString choice;
    QString raised; // empty: nothing
};

// The check mark is on the second entry, as for a cell whose stream type has not been set.
const QString kIdle = QStringLiteral("码流{高清,标清*}");

// Whole lists are compared, so an entry added, dropped or moved fails the rows and not just the
// one about that entry.
TEST_F(CustomMenuTest, FullMenuByTheSelectedCell)
{
    auto playing = [](QSmartPlayMgr* cell) { cell->setStreamState(SWM::StreamPlaying); };
    // The rows below change entries by their place counted from 0: 6 is recording, 7 talk, 8 the
    // stream submenu, 9 PTZ and 10 audio. An entry put in before these shifts the numbers that
    // with() is given.
    const QStringList playingEntries = { "悬浮置顶", "关闭", "关闭全部", "报警录像", "设备详情", "抓图", "开始录像",
        "打开对讲", kIdle, "开启云台", "打开音频" };
    // Works on a copy, so each row starts from the untouched list: with(6, text) replaces the
    // recording entry and keeps the other ten.
    auto with = [&](int entry, const QString& text) {
        QStringList entries = playingEntries;
        entries[entry] = text;
        return entries;
    };
    // Without a playing cell only the first and the third entry, float and close all, stay
    // enabled. The greyed ones keep the texts of a cell with nothing switched on.
    const QStringList idleEntries = { "悬浮置顶", "~关闭", "关闭全部", "~报警录像", "~设备详情", "~抓图", "~开始录像",
        "~打开对讲", "~" + kIdle, "~开启云台", "~打开音频" };
    // Each switch is tried both ways: the entry's text tells what choosing it does, and the signal
    // carries the wanted state, as record(1,true) while off and record(1,false) while on. For the
    // stream type, HD sends 3 and SD sends 2, whichever is in use. The last two rows draw the line
    // for playing: stream state 3 counts, 2 does not.
    const FullMenuCase cases[] = {
        { "a cell that does not play offers float and close all", [](QSmartPlayMgr*) {}, idleEntries, "关闭全部",
            "closeAll()" },
        { "its greyed entries cannot be chosen", [](QSmartPlayMgr*) {}, idleEntries, "抓图", "" },
        { "float on top", playing, playingEntries, "悬浮置顶", "suspend(true)" },
        { "close", playing, playingEntries, "关闭", "close(1)" },
        { "alarm recordings", playing, playingEntries, "报警录像", "alarmRecord(1)" },
        { "device details", playing, playingEntries, "设备详情", "deviceInfo(1)" },
        { "snapshot", playing, playingEntries, "抓图", "snapshot(1)" },
        { "start recording", playing, playingEntries, "开始录像", "record(1,true)" },
        { "a recording cell stops recording",
            [&](QSmartPlayMgr* cell) {
                playing(cell);
                cell->setRecordState(2);
            },
            with(6, "停止录像"), "停止录像", "record(1,false)" },
        { "start talk", playing, playingEntries, "打开对讲", "talk(1,true)" },
        { "a talking cell stops talk and greys its sound",
            [&](QSmartPlayMgr* cell) {
                playing(cell);
                cell->setTalkState(4);
            },
            [&] {
                // Two entries differ here, while with() replaces one: the talk entry at 7 changes
                // its text, and the audio entry at 10 is greyed as long as the cell talks. The
                // function is called on the spot, so the row holds its result.
                QStringList entries = with(7, "停止对讲");
                entries[10] = "~打开音频";
                return entries;
            }(),
            "停止对讲", "talk(1,false)" },
        { "SD in use: HD asks with the type in use", playing, playingEntries, "码流/高清", "streamType(1,3)" },
        { "HD in use carries the check mark; SD sends 2",
            [&](QSmartPlayMgr* cell) {
                // Type 0 moves the check mark to HD, the first entry of the submenu; in the rows
                // without this call it is on SD.
                playing(cell);
                cell->setStreamType(0);
            },
            with(8, "码流{高清*,标清}"), "码流/标清", "streamType(1,2)" },
        { "PTZ on", playing, playingEntries, "开启云台", "ptz(1,true)" },
        { "PTZ off",
            [&](QSmartPlayMgr* cell) {
                playing(cell);
                cell->setPtzState(true);
            },
            with(9, "关闭云台"), "关闭云台", "ptz(1,false)" },
        { "open audio", playing, playingEntries, "打开音频", "audio(1,true)" },
        { "sound off",
            [&](QSmartPlayMgr* cell) {
                playing(cell);
                cell->setAudioState(true);
            },
            with(10, "关闭声音"), "关闭声音", "audio(1,false)" },
        { "a cell without the abilities and without alarms",
            [&](QSmartPlayMgr* cell) {
                playing(cell);
                // The three abilities grey talk, PTZ and audio, and the alarm state greys the
                // alarm recordings; the cell still plays, so the rest stays enabled.
                cell->setAbilities(false, false, false);
                cell->setAlarmState(false);
            },
            { "悬浮置顶", "关闭", "关闭全部", "~报警录像", "设备详情", "抓图", "开始录像", "~打开对讲", kIdle,
                "~开启云台", "~打开音频" },
            "", "" },
        { "a cell shown as playing plays for the menu", [](QSmartPlayMgr* cell) { cell->setStreamState(3); },
            playingEntries, "", "" },
        { "a failed cell does not", [](QSmartPlayMgr* cell) { cell->setStreamState(2); }, idleEntries, "", "" },
    };
    for (const FullMenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshContainer());
        c.state(selectedCell());
        // After the state is applied, so that only what the menu raises is counted.
        Raised raised(m_container.get());
        const MenuRun run = rightClick(c.choice);
        ASSERT_TRUE(run.shown);
        EXPECT_EQ(run.entries, c.entries);
        // A greyed entry must refuse the choice itself, not just stay silent: the snapshot entry
        // of an idle cell gives neither a choice nor a signal.
        EXPECT_EQ(run.chosen, !c.raised.isEmpty());
        EXPECT_EQ(raised.lines(), c.raised.isEmpty() ? QStringList() : QStringList { c.raised });
    }
}

// One opening of the short menu, which goes by the container's mode and split count; the cell's
// stream state is left alone.
struct ShortMenuCase {
    const char* name;
    // 0 is floating and 1 full screen; the mode decides which of the two leaving entries comes
    // first in the menu.
    int mode;
    int split;
    QStringList entries;
    QString choice;
    QString raised;
    int splitAfter; // the container's split count afterwards
};

// Both modes offer the same two entries, one to leave the mode and one for the split, with only
// the text of the first differing.
TEST_F(CustomMenuTest, ShortMenuOfFloatingAndFullScreen)
{
    // Splits of 1, 4 and 9 check their own entry; the others tried here, 6, 16 and 25, check the
    // entry for 16. A chosen split is only asked for: choosing 9 with one cell raises div(9), and
    // the count stays 1.
    const ShortMenuCase cases[] = {
        { "full screen with split 6 checks 16", 1, 6, { "退出全屏", "分屏{1分屏,4分屏,9分屏,16分屏*}" }, "退出全屏",
            "suspend(false)", 6 },
        { "floating leaves floating", 0, 4, { "退出悬浮置顶", "分屏{1分屏,4分屏*,9分屏,16分屏}" }, "退出悬浮置顶",
            "suspend(false)", 4 },
        { "one cell", 1, 1, { "退出全屏", "分屏{1分屏*,4分屏,9分屏,16分屏}" }, "分屏/9分屏", "div(9)", 1 },
        { "nine cells", 0, 9, { "退出悬浮置顶", "分屏{1分屏,4分屏,9分屏*,16分屏}" }, "分屏/1分屏", "div(1)", 9 },
        { "sixteen", 1, 16, { "退出全屏", "分屏{1分屏,4分屏,9分屏,16分屏*}" }, "分屏/4分屏", "div(4)", 16 },
        { "twenty five", 1, 25, { "退出全屏", "分屏{1分屏,4分屏,9分屏,16分屏*}" }, "分屏/16分屏", "div(16)", 25 },
    };
    // The container only passes the split on; the manager changes it.
    for (const ShortMenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshContainer());
        ASSERT_EQ(m_container->setSplitCount(c.split, true), 0);
        // The selection made by freshContainer() is at position 3, which a split of 1 does not
        // have. Position 0 exists in each of the splits used here.
        report(cellAt(*m_container, 0), SWM::ActiveSelect);
        m_container->setWindowMode(c.mode, true);
        Raised raised(m_container.get());
        // Not through rightClick(), which aims at position 3.
        const MenuRun run = runMenu(
            m_container.get(),
            [&] {
                const QSmartPlayMgr* cell = cellAt(*m_container, 0);
                rightClickAt(clearPoint(cell));
            },
            c.choice);
        ASSERT_TRUE(run.shown);
        EXPECT_EQ(run.entries, c.entries);
        EXPECT_EQ(raised.lines(), QStringList { c.raised });
        EXPECT_EQ(m_container->splitCount(), c.splitAfter);
    }
}

// Entries are made at every opening from the state of that opening: no
// stale text, no entries twice, and the other form's entries gone.
TEST_F(CustomMenuTest, EntriesAreBuiltAtEveryOpening)
{
    // The same container is used to the end, unlike in the tables: a fresh one at each opening
    // would hide entries left over from the last.
    QSmartPlayMgr* cell = selectedCell();
    cell->setStreamState(SWM::StreamPlaying);
    cell->setRecordState(2);
    EXPECT_TRUE(rightClick("").entries.contains("停止录像"));
    // Recording is switched off and the stream type changed between two openings, so both the text
    // and the check mark have to follow.
    cell->setRecordState(0);
    cell->setStreamType(0);
    MenuRun run = rightClick("");
    EXPECT_TRUE(run.entries.contains("开始录像"));
    EXPECT_TRUE(run.entries.contains("码流{高清*,标清}")) << run.entries.join(',').toStdString();
    m_container->setWindowMode(1, false);
    EXPECT_EQ(rightClick("").entries, (QStringList { "退出全屏", "分屏{1分屏,4分屏*,9分屏,16分屏}" }));
    // Opened twice in the same state: entries added to the old ones instead of replacing them
    // would make this list four long.
    EXPECT_EQ(rightClick("").entries, (QStringList { "退出全屏", "分屏{1分屏,4分屏*,9分屏,16分屏}" }));
    m_container->setWindowMode(2, false);
    run = rightClick("");
    // Back to the full menu with its eleven entries. The check mark on HD shows that the cell kept
    // its stream type through the full-screen mode.
    EXPECT_EQ(run.entries.size(), 11);
    EXPECT_TRUE(run.entries.contains("码流{高清*,标清}")) << run.entries.join(',').toStdString();
    // A mode other than floating and full screen offers the full menu.
    m_container->setWindowMode(3, false);
    Raised raised(m_container.get());
    EXPECT_EQ(rightClick("悬浮置顶").entries.size(), 11);
    // The same entry raises suspend(true) in the test of the full menu; here, in mode 3, it
    // carries false.
    EXPECT_EQ(raised.lines(), QStringList { "suspend(false)" });
}

// The menu key, which presses on no cell, in a container where nothing was
// selected yet: nothing plays for the menu, while the window mode and the
// split count are the container's own.
struct UnselectedCase {
    const char* name;
    // 2 brings the full menu, 0 and 1 the short one.
    int windowMode;
    int split;
    QStringList entries; // the enabled ones
    QString choice;
    QString raised;
};

// Stands outside the fixture, which always selects a cell, and makes a container of its own for
// each row.
TEST(CustomMenu, WithoutASelection)
{
    const UnselectedCase cases[] = {
        { "in the page", 2, 1, { "悬浮置顶", "关闭全部" }, "关闭全部", "closeAll()" },
        { "full screen", 1, 4, { "退出全屏", "分屏{1分屏,4分屏*,9分屏,16分屏}" }, "退出全屏", "suspend(false)" },
        { "floating", 0, 9, { "退出悬浮置顶", "分屏{1分屏,4分屏,9分屏*,16分屏}" }, "分屏/16分屏", "div(16)" },
    };
    for (const UnselectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        QSmartWnd container;
        container.setGeometry(120, 100, 600, 500);
        ASSERT_EQ(container.setSplitCount(c.split, true), 0);
        container.setWindowMode(c.windowMode, false);
        container.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
        // The pointer is moved but not pressed, since a press would select the cell under it.
        movePointer(clearPoint(&container));
        // A key goes to the focused widget of the active window, so the container has to be both
        // before the key is sent.
        container.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&container));
        container.setFocus();
        Raised raised(&container);
        const MenuRun run = runMenu(
            &container, [] { xdotool(QStringLiteral("key Menu")); }, c.choice);
        ASSERT_TRUE(run.shown);
        // Checked after the menu has been used: neither the preparation nor the menu key may have
        // selected a cell.
        EXPECT_EQ(container.selected(), -1);
        // Keeps the entries that do not begin with ~. In the page this leaves float and close all
        // out of the full menu; in the short menu nothing is greyed, so the whole list remains.
        EXPECT_EQ(run.entries.filter(QRegularExpression("^[^~]")), c.entries);
        EXPECT_EQ(raised.lines(), QStringList { c.raised });
    }
}

// The menu key opens the same menu where the pointer is.
TEST_F(CustomMenuTest, MenuKey)
{
    // A playing and recording cell, so that the entry to stop recording is offered only if the
    // menu opened by the key looks at the selected cell.
    selectedCell()->setStreamState(SWM::StreamPlaying);
    selectedCell()->setRecordState(2);
    movePointer(selectedPoint());
    m_container->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_container.get()));
    m_container->setFocus();
    Raised raised(m_container.get());
    const MenuRun run = runMenu(
        m_container.get(), [] { xdotool(QStringLiteral("key Menu")); }, "停止录像");
    ASSERT_TRUE(run.shown);
    // Window index 1 belongs to the selected cell, although no click went to it.
    EXPECT_EQ(raised.lines(), QStringList { "record(1,false)" });
}

struct BlockedCase {
    const char* name;
    // Applied to a container whose selected cell plays and which would open its menu without it.
    std::function<void(QSmartWnd&)> block;
};

// The container holds the menu back in the playback modes and when the
// page turned it off.
TEST_F(CustomMenuTest, NoMenu)
{
    // The last row joins the switch with full screen, where the short menu would otherwise open:
    // the switch holds back both forms.
    const BlockedCase cases[] = {
        { "cloud playback", [](QSmartWnd& c) { c.setPlayMode(2); } },
        { "device playback", [](QSmartWnd& c) { c.setPlayMode(1); } },
        { "local file", [](QSmartWnd& c) { c.setPlayMode(3); } },
        { "turned off by the page", [](QSmartWnd& c) { c.rightMenuVisible = false; } },
        { "turned off in full screen",
            [](QSmartWnd& c) {
                c.rightMenuVisible = false;
                c.setWindowMode(1, false);
            } },
    };
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshContainer());
        selectedCell()->setStreamState(SWM::StreamPlaying);
        c.block(*m_container);
        Raised raised(m_container.get());
        // Should the full menu open after all, close all is enabled in it and would be chosen, so
        // the mistake shows twice, here and in the signals.
        EXPECT_FALSE(rightClick("关闭全部").shown);
        EXPECT_EQ(raised.lines(), QStringList());
    }
    // Live again: the menu is back.
    m_container->setPlayMode(0);
    // The container is still that of the last row, with the menu turned off and in full screen, so
    // both are undone here. That the menu opens on this same object shows that the block can be
    // lifted.
    m_container->rightMenuVisible = true;
    m_container->setWindowMode(2, false);
    EXPECT_TRUE(rightClick("").shown);
}

// The dark menu: white entries on #29292d, greyed ones grey, the entry
// under the keyboard on #3A3A3E inside its 8-pixel margin.
TEST_F(CustomMenuTest, Look)
{
    const QRgb menuColour = qRgb(0x29, 0x29, 0x2D);
    const QRgb activeColour = qRgb(0x3A, 0x3A, 0x3E);
    // Looks for one matching pixel in the whole row, since where the letters fall depends on the
    // font. right() and bottom() of a QRect are still inside it, hence the <=.
    auto any = [](const QImage& shot, const QRect& row, const std::function<bool(QRgb)>& test) {
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left(); x <= row.right(); ++x) {
                if (test(shot.pixel(x, y))) {
                    return true;
                }
            }
        }
        return false;
    };
    // The edges of letters are blended with the background, so nearly white is enough; the grey of
    // a disabled entry, around 128, stays far below 230.
    auto white = [](QRgb p) { return qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230; };
    auto grey = [](QRgb p) { return near(p, qRgb(128, 128, 128), 24); };
    // The last argument runs while the menu is open, which the pixel checks need.
    const MenuRun run = runMenu(
        m_container.get(), [&] { rightClickAt(selectedPoint()); }, "",
        [&](QMenu* menu) {
            const QList<QAction*> entries = menu->actions();
            ASSERT_GE(entries.size(), 2);
            const QRect floatRow = menu->actionGeometry(entries[0]);
            // The cell does not play, so close, the second entry, is greyed while float above it
            // is enabled: one row of each kind to compare.
            const QRect closeRow = menu->actionGeometry(entries[1]);
            // Kept outside the function below, so that the checks after the wait look at the very
            // picture that ended it.
            QImage shot;
            // The menu may be open before it is painted, so the picture is taken again until the
            // background and the white text are both there. Two pixels from the left lies in the
            // margin, clear of any text.
            auto seen = [&] {
                shot = screenArea(menu->geometry(), QStringLiteral("CustomMenuTest-look"));
                return near(shot.pixel(closeRow.left() + 2, closeRow.center().y()), menuColour, 2)
                    && any(shot, floatRow, white);
            };
            EXPECT_TRUE(processUntil(seen));
            EXPECT_TRUE(any(shot, closeRow, grey));
            // Grey alone would not do, as blended edges of white letters can be grey too; a greyed
            // entry must have no white at all.
            EXPECT_FALSE(any(shot, closeRow, white));
            // No entry is active yet, so the first press of Down goes to the first one.
            xdotool(QStringLiteral("key Down"));
            EXPECT_TRUE(processUntil([&] {
                shot = screenArea(menu->geometry(), QStringLiteral("CustomMenuTest-active"));
                // The entry can be active before the repaint reaches the screen, so both are
                // waited for. Twelve pixels in is past the 8-pixel margin, where the highlight is
                // drawn; the check after the wait takes 2, inside the margin.
                return menu->activeAction() == entries[0]
                    && near(shot.pixel(floatRow.left() + 12, floatRow.center().y()), activeColour, 2);
            }));
            // The entry's margin keeps the menu colour.
            EXPECT_TRUE(near(shot.pixel(floatRow.left() + 2, floatRow.center().y()), menuColour, 2));
        });
    // The checks of the look are made inside the open menu; without this line, a menu that did not
    // open could pass with none of them made.
    EXPECT_TRUE(run.shown);
}

} // namespace
