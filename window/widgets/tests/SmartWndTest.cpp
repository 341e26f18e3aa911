// The container: the layout rule as a table, split counts and custom grids,
// selection, the cell actions and the signals they become, swaps and their
// undoing, drag-play, and the PTZ overlay around the entered cell.
#include <QTest>
#include <QWidget>

#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// One row of the layout table: which layout, the area it divides, and the slot expected for one
// position. Rows and columns matter only when split is 0.
struct LayoutCase {
    int split; // 0: the custom grid below
    int rows, columns;
    QSize area;
    int position;
    QRect slot;
};

// Both corners are inclusive, as in this QRect constructor: (0, 0) to (599, 599) is 600 wide, and
// a second corner of (-1, -1) gives an empty rectangle.
QRect corners(int x1, int y1, int x2, int y2)
{
    return QRect(QPoint(x1, y1), QPoint(x2, y2));
}

TEST(SmartWnd, LayoutRule)
{
    // 600 divides evenly by each grid size in the table, so no pixels are left over; 1001 leaves a
    // remainder in each grid except the single cell, which shows how rounding is handled.
    const QSize small(600, 600);
    const QSize odd(1001, 1001);
    // Splits 6, 8, 13 and 20 join grid cells into larger slots. Split 6 is a 3 by 3 grid whose
    // position 0 takes 2 by 2 cells: on 1001 a grid cell is 1001 / 3 = 333 wide, so the slot runs
    // from 0 to 665 and position 5 starts at 666. Split 13 puts its large slot in the middle as
    // position 5, and split 20 has two slots of 3 by 3 side by side at the top.
    const LayoutCase cases[] = {
        {1, 0, 0, small, 0, corners(0, 0, 599, 599)},
        {4, 0, 0, small, 3, corners(300, 300, 599, 599)},
        {6, 0, 0, small, 0, corners(0, 0, 399, 399)},
        {6, 0, 0, small, 1, corners(400, 0, 599, 199)},
        {6, 0, 0, small, 3, corners(0, 400, 199, 599)},
        {6, 0, 0, small, 5, corners(400, 400, 599, 599)},
        // Past the last place of a drawn layout: the first grid cell.
        {6, 0, 0, small, 6, corners(0, 0, 199, 199)},
        {8, 0, 0, small, 0, corners(0, 0, 449, 449)},
        {8, 0, 0, small, 3, corners(450, 300, 599, 449)},
        {8, 0, 0, small, 4, corners(0, 450, 149, 599)},
        {8, 0, 0, small, 9, corners(0, 0, 149, 149)},
        {9, 0, 0, small, 8, corners(400, 400, 599, 599)},
        {13, 0, 0, small, 4, corners(0, 150, 149, 299)},
        {13, 0, 0, small, 5, corners(150, 150, 449, 449)},
        {13, 0, 0, small, 8, corners(450, 300, 599, 449)},
        {13, 0, 0, small, 12, corners(450, 450, 599, 599)},
        {13, 0, 0, small, 13, corners(0, 0, 149, 149)},
        {16, 0, 0, small, 15, corners(450, 450, 599, 599)},
        {20, 0, 0, small, 0, corners(0, 0, 299, 299)},
        {20, 0, 0, small, 1, corners(300, 0, 599, 299)},
        {20, 0, 0, small, 2, corners(0, 300, 99, 399)},
        {20, 0, 0, small, 19, corners(500, 500, 599, 599)},
        {25, 0, 0, small, 24, corners(480, 480, 599, 599)},
        {36, 0, 0, small, 35, corners(500, 500, 599, 599)},
        {64, 0, 0, small, 63, corners(525, 525, 599, 599)},
        {100, 0, 0, small, 99, corners(540, 540, 599, 599)},
        {0, 2, 3, small, 0, corners(0, 0, 199, 299)},
        {0, 2, 3, small, 5, corners(400, 300, 599, 599)},
        {1, 0, 0, odd, 0, corners(0, 0, 1000, 1000)},
        {4, 0, 0, odd, 3, corners(500, 500, 999, 999)},
        {6, 0, 0, odd, 0, corners(0, 0, 665, 665)},
        {6, 0, 0, odd, 5, corners(666, 666, 998, 998)},
        {8, 0, 0, odd, 7, corners(750, 750, 999, 999)},
        {9, 0, 0, odd, 8, corners(666, 666, 998, 998)},
        {13, 0, 0, odd, 5, corners(250, 250, 749, 749)},
        {16, 0, 0, odd, 15, corners(750, 750, 999, 999)},
        {20, 0, 0, odd, 1, corners(498, 0, 995, 497)},
        {20, 0, 0, odd, 19, corners(830, 830, 995, 995)},
        {25, 0, 0, odd, 24, corners(800, 800, 999, 999)},
        {36, 0, 0, odd, 35, corners(830, 830, 995, 995)},
        {64, 0, 0, odd, 63, corners(875, 875, 999, 999)},
        {100, 0, 0, odd, 0, corners(0, 0, 99, 99)},
        {100, 0, 0, odd, 99, corners(900, 900, 999, 999)},
        {0, 2, 3, odd, 5, corners(666, 500, 998, 999)},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "split " << c.split << " (" << c.rows << "x" << c.columns << ") on "
                                        << c.area.width() << "x" << c.area.height() << " position " << c.position);
        QSmartWnd container;
        if (c.split == 0) {
            ASSERT_EQ(container.setCustomGrid(c.rows, c.columns, false), 0);
        } else {
            ASSERT_EQ(container.setSplitCount(c.split, false), 0);
        }
        // cellRect reads the area from this rectangle and overwrites it with the slot, so each
        // call needs a fresh one.
        QRect area(QPoint(0, 0), c.area);
        container.cellRect(c.position, area);
        EXPECT_EQ(area, c.slot);
        // The same slot moved along with an area that does not start at 0.
        QRect moved(QPoint(10, 20), c.area);
        container.cellRect(c.position, moved);
        EXPECT_EQ(moved, c.slot.translated(10, 20));
    }
    QSmartWnd container;
    ASSERT_EQ(container.setSplitCount(4, false), 0);
    QRect none(0, 0, 600, 600);
    // A negative position yields an empty rectangle, unlike one past the end, which falls back to
    // the first grid cell.
    container.cellRect(-1, none);
    EXPECT_EQ(none, corners(0, 0, -1, -1));
}

