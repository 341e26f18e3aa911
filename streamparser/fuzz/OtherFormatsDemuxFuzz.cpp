// The program-stream, VOB, AVI, WAV and RealMedia demultiplexers, the
// maker's own formats with the old format's sub-formats (3, 4, 5), the Hik
// private and Star formats, and the other makers' formats over fuzzed streams: byte 0 chooses the format, byte
// 1 the piece lengths, the rest goes in pieces, each a copy of its own;
// every frame's bytes are read while they are valid, and the stream is
// ended with ParseEnd. Frames stay within the frame bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/core/LogicData.h"
#include "streamparser/formats/hb.h"
#include "streamparser/formats/newstream.h"
#include "streamparser/formats/registry.h"
#include "streamparser/formats/vxpt.h"
#include "streamparser/fuzz/FuzzSupport.h"

using namespace Orvik::StreamParser;

namespace {

const int32_t types[] = { SP_STREAM_PS, SP_STREAM_AVI, SP_STREAM_WAV, SP_STREAM_VOB, SP_STREAM_RM, SP_STREAM_HENGYI,
    SP_STREAM_HUANGHE, SP_STREAM_LANGCHI, SP_STREAM_TDWY, SP_STREAM_LVFF, SP_STREAM_MDVRX, SP_STREAM_PU8000,
    SP_STREAM_DVR, SP_STREAM_ZWSJ, SP_STREAM_SANLI, SP_STREAM_LIYUAN, SP_STREAM_DALI, SP_STREAM_H3C, SP_STREAM_KAER, SP_STREAM_VXPS, SP_STREAM_VXOLD, 3, 4, 5,
    SP_STREAM_HIK_PRIVATE, SP_STREAM_STAR };

// The sub-formats have no factory row: the old-format reader makes them.
IStreamAnalzyer* create(int32_t type)
{
    switch (type) {
    case 3:
        return new CVXPTStream;
    case 4:
        return new CNewStream;
    case 5:
        return new CHBStream;
    default:
        return CreateStreamAnalyzer(type);
    }
}

class CTouch : public IFrameCallBack {
public:
    int32_t OnFrame(const SP_FRAME_INFO* frame) override
    {
        Fuzz::check(frame->frame_length >= 0 && frame->frame_length <= 16 * 1024 * 1024);
        Fuzz::check(frame->body_length >= 0 && frame->body_length <= 16 * 1024 * 1024);
        Fuzz::touch(frame->frame, frame->frame_length);
        Fuzz::touch(frame->body, frame->body_length);
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    std::unique_ptr<IStreamAnalzyer> demux(create(types[data[0] % (sizeof(types) / sizeof(types[0]))]));
    if (demux == nullptr) {
        return 0;
    }
    demux->Init();
    CLogicData input;
    input.Init(0);
    CTouch touch;
    const uint8_t split = data[1];
    std::vector<uint8_t> piece;
    size_t at = 2;
    size_t round = 0;
    while (at < size) {
        size_t length = split == 0 ? size - at : 1 + (data[at] * size_t(split + round) % 2048);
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
