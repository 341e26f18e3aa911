// The raw elementary-stream demultiplexers over fuzzed streams. Byte 0
// chooses the demultiplexer; the rest goes in pieces whose lengths the
// following bytes choose, each piece a copy of its own, every frame's bytes
// are read before the next piece, and the stream is ended with ParseEnd.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/LogicData.h"
#include "streamparser/formats/raw_h264.h"
#include "streamparser/formats/raw_h265.h"
#include "streamparser/formats/raw_mpeg2.h"
#include "streamparser/formats/raw_mpeg4.h"
#include "streamparser/formats/raw_svac.h"

using namespace Orvik::StreamParser;

namespace {

volatile uint8_t sink;

class CTouch : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* frame) override
    {
        uint8_t sum = 0;
        for (int32_t i = 0; frame->frame != nullptr && i < frame->frame_length; ++i) {
            sum = static_cast<uint8_t>(sum + frame->frame[i]);
        }
        for (int32_t i = 0; frame->body != nullptr && i < frame->body_length; ++i) {
            sum = static_cast<uint8_t>(sum + frame->body[i]);
        }
        sink = sum;
        return 0;
    }
};

std::unique_ptr<IStreamAnalzyer> makeDemux(int kind)
{
    switch (kind % 6) {
    case 0:
        return std::make_unique<CRawH264Stream>();
    case 1:
        return std::make_unique<CRawH265Stream>();
    case 2:
        return std::make_unique<CRawSvacStream>();
    case 3:
        return std::make_unique<CRawMPEG2Stream>();
    case 4:
        return std::make_unique<CRawMPEG4Stream>();
    default:
        return std::make_unique<CRawMPEG4StreamEx>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    std::unique_ptr<IStreamAnalzyer> demux = makeDemux(data[0]);
    CLogicData input;
    input.Init(0);
    CTouch touch;
    const uint8_t split = data[1];
    std::vector<uint8_t> piece;
    size_t at = 2;
    size_t round = 0;
    while (at < size) {
        // Piece lengths from the split byte and the stream itself: 1 byte up
        // to the whole rest.
        size_t length = split == 0 ? size - at : 1 + (data[at] * size_t(split + round) % 4096);
        length = std::min(length, size - at);
        piece.assign(data + at, data + at + length);
        input.SetInputData(piece.data(), static_cast<int>(piece.size()));
        demux->ParseData(&input, &touch);
        at += length;
        ++round;
    }
    demux->ParseEnd(&input, &touch);
    return 0;
}
