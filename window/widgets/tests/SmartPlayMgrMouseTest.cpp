// The pointer on the video cells, driven by xdotool on a display of their
// own: what clicks, double clicks, the wheel, presses and moves raise at the
// container; cells dragged onto each other, drops from a tree widget, from a
// second container and from another program; PTZ steering with its cursor
// pictures; range selection with the shared frame.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QWheelEvent>
#include <QWindow>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/SelRegion.h"
#include "window/widgets/SuspendToolStrip.h"
#include "window/widgets/TopToolbar.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/DecorationTestSupport.h"

namespace {

using SWM::QSelRegion;
using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;

::testing::Environment* const decorations = ::testing::AddGlobalTestEnvironment(new QDecorationEnvironment);

const char* const kCursorNames[] = {"mouse_up",      "mouse_down",     "mouse_left",    "mouse_right",
                                    "mouse_leftup",  "mouse_leftdown", "mouse_rightup", "mouse_rightdown"};

QString cursorFile(int direction)
{
    return QDir::currentPath() + QStringLiteral("/skin/theme/cur/") + QLatin1String(kCursorNames[direction - 1]) +
           QStringLiteral(".png");
}

// The cover of a cell of four: a pattern in which every pixel tells its
// place, so that what shows inside the range frame is known.
const QSize kCoverSize(300, 170);
QRgb coverPixel(int x, int y)
{
    return qRgb((x * 7) & 0xFF, (y * 11) & 0xFF, ((x + y) * 3) & 0xFF);
}

// The pictures the cells read from the current directory besides the
// decorations' skin: the cover and the eight cursors, each of its own size
// and colour.
class QCellPictures : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(QDir::current().mkpath(QStringLiteral("skin/theme/cur")));
        for (int d = 1; d <= 8; ++d) {
            QImage cursor(18 + 2 * d, 16 + d, QImage::Format_ARGB32);
            cursor.fill(QColor::fromHsv(d * 40, 255, 200));
            ASSERT_TRUE(cursor.save(cursorFile(d)));
        }
        QImage cover(kCoverSize, QImage::Format_RGB32);
        for (int y = 0; y < cover.height(); ++y) {
            for (int x = 0; x < cover.width(); ++x) {
                cover.setPixel(x, y, coverPixel(x, y));
            }
        }
        ASSERT_TRUE(cover.save(QDir::currentPath() + QStringLiteral("/skin/video_fengmian_logo_4.png")));
    }
};
::testing::Environment* const pictures = ::testing::AddGlobalTestEnvironment(new QCellPictures);

// The container's signals of what the pointer did, as "name(arguments)" in
// the order raised.
class QSignalLog : public QObject {
public:
    explicit QSignalLog(QSmartWnd* container)
    {
        listen(container, &QSmartWnd::sgnClick, "sgnClick");
        listen(container, &QSmartWnd::sgnRClick, "sgnRClick");
        listen(container, &QSmartWnd::sgnDBClick, "sgnDBClick");
        listen(container, &QSmartWnd::sgnEnterEvent, "sgnEnterEvent");
        listen(container, &QSmartWnd::sgnLeaveEvent, "sgnLeaveEvent");
        listen(container, &QSmartWnd::sgnScreenFoucsChanged, "sgnScreenFoucsChanged");
        listen(container, &QSmartWnd::sgnAcceptDropEvent, "sgnAcceptDropEvent");
        listen(container, &QSmartWnd::sgnChangeWndOrder, "sgnChangeWndOrder");
        listen(container, &QSmartWnd::sgnOnMouseWheel, "sgnOnMouseWheel");
        listen(container, &QSmartWnd::sgnRangeSelect, "sgnRangeSelect");
        listen(container, &QSmartWnd::sgnOnMouseMove, "sgnOnMouseMove");
        listen(container, &QSmartWnd::sngLBtnDownClick, "sngLBtnDownClick");
        listen(container, &QSmartWnd::sgnSingleScreen, "sgnSingleScreen");
        listen(container, &QSmartWnd::sgnPtzClick, "sgnPtzClick");
    }

    QStringList entries;