// Every grid cell of the layout lies in exactly one slot, and the remainder
// of the integer division stays outside all of them.
TEST(SmartWnd, LayoutCoversEveryGridCellOnce)
{
    // The last two numbers are the grid beneath the split, not the count of slots: split 8 lies on
    // 4 by 4 cells because its large slot takes nine of the sixteen.
    const struct {
        int split, rows, columns, gridRows, gridColumns;
    } layouts[] = {
        {1, 0, 0, 1, 1},   {4, 0, 0, 2, 2},    {6, 0, 0, 3, 3},    {8, 0, 0, 4, 4},
        {9, 0, 0, 3, 3},   {13, 0, 0, 4, 4},   {16, 0, 0, 4, 4},   {20, 0, 0, 6, 6},
        {25, 0, 0, 5, 5},  {36, 0, 0, 6, 6},   {64, 0, 0, 8, 8},   {100, 0, 0, 10, 10},
        {0, 2, 3, 2, 3},
    };
    for (const QSize area : {QSize(600, 600), QSize(1001, 1001)}) {
        for (const auto& l : layouts) {
            SCOPED_TRACE(testing::Message() << "split " << l.split << " on " << area.width());
            QSmartWnd container;
            ASSERT_EQ(l.split == 0 ? container.setCustomGrid(l.rows, l.columns, false)
                                   : container.setSplitCount(l.split, false),
                      0);
            // A custom grid has one slot per grid cell, while a numbered split has as many slots
            // as its number says.
            const int count = l.split == 0 ? l.rows * l.columns : l.split;
            QRegion covered;
            int coveredArea = 0;
            for (int p = 0; p < count; ++p) {
                QRect slot(QPoint(0, 0), area);
                container.cellRect(p, slot);
                // Tested before the slot joins the region, since afterwards it would overlap
                // itself.
                EXPECT_FALSE(covered.intersects(slot)) << "position " << p;
                covered += slot;
                coveredArea += slot.width() * slot.height();
            }
            // Dividing before multiplying drops the remainder: 1001 in six columns gives 166 * 6 =
            // 996, so five pixels at the right and at the bottom belong to no slot.
            const QRect used(0, 0, area.width() / l.gridColumns * l.gridColumns,
                             area.height() / l.gridRows * l.gridRows);
            EXPECT_EQ(covered, QRegion(used));
            // The union alone would hide an overlap, so the summed areas must match as well.
            EXPECT_EQ(coveredArea, used.width() * used.height());
        }
    }
}

