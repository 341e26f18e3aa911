/*
 * Lays out VXAV frames around a media payload and reads such frames back. The setters write
 * straight into byte images of the header and the records, which the getters and later frames
 * share. Each frame takes two calls in order: expand_len fixes the lengths and the payload offset,
 * then, with the payload in place, build copies the records, computes the checks and adds the
 * trailer. A change of frame type, resolution or data-check setting between the two would make the
 * records disagree with the stored lengths. The free functions work on bytes alone, but
 * vxavHeaderTime keeps one converted minute for all threads behind a lock.
 */
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/Component/ComPtr.h"
#include "streamsvr/media/streamparser/VxframeModify.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Writing byte by byte gives little-endian order on every host and needs no alignment, which odd
// positions such as m_dataCheck + 1 depend on.
void putLe16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t* at, uint32_t value)
{
    putLe16(at, static_cast<uint16_t>(value));
    putLe16(at + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t getLe16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

uint32_t getLe32(const uint8_t* at)
{
    // The upper half is widened to unsigned before the shift: as a promoted int, a half of 0x8000
    // or more would be shifted into the sign bit.
    return getLe16(at) | static_cast<uint32_t>(getLe16(at + 2)) << 16;
}

// Reads four bytes without knowing the length, so the caller must make sure they exist.
bool isVxav(const uint8_t* frame)
{
    return memcmp(frame, "VXAV", 4) == 0;
}

// Header offsets.
enum {
    kindAt = 4,
    subKindAt = 5,
    channelAt = 6,
    sequenceAt = 8,
    totalLengthAt = 12,
    dateTimeAt = 16,
    timestampAt = 20,
    // A single byte, so all records together can take at most 255 bytes.
    extensionLengthAt = 22,
    // The last header byte; its offset is therefore also the number of bytes the header checksum
    // covers.
    checksumAt = 23,
};

struct FrameTypeKind {
    uint8_t letter;
    uint8_t kind;
    uint8_t subKind;
};

// Several letters share a kind and differ only in the sub kind: type 1 and 'I' both become
// vxavKindI, and getFrameType reads both back as 'I'.
const FrameTypeKind frameTypeKinds[] = {
    { 1, vxavKindI, 1 },
    { 2, vxavKindP, 1 },
    { 'A', vxavKindAudio, 0 },
    { 'B', vxavKindB, 0 },
    { 'I', vxavKindI, 0 },
    { 'J', vxavKindPicture, 0 },
    { 'P', vxavKindP, 0 },
    { 'W', vxavKindAssist, 0 },
};

// The rate of a code stands at index code - 1, so the order must follow VxavSampleRate. That is
// why 64000, code 13, comes last and the table cannot be searched as a sorted one.
const int sampleRates[] = { 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000, 192000, 64000 };
const int sampleRateCount = sizeof(sampleRates) / sizeof(sampleRates[0]);

} // namespace

CVxavFrameBuilder::CVxavFrameBuilder()
{
    memset(m_header, 0, sizeof(m_header));
    memcpy(m_header, "VXAV", 4);
    struct Record {
        uint8_t* bytes;
        size_t size;
        uint8_t tag;
    };
    const Record records[] = {
        { m_videoCodec, sizeof(m_videoCodec), vxavTagVideoCodec },
        { m_videoFormat, sizeof(m_videoFormat), vxavTagVideoFormat },
        { m_audioFormat, sizeof(m_audioFormat), vxavTagAudioFormat },
        { m_dataCheck, sizeof(m_dataCheck), vxavTagDataCheck },
        { m_audioChannel, sizeof(m_audioChannel), vxavTagAudioChannel },
        { m_osdHead, sizeof(m_osdHead), vxavTagOsd },
    };
    // The tag in byte 0 is written only here; the setters touch the bytes behind it, so each
    // record can be copied out as it stands.
    for (const Record& record : records) {
        memset(record.bytes, 0, record.size);
        record.bytes[0] = record.tag;
    }
    memset(m_trailer, 0, sizeof(m_trailer));
    memcpy(m_trailer, "vxav", 4);
    m_payloadLength = 0;
    m_skipDataCheck = 0;

    Component::TComPtr<IVxframeModify> modify =
        Component::getComponentInstance<IVxframeModify>(Component::localClassId, Component::emptyServerInfo);
    if (modify.get() != nullptr) {
        modify->getOsdConfig(m_osdHead[1]);
    }
}

void CVxavFrameBuilder::setChannel(uint8_t channel)
{
    m_header[channelAt] = channel;
}

uint8_t CVxavFrameBuilder::getChannel() const
{
    return m_header[channelAt];
}

void CVxavFrameBuilder::setFrameType(uint8_t type)
{
    // Cleared first, so that an unlisted type leaves kind 0, which getFrameType answers with 0.
    // The sub kind is overwritten as well, so setSubType has to come after this call.
    m_header[kindAt] = 0;
    m_header[subKindAt] = 0;
    for (const FrameTypeKind& entry : frameTypeKinds) {
        if (entry.letter == type) {
            m_header[kindAt] = entry.kind;
            m_header[subKindAt] = entry.subKind;
        }
    }
}

uint8_t CVxavFrameBuilder::getFrameType() const
{
    switch (m_header[kindAt]) {
    case vxavKindAudio:
        return 'A';
    case vxavKindAssist:
        return 'W';
    case vxavKindPicture:
        return 'J';
    case vxavKindP:
        return 'P';
    case vxavKindI:
        return 'I';
    case vxavKindB:
        return 'B';
    default:
        return 0;
    }
}

void CVxavFrameBuilder::setSubType(uint8_t subType)
{
    m_header[subKindAt] = subType;
}

void CVxavFrameBuilder::setSequence(uint32_t sequence)
{
    putLe32(m_header + sequenceAt, sequence);
}

uint32_t CVxavFrameBuilder::getSequence() const
{
    return getLe32(m_header + sequenceAt);
}

void CVxavFrameBuilder::setTimestamp(uint16_t timestamp)
{
    putLe16(m_header + timestampAt, timestamp);
}

uint16_t CVxavFrameBuilder::getTimestamp() const
{
    return getLe16(m_header + timestampAt);
}

void CVxavFrameBuilder::setTime(time_t seconds)
{
    struct tm local = {};
    localtime_r(&seconds, &local);
    // Fields from the top bit down: year since 2000 (6 bits), month (4), day (5), hour (5), minute
    // (6), second (6), 32 in all. 2024-03-05 06:07:08 gives 0x60CA61C8. Six bits of year reach
    // 2063; 2064 would wrap to 2000.
    uint32_t packed = static_cast<uint32_t>(local.tm_year + 1900 - 2000) & 0x3F;
    packed = packed << 4 | (static_cast<uint32_t>(local.tm_mon + 1) & 0xF);
    packed = packed << 5 | (static_cast<uint32_t>(local.tm_mday) & 0x1F);
    packed = packed << 5 | (static_cast<uint32_t>(local.tm_hour) & 0x1F);
    packed = packed << 6 | (static_cast<uint32_t>(local.tm_min) & 0x3F);
    packed = packed << 6 | (static_cast<uint32_t>(local.tm_sec) & 0x3F);
    putLe32(m_header + dateTimeAt, packed);
}

time_t CVxavFrameBuilder::getTime() const
{
    return vxavHeaderTime(m_header);
}

// Audio and video codecs live in separate records, so a builder that alternates between the two
// kinds keeps both values.
void CVxavFrameBuilder::setEncodeType(uint8_t codec)
{
    (m_header[kindAt] == vxavKindAudio ? m_audioFormat : m_videoCodec)[2] = codec;
}

uint8_t CVxavFrameBuilder::getEncodeType() const
{
    return (m_header[kindAt] == vxavKindAudio ? m_audioFormat : m_videoCodec)[2];
}

void CVxavFrameBuilder::setFrameRate(uint8_t rate)
{
    m_videoCodec[3] = rate;
}

uint8_t CVxavFrameBuilder::getFrameRate() const
{
    return m_videoCodec[3];
}

void CVxavFrameBuilder::setDeinterlace(uint8_t code)
{
    m_videoFormat[1] = code;
}

uint8_t CVxavFrameBuilder::getDeinterlace() const
{
    return m_videoFormat[1];
}

void CVxavFrameBuilder::setResolution(uint16_t width, uint16_t height)
{
    // Full pixel counts are kept whichever record form is sent; build divides by 8 only when it
    // writes the compact one.
    putLe16(m_videoFormat + 4, width);
    putLe16(m_videoFormat + 6, height);
}

void CVxavFrameBuilder::getResolution(uint16_t& width, uint16_t& height) const
{
    width = getLe16(m_videoFormat + 4);
    height = getLe16(m_videoFormat + 6);
}

void CVxavFrameBuilder::setAudioFormat(uint8_t channels, uint8_t sampleRateCode)
{
    m_audioFormat[1] = channels;
    m_audioFormat[3] = sampleRateCode;
}

void CVxavFrameBuilder::getAudioFormat(uint8_t& channels, uint8_t& sampleRateCode) const
{
    channels = m_audioFormat[1];
    sampleRateCode = m_audioFormat[3];
}

void CVxavFrameBuilder::setAudioChannel(uint8_t channels, uint8_t index)
{
    m_audioChannel[1] = channels;
    m_audioChannel[2] = index;
}

int CVxavFrameBuilder::setSkipDataCheck(uint32_t skip)
{
    m_skipDataCheck = skip;
    return 0;
}

bool CVxavFrameBuilder::isLargeResolution(uint16_t width, uint16_t height)
{
    // The compact record holds each side divided by 8 in one byte. 1920x1080 fits as 240 and 135;
    // 2048 would need 256, and 1366 leaves a remainder of 6 that would be lost.
    return width >= 2048 || height >= 2048 || width % 8 != 0 || height % 8 != 0;
}

uint32_t CVxavFrameBuilder::expand_len(uint32_t payloadLength, uint32_t& payloadOffset)
{
    uint16_t width = 0;
    uint16_t height = 0;
    getResolution(width, height);
    uint32_t extension = 0;
    uint8_t kind = m_header[kindAt];
    // P and B frames match neither branch: they carry no codec or format record, at most the data
    // check.
    if (kind == vxavKindI || kind == vxavKindPicture) {
        extension += sizeof(m_videoCodec) + (isLargeResolution(width, height) ? 8 : 4);
    } else if (kind == vxavKindAudio) {
        extension += sizeof(m_audioFormat) + sizeof(m_audioChannel);
    }
    if (kind == vxavKindI) {
        // This byte counts the whole OSD record, its 4-byte head included. With the 204 that
        // CVxframeModify gives at most, the largest extension is 4 + 8 + 204 + 8 = 224, which fits
        // the length byte.
        extension += m_osdHead[1];
    }
    if (m_skipDataCheck == 0) {
        extension += sizeof(m_dataCheck);
    }
    payloadOffset = vxavHeaderSize + extension;
    uint32_t total = payloadOffset + payloadLength + vxavTrailerSize;
    if (extension >= 256) {
        STREAMSVR_LOG(this, Error, "expand_len: %d is too long \n", extension);
    }
    m_header[extensionLengthAt] = static_cast<uint8_t>(extension);
    putLe32(m_header + totalLengthAt, total);
    m_payloadLength = payloadLength;
    return total;
}

uint32_t CVxavFrameBuilder::build(uint8_t* frame)
{
    // Summed last, once the setters and expand_len have filled the header; a header byte changed
    // after this would no longer match. From here on the conditions must mirror those of
    // expand_len.
    m_header[checksumAt] = static_cast<uint8_t>(FrameCheckTable[1](m_header, checksumAt));
    uint8_t* at = frame;
    memcpy(at, m_header, sizeof(m_header));
    at += sizeof(m_header);
    uint8_t kind = m_header[kindAt];
    if (kind == vxavKindI || kind == vxavKindPicture) {
        memcpy(at, m_videoCodec, sizeof(m_videoCodec));
        at += sizeof(m_videoCodec);
        uint16_t width = 0;
        uint16_t height = 0;
        getResolution(width, height);
        if (isLargeResolution(width, height)) {
            memcpy(at, m_videoFormat, sizeof(m_videoFormat));
            at += sizeof(m_videoFormat);
        } else {
            const uint8_t compact[4] = { vxavTagVideoFormatCompact, m_videoFormat[1], static_cast<uint8_t>(width / 8),
                                         static_cast<uint8_t>(height / 8) };
            memcpy(at, compact, sizeof(compact));
            at += sizeof(compact);
        }
    } else if (kind == vxavKindAudio) {
        memcpy(at, m_audioFormat, sizeof(m_audioFormat));
        at += sizeof(m_audioFormat);
        memcpy(at, m_audioChannel, sizeof(m_audioChannel));
        at += sizeof(m_audioChannel);
    }
    if (kind == vxavKindI && m_osdHead[1] != 0) {
        // Nothing fills the text yet: an empty, zeroed area.
        memset(at, 0, m_osdHead[1]);
        // The head goes over the start of the zeroed area, and the position then moves by the
        // whole area, not by the head's size.
        memcpy(at, m_osdHead, sizeof(m_osdHead));
        at += m_osdHead[1];
    }
    if (m_skipDataCheck == 0) {
        // The data check is the last record, so the payload begins right behind it and must
        // already be there to be summed.
        putLe32(m_dataCheck + 1, FrameCheckTable[2](at + sizeof(m_dataCheck), m_payloadLength));
        memset(m_dataCheck + 5, 0, 3);
        memcpy(at, m_dataCheck, sizeof(m_dataCheck));
        at += sizeof(m_dataCheck);
    }
    uint32_t offset = static_cast<uint32_t>(at - frame);
    putLe32(m_trailer + 4, getLe32(m_header + totalLengthAt));
    // Lands behind the payload, so the buffer needs room for the full total that expand_len
    // returned.
    memcpy(at + m_payloadLength, m_trailer, sizeof(m_trailer));
    return offset;
}

int getVxavPayloadOffset(const uint8_t* frame, int length, int& payloadLength)
{
    // Set up front so that bytes without the VXAV mark pass through as one payload at offset 0. A
    // returned 0 alone does not tell them from a truncated frame; payloadLength does.
    payloadLength = length;
    if (frame == nullptr || length < 4 || !isVxav(frame)) {
        return 0;
    }
    if (length < vxavHeaderSize) {
        payloadLength = 0;
        return 0;
    }
    int offset = vxavHeaderSize + frame[extensionLengthAt];
    // An empty payload is accepted: with 16 extension bytes, a length of 48 gives offset 40 and
    // payload length 0. The payload is measured from the given length, not from the total stored
    // in the header.
    if (length < offset + vxavTrailerSize) {
        payloadLength = 0;
        return 0;
    }
    payloadLength = length - offset - vxavTrailerSize;
    return offset;
}

int getAssistFrameType(const uint8_t* frame)
{
    if (frame == nullptr) {
        STREAMSVR_LOG(nullptr, Error, "param is error!\n");
        return -1;
    }
    if (!isVxav(frame)) {
        STREAMSVR_LOG(nullptr, Error, "this is not VXAV frame! hdr: %c, %c, %c, %c\n", frame[0], frame[1], frame[2],
                      frame[3]);
        return -1;
    }
    if (frame[kindAt] != vxavKindAssist) {
        STREAMSVR_LOG(nullptr, Error, "this is not assist frame!\n");
        return -1;
    }
    return frame[subKindAt];
}

int sampleRateFromCode(int code)
{
    // The lower bound matters as much as the upper one: code 0 would index the entry before the
    // table.
    return code >= 1 && code <= sampleRateCount ? sampleRates[code - 1] : -1;
}

int sampleRateToCode(int rate)
{
    for (int code = 1; code <= sampleRateCount; ++code) {
        if (sampleRates[code - 1] == rate) {
            return code;
        }
    }
    return 0xFF;
}

uint32_t frameCrc32(const uint8_t* data, uint32_t length)
{
    // Built on the first call; the language makes the initialization of a local static
    // thread-safe, so concurrent first callers wait for it. Each entry is the result of shifting
    // one byte through the reflected polynomial.
    static const struct Table {
        uint32_t entries[256];
        Table()
        {
            for (uint32_t n = 0; n < 256; ++n) {
                uint32_t c = n;
                for (int k = 0; k < 8; ++k) {
                    c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                }
                entries[n] = c;
            }
        }
    } table;
    // Starting from all ones makes leading zero bytes count. With no data the final inversion
    // turns this into 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc = table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t frameByteSum(const uint8_t* data, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum += data[i];
    }
    // The sum may wrap at 32 bits without harm, since the low 8 bits stay the same.
    return sum & 0xFF;
}

