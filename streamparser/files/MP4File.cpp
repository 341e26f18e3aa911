/*
 * Locates the moov by probing for top-level box types, loads it and any fragments into m_moov,
 * then reports the samples to a callback one by one and re-reads single frames on request.
 * ParseFile runs findMoov, parseMoov and buildIndex in that order: the first leaves m_cursor on
 * the box the second reads, and the second sets the frame count and header room the third depends
 * on. Indexing and ReadFrame meet in readFrameData, which works under m_readLock on one shared
 * frame buffer but hands out copies from a separate list for each side.
 */
#include "streamparser/files/MP4File.h"

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/files/mp4/Mp4Log.h"

namespace Orvik {
namespace StreamParser {

namespace {

const char* const topLevelBoxes[] = { "free", "ftyp", "mdat", "meta", "mfra", "moof", "moov", "pdin", "skip" };

bool isTopLevelBox(const uint8_t* type)
{
    for (const char* box : topLevelBoxes) {
        if (memcmp(type, box, 4) == 0) {
            return true;
        }
    }
    return false;
}

// Offset of the first top-level type in the probe that leaves room for its
// size in front; -1 when none.
int32_t findTopLevelBox(const uint8_t* probe, int32_t length)
{
    // The scan starts at 4 because a box's size sits in the four bytes before its type. A file
    // opening with 00 00 00 18 and then ftyp matches at 4, which puts the box start at 0.
    for (int32_t i = 4; i + 4 <= length; ++i) {
        if (isTopLevelBox(probe + i)) {
            return i;
        }
    }
    return -1;
}

// A moof larger than this is not a real one.
const int64_t maxMoofSize = 64 << 20;

// No moov, or one that cannot be read.
const int32_t noMoov = 9;

} // namespace

// Must run just once per buffer, since a finished start code would read as a length of 1. The
// bytes 00 00 00 02 65 88 become 00 00 00 01 65 88 and p moves on by 6. A length that is zero or
// runs past the end stops the walk; what was converted before stays converted and the rest is left
// as it is.
void ConvertNalLengths(uint8_t* begin, uint8_t* end)
{
    uint8_t* p = begin;
    while (end - p >= 4) {
        const uint32_t length = ReadBE32(p);
        if (length == 0 || (length & 0x80000000u) != 0 || int64_t(length) > end - p - 4) {
            return;
        }
        p[0] = 0;
        p[1] = 0;
        p[2] = 0;
        p[3] = 1;
        p += 4 + length;
    }
}

// Needs at least two config bytes: after five bits of object type come four bits of frequency
// index and four of channel count. With 12 10, c is 0x1210, so the index is 4 (44100 Hz) and there
// are 2 channels.
void BuildAdtsHeader(const uint8_t* config, int32_t payloadLength, uint8_t* header)
{
    // Profile 1 (Low Complexity) whatever the object type says.
    const uint32_t c = uint32_t(config[0]) << 8 | config[1];
    WriteAdtsHeader(1, (c >> 7) & 0xF, (c >> 3) & 0xF, static_cast<uint32_t>(payloadLength), header);
}

// Takes no lock, so indexing and every ReadFrame must have ended before the object goes.
CMP4File::~CMP4File()
{
    m_cursor.reset();
    m_parser.reset();
    m_indexList.Clear();
    m_readList.Clear();
    if (m_frameFile) {
        m_frameFile->Close();
    }
}

int32_t CMP4File::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *progress = m_progress;
    return SP_OK;
}

// Sets a flag that the loops test between probes, boxes and frames, so a read under way still
// completes. Nothing in the class clears it again. Stopped during the search, ParseFile returns
// noMoov; stopped while indexing, it returns SP_OK with the frames reported so far.
int32_t CMP4File::Stop()
{
    m_stop = true;
    return SP_OK;
}

int32_t CMP4File::ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback)
{
    m_progress = 0;
    m_callback = callback;
    if (file == nullptr || !*file || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    {
        CSPAutoMutexLock guard(&m_readLock);
        // A second handle on the same file: frame reads seek on it without moving m_cursor, which
        // the box walk uses.
        m_frameFile = CreateFileManipulate((*file)->GetFileName(), IFileManipulate::modeRead);
        m_fileLength = m_frameFile->GetLength();
        if (!m_frameFile->IsOpen()) {
            return SP_ERR_FILE_OPEN;
        }
    }
    if (m_cursor == nullptr) {
        m_cursor.reset(new (std::nothrow) CSPFileCursor(*file));
        if (m_cursor == nullptr) {
            return SP_ERR_MEMORY;
        }
    }
    m_cursor->Seek(0);
    int32_t result = findMoov();
    if (result != SP_OK) {
        MP4_LOG(printError, "No Moov Found \n");
        m_progress = 100;
        return result;
    }
    result = parseMoov();
    if (result != SP_OK) {
        MP4_LOG(printError, "ParseMoov Failed \n");
        m_progress = 100;
        return result;
    }
    result = buildIndex();
    m_progress = 100;
    return result;
}

// On success the cursor stands on the size field of the moov, where parseMoov expects it. Other
// boxes are jumped over by their size; the end of the file, an unusable size or a stop all give
// noMoov.
int32_t CMP4File::findMoov()
{
    if (m_cursor == nullptr) {
        return noMoov;
    }
    uint8_t probe[1024];
    while (!m_stop) {
        const int64_t position = m_cursor->Position();
        const int32_t n = static_cast<int32_t>(m_cursor->Read(probe, sizeof(probe)));
        if (n <= 0) {
            break;
        }
        MP4_LOG(printDebug, "Read %d Bytes\n", n);
        const int32_t type = findTopLevelBox(probe, n);
        // With n at 1024 the last type tested starts at 1020. One starting at 1021 has its size at
        // 1017, which is n - 7, so the next probe begins there. Requiring n of at least 8 keeps
        // each step moving forward.
        if (type < 0) {
            // A type across two probes is seen in the next one.
            if (n < 8 || !m_cursor->Seek(position + n - 7)) {
                break;
            }
            continue;
        }
        const int64_t start = position + type - 4;
        if (!m_cursor->Seek(start)) {
            break;
        }
        if (memcmp(probe + type, "moov", 4) == 0) {
            return SP_OK;
        }
        uint8_t header[16] = {};
        if (m_cursor->Read(header, 16) < 8) {
            break;
        }
        // A 32-bit size of 1 means the real size follows the type as 64 bits.
        uint64_t size = ReadBE32(header);
        if (size == 1) {
            size = ReadBE64(header + 8);
        }
        // A size of 0 means the box runs to the end of the file, so no moov can follow it and the
        // search ends. The lower bound also guarantees progress, and the upper one keeps start +
        // size from overflowing.
        if (size < 8 || size > uint64_t(INT64_MAX - start) || !m_cursor->Seek(start + static_cast<int64_t>(size))) {
            break;
        }
    }
    return noMoov;
}

int32_t CMP4File::parseMoov()
{
    if (m_cursor == nullptr) {
        return noMoov;
    }
    const int64_t start = m_cursor->Position();
    uint8_t header[4];
    // Seeks back so that the buffer handed to m_moov holds the whole box, its header included.
    if (m_cursor->Read(header, 4) != 4 || !m_cursor->Seek(start)) {
        return noMoov;
    }
    int64_t size = ReadBE32(header);
    if (size < 8) {
        return noMoov;
    }
    // A moov cannot hold more than the file has.
    if (m_fileLength > 0 && size > m_fileLength - start) {
        size = m_fileLength - start;
    }
    // Tested again because the cut to the file's length can bring the size below a box header.
    if (size < 8) {
        return noMoov;
    }
    std::vector<uint8_t> moov;
    try {
        moov.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        return SP_ERR_MEMORY;
    }
    const int64_t got = m_cursor->Read(moov.data(), size);
    // A short read is accepted: the parser gets the count actually read, not the size the box
    // claims.
    if (got <= 0 || m_moov.Parse(moov.data(), got, m_fileLength) == 0) {
        return noMoov;
    }
    // The box can be large, so its bytes are released before indexing; m_moov must not keep
    // pointers into them.
    moov.clear();
    moov.shrink_to_fit();
    // The fragments' samples too: with the moov's alone a fragmented recording reads as empty.
    if (m_moov.IsFragmented()) {
        parseFragments();
    }
    SP_FILE_INFO info;
    // Asked after the fragments so that the totals include them. If it fails, OnFileInfo is not
    // called and m_frameCount keeps its value, 0 on a first parse, so nothing is indexed.
    if (m_moov.GetFileInfo(&info) == 0) {
        info.file_length = static_cast<uint32_t>(m_fileLength);
        m_frameCount = info.total_frames;
        const uint8_t* codec = nullptr;
        int32_t codecLength = 0;
        m_moov.GetCodecInfo(0, &codec, &codecLength);
        // At least the 7 bytes of an ADTS header. Samples are read in behind this room, so a
        // header can be set directly in front without moving them.
        m_headerRoom = static_cast<uint32_t>(codecLength > 7 ? codecLength : 7);
        {
            CSPAutoMutexLock guard(&m_readLock);
            // Capped by the file's length so that a corrupt sample size cannot cause a huge
            // reservation.
            const int64_t largest = info.max_frame_length < m_fileLength ? info.max_frame_length : m_fileLength;
            if (m_frameBuffer.Reserve(m_headerRoom + static_cast<uint32_t>(largest > 0 ? largest : 0)) != SP_OK) {
                return SP_ERR_MEMORY;
            }
        }
        m_callback->OnFileInfo(&info);
    }
    return SP_OK;
}

// Returns at the first box that cannot be read or does not fit in the file; fragments parsed
// before that stay in m_moov.
void CMP4File::parseFragments()
{
    // The moofs are found by walking the top-level boxes from the start.
    int64_t position = 0;
    std::vector<uint8_t> moof;
    while (!m_stop && position + 8 <= m_fileLength) {
        uint8_t header[16] = {};
        if (!m_cursor->Seek(position) || m_cursor->Read(header, 16) < 8) {
            return;
        }
        uint64_t size = ReadBE32(header);
        if (size == 1) {
            size = ReadBE64(header + 8);
        } else if (size == 0) {
            size = static_cast<uint64_t>(m_fileLength - position);
        }
        // The loop condition keeps position within the file, so the unsigned difference cannot
        // wrap. A size under 8 would leave the walk stuck or inside a header.
        if (size < 8 || size > uint64_t(m_fileLength - position)) {
            return;
        }
        // An oversized moof is stepped over like any other box and the walk goes on.
        if (memcmp(header + 4, "moof", 4) == 0 && size <= uint64_t(maxMoofSize)) {
            moof.resize(static_cast<size_t>(size));
            if (!m_cursor->Seek(position)
                || m_cursor->Read(moof.data(), static_cast<int64_t>(size)) != static_cast<int64_t>(size)) {
                MP4_LOG(printWarn, "moof at %lld is cut short\n", static_cast<long long>(position));
                return;
            }
            // The position goes along because data offsets in a fragment can count from the first
            // byte of its moof.
            m_moov.ParseMoof(moof.data(), static_cast<int64_t>(size), position);
        }
        position += static_cast<int64_t>(size);
    }
}

// Running out of samples before m_frameCount is logged but still counts as success. A failed read
// ends the indexing with an error.
int32_t CMP4File::buildIndex()
{
    for (int32_t i = 0; i < m_frameCount && !m_stop; ++i) {
        SP_INDEX_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        if (m_moov.GetNextFrame(&entry) != 0) {
            MP4_LOG(printWarn, "FrameCount not correctly! expect %d, actually %d", m_frameCount, i + 1);
            break;
        }
        const int32_t result = readFrameData(&entry, m_readWhileIndexing, &m_indexList);
        if (result != SP_OK) {
            // The frames before stay indexed; the caller learns the file
            // is cut short or unreadable.
            MP4_LOG(printError, "frame %d at %lld cannot be read\n", i + 1,
                static_cast<long long>(entry.index.frame_offset));
            return result == SP_ERR_FILE_READ ? SP_ERR_FILE_READ : SP_ERR_MEMORY;
        }
        // A negative answer means the callback wants no more bodies: later frames arrive with null
        // pointers and lengths alone, except those whose kind has to be read from their bytes. A
        // body that is passed lasts until the next read clears m_indexList, so the callback must
        // copy what it keeps.
        if (m_callback->OnIndex(&entry.index, &entry.frame) < 0) {
            m_readWhileIndexing = false;
        }
        // Multiplied in 64 bits because i * 100 would overflow 32 bits beyond about 21 million
        // frames. Frame 50 of 200 gives 25; the value stays below 100 until ParseFile sets it.
        m_progress = static_cast<int32_t>(int64_t(i) * 100 / m_frameCount);
    }
    return SP_OK;
}

// Expects length prefixes, not start codes, and sees just the NAL units that begin inside the
// probe. The offset is 64 bits wide so that a huge bogus length ends the loop instead of wrapping.
bool CMP4File::hasSps(const uint8_t* probe, int32_t length)
{
    int64_t offset = 0;
    while (offset + 5 < length) {
        const uint32_t nalLength = ReadBE32(probe + offset);
        if (nalLength < 1) {
            MP4_LOG(printWarn, "AVC NAL has error length! %d\n", static_cast<int>(nalLength));
            return false;
        }
        // The low five bits of the first NAL byte are the H.264 type, and 7 is an SPS: 0x67 & 0x1F
        // gives 7.
        if ((probe[offset + 4] & 0x1F) == 7) {
            return true;
        }
        offset += int64_t(nalLength) + 4;
    }
    return false;
}

int32_t CMP4File::getCodecHeader(const SP_INDEX_ENTRY& entry, bool probeSps, const uint8_t** header, int32_t* length)
{
    *header = nullptr;
    *length = 0;
    const SP_FRAME_INFO& frame = entry.frame;
    if (frame.frame_type == SP_FRAME_VIDEO) {
        if (frame.frame_sub_type != SP_VIDEO_I) {
            return SP_OK;
        }
        if (frame.encode_type == SP_VIDEO_H264_ES && probeSps) {
            // Only the bytes of this sample are looked at.
            uint8_t probe[256];
            const int32_t probeLength = frame.frame_length < 0 ? 0 : frame.frame_length < 256 ? frame.frame_length : 256;
            if (!m_frameFile) {
                return -1;
            }
            if (!m_frameFile->Seek(entry.index.frame_offset, 0) || m_frameFile->Read(probe, probeLength) != probeLength) {
                return SP_ERR_FILE_READ;
            }
            if (hasSps(probe, probeLength)) {
                return SP_OK;
            }
        }
        m_moov.GetCodecInfo(0, header, length);
        return SP_OK;
    }
    if (frame.frame_type == SP_FRAME_AUDIO) {
        const uint8_t* config = nullptr;
        int32_t configLength = 0;
        if (m_moov.GetCodecInfo(1, &config, &configLength) == 0 && configLength >= 2) {
            // frame_length must still be the bare payload length here, so readFrameData adds the
            // header's length afterwards.
            BuildAdtsHeader(config, frame.frame_length, m_adts);
            *header = m_adts;
            *length = 7;
        }
    }
    return SP_OK;
}

// The parser is kept while the encode type stays the same. For other types, or when memory runs
// out, it is null and readFrameData skips the frame-kind test.
void CMP4File::createESParser(int32_t encodeType)
{
    if (m_parser != nullptr && m_parser->GetEncodeType() == encodeType) {
        return;
    }
    m_parser.reset();
    if (encodeType == SP_VIDEO_MPEG4) {
        m_parser.reset(new (std::nothrow) CMPEG4ESParser);
    } else if (encodeType == SP_VIDEO_H264 || encodeType == SP_VIDEO_H264_ES) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
    }
}

