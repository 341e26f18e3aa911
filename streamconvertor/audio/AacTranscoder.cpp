/*
 * Turns recorded audio into AAC through one PCM buffer, which decoded sound and inserted silence
 * share. create comes first, then open, then encode and pad, with flush at the end; a refused
 * creation or open sets a flag that makes those last three answer -1 from then on. AAC input
 * bypasses the encoder and is copied. The room functions tell how large the caller's output has to
 * be before the matching call.
 */
#include "streamconvertor/audio/AacTranscoder.h"

#include <algorithm>
#include <cstring>

#include "base/Infra3/StreamLogPrinter.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

#define AAC_LOG(level, ...)                                                                                            \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

CAacTranscoder::CAacTranscoder()
    : m_pcm(pcmBufferSize / 2)
{
}

CAacTranscoder::~CAacTranscoder()
{
    if (m_created && m_encoder != nullptr) {
        AacEncoder_Close(m_encoder);
    }
}

int CAacTranscoder::create()
{
    if (m_created) {
        return -1;
    }
    // Set before the outcome is known, so a second create is refused even after a failed one.
    m_created = true;
    const int result = AacEncoder_Create(&m_encoder);
    if (result != 0) {
        m_encoder = nullptr;
        m_failed = true;
    }
    return result;
}

int CAacTranscoder::open(const AacEncoderParam* param)
{
    if (!m_created || param == nullptr || m_encoder == nullptr) {
        return -1;
    }
    const int result = AacEncoder_Open(param, m_encoder);
    if (result != 0) {
        // The encoder has no configuration to encode with: the audio of this
        // recording is dropped.
        AAC_LOG(CStreamLogPrinter::levelError, "AAC encoder refused %d Hz, %d channels, %d bit/s (%d): audio dropped\n",
            param->sampleRate, param->channels, param->bitRate, result);
        m_failed = true;
    } else {
        m_opened = true;
        m_channels = param->channels;
    }
    return result;
}

int CAacTranscoder::encodeInput(uint8_t* output, int32_t* outputLength)
{
    return AacEncoder_Encode(m_encoder, &m_input, output, outputLength);
}

int CAacTranscoder::flush(uint8_t* output, int32_t* outputLength)
{
    if (!m_opened || m_failed || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    return AacEncoder_Flush(m_encoder, output, outputLength);
}

int CAacTranscoder::pad(int32_t samples, uint8_t* output, int32_t* outputLength)
{
    if (!m_opened || m_failed || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    *outputLength = 0;
    // Counted per channel: the buffer's 524288 elements give 262144 samples in stereo. A longer
    // request is not shortened but adds no silence at all, with 0 returned and an output length of
    // 0.
    const int32_t most = static_cast<int32_t>(m_pcm.size()) / m_channels;
    if (samples <= 0 || samples > most) {
        return 0;
    }
    std::fill(m_pcm.begin(), m_pcm.begin() + static_cast<long>(samples) * m_channels, 0);
    m_input.data = reinterpret_cast<uint8_t*>(m_pcm.data());
    m_input.length = 2 * samples * m_channels;
    m_input.bits = 16;
    m_input.stride = 2 * m_channels;
    m_input.channels = m_channels;
    return encodeInput(output, outputLength);
}

int32_t CAacTranscoder::padRoom(int32_t samples) const
{
    // The extra frame covers samples already waiting in the encoder: 1023 waiting and 2049 of
    // silence make 3072, which is three frames, and 2049 / 1024 + 1 is 3.
    return (samples > 0 ? samples / 1024 + 1 : 0) * AacEncoder_MaxFrameBytes(m_channels);
}

int32_t CAacTranscoder::flushRoom() const { return 2 * AacEncoder_MaxFrameBytes(m_channels); }

int32_t CAacTranscoder::outputRoom(const SP_FRAME_INFO& frame) const
{
    if (frame.encode_type == StreamParser::SP_AUDIO_AAC) {
        return frame.body_length > 0 ? frame.body_length : 0;
    }
    const int64_t channels = frame.channels > 0 ? frame.channels : 1;
    // G.711 packs a 16-bit sample into one byte, hence the doubling. A mono body of 2048 bytes
    // gives 4096 bytes of PCM, 2048 samples and so 2 + 1 = 3 frames.
    const int64_t pcmBytes = frame.encode_type == StreamParser::SP_AUDIO_G711A
            || frame.encode_type == StreamParser::SP_AUDIO_G711U
        ? 2 * static_cast<int64_t>(frame.body_length)
        : frame.body_length;
    // Larger frames are refused before they reach the encoder.
    const int64_t sampleFrames = std::min<int64_t>(pcmBytes, pcmBufferSize) / 2 / channels;
    // Samples waiting in the encoder complete at most one frame more.
    const int64_t frames = sampleFrames / 1024 + 1;
    return static_cast<int32_t>(frames * AacEncoder_MaxFrameBytes(static_cast<int32_t>(channels)));
}

int CAacTranscoder::encode(const SP_FRAME_INFO& frame, uint8_t* output, int32_t* outputLength)
{
    if (!m_created || m_failed || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    // The first frame's code picks the decoder for good. The flag is separate from the pointer so
    // that a code without a decoder is not looked up again.
    if (!m_pickedDecoder) {
        m_pickedDecoder = true;
        m_decode = createDecode(frame.encode_type);
    }
    if (frame.encode_type == StreamParser::SP_AUDIO_AAC) {
        if (frame.body == nullptr || frame.body_length <= 0) {
            return -1;
        }
        // This copy needs no opened encoder, and samples set by skip are not taken off it.
        std::memcpy(output, frame.body, static_cast<size_t>(frame.body_length));
        *outputLength = frame.body_length;
        return 0;
    }
    int32_t decoded = 0;
    if (m_decode == nullptr || m_decode->decode(frame, m_pcm.data(), pcmBufferSize, &decoded) != 0 || decoded <= 0) {
        return -1;
    }
    const int32_t stride = 2 * (frame.channels > 0 ? frame.channels : 1);
    // A skip can span frames. With 1500 to skip and 4096 stereo bytes decoded, the stride of 4
    // gives 1024 samples: all are dropped and 476 remain. The next such frame loses 476 * 4 = 1904
    // bytes, and 2192 go to the encoder.
    const int32_t skipped = std::min(m_skip, decoded / stride);
    m_skip -= skipped;
    *outputLength = 0;
    if (decoded - skipped * stride <= 0) {
        return 0;
    }
    m_input.data = reinterpret_cast<uint8_t*>(m_pcm.data()) + static_cast<size_t>(skipped) * stride;
    m_input.sampleRate = frame.sample_rate;
    m_input.length = decoded - skipped * stride;
    m_input.bits = 16;
    m_input.stride = 2 * frame.channels;
    m_input.channels = frame.channels;
    return encodeInput(output, outputLength);
}

} // namespace StreamConvertor
} // namespace Orvik
