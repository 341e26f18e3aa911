/*
 * Builds each input frame complete in one reusable buffer, then hands it out through Output,
 * either straight from that buffer or from the copy made in the caller's packet. Both input
 * methods go through build, which stores the stream parameters, copies and optionally encrypts the
 * body, assigns sequence and time, collects the tags and finally puts header and extension
 * directly in front of the body. Parameters, sequence numbers and clock carry over from frame to
 * frame, so video needs a parameter-carrying frame first. Start sets the clock base that frame
 * times are added to, and SetEncrypt affects only the frames built after it.
 */
#include "streampackage/vav/VavPacket.h"

#include <cstring>
#include <new>

#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// Maps the input's encode type to the number written in tag 0x81. The two differ for some types,
// for example 35 becomes 13 and 129 becomes 14. An unlisted type gives 0 and the frame is still
// written.
uint8_t videoCodecByte(int32_t encodeType)
{
    switch (encodeType) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 5;
    case 4:
        return 8;
    case 9:
        return 9;
    case 11:
        return 11;
    case 12:
        return 12;
    case 35:
        return 13;
    case 129:
        return 14;
    default:
        return 0;
    }
}

// The index counts from 1 so that 0 can mean a rate outside the table: 8000 gives 2, 44100 gives
// 8. The order of the table is part of the output format; a new rate may only go at the end.
uint8_t rateIndex(uint32_t rate)
{
    static const uint32_t rates[] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
    for (uint8_t i = 0; i < sizeof(rates) / sizeof(rates[0]); ++i) {
        if (rates[i] == rate) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0;
}

uint8_t bitRateIndex(uint32_t rate)
{
    return rate == 16000 ? 1 : rate == 32000 ? 2 : 0;
}

// Frames of these subtypes refresh the stored video parameters. Subtype 19 is not among them,
// though addExtension writes the size tags for it too, from the values stored earlier.
bool isKeyForParameters(int32_t subType)
{
    return subType == 0 || subType == 8 || subType == 18 || subType == 20;
}

// Encode type 3 decides first, whatever the subtype; only other types are told apart by subtype.
uint8_t videoKind(const SG_FRAME_INFO& frame)
{
    if (frame.encodeType == 3) {
        return 0xFB;
    }
    switch (frame.subType) {
    case 0:
    case 18:
    case 20:
        return 0xFD;
    case 1:
    case 19:
        return 0xFC;
    case 2:
        return 0xFE;
    default:
        return 0x00;
    }
}

} // namespace

// The base class is constructed before the members, so its m_allocator is ready when m_buffer
// takes it.
CVavPacket::CVavPacket(int32_t type, const SG_CREATE_PARAM* param)
    : CPackage(type, param), m_buffer(0x40000000u, m_allocator)
{
}

CVavPacket::~CVavPacket() = default;

int32_t CVavPacket::Start(const SG_START_PARAM*, uint32_t)
{
    // Whole seconds. The sequence numbers are not touched here, so a second Start moves the clock
    // base but continues the numbering.
    m_startClock = static_cast<uint64_t>(CurrentSeconds());
    m_runningClock = m_startClock;
    return 0;
}

int32_t CVavPacket::SetEncrypt(int32_t kind, const uint8_t* key, uint32_t keyLength)
{
    // The old cipher goes first, so a call without a key turns encryption off. A kind other than 0
    // also leaves no cipher, and encryptRegion then returns false.
    m_cipher.reset();
    if (key != nullptr && keyLength != 0) {
        if (kind == 0) {
            m_cipher.reset(new (std::nothrow) CAes());
        }
        if (m_cipher) {
            m_cipher->SetKey(key, keyLength);
        }
        m_encryptKind = static_cast<uint32_t>(kind);
    }
    // Allocated once and kept over later calls. If it fails, encryptRegion allocates a buffer per
    // frame instead.
    if (!m_work) {
        m_work.reset(new (std::nothrow) uint8_t[workBufferSize]);
        m_workSize = m_work ? uint32_t(workBufferSize) : 0u;
    }
    return 0;
}

// A tag goes in whole or not at all, so a full area never ends in half a tag. A shorter tag may
// still fit after a longer one was dropped.
void CVavPacket::addTag(const uint8_t* tag, uint32_t length)
{
    if (m_extensionLength + length <= extensionRoom) {
        std::memcpy(m_extension + m_extensionLength, tag, length);
        m_extensionLength += length;
    }
}

