// The packager's flat API: one writer per container, created by type code, fed
// one SG_FRAME_INFO per encoded frame; container bytes come back through the
// output function with the place they belong at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace StreamPackage {

enum SG_PACKAGE_TYPE : int32_t {
    SG_PACKAGE_MP4 = 0,
    SG_PACKAGE_ASF = 1,
    SG_PACKAGE_AVI = 2,
    SG_PACKAGE_VAV = 3,
    SG_PACKAGE_FLV = 4,
    SG_PACKAGE_ASF2 = 5,
    SG_PACKAGE_MOV = 6,
    SG_PACKAGE_FLV2 = 8,
    SG_PACKAGE_RTP = 9,
    SG_PACKAGE_STDPS = 11,
    SG_PACKAGE_MP4_NOSEEK = 12,
    SG_PACKAGE_MKV = 13,
    SG_PACKAGE_MP4_64 = 14,
    SG_PACKAGE_MOV_64 = 15,
    SG_PACKAGE_WAV = 16,
    SG_PACKAGE_VXPS = 17,
    SG_PACKAGE_DOZOPS = 18,
    SG_PACKAGE_VAV2 = 19,
};

// Results of the SG_* functions and the writers.
enum SG_RESULT : int32_t {
    SG_OK = 0,
    SG_ERR_HANDLE = 1,
    SG_ERR_ARGUMENT = 3,
    SG_ERR_MEMORY = 4,
    SG_ERR_CODEC = 5,
    // The sample would take a 32-bit file (with its index) past 4 GiB - 1,
    // or is a key frame after which the file might pass it; the caller
    // starts the next file.
    SG_ERR_FILE_LIMIT = 7,
};

struct SG_OUTPUT_INFO {
    uint32_t size;
    const uint8_t* data;
    uint32_t length; // a consumer may lower it to report a shorter write
    uint32_t kind;   // 0: at offset from the start; 1: follows what came before
    uint32_t offset32;
    uint64_t offset;
};

typedef void* (*SG_AllocFunc)(uint32_t size);
typedef void (*SG_FreeFunc)(void* buffer, uint32_t size);
typedef void (*SG_OutputFunc)(SG_OUTPUT_INFO* info, void* user);

struct SG_CREATE_PARAM {
    uint32_t size;
    void* user;
    SG_AllocFunc alloc;
    SG_FreeFunc release;
    SG_OutputFunc output;
};

struct SG_START_PARAM {
    uint32_t size; // 384
    uint8_t reserved0[256];
    uint32_t preHeaderLength; // bytes the MP4 writer reserves for the index
    // Nonzero: what goes out cannot be rewritten (a stream handed on piece
    // by piece). The AVI writer then writes its headers once, with the
    // values a reader of a stream takes, and no index.
    uint32_t sequentialOutput;
    uint8_t reserved1[116];
};
static_assert(sizeof(SG_START_PARAM) == 384 && offsetof(SG_START_PARAM, preHeaderLength) == 260
                  && offsetof(SG_START_PARAM, sequentialOutput) == 264,
              "SG_START_PARAM layout");

// Field order and widths as the frame record defines them; pointers are
// native, so the offsets after the first pointer are those of a 64-bit build.
struct SG_FRAME_INFO {
    uint32_t size; // sizeof(SG_FRAME_INFO): the record version check
    const uint8_t* body;
    uint32_t bodyLength;
    int32_t frameType; // 1 video, 2 audio, 3 auxiliary data
    int32_t subType;   // video: 0, 18, 20 key; 1, 19 predicted; 2 bidirectional
    int32_t encodeType;
    uint32_t timestamp; // milliseconds, 0 = none given
    uint32_t absoluteTime;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t deinterlace;
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t channels;
    uint32_t audioBitRate;
    uint16_t reserved0;
    uint16_t encryptOffset;
    uint32_t encryptLength;
    uint8_t reserved1[144];
    const void* gridData;
    uint32_t gridPresent;
    uint32_t gridColumns;
    uint32_t gridRows;
    uint8_t tag8BValue;
    uint8_t reserved2[7];
    uint16_t tag92First;
    uint16_t tag92Second;
};
static_assert(sizeof(SG_FRAME_INFO) == 256, "SG_FRAME_INFO is 256 bytes");
static_assert(offsetof(SG_FRAME_INFO, body) == 8 && offsetof(SG_FRAME_INFO, bodyLength) == 16
                  && offsetof(SG_FRAME_INFO, channels) == 64 && offsetof(SG_FRAME_INFO, encryptOffset) == 74
                  && offsetof(SG_FRAME_INFO, gridData) == 224 && offsetof(SG_FRAME_INFO, tag92First) == 252,
              "SG_FRAME_INFO layout");

struct SG_RTP_PARAM {
    uint32_t size;
    uint32_t maxPacketSize;
    uint32_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t audioClockRate;
    uint32_t payloadType;
    const uint8_t* extension;
    uint32_t extensionLength;
    const uint8_t* prefix;
    uint32_t prefixLength;
    uint32_t outputMode;
    uint32_t audioPayloadType;
};

typedef void* SG_HANDLE;

SG_HANDLE SG_CreatePackage(int32_t type, const SG_CREATE_PARAM* param);
int32_t SG_DestroyPackage(SG_HANDLE handle);
int32_t SG_Start(SG_HANDLE handle, const SG_START_PARAM* param);
int32_t SG_InputFrame(SG_HANDLE handle, const SG_FRAME_INFO* frame);
int32_t SG_Stop(SG_HANDLE handle, uint32_t reserved);
int32_t SG_GetOutput(SG_HANDLE handle, SG_OUTPUT_INFO* output);
int32_t SG_SetRtpParam(SG_HANDLE handle, uint32_t reserved, const SG_RTP_PARAM* param, uint32_t size);
int32_t SG_GetRtpParam(SG_HANDLE handle, uint32_t reserved, SG_RTP_PARAM* param, uint32_t* size);
int32_t SG_SetEncrypt(SG_HANDLE handle, int32_t kind, const uint8_t* key, uint32_t keyLength);

} // namespace StreamPackage
} // namespace Orvik
