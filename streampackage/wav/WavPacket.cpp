#include "streampackage/wav/WavPacket.h"

#include <cstring>

#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

enum : int32_t { encodeAlaw = 14, encodePcm16 = 16 };

} // namespace

CWavPacket::CWavPacket(int32_t type, const SG_CREATE_PARAM* param) : CPackage(type, param) {}

void CWavPacket::writeHeader()
{
    // Before the first frame the sizes are placeholders that wrap round, so
    // that a reader of the growing file takes everything after the header.
    uint32_t total = static_cast<uint32_t>(m_total);
    uint32_t blockAlign = uint32_t(m_channels) * m_bits / 8;
    uint8_t header[headerSize];
    std::memcpy(header, "RIFF", 4);
    WriteLE32(header + 4, total - 8);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    WriteLE32(header + 16, 16);
    WriteLE16(header + 20, m_format);
    WriteLE16(header + 22, m_channels);
    WriteLE32(header + 24, m_sampleRate);
    WriteLE32(header + 28, m_sampleRate * blockAlign);
    WriteLE16(header + 32, blockAlign);
    WriteLE16(header + 34, m_bits);
    std::memcpy(header + 36, "data", 4);
    WriteLE32(header + 40, total - headerSize);
    Output(header, headerSize, 0, 0);
}

int32_t CWavPacket::Start(const SG_START_PARAM*, uint32_t)
{
    writeHeader();
    m_headerWritten = true;
    m_total += headerSize;
    return SG_OK;
}

int32_t CWavPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0 || !m_headerWritten
        || frame->frameType != 2) {
        return SG_ERR_ARGUMENT;
    }
    if (frame->encodeType != encodeAlaw && frame->encodeType != encodePcm16) {
        return SG_OK;
    }
    // The RIFF size counts all but 8 bytes in 32 bits.
    if (m_total + frame->bodyLength > 0xFFFFFFFFull) {
        return SG_ERR_FILE_LIMIT;
    }
    if (!m_firstFrameSeen) {
        // The header from the first frame: under the fixed 8 kHz mono PCM one, A-law, other rates and stereo play wrong.
        m_firstFrameSeen = true;
        bool alaw = frame->encodeType == encodeAlaw;
        m_format = alaw ? 6 : 1;
        m_bits = alaw ? 8 : 16;
        if (frame->sampleRate != 0) {
            m_sampleRate = frame->sampleRate;
        }
        if (frame->channels != 0 && frame->channels <= 8) {
            m_channels = static_cast<uint16_t>(frame->channels);
        }
        writeHeader();
    }
    // The first frame's bytes are written too: left out, its sound is lost.
    Output(frame->body, frame->bodyLength, m_total, 0);
    m_total += frame->bodyLength;
    return SG_OK;
}

int32_t CWavPacket::Flush(uint32_t, uint32_t)
{
    if (!m_headerWritten) {
        return SG_ERR_ARGUMENT;
    }
    writeHeader();
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