// Without a call to setMargin the inset is one pixel on each side: slot 5 of split 6 runs from 400
// to 599 and its cell from 401 to 598. The frame region is what lies between the two.
TEST(SmartWnd, CellsInsetByTheMargin)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(6, true), 0);
    ASSERT_EQ(cellCount(container), 6);
    EXPECT_EQ(cellAt(container, 0)->geometry(), corners(1, 1, 398, 398));
    EXPECT_EQ(cellAt(container, 5)->geometry(), corners(401, 401, 598, 598));
    QRegion ring;
    container.frameRegion(5, ring);
    EXPECT_EQ(ring, QRegion(corners(400, 400, 599, 599)).subtracted(QRegion(corners(401, 401, 598, 598))));
    QRegion outside;
    // Position 6 does not exist in split 6, so the region handed in stays empty.
    container.frameRegion(6, outside);
    EXPECT_TRUE(outside.isEmpty());

    container.resize(1001, 1001);
    ASSERT_EQ(container.setSplitCount(100, true), 0);
    QRegion cells;
    for (int p = 0; p < 100; ++p) {
        // On 1001 the slots are 100 wide, and the margin takes one pixel from each side.
        ASSERT_EQ(cellAt(container, p)->size(), QSize(98, 98));
        cells += cellAt(container, p)->geometry();
    }
    // Ten slots of 100 end at 999, so column 1000 and row 1000 must stay free of cells.
    EXPECT_FALSE(cells.intersects(QRect(1000, 0, 1, 1001)));
    EXPECT_FALSE(cells.intersects(QRect(0, 1000, 1001, 1)));

    // A custom grid of 2 by 3: two rows of three.
    container.resize(600, 600);
    ASSERT_EQ(container.setCustomGrid(2, 3, true), 0);
    for (int p = 0; p < 6; ++p) {
        // Positions run along the rows. Position 4 is column 1 of row 1, which puts it at (201,
        // 301) with a slot of 200 by 300 less the margin.
        EXPECT_EQ(cellAt(container, p)->geometry(), QRect(1 + 200 * (p % 3), 1 + 300 * (p / 3), 198, 298)) << p;
        EXPECT_FALSE(cellAt(container, p)->isHidden()) << p;
    }
    // The hundred cells made for the earlier split still exist; those beyond the six of the grid
    // are hidden, not deleted.
    for (int p = 6; p < 100; ++p) {
        ASSERT_TRUE(cellAt(container, p)->isHidden()) << p;
    }
}

TEST(SmartWnd, SplitCountsRefusedRepeatedAndShrunk)
{
    QSmartWnd container;
    container.resize(600, 600);
    // Counts the layouts: an accepted change emits this signal once, while a refused or repeated
    // one emits nothing.
    QSignalSpy resized(&container, &QSmartWnd::sgnWndReSize);
    // Counts without a layout are turned down before anything happens: the split count stays 0 and
    // no cell is created.
    for (int refused : {2, 5, 7, 10, 101, -4}) {
        EXPECT_EQ(container.setSplitCount(refused, true), -1) << refused;
    }
    EXPECT_EQ(container.splitCount(), 0);
    EXPECT_EQ(cellCount(container), 0);
    EXPECT_EQ(resized.count(), 0);
    // A grid needs at least one row and one column; zero or a negative number on either side is
    // refused.
    for (const auto& grid : {std::make_pair(0, 3), std::make_pair(2, 0), std::make_pair(-1, 2)}) {
        EXPECT_EQ(container.setCustomGrid(grid.first, grid.second, true), -1);
    }
    EXPECT_EQ(container.splitCount(), 0);

    ASSERT_EQ(container.setSplitCount(4, true), 0);
    EXPECT_EQ(resized.count(), 1);
    const QRect before = cellAt(container, 3)->geometry();
    EXPECT_EQ(container.setSplitCount(4, true), 0);
    EXPECT_EQ(resized.count(), 1) << "the same count again is no work";
    EXPECT_EQ(cellAt(container, 3)->geometry(), before);
    // A refusal also leaves a layout that is already in use as it was.
    EXPECT_EQ(container.setSplitCount(5, true), -1);
    EXPECT_EQ(container.splitCount(), 4);

    ASSERT_EQ(container.setSplitCount(9, true), 0);
    // Remembers the cell objects themselves, to show that shrinking and growing reuse them and
    // keep what they hold.
    QList<QSmartPlayMgr*> nine;
    for (int p = 0; p < 9; ++p) {
        nine << cellAt(container, p);
        EXPECT_EQ(nine.back()->windowIndex(), p);
    }
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    // Shrinking keeps the surplus cells. They are hidden and reduced to 1 by 1, and growing again
    // brings back the same objects at full size.
    EXPECT_EQ(cellCount(container), 9);
    for (int p = 4; p < 9; ++p) {
        EXPECT_TRUE(nine[p]->isHidden()) << p;
        EXPECT_EQ(nine[p]->size(), QSize(1, 1)) << p;
    }
    ASSERT_EQ(container.setSplitCount(9, true), 0);
    EXPECT_EQ(cellCount(container), 9);
    for (int p = 0; p < 9; ++p) {
        EXPECT_EQ(cellAt(container, p), nine[p]) << p;
        EXPECT_FALSE(nine[p]->isHidden()) << p;
        EXPECT_EQ(nine[p]->size(), QSize(198, 198)) << p;
    }
    // A custom grid of the same count is a change of its own.
    const int relayouts = resized.count();
    EXPECT_EQ(container.setCustomGrid(3, 3, true), 0);
    EXPECT_EQ(resized.count(), relayouts + 1);
    // The way back from the custom grid is a change as well, so the shortcut for a repeated count
    // may not look at the number alone.
    EXPECT_EQ(container.setSplitCount(9, true), 0);
    EXPECT_EQ(resized.count(), relayouts + 2);
}

