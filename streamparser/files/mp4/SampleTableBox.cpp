/*
 * Decodes the sample-table boxes of one track from raw big-endian bytes into host-order arrays and
 * a block of codec setup data. Parse limits a box to the smaller of its declared size and the
 * bytes present, fills the array and rewinds a cursor; GetCurItem then moves that cursor, so Parse
 * must come first and a table serves one sequential walk at a time. The tables don't know of each
 * other: a caller keeps them in step by taking stsc and stco once per chunk, stsz and stts once
 * per sample. The stsd path instead runs from the sample entry's type code to its configuration
 * box, whose parameters end up in m_codecData.
 */
#include "streamparser/files/mp4/SampleTableBox.h"

#include <cstring>
#include <new>

#include "streamparser/core/FrameInfo.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/files/mp4/Mp4Log.h"

namespace Orvik {
namespace StreamParser {

int64_t FindBox(const uint8_t* bytes, int64_t from, int64_t end, const char* type)
{
    // The type code sits behind the 4-byte size, so the scan begins at from + 4. With from = -4 it
    // begins at byte 0, and a code found in the first four bytes gives a negative start, which
    // parseCodecConfig takes as absent.
    for (int64_t i = from + 4; i + 4 <= end; ++i) {
        if (memcmp(bytes + i, type, 4) == 0) {
            return i - 4;
        }
    }
    return -1;
}

namespace {

// The box's declared size, bounded by the bytes there are.
int64_t boundedSize(const uint8_t* bytes, int64_t length)
{
    // Reads the size field, so at least four bytes must be present. With 100 declared and 60
    // available the result is 60, which keeps later offsets inside the buffer.
    const int64_t declared = ReadBE32(bytes);
    return declared < length ? declared : length;
}

struct CodeRow {
    const char* type;
    int32_t encodeType;
};

// Codes are case-sensitive and compared as four raw bytes. A code listed here wins over the family
// ranges in videoEncodeType, which are tried only after the whole table has missed.
const CodeRow videoCodes[] = {
    { "jpeg", 3 }, { "mjpa", 3 }, { "dmb1", 3 }, { "mjpb", 3 }, { "mp4v", 1 }, { "DIVX", 1 }, { "XVID", 1 },
    { "3IV2", 1 }, { "h263", 35 }, { "s263", 35 }, { "H263", 35 }, { "hev1", 12 }, { "hvc1", 12 },
    { "avc1", 4 }, { "ai5p", 4 }, { "ai5q", 4 }, { "ai52", 4 }, { "ai53", 4 }, { "ai55", 4 }, { "ai56", 4 },
    { "ai1p", 4 }, { "ai1q", 4 }, { "ai12", 4 }, { "ai13", 4 }, { "ai15", 4 }, { "ai16", 4 }, { "AVin", 4 },
    { "aivx", 4 }, { "rv64", 4 }, { "m2v1", 9 }, { "hdva", 9 }, { "mx5n", 9 }, { "mx5p", 9 }, { "mx4n", 9 },
    { "mx4p", 9 }, { "mx3n", 9 }, { "mx3p", 9 }, { "xd51", 9 }, { "xd54", 9 }, { "xd55", 9 }, { "xd59", 9 },
    { "xdhd", 9 }, { "xdh2", 9 }, { "AVmp", 9 }, { "mp2v", 9 }, { "mjp2", 6 }, { "3IVD", 39 },
};

// One code holds a zero byte in the middle, so rows must be compared with memcmp over four bytes;
// a string comparison would stop after "ms".
const CodeRow audioCodes[] = {
    { "mp4a", 26 }, { "ac-3", 49 }, { "sac3", 49 }, { "ima4", 9 }, { "samr", 15 }, { ".mp2", 31 },
    { ".mp3", 33 }, { "ms\0U", 33 }, { "alaw", 14 },
};

bool inRange(char c, char low, char high)
{
    return c >= low && c <= high;
}

// Answers 0 for an unknown code, the same value m_encodeType starts with, so parseCodecConfig then
// matches no branch and leaves the codec data alone.
int32_t videoEncodeType(const uint8_t* code)
{
    for (const CodeRow& row : videoCodes) {
        if (memcmp(code, row.type, 4) == 0) {
            return row.encodeType;
        }
    }
    const char last = static_cast<char>(code[3]);
    // hdv1..hdv9, xd5a..xd5f, xdv1..xdv9, xdva..xdvf
    if ((memcmp(code, "hdv", 3) == 0 && inRange(last, '1', '9'))
        || (memcmp(code, "xd5", 3) == 0 && inRange(last, 'a', 'f'))
        || (memcmp(code, "xdv", 3) == 0 && (inRange(last, '1', '9') || inRange(last, 'a', 'f')))) {
        return 9;
    }
    return 0;
}

int32_t audioEncodeType(const uint8_t* code)
{
    for (const CodeRow& row : audioCodes) {
        if (memcmp(code, row.type, 4) == 0) {
            return row.encodeType;
        }
    }
    return 0;
}

// Up to 4 bytes, 7 bits each; -1 when the bytes end first.
int64_t readDescrLength(const uint8_t* bytes, int64_t length, int64_t* pos)
{
    // The high bit of a byte says that another follows: 0x81 0x05 gives 1 << 7 | 5 = 133. Padded
    // forms work too, as 0x80 0x80 0x80 0x0E gives 14. The loop ends after four bytes even if the
    // last one has its high bit set, and pos is left on the first byte behind the length.
    int64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (*pos >= length) {
            return -1;
        }
        const uint8_t b = bytes[(*pos)++];
        value = value << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            break;
        }
    }
    return value;
}

} // namespace

