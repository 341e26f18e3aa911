/*
 * Decodes the EBML structure of Matroska data from byte ranges in memory. The field readers at the
 * base take lengths and values out of raw bytes; ReadEbmlElement joins them into one bounded
 * element header, and walkChildren and the cluster parser step from header to header with it. On
 * top of that sit the parsers for the DocType, the seek entries, the tracks and the blocks of a
 * cluster. Frames are recorded as track, length and offset, without copying their bytes. Damaged
 * or cut input mostly ends a walk quietly, and what was found before it is kept.
 */
#include "streamparser/files/Ebml.h"

#include <cstring>
#include <new>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Takes at most the first 8 bytes, and gives 0 for a length of 0. The result is a host value, so
// the bytes 01 02 give 258 on any machine.
uint64_t bigEndian(const uint8_t* bytes, uint64_t length)
{
    uint64_t value = 0;
    for (uint64_t i = 0; i < length && i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Visits the children lying whole in the bytes, in file order; a child
// that cannot be read or runs past the end ends the walk. One of unknown
// size takes the rest of its parent. visit answers false to stop.
template <class Visit> uint64_t walkChildren(const uint8_t* bytes, uint64_t length, Visit visit)
{
    uint64_t offset = 0;
    while (offset < length) {
        EBML_ELEMENT element;
        if (!ReadEbmlElement(bytes + offset, length - offset, &element)) {
            break;
        }
        // Cannot wrap: ReadEbmlElement succeeds only when the whole header lies within the bytes
        // it was given.
        const uint64_t available = length - offset - element.header_length;
        const uint64_t size = element.unknown_size ? available : element.size;
        if (size > available) {
            break;
        }
        // The last argument is where the child's payload starts, counted from the start of the
        // parent's payload. Visitors add their own base to it to get a position in a larger range.
        if (!visit(element, bytes + offset + element.header_length, size, offset + element.header_length)) {
            break;
        }
        // A header takes at least two bytes, so even an empty child moves the walk on and the loop
        // ends.
        offset += element.header_length + size;
    }
    return offset;
}

struct CodecRow {
    const char* codecId;
    // True when the payload only has to begin with codecId, so that "A_AAC/MPEG4/LC" matches
    // "A_AAC".
    bool prefix;
    uint8_t encodeType;
};

// Tried in order, the first match wins.
const CodecRow codecRows[] = {
    { "V_MPEG4/ISO/AVC", false, SP_VIDEO_H264_ES },
    { "V_MPEG4/ISO/ASP", false, SP_VIDEO_MPEG4 },
    { "A_PCM/INT/LIT", false, SP_AUDIO_PCM8 },
    { "A_AAC", true, SP_AUDIO_AAC },
    { "A_MPEG/L3", true, SP_AUDIO_MP3 },
    { "A_MS/ACM", true, SP_AUDIO_G711A },
};

// An empty payload matches no row, since both kinds of test require bytes. For a row that is no
// prefix, a payload longer than the literal matches only if a zero byte follows the literal's
// text, because strncmp stops there.
uint8_t encodeTypeOf(const uint8_t* payload, uint64_t length)
{
    const char* text = reinterpret_cast<const char*>(payload);
    for (const CodecRow& row : codecRows) {
        const size_t literal = strlen(row.codecId);
        // Equality over the payload's length lets zero padding and a
        // leading part of the literal match.
        const bool match = row.prefix ? length >= literal && memcmp(text, row.codecId, literal) == 0
                                      : length > 0 && strncmp(text, row.codecId, static_cast<size_t>(length)) == 0;
        if (match) {
            return row.encodeType;
        }
    }
    return SP_ENCODE_NONE;
}

// The length selects the format: 8 bytes are a double, 4 a float, and any other length keeps the
// current rate. The bytes 47 2C 44 00 give 44100. The bits are copied with memcpy because a
// numeric cast would convert the integer's value instead of reinterpreting it.
double samplingFrequency(const uint8_t* payload, uint64_t length, double current)
{
    double rate = current;
    if (length == 8) {
        const uint64_t bits = bigEndian(payload, 8);
        memcpy(&rate, &bits, sizeof(rate));
    } else if (length == 4) {
        const uint32_t bits = static_cast<uint32_t>(bigEndian(payload, 4));
        float single;
        memcpy(&single, &bits, sizeof(single));
        rate = single;
    } else {
        return current;
    }
    // Also catches a NaN.
    return rate > 96000.0 || !(rate == rate) ? 8000.0 : rate;
}

} // namespace

// The length is the position of the highest set bit, counted from 1 at the top: 0x80 gives 1, 0x40
// gives 2 and 0x1A gives 4. A zero byte has no such bit and gives 0, which callers must treat as
// unreadable.
int EbmlFieldLength(uint8_t first)
{
    for (int length = 1; length <= 8; ++length) {
        if ((first & (0x80 >> (length - 1))) != 0) {
            return length;
        }
    }
    return 0;
}

// Keeps the length marker in the value, unlike ReadEbmlVint: 42 86 stays 0x4286, the form in which
// the MKV_ID constants are compared. The caller must hold as many bytes as the first one
// announces.
uint32_t ReadEbmlId(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bigEndian(bytes, static_cast<uint64_t>(EbmlFieldLength(bytes[0]))));
}

