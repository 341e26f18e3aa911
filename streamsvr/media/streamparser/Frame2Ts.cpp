/*
 * Turns one encoded frame at a time into 188-byte transport stream packets in m_out, then hands
 * them out in blocks of m_packetsPerOutput. PutFrame checks the frame, chooses its stream, puts
 * the tables in front when they are due and has putPes split the frame through appendPacket. The
 * fetching methods then walk m_out with m_cursor, and the next PutFrame discards whatever is left.
 * setStreams has to come before the first frame, since a stream count of 0 refuses every frame;
 * raw AAC also needs setAacConfig.
 */
#include "streamsvr/media/streamparser/Frame2Ts.h"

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

enum : uint16_t {
    patPid = 0,
    pmtPid = 0x1001,
    firstStreamPid = 0x100,
};

const size_t outputReserve = 512 * 1024;
const uint8_t accessUnitDelimiter[] = { 0, 0, 0, 1, 9, 0xF0 };
const size_t adtsHeaderSize = 7;
// The 13-bit frame length of an ADTS header.
const size_t adtsFrameMax = 0x1FFF;

// Syncword 0xFFF and layer 0; either ID, with or without CRC.
bool hasAdtsHeader(const uint8_t* data, int length)
{
    // The mask leaves out the ID and CRC bits, so 0xF1 and 0xF9 both pass, while 0xFB of MPEG
    // layer III gives 0xF2 and fails.
    return length >= static_cast<int>(adtsHeaderSize) && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

bool isH264KeyFrame(int encodeType, int frameType)
{
    return encodeType == encodeTypeH264 && (frameType == 1 || frameType == 'I' || frameType == 'J');
}

} // namespace

CFrame2Ts::CFrame2Ts()
    : m_cursor(0),
      m_packetsPerOutput(7),
      m_frameCounter(0),
      m_streamCount(0),
      m_audioOnly(false),
      m_pcrStream(-1),
      m_streams{ { muxCodeMpeg4, 0 }, { muxCodeAudio, 0 } },
      m_psiContinuity(0),
      m_aacObjectType(0),
      m_aacRateIndex(0),
      m_aacChannels(0)
{
    try {
        m_out.reserve(outputReserve);
    } catch (const std::bad_alloc&) {
        STREAMSVR_LOG(this, Error, "CFrame2Ts::alloc_ts_buffer fail!!!\n");
    }
}

void CFrame2Ts::setStreams(int videoCode, int audioCode, int packetsPerOutput)
{
    STREAMSVR_LOG(this, Debug, "v_enc_type:%d, a_enc_type:%d\n", videoCode, audioCode);
    // Slots are filled without a gap, so AAC alone takes slot 0 and with it PID 0x100. Only the
    // mux code is replaced; the continuity counters run on.
    m_streamCount = 0;
    m_audioOnly = false;
    if (videoCode > 0) {
        m_streams[m_streamCount++].muxCode = videoCode;
    }
    if (audioCode == muxCodeAac) {
        m_audioOnly = m_streamCount == 0;
        m_streams[m_streamCount++].muxCode = audioCode;
    }
    // At least 1, as GetPacketCount divides by it.
    m_packetsPerOutput = std::max(packetsPerOutput, 1);
}

void CFrame2Ts::setAacConfig(int objectType, int rateIndex, int channels)
{
    m_aacObjectType = objectType;
    m_aacRateIndex = rateIndex;
    m_aacChannels = channels;
}

bool CFrame2Ts::buildAdtsHeader(size_t length, uint8_t* header) const
{
    // The profile field has two bits and holds the object type minus 1. The 13-bit length includes
    // the header, so the longest raw frame is 8191 - 7 = 8184 bytes.
    if (m_aacObjectType < 1 || m_aacObjectType > 4 || m_aacRateIndex < 0 || m_aacRateIndex > 12 ||
        m_aacChannels < 1 || m_aacChannels > 7 || length > adtsFrameMax - adtsHeaderSize) {
        return false;
    }
    // Object type 2, rate index 4, 2 channels and 200 bytes give a frame of 207 and the header FF
    // F1 50 80 19 FF FC.
    size_t frame = length + adtsHeaderSize;
    header[0] = 0xFF;
    header[1] = 0xF1; // MPEG-4, layer 0, no CRC
    header[2] = static_cast<uint8_t>((m_aacObjectType - 1) << 6 | m_aacRateIndex << 2 | m_aacChannels >> 2);
    header[3] = static_cast<uint8_t>((m_aacChannels & 3) << 6 | frame >> 11);
    header[4] = static_cast<uint8_t>(frame >> 3);
    header[5] = static_cast<uint8_t>((frame & 7) << 5 | 0x1F); // buffer fullness 0x7FF: variable rate
    header[6] = 0xFC;                                          // one raw data block
    return true;
}