bool CVavPacket::encryptRegion(const SG_FRAME_INFO& frame, uint8_t* body)
{
    if (!m_cipher || !m_cipher->HasKey()) {
        return false;
    }
    // Summed in 64 bits, so a large offset plus length cannot wrap round and pass the check
    // against the body length. A region under 16 bytes, one AES block, is left as it is.
    uint64_t end = uint64_t(frame.encryptOffset) + frame.encryptLength;
    if (frame.encryptLength < 16 || end > frame.bodyLength) {
        return false;
    }
    uint8_t* region = body + frame.encryptOffset;
    std::unique_ptr<uint8_t[]> large;
    uint8_t* out = m_work.get();
    uint32_t room = m_workSize;
    // The shared work buffer serves regions up to 10239 bytes; from 10240 on the region gets a
    // buffer of its own, freed on return.
    if (frame.encryptLength >= workBufferSize || out == nullptr) {
        large.reset(new (std::nothrow) uint8_t[frame.encryptLength]);
        out = large.get();
        room = frame.encryptLength;
    }
    uint32_t written = room;
    if (out == nullptr || !m_cipher->Encrypt(region, frame.encryptLength, out, &written)) {
        return false;
    }
    std::memcpy(region, out, written);
    return true;
}

// Appends the tags in a fixed order, starting at m_extensionLength, which build must have set to
// 0. The early tags have first claim on the 255 bytes.
void CVavPacket::addExtension(const SG_FRAME_INFO& frame, const uint8_t* body, bool encrypted)
{
    if (frame.frameType == 1
        && (frame.encodeType == 3 || frame.subType == 0 || frame.subType == 18 || frame.subType == 19
            || frame.subType == 20)) {
        uint8_t interlace = static_cast<uint8_t>(2 - m_video.deinterlace);
        // The short tag stores each side in units of 8 pixels in one byte: 1920 x 1080 becomes 240
        // and 135. A side of 2048 would need 256, and one not divisible by 8 would lose its
        // remainder, so these use the long tag with 16-bit sizes.
        if (m_video.width % 8 != 0 || m_video.height % 8 != 0 || m_video.width >= 2048 || m_video.height >= 2048) {
            uint8_t size[8] = {0x82, interlace, 0, 0};
            WriteLE16(size + 4, m_video.width);
            WriteLE16(size + 6, m_video.height);
            addTag(size, 8);
        } else {
            uint8_t size[4] = {0x80, interlace, static_cast<uint8_t>(m_video.width / 8),
                               static_cast<uint8_t>(m_video.height / 8)};
            addTag(size, 4);
        }
        uint8_t codec[4] = {0x81, 0, videoCodecByte(m_video.encodeType), static_cast<uint8_t>(m_video.frameRate)};
        addTag(codec, 4);
    }
    if (frame.frameType == 2) {
        if (m_audio.audioBitRate != 0) {
            uint8_t tag[8] = {0x8C,
                              8,
                              static_cast<uint8_t>(m_audio.channels),
                              static_cast<uint8_t>(m_audio.encodeType),
                              rateIndex(m_audio.sampleRate),
                              bitRateIndex(m_audio.audioBitRate),
                              0,
                              0};
            addTag(tag, 8);
        } else {
            uint8_t tag[4] = {0x83, static_cast<uint8_t>(m_audio.channels), static_cast<uint8_t>(m_audio.encodeType),
                              rateIndex(m_audio.sampleRate)};
            addTag(tag, 4);
        }
    }
    // The checksum covers the body as it goes out, after encryption, so a reader must check it
    // before decrypting.
    uint8_t check[8] = {0x88};
    WriteLE32(check + 1, CalcCRC32(body, static_cast<int>(frame.bodyLength)));
    check[7] = 2;
    addTag(check, 8);
    if (encrypted) {
        uint8_t region[8] = {0x95, static_cast<uint8_t>(m_encryptKind)};
        WriteLE16(region + 2, frame.encryptOffset);
        WriteLE32(region + 4, frame.encryptLength);
        addTag(region, 8);
    }
    if (frame.gridPresent != 0) {
        // The counts are masked to the single bytes stored in the tag, so the record data always
        // matches what a reader works out from them. With 16 bytes already used, 14 records (232
        // bytes) still fit, while 15 (248 bytes) drop the whole tag.
        uint64_t records = uint64_t(frame.gridColumns & 0xFF) * (frame.gridRows & 0xFF);
        uint64_t length = 8 + 16 * records;
        if (m_extensionLength + length <= extensionRoom && (records == 0 || frame.gridData != nullptr)) {
            uint8_t* at = m_extension + m_extensionLength;
            at[0] = 0x99;
            at[1] = static_cast<uint8_t>(frame.gridColumns);
            at[2] = static_cast<uint8_t>(frame.gridRows);
            WriteLE16(at + 3, m_video.width);
            WriteLE16(at + 5, m_video.height);
            at[7] = 0;
            if (records != 0) {
                std::memcpy(at + 8, frame.gridData, static_cast<size_t>(16 * records));
            }
            m_extensionLength += static_cast<uint32_t>(length);
        }
    }
    if (frame.tag8BValue != 0 && frame.subType == 0) {
        uint8_t tag[4] = {0x8B, frame.tag8BValue, 0, 0};
        addTag(tag, 4);
    }
    // Reads the four bytes at offset 252 of the frame structure, so this depends on its layout: a
    // field added or resized before that point changes what is tested.
    uint32_t word252 = 0;
    std::memcpy(&word252, reinterpret_cast<const uint8_t*>(&frame) + 252, 4);
    if (word252 != 0) {
        uint8_t tag[8] = {0x92, 0};
        WriteLE16(tag + 2, frame.tag92First);
        WriteLE16(tag + 4, frame.tag92Second);
        addTag(tag, 8);
    }
}

