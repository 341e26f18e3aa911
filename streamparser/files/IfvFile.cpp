/*
 * Indexes an IFV file in one forward pass and reads single frames back afterwards. ParseFile opens
 * a second handle on the same file, has parseHeaders check the header objects and parseDataObjects
 * walk the tables; each entry goes to indexEntry, which lets readFrameData fetch the bytes before
 * the callback sees them. The table cursor and the frame handle are separate, so fetching a frame
 * does not move the place in the table. ReadFrame shares the frame handle with the walk under
 * m_mutex.
 */
#include "streamparser/files/IfvFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/Infra3/Print.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { errorObject = 9 };

// GUIDs in stored order: the first three groups little-endian.
const uint8_t fileHeaderGuid[16]
    = { 0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65 };
const uint8_t streamHeaderGuid[16]
    = { 0x41, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6 };
const uint8_t thirdHeaderGuid[16]
    = { 0xE3, 0xCB, 0x1A, 0x4B, 0x0B, 0x10, 0xD0, 0x11, 0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6 };
const uint8_t fourthHeaderGuid[16]
    = { 0x20, 0xDB, 0xFE, 0x4C, 0xF6, 0x75, 0xCF, 0x11, 0x9C, 0x0F, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB };
const uint8_t dataObjectGuid[16]
    = { 0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45, 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8 };

// Positions are summed in 64 bits: an object of 0x200 bytes at 0xFFFFFF00 leads to 0x100000100,
// which ends the walk instead of wrapping to 0x100.
const int64_t fourGiB = int64_t(1) << 32;

bool fourccIs(const uint8_t* bytes, const char* fourcc) { return memcmp(bytes, fourcc, 4) == 0; }

} // namespace

CIfvFile::CIfvFile() = default;

CIfvFile::~CIfvFile()
{
    CSPAutoMutexLock guard(&m_mutex);
    if (m_frameFile) {
        m_frameFile->Close();
    }
    m_indexList.Clear();
}

// An error in the data objects still passes through OnFileInfo and the step to 100. A header error
// returns before both, with progress still 0.
int32_t CIfvFile::ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback)
{
    if (callback == nullptr || file == nullptr || !*file) {
        return SP_ERR_MEMORY;
    }
    m_progress = 0;
    m_position = 0;
    m_callback = callback;
    CSPSmartPtr<IFileManipulate> frameFile = CreateFileManipulate((*file)->GetFileName(), IFileManipulate::modeRead);
    if (!frameFile->IsOpen()) {
        return SP_ERR_FILE_OPEN;
    }
    {
        CSPAutoMutexLock guard(&m_mutex);
        m_frameFile = frameFile;
    }
    m_fileLength = frameFile->GetLength();
    m_info.file_length = static_cast<uint32_t>(m_fileLength);
    if (m_cursor == nullptr) {
        m_cursor.reset(new (std::nothrow) CSPFileCursor(*file));
        if (m_cursor == nullptr) {
            return SP_ERR_MEMORY;
        }
    }
    int32_t result = parseHeaders();
    if (result != SP_OK) {
        return result;
    }
    result = parseDataObjects();
    // Also when the walk ended early: the counts are those of the index.
    updateInfo();
    m_callback->OnFileInfo(&m_info);
    m_progress = 100;
    return result;
}

int32_t CIfvFile::parseHeaders()
{
    struct Object {
        const uint8_t* guid;
        uint8_t* bytes;
        int64_t length;
    };
    const Object objects[] = {
        { fileHeaderGuid, m_fileHeader, sizeof(m_fileHeader) },
        { streamHeaderGuid, m_streamHeader, sizeof(m_streamHeader) },
        { thirdHeaderGuid, m_thirdHeader, sizeof(m_thirdHeader) },
        { fourthHeaderGuid, m_fourthHeader, sizeof(m_fourthHeader) },
    };
    for (size_t n = 0; n < sizeof(objects) / sizeof(objects[0]); ++n) {
        const Object& object = objects[n];
        if (!m_cursor->Seek(m_position) || m_cursor->Read(object.bytes, object.length) != object.length
            || memcmp(object.bytes, object.guid, 16) != 0) {
            Infra::printWarn(
                "IFV file: header object %zu missing at %lld\n", n + 1, static_cast<long long>(m_position));
            return errorObject;
        }
        // The stated size leads to the next object, not the bytes read: a file header of size 100
        // puts the stream header at 100 although 68 bytes were read. A size of 0 would read the
        // same bytes again, which then fail the next GUID.
        m_position += ReadLE32(object.bytes + 16);
    }
    if (m_fileLength == 0) {
        m_fileLength = ReadLE32(m_fileHeader + 60);
    }
    const uint8_t* fourcc = m_streamHeader + 36;
    if (fourccIs(fourcc, "X264") || fourccIs(fourcc, "H264")) {
        m_encodeType = SP_VIDEO_H264_ES;
        m_parser.reset(new (std::nothrow) CH264ESParser);
    } else if (fourccIs(fourcc, "MP4S") || fourccIs(fourcc, "m4s2") || fourccIs(fourcc, "M4S2")) {
        m_encodeType = SP_VIDEO_MPEG4;
        m_parser.reset(new (std::nothrow) CMPEG4ESParser);
    } else {
        // An unknown codec is no error: its frames are indexed from the table alone, without a
        // parser to add details.
        m_encodeType = SP_ENCODE_NONE;
        m_parser.reset();
    }
    if (m_encodeType != SP_ENCODE_NONE && m_parser == nullptr) {
        return SP_ERR_MEMORY;
    }
    // Multiplied before dividing: 50 of 200 bytes give 5000 / 200 = 25, where 50 / 200 would be 0.
    // A position beyond the length leaves the old figure, so progress stays within 100.
    if (m_fileLength > 0 && m_position <= m_fileLength) {
        m_progress = static_cast<int32_t>(m_position * 100 / m_fileLength);
    }
    return SP_OK;
}

