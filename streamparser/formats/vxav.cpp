#include "streamparser/formats/vxav.h"

#include <cstring>
#include <new>

#include "streamparser/core/FrameCheck.h"
#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t {
    startWindow = 0x56584156,   // "VXAV"
    trailerWindow = 0x76786176, // "vxav"
};

enum {
    headerSize = 24,
    trailerSize = 8,
    // Header, trailer and the bytes buffered before a header is read.
    frameOverhead = headerSize + trailerSize,
    headerWait = 48,
    maxTotalLength = 0x13FFFFF,
    maxDetectLength = 0xA00000,
    pictureHeadSize = 12,
    blockSize = 16,
};

// Header offsets.
enum {
    kindAt = 4,
    subKindAt = 5,
    sequenceAt = 8,
    totalLengthAt = 12,
    dateTimeAt = 16,
    timestampAt = 20,
    extensionLengthAt = 22,
    checksumAt = 23,
};

enum : uint8_t {
    kindOther = 0x55,
    kindDetectOnly = 0x80,
    kindAudio = 0xF0,
    kindAssist = 0xF1,
    kindPicture = 0xFB,
    kindP = 0xFC,
    kindI = 0xFD,
    kindB = 0xFE,
    pictureSubKind = 6,
};

constexpr int32_t sampleRates[] = { 8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000,
    192000, 64000 };
// Devices send indexes past the table; they have always meant 8000.
constexpr int32_t undefinedRate = 8000;

constexpr int32_t assistSubTypes[] = { 15, 0, 0, 0, 0, 7, 0, 0, 13, 12, 10, 9, 17, 14, 11 };

void setKind(uint8_t kind, uint8_t subKind, SP_FRAME_INFO* frame)
{
    switch (kind) {
    case kindI:
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = subKind == 1 ? SP_VIDEO_I_VARIANT1 : subKind == 2 ? SP_VIDEO_I_VARIANT2 : SP_VIDEO_I;
        break;
    case kindP:
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = subKind == 1 ? SP_VIDEO_P_VARIANT : SP_VIDEO_P;
        break;
    case kindB:
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = SP_VIDEO_B;
        break;
    case kindPicture:
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = SP_VIDEO_JPEG;
        break;
    case kindAudio:
        frame->frame_type = SP_FRAME_AUDIO;
        break;
    case kindAssist:
        frame->frame_type = SP_FRAME_DATA;
        if (subKind < sizeof(assistSubTypes) / sizeof(assistSubTypes[0])) {
            frame->frame_sub_type = assistSubTypes[subKind];
        }
        break;
    case kindOther:
        frame->frame_type = SP_FRAME_DATA;
        frame->frame_sub_type = subKind == 0 ? int32_t { SP_DATA_OTHER } : subKind;
        break;
    default:
        frame->frame_type = SP_FRAME_NONE;
        break;
    }
}

int32_t deinterlaceFrom(uint8_t code)
{
    return code == 1 ? 1 : code == 2 ? 0 : 2;
}

void setVideoCodec(uint8_t codec, SP_FRAME_INFO* frame)
{
    struct Codec {
        uint8_t code;
        int32_t encodeType;
        int32_t variant; // -1: left as it was
    };
    static constexpr Codec codecs[] = {
        { 1, SP_VIDEO_MPEG4, 0 }, { 3, SP_VIDEO_MPEG4, 0 }, { 2, SP_VIDEO_H264, 2 }, { 5, SP_VIDEO_MJPEG, 5 },
        { 8, SP_VIDEO_H264_ES, 1 }, { 9, SP_VIDEO_MPEG2, -1 }, { 10, SP_VIDEO_PASSED, -1 },
        { 11, SP_VIDEO_SVAC, -1 }, { 12, SP_VIDEO_H265, -1 }, { 13, SP_VIDEO_H263, -1 }, { 14, SP_VIDEO_MAKER, -1 },
    };
    for (const Codec& entry : codecs) {
        if (entry.code == codec) {
            frame->encode_type = entry.encodeType;
            if (entry.variant >= 0) {
                frame->codec_variant = entry.variant;
            }
            return;
        }
    }
    frame->encode_type = SP_ENCODE_NONE;
    frame->codec_variant = 15;
}

void setAudio(uint8_t channels, uint8_t codec, uint8_t rateIndex, SP_FRAME_INFO* frame)
{
    frame->channels = channels;
    frame->encode_type = codec == 10 ? int32_t { SP_AUDIO_G711U } : codec;
    frame->bits_per_sample = codec == 7 || codec == 48 ? 8 : 16;
    frame->sample_rate = rateIndex < sizeof(sampleRates) / sizeof(sampleRates[0]) ? sampleRates[rateIndex]
                                                                                : undefinedRate;
}

