// The facts the depacketizers need from H.265 headers. The parameter-set and
// slice functions take a NAL unit without start code and without emulation
// prevention bytes, its two header bytes first.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamSvr {

struct H265SpsSummary {
    int maxSubLayers;
    int chromaFormatIdc;
    int bitDepthLuma;
    int log2MaxPocLsb;
    int log2MinCbSize;
    int log2DiffMaxMinCbSize;
    int ctbLog2Size;
    int width;
    int height;
    int widthInCtbs;
    int heightInCtbs;
};

struct H265PpsSummary {
    int dependentSliceSegmentsEnabled;
    int numExtraSliceHeaderBits;
};

// A copy of the NAL unit without the 03 of every 00 00 03, up to the next
// start code, in *out (free it with free()); its length, -1 for a null
// source or size 0, -2 when the copy cannot be allocated.
int h265RemoveEmulation(const uint8_t* nal, int size, uint8_t** out);
// 0 with width and height in luma samples (no conformance window), or -1.
int h265ParseSps(const uint8_t* nal, int length, int& width, int& height);
int h265ParseSpsFull(const uint8_t* nal, int length, H265SpsSummary& sps);
int h265ParsePps(const uint8_t* nal, int length, H265PpsSummary& pps);
// Of the first slice segment of a picture: 1 key (I), 2 P, 3 B, 0 unknown.
int h265SliceType(const uint8_t* nal, int length, const H265PpsSummary& pps, const H265SpsSummary& sps, int nalType);

} // namespace StreamSvr
} // namespace Orvik
