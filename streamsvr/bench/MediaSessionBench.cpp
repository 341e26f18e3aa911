// CPU of the receive road: a 4K H.265 capture served at full speed by the
// rig's replay server, read over TCP by an interleaved channel and a media
// session that hands VXAV frames to its data procedure, against ffmpeg
// ("-rtsp_transport tcp -i URL -c copy -f null -") reading the same capture
// from the same server. Ours is this process's CPU over the play
// (connection, requests and play), ffmpeg's that of its process (wait4); the
// server's is in neither.
//
// Start-up is taken out: each iteration plays the capture's first 2 s and
// then all 16 s, and the figure is the CPU the long play took beyond the
// short one over the bytes it had beyond it: CPU seconds per GB of steady
// receiving. Counter of ours: vs_ffmpeg is our CPU per GB over ffmpeg's,
// below 1 when ours costs less. ffmpeg's run is registered first.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "base/bench/Comparison.h"
#include "base/bench/LogOnStderr.h"
#include "net/tests/ReactorSupport.h"
#include "streamsvr/bench/ReplaySupport.h"
#include "streamsvr/media/mediasession/MediaSession.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/transport/TransportChannel.h"

using namespace Orvik::StreamSvr;
using Orvik::StreamSvr::ReplayBench::capture;
using Orvik::StreamSvr::ReplayBench::Capture;
using Orvik::StreamSvr::ReplayBench::CReplayServer;

namespace {

enum { longCapture = 2, shortCapture = 3 };
const int playLimitSeconds = 60;

// What the short and long plays of all iterations took.
struct PlayCosts {
    double cpu[2] = { 0, 0 }; // short, long
    int64_t frames = 0;
};

void report(benchmark::State& state, const char* contender, const PlayCosts& costs)
{
    double iterations = static_cast<double>(state.iterations());
    double shortBytes = static_cast<double>(capture(shortCapture).bytes.size());
    double longBytes = static_cast<double>(capture(longCapture).bytes.size());
    double cpuPerGb = (costs.cpu[1] - costs.cpu[0]) / (iterations * (longBytes - shortBytes) / 1e9);
    state.SetBytesProcessed(static_cast<int64_t>(iterations * (shortBytes + longBytes)));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(costs.frames), benchmark::Counter::kIsRate);
    state.counters["cpu_s_per_GB"] = cpuPerGb;
    // What a play costs beyond its bytes: connection, requests, probing, process start.
    state.counters["startup_cpu_ms"] = (costs.cpu[0] / iterations - cpuPerGb * shortBytes / 1e9) * 1000;
    if (std::string(contender) == "ours") {
        Orvik::Bench::reportRatios(state, "4k", cpuPerGb, { "ffmpeg" });
    } else {
        Orvik::Bench::keepFigure("4k", contender, cpuPerGb);
    }
}

