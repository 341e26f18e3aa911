/*
 * Packs media frames into 188-byte MPEG transport packets, refusing everything before the first
 * key frame. packVideo and packAudio build one whole PES packet in m_pes and put the tables in
 * front when due, then packetise cuts it up. Picture times are counted from frames and rates,
 * while each key frame hands its timestamp and PTS to m_sound, from which the sound times come.
 * Continuity counters run on across calls for each PID, so one converter has to serve the whole
 * stream.
 */
#include "streamconvertor/converters/ConvToTS.h"

#include <algorithm>
#include <cstring>

#include "streamsvr/media/streamparser/MpegMux.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

namespace {

const size_t packetSize = StreamSvr::tsPacketSize;
const uint8_t accessUnitDelimiter[] = { 0, 0, 0, 1, 0x09, 0xF0 };

uint8_t videoStreamType(int32_t encodeType)
{
    switch (encodeType) {
    case StreamParser::SP_VIDEO_MPEG4:
        return 0x10;
    case StreamParser::SP_VIDEO_H265:
        return 0x24;
    case StreamParser::SP_VIDEO_MPEG2:
        return 0x02;
    default:
        return 0x1B;
    }
}

// One table section in its own packet, padded with 0xFF.
void putSection(std::vector<uint8_t>& output, uint16_t pid, uint8_t& continuity, const uint8_t* section, size_t length)
{
    const size_t at = output.size();
    // The section has to fit this one packet, with 5 bytes before it and the 4 of the checksum
    // after.
    output.resize(at + packetSize, 0xFF);
    uint8_t* p = output.data() + at;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    // Counted per table: at a fixed 0 every repeat after the next is a continuity error to readers that check.
    p[3] = static_cast<uint8_t>(0x10 | continuity);
    continuity = (continuity + 1) & 15;
    p[4] = 0; // pointer field
    memcpy(p + 5, section, length);
    StreamSvr::putMpegCrc32(p + 5, p + 5 + length);
}

} // namespace

void CConvToTS::putTables(std::vector<uint8_t>& output)
{
    // The third byte counts what follows it, with the checksum putSection adds: 9 + 4 = 0x0D here,
    // and 19 + 4 = 0x17 in the PMT below. It has to change with the number of bytes.
    const uint8_t pat[] = { 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
        static_cast<uint8_t>(0xE0 | pmtPid >> 8), static_cast<uint8_t>(pmtPid) };
    putSection(output, patPid, m_patContinuity, pat, sizeof(pat));
    // The video stream type follows the last key frame's codec.
    const uint8_t pmt[] = { 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, static_cast<uint8_t>(0xE0 | videoPid >> 8),
        static_cast<uint8_t>(videoPid), 0xF0, 0x00, m_videoType, static_cast<uint8_t>(0xE0 | videoPid >> 8),
        static_cast<uint8_t>(videoPid), 0xF0, 0x00, 0x04, static_cast<uint8_t>(0xE0 | audioPid >> 8),
        static_cast<uint8_t>(audioPid), 0xF0, 0x00 };
    putSection(output, pmtPid, m_pmtContinuity, pmt, sizeof(pmt));
}

void CConvToTS::packetise(std::vector<uint8_t>& output, uint16_t pid, uint64_t pcr, uint8_t& continuity)
{
    const uint8_t* pes = m_pes.data();
    size_t left = m_pes.size();
    // The first packet holds 176 bytes of the PES and the others 182. A PES of 400 bytes takes
    // three: 176, 182 and 42, the last with 140 stuffing bytes.
    const size_t packets = 1 + (left > 176 ? (left - 176 + 181) / 182 : 0);
    size_t at = output.size();
    output.resize(at + packets * packetSize);
    bool first = true;
    while (left > 0) {
        uint8_t* p = output.data() + at;
        at += packetSize;
        const size_t room = first ? 176 : 182;
        const size_t take = std::min(room, left);
        const size_t stuffing = room - take;
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>(0x30 | continuity);
        continuity = (continuity + 1) & 15;
        // Counts the bytes between itself and the payload: a flag byte, in the first packet also 6
        // of PCR, and the stuffing, so every packet comes out full.
        p[4] = static_cast<uint8_t>((first ? 7 : 1) + stuffing);
        size_t index = 6;
        if (first) {
            p[5] = 0x10; // PCR
            p[6] = static_cast<uint8_t>(pcr >> 25);
            p[7] = static_cast<uint8_t>(pcr >> 17);
            p[8] = static_cast<uint8_t>(pcr >> 9);
            p[9] = static_cast<uint8_t>(pcr >> 1);
            p[10] = static_cast<uint8_t>((pcr & 1) << 7 | 0x7E);
            p[11] = 0;
            index = 12;
        } else {
            p[5] = 0;
        }
        memset(p + index, 0xFF, stuffing);
        memcpy(p + index + stuffing, pes, take);
        pes += take;
        left -= take;
        first = false;
    }
}