    // What was raised, without the signals that crossing the cells' edges
    // raises whenever the windows under the pointer change.
    QStringList actions() const
    {
        QStringList kept;
        for (const QString& entry : entries) {
            if (!entry.startsWith(QLatin1String("sgnEnterEvent")) &&
                !entry.startsWith(QLatin1String("sgnLeaveEvent")) &&
                !entry.startsWith(QLatin1String("sgnOnMouseMove"))) {
                kept << entry;
            }
        }
        return kept;
    }
    bool has(const QString& entry) const { return entries.contains(entry); }

private:
    template <typename... Args>
    void listen(QSmartWnd* container, void (QSmartWnd::*signal)(Args...), const char* name)
    {
        connect(container, signal, this, [this, name](Args... args) {
            const QStringList parts{text(args)...};
            entries << QStringLiteral("%1(%2)").arg(QLatin1String(name), parts.join(QLatin1Char(',')));
        });
    }
    static QString text(int value) { return QString::number(value); }
    static QString text(void* value) { return QString::number(reinterpret_cast<std::intptr_t>(value)); }
};

// The last pointer position a window of the application was told of.
class QPointerWatch : public QObject {
public:
    QPointerWatch() { qApp->installEventFilter(this); }
    ~QPointerWatch() override { qApp->removeEventFilter(this); }
    QPoint last() const { return m_last; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object->isWindowType() && event->type() == QEvent::MouseMove) {
            m_last = static_cast<QMouseEvent*>(event)->globalPos();
        }
        return false;
    }

private:
    QPoint m_last{-1, -1};
};

// Moves the pointer to the point through a step beside it, so that a move
// arrives even when the pointer is there already, and a press after it is
// never taken for the second of a double click.
void pointTo(const QPointerWatch& watch, QPoint global, QPoint away = QPoint(12, 12))
{
    for (const QPoint p : {global + away, global}) {
        movePointer(p);
        ASSERT_TRUE(processUntil([&] { return watch.last() == p; })) << p.x() << "," << p.y();
    }
}

void moveHeld(const QPointerWatch& watch, QPoint global)
{
    movePointer(global);
    ASSERT_TRUE(processUntil([&] { return watch.last() == global; })) << global.x() << "," << global.y();
}

// While a drag of the source runs (the drag's own event loop runs), does
// what it is given, once per drag, and counts the drags.
class QDragDriver : public QObject {
public:
    QDragDriver(QObject* source, std::function<void()> duringDrag) : m_source(source), m_duringDrag(duringDrag)
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QDrag* drag : m_source->findChildren<QDrag*>()) {
                if (std::none_of(m_seen.begin(), m_seen.end(),
                                 [drag](const QPointer<QDrag>& seen) { return seen == drag; })) {
                    m_seen << drag;
                    m_duringDrag();
                }
            }
        });
        m_timer.start();
    }
    int drags() const { return m_seen.size(); }

private:
    QObject* m_source;
    std::function<void()> m_duringDrag;
    QTimer m_timer;
    QList<QPointer<QDrag>> m_seen;
};

// Ends a drag by dropping at the point: a move there, one beside it (the
// first only enters), and the release.
void dropAt(QPoint global)
{
    movePointer(global);
    movePointer(global + QPoint(1, 1));
    xdotool(QStringLiteral("mouseup 1"));
}

// A container shown at a place of the display, its pictures fitted 16:9 so
// that each cell's video surface lies below the cell's top edge. The
// context menu is not under test here and stays closed.
struct QGrid {
    QSmartWnd container;

    explicit QGrid(const QRect& geometry)
    {
        container.rightMenuVisible = false;
        container.setScaleMode(6, false);
        EXPECT_EQ(container.setSplitCount(4, true), 0);
        container.setGeometry(geometry);
        container.show();
        EXPECT_TRUE(processUntil([&] { return container.windowHandle()->isExposed(); }));
    }
    QSmartPlayMgr* cell(int position) const { return cellAt(container, position); }
    QPoint global(int position, QPoint cellPoint) const { return cell(position)->mapToGlobal(cellPoint); }
    // Window index at every position.
    QList<int> order() const
    {
        QList<int> indices;
        for (int p = 0; p < cellCount(container); ++p) {
            indices << cell(p)->windowIndex();
        }
        return indices;
    }
};

