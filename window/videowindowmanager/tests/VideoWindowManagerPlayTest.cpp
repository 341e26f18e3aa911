// Playback through the window manager against real peers: the rig's
// GStreamer RTSP server (1280x720 H.264 and A-law from ffmpeg, a Basic
// user), the encrypting device stand-in, and ffmpeg-made files; ffprobe
// reads what the manager writes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamapp/tests/DeviceStandIn.h"
#include "streamapp/tests/ReplyServer.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/videowindowmanager/tests/RigDevice.h"
#include "window/widgets/SmartWndVideo.h"
#include "window/widgets/tests/SurfaceTestSupport.h"

namespace {

using Orvik::Window::Test::CListener;
using Orvik::Window::Test::Page;
using Orvik::Window::Test::deviceOptions;
using Orvik::Window::Test::until;
using SWM::QSmartPlayMgr;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QSurfaceEnvironment);

std::string withUser(std::string url, const std::string& user)
{
    url.insert(url.find("//") + 2, user + "@");
    return url;
}

std::vector<long> codes(const CListener& listener, int index) { return listener.values("result", index); }

bool heardCode(const CListener& listener, int index, long code) { return listener.heard("result", index, code); }

std::string printed(const std::vector<long>& values)
{
    std::string text;
    for (long v : values) {
        text += std::to_string(v) + " ";
    }
    return text;
}

// Distinct colours the display shows in the cell's video surface: the
// test pattern has hundreds, the cover and a black picture a few.
size_t coloursShown(QSmartPlayMgr* cell)
{
    QWidget* surface = cell->video();
    const QPoint at = surface->mapTo(surface->window(), QPoint(0, 0));
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(surface->window()->winId(), at.x(), at.y(), surface->width(),
                                         surface->height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2) {
        for (int x = 0; x < shot.width(); x += 2) {
            colours.insert(shot.pixel(x, y));
        }
    }
    return colours.size();
}

// A cell with no stream to record: the start answers 0, the cell shows the
// recording's failure, no clock runs and no file is made.
void expectRecordRefused(Page& p)
{
    Orvik::Test::CTempDir dir("manager-norecord");
    const std::string target = dir.path("record.dat");
    EXPECT_EQ(p.manager->StartRecord(target.c_str(), 0, 256), 0);
    EXPECT_EQ(p.cellOfWindow(0)->recordState(), 3);
    EXPECT_FALSE(p.cellOfWindow(0)->recordClockRunning());
    struct stat info;
    EXPECT_NE(lstat(target.c_str(), &info), 0) << "a recording file was made";
    EXPECT_EQ(p.manager->StopRecord(256), 0) << "nothing recording";
}

struct StartCase {
    const char* name;
    // The URL to start, made from the server's.
    std::function<std::string(const std::string&)> url;
    bool async;
    // A code the page must hear, and the stream state the cell then shows.
    long code;
    int state;
    bool firstFrame;
    // Refusals of the credentials (code 3) heard before that code.
    size_t refusals;
};

