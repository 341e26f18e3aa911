/*
 * Turns 188-byte packets into video and audio frames. OnFrame passes packets that kept their sync
 * to handlePacket, which sends tables to parsePsi and the payload of the chosen PIDs to gather.
 * The PAT has to come before the PMT, and the PMT before the media, since each supplies the PIDs
 * by which the next is recognised. gather fills one buffer per medium and calls deliverVideo or
 * deliverAudio when a new PES begins. Delivered bytes are copies in m_dataList, which OnBegin
 * clears at the next pass that is not a flush, so a receiver must be done with them by then.
 */
#include "streamparser/formats/ts.h"

#include <cstring>
#include <new>

#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPFunctions.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/H265ESParser.h"
#include "streamparser/es/MPEG2ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/formats/pes.h"
#include "streamparser/formats/raw_h264.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { pesBufferReserve = 0x4000, syncWindowBytes = 192, adtsHeaderBytes = 7, aacFrameSamples = 1024 };

// Each type accepted here needs a case in parserFor: without a parser, deliverVideo neither waits
// for a picture nor fills in the codec, and sends the stream out PES by PES.
bool isVideoType(uint8_t type)
{
    return type == 0x10 || type == 0x1B || type == 0x24 || type == 0x02;
}

// Audio as the PMT names it; any private type of 0x80 or more counts too.
bool isAudioType(uint8_t type)
{
    return type == 0x03 || type == 0x04 || type == 0x0F || type >= 0x80;
}

int32_t audioEncodeOf(uint8_t type, int32_t previous)
{
    switch (type) {
    case 0x03:
    case 0x04:
        return SP_AUDIO_MPA;
    case 0x0F:
        return SP_AUDIO_AAC;
    case 0x90:
        return SP_AUDIO_G711A;
    case 0x91:
        return SP_AUDIO_G711U;
    case 0x92:
        return SP_AUDIO_CODE34;
    default:
        return previous;
    }
}

CESParser* parserFor(uint8_t type)
{
    switch (type) {
    case 0x10:
        return new (std::nothrow) CMPEG4ESParser;
    case 0x1B:
        return new (std::nothrow) CH264ESParser;
    case 0x24:
        return new (std::nothrow) CH265ESParser;
    case 0x02:
        return new (std::nothrow) CMPEG2ESParser;
    default:
        return nullptr;
    }
}

// The length an ADTS header gives its frame; 0 when data holds none.
int adtsFrameLength(const uint8_t* data, int length)
{
    if (length < adtsHeaderBytes || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        return 0;
    }
    return (data[3] & 3) << 11 | data[4] << 3 | data[5] >> 5;
}

} // namespace

int32_t CTSStream::Init()
{
    int32_t result = m_video.pes.Reserve(pesBufferReserve);
    return result != SP_OK ? result : m_audio.pes.Reserve(pesBufferReserve);
}

bool CTSStream::IsFrameStart(uint32_t window)
{
    if ((window >> 24) != 0x47) {
        return false;
    }
    m_startWord = window;
    return true;
}

bool CTSStream::ParseHeader(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int buffered = input->GetSize() - start;
    // The sync byte of the next packet tells a packet from stray bytes;
    // only the input's end may stand in for it.
    if (buffered < (m_flushing ? int(packetBytes) : int(syncWindowBytes))) {
        return false;
    }
    frame->frame = input->GetData(start, packetBytes);
    if (frame->frame == nullptr) {
        return false;
    }
    frame->stream_type = SP_STREAM_TS;
    frame->body = frame->frame;
    frame->body_length = packetBytes;
    frame->frame_length = packetBytes;
    return true;
}

void CTSStream::CheckBody(CLogicData* input, int start, SP_FRAME_INFO* frame)
{
    const int next = start + packetBytes;
    // The last packet of a flush has no successor to check. Any other packet is marked unless a
    // sync byte follows it directly, and OnFrame then ignores it.
    if (m_flushing && next == input->GetSize()) {
        return;
    }
    const uint32_t window = static_cast<uint32_t>(input->GetByte(next)) << 24 | input->GetByte(next + 1) << 16
        | input->GetByte(next + 2) << 8 | input->GetByte(next + 3);
    if (!IsSyncWord(window)) {
        frame->parse_status = SP_STATUS_NO_HEADER;
    }
}

void CTSStream::OnBegin()
{
    // Records handed on by the last pass stay valid through the end flush.
    if (!m_flushing) {
        m_dataList.Clear();
    }
}

void CTSStream::OnFrame(SP_FRAME_INFO* frame)
{
    if (frame->parse_status != SP_STATUS_OK || frame->stream_type != SP_STREAM_TS) {
        return;
    }
    handlePacket(frame->frame);
}

