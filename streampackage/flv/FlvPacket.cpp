/*
 * Each accepted frame becomes one FLV tag, built whole in m_buffer and handed to Output in a
 * single call. The first H.264 key frame that fits fixes rate, size and parameter sets and puts
 * the file head in front of its own tag. Pictures are timed by their count and rate, sound by its
 * distance from the last picture, so inputVideo leaves m_lastVideoTime, m_lastVideoStamp and
 * m_audioBytes for inputAudio. Both add to m_fileSize, which Flush needs complete before it writes
 * the head a second time.
 */
#include "streampackage/flv/FlvPacket.h"

#include <cstring>

#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// metadataSize counts a whole script tag: 11 bytes of tag header, 268 of data, 4 of trailing size.
// putHead fills the 268 exactly (18 up to the array count, 247 for the entries, 3 for the end
// mark), so another key or a longer name needs a larger value here, or the meta array overruns.
enum : uint32_t { headerSize = 13, tagHeaderSize = 11, metadataSize = 283 };

// Sound is timed by its own milliseconds against the last picture's only
// within this many of them; farther apart the two clocks are not taken to
// agree.
const int32_t maxSoundOffset = 1000;

void putDouble(uint8_t* at, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    WriteBE64(at, bits);
}

bool isKey(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

} // namespace

CFlvPacket::CFlvPacket(int32_t type, const SG_CREATE_PARAM* param)
    : CPackage(type, param), m_buffer(workBufferLimit, m_allocator)
{
    m_buffer.Allocate(workBufferSize);
}

// The last three bytes, the stream id, stay 0 from the initializer. dataSize must fit 24 bits,
// which the 16 MiB limit on the frame's buffer sees to.
bool CFlvPacket::putTagHeader(uint8_t type, uint32_t dataSize, uint32_t timestamp)
{
    uint8_t tag[tagHeaderSize] = {type};
    WriteBE24(tag + 1, dataSize);
    // Low 24 bits, then the extended byte with bits 24 to 31.
    WriteBE24(tag + 4, timestamp & 0xFFFFFF);
    tag[7] = static_cast<uint8_t>(timestamp >> 24);
    return m_buffer.Append(tag, tagHeaderSize) == CSGBuffer::ok;
}

bool CFlvPacket::putPreviousSize(uint32_t dataSize)
{
    uint8_t size[4];
    WriteBE32(size, tagHeaderSize + dataSize);
    return m_buffer.Append(size, 4) == CSGBuffer::ok;
}

// The time of the next picture, as m_videoFrames counts those already written: after 50 at 25 a
// second it is 2000 ms. The product is 64-bit because frames times 1000 passes 32 bits after about
// 4.29 million pictures.
uint32_t CFlvPacket::videoTime() const
{
    uint32_t rate = static_cast<uint32_t>(m_frameRate);
    return rate != 0 ? static_cast<uint32_t>(uint64_t(m_videoFrames) * 1000 / rate) : 0;
}

bool CFlvPacket::putHead(bool withSequenceHeader)
{
    uint8_t header[headerSize] = {'F', 'L', 'V', 1};
    // Bit 0 announces video, bit 2 audio. Type 8 announces both at once, as its head is not
    // written again; type 4 starts with 1, because sound is taken only after the head, and gets 5
    // at the flush if sound came.
    header[4] = m_type == SG_PACKAGE_FLV2 ? 5 : static_cast<uint8_t>(4 * m_audioPresent + m_videoStarted);
    WriteBE32(header + 5, 9);
    WriteBE32(header + 9, 0);
    if (m_buffer.Append(header, headerSize) != CSGBuffer::ok) {
        return false;
    }

    uint8_t meta[metadataSize - tagHeaderSize - 4];
    uint32_t at = 0;
    meta[at++] = 2;
    at += WriteBE16(meta + at, 10);
    std::memcpy(meta + at, "onMetaData", 10);
    at += 10;
    meta[at++] = 8;
    at += WriteBE32(meta + at, 13);
    const struct {
        const char* key;
        double value;
    } numbers[] = {{"duration", m_duration},
                   {"width", m_width},
                   {"height", m_height},
                   {"videodatarate", 0},
                   {"framerate", m_frameRate},
                   {"videocodecid", 7},
                   {"audiodatarate", 0},
                   {"audiosamplerate", m_audioSampleRate},
                   {"audiosamplesize", m_audioSampleSize},
                   {"stereo", 0},
                   {"audiocodecid", m_audioPresent ? 3.0 : 0.0},
                   {"filesize", m_fileSize}};
    for (const auto& entry : numbers) {
        uint32_t length = static_cast<uint32_t>(std::strlen(entry.key));
        at += WriteBE16(meta + at, length);
        std::memcpy(meta + at, entry.key, length);
        at += length;
        if (std::strcmp(entry.key, "stereo") == 0) {
            meta[at++] = 1;
            meta[at++] = m_stereo ? 1 : 0;
        } else {
            meta[at++] = 0;
            putDouble(meta + at, entry.value);
            at += 8;
        }
    }
    meta[at++] = 0;
    meta[at++] = 0;
    meta[at++] = 9;
    if (!putTagHeader(18, at, 0) || m_buffer.Append(meta, at) != CSGBuffer::ok || !putPreviousSize(at)) {
        return false;
    }
    if (!withSequenceHeader) {
        return true;
    }
    // A video tag with the decoder configuration: key frame and AVC in 0x17, packet type 0, zero
    // composition time, version 1. The array just holds two full sets: 11 + 2 + 256 + 1 + 2 + 256
    // = 528.
    uint8_t config[16 + 512] = {0x17, 0, 0, 0, 0, 1};
    if (m_spsLength >= 4) {
        config[6] = m_sps[1];
        config[7] = m_sps[2];
        config[8] = m_sps[3];
    }
    // Six reserved one bits and 3, meaning four-byte unit lengths; this must agree with what
    // ConvertToLengthPrefixed writes.
    config[9] = 0xFF;
    config[10] = static_cast<uint8_t>(0xE0 | (m_spsLength != 0 ? 1 : 0));
    uint32_t n = 11;
    n += WriteBE16(config + n, m_spsLength);
    std::memcpy(config + n, m_sps, m_spsLength);
    n += m_spsLength;
    config[n++] = m_ppsLength != 0 ? 1 : 0;
    n += WriteBE16(config + n, m_ppsLength);
    std::memcpy(config + n, m_pps, m_ppsLength);
    n += m_ppsLength;
    if (m_spsLength == 0) {
        config[5] = 0;
    }
    return putTagHeader(9, n, 0) && m_buffer.Append(config, n) == CSGBuffer::ok && putPreviousSize(n);
}

