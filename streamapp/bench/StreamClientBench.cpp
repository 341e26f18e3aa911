// CPU of receiving: 1, 16 and 64 sessions through the stream client API
// (interleaved TCP, transport type 0) against the rig's GStreamer server
// playing an 8 Mbit/s H.264 clip from the file to each client, beside as
// many "ffmpeg -rtsp_transport tcp -i URL -c copy -f null -" and
// "gst-launch-1.0 rtspsrc location=URL protocols=tcp ! fakesink" processes
// on the same mount. Every contender plays the whole clip in every session
// (the server's goodbye at its end closes them), so each receives the same
// bytes. Our CPU is this process's user and system time over the plays, a
// peer's that of its processes (wait4); the server's is in neither.
//
// Counters: CPU seconds per received GB, sessions per core (sessions over
// the cores the contender kept busy), and for ours the ratio of our CPU to
// each peer's at the same session count (run the peers first: they are
// registered before ours).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using StreamSvr::Rig::CChildProcess;
using StreamSvr::Rig::CRtspServer;

namespace {

// Twenty seconds of 1080p at a constant 8 Mbit/s; long enough that a peer's
// start-up is a small part of its CPU.
std::string clip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 20 -c:v libx264 -preset veryfast "
                                "-b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -x264-params nal-hrd=cbr -g 25 "
                                "-pix_fmt yuv420p",
        "mp4");
}

// The bytes of the clip's video packets: what one session receives.
double clipVideoBytes(const std::string& path)
{
    std::istringstream sizes(Test::commandOutput(
        "ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" + path + "'"));
    double total = 0;
    long long size = 0;
    while (sizes >> size) {
        total += static_cast<double>(size);
    }
    return total;
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage)
{
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum Contender { ours, ffmpeg, gstreamer };

// CPU seconds per received GB of each contender by session count.
std::map<int, double> cpuPerGb[3];

// The server of the clip, and what a run of the contender's sessions cost.
class CPlays {
public:
    explicit CPlays(benchmark::State& state)
        : m_state(state),
          m_sessions(static_cast<int>(state.range(0)))
    {
        StreamSvr::Rig::ServerOptions options;
        options.clip = clip();
        options.audio = "none";
        options.transports = "tcp";
        m_bytesPerSession = clipVideoBytes(options.clip);
        m_server.reset(new CRtspServer(options));
        if (m_bytesPerSession <= 0 || !m_server->start()) {
            state.SkipWithError("no server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
            m_server.reset();
        }
    }

    bool ready() const { return m_server != nullptr; }
    int sessions() const { return m_sessions; }
    const std::string& url() const { return m_server->url(); }

    // The counters of one run of all sessions that took cpu seconds over
    // wall seconds.
    void report(Contender contender, double cpu, double wall)
    {
        double gigabytes = m_bytesPerSession * m_sessions / 1e9;
        m_state.SetIterationTime(wall);
        m_state.SetBytesProcessed(static_cast<int64_t>(m_bytesPerSession * m_sessions));
        m_state.counters["cpu_s_per_GB"] = cpu / gigabytes;
        m_state.counters["sessions_per_core"] = m_sessions * wall / cpu;
        cpuPerGb[contender][m_sessions] = cpu / gigabytes;
        if (contender != ours) {
            return;
        }
        const char* names[] = { nullptr, "vs_ffmpeg", "vs_gst" };
        for (Contender peer : { ffmpeg, gstreamer }) {
            auto found = cpuPerGb[peer].find(m_sessions);
            if (found != cpuPerGb[peer].end()) {
                m_state.counters[names[peer]] = cpuPerGb[ours][m_sessions] / found->second;
            }
        }
    }

private:
    benchmark::State& m_state;
    int m_sessions;
    double m_bytesPerSession = 0;
    std::unique_ptr<CRtspServer> m_server;
};

// One API client that plays on code 2; done once the server's goodbye (code
// 1) came after the play began (code 4). Callbacks on reactor threads.
class CApiSession {
public:
    CApiSession()
    {
        StreamClientCreateParam param = { &CApiSession::onData, &CApiSession::onMessage, 0 };
        m_handle = StreamClient_Create(&param, this);
    }
    ~CApiSession()
    {
        StreamClient_Close(m_handle);
        StreamClient_Destroy(m_handle);
    }
    CApiSession(const CApiSession&) = delete;
    CApiSession& operator=(const CApiSession&) = delete;

    bool start(const std::string& url)
    {
        StreamClientUrl record = {};
        strncpy(record.url, url.c_str(), sizeof(record.url) - 1);
        record.transportType = 0;
        return StreamClient_Start(m_handle, &record) == 0;
    }
    // Played through: the goodbye came after the play and frames.
    bool played() const { return m_ended && m_playing && m_bytes > 0; }
    // Ended one way or another (a failure code ends it too).
    bool ended() const { return m_ended; }

private:
    static int onData(const char*, int32_t length, void* user)
    {
        static_cast<CApiSession*>(user)->m_bytes += length;
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CApiSession* session = static_cast<CApiSession*>(user);
        if (code == 2) {
            StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
            if (StreamClient_Play(session->m_handle, &play) != 0) {
                session->m_ended = true;
            }
        } else if (code == 4) {
            session->m_playing = true;
        } else {
            session->m_ended = true;
        }
    }

    StreamClientHandle* m_handle = nullptr;
    std::atomic<bool> m_playing { false };
    std::atomic<bool> m_ended { false };
    std::atomic<long long> m_bytes { 0 };
};

// Polls without adding to the CPU measured.
template <typename F>
bool waitUntil(F condition, int limitSeconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const int playLimitSeconds = 120;

void ourClients(benchmark::State& state)
{
    static const int started = NetFramework::InitNetFramework(4, 0);
    CPlays plays(state);
    if (started != 0 || !plays.ready()) {
        state.SkipWithError("no reactor or no server");
        return;
    }
    for (auto _ : state) {
        rusage before;
        getrusage(RUSAGE_SELF, &before);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<CApiSession>> sessions;
        bool ran = true;
        for (int i = 0; i < plays.sessions(); ++i) {
            sessions.emplace_back(new CApiSession);
            ran = sessions.back()->start(plays.url()) && ran;
        }
        auto allEnded = [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->ended(); });
        };
        ran = ran && waitUntil(allEnded, playLimitSeconds)
            && std::all_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->played(); });
        sessions.clear();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage after;
        getrusage(RUSAGE_SELF, &after);
        if (!ran) {
            state.SkipWithError("a session did not play the clip through");
            return;
        }
        plays.report(ours, cpuSeconds(after) - cpuSeconds(before), wall);
    }
}

