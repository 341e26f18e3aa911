// An IWindowAdapter that notes every call as text, e.g. "doPageChange(1,0,5,1)",
// and answers the long-click calls as the test sets.
#pragma once

#include <string>
#include <vector>

#include "window/videowindowmanager/IWindowAdapter.h"

namespace Orvik {
namespace Mobile {
namespace Video {
namespace Test {

// Each override passes its slot name and integers to note, which always returns true, so this
// adapter agrees to everything except the three long-click calls; those return the public flags,
// false until a test sets them.
class CRecordingWindowAdapter : public IWindowAdapter {
public:
    bool doMaxCell(int position) override { return note("doMaxCell", {position}); }
    bool doResumeCell(int position) override { return note("doResumeCell", {position}); }
    bool doShowFocusCell(int position) override { return note("doShowFocusCell", {position}); }
    bool doHideFocusCell(int position) override { return note("doHideFocusCell", {position}); }
    bool doShowPTZPic(int position, int kind) override { return note("doShowPTZPic", {position, kind}); }
    bool doSetToolbarText(int position, const char* text) override
    {
        return note("doSetToolbarText", {position}, text);
    }
    bool doResetCellPosition(int position, int kind) override { return note("doResetCellPosition", {position, kind}); }
    bool doPageChange(int newPage, int oldPage, int windowIndex, int kind) override
    {
        return note("doPageChange", {newPage, oldPage, windowIndex, kind});
    }
    // The two float coordinates are unnamed and left out of the text, so a test can check which
    // cell was dragged but not where to. The true from note is dropped in favour of the flag.
    bool onLongClickMoveBegin(int windowIndex, float, float) override
    {
        note("onLongClickMoveBegin", {windowIndex});
        return takesBegin;
    }
    bool onLongClickMoving(int windowIndex, float, float) override
    {
        note("onLongClickMoving", {windowIndex});
        return takesMoving;
    }
    bool onLongClickMoveEnd(int windowIndex, float, float) override
    {
        note("onLongClickMoveEnd", {windowIndex});
        return takesEnd;
    }
    bool onMoveWindowBegin(int windowIndex) override { return note("onMoveWindowBegin", {windowIndex}); }
    bool onSplitNumber(int cellsPerPage, int page, int previousCellsPerPage, int previousPage) override
    {
        return note("onSplitNumber", {cellsPerPage, page, previousCellsPerPage, previousPage});
    }
    bool onSelectWinIndexChange(int newWindowIndex, int oldWindowIndex) override
    {
        return note("onSelectWinIndexChange", {newWindowIndex, oldWindowIndex});
    }
    bool onNomorePage(bool first) override { return note("onNomorePage", {first ? 1 : 0}); }

    // The calls noted since the last take.
    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        // Swapping with an empty vector hands over the calls and clears the record in one step, so
        // a test can discard its setup calls before the part it checks.
        taken.swap(calls);
        return taken;
    }
    // The noted calls of one slot.
    std::vector<std::string> of(const std::string& slot) const
    {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            // The opening bracket is part of the comparison, so a slot name that is only the
            // beginning of another does not match: "onLongClickMove" finds no
            // "onLongClickMoveBegin(6)".
            if (call.compare(0, slot.size() + 1, slot + "(") == 0) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::vector<std::string> calls;
    bool takesBegin = false;
    bool takesMoving = false;
    bool takesEnd = false;

private:
    // Builds the text that tests compare literally: slot doSetToolbarText with {1} and "gate"
    // becomes "doSetToolbarText(1,gate)". Changing the format breaks those expectations.
    bool note(const char* slot, std::initializer_list<int> values, const char* text = nullptr)
    {
        std::string call = std::string(slot) + "(";
        const char* separator = "";
        for (int value : values) {
            call += separator + std::to_string(value);
            separator = ",";
        }
        // A null text adds nothing, not even a comma, so it reads like a call without text.
        if (text != nullptr) {
            call += std::string(",") + text;
        }
        calls.push_back(call + ")");
        return true;
    }
};

} // namespace Test
} // namespace Video
} // namespace Mobile
} // namespace Orvik
