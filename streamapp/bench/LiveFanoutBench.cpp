// CPU of fanning one live source out: a 1080p H.264 clip at 8 Mbit/s,
// replayed in real time by the test host as one live channel, to 16, 64 and
// 256 sessions over interleaved TCP on 127.0.0.1, from our server sessions
// and from the rig's GStreamer RTSP server serving the same clip as one
// shared media. The readers are the same for both: a child process of this
// program (run again with --clients) that opens every session, then reads
// all that comes for a fixed time and counts the bytes; its CPU is in
// neither figure. The figures are those of that time, when every session
// plays: the joins before it (each asks our live source for a key frame,
// which goes to every session) are not fan-out. Our CPU is this process's
// (the reactor, asked for 4 threads, has one per processor and its receive handlers besides; the clip's replay counts too), GStreamer's
// that of its server process.
//
// Counters: those of FanoutBench.h (CPU per delivered GB, clients per
// core, the rate per session and ours over GStreamer's).
#include <string>

#include <benchmark/benchmark.h>

#include "base/bench/LogOnStderr.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/FanoutBench.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;

namespace {

const int playSeconds = 10;

void BM_GStreamerShared(benchmark::State& state)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = eightMbitClip();
    options.audio = "none";
    options.transports = "tcp";
    options.shared = true;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    pid_t pid = server.pid();
    measureFanout(state, gstreamer, server.port(), server.url(), [pid] { return cpuOfProcess(pid); });
}

void BM_OursLive(benchmark::State& state)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    CServedHost host(eightMbitClip(), false);
    CServerConfig config;
    // Every reader's session at once, however many.
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    measureFanout(state, ours, server.port(), server.url(), [] { return cpuOfSelf(); });
}

// GStreamer first: ours reads its figures.
BENCHMARK(BM_GStreamerShared)->Apply(fanoutArguments);
BENCHMARK(BM_OursLive)->Apply(fanoutArguments);

} // namespace

int main(int argc, char** argv) { return fanoutMain(argc, argv, playSeconds); }