// Each action a cell reports and what the container makes of it.
TEST(SmartWnd, CellActionsBecomeSignals)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    QSmartPlayMgr* cell = cellAt(container, 2);
    // QMetaMethod gives the signals one common type whatever their arguments are, so a plain table
    // can hold them. The names only label the caught text.
    const struct {
        const char* name;
        QMetaMethod signal;
    } watched[] = {
        {"click", QMetaMethod::fromSignal(&QSmartWnd::sgnClick)},
        {"rclick", QMetaMethod::fromSignal(&QSmartWnd::sgnRClick)},
        {"enter", QMetaMethod::fromSignal(&QSmartWnd::sgnEnterEvent)},
        {"leave", QMetaMethod::fromSignal(&QSmartWnd::sgnLeaveEvent)},
        {"focus", QMetaMethod::fromSignal(&QSmartWnd::sgnScreenFoucsChanged)},
        {"drop", QMetaMethod::fromSignal(&QSmartWnd::sgnAcceptDropEvent)},
        {"wheel", QMetaMethod::fromSignal(&QSmartWnd::sgnOnMouseWheel)},
        {"range", QMetaMethod::fromSignal(&QSmartWnd::sgnRangeSelect)},
        {"move", QMetaMethod::fromSignal(&QSmartWnd::sgnOnMouseMove)},
        {"press", QMetaMethod::fromSignal(&QSmartWnd::sngLBtnDownClick)},
        {"ptz", QMetaMethod::fromSignal(&QSmartWnd::sgnPtzClick)},
        {"dbclick", QMetaMethod::fromSignal(&QSmartWnd::sgnDBClick)},
    };
    // The rows run in order on one container, so the selection carries over: the first select goes
    // from -1 to 2, and the second still reports focus although nothing moves. A range selects too
    // and keeps its corners as given, unsorted. A move without a point reports 0,0. The PTZ wheel,
    // an unknown action and a tree drop that does not hold exactly two numbers report nothing.
    const struct {
        SWM::SmartWnd_ActiveType action;
        QVariant value;
        QStringList expected; // "signal:arguments"
        int selected;         // afterwards
    } cases[] = {
        {SWM::ActiveSelect, QVariant(), {"focus:-1,2"}, 2},
        {SWM::ActiveSelect, QVariant(), {"focus:2,2"}, 2},
        {SWM::ActiveClick, QPoint(7, 9), {"click:2,7,9"}, 2},
        {SWM::ActiveRightClick, QPoint(3, 4), {"rclick:2,3,4"}, 2},
        {SWM::ActiveEnter, QVariant(), {"enter:2"}, 2},
        {SWM::ActiveLeave, QVariant(), {"leave:2"}, 2},
        {SWM::ActiveWheel, -2, {"wheel:2,-2"}, 2},
        {SWM::ActiveRange, QRect(QPoint(50, 40), QPoint(10, 20)), {"focus:2,2", "range:2,50,40,10,20"}, 2},
        {SWM::ActiveMove, QVariant(), {"move:2,0,0"}, 2},
        {SWM::ActiveLeftPress, QPoint(11, 12), {"press:2,11,12"}, 2},
        {SWM::ActivePtzPress, 7, {"ptz:2,7"}, 2},
        {SWM::ActivePtzWheel, 1, {}, 2},
        {static_cast<SWM::SmartWnd_ActiveType>(512), QVariant(), {}, 2},
        {SWM::ActiveTreeDrop, QByteArray("12"), {}, 2},
        {SWM::ActiveTreeDrop, QByteArray("12,34,5"), {}, 2},
    };
    // A QSignalSpy is a QObject and cannot be copied, hence the pointers. The index matches the
    // table of names above.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (const auto& s : watched) {
        spies.push_back(std::make_unique<QSignalSpy>(&container, s.signal));
    }
    // Collects what was caught since the last call and empties the spies, so each row sees its own
    // signals. The result follows the order of the table of signals, not the order of emission, so
    // it says nothing about which of two signals came first.
    auto everything = [&] {
        QStringList all;
        for (size_t i = 0; i < spies.size(); ++i) {
            for (const QString& one : caught(*spies[i])) {
                all << QString::fromLatin1(watched[i].name) + QLatin1Char(':') + one;
            }
            spies[i]->clear();
        }
        return all;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << c.action);
        report(cell, c.action, c.value);
        EXPECT_EQ(everything(), c.expected);
        EXPECT_EQ(container.selected(), c.selected);
    }
    // The hovered cell is still 2 although the table also reported a leave.
    EXPECT_EQ(container.hovered(), 2);

    // A tree drop of two numbers selects the cell it landed on.
    QSignalSpy drop(&container, &QSmartWnd::sgnAcceptDropEvent);
    report(cellAt(container, 1), SWM::ActiveTreeDrop, QByteArray("12,34"));
    ASSERT_EQ(drop.count(), 1);
    // The two numbers travel as pointer values and are turned back into integers for the
    // comparison; nothing is dereferenced.
    EXPECT_EQ(reinterpret_cast<intptr_t>(drop[0][0].value<void*>()), 12);
    EXPECT_EQ(reinterpret_cast<intptr_t>(drop[0][1].value<void*>()), 34);
    EXPECT_EQ(container.selected(), 1);
    // Pointers have no text.
    EXPECT_EQ(everything(), (QStringList{"focus:2,1", "drop:,"}));

    // A cell that does not exist reports nothing.
    container.on_child_active(nullptr, SWM::ActiveClick, QPoint(1, 1));
    EXPECT_EQ(everything(), QStringList());
}

