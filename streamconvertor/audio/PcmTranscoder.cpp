/*
 * Converts recorded frames to 16-bit PCM at a set rate and channel count. A frame is decoded into
 * m_pcm, its channels are adapted there in place, and the rate converter writes the result to the
 * caller's buffer. Call create once, then setParam, then convert for each frame. The decoder is
 * picked on the first frame that reaches that step and kept for the object's life, as is the
 * resampler.
 */
#include "streamconvertor/audio/PcmTranscoder.h"

#include <cstring>

#include "base/Infra3/StreamLogPrinter.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

#define PCM_LOG(level, ...)                                                                                            \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

// The buffer size is in bytes and the vector counts 16-bit samples, hence the half.
CPcmTranscoder::CPcmTranscoder()
    : m_pcm(pcmBufferSize / 2)
{
}

CPcmTranscoder::~CPcmTranscoder()
{
    if (m_resampler != nullptr) {
        AudioResampler_Destroy(m_resampler);
    }
}

int CPcmTranscoder::create()
{
    if (m_created) {
        return -1;
    }
    // Set before the outcome is known: after a failed creation, a second create returns -1 and
    // does not try again.
    m_created = true;
    const int result = AudioResampler_Create(&m_resampler);
    if (result != 0) {
        m_resampler = nullptr;
    }
    return result;
}

int CPcmTranscoder::setParam(int32_t inputRate, int32_t outputRate, int32_t bits, int32_t channels)
{
    if (!m_created || m_resampler == nullptr) {
        return -1;
    }
    m_inputRate = inputRate;
    m_outputRate = outputRate;
    m_bits = bits;
    m_channels = channels;
    // The PCM buffer holds 16-bit samples whatever the source's width, so
    // the stride follows 16 bits (8 would give a stride the converter
    // refuses).
    AUDIO_RESAMPLER_PARAM param { inputRate, outputRate, channels * 2 };
    return AudioResampler_SetParam(m_resampler, &param);
}

int32_t CPcmTranscoder::convertChannels(int32_t byteCount, int32_t channels)
{
    // A frame that gives no channel count is taken to match the stored one already.
    if (channels == m_channels || channels <= 0) {
        return byteCount;
    }
    if (m_channels == 1) {
        return mixToMono(m_pcm.data(), byteCount, channels);
    }
    if (channels == 1 && m_channels == 2) {
        const int32_t samples = byteCount / 2;
        // Stereo doubles the bytes, so mono may fill only half the buffer. The 0 returned makes
        // convert refuse the frame, being less than one stride.
        if (byteCount > pcmBufferSize / 2) {
            PCM_LOG(CStreamLogPrinter::levelWarn, "mono frame of %d bytes refused: in stereo it passes the buffer\n",
                byteCount);
            return 0;
        }
        // Runs from the end because source and result share the buffer. Three samples a, b, c are
        // written as c to 4 and 5, b to 2 and 3, a to 0 and 1; going forward, a would overwrite b
        // before it was read.
        for (int32_t i = samples - 1; i >= 0; --i) {
            m_pcm[2 * i] = m_pcm[i];
            m_pcm[2 * i + 1] = m_pcm[i];
        }
        return byteCount * 2;
    }
    return byteCount;
}

int CPcmTranscoder::convert(const SP_FRAME_INFO& frame, uint8_t* output, int32_t capacity, int32_t* outputLength)
{
    if (!m_created || m_resampler == nullptr || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    // The choice is made once, even when it yields no decoder: a first frame with an unsupported
    // code makes later frames fail as well.
    if (!m_pickedDecoder) {
        m_pickedDecoder = true;
        m_decode = createDecode(frame.encode_type);
    }
    if (m_decode == nullptr || frame.body == nullptr || frame.body_length <= 0) {
        return -1;
    }
    int32_t bytes = 0;
    // Handled here and not by the decoder, which would copy the bytes without widening them.
    if (frame.encode_type == StreamParser::SP_AUDIO_PCM8) {
        // Each byte becomes a sample of the same value.
        if (frame.body_length > pcmBufferSize / 2) {
            PCM_LOG(CStreamLogPrinter::levelWarn, "8-bit frame of %d bytes refused: it passes the buffer\n",
                frame.body_length);
            return -1;
        }
        for (int32_t i = 0; i < frame.body_length; ++i) {
            m_pcm[static_cast<size_t>(i)] = static_cast<int16_t>(frame.body[i]);
        }
        bytes = 2 * frame.body_length;
    } else if (m_decode->decode(frame, m_pcm.data(), pcmBufferSize, &bytes) != 0) {
        return -1;
    }
    bytes = convertChannels(bytes, frame.channels);
    *outputLength = 0;
    // One sample for each stored channel: 2 bytes for mono, 4 for stereo.
    const int32_t stride = 2 * (m_channels > 0 ? m_channels : 1);
    if (bytes < stride) {
        return -1;
    }
    // The converter works in sample frames, so bytes are divided by the stride and the bound is
    // multiplied back. At 4 bytes a frame, 4096 bytes are 1024 frames. The check comes first
    // because the output buffer is passed on without its capacity.
    const int64_t most = AudioResampler_MaxOutputSamples(m_resampler, frame.sample_rate, bytes / stride) * stride;
    if (most > capacity) {
        PCM_LOG(CStreamLogPrinter::levelWarn, "audio frame refused: up to %lld converted bytes, room for %d\n",
            static_cast<long long>(most), capacity);
        return -1;
    }
    // The rate is the frame's own, not the m_inputRate given to setParam.
    AUDIO_PCM_BUFFER input { reinterpret_cast<uint8_t*>(m_pcm.data()), frame.sample_rate, bytes, 16, stride,
        m_channels };
    AUDIO_PCM_BUFFER converted { output, m_outputRate, 0, 16, stride, m_channels };
    if (AudioResampler_Convert(m_resampler, &input, &converted) != 0) {
        return -1;
    }
    *outputLength = converted.length;
    return 0;
}

} // namespace StreamConvertor
} // namespace Orvik
