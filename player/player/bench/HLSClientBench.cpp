// 200 MB of slices (4 × 50 MB) downloaded over loopback from python's
// http.server: our client, run synchronously on the benchmark's thread,
// beside one curl process fetching the same playlist and slices on one
// connection into /dev/null. Counters: wall and CPU seconds of each, and
// their ratios (ours over curl's).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "player/player/HLSClient.h"
#include "player/player/tests/HlsTestSupport.h"

using namespace Orvik;

namespace {

const size_t sliceBytes = 50u << 20;
const int sliceCount = 4;

// The constructor writes the slices and playlist before it starts the server. dir is declared
// before server, so the server is destroyed first and the folder outlives it.
struct Fixture {
    Fixture() : dir("hlsbench")
    {
        // A fixed seed gives the same bytes on each run, and sharing one generator makes the
        // slices differ.
        std::mt19937 random(7);
        std::string playlist;
        for (int i = 0; i < sliceCount; ++i) {
            const std::string name = "b" + std::to_string(i) + ".ts";
            Test::writeFile(dir.path(name), Test::randomBytes(sliceBytes, random));
            playlist += "#EXTINF:10,\n" + name + "\n";
        }
        Test::writeFile(dir.path("bench.m3u8"), playlist + "#EXT-X-ENDLIST\n");
        server.reset(new HLS::Test::CSliceServer(dir.path("")));
    }
    Test::CTempDir dir;
    std::unique_ptr<HLS::Test::CSliceServer> server;
};

// Counts the calling thread alone, so a difference taken around the client holds its download work
// only because param.synchronous is set.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void countBytes(const unsigned char*, unsigned int length, int, void* user)
{
    *static_cast<size_t*>(user) += length;
}

void BM_DownloadBesideCurl(benchmark::State& state)
{
    // Static, so the slices are written once, before the timed loop.
    static Fixture fixture;
    double ourWall = 0, ourCpu = 0, curlWall = 0, curlCpu = 0;
    for (auto _ : state) {
        // Both strings must outlive the client, since param holds only their c_str() pointers.
        const std::string url = fixture.server->url("bench.m3u8");
        const std::string prefix = fixture.server->url("");
        size_t received = 0;
        HLSClientParam param{};
        param.url = url.c_str();
        param.prefix = prefix.c_str();
        param.timeout = 600;
        param.onData = &countBytes;
        param.user = &received;
        param.synchronous = 1;
        param.prefixMode = 1;
        // Both clocks run from before create until after destroy, so set-up and teardown count as
        // ours.
        const auto start = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds();
        HLSClientHandle client = hls_client_create(&param);
        const int result = hls_client_start(client);
        hls_client_destroy(client);
        ourCpu += threadCpuSeconds() - cpu;
        ourWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A short download would pass for a fast one, so the count must be exactly 4 × 52,428,800
        // = 209,715,200 bytes.
        if (result != 0 || received != sliceBytes * sliceCount) {
            state.SkipWithError("our download failed");
            return;
        }

        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", url};
        // curl pairs each -o with one URL, so every slice needs its own beside the playlist's.
        for (int i = 0; i < sliceCount; ++i) {
            argv.push_back("-o");
            argv.push_back("/dev/null");
            argv.push_back(fixture.server->url("b" + std::to_string(i) + ".ts"));
        }
        // Starting the process and waiting for its exit count towards curl's wall time.
        const auto curlStart = std::chrono::steady_clock::now();
        StreamSvr::Rig::CChildProcess curl(argv, "/dev/null", "/dev/null");
        rusage usage{};
        if (curl.wait(&usage) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        curlWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStart).count();
        curlCpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["our_wall_s"] = ourWall / n;
    state.counters["curl_wall_s"] = curlWall / n;
    state.counters["our_cpu_s"] = ourCpu / n;
    state.counters["curl_cpu_s"] = curlCpu / n;
    // The ratios divide the sums over all iterations, where n would cancel out; below 1 means our
    // client used less.
    state.counters["wall_ratio"] = ourWall / curlWall;
    state.counters["cpu_ratio"] = ourCpu / curlCpu;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sliceBytes * sliceCount));
}

} // namespace

// The reported time of an iteration covers both downloads, and the counters tell them apart. Real
// time is used because curl's work happens in another process.
BENCHMARK(BM_DownloadBesideCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