TEST(SmartWnd, SingleViewByDoubleClick)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(1, true), 0);
    QSignalSpy single(&container, &QSmartWnd::sgnSingleScreen);
    QSignalSpy doubleClick(&container, &QSmartWnd::sgnDBClick);
    QSignalSpy enter(&container, &QSmartWnd::sgnEnterEvent);
    // With one cell a double click is still reported, together with an enter, but there is nothing
    // to enlarge and the grid mode stays 1.
    report(cellAt(container, 0), SWM::ActiveDoubleClick, QPoint(5, 5));
    EXPECT_EQ(caught(doubleClick), QStringList{"0,5,5"});
    EXPECT_EQ(caught(enter), QStringList{"0"});
    EXPECT_EQ(single.count(), 0) << "split 1 has no single view";
    EXPECT_EQ(container.gridMode(), 1);

    ASSERT_EQ(container.setSplitCount(4, true), 0);
    report(cellAt(container, 3), SWM::ActiveSelect);
    report(cellAt(container, 3), SWM::ActiveDoubleClick, QPoint(8, 9));
    // Grid mode 0 is the view of one cell, 1 the grid, and sgnSingleScreen carries the mode just
    // entered.
    EXPECT_EQ(container.gridMode(), 0);
    EXPECT_EQ(caught(single), QStringList{"0"});
    // The cell takes the whole container of 600 by 600 less the margin on each side, as in split
    // 1.
    EXPECT_EQ(cellAt(container, 3)->geometry(), QRect(1, 1, 598, 598));
    EXPECT_EQ(cellAt(container, 3)->video()->logoSplit(), 4) << "the alone cover leaves the grid's count";
    for (int p : {0, 1, 2}) {
        EXPECT_TRUE(cellAt(container, p)->isHidden()) << p;
        EXPECT_TRUE(cellAt(container, p)->decorationsHidden()) << p;
    }
    // The selection stays while one cell is shown alone.
    report(cellAt(container, 3), SWM::ActiveSelect);
    EXPECT_EQ(container.selected(), 3);

    // Reading a spy through caught does not empty it, so the signal of the way in has to be
    // cleared before the way back is checked.
    single.clear();
    QSignalSpy focus(&container, &QSmartWnd::sgnScreenFoucsChanged);
    report(cellAt(container, 3), SWM::ActiveDoubleClick, QPoint(8, 9));
    EXPECT_EQ(container.gridMode(), 1);
    EXPECT_EQ(caught(single), QStringList{"1"});
    // Returning to the grid reports the focus again, with the same cell as old and new.
    EXPECT_EQ(caught(focus), QStringList{"3,3"});
    EXPECT_EQ(container.selected(), 3);
    for (int p = 0; p < 4; ++p) {
        EXPECT_FALSE(cellAt(container, p)->isHidden()) << p;
        EXPECT_EQ(cellAt(container, p)->size(), QSize(298, 298)) << p;
    }
    // One double click on split 1 and two on cell 3: each is reported, whether or not it changes
    // the view.
    EXPECT_EQ(doubleClick.count(), 3);

    // Without the interaction bit a double click is reported only.
    container.setInteractionFlags(0);
    report(cellAt(container, 1), SWM::ActiveDoubleClick, QPoint(1, 1));
    EXPECT_EQ(container.gridMode(), 1);

    // A new split count leaves the single view without a signal.
    container.setInteractionFlags(2);
    report(cellAt(container, 1), SWM::ActiveSelect);
    report(cellAt(container, 1), SWM::ActiveDoubleClick, QPoint(1, 1));
    ASSERT_EQ(container.gridMode(), 0);
    single.clear();
    // A request for one cell is already met while a cell is shown alone, so it succeeds and leaves
    // the view; 9 below is a real change and ends it.
    EXPECT_EQ(container.setSplitCount(1, true), 0) << "1 in the single view: nothing to do";
    EXPECT_EQ(container.gridMode(), 0);
    EXPECT_EQ(container.setSplitCount(9, true), 0);
    EXPECT_EQ(container.gridMode(), 1);
    EXPECT_EQ(single.count(), 0);
    EXPECT_FALSE(cellAt(container, 8)->isHidden());
}