int32_t CTSStream::ParseEnd(CLogicData* input, IFrameCallBack* callback)
{
    if (input == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Set before ParseData because ParseHeader, CheckBody and OnBegin all consult it: a packet now
    // needs 188 buffered bytes instead of 192, and earlier records are kept.
    m_flushing = true;
    Detail::TakeRemainForFlush(input);
    int32_t result = ParseData(input, callback);
    deliverVideo(nullptr, 0, true);
    deliverAudio();
    m_flushing = false;
    return result;
}

void CTSStream::handlePacket(const uint8_t* p)
{
    const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    const int control = (p[3] >> 4) & 3;
    const bool unitStart = (p[1] & 0x40) != 0;
    const uint8_t* payload = nullptr;
    int length = 0;
    // Control 1 is payload alone, 3 an adaptation field and then payload; the other values carry
    // none. With p[4] = 7 the payload begins at p + 12 and has 176 bytes. The bound of 183 leaves
    // at least one byte.
    if (control == 1) {
        payload = p + 4;
        length = 184;
    } else if (control == 3 && p[4] < 183) {
        payload = p + 5 + p[4];
        length = 183 - p[4];
    }
    // Every PMT PID in the PAT counts as a table here, though parsePsi reads just the one in
    // m_pmtPid; packets of the others are dropped and not taken for media.
    bool psi = pid == 0;
    for (const auto& entry : m_pmtList) {
        psi = psi || entry.second == pid;
    }
    if (psi) {
        // A section continued from an earlier packet is not joined, and
        // its bytes are no section start.
        if (payload != nullptr && unitStart && 1 + payload[0] < length) {
            parsePsi(pid, payload + 1 + payload[0], p + packetBytes);
        }
        return;
    }
    if (payload == nullptr) {
        return;
    }
    if (m_video.present && pid == m_video.pid) {
        gather(m_video, true, payload, length, unitStart);
    } else if (m_audio.present && pid == m_audio.pid) {
        gather(m_audio, false, payload, length, unitStart);
    }
}

void CTSStream::parsePsi(uint16_t pid, const uint8_t* section, const uint8_t* end)
{
    if (pid == 0) {
        parsePat(section, end);
    } else if (pid == m_pmtPid) {
        parsePmt(section, end);
    }
}

void CTSStream::parsePat(const uint8_t* section, const uint8_t* end)
{
    if (end - section < 8) {
        return;
    }
    m_pmtList.clear();
    memcpy(m_patHeader, section, sizeof(m_patHeader));
    const int sectionLength = (section[1] & 0x0F) << 8 | section[2];
    // The section length counts the five header bytes after it, four bytes per program and four of
    // checksum, hence the 9: a length of 13 means one program. The loop also stops at the packet's
    // end, so a longer table is read only as far as this packet goes.
    const int entries = sectionLength >= 9 ? (sectionLength - 9) / 4 : 0;
    int32_t first = -1;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* e = section + 8 + 4 * i;
        if (e + 4 > end) {
            break;
        }
        const uint16_t program = static_cast<uint16_t>(e[0] << 8 | e[1]);
        const uint16_t pmt = static_cast<uint16_t>((e[2] & 0x1F) << 8 | e[3]);
        m_pmtList.emplace_back(program, pmt);
        // Program 0 names the network information table.
        if (first < 0 && program != 0) {
            first = pmt;
        }
    }
    m_pmtPid = first;
}

void CTSStream::parsePmt(const uint8_t* section, const uint8_t* end)
{
    if (end - section < 12 || section[0] != 2) {
        return;
    }
    m_streamMap.clear();
    const int sectionLength = (section[1] & 0x0F) << 8 | section[2];
    const int infoLength = (section[10] & 0x0F) << 8 | section[11];
    const uint8_t* e = section + 12 + infoLength;
    // The 13 is the nine fixed bytes after the length field plus the checksum. A section length of
    // 23 without program descriptors leaves 10 bytes, two entries of five. A length that is too
    // small puts the end before e, and the loop does not run.
    const uint8_t* entriesEnd = e + (sectionLength - infoLength - 13);
    if (entriesEnd > end) {
        entriesEnd = end;
    }
    bool video = false;
    bool audio = false;
    while (e + 5 <= entriesEnd) {
        const uint8_t type = e[0];
        const uint16_t pid = static_cast<uint16_t>((e[1] & 0x1F) << 8 | e[2]);
        const int esInfoLength = (e[3] & 0x0F) << 8 | e[4];
        m_streamMap[pid] = type;
        // Only the first stream of each medium is taken: the bytes of two
        // streams in one buffer would interleave.
        if (!video && isVideoType(type)) {
            video = true;
            // A PMT is repeated throughout a stream, so a known PID keeps its half-gathered PES. A
            // new PID starts empty, because leftovers of the old one would be glued to its first
            // frame.
            if (!m_video.present || m_video.pid != pid) {
                m_video.pes.Clear();
                m_video.held.Clear();
                m_video.heldAny = false;
            }
            m_video.present = true;
            m_video.pid = pid;
            if (m_parser == nullptr) {
                m_parser.reset(parserFor(type));
            }
        } else if (!audio && isAudioType(type)) {
            audio = true;
            if (!m_audio.present || m_audio.pid != pid) {
                m_audio.pes.Clear();
            }
            m_audio.present = true;
            m_audio.pid = pid;
            m_audioEncode = audioEncodeOf(type, m_audioEncode);
        }
        e += esInfoLength + 5;
    }
    // A medium this PMT does not list is switched off, and handlePacket ignores its PID. When it
    // returns, the checks above empty its buffers first.
    m_video.present = video;
    m_audio.present = audio;
}