// 642 by 482: cells of 319 by 239, each surface 319 by 179 at (0, 30).
const QRect kGridGeometry(100, 100, 642, 482);

bool waitForEntries(const QSignalLog& log, int count)
{
    return processUntil([&] { return log.entries.size() >= count; });
}

void expectPlacedOver(QSmartPlayMgr* cell)
{
    const QPoint topLeft = cell->mapToGlobal(QPoint(0, 0));
    EXPECT_TRUE(cell->topToolbar()->isVisible());
    EXPECT_EQ(cell->topToolbar()->geometry(), QRect(topLeft, QSize(cell->width(), 35)));
    EXPECT_TRUE(cell->toolStrip()->isVisible());
    EXPECT_EQ(cell->toolStrip()->geometry(), QRect(topLeft.x(), topLeft.y() + cell->height() - 35, cell->width(), 35));
}

void sendWheel(QSmartPlayMgr* cell, QPoint cellPoint, int delta)
{
    QWheelEvent wheel(cellPoint, cell->mapToGlobal(cellPoint), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(cell, &wheel);
}

TEST(SmartPlayMgrMouse, PointerActionsReachTheContainer)
{
    // A loaded machine may run the two clicks of a double click far apart.
    QApplication::setDoubleClickInterval(5000);
    QGrid grid(kGridGeometry);
    QSmartPlayMgr* cell = grid.cell(1);
    cell->setStreamState(SWM::StreamPlaying);
    grid.container.activateCell(1);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    // Cell (100, 100) is surface (100, 70); alone in the container the cell
    // is 640 by 480 at (1, 1), its surface 640 by 360 at (0, 60), and the
    // same place of the screen is surface (421, 40).
    const QPoint at = grid.global(1, QPoint(100, 100));
    auto xdo = [](const char* arguments) { return [arguments] { xdotool(QLatin1String(arguments)); }; };
    const struct {
        const char* name;
        std::function<void()> act;
        QStringList raised;
        std::function<void()> after;
    } cases[] = {
        {"left click",
         xdo("click 1"),
         {"sngLBtnDownClick(1,100,70)", "sgnScreenFoucsChanged(1,1)", "sgnClick(1,100,70)"},
         {}},
        {"right click", xdo("click 3"), {"sgnScreenFoucsChanged(1,1)", "sgnRClick(1,100,70)"}, {}},
        {"middle click", xdo("click 2"), {"sgnScreenFoucsChanged(1,1)", "sgnClick(1,100,70)"}, {}},
        {"wheel up a notch", xdo("click 4"), {"sgnOnMouseWheel(1,1)"}, {}},
        {"wheel down a notch", xdo("click 5"), {"sgnOnMouseWheel(1,-1)"}, {}},
        {"wheel by 240", [&] { sendWheel(cell, QPoint(100, 100), 240); }, {"sgnOnMouseWheel(1,2)"}, {}},
        {"wheel by -120", [&] { sendWheel(cell, QPoint(100, 100), -120); }, {"sgnOnMouseWheel(1,-1)"}, {}},
        {"left press",
         xdo("mousedown 1"),
         {"sngLBtnDownClick(1,100,70)", "sgnScreenFoucsChanged(1,1)"},
         [&] {
             xdotool(QStringLiteral("mouseup 1"));
             EXPECT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnClick(1,100,70)")); }));
         }},
        {"move", [&] { movePointer(at + QPoint(3, 0)); }, {"sgnOnMouseMove(1,0,0)"}, {}},
        {"right double click: two right clicks",
         xdo("click --repeat 2 --delay 100 3"),
         {"sgnScreenFoucsChanged(1,1)", "sgnRClick(1,100,70)", "sgnScreenFoucsChanged(1,1)", "sgnRClick(1,100,70)"},
         {}},
        {"double click into the single view",
         xdo("click --repeat 2 --delay 100 1"),
         {"sngLBtnDownClick(1,100,70)", "sgnScreenFoucsChanged(1,1)", "sgnClick(1,100,70)", "sgnSingleScreen(0)",
          "sgnDBClick(1,100,70)", "sgnEnterEvent(1)", "sgnClick(1,421,40)"},
         [&] {
             EXPECT_EQ(grid.container.gridMode(), 0);
             EXPECT_EQ(cell->geometry(), QRect(1, 1, 640, 480));
             expectPlacedOver(cell);
         }},
        {"double click back to the grid",
         xdo("click --repeat 2 --delay 100 1"),
         {"sngLBtnDownClick(1,421,40)", "sgnClick(1,421,40)", "sgnSingleScreen(1)", "sgnScreenFoucsChanged(1,1)",
          "sgnDBClick(1,421,40)", "sgnEnterEvent(1)", "sgnClick(1,100,70)"},
         [&] {
             EXPECT_EQ(grid.container.gridMode(), 1);
             EXPECT_EQ(cell->geometry(), QRect(322, 1, 319, 239));
             expectPlacedOver(cell);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pointTo(watch, at);
        log.entries.clear();
        c.act();
        EXPECT_TRUE(waitForEntries(log, c.raised.size()));
        EXPECT_EQ(log.entries, c.raised);
        if (c.after) {
            c.after();
        }
    }
}

// In playback the toolbar comes back over the cell without its close
// button.
TEST(SmartPlayMgrMouse, DoubleClickPlacesTheToolbarWithTheCloseButtonOnlyInLive)
{
    for (int playMode : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "play mode " << playMode);
        QGrid grid(kGridGeometry);
        grid.container.setPlayMode(playMode);
        QSmartPlayMgr* cell = grid.cell(2);
        // The bars' layouts show them over a playing cell only.
        cell->setStreamState(SWM::StreamPlaying);
        cell->topToolbar()->closeButton()->show();
        const QPoint at(100, 100);
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, cell->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(cell, &twice);
        EXPECT_EQ(grid.container.gridMode(), 0);
        expectPlacedOver(cell);
        EXPECT_EQ(cell->topToolbar()->closeButton()->isVisible(), playMode == 0);
    }
}

TEST(SmartPlayMgrMouse, ThirtyPixelsToTheRightDragACellOntoAnother)
{
    QGrid grid(kGridGeometry);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    QSmartPlayMgr* first = grid.cell(0);
    QSmartPlayMgr* fourth = grid.cell(3);
    const QRect firstPlace = first->geometry();
    const QRect fourthPlace = fourth->geometry();
    const QPoint press = grid.global(0, QPoint(100, 100));
    QDragDriver driver(first, [&] { dropAt(grid.global(3, QPoint(150, 120))); });

    pointTo(watch, press);
    xdotool(QStringLiteral("mousedown 1"));
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sngLBtnDownClick(0,100,70)")); }));
    log.entries.clear();
    moveHeld(watch, press + QPoint(29, 0));
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnOnMouseMove(0,0,0)")); }));
    EXPECT_EQ(driver.drags(), 0);

    moveHeld(watch, press + QPoint(30, 0));
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnChangeWndOrder(0,3)")); }));
    EXPECT_EQ(driver.drags(), 1);
    // The cell of window 3 now holds the selected position 0.
    EXPECT_EQ(log.actions(), (QStringList{"sgnChangeWndOrder(0,3)", "sgnScreenFoucsChanged(3,0)"}));
    EXPECT_EQ(grid.order(), (QList<int>{3, 1, 2, 0}));
    EXPECT_EQ(first->position(), 3);
    EXPECT_EQ(first->geometry(), fourthPlace);
    EXPECT_EQ(fourth->geometry(), firstPlace);
}

TEST(SmartPlayMgrMouse, ThirtyTwoPixelsToTheLeftDragAndACellRefusesItself)
{
    QGrid grid(kGridGeometry);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    QSmartPlayMgr* cell = grid.cell(1);
    QEventCounter events(cell);
    const QPoint press = grid.global(1, QPoint(200, 100));
    QDragDriver driver(cell, [&] { dropAt(press + QPoint(-30, 0)); });

    pointTo(watch, press);
    xdotool(QStringLiteral("mousedown 1"));
    moveHeld(watch, press + QPoint(-31, 0));
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnOnMouseMove(1,0,0)")); }));
    EXPECT_EQ(driver.drags(), 0);

    log.entries.clear();
    moveHeld(watch, press + QPoint(-32, 0));
    // The move is raised once the drag is over.
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnOnMouseMove(1,0,0)")); }));
    EXPECT_EQ(driver.drags(), 1);
    EXPECT_GE(events.count(QEvent::DragEnter), 1);
    EXPECT_EQ(events.count(QEvent::Drop), 0);
    EXPECT_EQ(log.actions(), QStringList());
    EXPECT_EQ(grid.order(), (QList<int>{0, 1, 2, 3}));
}

// A device tree of the hosting application: a press drags its data.
class QTreeSource : public QWidget {
public:
    explicit QTreeSource(const QByteArray& data) : QWidget(nullptr, Qt::FramelessWindowHint), m_data(data) {}

protected:
    void mousePressEvent(QMouseEvent*) override
    {
        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("QTreeWnd-Dragdrop"), m_data);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        drag->exec(Qt::CopyAction);
    }

private:
    QByteArray m_data;
};

TEST(SmartPlayMgrMouse, TreeDropsPassTheirTwoNumbers)
{
    const struct {
        const char* data;
        QStringList raised;
    } cases[] = {
        {"3,7", {"sgnScreenFoucsChanged(0,2)", "sgnAcceptDropEvent(3,7)"}},
        {"12", {}},
        {"1,2,3", {}},
    };
    QGrid grid(kGridGeometry);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    QEventCounter events(grid.cell(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        QTreeSource tree{QByteArray(c.data)};
        tree.setGeometry(800, 600, 80, 80);
        tree.show();
        ASSERT_TRUE(processUntil([&] { return tree.windowHandle()->isExposed(); }));
        QDragDriver driver(&tree, [&] { dropAt(grid.global(2, QPoint(150, 120))); });
        grid.container.activateCell(0);
        const int drops = events.count(QEvent::Drop);
        pointTo(watch, tree.mapToGlobal(QPoint(40, 40)));
        log.entries.clear();
        xdotool(QStringLiteral("mousedown 1"));
        ASSERT_TRUE(events.waitFor(QEvent::Drop, drops));
        EXPECT_EQ(driver.drags(), 1);
        EXPECT_EQ(log.actions(), c.raised);
    }
}

TEST(SmartPlayMgrMouse, ACellOfAnotherContainerIsNoSwap)
{
    QGrid grid(kGridGeometry);
    QGrid other(QRect(800, 100, 322, 242));
    QSignalLog log(&grid.container);
    QSignalLog otherLog(&other.container);
    QPointerWatch watch;
    QEventCounter events(grid.cell(3));
    QSmartPlayMgr* dragged = other.cell(0);
    QDragDriver driver(dragged, [&] { dropAt(grid.global(3, QPoint(150, 120))); });

    const QPoint press = other.global(0, QPoint(60, 60));
    pointTo(watch, press);
    xdotool(QStringLiteral("mousedown 1"));
    ASSERT_TRUE(processUntil([&] { return otherLog.has(QStringLiteral("sngLBtnDownClick(0,60,45)")); }));
    otherLog.entries.clear();
    moveHeld(watch, press + QPoint(40, 0));
    ASSERT_TRUE(processUntil([&] { return otherLog.has(QStringLiteral("sgnOnMouseMove(0,0,0)")); }));
    EXPECT_EQ(driver.drags(), 1);
    // The drag reached the cell, which turned it down.
    EXPECT_GE(events.count(QEvent::DragEnter), 1);
    EXPECT_EQ(events.count(QEvent::Drop), 0);
    EXPECT_EQ(log.actions(), QStringList());
    EXPECT_EQ(otherLog.actions(), QStringList());
    EXPECT_EQ(grid.order(), (QList<int>{0, 1, 2, 3}));
    EXPECT_EQ(other.order(), (QList<int>{0, 1, 2, 3}));
}

TEST(SmartPlayMgrMouse, DropsFromAnotherProgramAreIgnored)
{
    const char* const formats[] = {"QSmartWnd-Dragdrop", "QTreeWnd-Dragdrop"};
    QGrid grid(kGridGeometry);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    QEventCounter events(grid.cell(3));
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        QProcess source;
        QByteArray said;
        QObject::connect(&source, &QProcess::readyReadStandardOutput, [&] { said += source.readAllStandardOutput(); });
        source.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        source.start(QStringLiteral(FOREIGN_DRAG_SOURCE),
                     {"800", "600", "80", "80", QLatin1String(format), QLatin1String("0,7")});
        ASSERT_TRUE(processUntil([&] { return said.contains("shown\n"); })) << said.constData();
        // The window of the other program is not ours to watch: the move to
        // it is seen as the pointer leaving the container.
        movePointer(QPoint(840, 640));
        ASSERT_TRUE(processUntil([&] { return QCursor::pos() == QPoint(840, 640); }));
        const int enters = events.count(QEvent::DragEnter);
        const int drops = events.count(QEvent::Drop);
        log.entries.clear();
        xdotool(QStringLiteral("mousedown 1"));
        ASSERT_TRUE(processUntil([&] { return said.contains("dragging\n"); })) << said.constData();
        movePointer(grid.global(3, QPoint(150, 120)));
        ASSERT_TRUE(events.waitFor(QEvent::DragEnter, enters));
        movePointer(grid.global(3, QPoint(151, 121)));
        xdotool(QStringLiteral("mouseup 1"));
        ASSERT_TRUE(events.waitFor(QEvent::Drop, drops));
        // The event loop may reap the program before a blocking wait could
        // start, and such a wait then fails at once: its state is awaited.
        ASSERT_TRUE(processUntil([&] { return said.contains("done\n") && source.state() == QProcess::NotRunning; }))
            << said.constData();
        EXPECT_EQ(QProcess::NormalExit, source.exitStatus());
        EXPECT_EQ(0, source.exitCode());
        EXPECT_EQ(log.actions(), QStringList());
        EXPECT_EQ(grid.order(), (QList<int>{0, 1, 2, 3}));
    }
}

TEST(SmartPlayMgrMouse, PtzPressesSteerByDirectionWithItsCursor)
{
    // Offsets from the centre of the picture. The surface lies 30 pixels
    // below the cell's top: the centre is the picture's, not the cell's.
    const struct {
        int dx, dy, direction;
    } cases[] = {
        {10, 1, 4},   {10, 10, 8},  {1, 10, 2},   {-10, -10, 5}, {0, 0, 3},
        // The eight sectors.
        {40, 5, 4},   {30, 30, 8},  {5, 40, 2},   {-30, 30, 6},  {-40, -5, 3},
        {-30, -30, 5}, {5, -40, 1}, {30, -30, 7},
        // The axes and the sector borders, tan(pi/8) and tan(3pi/8).
        {0, 40, 2},   {0, -40, 1},  {40, 0, 4},   {-40, 0, 3},   {70, 28, 4},
        {70, 29, 8},  {29, 70, 8},  {28, 70, 2},  {-70, -28, 3}, {-29, 70, 6},
    };
    QGrid grid(kGridGeometry);
    QSmartPlayMgr* cell = grid.cell(0);
    grid.container.setPtzMode(0, true);
    grid.container.activateCell(0);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    const QRect surface = cell->video()->geometry();
    ASSERT_EQ(surface, QRect(0, 30, 319, 179));
    const QPoint centre(159, 119);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ")");
        EXPECT_EQ(QSmartPlayMgr::direction(c.dx, c.dy), c.direction);
        const QPoint on = centre + QPoint(c.dx, c.dy);
        const QPoint onSurface = on - surface.topLeft();
        pointTo(watch, cell->mapToGlobal(on));
        log.entries.clear();
        xdotool(QStringLiteral("click 1"));
        const QString point = QStringLiteral("%1,%2").arg(onSurface.x()).arg(onSurface.y());
        EXPECT_TRUE(waitForEntries(log, 4));
        EXPECT_EQ(log.entries, (QStringList{QStringLiteral("sgnPtzClick(0,%1)").arg(c.direction),
                                            QStringLiteral("sngLBtnDownClick(0,%1)").arg(point),
                                            QStringLiteral("sgnScreenFoucsChanged(0,0)"),
                                            QStringLiteral("sgnClick(0,%1)").arg(point)}));
        EXPECT_EQ(cell->videoCentre(), centre);
        const QCursor cursor = cell->cursor();
        const QImage picture = argb(QImage(cursorFile(c.direction)));
        EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
        EXPECT_TRUE(argb(cursor.pixmap().toImage()) == picture);
        EXPECT_EQ(cursor.hotSpot(), QPoint(picture.width() / 2, picture.height() / 2));
    }
}

