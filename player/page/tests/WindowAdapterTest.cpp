// The flat window-adapter operations over page managers they made.
#include "player/page/WindowAdapter.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/page/PageManager.h"
#include "player/page/tests/RecordingWindowAdapter.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Mobile {
namespace Video {
namespace Test {
namespace {

namespace WA = WindowAdapter;
using Calls = std::vector<std::string>;
using Player::Test::CLogCapture;

// A manager with four cells per page, so windows 0 to 3 lie on page 0 and 4 to 7 on page 1. The
// adapter is declared before the manager because members are built in that order: it exists when
// the manager receives its address, and it outlives the destroy call in the destructor body.
struct Made {
    Made() : manager(WA::createPageManager(&adapter)) { EXPECT_TRUE(WA::setSplit(manager, 4)); }
    ~Made() { WA::destroyPageManager(manager); }
    CRecordingWindowAdapter adapter;
    PageManager* manager;
};

TEST(WindowAdapter, OnlyManagersItMadeAreDestroyed)
{
    CRecordingWindowAdapter adapter;
    // This manager lives on the stack and did not come from createPageManager, so destroying it
    // must do nothing; the split that follows shows it still works.
    PageManager own(&adapter);
    WA::destroyPageManager(&own);
    WA::destroyPageManager(nullptr);
    ASSERT_TRUE(WA::setSplit(&own, 4));
    EXPECT_EQ(WA::getCellsPerPage(&own), 4);
    PageManager* made = WA::createPageManager(&adapter);
    WA::destroyPageManager(made);
    // A second destroy finds it no longer live.
    WA::destroyPageManager(made);
}

TEST(WindowAdapter, StateQueriesNormalAndMaximised)
{
    Made m;
    // Acquiring window 6 brings the second page into being, since one page of four ends at window
    // 3. Without it there would be no window 5 to select.
    WA::acquireCell(m.manager, 6);
    ASSERT_TRUE(WA::selectCell(m.manager, 5));
    EXPECT_EQ(WA::getPageCount(m.manager), 2);
    EXPECT_EQ(WA::getCurrentPage(m.manager), 1);
    EXPECT_EQ(WA::getFocusWinIndex(m.manager), 5);
    EXPECT_EQ(WA::getFocusPosition(m.manager), 5);
    EXPECT_EQ(WA::getFocusPage(m.manager), 1);
    EXPECT_TRUE(WA::hasFocusCell(m.manager));
    EXPECT_EQ(WA::getMaxCellWinIndex(m.manager), -1);
    // Page 1 is the last of two, so there is only a way back.
    EXPECT_FALSE(WA::hasNextPage(m.manager));
    EXPECT_TRUE(WA::hasPreviousPage(m.manager));

    ASSERT_TRUE(WA::maximiseCell(m.manager, 5));
    EXPECT_TRUE(WA::isMaximised(m.manager));
    // While a cell is maximised, each cell counts as a page of its own: two pages of four give 8,
    // and the current page is the window index, 5, with neighbours on both sides.
    EXPECT_EQ(WA::getPageCount(m.manager), 8);
    EXPECT_EQ(WA::getCurrentPage(m.manager), 5);
    EXPECT_EQ(WA::getMaxCellWinIndex(m.manager), 5);
    EXPECT_TRUE(WA::hasNextPage(m.manager));
    EXPECT_TRUE(WA::hasPreviousPage(m.manager));
    ASSERT_TRUE(WA::resumeCell(m.manager, 5));
    EXPECT_FALSE(WA::isMaximised(m.manager));
    ASSERT_TRUE(WA::toggleMaxCell(m.manager, 5));
    EXPECT_TRUE(WA::isMaximised(m.manager));

    // A focus beyond the one page left moves to the first cell.
    ASSERT_TRUE(WA::resetPages(m.manager));
    EXPECT_FALSE(WA::isMaximised(m.manager));
    EXPECT_EQ(WA::getFocusWinIndex(m.manager), 0);
    EXPECT_TRUE(WA::reselectFocus(m.manager));

    // Before the first split there is no cell to focus.
    CRecordingWindowAdapter adapter;
    PageManager* bare = WA::createPageManager(&adapter);
    EXPECT_FALSE(WA::hasFocusCell(bare));
    EXPECT_EQ(WA::getFocusPosition(bare), -1);
    EXPECT_EQ(WA::getFocusPage(bare), -1);
    EXPECT_FALSE(WA::reselectFocus(bare));
    EXPECT_FALSE(WA::maximiseCell(bare, 0));
    // With no split made, changePage still answers true while nextPage answers false, so a true
    // from changePage does not prove that the page exists.
    EXPECT_TRUE(WA::changePage(bare, 3));
    EXPECT_FALSE(WA::nextPage(bare));
    WA::destroyPageManager(bare);
}

TEST(WindowAdapter, Modes)
{
    Made m;
    EXPECT_FALSE(WA::isFreezeMode(m.manager));
    EXPECT_TRUE(WA::setFreezeMode(m.manager, true));
    EXPECT_TRUE(WA::isFreezeMode(m.manager));
    EXPECT_EQ(WA::getMode(m.manager, pageModeFreeze), 1);
    EXPECT_TRUE(WA::setMoveEnabled(m.manager, false));
    // The mode holds the opposite of the argument: moving disabled reads as 1, enabled as 0.
    EXPECT_EQ(WA::getMode(m.manager, pageModeMoveLock), 1);
    EXPECT_TRUE(WA::setMoveEnabled(m.manager, true));
    EXPECT_EQ(WA::getMode(m.manager, pageModeMoveLock), 0);
    // A mode that was never set reads as -1, and an arbitrary number such as 9 can then be stored
    // and read back.
    EXPECT_EQ(WA::getMode(m.manager, 9), -1);
    EXPECT_TRUE(WA::setMode(m.manager, 9, 5));
    EXPECT_EQ(WA::getMode(m.manager, 9), 5);
    // Freeze mode is still on from the start of this test, and both the new split and the
    // maximising are expected to be refused.
    EXPECT_FALSE(WA::setSplit(m.manager, 9));
    EXPECT_FALSE(WA::maximiseCell(m.manager, 0));
}

TEST(WindowAdapter, CellStates)
{
    Made m;
    EXPECT_TRUE(WA::setStateA(m.manager, 2, true));
    EXPECT_TRUE(WA::getStateAAt(m.manager, 2));
    EXPECT_TRUE(WA::setStateB(m.manager, 2, true));
    // Setting state B has cleared state A on the same cell, so the two do not hold together here.
    EXPECT_FALSE(WA::getStateAAt(m.manager, 2));
    EXPECT_TRUE(WA::getStateBAt(m.manager, 2));
    EXPECT_TRUE(WA::setStateB(m.manager, 2, false));
    EXPECT_FALSE(WA::getStateBAt(m.manager, 2));

    EXPECT_TRUE(WA::isCellFreeAt(m.manager, 1));
    EXPECT_TRUE(WA::setCellUsed(m.manager, 1, true));
    EXPECT_TRUE(WA::isCellUsed(m.manager, 1));
    EXPECT_FALSE(WA::isCellFreeAt(m.manager, 1));
    // Not used leaves free as it was.
    EXPECT_TRUE(WA::setCellUsed(m.manager, 3, false));
    EXPECT_TRUE(WA::isCellFreeAt(m.manager, 3));
    EXPECT_TRUE(WA::setCellUsed(m.manager, 1, false));
    // Marking a cell used takes away its free state, but marking it unused does not give that
    // back: the two are separate states, and a cell can be neither.
    EXPECT_FALSE(WA::isCellFreeAt(m.manager, 1));
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 3), 3);
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 30), -1);
}

