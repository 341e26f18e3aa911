/*
 * Cuts RIFF AVI bytes into one frame per video or audio chunk. ParseData first needs findHeader to
 * reach the movie data; on the way readStreamLists stores codecs, formats and the frame rate for
 * fillVideo and fillAudio. It then rolls a four-byte window over the input, steps over index
 * chunks and takes each chunk through ParseHeader, CheckBody, Resync where the check fails, and
 * OnFrame. IsFrameStart must come before ParseHeader, which reads the m_kind it leaves behind.
 * m_superIndex, learned from the stream headers, decides whether idx1 is stepped over or ends the
 * movie.
 */
#include "streamparser/formats/avi.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"

namespace Orvik {
namespace StreamParser {

namespace {

// The first character lands in the top byte, so "RIFF" gives 0x52494646, the value a window has
// after those four bytes were shifted in. Going through uint8_t keeps a negative char from
// spreading its sign bits.
constexpr uint32_t fourCC(const char* c)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(c[0])) << 24 | static_cast<uint8_t>(c[1]) << 16
        | static_cast<uint8_t>(c[2]) << 8 | static_cast<uint8_t>(c[3]);
}

// RIFF sizes are little-endian, unlike the windows: 10 01 00 00 reads as 272.
uint32_t le32At(CLogicData* input, int pos)
{
    return static_cast<uint32_t>(input->GetByte(pos)) | input->GetByte(pos + 1) << 8 | input->GetByte(pos + 2) << 16
        | static_cast<uint32_t>(input->GetByte(pos + 3)) << 24;
}

// Same byte order as the rolling window, so the result can be compared with fourCC.
uint32_t windowAt(CLogicData* input, int pos)
{
    return static_cast<uint32_t>(input->GetByte(pos)) << 24 | input->GetByte(pos + 1) << 16
        | input->GetByte(pos + 2) << 8 | input->GetByte(pos + 3);
}

// Upper-casing first makes "xvid" and "XVID" the same. An unlisted handler gives 0, which sends
// fillVideo to detect the codec from the frame data.
int32_t videoCodecOf(const uint8_t* handler)
{
    char code[5] = {};
    for (int i = 0; i < 4; ++i) {
        code[i] = static_cast<char>(toupper(handler[i]));
    }
    static const struct {
        const char* code;
        int32_t codec;
    } codecs[] = {
        { "XVID", SP_VIDEO_MPEG4 }, { "DIVX", SP_VIDEO_MPEG4 }, { "FMP4", SP_VIDEO_MPEG4 }, { "M4S2", SP_VIDEO_MPEG4 },
        { "N264", SP_VIDEO_MPEG4 }, { "H264", SP_VIDEO_H264 }, { "X264", SP_VIDEO_H264 }, { "MJPG", SP_VIDEO_MJPEG },
        { "JPEG", SP_VIDEO_MJPEG }, { "MP43", SP_VIDEO_MP43 }, { "DIV3", SP_VIDEO_MP43 }, { "MP42", SP_VIDEO_MP42 },
        { "WMV1", SP_VIDEO_WMV1 }, { "WMV2", SP_VIDEO_WMV2 },
    };
    for (const auto& c : codecs) {
        if (memcmp(code, c.code, 4) == 0) {
            return c.codec;
        }
    }
    return 0;
}

// An unlisted tag gives 0, for which fillAudio falls back to fixed 8000 Hz mono values.
int32_t audioCodecOf(int tag)
{
    switch (tag) {
    case 1:
        return SP_AUDIO_PCM16;
    case 2:
        return SP_AUDIO_ADPCM;
    case 6:
        return SP_AUDIO_G711A;
    case 7:
        return SP_AUDIO_G711U;
    case 20:
        return SP_AUDIO_CODE25;
    case 85:
        return SP_AUDIO_MP3;
    case 64:
        return SP_AUDIO_CODE11;
    case 68:
        return SP_AUDIO_CODE8;
    default:
        return 0;
    }
}

bool isDigit(uint32_t byte)
{
    return byte >= '0' && byte <= '9';
}

// 1 for "db", 2 for "dc", 3 for "wb", else 0.
int chunkKind(uint32_t window)
{
    // "01wb" is 0x30317762; the low half 0x7762 is "wb" and gives 3. The stream digits are left to
    // the callers.
    const uint32_t letters = window & 0xFFFF;
    return letters == ('d' << 8 | 'b') ? 1 : letters == ('d' << 8 | 'c') ? 2 : letters == ('w' << 8 | 'b') ? 3 : 0;
}

} // namespace

