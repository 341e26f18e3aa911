// Sixteen cells of 1280x720 25 fps H.264 from the rig's RTSP server on the
// manager's 16-split grid, beside sixteen ffplay windows of the cells' size
// and place on the same display with the same decoder threads (one per
// stream, as a play port has), over the same fixed window after a warm-up:
//   ours_cpu_s / ffplay_cpu_s, cpu_ratio  the CPU seconds of our process and
//                                         of the sixteen players together;
//   fps_min, fps_mean                     frames painted per second per cell;
//   ui_cpu_s, decode_cpu_s, paint_share   the UI thread (painting, and the
//                                         events that bring the pictures)
//                                         beside the play ports' threads
//                                         (decoding, scaling into the sink);
//   nopaint_cpu_s, paint_delta_share      a second run of ours with the
//                                         surfaces' painting switched off:
//                                         what painting adds, over decoding.
// ffplay draws with SDL's software renderer, as our surfaces draw with Qt's
// raster engine: neither uses the display's GL. Run it on a display of its
// own: scripts/with-xvfb.sh build/.../VideoWindowManagerBench
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/tests/ManagerTestSupport.h"
#include "window/widgets/SmartPlayMgr.h"
#include "window/widgets/SmartWnd.h"
#include "window/widgets/SmartWndVideo.h"

namespace {

using Orvik::StreamSvr::Rig::CChildProcess;
using Orvik::Window::Test::CListener;
using Clock = std::chrono::steady_clock;

constexpr int kCells = 16;
constexpr int kWarmUpMs = 3000;
constexpr int kWindowMs = 10000;
constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 960;

QApplication& application()
{
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Handles the UI thread's events for that long.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool until(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        spin(20);
    }
    return true;
}

// User and system CPU seconds of a /proc/.../stat file; -1 when unreadable.
double statCpu(const std::string& path)
{
    const std::string stat = Orvik::Test::readFile(path);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1.0;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    if (fields.size() < 13) {
        return -1.0;
    }
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's CPU by thread group: the UI thread, the play ports' decode
// threads, the rest (stream, task and reactor threads).
struct ThreadCpu {
    double ui = 0.0;
    double decode = 0.0;
    double other = 0.0;
};

ThreadCpu threadCpu()
{
    ThreadCpu cpu;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return cpu;
    }
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") {
            continue;
        }
        const std::string folder = "/proc/self/task/" + tid;
        const double seconds = statCpu(folder + "/stat");
        if (seconds < 0.0) {
            continue;
        }
        const std::string name = Orvik::Test::readFile(folder + "/comm");
        if (tid == self) {
            cpu.ui += seconds;
        } else if (name.compare(0, 10, "VxPlayPort") == 0) {
            cpu.decode += seconds;
        } else {
            cpu.other += seconds;
        }
    }
    closedir(tasks);
    return cpu;
}

// Counts the paint events of the surfaces it watches.
class CPaintCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++m_paints[watched];
        }
        return false;
    }
    int paints(QObject* surface) const
    {
        const auto found = m_paints.find(surface);
        return found == m_paints.end() ? 0 : found->second;
    }

private:
    std::map<QObject*, int> m_paints;
};

struct Ours {
    std::string error;
    double seconds = 0.0;
    double cpu = 0.0;
    ThreadCpu threads;
    double fpsMin = 0.0;
    double fpsMean = 0.0;
    // The video surfaces' places on the display.
    std::vector<QRect> surfaces;
};

Ours runOurs(const std::string& url, bool painting)
{
    Ours out;
    QWidget parent;
    parent.resize(kFrameWidth, kFrameHeight);
    parent.move(0, 0);
    std::unique_ptr<VideoWindowManager> manager(new VideoWindowManager(&parent));
    manager->setWindowFrame(0, 0, kFrameWidth, kFrameHeight);
    parent.show();
    auto* container = parent.findChild<SWM::QSmartWnd*>();
    CListener listener;
    manager->SetListerner(&listener);
    manager->SetWndNum(kCells);
    for (int i = 0; i < kCells; ++i) {
        container->selectWindow(i);
        if (manager->StartVideo(url.c_str(), false, false, QString(), QString::number(i), 1, 1, true) != 1) {
            out.error = "start refused";
        }
    }
    if (!until([&] { return listener.count("firstFrame") >= kCells; })) {
        out.error = "only " + std::to_string(listener.count("firstFrame")) + " cells played";
    }
    std::vector<QWidget*> surfaces;
    for (int i = 0; i < kCells; ++i) {
        QWidget* surface = container->cellOf(i)->video();
        surfaces.push_back(surface);
        out.surfaces.push_back(QRect(surface->mapToGlobal(QPoint(0, 0)), surface->size()));
        surface->setUpdatesEnabled(painting);
    }
    spin(kWarmUpMs);
    CPaintCounter counter;
    for (QWidget* surface : surfaces) {
        surface->installEventFilter(&counter);
    }
    const ThreadCpu threadsBefore = threadCpu();
    const double before = processCpu();
    const Clock::time_point start = Clock::now();
    spin(kWindowMs);
    out.cpu = processCpu() - before;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ThreadCpu threadsAfter = threadCpu();
    out.threads.ui = threadsAfter.ui - threadsBefore.ui;
    out.threads.decode = threadsAfter.decode - threadsBefore.decode;
    out.threads.other = threadsAfter.other - threadsBefore.other;
    double sum = 0.0;
    out.fpsMin = 1e9;
    for (QWidget* surface : surfaces) {
        surface->removeEventFilter(&counter);
        const double fps = counter.paints(surface) / out.seconds;
        sum += fps;
        out.fpsMin = std::min(out.fpsMin, fps);
    }
    out.fpsMean = sum / kCells;
    manager->StopAllVideo();
    manager.reset();
    return out;
}

