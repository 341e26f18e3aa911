/*
 * Packs video and audio frames into ASF: a 768-byte header object, a 50-byte data object header
 * and data packets of a fixed 2076 bytes. InputFrame passes a frame to inputVideo or inputAudio;
 * both cut it up with buildPackets in the one work buffer, hand the result to Output and then
 * advance the running totals. Nothing is written until a video key frame opens the header. Flush
 * acts on the seekable type alone: it appends the index and puts out the header again at position
 * 0 with the final totals. It has to run before Finish, which clears the index entries.
 */
#include "streampackage/asf/AsfPacket.h"

#include <cstring>
#include <ctime>
#include <new>

#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// d1 to d3 are stored as numbers and go out through the little-endian writers, while d4 is copied
// byte for byte, so the in-memory layout of the struct never reaches the output.
struct Guid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
};

const Guid headerObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid filePropertiesObject = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid headerExtensionObject = {0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid reserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid languageListObject = {0x7C4346A9, 0xEFE0, 0x4BFC, {0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}};
const Guid extendedStreamPropertiesObject = {0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
const Guid paddingObject = {0x1806D474, 0xCADF, 0x4509, {0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8}};
const Guid streamPropertiesObject = {0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const Guid videoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid audioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid noErrorCorrection = {0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const Guid audioSpread = {0xBFC3CD50, 0x618F, 0x11CF, {0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20}};
const Guid dataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const Guid simpleIndexObject = {0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};

// Written into the file properties, the data object header and the index; the three copies must be
// identical, since they tie these objects to one file.
const uint8_t fileId[16] = {0x92, 0x8C, 0x60, 0xDF, 0xEA, 0x71, 0xFE, 0x43,
                            0x81, 0x04, 0x22, 0x51, 0xD3, 0x94, 0xF3, 0x9D};

// Sizes in bytes of whole objects, GUID and length field included. headerExtensionFull is what
// remains of the header without any stream: 768 - 30 (header object) - 104 (file properties) =
// 634.
enum : uint32_t {
    languageListSize = 39,
    extendedStreamSize = 88,
    audioStreamSize = 116,
    headerExtensionFull = 634,
    maxBitrate = 1511712,
};

// Write cursor over memory it neither owns nor bounds-checks; the caller must have sized the
// target for everything that is written.
class CWriter {
public:
    explicit CWriter(uint8_t* at) : m_at(at) {}
    void u8(uint32_t v) { m_at += WriteLE8(m_at, v); }
    void u16(uint32_t v) { m_at += WriteLE16(m_at, v); }
    void u32(uint32_t v) { m_at += WriteLE32(m_at, v); }
    void u64(uint64_t v) { m_at += WriteLE64(m_at, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)); }
    void guid(const Guid& g)
    {
        u32(g.d1);
        u16(g.d2);
        u16(g.d3);
        bytes(g.d4, 8);
    }
    void bytes(const void* data, uint32_t n)
    {
        std::memcpy(m_at, data, n);
        m_at += n;
    }
    void zeros(uint32_t n)
    {
        std::memset(m_at, 0, n);
        m_at += n;
    }
    uint8_t* at() const { return m_at; }

private:
    uint8_t* m_at;
};

// The answer decides whether a frame may open the header, is searched for MPEG-4 configuration,
// carries the key flag in its packets and becomes the target of index entries.
bool isKey(int32_t subType)
{
    return subType == 0 || subType == 8 || subType == 18 || subType == 20;
}

} // namespace

// The allocation may fail without stopping construction; inputVideo, inputAudio and Flush
// therefore test m_buffer before they use it.
CAsfPacket::CAsfPacket(int32_t type, const SG_CREATE_PARAM* param) : CPackage(type, param)
{
    m_buffer = static_cast<uint8_t*>(m_allocator.Allocate(workBufferSize));
    // 100 ns units since 1601-01-01.
    m_creation = (uint64_t(time(nullptr)) + 11644473600ull) * 10000000ull;
}

CAsfPacket::~CAsfPacket()
{
    if (m_buffer != nullptr) {
        // Release takes the size as well, so it must stay the constant that was passed to
        // Allocate.
        m_allocator.Release(m_buffer, workBufferSize);
    }
}

int32_t CAsfPacket::Finish()
{
    m_index.clear();
    return SG_OK;
}

// Writes exactly headerSize + dataHeaderSize = 818 bytes whichever streams are declared. Flush
// depends on this: the second header has to cover the first one without touching the packets
// behind it.
void CAsfPacket::buildHeader(uint8_t* to) const
{
    bool broadcast = m_type == SG_PACKAGE_ASF2;
    bool video = m_videoEncode != 0;
    // The broadcast header announces audio from the start.
    bool audio = m_audioDeclared || broadcast;
    uint32_t videoSize = video ? uint32_t(129) + m_codecLength : 0;
    uint32_t audioSize = audio ? uint32_t(audioStreamSize) : 0;
    // The header extension gives up the room the stream objects take. With video, 40 codec bytes
    // and audio it is 634 - 169 - 116 = 349 bytes, and the total stays 768.
    uint32_t extensionSize = headerExtensionFull - videoSize - audioSize;

    CWriter w(to);
    w.guid(headerObject);
    w.u64(headerSize);
    // File properties and header extension are always present, hence the 2; each declared stream
    // adds one object.
    w.u32(2 + (video ? 1 : 0) + (audio ? 1 : 0));
    w.u8(1);
    w.u8(2);

    w.guid(filePropertiesObject);
    w.u64(104);
    w.bytes(fileId, 16);
    // The broadcast header goes out once, before any totals exist, so these five fields hold 1. In
    // the seekable file they are still zero the first time, except for the creation time, and get
    // their real values in Flush.
    if (broadcast) {
        w.u64(1);
        w.u64(1);
        w.u64(1);
        w.u64(1);
        w.u64(1);
    } else {
        w.u64(m_outputBytes);
        w.u64(m_creation);
        w.u64(m_packets);
        w.u64(m_duration);
        w.u64(m_duration);
    }
    w.u64(0);
    w.u32(broadcast ? 3 : 2);
    w.u32(packetSize);
    w.u32(packetSize);
    w.u32(maxBitrate);

    w.guid(headerExtensionObject);
    w.u64(extensionSize);
    w.guid(reserved1);
    w.u16(6);
    // 46 bytes are the extension object's own fields up to and including this length; the rest is
    // the data that follows.
    w.u32(extensionSize - 46);
    w.guid(languageListObject);
    w.u64(languageListSize);
    w.u16(1);
    w.u8(12);
    static const char language[] = "zh-cn";
    // The loop includes the terminating zero: 6 characters of 2 bytes make the 12 announced above.
    for (char c : language) {
        w.u16(static_cast<uint8_t>(c));
    }
    uint32_t padding = extensionSize - 46 - languageListSize;
    if (video) {
        w.guid(extendedStreamPropertiesObject);
        w.u64(extendedStreamSize);
        w.u64(0);
        w.u64(0);
        w.zeros(7 * 4);
        w.u32(2);
        w.u16(1);
        w.u16(0);
        // Average time per frame in 100 ns units: 25 frames per second give 400000.
        w.u64(10000000ull / m_frameRate);
        w.u16(0);
        w.u16(0);
        padding -= extendedStreamSize;
    }
    // Padding absorbs whatever the streams leave over. Even with 64 codec bytes and audio, 634 -
    // 193 - 116 - 46 - 39 - 88 = 152 bytes remain, above the 24 that the padding object's own GUID
    // and length need. A larger maxCodecData or a new object eats into this reserve.
    w.guid(paddingObject);
    w.u64(padding);
    w.zeros(padding - 24);

    if (video) {
        w.guid(streamPropertiesObject);
        w.u64(videoSize);
        w.guid(videoMedia);
        w.guid(noErrorCorrection);
        w.u64(0);
        // Length of the type-specific part: 11 bytes of size fields, a 40-byte bitmap header and
        // the codec bytes. It has to agree with the 129 in videoSize, which counts 78 bytes before
        // this part.
        w.u32(m_codecLength + 51);
        w.u32(0);
        w.u16(1);
        w.u32(0);
        w.u32(m_width);
        w.u32(m_height);
        w.u8(2);
        w.u16(m_codecLength + 40);
        w.u32(m_codecLength + 40);
        w.u32(m_width);
        w.u32(m_height);
        w.u16(1);
        w.u16(24);
        w.bytes(m_videoEncode == 1 ? "M4S2" : m_videoEncode == 3 ? "MJPG" : "H264", 4);
        w.zeros(20);
        w.bytes(m_codecData, m_codecLength);
    }
    if (audio) {
        // Block align and bytes per second count every channel: at the fixed 2 a stereo file plays at half speed.
        uint32_t blockAlign = m_channels * m_bits / 8;
        w.guid(streamPropertiesObject);
        w.u64(audioStreamSize);
        w.guid(audioMedia);
        w.guid(audioSpread);
        w.u64(0);
        // 30 bytes of format data (18 of wave format and 12 extra) and then 8 bytes of error
        // correction data; with the 78 bytes before them they make audioStreamSize.
        w.u32(30);
        w.u32(8);
        w.u16(2);
        w.u32(0);
        w.u16(m_formatTag);
        w.u16(m_channels);
        w.u32(m_sampleRate);
        w.u32(m_sampleRate * m_bits / 8 * m_channels);
        w.u16(blockAlign != 0 ? blockAlign : 1);
        w.u16(m_bits);
        w.u16(12);
        w.zeros(12);
        w.u8(1);
        w.u16(2048);
        w.u16(2048);
        w.u16(1);
        w.u8(0);
    }

    w.guid(dataObject);
    // m_dataSize starts at 50, so it already includes this object header besides the packets.
    w.u64(m_dataSize);
    w.bytes(fileId, 16);
    w.u64(m_packets);
    w.u16(0x0101);
}

// Splits one frame into packets of equal size, each with a single payload. 5000 bytes become 3
// packets with payloads of 2048, 2048 and 904 bytes at offsets 0, 2048 and 4096; the last one is
// filled with 1144 zero bytes. The 13 packet and 15 payload header bytes plus 2048 give
// packetSize.
uint32_t CAsfPacket::buildPackets(uint8_t* to, const uint8_t* data, uint32_t length, uint8_t stream, uint8_t object,
                                  uint32_t time) const
{
    uint32_t count = 0;
    for (uint32_t offset = 0; offset < length; offset += payloadSize, ++count) {
        uint32_t payload = length - offset < payloadSize ? length - offset : payloadSize;
        CWriter w(to + count * packetSize);
        // The flag bytes here tell a reader how wide the fields below are, so a changed field
        // width needs a matching flag.
        w.u8(0x82);
        w.u16(0);
        w.u8(0x90);
        w.u8(0x5D);
        w.u16(payloadSize - payload);
        w.u32(time);
        w.u16(0);
        w.u8(stream);
        w.u8(object);
        w.u32(offset);
        // Eight replicated bytes follow: the size of the whole frame and its time, repeated in
        // every packet so that a reader can reassemble the frame.
        w.u8(8);
        w.u32(length);
        w.u32(time);
        w.bytes(data + offset, payload);
        w.zeros(payloadSize - payload);
    }
    return count;
}

int32_t CAsfPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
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

// All checks come before the members that describe the stream change, so a refused frame leaves
// header fields, totals and clock as they were.
int32_t CAsfPacket::inputVideo(const SG_FRAME_INFO& frame)
{
    if (m_buffer == nullptr) {
        return SG_ERR_MEMORY;
    }
    bool key = isKey(frame.subType);
    // Asked before the early return, so the rate guess also sees the frames dropped ahead of the
    // first key frame.
    uint32_t rate = m_rate.Rate(frame);
    if (!m_headerWritten && !key) {
        return SG_OK;
    }
    const uint8_t* data = frame.body;
    uint32_t length = frame.bodyLength;
    uint32_t configBegin = 0, configEnd = 0;
    // From the video object start code; the group of VOPs stays in the frame.
    static const uint8_t videoObject = 0x00;
    bool config = key && frame.encodeType == 1 && FindMpeg4Config(data, length, &videoObject, 1, &configBegin, &configEnd);
    if (config) {
        // The header keeps at most 64 bytes of configuration.
        if (configEnd - configBegin > maxCodecData) {
            return SG_ERR_ARGUMENT;
        }
        // The configuration travels in the header instead of the packets; anything in front of it
        // is skipped too.
        data += configEnd;
        length -= configEnd;
        if (length == 0) {
            return SG_OK;
        }
    }
    // Counted in 64 bits, because a huge length would overflow in 32. The buffer holds 1010
    // packets, or 1009 when the 818 header bytes go in front.
    uint64_t packets = (uint64_t(length) + payloadSize - 1) / payloadSize;
    uint64_t need = packets * packetSize + (m_headerWritten ? 0 : headerSize + dataHeaderSize);
    if (need > workBufferSize) {
        return SG_ERR_ARGUMENT;
    }
    if (key) {
        // Only while the header is still open: the rewrite of the seekable
        // file declares the first key frame's stream.
        if (!m_headerWritten) {
            m_videoEncode = frame.encodeType != 0 ? frame.encodeType : 2;
            m_width = frame.width;
            m_height = frame.height;
        }
        // Rate and configuration follow later key frames as well, so the header from Flush carries
        // the latest ones.
        m_frameRate = rate;
        if (config) {
            m_codecLength = configEnd - configBegin;
            std::memcpy(m_codecData, frame.body + configBegin, m_codecLength);
        }
    }
    uint32_t at = 0;
    if (!m_headerWritten) {
        buildHeader(m_buffer);
        at = headerSize + dataHeaderSize;
    }
    uint32_t time = static_cast<uint32_t>(m_videoTime);
    uint32_t count = buildPackets(m_buffer + at, data, length, key ? 0x81 : 0x01, m_videoObject, time);
    // m_packets has not been advanced yet and is therefore the number of this key frame's first
    // packet.
    if (key) {
        m_keyPacket = m_packets;
        m_keyCount = static_cast<uint16_t>(count);
    }
    // One entry per second of video, each pointing to the latest key frame. At 25 frames per
    // second the frame at 40 ms adds entry 0 and the one at 1040 ms adds entry 1; a gap of several
    // seconds adds several equal entries.
    while (m_videoTime > uint64_t(m_index.size()) * 1000) {
        m_index.push_back(IndexEntry {m_keyPacket, m_keyCount});
    }
    uint32_t total = at + count * packetSize;
    Output(m_buffer, total, m_outputBytes, 0);
    m_outputBytes += total;
    m_headerWritten = true;
    m_packets += count;
    m_dataSize += uint64_t(count) * packetSize;
    ++m_videoObject;
    // From the frame count, so that rates that do not divide 1000 keep time.
    ++m_videoFrames;
    m_videoTime = m_videoFrames * 1000 / rate;
    // Milliseconds to 100 ns units. Only video moves the duration.
    m_duration = m_videoTime * 10000;
    return SG_OK;
}

// Audio ahead of the header, or with an encoding that has no format tag, is dropped and still
// reported as SG_OK.
int32_t CAsfPacket::inputAudio(const SG_FRAME_INFO& frame)
{
    uint16_t tag = WaveFormatTag(static_cast<uint32_t>(frame.encodeType));
    if (!m_headerWritten || tag == 0 || m_buffer == nullptr) {
        return SG_OK;
    }
    uint64_t packets = (uint64_t(frame.bodyLength) + payloadSize - 1) / payloadSize;
    if (packets * packetSize > workBufferSize) {
        return SG_ERR_ARGUMENT;
    }
    // The first accepted audio frame fixes the format for the whole output; zero fields fall back
    // to 16000 Hz, 16 bits and one channel. In the seekable file this reaches the header through
    // Flush.
    if (!m_audioDeclared) {
        m_audioDeclared = true;
        m_formatTag = tag;
        m_sampleRate = frame.sampleRate != 0 ? frame.sampleRate : 16000;
        m_bits = frame.bitsPerSample != 0 ? frame.bitsPerSample : 16;
        m_channels = frame.channels != 0 ? frame.channels : 1;
    }
    uint32_t time = static_cast<uint32_t>(m_audioTime);
    uint32_t count = buildPackets(m_buffer, frame.body, frame.bodyLength, 0x82, m_audioObject, time);
    uint32_t total = count * packetSize;
    Output(m_buffer, total, m_outputBytes, 0);
    m_outputBytes += total;
    m_packets += count;
    m_dataSize += total;
    ++m_audioObject;
    uint64_t bytesPerSecond = uint64_t(m_sampleRate) * m_bits / 8;
    // The audio clock runs on the bytes delivered: 640 bytes of mono 16-bit PCM at 16000 Hz add
    // 640 * 1000 / 32000 = 20 ms.
    if (m_formatTag == 1 && bytesPerSecond != 0) {
        m_audioTime += uint64_t(frame.bodyLength) * 1000 / bytesPerSecond;
    } else if ((m_formatTag == 6 || m_formatTag == 7) && bytesPerSecond != 0) {
        // G.711 holds one byte per 16-bit sample, hence the doubled factor: 160 bytes at 8000 Hz
        // add 160 * 2000 / 16000 = 20 ms.
        m_audioTime += uint64_t(frame.bodyLength) * 2000 / bytesPerSecond;
    } else {
        // The length of other encodings says nothing about their duration, so they take over the
        // video clock.
        m_audioTime = m_videoTime;
    }
    return SG_OK;
}

int32_t CAsfPacket::Flush(uint32_t, uint32_t)
{
    if (m_type != SG_PACKAGE_ASF || !m_headerWritten || m_buffer == nullptr) {
        return SG_OK;
    }
    uint32_t entries = static_cast<uint32_t>(m_index.size());
    // 56 bytes of fixed fields and 6 per entry; an empty index is still a valid object.
    uint64_t indexSize = 56 + 6ull * entries;
    std::vector<uint8_t> index(indexSize);
    CWriter w(index.data());
    w.guid(simpleIndexObject);
    w.u64(indexSize);
    w.bytes(fileId, 16);
    w.u64(10000000);
    w.u32(41960);
    w.u32(entries);
    for (const IndexEntry& entry : m_index) {
        w.u32(entry.packet);
        w.u16(entry.count);
    }
    Output(index.data(), static_cast<uint32_t>(indexSize), m_outputBytes, 0);
    m_outputBytes += indexSize;
    // Comes after m_outputBytes has grown by the index, so that the file size in the header
    // includes it.
    buildHeader(m_buffer);
    Output(m_buffer, headerSize + dataHeaderSize, 0, 0);
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