int32_t CMP4File::readFrameData(SP_INDEX_ENTRY* entry, bool read, CSPDataList* list)
{
    CSPAutoMutexLock guard(&m_readLock);
    SP_FRAME_INFO& frame = entry->frame;
    // Without a key table the frame's kind has to come from its bytes, so the body is read even
    // when the caller did not ask for it.
    const bool unknownKind = frame.parse_status == SP_STATUS_NO_KEY_TABLE;
    if (unknownKind) {
        createESParser(frame.encode_type);
        read = true;
    }
    frame.body = nullptr;
    frame.frame = nullptr;
    const uint8_t* header = nullptr;
    int32_t headerLength = 0;
    if (!read) {
        const int32_t result = getCodecHeader(*entry, true, &header, &headerLength);
        if (result != SP_OK) {
            return result;
        }
        frame.frame_length += headerLength;
        frame.body_length = frame.frame_length;
        return SP_OK;
    }
    // Drops the copy handed out by the previous read on this list; the other list is untouched.
    list->Clear();
    if (!m_frameFile) {
        return -1;
    }
    // A sample that would end past the file is never allocated for.
    if (frame.frame_length < 0 || entry->index.frame_offset < 0
        || entry->index.frame_offset + frame.frame_length > m_fileLength) {
        MP4_LOG(printError, "frame of %d bytes at %lld ends past the file\n", frame.frame_length,
            static_cast<long long>(entry->index.frame_offset));
        return SP_ERR_FILE_READ;
    }
    const uint32_t sampleLength = static_cast<uint32_t>(frame.frame_length);
    if (m_frameBuffer.capacity() < m_headerRoom + sampleLength
        && m_frameBuffer.Reserve(m_headerRoom + sampleLength) != SP_OK) {
        return SP_ERR_MEMORY;
    }
    uint8_t* sample = m_frameBuffer.data() + m_headerRoom;
    if (!m_frameFile->Seek(entry->index.frame_offset, 0)
        || m_frameFile->Read(sample, sampleLength) != static_cast<int64_t>(sampleLength)) {
        MP4_LOG(printError, "short read of %u bytes at %lld\n", sampleLength,
            static_cast<long long>(entry->index.frame_offset));
        return SP_ERR_FILE_READ;
    }
    const bool nal = frame.encode_type == SP_VIDEO_H264_ES || frame.encode_type == SP_VIDEO_H265;
    // The SPS test reads the lengths, so it comes before they are replaced.
    const bool inbandSps = frame.frame_type == SP_FRAME_VIDEO && frame.encode_type == SP_VIDEO_H264_ES
        && hasSps(sample, static_cast<int32_t>(sampleLength < 256 ? sampleLength : 256));
    if (frame.frame_type == SP_FRAME_VIDEO && nal) {
        ConvertNalLengths(sample, sample + sampleLength);
    }
    // Has to come before getCodecHeader, which looks at the sub type found here to decide whether
    // the frame needs a header. A key frame is also marked in m_moov.
    if (unknownKind && frame.frame_type == SP_FRAME_VIDEO && m_parser != nullptr) {
        m_parser->ParseFrameInfo(sample, static_cast<int32_t>(sampleLength), &frame);
        frame.parse_status = SP_STATUS_OK;
        if (frame.frame_sub_type == SP_VIDEO_I) {
            m_moov.MarkKeyFrame(SP_FRAME_VIDEO, frame.sequence);
        }
    }
    if (!inbandSps) {
        getCodecHeader(*entry, false, &header, &headerLength);
    }
    // A longer header would make start point in front of the buffer.
    if (headerLength > static_cast<int32_t>(m_headerRoom)) {
        return SP_ERR_MEMORY;
    }
    // With a room of 40 and a 7-byte ADTS header, the sample lies at 40 and the frame starts at
    // 33.
    uint8_t* start = sample - headerLength;
    if (headerLength > 0) {
        memcpy(start, header, static_cast<size_t>(headerLength));
    }
    frame.frame_length = static_cast<int32_t>(sampleLength) + headerLength;
    frame.body_length = frame.frame_length;
    // The next read overwrites m_frameBuffer, hence the copy. A null copy is an error unless the
    // frame is empty.
    uint8_t* copy = list->AddCopy(start, frame.frame_length);
    if (copy == nullptr && frame.frame_length > 0) {
        return SP_ERR_MEMORY;
    }
    frame.body = copy;
    frame.frame = copy;
    return SP_OK;
}

// The frame is input as well as output: its type and sequence select the sample, so it is saved
// before its pointers are cleared. The body handed back lasts until the next ReadFrame clears
// m_readList. Failures other than a file read error come back as -1.
int32_t CMP4File::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr) {
        return -1;
    }
    // On failure the record points at nothing rather than at older bytes.
    SP_FRAME_INFO copy = *frame;
    frame->frame = nullptr;
    frame->body = nullptr;
    SP_INDEX_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    entry.index = *index;
    entry.frame = copy;
    if (m_moov.GetFrameByIndex(copy.frame_type, copy.sequence, &entry) != 0) {
        return -1;
    }
    const int32_t result = readFrameData(&entry, true, &m_readList);
    if (result != SP_OK) {
        return result == SP_ERR_FILE_READ ? SP_ERR_FILE_READ : -1;
    }
    *frame = entry.frame;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
