// The transport-stream demultiplexer over fuzzed streams: byte 0 chooses
// the piece lengths, the rest goes in pieces, each a copy of its own; every
// frame's bytes are read while they are valid, and the stream is ended with
// ParseEnd. Frames stay within the frame bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamparser/core/LogicData.h"
#include "streamparser/formats/ts.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

class CTouch : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* frame) override
    {
        Fuzz::check(frame->frame_length >= 0 && frame->frame_length <= CTSStream::maxPesBytes);
        Fuzz::check(frame->stream_type == SP_STREAM_TS);
        Fuzz::touch(frame->frame, frame->frame_length);
        Fuzz::touch(frame->body, frame->body_length);
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    CTSStream demux;
    demux.Init();
    CLogicData input;
    input.Init(0);
    CTouch touch;
    const uint8_t split = data[0];
    std::vector<uint8_t> piece;
    size_t at = 1;
    size_t round = 0;
    while (at < size) {
        size_t length = split == 0 ? size - at : 1 + (data[at] * size_t(split + round) % 2048);
        length = std::min(length, size - at);
        piece.assign(data + at, data + at + length);
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux.ParseData(&input, &touch);
        at += length;
        ++round;
    }
    demux.ParseEnd(&input, &touch);
    return 0;
}
