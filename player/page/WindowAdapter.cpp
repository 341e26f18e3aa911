/*
 * Flat functions that pass work to a page manager and give a fixed answer when the manager is
 * null. The ones that touch a cell's fields first look the cell up through cellOf or cellAt, which
 * turn the model's empty cell (position -1) into null, so nothing is written into that shared
 * placeholder. Cell states and texts are then read or changed in the cell itself, while paging,
 * selection, splits and maximising are left to the manager, which tells its adapter. Creation and
 * destruction share one locked set of live managers; the other functions don't consult it, so a
 * destroyed pointer must not be passed to them.
 */
#include "player/page/WindowAdapter.h"

#include <mutex>
#include <set>
#include <string>

#include "player/PlayerLog.h"
#include "player/page/PageManager.h"

namespace Orvik {
namespace Mobile {
namespace Video {
namespace WindowAdapter {

namespace {

const char* const logTag = "player";

// Membership in the set is what entitles destroyPageManager to delete a pointer. The lock guards
// the set alone, not the managers in it.
struct LiveManagers {
    std::mutex lock;
    std::set<PageManager*> managers;
};

LiveManagers& live()
{
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe, so the first two managers may be created on different threads.
    static LiveManagers set;
    return set;
}

// Null when the manager is null or no page holds the window.
CellData* cellOf(PageManager* manager, int32_t winIndex)
{
    if (manager == nullptr) {
        return nullptr;
    }
    CellData& cell = manager->cellByWindow(winIndex);
    // The pointer leads into the manager's own page, so callers use it at once and don't keep it
    // over a call that changes pages.
    return cell.position != -1 ? &cell : nullptr;
}

// The same translation by grid position. After doSwapCell a cell's position and window index
// differ, so cellAt and cellOf can answer different cells for the same number.
CellData* cellAt(PageManager* manager, int32_t position)
{
    if (manager == nullptr) {
        return nullptr;
    }
    CellData& cell = manager->cellAtPosition(position);
    return cell.position != -1 ? &cell : nullptr;
}

// The manager must not be null; callers test that first.
bool hasFocus(PageManager* manager) { return manager->focusPosition() != -1; }

} // namespace

PageManager* createPageManager(IWindowAdapter* adapter)
{
    auto* manager = new PageManager(adapter);
    // The manager is already built here, so the lock is held for the insertion alone.
    std::lock_guard<std::mutex> lock(live().lock);
    live().managers.insert(manager);
    return manager;
}

void destroyPageManager(PageManager* manager)
{
    {
        std::lock_guard<std::mutex> lock(live().lock);
        // Erasing doubles as the test: a null, a pointer not made here or one already destroyed is
        // not in the set, and the call returns without touching it. Because look-up and removal
        // happen under one lock, two competing calls cannot both reach the delete.
        if (live().managers.erase(manager) == 0) {
            return;
        }
    }
    delete manager;
}

// While maximised this counts cells, not grid pages: two pages of four answer 8.
int32_t getPageCount(PageManager* manager) { return manager != nullptr ? manager->shownPageCount() : -1; }

int32_t getCurrentPage(PageManager* manager) { return manager != nullptr ? manager->shownPage() : -1; }

int32_t getCellsPerPage(PageManager* manager) { return manager != nullptr ? manager->getCellsPerPage() : -1; }

int32_t getFocusWinIndex(PageManager* manager) { return manager != nullptr ? manager->getFocusWinIndex() : -1; }

int32_t getFocusPosition(PageManager* manager) { return manager != nullptr ? manager->focusPosition() : -1; }

int32_t getFocusPage(PageManager* manager)
{
    // Without a focus cell the division below would turn -1 into page 0, and before the first
    // split its divisor is zero. With four cells per page, focus position 6 gives page 1.
    if (manager == nullptr || !hasFocus(manager)) {
        return -1;
    }
    return manager->focusPosition() / manager->getCellsPerPage();
}

bool hasFocusCell(PageManager* manager) { return manager != nullptr && hasFocus(manager); }

int32_t getMaxCellWinIndex(PageManager* manager)
{
    // The maximised window is the focus window; no separate record of it is kept.
    return manager != nullptr && manager->isMaximised() ? manager->getFocusWinIndex() : -1;
}

bool isMaximised(PageManager* manager) { return manager != nullptr && manager->isMaximised(); }

// A mode counts as on for the value 1 alone; a key never set answers -1 and is off.
bool isFreezeMode(PageManager* manager) { return manager != nullptr && manager->getMode(pageModeFreeze) == 1; }

bool hasNextPage(PageManager* manager)
{
    if (manager == nullptr) {
        return false;
    }
    // Maximised paging goes cell by cell, so the limit is the number of cells. With two pages of
    // four, position 6 has a next page (7 < 8) and position 7 has none.
    if (manager->isMaximised()) {
        return manager->focusPosition() + 1 < manager->getTotalCells();
    }
    return manager->getCurrentPage() + 1 < manager->getPageCount();
}

bool hasPreviousPage(PageManager* manager)
{
    if (manager == nullptr) {
        return false;
    }
    return manager->isMaximised() ? manager->focusPosition() != 0 : manager->getCurrentPage() != 0;
}

int32_t getMode(PageManager* manager, int32_t key) { return manager != nullptr ? manager->getMode(key) : -1; }

bool setMode(PageManager* manager, int32_t key, int32_t value)
{
    if (manager == nullptr) {
        return false;
    }
    manager->setMode(key, value);
    return true;
}

bool setFreezeMode(PageManager* manager, bool on) { return setMode(manager, pageModeFreeze, on ? 1 : 0); }

// The stored mode is a lock, so the flag is inverted: enabling writes 0.
bool setMoveEnabled(PageManager* manager, bool on) { return setMode(manager, pageModeMoveLock, on ? 0 : 1); }

int32_t getWinIndexAt(PageManager* manager, int32_t position)
{
    const CellData* cell = cellAt(manager, position);
    return cell != nullptr ? cell->winIndex : -1;
}

bool isCellFreeAt(PageManager* manager, int32_t position)
{
    const CellData* cell = cellAt(manager, position);
    // A position without a cell counts as free, so true does not prove that a cell is there;
    // getWinIndexAt tells the two apart with -1.
    return cell == nullptr || cell->free;
}

bool getStateAAt(PageManager* manager, int32_t position)
{
    const CellData* cell = cellAt(manager, position);
    return cell != nullptr && cell->stateA;
}

bool getStateBAt(PageManager* manager, int32_t position)
{
    const CellData* cell = cellAt(manager, position);
    return cell != nullptr && cell->stateB;
}

bool isCellUsed(PageManager* manager, int32_t winIndex)
{
    const CellData* cell = cellOf(manager, winIndex);
    return cell != nullptr && cell->used;
}

bool setCellUsed(PageManager* manager, int32_t winIndex, bool used)
{
    CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr) {
        return false;
    }
    cell->used = used;
    // Used and free are separate flags. Marking a cell used clears free, but unmarking leaves free
    // as it was; giving the cell back is the work of releaseCell.
    if (used) {
        cell->free = false;
    }
    return true;
}

bool setStateA(PageManager* manager, int32_t winIndex, bool on)
{
    CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr) {
        return false;
    }
    cell->stateA = on;
    // The two states exclude each other: switching one on clears the other. Switching one off
    // leaves the other alone, so both may be off.
    if (on) {
        cell->stateB = false;
    }
    return true;
}

bool setStateB(PageManager* manager, int32_t winIndex, bool on)
{
    CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr) {
        return false;
    }
    cell->stateB = on;
    if (on) {
        cell->stateA = false;
    }
    return true;
}

const char* getToolbarText(PageManager* manager, int32_t winIndex)
{
    const CellData* cell = cellOf(manager, winIndex);
    // Null means that no page holds the window; a cell without a text answers an empty string.
    return cell != nullptr ? cell->toolbarText.c_str() : nullptr;
}

bool setToolbarText(PageManager* manager, const char* text, int32_t winIndex)
{
    // A null text becomes an empty one, since a std::string must not be built from null. The
    // change goes through the manager and not straight into the cell, so that the adapter hears of
    // it.
    return cellOf(manager, winIndex) != nullptr && manager->setToolbarText(winIndex, text != nullptr ? text : "");
}

const char* getCellText(PageManager* manager, int32_t winIndex, int32_t key)
{
    const CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr) {
        return nullptr;
    }
    const auto found = cell->texts.find(key);
    // Null stands for both a missing cell and a missing key.
    return found != cell->texts.end() ? found->second.c_str() : nullptr;
}

