// The stream parser's flat interface: parser objects live in a process-wide
// handle table and callers hold only their slot numbers. Every function
// answers a result code (0 success; texts by SP_GetErrorText). Any thread
// may call any function, but one handle is driven by one thread at a time.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"

// 1 to 1023 name a slot; 0 is what a failed create answers.
typedef int32_t SP_HANDLE;

struct SP_INIT_PARAM {
    int32_t reserved;
    // Any address inside the module whose directory side-by-side libraries
    // are loaded from; null names the main program.
    void* module;
};

// The RTP demultiplexer's parameters, named as the fields.
struct SP_RTP_PARAM {
    int32_t size;
    int32_t rtp_encode_type;
    int32_t rtp_payload_type;
    int32_t rtp_audio_sample;
    int32_t rtp_audio_channels;
    int32_t rtp_channel_count;
    int32_t rtp_channel_id;
    int32_t rtp_discard_flag;
    int32_t rtp_audio_payload_type;
    int32_t rtp_audio_encode_type;
    int32_t rtp_deinter_lace;
    int32_t rtp_frame_rate;
};
static_assert(sizeof(SP_RTP_PARAM) == 48, "record layout");

extern "C" {

// A self-detecting stream parser; the hint is not used by the buffers.
SP_HANDLE SP_CreateStreamParser(int32_t bufferHint);
// A stream parser preset to an SP_STREAM_TYPE (0 detects).
SP_HANDLE SP_CreateStreamParserByType(int32_t type, int32_t bufferHint);
// Drops the frames still queued, then detects and demultiplexes; 15 while
// the format is not yet recognised (the bytes are kept up to 1 MiB).
int32_t SP_ParseData(SP_HANDLE handle, uint8_t* data, int32_t length);
// The oldest queued frame; its pointers stay valid until the next input.
int32_t SP_GetOneFrame(SP_HANDLE handle, Orvik::StreamParser::SP_FRAME_INFO* frame);
int32_t SP_GetRemainData(SP_HANDLE handle, uint8_t** data, int32_t* length);
int32_t SP_GetStreamType(SP_HANDLE handle, int32_t* type);
int32_t SP_ParseEnd(SP_HANDLE handle);
int32_t SP_Reset(SP_HANDLE handle);
int32_t SP_SetDecryptKey(SP_HANDLE handle, int32_t keyType, const uint8_t* key, int32_t length);
int32_t SP_SetRtpParam(SP_HANDLE handle, int32_t parameterSet, const SP_RTP_PARAM* param, int32_t size);
int32_t SP_GetRtpParam(SP_HANDLE handle, int32_t parameterSet, SP_RTP_PARAM* param, int32_t* size);
// The object goes when the last call in progress on it returns; the handle
// must not be used afterwards.
int32_t SP_Close(SP_HANDLE handle);
int32_t SP_GetLastError(SP_HANDLE handle);
int32_t SP_GetErrorText(int32_t code, const char** text);
int32_t SP_GetSupportType(int32_t type, int32_t* support);
int32_t SP_Init(const SP_INIT_PARAM* param);
int32_t SP_Cleanup();

} // extern "C"
