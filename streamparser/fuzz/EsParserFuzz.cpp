// The elementary-stream parsers over fuzzed frames. Byte 0 chooses the
// parser (low three bits) and the operation (the rest); one parser of each
// kind lives across inputs, as a demultiplexer keeps its parser, so kept
// SPS values meet later slices. Every operation must stay inside the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "streamparser/es/BitReader.h"
#include "streamparser/es/FLV1ESParser.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/H265ESParser.h"
#include "streamparser/es/MPEG2ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/es/SvacESParser.h"

using namespace Orvik::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CMPEG4ESParser mpeg4;
    static CH264ESParser h264;
    static CSvacESParser svac;
    static CH265ESParser h265;
    static CMPEG2ESParser mpeg2;
    static CFLV1ESParser flv1;
    static CESParser* const parsers[6] = { &mpeg4, &h264, &svac, &h265, &mpeg2, &flv1 };
    if (size < 1) {
        return 0;
    }
    // An exact copy, so that a read past the end is seen.
    std::vector<uint8_t> copy(data + 1, data + size);
    const uint8_t* bytes = copy.empty() ? nullptr : copy.data();
    const int32_t length = static_cast<int32_t>(copy.size());
    const int kind = data[0] & 7;
    const int operation = data[0] >> 3;
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    if (kind >= 6) {
        DetectVideoESType(bytes, length);
        HasH264Sps(bytes, length);
        StartsWithH264Slice(bytes, length);
        if (length >= 8) {
            GetMpeg4FrameRate(bytes, &frame, &frame.codec_variant);
        }
        CBitReader reader;
        reader.Init(bytes, length);
        while (!reader.Overrun()) {
            reader.ReadSE();
            reader.Read(operation + 1);
        }
        return 0;
    }
    CESParser* parser = parsers[kind];
    if (bytes == nullptr && (kind == 5 || operation % 6 < 3)) {
        return 0;
    }
    switch (operation % 6) {
    case 0:
        parser->ParseFrameInfo(bytes, length, &frame);
        break;
    case 1:
        parser->GetFrameSubType(bytes, length);
        break;
    case 2:
        parser->HasPicture(bytes, length);
        parser->IsPictureStart(bytes, length);
        break;
    default: {
        ES_SEQ_INFO sequence;
        ES_SLICE_INFO slice = {};
        if (kind == 1) {
            h264.ParseSps(bytes, length, &sequence);
            h264.ParseSliceHeader(bytes, length, &slice);
            h264.GetPictureStructure(bytes, length);
        } else if (kind == 2) {
            svac.ParseSps(bytes, length, &sequence);
            svac.ParseSliceHeader(bytes, length, &slice);
        } else if (bytes != nullptr) {
            parser->ParseFrameInfo(bytes, length, &frame);
        }
        break;
    }
    }
    return 0;
}