// Reads the first sample entry only. The fixed fields are taken when the box is long enough for
// the track type's layout, and what follows them goes to parseCodecConfig. The box size is
// returned even when nothing could be read, so the caller can step over it.
int64_t CStsdBox::Parse(const uint8_t* bytes, int64_t length, int32_t trackType)
{
    const int64_t size = boundedSize(bytes, length);
    if (size < 16) {
        return size;
    }
    m_trackType = trackType;
    m_codecData.Reserve(10240);
    // Behind the 8-byte box header, 4 bytes of version and flags and the 4-byte entry count.
    const int64_t entry = 16;
    // A zero entry size, or one reaching past the box, is replaced by the end of the box, so the
    // configuration behind the fixed fields can still be found.
    int64_t entryEnd = size >= entry + 4 ? entry + ReadBE32(bytes + entry) : size;
    if (entryEnd > size || entryEnd <= entry) {
        entryEnd = size;
    }
    if (trackType == MP4_TRACK_AUDIO && size >= entry + 36) {
        m_encodeType = audioEncodeType(bytes + entry + 4);
        m_channels = ReadBE16(bytes + entry + 24);
        m_bitsPerSample = ReadBE16(bytes + entry + 26);
        // The rate is 16.16 fixed point and only the whole part is kept: 0xAC440000 >> 16 is
        // 44100.
        m_sampleRate = static_cast<int32_t>(ReadBE32(bytes + entry + 32) >> 16);
        if (entryEnd > entry + 36) {
            parseCodecConfig(bytes + entry + 36, entryEnd - entry - 36);
        }
    } else if (trackType == MP4_TRACK_VIDEO && size >= entry + 86) {
        m_encodeType = videoEncodeType(bytes + entry + 4);
        m_width = ReadBE16(bytes + entry + 32);
        m_height = ReadBE16(bytes + entry + 34);
        if (entryEnd > entry + 86) {
            parseCodecConfig(bytes + entry + 86, entryEnd - entry - 86);
        }
    }
    return size;
}

// Picks the configuration format by the encode type Parse has just set, so that must be set first.
// It may also correct the type, since the esds can name another codec than the sample entry's code
// does.
void CStsdBox::parseCodecConfig(const uint8_t* bytes, int64_t length)
{
    // Finds a configuration box wherever it lies in the entry, also behind or inside other boxes,
    // and bounds its length by the bytes left in the entry.
    auto child = [&](const char* type, int64_t* childLength) -> const uint8_t* {
        const int64_t at = FindBox(bytes, -4, length, type);
        if (at < 0) {
            return nullptr;
        }
        *childLength = boundedSize(bytes + at, length - at);
        return bytes + at;
    };
    int64_t childLength = 0;
    // Here the esds is expected as the very first child; no search is made. Object type 0x6C marks
    // JPEG pictures stored under an MPEG-4 code.
    if (m_trackType == MP4_TRACK_VIDEO && m_encodeType == SP_VIDEO_MPEG4 && length >= 8) {
        if (getEsdsInfo(bytes, boundedSize(bytes, length)) == 0x6C) {
            m_encodeType = SP_VIDEO_MJPEG;
        }
    } else if (m_trackType == MP4_TRACK_VIDEO && m_encodeType == SP_VIDEO_H264_ES) {
        if (const uint8_t* avcc = child("avcC", &childLength)) {
            getAvccInfo(avcc, childLength);
        }
    } else if (m_trackType == MP4_TRACK_VIDEO && m_encodeType == SP_VIDEO_H265) {
        if (const uint8_t* hvcc = child("hvcC", &childLength)) {
            getHvccInfo(hvcc, childLength);
        }
    } else if (m_trackType == MP4_TRACK_AUDIO && m_encodeType == SP_AUDIO_AAC) {
        if (const uint8_t* esds = child("esds", &childLength)) {
            const int32_t objectType = getEsdsInfo(esds, childLength);
            // MPEG-1/2 layer 3 audio is stored as "mp4a" too; an ADTS header
            // in front of it would break every frame.
            if (objectType == 0x69 || objectType == 0x6B) {
                m_encodeType = SP_AUDIO_MP3;
                m_codecData.Clear();
            } else if (m_codecData.used() >= 2) {
                // Bits 3 to 6 of the second configuration byte hold the channel configuration,
                // which replaces the count from the sample entry: for 0x12 0x10, 0x10 >> 3 gives
                // 2.
                m_channels = (m_codecData.data()[1] >> 3) & 0xF;
            }
        }
    }
}

