// A cell showing real pictures at each scale mode: the picture where the
// mode puts it, as ffmpeg scales and pads the same frame, and nothing but
// the cell colour around it.
#include <QTest>

#include "window/widgets/tests/CellTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"
#include "window/widgets/tests/VideoFeeder.h"

namespace {

using SWM::QSmartPlayMgr;
using SWM::QSmartWnd;
using namespace Orvik::VxPlay::Test;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

// The pad filter of the ffmpeg command below writes the same colour, so the two must change
// together. qRgb sets full alpha, as pixel() does for an RGB32 image, so a plain == compares them.
const QRgb kCellColour = qRgb(0x20, 0x22, 0x24);

// What the display shows of a child widget, from its top-level window (a
// grab of the child itself would give it a native window of its own).
QImage childShot(QWidget* child)
{
    const QPoint at = child->mapTo(child->window(), QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(child->window()->winId(), at.x(), at.y(), child->width(), child->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Pixels outside the picture that are not the cell colour, and pixels on the
// picture's edge that are.
void countStrays(const QImage& shot, const QRect& picture, int& outside, int& edge)
{
    outside = 0;
    edge = 0;
    // What lies in the picture but not in inner is its one-pixel rim: for {100, 0, 600, 600},
    // columns 100 and 699 and rows 0 and 599. A picture drawn too large shows up in outside, one
    // drawn too small in edge.
    const QRect inner = picture.adjusted(1, 1, -1, -1);
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const bool cellColour = shot.pixel(x, y) == kCellColour;
            if (!picture.contains(x, y)) {
                outside += cellColour ? 0 : 1;
            } else if (!inner.contains(x, y)) {
                edge += cellColour ? 1 : 0;
            }
        }
    }
}

TEST(SmartPlayMgrPlay, PicturePlacedByTheScaleMode)
{
    // Cases of one cell size stand together, because the loop builds a new container whenever the
    // size changes. Mode 7 shows the rounding: 600 * 9 / 16 is 337.5, kept as 337, and half of the
    // remaining 463 puts the left side at 231.
    const struct {
        QSize cell;
        int mode;
        QRect picture;
    } cases[] = {
        {{800, 600}, 0, {0, 0, 800, 600}},  {{800, 600}, 1, {100, 0, 600, 600}}, {{800, 600}, 2, {0, 0, 800, 600}},
        {{800, 600}, 3, {175, 0, 450, 600}}, {{800, 600}, 4, {25, 0, 750, 600}},  {{800, 600}, 5, {160, 0, 480, 600}},
        {{800, 600}, 6, {0, 75, 800, 450}},  {{800, 600}, 7, {231, 0, 337, 600}}, {{800, 600}, 8, {0, 10, 800, 579}},
        {{400, 400}, 8, {0, 55, 400, 289}},
    };
    const std::string clip = barsClip(640, 360);
    parkPointer();
    // Destroyed in reverse order, so the feeder goes before the port it feeds, and the port before
    // the container whose surface it draws on. The resets in the loop keep the same order.
    std::unique_ptr<QSmartWnd> container;
    std::unique_ptr<CPort> port;
    std::unique_ptr<CFeeder> feeder;
    for (const auto& c : cases) {
        const QString name = QStringLiteral("cell%1x%2-mode%3").arg(c.cell.width()).arg(c.cell.height()).arg(c.mode);
        SCOPED_TRACE(name.toStdString());
        if (container == nullptr || cellAt(*container, 0)->size() != c.cell) {
            feeder.reset();
            port.reset();
            container = std::make_unique<QSmartWnd>();
            container->setGeometry(QRect(QPoint(0, 0), c.cell + QSize(2, 2)));
            container->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(container.get()));
            ASSERT_EQ(container->setSplitCount(1, true), 0);
            QSmartPlayMgr* cell = cellAt(*container, 0);
            ASSERT_EQ(cell->size(), c.cell);
            cell->setStreamState(SWM::StreamPlaying);
            port = std::make_unique<CPort>();
            startLive(port->get(), cell->video()->frameSinkHandle());
            // Set back before the new feeder exists, so the count starts from nothing for this
            // feed.
            g_decoded = 0;
            feeder = std::make_unique<CFeeder>(port->get(), 640, 360);
        }
        container->setScaleMode(c.mode, false);
        QSmartPlayMgr* cell = cellAt(*container, 0);
        // Checked before the long wait for pixels, so a wrong rectangle fails at once.
        ASSERT_EQ(cell->video()->geometry(), c.picture);

        const QString expected = picturePath(QStringLiteral("expected-") + name);
        // Mode 1 in the 800 by 600 cell gives scale=600:600,pad=800:600:100:0. With -v error and
        // 2>&1 the output holds error messages alone, so empty output stands for success.
        const std::string output = Orvik::Test::commandOutput(
            "ffmpeg -v error -y -i '" + clip + "' -vf scale=" + std::to_string(c.picture.width()) + ":" +
            std::to_string(c.picture.height()) + ",pad=" + std::to_string(c.cell.width()) + ":" +
            std::to_string(c.cell.height()) + ":" + std::to_string(c.picture.x()) + ":" +
            std::to_string(c.picture.y()) + ":color=0x202224 -frames:v 1 '" + expected.toStdString() + "' 2>&1");
        ASSERT_TRUE(output.empty()) << output;

        const QString shown = picturePath(QStringLiteral("shown-") + name);
        double psnr = 0.0;
        int outside = -1;
        int edge = -1;
        // Pictures of the new size come after the resize.
        const int decoded = g_decoded;
        ASSERT_TRUE(eventuallyDecoded(decoded + 3));
        const bool placed = Orvik::Test::eventually(
            [&] {
                // The test runs in the GUI thread, so the widgets handle their events and repaint
                // only when the loop is given a turn here.
                QCoreApplication::processEvents();
                const QImage shot = childShot(cell);
                shot.save(shown);
                countStrays(shot, c.picture, outside, edge);
                psnr = compareMetric(QStringLiteral("PSNR"), expected, shown);
                // PSNR leaves room for coding and scaling differences. The stray counts leave
                // none, so they pin the exact borders.
                return psnr >= 30.0 && outside == 0 && edge == 0;
            },
            120000);
        EXPECT_TRUE(placed) << "PSNR " << psnr << ", " << outside << " pixels outside, " << edge
                            << " edge pixels in the cell colour";
    }
}

} // namespace