// Returns the bytes used, or 0 for a first byte of zero. There is no bounds check here, so callers
// compare EbmlFieldLength with what they hold first.
int ReadEbmlVint(const uint8_t* bytes, uint64_t* value)
{
    const int length = EbmlFieldLength(bytes[0]);
    if (length == 0) {
        *value = 0;
        return 0;
    }
    // Clears the marker and the zeros before it, leaving 7 value bits per byte of length: 41 00
    // gives 256. At length 8 the mask is 0 and the first byte adds nothing.
    uint64_t v = bytes[0] & (0xFFu >> length);
    for (int i = 1; i < length; ++i) {
        v = v << 8 | bytes[i];
    }
    *value = v;
    return length;
}

// The stored number is shifted by 2^(7n-1) - 1 for n bytes, which is 63 for one byte. So 0xBF
// holds 63 and gives 0, 0xC1 holds 65 and gives 2, and 0x80 gives -63.
int ReadEbmlSignedVint(const uint8_t* bytes, int64_t* value)
{
    uint64_t raw = 0;
    const int length = ReadEbmlVint(bytes, &raw);
    *value = length == 0 ? 0 : static_cast<int64_t>(raw) - ((int64_t(1) << (7 * length - 1)) - 1);
    return length;
}

// Succeeds as soon as the header is whole; the payload may still run past the available bytes,
// which callers check themselves. On failure the element is left unwritten.
bool ReadEbmlElement(const uint8_t* bytes, uint64_t available, EBML_ELEMENT* element)
{
    if (available == 0) {
        return false;
    }
    const int idLength = EbmlFieldLength(bytes[0]);
    // Equality fails too, because at least one byte of the size field must follow the ID before it
    // can be examined.
    if (idLength == 0 || available <= static_cast<uint64_t>(idLength)) {
        return false;
    }
    const int sizeLength = EbmlFieldLength(bytes[idLength]);
    if (sizeLength == 0 || available < static_cast<uint64_t>(idLength + sizeLength)) {
        return false;
    }
    element->id = ReadEbmlId(bytes);
    ReadEbmlVint(bytes + idLength, &element->size);
    element->header_length = static_cast<uint32_t>(idLength + sizeLength);
    // A size with all value bits set means unknown: 0xFF holds 127, which is 2^7 - 1. The same
    // number in a longer field, 40 7F, is an ordinary size of 127.
    element->unknown_size = element->size == (uint64_t(1) << (7 * sizeLength)) - 1;
    return true;
}

// CMKVCluster::Parse uses this to find the end of a cluster of unknown size. The cluster ID itself
// belongs to the set, since the next cluster ends the one before it.
bool IsMkvTopLevelId(uint32_t id)
{
    switch (id) {
    case MKV_ID_EBML:
    case MKV_ID_SEGMENT:
    case MKV_ID_SEEK_HEAD:
    case MKV_ID_INFO:
    case MKV_ID_TRACKS:
    case MKV_ID_CLUSTER:
    case MKV_ID_CUES:
    case MKV_ID_CHAPTERS:
    case MKV_ID_TAGS:
    case MKV_ID_ATTACHMENTS:
        return true;
    default:
        return false;
    }
}

