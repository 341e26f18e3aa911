// The AAC encoder wrapper: interleaved 16-bit PCM in, AAC Low Complexity
// frames in ADTS framing out, over libavcodec's native AAC encoder (FAAC is
// not in Debian 12's repositories). Input is
// collected until 1024 samples per channel are there, so callers may feed any
// amount at a time. The encoder's priming delay is kept: the first frame
// comes out one call after its samples. libavcodec's lines about the encoder
// go to the system's log (CStreamLogPrinter, module "AacEncoder"), its
// statistics at close as debug lines. One handle is used by one thread at a
// time.
#pragma once

#include <cstdint>

#include "streampackage/audio/AudioPcmBuffer.h"

struct AacEncoder;

struct AacEncoderParam {
    int32_t sampleRate;
    int32_t channels;
    // Of the whole stream, in bits per second.
    int32_t bitRate;
    // 0 normal, 1 no short blocks, 2 no long blocks: kept only, as
    // libavcodec's encoder chooses its blocks itself and has no setting for
    // them.
    int32_t shortBlockControl;
};

// 7-byte ADTS header plus the most one AAC frame of one channel may take.
inline int32_t AacEncoder_MaxFrameBytes(int32_t channels) { return 7 + 768 * (channels > 0 ? channels : 1); }

extern "C" {

// Results: 0 success; -1 out of memory or the encoder cannot be opened; -2
// null argument; -3 input length 0 or odd; -4 the encoder cannot be closed
// (libavcodec's close cannot fail, so it does not occur); -6 the
// configuration was refused (also every encode on such a handle, and on a
// flushed one); -7 bad sample stride; -8 bad channel count.
int32_t AacEncoder_Create(AacEncoder** handle);
int32_t AacEncoder_Open(const AacEncoderParam* param, AacEncoder* handle);
// The output needs AacEncoder_MaxFrameBytes for every frame that completes in
// this call; the output length is what this call wrote.
int32_t AacEncoder_Encode(AacEncoder* handle, const AUDIO_PCM_BUFFER* input, uint8_t* output, int32_t* outputLength);
// Ends the stream: the frames the encoder holds back for its look-ahead are
// written (the output needs 2 x AacEncoder_MaxFrameBytes); samples short of
// a frame are dropped, as at close. Nothing can be encoded after.
int32_t AacEncoder_Flush(AacEncoder* handle, uint8_t* output, int32_t* outputLength);
int32_t AacEncoder_Close(AacEncoder* handle);

} // extern "C"