// Moves from object to object by their sizes and hands the table entries to indexEntry in file
// order. The first error ends the walk and is returned; a walk ended by Stop returns SP_OK.
int32_t CIfvFile::parseDataObjects()
{
    // Read before the walk: the limit itself is a position the walk reads.
    const int64_t dataLimit = ReadLE32(m_fileHeader + 60);
    // The table is read in pieces: its size is the file's word, not what
    // the file holds.
    std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[tablePieceEntries * entryBytes]);
    if (entries == nullptr) {
        return SP_ERR_MEMORY;
    }
    // An object smaller than its 48-byte header is refused below, so each round moves m_position
    // forward and the walk must end.
    while (!m_stop && m_position < fourGiB && m_position <= dataLimit) {
        uint8_t header[dataHeaderBytes];
        if (!m_cursor->Seek(m_position)) {
            return SP_ERR_FILE_READ;
        }
        const int64_t got = m_cursor->Read(header, dataHeaderBytes);
        if (got == 0) {
            return SP_ERR_FILE_READ;
        }
        if (got != dataHeaderBytes) {
            Infra::printWarn("IFV data object at %lld ends after %lld bytes\n", static_cast<long long>(m_position),
                static_cast<long long>(got));
            return SP_ERR_FILE_READ;
        }
        if (memcmp(header, dataObjectGuid, 16) != 0) {
            Infra::printWarn("IFV file: no data object at %lld\n", static_cast<long long>(m_position));
            return errorObject;
        }
        const int64_t size = ReadLE32(header + 16);
        // Counted in 64 bits: count x 28 may not fit 32, and a table larger
        // than its object would overlap the next one.
        const int64_t tableBytes = int64_t(ReadLE32(header + 28)) * entryBytes;
        // An object of 104 bytes leaves 56 for the table: a count of 2 (56 bytes) passes, a count
        // of 3 (84) is refused.
        if (size < dataHeaderBytes || tableBytes > size - dataHeaderBytes) {
            Infra::printWarn("IFV data object at %lld: size %lld cannot hold its header and %lld table bytes\n",
                static_cast<long long>(m_position), static_cast<long long>(size), static_cast<long long>(tableBytes));
            return errorObject;
        }
        for (int64_t at = 0; at < tableBytes && !m_stop;) {
            // A piece is a whole number of entries, so none is split: 5000 entries are 140000
            // bytes, read as 114688 (4096 entries) and 25312 (904).
            const int64_t piece = std::min<int64_t>(tableBytes - at, tablePieceEntries * entryBytes);
            const int64_t got = m_cursor->Read(entries.get(), piece);
            // The whole entries of a table cut short are indexed first.
            for (int64_t entry = 0; entry + entryBytes <= got && !m_stop; entry += entryBytes) {
                const int32_t result = indexEntry(entries.get() + entry);
                if (result != SP_OK) {
                    return result;
                }
            }
            if (got != piece) {
                Infra::printWarn("IFV frame table at %lld is cut short\n", static_cast<long long>(m_position));
                return SP_ERR_FILE_READ;
            }
            at += piece;
        }
        m_position += size;
        if (m_fileLength > 0 && m_position <= m_fileLength) {
            m_progress = static_cast<int32_t>(m_position * 100 / m_fileLength);
        }
        updateInfo();
    }
    return SP_OK;
}

// Sequences start at 1, so after three frames m_nextSequence is 4 and the count 3. Without a frame
// rate the duration is 0.
void CIfvFile::updateInfo()
{
    m_info.video_frames = m_nextSequence - 1;
    m_info.total_frames = m_info.video_frames;
    m_info.duration = m_frameRate != 0 ? m_info.video_frames / m_frameRate : 0;
}