int CMKVEbmlHeader::Parse(const uint8_t* payload, uint64_t length)
{
    walkChildren(payload, length, [this](const EBML_ELEMENT& e, const uint8_t* data, uint64_t size, uint64_t) {
        if (e.id == MKV_ID_DOC_TYPE) {
            // Cleared first so that a shorter value leaves no tail of an earlier one; a longer
            // value is cut to docTypeLength.
            memset(m_docType, 0, sizeof(m_docType));
            memcpy(m_docType, data, size < docTypeLength ? static_cast<size_t>(size) : size_t(docTypeLength));
        }
        return true;
    });
    return SP_OK;
}

int ParseSeekEntries(std::vector<MKV_SEEK_ENTRY>* list, const uint8_t* payload, uint64_t length)
{
    // Not cleared between Seek elements: a position before any ID pairs
    // with the ID before it.
    uint32_t pending = 0;
    int result = SP_OK;
    walkChildren(payload, length, [&](const EBML_ELEMENT&, const uint8_t* seek, uint64_t seekLength, uint64_t) {
        walkChildren(seek, seekLength, [&](const EBML_ELEMENT& e, const uint8_t* data, uint64_t size, uint64_t) {
            if (e.id == MKV_ID_SEEK_ID && size <= 4) {
                // The ID's payload is read as a plain number with its marker bits, so it compares
                // directly with the MKV_ID constants in FindSeekPosition.
                pending = static_cast<uint32_t>(bigEndian(data, size));
            } else if (e.id == MKV_ID_SEEK_POSITION && size <= 8) {
                try {
                    list->push_back({ static_cast<uint32_t>(bigEndian(data, size)), pending });
                } catch (const std::bad_alloc&) {
                    result = SP_ERR_MEMORY;
                    return false;
                }
            }
            return true;
        });
        // Stopping the inner walk does not stop this one, so the failure is passed on through
        // result. Entries added before it stay in the list.
        return result == SP_OK;
    });
    return result;
}

// The first entry wins when an ID is listed twice; -1 means that the ID is not listed.
int32_t FindSeekPosition(const std::vector<MKV_SEEK_ENTRY>& list, uint32_t id)
{
    for (const MKV_SEEK_ENTRY& entry : list) {
        if (entry.id == id) {
            return static_cast<int32_t>(entry.position);
        }
    }
    return -1;
}

// Bytes that do not start with the Tracks ID are refused, while a Tracks header that cannot be
// read gives SP_OK and no tracks. Entries are appended to m_tracks in file order.
int CMKVTrackObject::ParseTracks(const uint8_t* bytes, uint64_t available)
{
    if (available < 4 || bigEndian(bytes, 4) != MKV_ID_TRACKS) {
        return SP_ERR_STREAM_TYPE;
    }
    EBML_ELEMENT tracks;
    if (!ReadEbmlElement(bytes, available, &tracks)) {
        return SP_OK;
    }
    const uint64_t start = tracks.header_length;
    const uint64_t room = available - start;
    // A size beyond the bytes at hand is cut to them, so the entries that lie whole in the buffer
    // are still read.
    const uint64_t length = tracks.unknown_size || tracks.size > room ? room : tracks.size;
    int result = SP_OK;
    walkChildren(
        bytes + start, length, [&](const EBML_ELEMENT& e, const uint8_t* entry, uint64_t size, uint64_t offset) {
            if (e.id != MKV_ID_TRACK_ENTRY) {
                return true;
            }
            MKV_TRACK_INFO record {};
            // Offsets here count from the start of bytes. With a 5-byte Tracks header and a 2-byte
            // entry header the entry's payload starts at 7, and a child whose payload is 3 bytes
            // into it is passed as 10.
            const int64_t entryStart = static_cast<int64_t>(start + offset);
            walkChildren(
                entry, size, [&](const EBML_ELEMENT& child, const uint8_t* data, uint64_t childSize, uint64_t at) {
                    ParseTrackElement(child.id, data, childSize, entryStart + static_cast<int64_t>(at), &record);
                    return true;
                });
            try {
                m_tracks.push_back(record);
            } catch (const std::bad_alloc&) {
                result = SP_ERR_MEMORY;
                return false;
            }
            return true;
        });
    return result;
}

