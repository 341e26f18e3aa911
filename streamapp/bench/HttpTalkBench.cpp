// CPU of two-way talk: 64 sessions at once, each sending 8 kHz A-law, 160
// bytes every 20 ms, and hearing the device's audio. Ours: HTTP talk on the
// test host's web port ("POST /videotalk", Basic after the 401, "$"-framed
// VXAV audio frames up, the device's talk encoder down). Theirs: the rig's
// GStreamer RTSP server with an ONVIF back channel (PCMA) beside an A-law
// audio stream, each session DESCRIBE/SETUP/PLAY with the back-channel
// requirement, RTP over the RTSP connection both ways.
//
// The talkers of both sides are one python process of talk_bench_clients.py,
// the same selector loop and pacing: only the session set-up differs. The
// window counts from the moment every session has heard the device to the
// talkers' "done"; our CPU is this process's (the reactor's 4 threads, the
// host's stand-ins, the bench's own encoder and decoder devices),
// GStreamer's that of its server process.
//
// Counters: server CPU seconds per session-minute (cpu_s_per_session_min),
// session count, bytes up and down per second, and for ours GStreamer's
// figure and the ratio cpu_per_session_x (goal <= 0.5).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/Component/ComPtr.h"
#include "base/Infra3/ObserverList.h"
#include "base/Infra3/Print.h"
#include "base/bench/LogOnStderr.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "streamapp/bench/RtspBenchClients.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/testhost/ClipEncoder.h"
#include "streamapp/tests/CountingSpeakers.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportStrategy.h"

using namespace Orvik;

namespace {

const int sessions = 64;
const int talkSeconds = 20;

std::string alawBytes()
{
    std::string payload(160, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(0xD5 + i);
    }
    return payload;
}

// One VXAV A-law frame of 20 ms.
std::string alawFrame(StreamSvr::CVxavFrameBuilder& builder, uint32_t number)
{
    builder.setFrameType('A');
    builder.setEncodeType(StreamSvr::vxavAudioG711A);
    builder.setAudioFormat(1, StreamSvr::vxavRate8000);
    builder.setAudioChannel(1, 0);
    builder.setSequence(number);
    builder.setTimestamp(static_cast<uint16_t>(20 * number));
    builder.setTime(time(nullptr));
    std::string payload = alawBytes();
    uint32_t offset = 0;
    std::string frame(builder.expand_len(static_cast<uint32_t>(payload.size()), offset), '\0');
    memcpy(&frame[offset], payload.data(), payload.size());
    builder.build(reinterpret_cast<uint8_t*>(&frame[0]));
    return frame;
}

// The device's talk encoder: a 20 ms A-law frame to every listener, as many
// as there are sessions (the host's clip replay feeds a few only).
class CAlawTalkEncoder : public Media::IDevAudioEnc {
public:
    CAlawTalkEncoder() : m_procs(4 * sessions) {}
    ~CAlawTalkEncoder() override { halt(); }
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CAlawTalkEncoder", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    bool start(const Media::EncodedPacketProc& proc) override
    {
        if (m_procs.attach(proc) < 0) {
            return false;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_thread.joinable()) {
            m_running = true;
            m_thread = std::thread(&CAlawTalkEncoder::run, this);
        }
        return true;
    }
    bool stop(const Media::EncodedPacketProc& proc) override { return m_procs.detach(proc) >= 0; }
    void halt()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_running = false;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void run()
    {
        StreamSvr::CVxavFrameBuilder builder;
        uint32_t number = 0;
        auto due = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_lock);
        while (m_running) {
            due += std::chrono::milliseconds(20);
            if (m_wake.wait_until(lock, due, [this] { return !m_running; })) {
                break;
            }
            lock.unlock();
            std::string frame = alawFrame(builder, number++);
            m_procs.notify(0, TestHost::CClipReplay::piece(frame, 0, frame.size(), 'A', false));
            lock.lock();
        }
    }

    Infra::TObserverList<Media::EncodedPacketProc> m_procs;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_running = false;
    std::thread m_thread;
};