// Walks the nested descriptors by tag: 3 (stream), 4 (decoder configuration), 5 (decoder specific
// info). The object type is known from tag 4 on, so a missing or cut-off tag 5 still returns it
// and merely leaves the codec data unwritten.
int32_t CStsdBox::getEsdsInfo(const uint8_t* bytes, int64_t length)
{
    if (length < 16) {
        MP4_LOG(printWarn, "esds too short %lld\n", static_cast<long long>(length));
        return -1;
    }
    // Skips the box header and the version and flags.
    int64_t pos = 12;
    if (bytes[pos] == 3) {
        ++pos;
        const int64_t esLength = readDescrLength(bytes, length, &pos);
        if (esLength < 20 || pos + 3 > length) {
            return -1;
        }
        // Two bytes of stream id precede the flags. Each flag announces an optional field that has
        // to be skipped to reach tag 4: 0x80 two bytes, 0x40 a length byte with its text, 0x20 two
        // bytes. These skips may run past the end, which the check before tag 4 catches.
        const uint8_t flags = bytes[pos + 2];
        pos += 3;
        if (flags & 0x80) {
            pos += 2;
        }
        if ((flags & 0x40) && pos < length) {
            pos += 1 + bytes[pos];
        }
        if (flags & 0x20) {
            pos += 2;
        }
    } else {
        pos = 15;
    }
    if (pos >= length || bytes[pos] != 4) {
        return -1;
    }
    ++pos;
    const int64_t configLength = readDescrLength(bytes, length, &pos);
    if (configLength < 0 || pos >= length) {
        return -1;
    }
    const int32_t objectType = bytes[pos];
    // The fixed part takes 13 bytes, and a nested descriptor needs at least a tag and a length
    // byte more, so up to 14 there is no room for tag 5.
    if (configLength <= 14) {
        return objectType;
    }
    // Object type, stream type, buffer size and two bit rates: 1 + 1 + 3 + 4 + 4 bytes.
    pos += 13;
    if (pos >= length || bytes[pos] != 5) {
        return objectType;
    }
    ++pos;
    const int64_t infoLength = readDescrLength(bytes, length, &pos);
    if (infoLength > 0 && pos + infoLength <= length) {
        m_codecData.Write(bytes + pos, static_cast<uint32_t>(infoLength), false);
    }
    return objectType;
}

// Puts a start code in place of the 16-bit length the configuration boxes use, so m_codecData
// becomes a start-code-delimited stream: a 25-byte unit adds 29 bytes.
bool CStsdBox::appendNal(const uint8_t* bytes, uint32_t length)
{
    static const uint8_t startCode[4] = { 0, 0, 0, 1 };
    return m_codecData.Write(startCode, 4, false) == 0 && m_codecData.Write(bytes, length, false) == 0;
}

