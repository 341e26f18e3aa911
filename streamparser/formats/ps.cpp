/*
 * Splits an MPEG-2 program stream into packs, walks the packets of each pack, and hands audio
 * frames and whole video pictures to a callback. A pack runs from one pack start code to the next,
 * and the stream map in it tells which stream ids are audio and which are video. Audio goes out
 * packet by packet, while video payloads gather in an assembler that cuts them at picture starts,
 * times them and reports back to the stream. At the end of the stream ParseEnd has to run, or the
 * last picture stays in the assembler.
 */
#include "streamparser/formats/ps.h"

#include <cstring>
#include <new>

#include "streamparser/core/FrameHelper.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/H265ESParser.h"
#include "streamparser/es/MPEG2ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/es/SvacESParser.h"
#include "streamparser/formats/pes.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum {
    pictureReserve = 16384,
    // Bytes behind a start code that tell what it starts.
    startCodeLook = 6,
    // An MPEG-2 pack header without stuffing takes 14 bytes, so the search for the next pack
    // begins behind them.
    packHeaderBytes = 14,
    minimumPack = 100,
};

// The 90 kHz PTS of a PES whose bytes are within available; -1 without.
int64_t pesPts(const uint8_t* pes, int available)
{
    // The PTS lies in bytes 9 to 13, hence 14 bytes at hand and a header data length of at least
    // 5.
    if (available < 14 || pes[8] < 5) {
        return -1;
    }
    // The top two bits of byte 7 are 2 for a PTS alone and 3 for a PTS with a DTS; the other
    // values carry no PTS.
    const int flags = pes[7] >> 6;
    if (flags != 2 && flags != 3) {
        return -1;
    }
    // The step through uint32_t keeps large values positive: 0x80000000 becomes 2147483648, so a
    // negative result can only mean that there is no PTS.
    return static_cast<int64_t>(static_cast<uint32_t>(GetPesPts(pes)));
}

// System header, private streams 1 and 2 and padding. All have a length field, so parsePack can
// step over them without looking inside.
bool isSkippedSystemCode(uint32_t code)
{
    return code == 0x1BB || code == 0x1BD || code == 0x1BE || code == 0x1BF;
}

} // namespace

namespace Detail {

// The length field counts the bytes behind itself, so the start code and the field add 6: a field
// of 1000 gives 1006. A result of 6 means a length of 0. The result may exceed available; callers
// have to check that themselves.
int PsPacketBytes(const uint8_t* p, int available)
{
    if (available < 6) {
        return -1;
    }
    return ReadBE16(p + 4) + 6;
}

// Returns the offset just past the pack at start, or -1 when more input is needed. resumeAt
// carries the scan position between calls, relative to start so that it holds when the pack moves
// within the input; 0 means a new pack.
int FindPackEnd(CLogicData* input, int start, bool flushing, int* resumeAt)
{
    const int size = input->GetSize();
    const int from = start + (*resumeAt == 0 ? int(packHeaderBytes) : *resumeAt);
    uint32_t window = 0xFFFFFFFF;
    int end = -1;
    // Where the next pass goes on when this one runs out of bytes.
    int resume = -1;
    for (int p = from; p < size;) {
        window = window << 8 | input->GetByte(p);
        if (window == 0x000001BA) {
            end = p - 3;
            break;
        }
        // Packets of known length are stepped over: their payload may hold
        // anything, and the scan is faster.
        if ((window >> 8) == 1 && (window & 0xFF) >= 0xBB) {
            uint16_t length = 0;
            if (!input->GetU16BE(p + 1, &length)) {
                resume = p - 3;
                break;
            }
            if (length != 0) {
                // p stands on the stream id, so 3 + length leads to the byte behind the packet.
                // With the id at 17 and a length of 1000, p becomes 1020. The window is reset so
                // that bytes from before the jump can't form a start code with those after it.
                p += 3 + length;
                window = 0xFFFFFFFF;
                // The packet reaches past the input. The resume point lies beyond the end too, and
                // later passes keep it until enough bytes have come in.
                if (p > size) {
                    resume = p;
                    break;
                }
                continue;
            }
        }
        ++p;
    }
    if (end < 0) {
        if (!flushing) {
            // A start code split between two inputs is read whole next time.
            if (resume < 0) {
                resume = size - 3 > from ? size - 3 : from;
            }
            *resumeAt = resume - start;
            return -1;
        }
        // When flushing, no further pack start can arrive, so whatever is left counts as the rest
        // of this pack.
        end = size;
    }
    *resumeAt = 0;
    return end;
}

} // namespace Detail

