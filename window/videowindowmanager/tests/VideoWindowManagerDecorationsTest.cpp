// The cells' decorations through the window manager, as a user meets them:
// the centre toast while a stream is requested, fails or is refused by its
// key, the tool strip and toolbar over a playing cell of the rig's GStreamer
// server under a pointer driven by xdotool, the page hearing their buttons,
// and the decorations staying over their cell while the grid changes. The
// program folder's skin is the one the build draws.
#include <atomic>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>

#include "base/tests/TestSupport.h"
#include "platform/vxplay/tests/VxPlayAudioSupport.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/videowindowmanager/tests/RigDevice.h"
#include "window/widgets/BaseBtn.h"
#include "window/widgets/ReplayLbl.h"
#include "window/widgets/SuspendCenterToast.h"
#include "window/widgets/SuspendToolStrip.h"
#include "window/widgets/Toast.h"
#include "window/widgets/TopToolbar.h"
#include "window/widgets/tests/DecorationTestSupport.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::deviceOptions;
using Orvik::Window::Test::Page;
using Orvik::Window::Test::until;
using SWM::QSmartPlayMgr;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

qReplayLbl* toastPicture(QSmartPlayMgr* cell)
{
    return cell->centreToast()->toast()->findChild<qReplayLbl*>();
}