CAVIStream::CAVIStream()
{
    // An inter frame may arrive before the first key frame and then takes its fields from here, so
    // they must start as zeros.
    memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

// idx1 is an index to step over only once a stream header has shown an indx chunk; before that it
// is the end marker.
bool CAVIStream::isIndex(uint32_t window) const
{
    return window == fourCC("ix00") || window == fourCC("ix01") || (window == fourCC("idx1") && m_superIndex);
}

// More than a test: a match stores m_startWord and m_kind, and an idx1 without a super index sets
// m_endReached and answers false.
bool CAVIStream::IsFrameStart(uint32_t window)
{
    if (window == fourCC("idx1") && !m_superIndex) {
        m_endReached = true;
        return false;
    }
    // A chunk id is two digits and a kind, such as "00dc" or "01wb". Both digits are tested, since
    // the two letters alone turn up easily inside coded data.
    const int kind = chunkKind(window);
    if (kind == 0 || !isDigit(window >> 24) || !isDigit((window >> 16) & 0xFF)) {
        return false;
    }
    m_startWord = window;
    m_kind = kind == 3 ? SP_FRAME_AUDIO : SP_FRAME_VIDEO;
    return true;
}

// Also called by CheckBody on the bytes behind a chunk. An idx1 found there sets m_endReached
// while the chunk before it is still accepted and handed on, after which ParseData's loop stops.
bool CAVIStream::IsSyncWord(uint32_t window)
{
    if (window == fourCC("idx1") && !m_superIndex) {
        m_endReached = true;
        return true;
    }
    // Looser than IsFrameStart: JUNK and index chunks count too, and of the two digits only the
    // second is tested.
    return window == fourCC("JUNK") || isIndex(window) || (isDigit((window >> 16) & 0xFF) && chunkKind(window) != 0);
}

int CAVIStream::findHeader(CLogicData* input)
{
    const int size = input->GetSize();
    // Filled with FF so that no id can match before four real bytes are in; this also keeps at
    // from being used while negative.
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < size; ++i) {
        window = window << 8 | input->GetByte(i);
        const int at = i - 3;
        if (window == fourCC("RIFF")) {
            if (size - at < 20) {
                return -1;
            }
            // From RIFF, the size is at 4, the form type at 8, the first LIST at 12, its size at
            // 16 and its content at 20.
            const uint32_t listSize = le32At(input, at + 16);
            // Summed in 64 bits, as a 32-bit size near its maximum would wrap and pass for a list
            // that is already whole.
            const int64_t listEnd = int64_t(at) + 20 + listSize;
            if (listEnd > size) {
                return -1;
            }
            // The first 68 content bytes are the list type (4) and the avih chunk (8 + 56), so
            // stream lists start at 20 + 68 = 88. With RIFF at 0 and a list size of 200 they take
            // the 132 bytes from 88 to 220.
            if (listSize >= 68) {
                readStreamLists(input, at + 88, static_cast<int>(listSize - 68));
            }
            return static_cast<int>(listEnd);
        }
        if (window == fourCC("LIST")) {
            if (size - at < 12) {
                return -1;
            }
            // An hdrl list with no RIFF before it is entered, not skipped: the loop's increment
            // moves i to at + 12, right behind the list type.
            if (windowAt(input, at + 8) == fourCC("hdrl")) {
                i = at + 11;
                window = 0xFFFFFFFF;
                continue;
            }
            // Other lists must be buffered whole before the chunk walk starts at the input's first
            // byte.
            return int64_t(at) + 8 + le32At(input, at + 4) <= size ? 0 : -1;
        }
        if (IsFrameStart(window)) {
            return 0;
        }
    }
    return -1;
}

// Walks the strl lists one after another and stops at the first list that does not open with strh.
// The codec fields keep their zeros for a stream kind that is not found.
void CAVIStream::readStreamLists(CLogicData* input, int from, int length)
{
    const int64_t end = int64_t(from) + length;
    // The bound covers the fixed offsets read below, up to the end of the strh body. The step at
    // the bottom is at least 8, so the loop always moves on.
    for (int64_t list = from; list + 20 + streamHeaderBytes <= end;) {
        const int at = static_cast<int>(list);
        if (windowAt(input, at) != fourCC("LIST") || windowAt(input, at + 12) != fourCC("strh")) {
            return;
        }
        const uint32_t listSize = le32At(input, at + 4);
        // A list size running past the header is cut to its end, which keeps the indx search below
        // inside the buffered bytes.
        const int64_t listEnd = std::min<int64_t>(list + 8 + listSize, end);
        const uint32_t strhSize = le32At(input, at + 16);
        const uint8_t* strh = input->GetData(at + 20, streamHeaderBytes);
        // Chunks of odd size carry a pad byte. A strh of 56 bytes puts strf at list + 76, one of
        // 57 at list + 78.
        const int64_t strf = list + 20 + strhSize + (strhSize & 1);
        if (strh == nullptr) {
            return;
        }
        const uint32_t type = fourCC(reinterpret_cast<const char*>(strh));
        const bool video = type == fourCC("vids");
        const bool audio = type == fourCC("auds");
        const int formatBytes = video ? int(videoFormatBytes) : int(audioFormatBytes);
        // The length test stands first, so the strf id is read only when the format block is known
        // to lie within the list.
        const uint8_t* format = strf + 8 + formatBytes <= listEnd && windowAt(input, static_cast<int>(strf)) == fourCC("strf")
            ? input->GetData(static_cast<int>(strf) + 8, formatBytes)
            : nullptr;
        if (video) {
            // The rate is stored as a fraction and divided down to whole frames: 30000 / 1001
            // gives 29. A zero scale gives 0 rather than a division by zero.
            const uint32_t scale = ReadLE32(strh + 20);
            m_frameRate = scale != 0 ? static_cast<int32_t>(ReadLE32(strh + 24) / scale) : 0;
            m_videoCodec = videoCodecOf(strh + 4);
            if (format != nullptr) {
                memcpy(m_videoFormat, format, videoFormatBytes);
            }
        } else if (audio) {
            if (format != nullptr) {
                memcpy(m_audioFormat, format, audioFormatBytes);
                m_audioCodec = audioCodecOf(ReadLE16(format));
            }
        }
        if (video || audio) {
            uint32_t window = 0xFFFFFFFF;
            // The rest of the list is searched byte by byte for indx. One hit in any video or
            // audio stream holds for the whole file.
            for (int64_t p = list + 20 + streamHeaderBytes; p < listEnd; ++p) {
                window = window << 8 | input->GetByte(static_cast<int>(p));
                m_superIndex = m_superIndex || window == fourCC("indx");
            }
        }
        list += 8 + int64_t(listSize) + (listSize & 1);
    }
}

