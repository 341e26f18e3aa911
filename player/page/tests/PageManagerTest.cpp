// The cell and page model against a recording window adapter: splits,
// acquiring and releasing cells, compaction, selection and paging,
// maximising and the long-click modes.
#include "player/page/PageManager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/page/tests/RecordingWindowAdapter.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Mobile {
namespace Video {
namespace Test {
namespace {

using Calls = std::vector<std::string>;
using Player::Test::CLogCapture;

// A snapshot of the three fields that the layout tests compare; texts and states are left out.
struct Cell {
    int winIndex;
    int position;
    bool free;
};

// Every cell of every page, in page then window order.
std::vector<Cell> cellsOf(const PageManager& manager)
{
    std::vector<Cell> cells;
    for (const auto& page : manager.pages()) {
        for (const auto& entry : page.second.cells()) {
            cells.push_back(Cell{entry.second.winIndex, entry.second.position, entry.second.free});
        }
    }
    return cells;
}

// Lets whole vectors of cells be compared in one expectation, order included.
bool operator==(const Cell& a, const Cell& b)
{
    return a.winIndex == b.winIndex && a.position == b.position && a.free == b.free;
}

// GoogleTest finds this by its name and prints a differing cell as, for example, {5@5 used}
// instead of raw bytes.
void PrintTo(const Cell& cell, std::ostream* out)
{
    *out << "{" << cell.winIndex << "@" << cell.position << (cell.free ? " free" : " used") << "}";
}

// The adapter is declared before the manager because members are built in that order and destroyed
// in reverse, so it outlives the manager that points to it.
struct Model {
    CRecordingWindowAdapter adapter;
    PageManager manager{&adapter};
};

TEST(PageManager, ANullAdapterIsLoggedAndNeverCalled)
{
    CLogCapture log;
    PageManager manager(nullptr);
    EXPECT_EQ(log.count("NULL adapter point!"), 1);
    ASSERT_TRUE(manager.setSplit(4));
    manager.acquireCell(5);
    EXPECT_TRUE(manager.selectCell(5, true));
    // False here does not mean that nothing happened: with no adapter to answer, the call reports
    // false, yet the next line finds the grid maximised.
    EXPECT_FALSE(manager.doMaxCell(5));
    EXPECT_TRUE(manager.isMaximised());
    // Paging while maximised is another path that would call the adapter. Its result does not
    // matter here, only that it runs without one.
    manager.nextPage();
    EXPECT_FALSE(manager.doMaxCell(5));
    EXPECT_FALSE(manager.isMaximised());
}

// One row: the splits applied first, whether freeze is then set, the split under test, and the
// result and cells per page expected afterwards.
struct SplitCase {
    const char* name;
    std::vector<int> before;
    bool freeze;
    int split;
    bool result;
    int cellsPerPage;
};

// A refused split must leave the earlier value standing, which is 0 on a new manager. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
const SplitCase splitCases[] = {
    {"FourOnANewManager", {}, false, 4, true, 4},
    {"FiveIsRefused", {}, false, 5, false, 0},
    {"ZeroIsRefused", {4}, false, 0, false, 4},
    {"TheCurrentSplitAgain", {4}, false, 4, false, 4},
    {"OneSixNineSixteen", {1, 6, 9}, false, 16, true, 16},
    {"FrozenRefusesEvenAValidSplit", {4}, true, 9, false, 4},
};

class PageManagerSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PageManagerSplit, Result)
{
    const SplitCase& c = GetParam();
    Model m;
    for (int n : c.before) {
        ASSERT_TRUE(m.manager.setSplit(n));
    }
    // Freeze comes after the preparing splits, which it would otherwise refuse.
    m.manager.setMode(pageModeFreeze, c.freeze ? 1 : 0);
    EXPECT_EQ(m.manager.setSplit(c.split), c.result);
    EXPECT_EQ(m.manager.getCellsPerPage(), c.cellsPerPage);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageManagerSplit, ::testing::ValuesIn(splitCases),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(PageManager, TheFirstSplitMakesOnePageOfFreeCells)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    EXPECT_EQ(m.manager.getPageCount(), 1);
    EXPECT_EQ(m.manager.getTotalCells(), 4);
    EXPECT_EQ(m.manager.getCurrentPage(), 0);
    EXPECT_EQ(cellsOf(m.manager), (std::vector<Cell>{{0, 0, true}, {1, 1, true}, {2, 2, true}, {3, 3, true}}));
    EXPECT_TRUE(m.manager.notifySplit());
    // This is the whole record since the manager was made, so the first setSplit itself told the
    // adapter nothing; notifySplit did.
    EXPECT_EQ(m.adapter.take(), (Calls{"onSplitNumber(4,0,0,0)"}));
}

TEST(PageManager, AcquiringAppendsPagesUntilOneHoldsTheWindow)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    CellData& cell = m.manager.acquireCell(10);
    EXPECT_EQ(cell.winIndex, 10);
    EXPECT_EQ(cell.position, 10);
    EXPECT_FALSE(cell.free);
    EXPECT_TRUE(cell.used);
    // Window 10 belongs to page 10 / 4 = 2, so pages 1 and 2 are appended to the first, giving 3 *
    // 4 = 12 cells.
    EXPECT_EQ(m.manager.getPageCount(), 3);
    EXPECT_EQ(m.manager.getTotalCells(), 12);
    EXPECT_EQ(m.manager.pages().size(), 3u);
    // Acquired again: the same cell, nothing appended.
    EXPECT_EQ(&m.manager.acquireCell(10), &m.manager.cellByWindow(10));
    EXPECT_EQ(m.manager.getPageCount(), 3);
}

// No page can hold a negative index, and none holds anything before the
// first split: the empty cell is answered and no page is appended.
TEST(PageManager, AcquiringWhatNoPageCanHoldAnswersTheEmptyCell)
{
    const struct {
        const char* name;
        int split;
        int winIndex;
    } cases[] = {{"NegativeIndex", 4, -1}, {"VeryNegativeIndex", 9, -1000}, {"BeforeTheFirstSplit", 0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        if (c.split != 0) {
            ASSERT_TRUE(m.manager.setSplit(c.split));
        }
        // Taken before the call, as the expected count differs by row: one page after a split,
        // none before the first.
        const int pages = m.manager.getPageCount();
        CellData& cell = m.manager.acquireCell(c.winIndex);
        EXPECT_EQ(cell.winIndex, -1);
        EXPECT_EQ(cell.position, -1);
        EXPECT_TRUE(cell.free);
        EXPECT_EQ(m.manager.getPageCount(), pages);
        EXPECT_EQ(m.manager.getTotalCells(), pages * c.split);
    }
}

// One cell per page: window 13 swapped to position 55 and freed sits in
// the last page, which the compaction after a change to 4 cells drops,
// while window 55, in use, took its place in page 3. Acquiring 13 answers the empty
// cell and appends nothing.
TEST(PageManager, AcquiringAWindowNoPageHoldsAnyMore)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(1));
    // With one cell per page this makes 56 pages, so window 13 already has its page when it is
    // acquired next.
    m.manager.acquireCell(55);
    m.manager.acquireCell(13);
    std::swap(m.manager.cellByWindow(13).position, m.manager.cellByWindow(55).position);
    // Window 55 is still in use, so this release drops no page; the dropping is left to the split
    // change.
    ASSERT_TRUE(m.manager.releaseCell(13));
    ASSERT_TRUE(m.manager.setSplit(4));
    // The 56 cells fill 14 pages of four. Window 55 now sits at position 13, so page 3 (positions
    // 12 to 15) is the last one in use, and the empty pages after it go.
    ASSERT_EQ(m.manager.getPageCount(), 4);
    ASSERT_EQ(m.manager.cellByWindow(13).position, -1);
    EXPECT_EQ(m.manager.acquireCell(13).position, -1);
    EXPECT_EQ(m.manager.getPageCount(), 4);
    // Found by window index at the place it got from the swap, which shows that positions survived
    // the split change.
    EXPECT_EQ(m.manager.acquireCell(55).position, 13);
}

