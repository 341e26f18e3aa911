// The receive road in bytes of the capture per second: a 4K H.265 capture
// served at full speed by the rig's replay server, read over TCP by an
// interleaved channel and a media session that hands VXAV frames to its data
// procedure (connection, requests and the whole play timed), against ffmpeg
// reading the same capture from the same server.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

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
using Orvik::StreamSvr::ReplayBench::ffmpegFromReplayServer;

namespace {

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
    int userBuffer = 1;
    bool ran = channel->setInterleaveChannelSock(TransportTest::connectTo(server.port()), true) == 0
        && channel->setCommandCallback(
               CTransportChannelInterleave::CommandCallback(&TransportTest::CRecorder::onCommand, &replies))
            == 0
        && channel->setExceptionCallback(
               CTransportChannelInterleave::ExceptionCallback(&TransportTest::CRecorder::onException, &replies))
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
    ran = ran && rtsp.request("PLAY", server.url()).find("RTSP/1.0 200") != std::string::npos
        && Orvik::Test::eventually([&] { return !replies.exceptions().empty(); }, 60000);
    channel->stop();
    CMediaSession::destroy(session);
    channel->destroy();
    return ran;
}

void oursFromReplayServer(benchmark::State& state)
{
    NetTest::startReactor();
    const Capture& c = capture(static_cast<int>(state.range(0)));
    if (c.bytes.empty()) {
        state.SkipWithError("no capture (is ffmpeg with libx265 installed?)");
        return;
    }
    Orvik::Test::CTempDir dir("sessionbench");
    FrameCount count;
    for (auto _ : state) {
        CReplayServer server(c, dir);
        auto start = std::chrono::steady_clock::now();
        if (!playOnce(server, count)) {
            state.SkipWithError("the play did not run");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["frames"] = benchmark::Counter(static_cast<double>(count.frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes.size()));
}

} // namespace

// 1: the 4K H.265 capture.
BENCHMARK(oursFromReplayServer)
    ->ArgName("capture")
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ffmpegFromReplayServer)
    ->ArgName("capture")
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