// Adds one packet and returns the place where the caller must copy exactly payload bytes. The
// limit is 182 bytes, or 176 with a PCR, to leave room for the adaptation field. The pointer is
// good only until the next call, because m_out may move when it grows.
uint8_t* CFrame2Ts::appendPacket(uint16_t pid, bool unitStart, uint8_t continuity, size_t payload,
                                 const uint64_t* pcr)
{
    size_t at = m_out.size();
    m_out.resize(at + tsPacketSize);
    uint8_t* packet = m_out.data() + at;
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | pid >> 8);
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = static_cast<uint8_t>(0x30 | (continuity & 0x0F)); // adaptation field and payload
    // Every packet has an adaptation field; what the payload leaves is stuffing.
    size_t adaptation = tsPacketSize - 5 - payload;
    packet[4] = static_cast<uint8_t>(adaptation);
    packet[5] = pcr != nullptr ? 0x10 : 0;
    uint8_t* stuffing = packet + 6;
    if (pcr != nullptr) {
        // The clock base has 33 bits over five bytes; its lowest bit shares the fifth with six
        // reserved ones, and the 9-bit extension stays 0.
        uint64_t base = *pcr & 0x1FFFFFFFFull;
        stuffing[0] = static_cast<uint8_t>(base >> 25);
        stuffing[1] = static_cast<uint8_t>(base >> 17);
        stuffing[2] = static_cast<uint8_t>(base >> 9);
        stuffing[3] = static_cast<uint8_t>(base >> 1);
        stuffing[4] = static_cast<uint8_t>(base << 7 | 0x7E);
        stuffing[5] = 0;
        stuffing += 6;
    }
    uint8_t* body = packet + tsPacketSize - payload;
    memset(stuffing, 0xFF, static_cast<size_t>(body - stuffing));
    return body;
}

void CFrame2Ts::putPsi()
{
    // The leading 0 is the pointer field, which the CRC leaves out. Section length 13 is 5 bytes
    // of header, 4 for the program and 4 of CRC.
    uint8_t pat[17] = { 0, 0x00, 0xB0, 13, 0x00, 0x10, 0xC1, 0, 0, 0x00, 0x01,
                        static_cast<uint8_t>(0xE0 | pmtPid >> 8), static_cast<uint8_t>(pmtPid & 0xFF) };
    putMpegCrc32(pat + 1, pat + 13);
    memcpy(appendPacket(patPid, true, m_psiContinuity, sizeof(pat), nullptr), pat, sizeof(pat));

    uint16_t pcrPid = static_cast<uint16_t>(firstStreamPid + std::max(m_pcrStream, 0));
    uint8_t pmt[1 + 12 + 2 * 5 + 4] = { 0, 0x02, 0xB0, static_cast<uint8_t>(13 + 5 * m_streamCount), 0x00, 0x01,
                                        0xC1, 0, 0, static_cast<uint8_t>(0xE0 | pcrPid >> 8),
                                        static_cast<uint8_t>(pcrPid), 0xF0, 0x00 };
    uint8_t* entry = pmt + 13;
    // Two streams give section length 23 and fill all 27 bytes of pmt; with one, entry stops 5
    // bytes earlier and the CRC follows there.
    for (int i = 0; i < m_streamCount; ++i, entry += 5) {
        uint16_t pid = static_cast<uint16_t>(firstStreamPid + i);
        entry[0] = static_cast<uint8_t>(mpegStreamType(m_streams[i].muxCode));
        entry[1] = static_cast<uint8_t>(0xE0 | pid >> 8);
        entry[2] = static_cast<uint8_t>(pid);
        entry[3] = 0xF0;
        entry[4] = 0x00;
    }
    putMpegCrc32(pmt + 1, entry);
    size_t pmtLength = static_cast<size_t>(entry + 4 - pmt);
    memcpy(appendPacket(pmtPid, true, m_psiContinuity, pmtLength, nullptr), pmt, pmtLength);
    // One step for the pair keeps both PIDs continuous, as each gets one packet per call.
    ++m_psiContinuity;
}

