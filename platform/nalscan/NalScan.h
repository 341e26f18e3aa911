// The H.264 frame parser library: a handle remembers the last SPS of its
// stream, so that a frame without one still gets the picture size, and a
// frame's slices give its picture kind and field structure. Handles are
// slots of one process-wide table; one handle is used by one thread at a
// time, and the table is guarded by its own lock.
#pragma once

#include <cstdint>

struct H264_PARSER_INPUT {
    uint8_t* data;
    int32_t length;
    int32_t reserved;
};

// Words 0 width, 1 height, 2 frame_sub_type (0 I, 1 P, 2 B), 4 frames per
// second (0 when the stream does not say), 6 the picture structure bits of
// the frame's pictures (1 top field, 2 bottom field, 3 frame); the others
// stay 0.
struct H264_PARSER_OUTPUT {
    int32_t words[13];
};

extern "C" {

// 0 when the table is full.
int H264_Parser_Open();
// 0 with the output filled; -1 for an unknown handle or null argument, -2
// when the data holds no slice.
int H264_Parser_Start(int handle, H264_PARSER_INPUT* input, H264_PARSER_OUTPUT* output);
void H264_Parser_Close(int handle);

} // extern "C"
