/*
 * Encodes audio frames as A-law in two steps: the front end brings a frame to 16-bit mono in
 * m_converted, and the G.711 encoder writes from there to m_output. Call init, then setParam, then
 * encode for each frame. Both areas are reused by each encode, so the bytes handed out last only
 * until the next encode, init or release.
 */
#include "streamconvertor/audio/AudioToG711A.h"

#include "streampackage/audio/G711.h"

namespace Orvik {
namespace StreamConvertor {

int CAudioToG711A::init()
{
    release();
    try {
        m_converted.assign(areaSize / 2, 0);
        m_output.assign(areaSize, 0);
    } catch (const std::bad_alloc&) {
        release();
        return -1;
    }
    if (!m_frontEnd.init()) {
        release();
        return -1;
    }
    // Set last, so setParam and encode refuse to work on a partly built object.
    m_ready = true;
    return 1;
}

void CAudioToG711A::release()
{
    m_ready = false;
    m_frontEnd.release();
    std::vector<int16_t>().swap(m_converted);
    std::vector<uint8_t>().swap(m_output);
}

int CAudioToG711A::setParam(int32_t encodeType, int32_t sampleRate, int32_t bits, int32_t channels, int32_t targetRate)
{
    return m_ready && m_frontEnd.setParam(encodeType, sampleRate, bits, channels, targetRate) ? 1 : -1;
}

int CAudioToG711A::encode(const uint8_t* data, int32_t length, uint8_t** output, int32_t* outputLength)
{
    if (!m_ready || output == nullptr || outputLength == nullptr) {
        return -1;
    }
    int32_t converted = 0;
    // The room is in bytes: m_converted has areaSize / 2 samples of two bytes each.
    if (!m_frontEnd.convert(
            data, length, reinterpret_cast<uint8_t*>(m_converted.data()), areaSize, &converted)) {
        return -1;
    }
    *output = m_output.data();
    // A-law takes one byte per 16-bit sample, so 320 converted bytes become 160 and a full
    // m_converted fills only half of m_output.
    return G711_ALawEncode(m_converted.data(), m_output.data(), converted, outputLength);
}

} // namespace StreamConvertor
} // namespace Orvik