// Input left over is kept from the position given to SaveRemain, so an unfinished chunk is seen
// again from its first byte when more data has come.
int32_t CAVIStream::ParseData(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    const int n = input->GetSize();
    // Once the end is reached m_endReached stays set, and later input is dropped unread.
    if (m_endReached) {
        return input->SaveRemain(n);
    }
    int from = 0;
    if (!m_headerFound) {
        from = findHeader(input);
        if (from < 0) {
            // Kept until whole, within bounds: dropped, a stream in small pieces would lose its stream headers.
            if (n <= maxHeaderBytes) {
                input->SaveRemain(0);
                return SP_OK;
            }
            // Past the bound the search is given up and chunks are read without stream headers:
            // the codec is then detected and audio gets the default values.
            from = 0;
        }
        m_headerFound = true;
    }
    // The tail of an index larger than its input: with 500 bytes left to skip, an input of 300 is
    // dropped whole and 200 remain for the next.
    if (m_skip > 0) {
        const int64_t skipped = m_skip < n ? m_skip : n;
        from = static_cast<int>(skipped);
        m_skip -= skipped;
        if (m_skip > 0) {
            return input->SaveRemain(n);
        }
    }
    uint32_t window = 0xFFFFFFFF;
    int keep = from;
    for (int i = from; i < n && !m_endReached; ++i) {
        window = window << 8 | input->GetByte(i);
        // The last three bytes stay unconsumed, since an id may be split between two inputs: with
        // n = 100 the bytes from 97 on are kept.
        keep = i - 2 < from ? from : i - 2;
        if (i - from < 3) {
            continue;
        }
        const int start = i - 3;
        if (isIndex(window)) {
            if (n - start < 8) {
                return input->SaveRemain(start);
            }
            const int64_t end = int64_t(start) + 8 + le32At(input, start + 4);
            if (end > n) {
                // Indexes are not buffered; the part beyond this input is only counted.
                m_skip = end - n;
                return input->SaveRemain(n);
            }
            // The loop's increment then lands on the first byte behind the index. The window is
            // refilled with FF so that bytes from before and after cannot join into a false id.
            i = static_cast<int>(end) - 1;
            keep = static_cast<int>(end);
            window = 0xFFFFFFFF;
            continue;
        }
        if (!IsFrameStart(window)) {
            continue;
        }
        if (n - start < 8) {
            return input->SaveRemain(start);
        }
        // An empty chunk yields no frame; only its 8 header bytes are passed.
        if (le32At(input, start + 4) == 0) {
            i = start + 7;
            keep = start + 8;
            window = 0xFFFFFFFF;
            continue;
        }
        SP_FRAME_INFO frame;
        memset(&frame, 0, sizeof(frame));
        // False means the chunk is not whole yet, so it is kept from its id on.
        if (!ParseHeader(input, start, &frame)) {
            return input->SaveRemain(start);
        }
        if (frame.parse_status == SP_STATUS_OK) {
            CheckBody(input, start, &frame);
        }
        // Either ParseHeader or CheckBody found the size implausible. The frame then spans
        // frame_length bytes from the id, and its 8 header bytes count as body.
        if (frame.parse_status == SP_STATUS_NO_HEADER) {
            if (!Resync(input, start, &frame)) {
                return input->SaveRemain(start);
            }
            frame.frame = input->GetData(start, frame.frame_length);
            frame.body = frame.frame;
            frame.body_length = frame.frame_length;
        }
        i = start + frame.frame_length - 1;
        keep = start + frame.frame_length;
        window = 0xFFFFFFFF;
        // Set before the hand-over, so the positions describe this frame while OnFrame runs.
        input->SetFramePos(start + (frame.body - frame.frame), start);
        OnFrame(&frame);
    }
    if (m_endReached) {
        return input->SaveRemain(n);
    }
    return keep < n ? input->SaveRemain(keep < 0 ? 0 : keep) : input->SaveRemain(n);
}

// False asks for more input; true with SP_STATUS_NO_HEADER says that the bytes are no usable
// chunk.
bool CAVIStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int buffered = input->GetSize() - start;
    if (m_endReached || buffered < 8) {
        return false;
    }
    const uint32_t size = le32At(input, start + 4);
    frame->stream_type = SP_STREAM_AVI;
    frame->frame_type = m_kind;
    frame->deinterlace = 2;
    // A size past the frame bound is no chunk.
    if (size > maxChunkBytes) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    // 8 header bytes, the body and 5 more that CheckBody looks at: a size of 100 needs 113 bytes.
    // A chunk with less behind it waits for further input.
    if (int64_t(buffered) < int64_t(size) + 13) {
        return false;
    }
    frame->body_length = static_cast<int32_t>(size);
    frame->frame_length = static_cast<int32_t>(size) + 8;
    frame->frame = input->GetData(start, frame->frame_length);
    if (frame->frame == nullptr) {
        frame->parse_status = SP_STATUS_NO_HEADER;
        return true;
    }
    frame->body = frame->frame + 8;
    if (m_kind == SP_FRAME_VIDEO) {
        fillVideo(frame);
    } else {
        fillAudio(frame);
    }
    return true;
}

