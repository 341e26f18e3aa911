/*
 * Turns the body of a compressed or raw audio frame into 16-bit PCM, in two separate ways. The
 * IDecode objects from createDecode expand one frame into a buffer the caller supplies and do not
 * touch rate or channels. CPcmFrontEnd does its own decoding into m_decoded, mixes that down in
 * place with mixToMono and then passes it through the rate converter into the caller's buffer. It
 * needs init, then setParam, then convert for each frame; the resampler handle and the source
 * format stay in the object between calls.
 */
#include "streamconvertor/audio/AudioDecode.h"

#include <cstring>

#include "base/Infra3/StreamLogPrinter.h"
#include "streampackage/audio/G711.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

// A macro, so that the file and line printed are those of the call.
#define AUDIO_LOG(level, ...)                                                                                          \
    CStreamLogPrinter::instance()->print(__FILE__, __LINE__, "StreamConvertor", level, __VA_ARGS__)

int CPCMDecode::decode(const SP_FRAME_INFO& frame, int16_t* output, int32_t capacity, int32_t* outputLength)
{
    if (frame.body == nullptr || frame.body_length <= 0 || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    // Both sizes are bytes, although output points to 16-bit samples.
    if (frame.body_length > capacity) {
        AUDIO_LOG(CStreamLogPrinter::levelWarn, "PCM frame of %d bytes refused: the buffer holds %d\n",
            frame.body_length, capacity);
        return -1;
    }
    std::memcpy(output, frame.body, static_cast<size_t>(frame.body_length));
    *outputLength = frame.body_length;
    return 0;
}

int CG711Decode::decode(const SP_FRAME_INFO& frame, int16_t* output, int32_t capacity, int32_t* outputLength)
{
    if (frame.body == nullptr || frame.body_length <= 0 || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    // Each G.711 byte becomes one 16-bit sample, so 160 bytes need 320. Halving the capacity
    // instead of doubling the length keeps the test free of overflow.
    if (frame.body_length > capacity / 2) {
        AUDIO_LOG(CStreamLogPrinter::levelWarn, "G.711 frame of %d bytes refused: its PCM passes the %d-byte buffer\n",
            frame.body_length, capacity);
        return -1;
    }
    // The law is chosen by each frame's own code, not fixed when the object is made, so one
    // decoder can serve both.
    const int32_t result = frame.encode_type == StreamParser::SP_AUDIO_G711A
        ? G711_ALawDecode(frame.body, output, frame.body_length, outputLength)
        : frame.encode_type == StreamParser::SP_AUDIO_G711U
        ? G711_MuLawDecode(frame.body, output, frame.body_length, outputLength)
        : -1;
    // The G.711 functions report success as 1, whereas IDecode promises 0.
    return result == 1 ? 0 : -1;
}

// The caller owns the decoder and must test for null, which is the answer to a code without a
// decoder here.
std::unique_ptr<IDecode> createDecode(int32_t encodeType)
{
    switch (encodeType) {
    case StreamParser::SP_AUDIO_PCM8:
    case StreamParser::SP_AUDIO_PCM16:
        return std::unique_ptr<IDecode>(new CPCMDecode());
    case StreamParser::SP_AUDIO_G711A:
    case StreamParser::SP_AUDIO_G711U:
        return std::unique_ptr<IDecode>(new CG711Decode());
    default:
        return nullptr;
    }
}

int32_t mixToMono(int16_t* samples, int32_t byteCount, int32_t channels)
{
    if (channels <= 1) {
        return byteCount;
    }
    // Integer division drops an incomplete last sample frame: 10 bytes of stereo give 10 / 2 / 2 =
    // 2 frames, so 4 bytes come back.
    const int32_t frames = byteCount / 2 / channels;
    for (int32_t i = 0; i < frames; ++i) {
        int32_t sum = 0;
        for (int32_t c = 0; c < channels; ++c) {
            sum += samples[i * channels + c];
        }
        // Samples are added, not averaged, so loud channels reach the limit: 30000 + 10000 = 40000
        // is stored as 32767. Writing in place is sound because index i never passes i * channels,
        // the first sample read for that frame, and the sum is complete before the write.
        samples[i] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    }
    return frames * 2;
}

CPcmFrontEnd::~CPcmFrontEnd() { release(); }

bool CPcmFrontEnd::init()
{
    // Makes a repeated init start afresh instead of leaking the previous resampler.
    release();
    try {
        m_decoded.assign(decodedArea / 2, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (AudioResampler_Create(&m_resampler) != 0) {
        // The handle must be null after a failed creation, since setParam, convert and release all
        // take a non-null handle as a live one.
        m_resampler = nullptr;
        return false;
    }
    return true;
}

void CPcmFrontEnd::release()
{
    if (m_resampler != nullptr) {
        AudioResampler_Destroy(m_resampler);
        m_resampler = nullptr;
    }
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<int16_t>().swap(m_decoded);
}

bool CPcmFrontEnd::setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate)
{
    if (m_resampler == nullptr) {
        return false;
    }
    // The rate converter takes 16-bit mono only: the source is widened and
    // mixed down before it, so its stride is always 2.
    AUDIO_RESAMPLER_PARAM param { sampleRate, targetRate, 2 };
    // The converter is asked first, so a refusal leaves the stored source format as it was.
    if (AudioResampler_SetParam(m_resampler, &param) != 0) {
        return false;
    }
    m_encodeType = encodeType;
    m_sampleRate = sampleRate;
    m_bits = bits;
    m_channels = channels > 0 ? channels : 1;
    return true;
}

bool CPcmFrontEnd::convert(const uint8_t* data, int32_t length, uint8_t* output, int32_t room, int32_t* outputLength)
{
    if (m_resampler == nullptr || data == nullptr || length <= 0) {
        return false;
    }
    int32_t decoded = 0;
    // 8-bit samples arrive either under their own code or under the 16-bit code with m_bits set to
    // 8; both take the widening path.
    const bool eightBit = m_encodeType == StreamParser::SP_AUDIO_PCM8
        || (m_encodeType == StreamParser::SP_AUDIO_PCM16 && m_bits == 8);
    if (m_encodeType == StreamParser::SP_AUDIO_G711A || m_encodeType == StreamParser::SP_AUDIO_G711U || eightBit) {
        // These sources double in size, so a frame may fill at most half the area: 65536 bytes in,
        // 131072 out.
        if (length > decodedArea / 2) {
            AUDIO_LOG(CStreamLogPrinter::levelWarn, "audio frame of %d bytes refused: the decoding area holds %d\n",
                length, decodedArea / 2);
            return false;
        }
        if (eightBit) {
            // Unsigned 8-bit PCM centred on 128.
            for (int32_t i = 0; i < length; ++i) {
                // Moves the midpoint to zero and scales to 16 bits: 0 becomes -32768, 128 becomes
                // 0 and 255 becomes 32512.
                m_decoded[static_cast<size_t>(i)] = static_cast<int16_t>((data[i] - 128) * 256);
            }
            decoded = 2 * length;
        } else if (m_encodeType == StreamParser::SP_AUDIO_G711A) {
            G711_ALawDecode(data, m_decoded.data(), length, &decoded);
        } else {
            G711_MuLawDecode(data, m_decoded.data(), length, &decoded);
        }
    } else if (m_encodeType == StreamParser::SP_AUDIO_PCM16) {
        if (length > decodedArea) {
            AUDIO_LOG(CStreamLogPrinter::levelWarn, "audio frame of %d bytes refused: the decoding area holds %d\n",
                length, decodedArea);
            return false;
        }
        std::memcpy(m_decoded.data(), data, static_cast<size_t>(length));
        // An odd last byte is half a sample and is left out: 5 bytes count as 4.
        decoded = length & ~1;
    } else {
        return false;
    }
    decoded = mixToMono(m_decoded.data(), decoded, m_channels);
    // Also catches a frame too short for one sample of each channel, such as 2 bytes of stereo.
    if (decoded <= 0) {
        return false;
    }
    // The converter is handed the output pointer without its size, so the upper bound has to be
    // checked against room before the call. The bound counts samples; times 2 makes it bytes.
    const int64_t most = AudioResampler_MaxOutputSamples(m_resampler, m_sampleRate, decoded / 2) * 2;
    if (most > room) {
        AUDIO_LOG(CStreamLogPrinter::levelWarn, "audio frame refused: up to %lld converted bytes, room for %d\n",
            static_cast<long long>(most), room);
        return false;
    }
    AUDIO_PCM_BUFFER input { reinterpret_cast<uint8_t*>(m_decoded.data()), m_sampleRate, decoded, 16, 2, 1 };
    AUDIO_PCM_BUFFER converted { output, 0, 0, 0, 0, 0 };
    if (AudioResampler_Convert(m_resampler, &input, &converted) != 0) {
        return false;
    }
    *outputLength = converted.length;
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