// Copies the sequence sets, then the picture sets, from an avcC box. Earlier codec data is dropped
// only once the length check has passed. A set cut off by the end of the box stops the copy, yet
// the sets before it stay and the result is still 0.
int32_t CStsdBox::getAvccInfo(const uint8_t* bytes, int64_t length)
{
    if (bytes == nullptr || length <= 14) {
        MP4_LOG(printError, "GetAvccInfo Param Error %p, %d \n", static_cast<const void*>(bytes), static_cast<int>(length));
        return -1;
    }
    m_codecData.Clear();
    int64_t pos = 14;
    // The sequence set count is the low five bits of byte 13; the picture set count is a whole
    // byte that lies behind the last sequence set. With one sequence set of 25 bytes, its length
    // is at 14, its data at 16 to 40 and the picture set count at 41.
    int sets[2] = { bytes[13] & 0x1F, 0 };
    for (int kind = 0; kind < 2; ++kind) {
        if (kind == 1) {
            if (pos >= length) {
                break;
            }
            sets[1] = bytes[pos++];
        }
        for (int i = 0; i < sets[kind]; ++i) {
            if (pos + 2 > length) {
                return 0;
            }
            const uint32_t nalLength = ReadBE16(bytes + pos);
            if (pos + 2 + nalLength > length) {
                MP4_LOG(printError, "Avcc Lost Nal Data, nalLength = %d, actualLength = %d \n", static_cast<int>(nalLength),
                    static_cast<int>(length - pos - 2));
                return 0;
            }
            appendNal(bytes + pos + 2, nalLength);
            pos += 2 + nalLength;
        }
    }
    MP4_LOG(printDebug, "Avcc Parse Success! SPSNum = %d, PPSNum = %d, CodecLen = %d \n", sets[0], sets[1],
        static_cast<int>(m_codecData.used()));
    return 0;
}

// Unlike avcC, the units come in arrays that each carry their own count. Units are copied in file
// order without looking at the array's type byte, and a cut-off unit ends the copy with the
// earlier ones kept.
int32_t CStsdBox::getHvccInfo(const uint8_t* bytes, int64_t length)
{
    if (bytes == nullptr || length < 31) {
        MP4_LOG(printError, "GetHvccInfo Param Error %p, %d \n", static_cast<const void*>(bytes), static_cast<int>(length));
        return -1;
    }
    m_codecData.Clear();
    // The 8-byte box header and 22 bytes of fixed configuration precede the array count.
    const int arrays = bytes[30];
    int64_t pos = 31;
    int nals = 0;
    // Each array names its NAL units' count: an array of several parameter
    // sets keeps all of them.
    for (int a = 0; a < arrays; ++a) {
        if (pos + 3 > length) {
            break;
        }
        const int count = ReadBE16(bytes + pos + 1);
        // One type byte and a 16-bit count. For a first array with one 24-byte unit, the unit's
        // length is at 34, its data at 36 to 59, and the next array starts at 60.
        pos += 3;
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > length) {
                return 0;
            }
            const uint32_t nalLength = ReadBE16(bytes + pos);
            if (pos + 2 + nalLength > length) {
                MP4_LOG(printError, "Hvcc Lost Nal Data, nalLength = %d, actualLength = %d \n", static_cast<int>(nalLength),
                    static_cast<int>(length - pos - 2));
                return 0;
            }
            appendNal(bytes + pos + 2, nalLength);
            pos += 2 + nalLength;
            ++nals;
        }
    }
    MP4_LOG(printDebug, "Hvcc Parse Success! nalNum = %d, CodecLen = %d \n", nals, static_cast<int>(m_codecData.used()));
    return 0;
}

namespace {

// An entry array that cannot be had leaves its reader empty; the walk
// ends with the rest of the sample table.
int64_t allocFailed(int64_t length)
{
    MP4_LOG(printError, "alloc memory failed！\n");
    return length;
}

// Entry count at 12 clamped to what fits behind the fixed part.
uint32_t fittingCount(int64_t size, int64_t fixed, int64_t width, uint32_t count)
{
    // A 40-byte box with 16 fixed bytes and 8-byte entries holds 3, whatever larger count it
    // declares. A size below the fixed part can make the quotient negative, which becomes 0. The
    // clamp also bounds the allocation that follows.
    const int64_t fit = (size - fixed) / width;
    return static_cast<int64_t>(count) < fit ? count : static_cast<uint32_t>(fit > 0 ? fit : 0);
}

} // namespace

int64_t CSttsBox::Parse(const uint8_t* bytes, int64_t length)
{
    if (length < 16) {
        return length;
    }
    const int64_t size = boundedSize(bytes, length);
    const uint32_t count = fittingCount(size, 16, 8, ReadBE32(bytes + 12));
    try {
        m_lsEntry.resize(count);
    } catch (const std::bad_alloc&) {
        m_lsEntry = std::vector<Entry>();
        return allocFailed(length);
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_lsEntry[i] = { ReadBE32(bytes + 16 + 8 * i), ReadBE32(bytes + 20 + 8 * i) };
        m_totalSamples += m_lsEntry[i].count;
        m_totalDuration += m_lsEntry[i].count * m_lsEntry[i].duration;
    }
    m_index = 0;
    m_used = 0;
    m_handedOut = 0;
    return size;
}

