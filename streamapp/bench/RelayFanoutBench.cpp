// CPU of relaying one remote live stream: a 1080p H.264 clip at 8 Mbit/s,
// served once by the rig's GStreamer RTSP server as the remote device (one
// shared media, interleaved TCP), pulled once over interleaved TCP and
// fanned out to 16, 64 and 256 sessions over interleaved TCP on 127.0.0.1,
// by our server sessions on the test host (a remote channel of it: one pull
// shared by every session) and by a GStreamer RTSP server relaying the
// same remote as one shared media (rtspsrc ! rtph264depay ! rtph264pay).
// Each run has a remote of its own, which starts the clip afresh; the
// remote's CPU is in neither figure. The readers are the same for both: a
// child process of this program (run again with --clients) that opens
// every session, then reads all that comes for a fixed time and counts the
// bytes; its CPU is in neither figure either. Our CPU is this process's
// (the reactor, asked for 4 threads, has one per processor and its receive handlers besides; the pull counts too), GStreamer's that of its
// server process.
//
// Counters: those of FanoutBench.h (CPU per delivered GB, clients per
// core, the rate per session and ours over GStreamer's).
#include <string>

#include <benchmark/benchmark.h>

#include "base/bench/LogOnStderr.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/FanoutBench.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamapp/streamsource/RtspStreamSource.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;

namespace {

const int playSeconds = 10;

// The remote device: the clip as one shared media at /cam/realmonitor,
// where our relay's live URL leads.
StreamSvr::Rig::ServerOptions remoteOptions()
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = eightMbitClip();
    options.mount = "/cam/realmonitor";
    options.audio = "none";
    options.transports = "tcp";
    options.shared = true;
    return options;
}

void BM_GStreamerRelay(benchmark::State& state)
{
    StreamSvr::Rig::CRtspServer remote(remoteOptions());
    if (!remote.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    CLaunchServer relay({ { "/relay",
                            "( rtspsrc location=" + remote.url() + " protocols=tcp ! rtph264depay "
                            "! rtph264pay name=pay0 pt=96 config-interval=-1 )" } },
        true);
    if (!relay.start()) {
        state.SkipWithError(("no GStreamer relay: " + relay.errors()).c_str());
        return;
    }
    pid_t pid = relay.pid();
    measureFanout(state, gstreamer, relay.port(), relay.url("/relay"), [pid] { return cpuOfProcess(pid); });
}

void BM_OursRelay(benchmark::State& state)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    StreamApp::initStreamAppRtspStreamSourceComponent();
    StreamSvr::Rig::CRtspServer remote(remoteOptions());
    if (!remote.start()) {
        state.SkipWithError("no GStreamer server of the clip (are ffmpeg with libx264 and GStreamer installed?)");
        return;
    }
    {
        // Channel 2, past the host's one input, is the remote's first.
        CServedHost host(idleInputClip(), false);
        host.root.config().setConfig("RemoteChannel",
            StreamApp::HostTest::json(R"([{"Enable": true, "Device": "remote", "Channel": 0}])"));
        host.root.config().setConfig("RemoteDevice",
            StreamApp::HostTest::json(R"({"remote": {"Address": "127.0.0.1", "HttpPort": )"
                + std::to_string(remote.port()) + R"(, "ProtocolType": "Rtsp"}})"));
        CServerConfig config;
        // Every reader's session at once, however many.
        config.config.maxConns = -1;
        config.apply();
        {
            CTestRtspServer server;
            measureFanout(state, ours, server.port(), server.url("cam/realmonitor?channel=2&subtype=0"),
                [] { return cpuOfSelf(); });
        }
        // The reactor deletes released sources, which let go of the host's
        // configuration then.
        Test::eventually([] { return StreamApp::CRemoteLiveStreamSource::liveCount() == 0; }, 60000);
    }
}

// GStreamer first: ours reads its figures.
BENCHMARK(BM_GStreamerRelay)->Apply(fanoutArguments);
BENCHMARK(BM_OursRelay)->Apply(fanoutArguments);

} // namespace

int main(int argc, char** argv) { return fanoutMain(argc, argv, playSeconds); }