void CFrame2Ts::putPes(int index, const uint8_t* prefix, size_t prefixLength, const uint8_t* data, size_t length,
                       uint64_t timestamp)
{
    uint8_t header[pesHeaderSize + std::max(sizeof(accessUnitDelimiter), adtsHeaderSize)];
    size_t headerLength = pesHeaderSize + prefixLength;
    putPesHeader(header, pesStreamId(m_streams[index].muxCode, index), headerLength + length - 6, timestamp);
    if (prefixLength > 0) {
        memcpy(header + pesHeaderSize, prefix, prefixLength);
    }

    uint16_t pid = static_cast<uint16_t>(firstStreamPid + index);
    size_t total = headerLength + length;
    size_t done = 0;
    // A total of 400 bytes goes out as 176, 182 and 42; the last packet is filled up by an
    // adaptation length of 141.
    while (done < total) {
        bool first = done == 0;
        // Adaptation field of 8 bytes with the PCR in the first packet, else of 2 bytes.
        size_t payload = std::min(total - done, static_cast<size_t>(first ? 176 : 182));
        uint8_t* body = appendPacket(pid, first, m_streams[index].continuity++, payload, first ? &timestamp : nullptr);
        for (size_t copied = 0; copied < payload;) {
            size_t at = done + copied;
            size_t n = at < headerLength ? std::min(payload - copied, headerLength - at)
                                         : payload - copied;
            memcpy(body + copied, at < headerLength ? header + at : data + (at - headerLength), n);
            copied += n;
        }
        done += payload;
    }
}

int CFrame2Ts::PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeMs, int frameType)
{
    // Emptied before the checks, so a refused frame leaves nothing to fetch.
    m_out.clear();
    m_cursor = 0;
    if (data == nullptr || length <= 0) {
        return -1;
    }
    uint8_t adts[adtsHeaderSize];
    // Raw AAC gets the track's ADTS header: refused, the TS multicast of a recording (raw AAC) went out without sound.
    bool withAdts = encodeType == encodeTypeAac && !hasAdtsHeader(data, length);
    if (withAdts && !buildAdtsHeader(static_cast<size_t>(length), adts)) {
        STREAMSVR_LOG(this, Error, "no adts header found,when AAC, require adts header\n");
        return -1;
    }
    bool audio = encodeType >= encodeTypeAudio;
    int index = audio && !m_audioOnly ? 1 : 0;
    // Frames up to 16 MiB: a fixed 512 KiB buffer refused every frame above it, a 4K key frame among them.
    if (index >= m_streamCount || length > IStreamSeparator::maxFrameSize) {
        STREAMSVR_LOG(this, Error, "CFrame2Ts::PutFrame TsStream fail\n");
        return -1;
    }
    // The first accepted frame settles which PID the PMT names for the PCR, so this must precede
    // putPsi.
    if (m_pcrStream < 0) {
        m_pcrStream = index;
    }
    // An audio-only stream counts its frames too, or it would never see a PAT.
    if (++m_frameCounter % 10 == 0 || isH264KeyFrame(encodeType, frameType)) {
        // Without an H.264 key frame the tables come with frames 10, 20 and so on; refused frames
        // are not counted.
        putPsi();
    }
    // The delimiter is added when the frame begins with a four-byte start code and its first NAL
    // unit is not a delimiter already; length > 4 covers the read of data[4].
    bool withAud = encodeType == encodeTypeH264 && length > 4 && memcmp(data, accessUnitDelimiter, 4) == 0 &&
                   (data[4] & 0x1F) != 9;
    const uint8_t* prefix = withAud ? accessUnitDelimiter : withAdts ? adts : nullptr;
    size_t prefixLength = withAud ? sizeof(accessUnitDelimiter) : withAdts ? adtsHeaderSize : 0;
    // Milliseconds to the 90 kHz clock: 1000 becomes 90000.
    putPes(index, prefix, prefixLength, data, static_cast<size_t>(length), timeMs * 90);
    return 0;
}

// Rounded up over the whole frame, whatever was fetched: 9 packets at 7 per block give 2.
int CFrame2Ts::GetPacketCount()
{
    size_t unit = static_cast<size_t>(m_packetsPerOutput) * tsPacketSize;
    return static_cast<int>((m_out.size() + unit - 1) / unit);
}

int CFrame2Ts::GetPacketSize()
{
    // The last block may be short, and after it the size is 0. m_cursor moves forward by this size
    // alone, so it cannot pass the end.
    return static_cast<int>(std::min(static_cast<size_t>(m_packetsPerOutput) * tsPacketSize, m_out.size() - m_cursor));
}

int CFrame2Ts::GetPacket(uint8_t* destination)
{
    int size = GetPacketSize();
    if (size > 0) {
        memcpy(destination, m_out.data() + m_cursor, static_cast<size_t>(size));
    }
    return size;
}

// GetPacket does not advance, so the caller must call this between blocks. The result is 0 even at
// the end; GetLeftSize or GetPacketSize tells when to stop.
int CFrame2Ts::NextPacket()
{
    m_cursor += static_cast<size_t>(GetPacketSize());
    return 0;
}

int CFrame2Ts::GetLeftSize()
{
    return static_cast<int>(m_out.size() - m_cursor);
}

} // namespace StreamSvr
} // namespace Orvik
