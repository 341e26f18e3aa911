// Layout callbacks of the page model. Slot order fixed.
#pragma once

// A pure interface for changes to cells, pages and windows, in which every callback returns a bool
// and the virtual destructor takes the first slots.
class IWindowAdapter {
public:
    virtual ~IWindowAdapter() = default;
    virtual bool doMaxCell(int position) = 0;
    virtual bool doResumeCell(int position) = 0;
    virtual bool doShowFocusCell(int position) = 0;
    virtual bool doHideFocusCell(int position) = 0;
    virtual bool doShowPTZPic(int position, int kind) = 0;
    virtual bool doSetToolbarText(int position, const char* text) = 0;
    virtual bool doResetCellPosition(int position, int kind) = 0;
    virtual bool doPageChange(int newPage, int oldPage, int windowIndex, int kind) = 0;
    virtual bool onLongClickMoveBegin(int windowIndex, float x, float y) = 0;
    virtual bool onLongClickMoving(int windowIndex, float x, float y) = 0;
    virtual bool onLongClickMoveEnd(int windowIndex, float x, float y) = 0;
    virtual bool onMoveWindowBegin(int windowIndex) = 0;
    virtual bool onSplitNumber(int cellsPerPage, int page, int previousCellsPerPage, int previousPage) = 0;
    // Takes the new index first, while IWindowListener::onSelectWinChange names the old one first;
    // code that passes one on to the other has to swap them.
    virtual bool onSelectWinIndexChange(int newWindowIndex, int oldWindowIndex) = 0;
    // True at the first page, false at the last.
    virtual bool onNomorePage(bool first) = 0;
};