// Bytes a record takes in an area with `left` bytes from its tag on; 0 when
// it does not fit, its fixed bytes or data reaching past the area or past
// its own length.
int recordSize(const uint8_t* record, int left)
{
    int size = 4;
    switch (record[0]) {
    case 0x82:
    case 0x88:
    case 0x8A:
    case 0x8C:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x9A:
    case 0x9B:
        size = 8;
        break;
    case 0x99:
        size = left < 8 ? 0 : 8 + record[1] * record[2] * 16;
        break;
    case 0x9C:
        size = left < 8 ? 0 : 8 + ReadLE16(record + 4);
        break;
    case 0xB0:
        size = left < 8 || record[1] < 8 + record[7] ? 0 : record[1];
        break;
    case 0xB1:
        size = left < 2 || record[1] < 2 ? 0 : record[1];
        break;
    case 0xB2:
        size = left < 2 || record[1] < 4 ? 0 : record[1];
        break;
    case 0xB3:
        size = left < 2 || record[1] < 8 ? 0 : record[1];
        break;
    default:
        break;
    }
    return size <= left ? size : 0;
}

} // namespace

CVXAVStream::CVXAVStream()
{
    memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

CVXAVStream::~CVXAVStream() = default;

int32_t CVXAVStream::GetStreamType()
{
    return SP_STREAM_VXAV;
}

int32_t CVXAVStream::SetKey(int32_t type, const uint8_t* key, int32_t length)
{
    if (type != 1 || length <= 0 || !m_aes.SetKey(key, static_cast<uint32_t>(length))) {
        return SP_ERR_ARGUMENT;
    }
    return SP_OK;
}

bool CVXAVStream::IsFrameStart(uint32_t window)
{
    if (window == startWindow || window == trailerWindow) {
        m_startWord = window;
        return true;
    }
    return false;
}

bool CVXAVStream::IsSyncWord(uint32_t window)
{
    return window == startWindow || window == trailerWindow;
}

void CVXAVStream::SetFrameLength(int start, uint32_t window, int position, SP_FRAME_INFO* frame)
{
    if (window == trailerWindow) {
        frame->frame_length = position - start + 5;
        return;
    }
    CStreamParseBase::SetFrameLength(start, window, position, frame);
}

bool CVXAVStream::Resync(CLogicData*, int, SP_FRAME_INFO*)
{
    return true;
}

bool CVXAVStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    if (m_startWord == trailerWindow) {
        frame->parse_status = SP_STATUS_STRAY_TRAILER;
        frame->frame_length = 4;
        return true;
    }
    const int buffered = input->GetSize() - start;
    if (buffered < headerWait) {
        return false;
    }
    const uint8_t* header = input->GetData(start, headerSize);
    if (header == nullptr) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->frame_length = 4;
        return true;
    }
    const int32_t total = static_cast<int32_t>(ReadLE32(header + totalLengthAt));
    const int extensionLength = header[extensionLengthAt];
    // A total below header, records and trailer describes no frame: its
    // payload length would be negative.
    if (CalcByteSum(header, checksumAt) != header[checksumAt] || total < 1 || total > maxTotalLength
        || total < frameOverhead + extensionLength) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->frame_length = 4;
        return true;
    }
    if (buffered < total) {
        return false;
    }
    const uint8_t kind = header[kindAt];
    const uint8_t subKind = header[subKindAt];
    const uint32_t sequence = ReadLE32(header + sequenceAt);
    const uint16_t timestamp = ReadLE16(header + timestampAt);
    const uint32_t dateTime = ReadLE32(header + dateTimeAt);
    setKind(kind, subKind, frame);
    const uint8_t* area = input->GetData(start + headerSize, extensionLength);
    if (area == nullptr) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->frame_length = 4;
        return true;
    }
    frame->sequence = static_cast<int32_t>(sequence);
    frame->timestamp = timestamp;
    SP_DATE_TIME time = DecodePackedTime(dateTime);
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    frame->millisecond = time.millisecond;
    walkExtensions(area, extensionLength, frame);

    uint8_t* whole = input->GetData(start, total);
    if (whole == nullptr) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        frame->frame_length = 4;
        return true;
    }
    frame->body_length = total - extensionLength - frameOverhead;
    frame->stream_type = m_hasExt94 ? SP_STREAM_VXAV_EXT94 : SP_STREAM_VXAV;
    frame->frame_length = total;
    frame->frame = whole;
    frame->body = whole + headerSize + extensionLength;

    // Devices put tags on P frames that do not describe them; the key frame's
    // values have always won.
    if (frame->frame_type == SP_FRAME_VIDEO) {
        switch (frame->frame_sub_type) {
        case SP_VIDEO_I:
        case SP_VIDEO_I_VARIANT1:
        case SP_VIDEO_I_VARIANT2:
            m_keyFrame = *frame;
            break;
        case SP_VIDEO_P:
        case SP_VIDEO_P_VARIANT:
        case SP_VIDEO_B:
            CFrameHelper::TakeKeyFrameFields(frame, m_keyFrame);
            frame->ext8a_first = m_keyFrame.ext8a_first;
            frame->ext8a_second = m_keyFrame.ext8a_second;
            break;
        default:
            break;
        }
    }
    if (m_hasWholeEncrypt) {
        frame->encrypt_length = frame->body_length;
    }
    if (m_hasRegion && frame->encrypt_type == 1 && frame->encrypt_length != 0) {
        DecryptRegion(frame);
    }
    frame->parse_status = SP_STATUS_OK;
    return true;
}

