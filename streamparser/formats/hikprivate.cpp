/*
 * Cuts recordings into picture and sound frames. ParseData slides over the buffered bytes, takes
 * codec and sound settings from a file header when it meets one, and at a plausible group header
 * runs walkGroup twice: once to see that the announced blocks are all buffered, then again to hand
 * them on through ParseHeader. The group header saved in m_group, and the picture size found with
 * it, supply rate, time and dimensions for the blocks that follow, so both must be set before a
 * block is parsed. ParseFrame describes one stored picture block from the same state.
 */
#include "streamparser/formats/hikprivate.h"

#include <cstring>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/core/StreamTypeDetector.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum : uint32_t { oldMagic1 = 0x34484B48, oldMagic2 = 0x344D5348, newMagic = 0x494D4B48 };

// Codes come without the old header's 0x1000 bias: its 0x1003 arrives here as 3 and gives MPEG-4.
int32_t videoEncode(int code)
{
    switch (code) {
    case 2:
        return SP_VIDEO_MPEG2;
    case 3:
        return SP_VIDEO_MPEG4;
    case 4:
        return SP_VIDEO_MJPEG;
    default:
        return SP_VIDEO_MAKER;
    }
}

// Writes bitRate for the codes 0x1011 to 0x1013 alone; with other codes it keeps its earlier
// value.
int32_t audioEncode(int code, int32_t* bitRate)
{
    switch (code) {
    case 0x1000:
    case 0x1001:
        return SP_AUDIO_ADPCM;
    case 0x1002:
    case 0x7290:
        return SP_AUDIO_CODE8;
    case 0x1011:
    case 0x1012:
    case 0x1013:
        *bitRate = code == 0x1011 ? 16000 : code == 0x1012 ? 24000 : 32000;
        return SP_AUDIO_CODE34;
    case 0x2000:
        return SP_AUDIO_MP3;
    case 0x3000:
        return SP_AUDIO_AMR;
    case 0x7110:
        return SP_AUDIO_G711U;
    case 0x7111:
        return SP_AUDIO_G711A;
    case 0x7231:
        return SP_AUDIO_CODE25;
    default:
        return SP_ENCODE_NONE;
    }
}

// The rate is stored with 0x1000 added, so 0x1019 means 25 frames a second.
void fillGroupFields(const uint8_t* group, const uint8_t* block, SP_FRAME_INFO* frame)
{
    frame->frame_rate = static_cast<int32_t>(ReadLE32(group + 28) - 0x1000);
    frame->deinterlace = (ReadLE32(block + 8) & 0x20) != 0 ? 0 : 2;
}

} // namespace

bool CHikPrivateStream::readFileHeader(CLogicData* input, int start, uint32_t magic)
{
    const uint8_t* h = input->GetData(start, fileHeader);
    if (h == nullptr) {
        return false;
    }
    if (magic == newMagic) {
        memcpy(m_newHeader, h, fileHeader);
        m_videoEncode = videoEncode(ReadLE16(h + 10));
        m_audioEncode = audioEncode(ReadLE16(h + 12), &m_audioBitRate);
        m_channels = h[14];
        m_bits = h[15];
        m_sampleRate = static_cast<int32_t>(ReadLE32(h + 16));
        // The header's own figure replaces whatever audioEncode has just derived from the code, so
        // this must stay behind that call.
        m_audioBitRate = static_cast<int32_t>(ReadLE32(h + 20));
    } else {
        memcpy(m_oldHeader, h, fileHeader);
        m_videoEncode = videoEncode(ReadLE16(h + 18) - 0x1000);
        m_audioEncode = audioEncode(ReadLE16(h + 32), &m_audioBitRate);
        m_channels = ReadLE16(h + 20) - 0x1000;
        m_bits = ReadLE16(h + 22);
        m_sampleRate = static_cast<int32_t>(ReadLE32(h + 24));
    }
    return true;
}

// The count is stored with 0x1000 added: 0x1003 announces three blocks. The pass without emit must
// not call ParseHeader, which advances the sequence numbers.
int CHikPrivateStream::walkGroup(CLogicData* input, int first, bool emit)
{
    const uint32_t count = ReadLE32(m_group + 16) - 0x1000;
    const int size = input->GetSize();
    int q = first;
    for (uint32_t found = 0; found < count;) {
        const uint8_t* block = input->GetData(q, blockHeader);
        if (block == nullptr) {
            return -1;
        }
        if (!IsHikBlockHeader(block, m_width, m_height)) {
            // Stray bytes between blocks are stepped over one at a time and not counted.
            ++q;
            continue;
        }
        // Held in 64 bits so that a length near 4 GiB cannot overflow the sum below. While
        // m_lookahead is 28, a 100-byte payload needs 100 + 20 + 28 = 148 bytes from q.
        const int64_t length = ReadLE32(block + 16);
        if (size - q < length + blockHeader + m_lookahead) {
            return -1;
        }
        ++found;
        const int type = ReadLE16(block);
        // Blocks of other types count towards the group's total but are passed over.
        if (emit && type >= 0x1001 && type <= 0x1005) {
            SP_FRAME_INFO frame;
            memset(&frame, 0, sizeof(frame));
            if (ParseHeader(input, q, &frame)) {
                input->SetFramePos(q + (frame.body - frame.frame), q);
                OnFrame(&frame);
            }
        }
        q += blockHeader + static_cast<int>(length);
    }
    return q;
}