TEST(PageManager, ASplitChangeKeepsEveryCell)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    for (int w : {0, 2, 5, 7}) {
        m.manager.acquireCell(w);
    }
    ASSERT_EQ(m.manager.getPageCount(), 2);
    ASSERT_TRUE(m.manager.selectCell(5, true));
    ASSERT_EQ(m.manager.getCurrentPage(), 1);
    ASSERT_TRUE(m.manager.setSplit(9));
    // The eight cells of two pages fit into one page of nine, and a ninth free cell fills it up.
    EXPECT_EQ(m.manager.getPageCount(), 1);
    EXPECT_EQ(m.manager.getTotalCells(), 9);
    // The focus stays on window 5 and the current page follows it: 5 / 4 was page 1, and 5 / 9 is
    // page 0.
    EXPECT_EQ(m.manager.getCurrentPage(), 0);
    EXPECT_EQ(m.manager.getPreviousPage(), 1);
    EXPECT_EQ(m.manager.getPreviousCellsPerPage(), 4);
    std::vector<Cell> expected;
    for (int w = 0; w < 9; ++w) {
        // Just the four acquired windows are in use; window 8 is the cell that the larger page
        // added.
        expected.push_back(Cell{w, w, !(w == 0 || w == 2 || w == 5 || w == 7)});
    }
    EXPECT_EQ(cellsOf(m.manager), expected);
    // Back to 4: three pages made, the empty last one dropped, the focused
    // window's page current.
    ASSERT_TRUE(m.manager.setSplit(4));
    EXPECT_EQ(m.manager.getPageCount(), 2);
    EXPECT_EQ(m.manager.getCurrentPage(), 1);
}