class CAlawTalkEncoderFactory : public Media::IDevAudioEnc::IFactory {
public:
    CAlawTalkEncoderFactory() { registerFor(Media::IDevAudioEnc::iid()); }
    ~CAlawTalkEncoderFactory() override
    {
        unregisterFor(Media::IDevAudioEnc::iid());
        m_encoder.halt();
    }
    const char* getClassID() override { return Component::localClassId.name; }
    // The talk stream of channel 0 alone.
    Media::IDevAudioEnc* create(int channel, int subtype) override
    {
        if (channel != 0 || subtype != 5) {
            return nullptr;
        }
        m_encoder.addRef();
        return &m_encoder;
    }

private:
    CAlawTalkEncoder m_encoder;
};

using StreamApp::TalkTest::CCountingDevice;

// GStreamer's figures: [0] a media for each session, [1] one media shared.
double& gstCpuPerSessionMinute(int shared)
{
    static double figures[2] = {};
    return figures[shared];
}

// Runs the talkers (arguments after the script) against the server whose CPU
// cpu reads, over the window of talk, and fills the counters.
template <typename CpuProc>
bool measureTalk(benchmark::State& state, const std::vector<std::string>& arguments, CpuProc cpu, double& perMinute)
{
    Test::CTempDir dir("talkbench");
    std::vector<std::string> argv = { "/usr/bin/python3", std::string(RTSP_BENCH_DIR) + "/talk_bench_clients.py" };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    double used = 0;
    double wall = 0;
    std::string summary;
    for (auto _ : state) {
        StreamSvr::Rig::CChildProcess talkers(argv, dir.path("talkers.out"), dir.path("talkers.err"));
        auto output = [&] { return Test::readFile(dir.path("talkers.out")); };
        bool talking = Test::eventually(
            [&] { return output().find("talking") != std::string::npos || !talkers.running(); }, 600000);
        double before = cpu();
        auto start = std::chrono::steady_clock::now();
        bool done = talking
            && Test::eventually([&] { return output().find("done") != std::string::npos || !talkers.running(); },
                600000);
        used = cpu() - before;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int exit = talkers.wait();
        std::string text = output();
        size_t at = text.find("done");
        if (!done || exit != 0 || at == std::string::npos) {
            state.SkipWithError(("the talkers failed: " + text + Test::readFile(dir.path("talkers.err"))).c_str());
            return false;
        }
        summary = text.substr(at);
        state.SetIterationTime(wall);
    }
    std::istringstream fields(summary);
    std::string mark;
    double count = 0;
    double sent = 0;
    double received = 0;
    fields >> mark >> count >> sent >> received;
    perMinute = used / (count * wall / 60);
    state.counters["sessions"] = count;
    state.counters["server_cpu_s"] = used;
    state.counters["cpu_s_per_session_min"] = perMinute;
    state.counters["up_kBps"] = sent / 1e3 / wall;
    state.counters["down_kBps"] = received / 1e3 / wall;
    return true;
}

void BM_GStreamerOnvifBackChannel(benchmark::State& state)
{
    Test::CTempDir dir("talkbench-gst");
    StreamSvr::Rig::ServerOptions options;
    options.clip = StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 300 -c:a pcm_alaw -ac 1",
        "mov");
    options.video = "none";
    options.audio = "alaw";
    options.transports = "tcp";
    options.backchannel = dir.path("backchannel.alaw");
    options.backchannelCodec = "pcma";
    options.shared = state.range(1) != 0;
    StreamSvr::Rig::CRtspServer server(options);
    if (!server.start()) {
        state.SkipWithError(("no GStreamer server: " + server.errors()).c_str());
        return;
    }
    pid_t pid = server.pid();
    if (measureTalk(state, { "rtsp", server.url(), std::to_string(state.range(0)), std::to_string(talkSeconds) },
            [pid] { return RtspBench::cpuOfProcess(pid); }, gstCpuPerSessionMinute(options.shared ? 1 : 0))
        && Test::readFile(options.backchannel).empty()) {
        // The sessions' back-channel sinks share the one file: it shows that talk arrived, not how much.
        state.SkipWithError("no back-channel audio reached the server's sink");
    }
}

