// What the transport-stream and program-stream packers share: the codec
// tables, the PES header and the CRC-32 of the program tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orvik {
namespace StreamSvr {

// The packers' codec codes (the encode types map to them through muxCodeOf).
enum MuxCode {
    muxCodeMpeg4 = 1,
    muxCodeH264 = 2,
    muxCodeH265 = 5,
    muxCodeAudio = 6, // first audio code; below it every code is video
    muxCodeMpa = 7,
    muxCodeAac = 8,
};

enum {
    tsPacketSize = 188,
    // PES header with PTS and DTS: start code, id, length, flags, header length, 10 bytes of times.
    pesHeaderSize = 19,
};

// stream_type in the TS program map table and the program stream map; 0 for
// codes neither format carries.
int mpegStreamType(int muxCode);
// 0xE0 + index for video codes, 0xC0 + index for audio.
uint8_t pesStreamId(int muxCode, int index);
// Writes a PES header with PTS = DTS = timestamp (90 kHz); the packet length
// field gets pesPacketLength, or 0 above 65535.
void putPesHeader(uint8_t* at, uint8_t streamId, size_t pesPacketLength, uint64_t timestamp);
// MPEG-2 CRC-32: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no final inversion.
uint32_t mpegCrc32(const uint8_t* data, size_t length);
// Writes the CRC of the bytes before at, big endian, at at.
void putMpegCrc32(const uint8_t* begin, uint8_t* at);

} // namespace StreamSvr
} // namespace Orvik