// Swapped cells (window 1 at position 6, window 6 at position 1) keep their
// places over a split change, whichever page held them.
TEST(PageManager, SwappedCellsKeepTheirPlacesOverASplitChange)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(1);
    m.manager.acquireCell(6);
    // Swaps the positions directly, as doSwapCell does, so that each window sits outside the page
    // its index would give.
    std::swap(m.manager.cellByWindow(1).position, m.manager.cellByWindow(6).position);
    ASSERT_TRUE(m.manager.setSplit(9));
    EXPECT_EQ(m.manager.cellByWindow(1).position, 6);
    EXPECT_EQ(m.manager.cellByWindow(6).position, 1);
    EXPECT_EQ(m.manager.cellAtPosition(6).winIndex, 1);
    EXPECT_EQ(m.manager.cellAtPosition(1).winIndex, 6);
    // Nine cells in all: none was lost and none doubled when the swapped ones were moved over.
    EXPECT_EQ(cellsOf(m.manager).size(), 9u);
}

// Works on a Page alone, without a manager, to pin down what happens when an incoming cell wants a
// position that another window holds.
TEST(PageManager, AddingACellSwapsTheWindowItDisplaces)
{
    int32_t cellsPerPage = 4;
    CellData empty;
    Page page(4, 0, cellsPerPage, empty);
    CellData moved(3);
    // Window 3 arrives claiming position 1, where window 1 sits in a new page.
    moved.position = 1;
    moved.free = false;
    page.addCellData(moved);
    // Window 1 takes window 3's old position.
    EXPECT_EQ(page.windowAtPosition(1), 3);
    EXPECT_EQ(page.windowAtPosition(3), 1);
    // The two windows trade places, so the page still has four cells.
    EXPECT_EQ(page.cells().size(), 4u);
    EXPECT_FALSE(page.isEmpty());
    // One used cell among four makes the page neither empty nor full.
    EXPECT_FALSE(page.isFull());
    EXPECT_TRUE(page.freeCell(3));
    EXPECT_FALSE(page.freeCell(9));
    // Every cell free and within the page's positions.
    EXPECT_TRUE(page.isEmpty());
    EXPECT_EQ(page.cellByWindow(9).position, -1);
    // Position 7 is outside the page's four positions, so no window is found there.
    EXPECT_EQ(page.windowAtPosition(7), -1);
}

TEST(PageManager, ReleasingDropsPagesOnlyWhenAllAreEmpty)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(1);
    CellData& cell = m.manager.acquireCell(9);
    // Toolbar text, property and numbered text are all filled, so that the checks after the
    // release can see each of them cleared.
    cell.toolbarText = "gate";
    cell.properties["name"] = "yard";
    cell.texts[3] = "three";
    ASSERT_EQ(m.manager.getPageCount(), 3);
    EXPECT_TRUE(m.manager.releaseCell(9));
    const CellData& released = m.manager.cellByWindow(9);
    EXPECT_TRUE(released.free);
    EXPECT_FALSE(released.used);
    EXPECT_TRUE(released.toolbarText.empty());
    EXPECT_TRUE(released.properties.empty());
    EXPECT_TRUE(released.texts.empty());
    // Window 1 still uses page 0: nothing goes.
    EXPECT_EQ(m.manager.getPageCount(), 3);
    EXPECT_TRUE(m.manager.releaseCell(1));
    // Now the three pages are all empty, and the release shrinks the grid to one page, which
    // remains so that the split still has cells.
    EXPECT_EQ(m.manager.getPageCount(), 1);
    EXPECT_EQ(m.manager.getTotalCells(), 4);
    // Window 40 lies beyond the grid; releasing it fails and, unlike acquiring, appends no pages.
    EXPECT_FALSE(m.manager.releaseCell(40));
}

