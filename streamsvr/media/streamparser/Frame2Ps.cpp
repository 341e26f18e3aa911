/*
 * Packs one frame at a time into a single contiguous buffer and remembers the size of each piece
 * in it. PutFrame drops the previous frame, writes the three headers and then cuts the payload
 * into PES packets that share one timestamp. The caller then walks the pieces with GetPacketSize,
 * GetPacket and NextPacket, which share a piece index and a byte cursor. setStreams decides which
 * streams the headers announce and so which frames are accepted.
 */
#include "streamsvr/media/streamparser/Frame2Ps.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

const size_t outputReserve = 512 * 1024;

void putBigEndian16(uint8_t* at, size_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

} // namespace

CFrame2Ps::CFrame2Ps()
    : m_piece(0),
      m_cursor(0),
      m_muxRate(1),
      m_pesPayloadSize(8000),
      m_streams{ { muxCodeMpeg4, pesStreamId(muxCodeMpeg4, 0) }, { muxCodeAudio, pesStreamId(muxCodeAudio, 1) } }
{
    try {
        m_out.reserve(outputReserve);
    } catch (const std::bad_alloc&) {
        // Only logged, because appendPiece grows the vector on demand anyway.
        STREAMSVR_LOG(this, Error, "CFrame2Ps::alloc_ps_buffer fail!!!\n");
    }
}

void CFrame2Ps::setStreams(int videoCode, int audioCode, int pesPayloadSize, int bitRate)
{
    m_streams.clear();
    for (int code : { videoCode, audioCode }) {
        if (code > 0) {
            // The second argument is the position among the streams present, so audio gets 0 when
            // there is no video.
            m_streams.push_back({ code, pesStreamId(code, static_cast<int>(m_streams.size())) });
        }
    }
    // The cap keeps payload + 13 in PutFrame at 65013 or less, which fits a 16-bit length.
    m_pesPayloadSize = static_cast<size_t>(std::min(std::max(pesPayloadSize, 1000), 65000));
    // The mux rate counts units of 50 bytes, or 400 bits, per second. 4000000 bit/s gives 10001,
    // and the + 1 keeps it from being 0.
    m_muxRate = static_cast<uint32_t>(std::max(bitRate, 0)) / 400 + 1;
}

// The returned pointer holds only until the next call, since the resize may move the buffer.
uint8_t* CFrame2Ps::appendPiece(size_t size)
{
    size_t at = m_out.size();
    m_out.resize(at + size);
    m_pieces.push_back(size);
    return m_out.data() + at;
}

void CFrame2Ps::putPackHeader(uint64_t scr)
{
    uint8_t* at = appendPiece(14);
    at[0] = 0;
    at[1] = 0;
    at[2] = 1;
    at[3] = 0xBA;
    // The 33-bit clock is split around marker bits: bits 32 to 30 and 29 to 28 here, 27 to 20
    // next, then 19 to 15 and 14 to 13, and the last 13 bits over the two bytes after that.
    at[4] = static_cast<uint8_t>(0x44 | (scr >> 27 & 0x38) | (scr >> 28 & 0x03));
    at[5] = static_cast<uint8_t>(scr >> 20);
    at[6] = static_cast<uint8_t>((scr >> 12 & 0xF8) | 0x04 | (scr >> 13 & 0x03));
    at[7] = static_cast<uint8_t>(scr >> 5);
    at[8] = static_cast<uint8_t>((scr << 3 & 0xF8) | 0x04); // SCR extension 0
    at[9] = 0x01;
    at[10] = static_cast<uint8_t>(m_muxRate >> 14);
    at[11] = static_cast<uint8_t>(m_muxRate >> 6);
    at[12] = static_cast<uint8_t>(m_muxRate << 2 | 0x03);
    at[13] = 0xF8; // no stuffing
}