// The wheel in PTZ mode is the PTZ wheel, which the container leaves alone.
TEST(SmartPlayMgrMouse, PtzWheelIsNoWheel)
{
    QGrid grid(kGridGeometry);
    QSmartPlayMgr* cell = grid.cell(0);
    grid.container.setPtzMode(0, true);
    QList<QPair<int, int>> actions;
    QObject::connect(cell, &QSmartPlayMgr::sgnChildActive,
                     [&](QSmartPlayMgr*, SWM::SmartWnd_ActiveType action, QVariant value) {
                         actions << qMakePair(static_cast<int>(action), value.toInt());
                     });
    QSignalLog log(&grid.container);
    sendWheel(cell, QPoint(100, 100), -240);
    EXPECT_EQ(actions, (QList<QPair<int, int>>{{SWM::ActivePtzWheel, -2}}));
    EXPECT_EQ(log.entries, QStringList());
}

// Every pixel of the area as the screen shows it: the frame's one-pixel ring
// red, everything else as before.
bool ringOver(const QImage& before, const QImage& now, const QRect& area, const QRect& frame)
{
    const QRect inner = frame.adjusted(1, 1, -1, -1);
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            const QPoint global = area.topLeft() + QPoint(x, y);
            const bool ring = frame.contains(global) && !inner.contains(global);
            if (now.pixel(x, y) != (ring ? qRgb(255, 0, 0) : before.pixel(x, y))) {
                return false;
            }
        }
    }
    return true;
}

