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
// Start-up is taken out: each run plays a 4 s clip, then the 20 s one, and
// the figures are the CPU the long play took beyond the short one over the
// bytes it had beyond it, so that a process's start, probing and requests
// (and our sessions' set-up) fall out.
//
// Counters: CPU seconds per received GB, sessions per core of the long play
// (sessions over the cores the contender kept busy), the start-up CPU per
// session, and for ours the ratio of our CPU per GB to each peer's at the
// same session count (run the peers first: they are registered before ours).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/bench/LogOnStderr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using StreamSvr::Rig::CChildProcess;
using StreamSvr::Rig::CRtspServer;

namespace {

// 1080p at a constant 8 Mbit/s, of 4 s (the short play) or 20 s (the long one).
std::string clip(int seconds)
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + std::to_string(seconds)
            + " -c:v libx264 -preset veryfast -b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -x264-params nal-hrd=cbr "
              "-g 25 -pix_fmt yuv420p",
        "mp4");
}

const int clipSeconds[2] = { 4, 20 }; // short, long

// The bytes of the clip's video packets: what one session receives.
double clipVideoBytes(const std::string& path)
{
    std::istringstream sizes(
        Test::commandOutput("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 '" + path + "'"));
    double total = 0;
    long long size = 0;
    while (sizes >> size) {
        total += static_cast<double>(size);
    }
    return total;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpuSeconds(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

enum Contender { ours, ffmpeg, gstreamer };

// CPU seconds per received GB of each contender by session count.
std::map<int, double> cpuPerGb[3];

// What a run of all sessions took on the short clip and on the long one.
struct PlayCosts {
    double cpu[2];
    double wall[2];
};

// The servers of the two clips, and what a run of the contender's sessions cost.
class CPlays {
public:
    explicit CPlays(benchmark::State& state)
        : m_state(state)
        , m_sessions(static_cast<int>(state.range(0)))
    {
        for (int play : { 0, 1 }) {
            StreamSvr::Rig::ServerOptions options;
            options.clip = clip(clipSeconds[play]);
            options.audio = "none";
            options.transports = "tcp";
            m_bytesPerSession[play] = clipVideoBytes(options.clip);
            m_servers[play].reset(new CRtspServer(options));
            if (m_bytesPerSession[play] <= 0 || !m_servers[play]->start()) {
                state.SkipWithError("no server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
                m_servers[0].reset();
                return;
            }
        }
    }

    bool ready() const { return m_servers[0] != nullptr; }
    int sessions() const { return m_sessions; }
    // Of the short play (0) or the long one (1).
    const std::string& url(int play) const { return m_servers[play]->url(); }
    double bytesPerSession(int play) const { return m_bytesPerSession[play]; }

    void report(Contender contender, const PlayCosts& costs)
    {
        double gigabytes = (m_bytesPerSession[1] - m_bytesPerSession[0]) * m_sessions / 1e9;
        double cpu = costs.cpu[1] - costs.cpu[0];
        m_state.SetIterationTime(costs.wall[0] + costs.wall[1]);
        m_state.SetBytesProcessed(static_cast<int64_t>((m_bytesPerSession[0] + m_bytesPerSession[1]) * m_sessions));
        m_state.counters["cpu_s_per_GB"] = cpu / gigabytes;
        m_state.counters["sessions_per_core"] = m_sessions * costs.wall[1] / costs.cpu[1];
        m_state.counters["startup_cpu_ms_per_session"]
            = (costs.cpu[0] - cpu / gigabytes * m_bytesPerSession[0] * m_sessions / 1e9) / m_sessions * 1000;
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
    double m_bytesPerSession[2] = { 0, 0 };
    std::unique_ptr<CRtspServer> m_servers[2];
};

// Counts the sessions that ended; the benchmark's thread sleeps until all
// did, so that waiting adds nothing to the CPU measured. Reactor threads
// cross, the benchmark's thread waits; the lock guards the count.
class CFinishLine {
public:
    void cross()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count;
        m_crossed.notify_all();
    }
    bool waitFor(int count, int limitSeconds)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_crossed.wait_for(lock, std::chrono::seconds(limitSeconds), [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_crossed;
    int m_count = 0;
};

// One API client that plays on code 2; it ends with the server's goodbye
// (code 1) or a failure. Callbacks on reactor threads.
class CApiSession {
public:
    explicit CApiSession(CFinishLine& finish)
        : m_finish(finish)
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
    // Played through: the goodbye came after frames of at least these bytes.
    bool played(double bytes) const { return m_goodbye && static_cast<double>(m_bytes) >= bytes; }

private:
    static int onData(const char*, int32_t length, void* user)
    {
        static_cast<CApiSession*>(user)->m_bytes += length;
        return 0;
    }
    static void onMessage(int32_t code, void* user)
    {
        CApiSession* session = static_cast<CApiSession*>(user);
        StreamClientPlayParam play = { 0, -1.0f, 0.0f, 1.0f };
        if (code != 4 && (code != 2 || StreamClient_Play(session->m_handle, &play) != 0)) {
            session->m_goodbye = code == 1;
            if (!session->m_ended.exchange(true)) {
                session->m_finish.cross();
            }
        }
    }

    CFinishLine& m_finish;
    StreamClientHandle* m_handle = nullptr;
    std::atomic<bool> m_goodbye { false };
    std::atomic<bool> m_ended { false };
    std::atomic<long long> m_bytes { 0 };
};

const int playLimitSeconds = 120;

// One run of all sessions on the play's clip; false when one did not play it through.
bool runOurs(const CPlays& plays, int play, PlayCosts& costs)
{
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    CFinishLine finish;
    std::vector<std::unique_ptr<CApiSession>> sessions;
    bool ran = true;
    for (int i = 0; i < plays.sessions(); ++i) {
        sessions.emplace_back(new CApiSession(finish));
        ran = sessions.back()->start(plays.url(play)) && ran;
    }
    ran = ran && finish.waitFor(plays.sessions(), playLimitSeconds)
        && std::all_of(sessions.begin(), sessions.end(),
            [&](const auto& s) { return s->played(plays.bytesPerSession(play)); });
    sessions.clear();
    costs.wall[play] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    costs.cpu[play] = cpuSeconds(after) - cpuSeconds(before);
    return ran;
}

void ourClients(benchmark::State& state)
{
    static const int started = NetFramework::InitNetFramework(4, 0);
    CPlays plays(state);
    if (started != 0) {
        state.SkipWithError("the reactor did not start");
        return;
    }
    if (!plays.ready()) {
        return;
    }
    for (auto _ : state) {
        PlayCosts costs = {};
        if (!runOurs(plays, 0, costs) || !runOurs(plays, 1, costs)) {
            state.SkipWithError("a session did not play the clip through");
            return;
        }
        plays.report(ours, costs);
    }
}

// ffmpeg ends with status 0 at the server's goodbye; gst-launch reports the
// end of the stream, and may then fail its TEARDOWN on the connection the
// server closed after the goodbye.
bool playedThrough(Contender peer, int status, const std::string& out)
{
    return peer == ffmpeg ? status == 0 : out.find("Got EOS from element") != std::string::npos;
}

// One peer process per session on the play's clip, the sum of their CPU;
// an empty text, or what went wrong.
std::string runPeers(Contender contender, const CPlays& plays, int play, const Test::CTempDir& dir, PlayCosts& costs)
{
    std::vector<std::string> argv = contender == ffmpeg
        ? std::vector<std::string> { "/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
              plays.url(play), "-c", "copy", "-f", "null", "-" }
        : std::vector<std::string> { "/usr/bin/gst-launch-1.0", "rtspsrc", "location=" + plays.url(play),
              "protocols=tcp", "!", "fakesink" };
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<CChildProcess>> peers;
    for (int i = 0; i < plays.sessions(); ++i) {
        std::string name = "peer" + std::to_string(i);
        peers.emplace_back(new CChildProcess(argv, dir.path(name + ".out"), dir.path(name + ".err")));
    }
    double cpu = 0;
    std::string failure;
    for (size_t i = 0; i < peers.size(); ++i) {
        rusage usage = {};
        int status = peers[i]->wait(&usage);
        std::string name = "peer" + std::to_string(i);
        if (!playedThrough(contender, status, Test::readFile(dir.path(name + ".out"))) && failure.empty()) {
            failure = "a peer failed: " + Test::readFile(dir.path(name + ".err"));
        }
        cpu += cpuSeconds(usage);
    }
    costs.wall[play] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    costs.cpu[play] = cpu;
    return failure;
}

void peerProcesses(benchmark::State& state, Contender contender)
{
    CPlays plays(state);
    if (!plays.ready()) {
        return;
    }
    Test::CTempDir dir("clientbench");
    for (auto _ : state) {
        PlayCosts costs = {};
        std::string failure = runPeers(contender, plays, 0, dir, costs);
        if (failure.empty()) {
            failure = runPeers(contender, plays, 1, dir, costs);
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        plays.report(contender, costs);
    }
}

// Each session count run once: a run plays both clips whole.
void sessionCounts(benchmark::internal::Benchmark* family)
{
    family->ArgName("sessions")->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

} // namespace

BENCHMARK_CAPTURE(peerProcesses, ffmpeg, ffmpeg)->Apply(sessionCounts);
BENCHMARK_CAPTURE(peerProcesses, gst, gstreamer)->Apply(sessionCounts);
BENCHMARK(ourClients)->Apply(sessionCounts);
