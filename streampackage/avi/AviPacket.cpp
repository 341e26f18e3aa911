/*
 * Lays one video stream and at most one audio stream out as AVI chunks and keeps the indexes and
 * headers that describe them. Start fixes the layout and puts out placeholder headers, InputFrame
 * appends each accepted frame at m_riff.end and records it for the indexes, and Flush closes the
 * open RIFF and then rewrites the header list in place. Once a RIFF passes the limit it is closed
 * and a further segment begins, as long as the super indexes have room. Sequential output takes
 * another path: frames are held until the streams are known, then the head and the held bytes go
 * out once and nothing is rewritten.
 */
#include "streampackage/avi/AviPacket.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "streampackage/core/SGFunctions.h"

namespace Orvik {
namespace StreamPackage {

namespace {

// Sizes include the 8-byte chunk or list header, except superHeadSize, which counts only the index
// fields ahead of the entries. A video list is 12 + 64 (strh) + 48 (strf) + 8 + 1024 = 1156; audio
// has a 26-byte strf, so 1134. headSize is 12 + 4104 + 12 = 4128, where the first chunk goes.
enum : uint32_t {
    mainHeaderSize = 64,
    listHeadSize = 12,
    videoListSize = 1156,
    audioListSize = 1134,
    odmlListSize = 268,
    superHeadSize = 24,
    headSize = 4128, // RIFF, header list and the movi list header
};

// Stream number 0 is video and 1 is audio here, in m_streams and in Riff::index; the three must
// keep the same order.
const char* const chunkCode[2] = {"00dc", "01wb"};
const char* const indexCode[2] = {"ix00", "ix01"};

// Any other sub type is flagged as non-key in both indexes and cannot declare the video stream,
// unless its encode type is 3.
bool isKey(int32_t subType)
{
    return subType == 0 || subType == 18 || subType == 20;
}

// Appends little-endian values and codes to a byte vector.
class CBytes {
public:
    // Only a reference is kept, so the vector must outlive the writer. Appending can move the
    // storage: take data() after the last append.
    explicit CBytes(std::vector<uint8_t>& out) : m_out(out) {}
    void u16(uint32_t v)
    {
        uint8_t b[2];
        WriteLE16(b, v);
        m_out.insert(m_out.end(), b, b + 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4];
        WriteLE32(b, v);
        m_out.insert(m_out.end(), b, b + 4);
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void u8(uint32_t v) { m_out.push_back(static_cast<uint8_t>(v)); }
    // Copies exactly four characters and no terminator.
    void code(const char* fourcc) { m_out.insert(m_out.end(), fourcc, fourcc + 4); }
    void zeros(uint32_t n) { m_out.insert(m_out.end(), n, 0); }
    uint32_t size() const { return static_cast<uint32_t>(m_out.size()); }

private:
    std::vector<uint8_t>& m_out;
};

// Only prints a mismatch; the bytes go out regardless. After changing a field in the header list,
// adjust the planned sizes too, or every later offset in the head shifts.
void checkSize(const char* format, uint32_t planned, uint32_t actual)
{
    if (planned != actual) {
        std::printf(format, planned, actual);
        std::printf(" \n");
    }
}

// The data size of a super index: 1024 bytes, more once it holds more than
// 62 entries.
uint32_t superDataSize(size_t entries)
{
    // 62 entries need 24 + 992 = 1016 bytes and stay within 1024; 63 need 1032, and from there the
    // index grows by 16 bytes an entry.
    uint32_t need = superHeadSize + 16 * static_cast<uint32_t>(entries);
    return need > 1024 ? need : 1024;
}

} // namespace

CAviPacket::CAviPacket(int32_t type, const SG_CREATE_PARAM* param) : CPackage(type, param) {}

uint32_t CAviPacket::frameRate() const
{
    // A declared rate of 0 means unknown; the rate then comes from what InputFrame fed to m_rate.
    return m_declaredRate != 0 ? m_declaredRate : m_rate.Derived();
}

void CAviPacket::declareVideo(int32_t encodeType, uint32_t width, uint32_t height, uint32_t rate)
{
    m_streams[0].declared = true;
    m_streams[0].encodeType = encodeType;
    m_width = width;
    m_height = height;
    m_declaredRate = rate;
}

void CAviPacket::declareAudio(int32_t encodeType, uint32_t channels, uint32_t bits, uint32_t sampleRate)
{
    m_streams[1].declared = true;
    m_streams[1].encodeType = encodeType;
    m_formatTag = WaveFormatTag(static_cast<uint32_t>(encodeType));
    // Zero would make the byte rate and block align in the wave format 0, so missing values become
    // mono and 16 bits.
    m_channels = channels != 0 ? channels : 1;
    m_bits = bits != 0 ? bits : 16;
    m_sampleRate = sampleRate;
}

int32_t CAviPacket::Start(const SG_START_PARAM* param, uint32_t)
{
    if (param != nullptr) {
        // An optional description: video at byte 4, audio at byte 132.
        const uint8_t* d = reinterpret_cast<const uint8_t*>(param);
        uint32_t v[5], a[5];
        // Both descriptions are read whatever param->size says, so the caller's record must span
        // at least 152 bytes. The first word of each only says whether it is present.
        std::memcpy(v, d + 4, sizeof(v));
        std::memcpy(a, d + 132, sizeof(a));
        if (v[0] != 0) {
            declareVideo(static_cast<int32_t>(v[1]), v[2], v[3], v[4]);
        }
        // Audio is taken only beside a declared video stream and only with a format that has a
        // WAVE tag; otherwise it is left for InputFrame to declare.
        if (a[0] != 0 && m_streams[0].declared && WaveFormatTag(a[1]) != 0) {
            declareAudio(static_cast<int32_t>(a[1]), a[2], a[3], a[4]);
        }
        // The size check keeps a shorter record, which ends before this field, from being read
        // past its end.
        m_sequential = param->size >= offsetof(SG_START_PARAM, sequentialOutput) + 4 && param->sequentialOutput != 0;
    }
    m_riff = Riff();
    m_riff.start = 0;
    m_riff.end = headSize;
    // Index offsets count from the "movi" code itself, at 4116 + 8 = 4124, not from the first
    // chunk at 4128.
    m_riff.moviCode = moviListOffset + 8;
    m_legacy.clear();
    m_started = true;
    m_riffOpen = true;
    if (m_sequential) {
        // The head goes out once the streams are known.
        m_holding = true;
        return SG_OK;
    }
    writeHead();
    return SG_OK;
}

void CAviPacket::writeHead()
{
    // Sizes that cannot be rewritten say "to the end of the stream".
    const uint32_t openSize = 0xFFFFFFFFu;
    std::vector<uint8_t> head;
    CBytes b(head);
    b.code("RIFF");
    // The placeholders describe a file without frames: RIFF size 4120 and a movi list of 4, just
    // its code. closeFirstRiff overwrites both.
    b.u32(m_sequential ? openSize : headSize - 8);
    b.code("AVI ");
    emit(head.data(), head.size(), 0);
    writeHeaderList();
    // Clearing the vector keeps b bound to it, so the second emit carries the movi list head
    // alone.
    head.clear();
    b.code("LIST");
    b.u32(m_sequential ? openSize : 4);
    b.code("movi");
    emit(head.data(), head.size(), moviListOffset);
}

void CAviPacket::emit(const void* data, uint32_t length, uint64_t offset)
{
    if (m_holding) {
        // Held pieces follow each other: frames only, in order.
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // The offset is dropped while holding. That works because writeChunk emits header, data
        // and padding back to back, and releaseHead puts the whole run at headSize, where
        // m_riff.end started.
        m_held.insert(m_held.end(), bytes, bytes + length);
        return;
    }
    Output(static_cast<const uint8_t*>(data), length, offset, 0);
}

void CAviPacket::releaseHead()
{
    if (!m_holding) {
        return;
    }
    // Must be cleared before writeHead, or emit would append the head to the held frames instead
    // of sending it out.
    m_holding = false;
    writeHead();
    if (!m_held.empty()) {
        emit(m_held.data(), static_cast<uint32_t>(m_held.size()), headSize);
    }
    m_held.clear();
    m_held.shrink_to_fit();
}

uint32_t CAviPacket::superRoom() const
{
    // With one more entry in each declared stream and the OpenDML list: the
    // JUNK rest must stay 0 or hold its own header.
    uint32_t size = listHeadSize + mainHeaderSize + odmlListSize;
    for (int s = 0; s < 2; ++s) {
        if (m_streams[s].declared) {
            size += (s == 0 ? videoListSize : audioListSize) - 1024 + superDataSize(m_streams[s].super.size() + 1);
        }
    }
    // Works as a yes or no. With video alone the sum is 500 + 16n for n entries: 224 entries give
    // 4084 and leave 20 bytes for JUNK, while 225 give 4100 and leave 4, too few for its 8-byte
    // header.
    return size == headerListSize || size + 8 <= headerListSize ? 1 : 0;
}

// Frames that are ignored also return SG_OK, so the caller cannot tell them from written ones.
// Input before Start, after Flush or without a body falls in that group.
int32_t CAviPacket::InputFrame(const SG_FRAME_INFO* frame, uint32_t)
{
    if (frame == nullptr || frame->body == nullptr || frame->bodyLength == 0 || !m_started || m_flushed) {
        return SG_OK;
    }
    int stream = -1;
    bool key = false;
    if (frame->frameType == 1) {
        if (frame->frameRate == 0) {
            // Runs before the declaration checks, so pictures that are then dropped still feed the
            // derived rate.
            m_rate.Rate(*frame);
        }
        key = isKey(frame->subType);
        // The stream begins at a key frame, so a reader can decode from the first chunk; encode
        // type 3 (MJPG) may begin at any frame.
        if (!m_streams[0].declared && (key || frame->encodeType == 3)) {
            declareVideo(frame->encodeType, frame->width, frame->height, frame->frameRate);
        }
        if (!m_streams[0].declared) {
            return SG_OK;
        }
        stream = 0;
    } else if (frame->frameType == 2) {
        // Sound ahead of the first declared picture is dropped, not held.
        if (!m_streams[0].declared) {
            return SG_OK;
        }
        if (!m_streams[1].declared && WaveFormatTag(static_cast<uint32_t>(frame->encodeType)) != 0) {
            declareAudio(frame->encodeType, frame->channels, frame->bitsPerSample, frame->sampleRate);
        }
        // The header describes one audio format, so sound of another encode type than the declared
        // one is skipped.
        if (!m_streams[1].declared || frame->encodeType != m_streams[1].encodeType) {
            if (!m_streams[1].declared) {
                // Sound this file cannot carry: no sound stream to wait for.
                releaseHead();
            }
            return SG_OK;
        }
        stream = 1;
        key = true;
    } else {
        return SG_OK;
    }
    if (!m_riffOpen) {
        // The last RIFF was closed without room for another in the super
        // indexes.
        return errorSegment;
    }
    // The chunk is written before the hold and size tests below, so the frame that ends the hold
    // is among the held bytes, and a RIFF passes the limit by its last chunk.
    writeChunk(stream, *frame, key);
    if (m_sequential) {
        // One open-ended RIFF: no index, no segments, as nothing can be
        // rewritten.
        if (m_holding
            && (m_streams[1].declared || m_streams[0].chunks >= holdFrames || m_held.size() >= holdBytes)) {
            releaseHead();
        }
        return SG_OK;
    }
    // The next segment is opened at once. If there is no room, this frame still succeeds and the
    // next accepted one gets errorSegment.
    if (m_riff.end - m_riff.start - 8 > riffLimit) {
        if (!m_inSegment) {
            closeFirstRiff();
        } else {
            closeSegment();
        }
        if (superRoom() != 0) {
            beginSegment(m_riff.end);
        }
    }
    return SG_OK;
}

void CAviPacket::writeChunk(int stream, const SG_FRAME_INFO& frame, bool key)
{
    uint32_t length = frame.bodyLength;
    uint8_t head[8];
    std::memcpy(head, chunkCode[stream], 4);
    WriteLE32(head + 4, length);
    uint64_t at = m_riff.end;
    emit(head, 8, at);
    emit(frame.body, length, at + 8);
    // Chunks start on even offsets, while the size field and the indexes keep the true length: 5
    // bytes of data occupy 8 + 6 = 14.
    uint32_t padded = length + (length & 1);
    if (length & 1) {
        static const uint8_t zero = 0;
        emit(&zero, 1, at + 8 + length);
    }
    // Every non-key frame is marked, not sub types 1 and 19 only: an unmarked B frame is a seek point that decodes broken.
    m_riff.index[stream].push_back(
        ChunkEntry {static_cast<uint32_t>(at + 8 - m_riff.moviCode), length | (key ? 0 : 0x80000000u)});
    // idx1 covers the first RIFF only; chunks in later segments are found through the standard
    // indexes.
    if (!m_inSegment) {
        uint8_t entry[16];
        std::memcpy(entry, chunkCode[stream], 4);
        WriteLE32(entry + 4, key ? 0x10 : 0);
        WriteLE32(entry + 8, static_cast<uint32_t>(at - m_riff.moviCode));
        WriteLE32(entry + 12, length);
        m_legacy.insert(m_legacy.end(), entry, entry + 16);
    }
    m_riff.end += 8 + padded;
    Stream& s = m_streams[stream];
    ++s.chunks;
    s.bytes += length;
    if (length > s.largest) {
        s.largest = length;
    }
}

// Appends one index chunk for each stream that has entries, inside the movi list, so it must run
// before the list size is computed. Each chunk takes 32 + 8n bytes: 100 entries make 832, with 824
// in the size field.
void CAviPacket::writeStandardIndexes(Riff& riff)
{
    for (int stream = 0; stream < 2; ++stream) {
        const std::vector<ChunkEntry>& entries = riff.index[stream];
        if (entries.empty()) {
            continue;
        }
        std::vector<uint8_t> chunk;
        chunk.reserve(32 + 8 * entries.size());
        CBytes b(chunk);
        b.code(indexCode[stream]);
        b.u32(24 + 8 * static_cast<uint32_t>(entries.size()));
        b.u16(2);
        b.u8(0);
        b.u8(1);
        b.u32(static_cast<uint32_t>(entries.size()));
        b.code(chunkCode[stream]);
        // The 64-bit base lets the entries stay 32-bit even in segments that lie beyond 4 GiB.
        b.u64(riff.moviCode);
        b.u32(0);
        for (const ChunkEntry& entry : entries) {
            b.u32(entry.offset);
            b.u32(entry.size);
        }
        emit(chunk.data(), b.size(), riff.end);
        // Records the index chunk's absolute file offset, its size with the header and its entry
        // count; writeHeaderList turns these into the "indx" entries.
        m_streams[stream].super.push_back(
            SuperEntry {riff.end, b.size(), static_cast<uint32_t>(entries.size())});
        if (stream == 0) {
            m_totalFrames += static_cast<uint32_t>(entries.size());
        }
        riff.end += b.size();
    }
}

void CAviPacket::closeFirstRiff()
{
    // The same limit as in InputFrame. A file that ends within it gets idx1 alone, so its super
    // indexes stay JUNK and it has no "odml" list.
    if (m_riff.end - 8 > riffLimit) {
        writeStandardIndexes(m_riff);
    }
    // Taken after the standard indexes and before idx1, because the former belong to the movi list
    // and idx1 follows it.
    uint64_t moviEnd = m_riff.end;
    std::vector<uint8_t> idx1;
    CBytes b(idx1);
    b.code("idx1");
    b.u32(static_cast<uint32_t>(m_legacy.size()));
    emit(idx1.data(), b.size(), m_riff.end);
    if (!m_legacy.empty()) {
        emit(m_legacy.data(), static_cast<uint32_t>(m_legacy.size()), m_riff.end + 8);
    }
    m_riff.end += 8 + m_legacy.size();
    m_legacy.clear();
    m_legacy.shrink_to_fit();
    uint8_t size[4];
    // Sizes leave out the 8-byte header before their data. Without any frame, end is 4128 + 8 =
    // 4136, giving a RIFF size of 4128 and a movi size of 4.
    WriteLE32(size, static_cast<uint32_t>(m_riff.end - 8));
    emit(size, 4, 4);
    WriteLE32(size, static_cast<uint32_t>(moviEnd - moviListOffset - 8));
    emit(size, 4, moviListOffset + 4);
    m_inSegment = true;
    m_riffOpen = false;
}

// Replacing m_riff discards the previous chunk entries, so the previous RIFF must be closed first.
// The position comes by value, since the caller passes m_riff.end, which is reset here.
void CAviPacket::beginSegment(uint64_t at)
{
    m_riff = Riff();
    m_riff.start = at;
    m_riff.end = at + 24;
    m_riff.moviCode = at + 20;
    ++m_segments;
    m_riffOpen = true;
    std::vector<uint8_t> head;
    CBytes b(head);
    b.code("RIFF");
    // 16 covers "AVIX", the LIST header and "movi". A segment that gets no frame is closed with
    // these same sizes, 16 and 4.
    b.u32(16);
    b.code("AVIX");
    b.code("LIST");
    b.u32(4);
    b.code("movi");
    emit(head.data(), b.size(), at);
}

void CAviPacket::closeSegment()
{
    writeStandardIndexes(m_riff);
    uint8_t size[4];
    WriteLE32(size, static_cast<uint32_t>(m_riff.end - m_riff.start - 8));
    emit(size, 4, m_riff.start + 4);
    // The list data begins with "movi" at start + 20, hence the 20; the size field sits just
    // before it at start + 16.
    WriteLE32(size, static_cast<uint32_t>(m_riff.end - m_riff.start - 20));
    emit(size, 4, m_riff.start + 16);
    m_riffOpen = false;
}

int32_t CAviPacket::Flush(uint32_t, uint32_t)
{
    if (!m_started || m_flushed) {
        return SG_OK;
    }
    m_flushed = true;
    if (m_sequential) {
        // Needed for a clip that ended before anything released the head; otherwise it does
        // nothing.
        releaseHead();
        return SG_OK;
    }
    if (m_riffOpen) {
        if (m_inSegment) {
            closeSegment();
        } else {
            closeFirstRiff();
        }
    }
    // Must come last: closing the RIFF adds the super index entries and the frame total that this
    // list reports.
    writeHeaderList();
    return SG_OK;
}

// Produces exactly headerListSize bytes each time, with JUNK filling the rest, so the call from
// Flush covers the placeholder from Start without moving the movi list.
void CAviPacket::writeHeaderList()
{
    const Stream& video = m_streams[0];
    const Stream& audio = m_streams[1];
    uint32_t rate = frameRate();
    bool odml = !video.super.empty() || !audio.super.empty();
    uint32_t streams = (video.declared ? 1 : 0) + (audio.declared ? 1 : 0);
    uint32_t largest = video.largest > audio.largest ? video.largest : audio.largest;

    std::vector<uint8_t> list;
    list.reserve(headerListSize);
    CBytes b(list);
    b.code("LIST");
    b.u32(headerListSize - 8);
    b.code("hdrl");

    uint32_t mark = b.size();
    b.code("avih");
    b.u32(56);
    b.u32(1000000 / rate);
    // Average bytes per second: 2,500,000 bytes in 250 frames at 25 per second give 250,000. The
    // 64-bit byte count keeps the product from overflowing 32 bits.
    b.u32(video.chunks != 0 ? static_cast<uint32_t>(video.bytes * rate / video.chunks) : 0);
    b.u32(0);
    b.u32(0x810);
    // A stream's counts are not known when its head goes out: 0, as readers
    // of streams take it.
    b.u32(m_sequential ? 0 : video.chunks);
    b.u32(0);
    b.u32(streams);
    b.u32(largest);
    b.u32(m_width);
    b.u32(m_height);
    b.zeros(16);
    checkSize("WriteMainHeader Error! MainHeader Size = %d, Actual Size = %d", mainHeaderSize, b.size() - mark);

    for (int s = 0; s < 2; ++s) {
        const Stream& stream = m_streams[s];
        if (!stream.declared) {
            continue;
        }
        uint32_t superData = superDataSize(stream.super.size());
        uint32_t planned = (s == 0 ? videoListSize : audioListSize) - 1024 + superData;
        uint32_t listMark = b.size();
        b.code("LIST");
        b.u32(planned - 8);
        b.code("strl");

        uint32_t strhMark = b.size();
        const char* handler = stream.encodeType == 1 ? "XVID" : stream.encodeType == 3 ? "MJPG" : "H264";
        b.code("strh");
        b.u32(56);
        b.code(s == 0 ? "vids" : "auds");
        if (s == 0) {
            b.code(handler);
        } else {
            b.u32(1);
        }
        b.u32(0);
        b.u16(0);
        b.u16(0);
        b.u32(0);
        if (s == 0) {
            b.u32(1);
            b.u32(rate);
        } else {
            b.u32(2);
            // With a scale of 2 the quotient counts 2-byte units per second. Mono at 8000 Hz:
            // 16-bit PCM (tag 1) gives 16000 / 2 = 8000 units, and G.711 (tags 6 and 7) gives 8000
            // / 2 = 4000, or 8000 bytes.
            b.u32(m_formatTag == 1 ? 2 * m_sampleRate : m_formatTag == 6 || m_formatTag == 7 ? m_sampleRate : 0);
        }
        b.u32(0);
        b.u32(m_sequential ? 0 : stream.chunks);
        // The fixed values serve a head written before any chunk of the stream exists.
        b.u32(stream.largest != 0 ? stream.largest : s == 0 ? 1048576 : 0x3000);
        b.u32(0xFFFFFFFFu);
        // Video chunks are frames of their own size.
        b.u32(s == 0 ? 0 : 2);
        b.u16(0);
        b.u16(0);
        b.u16(m_width);
        b.u16(m_height);
        checkSize("WriteStreamHeader Error! StreamHeader Size = %d, Actual Size = %d", 64, b.size() - strhMark);

        uint32_t strfMark = b.size();
        b.code("strf");
        if (s == 0) {
            b.u32(40);
            b.u32(40);
            b.u32(m_width);
            b.u32(m_height);
            b.u16(1);
            b.u16(24);
            b.code(handler);
            b.u32(m_width * m_height * 3);
            b.zeros(16);
            checkSize("WriteBitmapInfo Error! Bitmap Size = %d, Actual Size = %d", 48, b.size() - strfMark);
        } else {
            b.u32(18);
            b.u16(m_formatTag);
            b.u16(m_channels);
            b.u32(m_sampleRate);
            // Bytes per second and block align count every channel: per channel only, a stereo file plays at half speed.
            b.u32(m_sampleRate * m_bits / 8 * m_channels);
            b.u16(m_bits / 8 * m_channels);
            b.u16(m_bits);
            b.u16(0);
            checkSize("WriteWaveformat Error! WaveFormat Size = %d, Actual Size = %d", 26, b.size() - strfMark);
        }

        // The space is reserved as JUNK at the same size, so the flush can turn it into an index
        // in place, and readers skip it if no index is ever needed.
        b.code(stream.super.empty() ? "JUNK" : "indx");
        b.u32(superData);
        b.u16(4);
        b.u8(0);
        b.u8(0);
        b.u32(static_cast<uint32_t>(stream.super.size()));
        b.code(chunkCode[s]);
        b.zeros(12);
        for (const SuperEntry& entry : stream.super) {
            b.u64(entry.offset);
            b.u32(entry.size);
            b.u32(entry.duration);
        }
        // Fills up to superData: 1000 zeros with no entries, none once there are 63 or more.
        b.zeros(superData - superHeadSize - 16 * static_cast<uint32_t>(stream.super.size()));
        checkSize(s == 0 ? "WriteVideoStreamList Error! VideoStream Size = %d, Actual Size = %d"
                         : "WriteAudioStreamList Error! AudioStream Size = %d, Actual Size = %d",
                  planned, b.size() - listMark);
    }

    if (odml) {
        b.code("LIST");
        b.u32(odmlListSize - 8);
        b.code("odml");
        b.code("dmlh");
        b.u32(248);
        b.u32(m_totalFrames);
        b.zeros(244);
    }
    // A list that fills the space exactly gets no JUNK. Video and audio without super entries take
    // 2366 bytes, which leaves a JUNK payload of 1730.
    if (b.size() + 8 <= headerListSize) {
        uint32_t junk = headerListSize - b.size() - 8;
        uint32_t junkMark = b.size();
        b.code("JUNK");
        b.u32(junk);
        b.zeros(junk);
        checkSize("WriteJunk Error! Junk Size = %d, Actual Size = %d", junk + 8, b.size() - junkMark);
    }
    checkSize("WriteHeaderList Error! HeaderList Size = %d, Actual Size = %d", headerListSize, b.size());
    emit(list.data(), b.size(), headerListOffset);
}

} // namespace StreamPackage
} // namespace Orvik