void CVXAVStream::CheckBody(CLogicData*, int, SP_FRAME_INFO* frame)
{
    if (frame->frame_type == SP_FRAME_VIDEO) {
        const uint32_t sequence = static_cast<uint32_t>(frame->sequence);
        const uint32_t last = static_cast<uint32_t>(m_lastVideoSequence);
        if (m_lastVideoSequence == -1 || sequence == last + 1) {
            m_lastVideoSequence = frame->sequence;
        } else if (sequence != last) {
            m_lastVideoSequence = frame->sequence;
            SP_FRAME_INFO lost;
            memset(&lost, 0, sizeof(lost));
            lost.frame_type = frame->frame_type;
            lost.sequence = static_cast<int32_t>(sequence - 1);
            lost.parse_status = SP_STATUS_LOST_FRAME;
            CStreamParseBase::OnFrame(&lost);
        }
    }
    const uint8_t* trailer = frame->frame + frame->frame_length - trailerSize;
    if (memcmp(trailer, "vxav", 4) != 0) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        return;
    }
    if (static_cast<int32_t>(ReadLE32(trailer + 4)) != frame->frame_length) {
        frame->parse_status = SP_STATUS_TRAILER_MISMATCH;
        return;
    }
    if (m_hasDataCheck && frame->encrypt_type == 0) {
        uint32_t value = 0;
        switch (m_dataCheck[7]) {
        case 0:
            value = CalcWordSum(frame->body, frame->body_length);
            break;
        case 1:
            value = CalcByteXor(frame->body, frame->body_length);
            break;
        case 2:
            value = CalcCRC32(frame->body, frame->body_length);
            break;
        default:
            break;
        }
        if (value != ReadLE32(m_dataCheck + 1)) {
            frame->parse_status = SP_STATUS_DATA_CHECK;
            return;
        }
    }
    if (frame->frame[subKindAt] == pictureSubKind) {
        checkPicture(frame);
    }
}

void CVXAVStream::checkPicture(SP_FRAME_INFO* frame)
{
    const int payloadLength = frame->body_length;
    if (payloadLength < pictureHeadSize) {
        frame->parse_status = SP_STATUS_PICTURE_CHECK;
        return;
    }
    const uint8_t* head = frame->body;
    if (memcmp(head, "BMP ", 4) == 0) {
        frame->frame_sub_type = SP_DATA_BMP;
    } else if (memcmp(head, "JPEG", 4) == 0) {
        frame->frame_sub_type = SP_DATA_JPEG;
    } else if (memcmp(head, "TEXT", 4) == 0) {
        frame->frame_sub_type = SP_DATA_TEXT;
    }
    const uint32_t crc = ReadLE32(head + 4);
    const uint32_t declared = ReadLE32(head + 8);
    const uint32_t picture = static_cast<uint32_t>(payloadLength - pictureHeadSize);
    frame->body += pictureHeadSize;
    // A declared length past the payload would reach past the frame.
    frame->body_length = static_cast<int32_t>(declared < picture ? declared : picture);
    if (declared != picture || memcmp(frame->body + picture, "vxav", 4) != 0
        || CalcCRC32(frame->body, static_cast<int>(picture)) != crc) {
        frame->parse_status = SP_STATUS_PICTURE_CHECK;
    }
}