int CMKVTrackObject::ParseTrackElement(
    uint32_t id, const uint8_t* payload, uint64_t length, int64_t offset, MKV_TRACK_INFO* record)
{
    switch (id) {
    case MKV_ID_TRACK_NUMBER:
        if (length > 0) {
            record->track_number = payload[0];
        }
        break;
    case MKV_ID_TRACK_TYPE:
        if (length > 0 && (payload[0] == typeVideo || payload[0] == typeAudio)) {
            record->track_type = payload[0];
        }
        break;
    case MKV_ID_CODEC_ID: {
        const uint8_t type = encodeTypeOf(payload, length);
        // An unknown codec leaves the record's type as it was.
        if (type != SP_ENCODE_NONE) {
            record->encode_type = type;
        }
        break;
    }
    case MKV_ID_CODEC_PRIVATE:
        // Only the place and length are kept; the private bytes themselves are not copied.
        record->codec_private_length = static_cast<uint32_t>(length);
        record->codec_private_offset = offset;
        break;
    case MKV_ID_VIDEO:
        record->track_type = typeVideo;
        walkChildren(payload, length, [record](const EBML_ELEMENT& e, const uint8_t* data, uint64_t size, uint64_t) {
            if (e.id == MKV_ID_PIXEL_WIDTH) {
                record->width = static_cast<uint32_t>(bigEndian(data, size));
            } else if (e.id == MKV_ID_PIXEL_HEIGHT) {
                record->height = static_cast<uint32_t>(bigEndian(data, size));
            }
            return true;
        });
        break;
    case MKV_ID_AUDIO:
        record->track_type = typeAudio;
        // Set before the walk, so these values hold for whichever of the three children is absent.
        record->sample_rate = 8000.0;
        record->channels = 1;
        record->bits_per_sample = 16;
        walkChildren(payload, length, [record](const EBML_ELEMENT& e, const uint8_t* data, uint64_t size, uint64_t) {
            if (e.id == MKV_ID_CHANNELS) {
                record->channels = static_cast<int32_t>(bigEndian(data, size));
            } else if (e.id == MKV_ID_BIT_DEPTH) {
                record->bits_per_sample = static_cast<int32_t>(bigEndian(data, size));
            } else if (e.id == MKV_ID_SAMPLING_FREQUENCY) {
                record->sample_rate = samplingFrequency(data, size, record->sample_rate);
            }
            return true;
        });
        break;
    default:
        break;
    }
    return SP_OK;
}

// Returns a copy, so the result does not depend on the list afterwards. An unknown number gives a
// zeroed record, and the first track wins when numbers repeat.
MKV_TRACK_INFO CMKVTrackObject::GetTrack(uint8_t number) const
{
    for (const MKV_TRACK_INFO& track : m_tracks) {
        if (track.track_number == number) {
            return track;
        }
    }
    return MKV_TRACK_INFO {};
}

// Returns the bytes consumed up to the first child that is cut off, unreadable or no longer part
// of the cluster. Each call drops the blocks of the one before. The base is added to every
// recorded offset.
uint64_t CMKVCluster::Parse(const uint8_t* payload, uint64_t length, uint64_t base, bool open)
{
    m_blocks.clear();
    m_ended = false;
    uint64_t offset = 0;
    while (offset < length) {
        EBML_ELEMENT element;
        if (!ReadEbmlElement(payload + offset, length - offset, &element)) {
            break;
        }
        // Tested before the size, because the element that ends an open cluster may itself reach
        // far past these bytes.
        if (open && IsMkvTopLevelId(element.id)) {
            m_ended = true;
            break;
        }
        const uint64_t available = length - offset - element.header_length;
        const uint64_t size = element.unknown_size ? available : element.size;
        if (size > available) {
            break;
        }
        const uint8_t* data = payload + offset + element.header_length;
        const uint64_t at = base + offset + element.header_length;
        if (element.id == MKV_ID_SIMPLE_BLOCK) {
            ParseSimpleBlock(data, size, at);
        } else if (element.id == MKV_ID_BLOCK_GROUP) {
            ParseBlockGroup(data, size, at);
        }
        offset += element.header_length + size;
    }
    return offset;
}

