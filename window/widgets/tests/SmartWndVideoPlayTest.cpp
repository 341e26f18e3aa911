// Real pictures through a play port into the surface's frame sink: what the
// display shows against ffmpeg's own scaling of the frame, a cleared
// surface, and surfaces repainted or deleted while their port delivers.
#include <QTest>

#include "window/widgets/SmartWndVideo.h"
#include "window/widgets/tests/SurfaceTestSupport.h"
#include "window/widgets/tests/VideoFeeder.h"

namespace {

using SWM::QSmartWndVideo;
using namespace Orvik::VxPlay::Test;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

std::unique_ptr<QSmartWndVideo> shownSurface(int width, int height)
{
    auto surface = std::make_unique<QSmartWndVideo>();
    surface->setWindowFlags(Qt::FramelessWindowHint);
    surface->resize(width, height);
    surface->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(surface.get()));
    return surface;
}

TEST(SmartWndVideoPlay, PicturesMatchFfmpegScalingAndClearToBlack)
{
    const int width = 400;
    const int height = 300;
    const std::string clip = barsClip(1280, 720);
    const std::vector<Unit> units = accessUnits(clip, AV_CODEC_ID_H264);
    ASSERT_FALSE(units.empty());
    const QString expected = picturePath(QStringLiteral("expected-bars"));
    Orvik::Test::commandOutput("ffmpeg -v error -y -i '" + clip + "' -vf scale=" + std::to_string(width) + ":" +
                               std::to_string(height) + " -frames:v 1 '" + expected.toStdString() + "'");
    ASSERT_TRUE(QFileInfo::exists(expected));

    auto surface = shownSurface(width, height);
    // As its cell does while a stream is asked for.
    surface->setBlackOut(true);
    CPort port;
    startLive(port.get(), surface->frameSinkHandle());
    std::mt19937 random(11);
    ASSERT_TRUE(feed(port.get(), wrap(h264NoBCodec(), 1280, 720, units).stream, random));

    const QString shown = picturePath(QStringLiteral("surface-bars"));
    double psnr = 0.0;
    const bool matched = Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            screenshot(surface.get()).save(shown);
            psnr = compareMetric(QStringLiteral("PSNR"), expected, shown);
            return psnr >= 30.0;
        },
        120000);
    EXPECT_TRUE(matched) << "PSNR " << psnr;
    RecordProperty("psnr", std::to_string(psnr));

    // A stopped port's clean screen reaches the sink as a picture.
    ASSERT_EQ(PLAY_Stop(port.get()), 1);
    ASSERT_EQ(PLAY_CleanScreen(port.get(), 0, 0, 255, 255, 0), 1);
    EXPECT_TRUE(eventuallyShows(surface.get(),
                                drawPicture(QStringLiteral("expected-blue"),
                                            QStringLiteral("-size %1x%2 xc:blue").arg(width).arg(height)),
                                QStringLiteral("surface-cleaned")));
    surface->slotClearWin();
    EXPECT_TRUE(eventuallyShows(surface.get(),
                                drawPicture(QStringLiteral("expected-play-black"),
                                            QStringLiteral("-size %1x%2 xc:black").arg(width).arg(height)),
                                QStringLiteral("surface-cleared")));
}

TEST(SmartWndVideoPlay, FramesDuringRepaintsAndResizes)
{
    auto surface = shownSurface(320, 180);
    CPort port;
    startLive(port.get(), surface->frameSinkHandle());
    g_decoded = 0;
    CFeeder feeder(port.get(), 320, 180);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(eventuallyDecoded(i + 1));
        surface->setBlackOut(i % 3 != 0);
        if (i % 5 == 0) {
            surface->showCover();
        }
        surface->resize(320 - i, 180 - i / 2);
        surface->repaint();
    }
    // Pictures of the last size come and show over the black.
    surface->setBlackOut(true);
    const int decoded = g_decoded;
    ASSERT_TRUE(eventuallyDecoded(decoded + 5));
    const bool shows = Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            const QImage image = screenshot(surface.get());
            return image.pixel(image.width() / 2, image.height() / 4) != qRgb(0, 0, 0);
        },
        60000);
    EXPECT_TRUE(shows);
}

TEST(SmartWndVideoPlay, SurfaceDeletedWhileItsPortDelivers)
{
    CPort port;
    auto first = shownSurface(320, 180);
    startLive(port.get(), first->frameSinkHandle());
    g_decoded = 0;
    CFeeder feeder(port.get(), 320, 180);
    ASSERT_TRUE(eventuallyDecoded(3));
    first.reset();
    // The port goes on decoding into a handle without a sink; other surfaces
    // come and go meanwhile, each taking over the port while it lives.
    for (int round = 0; round < 20; ++round) {
        const int decoded = g_decoded;
        ASSERT_TRUE(eventuallyDecoded(decoded + 2));
        auto surface = shownSurface(160 + round, 90 + round);
        ASSERT_EQ(PLAY_ChangeWindow(port.get(), surface->frameSinkHandle()), 1);
        ASSERT_TRUE(eventuallyDecoded(g_decoded + 2));
        surface.reset();
    }
}

} // namespace