// Starts of a live stream, synchronous and asynchronous, and the failures
// the results table turns into states; a failed cell records nothing.
TEST(VideoWindowManagerPlay, LiveStarts)
{
    Orvik::StreamSvr::Rig::CRtspServer server(deviceOptions("viewer:secret7"));
    ASSERT_TRUE(server.start()) << server.errors();
    const StartCase cases[] = {
        {"synchronous", [](const std::string& u) { return withUser(u, "viewer:secret7"); }, false, 4, 1, true, 0},
        {"asynchronous", [](const std::string& u) { return withUser(u, "viewer:secret7"); }, true, 4, 1, true, 0},
        // Refused with credentials twice, the session gives up: code 3
        // twice, then the failure.
        {"wrong password", [](const std::string& u) { return withUser(u, "viewer:wrong"); }, false, 1, 2, false, 2},
        {"a mount that refuses", [](const std::string& u) { return withUser(u, "viewer:secret7") + "-none"; }, false,
         1, 2, false, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Page p;
        CListener listener;
        p.manager->SetListerner(&listener);
        const std::string url = c.url(server.url());
        if (c.async) {
            p.manager->StartVideoAsync(url.c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1);
        } else {
            EXPECT_EQ(p.manager->StartVideo(url.c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1, false),
                      1);
        }
        EXPECT_EQ(p.container->streamState(0), 0);
        EXPECT_EQ(p.container->title(0), QStringLiteral("gate"));
        ASSERT_TRUE(until([&] { return heardCode(listener, 0, c.code); })) << printed(codes(listener, 0));
        const std::vector<long> heard = codes(listener, 0);
        const auto last = std::find(heard.begin(), heard.end(), c.code);
        EXPECT_EQ(static_cast<size_t>(std::count(heard.begin(), last, 3L)), c.refusals) << printed(heard);
        if (c.firstFrame) {
            ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
            EXPECT_EQ(p.container->streamState(0), 1);
            // The picture is in the cell.
            EXPECT_TRUE(until([&] { return coloursShown(p.cellOfWindow(0)) > 200; }))
                << coloursShown(p.cellOfWindow(0));
            EXPECT_TRUE(p.cellOfWindow(0)->bitRateRunning());
        } else {
            ASSERT_TRUE(until([&] { return p.container->streamState(0) == c.state; }))
                << p.container->streamState(0);
            EXPECT_EQ(listener.count("firstFrame"), 0u);
            expectRecordRefused(p);
        }
        EXPECT_EQ(p.manager->Stop(), 1);
        EXPECT_EQ(p.container->streamState(0), 5);
    }
}

// A device keyed with another pre-shared key: the key mismatch state, a
// free cell that records nothing.
TEST(VideoWindowManagerPlay, WrongPreSharedKey)
{
    Orvik::StreamApp::DeviceTest::CDeviceStandIn device("the device's own key");
    ASSERT_FALSE(HasFatalFailure());
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    Orvik::StreamApp::ReplyTest::CReplyServer server(device.description());
    device.serveOn(server, 0, [&] { return listener.count("result") > 0; });
    const std::string url = server.url();
    EXPECT_EQ(p.manager->StartVideo(url.c_str(), false, true, QStringLiteral("another key"), QStringLiteral("gate"), 1,
                                    1, false),
              1);
    ASSERT_TRUE(until([&] { return heardCode(listener, 0, 7); })) << printed(codes(listener, 0));
    EXPECT_TRUE(until([&] { return p.container->streamState(0) == 7; }));
    // A key mismatch leaves the cell free.
    EXPECT_EQ(p.manager->getAnFreeWnd(), 0);
    expectRecordRefused(p);
    server.stop();
    p.manager->StopAllVideo();
}

// Two unencrypted devices on channel 1: neither takes the other's cell.
TEST(VideoWindowManagerPlay, TwoUnencryptedDevicesSideBySide)
{
    Orvik::StreamSvr::Rig::CRtspServer first(deviceOptions());
    Orvik::StreamSvr::Rig::CRtspServer second(deviceOptions());
    ASSERT_TRUE(first.start()) << first.errors();
    ASSERT_TRUE(second.start()) << second.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(4);
    EXPECT_EQ(p.manager->StartVideo(first.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1, false),
              1);
    EXPECT_EQ(p.manager->StartVideo(second.url().c_str(), false, false, QString(), QStringLiteral("yard"), 1, 1, false),
              1);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 2; }));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p.container->streamState(i), 1) << i;
        EXPECT_TRUE(until([&] { return coloursShown(p.cellOfWindow(i)) > 200; })) << i;
    }
    EXPECT_EQ(p.container->title(0), QStringLiteral("gate"));
    EXPECT_EQ(p.container->title(1), QStringLiteral("yard"));
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
}

// Sixteen streams started, stopped, split and swapped while their frames
// arrive; every cell ends idle.
TEST(VideoWindowManagerPlay, SixteenStreamsWhileTheGridChanges)
{
    Orvik::StreamSvr::Rig::ServerOptions o;
    o.clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 60 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
        "-pix_fmt yuv420p",
        "mp4");
    o.audio = "none";
    o.transports = "tcp";
    Orvik::StreamSvr::Rig::CRtspServer server(o);
    ASSERT_TRUE(server.start()) << server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    p.manager->SetWndNum(16);
    const std::string url = server.url();
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(p.container->selectWindow(i), 0);
        EXPECT_EQ(p.manager->StartVideo(url.c_str(), false, false, QString(), QString::number(i), 1, 1, true), 1) << i;
    }
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") >= 16; }))
        << listener.count("firstFrame") << " " << printed(codes(listener, 0)) << server.errors();
    const int splits[] = {4, 16, 9, 1, 25, 16};
    for (int k = 0; k < 24; ++k) {
        p.manager->SetWndNum(splits[k % 6]);
        p.container->swapCells(k % 16, (k * 5 + 3) % 16);
        const int cell = (k * 7) % 16;
        if (k % 3 == 0) {
            p.manager->StopPlay(cell);
        } else if (k % 3 == 1) {
            ASSERT_EQ(p.container->selectWindow(cell), 0);
            p.manager->StartVideoAsync(url.c_str(), false, false, QString(), QString::number(cell), 1, 1);
        } else {
            ASSERT_EQ(p.container->selectWindow(cell), 0);
            p.manager->Stop();
        }
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
    // Events the stopped players raised before their stop, still queued,
    // change no cell.
    QCoreApplication::processEvents();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p.container->streamState(i), 5) << i;
        EXPECT_EQ(p.container->positionOf(i), i) << i;
    }
}

