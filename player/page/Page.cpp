/*
 * Keeps a page's cells in a map keyed by window index, while each cell carries its own position,
 * so finding a position means walking the map. Key and position agree at first and drift apart
 * once addCellData swaps windows. A failed cell lookup hands out the one empty cell shared with
 * the manager, recognisable by position -1.
 */
#include "player/page/Page.h"

#include "player/PlayerLog.h"

namespace Orvik {
namespace Mobile {
namespace Video {

namespace {

const char* const logTag = "Player";

} // namespace

Page::Page(int32_t cellsPerPage, int32_t pageIndex, const int32_t& currentCellsPerPage, CellData& emptyCell)
    : m_cellsPerPage(cellsPerPage),
      m_pageIndex(pageIndex),
      m_currentCellsPerPage(currentCellsPerPage),
      m_emptyCell(emptyCell)
{
    // Page 2 with 4 cells gets positions 8 to 11.
    const int32_t first = pageIndex * cellsPerPage;
    for (int32_t position = first; position < first + cellsPerPage; ++position) {
        m_cells.emplace(position, CellData(position));
    }
}

CellData& Page::empty()
{
    // Reset on each miss, so nothing a caller wrote into it earlier shows up again.
    m_emptyCell = CellData();
    return m_emptyCell;
}

void Page::addCellData(const CellData& cell)
{
    if (cell.winIndex == -1) {
        PLAYER_LOG(logTag, "error winIndex[%d]\n\n", cell.winIndex);
    }
    int32_t displaced = -1;
    for (auto it = m_cells.begin(); it != m_cells.end(); ++it) {
        if (it->second.position == cell.position) {
            displaced = it->first;
            m_cells.erase(it);
            break;
        }
    }
    // A window new to the page remembers position 0.
    const int32_t remembered = m_cells.emplace(cell.winIndex, CellData(0)).first->second.position;
    m_cells[cell.winIndex] = cell;
    // With windows 0 to 3 in place, window 2 coming to position 0 displaces window 0, which
    // returns as a free cell at position 2.
    if (displaced != cell.winIndex && displaced != -1 && remembered != cell.position) {
        CellData moved(displaced);
        moved.position = remembered;
        m_cells[displaced] = moved;
    }
    // A window from elsewhere adds a key: window 7 at position 1 first sends window 1 to position
    // 0, five cells on a page of four, so window 1 is dropped again.
    if (static_cast<int32_t>(m_cells.size()) > m_cellsPerPage) {
        m_cells.erase(displaced);
        if (static_cast<int32_t>(m_cells.size()) > m_cellsPerPage) {
            PLAYER_LOG(logTag, "error too many cells:[%d]\n\n", static_cast<int>(m_cells.size()));
        }
    }
}

bool Page::hasWindow(int32_t winIndex) const { return m_cells.count(winIndex) != 0; }

CellData& Page::cellByWindow(int32_t winIndex)
{
    const auto found = m_cells.find(winIndex);
    return found != m_cells.end() ? found->second : empty();
}

CellData& Page::cellAtPosition(int32_t position)
{
    for (auto& entry : m_cells) {
        if (entry.second.position == position) {
            return entry.second;
        }
    }
    return empty();
}

int32_t Page::windowAtPosition(int32_t position) const
{
    for (const auto& entry : m_cells) {
        if (entry.second.position == position) {
            return entry.second.winIndex;
        }
    }
    return -1;
}

bool Page::freeCell(int32_t winIndex)
{
    const auto found = m_cells.find(winIndex);
    if (found == m_cells.end()) {
        return false;
    }
    // The entry keeps its key and position, so the window can be acquired again.
    found->second.free = true;
    found->second.clear();
    return true;
}

bool Page::isEmpty() const
{
    const int32_t first = m_pageIndex * m_cellsPerPage;
    for (const auto& entry : m_cells) {
        const CellData& cell = entry.second;
        // Even a free cell counts as content when its position belongs to another page, since
        // dropping this page would lose it.
        if (!cell.free || cell.position < first || cell.position >= first + m_cellsPerPage) {
            return false;
        }
    }
    return true;
}

bool Page::isFull() const
{
    if (static_cast<int32_t>(m_cells.size()) < m_currentCellsPerPage) {
        return false;
    }
    for (const auto& entry : m_cells) {
        if (entry.second.free) {
            return false;
        }
    }
    return true;
}

} // namespace Video
} // namespace Mobile
} // namespace Orvik