TEST(SmartWnd, SwapByCellDropAndRestore)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    // The cell objects are held here because a swap moves them between positions, while each keeps
    // its window index.
    QSmartPlayMgr* first = cellAt(container, 0);
    QSmartPlayMgr* fourth = cellAt(container, 3);
    const QRect home0 = first->geometry();
    const QRect home3 = fourth->geometry();
    QSignalSpy order(&container, &QSmartWnd::sgnChangeWndOrder);
    QSignalSpy focus(&container, &QSmartWnd::sgnScreenFoucsChanged);
    QSignalSpy click(&container, &QSmartWnd::sgnClick);

    // The drop exchanges positions 0 and 3, and the selection goes to the position dropped on. The
    // focus signal names the window found there after the swap, hence 0 and not 3.
    report(fourth, SWM::ActiveCellDrop, cellDrop(0, 3));
    EXPECT_EQ(caught(order), QStringList{"0,3"});
    EXPECT_EQ(container.selected(), 3);
    EXPECT_EQ(caught(focus), QStringList{"-1,0"}) << "position 3 now holds window 0";
    EXPECT_EQ(cellAt(container, 3), first);
    EXPECT_EQ(cellAt(container, 0), fourth);
    EXPECT_EQ(first->geometry(), home3);
    EXPECT_EQ(fourth->geometry(), home0);
    // positionOf goes from window index to position and windowIndexAt the other way. Both
    // directions must follow the swap, or signals would name the wrong window.
    EXPECT_EQ(container.positionOf(0), 3);
    EXPECT_EQ(container.windowIndexAt(0), 3);
    EXPECT_EQ(container.windowIndexAt(3), 0);
    // Signals carry the window index, so a click on position 3 is reported as window 0.
    report(cellAt(container, 3), SWM::ActiveClick, QPoint(4, 4));
    EXPECT_EQ(caught(click), QStringList{"0,4,4"});

    // Puts each cell back at the position equal to its window index and gives it the geometry of
    // that place.
    container.restoreCellOrder();
    EXPECT_EQ(cellAt(container, 0), first);
    EXPECT_EQ(cellAt(container, 3), fourth);
    EXPECT_EQ(first->geometry(), home0);
    EXPECT_EQ(fourth->geometry(), home3);
    EXPECT_EQ(container.positionOf(0), 0);

    // Refused drops: on itself, out of range, or swapping turned off.
    order.clear();
    // Split 4 has positions 0 to 3, so 4 is already outside.
    for (const auto& pair : {std::make_pair(1, 1), std::make_pair(-1, 2), std::make_pair(0, 4)}) {
        container.swapCells(pair.first, pair.second);
    }
    container.setSwapEnabled(false);
    // The very drop that worked above, now reported with swapping turned off, must neither signal
    // nor move a cell.
    report(fourth, SWM::ActiveCellDrop, cellDrop(0, 3));
    EXPECT_EQ(order.count(), 0);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(cellAt(container, p)->windowIndex(), p);
    }
}

// Visibility belongs to the position, not to the cell. Window 8 is moved to position 0, where it
// stays visible in split 4 while window 0 is hidden at position 8. Restoring the order therefore
// has to show one and hide the other, besides exchanging them.
TEST(SmartWnd, RestoredCellsShowByTheirPosition)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(9, true), 0);
    report(cellAt(container, 8), SWM::ActiveCellDrop, cellDrop(0, 8));
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    QSmartPlayMgr* eighth = cellAt(container, 0);
    ASSERT_EQ(eighth->windowIndex(), 8);
    EXPECT_FALSE(eighth->isHidden());
    EXPECT_TRUE(cellAt(container, 8)->isHidden());

    container.restoreCellOrder();
    EXPECT_FALSE(cellAt(container, 0)->isHidden());
    EXPECT_EQ(cellAt(container, 8), eighth);
    EXPECT_TRUE(eighth->isHidden()) << "a cell back at a hidden position stays visible";
}