// Drags a range on the cell's surface from one point to another, holding
// the button at the end.
void dragRange(const QPointerWatch& watch, QSmartPlayMgr* cell, QPoint from, QPoint to)
{
    pointTo(watch, cell->video()->mapToGlobal(from));
    xdotool(QStringLiteral("mousedown 1"));
    moveHeld(watch, cell->video()->mapToGlobal(to));
}

TEST(SmartPlayMgrMouse, RangeDragShowsTheFrameOverTheVideo)
{
    QGrid grid(kGridGeometry);
    QSmartPlayMgr* cell = grid.cell(0);
    ASSERT_EQ(grid.container.setRangeSelectMode(0, true), 0);
    grid.container.activateCell(0);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    const QRect frame(cell->video()->mapToGlobal(QPoint(10, 20)), QSize(39, 19));
    const QRect area = frame.adjusted(-3, -3, 3, 3);
    // The cover lies centred on the surface, its corner at surface (9, 4):
    // the frame's inside shows it.
    const QPoint coverCorner = cell->video()->mapToGlobal(QPoint(9, 4));
    QImage before;
    ASSERT_TRUE(processUntil([&] {
        before = screenArea(area, QStringLiteral("range-before"));
        for (const QPoint& p : {frame.center(), frame.bottomRight()}) {
            const QPoint onCover = p - coverCorner;
            const QPoint onShot = p - area.topLeft();
            if (before.pixel(onShot) != coverPixel(onCover.x(), onCover.y())) {
                return false;
            }
        }
        return true;
    }));

    dragRange(watch, cell, QPoint(50, 40), QPoint(10, 20));
    QSelRegion* shown = QSmartPlayMgr::selectionFrame();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(processUntil([&] { return shown->isVisible(); }));
    EXPECT_EQ(shown->geometry(), frame);
    EXPECT_EQ(shown->parentWidget(), &grid.container);
    EXPECT_TRUE(processUntil(
        [&] { return ringOver(before, screenArea(area, QStringLiteral("range-frame")), area, frame); }));

    xdotool(QStringLiteral("mouseup 1"));
    EXPECT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnClick(0,10,20)")); }));
    // The range selects its cell again.
    EXPECT_EQ(log.actions(), (QStringList{"sngLBtnDownClick(0,50,40)", "sgnScreenFoucsChanged(0,0)",
                                         "sgnScreenFoucsChanged(0,0)", "sgnRangeSelect(0,50,40,10,20)",
                                         "sgnClick(0,10,20)"}));
    EXPECT_FALSE(shown->isVisible());

    // Moves after the release, with no button held, bring no frame back.
    moveHeld(watch, cell->video()->mapToGlobal(QPoint(80, 60)));
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(shown->geometry(), frame);
}

