// The container on a virtual display against convert's drawing of the same
// layout: background between the cells, the cells with their centred
// covers, the selected cell's frame; the single view and back, the whole
// screen, colours from the style file, and no frame in cloud playback.
#include <QDir>
#include <QFile>
#include <QTest>

#include "base/tests/TempDir.h"
#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using SWM::QSmartWnd;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// Neither side divides evenly by every grid used here, so the remainder is tested too: three
// columns of 283 leave 2 pixels at the right, four of 212 leave 3.
const QSize kPluginFrame(851, 630);
const char* const kBackground = "#353B48";
const char* const kFrameLine = "#FF7E00";

// The slot of a position in a square grid of n cells: the area divided
// evenly, the remainder left at the right and the bottom.
QRect squareSlot(QSize area, int n, int position)
{
    // Finds the smallest square that holds n cells. For n = 9 the side is 3, and position 4 falls
    // in column 1 and row 1, at 283, 210 in the plugin frame.
    int side = 1;
    while (side * side < n) {
        ++side;
    }
    const int w = area.width() / side;
    const int h = area.height() / side;
    return QRect(w * (position % side), h * (position / side), w, h);
}

QList<DrawnCell> squareCells(QSize area, int n)
{
    QList<DrawnCell> cells;
    for (int p = 0; p < n; ++p) {
        // A cell is its slot less one pixel on each side, which leaves 2 pixels between
        // neighbours. In a split of 4, slots of 425 by 315 give cells of 423 by 313. The cover is
        // chosen by the split.
        cells.append({squareSlot(area, n, p).adjusted(1, 1, -1, -1), coverPath(n)});
    }
    return cells;
}

std::unique_ptr<QSmartWnd> shownContainer(QSize size, QPoint at = QPoint(0, 0))
{
    auto container = std::make_unique<QSmartWnd>();
    container->setGeometry(QRect(at, size));
    container->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(container.get()));
    return container;
}

void select(QSmartWnd& container, int position)
{
    // Goes by way of the cell's own report and not through selectWindow, and takes a position, not
    // a window index.
    report(cellAt(container, position), SWM::ActiveSelect);
}

TEST(SmartWndScreen, SplitsOfThePluginFrame)
{
    const struct {
        int split;
        int selected;
    } cases[] = {{1, 0}, {4, 1}, {9, 4}, {16, 15}};
    // One container goes through all the splits, so covers and frames of the split before must be
    // gone from the next picture.
    auto container = shownContainer(kPluginFrame);
    for (const auto& c : cases) {
        const QString name = QStringLiteral("split%1").arg(c.split);
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(container->setSplitCount(c.split, true), 0);
        select(*container, c.selected);
        // Split 1 has no frame.
        const QRect frame = c.split == 1 ? QRect() : squareSlot(kPluginFrame, c.split, c.selected);
        // The frame is drawn on the slot and the cell lies one pixel inside it, so the line runs
        // in the margin and covers no part of the cell.
        const QString expected = drawPicture(
            QStringLiteral("expected-") + name,
            containerDrawing(kPluginFrame, kBackground, squareCells(kPluginFrame, c.split), frame, kFrameLine));
        EXPECT_TRUE(eventuallyShows(container.get(), expected, QStringLiteral("container-") + name));
    }
}

TEST(SmartWndScreen, FrameFollowsTheSelection)
{
    auto container = shownContainer(kPluginFrame);
    ASSERT_EQ(container->setSplitCount(4, true), 0);
    // The cells stay the same through all the rounds; only the frame moves.
    const QList<DrawnCell> cells = squareCells(kPluginFrame, 4);
    // From each cell to each other: the old frame goes without a trace.
    const int order[] = {1, 3, 0, 2, 1, 2, 3, 0};
    for (int position : order) {
        SCOPED_TRACE(testing::Message() << "selected " << position);
        select(*container, position);
        const QString expected =
            drawPicture(QStringLiteral("expected-selected%1").arg(position),
                        containerDrawing(kPluginFrame, kBackground, cells, squareSlot(kPluginFrame, 4, position),
                                         kFrameLine));
        EXPECT_TRUE(eventuallyShows(container.get(), expected, QStringLiteral("container-selected%1").arg(position)));
    }
}

TEST(SmartWndScreen, SingleViewAndBack)
{
    auto container = shownContainer(kPluginFrame);
    ASSERT_EQ(container->setSplitCount(4, true), 0);
    select(*container, 2);
    report(cellAt(*container, 2), SWM::ActiveDoubleClick, QPoint(10, 10));
    // Grid mode 0 is the single view and 1 the grid. The same double click switches one way and
    // then the other.
    ASSERT_EQ(container->gridMode(), 0);
    // One cell of 849 by 628 with the cover for a split of 1, and no frame although position 2 is
    // selected.
    const QString single = drawPicture(
        QStringLiteral("expected-single"),
        containerDrawing(kPluginFrame, kBackground,
                         {{QRect(QPoint(0, 0), kPluginFrame).adjusted(1, 1, -1, -1), coverPath(1)}}));
    EXPECT_TRUE(eventuallyShows(container.get(), single, QStringLiteral("container-single")));

    report(cellAt(*container, 2), SWM::ActiveDoubleClick, QPoint(10, 10));
    ASSERT_EQ(container->gridMode(), 1);
    // The frame is expected round position 2 again without a new selection, so the selection must
    // outlast the single view.
    const QString grid = drawPicture(QStringLiteral("expected-grid-again"),
                                     containerDrawing(kPluginFrame, kBackground, squareCells(kPluginFrame, 4),
                                                      squareSlot(kPluginFrame, 4, 2), kFrameLine));
    EXPECT_TRUE(eventuallyShows(container.get(), grid, QStringLiteral("container-grid-again")));
}

