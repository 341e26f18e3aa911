// The widget with its real manager playing from the rig's RTSP server: a
// full grid of playing cells, and the widget destroyed while they play.
#include <QApplication>
#include <QDir>
#include <chrono>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "plugin/npScope.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

// The manager's covers and skin are read from the program folder.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

template <class Condition> bool until(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return condition();
}

TEST(npScopePlay, DestroyedWhileSixteenCellsPlay)
{
    Orvik::StreamSvr::Rig::ServerOptions options;
    // Each cell its own media from a small clip: nothing is encoded while they play.
    options.clip = Orvik::StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 60 -c:v libx264 -preset "
                                               "ultrafast -bf 0 -g 25 -pix_fmt yuv420p -f mov",
        "mov");
    options.video = "h264";
    options.audio = "none";
    options.transports = "tcp";
    Orvik::StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    auto widget = std::make_unique<npScope>();
    widget->resize(851, 630);
    widget->show();
    // The page's side: events arrive on this thread.
    QObject page;
    std::set<int> firstFrames;
    QObject::connect(
        widget.get(), &npScope::NotifyPlayFirstFrame, &page, [&firstFrames](int index) { firstFrames.insert(index); });

    widget->SetWndNum(16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(widget->StartVideo(QString::fromStdString(server.url()), false, false, QString(),
            QStringLiteral("camera %1").arg(i), 1, 1, false))
            << i;
    }
    ASSERT_TRUE(until([&] { return firstFrames.size() == 16; })) << firstFrames.size();
    EXPECT_EQ(*firstFrames.begin(), 0);
    EXPECT_EQ(*firstFrames.rbegin(), 15);

    widget.reset();
    // What the players raised before they stopped reaches a page that no longer has the widget.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace
