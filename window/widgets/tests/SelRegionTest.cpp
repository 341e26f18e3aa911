// The range frame: its mask keeps a one-pixel ring at every size (all of a
// frame two pixels or less across), and it paints that ring red.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QImage>
#include <QRegion>

#include "window/widgets/SelRegion.h"

namespace {

// Creates the QApplication before the test runs, since Qt allows no widget without one, and
// destroys it after. The test resizes one frame through a list of sizes and checks its mask and
// grabbed picture pixel by pixel against onRing. Qt keeps references to the argument count and
// array, so they live as long as the application.
class QApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_application.reset(new QApplication(m_argc, m_argv)); }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QApplicationEnvironment);

bool onRing(const QSize& size, int x, int y)
{
    return x == 0 || y == 0 || x == size.width() - 1 || y == size.height() - 1;
}

TEST(SelRegion, MaskAndPaintKeepTheRingAtEverySize)
{
    // One frame resized through them all: every size gets its own mask.
    const QSize sizes[] = {{39, 19}, {2, 2}, {1, 1}, {3, 3}, {2, 7}, {5, 4}, {39, 19}};
    // Declared before the frame so that it is destroyed after it; a parent destroyed first would
    // delete its child, here a stack object.
    QWidget cell;
    SWM::QSelRegion frame(&cell);
    EXPECT_EQ(frame.windowFlags() & Qt::WindowType_Mask, Qt::ToolTip);
    EXPECT_EQ(frame.parentWidget(), &cell);
    for (const QSize& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        frame.resize(size);
        QCoreApplication::sendPostedEvents();
        // The frame is never shown here, so Qt holds its resize event back until grab() delivers
        // it; the mask is read only afterwards.
        const QImage painted = frame.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(painted.size(), size);
        int ringPixels = 0;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const bool ring = onRing(size, x, y);
                EXPECT_EQ(frame.mask().contains(QPoint(x, y)), ring) << x << "," << y;
                if (ring) {
                    ++ringPixels;
                    EXPECT_EQ(painted.pixel(x, y), qRgb(255, 0, 0)) << x << "," << y;
                }
            }
        }
        // 39x19 gives 741 - 37 * 17 = 112. The formula fails for thin frames: 1x1 would give 1 -
        // (-1) * (-1) = 0, not 1.
        EXPECT_EQ(ringPixels, size.width() > 2 && size.height() > 2
                                  ? size.width() * size.height() - (size.width() - 2) * (size.height() - 2)
                                  : size.width() * size.height());
        // The first column outside: a mask left from 39x19 would still contain (2, 0) at 2x2.
        EXPECT_FALSE(frame.mask().contains(QPoint(size.width(), 0)));
    }
}

} // namespace