void CAVIStream::fillVideo(SP_FRAME_INFO* frame)
{
    frame->encode_type = m_videoCodec;
    // Width and height stand at offsets 4 and 8 of the stored BITMAPINFOHEADER and are zero when
    // no format was read.
    const int32_t width = static_cast<int32_t>(ReadLE32(m_videoFormat + 4));
    const int32_t height = static_cast<int32_t>(ReadLE32(m_videoFormat + 8));
    // The parser is chosen once and kept. With an unknown codec, detection runs again on later
    // frames until it succeeds, and the result becomes the stream's codec.
    if (m_videoCodec != SP_VIDEO_MJPEG && m_parser == nullptr) {
        int32_t codec = m_videoCodec;
        if (codec == 0) {
            const int kind = DetectVideoESType(frame->body, frame->body_length);
            codec = kind == 0 ? SP_VIDEO_MPEG4 : kind == 1 ? SP_VIDEO_H264 : 0;
            if (codec != 0) {
                m_videoCodec = codec;
                frame->encode_type = codec;
            }
        }
        if (codec == SP_VIDEO_MPEG4) {
            m_parser.reset(new (std::nothrow) CMPEG4ESParser);
        } else if (codec == SP_VIDEO_H264) {
            m_parser.reset(new (std::nothrow) CH264ESParser);
        }
    }
    // Without a parser the picture type cannot be told, so the frame counts as a key frame with
    // the header's size and rate.
    if (m_parser == nullptr) {
        frame->frame_sub_type = m_videoCodec == SP_VIDEO_MJPEG ? SP_VIDEO_JPEG : SP_VIDEO_I;
        frame->width = width;
        frame->height = height;
        frame->frame_rate = m_frameRate;
    } else {
        frame->frame_sub_type = m_parser->GetFrameSubType(frame->body, frame->body_length);
        // This status is neither OK nor NO_HEADER, so ParseData skips CheckBody and Resync and
        // still hands the frame on.
        if (frame->frame_sub_type == -1) {
            frame->parse_status = SP_STATUS_DATA_CHECK;
        } else {
            m_parser->ParseFrameInfo(frame->body, frame->body_length, frame);
            // Puts the stream's codec back over whatever the parser entered.
            frame->encode_type = m_videoCodec;
            if (frame->frame_sub_type == SP_VIDEO_I) {
                // Values from the coded data win; the stream header only fills the gaps. The key
                // frame is stored after that, so inter frames inherit the completed fields.
                frame->width = frame->width != 0 ? frame->width : width;
                frame->height = frame->height != 0 ? frame->height : height;
                frame->frame_rate = frame->frame_rate != 0 ? frame->frame_rate : m_frameRate;
                m_keyFrame = *frame;
            } else {
                CFrameHelper::TakeKeyFrameFields(frame, m_keyFrame);
            }
        }
    }
    frame->sequence = m_videoFrames++;
}

void CAVIStream::fillAudio(SP_FRAME_INFO* frame)
{
    if (m_audioCodec == 0) {
        frame->encode_type = SP_AUDIO_PCM16;
        frame->sample_rate = 8000;
        frame->channels = 1;
        frame->bits_per_sample = 16;
    } else {
        frame->encode_type = m_audioCodec;
        frame->channels = ReadLE16(m_audioFormat + 2);
        frame->sample_rate = static_cast<int32_t>(ReadLE32(m_audioFormat + 4));
        frame->audio_bit_rate = static_cast<int32_t>(ReadLE32(m_audioFormat + 8) * 8);
        // Derived from the byte rate where possible: 16000 bytes a second is 128000 bits, and at
        // 8000 Hz that makes 16 bits. Otherwise the format's own field at 14 is used.
        frame->bits_per_sample = frame->audio_bit_rate != 0 && frame->sample_rate != 0
            ? frame->audio_bit_rate / frame->sample_rate
            : ReadLE16(m_audioFormat + 14);
        if (frame->bits_per_sample > 63) {
            frame->bits_per_sample = 16;
        }
    }
    frame->sequence = m_audioFrames++;
}

void CAVIStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int end = start + frame->frame_length;
    const uint32_t next = windowAt(input, end);
    const uint32_t padded = windowAt(input, end + 1);
    // The next id may follow at once or behind a pad byte, so both places are tried: a 101-byte
    // chunk at 0 ends at 109 and its neighbour starts at 110. Zeros in both places pass as filler.
    if ((next != 0 || padded != 0) && !IsSyncWord(next) && !IsSyncWord(padded)) {
        frame->parse_status = SP_STATUS_NO_HEADER;
    }
}

} // namespace StreamParser
} // namespace Orvik
