/*
 * Indexes an ASF file and reads its frames back. ParseFile loads the Header Object, then walks the
 * fixed-size data packets; payloads of the video and audio streams come back through OnPayload,
 * which joins them into media objects. A finished object is emitted when the next one begins, and
 * the last ones after the walk. The maps filled on the way let ReadFrame find an object's pieces
 * by file offset, so indexing must have passed a frame before it can be read. m_lock guards the
 * maps and the second file handle, which both paths use.
 */
#include "streamparser/files/ASFFile.h"

#include <cstring>
#include <new>

#include "streamparser/core/LogicData.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/formats/hikprivate.h"
#include "streamparser/formats/hikps.h"
#include "streamparser/formats/othermaker.h"

namespace Orvik {
namespace StreamParser {

namespace {

// These identifiers are held in the byte order of the file, so a plain memcmp finds them.
const uint8_t headerGuid[16] = { 0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00,
    0x62, 0xCE, 0x6C };
const uint8_t filePropertiesGuid[16] = { 0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0,
    0x0C, 0x20, 0x53, 0x65 };
const uint8_t streamPropertiesGuid[16] = { 0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0,
    0x0C, 0x20, 0x53, 0x65 };
const uint8_t videoMediaGuid[16] = { 0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F,
    0x5C, 0x44, 0x2B };
const uint8_t audioMediaGuid[16] = { 0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F,
    0x5C, 0x44, 0x2B };
const uint8_t dataObjectGuid[16] = { 0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00,
    0x62, 0xCE, 0x6C };

// What the video objects carry, decided at the first frame that shows it.
enum { kindUndecided = 0, kindPlain = 9, kindHikPrivate = 144, kindHikPs = 145, kindN264 = 147 };

// The result of a malformed file ("File bad formatted!").
enum { badFormat = 9 };

// The object sizes include the 24 bytes of identifier and size that open each ASF object.
// videoInfoLength is 11 bytes of ASF fields and a 40-byte BITMAPINFOHEADER; audioFormatLength is
// one WAVEFORMATEX.
enum {
    objectHeader = 24,
    headerObjectHeader = 30,
    dataObjectHeader = 50,
    streamPropertiesFixed = 78,
    filePropertiesLength = 104,
    videoInfoLength = 51,
    audioFormatLength = 18,
    parameterSetFrameLimit = 99,
};

uint64_t le64(const uint8_t* p)
{
    return uint64_t(ReadLE32(p)) | uint64_t(ReadLE32(p + 4)) << 32;
}

int32_t fourccEncodeType(const uint8_t* fourcc)
{
    char code[4];
    memcpy(code, fourcc, 4);
    // Writers differ in the case of the code, so "h264" has to match "H264". Only the local copy
    // is changed.
    ToUpperAscii(code, 4);
    struct Pair {
        const char* code;
        int32_t encodeType;
    };
    static const Pair pairs[] = {
        { "X264", SP_VIDEO_H264_ES }, { "H264", SP_VIDEO_H264_ES }, { "MP4S", SP_VIDEO_MPEG4 },
        { "M4S2", SP_VIDEO_MPEG4 }, { "MP43", SP_VIDEO_MP43 }, { "MP42", SP_VIDEO_MP42 }, { "WMV1", SP_VIDEO_WMV1 },
        { "WMV2", SP_VIDEO_WMV2 }, { "HKH4", SP_VIDEO_HKH4 }, { "N264", SP_VIDEO_N264 },
        { "MJPG", SP_VIDEO_MJPEG },
    };
    for (const Pair& pair : pairs) {
        if (memcmp(code, pair.code, 4) == 0) {
            return pair.encodeType;
        }
    }
    // An unknown code is no error: the video is still indexed, without a codec.
    return SP_ENCODE_NONE;
}

int32_t fieldSize(int code)
{
    // ASF length codes 0, 1 and 2 are their own byte counts, but 3 means a four-byte field.
    return code == 3 ? 4 : code;
}

// A field of size code 0 to 3 that must end by end.
bool readField(CASFCursor* cursor, int code, int64_t end, uint32_t* value)
{
    const int32_t size = fieldSize(code);
    *value = 0;
    // An absent field reads as 0 and takes no bytes, so callers can read every optional field
    // without testing its code first.
    if (size == 0) {
        return true;
    }
    uint8_t bytes[4] = {};
    // The bound is the packet's end, not the file's, so a damaged length cannot pull bytes of the
    // next packet into this one.
    if (cursor->Position() + size > end || !cursor->Read(bytes, size)) {
        return false;
    }
    *value = size == 1 ? bytes[0] : size == 2 ? ReadLE16(bytes) : ReadLE32(bytes);
    return true;
}

bool startsWith(const uint8_t* data, int32_t length, uint32_t code)
{
    // The code is given in reading order: 0x000001BA matches the bytes 00 00 01 BA. Missing or
    // short data does not match, so callers can pass a frame without bytes.
    return data != nullptr && length >= 4 && (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16
                                                 | uint32_t(data[2]) << 8 | data[3]) == code;
}

} // namespace

bool CASFCursor::Read(uint8_t* buffer, int64_t n)
{
    // Asking for more than is left fails before anything is read and does not count as a short
    // read. Subtracting on the right keeps a huge n from overflowing the sum.
    if (!m_file || n < 0 || n > m_length - m_position) {
        return false;
    }
    int64_t got = 0;
    // A file may deliver fewer bytes than asked, so reading goes on until all have come or nothing
    // more does.
    while (got < n) {
        const int64_t r = m_file->Read(buffer + got, n - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    // The position follows what was really read, even on failure, so that it stays level with the
    // file handle.
    m_position += got;
    if (got != n) {
        // Set when the file fails to deliver bytes that its length promised. Nothing here clears
        // it again, and walkDataObject ends its walk on it.
        m_shortRead = true;
    }
    return got == n;
}

bool CASFCursor::Skip(int64_t n)
{
    // A negative n steps back; ParseFile uses that to reread the start of the header.
    return Seek(m_position + n);
}

bool CASFCursor::Seek(int64_t target)
{
    if (!m_file || target < 0 || !m_file->Seek(target, 0)) {
        return false;
    }
    m_position = target;
    return true;
}

// The property flags give the size code of each field: 0x5D means one byte of object number, four
// of offset and one of replicated length. With the stream byte that makes a header length of 1 + 1
// + 4 + 1 = 7, which the single payload parser needs to work out its data length.
bool CDataPacketsParserBase::readPayloadHeader(CASFCursor* cursor, const ASF_PACKET_CONTEXT& context,
    ASF_PAYLOAD_INFO* payload, int32_t* headerLength)
{
    const uint8_t flags = context.property_flags;
    uint32_t streamByte = 0;
    uint32_t objectNumber = 0;
    uint32_t objectOffset = 0;
    uint32_t replicated = 0;
    if (!readField(cursor, 1, context.end, &streamByte) || !readField(cursor, (flags >> 4) & 3, context.end,
            &objectNumber)
        || !readField(cursor, (flags >> 2) & 3, context.end, &objectOffset)
        || !readField(cursor, flags & 3, context.end, &replicated)) {
        return false;
    }
    *payload = ASF_PAYLOAD_INFO {};
    // The low seven bits are the stream number and the top bit marks a key frame.
    payload->stream_number = static_cast<int32_t>(streamByte & 0x7F);
    payload->key_frame = (streamByte & 0x80) != 0 ? 1 : 0;
    payload->media_object_number = static_cast<int32_t>(objectNumber);
    payload->offset_into_object = static_cast<int32_t>(objectOffset);
    payload->replicated_length = static_cast<int32_t>(replicated);
    *headerLength = 1 + fieldSize((flags >> 4) & 3) + fieldSize((flags >> 2) & 3) + fieldSize(flags & 3);
    return true;
}

bool CDataPacketsParserBase::readReplicated(CASFCursor* cursor, const ASF_PACKET_CONTEXT& context,
    ASF_PAYLOAD_INFO* payload)
{
    // The length was stored as signed; going back through uint32_t keeps a value above 2147483647
    // from turning negative and passing the bounds check.
    const int64_t length = static_cast<uint32_t>(payload->replicated_length);
    if (length == 0) {
        return true;
    }
    // Media object size and presentation time come first; less is no
    // replicated data this reader can use.
    uint8_t first[8];
    if (length < 8 || cursor->Position() + length > context.end || !cursor->Read(first, 8)
        || !cursor->Skip(length - 8)) {
        return false;
    }
    payload->presentation_time = static_cast<int32_t>(ReadLE32(first + 4));
    return true;
}

bool CSinglePayloadParser::Parse(std::vector<ASF_PAYLOAD_INFO>* payloads, CASFCursor* cursor,
    const ASF_PACKET_CONTEXT& context)
{
    ASF_PAYLOAD_INFO payload;
    int32_t headerLength = 0;
    if (!readPayloadHeader(cursor, context, &payload, &headerLength)) {
        return false;
    }
    // Compressed payload data yields no frames.
    if (payload.replicated_length == 1) {
        return true;
    }
    if (!readReplicated(cursor, context, &payload)) {
        return false;
    }
    // A single payload carries no length, so it is what the packet has left. A packet of 3200 with
    // 3 bytes of error correction, 9 of packet header, 7 of payload header, 8 of replicated data
    // and 100 of padding holds 3200 - 3 - 9 - 7 - 8 - 100 = 3073.
    const int64_t length = m_packetSize - m_errorCorrectionLength - context.header_length - headerLength
        - int64_t(static_cast<uint32_t>(payload.replicated_length)) - context.padding_length;
    // Padding larger than the packet makes the length negative, and a packet cut off by the end of
    // the file fails the second test.
    if (length < 0 || cursor->Position() + length > context.end) {
        return false;
    }
    payload.file_offset = cursor->Position();
    payload.payload_length = static_cast<int32_t>(length);
    payloads->push_back(payload);
    return cursor->Skip(length);
}

bool CMultiPayloadParser::Parse(std::vector<ASF_PAYLOAD_INFO>* payloads, CASFCursor* cursor,
    const ASF_PACKET_CONTEXT& context)
{
    uint32_t flags = 0;
    if (!readField(cursor, 1, context.end, &flags)) {
        return false;
    }
    // The low six bits count the payloads and the top two give the size code of their length
    // fields: 0x82 is two payloads with two-byte lengths.
    const int count = static_cast<int>(flags & 0x3F);
    const int lengthCode = static_cast<int>(flags >> 6) & 3;
    for (int i = 0; i < count; ++i) {
        ASF_PAYLOAD_INFO payload;
        int32_t headerLength = 0;
        if (!readPayloadHeader(cursor, context, &payload, &headerLength)) {
            return false;
        }
        if (payload.replicated_length == 1) {
            return true;
        }
        uint32_t length = 0;
        if (!readReplicated(cursor, context, &payload) || !readField(cursor, lengthCode, context.end, &length)
            || cursor->Position() + length > context.end) {
            return false;
        }
        // Only the place of the data is kept here; the bytes are read later through the frame
        // reader.
        payload.file_offset = cursor->Position();
        payload.payload_length = static_cast<int32_t>(length);
        // Payloads added before a later one fails stay in the list, and walkDataObject still
        // delivers them.
        payloads->push_back(payload);
        if (!cursor->Skip(length)) {
            return false;
        }
    }
    return true;
}

CASFFile::CASFFile()
{
    // Zeroes stand for objects the header does not have. A missing File Properties Object then
    // yields a packet size of 0, and the walk places no packets.
    memset(m_header.file_properties, 0, sizeof(m_header.file_properties));
    memset(m_header.video_info, 0, sizeof(m_header.video_info));
    memset(m_header.audio_format, 0, sizeof(m_header.audio_format));
    m_header.video_encode_type = 0;
    m_header.video_stream = 0;
    m_header.audio_stream = 0;
    // Payloads go out through the listener interface, and by default this object is its own
    // listener.
    m_listener = this;
}

CASFFile::~CASFFile() = default;

// Visits the objects inside the Header Object. Returns false only if the Header Object itself is
// unusable; a missing or undersized child leaves its fields of the result as they were.
bool CASFFile::ParseHeader(const uint8_t* bytes, int64_t count, ASF_HEADER_INFO* header)
{
    if (bytes == nullptr || count < headerObjectHeader || memcmp(bytes, headerGuid, 16) != 0) {
        return false;
    }
    const int64_t size = ReadLE32(bytes + 16);
    if (size > count || size < headerObjectHeader) {
        return false;
    }
    // At least 30 bytes remain at each turn, enough to read the identifier and size of a child.
    for (int64_t pos = headerObjectHeader; pos < size - headerObjectHeader;) {
        const uint8_t* child = bytes + pos;
        const int64_t childSize = ReadLE32(child + 16);
        // A child smaller than its own header, or reaching past the Header
        // Object, ends the visit: nothing after it can be placed.
        if (childSize < objectHeader || childSize > size - pos) {
            break;
        }
        if (memcmp(child, streamPropertiesGuid, 16) == 0 && childSize >= streamPropertiesFixed) {
            const int64_t typeLength = ReadLE32(child + 64);
            const int64_t correctionLength = ReadLE32(child + 68);
            const int32_t stream = ReadLE16(child + 72) & 0x7F;
            const uint8_t* typeData = child + streamPropertiesFixed;
            // The sum is made in 64 bits, so two large 32-bit lengths cannot wrap round and seem
            // to fit.
            const bool fits = streamPropertiesFixed + typeLength + correctionLength <= childSize;
            if (fits && memcmp(child + 24, videoMediaGuid, 16) == 0 && typeLength >= videoInfoLength) {
                memcpy(header->video_info, typeData, videoInfoLength);
                // The code is the biCompression field, 16 bytes into the BITMAPINFOHEADER, which
                // itself begins at byte 11.
                header->video_encode_type = fourccEncodeType(typeData + 27);
                header->video_stream = stream;
                if (header->codec_data.length() == 0 && typeLength > videoInfoLength) {
                    // What follows the 51 fixed bytes is the codec's own data: a type length of 90
                    // leaves 39 bytes.
                    const uint32_t codecLength = static_cast<uint32_t>(typeLength - videoInfoLength);
                    if (header->codec_data.Alloc(codecLength) == SP_OK) {
                        header->codec_data.Assign(typeData + videoInfoLength, codecLength);
                    }
                }
            } else if (fits && memcmp(child + 24, audioMediaGuid, 16) == 0 && typeLength >= audioFormatLength) {
                memcpy(header->audio_format, typeData, audioFormatLength);
                header->audio_stream = stream;
            }
        } else if (memcmp(child, filePropertiesGuid, 16) == 0 && childSize >= filePropertiesLength) {
            memcpy(header->file_properties, child, filePropertiesLength);
        }
        pos += childSize;
    }
    return true;
}

int32_t CASFFile::ParseFile(CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback)
{
    if (file == nullptr || !*file || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (m_assembly.Reserve(0x4000) != SP_OK) {
        return SP_ERR_MEMORY;
    }
    m_callback = callback;
    m_fileLength = (*file)->GetLength();
    {
        // A second handle on the same file, used for frame data. Reading a frame therefore never
        // moves the cursor that walks the packets.
        CSPAutoMutexLock guard(&m_lock);
        m_frameReader = CreateFileManipulate((*file)->GetFileName(), IFileManipulate::modeRead);
        if (!m_frameReader->IsOpen()) {
            return SP_ERR_FILE_OPEN;
        }
    }
    if (!m_cursorMade) {
        m_cursor.Attach(*file);
        if (!m_cursor.Seek(0)) {
            return SP_ERR_FILE_READ;
        }
        m_cursorMade = true;
    }
    uint8_t start[headerObjectHeader];
    // The first 30 bytes tell the header's size; stepping back lets the whole object then be read
    // into one block.
    if (!m_cursor.Read(start, headerObjectHeader) || !m_cursor.Skip(-headerObjectHeader)) {
        return badFormat;
    }
    // A header announced larger than the file cannot be read, and none
    // smaller than its own 30 bytes has a Data Object behind it.
    const int64_t headerSize = ReadLE32(start + 16);
    if (headerSize < headerObjectHeader || headerSize > m_fileLength || headerSize > maxHeaderBytes) {
        return badFormat;
    }
    std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[static_cast<size_t>(headerSize)]);
    if (header == nullptr) {
        return SP_ERR_MEMORY;
    }
    if (!m_cursor.Read(header.get(), headerSize)) {
        return badFormat;
    }
    ParseHeader(header.get(), headerSize, &m_header);
    header.reset();
    const int32_t walked = walkDataObject();
    // Only a malformed Data Object stops here. After a failed read the frames found so far are
    // still completed and reported, and the error is returned at the end.
    if (walked == badFormat) {
        return walked;
    }
    // An object is emitted only when a payload of the next one arrives, so the last video and
    // audio objects are still waiting here.
    emitObject();
    emitAudio();
    SP_FILE_INFO info = {};
    info.file_length = static_cast<uint32_t>(m_fileLength);
    // The counter holds the number the next frame would get; the subtraction relies on numbering
    // from 1.
    info.video_frames = m_videoSequence - 1;
    info.audio_frames = m_audioSequence - 1;
    info.total_frames = info.video_frames + info.audio_frames;
    info.duration = m_frameRate > 0 ? info.video_frames / m_frameRate : 0;
    info.key_frames = m_keyFrames;
    info.max_frame_length = m_largestFrame;
    m_callback->OnFileInfo(&info);
    return walked;
}

int32_t CASFFile::walkDataObject()
{
    uint8_t object[dataObjectHeader];
    if (!m_cursor.Read(object, dataObjectHeader) || memcmp(object, dataObjectGuid, 16) != 0) {
        return badFormat;
    }
    const uint64_t total = le64(object + 40);
    // The minimum packet size from the File Properties Object serves as the size of each packet.
    const int64_t packetSize = ReadLE32(m_header.file_properties + 92);
    const int64_t first = m_cursor.Position();
    std::vector<ASF_PAYLOAD_INFO> payloads;
    // Every packet starts where the one before it ends, whatever its fields
    // said, so a damaged packet costs that packet only; a packet size of 0
    // places none.
    for (uint64_t i = 0; packetSize > 0 && i < total && !m_stop; ++i) {
        const int64_t begin = first + static_cast<int64_t>(i) * packetSize;
        // The packet count is the file's own claim, so the real end of the file also bounds the
        // walk.
        if (begin >= m_fileLength) {
            break;
        }
        const int64_t length = m_fileLength;
        // The last packet may be cut off by the end of the file; its fields are then checked
        // against the shorter end.
        const int64_t end = begin + packetSize < length ? begin + packetSize : length;
        payloads.clear();
        // The result is not needed: a damaged packet just leaves fewer payloads in the list.
        parsePacket(begin, packetSize, end, &payloads);
        if (m_cursor.ShortRead()) {
            break;
        }
        for (ASF_PAYLOAD_INFO& payload : payloads) {
            m_listener->OnPayload(&payload);
        }
    }
    const bool shortRead = m_cursor.ShortRead();
    // Leaves the cursor at the end, so GetProgress shows 100 even after a walk that stopped early.
    m_cursor.Seek(m_fileLength);
    return shortRead ? SP_ERR_FILE_READ : SP_OK;
}

bool CASFFile::parsePacket(int64_t start, int64_t size, int64_t end, std::vector<ASF_PAYLOAD_INFO>* payloads)
{
    if (!m_cursor.Seek(start)) {
        return false;
    }
    uint32_t flags = 0;
    if (!readField(&m_cursor, 1, end, &flags)) {
        return false;
    }
    int32_t correction = 0;
    // Without the top bit this byte is already the length flags, so it is given back.
    if ((flags & 0x80) == 0) {
        if (!m_cursor.Seek(start)) {
            return false;
        }
    } else if ((flags & 0x60) != 0) {
        correction = 1;
    } else {
        // The usual first byte 0x82 means two bytes of error correction data; with the flag byte
        // itself that makes 3.
        const int32_t skipped = static_cast<int32_t>(flags & 0x0F);
        if (skipped != 0 && (m_cursor.Position() + skipped > end || !m_cursor.Skip(skipped))) {
            return false;
        }
        correction = skipped + 1;
    }
    uint32_t lengthFlags = 0;
    uint32_t propertyFlags = 0;
    uint32_t packetLength = 0;
    uint32_t sequence = 0;
    uint32_t padding = 0;
    uint32_t sendTime = 0;
    uint32_t duration = 0;
    // The fields must be read in this order, which is not the order of their code bits: packet
    // length in bits 5 and 6, sequence in 1 and 2, padding in 3 and 4.
    if (!readField(&m_cursor, 1, end, &lengthFlags) || !readField(&m_cursor, 1, end, &propertyFlags)
        || !readField(&m_cursor, (lengthFlags >> 5) & 3, end, &packetLength)
        || !readField(&m_cursor, (lengthFlags >> 1) & 3, end, &sequence)
        || !readField(&m_cursor, (lengthFlags >> 3) & 3, end, &padding)
        || !readField(&m_cursor, 3, end, &sendTime) || !readField(&m_cursor, 2, end, &duration)) {
        return false;
    }
    ASF_PACKET_CONTEXT context;
    context.end = end;
    context.property_flags = static_cast<uint8_t>(propertyFlags);
    context.padding_length = static_cast<int32_t>(padding & 0x7FFFFFFF);
    // Two flag bytes, the optional fields, four bytes of send time and two of duration. With only
    // a one-byte padding field this is 2 + 1 + 6 = 9.
    context.header_length = 2 + fieldSize((lengthFlags >> 5) & 3) + fieldSize((lengthFlags >> 1) & 3)
        + fieldSize((lengthFlags >> 3) & 3) + 6;
    if ((lengthFlags & 1) != 0) {
        CMultiPayloadParser parser;
        return parser.Parse(payloads, &m_cursor, context);
    }
    CSinglePayloadParser parser(size, correction);
    return parser.Parse(payloads, &m_cursor, context);
}

// Sorts one payload by stream. A change of media object number is the only sign that a video
// object is complete.
int32_t CASFFile::OnPayload(ASF_PAYLOAD_INFO* payload)
{
    if (payload == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (payload->stream_number == m_header.audio_stream) {
        onAudio(*payload);
        return SP_OK;
    }
    // Payloads of other streams would join the video objects and corrupt
    // their frames.
    if (payload->stream_number != m_header.video_stream) {
        return SP_OK;
    }
    // Only the low eight bits are compared. That is enough to see a change from one object to the
    // next, also where the number wraps from 255 to 0.
    const uint8_t number = static_cast<uint8_t>(payload->media_object_number);
    if (!m_objectSeen) {
        m_objectSeen = true;
        m_objectNumber = number;
        m_objectTime = payload->presentation_time;
    } else if (number != m_objectNumber) {
        // The order matters: the rate comes from the start times of the finished object and this
        // one, and emitObject stamps the frame with m_objectTime. Only then may the time and
        // number move on to the new object.
        estimateFrameRate(*payload);
        emitObject();
        m_objectTime = payload->presentation_time;
        m_objectNumber = number;
    }
    CSPAutoMutexLock guard(&m_lock);
    // emitObject has already advanced m_objectIndex if a new object began, so the payload lands in
    // the right list.
    m_payloads[m_objectIndex].push_back(*payload);
    return SP_OK;
}

void CASFFile::onAudio(const ASF_PAYLOAD_INFO& payload)
{
    // A payload that goes on where the collected ones end belongs to their
    // media object; anything else begins the next.
    if (!m_audioObject.empty()) {
        // Counts the bytes held so far: after pieces of 1000 and 500 only a payload of the same
        // object at offset 1500 goes on with it.
        int64_t collected = 0;
        for (const ASF_PAYLOAD_INFO& piece : m_audioObject) {
            collected += piece.payload_length;
        }
        if (payload.offset_into_object > 0 && payload.media_object_number == m_audioObject.front().media_object_number
            && payload.offset_into_object == collected) {
            m_audioObject.push_back(payload);
            return;
        }
        emitAudio();
    }
    m_audioObject.push_back(payload);
}

// Reports the collected audio pieces as one frame. Does nothing when there are none, so ParseFile
// can call it at the end in any case.
void CASFFile::emitAudio()
{
    if (m_audioObject.empty()) {
        return;
    }
    const ASF_PAYLOAD_INFO& first = m_audioObject.front();
    int64_t length = 0;
    for (const ASF_PAYLOAD_INFO& piece : m_audioObject) {
        length += piece.payload_length;
    }
    SP_INDEX_INFO index = {};
    SP_FRAME_INFO frame = {};
    index.body_offset = index.frame_offset = first.file_offset;
    frame.frame_type = SP_FRAME_AUDIO;
    frame.frame_length = frame.body_length = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    frame.sequence = m_audioSequence++;
    frame.timestamp = first.presentation_time;
    const uint8_t* format = m_header.audio_format;
    frame.channels = ReadLE16(format + 2);
    frame.sample_rate = static_cast<int32_t>(ReadLE32(format + 4));
    // WAVEFORMATEX stores average bytes per second. At 8000 bytes and 8000 samples per second this
    // gives 64000 bits per second and 8 bits per sample; if either is 0, the format's own field is
    // used, and then 16.
    frame.audio_bit_rate = static_cast<int32_t>(ReadLE32(format + 8) * 8);
    if (frame.audio_bit_rate != 0 && frame.sample_rate != 0) {
        frame.bits_per_sample = frame.audio_bit_rate / frame.sample_rate;
    } else {
        frame.bits_per_sample = ReadLE16(format + 14) != 0 ? ReadLE16(format + 14) : 16;
    }
    frame.encode_type = WaveFormatToEncodeType(ReadLE16(format));
    {
        CSPAutoMutexLock guard(&m_lock);
        // A frame in one piece needs no entry, since ReadFrame can rebuild it from its offset and
        // length.
        if (m_audioObject.size() > 1) {
            m_audioPieces[first.file_offset] = m_audioObject;
        }
        if (m_readWhileIndexing) {
            std::vector<uint8_t> bytes;
            // The copy made for the frame before is dropped here, so the index callback can rely
            // on a frame's bytes only during its call.
            m_indexCopies.Clear();
            if (readPieces(m_audioObject, &bytes) == SP_OK && !bytes.empty()) {
                frame.frame = frame.body = m_indexCopies.AddCopy(bytes.data(), static_cast<int>(bytes.size()));
            }
        }
    }
    m_audioObject.clear();
    // Called after the lock is released, so the callback does not run while this thread holds it.
    report(&index, &frame);
}

// Joins the pieces in list order. Callers hold m_lock, because the frame reader has one file
// position that indexing and ReadFrame share.
int32_t CASFFile::readPieces(const std::vector<ASF_PAYLOAD_INFO>& pieces, std::vector<uint8_t>* bytes)
{
    int64_t length = 0;
    for (const ASF_PAYLOAD_INFO& piece : pieces) {
        length += piece.payload_length;
    }
    // Checked before the allocation, since the sum comes from lengths in the file.
    if (length > maxFrameBytes) {
        return SP_ERR_MEMORY;
    }
    if (!m_frameReader) {
        return SP_ERR_FILE_READ;
    }
    try {
        bytes->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    size_t at = 0;
    for (const ASF_PAYLOAD_INFO& piece : pieces) {
        if (piece.payload_length > 0
            && (!m_frameReader->Seek(piece.file_offset, 0)
                || m_frameReader->Read(bytes->data() + at, piece.payload_length) != piece.payload_length)) {
            // Half a frame is never handed back: one failed piece empties the result.
            bytes->clear();
            return SP_ERR_FILE_READ;
        }
        at += static_cast<size_t>(piece.payload_length);
    }
    return SP_OK;
}

void CASFFile::estimateFrameRate(const ASF_PAYLOAD_INFO& next)
{
    int32_t first = m_objectTime;
    {
        CSPAutoMutexLock guard(&m_lock);
        auto found = m_payloads.find(m_objectIndex);
        if (found != m_payloads.end() && !found->second.empty()) {
            first = found->second.front().presentation_time;
        }
    }
    // Equal times say nothing about the rate and would divide by zero, so the last estimate stays.
    if (next.presentation_time != first) {
        // Times that go backwards give a huge unsigned step and rate 0.
        const uint32_t step = static_cast<uint32_t>(next.presentation_time) - static_cast<uint32_t>(first);
        // Rounds to the nearest whole rate: a step of 40 ms gives 25, and 33 ms gives 30.
        m_frameRate = static_cast<int32_t>(1000.0 / step + 0.5);
    }
}

// Turns the current video object into an index record and a frame, then moves m_objectIndex on. An
// object without payloads is left out and uses up no index.
int32_t CASFFile::emitObject()
{
    const int32_t object = m_objectIndex;
    ASF_PAYLOAD_INFO first;
    int64_t length = 0;
    {
        CSPAutoMutexLock guard(&m_lock);
        auto found = m_payloads.find(object);
        if (found == m_payloads.end() || found->second.empty()) {
            return SP_OK;
        }
        first = found->second.front();
        for (const ASF_PAYLOAD_INFO& payload : found->second) {
            length += payload.payload_length;
        }
        // The frame offset in the index record is this same value, and ReadFrame uses it to find
        // the object again.
        m_offsets[first.file_offset] = object;
    }
    SP_INDEX_INFO index = {};
    SP_FRAME_INFO frame = {};
    index.body_offset = index.frame_offset = first.file_offset;
    const int32_t clipped = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    // Only the video stream's payloads are collected.
    frame.frame_type = SP_FRAME_VIDEO;
    frame.frame_sub_type = first.key_frame != 0 ? SP_VIDEO_I : SP_VIDEO_P;
    if (first.key_frame != 0) {
        ++m_keyFrames;
    }
    // Width and height come from the BITMAPINFOHEADER, 4 and 8 bytes into it, hence 11 + 4 = 15
    // and 11 + 8 = 19.
    frame.width = static_cast<int32_t>(ReadLE32(m_header.video_info + 15));
    frame.height = static_cast<int32_t>(ReadLE32(m_header.video_info + 19));
    frame.encode_type = m_header.video_encode_type;
    // The parser is made once and serves only to find a frame rate while the timestamps have not
    // given one.
    if (m_parser == nullptr && frame.encode_type == SP_VIDEO_H264_ES) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
    } else if (m_parser == nullptr && frame.encode_type == SP_VIDEO_MPEG4) {
        m_parser.reset(new (std::nothrow) CMPEG4ESParser);
    }
    frame.frame_length = frame.body_length = clipped;
    if (clipped > m_largestFrame) {
        m_largestFrame = clipped;
    }
    frame.stream_type = SP_STREAM_ASF;
    frame.sequence = m_videoSequence++;
    frame.deinterlace = 2;
    frame.timestamp = m_objectTime;
    // A frame whose bytes cannot be had is still indexed, without them.
    if (m_readWhileIndexing) {
        readObject(object, &frame, &m_indexCopies);
    }
    if (frame.frame_sub_type == SP_VIDEO_P) {
        // A rate of -1 means that no two objects with different times have been seen yet. Such a P
        // frame gets 25, while a key frame asks the parser below.
        frame.frame_rate = m_frameRate == -1 ? 25 : m_frameRate;
    } else if (m_frameRate != -1) {
        frame.frame_rate = m_frameRate;
    } else if (m_parser != nullptr && frame.body != nullptr) {
        // Only the rate is taken from what the parser finds.
        SP_FRAME_INFO parsed = frame;
        m_parser->ParseFrameInfo(parsed.body, parsed.body_length, &parsed);
        frame.frame_rate = parsed.frame_rate;
    }
    if (m_contentKind == kindUndecided) {
        if (frame.encode_type == SP_VIDEO_HKH4) {
            // Only the bytes can tell what this codec's objects hold. The result 0 leaves the kind
            // undecided, so the next frame is tried again.
            m_contentKind = startsWith(frame.body, frame.body_length, 0x000001BA) ? kindHikPs
                : startsWith(frame.body, frame.body_length, 0x01000000)           ? SP_STREAM_HIK_PRIVATE
                                                                                  : 0;
        } else {
            m_contentKind = frame.encode_type == SP_VIDEO_N264 ? kindN264 : kindPlain;
        }
    }
    handOn(&index, &frame);
    m_objectIndex = object + 1;
    return SP_OK;
}

// Applies the conversion that the content needs and passes the frame to the index. The choice
// rests on encode_type, which convertN264 changes.
void CASFFile::handOn(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (frame->encode_type == SP_VIDEO_HKH4 && m_contentKind == kindHikPs) {
        if (frame->frame == nullptr) {
            return;
        }
        if (m_hikPs == nullptr) {
            m_hikPs.reset(new (std::nothrow) CHikPsStream);
            if (m_hikPs == nullptr) {
                return;
            }
        }
        // The object is one stored frame; what it holds goes straight to
        // the index with the object's index record.
        m_hikPs->ParseIndexFrame(index, frame, &m_hikPsForward);
        return;
    }
    if (frame->encode_type == SP_VIDEO_HKH4 && m_contentKind == kindHikPrivate) {
        CSPAutoMutexLock guard(&m_lock);
        if (m_hikPrivate == nullptr) {
            m_hikPrivate.reset(new (std::nothrow) CHikPrivateStream);
        }
        if (m_hikPrivate != nullptr && frame->frame != nullptr) {
            m_hikPrivate->ParseFrame(index, frame);
        }
    } else if (frame->encode_type == SP_VIDEO_N264) {
        convertN264(frame, &m_conversion);
    }
    report(index, frame);
}

int32_t CASFFile::CHikPsForward::OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    // Goes to the callback directly and not through report, so the meaning of a negative answer is
    // repeated here.
    const int32_t answer = m_owner->m_callback->OnIndex(index, frame);
    if (answer < 0) {
        m_owner->m_readWhileIndexing = false;
    }
    return answer;
}

int32_t CASFFile::CHikPsForward::OnFileInfo(SP_FILE_INFO* info)
{
    return m_owner->m_callback->OnFileInfo(info);
}

void CASFFile::report(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    // A negative answer does not end indexing; it means that later frames are reported without
    // their bytes.
    if (m_callback->OnIndex(index, frame) < 0) {
        m_readWhileIndexing = false;
    }
}

// Leaves the stored frame and the rebuilt one side by side in the buffer: for 1000 stored bytes
// and 1800 used, frame covers the first 1000 and body the 800 behind them.
void CASFFile::convertN264(SP_FRAME_INFO* frame, CSPBuffer* buffer)
{
    frame->stream_type = SP_STREAM_ASF;
    frame->encode_type = SP_VIDEO_H264_ES;
    // Without the frame's bytes there is nothing to rebuild.
    if (frame->frame == nullptr || frame->frame_length <= 0) {
        return;
    }
    buffer->Clear();
    // The units are collected from the frame's own bytes, not from the copy, so the buffer can
    // grow meanwhile.
    if (buffer->Write(frame->frame, static_cast<uint32_t>(frame->frame_length), false) != SP_OK
        || CollectH264Nals(frame->frame, frame->frame_length, buffer) != 0) {
        frame->frame = frame->body = nullptr;
        return;
    }
    // The pointers are taken only after the last write, since growth may move the data.
    frame->frame = buffer->data();
    frame->body = frame->frame + frame->frame_length;
    frame->body_length = static_cast<int32_t>(buffer->used()) - frame->frame_length;
}

// Reads an object's payloads and prepares them for a decoder. The result lives in target, which is
// emptied first, so each call ends the use of the one before.
int32_t CASFFile::readObject(int32_t object, SP_FRAME_INFO* frame, CSPDataList* target)
{
    CSPAutoMutexLock guard(&m_lock);
    target->Clear();
    frame->frame = frame->body = nullptr;
    auto found = m_payloads.find(object);
    if (found == m_payloads.end()) {
        return SP_ERR_RANGE;
    }
    // The raw length is the payloads' own: a record that already carries
    // prepended headers must not grow twice.
    std::vector<uint8_t> bytes;
    const int32_t read = readPieces(found->second, &bytes);
    if (read != SP_OK) {
        return read;
    }
    const int64_t length = static_cast<int64_t>(bytes.size());
    frame->frame_length = frame->body_length = static_cast<int32_t>(length);
    if (!assemble(frame, &bytes)) {
        return SP_ERR_MEMORY;
    }
    frame->codec_data = m_header.codec_data.data();
    frame->codec_data_length = static_cast<int32_t>(m_header.codec_data.length());
    if (bytes.empty()) {
        return SP_OK;
    }
    // The local vector dies with this call, so the frame has to point at a copy that target keeps.
    frame->frame = frame->body = target->AddCopy(bytes.data(), static_cast<int>(bytes.size()));
    return frame->frame != nullptr ? SP_OK : SP_ERR_MEMORY;
}

bool CASFFile::assemble(SP_FRAME_INFO* frame, std::vector<uint8_t>* bytes)
{
    const bool video = frame->frame_type == SP_FRAME_VIDEO;
    const bool key = video && frame->frame_sub_type == SP_VIDEO_I;
    const int32_t length = static_cast<int32_t>(bytes->size());
    const uint8_t* data = bytes->data();
    const uint8_t* prefix = nullptr;
    uint32_t prefixLength = 0;
    if (frame->encode_type == SP_VIDEO_MPEG4) {
        // A key frame that already opens with an MPEG-4 sequence or object start code carries its
        // own headers and must not get them twice.
        if (m_header.codec_data.length() > 0 && key && !startsWith(data, length, 0x000001B0)
            && !startsWith(data, length, 0x00000100)) {
            prefix = m_header.codec_data.data();
            prefixLength = m_header.codec_data.length();
        }
    } else if (key && frame->encode_type == SP_VIDEO_H264_ES && length <= parameterSetFrameLimit) {
        if (m_parameterSets.length() == 0 && length > 0 && m_parameterSets.Alloc(static_cast<uint32_t>(length)) == SP_OK) {
            m_parameterSets.Assign(data, static_cast<uint32_t>(length));
        }
    } else if (m_parameterSets.length() > 0 && key) {
        prefix = m_parameterSets.data();
        prefixLength = m_parameterSets.length();
    } else if (m_parameterSets.length() > 0 && video && frame->frame_sub_type == SP_VIDEO_P && length > 3) {
        (*bytes)[3] = 0x61;
    }
    if (prefix == nullptr) {
        return true;
    }
    try {
        // May move the bytes, so data must not be used after this. The prefix lies in another
        // buffer and stays valid.
        bytes->insert(bytes->begin(), prefix, prefix + prefixLength);
    } catch (const std::bad_alloc&) {
        return false;
    }
    frame->frame_length += static_cast<int32_t>(prefixLength);
    frame->body_length = frame->frame_length;
    return true;
}

int32_t CASFFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock guard(&m_lock);
    // Reading has its own copies and conversion buffer, so a read during indexing does not disturb
    // the frame just being reported. The bytes of the previous read must no longer be used after
    // this.
    m_readCopies.Clear();
    if (frame->frame_type == SP_FRAME_VIDEO) {
        auto found = m_offsets.find(index->frame_offset);
        if (found == m_offsets.end()) {
            frame->frame = frame->body = nullptr;
            return SP_ERR_RANGE;
        }
        // readObject takes m_lock again while it is held here, so the lock has to allow the same
        // thread in twice.
        const int32_t read = readObject(found->second, frame, &m_readCopies);
        if (read != SP_OK) {
            frame->frame = frame->body = nullptr;
            return read;
        }
        if (m_contentKind == kindHikPrivate && m_hikPrivate != nullptr) {
            m_hikPrivate->ParseFrame(index, frame);
        } else if (m_contentKind == kindN264) {
            convertN264(frame, &m_readConversion);
        }
        return SP_OK;
    }
    if (frame->frame_type == SP_FRAME_AUDIO) {
        frame->frame = frame->body = nullptr;
        std::vector<ASF_PAYLOAD_INFO> pieces;
        auto found = m_audioPieces.find(index->frame_offset);
        if (found != m_audioPieces.end()) {
            pieces = found->second;
        } else {
            // A frame without an entry was one payload; its offset and length from the index
            // describe it completely.
            ASF_PAYLOAD_INFO piece = {};
            piece.file_offset = index->frame_offset;
            piece.payload_length = frame->frame_length;
            pieces.push_back(piece);
        }
        std::vector<uint8_t> bytes;
        const int32_t read = readPieces(pieces, &bytes);
        if (read != SP_OK) {
            return read;
        }
        if (bytes.empty()) {
            return SP_ERR_FILE_READ;
        }
        frame->frame = frame->body = m_readCopies.AddCopy(bytes.data(), static_cast<int>(bytes.size()));
        frame->frame_length = frame->body_length = static_cast<int32_t>(bytes.size());
        return frame->frame != nullptr ? SP_OK : SP_ERR_MEMORY;
    }
    // Frames that are neither video nor audio are left as they came.
    return SP_OK;
}

int32_t CASFFile::GetProgress(int32_t* progress)
{
    if (progress == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // With a length of 0 there is nothing to divide by, and *progress is left unchanged.
    if (m_fileLength == 0) {
        return SP_OK;
    }
    if (!m_cursorMade) {
        *progress = 0;
        return SP_OK;
    }
    // Computed in double, so a large position times 100 cannot overflow; a position halfway
    // through gives 50.
    const int32_t value = static_cast<int32_t>(double(m_cursor.Position()) * 100 / double(m_fileLength));
    *progress = value < 0 ? 0 : value > 100 ? 100 : value;
    return SP_OK;
}

int32_t CASFFile::Stop()
{
    // Only sets a flag, which the walk looks at before each packet. ParseFile then still emits the
    // objects it holds and reports the totals so far.
    m_stop = true;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
