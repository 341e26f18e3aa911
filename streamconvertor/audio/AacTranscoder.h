// Audio of a recording to AAC in ADTS framing, for the MP4 converter: the
// frame is decoded to 16-bit PCM and fed to the AAC encoder wrapper, which
// collects whole AAC frames across calls. The encoder's first frame is its
// priming (the 1024 samples before the first one fed); it is kept, for the
// decoder's first frame to overlap with, and the MP4 writer's edit list
// skips its samples. Used by the one thread that drives its converter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/aacenc/AacEncoder.h"
#include "streamconvertor/audio/AudioDecode.h"

namespace Orvik {
namespace StreamConvertor {

class CAacTranscoder {
public:
    CAacTranscoder();
    ~CAacTranscoder();
    CAacTranscoder(const CAacTranscoder&) = delete;
    CAacTranscoder& operator=(const CAacTranscoder&) = delete;

    // -1 when already created; else the encoder's creation result.
    int create();
    // -1 when not created or without parameters; else the encoder's open
    // result. A refused open fails the transcoder for good.
    int open(const AacEncoderParam* param);
    // -1 when not created, failed, the code has no decoder or the frame gives
    // no PCM; AAC (26) is copied unchanged; else the encoder's result, with
    // the output length what it wrote. The output needs outputRoom bytes.
    int encode(const StreamParser::SP_FRAME_INFO& frame, uint8_t* output, int32_t* outputLength);
    // The most bytes encode may write for this frame.
    int32_t outputRoom(const StreamParser::SP_FRAME_INFO& frame) const;
    // Silence of this many samples (per channel) ahead of what is encoded
    // next; 0, or -1 when there is no open encoder. The output needs
    // padRoom bytes.
    int pad(int32_t samples, uint8_t* output, int32_t* outputLength);
    int32_t padRoom(int32_t samples) const;
    // The next this many decoded samples (per channel) are dropped instead of
    // encoded.
    void skip(int32_t samples) { m_skip = samples > 0 ? samples : 0; }
    // At the end of the recording: the samples still waiting and the frames
    // the encoder holds back, as AAC; -1 when there is no open encoder. The
    // output needs flushRoom bytes.
    int flush(uint8_t* output, int32_t* outputLength);
    int32_t flushRoom() const;

    // Bytes of PCM one frame may decode to.
    enum { pcmBufferSize = 1048576 };

private:
    // Feeds m_input to the encoder.
    int encodeInput(uint8_t* output, int32_t* outputLength);

    bool m_created = false;
    bool m_failed = false;
    bool m_opened = false;
    int32_t m_channels = 0;
    bool m_pickedDecoder = false;
    std::unique_ptr<IDecode> m_decode;
    AacEncoder* m_encoder = nullptr;
    AUDIO_PCM_BUFFER m_input {};
    std::vector<int16_t> m_pcm;
    int32_t m_skip = 0;
};

// The ADTS frames of `data`, in order: at each FF F1 the header's 13-bit
// length is read; a length shorter than the header or past the end marks a
// malformed frame, which is dropped (the scan moves on by one byte, or stops
// at the end). Returns the number of frames handed to `frame`.
template <typename F>
int splitAdts(const uint8_t* data, int32_t length, F frame)
{
    int count = 0;
    for (int32_t at = 0; at + 7 <= length;) {
        if (data[at] != 0xFF || data[at + 1] != 0xF1) {
            ++at;
            continue;
        }
        const int32_t frameLength = ((data[at + 3] & 0x3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5);
        if (frameLength < 7) {
            ++at;
            continue;
        }
        if (frameLength > length - at) {
            break;
        }
        frame(data + at, frameLength);
        ++count;
        at += frameLength;
    }
    return count;
}

} // namespace StreamConvertor
} // namespace Orvik