void CConvToTS::packVideo(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    const bool key = isKeyFrame(frame.frame_sub_type);
    const int32_t rate = frame.frame_rate > 0 ? frame.frame_rate : m_frameRate > 0 ? m_frameRate : 25;
    // A new rate restarts the count from the last PTS, so time does not jump: after ten pictures
    // at 25 per second (36000) the first at 30 gets 39000.
    if (rate != m_frameRate) {
        m_rateBasePts = m_videoPts;
        m_framesAtRate = 0;
        m_frameRate = rate;
    }
    ++m_framesAtRate;
    // Dividing the whole product lets no rounding build up: at 7 pictures per second the seventh
    // gets exactly 90000, where steps of 12857 would give 89999.
    m_videoPts = m_rateBasePts + 90000 * m_framesAtRate / static_cast<uint64_t>(rate);
    if (key) {
        // Has to precede putTables, which declares this type.
        m_videoType = videoStreamType(frame.encode_type);
        m_sound.picture(frame.timestamp, m_videoPts);
    }

    // The delimiter is an H.264 unit, so these three codecs go without it.
    const bool delimited = frame.encode_type != StreamParser::SP_VIDEO_MPEG4
        && frame.encode_type != StreamParser::SP_VIDEO_MPEG2 && frame.encode_type != StreamParser::SP_VIDEO_H265;
    const size_t payload = static_cast<size_t>(frame.body_length) + (delimited ? sizeof(accessUnitDelimiter) : 0);
    m_pes.resize(StreamSvr::pesHeaderSize + payload);
    const size_t pesLength = payload + 13;
    StreamSvr::putPesHeader(m_pes.data(), 0xE0, pesLength > 65500 ? 0x10000 : pesLength, m_videoPts);
    uint8_t* body = m_pes.data() + StreamSvr::pesHeaderSize;
    if (delimited) {
        memcpy(body, accessUnitDelimiter, sizeof(accessUnitDelimiter));
        body += sizeof(accessUnitDelimiter);
    }
    memcpy(body, frame.body, static_cast<size_t>(frame.body_length));

    // Other pictures get tables when the count of ten comes round; key frames count too but do not
    // restart it.
    if (key || m_videoTableCounter == 0) {
        putTables(output);
    }
    m_videoTableCounter = (m_videoTableCounter + 1) % 10;
    packetise(output, videoPid, m_videoPts, m_videoContinuity);
}

int CConvToTS::packAudio(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    const uint8_t* data = nullptr;
    int32_t length = 0;
    uint64_t pts = 0;
    // A failed encode returns before output or any counter changes.
    if (!m_sound.encode(frame, &data, &length, &pts)) {
        return -1;
    }
    m_pes.resize(14 + static_cast<size_t>(length));
    uint8_t* p = m_pes.data();
    // The 8 are the 3 fixed bytes after the length field and the 5 of the PTS.
    const size_t pesLength = static_cast<size_t>(length) + 8;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBD;
    p[4] = static_cast<uint8_t>(pesLength > 0xFFFF ? 0 : pesLength >> 8);
    p[5] = static_cast<uint8_t>(pesLength > 0xFFFF ? 0 : pesLength);
    p[6] = 0x80;
    p[7] = 0x80;
    p[8] = 5;
    putMuxTimestamp(p + 9, 2, pts);
    memcpy(p + 14, data, static_cast<size_t>(length));
    if (m_audioTableCounter == 0) {
        putTables(output);
    }
    m_audioTableCounter = (m_audioTableCounter + 1) % 10;
    packetise(output, audioPid, pts, m_audioContinuity);
    return 0;
}

int CConvToTS::pack(std::vector<uint8_t>& output, const SP_FRAME_INFO* frame)
{
    if (frame == nullptr || !bodyAccepted(*frame)) {
        return -1;
    }
    if (frame->frame_type == StreamParser::SP_FRAME_VIDEO) {
        if (isKeyFrame(frame->frame_sub_type)) {
            m_keySeen = true;
        }
        if (!m_keySeen) {
            return -1;
        }
        packVideo(output, *frame);
        return 0;
    }
    if (frame->frame_type == StreamParser::SP_FRAME_AUDIO) {
        return m_keySeen ? packAudio(output, *frame) : -1;
    }
    // Frames that are neither video nor sound are told apart from refused ones, which get -1.
    return -2;
}

} // namespace StreamConvertor
} // namespace Orvik
