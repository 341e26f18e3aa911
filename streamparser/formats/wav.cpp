/*
 * Reads the format fields, finds the data chunk and hands its bytes on as sound frames of equal
 * size. The three stages run in order inside parse, and members remember which are done, so input
 * may arrive in pieces of any size. ParseData and ParseEnd share that path; only the flush lets a
 * frame be cut short by the end of the input.
 */
#include "streamparser/formats/wav.h"

#include <cstring>

#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { tagPcm = 1, tagImaAdpcm = 17, unknownSize = -1 };

} // namespace

// Reads a little-endian field of the saved format bytes: 40 1F 00 00 gives 8000. Offset 0 is the
// chunk's size field, so the format tag is at 4.
int CWavStream::formatValue(int offset, int bytes) const
{
    int value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | m_format[offset + i];
    }
    return value;
}

int32_t CWavStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    return parse(input, callback, false);
}

int32_t CWavStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    // Tested here as well, because the input is used before parse makes its own test.
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    return parse(input, callback, true);
}

int32_t CWavStream::parse(CLogicData* input, IFrameCallBack* callback, bool flushing)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int size = input->GetSize();
    if (!m_formatRead) {
        if (size < formatOffset + formatBytes) {
            // Everything is kept, since the format is read at a fixed offset from the start of the
            // file.
            return input->SaveRemain(0);
        }
        for (int i = 0; i < formatBytes; ++i) {
            m_format[i] = input->GetByte(formatOffset + i);
        }
        m_formatRead = true;
        const int blockAlign = formatValue(16, 2);
        // An ADPCM block must be decoded whole, so it becomes the frame size; a block size of 0
        // leaves the default.
        if (formatValue(4, 2) == tagImaAdpcm && blockAlign > 0) {
            m_frameBytes = static_cast<uint32_t>(blockAlign);
        }
    }
    int at = 0;
    if (!m_dataFound) {
        uint32_t window = 0xFFFFFFFF;
        int chunk = -1;
        // The kept bytes are searched once: the search goes on where it
        // stopped.
        for (int i = m_searchFrom; i < size && chunk < 0; ++i) {
            window = window << 8 | input->GetByte(i);
            if (window == 0x64617461) {
                chunk = i - 3;
            }
        }
        if (chunk < 0 || size - chunk < 8) {
            // Nothing is dropped, so this position still holds on the next call. With 100 bytes
            // and no tag the search resumes at 97, in case the tag is split; a tag without its
            // full size field is found again.
            m_searchFrom = chunk >= 0 ? chunk : size > 3 ? size - 3 : 0;
            return input->SaveRemain(0);
        }
        m_dataFound = true;

        m_dataSize = static_cast<uint32_t>(input->GetByte(chunk + 4)) | input->GetByte(chunk + 5) << 8
            | input->GetByte(chunk + 6) << 16 | static_cast<uint32_t>(input->GetByte(chunk + 7)) << 24;
        // Writers that cannot seek back to the header leave the size 0.
        if (m_dataSize == 0) {
            m_dataSize = static_cast<uint32_t>(unknownSize);
        }
        // Later passes start with the next unread frame.
        at = chunk + 8;
    }
    const int tag = formatValue(4, 2);
    const int bits = formatValue(18, 2);
    while (at < size) {
        uint32_t length = m_frameBytes;
        // The last frame shrinks to what the chunk still holds, so m_consumed cannot pass a known
        // size. 10000 bytes give frames of 4096, 4096 and 1808; after that the length is 0 and the
        // loop ends, which keeps later chunks from being played as sound.
        if (m_dataSize != static_cast<uint32_t>(unknownSize) && m_dataSize - m_consumed < length) {
            length = m_dataSize - m_consumed;
        }
        if (flushing && static_cast<uint32_t>(size - at) < length) {
            length = static_cast<uint32_t>(size - at);
        }
        if (length == 0 || static_cast<uint32_t>(size - at) < length) {
            break;
        }
        uint8_t* bytes = input->GetData(at, static_cast<int>(length));
        if (bytes == nullptr) {
            break;
        }
        SP_FRAME_INFO frame;
        memset(&frame, 0, sizeof(frame));
        frame.frame_type = SP_FRAME_AUDIO;
        frame.stream_type = SP_STREAM_WAV;
        frame.encode_type = tag == tagPcm ? SP_AUDIO_PCM16 : tag == tagImaAdpcm ? SP_AUDIO_IMA_ADPCM : 0;
        frame.channels = formatValue(6, 2);
        frame.sample_rate = formatValue(8, 4);
        // Sample widths other than 8 and 16, such as the 4 bits of ADPCM, are reported as 16.
        frame.bits_per_sample = bits == 8 || bits == 16 ? bits : 16;
        frame.sequence = ++m_frames;
        frame.frame = bytes;
        frame.body = bytes;
        frame.frame_length = static_cast<int32_t>(length);
        frame.body_length = frame.frame_length;
        input->SetFramePos(at, at);
        callback->OnFrame(&frame);
        m_consumed += length;
        at += static_cast<int>(length);
    }
    // An incomplete frame is kept for the next call; otherwise nothing remains.
    return at < size ? input->SaveRemain(at) : input->SaveRemain(size);
}

} // namespace StreamParser
} // namespace Orvik