void CTSStream::gather(Medium& medium, bool video, const uint8_t* payload, int length, bool unitStart)
{
    // A unit start closes the PES before it, so the old one is delivered before the new payload is
    // written. Video is also given that payload, to read the next time stamp from it.
    if (unitStart && medium.pes.used() > 0) {
        if (video) {
            deliverVideo(payload, length, false);
        } else {
            deliverAudio();
        }
    }
    // Bytes before the first PES start (a stream joined midway) or behind
    // a PES that grew past the frame bound belong to no frame.
    if (!unitStart && medium.pes.used() == 0) {
        return;
    }
    if (static_cast<uint64_t>(medium.pes.used()) + static_cast<uint64_t>(length) > maxPesBytes) {
        medium.pes.Clear();
        return;
    }
    medium.pes.Write(payload, static_cast<uint32_t>(length), false);
}

bool CTSStream::takePes(Medium& medium, const uint8_t** data, int* length, int32_t* pts)
{
    const uint8_t* pes = medium.pes.data();
    const int used = static_cast<int>(medium.pes.used());
    // A PES shorter than its own header carries nothing to deliver.
    if (used < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || used < 9 + pes[8]) {
        medium.pes.Clear();
        return false;
    }
    // Byte 8 counts the optional header bytes behind the nine fixed ones. A time stamp takes five,
    // so only a header of 14 or more can hold one; -1 stands for none. The pointer returned goes
    // into the medium's buffer and must not be used once that is cleared.
    const int header = 9 + pes[8];
    *data = pes + header;
    *length = used - header;
    *pts = header >= 14 ? GetPesPts(pes) : -1;
    return true;
}