TEST(SmartPlayMgrMouse, RangeReleaseAfterAPressBesideThePictureRaisesNothing)
{
    QGrid grid(kGridGeometry);
    QSmartPlayMgr* cell = grid.cell(0);
    ASSERT_EQ(grid.container.setRangeSelectMode(0, true), 0);
    grid.container.activateCell(0);
    QSignalLog log(&grid.container);
    QPointerWatch watch;
    QEventCounter events(cell);
    // Cell (100, 10) lies above the surface: surface (100, -20).
    pointTo(watch, grid.global(0, QPoint(100, 10)));
    log.entries.clear();
    xdotool(QStringLiteral("mousedown 1"));
    ASSERT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnScreenFoucsChanged(0,0)")); }));
    EXPECT_EQ(log.entries, (QStringList{"sngLBtnDownClick(0,100,-20)", "sgnScreenFoucsChanged(0,0)"}));
    log.entries.clear();
    moveHeld(watch, grid.global(0, QPoint(60, 100)));
    const int releases = events.count(QEvent::MouseButtonRelease);
    xdotool(QStringLiteral("mouseup 1"));
    ASSERT_TRUE(events.waitFor(QEvent::MouseButtonRelease, releases));
    EXPECT_EQ(log.entries, QStringList());
    EXPECT_TRUE(QSmartPlayMgr::selectionFrame()->isHidden());
}