// The channel's exception that the server's close at the end of the play
// brings; reactor threads report it, the benchmark's thread sleeps until it.
class CPlayEnd {
public:
    void onException(int)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(playLimitSeconds), [&] { return m_ended; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
};

struct FrameCount {
    std::atomic<int64_t> frames { 0 };
    void onFrame(int, CMediaFrame& frame)
    {
        benchmark::DoNotOptimize(frame.getBuffer());
        ++frames;
    }
};

// One play of the replay server's capture; false when it did not run.
bool playOnce(const CReplayServer& server, FrameCount& count)
{
    CTransportChannelInterleave* channel = createTransportChannelInterleave();
    TransportTest::CRecorder replies;
    TransportTest::CRtspRequester rtsp(channel, replies);
    CPlayEnd end;
    int userBuffer = 1;
    bool ran = channel->setInterleaveChannelSock(TransportTest::connectTo(server.port()), true) == 0
        && channel->setCommandCallback(
               CTransportChannelInterleave::CommandCallback(&TransportTest::CRecorder::onCommand, &replies))
            == 0
        && channel->setExceptionCallback(CTransportChannelInterleave::ExceptionCallback(&CPlayEnd::onException, &end))
            == 0
        && channel->setOption("TransportRtpPacketOptimizing", &userBuffer, sizeof(userBuffer)) == 0;
    CMediaSession* session = CMediaSession::create(nullptr);
    MediaDataInfo info = {};
    info.flags = MediaDataInfo::flagReceiver;
    ran = ran && session->setTransport(channel, nullptr) == 0 && session->initDataInfo(&info) == 0
        && session->attachDataProc(transformatVX, CMediaSession::DataProc(&FrameCount::onFrame, &count)) == 0
        && channel->setStreamSeparator(new CRtspSeparator, true) == 0;
    std::string description = ran ? rtsp.request("DESCRIBE", server.url(), "Accept: application/sdp\r\n") : "";
    ran = description.find("RTSP/1.0 200") != std::string::npos
        && rtsp.request("SETUP", server.url() + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                .find("RTSP/1.0 200")
            != std::string::npos;
    if (ran) {
        MediaTrackConfig config = {};
        config.dataDirection = 1;
        config.rtpChannel = 0;
        config.rtcpChannel = 1;
        config.pktType = transformatRtp;
        config.sdpInfo = SdpInfo(description.substr(description.find("\r\n\r\n") + 4).c_str());
        config.sdpInfo.mediaSelection = 1;
        config.needRtcp = 1;
        int out[2];
        PlayRequestInfo request = {};
        request.mediaIndex = -1;
        PlayResponseInfo response = {};
        ran = session->configMedia(&config, out) == 0 && session->playMedia(&request, &response) == 0;
    }
    // The PLAY answer comes before the capture; the server's close ends the play.
    ran = ran && rtsp.request("PLAY", server.url()).find("RTSP/1.0 200") != std::string::npos && end.wait();
    channel->stop();
    CMediaSession::destroy(session);
    channel->destroy();
    return ran;
}

void oursFromReplayServer(benchmark::State& state)
{
    NetTest::startReactor();
    if (capture(longCapture).bytes.empty() || capture(shortCapture).bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx265 installed?)");
        return;
    }
    Orvik::Test::CTempDir dirs[2] = { Orvik::Test::CTempDir("sessionbench"), Orvik::Test::CTempDir("sessionbench") };
    FrameCount count;
    PlayCosts costs;
    for (auto _ : state) {
        double wall = 0;
        for (int play : { 0, 1 }) {
            CReplayServer server(capture(play == 0 ? shortCapture : longCapture), dirs[play]);
            double cpu = Orvik::Bench::processCpuSeconds();
            double start = Orvik::Bench::wallSeconds();
            if (!playOnce(server, count)) {
                state.SkipWithError("the play did not run");
                return;
            }
            costs.cpu[play] += Orvik::Bench::processCpuSeconds() - cpu;
            wall += Orvik::Bench::wallSeconds() - start;
        }
        state.SetIterationTime(wall);
    }
    costs.frames = count.frames;
    report(state, "ours", costs);
}

double cpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ffmpegFromReplayServer(benchmark::State& state)
{
    if (capture(longCapture).bytes.empty() || capture(shortCapture).bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx265 installed?)");
        return;
    }
    Orvik::Test::CTempDir dirs[2] = { Orvik::Test::CTempDir("replaybench"), Orvik::Test::CTempDir("replaybench") };
    PlayCosts costs;
    for (auto _ : state) {
        double wall = 0;
        for (int play : { 0, 1 }) {
            CReplayServer server(capture(play == 0 ? shortCapture : longCapture), dirs[play]);
            double start = Orvik::Bench::wallSeconds();
            Rig::CChildProcess ffmpeg({ "/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                                          server.url(), "-c", "copy", "-f", "null", "-stats", "-stats_period", "100",
                                          "-" },
                dirs[play].path("ffmpeg.out"), dirs[play].path("ffmpeg.err"));
            rusage usage = {};
            int status = ffmpeg.wait(&usage);
            wall += Orvik::Bench::wallSeconds() - start;
            // The last progress line tells how many frames ffmpeg passed on.
            std::string errors = Orvik::Test::readFile(dirs[play].path("ffmpeg.err"));
            size_t at = errors.rfind("frame=");
            if (status != 0 || at == std::string::npos) {
                state.SkipWithError(("ffmpeg passed no frame: " + errors).c_str());
                return;
            }
            costs.frames += std::stoll(errors.substr(at + 6));
            costs.cpu[play] += cpuSeconds(usage);
        }
        state.SetIterationTime(wall);
    }
    report(state, "ffmpeg", costs);
}

} // namespace

BENCHMARK(ffmpegFromReplayServer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(oursFromReplayServer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