bool setCellText(PageManager* manager, int32_t winIndex, int32_t key, const char* text)
{
    CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr) {
        return false;
    }
    if (text == nullptr) {
        // Removing a key that is not there changes nothing and still answers true.
        cell->texts.erase(key);
    } else {
        cell->texts[key] = text;
    }
    return true;
}

const char* getCellProperty(PageManager* manager, int32_t winIndex, const char* name)
{
    const CellData* cell = cellOf(manager, winIndex);
    if (cell == nullptr || name == nullptr) {
        return nullptr;
    }
    const auto found = cell->properties.find(name);
    return found != cell->properties.end() ? found->second.c_str() : nullptr;
}

bool setCellProperty(PageManager* manager, int32_t winIndex, const char* name, const char* value)
{
    CellData* cell = cellOf(manager, winIndex);
    // A null name is refused before it can reach the map as a key.
    if (cell == nullptr || name == nullptr) {
        return false;
    }
    if (value == nullptr) {
        cell->properties.erase(name);
    } else {
        cell->properties[name] = value;
    }
    return true;
}

CellData* acquireCell(PageManager* manager, int32_t winIndex)
{
    // For an index that no page can hold this is the address of the manager's empty cell, not
    // null. Callers must check for position -1, as whatever they write there is reset by a later
    // lookup.
    return manager != nullptr ? &manager->acquireCell(winIndex) : nullptr;
}