void CTSStream::deliverVideo(const uint8_t* next, int nextLength, bool atEnd)
{
    const uint8_t* es = nullptr;
    int esLength = 0;
    int32_t prev = -1;
    const bool taken = takePes(m_video, &es, &esLength, &prev);
    if (m_video.heldAny) {
        // Only the elementary-stream bytes join those held: a PES header in
        // between would corrupt the stream.
        if (taken) {
            m_video.held.Write(es, static_cast<uint32_t>(esLength), false);
            if (m_video.heldPts == -1) {
                m_video.heldPts = prev;
            }
        }
        es = m_video.held.data();
        esLength = static_cast<int>(m_video.held.used());
        prev = m_video.heldPts;
    } else if (!taken) {
        return;
    }
    // Parameter sets sent in a PES of their own, for instance, wait here for their picture. Bytes
    // already held were extended above, so only the first such PES is written and its time stamp
    // noted here.
    if (!atEnd && m_parser != nullptr && !m_parser->HasPicture(es, esLength)) {
        if (!m_video.heldAny) {
            m_video.held.Write(es, static_cast<uint32_t>(esLength), false);
            m_video.heldPts = prev;
            m_video.heldAny = true;
        }
        m_video.pes.Clear();
        return;
    }
    if (next != nullptr && nextLength >= 14 && next[0] == 0 && next[1] == 0 && next[2] == 1 && 9 + next[8] >= 14) {
        const int32_t nextPts = GetPesPts(next);
        // Time stamps past 2^31 read as negative values; their distance
        // needs 64 bits.
        const int64_t step = int64_t(nextPts) - prev;
        // The 90 kHz ticks between this PES and the next give the rate: 3600 make 25, 3003 make
        // 29. A step of zero or backwards, as reordered pictures cause, leaves the last rate in
        // place; one above a second gives 0, for which 25 is used below.
        if (prev != -1 && nextPts != -1 && step > 0) {
            m_measuredRate = static_cast<int32_t>(90000 / step);
        }
    }
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    frame.frame_type = SP_FRAME_VIDEO;
    frame.sequence = m_videoFrames++;
    frame.deinterlace = 2;
    frame.frame = m_dataList.AddCopy(es, esLength);
    frame.body = frame.frame;
    frame.frame_length = frame.frame != nullptr ? esLength : 0;
    frame.body_length = frame.frame_length;
    if (m_parser != nullptr) {
        m_parser->ParseFrameInfo(es, esLength, &frame);
        frame.frame_sub_type = m_parser->GetFrameSubType(es, esLength);
        frame.encode_type = m_parser->GetEncodeType();
        frame.frame_rate = frame.encode_type == SP_VIDEO_MPEG2 || m_measuredRate < 1 ? 25 : m_measuredRate;
    }
    FillKeyFrameInfo(&frame);
    // Ticks of 90 kHz become milliseconds: 90000 gives 1000, and the -1 of a missing stamp gives 0
    // by integer division.
    frame.timestamp = prev / 90;
    frame.stream_type = SP_STREAM_TS;
    // es points into one of these buffers, so they are emptied only after the copy is made and the
    // parser is done with it.
    m_video.pes.Clear();
    m_video.held.Clear();
    m_video.heldAny = false;
    m_video.heldPts = -1;
    if (frame.frame != nullptr && m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

void CTSStream::deliverAudio()
{
    const uint8_t* data = nullptr;
    int length = 0;
    int32_t pts = -1;
    if (!takePes(m_audio, &data, &length, &pts)) {
        return;
    }
    if (m_audioEncode == SP_AUDIO_AAC) {
        // One record per ADTS frame, not per PES: a PES of several would reach the MP4 packager as one bad sample.
        // Each is timed by the samples before it in the PES (to the nearest 90 kHz tick); bytes that are no whole
        // frame go out as they are.
        int64_t samples = 0;
        int64_t at = pts;
        for (;;) {
            const int frameLength = adtsFrameLength(data, length);
            // A header claiming zero bytes would stall the loop, and one claiming more than is
            // left belongs to a cut frame; both end the split.
            if (frameLength < adtsHeaderBytes || frameLength > length) {
                break;
            }
            const int32_t rate = AacSampleRate((data[2] & 0x3C) >> 2);
            if (pts != -1 && rate != 0) {
                // At 44100 Hz the second frame comes 1024 samples later: (92160000 + 22050) /
                // 44100 = 2090 ticks. Counting from the PES start keeps rounding errors from
                // adding up.
                at = pts + (samples * 90000 + rate / 2) / rate;
            }
            deliverAudioFrame(data, frameLength, static_cast<int32_t>(at));
            samples += aacFrameSamples;
            data += frameLength;
            length -= frameLength;
        }
        pts = static_cast<int32_t>(at);
    }
    if (length > 0) {
        deliverAudioFrame(data, length, pts);
    }
    m_audio.pes.Clear();
}

void CTSStream::deliverAudioFrame(const uint8_t* data, int length, int32_t pts)
{
    SP_FRAME_INFO frame;
    memset(&frame, 0, sizeof(frame));
    frame.frame_type = SP_FRAME_AUDIO;
    frame.sequence = m_audioFrames++;
    frame.encode_type = m_audioEncode;
    frame.channels = 1;
    frame.bits_per_sample = 16;
    frame.sample_rate = 16000;
    frame.audio_bit_rate = 16000;
    if (m_audioEncode == SP_AUDIO_G711A || m_audioEncode == SP_AUDIO_G711U) {
        frame.sample_rate = 8000;
    }
    if (m_audioEncode == SP_AUDIO_AAC && length >= 4) {
        // The channel field straddles two bytes: its top bit is the lowest of byte 2, the other
        // two are the highest of byte 3. 0x50 and 0x80 give 2 channels. A rate index that yields 0
        // leaves the default of 16000.
        frame.channels = (data[2] & 1) << 2 | data[3] >> 6;
        const int32_t rate = AacSampleRate((data[2] & 0x3C) >> 2);
        if (rate != 0) {
            frame.sample_rate = rate;
        }
    }
    frame.timestamp = pts / 90;
    frame.frame = m_dataList.AddCopy(data, length);
    frame.body = frame.frame;
    frame.frame_length = length;
    frame.body_length = length;
    frame.stream_type = SP_STREAM_TS;
    if (frame.frame != nullptr && m_callback != nullptr) {
        m_callback->OnFrame(&frame);
    }
}

} // namespace StreamParser
} // namespace Orvik
