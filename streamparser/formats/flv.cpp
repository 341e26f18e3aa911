/*
 * Turns FLV tags into frames that can be decoded on their own. ParseData walks tag by tag, and
 * ParseHeader passes each whole one to parseVideoTag or parseAudioTag. Configuration tags are not
 * handed on but stored with their stream offset; later AVC key frames get the parameter sets in
 * front, and AAC frames an ADTS header. CFLVFile reads a tag again from the file and repeats the
 * same assembly with the configuration in force at that offset, so a range must be parsed before
 * its frames are read. m_stateLock guards the stored configurations.
 */
#include "streamparser/formats/flv.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/FLV1ESParser.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { codecSorenson = 2, codecAvc = 7, codecMpeg4 = 9 };
enum { kindKey = 1, kindInter = 2 };
enum { avcSequenceHeader = 0, avcUnits = 1, aacSequenceHeader = 0, aacRaw = 1 };
// The ADTS frame length field has 13 bits, so a frame with its header cannot exceed 8191 bytes.
enum { soundAac = 10, maxAdtsFrame = 0x1FFF };

const uint8_t startCode[4] = { 0, 0, 0, 1 };

// An empty unit counts as written without reaching the buffer's Write.
int writeBytes(CSPBuffer* out, const uint8_t* bytes, uint32_t length)
{
    return length == 0 ? SP_OK : out->Write(bytes, length, false);
}

// Moves the input's frame position as a side effect; ParseData therefore sets the position again
// before a frame is handed on.
int64_t streamOffsetOf(CLogicData* input, int position)
{
    input->SetFramePos(position, position);
    int64_t offset = 0;
    input->GetFrameFilePos(nullptr, &offset);
    return offset;
}

} // namespace

CFlvStream::CFlvStream() = default;

CFlvStream::~CFlvStream() = default;

bool CFlvStream::IsFrameStart(uint32_t window)
{
    const uint32_t type = window >> 24;
    // A window is the type byte and the 24-bit data size; an empty tag is no start, and script
    // tags are not looked for.
    return (type == tagAudio || type == tagVideo) && (window & 0xFFFFFF) != 0;
}

bool CFlvStream::IsSyncWord(uint32_t window) { return IsFrameStart(window); }

// Reads up to start + 10 without a bounds check, so the caller must have that many bytes buffered.
bool CFlvStream::readTagHeader(CLogicData* input, int start, int* type, uint32_t* dataSize)
{
    *type = input->GetByte(start);
    if (*type != tagAudio && *type != tagVideo && *type != tagScript) {
        return false;
    }
    *dataSize = static_cast<uint32_t>(input->GetByte(start + 1)) << 16 | input->GetByte(start + 2) << 8
        | input->GetByte(start + 3);
    // The last three header bytes are the stream id, zero in FLV. Asking for that and a non-empty
    // body filters most chance matches of the type byte.
    return *dataSize != 0 && input->GetByte(start + 8) == 0 && input->GetByte(start + 9) == 0
        && input->GetByte(start + 10) == 0;
}

int32_t CFlvStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    OnBegin();
    // Assembled frames handed out in the last pass live in m_frames, so the callback's pointers to
    // them must not be used past this point.
    m_frames.Clear();
    const int size = input->GetSize();
    // The byte kept from the last pass was walked over already, unless the
    // input was emptied since.
    int p = m_skip > 0 && streamOffsetOf(input, 0) == m_resumeBase ? m_skip : 0;
    // Applies to one pass only; it is set again at the end if needed.
    m_skip = 0;
    while (p + tagHeaderBytes < size) {
        int type = 0;
        uint32_t dataSize = 0;
        if (!readTagHeader(input, p, &type, &dataSize)) {
            // No tag here, so the walk moves one byte and tries again. The FLV file header is
            // passed in the same way.
            ++p;
            continue;
        }
        SP_FRAME_INFO frame;
        memset(&frame, 0, sizeof(frame));
        frame.stream_type = SP_STREAM_FLV;
        if (!ParseHeader(input, p, &frame)) {
            // The tag is not whole; p stays on its first byte and it is kept for the next pass.
            break;
        }
        CheckBody(input, p, &frame);
        // Only frames that still carry their tag header have a distance here; assembled ones,
        // where frame and body are the same, and those without data give 0.
        const int64_t toBody = frame.frame != nullptr && frame.body != nullptr ? frame.body - frame.frame : 0;
        input->SetFramePos(p + toBody, p);
        // Configurations, marked SP_FRAME_NONE, and script tags end here.
        if (frame.frame_type == SP_FRAME_VIDEO || frame.frame_type == SP_FRAME_AUDIO) {
            OnFrame(&frame);
        }
        p += static_cast<int>(dataSize) + tagHeaderBytes + previousSizeBytes;
    }
    OnEnd();
    if (size == 0) {
        return SP_OK;
    }
    // The input refuses to keep nothing: a pass that used every byte keeps
    // the last one and starts behind it next time.
    const int keep = p < size ? p : size - 1;
    // With 500 bytes all used, byte 499 is kept and m_skip is 1. The offset stored with it lets
    // the next pass tell whether its first byte is still that one.
    m_skip = p - keep;
    m_resumeBase = streamOffsetOf(input, keep);
    return input->SaveRemain(keep);
}

bool CFlvStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    m_assembly.Clear();
    int type = 0;
    uint32_t dataSize = 0;
    if (!readTagHeader(input, start, &type, &dataSize)) {
        return false;
    }
    const int64_t tagBytes = int64_t(dataSize) + tagHeaderBytes + previousSizeBytes;
    // The trailing size field belongs to the tag, since CheckBody reads it.
    if (start + tagBytes > input->GetSize()) {
        return false;
    }
    uint8_t* tag = input->GetData(start, static_cast<int>(tagBytes));
    if (tag == nullptr) {
        return false;
    }
    // Bytes 4 to 6 hold the low 24 bits and byte 7 the top 8: 00 03 E8 followed by 01 gives
    // 0x010003E8, or 16778216 ms.
    const int32_t timestamp = static_cast<int32_t>(static_cast<uint32_t>(tag[7]) << 24 | ReadBE24(tag + 4));
    const int64_t offset = streamOffsetOf(input, start);
    if (type == tagVideo) {
        frame->frame_type = SP_FRAME_VIDEO;
        frame->timestamp = timestamp;
        frame->deinterlace = 2;
        parseVideoTag(tag + tagHeaderBytes, dataSize, offset, frame);
    } else if (type == tagAudio) {
        frame->frame_type = SP_FRAME_AUDIO;
        frame->timestamp = timestamp;
        parseAudioTag(tag, dataSize, offset, frame);
    } else {
        frame->frame_type = SP_FRAME_DATA;
    }
    return true;
}

void CFlvStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    int type = 0;
    uint32_t dataSize = 0;
    if (!readTagHeader(input, start, &type, &dataSize)) {
        return;
    }
    const uint8_t* previous = input->GetData(start + tagHeaderBytes + static_cast<int>(dataSize), previousSizeBytes);
    // The field behind a tag repeats its length, header included. A mismatch only marks the frame;
    // ParseData still hands it on and steps by the tag's own size.
    if (previous == nullptr || ReadBE32(previous) != dataSize + tagHeaderBytes) {
        frame->parse_status = SP_STATUS_NO_HEADER;
    }
}

void CFlvStream::useParser(int codec)
{
    if (m_parser != nullptr && m_parserCodec == codec) {
        return;
    }
    // A stream that changes codec gets the parser of the new one.
    m_parser.reset();
    // If the allocation fails the parser stays null, and the next tag of this codec tries again.
    // Callers must expect null.
    m_parserCodec = -1;
    if (codec == codecSorenson) {
        m_parser.reset(new (std::nothrow) CFLV1ESParser);
    } else if (codec == codecAvc) {
        m_parser.reset(new (std::nothrow) CH264ESParser);
    } else if (codec == codecMpeg4) {
        m_parser.reset(new (std::nothrow) CMPEG4ESParser);
    }
    if (m_parser != nullptr) {
        m_parserCodec = codec;
    }
}

