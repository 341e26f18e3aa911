// What the fan-out benchmarks share: the measuring of one run (the readers
// of RtspBenchClients.h as a child process, the server's CPU over the time
// every session plays), the figures of both sides with their ratios, a
// GStreamer RTSP server of launch lines, and the program's main.
//
// A run's figures count from the moment every session plays and has had
// media ("playing" from the readers) to the readers' end: the joins before
// it, and a relay's buffering of its pull, are not fan-out.
// Counters: server CPU seconds per delivered GB (cpu_s_per_GB), clients per
// core (sessions over the cores the server kept busy: clients_per_core),
// delivered MB/s and Mbit/s per session (a server that keeps up with the
// source delivers the source's rate to each), and for ours the same figures
// of GStreamer at that session count (gst_...; its runs are registered
// first) and the ratios cpu_per_GB_x (goal <= 0.5) and clients_per_core_x
// (goal >= 2).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "base/Infra3/Print.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamapp/bench/RtspBenchClients.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace RtspBench {

// A 1080p25 H.264 clip of 60 s at 8 Mbit/s. Noise keeps the coded rate at
// the target: a plain test pattern would code to a fraction of it.
inline std::string eightMbitClip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -vf noise=alls=10:allf=t "
                                "-c:v libx264 -preset veryfast -b:v 8M -minrate 8M -maxrate 8M -bufsize 8M -g 25 -bf 0 "
                                "-pix_fmt yuv420p",
        "mp4");
}

// A small clip for the test host's own input, which the relay and playback
// runs never play.
inline std::string idleInputClip()
{
    return StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
}

enum Server { gstreamer = 0, ours = 1 };

struct Figures {
    double cpuPerGb = 0;
    double clientsPerCore = 0;
};

// GStreamer's figures by session count, for ours to compare with.
inline std::map<int, Figures>& gstFigures()
{
    static std::map<int, Figures> figures;
    return figures;
}

// Runs the readers of count sessions on url (every "{i}" in it the
// session's number from 1) against the server for playSeconds and fills
// the counters; cpu reads the server's CPU seconds so far.
template <typename CpuProc>
void measureFanout(benchmark::State& state, Server server, int port, const std::string& url, CpuProc cpu)
{
    int count = static_cast<int>(state.range(0));
    Test::CTempDir dir("fanoutbench");
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double bytes = 0;
    for (auto _ : state) {
        StreamSvr::Rig::CChildProcess readers({ selfPath(), "--clients", std::to_string(port), url, std::to_string(count) },
            dir.path("readers.out"), dir.path("readers.err"));
        // The figures count from the moment every session plays.
        bool playing = Test::eventually(
            [&] { return Test::readFile(dir.path("readers.out")).find("playing") != std::string::npos || !readers.running(); },
            600000);
        double before = cpu();
        auto start = std::chrono::steady_clock::now();
        int exit = readers.wait();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double used = cpu() - before;
        std::istringstream output(Test::readFile(dir.path("readers.out")));
        std::string mark;
        double received = 0;
        int opened = 0;
        output >> mark >> received >> opened;
        if (!playing || exit != 0 || mark != "playing" || opened != count || received <= 0) {
            state.SkipWithError(("only " + std::to_string(opened) + " of the sessions played").c_str());
            return;
        }
        state.SetIterationTime(wall);
        cpuSeconds += used;
        wallSeconds += wall;
        bytes += received;
    }
    Figures figures;
    figures.cpuPerGb = cpuSeconds / (bytes / 1e9);
    figures.clientsPerCore = count * wallSeconds / cpuSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = figures.cpuPerGb;
    state.counters["clients_per_core"] = figures.clientsPerCore;
    state.counters["delivered_MBps"] = bytes / 1e6 / wallSeconds;
    state.counters["Mbps_per_session"] = bytes * 8 / 1e6 / wallSeconds / count;
    if (server == gstreamer) {
        gstFigures()[count] = figures;
        return;
    }
    auto peer = gstFigures().find(count);
    if (peer != gstFigures().end()) {
        state.counters["gst_cpu_s_per_GB"] = peer->second.cpuPerGb;
        state.counters["gst_clients_per_core"] = peer->second.clientsPerCore;
        state.counters["cpu_per_GB_x"] = figures.cpuPerGb / peer->second.cpuPerGb;
        state.counters["clients_per_core_x"] = figures.clientsPerCore / peer->second.clientsPerCore;
    }
}

// The GStreamer RTSP server of rtsp_launch_server.py on 127.0.0.1 and a
// free port: each mount serves its launch line, shared by all its clients
// or a media for each. Stopped when the object goes.
class CLaunchServer {
public:
    // Secure: the mounts offer SRTP alone, keys by MIKEY.
    CLaunchServer(const std::map<std::string, std::string>& mounts, bool shared, bool secure = false)
        : m_port(StreamSvr::Rig::freePort()), m_process(arguments(mounts, shared, secure))
    {
    }

    // True once the server listens.
    bool start()
    {
        return m_process.started() && Test::eventually([this] {
                   return Test::readFile(m_dir.path("server.out")).find("ready") != std::string::npos
                       || !m_process.running();
               }, 60000) && m_process.running();
    }
    int port() const { return m_port; }
    std::string url(const std::string& mount) const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + mount; }
    pid_t pid() const { return m_process.pid(); }
    std::string errors() const { return Test::readFile(m_dir.path("server.err")); }

private:
    StreamSvr::Rig::CChildProcess arguments(
        const std::map<std::string, std::string>& mounts, bool shared, bool secure)
    {
        Json::Value config;
        config["shared"] = shared;
        config["secure"] = secure;
        for (const auto& mount : mounts) {
            config["mounts"][mount.first] = mount.second;
        }
        Test::writeFile(m_dir.path("mounts.json"), Json::writeString(Json::StreamWriterBuilder(), config));
        return StreamSvr::Rig::CChildProcess({ "/usr/bin/python3", std::string(RTSP_BENCH_DIR) + "/rtsp_launch_server.py",
                                                 "--port", std::to_string(m_port), "--config", m_dir.path("mounts.json") },
            m_dir.path("server.out"), m_dir.path("server.err"));
    }

    // Before the process, whose arguments are written in it.
    Test::CTempDir m_dir { "launchserver" };
    int m_port;
    StreamSvr::Rig::CChildProcess m_process;
};

// 16, 64 and 256 sessions, one run each, timed by the readers' play.
inline void fanoutArguments(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

namespace Detail {
inline void toStandardError(const char* text) { fputs(text, stderr); }
} // namespace Detail

// The main of a fan-out benchmark: run again with --clients PORT URL COUNT,
// the readers; else the benchmarks.
inline int fanoutMain(int argc, char** argv, int playSeconds)
{
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&Detail::toStandardError));
    if (argc == 5 && std::strcmp(argv[1], "--clients") == 0) {
        return runClients(atoi(argv[2]), argv[3], atoi(argv[4]), false, playSeconds, true);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace RtspBench
} // namespace Orvik