// What ffprobe reads of a file: "codec_name width height" per stream and
// the duration, empty when it reads nothing.
std::string probe(const std::string& path)
{
    return Orvik::Test::commandOutput("ffprobe -v error -show_entries stream=codec_name,width,height "
                                      "-show_entries format=duration -of csv=p=0 '" +
                                      path + "' 2>&1");
}

// The frames ffprobe counts in a raw H.264 recording; -1 when it reads none.
long frameCount(const std::string& path)
{
    const std::string out = Orvik::Test::commandOutput(
        "ffprobe -v quiet -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" + path + "' 2>/dev/null");
    return out.empty() ? -1 : std::atol(out.c_str());
}

// A snapshot and about ten seconds of raw and MP4 recording of a live cell.
TEST(VideoWindowManagerPlay, SnapshotAndRecordings)
{
    Orvik::StreamSvr::Rig::CRtspServer server(deviceOptions());
    ASSERT_TRUE(server.start()) << server.errors();
    Orvik::Test::CTempDir dir("manager-record");
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    ASSERT_EQ(p.manager->StartVideo(server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1,
                                    false),
              1);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
    const std::string jpeg = dir.path("snap.jpg");
    ASSERT_TRUE(until([&] { return p.manager->SnapPic(jpeg.c_str()) == 1; }));
    EXPECT_TRUE(p.cellOfWindow(0)->snapshotResult());
    EXPECT_NE(probe(jpeg).find("mjpeg,1280,720"), std::string::npos) << probe(jpeg);

    const std::string raw = dir.path("record.dat");
    const std::string mp4 = dir.path("record.mp4");
    EXPECT_EQ(p.manager->StartRecord(raw.c_str(), 0, 256), 1);
    EXPECT_EQ(p.cellOfWindow(0)->recordState(), 2);
    EXPECT_TRUE(p.cellOfWindow(0)->recordClockRunning());
    // Ten seconds of the stream: 250 frames in the raw file. The MP4 one
    // then runs until it holds as many bytes.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            QCoreApplication::processEvents();
            return frameCount(raw) >= 250;
        },
        120000))
        << frameCount(raw);
    EXPECT_EQ(p.manager->StopRecord(256), 1);
    EXPECT_FALSE(p.cellOfWindow(0)->recordClockRunning());
    const long long rawSize = Orvik::Test::fileSize(raw);
    const size_t stops = listener.count("recordStopped");
    EXPECT_EQ(p.manager->StartRecord(mp4.c_str(), 1, 0), 1);
    // Fed from the play port as it decodes: a busy machine's slower decoder
    // makes it grow more slowly than the raw one did. A recording that ends
    // on its own ends the wait.
    ASSERT_TRUE(until([&] { return Orvik::Test::fileSize(mp4) >= rawSize || listener.count("recordStopped") > stops; },
                      450000))
        << Orvik::Test::fileSize(mp4) << " of " << rawSize << " bytes";
    ASSERT_EQ(listener.count("recordStopped"), stops) << "the MP4 recording ended on its own at "
                                                   << Orvik::Test::fileSize(mp4) << " of " << rawSize << " bytes";
    EXPECT_EQ(p.manager->StopRecord(0), 1);
    ASSERT_TRUE(until([&] { return listener.count("recordStopped") > stops; }));

    const std::string mp4Probe = probe(mp4);
    EXPECT_NE(mp4Probe.find("h264,1280,720"), std::string::npos) << mp4Probe;
    const double seconds = std::atof(mp4Probe.substr(mp4Probe.rfind('\n', mp4Probe.size() - 2) + 1).c_str());
    EXPECT_GE(seconds, 8.0) << mp4Probe;
    // The raw recording is the stream as received, in no container:
    // ffprobe, told its video is H.264, reads it (left to guess the format
    // from the first bytes, it sometimes misses).
    const std::string rawProbe = Orvik::Test::commandOutput(
        "ffprobe -v quiet -f h264 -show_entries stream=codec_name,width,height -of csv=p=0 '" + raw + "' 2>&1");
    EXPECT_NE(rawProbe.find("h264,1280,720"), std::string::npos) << rawProbe;
    RecordProperty("mp4", mp4Probe);
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
}