void CFrame2Ps::putSystemHeader()
{
    int audio = 0;
    for (const Stream& stream : m_streams) {
        audio += stream.muxCode >= muxCodeAudio ? 1 : 0;
    }
    int video = static_cast<int>(m_streams.size()) - audio;
    // The length field of 12 counts the bytes after it, 18 in all less the first 6. It has to
    // change with any entry added below.
    const uint8_t header[] = {
        0, 0, 1, 0xBB, 0, 12,
        static_cast<uint8_t>(0x80 | m_muxRate >> 15), static_cast<uint8_t>(m_muxRate >> 7),
        static_cast<uint8_t>(m_muxRate << 1 | 1),
        static_cast<uint8_t>(audio << 2), // not fixed, not constrained
        static_cast<uint8_t>(0xE0 | video), // audio and video locked
        0x7F,
        0xB8, 0xC0, 64,   // every audio stream: 64 x 128 bytes
        0xB9, 0xE2, 0x00, // every video stream: 512 x 1024 bytes
    };
    memcpy(appendPiece(sizeof(header)), header, sizeof(header));
}

void CFrame2Ps::putStreamMap()
{
    size_t entries = 4 * m_streams.size();
    uint8_t* at = appendPiece(16 + entries);
    const uint8_t head[] = { 0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF, 0, 0, 0, 0 }; // current, version 0, no info
    memcpy(at, head, sizeof(head));
    // With two streams the entries take 8 bytes and the piece 24, so this length is 18, the bytes
    // that follow the field.
    putBigEndian16(at + 4, 10 + entries);
    putBigEndian16(at + 10, entries);
    uint8_t* entry = at + sizeof(head);
    for (const Stream& stream : m_streams) {
        entry[0] = static_cast<uint8_t>(mpegStreamType(stream.muxCode));
        entry[1] = stream.streamId;
        entry[2] = 0;
        entry[3] = 0;
        entry += 4;
    }
    // The last 4 bytes of the piece were left free for the checksum.
    putMpegCrc32(at, entry);
}

int CFrame2Ps::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int)
{
    // Cleared before the checks, so a refused frame leaves no packets of the one before it.
    m_out.clear();
    m_pieces.clear();
    m_piece = 0;
    m_cursor = 0;
    bool audio = encodeType >= encodeTypeAudio;
    // Matches only audio against video: the stream's own mux code is what the map announces,
    // whatever encode type the frame has.
    auto stream = std::find_if(m_streams.begin(), m_streams.end(),
                               [audio](const Stream& s) { return (s.muxCode >= muxCodeAudio) == audio; });
    // Frames up to 16 MiB: a fixed 512 KiB buffer refused every frame above it, a 4K key frame among them.
    if (data == nullptr || length <= 0 || length > IStreamSeparator::maxFrameSize || stream == m_streams.end()) {
        STREAMSVR_LOG(this, Error, "CFrame2Ps::PutFrame PsStream fail\n");
        return -1;
    }
    // Milliseconds to the 90 kHz clock: 1000 becomes 90000.
    uint64_t timestamp = timeMs * 90;
    putPackHeader(timestamp);
    putSystemHeader();
    putStreamMap();
    for (size_t done = 0; done < static_cast<size_t>(length);) {
        // With a payload size of 8000, a frame of 20000 bytes is cut into 8000, 8000 and 4000, six
        // pieces with the headers.
        size_t payload = std::min(m_pesPayloadSize, static_cast<size_t>(length) - done);
        uint8_t* at = appendPiece(pesHeaderSize + payload);
        putPesHeader(at, stream->streamId, payload + 13, timestamp);
        memcpy(at + pesHeaderSize, data + done, payload);
        done += payload;
    }
    return 0;
}

int CFrame2Ps::GetPacketCount()
{
    return static_cast<int>(m_pieces.size());
}

int CFrame2Ps::GetPacketSize()
{
    return m_piece < m_pieces.size() ? static_cast<int>(m_pieces[m_piece]) : 0;
}

// Does not advance, so a second call copies the same piece. The destination needs room for
// GetPacketSize bytes.
int CFrame2Ps::GetPacket(uint8_t* destination)
{
    int size = GetPacketSize();
    if (size > 0) {
        memcpy(destination, m_out.data() + m_cursor, static_cast<size_t>(size));
    }
    return size;
}

int CFrame2Ps::NextPacket()
{
    if (m_piece < m_pieces.size()) {
        m_cursor += m_pieces[m_piece++];
    }
    // Also 0 past the last piece; the end shows as a GetPacketSize of 0.
    return 0;
}

int CFrame2Ps::GetLeftSize()
{
    return static_cast<int>(m_out.size() - m_cursor);
}

} // namespace StreamSvr
} // namespace Orvik