// Releasing the last used cell while a dropped page is current goes back
// to page 0; the focus went with its page, so the first cell is selected.
TEST(PageManager, CompactionLeavesNoCurrentPageBeyondTheLast)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(6);
    ASSERT_TRUE(m.manager.selectCell(6, true));
    ASSERT_EQ(m.manager.getCurrentPage(), 1);
    // Throws away the calls recorded so far, so the check at the end sees those of the release
    // alone.
    m.adapter.take();
    EXPECT_TRUE(m.manager.releaseCell(6));
    EXPECT_EQ(m.manager.getPageCount(), 1);
    EXPECT_EQ(m.manager.getCurrentPage(), 0);
    EXPECT_EQ(m.manager.getFocusWinIndex(), 0);
    // Exactly one page change is told, from page 1 to page 0 with window 0 selected.
    EXPECT_EQ(m.adapter.of("doPageChange"), (Calls{"doPageChange(0,1,0,0)"}));
}

TEST(PageManager, SelectingACellOfAnotherPageTurnsToIt)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(5);
    EXPECT_TRUE(m.manager.selectCell(5, true));
    // The order is part of the check: the new selection, its focus mark, the page turn from 0 to
    // 1, and then the mark removed from the other three cells of the new page.
    EXPECT_EQ(m.adapter.take(),
        (Calls{"onSelectWinIndexChange(5,0)", "doShowFocusCell(5)", "doPageChange(1,0,5,0)", "doHideFocusCell(4)",
            "doHideFocusCell(6)", "doHideFocusCell(7)"}));
    EXPECT_EQ(m.manager.getCurrentPage(), 1);
    // Without paging the page stays.
    EXPECT_TRUE(m.manager.selectCell(1, false));
    EXPECT_EQ(m.manager.getCurrentPage(), 1);
    EXPECT_EQ(m.manager.getFocusWinIndex(), 1);
    // Two pages of four end at position 7, so 8 is refused like -1, and the focus checked below
    // must not move.
    EXPECT_FALSE(m.manager.selectCell(8, true));
    EXPECT_FALSE(m.manager.selectCell(-1, true));
    EXPECT_EQ(m.manager.getFocusWinIndex(), 1);
}

TEST(PageManager, AChangedPageKeepsTheFocusPlaceWithinThePage)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(11);
    ASSERT_TRUE(m.manager.selectCell(2, true));
    m.adapter.take();
    EXPECT_TRUE(m.manager.changePage(2, true));
    // The focus was third in its page (position 2), and the third place of page 2 is 2 * 4 + 2 =
    // 10.
    EXPECT_EQ(m.manager.getFocusWinIndex(), 10);
    EXPECT_EQ(m.manager.getCurrentPage(), 2);
    EXPECT_EQ(m.manager.getPreviousPage(), 0);
    EXPECT_EQ(m.adapter.of("doPageChange"), (Calls{"doPageChange(2,0,10,0)"}));
}

TEST(PageManager, MaximiseThenRestore)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(6);
    // The focus goes from window 0 to window 4, the same place on page 1, which is why the
    // selection call below names 4 as the old window.
    ASSERT_TRUE(m.manager.changePage(1, true));
    m.adapter.take();
    EXPECT_TRUE(m.manager.doMaxCell(6));
    EXPECT_TRUE(m.manager.isMaximised());
    EXPECT_EQ(m.manager.shownPage(), 6);
    EXPECT_EQ(m.manager.shownPageCount(), 8);
    // The page numbers change meaning here: grid page 1 is left for page 6, the cell's own
    // position. The last argument of doPageChange is 1 for maximising, against 0 for plain paging
    // and 2 for restoring.
    EXPECT_EQ(m.adapter.take(), (Calls{"onSelectWinIndexChange(6,4)", "doPageChange(6,1,6,1)", "doMaxCell(6)"}));
    // Paging while maximised goes cell by cell.
    EXPECT_TRUE(m.manager.nextPage());
    EXPECT_EQ(m.manager.getFocusWinIndex(), 7);
    EXPECT_EQ(m.adapter.of("doPageChange"), (Calls{"doPageChange(7,6,7,0)"}));
    m.adapter.take();
    EXPECT_TRUE(m.manager.doMaxCell(7));
    EXPECT_FALSE(m.manager.isMaximised());
    // Restoring turns from cell page 7 to the grid page holding it, 7 / 4 = 1, before doResumeCell
    // is called.
    EXPECT_EQ(m.adapter.take(), (Calls{"onSelectWinIndexChange(7,7)", "doPageChange(1,7,7,2)", "doResumeCell(7)"}));
    // Guards against a grid maximised on no window (focus -1): there is
    // nothing at position 20 to maximise, and the focus stays.
    EXPECT_FALSE(m.manager.doMaxCell(20));
    EXPECT_FALSE(m.manager.isMaximised());
    EXPECT_EQ(m.manager.getFocusWinIndex(), 7);
}