TEST(SmartPlayMgrMouse, SharedFrameOutlivesTheContainerThatMadeIt)
{
    auto first = std::make_unique<QGrid>(kGridGeometry);
    QGrid second(QRect(800, 100, 322, 242));
    QPointer<QSelRegion> made = QSmartPlayMgr::selectionFrame();
    ASSERT_FALSE(made.isNull());
    EXPECT_EQ(made->parentWidget(), first->cell(0));
    EXPECT_EQ(made->windowFlags() & Qt::WindowType_Mask, Qt::ToolTip);
    first.reset();
    EXPECT_TRUE(made.isNull());
    EXPECT_EQ(QSmartPlayMgr::selectionFrame(), nullptr);

    // The second container's cells go on selecting ranges with a frame.
    QSmartPlayMgr* cell = second.cell(0);
    ASSERT_EQ(second.container.setRangeSelectMode(0, true), 0);
    QSignalLog log(&second.container);
    QPointerWatch watch;
    dragRange(watch, cell, QPoint(50, 40), QPoint(10, 20));
    QSelRegion* frame = QSmartPlayMgr::selectionFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(processUntil([&] { return frame->isVisible(); }));
    EXPECT_EQ(frame->geometry(), QRect(cell->video()->mapToGlobal(QPoint(10, 20)), QSize(39, 19)));
    EXPECT_EQ(frame->parentWidget(), &second.container);
    xdotool(QStringLiteral("mouseup 1"));
    EXPECT_TRUE(processUntil([&] { return log.has(QStringLiteral("sgnRangeSelect(0,50,40,10,20)")); }));
    EXPECT_FALSE(frame->isVisible());

    // One frame for the process: a new container makes none of its own.
    QGrid third(QRect(100, 100, 322, 242));
    EXPECT_EQ(QSmartPlayMgr::selectionFrame(), frame);
}

} // namespace
