// The cells of one page, keyed by window index. A page made for index p
// with n cells per page starts with n free cells at positions p*n to
// p*n+n-1; swaps may leave it holding cells whose position lies elsewhere.
//
// Threads: the page manager's caller only; no lock.
#pragma once

#include <map>
#include <stdint.h>

#include "player/page/CellData.h"

namespace Orvik {
namespace Mobile {
namespace Video {

class Page {
public:
    // The current cells per page and the empty cell are the manager's.
    Page(int32_t cellsPerPage, int32_t pageIndex, const int32_t& currentCellsPerPage, CellData& emptyCell);

    // Stores the cell under its window index; a window it displaces from
    // that position takes the incoming window's old position.
    void addCellData(const CellData& cell);
    bool hasWindow(int32_t winIndex) const;
    // The empty cell when none.
    CellData& cellByWindow(int32_t winIndex);
    CellData& cellAtPosition(int32_t position);
    int32_t windowAtPosition(int32_t position) const;
    // False when the page does not hold the window.
    bool freeCell(int32_t winIndex);
    bool isEmpty() const;
    bool isFull() const;

    int32_t getPageIndex() const { return m_pageIndex; }
    const std::map<int32_t, CellData>& cells() const { return m_cells; }

private:
    CellData& empty();

    int32_t m_cellsPerPage;
    int32_t m_pageIndex;
    const int32_t& m_currentCellsPerPage;
    std::map<int32_t, CellData> m_cells;
    CellData& m_emptyCell;
};

} // namespace Video
} // namespace Mobile
} // namespace Orvik