// Expands the run-length entries one sample at a time: {2, 100}, {0, 5}, {1, 40} yields 100, 100,
// 40, then -1. The 64-bit result keeps -1 apart from every 32-bit duration.
int64_t CSttsBox::GetCurItem()
{
    if (m_lsEntry.empty()) {
        MP4_LOG(printError, "m_lsEntry is empty!\n");
        return -1;
    }
    // A loop rather than a single step, because entries with a zero count must be passed over in
    // one call.
    while (m_index < m_lsEntry.size() && m_used >= m_lsEntry[m_index].count) {
        ++m_index;
        m_used = 0;
    }
    if (m_index >= m_lsEntry.size()) {
        if (m_totalSamples != m_handedOut + 1) {
            MP4_LOG(printWarn, "stts sampleCount error!\n");
        }
        return -1;
    }
    ++m_used;
    ++m_handedOut;
    return m_lsEntry[m_index].duration;
}

// Sums whole runs without touching the cursor, so it can be called during a walk. For {2, 100},
// {3, 50} and samples 1 to 4 it adds 2 * 100, moves first to 3, then adds (4 - 3) * 50, giving
// 250. If the table ends before last, the sum covers the samples it has.
uint32_t CSttsBox::GetDuration(uint32_t first, uint32_t last) const
{
    if (last <= first || m_lsEntry.empty()) {
        return UINT32_MAX;
    }
    uint64_t cumulative = 0;
    uint32_t sum = 0;
    for (const Entry& entry : m_lsEntry) {
        cumulative += entry.count;
        if (cumulative < first) {
            continue;
        }
        if (cumulative < last) {
            sum += static_cast<uint32_t>(cumulative - first + 1) * entry.duration;
            first = static_cast<uint32_t>(cumulative + 1);
        } else {
            sum += (last - first) * entry.duration;
            break;
        }
    }
    return sum;
}

int64_t CStssBox::Parse(const uint8_t* bytes, int64_t length)
{
    if (length < 16) {
        return length;
    }
    const int64_t size = boundedSize(bytes, length);
    const uint32_t count = fittingCount(size, 16, 4, ReadBE32(bytes + 12));
    try {
        m_lsEntry.resize(count);
    } catch (const std::bad_alloc&) {
        m_lsEntry = std::vector<uint32_t>();
        return allocFailed(length);
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_lsEntry[i] = ReadBE32(bytes + 16 + 4 * i);
    }
    m_index = 0;
    return size;
}

// Sample numbers start at 1, which leaves 0 free to mean the end.
uint32_t CStssBox::GetCurItem()
{
    if (m_lsEntry.empty()) {
        MP4_LOG(printError, "m_lsEntry is empty!\n");
        return 0;
    }
    return m_index < m_lsEntry.size() ? m_lsEntry[m_index++] : 0;
}

int64_t CStscBox::Parse(const uint8_t* bytes, int64_t length)
{
    if (length < 16) {
        return length;
    }
    const int64_t size = boundedSize(bytes, length);
    const uint32_t count = fittingCount(size, 16, 12, ReadBE32(bytes + 12));
    std::vector<Entry> entries;
    try {
        // Both vectors get their memory inside the try block; the later push_back calls stay
        // within the reserved capacity and cannot throw.
        entries.resize(count);
        m_lsEntry.clear();
        m_lsEntry.reserve(count);
    } catch (const std::bad_alloc&) {
        m_lsEntry = std::vector<Entry>();
        return allocFailed(length);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + 16 + 12 * i;
        entries[i] = { ReadBE32(e), ReadBE32(e + 4), ReadBE32(e + 8) };
    }
    // First chunks become run lengths; the last run never ends. A run whose
    // next one does not start later is empty.
    for (uint32_t i = 0; i < count; ++i) {
        // First chunks 1, 3, 7 become runs of 2, 4 and UINT32_MAX; with 1, 1, 5 the first run is 0
        // and gets dropped below. The last run is never 0, so a table with entries keeps at least
        // one.
        entries[i].chunks = i + 1 < count
            ? (entries[i + 1].chunks > entries[i].chunks ? entries[i + 1].chunks - entries[i].chunks : 0)
            : UINT32_MAX;
    }
    for (const Entry& entry : entries) {
        if (entry.chunks != 0) {
            m_lsEntry.push_back(entry);
        }
    }
    m_index = 0;
    m_used = 0;
    return size;
}