// The entry holds the frame's file offset at 0, its length at 4, its time at 8 and its kind at 20.
// The bytes are read before a sequence number is given out, so a frame that cannot be read is not
// counted.
int32_t CIfvFile::indexEntry(const uint8_t* bytes)
{
    const uint32_t length = ReadLE32(bytes + 4);
    if (length == 0 || length > maxFrameBytes) {
        Infra::printWarn("IFV frame entry of %u bytes refused\n", length);
        return errorObject;
    }
    SP_INDEX_ENTRY entry;
    // The null pointers matter: with reading switched off readFrameData leaves them alone, and a
    // null frame keeps the parser from being called.
    memset(&entry, 0, sizeof(entry));
    SP_FRAME_INFO& frame = entry.frame;
    entry.index.body_offset = ReadLE32(bytes);
    entry.index.frame_offset = entry.index.body_offset;
    frame.frame_type = SP_FRAME_VIDEO;
    frame.frame_sub_type = ReadLE32(bytes + 20) == 3 ? SP_VIDEO_I : SP_VIDEO_P;
    frame.encode_type = m_encodeType;
    frame.stream_type = SP_STREAM_IFV;
    frame.body_length = static_cast<int32_t>(length);
    frame.frame_length = frame.body_length;
    const int32_t read = readFrameData(&entry, m_readWhileIndexing, &m_indexList);
    if (read != SP_OK) {
        return read;
    }
    const uint32_t divisor = ReadLE32(m_streamHeader + 20);
    // A stored time of 400000 with a divisor of 10000 gives 40; a divisor of 0 gives 0.
    frame.timestamp = divisor != 0 ? static_cast<int32_t>(ReadLE32(bytes + 8) / divisor) : 0;
    frame.sequence = m_nextSequence++;
    if (m_parser != nullptr && frame.frame != nullptr) {
        m_parser->ParseFrameInfo(frame.frame, frame.frame_length, &frame);
    }
    frame.deinterlace = 2;
    m_frameRate = frame.frame_rate;
    if (frame.frame_length > m_info.max_frame_length) {
        m_info.max_frame_length = frame.frame_length;
    }
    if (frame.frame_sub_type == SP_VIDEO_I) {
        ++m_info.key_frames;
    }
    // A negative answer ends the reading of frame bytes, not the walk: later entries are still
    // reported, with null pointers.
    if (m_callback->OnIndex(&entry.index, &frame) < 0) {
        m_readWhileIndexing = false;
    }
    return SP_OK;
}

// Points frame and body at one shared copy held by the given list. The list is emptied first, so
// pointers from the previous call on it must no longer be used. Indexing and ReadFrame pass
// different lists and so do not drop each other's bytes.
int32_t CIfvFile::readFrameData(SP_INDEX_ENTRY* entry, bool read, CSPDataList* list)
{
    if (!read) {
        return SP_OK;
    }
    // Held across Seek and Read: a seek by the other thread between the two would yield the wrong
    // bytes.
    CSPAutoMutexLock guard(&m_mutex);
    list->Clear();
    SP_FRAME_INFO& frame = entry->frame;
    frame.frame = nullptr;
    frame.body = nullptr;
    if (!m_frameFile || frame.frame_length <= 0 || frame.frame_length > maxFrameBytes) {
        return SP_ERR_FILE_READ;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(frame.frame_length)]);
    if (bytes == nullptr) {
        return SP_ERR_MEMORY;
    }
    // A frame cut short is an error: its record never points at a part.
    if (!m_frameFile->Seek(entry->index.frame_offset, 0)
        || m_frameFile->Read(bytes.get(), frame.frame_length) != frame.frame_length) {
        Infra::printWarn("IFV frame of %d bytes at %lld cannot be read whole\n", frame.frame_length,
            static_cast<long long>(entry->index.frame_offset));
        return SP_ERR_FILE_READ;
    }
    uint8_t* copy = list->AddCopy(bytes.get(), frame.frame_length);
    if (copy == nullptr) {
        return SP_ERR_MEMORY;
    }
    frame.frame = copy;
    frame.body = copy;
    return SP_OK;
}

int32_t CIfvFile::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *progress = m_progress;
    return SP_OK;
}

// Works on a copy that is written back at the end, so a failed read changes nothing in the
// caller's frame but the two pointers. The length comes from the caller, which is why
// readFrameData checks its bounds again.
int32_t CIfvFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    SP_INDEX_ENTRY entry;
    entry.index = *index;
    entry.frame = *frame;
    const int32_t result = readFrameData(&entry, true, &m_readList);
    if (result != SP_OK) {
        frame->frame = nullptr;
        frame->body = nullptr;
        return result;
    }
    *frame = entry.frame;
    return SP_OK;
}

// Returns at once; the walk looks at the flag before each object, table piece and entry.
int32_t CIfvFile::Stop()
{
    m_stop = true;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