void CMKVCluster::addFrame(uint8_t track, uint64_t length, uint64_t offset)
{
    try {
        m_blocks.push_back({ track, static_cast<uint32_t>(length), offset });
    } catch (const std::bad_alloc&) {
        // The frame is lost; the walk goes on.
    }
}

void CMKVCluster::ParseBlockGroup(const uint8_t* payload, uint64_t length, uint64_t offset)
{
    walkChildren(payload, length, [&](const EBML_ELEMENT& e, const uint8_t* data, uint64_t size, uint64_t at) {
        if (e.id == MKV_ID_BLOCK) {
            // A Block is read with the same layout as a SimpleBlock; at counts from the group's
            // payload, so the group's own offset is added.
            ParseSimpleBlock(data, size, offset + at);
        }
        return true;
    });
}

void CMKVCluster::ParseSimpleBlock(const uint8_t* payload, uint64_t length, uint64_t offset)
{
    if (length == 0) {
        return;
    }
    // The track number's field moves the rest of the header.
    const uint64_t trackLength = static_cast<uint64_t>(EbmlFieldLength(payload[0]));
    // Two timecode bytes and one flags byte follow the track number, so a one-byte number makes a
    // 4-byte header.
    if (trackLength == 0 || length < trackLength + 3) {
        return;
    }
    uint64_t track = 0;
    ReadEbmlVint(payload, &track);
    uint64_t at = trackLength + 2;
    const uint8_t lacing = payload[at++] & 0x06;
    const uint8_t number = static_cast<uint8_t>(track);
    if (lacing == 0) {
        addFrame(number, length - at, offset + at);
        return;
    }
    if (at >= length) {
        return;
    }
    // The byte stores the count less one, so the count runs from 1 to 256 and sizes must have room
    // for 256 entries.
    const uint32_t count = payload[at++] + 1u;
    uint64_t sizes[maxLaces + 1];
    uint64_t coded = 0;
    if (lacing == 0x02) {
        // Each size is a sum of bytes that goes on while they are 255: FF 2D gives 300, and FF 00
        // gives 255. The last frame's size is not stored.
        for (uint32_t i = 0; i + 1 < count; ++i) {
            uint64_t size = 0;
            uint8_t byte = 0;
            do {
                if (at >= length) {
                    return;
                }
                byte = payload[at++];
                size += byte;
            } while (byte == 255);
            sizes[i] = size;
            coded += size;
        }
    } else if (lacing == 0x06) {
        // The first size is plain and each later one is a signed difference from the one before:
        // 8A C1 gives 10 and then 12.
        for (uint32_t i = 0; i + 1 < count; ++i) {
            if (at >= length || at + static_cast<uint64_t>(EbmlFieldLength(payload[at])) > length) {
                return;
            }
            int fieldLength = 0;
            if (i == 0) {
                fieldLength = ReadEbmlVint(payload + at, &sizes[0]);
            } else {
                int64_t delta = 0;
                fieldLength = ReadEbmlSignedVint(payload + at, &delta);
                const int64_t size = static_cast<int64_t>(sizes[i - 1]) + delta;
                if (size < 0) {
                    return;
                }
                sizes[i] = static_cast<uint64_t>(size);
            }
            // Holding each size to the block's length also keeps the sum in coded from
            // overflowing.
            if (fieldLength == 0 || sizes[i] > length) {
                return;
            }
            at += static_cast<uint64_t>(fieldLength);
            coded += sizes[i];
        }
    } else {
        // The division takes place after the count byte: 10 bytes for 3 frames give 3 each, and
        // one byte is left over.
        const uint64_t each = (length - at) / count;
        for (uint32_t i = 0; i + 1 < count; ++i) {
            sizes[i] = each;
        }
        coded = each * (count - 1);
        // The remainder of an uneven split is not a frame's.
        sizes[count - 1] = each;
    }
    // Must come before the subtraction below, which would wrap if the coded sizes exceeded what is
    // left.
    if (coded > length - at) {
        return;
    }
    // The last frame takes what the coded ones leave: with 30 bytes left and sizes of 10 and 12,
    // it gets 8.
    if (lacing != 0x04) {
        sizes[count - 1] = length - at - coded;
    }
    for (uint32_t i = 0; i < count; ++i) {
        addFrame(number, sizes[i], offset + at);
        at += sizes[i];
    }
}

} // namespace StreamParser
} // namespace Orvik