TEST(PageManager, ASplitChangeRestoresFirst)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(2);
    ASSERT_TRUE(m.manager.doMaxCell(2));
    m.adapter.take();
    ASSERT_TRUE(m.manager.setSplit(1));
    EXPECT_FALSE(m.manager.isMaximised());
    // Window 2 is restored inside setSplit, so a caller need not restore it first.
    EXPECT_EQ(m.adapter.of("doResumeCell"), (Calls{"doResumeCell(2)"}));
    // Pages of one cell; the empty one after the used cell is dropped.
    EXPECT_EQ(m.manager.getCurrentPage(), 2);
    EXPECT_EQ(m.manager.getPageCount(), 3);
}

TEST(PageManager, FreezeAndPagingLock)
{
    CLogCapture log;
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(5);
    EXPECT_FALSE(m.manager.previousPage());
    // The argument tells which end was met: 1 at the first page, 0 further down at the last.
    EXPECT_EQ(m.adapter.of("onNomorePage"), (Calls{"onNomorePage(1)"}));
    ASSERT_TRUE(m.manager.nextPage());
    m.adapter.take();
    EXPECT_FALSE(m.manager.nextPage());
    EXPECT_EQ(m.adapter.take(), (Calls{"onNomorePage(0)"}));
    for (int key : {pageModeFreeze, pageModePagingLock}) {
        m.manager.setMode(key, 1);
        // Page 0 exists and could be turned to, so this refusal can come from the mode alone.
        EXPECT_FALSE(m.manager.previousPage());
        EXPECT_FALSE(m.manager.nextPage());
        EXPECT_EQ(m.manager.getCurrentPage(), 1);
        // Cleared again so that each mode is tested by itself.
        m.manager.setMode(key, 0);
    }
    // This is what proves the lock for nextPage: page 1 is the last, so an unlocked call would
    // also answer false but record onNomorePage(0).
    EXPECT_TRUE(m.adapter.take().empty());
    m.manager.setMode(pageModeFreeze, 1);
    EXPECT_FALSE(m.manager.doMaxCell(1));
    EXPECT_FALSE(m.manager.isMaximised());
    // The text is matched as it is logged, spelling included. The count of one also shows that the
    // frozen paging attempts above did not log it.
    EXPECT_EQ(log.count("is frezee mode!"), 1);
    EXPECT_TRUE(m.adapter.take().empty());
}

TEST(PageManager, PreviousPageDropsAnEmptyLastPage)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(1);
    m.manager.acquireCell(9);
    ASSERT_TRUE(m.manager.changePage(2, true));
    // Set straight in the cell, not through releaseCell, so the page can only be dropped by the
    // previousPage call that follows.
    m.manager.cellByWindow(9).free = true;
    EXPECT_TRUE(m.manager.previousPage());
    EXPECT_EQ(m.manager.getCurrentPage(), 1);
    // Page 1 has no used cell either, yet it stays: one page is dropped, and page 1 is the one
    // turned to.
    EXPECT_EQ(m.manager.getPageCount(), 2);
}

TEST(PageManager, ResetMakesOnePageAndLeavesTheMaximisedState)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.acquireCell(6);
    ASSERT_TRUE(m.manager.doMaxCell(6));
    m.manager.reset();
    EXPECT_FALSE(m.manager.isMaximised());
    EXPECT_EQ(m.manager.getPageCount(), 1);
    EXPECT_EQ(m.manager.getTotalCells(), 4);
    // A reset drops the second page, the focus and the maximised state but keeps the split, so a
    // new setSplit is not needed.
    EXPECT_EQ(m.manager.getCellsPerPage(), 4);
    EXPECT_EQ(m.manager.getCurrentPage(), 0);
    EXPECT_EQ(m.manager.getFocusWinIndex(), 0);
    EXPECT_TRUE(m.manager.cellByWindow(0).free);
}