TEST(WindowAdapter, TextsAndProperties)
{
    Made m;
    EXPECT_TRUE(WA::setToolbarText(m.manager, "gate", 1));
    EXPECT_STREQ(WA::getToolbarText(m.manager, 1), "gate");
    // The text is both stored for getToolbarText and passed on to the adapter, exactly once.
    EXPECT_EQ(m.adapter.of("doSetToolbarText"), (Calls{"doSetToolbarText(1,gate)"}));
    EXPECT_TRUE(WA::setCellText(m.manager, 1, 3, "three"));
    EXPECT_STREQ(WA::getCellText(m.manager, 1, 3), "three");
    // A null text removes the entry, which then reads the same as number 4, never set: null in
    // both cases.
    EXPECT_TRUE(WA::setCellText(m.manager, 1, 3, nullptr));
    EXPECT_EQ(WA::getCellText(m.manager, 1, 3), nullptr);
    EXPECT_EQ(WA::getCellText(m.manager, 1, 4), nullptr);
    EXPECT_TRUE(WA::setCellProperty(m.manager, 1, "site", "yard"));
    EXPECT_STREQ(WA::getCellProperty(m.manager, 1, "site"), "yard");
    EXPECT_EQ(WA::getCellProperty(m.manager, 1, "other"), nullptr);
    EXPECT_TRUE(WA::setCellProperty(m.manager, 1, "site", nullptr));
    EXPECT_EQ(WA::getCellProperty(m.manager, 1, "site"), nullptr);
}

