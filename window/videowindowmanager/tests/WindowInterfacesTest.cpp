// The plug-in is built against the slot order of the window interfaces: each
// operation must keep its place in the table, one after the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "window/videowindowmanager/ISocketListener.h"
#include "window/videowindowmanager/ITalkerListener.h"
#include "window/videowindowmanager/IVideoAdapter.h"
#include "window/videowindowmanager/IWindowAdapter.h"
#include "window/videowindowmanager/IWindowListener.h"

namespace {

// The table slot of a virtual operation, from the Itanium C++ ABI form of a
// pointer to member: the slot's byte offset plus one.
template <typename Member>
ptrdiff_t slotOf(Member member)
{
    struct {
        ptrdiff_t pointer;
        ptrdiff_t adjustment;
    } raw;
    static_assert(sizeof(member) == sizeof(raw), "Itanium pointer to member");
    std::memcpy(&raw, &member, sizeof(raw));
    EXPECT_EQ(raw.pointer & 1, 1) << "not virtual";
    return (raw.pointer - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

// Slots follow one another from first (the destructor takes the slots
// before them: two in this ABI).
template <typename... Members>
void expectConsecutive(ptrdiff_t first, Members... members)
{
    ptrdiff_t expected = first;
    for (ptrdiff_t slot : {slotOf(members)...}) {
        EXPECT_EQ(slot, expected);
        ++expected;
    }
}

TEST(WindowInterfaces, SlotOrders)
{
    expectConsecutive(2, &IWindowListener::onPlayResult, &IWindowListener::onPlayTime, &IWindowListener::onTalkState,
                      &IWindowListener::onWndState, &IWindowListener::onPlayFinished,
                      &IWindowListener::onRecordStopped, &IWindowListener::onFileTime, &IWindowListener::onBadFile,
                      &IWindowListener::onPlayWindowClosed, &IWindowListener::onAudioState,
                      &IWindowListener::onWinDivChanged, &IWindowListener::onWidgetAction,
                      &IWindowListener::onReceiveData, &IWindowListener::onSelectWinChange,
                      &IWindowListener::onPlayFirstFrame);
    expectConsecutive(2, &IVideoAdapter::getWinIndexView, &IVideoAdapter::notifyPlay, &IVideoAdapter::notifyStop,
                      &IVideoAdapter::onPlayerResult, &IVideoAdapter::onResolutionChanged, &IVideoAdapter::onFrameLost,
                      &IVideoAdapter::onStreamPlayed, &IVideoAdapter::onRecordStop,
                      &IVideoAdapter::onStreamStartRequest, &IVideoAdapter::onReceiveData,
                      &IVideoAdapter::onPlayFinished, &IVideoAdapter::onFileTime, &IVideoAdapter::onPlayerTime,
                      &IVideoAdapter::onNetworkDisconnected, &IVideoAdapter::onBadFile);
    // No destructor slot.
    expectConsecutive(0, &ITalkerListener::onPlayReady, &ITalkerListener::onState);
    expectConsecutive(2, &IWindowAdapter::doMaxCell, &IWindowAdapter::doResumeCell, &IWindowAdapter::doShowFocusCell,
                      &IWindowAdapter::doHideFocusCell, &IWindowAdapter::doShowPTZPic,
                      &IWindowAdapter::doSetToolbarText, &IWindowAdapter::doResetCellPosition,
                      &IWindowAdapter::doPageChange, &IWindowAdapter::onLongClickMoveBegin,
                      &IWindowAdapter::onLongClickMoving, &IWindowAdapter::onLongClickMoveEnd,
                      &IWindowAdapter::onMoveWindowBegin, &IWindowAdapter::onSplitNumber,
                      &IWindowAdapter::onSelectWinIndexChange, &IWindowAdapter::onNomorePage);
    expectConsecutive(2, &ISocketListener::MessageBack);
}

} // namespace