int32_t CVavPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    const uint8_t* start = nullptr;
    uint32_t total = 0;
    const int32_t result = build(frame, &start, &total);
    if (result == SG_OK) {
        m_outputBytes += Output(start, total, 0, 1);
    }
    return result;
}

int32_t CVavPacket::InputFrameToPacket(const SG_FRAME_INFO* frame, void* packet)
{
    // Built as for InputFrame, then copied whole: where the body goes follows
    // from the extension's length, known only once the region is encrypted.
    const uint8_t* start = nullptr;
    uint32_t total = 0;
    // A frame the packet cannot hold goes nowhere: its sequence number and time are not used.
    const uint32_t videoSequence = m_videoSequence;
    const uint32_t audioSequence = m_audioSequence;
    const uint64_t runningClock = m_runningClock;
    const uint16_t lastMilliseconds = m_lastMilliseconds;
    int32_t result = build(frame, &start, &total);
    const uint8_t* copy = nullptr;
    // Only a failed copy needs the rollback, since build refuses a frame before it advances any of
    // these four values.
    if (result == SG_OK && (result = CopyToPacket(packet, start, total, &copy)) != SG_OK) {
        m_videoSequence = videoSequence;
        m_audioSequence = audioSequence;
        m_runningClock = runningClock;
        m_lastMilliseconds = lastMilliseconds;
    }
    if (result == SG_OK) {
        m_outputBytes += Output(copy, total, 0, 1);
    }
    return result;
}