bool releaseCell(PageManager* manager, int32_t winIndex)
{
    return manager != nullptr && manager->releaseCell(winIndex);
}

bool selectCell(PageManager* manager, int32_t position)
{
    return manager != nullptr && manager->selectCell(position, true);
}

bool reselectFocus(PageManager* manager)
{
    // Selecting the focus cell again with paging turns back to its page if an earlier selection
    // left another page showing.
    return manager != nullptr && hasFocus(manager) && manager->selectCell(manager->focusPosition(), true);
}

bool changePage(PageManager* manager, int32_t page)
{
    if (manager == nullptr) {
        return false;
    }
    // The manager's own answer is not passed on: true says that there was a manager, and
    // getCurrentPage tells whether the page changed.
    manager->changePage(page, true);
    return true;
}

bool previousPage(PageManager* manager) { return manager != nullptr && manager->previousPage(); }

bool nextPage(PageManager* manager) { return manager != nullptr && manager->nextPage(); }

bool setSplit(PageManager* manager, int32_t cellsPerPage)
{
    return manager != nullptr && manager->setSplit(cellsPerPage);
}

bool notifySplit(PageManager* manager) { return manager != nullptr && manager->notifySplit(); }

bool resetPages(PageManager* manager)
{
    if (manager == nullptr) {
        return false;
    }
    manager->reset();
    return true;
}

bool maximiseCell(PageManager* manager, int32_t position) { return toggleMaxCell(manager, position); }

bool resumeCell(PageManager* manager, int32_t position) { return toggleMaxCell(manager, position); }

bool toggleMaxCell(PageManager* manager, int32_t position)
{
    return manager != nullptr && manager->doMaxCell(position);
}

bool longClickMoveBegin(PageManager* manager, int32_t position, float x, float y)
{
    return manager != nullptr && manager->longClickMoveBegin(position, x, y);
}

bool longClickMoving(PageManager* manager, int32_t position, float x, float y)
{
    return manager != nullptr && manager->longClickMoving(position, x, y);
}

bool longClickMoveEnd(PageManager* manager, int32_t position, float x, float y)
{
    return manager != nullptr && manager->longClickMoveEnd(position, x, y);
}

bool doSwapCell(PageManager* manager, int32_t target, int32_t source)
{
    CellData* targetCell = cellAt(manager, target);
    CellData* sourceCell = cellAt(manager, source);
    if (targetCell == nullptr || sourceCell == nullptr) {
        return false;
    }
    if (targetCell->free && sourceCell->free) {
        PLAYER_LOG(logTag, "source[%d], target[%d], is empty\n\n", source, target);
        return false;
    }
    // Only the positions change hands; each cell stays filed under its window index. Swapping
    // windows 1 and 6 from their first places leaves window 1 at position 6 and window 6 at
    // position 1. The adapter is not told.
    std::swap(targetCell->position, sourceCell->position);
    return true;
}

bool reserved1(PageManager*) { return true; }

bool reserved2(PageManager*) { return true; }

bool reserved3(PageManager*) { return true; }

bool reserved4(PageManager*) { return true; }

} // namespace WindowAdapter
} // namespace Video
} // namespace Mobile
} // namespace Orvik
