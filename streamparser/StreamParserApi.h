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

// File handles: the index callback gets each indexed frame with the
// progress, and once more with null records and 100 when indexing has
// ended; both callbacks run on the handle's index thread. The first
// argument names the analyzer behind the handle.
typedef int32_t (*SP_INDEX_CALLBACK)(void* analyzer, Orvik::StreamParser::SP_FRAME_INFO* frame,
    Orvik::StreamParser::SP_INDEX_INFO* index, int32_t progress, void* user);
typedef int32_t (*SP_FILE_INFO_CALLBACK)(void* analyzer, Orvik::StreamParser::SP_FILE_INFO* info, void* user);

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

// Opens and indexes a file (type 0 detects it); 0 on any failure.
SP_HANDLE SP_OpenFile(int32_t type, const char* path, SP_INDEX_CALLBACK indexCallback, void* user);
SP_HANDLE SP_OpenFileAuto(const char* path, SP_INDEX_CALLBACK indexCallback, void* user);
SP_HANDLE SP_OpenFileEx(int32_t type, const char* path, SP_INDEX_CALLBACK indexCallback,
    SP_FILE_INFO_CALLBACK infoCallback, void* user);
// Indexes at most length bytes from start; a negative value indexes the
// whole file.
SP_HANDLE SP_OpenFileRange(const char* path, SP_INDEX_CALLBACK indexCallback, void* user, int64_t start, int64_t length);
// Reaches the file reader at once: frames read back afterwards are
// decrypted with it.
int32_t SP_SetFileDecryptKey(SP_HANDLE handle, int32_t keyType, const uint8_t* key, int32_t length);
int32_t SP_GetProgress(SP_HANDLE handle, int32_t* progress);
int32_t SP_GetIndexEntry(SP_HANDLE handle, int32_t entry, Orvik::StreamParser::SP_INDEX_INFO* index,
    Orvik::StreamParser::SP_FRAME_INFO* frame);
// Flags: -1 all; bits 0x01 I, 0x02 P, 0x04 B, 0x08 audio, 0x10 data.
int32_t SP_GetIndexCount(SP_HANDLE handle, int32_t flags, int32_t* count);
int32_t SP_GetIndexEntries(SP_HANDLE handle, int32_t flags, Orvik::StreamParser::SP_INDEX_INFO* indexes,
    Orvik::StreamParser::SP_FRAME_INFO* frames, int32_t capacity, int32_t* count);
// Re-reads the frame whose frame_offset is the given one; its pointers stay
// valid until the next read on the handle. The reader's result (10 when
// the bytes cannot be read back), 14 when no entry has the offset.
int32_t SP_ReadFrameByIndex(SP_HANDLE handle, Orvik::StreamParser::SP_INDEX_INFO* index,
    Orvik::StreamParser::SP_FRAME_INFO* frame);
int32_t SP_Cleanup();

} // extern "C"