// The loading frame the toast shows (1 to 3), 0 for none. Compared
// premultiplied, as a pixmap keeps them: the frames' edges are translucent.
int loadingFrame(QSmartPlayMgr* cell)
{
    const qReplayLbl* picture = toastPicture(cell);
    if (picture->isHidden()) {
        return 0;
    }
    const auto premultiplied = [](const QImage& image) {
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    static const QImage frames[] = {
        premultiplied(QImage(SkinImagePaths::file(QStringLiteral("video_loading_1.png")))),
        premultiplied(QImage(SkinImagePaths::file(QStringLiteral("video_loading_2.png")))),
        premultiplied(QImage(SkinImagePaths::file(QStringLiteral("video_loading_3.png")))),
    };
    const QImage shown = premultiplied(picture->pixmap(Qt::ReturnByValue).toImage());
    for (int i = 0; i < 3; ++i) {
        if (frames[i] == shown) {
            return i + 1;
        }
    }
    return 0;
}

QString toastText(QSmartPlayMgr* cell)
{
    qToast* toast = cell->centreToast()->toast();
    return toast->isClosed() ? QString() : toast->text();
}

QPoint centreOf(const QWidget* widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

QRect globalRect(const QWidget* widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// The named action the page heard last, "" for none.
std::string lastAction(const CListener& listener)
{
    const std::vector<CListener::Call> actions = listener.calls("action");
    return actions.empty() ? std::string() : actions.back().text;
}

bool heardAction(const CListener& listener, const std::string& name, size_t before)
{
    const std::vector<CListener::Call> actions = listener.calls("action");
    for (size_t i = before; i < actions.size(); ++i) {
        if (actions[i].text.find("\"ActionName\" : \"" + name + "\"") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A device that holds its answer to DESCRIBE until released, then refuses
// the stream.
struct HeldDevice {
    HeldDevice()
        : server(Orvik::StreamApp::ReplyTest::oneTrackDescription(), std::string(),
                 [this](int method, const std::string& request) -> std::string {
                     if (method != Orvik::StreamApp::rtspDescribe) {
                         return std::string();
                     }
                     Orvik::Test::eventually([this] { return released.load(); }, 600000);
                     return Orvik::StreamApp::ReplyTest::statusReply(request, "404 Not Found");
                 })
    {
    }
    ~HeldDevice() { released = true; }
    std::atomic<bool> released{false};
    Orvik::StreamApp::ReplyTest::CReplyServer server;
};

// The loading frames cycle 2, 3, 1 while the device holds its answer; its
// refusal shows the refresh text, whose picture asks the page for a replay
// and starts the animation again.
TEST(VideoWindowManagerDecorations, LoadingFailureAndRefresh)
{
    HeldDevice device;
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->StartVideoAsync(device.server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    std::vector<int> frames;
    ASSERT_TRUE(until([&] {
        const int frame = loadingFrame(cell);
        if (frame != 0 && (frames.empty() || frames.back() != frame)) {
            frames.push_back(frame);
        }
        return frames.size() >= 4;
    }));
    EXPECT_EQ(frames, (std::vector<int>{2, 3, 1, 2}));
    EXPECT_TRUE(cell->centreToast()->loading());

    device.released = true;
    const QString refresh = QString::fromUtf8("播放失败，点击刷新");
    ASSERT_TRUE(until([&] { return toastText(cell) == refresh; })) << toastText(cell).toStdString();
    EXPECT_FALSE(cell->centreToast()->loading());
    qReplayLbl* picture = toastPicture(cell);
    ASSERT_FALSE(picture->isHidden());
    EXPECT_EQ(picture->kind(), 0);

    const size_t before = listener.calls("action").size();
    ASSERT_TRUE(until([&] { return picture->isVisible(); }));
    movePointer(centreOf(picture));
    xdotool(QStringLiteral("click 1"));
    ASSERT_TRUE(until([&] { return heardAction(listener, "Replay", before); })) << lastAction(listener);
    EXPECT_NE(lastAction(listener).find("\"index\" : 0"), std::string::npos) << lastAction(listener);
    EXPECT_TRUE(cell->centreToast()->loading());
    EXPECT_TRUE(until([&] { return loadingFrame(cell) != 0; }));
    p.manager->StopAllVideo();
}

// A stream that plays ends the animation with nothing left in the middle.
TEST(VideoWindowManagerDecorations, FirstFrameClearsTheToast)
{
    Orvik::StreamSvr::Rig::CRtspServer server(deviceOptions());
    ASSERT_TRUE(server.start()) << server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->StartVideoAsync(server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
    EXPECT_TRUE(until([&] { return !cell->centreToast()->loading() && cell->centreToast()->isClosed(); }));
    EXPECT_TRUE(toastPicture(cell)->isHidden());
    p.manager->StopAllVideo();
}

// A device keyed with another pre-shared key: the encrypted-video text,
// without a picture to click.
TEST(VideoWindowManagerDecorations, KeyMismatchShowsTheEncryptedText)
{
    Orvik::StreamApp::DeviceTest::CDeviceStandIn device("the device's own key");
    ASSERT_FALSE(HasFatalFailure());
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    Orvik::StreamApp::ReplyTest::CReplyServer server(device.description());
    device.serveOn(server, 0, [&] { return listener.count("result") > 0; });
    p.manager->StartVideoAsync(server.url().c_str(), false, true, QStringLiteral("another key"),
                               QStringLiteral("gate"), 1, 1);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    ASSERT_TRUE(until([&] { return p.container->streamState(0) == 7; }));
    const QString encrypted = QString::fromUtf8("视频已加密, 请到手机端查看");
    EXPECT_TRUE(until([&] { return toastText(cell) == encrypted; })) << toastText(cell).toStdString();
    EXPECT_TRUE(toastPicture(cell)->isHidden());
    server.stop();
    p.manager->StopAllVideo();
}

// No answer in time (the give-up shortened): the retry text with its
// picture; while a talk is being opened, the talk's time-out text instead.
TEST(VideoWindowManagerDecorations, RequestsThatTimeOut)
{
    HeldDevice device;
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(4);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    cell->centreToast()->setTimeoutTicks(4);
    p.manager->StartVideoAsync(device.server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1);
    const QString retry = QString::fromUtf8("请求超时, 点击重试");
    ASSERT_TRUE(until([&] { return toastText(cell) == retry; })) << toastText(cell).toStdString();
    EXPECT_FALSE(toastPicture(cell)->isHidden());
    EXPECT_EQ(toastPicture(cell)->kind(), 0);

    QSmartPlayMgr* talkCell = p.cellOfWindow(1);
    talkCell->centreToast()->setTimeoutTicks(4);
    p.container->setTalkState(1, 0);
    const QString talkTimeout = QString::fromUtf8("打开对讲超时");
    ASSERT_TRUE(until([&] { return toastText(talkCell) == talkTimeout; })) << toastText(talkCell).toStdString();
    EXPECT_TRUE(toastPicture(talkCell)->isHidden());
    p.manager->StopAllVideo();
}

struct Playing {
    Playing() : server(deviceOptions())
    {
        EXPECT_TRUE(server.start()) << server.errors();
        p.manager->SetListerner(&listener);
        p.manager->SetWndNum(4);
        parkPointer();
        EXPECT_EQ(p.manager->StartVideo(server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1,
                                        false),
                  1);
        EXPECT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
        cell = p.cellOfWindow(0);
        // The loading animation ends at its next tick after the first frame.
        EXPECT_TRUE(until([&] { return !cell->centreToast()->loading(); }));
    }
    ~Playing() { p.manager->StopAllVideo(); }
    // The pointer over the cell, until both bars show; beside the middle,
    // where the toast may show (a window of its own).
    bool hover()
    {
        const QRect r = globalRect(cell);
        movePointer(QPoint(r.left() + r.width() / 4, r.center().y()));
        return until([&] { return cell->toolStrip()->isVisible() && cell->topToolbar()->isVisible(); });
    }
    Orvik::StreamSvr::Rig::CRtspServer server;
    Page p;
    CListener listener;
    QSmartPlayMgr* cell = nullptr;
};

// The strip on the cell's bottom 35 pixels and the toolbar on its top, the
// close button 35 pixels from the right; the strip keeps while the pointer
// is on it, both go when it leaves the cell.
TEST(VideoWindowManagerDecorations, HoverPlacesTheBarsOverThePlayingCell)
{
    Playing play;
    QSmartPlayMgr* cell = play.cell;
    ASSERT_TRUE(play.hover());
    const QRect r = globalRect(cell);
    EXPECT_EQ(cell->toolStrip()->geometry(), QRect(r.left(), r.top() + r.height() - 35, r.width(), 35));
    EXPECT_EQ(cell->topToolbar()->geometry(), QRect(r.topLeft(), QSize(r.width(), 35)));
    qCloseBtn* close = cell->topToolbar()->closeButton();
    EXPECT_TRUE(close->isVisible());
    EXPECT_EQ(close->mapToGlobal(QPoint(0, 0)).x(), r.left() + r.width() - 35);
    // For a look: the cell with its bars as the user sees it.
    ASSERT_TRUE(until([&] { return cell->toolStrip()->bitRateLabel()->text() != QStringLiteral("0kb/s"); }));
    screenArea(r, QStringLiteral("hovered-cell"));

    QEventCounter events(cell);
    const int leaves = events.count(QEvent::Leave);
    movePointer(centreOf(cell->toolStrip()->bitRateLabel()));
    ASSERT_TRUE(events.waitFor(QEvent::Leave, leaves));
    EXPECT_TRUE(cell->toolStrip()->isVisible());

    movePointer(globalRect(play.p.cellOfWindow(3)).center());
    EXPECT_TRUE(until([&] { return !cell->toolStrip()->isVisible() && !cell->topToolbar()->isVisible(); }));
}

// Each strip button pressed as a user would reaches the page as its
// notification, the sound button turns the sound on (a PulseAudio daemon of
// the test's own plays it); the close button closes the cell.
TEST(VideoWindowManagerDecorations, BarButtonsReachThePage)
{
    Orvik::VxPlay::Test::CPulseServer pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.log();
    Playing play;
    QSmartPlayMgr* cell = play.cell;
    qSuspendToolStrip* strip = cell->toolStrip();
    const struct {
        const char* name;
        QWidget* button;
        // What the page hears: a named action with its field, or sound.
        const char* action;
        const char* field;
    } cases[] = {
        {"snapshot", strip->snapshotButton(), "SnapShot", "\"index\" : 0"},
        {"record", strip->recordButton(), "Record", "\"openRecordFlag\" : true"},
        {"talk", strip->talkButton(), "Talk", "\"openTalkFlag\" : true"},
        {"PTZ", strip->ptzButton(), "Ptz", "\"openPtzFlag\" : true"},
        {"audio", strip->audioButton(), nullptr, nullptr},
        // Last: the page starts the other stream itself, so the cell stops.
        {"HD/SD", strip->streamTypeButton(), "SwitchStreamType", "\"streamType\" : 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(play.hover());
        const size_t before = play.listener.calls("action").size();
        const size_t sounds = play.listener.count("audio");
        movePointer(centreOf(c.button));
        xdotool(QStringLiteral("click 1"));
        if (c.action == nullptr) {
            EXPECT_TRUE(until([&] { return play.listener.count("audio") > sounds; }));
            EXPECT_TRUE(play.listener.heard("audio", 0, 1));
            continue;
        }
        ASSERT_TRUE(until([&] { return heardAction(play.listener, c.action, before); })) << lastAction(play.listener);
        EXPECT_NE(lastAction(play.listener).find(c.field), std::string::npos) << lastAction(play.listener);
    }

    // The close button of a playing cell stops it. The switch left the cell
    // waiting for the page's other stream.
    play.p.manager->StopAllVideo();
    ASSERT_EQ(play.p.manager->StartVideo(play.server.url().c_str(), false, false, QString(), QStringLiteral("gate"),
                                         1, 1, false),
              1);
    ASSERT_TRUE(until([&] { return play.listener.count("firstFrame") == 2; }));
    ASSERT_EQ(play.p.container->streamState(0), 1);
    ASSERT_TRUE(play.hover());
    movePointer(centreOf(cell->topToolbar()->closeButton()));
    xdotool(QStringLiteral("click 1"));
    EXPECT_TRUE(until([&] { return play.p.container->streamState(0) == 5; })) << play.p.container->streamState(0);
    EXPECT_FALSE(cell->recordClockRunning());
}

// The meter shows the four-second average of the bytes the cell received:
// the strip's own timer stopped, its ticks given here.
TEST(VideoWindowManagerDecorations, BitRateOfARealStream)
{
    Playing play;
    qSuspendToolStrip* strip = play.cell->toolStrip();
    ASSERT_TRUE(strip->bitRateRunning());
    for (QTimer* timer : strip->findChildren<QTimer*>()) {
        timer->stop();
    }
    // The bytes before each tick, read just before and just after it.
    std::vector<long long> low;
    std::vector<long long> high;
    long long last = strip->byteTotal();
    for (int second = 0; second < 5; ++second) {
        ASSERT_TRUE(until([&] { return strip->byteTotal() > last + 10000; }));
        low.push_back(strip->byteTotal());
        ASSERT_TRUE(QMetaObject::invokeMethod(strip, "refreshBitRate", Qt::DirectConnection));
        high.push_back(strip->byteTotal());
        last = high.back();
    }
    // The last four seconds' bytes, at least and at most.
    const long long least = low[4] - high[0];
    const long long most = high[4] - low[0];
    const QString shown = strip->bitRateLabel()->text();
    ASSERT_TRUE(shown.endsWith(QStringLiteral("kb/s"))) << shown.toStdString();
    const long long value = shown.chopped(4).toLongLong();
    EXPECT_GE(value, least / 1024 / 4) << shown.toStdString();
    EXPECT_LE(value, most / 1024 / 4) << shown.toStdString();
    EXPECT_GT(value, 0);
}

// Swaps, resizes, scale changes, moves of the grid in its holder and of the
// program's window, and the page's moving keep the toolbar, the strip and
// the toast over their cell. A bar is checked while it shows: a resize hides
// the strip, and a hidden window's place may still be overwritten by the
// window system's late word on where it was; a bar is placed as it shows,
// which the last hover checks.
TEST(VideoWindowManagerDecorations, DecorationsStayOverTheirCell)
{
    Playing play;
    QSmartPlayMgr* cell = play.cell;
    ASSERT_TRUE(play.hover());
    qTopToolbar* toolbar = cell->topToolbar();
    qSuspendToolStrip* strip = cell->toolStrip();
    qToast* toast = cell->centreToast()->toast();
    const auto over = [&] {
        const QRect r = globalRect(cell);
        return (!toolbar->isVisible() || toolbar->geometry() == QRect(r.topLeft(), QSize(r.width(), 35))) &&
               (!strip->isVisible() || strip->geometry() == QRect(r.left(), r.bottom() - 34, r.width(), 35)) &&
               toast->geometry() == r;
    };
    cell->showMessage(QStringLiteral("kept over its cell"), 60);
    ASSERT_TRUE(until(over));

    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"swap", [&] { play.p.container->swapCells(0, 3); }},
        {"swap back", [&] { play.p.container->swapCells(0, 3); }},
        {"resize", [&] { play.p.manager->setWindowFrame(0, 0, 700, 520); }},
        {"scale", [&] { play.p.manager->SetWndScale(6); }},
        {"split", [&] { play.p.manager->SetWndNum(9); }},
        {"moved in its holder", [&] { play.p.container->move(37, 23); }},
        {"window moved", [&] { play.p.parent.move(play.p.parent.pos() + QPoint(41, 29)); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const QRect before = globalRect(cell);
        c.change();
        EXPECT_TRUE(until([&] { return globalRect(cell) != before || std::string(c.name) == "scale"; }));
        EXPECT_TRUE(until(over)) << "toolbar " << toolbar->geometry().x() << "," << toolbar->geometry().y()
                                 << " cell " << globalRect(cell).x() << "," << globalRect(cell).y();
    }

    // The page moves the plug-in: toolbar and toast step aside and return.
    toolbar->show();
    play.p.manager->setWebMoveFLag(true);
    EXPECT_FALSE(toolbar->isVisible());
    EXPECT_TRUE(toast->isSuspended());
    play.p.manager->setWebMoveFLag(false);
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_FALSE(toast->isSuspended());
    EXPECT_TRUE(until(over));

    // Both bars shown again come over the cell where it is now (the pointer
    // above the toast's text, which a smaller cell brings nearer).
    movePointer(QPoint(0, 0));
    ASSERT_TRUE(until([&] { return !strip->isVisible(); }));
    const QRect r = globalRect(cell);
    movePointer(QPoint(r.left() + r.width() / 4, r.top() + r.height() / 4));
    ASSERT_TRUE(until([&] { return strip->isVisible() && toolbar->isVisible(); }));
    EXPECT_TRUE(until(over)) << "strip " << strip->geometry().y() << " cell " << globalRect(cell).bottom();
}

// In cloud playback a playing cell shows no bars under the pointer.
TEST(VideoWindowManagerDecorations, CloudPlaybackShowsNoBars)
{
    Page p;
    p.manager->SetWndNum(4);
    parkPointer();
    p.container->setPlayMode(2);
    QSmartPlayMgr* cell = p.cellOfWindow(0);
    cell->setStreamState(SWM::StreamPlaying);
    QEventCounter events(cell);
    const int enters = events.count(QEvent::Enter);
    movePointer(globalRect(cell).center());
    ASSERT_TRUE(events.waitFor(QEvent::Enter, enters));
    EXPECT_FALSE(cell->toolStrip()->isVisible());
    EXPECT_FALSE(cell->topToolbar()->isVisible());
}

} // namespace