// The returned pointer lies inside m_buffer and holds only until the next build, which resets the
// buffer.
int32_t CVavPacket::build(const SG_FRAME_INFO* frame, const uint8_t** start, uint32_t* total)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0) {
        return SG_ERR_ARGUMENT;
    }
    const SG_FRAME_INFO& f = *frame;
    if (f.frameType < 1 || f.frameType > 3) {
        return SG_ERR_ARGUMENT;
    }
    if (f.frameType == 1) {
        if (isKeyForParameters(f.subType)) {
            m_video.encodeType = f.encodeType;
            m_video.deinterlace = f.deinterlace;
            m_video.width = f.width;
            m_video.height = f.height;
            m_video.frameRate = f.frameRate;
            m_videoKnown = true;
        }
        // Without stored parameters there is no size, codec or frame rate to write, so video is
        // refused until a parameter-carrying frame arrives. Audio brings its parameters with every
        // frame.
        if (!m_videoKnown) {
            return SG_ERR_ARGUMENT;
        }
    } else if (f.frameType == 2) {
        m_audio.encodeType = f.encodeType;
        m_audio.channels = f.channels;
        m_audio.sampleRate = f.sampleRate;
        m_audio.bitsPerSample = f.bitsPerSample;
        m_audio.audioBitRate = f.audioBitRate;
    }
    // The whole frame is built in the buffer before anything goes out: a
    // frame that does not fit is refused, never handed out cut short.
    const uint32_t most = headerSize + extensionRoom + trailerSize;
    m_buffer.Reset();
    // The first test keeps the sum below from wrapping: header, largest extension and trailer add
    // 287 bytes to the body.
    if (f.bodyLength > 0xFFFFFFFFu - most || m_buffer.Reserve(f.bodyLength + most) != CSGBuffer::ok) {
        return SG_ERR_MEMORY;
    }
    uint8_t* out = m_buffer.Data();
    uint8_t* body = out + headerSize + extensionRoom;
    std::memcpy(body, f.body, f.bodyLength);
    // Encrypted in the copy: the caller's body is const to the writer, and a frame it keeps came back encrypted.
    bool encrypted = f.frameType != 3 && m_cipher && encryptRegion(f, body);

    uint8_t header[headerSize] = {'V', 'X', 'A', 'V'};
    uint32_t sequence = 0;
    uint16_t milliseconds = 0;
    if (f.frameType == 1) {
        header[4] = videoKind(f);
        header[5] = f.subType == 18 || f.subType == 19 ? 1 : f.subType == 20 ? 2 : 0;
        sequence = m_videoSequence++;
        uint32_t rate = m_video.frameRate;
        // A timestamp in milliseconds wins, and only its low 16 bits go into the header: 70000
        // moves the clock 70 seconds and stores 4464. Without one, time follows from the sequence
        // number: at 25 frames a second, frame 1 gets 40 and frame 24 gets 960. A zero rate must
        // take the first branch, as the other divides by it.
        if (f.timestamp != 0 || rate == 0) {
            m_runningClock = m_startClock + f.timestamp / 1000;
            milliseconds = static_cast<uint16_t>(f.timestamp);
        } else {
            m_runningClock = m_startClock + (uint64_t(sequence) + 1) / rate;
            milliseconds = static_cast<uint16_t>(sequence * 1000u / rate);
            m_lastMilliseconds = milliseconds;
        }
    } else {
        header[4] = f.frameType == 2 ? 0xF0 : 0xF1;
        header[5] = f.frameType == 2 ? 0 : static_cast<uint8_t>(f.subType);
        // Frame types 2 and 3 share this counter. Without a timestamp they take the milliseconds
        // last computed from the video frame rate.
        sequence = m_audioSequence++;
        milliseconds = f.timestamp != 0 ? static_cast<uint16_t>(f.timestamp) : m_lastMilliseconds;
    }
    // Must come after encryptRegion, whose result decides on tag 0x95 and whose output the
    // checksum covers.
    m_extensionLength = 0;
    addExtension(f, body, encrypted);

    const uint32_t length = m_extensionLength + f.bodyLength + headerSize + trailerSize;
    header[6] = 1;
    WriteLE32(header + 8, sequence);
    WriteLE32(header + 12, length);
    // The frame's own absolute time wins. Otherwise the running clock is used, which only video
    // frames advance, so audio takes the second of the latest video frame.
    WriteLE32(header + 16, PackedLocalTime(f.absoluteTime != 0 ? int64_t(f.absoluteTime) : int64_t(m_runningClock)));
    WriteLE16(header + 20, milliseconds);
    // One byte holds the extension length, which is why the area is limited to 255 bytes.
    header[22] = static_cast<uint8_t>(m_extensionLength);
    uint32_t sum = 0;
    // Sums the first 23 header bytes and keeps the low 8 bits, so every other header field must be
    // set before this.
    for (int i = 0; i < 23; ++i) {
        sum += header[i];
    }
    header[23] = static_cast<uint8_t>(sum);

    // The body was copied past the largest extension area; close the gap.
    uint8_t* frameStart = body - m_extensionLength - headerSize;
    // The body stays in place and the front parts move up to it: with 16 extension bytes the frame
    // starts at buffer offset 279 - 16 - 24 = 239.
    std::memcpy(frameStart, header, headerSize);
    std::memcpy(frameStart + headerSize, m_extension, m_extensionLength);
    uint8_t* trailer = body + f.bodyLength;
    std::memcpy(trailer, "vxav", 4);
    WriteLE32(trailer + 4, length);
    *start = frameStart;
    *total = length;
    return SG_OK;
}

} // namespace StreamPackage
} // namespace Orvik