int32_t CHikPrivateStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    OnBegin();
    const int n = input->GetSize();
    // All ones, so no magic can match before four bytes have been shifted in, and i - 3 is never
    // negative.
    uint32_t window = 0xFFFFFFFF;
    int keep = 0;
    for (int i = 0; i < n; ++i) {
        window = window << 8 | input->GetByte(i);
        int test = i;
        if (window == oldMagic1 || window == oldMagic2 || window == newMagic) {
            if (!readFileHeader(input, i - 3, window)) {
                OnEnd();
                return input->SaveRemain(i - 3);
            }
            test = i - 3 + fileHeader;
            i = test;
            window = 0xFFFFFFFF;
        }
        const uint8_t* group = input->GetData(test, groupHeader);
        // A tail shorter than a group header is kept, because a header may be split between two
        // inputs: of 1000 bytes without a group, the last 47 stay.
        if (group == nullptr) {
            OnEnd();
            return input->SaveRemain(test < n ? test : n);
        }
        if (!IsHikGroupHeader(group, &m_width, &m_height, m_oldHeader)) {
            continue;
        }
        memcpy(m_group, group, groupHeader);
        // A group found by chance holds the scan here until as many blocks
        // as it announces are buffered.
        if (walkGroup(input, test + groupHeader, false) < 0) {
            // Nothing of this group has been handed on yet, so starting again from its header with
            // more input repeats no frame.
            OnEnd();
            return input->SaveRemain(test);
        }
        const int end = walkGroup(input, test + groupHeader, true);
        keep = end;
        // The loop's increment then lands on the first byte behind the last block.
        i = end - 1;
        window = 0xFFFFFFFF;
    }
    OnEnd();
    return input->SaveRemain(keep < n ? keep : n);
}

int32_t CHikPrivateStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    Detail::TakeRemainForFlush(input);
    // Nothing follows the last block now, so the 28 bytes usually asked for behind it must not be
    // demanded; the value is restored below for later input.
    m_lookahead = 0;
    ParseData(input, callback);
    m_lookahead = groupHeader - blockHeader;
    return SP_OK;
}

bool CHikPrivateStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const uint8_t* block = input->GetData(start, blockHeader);
    if (block == nullptr || input->GetSize() - start < blockHeader + m_lookahead) {
        return false;
    }
    const int type = ReadLE16(block);
    const int32_t length = static_cast<int32_t>(ReadLE32(block + 16));
    frame->stream_type = SP_STREAM_HIK_PRIVATE;
    frame->width = static_cast<int32_t>(m_width);
    frame->height = static_cast<int32_t>(m_height);
    fillGroupFields(m_group, block, frame);
    // The time belongs to the group, so its blocks all carry the same one.
    const SP_DATE_TIME time = DecodePackedTime(ReadLE32(m_group + 44));
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    if (type >= 0x1003 && type <= 0x1005) {
        frame->frame_type = SP_FRAME_VIDEO;
        frame->frame_sub_type = type - 0x1003;
    } else if (type == 0x1001 || type == 0x1002) {
        frame->frame_type = SP_FRAME_AUDIO;
    } else {
        return false;
    }
    frame->frame_length = length + blockHeader;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->body = frame->frame + blockHeader;
    frame->body_length = length;
    if (frame->frame_type == SP_FRAME_AUDIO) {
        frame->encode_type = m_audioEncode;
        frame->sequence = ++m_audioCount;
        frame->sample_rate = m_sampleRate;
        frame->bits_per_sample = m_bits;
        frame->channels = m_channels;
        frame->audio_bit_rate = m_audioBitRate;
        return true;
    }
    frame->encode_type = m_videoEncode;
    // B frames are numbered with the others.
    frame->sequence = ++m_videoCount;
    static const uint8_t startCode[4] = { 0, 0, 0, 1 };
    // A picture payload that starts with 00 00 00 01 is handed on bare; otherwise the body covers
    // the block header too, so a 100-byte payload gives a body of 120.
    if (length < 4 || memcmp(frame->body, startCode, 4) != 0) {
        frame->body = frame->frame;
        frame->body_length = frame->frame_length;
    }
    return true;
}

// Leans on m_group, m_width and m_height from an earlier group when the bytes start with a block
// instead of a group header. At least 48 bytes are required in either case, and context is only
// tested for null.
int32_t CHikPrivateStream::ParseFrame(void* context, SP_FRAME_INFO* frame)
{
    if (frame == nullptr || context == nullptr || frame->frame == nullptr || frame->frame_length < groupHeader) {
        return SP_ERR_ARGUMENT;
    }
    uint8_t* p = frame->frame;
    int n = frame->frame_length;
    if (IsHikGroupHeader(p, &m_width, &m_height, m_oldHeader)) {
        memcpy(m_group, p, groupHeader);
        p += groupHeader;
        n -= groupHeader;
    }
    if (n < blockHeader || !IsHikBlockHeader(p, m_width, m_height)) {
        return SP_ERR_ARGUMENT;
    }
    const int type = ReadLE16(p);
    if (type < 0x1003 || type > 0x1005) {
        return SP_ERR_ARGUMENT;
    }
    frame->frame_type = SP_FRAME_VIDEO;
    frame->frame_sub_type = type - 0x1003;
    // Here the body keeps the 20-byte block header, and the codec is given as SP_VIDEO_MAKER
    // whatever the file header said.
    frame->body = p;
    frame->body_length = n;
    frame->width = static_cast<int32_t>(m_width);
    frame->height = static_cast<int32_t>(m_height);
    fillGroupFields(m_group, p, frame);
    frame->encode_type = SP_VIDEO_MAKER;
    frame->sequence = ++m_videoCount;
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