// Long clicks: begin selects only after an end the adapter did not take;
// freeze and the move lock stop both from changing the model.
struct LongClickCase {
    const char* name;
    bool freeze;
    bool moveLock;
    // Applied to both begin and end; the moving call is checked separately at the end of the test.
    bool adapterTakes;
    bool endResult;
    bool beginResult;
};

const LongClickCase longClickCases[] = {
    {"EndThenBeginSelects", false, false, false, true, true},
    {"AdapterTakesBoth", false, false, true, false, false},
    {"Frozen", true, false, false, false, false},
    {"MoveLocked", false, true, false, false, false},
};

class PageManagerLongClick : public ::testing::TestWithParam<LongClickCase> {};

TEST_P(PageManagerLongClick, EndThenBegin)
{
    const LongClickCase& c = GetParam();
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    m.manager.setMode(pageModeFreeze, c.freeze ? 1 : 0);
    m.manager.setMode(pageModeMoveLock, c.moveLock ? 1 : 0);
    // Set before the first call, because the adapter is asked during each long click.
    m.adapter.takesBegin = m.adapter.takesEnd = c.adapterTakes;
    // Begin before any end never selects.
    EXPECT_FALSE(m.manager.longClickMoveBegin(3, 1.0f, 2.0f));
    EXPECT_EQ(m.manager.longClickMoveEnd(3, 1.0f, 2.0f), c.endResult);
    // A true answer from the end call and a move state of 1 go together; that state is what lets
    // the next begin select.
    EXPECT_EQ(m.manager.getMode(pageModeMoveState), c.endResult ? 1 : 0);
    EXPECT_EQ(m.manager.longClickMoveBegin(3, 1.0f, 2.0f), c.beginResult);
    // Window 0 is the focus from the first split, so 0 means that nothing was selected.
    EXPECT_EQ(m.manager.getFocusWinIndex(), c.beginResult ? 3 : 0);
    // Begin uses up the state, so one end allows one selection and no more.
    EXPECT_EQ(m.manager.getMode(pageModeMoveState), 0);
    // The adapter is asked both times in every row, even when frozen or locked: the modes hold
    // back the model's own change, not the notice.
    EXPECT_EQ(m.adapter.of("onLongClickMoveBegin"), (Calls{"onLongClickMoveBegin(3)", "onLongClickMoveBegin(3)"}));
    // Moving answers the opposite of what the adapter takes, and this holds in the frozen and
    // locked rows too.
    EXPECT_EQ(m.manager.longClickMoving(3, 0.0f, 0.0f), true);
    m.adapter.takesMoving = true;
    EXPECT_EQ(m.manager.longClickMoving(3, 0.0f, 0.0f), false);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageManagerLongClick, ::testing::ValuesIn(longClickCases),
    [](const ::testing::TestParamInfo<LongClickCase>& info) { return std::string(info.param.name); });

TEST(PageManager, ToolbarTextAndLookups)
{
    Model m;
    ASSERT_TRUE(m.manager.setSplit(4));
    EXPECT_TRUE(m.manager.setToolbarText(2, "north gate"));
    EXPECT_EQ(m.manager.cellByWindow(2).toolbarText, "north gate");
    // One call stores the text in the cell and hands it to the adapter, while the failed one below
    // must do neither.
    EXPECT_EQ(m.adapter.take(), (Calls{"doSetToolbarText(2,north gate)"}));
    EXPECT_FALSE(m.manager.setToolbarText(7, "nowhere"));
    EXPECT_TRUE(m.adapter.take().empty());
    // One page of four has no position 5, and the answer is the empty cell, not an appended page.
    EXPECT_EQ(m.manager.cellAtPosition(5).position, -1);
    EXPECT_EQ(m.manager.cellAtPosition(-1).winIndex, -1);
    // A lookup that found nothing answers a fresh empty cell.
    CellData& empty = m.manager.cellByWindow(42);
    // Spoils the shared empty cell on purpose, to show that the next miss, for a different window,
    // does not hand these values on.
    empty.free = false;
    empty.winIndex = 7;
    EXPECT_EQ(m.manager.cellByWindow(43).winIndex, -1);
    EXPECT_TRUE(m.manager.cellByWindow(43).free);
}

} // namespace
} // namespace Test
} // namespace Video
} // namespace Mobile
} // namespace Orvik
