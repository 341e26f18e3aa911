/*
 * Runs the paged video grid: finds cells for windows, grows and shrinks the list of pages, moves
 * the focus and reports to the window adapter. Positions count over all pages, so position /
 * m_cellsPerPage gives the page, but a window has to be searched for because swaps can move it.
 * m_totalCells is kept at m_pageCount * m_cellsPerPage. While maximised, each position counts as a
 * page of its own, so previousPage and nextPage step through single cells. Cells per page must be
 * nonzero before a cell can be acquired.
 */
#include "player/page/PageManager.h"

#include <vector>

#include "player/PlayerLog.h"
#include "window/videowindowmanager/IWindowAdapter.h"

namespace Orvik {
namespace Mobile {
namespace Video {

namespace {

const char* const logTag = "player";

bool validSplit(int32_t n) { return n == 1 || n == 4 || n == 6 || n == 9 || n == 16; }

} // namespace

PageManager::PageManager(IWindowAdapter* adapter) : m_adapter(adapter)
{
    // A missing adapter is only logged; the methods that call it test for null and the grid state
    // still changes without it.
    if (adapter == nullptr) {
        PLAYER_LOG(logTag, "NULL adapter point!\n\n");
    }
    for (int32_t key = pageModeFreeze; key <= pageModePagingLock; ++key) {
        m_modes[key] = 0;
    }
}

int32_t PageManager::getMode(int32_t key) const
{
    const auto found = m_modes.find(key);
    return found != m_modes.end() ? found->second : -1;
}

void PageManager::setMode(int32_t key, int32_t value) { m_modes[key] = value; }

// Gives -1 when no page holds the focused window, so callers test the sign before deriving a page
// from it.
int32_t PageManager::focusPosition() { return cellByWindow(m_focusWinIndex).position; }

int32_t PageManager::shownPage() { return m_maximised ? focusPosition() : m_currentPage; }

// Two pages of four count as 2 normally and as 8 while maximised.
int32_t PageManager::shownPageCount() const { return m_maximised ? m_totalCells : m_pageCount; }

void PageManager::focus(int32_t winIndex)
{
    const int32_t old = m_focusWinIndex;
    m_focusWinIndex = winIndex;
    if (m_adapter != nullptr) {
        m_adapter->onSelectWinIndexChange(winIndex, old);
    }
}

bool PageManager::setSplit(int32_t n)
{
    if (modeOn(pageModeFreeze)) {
        return false;
    }
    // Runs before n is checked, so even a refused split ends the maximised view.
    if (m_maximised) {
        doMaxCell(focusPosition());
    }
    if (!validSplit(n) || n == m_cellsPerPage) {
        return false;
    }
    // The first split has no old size; taking n keeps the divisions below from dividing by zero.
    const int32_t oldCellsPerPage = m_cellsPerPage != 0 ? m_cellsPerPage : n;
    const int32_t focused = focusPosition();
    m_previousCellsPerPage = m_cellsPerPage;
    m_previousPage = m_currentPage;
    m_cellsPerPage = n;
    // The page follows the focus: position 7, going from 9 to 4 cells per page, lands on page 1.
    // The page count is rounded up, so those 9 cells make 3 pages and the total becomes 12.
    m_currentPage = m_previousCellsPerPage != 0 && focused > 0 ? focused / n : 0;
    m_pageCount = (m_totalCells + n - 1) / n;
    if (m_pageCount < 1) {
        m_pageCount = 1;
    }
    m_totalCells = m_pageCount * n;

    std::map<int32_t, Page> old;
    old.swap(m_pages);
    for (int32_t position = 0; position < m_totalCells; ++position) {
        const int32_t pageIndex = position / n;
        auto page = m_pages.find(pageIndex);
        if (page == m_pages.end()) {
            page = m_pages.emplace(pageIndex, Page(n, pageIndex, m_cellsPerPage, m_emptyCell)).first;
        }
        // Checked after the new page is made, so positions past the old end, 9 to 11 in that
        // example, keep their fresh free cells.
        if (old.count(position / oldCellsPerPage) == 0) {
            continue;
        }
        // Swapped cells may lie in another old page than their position's.
        const CellData* cell = &old.find(position / oldCellsPerPage)->second.cellAtPosition(position);
        for (auto entry = old.begin(); cell->position == -1 && entry != old.end(); ++entry) {
            cell = &entry->second.cellAtPosition(position);
        }
        // Position -1 is the shared empty cell; adding it would store a cell for window -1. Real
        // cells are copied, so their texts stay behind.
        if (cell->position != -1) {
            page->second.addCellData(*cell);
        }
    }
    compact(false, false);
    return true;
}

bool PageManager::notifySplit()
{
    return m_adapter != nullptr
        && m_adapter->onSplitNumber(m_cellsPerPage, shownPage(), m_previousCellsPerPage, m_previousPage);
}

void PageManager::appendPage()
{
    m_totalCells += m_cellsPerPage;
    // emplace keeps an existing entry, so a leftover page under this index has to go first.
    m_pages.erase(m_pageCount);
    m_pages.emplace(m_pageCount, Page(m_cellsPerPage, m_pageCount, m_cellsPerPage, m_emptyCell));
    ++m_pageCount;
}

CellData& PageManager::acquireCell(int32_t winIndex)
{
    // No page could ever hold it: appending would not end.
    if (winIndex < 0 || m_cellsPerPage == 0) {
        PLAYER_LOG(logTag, "acquire cell failed, winIndex[%d], cells per page[%d]\n\n", winIndex, m_cellsPerPage);
        m_emptyCell = CellData();
        return m_emptyCell;
    }
    // With 8 cells at 4 per page, window 10 is not found, a page for positions 8 to 11 is
    // appended, and the next round finds it.
    for (;;) {
        for (auto& entry : m_pages) {
            if (entry.second.hasWindow(winIndex)) {
                CellData& cell = entry.second.cellByWindow(winIndex);
                cell.free = false;
                cell.used = true;
                return cell;
            }
        }
        // Its own page exists but lost it (a cell swapped into it took its
        // place, and the page holding it was dropped): no new page brings
        // it back.
        if (winIndex < m_totalCells) {
            PLAYER_LOG(logTag, "acquire cell failed, no page holds winIndex[%d]\n\n", winIndex);
            m_emptyCell = CellData();
            return m_emptyCell;
        }
        appendPage();
    }
}

bool PageManager::releaseCell(int32_t winIndex)
{
    bool released = false;
    for (auto& entry : m_pages) {
        if (entry.second.freeCell(winIndex)) {
            released = true;
            break;
        }
    }
    // Does nothing until all pages are empty, so releasing one window drops no page while others
    // are in use.
    compact(true, false);
    return released;
}

void PageManager::compact(bool allPagesCheck, bool stopAfterOne)
{
    if (allPagesCheck) {
        for (const auto& entry : m_pages) {
            if (!entry.second.isEmpty()) {
                return;
            }
        }
    }
    // Pages go from the end only, which keeps their indexes without gaps, and page 0 stays even
    // when empty.
    while (m_pageCount > 1) {
        const auto last = m_pages.find(m_pageCount - 1);
        if (last != m_pages.end() && !last->second.isEmpty()) {
            break;
        }
        if (last != m_pages.end()) {
            m_pages.erase(last);
        }
        --m_pageCount;
        m_totalCells = m_pageCount * m_cellsPerPage;
        if (stopAfterOne) {
            return;
        }
    }
    if (m_currentPage >= m_pageCount) {
        changePage(0, true);
    }
}

void PageManager::reset()
{
    m_maximised = false;
    m_previousPage = m_currentPage;
    m_pages.clear();
    m_pages.emplace(0, Page(m_cellsPerPage, 0, m_cellsPerPage, m_emptyCell));
    m_pageCount = 1;
    m_totalCells = m_cellsPerPage;
    m_currentPage = 0;
    // The new page holds windows 0 to m_cellsPerPage - 1, so with 4 cells a focus on window 6
    // would have no cell.
    if (m_focusWinIndex >= m_cellsPerPage) {
        selectCell(0, true);
    }
}

bool PageManager::selectCell(int32_t position, bool withPaging)
{
    if (position < 0 || position >= m_totalCells) {
        return false;
    }
    // Has to be read before focus() replaces the window it is derived from.
    const int32_t oldPosition = focusPosition();
    const int32_t oldPage = oldPosition >= 0 ? oldPosition / m_cellsPerPage : -1;
    focus(cellAtPosition(position).winIndex);
    if (m_adapter != nullptr) {
        m_adapter->doShowFocusCell(position);
    }
    const int32_t page = position / m_cellsPerPage;
    // changePage selects with withPaging false, and is called here with withSelect false;
    // otherwise the two could call each other without end.
    if (page != oldPage && withPaging) {
        changePage(page, false);
    }
    if (!m_maximised && m_cellsPerPage != 1 && m_adapter != nullptr) {
        // Collected first, so the page's map is not being walked while the adapter runs.
        std::vector<int32_t> others;
        const auto current = m_pages.find(m_currentPage);
        if (current != m_pages.end()) {
            for (const auto& entry : current->second.cells()) {
                if (entry.second.position != position) {
                    others.push_back(entry.second.position);
                }
            }
        }
        for (int32_t other : others) {
            m_adapter->doHideFocusCell(other);
        }
    }
    return true;
}

// The target is not range-checked here; previousPage and nextPage do that before calling.
bool PageManager::changePage(int32_t target, bool withSelect)
{
    const int32_t oldFocus = focusPosition();
    m_previousPage = m_currentPage;
    if (m_maximised) {
        // The target is a position here. The grid page follows it, position 6 with 4 cells giving
        // page 1, so a restore shows the page around that cell.
        m_currentPage = m_cellsPerPage != 0 ? target / m_cellsPerPage : 0;
        if (withSelect) {
            selectCell(target, false);
        }
        return m_adapter != nullptr && m_adapter->doPageChange(target, oldFocus, cellAtPosition(target).winIndex, 0);
    }
    // With 4 cells per page, a focus at 6 and target 0 select position 2.
    m_currentPage = target;
    // The focus keeps its place within the page.
    const int32_t shown = (oldFocus >= 0 ? oldFocus % m_cellsPerPage : 0) + target * m_cellsPerPage;
    if (withSelect) {
        selectCell(shown, false);
    }
    return m_adapter != nullptr
        && m_adapter->doPageChange(m_currentPage, m_previousPage, cellAtPosition(shown).winIndex, 0);
}

bool PageManager::doMaxCell(int32_t position)
{
    if (modeOn(pageModeFreeze)) {
        PLAYER_LOG(logTag, "is frezee mode!\n\n");
        return false;
    }
    // A position without a cell would make the focus -1, the grid maximised on no window; a restore goes ahead.
    if (!m_maximised && cellAtPosition(position).position == -1) {
        PLAYER_LOG(logTag, "no cell at position[%d]\n\n", position);
        return false;
    }
    // Taken before the flag flips, because shownPage() depends on m_maximised.
    const int32_t old = shownPage();
    focus(cellAtPosition(position).winIndex);
    if (m_maximised) {
        m_maximised = false;
        if (m_adapter == nullptr) {
            return false;
        }
        // The last argument tells the cause: 2 for a restore, 1 for maximising, 0 for paging in
        // changePage.
        m_adapter->doPageChange(m_currentPage, old, m_focusWinIndex, 2);
        return m_adapter->doResumeCell(position);
    }
    m_maximised = true;
    if (m_adapter == nullptr) {
        return false;
    }
    m_adapter->doPageChange(focusPosition(), old, m_focusWinIndex, 1);
    return m_adapter->doMaxCell(position);
}

bool PageManager::previousPage()
{
    if (modeOn(pageModeFreeze) || modeOn(pageModePagingLock)) {
        return false;
    }
    const int32_t page = shownPage();
    if (page > 0) {
        const bool changed = changePage(page - 1, true);
        // Follows the page change, so the page just left can be dropped if it is the last and
        // empty.
        compact(false, true);
        return changed;
    }
    if (m_adapter != nullptr) {
        m_adapter->onNomorePage(true);
    }
    return false;
}

bool PageManager::nextPage()
{
    if (modeOn(pageModeFreeze) || modeOn(pageModePagingLock)) {
        return false;
    }
    const int32_t page = shownPage();
    if (page + 1 < shownPageCount()) {
        return changePage(page + 1, true);
    }
    // The flag names the end reached: false here for the last page, true in previousPage for the
    // first.
    if (m_adapter != nullptr) {
        m_adapter->onNomorePage(false);
    }
    return false;
}

bool PageManager::setToolbarText(int32_t winIndex, const std::string& text)
{
    CellData& cell = cellByWindow(winIndex);
    // Position -1 marks the shared empty cell, where the text would be lost at the next miss.
    if (cell.position == -1) {
        return false;
    }
    cell.toolbarText = text;
    if (m_adapter != nullptr) {
        m_adapter->doSetToolbarText(cell.position, text.c_str());
    }
    return true;
}

CellData& PageManager::cellByWindow(int32_t winIndex)
{
    for (auto& entry : m_pages) {
        if (entry.second.hasWindow(winIndex)) {
            return entry.second.cellByWindow(winIndex);
        }
    }
    // Any later miss, here or in a page, resets this same object, so test the position before
    // looking up another cell.
    m_emptyCell = CellData();
    return m_emptyCell;
}

CellData& PageManager::cellAtPosition(int32_t position)
{
    if (position <= m_totalCells) {
        for (auto& entry : m_pages) {
            CellData& cell = entry.second.cellAtPosition(position);
            if (cell.position != -1) {
                return cell;
            }
        }
    }
    m_emptyCell = CellData();
    return m_emptyCell;
}

bool PageManager::longClickMoveBegin(int32_t position, float x, float y)
{
    const int32_t winIndex = cellAtPosition(position).winIndex;
    // The adapter is asked first, even in freeze mode; true from it ends the handling before focus
    // or move state change.
    if (m_adapter != nullptr && m_adapter->onLongClickMoveBegin(winIndex, x, y)) {
        return false;
    }
    if (modeOn(pageModeFreeze) || getMode(pageModeMoveState) != 1 || getMode(pageModeMoveLock) != 0) {
        return false;
    }
    focus(winIndex);
    // State 1 waits for a drag and 0 means one is running, so a second begin is refused until
    // longClickMoveEnd sets 1 again.
    setMode(pageModeMoveState, 0);
    return true;
}

bool PageManager::longClickMoving(int32_t position, float x, float y)
{
    const int32_t winIndex = cellAtPosition(position).winIndex;
    // No mode is consulted while moving; the result is false only when the adapter handled the
    // move.
    return !(m_adapter != nullptr && m_adapter->onLongClickMoving(winIndex, x, y));
}

bool PageManager::longClickMoveEnd(int32_t position, float x, float y)
{
    const int32_t winIndex = cellAtPosition(position).winIndex;
    if (m_adapter != nullptr && m_adapter->onLongClickMoveEnd(winIndex, x, y)) {
        return false;
    }
    if (modeOn(pageModeFreeze) || getMode(pageModeMoveState) != 0 || getMode(pageModeMoveLock) != 0) {
        return false;
    }
    setMode(pageModeMoveState, 1);
    return true;
}

} // namespace Video
} // namespace Mobile
} // namespace Orvik