TEST(SmartWnd, DragPlayFiresOnceOnTheNextEnter)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    QSignalSpy dragPlay(&container, &QSmartWnd::sgnDoDragPlay);
    QSignalSpy enter(&container, &QSmartWnd::sgnEnterEvent);
    // The request is kept in static state, as the call without an object below shows, so it
    // belongs to no single container.
    container.setDragPlay(1);
    EXPECT_TRUE(QSmartWnd::dragPlayPending());
    // The first enter is used up by the drag-play and is not reported as an enter; the next two
    // are ordinary, which leaves one drag-play and two enters.
    for (int round = 0; round < 3; ++round) {
        QEvent event(QEvent::Enter);
        QCoreApplication::sendEvent(cellAt(container, 2), &event);
    }
    EXPECT_EQ(caught(dragPlay), QStringList{"1"});
    EXPECT_EQ(caught(enter), (QStringList{"2", "2"}));
    EXPECT_FALSE(QSmartWnd::dragPlayPending());

    // Every container starts without one.
    container.setDragPlay(2);
    // Constructing a second container drops the request that was made on the first.
    QSmartWnd other;
    EXPECT_FALSE(QSmartWnd::dragPlayPending());
    EXPECT_EQ(QSmartWnd::windowMode(), 2);
}

TEST(SmartWnd, MenuActionsNeedASelection)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    QSignalSpy snap(&container, &QSmartWnd::sgnSnapShot);
    QSignalSpy record(&container, &QSmartWnd::sgnOpenRecord);
    QSignalSpy type(&container, &QSmartWnd::sgnChangeStreamType);
    QSignalSpy close(&container, &QSmartWnd::sgnClose);
    QSignalSpy div(&container, &QSmartWnd::sgnSwitchDiv);
    QSignalSpy closeAll(&container, &QSmartWnd::sgnCloseAllVideo);
    // The same four calls run without a selection and then with one, so the difference comes from
    // the selection alone.
    auto menu = [&] {
        container.onSnapShot();
        container.onRecordAction(true);
        container.onSwitchStreamType(2);
        container.onCloseVideo();
    };
    menu();
    EXPECT_EQ(snap.count() + record.count() + type.count() + close.count(), 0);
    // Mode and split entries need no cell.
    container.onSwitchDiv(9);
    container.onCloseAllVideo();
    EXPECT_EQ(caught(div), QStringList{"9"});
    EXPECT_EQ(closeAll.count(), 1);

    // They name the selected cell by its window index.
    report(cellAt(container, 3), SWM::ActiveCellDrop, cellDrop(1, 3));
    menu();
    EXPECT_EQ(caught(snap), QStringList{"1"});
    EXPECT_EQ(caught(record), QStringList{"1,true"});
    EXPECT_EQ(caught(type), QStringList{"1,2"});
    EXPECT_EQ(caught(close), QStringList{"1"});
}

TEST(SmartWnd, CellSignalsReachTheContainer)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    QSmartPlayMgr* cell = cellAt(container, 2);
    QSignalSpy close(&container, &QSmartWnd::sgnClose);
    QSignalSpy replay(&container, &QSmartWnd::sgnReplay);
    QSignalSpy audio(&container, &QSmartWnd::sgnOpenAudio);
    QSignalSpy type(&container, &QSmartWnd::sgnChangeStreamType);
    QSignalSpy dragPlay(&container, &QSmartWnd::sgnDoDragPlay);
    // The first two go through methods of the cell, the others are emitted directly; each must
    // arrive at the container under the window index 2.
    cell->OnStopVideo();
    cell->OnStartReplay();
    emit cell->sgnOpenAudio(2, true);
    emit cell->sgnChangeStreamType(2, 3);
    emit cell->sgnDoDragPlay();
    EXPECT_EQ(caught(close), QStringList{"2"});
    EXPECT_EQ(caught(replay), QStringList{"2"});
    EXPECT_EQ(caught(audio), QStringList{"2,true"});
    EXPECT_EQ(caught(type), QStringList{"2,3"});
    // The cell's signal has no argument, and the container passes on 0 in its place.
    EXPECT_EQ(caught(dragPlay), QStringList{"0"});
}