void BM_OursHttpTalk(benchmark::State& state)
{
    static const int reactor = NetFramework::InitNetFramework(4, 0);
    (void)reactor;
    Test::CTempDir dir("talkbench-ours");
    auto root = std::make_unique<StreamApp::HostTest::CHostRoot>(
        R"({"SerialNo": "TH0097", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 1, "WebPort": 0})",
        StreamApp::ServerTest::serverUsers());
    int rtspPort = StreamSvr::Rig::freePort();
    root->config().setConfig("RTSP",
        StreamApp::HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(rtspPort)
            + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    root->config().setConfig("NTP", StreamApp::HostTest::json(R"({"TimeZone": 13})"));
    root->config().setConfig("Encode", StreamApp::HostTest::json(R"([{"MainFormat": [{"VideoEnable": false}]}])"));
    auto encoder = std::make_unique<CAlawTalkEncoderFactory>();
    auto speakers = std::make_unique<StreamApp::TalkTest::CManyDevicesFactory>();
    StreamApp::initStreamAppServerComponent();
    ::InitStreamAppComponentLibrary();
    auto app = Component::createComponentObject<StreamApp::IStreamApp>(
        Component::localClassId, Component::emptyServerInfo);
    int basic = StreamApp::RtspSvrSessionConfig::authBasic;
    if (app.get() == nullptr || !app->setConfig(StreamApp::RtspSvrConfigRtspAuthType, &basic) || app->StartSvr(0) != 0
        || root->host().webPort() <= 0) {
        state.SkipWithError("the test host's server did not start");
        return;
    }
    // The talkers' packets: "$"-framed VXAV A-law frames of 20 ms.
    StreamSvr::CVxavFrameBuilder builder;
    std::string packets;
    for (uint32_t number = 0; number < 50; ++number) {
        std::string frame = alawFrame(builder, number);
        uint32_t n = static_cast<uint32_t>(frame.size());
        packets += std::string { '$', 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
            static_cast<char>(n >> 8), static_cast<char>(n) };
        packets += frame;
    }
    Test::writeFile(dir.path("packets.bin"), packets);
    long playedBefore = CCountingDevice::played;
    double perMinute = 0;
    bool measured = measureTalk(state,
        { "http", std::to_string(root->host().webPort()), std::to_string(state.range(0)), std::to_string(talkSeconds),
            "admin", "secret", dir.path("packets.bin") },
        [] { return RtspBench::cpuOfSelf(); }, perMinute);
    if (measured) {
        state.counters["played_bytes"] = static_cast<double>(CCountingDevice::played - playedBefore);
        if (gstCpuPerSessionMinute(0) > 0) {
            state.counters["gst_cpu_s_per_session_min"] = gstCpuPerSessionMinute(0);
            state.counters["cpu_per_session_x"] = perMinute / gstCpuPerSessionMinute(0);
        }
        if (gstCpuPerSessionMinute(1) > 0) {
            state.counters["gst_shared_cpu_s_per_session_min"] = gstCpuPerSessionMinute(1);
            state.counters["cpu_per_session_shared_x"] = perMinute / gstCpuPerSessionMinute(1);
        }
    }
    Test::eventually([] { return StreamApp::CHttpTalkbackSvrSession::liveCount() == 0; }, 60000);
    app->stop(true);
    app = Component::TComPtr<StreamApp::IStreamApp>();
    StreamSvr::CTransportStrategy::globalUninit();
    speakers.reset();
    encoder.reset();
    root.reset();
}

void manualSeconds(benchmark::internal::Benchmark* bench)
{
    bench->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

// GStreamer first: ours reads its figures. Its second argument: the mount's media shared by all sessions (one
// microphone, as the device's talk encoder is), else a media for each.
BENCHMARK(BM_GStreamerOnvifBackChannel)->ArgNames({ "sessions", "shared" })->Args({ sessions, 0 })
    ->Args({ sessions, 1 })->Apply(manualSeconds);
BENCHMARK(BM_OursHttpTalk)->ArgName("sessions")->Arg(sessions)->Apply(manualSeconds);

void toStandardError(const char* text) { fputs(text, stderr); }

} // namespace

int main(int argc, char** argv)
{
    // Standard output carries the results alone.
    Infra::setPrintHook(Infra::PrintProc(&toStandardError));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