// True when a child can make a mount namespace of its own (root, and a
// machine that lets it).
bool privateMountsAllowed()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder made read-only for the calling thread (the UI thread, where the
// recorders open their files): a read-only tmpfs in a mount namespace of the
// thread's own, unmounted when the object goes. The thread cannot go back
// (the threads it started since share its file system state), so it stays
// in that copy of the machine's namespace, which then differs in nothing.
class CReadOnlyFolder {
public:
    explicit CReadOnlyFolder(const std::string& path) : m_path(path)
    {
        if (mkdir(path.c_str(), 0755) != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
            m_error = strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~CReadOnlyFolder()
    {
        if (m_mounted && umount(m_path.c_str()) != 0) {
            fprintf(stderr, "cannot unmount %s: %s\n", m_path.c_str(), strerror(errno));
        }
    }
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_error;
};

// Recordings of a live cell into a folder on a read-only disk: the start
// answers 0, the cell shows the failure state (the cell's "录像失败"), no
// clock runs, no file appears, nothing stopped reaches the page; the player
// then records into a writable folder as if nothing had happened.
TEST(VideoWindowManagerPlay, RecordingThatCannotOpenItsFile)
{
    if (!privateMountsAllowed()) {
        GTEST_SKIP() << "no mount namespace of our own (needs root)";
    }
    Orvik::Test::CTempDir dir("manager-readonly");
    const std::string locked = dir.path("locked");
    CReadOnlyFolder readOnly(locked);
    ASSERT_TRUE(readOnly.mounted()) << readOnly.error();
    Orvik::StreamSvr::Rig::CRtspServer server(deviceOptions());
    ASSERT_TRUE(server.start()) << server.errors();
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    ASSERT_EQ(p.manager->StartVideo(server.url().c_str(), false, false, QString(), QStringLiteral("gate"), 1, 1,
                                    false),
              1);
    ASSERT_TRUE(until([&] { return listener.count("firstFrame") == 1; }));
    struct Case {
        const char* name;
        int recordType;
        int index;
        const char* file;
    };
    const Case cases[] = {
        {"raw, selected cell", 0, 256, "record.dat"},
        {"MP4, by index", 1, 0, "record.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = locked + "/" + c.file;
        EXPECT_EQ(p.manager->StartRecord(target.c_str(), c.recordType, c.index), 0);
        EXPECT_EQ(p.cellOfWindow(0)->recordState(), 3);
        EXPECT_FALSE(p.cellOfWindow(0)->recordClockRunning());
        struct stat info;
        EXPECT_NE(lstat(target.c_str(), &info), 0);
        // Nothing recording, nothing to stop.
        EXPECT_EQ(p.manager->StopRecord(c.index), 0);
    }
    const std::string writable = dir.path("record.dat");
    EXPECT_EQ(p.manager->StartRecord(writable.c_str(), 0, 256), 1);
    EXPECT_EQ(p.cellOfWindow(0)->recordState(), 2);
    EXPECT_TRUE(p.cellOfWindow(0)->recordClockRunning());
    ASSERT_TRUE(until([&] { return Orvik::Test::fileSize(writable) > 0; }));
    EXPECT_EQ(p.manager->StopRecord(256), 1);
    EXPECT_EQ(p.container->streamState(0), 1) << "the cell plays on";
    EXPECT_EQ(p.manager->StopAllVideo(), 0);
    ASSERT_TRUE(until([&] { return listener.count("recordStopped") >= 1; }));
    EXPECT_EQ(listener.count("recordStopped"), 1u) << "only the recording that ran";
}

// A file played to its end: its time range, the end and the replay offer; a
// file that is none: refused with state 6.
TEST(VideoWindowManagerPlay, FilesToTheirEnd)
{
    Orvik::Test::CTempDir dir("manager-file");
    const std::string clip = dir.path("short.mp4");
    ASSERT_EQ(Orvik::Test::commandOutput("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                                         "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p '" +
                                         clip + "' 2>&1"),
              "");
    Page p;
    CListener listener;
    p.manager->SetListerner(&listener);
    QSignalSpy replay(p.cellOfWindow(0), SIGNAL(sgnRecordStreamFinished(QString)));
    ASSERT_EQ(p.manager->StartPlayFile(QString::fromStdString(clip)), 1);
    ASSERT_TRUE(until([&] { return listener.count("finished") == 1; }));
    EXPECT_EQ(listener.count("fileTime"), 1u);
    EXPECT_TRUE(until([&] { return replay.count() == 1; }));

    // A file that is none does not start: state 6, not a free cell.
    const std::string junk = dir.path("junk.mp4");
    Orvik::Test::writeFile(junk, std::string(4096, 'x'));
    EXPECT_EQ(p.manager->StartPlayFile(QString::fromStdString(junk)), 0);
    EXPECT_EQ(p.container->streamState(0), 6);
    EXPECT_EQ(p.manager->getAnFreeWnd(), -1);
    // One that opens without a time range is a bad file to the page.
    const std::string empty = dir.path("one-frame.mp4");
    ASSERT_EQ(Orvik::Test::commandOutput("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 "
                                         "-c:v libx264 -pix_fmt yuv420p '" +
                                         empty + "' 2>&1"),
              "");
    EXPECT_EQ(p.manager->StartPlayFile(QString::fromStdString(empty)), 1);
    EXPECT_TRUE(until([&] { return listener.count("badFile") == 1; })) << listener.count("badFile");
}

} // namespace