uint32_t frameWordSum(const uint8_t* data, uint32_t length)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        sum += getLe32(data + i);
    }
    // The one to three bytes left over fill a word from its low end: 01 00 00 00 02 sums to 1 + 2
    // = 3.
    for (uint32_t shift = 0; i < length; ++i, shift += 8) {
        sum += static_cast<uint32_t>(data[i]) << shift;
    }
    return sum;
}

// build picks its checks by index, so the order is fixed. The header's extern declaration gives
// this const array external linkage.
const FrameCheckFunction FrameCheckTable[3] = { frameCrc32, frameByteSum, frameWordSum };

time_t vxavHeaderTime(const uint8_t* header)
{
    uint32_t packed = getLe32(header + dateTimeAt);
    // Frames come many to a second: the calendar is converted once for each
    // minute the frames name, and a frame's seconds are added to that minute.
    // The zone's offset cannot change inside a minute (every zone changes it
    // on a whole minute, most on a whole hour); the C library's conversion
    // reads the zone file again at every call, which cost more than the rest
    // of a frame's way through the server. The minute kept is that of one TZ
    // setting: another setting converts again (a change of the system's zone
    // file under an unset TZ shows from the next minute on).
    const uint32_t minute = packed >> 6;
    const int second = static_cast<int>(packed & 0x3F);
    // With TZ unset the C library reloads its zone name at every call, under
    // a lock of its own the thread checker cannot see; one lock here orders
    // the calls of the sources' delivery threads for it too, and guards the
    // minute kept.
    struct KnownMinute {
        // Needed because a date field of zeros names minute 0, which would otherwise match the
        // initial value before anything was converted.
        bool valid = false;
        uint32_t minute = 0;
        time_t start = 0;
        bool zoneSet = false;
        std::string zone;
    };
    static std::mutex zoneLock;
    static KnownMinute known;
    std::lock_guard<std::mutex> guard(zoneLock);
    const char* zone = getenv("TZ");
    const bool zoneSet = zone != nullptr;
    // The strings are compared only when TZ is set, as zone is null otherwise. A copy of the text
    // is kept because the environment's own string can change.
    if (!known.valid || minute != known.minute || known.zoneSet != zoneSet || (zoneSet && known.zone != zone)) {
        struct tm local = {};
        local.tm_year = static_cast<int>(packed >> 26) + 2000 - 1900;
        local.tm_mon = static_cast<int>(packed >> 22 & 0xF) - 1;
        local.tm_mday = static_cast<int>(packed >> 17 & 0x1F);
        local.tm_hour = static_cast<int>(packed >> 12 & 0x1F);
        local.tm_min = static_cast<int>(packed >> 6 & 0x3F);
        // The packed field does not say whether daylight saving applied, so mktime decides. It
        // also normalizes fields out of range instead of rejecting them. tm_sec stays 0, so the
        // result is the start of the minute.
        local.tm_isdst = -1;
        known.start = mktime(&local);
        known.minute = minute;
        known.zoneSet = zoneSet;
        known.zone = zoneSet ? zone : "";
        known.valid = true;
    }
    // A failed conversion is passed on as -1; adding the seconds would turn it into a plausible
    // time.
    return known.start == static_cast<time_t>(-1) ? known.start : known.start + second;
}

} // namespace StreamSvr
} // namespace Orvik