// A window index no page holds: false or null, and nothing changes.
TEST(WindowAdapter, OperationsOnACellNoPageHolds)
{
    Made m;
    const int none = 17;
    // Drops the calls noted while the manager was set up, so the empty check further down covers
    // only the refused operations.
    m.adapter.take();
    EXPECT_FALSE(WA::setCellUsed(m.manager, none, true));
    EXPECT_FALSE(WA::isCellUsed(m.manager, none));
    EXPECT_FALSE(WA::setStateA(m.manager, none, true));
    EXPECT_FALSE(WA::setStateB(m.manager, none, true));
    EXPECT_EQ(WA::getToolbarText(m.manager, none), nullptr);
    EXPECT_FALSE(WA::setToolbarText(m.manager, "x", none));
    EXPECT_EQ(WA::getCellText(m.manager, none, 1), nullptr);
    EXPECT_FALSE(WA::setCellText(m.manager, none, 1, "x"));
    EXPECT_EQ(WA::getCellProperty(m.manager, none, "a"), nullptr);
    EXPECT_FALSE(WA::setCellProperty(m.manager, none, "a", "b"));
    EXPECT_FALSE(WA::releaseCell(m.manager, none));
    EXPECT_TRUE(m.adapter.take().empty());
    EXPECT_EQ(WA::getPageCount(m.manager), 1);
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 0), 0);
    // The empty cell that answered stays empty.
    EXPECT_EQ(WA::acquireCell(m.manager, -3)->position, -1);
    // A null manager gives a null cell, whereas the negative index above gave a real cell with
    // position -1, so a caller has to check for both.
    EXPECT_EQ(WA::acquireCell(nullptr, 2), nullptr);
    EXPECT_EQ(WA::getPageCount(nullptr), -1);
    EXPECT_FALSE(WA::selectCell(nullptr, 0));
}

TEST(WindowAdapter, SwappingCells)
{
    CLogCapture log;
    Made m;
    EXPECT_FALSE(WA::doSwapCell(m.manager, 1, 2));
    // The first argument is the target and the second the source. The swap is refused because
    // window 2 has not been acquired yet; once it has, the same call succeeds.
    EXPECT_EQ(log.count("source[2], target[1], is empty"), 1);
    WA::acquireCell(m.manager, 2);
    EXPECT_TRUE(WA::doSwapCell(m.manager, 1, 2));
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 1), 2);
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 2), 1);
    // Free is asked by position, and position 1 now shows the acquired window 2.
    EXPECT_FALSE(WA::isCellFreeAt(m.manager, 1));
    // Each stays under its own window index.
    EXPECT_EQ(m.manager->cellByWindow(2).position, 1);
    // No cell at position 9.
    EXPECT_FALSE(WA::doSwapCell(m.manager, 9, 1));
    // The refused swap left the earlier exchange as it was.
    EXPECT_EQ(WA::getWinIndexAt(m.manager, 1), 2);
}

TEST(WindowAdapter, PagingAndLongClicks)
{
    Made m;
    // Creates the second page, so that nextPage has somewhere to go.
    WA::acquireCell(m.manager, 5);
    EXPECT_TRUE(WA::nextPage(m.manager));
    EXPECT_EQ(WA::getCurrentPage(m.manager), 1);
    EXPECT_TRUE(WA::previousPage(m.manager));
    EXPECT_TRUE(WA::changePage(m.manager, 1));
    // Changing the page moves the focus to its first cell: page 1 times 4 cells gives window 4.
    EXPECT_EQ(WA::getFocusWinIndex(m.manager), 4);
    EXPECT_TRUE(WA::notifySplit(m.manager));
    // Comparing the whole list also shows that the split made in the fixture did not notify by
    // itself. The previous values are zero because no split came before that one.
    EXPECT_EQ(m.adapter.of("onSplitNumber"), (Calls{"onSplitNumber(4,1,0,0)"}));
    // The adapter's flags are all false here, yet true is expected, so these results are not the
    // adapter's answers. End and moving are also accepted before any begin.
    EXPECT_TRUE(WA::longClickMoveEnd(m.manager, 6, 0, 0));
    EXPECT_TRUE(WA::longClickMoving(m.manager, 6, 0, 0));
    EXPECT_TRUE(WA::longClickMoveBegin(m.manager, 6, 0, 0));
    EXPECT_EQ(WA::getFocusWinIndex(m.manager), 6);
}

} // namespace
} // namespace Test
} // namespace Video
} // namespace Mobile
} // namespace Orvik