int32_t CVXAVStream::ParseFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    if (index == nullptr || frame == nullptr || frame->frame == nullptr || frame->frame_length < headerSize
        || memcmp(frame->frame, "VXAV", 4) != 0) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* header = frame->frame;
    const int extensionLength = header[extensionLengthAt];
    if (frame->frame_length - headerSize < extensionLength) {
        return SP_ERR_ARGUMENT;
    }
    setKind(header[kindAt], header[subKindAt], frame);
    walkExtensions(header + headerSize, extensionLength, frame);
    frame->body = frame->frame + headerSize + extensionLength;
    const int64_t total = static_cast<int32_t>(ReadLE32(header + totalLengthAt));
    int64_t length = 0;
    if (total == frame->frame_length) {
        length = int64_t { frame->frame_length } - frameOverhead - extensionLength;
    } else {
        length = total - extensionLength - frameOverhead;
        int64_t room = int64_t { frame->frame_length } - headerSize - extensionLength;
        length = length < room ? length : room;
    }
    // A frame too short for its trailer has no payload.
    frame->body_length = static_cast<int32_t>(length > 0 ? length : 0);
    return SP_OK;
}

void CVXAVStream::DecryptRegion(SP_FRAME_INFO* frame)
{
    if (frame == nullptr || frame->encrypt_type != 1 || !m_aes.IsKeySet() || frame->body == nullptr
        || frame->encrypt_length <= 0) {
        return;
    }
    const int64_t end = int64_t { frame->encrypt_offset } + frame->encrypt_length;
    if (end > frame->body_length) {
        // Decrypting would overwrite the trailer or the next frame; the
        // region stays as it came, its record fields telling so.
        return;
    }
    const uint32_t whole = static_cast<uint32_t>(frame->encrypt_length) / blockSize * blockSize;
    if (whole == 0) {
        return;
    }
    uint8_t* region = frame->body + frame->encrypt_offset;
    m_scratch.resize(whole);
    uint32_t written = whole;
    if (m_aes.Decrypt(region, whole, m_scratch.data(), &written)) {
        memcpy(region, m_scratch.data(), written);
    }
}

void CVXAVStream::walkExtensions(const uint8_t* area, int length, SP_FRAME_INFO* frame)
{
    m_copies.Clear();
    m_hasDataCheck = false;
    m_hasWholeEncrypt = false;
    m_hasExt94 = false;
    m_hasRegion = false;
    memset(m_dataCheck, 0, sizeof(m_dataCheck));
    // Every record read lies inside the area and the walk always moves on;
    // it ends at the first record that does not fit.
    for (int position = 0; position < length;) {
        int size = recordSize(area + position, length - position);
        if (size <= 0) {
            break;
        }
        applyRecord(area + position, size, position, frame);
        position += size;
    }
    if (frame->encode_type == SP_VIDEO_MPEG4 || frame->encode_type == SP_VIDEO_H264) {
        frame->deinterlace = 2;
    }
}