// One step forward is enough, since Parse drops empty runs. The last entry repeats without end, so
// a walk over chunks has to stop on the chunk offsets, not on this result.
int64_t CStscBox::GetCurItem()
{
    if (m_lsEntry.empty()) {
        MP4_LOG(printError, "m_lsEntry is empty!\n");
        return -1;
    }
    if (m_used >= m_lsEntry[m_index].chunks && m_index + 1 < m_lsEntry.size()) {
        ++m_index;
        m_used = 0;
    }
    ++m_used;
    return m_lsEntry[m_index].samplesPerChunk;
}

int64_t CStszBox::Parse(const uint8_t* bytes, int64_t length)
{
    if (length < 20) {
        return length;
    }
    const int64_t size = boundedSize(bytes, length);
    m_constantSize = ReadBE32(bytes + 12);
    m_sampleCount = ReadBE32(bytes + 16);
    m_lsEntry.clear();
    // With a constant size the box carries no entries, so the sample count stands as declared;
    // otherwise it is clamped to the entries that fit.
    if (m_constantSize != 0) {
        m_largest = m_constantSize;
    } else {
        m_sampleCount = fittingCount(size, 20, 4, m_sampleCount);
        try {
            m_lsEntry.resize(m_sampleCount);
        } catch (const std::bad_alloc&) {
            m_lsEntry = std::vector<uint32_t>();
            // A zero count makes GetCurItem answer -1 at once, in line with the emptied array.
            m_sampleCount = 0;
            m_largest = 0;
            return allocFailed(length);
        }
        m_largest = 0;
        for (uint32_t i = 0; i < m_sampleCount; ++i) {
            m_lsEntry[i] = ReadBE32(bytes + 20 + 4 * i);
            m_largest = m_lsEntry[i] > m_largest ? m_lsEntry[i] : m_largest;
        }
    }
    m_index = 0;
    return size;
}

// A size of 0 is a valid answer for an empty sample; only -1 means the end. The constant size is
// handed out m_sampleCount times.
int64_t CStszBox::GetCurItem()
{
    if (m_index >= m_sampleCount) {
        return -1;
    }
    if (m_constantSize != 0) {
        ++m_index;
        return m_constantSize;
    }
    if (m_lsEntry.empty()) {
        MP4_LOG(printError, "m_lsEntry is empty!\n");
        return -1;
    }
    if (m_index >= m_lsEntry.size()) {
        return -1;
    }
    return m_lsEntry[m_index++];
}

// The flag selects 8-byte offsets (co64) instead of 4-byte ones (stco); both end up in the same
// 64-bit array, so GetCurItem need not know which box was read.
int64_t CStcoBox::Parse(const uint8_t* bytes, int64_t length, bool wide)
{
    if (length < 16) {
        MP4_LOG(printWarn, "Stco has no enough data. %d \n", static_cast<int>(length));
        return length;
    }
    const int64_t size = boundedSize(bytes, length);
    const int64_t width = wide ? 8 : 4;
    const uint32_t count = fittingCount(size, 16, width, ReadBE32(bytes + 12));
    try {
        m_lsEntry.resize(count);
    } catch (const std::bad_alloc&) {
        m_lsEntry = std::vector<int64_t>();
        return allocFailed(length);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + 16 + width * i;
        // The 32-bit value is widened as unsigned, so an offset of 0x80000000 stays 2147483648 and
        // cannot be mistaken for the -1 that marks the end.
        m_lsEntry[i] = wide ? static_cast<int64_t>(ReadBE64(e)) : static_cast<int64_t>(ReadBE32(e));
    }
    m_index = 0;
    return size;
}

int64_t CStcoBox::GetCurItem()
{
    if (m_lsEntry.empty()) {
        MP4_LOG(printError, "m_lsEntry is empty!\n");
        return -1;
    }
    if (m_index >= m_lsEntry.size()) {
        MP4_LOG(printDebug, "Stco end nIndex = %d, EntryCount = %d\n", static_cast<int>(m_index),
            static_cast<int>(m_lsEntry.size()));
        return -1;
    }
    const int64_t offset = m_lsEntry[m_index];
    MP4_LOG(printDebug, "Stco GetCurItem [%d, %lld] \n", static_cast<int>(m_index), static_cast<long long>(offset));
    ++m_index;
    return offset;
}

} // namespace StreamParser
} // namespace Orvik