TEST(SmartWndScreen, OverTheWholeScreen)
{
    const QSize screen = QGuiApplication::primaryScreen()->size();
    // The expected drawing rests on this size. The 16 slots are 320 by 256 with nothing left over,
    // so here the grid reaches the right and bottom borders, unlike in the plugin frame.
    ASSERT_EQ(screen, QSize(1280, 1024));
    auto container = shownContainer(screen);
    ASSERT_EQ(container->setSplitCount(16, true), 0);
    select(*container, 5);
    const QString expected = drawPicture(
        QStringLiteral("expected-screen"),
        containerDrawing(screen, kBackground, squareCells(screen, 16), squareSlot(screen, 16, 5), kFrameLine));
    EXPECT_TRUE(eventuallyShows(container.get(), expected, QStringLiteral("container-screen")));
}

TEST(SmartWndScreen, ColoursFromTheStyleFile)
{
    // A program folder of its own: the style file, and the covers of the
    // real one.
    Orvik::Test::CTempDir folder("smartwnd-style");
    const QString root = QString::fromStdString(folder.root());
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("plugin")));
    QFile config(root + QStringLiteral("/plugin/Config.xml"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("<?xml version=\"1.0\"?>\n<SmartWnd><FrameBgClr>1E1E1E</FrameBgClr>"
                 "<FrameLineClr>00FF00</FrameLineClr></SmartWnd>\n");
    // Closed before the container is made, so that the whole text is on disk when it is read.
    config.close();
    ASSERT_TRUE(QFile::link(QStringLiteral(PROGRAM_FOLDER "/skin"), root + QStringLiteral("/skin")));
    const QString programFolder = QDir::currentPath();
    // The container finds the style file from the current folder while it is being constructed, so
    // the folder is changed for that one step and put back right after. The drawings that follow
    // run from the usual folder again.
    ASSERT_TRUE(QDir::setCurrent(root));
    auto container = std::make_unique<QSmartWnd>();
    QDir::setCurrent(programFolder);
    EXPECT_EQ(container->frameBgColor(), QColor(0x1E, 0x1E, 0x1E));
    EXPECT_EQ(container->frameLineColor(), QColor(0, 0xFF, 0));
    container->setGeometry(QRect(QPoint(0, 0), kPluginFrame));
    container->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(container.get()));
    ASSERT_EQ(container->setSplitCount(9, true), 0);
    select(*container, 4);

    const QList<DrawnCell> cells = squareCells(kPluginFrame, 9);
    const QRect frame = squareSlot(kPluginFrame, 9, 4);
    // Never compared with the screen. It serves below to show that the two sets of colours give
    // clearly different pictures.
    const QString builtIn = drawPicture(QStringLiteral("expected-builtin-colours"),
                                        containerDrawing(kPluginFrame, kBackground, cells, frame, kFrameLine));
    const QString styled = drawPicture(QStringLiteral("expected-style-colours"),
                                       containerDrawing(kPluginFrame, "#1E1E1E", cells, frame, "#00FF00"));
    EXPECT_TRUE(eventuallyShows(container.get(), styled, QStringLiteral("container-style-colours")));
    // The two drawings differ in every pixel outside the cells, and only there.
    int cellPixels = 0;
    // The cells are 281 by 208, so nine of them cover 526032 of the 536130 pixels. AE counts the
    // pixels that differ, and 10098 must remain.
    for (const DrawnCell& cell : cells) {
        cellPixels += cell.geometry.width() * cell.geometry.height();
    }
    EXPECT_EQ(compareMetric(QStringLiteral("AE"), builtIn, styled),
              kPluginFrame.width() * kPluginFrame.height() - cellPixels);
}

TEST(SmartWndScreen, NoFrameInCloudPlayback)
{
    auto container = shownContainer(kPluginFrame);
    ASSERT_EQ(container->setSplitCount(4, true), 0);
    // Selected before the play mode changes, so a frame would be due here in the ordinary mode.
    select(*container, 1);
    container->setPlayMode(2);
    // Asks for a repaint outright, so the test does not rely on setPlayMode to cause one.
    container->update();
    // Cells of 423 by 313 keep 851 by 630: the picture fills them.
    ASSERT_EQ(cellAt(*container, 1)->video()->geometry(), QRect(0, 0, 423, 313));
    // Drawn without a frame, though position 1 is still the one that was selected.
    const QString expected = drawPicture(QStringLiteral("expected-cloud"),
                                         containerDrawing(kPluginFrame, kBackground, squareCells(kPluginFrame, 4)));
    EXPECT_TRUE(eventuallyShows(container.get(), expected, QStringLiteral("container-cloud")));
}

} // namespace