void CFlvStream::parseVideoTag(const uint8_t* data, uint32_t size, int64_t offset, SP_FRAME_INFO* frame)
{
    // 0x17 is kind 1 with codec 7, an AVC key frame; 0x27 is an AVC inter frame. Kinds other than
    // inter are reported as key frames.
    const int kind = data[0] >> 4;
    const int codec = data[0] & 0x0F;
    frame->encode_type = 0;
    frame->frame_sub_type = kind == kindInter ? SP_VIDEO_P : SP_VIDEO_I;
    switch (codec) {
    case codecSorenson:
    case codecMpeg4:
        useParser(codec);
        // Points into the input's buffer behind the codec byte; nothing is copied, unlike the AVC
        // path.
        frame->frame = frame->body = const_cast<uint8_t*>(data + 1);
        frame->frame_length = frame->body_length = static_cast<int32_t>(size - 1);
        if (m_parser != nullptr && size > 1) {
            m_parser->ParseFrameInfo(data + 1, static_cast<int32_t>(size - 1), frame);
        }
        FillKeyFrameInfo(frame);
        // Set last, because the calls above may have put another codec in the field.
        frame->encode_type = codec == codecSorenson ? SP_VIDEO_SORENSON : SP_VIDEO_MPEG4;
        frame->sequence = ++m_videoCount;
        break;
    case codecAvc:
        useParser(codec);
        // Only coded pictures are frames: the configuration is kept, the
        // end of sequence and anything shorter than the AVC header dropped.
        // An empty key-frame record of codec 0 for them would end the converter's MP4 recording as a failure.
        if (size < 5 || data[1] != avcUnits) {
            // Five bytes come before the payload: kind and codec, the packet type and a 3-byte
            // composition time.
            if (size >= 5 && data[1] == avcSequenceHeader) {
                parseAvcConfig(data + 5, int64_t(size) - 5, offset);
            }
            frame->frame_type = SP_FRAME_NONE;
            break;
        }
        frame->encode_type = SP_VIDEO_H264_ES;
        assembleAvcFrame(data + 5, int64_t(size) - 5, frame);
        frame->sequence = ++m_videoCount;
        break;
    // An unknown codec is handed on as a video frame with codec 0, no data and no sequence number.
    default:
        break;
    }
}

void CFlvStream::parseAvcConfig(const uint8_t* record, int64_t length, int64_t offset)
{
    // Without the memory for them the sets in force stay.
    try {
        keepAvcConfig(record, length, offset);
    } catch (const std::bad_alloc&) {
    }
}

void CFlvStream::keepAvcConfig(const uint8_t* record, int64_t length, int64_t offset)
{
    // AVCDecoderConfigurationRecord: the SPS count at byte 5, each SPS
    // behind its 16-bit length, then the PPS count and the PPSs. A record
    // cut short leaves the sets of the last whole one.
    // All sets, the latest record replacing: the first only loses a 2nd PPS; appending grows key frames per repeat.
    std::vector<uint8_t> sets[2];
    // The first five bytes, among them version and profile, are not needed here.
    int64_t at = 5;
    for (std::vector<uint8_t>& out : sets) {
        if (at >= length) {
            return;
        }
        // One loop serves both lists, told apart by address. The SPS count shares its byte with
        // reserved bits, so 0xE1 means one; the PPS count takes the whole byte.
        const int count = &out == &sets[0] ? record[at] & 0x1F : record[at];
        ++at;
        for (int i = 0; i < count; ++i) {
            if (at + 2 > length) {
                return;
            }
            const uint32_t setLength = static_cast<uint32_t>(record[at] << 8 | record[at + 1]);
            at += 2;
            if (at + setLength > length) {
                return;
            }
            // The 16-bit length is replaced by a start code, so the stored bytes can be copied in
            // front of a frame as they are.
            out.insert(out.end(), startCode, startCode + sizeof(startCode));
            out.insert(out.end(), record + at, record + at + setLength);
            at += setLength;
        }
    }
    // SPS before PPS, as a PPS refers to its SPS. The lock is taken only after this, when the
    // record has proved whole.
    sets[0].insert(sets[0].end(), sets[1].begin(), sets[1].end());
    CSPAutoMutexLock guard(&m_stateLock);
    // Streams often repeat the record; an unchanged one adds no entry, so the history grows only
    // with real changes.
    if (!m_parameterSets.empty() && m_parameterSets.back().bytes == sets[0]) {
        return;
    }
    if (!m_keepHistory) {
        m_parameterSets.clear();
    }
    // Entries must be added in rising offset order, because inForceAt searches them by halving.
    m_parameterSets.push_back(CParameterSets { offset, std::move(sets[0]) });
}

// Five bits of object type, four of frequency index, four of channels: 12 10 gives 2, 4 and 2. The
// caller must make sure of two bytes.
void CFlvStream::storeAacConfig(const uint8_t* bytes, int64_t offset)
{
    FLV_AAC_CONFIG config;
    config.object_type = bytes[0] >> 3;
    config.frequency_index = (bytes[0] & 0x7) << 1 | bytes[1] >> 7;
    config.channel_config = bytes[1] >> 3 & 0xF;
    CSPAutoMutexLock guard(&m_stateLock);
    if (!m_aacConfigs.empty() && memcmp(&m_aacConfigs.back().config, &config, sizeof(config)) == 0) {
        return;
    }
    if (!m_keepHistory) {
        m_aacConfigs.clear();
    }
    try {
        m_aacConfigs.push_back(CAacConfigAt { offset, config });
    } catch (const std::bad_alloc&) {
    }
}

namespace {

// The last entry that comes before the offset; null when none does.
template <class Entry> const Entry* inForceAt(const std::vector<Entry>& entries, int64_t offset)
{
    // Finds the first entry not before the offset; the one ahead of it is in force. With entries
    // at 100 and 900, offset 500 gives the first and offset 100 none. INT64_MAX gives the latest.
    auto after = std::lower_bound(
        entries.begin(), entries.end(), offset, [](const Entry& entry, int64_t at) { return entry.from < at; });
    return after == entries.begin() ? nullptr : &*(after - 1);
}

} // namespace

// Having no sets yet is no error: nothing is written and the key frame goes without. The lock is
// held through the write because sets points into the vector.
int CFlvStream::WriteParameterSets(int64_t offset, CSPBuffer* out)
{
    CSPAutoMutexLock guard(&m_stateLock);
    const CParameterSets* sets = inForceAt(m_parameterSets, offset);
    return sets != nullptr ? writeBytes(out, sets->bytes.data(), static_cast<uint32_t>(sets->bytes.size())) : SP_OK;
}

// Swaps each unit's 4-byte length for a start code: 00 00 00 05 and 5 bytes become 00 00 00 01 and
// the same 5, and the walk moves 9. On false, out may already hold earlier units, so callers must
// not use it.
bool CFlvStream::AppendAvcUnits(const uint8_t* data, int64_t length, CSPBuffer* out)
{
    // Fewer than four bytes left over are padding, not a unit.
    for (int64_t at = 0; at + 4 <= length;) {
        const uint32_t unit = ReadBE32(data + at);
        if (unit > length - at - 4) {
            return false;
        }
        if (writeBytes(out, startCode, sizeof(startCode)) != SP_OK || writeBytes(out, data + at + 4, unit) != SP_OK) {
            return false;
        }
        at += 4 + int64_t(unit);
    }
    return true;
}

// When assembly fails the frame keeps null pointers and zero lengths, but is still counted and
// handed on by the callers.
void CFlvStream::assembleAvcFrame(const uint8_t* payload, int64_t length, SP_FRAME_INFO* frame)
{
    m_assembly.Clear();
    // While streaming, the latest sets are the right ones, hence the highest offset. Reading from
    // a file asks by the frame's own offset instead.
    if ((frame->frame_sub_type == SP_VIDEO_I && WriteParameterSets(INT64_MAX, &m_assembly) != SP_OK)
        || !AppendAvcUnits(payload, length, &m_assembly)) {
        return;
    }
    const int32_t assembled = static_cast<int32_t>(m_assembly.used());
    frame->frame_length = frame->body_length = assembled;
    if (m_parser != nullptr && assembled > 0) {
        m_parser->ParseFrameInfo(m_assembly.data(), assembled, frame);
    }
    FillKeyFrameInfo(frame);
    // The key frame cached may be of another codec.
    frame->encode_type = SP_VIDEO_H264_ES;
    // m_assembly is cleared for the next tag, so the frame needs a copy that lasts for the pass.
    frame->frame = frame->body = m_frames.AddCopy(m_assembly.data(), assembled);
    if (frame->frame == nullptr) {
        frame->frame_length = frame->body_length = 0;
    }
}

// The entry is copied out under the lock, so the caller can use it after the list changes. A null
// config merely asks whether there is one.
bool CFlvStream::GetAacConfig(int64_t offset, FLV_AAC_CONFIG* config)
{
    CSPAutoMutexLock guard(&m_stateLock);
    const CAacConfigAt* found = inForceAt(m_aacConfigs, offset);
    if (found != nullptr && config != nullptr) {
        *config = found->config;
    }
    return found != nullptr;
}

void CFlvStream::BuildAdtsHeader(const FLV_AAC_CONFIG& config, uint32_t payload, uint8_t* out)
{
    // ADTS stores the object type less one: AAC LC, type 2, is written as 1.
    WriteAdtsHeader(static_cast<uint32_t>(config.object_type - 1), static_cast<uint32_t>(config.frequency_index),
                    static_cast<uint32_t>(config.channel_config), payload, out);
}

void CFlvStream::parseAudioTag(uint8_t* tag, uint32_t size, int64_t offset, SP_FRAME_INFO* frame)
{
    uint8_t* data = tag + tagHeaderBytes;
    static const int32_t rates[4] = { 5500, 11000, 22000, 44000 };
    // The first byte packs format, rate index, sample size and stereo flag: 0xAF is format 10,
    // index 3 for 44000, 16 bits and 2 channels.
    const int format = data[0] >> 4;
    frame->sample_rate = rates[data[0] >> 2 & 0x3];
    frame->bits_per_sample = (data[0] & 0x2) != 0 ? 16 : 8;
    frame->channels = (data[0] & 0x1) != 0 ? 2 : 1;
    switch (format) {
    case 0:
        frame->encode_type = SP_AUDIO_PCM16;
        break;
    case 1:
        frame->encode_type = SP_AUDIO_ADPCM;
        break;
    case 3:
        frame->encode_type = frame->bits_per_sample == 8 ? SP_AUDIO_PCM8 : SP_AUDIO_PCM16;
        break;
    case 7:
        frame->encode_type = SP_AUDIO_G711A;
        break;
    case 8:
        frame->encode_type = SP_AUDIO_G711U;
        break;
    case soundAac:
        frame->encode_type = SP_AUDIO_AAC;
        break;
    default:
        break;
    }
    // Other formats go out as the tag lies in the input: the frame includes the tag header, and
    // the body begins with the format byte.
    if (format != soundAac) {
        frame->frame = tag;
        frame->frame_length = static_cast<int32_t>(size + tagHeaderBytes);
        frame->body = data;
        frame->body_length = static_cast<int32_t>(size);
        frame->sequence = ++m_audioCount;
        return;
    }
    // The size test comes first, since a one-byte tag has no packet type. The configuration's two
    // bytes need a size of at least 4.
    if (size < 2 || data[1] == aacSequenceHeader) {
        if (size >= 4) {
            storeAacConfig(data + 2, offset);
        }
        frame->frame_type = SP_FRAME_NONE;
        return;
    }
    if (data[1] != aacRaw) {
        return;
    }
    frame->sequence = ++m_audioCount;
    FLV_AAC_CONFIG config;
    const uint32_t payload = size - 2;
    // Without a configuration an ADTS header would describe another
    // stream: the frame goes out without data.
    if (!GetAacConfig(INT64_MAX, &config) || payload + adtsHeaderBytes > maxAdtsFrame) {
        return;
    }
    // The configuration is more exact than the tag's two rate bits, 44100 against 44000 for index
    // 4. An index without a rate leaves the tag's value.
    if (AacSampleRate(config.frequency_index) != 0) {
        frame->sample_rate = AacSampleRate(config.frequency_index);
    }
    uint8_t header[adtsHeaderBytes];
    BuildAdtsHeader(config, payload, header);
    m_assembly.Clear();
    if (writeBytes(&m_assembly, header, adtsHeaderBytes) != SP_OK
        || writeBytes(&m_assembly, data + 2, payload) != SP_OK) {
        return;
    }
    frame->frame = frame->body = m_frames.AddCopy(m_assembly.data(), static_cast<int>(m_assembly.used()));
    if (frame->frame != nullptr) {
        frame->frame_length = frame->body_length = static_cast<int32_t>(m_assembly.used());
    }
}

CFLVFile::CFLVFile()
    : CFileParseBase(new (std::nothrow) CFlvStream)
    , m_flv(static_cast<CFlvStream*>(m_demux.get()))
{
    // File frames may be read in any order, so each earlier configuration is needed, not just the
    // latest. m_flv is null when the allocation failed, and m_demux remains the owner.
    if (m_flv != nullptr) {
        m_flv->KeepHistory();
    }
}

int32_t CFLVFile::ParseRange(
    CSPSmartPtr<IFileManipulate>* file, IIndexCallBack* callback, int64_t start, int64_t length)
{
    // Stored configurations are keyed by offsets within the range, while index entries hold file
    // offsets; ReadFrame subtracts this to get from one to the other.
    m_rangeStart = start;
    return CFileParseBase::ParseRange(file, callback, start, length);
}

int32_t CFLVFile::ReadFrame(SP_INDEX_INFO* index, SP_FRAME_INFO* frame)
{
    // Assembled bytes of the previous read lived here, so a frame is valid only until the next
    // call.
    m_rebuild.Clear();
    if (index == nullptr || frame == nullptr) {
        // The base frees the bytes of the last read and answers 6.
        return CFileParseBase::ReadFrame(index, frame);
    }
    if (m_flv == nullptr) {
        return SP_ERR_MEMORY;
    }
    uint32_t dataSize = 0;
    const uint8_t* tag = readTag(index, *frame, &dataSize);
    // Worked on as a copy, so a failed rebuild cannot change the lengths in the caller's record.
    SP_FRAME_INFO rebuilt = *frame;
    int32_t result
        = tag != nullptr ? rebuild(tag, dataSize, index->frame_offset - m_rangeStart, &rebuilt) : SP_ERR_FILE_READ;
    // The record's lengths stay; bytes that are not of those lengths would be read past their end.
    if (result == SP_OK
        && (rebuilt.frame_length != frame->frame_length || rebuilt.body_length != frame->body_length)) {
        result = SP_ERR_FILE_READ;
    }
    frame->frame = result == SP_OK ? rebuilt.frame : nullptr;
    frame->body = result == SP_OK ? rebuilt.body : nullptr;
    return result;
}

