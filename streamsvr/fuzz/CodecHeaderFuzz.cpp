// Runs the header parsers of one codec (HEADER_MODE) over fuzzed NAL units
// or elementary-stream bytes.
#include <cstdint>
#include <cstdlib>

#include "streamsvr/fuzz/FuzzSupport.h"
#include "streamsvr/media/streamparser/H264Header.h"
#include "streamsvr/media/streamparser/H265Header.h"
#include "streamsvr/media/streamparser/Mpeg2Header.h"
#include "streamsvr/media/streamparser/Mpeg4Header.h"

using StreamSvrFuzz::check;

namespace {

void fuzzH264(const uint8_t* data, int size)
{
    int width = 0;
    int height = 0;
    int frameMbsOnly = -1;
    int log2MaxFrameNum = Orvik::StreamSvr::h264ParseSps(data, size, width, height, frameMbsOnly);
    // Either the parse is refused with -1, or the frame number width is 4 to 16 bits and both
    // dimensions are positive.
    check(log2MaxFrameNum == -1 || (log2MaxFrameNum >= 4 && log2MaxFrameNum <= 16 && width > 0 && height > 0));
    int sliceType = Orvik::StreamSvr::h264SliceType(data, size);
    check(sliceType >= 0 && sliceType <= 9);
    // The first byte picks a width from 4 to 16, the range accepted above: 0x67 is 103, 103 % 13
    // is 12, giving 16. Empty input takes 4, so data[0] is not read.
    int field = Orvik::StreamSvr::h264FieldPicFlag(data, size, size > 0 ? 4 + data[0] % 13 : 4);
    check(field == 0 || field == 1);
}

void fuzzH265(const uint8_t* data, int size)
{
    uint8_t* rbsp = nullptr;
    int length = Orvik::StreamSvr::h265RemoveEmulation(data, size, &rbsp);
    if (length < 0) {
        return;
    }
    check(length <= size);
    int width = 0;
    int height = 0;
    Orvik::StreamSvr::h265ParseSps(rbsp, length, width, height);
    // Zeroed, since h265SliceType below gets both summaries whether or not their parsers
    // succeeded.
    Orvik::StreamSvr::H265SpsSummary sps = {};
    if (Orvik::StreamSvr::h265ParseSpsFull(rbsp, length, sps) == 0) {
        check(sps.ctbLog2Size >= 4 && sps.ctbLog2Size <= 6 && sps.widthInCtbs > 0 && sps.heightInCtbs > 0);
    }
    Orvik::StreamSvr::H265PpsSummary pps = {};
    Orvik::StreamSvr::h265ParsePps(rbsp, length, pps);
    // The type is the six bits below the top one: 0x42 gives 33. An empty payload has no byte to
    // read and counts as 0.
    int nalType = length > 0 ? rbsp[0] >> 1 & 0x3F : 0;
    int sliceType = Orvik::StreamSvr::h265SliceType(rbsp, length, pps, sps, nalType);
    check(sliceType >= 0 && sliceType <= 3);
    free(rbsp);
}

// The results go unchecked, so only a crash, hang or sanitizer report can stop the run here.
void fuzzMpeg2(const uint8_t* data, int size)
{
    int width = 0;
    int height = 0;
    int frameRate = 0;
    char type = 0;
    Orvik::StreamSvr::mpeg2ParseFrame(data, size, width, height, frameRate, type);
}

void fuzzMpeg4(const uint8_t* data, int size)
{
    int width = 0;
    int height = 0;
    int resolution = 0;
    char type = 0;
    Orvik::StreamSvr::mpeg4ParseConfig(data, size, width, height, resolution, type);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // HEADER_MODE indexes this table, so it must be 0 to 3, and reordering the entries changes
    // which codec it selects.
    static void (*const parsers[])(const uint8_t*, int) = { fuzzH264, fuzzH265, fuzzMpeg2, fuzzMpeg4 };
    parsers[HEADER_MODE](data, static_cast<int>(size));
    return 0;
}