CVideoFrameAssembler::CVideoFrameAssembler()
{
    m_buffer.reserve(pictureReserve);
    memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

// Picks the parser from the codec set beforehand or, when that is 0, from the payload itself.
// False means only that memory ran out; an unknown codec returns true and leaves m_parser null.
bool CVideoFrameAssembler::createParser(const uint8_t* data, int32_t length)
{
    // H.265 and MPEG-2 too: with parsers for codes 1, 4 and 11 only, program streams of either give no pictures.
    int32_t codec = m_codec;
    if (codec == 0) {
        static const int32_t detected[] = { SP_VIDEO_MPEG4, SP_VIDEO_H264_ES, SP_VIDEO_H265, SP_VIDEO_MPEG2 };
        const int kind = DetectVideoESType(data, length);
        codec = kind >= 0 && kind < 4 ? detected[kind] : -1;
    }
    switch (codec) {
    case SP_VIDEO_MPEG4:
        m_parser.reset(new (std::nothrow) CMPEG4ESParser);
        break;
    case SP_VIDEO_H264_ES:
        m_parser.reset(new (std::nothrow) CH264ESParser);
        break;
    case SP_VIDEO_SVAC:
        m_parser.reset(new (std::nothrow) CSvacESParser);
        break;
    case SP_VIDEO_H265:
        m_parser.reset(new (std::nothrow) CH265ESParser);
        break;
    case SP_VIDEO_MPEG2:
        m_parser.reset(new (std::nothrow) CMPEG2ESParser);
        break;
    default:
        return true;
    }
    return m_parser != nullptr;
}

// Tells whether the start code at p may open a new picture, headers in front of the picture
// included. Needs startCodeLook readable bytes at p.
bool CVideoFrameAssembler::startsPicture(const uint8_t* p) const
{
    const uint8_t code = p[3];
    switch (m_parser->GetEncodeType()) {
    case SP_VIDEO_MPEG4:
        return code <= 0x2F || code == 0xB0 || code == 0xB3 || code == 0xB5 || code == 0xB6;
    case SP_VIDEO_MPEG2:
        return code == 0xB3 || code == 0xB8 || code == 0x00;
    case SP_VIDEO_H265: {
        // Access unit delimiters and prefix SEI come before the slices too.
        const int type = (code >> 1) & 0x3F;
        return type == 35 || type == 39 || m_parser->IsPictureStart(p, startCodeLook);
    }
    default:
        return m_parser->IsPictureStart(p, startCodeLook);
    }
}

// Narrower than startsPicture: true for picture data itself, not for the headers before it. cut
// needs both, so that a run of headers stays with the picture that follows.
bool CVideoFrameAssembler::holdsPicture(const uint8_t* p) const
{
    const uint8_t code = p[3];
    switch (m_parser->GetEncodeType()) {
    case SP_VIDEO_MPEG4:
        return code == 0xB6;
    case SP_VIDEO_MPEG2:
        return code == 0x00;
    default:
        return m_parser->HasPicture(p, startCodeLook);
    }
}

int32_t CVideoFrameAssembler::AddPayload(const uint8_t* data, int32_t length, int64_t pts)
{
    if (data == nullptr || length <= 0) {
        return SP_OK;
    }
    if (m_parser == nullptr) {
        if (!createParser(data, length)) {
            return SP_ERR_MEMORY;
        }
        // The codec is still unknown, so this payload is dropped and the next one is tried.
        if (m_parser == nullptr) {
            return SP_OK;
        }
    }
    // A picture past the frame bound goes out as it is.
    if (m_buffer.size() + static_cast<size_t>(length) > maxPictureBytes && !m_buffer.empty()) {
        report(static_cast<uint32_t>(m_buffer.size()), true);
    }
    try {
        // The first bytes of an empty buffer give the picture its time. The entry in m_times then
        // gets -1, so the same PTS can't be used again for a later picture that starts in this
        // PES.
        if (m_buffer.empty()) {
            m_times.clear();
            m_picturePts = pts;
            pts = -1;
        }
        m_times.push_back({ static_cast<uint32_t>(m_buffer.size()), pts });
        m_buffer.insert(m_buffer.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    cut();
    return SP_OK;
}

// Looks for 00 00 01 from m_scan on and reports the bytes before each picture start once m_picture
// says that they hold a picture. m_scan is kept between calls, so bytes already searched are not
// searched again.
void CVideoFrameAssembler::cut()
{
    // Cut at each picture start, not only where a PES begins: a PES ending one picture and starting one merged both.
    uint32_t p = m_scan;
    for (;;) {
        const uint32_t n = static_cast<uint32_t>(m_buffer.size());
        const uint8_t* b = m_buffer.data();
        if (p + 2 >= n) {
            break;
        }
        const void* hit = memchr(b + p + 2, 1, n - p - 2);
        if (hit == nullptr) {
            // The last two bytes may be the zeros of a start code whose 1 comes with the next
            // payload.
            p = n - 2;
            break;
        }
        const uint32_t one = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b);
        if (b[one - 1] != 0 || b[one - 2] != 0) {
            p = one - 1;
            continue;
        }
        uint32_t at = one - 2;
        // Too few bytes to tell what starts here; the scan stops on this start code and looks at
        // it again after the next payload.
        if (at + startCodeLook > n) {
            p = at;
            break;
        }
        if (m_picture && startsPicture(b + at)) {
            // The zero of a four-byte start code belongs to the next
            // picture, unless a PES began behind it: writers that put each
            // picture in PES of its own leave it at the end of the last.
            bool pesStart = false;
            for (const PesTime& time : m_times) {
                pesStart = pesStart || time.offset == at;
            }
            // With 00 00 00 01 at offset 100, at is 101 and the cut falls at 100. If a PES began
            // at 101, the cut falls at 101 and the zero stays with the earlier picture.
            const uint32_t end = at > 0 && b[at - 1] == 0 && !pesStart ? at - 1 : at;
            if (end > 0) {
                report(end, false);
                // An unchanged size means that report kept the bytes to wait for a second field.
                // Otherwise the front was erased, and at has to move back by as much.
                if (m_buffer.size() != n) {
                    at -= end;
                }
            }
        }
        if (holdsPicture(m_buffer.data() + at)) {
            m_picture = true;
        }
        p = at + 3;
    }
    m_scan = p;
}

// Hands the first length bytes to the callback, removes them and works out the time of the next
// picture. Without flushing, a lone field is only noted and nothing is removed, so the next call
// covers both fields. The frame points into m_buffer and is good only during the callback.
void CVideoFrameAssembler::report(uint32_t length, bool flushing)
{
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    const uint8_t* picture = m_buffer.data();
    if (m_parser != nullptr && !flushing) {
        frame.encode_type = m_parser->GetEncodeType();
        m_parser->ParseFrameInfo(picture, static_cast<int32_t>(length), &frame);
        frame.frame_sub_type = m_parser->GetFrameSubType(picture, static_cast<int32_t>(length));
        // A field waits for its second field; the structure of the second
        // is that of the bytes behind the first.
        int32_t structure = frame.picture_structure;
        if (m_fieldStart > 0) {
            SP_FRAME_INFO second;
            memset(&second, 0, sizeof(second));
            m_parser->ParseFrameInfo(picture + m_fieldStart, static_cast<int32_t>(length - m_fieldStart), &second);
            structure = second.picture_structure;
        }
        // Fields are 1 and 2, so a pair gives 3 and goes out. Since m_fieldStart is set by then, a
        // second field of the same kind goes out as well instead of waiting for a third.
        m_structure |= structure;
        if ((m_structure == 1 || m_structure == 2) && m_fieldStart == 0) {
            m_fieldStart = length;
            return;
        }
        m_structure = 0;
    } else if (m_parser != nullptr) {
        frame.frame_sub_type = m_parser->GetFrameSubType(picture, static_cast<int32_t>(length));
        frame.encode_type = m_parser->GetEncodeType();
        m_parser->ParseFrameInfo(picture, static_cast<int32_t>(length), &frame);
    }
    // A flush leaves the structure flags as they are; the field's place lies in the bytes handed on.
    m_fieldStart = 0;
    frame.frame_type = SP_FRAME_VIDEO;
    frame.deinterlace = 2;
    frame.stream_type = CVideoFrameAssembler::pictureStreamType;
    frame.sequence = m_sequence++;
    frame.frame = m_buffer.data();
    frame.body = frame.frame;
    frame.frame_length = static_cast<int32_t>(length);
    frame.body_length = frame.frame_length;
    // Timed by the PES the picture starts in: the last video time stamp is the next picture's, a frame late.
    if (m_picturePts >= 0) {
        m_lastPts = m_picturePts;
    }
    // 90 kHz ticks to milliseconds: 90000 becomes 1000. A picture without a PTS repeats the last
    // known time, or 0 before the first one.
    frame.timestamp = m_lastPts >= 0 ? static_cast<int32_t>(m_lastPts / 90) : 0;
    if (frame.frame_sub_type == SP_VIDEO_I) {
        m_keyFrame = frame;
    } else {
        CFrameHelper::TakeKeyFrameFields(&frame, m_keyFrame);
    }
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
    // The next picture is timed by the PES its first byte came in, when no
    // earlier picture started in that PES.
    size_t holder = 0;
    for (size_t i = 0; i < m_times.size() && m_times[i].offset <= length; ++i) {
        holder = i;
    }
    // Example: PES begin at 0, 1000 and 2000 with PTS -1, 3600 and 7200, and the cut is at 1500.
    // The holder is the one at 1000, so the next picture gets 3600, and the PES at 2000 is kept at
    // offset 500.
    m_picturePts = -1;
    if (!m_times.empty() && m_times[holder].offset == length) {
        m_picturePts = m_times[holder].pts;
    } else if (!m_times.empty() && m_times[holder].pts >= 0 && holder > 0) {
        m_picturePts = m_times[holder].pts;
    }
    std::vector<PesTime> kept;
    for (size_t i = holder + 1; i < m_times.size(); ++i) {
        kept.push_back({ m_times[i].offset - length, m_times[i].pts });
    }
    if (!m_times.empty()) {
        // The entry at 0 stands for the rest of the PES that was cut. Its PTS is -1 because it has
        // just been taken for the next picture.
        kept.insert(kept.begin(), { 0, -1 });
    }
    m_times.swap(kept);
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + length);
    m_scan = 0;
    m_picture = false;
}

int32_t CVideoFrameAssembler::Flush()
{
    report(static_cast<uint32_t>(m_buffer.size()), true);
    m_times.clear();
    return SP_OK;
}

CPSStream::CPSStream()
{
    // Finished pictures come back through the const OnFrame, where their stream type tells them
    // from packs.
    m_assembler.SetCallback(this);
}

bool CPSStream::IsFrameStart(uint32_t window)
{
    if (window != 0x000001BA) {
        return false;
    }
    m_startWord = window;
    return true;
}

// Describes the pack at start as a frame that points into the input. False means that the pack's
// end isn't known yet; m_resume then keeps the place for the next try.
bool CPSStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int size = input->GetSize();
    if (size - start < minimumPack && !m_flushing) {
        return false;
    }
    const int end = Detail::FindPackEnd(input, start, m_flushing, &m_resume);
    if (end < 0) {
        return false;
    }
    m_resume = 0;
    frame->stream_type = SP_STREAM_PS;
    frame->frame_length = end - start;
    frame->body_length = frame->frame_length;
    frame->frame = input->GetData(start, frame->frame_length);
    frame->body = frame->frame;
    return frame->frame != nullptr;
}