int32_t CFlvPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0) {
        return SG_ERR_ARGUMENT;
    }
    if (frame->frameType == 1) {
        return inputVideo(*frame);
    }
    if (frame->frameType == 2) {
        return inputAudio(*frame);
    }
    return SG_ERR_ARGUMENT;
}

int32_t CFlvPacket::inputVideo(const SG_FRAME_INFO& frame)
{
    if (frame.encodeType != 2 && frame.encodeType != 4) {
        return SG_OK;
    }
    bool key = isKey(frame.subType);
    if (!m_videoStarted && !key) {
        return SG_OK;
    }
    // A start code of three bytes becomes a four-byte length: at most one
    // byte more per three of the body.
    uint64_t need = uint64_t(frame.bodyLength) + frame.bodyLength / 3 + 64 + (m_videoStarted ? 0 : 1024);
    m_buffer.Reset();
    // Checked before m_videoStarted is set, so a key frame too large to hold leaves the writer
    // waiting for another. The 64 cover the 20 bytes around the units, the 1024 a head of at most
    // 13 + 283 + 543 = 839.
    if (need > workBufferLimit || m_buffer.Reserve(static_cast<uint32_t>(need)) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    if (!m_videoStarted) {
        m_videoStarted = true;
        m_frameRate = frame.frameRate;
        m_width = frame.width;
        m_height = frame.height;
        uint32_t sps = ExtractSps(frame.body, frame.bodyLength, m_sps, sizeof(m_sps));
        m_spsLength = sps <= sizeof(m_sps) ? sps : 0;
        uint32_t pps = ExtractPps(frame.body, frame.bodyLength, m_pps, sizeof(m_pps));
        m_ppsLength = pps <= sizeof(m_pps) ? pps : 0;
        putHead(true);
    }
    uint32_t timestamp = videoTime();
    uint32_t headAt = m_buffer.Length();
    // The units are converted straight into place behind a gap for the tag header, which needs
    // their size first. Length() does not cover these bytes, so Output gets the total computed
    // below.
    uint8_t* at = m_buffer.Data() + headAt + tagHeaderSize;
    uint32_t room = m_buffer.Capacity() - headAt - tagHeaderSize - 4;
    at[0] = key ? 0x17 : 0x27;
    at[1] = 1;
    at[2] = at[3] = at[4] = 0;
    bool whole = true;
    uint32_t units = ConvertToLengthPrefixed(frame.body, frame.bodyLength, at + 5, room - 5, &whole);
    if (!whole || units == 0xFFFFFFFFu) {
        m_buffer.Reset();
        return SG_ERR_MEMORY;
    }
    uint32_t dataSize = 5 + units;
    // Tag header in front of the data already in place.
    uint8_t tag[tagHeaderSize] = {9};
    WriteBE24(tag + 1, dataSize);
    WriteBE24(tag + 4, timestamp & 0xFFFFFF);
    tag[7] = static_cast<uint8_t>(timestamp >> 24);
    std::memcpy(m_buffer.Data() + headAt, tag, tagHeaderSize);
    WriteBE32(at + dataSize, tagHeaderSize + dataSize);
    uint32_t total = headAt + tagHeaderSize + dataSize + 4;
    m_lastVideoTime = timestamp;
    m_lastVideoStamp = frame.timestamp;
    uint32_t written = Output(m_buffer.Data(), total, 0, 1);
    m_outputBytes += written;
    m_fileSize += written;
    ++m_videoFrames;
    m_duration = m_frameRate != 0 ? m_videoFrames / m_frameRate : 0;
    // Sound after this picture is counted from its time, so earlier bytes must not carry over.
    m_audioBytes = 0;
    return SG_OK;
}

int32_t CFlvPacket::inputAudio(const SG_FRAME_INFO& frame)
{
    if ((frame.encodeType != 7 && frame.encodeType != 16) || !m_videoStarted) {
        return SG_OK;
    }
    m_audioPresent = true;
    m_audioSampleRate = frame.sampleRate;
    m_audioSampleSize = frame.bitsPerSample;
    m_stereo = frame.channels == 2;
    // Codec 3, little-endian PCM, sits in the high four bits; 44100 Hz, 16 bits and two channels
    // make the whole byte 0x3F.
    uint8_t flags = 0x30;
    // The rate codes name 11025, 22050 and 44100 Hz; sound at those rates was declared 5512 Hz.
    if (frame.sampleRate == 11000 || frame.sampleRate == 11025) {
        flags |= 1 << 2;
    } else if (frame.sampleRate == 22000 || frame.sampleRate == 22050) {
        flags |= 2 << 2;
    } else if (frame.sampleRate == 44000 || frame.sampleRate == 44100) {
        flags |= 3 << 2;
    }
    if (frame.bitsPerSample == 16) {
        flags |= 2;
    }
    if (frame.channels == 2) {
        flags |= 1;
    }
    // m_audioBytes does not yet include this frame: after 3200 bytes at 16000 Hz, two bytes a
    // sample, it starts 100 ms past the last picture.
    uint32_t timestamp = m_lastVideoTime
        + (frame.sampleRate != 0 ? static_cast<uint32_t>(m_audioBytes * 1000 / (2 * uint64_t(frame.sampleRate))) : 0);
    // An unsigned difference read as signed stays right when the clock wraps: from 0xFFFFFFF0 to
    // 0x10 is 32.
    const int32_t since = static_cast<int32_t>(frame.timestamp - m_lastVideoStamp);
    // By the bytes since the last picture, sound sent once complete lands after the next picture: a frame late.
    // Unbounded, a sound clock apart from the pictures' put every sound tag at 0 or minutes away.
    if (frame.timestamp != 0 && m_lastVideoStamp != 0 && since >= -maxSoundOffset && since <= maxSoundOffset) {
        // Sound stamped 40 before a picture at 2000 ms gets 1960; before a picture at 0 it is held
        // at 0, where the sum would wrap to a huge time.
        timestamp = since < 0 && uint32_t(-since) > m_lastVideoTime ? 0 : m_lastVideoTime + since;
    }
    m_buffer.Reset();
    // The 16 is exact: 11 for the tag header, 1 for the flags byte, 4 for the trailing size.
    if (uint64_t(frame.bodyLength) + 16 > workBufferLimit
        || m_buffer.Reserve(frame.bodyLength + 16) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    putTagHeader(8, frame.bodyLength + 1, timestamp);
    m_buffer.Append(&flags, 1);
    m_buffer.Append(frame.body, frame.bodyLength);
    putPreviousSize(frame.bodyLength + 1);
    uint32_t written = Output(m_buffer.Data(), m_buffer.Length(), 0, 1);
    m_outputBytes += written;
    m_fileSize += written;
    m_audioBytes += frame.bodyLength;
    return SG_OK;
}

int32_t CFlvPacket::Flush(uint32_t, uint32_t)
{
    if (m_type != SG_PACKAGE_FLV || !m_videoStarted) {
        return SG_OK;
    }
    m_buffer.Reset();
    // AVC end of sequence, packet type 2. Its time is one frame past the last picture, and its
    // bytes must be in m_fileSize before the head is rewritten.
    static const uint8_t end[5] = {0x17, 0x02, 0, 0, 0};
    if (putTagHeader(9, 5, videoTime()) && m_buffer.Append(end, 5) == CSGBuffer::ok && putPreviousSize(5)) {
        uint32_t written = Output(m_buffer.Data(), m_buffer.Length(), 0, 1);
        m_outputBytes += written;
        m_fileSize += written;
    }
    // Header and metadata again with the final values, over the first ones.
    m_buffer.Reset();
    // Header and metadata take 296 bytes whatever the values, so this ends just where the sequence
    // header begins and leaves it intact.
    if (putHead(false)) {
        Output(m_buffer.Data(), m_buffer.Length(), 0, 0);
    }
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
