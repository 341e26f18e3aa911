/*
 * Collects converted audio until there is enough for Layer II, which codes 1152 samples at a time.
 * Each encode call has the front end append 16-bit mono PCM to m_pending, drops samples still owed
 * to skip, encodes the chunks available and moves the rest to the front for the next call. Call
 * init, then setParam, before encode. The output lies in m_output, which the next call overwrites.
 */
#include "streamconvertor/audio/AudioToMpeg2.h"

#include <algorithm>
#include <cstring>

namespace Orvik {
namespace StreamConvertor {

CAudioToMpeg2::~CAudioToMpeg2() { release(); }

int CAudioToMpeg2::init()
{
    release();
    try {
        m_pending.assign(areaSize, 0);
        m_output.assign(areaSize, 0);
    } catch (const std::bad_alloc&) {
        release();
        return -1;
    }
    if (!m_frontEnd.init() || Mp2Encoder_Create(&m_encoder) != 0) {
        // Keeps release from destroying a handle whose creation failed.
        m_encoder = nullptr;
        release();
        return -1;
    }
    return 1;
}

void CAudioToMpeg2::release()
{
    m_frontEnd.release();
    if (m_encoder != nullptr) {
        Mp2Encoder_Destroy(m_encoder);
        m_encoder = nullptr;
    }
    std::vector<uint8_t>().swap(m_pending);
    std::vector<uint8_t>().swap(m_output);
    m_pendingLength = 0;
    m_skip = 0;
}

int CAudioToMpeg2::setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate)
{
    if (m_encoder == nullptr || !m_frontEnd.setParam(encodeType, sampleRate, bits, channels, targetRate)) {
        return -1;
    }
    // Mixed down before the rate converter: the encoder takes mono.
    MP2_ENCODER_PARAM param { targetRate, 32000, 1 };
    if (Mp2Encoder_SetParam(m_encoder, &param) != 0) {
        return -1;
    }
    m_encodeType = encodeType;
    m_targetRate = targetRate;
    // Samples left from before were made at the former rate and must not be joined to the new
    // ones.
    m_pendingLength = 0;
    return 1;
}

int CAudioToMpeg2::encode(const uint8_t* data, int32_t length, uint8_t** output, int32_t* outputLength)
{
    if (output == nullptr || outputLength == nullptr) {
        return -1;
    }
    if (m_encodeType == StreamParser::SP_AUDIO_MPA) {
        *output = const_cast<uint8_t*>(data);
        *outputLength = length;
        return -1;
    }
    if (m_encoder == nullptr) {
        return -1;
    }
    int32_t converted = 0;
    // New PCM lands directly behind the leftover, so the room is what remains of the area. On
    // failure m_pendingLength is unchanged and the leftover survives.
    if (!m_frontEnd.convert(data, length, m_pending.data() + m_pendingLength, areaSize - m_pendingLength, &converted)) {
        return -1;
    }
    // A skip may span several calls: with 481 samples to drop and 320 converted, all 320 go now
    // and 161 remain for the next call.
    const int32_t skipped = std::min(m_skip, converted / 2);
    if (skipped > 0) {
        uint8_t* fresh = m_pending.data() + m_pendingLength;
        std::memmove(fresh, fresh + skipped * 2, static_cast<size_t>(converted - skipped * 2));
        converted -= skipped * 2;
        m_skip -= skipped;
    }
    m_pendingLength += converted;
    const int32_t chunk = 1152 * 2;
    int32_t taken = 0;
    int32_t produced = 0;
    // The test is strict, so a chunk with nothing behind it waits: exactly 2304 bytes encode
    // nothing, while 5000 give two chunks and leave 392 bytes.
    while (m_pendingLength - taken > chunk) {
        AUDIO_PCM_BUFFER input { m_pending.data() + taken, m_targetRate, chunk, 16, 2, 1 };
        int32_t written = 0;
        if (Mp2Encoder_Encode(m_encoder, &input, m_output.data() + produced, &written) == 0) {
            produced += written;
        }
        // Advances whatever the encoder returned, so the loop ends.
        taken += chunk;
    }
    // At most one chunk remains here; the regions can overlap, hence memmove.
    std::memmove(m_pending.data(), m_pending.data() + taken, static_cast<size_t>(m_pendingLength - taken));
    m_pendingLength -= taken;
    *output = m_output.data();
    *outputLength = produced;
    return 1;
}

} // namespace StreamConvertor
} // namespace Orvik