struct Theirs {
    std::string error;
    double seconds = 0.0;
    double cpu = 0.0;
};

// Sixteen ffplay windows at the surfaces' places and sizes.
Theirs runFfplay(const std::string& url, const std::vector<QRect>& places)
{
    Theirs out;
    Orvik::Test::CTempDir dir("wmbench");
    std::vector<std::unique_ptr<CChildProcess>> players;
    for (size_t i = 0; i < places.size(); ++i) {
        const QRect& r = places[i];
        players.emplace_back(new CChildProcess(
            {"/usr/bin/ffplay", "-hide_banner", "-loglevel", "verbose", "-nostats", "-rtsp_transport", "tcp", "-an",
             "-threads", "1", "-x", std::to_string(r.width()), "-y", std::to_string(r.height()), "-left",
             std::to_string(r.x()), "-top", std::to_string(r.y()), "-noborder", "-window_title",
             "cell" + std::to_string(i), url},
            dir.path("out" + std::to_string(i)), dir.path("err" + std::to_string(i))));
    }
    // Each shows the stream once it made its texture.
    const bool opened = until([&] {
        for (size_t i = 0; i < players.size(); ++i) {
            if (Orvik::Test::readFile(dir.path("err" + std::to_string(i))).find("texture") == std::string::npos) {
                return false;
            }
        }
        return true;
    });
    if (!opened) {
        out.error = "ffplay did not open the stream: " + Orvik::Test::readFile(dir.path("err0"));
        return out;
    }
    spin(kWarmUpMs);
    auto total = [&] {
        double sum = 0.0;
        for (auto& player : players) {
            sum += statCpu("/proc/" + std::to_string(player->pid()) + "/stat");
        }
        return sum;
    };
    const double before = total();
    const Clock::time_point start = Clock::now();
    spin(kWindowMs);
    out.cpu = total() - before;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& player : players) {
        if (!player->running()) {
            out.error = "an ffplay ended early";
        }
    }
    return out;
}

void sixteenCellsAgainstFfplay(benchmark::State& state)
{
    // SDL's software renderer for ffplay, set before any thread starts.
    setenv("SDL_RENDER_DRIVER", "software", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    application();
    QDir::setCurrent(QStringLiteral(PROGRAM_FOLDER));
    Orvik::StreamSvr::Rig::ServerOptions options;
    options.clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 120 -c:v libx264 -preset veryfast -bf 0 -g 50 "
        "-pix_fmt yuv420p",
        "mp4");
    options.audio = "none";
    options.transports = "tcp";
    Orvik::StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError(("no RTSP server: " + server.errors()).c_str());
        return;
    }
    Ours ours;
    Ours unpainted;
    Theirs theirs;
    for (auto _ : state) {
        ours = runOurs(server.url(), true);
        unpainted = runOurs(server.url(), false);
        theirs = runFfplay(server.url(), ours.surfaces);
    }
    for (const std::string& error : {ours.error, unpainted.error, theirs.error}) {
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    // CPU per second of the window, so that both sides compare alike.
    const double oursRate = ours.cpu / ours.seconds;
    const double theirsRate = theirs.cpu / theirs.seconds;
    const double unpaintedRate = unpainted.cpu / unpainted.seconds;
    state.counters["ours_cpu_s"] = ours.cpu;
    state.counters["ffplay_cpu_s"] = theirs.cpu;
    state.counters["window_s"] = ours.seconds;
    state.counters["cpu_ratio"] = theirsRate > 0.0 ? oursRate / theirsRate : 0.0;
    state.counters["fps_min"] = ours.fpsMin;
    state.counters["fps_mean"] = ours.fpsMean;
    state.counters["ui_cpu_s"] = ours.threads.ui;
    state.counters["decode_cpu_s"] = ours.threads.decode;
    state.counters["other_cpu_s"] = ours.threads.other;
    state.counters["paint_share"] = ours.threads.decode > 0.0 ? ours.threads.ui / ours.threads.decode : 0.0;
    state.counters["nopaint_cpu_s"] = unpainted.cpu;
    state.counters["nopaint_fps_mean"] = unpainted.fpsMean;
    state.counters["paint_delta_share"] =
        unpainted.threads.decode > 0.0 ? (oursRate - unpaintedRate) / (unpainted.threads.decode / unpainted.seconds)
                                       : 0.0;
    std::printf("16 cells %dx%d, window %.1f s: ours %.2f CPU s (%.0f %% of a core), ffplay x16 (SDL software "
                "renderer) %.2f CPU s (%.0f %%), ratio %.2f (goal <= 0.85); frames painted per cell per second "
                "min %.1f mean %.1f (goal 25)\n",
                ours.surfaces.empty() ? 0 : ours.surfaces[0].width(),
                ours.surfaces.empty() ? 0 : ours.surfaces[0].height(), ours.seconds, ours.cpu, 100 * oursRate,
                theirs.cpu, 100 * theirsRate, state.counters["cpu_ratio"].value, ours.fpsMin, ours.fpsMean);
    std::printf("painting path: UI thread %.2f CPU s beside decoding (play port threads) %.2f CPU s = %.1f %% "
                "(goal <= 15 %%); other threads %.2f CPU s; without painting %.2f CPU s, painting adds %.1f %% of "
                "the decoding CPU\n",
                ours.threads.ui, ours.threads.decode, 100 * state.counters["paint_share"].value, ours.threads.other,
                unpainted.cpu, 100 * state.counters["paint_delta_share"].value);
}
BENCHMARK(sixteenCellsAgainstFfplay)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