// One peer process per session; the sum of their CPU.
void peerProcesses(benchmark::State& state, Contender contender)
{
    CPlays plays(state);
    if (!plays.ready()) {
        return;
    }
    Test::CTempDir dir("clientbench");
    for (auto _ : state) {
        std::vector<std::string> argv = contender == ffmpeg
            ? std::vector<std::string> { "/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                  plays.url(), "-c", "copy", "-f", "null", "-" }
            : std::vector<std::string> { "/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + plays.url(),
                  "protocols=tcp", "!", "fakesink" };
        auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<CChildProcess>> peers;
        for (int i = 0; i < plays.sessions(); ++i) {
            std::string name = "peer" + std::to_string(i);
            peers.emplace_back(new CChildProcess(argv, dir.path(name + ".out"), dir.path(name + ".err")));
        }
        double cpu = 0;
        bool ran = true;
        for (auto& peer : peers) {
            rusage usage = {};
            ran = peer->wait(&usage) == 0 && ran;
            cpu += cpuSeconds(usage);
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ran) {
            state.SkipWithError(("a peer failed: " + Test::readFile(dir.path("peer0.err"))).c_str());
            return;
        }
        plays.report(contender, cpu, wall);
    }
}

} // namespace

BENCHMARK_CAPTURE(peerProcesses, ffmpeg, ffmpeg)
    ->ArgName("sessions")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(peerProcesses, gst, gstreamer)
    ->ArgName("sessions")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(ourClients)->ArgName("sessions")->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