// The record holds the length of the assembled frame, not of the tag. So the tag header is read
// first for the data size, and then the whole tag.
const uint8_t* CFLVFile::readTag(SP_INDEX_INFO* index, const SP_FRAME_INFO& frame, uint32_t* dataSize)
{
    const int expected = frame.frame_type == SP_FRAME_VIDEO ? CFlvStream::tagVideo
        : frame.frame_type == SP_FRAME_AUDIO                ? CFlvStream::tagAudio
                                                            : -1;
    SP_FRAME_INFO probe = frame;
    probe.frame_length = CFlvStream::tagHeaderBytes;
    if (expected < 0 || CFileParseBase::ReadFrame(index, &probe) != SP_OK || probe.frame == nullptr) {
        return nullptr;
    }
    const uint8_t* header = probe.frame;
    *dataSize = ReadBE24(header + 1);
    // An index that does not fit the file shows up here: wrong type, empty body or a stream id
    // that is not zero.
    if (header[0] != expected || *dataSize == 0 || ReadBE24(header + 8) != 0) {
        return nullptr;
    }
    probe.frame_length = static_cast<int32_t>(*dataSize + CFlvStream::tagHeaderBytes);
    if (CFileParseBase::ReadFrame(index, &probe) != SP_OK) {
        return nullptr;
    }
    return probe.frame;
}

// Must build exactly what parseVideoTag and parseAudioTag built, because ReadFrame turns down a
// result of another length. A change there has to be made here too.
int32_t CFLVFile::rebuild(const uint8_t* tag, uint32_t dataSize, int64_t offset, SP_FRAME_INFO* frame)
{
    uint8_t* data = const_cast<uint8_t*>(tag) + CFlvStream::tagHeaderBytes;
    // The tag, not the record, says how the frame was made.
    const int codec = data[0] & 0x0F;
    const int format = data[0] >> 4;
    if (frame->frame_type == SP_FRAME_VIDEO && codec != codecAvc) {
        // Codecs without a parser give no bytes, as they did when indexed.
        const bool known = codec == codecSorenson || codec == codecMpeg4;
        frame->frame = frame->body = known ? data + 1 : nullptr;
        frame->frame_length = frame->body_length = known ? static_cast<int32_t>(dataSize - 1) : 0;
        return SP_OK;
    }
    if (frame->frame_type == SP_FRAME_VIDEO) {
        if (dataSize < 5 || data[1] != avcUnits) {
            return SP_ERR_FILE_READ;
        }
        // Takes the sets in force before this frame, even if the stream changed them later on.
        if ((data[0] >> 4) != kindInter && m_flv->WriteParameterSets(offset, &m_rebuild) != SP_OK) {
            return SP_ERR_MEMORY;
        }
        if (!CFlvStream::AppendAvcUnits(data + 5, int64_t(dataSize) - 5, &m_rebuild)) {
            return SP_ERR_FILE_READ;
        }
    } else if (format == soundAac) {
        FLV_AAC_CONFIG config;
        const uint32_t payload = dataSize - 2;
        // payload wraps for a one-byte tag, so the size test has to stand before its use.
        if (dataSize < 2 || data[1] != aacRaw || !m_flv->GetAacConfig(offset, &config)
            || payload + CFlvStream::adtsHeaderBytes > maxAdtsFrame) {
            return SP_ERR_FILE_READ;
        }
        uint8_t header[CFlvStream::adtsHeaderBytes];
        CFlvStream::BuildAdtsHeader(config, payload, header);
        if (writeBytes(&m_rebuild, header, sizeof(header)) != SP_OK
            || writeBytes(&m_rebuild, data + 2, payload) != SP_OK) {
            return SP_ERR_MEMORY;
        }
    } else {
        // Uncompressed and simple formats need no assembly and point straight into the tag just
        // read.
        frame->frame = const_cast<uint8_t*>(tag);
        frame->body = data;
        frame->frame_length = static_cast<int32_t>(dataSize + CFlvStream::tagHeaderBytes);
        frame->body_length = static_cast<int32_t>(dataSize);
        return SP_OK;
    }
    frame->frame = frame->body = m_rebuild.data();
    frame->frame_length = frame->body_length = static_cast<int32_t>(m_rebuild.used());
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