TEST(SmartWnd, PtzOverlayAroundTheEnteredCell)
{
    QSmartWnd container;
    container.resize(600, 400);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    // Created without a parent: setPtzOverlay makes them children of the container, which then
    // deletes them. It also hides them until the mouse enters.
    QWidget* widgets[8];
    for (QWidget*& widget : widgets) {
        widget = new QWidget;
        widget->resize(20, 10);
    }
    container.setPtzOverlay(widgets);
    for (QWidget* widget : widgets) {
        EXPECT_EQ(widget->parentWidget(), &container);
        EXPECT_TRUE(widget->isHidden());
    }
    // Cell 3: 298 by 198 at (301, 201); dx 278, dy 188.
    report(cellAt(container, 3), SWM::ActiveEnter);
    // Clockwise from the top centre. dx is the cell's width less the widget's, 298 - 20, and dy is
    // 198 - 10. The top centre lies at 301 + 278 / 2 = 440, the right edge at 301 + 278 = 579, the
    // middle height at 201 + 188 / 2 = 295 and the bottom at 201 + 188 = 389.
    const QPoint expected[8] = {{440, 201}, {579, 201}, {579, 295}, {579, 389},
                                {440, 389}, {301, 389}, {301, 295}, {301, 201}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(widgets[i]->pos(), expected[i]) << i;
    }
    // The cell's enter only places the widgets; the container's own enter and leave show and hide
    // them. isHidden reflects that explicit state, so the container need not be on screen.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(&container, &enter);
    for (QWidget* widget : widgets) {
        EXPECT_FALSE(widget->isHidden());
    }
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&container, &leave);
    for (QWidget* widget : widgets) {
        EXPECT_TRUE(widget->isHidden());
    }
}

TEST(SmartWnd, ScaleModeHandedToEveryCell)
{
    QSmartWnd container;
    container.resize(1602, 1202);
    // Qt holds back the resize event of a widget that is not visible, and the later resize here
    // has to take effect at once.
    container.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    // Cells of 799 by 599; 16:9 gives 799 by 449 at (0, 75).
    EXPECT_EQ(container.setScaleMode(6, false), 0);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(cellAt(container, p)->video()->geometry(), QRect(0, 75, 799, 449)) << p;
    }
    // A later size keeps the mode.
    container.resize(802, 602);
    EXPECT_EQ(cellAt(container, 0)->video()->geometry(), QRect(0, 37, 399, 224));
    // Playback keeps the container's width to height.
    container.setPlayMode(2);
    EXPECT_EQ(container.scaleMode(), 8);
    EXPECT_EQ(cellAt(container, 0)->playMode(), 2);
    EXPECT_EQ(cellAt(container, 0)->video()->geometry(), QRect(0, 0, 399, 299));
}

TEST(SmartWnd, ContainerSettings)
{
    QSmartWnd container;
    container.resize(600, 600);
    ASSERT_EQ(container.setSplitCount(4, true), 0);
    // The position must lie within the split, here 0 to 3. A refusal leaves selection and grid
    // mode alone.
    EXPECT_EQ(container.selectAndSetGridMode(4, 0, true), -1);
    EXPECT_EQ(container.selectAndSetGridMode(-1, 0, true), -1);
    // Mode 1 is already set, so the call succeeds early and even the selection it asks for is not
    // made.
    EXPECT_EQ(container.selectAndSetGridMode(2, 1, true), 0);
    EXPECT_EQ(container.selected(), -1) << "the same grid mode changes nothing";
    EXPECT_EQ(container.selectAndSetGridMode(2, 0, true), 0);
    EXPECT_EQ(container.selected(), 2);
    EXPECT_EQ(container.gridMode(), 0);
    // In mode 0 the layout gives the selected cell the whole area less the margin and hides the
    // others.
    container.relayout(container.rect(), -1);
    EXPECT_EQ(cellAt(container, 2)->geometry(), QRect(1, 1, 598, 598));
    EXPECT_TRUE(cellAt(container, 0)->isHidden());

    ASSERT_EQ(container.selectAndSetGridMode(2, 1, false), 0);
    // With a margin of 3 a slot of 300 leaves 300 - 6 = 294, and the cell in the second column
    // starts at 303.
    EXPECT_EQ(container.setMargin(3), 0);
    container.relayout(container.rect(), -1);
    EXPECT_EQ(cellAt(container, 0)->geometry(), QRect(3, 3, 294, 294));
    EXPECT_EQ(cellAt(container, 3)->geometry(), QRect(303, 303, 294, 294));

    EXPECT_EQ(container.setFrameBgColor(QColor(1, 2, 3)), 0);
    EXPECT_EQ(container.frameBgColor(), QColor(1, 2, 3));
    EXPECT_EQ(container.setWindowMode(0, true), 0);
    EXPECT_EQ(QSmartWnd::windowMode(), 0);
    // The mode changes with either value of the second argument, and it is read back without an
    // object because it is static.
    EXPECT_EQ(container.setWindowMode(1, false), 0);
    EXPECT_EQ(QSmartWnd::windowMode(), 1);
}

} // namespace