void CVXAVStream::applyRecord(const uint8_t* r, int size, int position, SP_FRAME_INFO* frame)
{
    switch (r[0]) {
    case 0x80:
        frame->width = r[2] * 8;
        frame->height = r[3] * 8;
        frame->deinterlace = deinterlaceFrom(r[1]);
        break;
    case 0x81:
        frame->frame_rate = r[3];
        setVideoCodec(r[2], frame);
        break;
    case 0x82:
        frame->deinterlace = deinterlaceFrom(r[1]);
        frame->width = ReadLE16(r + 4);
        frame->height = ReadLE16(r + 6);
        break;
    case 0x83:
        setAudio(r[1], r[2], r[3], frame);
        break;
    case 0x85:
        memcpy(frame->ext85_byte, r + 1, 3);
        break;
    case 0x88:
        m_hasDataCheck = true;
        memcpy(m_dataCheck, r, sizeof(m_dataCheck));
        break;
    case 0x89:
        frame->encrypt_type = r[1] < 3 ? r[1] + 1 : 0;
        m_hasWholeEncrypt = true;
        break;
    case 0x8A:
        setVideoCodec(r[2], frame);
        frame->ext8a_first = ReadLE16(r + 4);
        frame->ext8a_second = ReadLE16(r + 6);
        break;
    case 0x8B:
        frame->ext8b_byte = r[1];
        break;
    case 0x8C:
        setAudio(r[2], r[3], r[4], frame);
        frame->audio_bit_rate = r[5] == 1 ? 16000 : r[5] == 2 ? 32000 : 0;
        break;
    case 0x91:
        memcpy(frame->ext91_byte, r + 1, 3);
        break;
    case 0x92:
        frame->ext92_first = ReadLE16(r + 2);
        frame->ext92_second = ReadLE16(r + 4);
        break;
    case 0x93:
        frame->ext93_present = 1;
        for (int i = 0; i < 4; ++i) {
            frame->ext93_value[i] = r[1 + i];
        }
        break;
    case 0x94:
        memcpy(frame->ext94_byte, r + 1, 2);
        m_hasExt94 = true;
        break;
    case 0x95:
        frame->encrypt_type = r[1] < 5 ? r[1] + 1 : 0;
        frame->encrypt_offset = ReadLE16(r + 2);
        frame->encrypt_length = static_cast<int32_t>(ReadLE32(r + 4));
        m_hasRegion = true;
        break;
    case 0x96:
        memcpy(frame->ext96_byte, r + 1, 2);
        break;
    case 0x99:
        frame->grid_rows = r[1];
        frame->grid_columns = r[2];
        frame->grid_first = ReadLE16(r + 3);
        frame->grid_second = ReadLE16(r + 5);
        frame->grid_offset = static_cast<uint16_t>(position + headerSize + 8);
        frame->grid_length = static_cast<uint16_t>(size - 8);
        break;
    case 0x9A:
        frame->ext9a_byte = r[1];
        for (int i = 0; i < 3; ++i) {
            frame->ext9a_value[i] = ReadLE16(r + 2 + 2 * i);
        }
        break;
    case 0x9B:
        memcpy(frame->ext9b_byte, r + 1, 4);
        break;
    case 0x9C:
        frame->ext9c_value = r[1] | static_cast<uint32_t>(r[2]) << 8 | static_cast<uint32_t>(r[3]) << 16;
        frame->ext9c_length = ReadLE16(r + 4);
        frame->ext9c_flag1 = r[6] == 0 ? 1 : 0;
        frame->ext9c_flag2 = r[7] == 0 ? 1 : 0;
        frame->ext9c_data = m_copies.AddCopy(r + 8, frame->ext9c_length);
        break;
    case 0xB0:
        frame->extb0_value = ReadLE16(r + 2);
        frame->extb0_length = r[7];
        frame->extb0_data = m_copies.AddCopy(r + 8, r[7]);
        break;
    case 0xB1: {
        // A text without its zero ends with the record.
        const uint8_t* text = r + 2;
        int textLength = 0;
        while (textLength < size - 2 && text[textLength] != 0) {
            ++textLength;
        }
        frame->extb1_length = static_cast<uint8_t>(textLength);
        frame->extb1_text = reinterpret_cast<char*>(m_copies.AddCopy(text, textLength));
        break;
    }
    case 0xB2:
        frame->extb2_sequence = static_cast<int32_t>(static_cast<uint32_t>(frame->sequence) - ReadLE16(r + 2));
        break;
    case 0xB3:
        frame->extb3_value = static_cast<uint32_t>(ReadLE16(r + 6)) << 16 | ReadLE16(r + 2);
        frame->extb3_byte[0] = r[4];
        frame->extb3_byte[1] = r[5];
        break;
    default:
        break;
    }
}

bool IsVXAVHeader(const uint8_t* header)
{
    if (header == nullptr) {
        return false;
    }
    switch (header[kindAt]) {
    case kindDetectOnly:
    case kindAudio:
    case kindAssist:
    case kindPicture:
    case kindP:
    case kindI:
    case kindB:
        break;
    default:
        return false;
    }
    const int32_t total = static_cast<int32_t>(ReadLE32(header + totalLengthAt));
    return total >= 0 && total <= maxDetectLength && CalcByteSum(header, checksumAt) == header[checksumAt];
}

CVXAVFile::CVXAVFile()
    : CFileParseBase(new (std::nothrow) CVXAVStream)
{
}

int32_t CVXAVFile::SetKey(int32_t type, const uint8_t* key, int32_t length)
{
    CSPAutoMutexLock guard(&m_keyLock);
    m_keyType = type;
    m_key.assign(key, key != nullptr && length > 0 ? key + length : key);
    m_keyPending = true;
    m_decryptor.SetKey(type, m_key.data(), static_cast<int32_t>(m_key.size()));
    return SP_OK;
}

void CVXAVFile::BeforeBlock()
{
    CSPAutoMutexLock guard(&m_keyLock);
    if (m_keyPending && m_demux != nullptr) {
        m_demux->SetKey(m_keyType, m_key.data(), static_cast<int32_t>(m_key.size()));
    }
    m_keyPending = false;
}

int32_t CVXAVFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    const int32_t result = CFileParseBase::ReadFrame(index, frame);
    if (result == SP_OK && frame->encrypt_type == 1 && frame->encrypt_length != 0 && frame->frame != nullptr) {
        CSPAutoMutexLock guard(&m_keyLock);
        m_decryptor.DecryptRegion(frame);
    }
    return result;
}

} // namespace StreamParser
} // namespace Orvik
