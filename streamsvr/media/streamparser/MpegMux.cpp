/*
 * Builds the bytes that both packers write: stream types and ids, PES headers and the checksum of
 * the tables. The writers store at fixed offsets and are given no buffer size, so the caller
 * provides the room: pesHeaderSize bytes for a PES header, four for a CRC.
 */
#include "streamsvr/media/streamparser/MpegMux.h"

namespace Orvik {
namespace StreamSvr {

namespace {

struct StreamType {
    int muxCode;
    int type;
};

const StreamType streamTypes[] = {
    { muxCodeMpeg4, 0x10 }, { muxCodeH264, 0x1B }, { muxCodeH265, 0x24 }, { muxCodeMpa, 0x03 }, { muxCodeAac, 0x0F },
};

struct CrcTable {
    uint32_t entries[256];

    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                // The top bit leaves first, so entry 1 ends as the polynomial itself.
                crc = (crc & 0x80000000u) != 0 ? crc << 1 ^ 0x04C11DB7u : crc << 1;
            }
            entries[i] = crc;
        }
    }
};

// 33-bit time stamp behind a 4-bit prefix, with its marker bits.
void putTimestamp(uint8_t* at, int prefix, uint64_t timestamp)
{
    // Bits 32 to 30, 29 to 15 and 14 to 0 are each followed by a marker bit of 1. Prefix 3 with
    // 90000 gives 31 00 05 BF 21.
    at[0] = static_cast<uint8_t>(prefix << 4 | (timestamp >> 29 & 0x0E) | 1);
    at[1] = static_cast<uint8_t>(timestamp >> 22);
    at[2] = static_cast<uint8_t>(timestamp >> 14 | 1);
    at[3] = static_cast<uint8_t>(timestamp >> 7);
    at[4] = static_cast<uint8_t>(timestamp << 1 | 1);
}

} // namespace

int mpegStreamType(int muxCode)
{
    for (const StreamType& entry : streamTypes) {
        if (entry.muxCode == muxCode) {
            return entry.type;
        }
    }
    // muxCodeAudio has no entry of its own and ends here too.
    return 0;
}

uint8_t pesStreamId(int muxCode, int index)
{
    return static_cast<uint8_t>((muxCode < muxCodeAudio ? 0xE0 : 0xC0) + index);
}

void putPesHeader(uint8_t* at, uint8_t streamId, size_t pesPacketLength, uint64_t timestamp)
{
    size_t length = pesPacketLength > 0xFFFF ? 0 : pesPacketLength;
    at[0] = 0;
    at[1] = 0;
    at[2] = 1;
    at[3] = streamId;
    at[4] = static_cast<uint8_t>(length >> 8);
    at[5] = static_cast<uint8_t>(length);
    at[6] = 0x80;
    at[7] = 0xC0; // PTS and DTS
    at[8] = 10;
    putTimestamp(at + 9, 3, timestamp);
    putTimestamp(at + 14, 1, timestamp);
}

uint32_t mpegCrc32(const uint8_t* data, size_t length)
{
    // Built once, by the first call.
    static const CrcTable table;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc = crc << 8 ^ table.entries[(crc >> 24 ^ data[i]) & 0xFF];
    }
    return crc;
}

void putMpegCrc32(const uint8_t* begin, uint8_t* at)
{
    // Stored high byte first, so that mpegCrc32 over the data and these four bytes together comes
    // to 0.
    uint32_t crc = mpegCrc32(begin, static_cast<size_t>(at - begin));
    at[0] = static_cast<uint8_t>(crc >> 24);
    at[1] = static_cast<uint8_t>(crc >> 16);
    at[2] = static_cast<uint8_t>(crc >> 8);
    at[3] = static_cast<uint8_t>(crc);
}

} // namespace StreamSvr
} // namespace Orvik
