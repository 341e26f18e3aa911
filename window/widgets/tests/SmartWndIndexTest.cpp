// The container's operations by window index: after a swap of positions 0
// and 3 every operation must reach the cell holding the index, not the cell
// at the position of that number; unknown indices change nothing and answer
// their defaults; position-addressed operations take positions.
#include <functional>

#include <QTest>
#include <QWidget>

#include "window/widgets/TopToolbar.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// Four cells with positions 0 and 3 swapped: window 0 shows at position 3.
struct Swapped {
    Swapped()
    {
        // Windows 1 and 2 stay at their own positions, and 0 and 3 trade places. The check is
        // EXPECT because a fatal assertion cannot be used in a constructor.
        container.resize(600, 600);
        EXPECT_EQ(container.setSplitCount(4, true), 0);
        container.swapCells(0, 3);
    }
    // Takes a position, not a window index: at(3) is the cell of window 0 and at(0) the cell of
    // window 3.
    QSmartPlayMgr* at(int position) { return cellAt(container, position); }
    QSmartWnd container;
};

struct IndexCase {
    const char* name;
    // Gets a container of its own, so a check may change it freely. A fatal assertion inside ends
    // only that check, and the cases after it still run.
    std::function<void(Swapped&)> check;
};

TEST(SmartWndIndex, OperationsAfterASwap)
{
    const IndexCase cases[] = {
        {"both mappings",
         [](Swapped& s) {
             // Both directions are asked, as they are separate lookups that must agree. Window 1
             // was not swapped and still maps to itself, and numbers outside 0 to 3 answer -1
             // either way.
             EXPECT_EQ(s.container.positionOf(0), 3);
             EXPECT_EQ(s.container.positionOf(3), 0);
             EXPECT_EQ(s.container.windowIndexAt(0), 3);
             EXPECT_EQ(s.container.windowIndexAt(3), 0);
             EXPECT_EQ(s.container.positionOf(1), 1);
             EXPECT_EQ(s.container.positionOf(4), -1);
             EXPECT_EQ(s.container.windowIndexAt(-1), -1);
         }},
        {"setStreamState (0, 1) changes the cell shown at position 3",
         [](Swapped& s) {
             s.container.setStreamState(0, 1);
             EXPECT_EQ(s.at(3)->streamState(), 1);
             // The cell at position 0 is the one that would change if the index were taken for a
             // position.
             EXPECT_EQ(s.at(0)->streamState(), SWM::StreamIdle);
             EXPECT_EQ(s.container.streamState(0), 1);
             EXPECT_EQ(s.container.streamState(3), SWM::StreamIdle);
         }},
        {"record, talk, sound, snapshot and type reach window 0 at position 3",
         [](Swapped& s) {
             s.container.setRecordState(0, 2);
             s.container.setTalkState(0, 4);
             s.container.setAudioState(0, true);
             s.container.setSnapshotResult(0, true);
             // Stream mode 0 becomes type 2 in the cell, and isSdStream then answers 0. Window 3
             // keeps the default type 3, for which it answers 1.
             s.container.setStreamType(0, 0);
             s.container.setPtzMode(0, true);
             QSmartPlayMgr* cell = s.at(3);
             EXPECT_EQ(cell->recordState(), 2);
             EXPECT_EQ(cell->talkState(), 4);
             EXPECT_TRUE(cell->audioState());
             EXPECT_TRUE(cell->snapshotResult());
             EXPECT_EQ(cell->streamType(), 2);
             EXPECT_TRUE(cell->ptzMode());
             EXPECT_TRUE(s.container.audioState(0));
             EXPECT_FALSE(s.container.audioState(3));
             EXPECT_EQ(s.container.isSdStream(0), 0);
             EXPECT_EQ(s.container.isSdStream(3), 1);
             // Window 3, shown at position 0, must still have its defaults after all the calls for
             // window 0.
             QSmartPlayMgr* other = s.at(0);
             EXPECT_EQ(other->recordState(), 0);
             EXPECT_EQ(other->talkState(), 0);
             EXPECT_FALSE(other->audioState());
         }},
        {"title, identity, clocks and meter",
         [](Swapped& s) {
             // The two windows get different names, so a call that reached the wrong cell would
             // show up as the other name.
             s.container.setIdentity(0, QStringLiteral("SN1"), QStringLiteral("door"), 2);
             s.container.setTitle(3, QStringLiteral("yard"));
             s.container.startRecordClock(0);
             s.container.startBitRate(0);
             QString id;
             QString name;
             int channel = -1;
             s.container.identity(0, id, name, channel);
             EXPECT_EQ(id, QStringLiteral("SN1"));
             EXPECT_EQ(name, QStringLiteral("door"));
             EXPECT_EQ(channel, 2);
             // The name given with the identity is also the title, while window 3 got its title
             // without an identity.
             EXPECT_EQ(s.container.title(0), QStringLiteral("door"));
             EXPECT_EQ(s.at(0)->title(), QStringLiteral("yard"));
             EXPECT_TRUE(s.at(3)->recordClockRunning());
             EXPECT_TRUE(s.at(3)->bitRateRunning());
             EXPECT_FALSE(s.at(0)->recordClockRunning());
             // Stopping goes by window index too, so it must find the same cell at position 3 that
             // starting did.
             s.container.stopRecordClock(0);
             s.container.stopBitRate(0);
             EXPECT_FALSE(s.at(3)->recordClockRunning());
             EXPECT_FALSE(s.at(3)->bitRateRunning());
         }},
        {"cover and black-out of window 0's surface",
         [](Swapped& s) {
             s.container.setPlaying(0, true);
             // Playing blacks out the surface that shows window 0 and leaves the one at position 0
             // alone. showCover then takes the black-out off again and answers 0.
             EXPECT_TRUE(s.at(3)->video()->blackOut());
             EXPECT_FALSE(s.at(0)->video()->blackOut());
             EXPECT_EQ(s.container.showCover(0), 0);
             EXPECT_FALSE(s.at(3)->video()->blackOut());
         }},
        {"clearPicture raises the cell's sgnClearWin",
         [](Swapped& s) {
             // Both cells are watched, since a signal from the wrong one matters as much as a lost
             // one.
             QSignalSpy cleared3(s.at(3), &QSmartPlayMgr::sgnClearWin);
             QSignalSpy cleared0(s.at(0), &QSmartPlayMgr::sgnClearWin);
             s.container.clearPicture(0);
             EXPECT_EQ(cleared3.count(), 1);
             EXPECT_EQ(cleared0.count(), 0);
         }},
        {"unknown indices: defaults and nothing changed",
         [](Swapped& s) {
             // The defaults differ by call: StreamIdle, -1, false or an empty title. Only some of
             // them tell an unknown index from a known window in its first state.
             EXPECT_EQ(s.container.streamState(99), SWM::StreamIdle);
             EXPECT_EQ(s.container.streamState(-1), SWM::StreamIdle);
             EXPECT_EQ(s.container.isSdStream(-1), -1);
             EXPECT_FALSE(s.container.audioState(4));
             EXPECT_EQ(s.container.showCover(4), -1);
             EXPECT_EQ(s.container.title(-1), QString());
             // Marks that no cell holds, so the checks below prove that identity() leaves its
             // outputs untouched for an unknown index. Callers must set the outputs beforehand if
             // they read them afterwards.
             QString id = QStringLiteral("kept");
             QString name = QStringLiteral("kept");
             int channel = 7;
             s.container.identity(4, id, name, channel);
             EXPECT_EQ(id, QStringLiteral("kept"));
             EXPECT_EQ(channel, 7);
             // One below the range, the first past it and one far beyond. Every position is then
             // checked, so an index bent into range would be noticed wherever it landed.
             for (int index : {-1, 4, 300}) {
                 s.container.setStreamState(index, 1);
                 s.container.setRecordState(index, 2);
                 s.container.setAudioState(index, true);
                 s.container.setTitle(index, QStringLiteral("x"));
             }
             for (int p = 0; p < 4; ++p) {
                 EXPECT_EQ(s.at(p)->streamState(), SWM::StreamIdle) << p;
                 EXPECT_EQ(s.at(p)->recordState(), 0) << p;
                 EXPECT_FALSE(s.at(p)->audioState()) << p;
                 EXPECT_EQ(s.at(p)->title(), QString()) << p;
             }
         }},
        {"setStatusText keys the cells directly",
         [](Swapped& s) {
             // Cells that exist answer 0, and the numbers just outside the range on either side
             // answer -1.
             EXPECT_EQ(s.container.setStatusText(0, QStringLiteral("a")), 0);
             EXPECT_EQ(s.container.setStatusText(3, QStringLiteral("a")), 0);
             EXPECT_EQ(s.container.setStatusText(4, QStringLiteral("a")), -1);
             EXPECT_EQ(s.container.setStatusText(-1, QStringLiteral("a")), -1);
         }},
        {"selectWindow by index selects the position holding it",
         [](Swapped& s) {
             QSignalSpy focus(&s.container, &QSmartWnd::sgnScreenFoucsChanged);
             EXPECT_EQ(s.container.selectWindow(0), 0);
             EXPECT_EQ(s.container.selected(), 3);
             EXPECT_EQ(s.container.selectedWindowIndex(), 0);
             EXPECT_EQ(s.container.selectWindow(3), 0);
             EXPECT_EQ(s.container.selected(), 0);
             // The signal carries the old and the new window index, with -1 for no selection. Had
             // it carried positions, the lists would read "-1,3" and "3,0".
             EXPECT_EQ(caught(focus), (QStringList{"-1,0", "0,3"}));
             // An unknown index answers -1 and keeps the selection where it was.
             EXPECT_EQ(s.container.selectWindow(9), -1);
             EXPECT_EQ(s.container.selected(), 0);
             int index = -1;
             void* native = nullptr;
             EXPECT_EQ(s.container.selectedWindow(index, native), 0);
             // The selection is at position 0, so the window index is 3, and the handle is that of
             // the surface at that position.
             EXPECT_EQ(index, 3);
             EXPECT_EQ(native, s.at(0)->video()->frameSinkHandle());
         }},
        {"selectWindow in the single view answers 0 and changes nothing",
         [](Swapped& s) {
             // Window 1 is at position 1 in spite of the swap, so the selection checked below
             // reads the same either way.
             EXPECT_EQ(s.container.selectWindow(1), 0);
             ASSERT_EQ(s.container.selectAndSetGridMode(1, 0, false), 0);
             // Made after the change to the single view, so it sees only what selectWindow(0)
             // does.
             QSignalSpy focus(&s.container, &QSmartWnd::sgnScreenFoucsChanged);
             // The answer is 0 although the selection does not move, so a caller cannot take 0 to
             // mean that the window is now selected.
             EXPECT_EQ(s.container.selectWindow(0), 0);
             EXPECT_EQ(s.container.selected(), 1);
             EXPECT_EQ(focus.count(), 0);
         }},
        {"selectedState with nothing selected leaves the outputs",
         [](Swapped& s) {
             int values[5] = {7, 7, 7, 7, 7};
             s.container.selectedState(values[0], values[1], values[2], values[3], values[4]);
             for (int v : values) {
                 EXPECT_EQ(v, 7);
             }
             int index = 42;
             // Any address that is not null will do as a mark; the test only compares it and does
             // not follow it.
             void* native = &index;
             EXPECT_EQ(s.container.selectedWindow(index, native), -1);
             EXPECT_EQ(index, 42);
             EXPECT_EQ(native, &index);
         }},
        {"selectedState of the selected cell; audio written only when on",
         [](Swapped& s) {
             s.container.setRecordState(0, 2);
             s.container.setTalkState(0, 4);
             s.at(3)->setPtzState(true);
             s.container.setStreamType(0, 1);
             ASSERT_EQ(s.container.selectWindow(0), 0);
             int recording = 7, talking = 7, ptz = 7, type = 7, audio = 7;
             s.container.selectedState(recording, talking, ptz, type, audio);
             // The record state 2 and the talk state 4 are reported as plain 1, while the stream
             // type comes through unchanged as 3.
             EXPECT_EQ(recording, 1);
             EXPECT_EQ(talking, 1);
             EXPECT_EQ(ptz, 1);
             EXPECT_EQ(type, 3);
             // The sound is off, and the 7 from before the call remains. The other four outputs
             // are written either way, as the 0 for recording shows below, so a caller must clear
             // the audio value itself before each call.
             EXPECT_EQ(audio, 7);
             s.container.setAudioState(0, true);
             s.container.setRecordState(0, 0);
             s.container.selectedState(recording, talking, ptz, type, audio);
             EXPECT_EQ(recording, 0);
             EXPECT_EQ(audio, 1);
         }},
        {"position-addressed operations take positions",
         [](Swapped& s) {
             QRect rect;
             QPoint topLeft;
             EXPECT_EQ(s.container.cellGeometry(3, rect, topLeft), 0);
             EXPECT_EQ(topLeft, s.at(3)->pos());
             // The rectangle is in the cell's own coordinates and starts at 0, 0. Where the cell
             // lies in the container is given apart, in topLeft.
             EXPECT_EQ(rect, QRect(QPoint(0, 0), s.at(3)->size()));
             EXPECT_EQ(s.container.setRangeSelectMode(3, true), 0);
             // Read as a window index, 3 would have reached the cell at position 0 instead.
             EXPECT_TRUE(s.at(3)->rangeSelectMode());
             EXPECT_FALSE(s.at(0)->rangeSelectMode());
             EXPECT_EQ(s.container.setVideoUpdatesEnabled(0, false), 0);
             EXPECT_FALSE(s.at(0)->video()->updatesEnabled());
             EXPECT_TRUE(s.at(3)->video()->updatesEnabled());
             for (int p : {-1, 4}) {
                 EXPECT_EQ(s.container.cellGeometry(p, rect, topLeft), -1) << p;
                 EXPECT_EQ(s.container.setRangeSelectMode(p, true), -1) << p;
                 EXPECT_EQ(s.container.setVideoTextColor(p, Qt::red), -1) << p;
                 EXPECT_EQ(s.container.setVideoFont(p, QFont()), -1) << p;
                 EXPECT_EQ(s.container.setVideoBackground(p, Qt::red), -1) << p;
                 EXPECT_EQ(s.container.setVideoUpdatesEnabled(p, true), -1) << p;
             }
             // A hidden cell beyond the split count has no geometry to give.
             ASSERT_EQ(s.container.setSplitCount(1, true), 0);
             // A smaller split hides cells but does not remove them. Position 1 therefore still
             // takes a setting below, though it has no geometry to report.
             EXPECT_EQ(s.container.cellCount(), 4);
             EXPECT_EQ(s.container.cellGeometry(1, rect, topLeft), -1);
             EXPECT_EQ(s.container.setRangeSelectMode(1, true), 0);
         }},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        Swapped s;
        c.check(s);
    }
}

