// CPU of fanning one encrypted live source out: the 1080p H.264 clip at
// 8 Mbit/s of the live fan-out benchmark, replayed in real time by the test
// host as one live channel, to 64 sessions over interleaved TCP on
// 127.0.0.1: from our server sessions on the "&encrypt=1" URL (key frames
// sealed with the MIKEY-agreed keys) and on the plain URL, and from
// GStreamer's RTSP server serving the same clip as one shared media over
// SRTP (RTP/SAVP alone, keys by MIKEY: the launch-line server's secure
// mounts). The readers
// are a child process of this program, as in the other fan-out benchmarks;
// they ask GStreamer for RTP/SAVP and count the bytes without decrypting.
// Our CPU is this process's (the reactor, asked for 4 threads, has one per processor and its receive handlers besides; the clip's replay
// counts too), GStreamer's that of its server process.
//
// Counters: those of FanoutBench.h (CPU per delivered GB, clients per core,
// ours over GStreamer's: goal cpu_per_GB_x <= 0.5), and for the encrypted
// run the plain run's CPU per GB and the ratio cpu_per_GB_vs_plain_x (goal
// <= 1.2).
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/bench/LogOnStderr.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/FanoutBench.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

using namespace Orvik;
using namespace Orvik::RtspBench;
using StreamApp::ServerTest::CServedHost;
using StreamApp::ServerTest::CServerConfig;
using StreamApp::ServerTest::CTestRtspServer;

namespace {

const int playSeconds = 10;
const int sessions = 64;
// The readers' URL of a server that serves RTP/SAVP alone.
const char secureMark[] = "savp:";

// The server's stream encryption setting: pre-shared-key MIKEY.
class CBenchEncryptSettings : public StreamApp::IEncryptSettings {
public:
    CBenchEncryptSettings()
    {
        const char psk[] = "fan-out bench pre-shared key";
        m_config.keyExchangeType = 0;
        memcpy(m_config.psk, psk, sizeof(psk) - 1);
        m_config.pskLen = static_cast<int32_t>(sizeof(psk) - 1);
        StreamApp::setEncryptSettings(this);
    }
    ~CBenchEncryptSettings() override { StreamApp::setEncryptSettings(nullptr); }
    void readEncrypt(StreamApp::StreamEncryptConfig& out) override { out = m_config; }
    void readNWQEncrypt(StreamApp::NWQEncryptConfig& out) override { out = StreamApp::NWQEncryptConfig(); }
    int attachEncrypt(const StreamApp::EncryptObserver&) override { return 1; }
    int detachEncrypt(const StreamApp::EncryptObserver&) override { return 0; }

private:
    StreamApp::StreamEncryptConfig m_config;
};

// open() of RtspBenchClients.h asking for RTP/SAVP.
bool openSecure(Client& client, const std::string& url, int port)
{
    client.tcp = connectTo(port);
    if (client.tcp < 0) {
        return false;
    }
    std::string describe = exchange(client, "DESCRIBE", url, "Accept: application/sdp\r\n");
    std::string track = trackUrl(url, describe);
    if (status(describe) != 200 || track.empty() || describe.find("a=key-mgmt:mikey") == std::string::npos) {
        return false;
    }
    std::string setup = exchange(client, "SETUP", track, "Transport: RTP/SAVP/TCP;unicast;interleaved=0-1\r\n");
    std::string session = headerOf(setup, "Session");
    if (status(setup) != 200 || session.empty()) {
        return false;
    }
    return status(exchange(client, "PLAY", url, "Session: " + session + "\r\n")) == 200;
}

// The readers of GStreamer's secure mounts: runClients of RtspBenchClients.h
// (steady, over TCP) with openSecure.
int runSecureClients(int port, const std::string& url, int count)
{
    return runClients(count, false, playSeconds, true,
        [&](Client& client, int) { return openSecure(client, url, port); });
}

void BM_GStreamerSrtp(benchmark::State& state)
{
    CLaunchServer server({ { "/live",
                             "( filesrc location=" + eightMbitClip()
                                 + " ! qtdemux ! rtph264pay name=pay0 pt=96 config-interval=-1 )" } },
        true, true);
    if (!server.start()) {
        state.SkipWithError(("no GStreamer SRTP server of the clip: " + server.errors()).c_str());
        return;
    }
    pid_t pid = server.pid();
    measureFanout(
        state, gstreamer, server.port(), secureMark + server.url("/live"), [pid] { return cpuOfProcess(pid); });
}

double& plainCpuPerGb()
{
    static double figure = 0;
    return figure;
}

void oursLive(benchmark::State& state, bool encrypted)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    CServedHost host(eightMbitClip(), false);
    CBenchEncryptSettings settings;
    StreamApp::initStreamAppVXEncryptComponent();
    CServerConfig config;
    config.config.maxConns = -1;
    config.apply();
    CTestRtspServer server;
    std::string path = std::string("cam/realmonitor?channel=1&subtype=0") + (encrypted ? "&encrypt=1" : "");
    measureFanout(state, ours, server.port(), server.url(path), [] { return cpuOfSelf(); });
    auto figure = state.counters.find("cpu_s_per_GB");
    if (figure == state.counters.end()) {
        return;
    }
    if (!encrypted) {
        plainCpuPerGb() = figure->second;
        // GStreamer's figures are those of SRTP: the encrypted run compares with them.
        for (const char* name : { "gst_cpu_s_per_GB", "gst_clients_per_core", "cpu_per_GB_x", "clients_per_core_x" }) {
            state.counters.erase(name);
        }
    } else if (plainCpuPerGb() > 0) {
        state.counters["plain_cpu_s_per_GB"] = plainCpuPerGb();
        state.counters["cpu_per_GB_vs_plain_x"] = figure->second / plainCpuPerGb();
    }
}

void BM_OursPlainLive(benchmark::State& state) { oursLive(state, false); }
void BM_OursEncryptedLive(benchmark::State& state) { oursLive(state, true); }

void sessionArguments(benchmark::internal::Benchmark* bench)
{
    bench->Arg(sessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// GStreamer and our plain run first: the encrypted run reads their figures.
BENCHMARK(BM_GStreamerSrtp)->Apply(sessionArguments);
BENCHMARK(BM_OursPlainLive)->Apply(sessionArguments);
BENCHMARK(BM_OursEncryptedLive)->Apply(sessionArguments);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--clients") == 0
        && std::strncmp(argv[3], secureMark, strlen(secureMark)) == 0) {
        Infra::setPrintHook(Infra::PrintProc(&Detail::toStandardError));
        return runSecureClients(atoi(argv[2]), argv[3] + strlen(secureMark), atoi(argv[4]));
    }
    return fanoutMain(argc, argv, playSeconds);
}