void CPSStream::OnBegin()
{
    // Records handed on by the last pass stay valid through the end flush.
    if (!m_flushing) {
        m_dataList.Clear();
    }
}

void CPSStream::OnFrame(SP_FRAME_INFO* frame)
{
    OnFrame(static_cast<const SP_FRAME_INFO*>(frame));
}

// Takes two kinds of record: a whole pack, which is split into packets, and a picture from the
// assembler, which is passed on. Other records are ignored.
int32_t CPSStream::OnFrame(const SP_FRAME_INFO* frame)
{
    if (frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (frame->stream_type == SP_STREAM_PS && frame->parse_status == SP_STATUS_OK) {
        parsePack(frame->frame, frame->frame_length);
    } else if (frame->stream_type == CVideoFrameAssembler::pictureStreamType) {
        deliverPicture(frame);
    }
    return SP_OK;
}

// Returns 1 for video, 2 for audio and 0 for neither. It also sets m_audioEncode or m_videoEncode
// for the types it knows, so it must run before the packet is delivered.
int CPSStream::kindOf(uint32_t code)
{
    auto entry = m_streamMap.find(code);
    if (entry == m_streamMap.end()) {
        // Without a map, the MPEG audio and video stream ids name the
        // media (writers number H.264 and second streams within them).
        if (code >= 0x1C0 && code <= 0x1DF) {
            // A map was seen but doesn't list this stream, and no audio codec is known yet.
            if (m_mapSeen && m_audioEncode == -1) {
                m_audioEncode = SP_AUDIO_G711A;
            }
            return 2;
        }
        return code >= 0x1E0 && code <= 0x1EF ? 1 : 0;
    }
    switch (entry->second) {
    case 0x03:
    case 0x04:
        m_audioEncode = SP_AUDIO_MPA;
        return 2;
    case 0x0F:
        m_audioEncode = SP_AUDIO_AAC;
        return 2;
    case 0x90:
        m_audioEncode = SP_AUDIO_G711A;
        return 2;
    case 0x91:
        m_audioEncode = SP_AUDIO_G711U;
        return 2;
    case 0x92:
        m_audioEncode = SP_AUDIO_CODE34;
        return 2;
    case 0x02:
        m_videoEncode = SP_VIDEO_MPEG2;
        return 1;
    case 0x80:
        m_videoEncode = SP_VIDEO_SVAC;
        return 1;
    case 0xB0:
        m_videoEncode = SP_VIDEO_MAKER;
        return 1;
    case 0xB1:
        m_videoEncode = SP_VIDEO_MJPEG;
        return 1;
    default:
        // Other mapped types count as video and leave m_videoEncode as it was; while that is 0,
        // the assembler detects the codec from the payload.
        return 1;
    }
}

// Walks the packets by their lengths, so start codes inside payloads are not taken for packets. A
// packet that runs past the pack is cut to the bytes there are.
void CPSStream::parsePack(const uint8_t* pack, int length)
{
    if (pack == nullptr || length < 4) {
        return;
    }
    uint32_t window = 0xFFFFFFFF;
    for (int i = 4; i < length; ++i) {
        window = window << 8 | pack[i];
        if ((window >> 8) != 1 || (window & 0xFF) < 0xBB) {
            continue;
        }
        const int at = i - 3;
        const uint32_t code = window;
        const int total = Detail::PsPacketBytes(pack + at, length - at);
        if (total < 0) {
            return;
        }
        // A video PES of length 0 runs to the end of the pack.
        int bytes = total == 6 && code >= 0x1E0 && code <= 0x1EF ? length - at : total;
        if (bytes > length - at) {
            bytes = length - at;
        }
        if (code == 0x1BC) {
            parseStreamMap(pack + at, bytes);
        } else if (!isSkippedSystemCode(code)) {
            const int kind = kindOf(code);
            if (kind == 2) {
                deliverAudio(pack + at, bytes);
            } else if (kind == 1) {
                PesPayload payload;
                GetPesPayload(pack + at, bytes, &payload);
                if (payload.length <= 0) {
                    return;
                }
                takeVideo(pack + at, bytes);
            }
        }
        // Stops one byte short of the next packet because the loop adds one: a packet at 14 with a
        // total of 1006 sets i to 1019, and the scan goes on at 1020.
        i = at + (total == 6 ? bytes : total) - 1;
        window = 0xFFFFFFFF;
    }
}

// Replaces the known streams with those of this map. The entry 90 C0 00 00 stores type 0x90 under
// 0x1C0, which kindOf then reads as G.711 A-law audio.
void CPSStream::parseStreamMap(const uint8_t* map, int length)
{
    if (length < 12) {
        return;
    }
    m_streamMap.clear();
    m_mapSeen = true;
    const int infoLength = ReadBE16(map + 8);
    // Keeps the read of the map length, at 10 + infoLength, inside the packet. The old entries are
    // already gone at this point.
    if (12 + infoLength > length) {
        return;
    }
    const int mapLength = ReadBE16(map + 10 + infoLength);
    int end = 12 + infoLength + mapLength;
    if (end > length) {
        end = length;
    }
    for (int e = 12 + infoLength; e + 4 <= end;) {
        m_streamMap[0x100 + map[e + 1]] = map[e];
        // An entry is type, id and a two-byte descriptor length, followed by the descriptors,
        // which are stepped over.
        e += 4 + ReadBE16(map + e + 2);
    }
}

// Sends the payload of one audio PES as one frame. The data isn't copied; the frame points into
// the pack.
void CPSStream::deliverAudio(const uint8_t* pes, int length)
{
    PesPayload payload;
    GetPesPayload(pes, length, &payload);
    if (payload.length <= 0) {
        return;
    }
    const int64_t pts = pesPts(pes, length);
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    frame.frame_type = SP_FRAME_AUDIO;
    frame.encode_type = m_audioEncode;
    frame.stream_type = SP_STREAM_PS;
    frame.frame = const_cast<uint8_t*>(payload.data);
    frame.body = const_cast<uint8_t*>(payload.data);
    frame.frame_length = payload.length;
    frame.body_length = payload.length;
    frame.timestamp = pts >= 0 ? static_cast<int32_t>(pts / 90) : 0;
    frame.sequence = m_audioFrames++;
    frame.sample_rate = m_audioEncode == SP_AUDIO_G711A || m_audioEncode == SP_AUDIO_G711U ? 8000 : 16000;
    frame.bits_per_sample = 16;
    frame.channels = 1;
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

// Measures the frame rate from the PTS and feeds the payload to the assembler. The rate comes
// first because AddPayload may deliver pictures before it returns, and deliverPicture uses it.
void CPSStream::takeVideo(const uint8_t* pes, int length)
{
    PesPayload payload;
    GetPesPayload(pes, length, &payload);
    const int64_t pts = pesPts(pes, length);
    if (pts >= 0) {
        m_measuredRate = CalcFrameRateByPts(pes, &m_lastVideoPts);
    }
    // The codec is passed on only while the assembler reports type 0; a map that names another one
    // later doesn't change it here.
    if (m_assembler.CurrentEncodeType() == 0) {
        m_assembler.SetCodec(m_videoEncode);
    }
    if (m_videoEncode <= 36) {
        m_assembler.AddPayload(payload.data, payload.length, pts);
    }
}

// The picture must be copied because the assembler erases its bytes once this call returns. The
// copy lives in m_dataList until OnBegin clears it; if it can't be made, the picture is dropped.
void CPSStream::deliverPicture(const SP_FRAME_INFO* picture)
{
    uint8_t* copy = m_dataList.AddCopy(picture->frame, picture->frame_length);
    if (copy == nullptr) {
        return;
    }
    SP_FRAME_INFO frame = *picture;
    frame.frame = copy;
    frame.body = copy;
    frame.stream_type = SP_STREAM_PS;
    frame.deinterlace = 2;
    // Rates outside 1 to 100 are ignored: a PTS step of 3600 gives 25 and is used, a step of 450
    // gives 200 and is not.
    if (m_measuredRate >= 1 && m_measuredRate <= 100 && frame.encode_type == SP_VIDEO_H264_ES) {
        frame.frame_rate = m_measuredRate;
    }
    if (m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

// m_flushing lets ParseHeader accept a short last pack and end it with the input. The assembler is
// flushed after ParseData, which may still add to the last picture, and before the flag falls.
int32_t CPSStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_flushing = true;
    Detail::TakeRemainForFlush(input);
    const int32_t result = ParseData(input, callback);
    m_assembler.Flush();
    m_flushing = false;
    return result;
}

// Appends the payloads of the private streams, audio stream 0x1C0 and video stream 0x1E0 to buffer
// in stream order, without a stream map. Returns -1 for null arguments or fewer than 7 bytes,
// otherwise 0, even when the data ends within a packet.
int ExtractPsPayloads(const uint8_t* data, int length, CSPBuffer* buffer)
{
    if (data == nullptr || buffer == nullptr || length < 7) {
        return -1;
    }
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < length; ++i) {
        window = window << 8 | data[i];
        if (window != 0x1BB && window != 0x1BC && window != 0x1BE && window != 0x1BD && window != 0x1BF
            && window != 0x1C0 && window != 0x1E0) {
            continue;
        }
        const int at = i - 3;
        const int total = Detail::PsPacketBytes(data + at, length - at);
        if (total < 0) {
            break;
        }
        // System header, stream map and padding were matched only to be stepped over, so that
        // their contents aren't searched for start codes.
        if (window == 0x1BD || window == 0x1BF || window == 0x1C0 || window == 0x1E0) {
            PesPayload payload;
            GetPesPayload(data + at, length - at, &payload);
            if (payload.length > 0) {
                buffer->Write(payload.data, static_cast<uint32_t>(payload.length), false);
            }
        }
        i = at + total - 1;
        window = 0xFFFFFFFF;
    }
    return 0;
}

} // namespace StreamParser
} // namespace Orvik