// The container-wide settings reach every cell, shown or hidden.
TEST(SmartWndIndex, ContainerWideSettingsReachEveryCell)
{
    QSmartWnd container;
    container.resize(600, 600);
    // Going to 9 and back to 4 leaves five cells that exist but are hidden, at positions 4 to 8.
    ASSERT_EQ(container.setSplitCount(9, true), 0);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    ASSERT_EQ(container.cellCount(), 9);
    // A mode other than 8, so that the 8 read below is known to come from the change of play mode.
    ASSERT_EQ(container.setScaleMode(3, true), 0);

    container.setPlayMode(2);
    EXPECT_EQ(container.scaleMode(), 8);
    // A moving page takes the shown toolbars away; cells of hidden positions
    // have their decorations hidden and ignore it.
    for (int p = 0; p < 9; ++p) {
        cellAt(container, p)->topToolbar()->show();
    }
    container.setWebMoving(true);
    for (int p = 0; p < 9; ++p) {
        QSmartPlayMgr* cell = cellAt(container, p);
        EXPECT_EQ(cell->playMode(), 2) << p;
        EXPECT_EQ(cell->topToolbar()->isVisible(), p >= 4) << p;
    }
    // Hides the five toolbars that the move had left showing. The stop of the move that follows
    // must not bring any toolbar back while the decorations are hidden.
    container.setDecorationsVisibleAll(false);
    container.setWebMoving(false);
    for (int p = 0; p < 9; ++p) {
        EXPECT_TRUE(cellAt(container, p)->decorationsHidden()) << p;
        EXPECT_FALSE(cellAt(container, p)->topToolbar()->isVisible()) << p;
    }
    // Shown again, the page's stop brings back what the move took away.
    container.setDecorationsVisibleAll(true);
    container.setWebMoving(false);
    for (int p = 0; p < 9; ++p) {
        EXPECT_FALSE(cellAt(container, p)->decorationsHidden()) << p;
        // The toolbars at positions 4 to 8 went with the decorations and not with the move, so the
        // stop does not bring them back.
        EXPECT_EQ(cellAt(container, p)->topToolbar()->isVisible(), p < 4) << p;
    }
}

} // namespace
