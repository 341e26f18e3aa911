// The Hik program-stream helper over fuzzed streams: byte 0 chooses the
// piece lengths and byte 1 the whole-frame mode; every frame's bytes are
// read at the sink, and the stream is ended with Flush.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "streamparser/formats/pes.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

class CTouch : public CMPEG2PSDemuxSink {
public:
    void OnDemuxFrame(const SP_FRAME_INFO* frame) override
    {
        Fuzz::check(frame->frame_length >= 0 && frame->frame_length <= CMPEG2PSDemux::maxPayloadBytes);
        Fuzz::touch(frame->frame, frame->frame_length);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    static CMPEG2PSDemux* demux = [] {
        CMPEG2PSDemux* made = new CMPEG2PSDemux;
        made->Init();
        return made;
    }();
    CTouch touch;
    demux->Reset();
    demux->SetOwner(&touch);
    const uint8_t split = data[0];
    const uint32_t wholeFrame = data[1] & 1;
    size_t at = 2;
    size_t round = 0;
    while (at < size) {
        size_t length = split == 0 ? size - at : 1 + (data[at] * size_t(split + round) % 2048);
        length = std::min(length, size - at);
        demux->InputData(wholeFrame, data + at, static_cast<uint32_t>(length));
        at += length;
        ++round;
    }
    demux->Flush();
    demux->SetOwner(nullptr);
    return 0;
}
