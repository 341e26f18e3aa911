// The logical layout of a grid of video cells larger than the screen: cells
// numbered by position over all pages of 1, 4, 6, 9 or 16 cells, each
// showing one window index; the current page, the focused cell, the
// maximised state and the mode switches. Whatever the screen must show is
// told to the IWindowAdapter, which draws it.
//
// Threads: one caller at a time (the window layer's thread); no lock.
// Cell references stay valid until the next call that changes the pages.
#pragma once

#include <map>
#include <stdint.h>
#include <string>

#include "player/page/CellData.h"
#include "player/page/Page.h"

class IWindowAdapter;

namespace Orvik {
namespace Mobile {
namespace Video {

enum PageMode : int32_t {
    // 1: no maximise, no paging, no split change, long clicks change nothing.
    pageModeFreeze = 0,
    // 1: long clicks change nothing.
    pageModeMoveLock = 1,
    // 1 after a long-click end the adapter did not take.
    pageModeMoveState = 2,
    // 1: no paging.
    pageModePagingLock = 3,
};

class PageManager {
public:
    // The adapter is not owned.
    explicit PageManager(IWindowAdapter* adapter);
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    bool setSplit(int32_t cellsPerPage);
    bool notifySplit();
    // The empty cell for a negative index or before the first split.
    CellData& acquireCell(int32_t winIndex);
    bool releaseCell(int32_t winIndex);
    void reset();
    bool selectCell(int32_t position, bool withPaging);
    bool changePage(int32_t page, bool withSelect);
    // Maximises when normal, restores when maximised.
    bool doMaxCell(int32_t position);
    bool previousPage();
    bool nextPage();
    bool setToolbarText(int32_t winIndex, const std::string& text);
    // The empty cell (position -1) when none.
    CellData& cellByWindow(int32_t winIndex);
    CellData& cellAtPosition(int32_t position);

    bool longClickMoveBegin(int32_t position, float x, float y);
    bool longClickMoving(int32_t position, float x, float y);
    bool longClickMoveEnd(int32_t position, float x, float y);

    bool isMaximised() const { return m_maximised; }
    int32_t getCellsPerPage() const { return m_cellsPerPage; }
    int32_t getPreviousCellsPerPage() const { return m_previousCellsPerPage; }
    int32_t getCurrentPage() const { return m_currentPage; }
    int32_t getPreviousPage() const { return m_previousPage; }
    int32_t getPageCount() const { return m_pageCount; }
    int32_t getTotalCells() const { return m_totalCells; }
    int32_t getFocusWinIndex() const { return m_focusWinIndex; }
    // -1 without a focus cell.
    int32_t focusPosition();
    // While maximised every cell is a page of its own.
    int32_t shownPage();
    int32_t shownPageCount() const;
    // -1 for a key never set.
    int32_t getMode(int32_t key) const;
    void setMode(int32_t key, int32_t value);
    const std::map<int32_t, Page>& pages() const { return m_pages; }

private:
    bool modeOn(int32_t key) const { return getMode(key) == 1; }
    void appendPage();
    // With the all-pages check nothing goes unless every page is empty.
    void compact(bool allPagesCheck, bool stopAfterOne);
    void focus(int32_t winIndex);

    int32_t m_previousCellsPerPage = 0;
    int32_t m_cellsPerPage = 0;
    int32_t m_previousPage = 0;
    int32_t m_currentPage = 0;
    int32_t m_pageCount = 0;
    int32_t m_focusWinIndex = 0;
    int32_t m_totalCells = 0;
    bool m_maximised = false;
    IWindowAdapter* m_adapter;
    std::map<int32_t, Page> m_pages;
    std::map<int32_t, int32_t> m_modes;
    // What every lookup that finds nothing answers, reset each time.
    CellData m_emptyCell;
};

} // namespace Video
} // namespace Mobile
} // namespace Orvik
