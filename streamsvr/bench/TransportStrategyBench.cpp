// CPU per delivered gigabyte of one 4 Mbit/s stream (25 frames of 20,000
// bytes a second, every 25th a key frame) to 1, 16 and 64 loopback TCP
// readers: through an interleaved transport channel with the adaptive
// sender's strategy 1 per reader (the frame shared, not copied) against the
// reactor's fan-out sender set up as the fan-out benchmark does, with the
// same readers and body. Both producers sleep until a reader's progress
// wakes them; the fan-out's also wakes every millisecond to flush what a
// full socket held back, which the strategy's has no need of. cpu_s/GB counts the whole process; the
// readers sleep in poll, so it is mostly the sending side. The producer
// keeps a few frames ahead of the slowest reader, so no frame is dropped,
// and a run whose readers miss a byte is reported as an error. The adaptive
// sender sends on 10 ms ticks, at most ten frames a channel each, so one
// reader gets about 20 MB/s and the wake-ups per frame weigh more there.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "net/bench/FanOutBenchSupport.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/MediaFrame.h"

using namespace FanOutBench;
using namespace Orvik;
using namespace Orvik::StreamSvr;

namespace {

// A frame on interleave channel 0: the 4-byte header as its prefix.
CMediaFrame interleavedFrame()
{
    CMediaFrame frame(frameBytes, CMediaFrame::memoryPacket);
    frame.resize(frameBytes);
    std::memset(frame.getBuffer(), 0x5A, frameBytes);
    Stream::CMediaFrame header(4);
    header.resize(4);
    uint8_t* h = header.getBuffer();
    h[0] = '$';
    h[1] = 0;
    h[2] = static_cast<uint8_t>(frameBytes >> 8);
    h[3] = static_cast<uint8_t>(frameBytes);
    frame.setPrefixPacket(header);
    return frame;
}

void BM_Strategy(benchmark::State& state)
{
    InitNetFramework(4, 0);
    if (CTransportStrategy::globalInit(4, 0, 0, 10) != 0) {
        state.SkipWithError("no channel-handler threads");
        return;
    }
    Receivers receivers;
    if (!receivers.open(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::vector<CTransportChannelInterleave*> channels;
    for (auto& c : receivers.connections) {
        CTransportChannelInterleave* channel = createTransportChannelInterleave();
        auto* strategy = new CTransportStrategy;
        if (channel == nullptr || channel->setInterleaveChannelSock(c->server->GetHandle(), false) != 0 ||
            strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlNone) != 0 ||
            channel->setTransStrategyProcessor(strategy) != 0) {
            state.SkipWithError("no channel");
            return;
        }
        channel->addInterleaveChannel(0);
        channels.push_back(channel);
    }
    const int64_t wire = frameBytes + 4;
    int64_t put = 0;
    int64_t startCpu = processCpuUs();
    // One body for every frame, as the fan-out puts it: no copy and no
    // allocation on the producer's side.
    CMediaFrame keyFrame = interleavedFrame();
    keyFrame.setLevel(1);
    CMediaFrame otherFrame = interleavedFrame();
    otherFrame.setLevel(10);
    int sequence = 0;
    for (auto _ : state) {
        CMediaFrame& frame = sequence++ % 25 == 0 ? keyFrame : otherFrame;
        for (CTransportChannelInterleave* channel : channels) {
            channel->sendMedia(frame, 0, 1);
        }
        put += wire;
        // The handler threads send on their ticks, and a reader's progress
        // wakes the producer: it has nothing to do before.
        while (put - receivers.slowest() > aheadLimit) {
            receivers.waitForSlowest(put - aheadLimit, std::chrono::milliseconds(50));
        }
    }
    for (int i = 0; i < 10000 && receivers.slowest() < put; ++i) {
        receivers.waitForSlowest(put, std::chrono::milliseconds(1));
    }
    int64_t delivered = receivers.total();
    report(state, receivers, startCpu, delivered);
    if (delivered != put * static_cast<int64_t>(channels.size())) {
        state.SkipWithError("a reader missed bytes");
    }
    for (CTransportChannelInterleave* channel : channels) {
        channel->destroy();
    }
    CTransportStrategy::globalUninit();
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Strategy)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

} // namespace
