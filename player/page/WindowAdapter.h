// The flat operations through which a window layer drives the cell and page
// model: page managers are made and destroyed here, asked for their state,
// and told to act. A cell is named by window index or by grid position; an
// operation on a cell that no page holds answers false, -1 or null and
// changes nothing. A null manager answers the same.
//
// Threads: one caller at a time per manager; the live-manager set has its
// own lock, as managers may be made on several threads.
#pragma once

#include <stdint.h>

#include "player/page/CellData.h"

class IWindowAdapter;

namespace Orvik {
namespace Mobile {
namespace Video {

class PageManager;

namespace WindowAdapter {

PageManager* createPageManager(IWindowAdapter* adapter);
// Only managers made by createPageManager are deleted.
void destroyPageManager(PageManager* manager);

int32_t getPageCount(PageManager* manager);
int32_t getCurrentPage(PageManager* manager);
int32_t getCellsPerPage(PageManager* manager);
int32_t getFocusWinIndex(PageManager* manager);
int32_t getFocusPosition(PageManager* manager);
int32_t getFocusPage(PageManager* manager);
bool hasFocusCell(PageManager* manager);
int32_t getMaxCellWinIndex(PageManager* manager);
bool isMaximised(PageManager* manager);
bool isFreezeMode(PageManager* manager);
bool hasNextPage(PageManager* manager);
bool hasPreviousPage(PageManager* manager);
int32_t getMode(PageManager* manager, int32_t key);
bool setMode(PageManager* manager, int32_t key, int32_t value);
bool setFreezeMode(PageManager* manager, bool on);
bool setMoveEnabled(PageManager* manager, bool on);

int32_t getWinIndexAt(PageManager* manager, int32_t position);
bool isCellFreeAt(PageManager* manager, int32_t position);
bool getStateAAt(PageManager* manager, int32_t position);
bool getStateBAt(PageManager* manager, int32_t position);
bool isCellUsed(PageManager* manager, int32_t winIndex);
bool setCellUsed(PageManager* manager, int32_t winIndex, bool used);
bool setStateA(PageManager* manager, int32_t winIndex, bool on);
bool setStateB(PageManager* manager, int32_t winIndex, bool on);
// Texts answered stay valid until the cell changes.
const char* getToolbarText(PageManager* manager, int32_t winIndex);
bool setToolbarText(PageManager* manager, const char* text, int32_t winIndex);
const char* getCellText(PageManager* manager, int32_t winIndex, int32_t key);
// A null text removes the key.
bool setCellText(PageManager* manager, int32_t winIndex, int32_t key, const char* text);
const char* getCellProperty(PageManager* manager, int32_t winIndex, const char* name);
// A null value removes the name.
bool setCellProperty(PageManager* manager, int32_t winIndex, const char* name, const char* value);

// Null for a null manager.
CellData* acquireCell(PageManager* manager, int32_t winIndex);
bool releaseCell(PageManager* manager, int32_t winIndex);
bool selectCell(PageManager* manager, int32_t position);
bool reselectFocus(PageManager* manager);
bool changePage(PageManager* manager, int32_t page);
bool previousPage(PageManager* manager);
bool nextPage(PageManager* manager);
bool setSplit(PageManager* manager, int32_t cellsPerPage);
bool notifySplit(PageManager* manager);
bool resetPages(PageManager* manager);
// Each maximises when normal and restores when maximised.
bool maximiseCell(PageManager* manager, int32_t position);
bool resumeCell(PageManager* manager, int32_t position);
bool toggleMaxCell(PageManager* manager, int32_t position);
bool longClickMoveBegin(PageManager* manager, int32_t position, float x, float y);
bool longClickMoving(PageManager* manager, int32_t position, float x, float y);
bool longClickMoveEnd(PageManager* manager, int32_t position, float x, float y);
// The two cells exchange their positions; false when both are free.
bool doSwapCell(PageManager* manager, int32_t target, int32_t source);

// Four places in the table kept for callers built against it: each answers
// true and does nothing, whatever the manager.
bool reserved1(PageManager* manager);
bool reserved2(PageManager* manager);
bool reserved3(PageManager* manager);
bool reserved4(PageManager* manager);

} // namespace WindowAdapter
} // namespace Video
} // namespace Mobile
} // namespace Orvik
