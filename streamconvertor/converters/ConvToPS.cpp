/*
 * Packs media frames into MPEG program stream bytes in one of three flavours, chosen once when the
 * converter is built. CConvToPS::pack refuses everything before the first key frame, then hands
 * pictures and sound to the flavour, which appends to the caller's buffer. Key frames set the
 * frame rate and codec used until the next one. Picture clocks advance by one frame period per
 * picture, whatever its timestamp, so frames have to arrive in order. A frame is refused before
 * any of its bytes are appended.
 */
#include "streamconvertor/converters/ConvToPS.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "streamsvr/media/streamparser/MpegMux.h"

namespace Orvik {
namespace StreamConvertor {

using StreamParser::SP_FRAME_INFO;

namespace {

const uint8_t standardMuxRate[3] = { 0x00, 0x60, 0x1B };
const uint8_t dozoMuxRate[3] = { 0x00, 0x5F, 0x6B };
const uint8_t systemHeader[18]
    = { 0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0, 0xC0, 0x20 };

// A sound frame goes in one PES packet, whose 16-bit length cannot count a larger one: it is refused, not cut.
const int32_t maxAudioBody = 65000;

// Offset into the body and length in bytes, in body order.
typedef std::vector<std::pair<size_t, size_t>> Units;

// The units of a body from one 00 00 00 01 to the next; bytes before the
// first are not sent. A body without a start code is one unit.
Units unitsOf(const SP_FRAME_INFO& frame)
{
    Units units;
    const uint8_t* body = frame.body;
    const size_t length = static_cast<size_t>(frame.body_length);
    size_t start = length;
    // Written as i + 4 <= length because length is unsigned: length - 4 would wrap for a body
    // under 4 bytes. The body 00 00 00 01 67 00 00 00 01 65 gives the units (0, 5) and (5, 5). A
    // three-byte 00 00 01 stays inside its unit.
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 0 && body[i + 3] == 1) {
            if (start < length) {
                units.emplace_back(start, i - start);
            }
            start = i;
            i += 3;
        }
    }
    if (start < length) {
        units.emplace_back(start, length - start);
    } else if (units.empty()) {
        units.emplace_back(0, length);
    }
    return units;
}

uint8_t videoTypeOf(int32_t encodeType, bool standard)
{
    if (encodeType == StreamParser::SP_VIDEO_MPEG4) {
        return 0x10;
    }
    // Declared as H.264 (0x1B), H.265 pictures were decoded as H.264 by readers: garbage.
    if (encodeType == StreamParser::SP_VIDEO_H265) {
        return 0x24;
    }
    if (standard && encodeType == StreamParser::SP_VIDEO_MPEG2) {
        return 0x02;
    }
    if (standard && encodeType == StreamParser::SP_VIDEO_SVAC) {
        return 0x80;
    }
    return 0x1B;
}

// Codecs the standard flavour cuts by size alone. unitsOf would drop whatever stood before a
// chance 00 00 00 01 in such a body.
bool cutWhole(int32_t encodeType)
{
    return encodeType == StreamParser::SP_VIDEO_MPEG4 || encodeType == StreamParser::SP_VIDEO_MPEG2
        || encodeType == StreamParser::SP_VIDEO_SVAC;
}

} // namespace

void CPSPackagingBase::putPackHeader(std::vector<uint8_t>& output, uint64_t scr, const uint8_t muxRate[3], int stuffing)
{
    // The 33-bit clock is spread over bytes 4 to 8 between marker bits, and its extension stays 0.
    // A clock of 3600 gives 44 00 04 70 84.
    const uint8_t header[14]
        = { 0x00, 0x00, 0x01, 0xBA, static_cast<uint8_t>(0x44 | (scr >> 27 & 0x38) | (scr >> 28 & 0x03)),
              static_cast<uint8_t>(scr >> 20), static_cast<uint8_t>((scr >> 12 & 0xF8) | 0x04 | (scr >> 13 & 0x03)),
              static_cast<uint8_t>(scr >> 5), static_cast<uint8_t>((scr << 3 & 0xF8) | 0x04), 0x01, muxRate[0],
              muxRate[1], muxRate[2], static_cast<uint8_t>(0xF8 | stuffing) };
    output.insert(output.end(), header, header + sizeof(header));
    // The header's last three bits tell a reader how many of these bytes to skip, so stuffing must
    // be from 0 to 7.
    output.insert(output.end(), static_cast<size_t>(stuffing), 0xFF);
}

void CPSPackagingBase::putSystemHeader(std::vector<uint8_t>& output)
{
    output.insert(output.end(), systemHeader, systemHeader + sizeof(systemHeader));
}

void CPSPackagingBase::putStreamMap(std::vector<uint8_t>& output, uint8_t videoType, uint8_t audioType) const
{
    const uint32_t rate = static_cast<uint32_t>(90000 / (2 * m_frameRate));
    // The elementary stream map holds the two entries, 16 + 4 bytes: a length of 24 ran 4 bytes into the CRC.
    uint8_t map[36] = { 0x00, 0x00, 0x01, 0xBC, 0x00, 0x1E, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x14, videoType, 0xE0, 0x00,
        0x0C, 0x2A, 0x0A, 0x7F, 0xFF, static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
        static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate), 0x1F, 0xFE, static_cast<uint8_t>(m_width / 8),
        static_cast<uint8_t>(m_height / 8), audioType, 0xC0, 0x00, 0x00 };
    StreamSvr::putMpegCrc32(map, map + 32);
    output.insert(output.end(), map, map + sizeof(map));
}

void CPSPackagingBase::putPes(std::vector<uint8_t>& output, uint8_t streamId, int flags, uint64_t pts, uint64_t dts,
    const uint8_t* payload, size_t length, int stuffing)
{
    // A PTS and a DTS take 5 bytes each. With flags 0x80, no stuffing and 100 bytes of payload,
    // headerData is 5, packetLength 108 and the whole packet 114: the length leaves out its own
    // field and the four bytes before it.
    const size_t stamps = flags == 0xC0 ? 10 : flags == 0x80 ? 5 : 0;
    const size_t headerData = stamps + static_cast<size_t>(stuffing);
    // The field has 16 bits: the callers' limits, 61440 for video and 65000 for sound, keep the
    // sum under 65536.
    const size_t packetLength = 3 + headerData + length;
    const size_t at = output.size();
    // The resize can move the buffer, so p is taken afterwards and payload must not point into
    // output.
    output.resize(at + 9 + headerData + length);
    uint8_t* p = output.data() + at;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = streamId;
    p[4] = static_cast<uint8_t>(packetLength >> 8);
    p[5] = static_cast<uint8_t>(packetLength);
    p[6] = 0x80;
    p[7] = static_cast<uint8_t>(flags);
    p[8] = static_cast<uint8_t>(headerData);
    if (flags == 0xC0) {
        putMuxTimestamp(p + 9, 3, pts);
        putMuxTimestamp(p + 14, 1, dts);
    } else if (flags == 0x80) {
        putMuxTimestamp(p + 9, 2, pts);
    }
    memset(p + 9 + stamps, 0xFF, static_cast<size_t>(stuffing));
    memcpy(p + 9 + headerData, payload, length);
}

void CPSPackagingBase::takeGeometry(const SP_FRAME_INFO& frame)
{
    // A missing or negative rate keeps the last good one, starting from 25, so ticksPerFrame does
    // not divide by zero.
    if (frame.frame_rate > 0) {
        m_frameRate = frame.frame_rate;
    }
    if (frame.width > 0 && frame.height > 0) {
        m_width = frame.width;
        m_height = frame.height;
    }
    m_encodeType = frame.encode_type;
}

// The standard flavour.

void CStdPSPackaging::packVideo(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    const Units units
        = cutWhole(m_encodeType) ? Units { { 0, static_cast<size_t>(frame.body_length) } } : unitsOf(frame);
    // m_pts starts 3600 ahead of m_dts and both take the same steps, so the gap stays. At 25
    // frames per second the first picture gets PTS 7200 and DTS 3600, the same as its SCR.
    m_pts += ticksPerFrame();
    m_dts += ticksPerFrame();
    for (const auto& unit : units) {
        // Every unit is cut to fit a PES: a unit other than the last can be large too.
        for (size_t done = 0; done < unit.second;) {
            // A unit of 100000 bytes goes out as 61440 and 38560, all its packets with the
            // picture's PTS.
            const size_t piece = std::min<size_t>(maxPesPayload, unit.second - done);
            putPes(output, 0xE0, m_firstPes ? 0xC0 : 0x80, m_pts, m_dts, frame.body + unit.first + done, piece);
            // The DTS is written once, in the first video packet of the whole stream.
            m_firstPes = false;
            done += piece;
        }
    }
}

int CStdPSPackaging::packKeyFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    // Comes first: the clock step uses the new rate and the stream map the new codec.
    takeGeometry(frame);
    m_scr += ticksPerFrame();
    putPackHeader(output, m_scr, standardMuxRate, 0);
    putSystemHeader(output);
    putStreamMap(output, videoTypeOf(m_encodeType, true), 0x04);
    packVideo(output, frame);
    // Follows packVideo, which moves m_pts on, so the sound timing is handed the PTS this picture
    // really got.
    m_sound.picture(frame.timestamp, m_pts);
    return 0;
}

int CStdPSPackaging::packFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    m_scr += ticksPerFrame();
    putPackHeader(output, m_scr, standardMuxRate, 0);
    packVideo(output, frame);
    return 0;
}

int CStdPSPackaging::packAudio(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    const uint8_t* data = nullptr;
    int32_t length = 0;
    uint64_t pts = 0;
    if (!m_sound.encode(frame, &data, &length, &pts) || length > maxAudioBody) {
        return -1;
    }
    putPackHeader(output, m_scr, standardMuxRate, 0);
    // The 32-bit counters of this flavour: the sound wraps with the pictures.
    putPes(output, 0xC0, 0x80, static_cast<uint32_t>(pts), 0, data, static_cast<size_t>(length));
    return 0;
}

// The GD flavour.

void CGDPSPackaging::packVideo(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    m_pts += ticksPerFrame();
    bool first = true;
    for (const auto& unit : unitsOf(frame)) {
        for (size_t done = 0; done < unit.second;) {
            const size_t piece = std::min<size_t>(maxPesPayload, unit.second - done);
            // Only a picture's first packet holds the 5-byte PTS. With a piece of 100 bytes there,
            // the sum below is 1 + 5 + 100 = 106, which leaves 2 over, so 2 stuffing bytes make
            // the packet length 110.
            const size_t header = first ? 5 : 0;
            // The packet length minus 2 is a multiple of 4.
            const int stuffing = static_cast<int>((4 - (1 + header + piece) % 4) % 4);
            putPes(output, 0xE0, first ? 0x80 : 0x00, m_pts, 0, frame.body + unit.first + done, piece, stuffing);
            first = false;
            done += piece;
        }
    }
}

int CGDPSPackaging::packKeyFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    takeGeometry(frame);
    m_scr += ticksPerFrame();
    putPackHeader(output, m_scr, standardMuxRate, 2);
    putStreamMap(output, videoTypeOf(m_encodeType, false), 0x90);
    packVideo(output, frame);
    return 0;
}

int CGDPSPackaging::packFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    m_scr += ticksPerFrame();
    putPackHeader(output, m_scr, standardMuxRate, 2);
    packVideo(output, frame);
    return 0;
}

int CGDPSPackaging::packAudio(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    if (frame.body_length > maxAudioBody) {
        return -1;
    }
    // Each accepted sound frame advances this clock by the same step, whatever its length and
    // apart from the pictures: the first gets 63240. Being below the size check, it does not move
    // for a refused frame.
    m_audioPts += 3240;
    putPackHeader(output, m_scr, standardMuxRate, 2);
    putPes(output, 0xC0, 0x80, m_audioPts, 0, frame.body, static_cast<size_t>(frame.body_length));
    return 0;
}

// The DOZO flavour.

uint8_t CGAYSPackaging::audioType() const
{
    // Judges the codec as sent, after any conversion: PCM16 turned into G.711 A has no case and
    // gets 0x90.
    switch (m_audioEncodeType) {
    case StreamParser::SP_AUDIO_CODE8:
        return 0x99;
    case StreamParser::SP_AUDIO_CODE25:
        return 0x93;
    case StreamParser::SP_AUDIO_CODE34:
        return 0x92;
    default:
        return 0x90;
    }
}

void CGAYSPackaging::packVideo(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame, bool key)
{
    if (m_firstVideo) {
        m_firstVideo = false;
        m_time = 0;
    } else {
        // A period in whole milliseconds: 25 frames per second gives 40 ms and 3600 ticks, 30
        // gives 33 ms and 2970 ticks.
        m_clockMs += 1000 / m_frameRate;
        int64_t difference = m_clockMs - m_lastMs;
        if (difference < 0) {
            difference += 0xFFFF;
        }
        // Wraps at 33 bits, the width of both the SCR and the PTS field.
        m_time = (m_time + 90 * static_cast<uint64_t>(difference)) & 0x1FFFFFFFFull;
    }
    m_lastMs = m_clockMs;
    const size_t length = static_cast<size_t>(frame.body_length);
    // Cut by size alone, not by units; the headers and the PTS go with the first piece only.
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min<size_t>(maxPesPayload, length - done);
        if (done == 0) {
            putPackHeader(output, m_time, dozoMuxRate, 0);
            if (key) {
                putSystemHeader(output);
                putStreamMap(output, videoTypeOf(m_encodeType, false), audioType());
            }
        }
        putPes(output, 0xE0, done == 0 ? 0x80 : 0x00, m_time, 0, frame.body + done, piece);
        done += piece;
    }
}

int CGAYSPackaging::packKeyFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    takeGeometry(frame);
    packVideo(output, frame, true);
    return 0;
}

int CGAYSPackaging::packFrame(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    packVideo(output, frame, false);
    return 0;
}

int CGAYSPackaging::packAudio(std::vector<uint8_t>& output, const SP_FRAME_INFO& frame)
{
    const uint8_t* data = frame.body;
    int32_t length = frame.body_length;
    int32_t encodeType = frame.encode_type;
    const bool g711 = encodeType == StreamParser::SP_AUDIO_G711A || encodeType == StreamParser::SP_AUDIO_G711U;
    // G.711 at another rate and all PCM16 become G.711 A at 8000 Hz. G.711 already at 8000 Hz and
    // the three codecs named below pass as they are.
    if ((g711 && frame.sample_rate != 8000) || encodeType == StreamParser::SP_AUDIO_PCM16) {
        if (!m_alaw) {
            std::unique_ptr<CAudioToG711A> made(new (std::nothrow) CAudioToG711A());
            if (!made || made->init() < 0
                || made->setParam(encodeType, frame.sample_rate, frame.bits_per_sample, frame.channels, 8000) < 0) {
                return -1;
            }
            // Stored only when init and setParam have both worked, so after a failure the next
            // such frame tries again.
            m_alaw = std::move(made);
        }
        uint8_t* encoded = nullptr;
        if (m_alaw->encode(frame.body, frame.body_length, &encoded, &length) < 0 || length <= 0) {
            return -1;
        }
        data = encoded;
        encodeType = StreamParser::SP_AUDIO_G711A;
    } else if (!g711 && encodeType != StreamParser::SP_AUDIO_CODE8 && encodeType != StreamParser::SP_AUDIO_CODE25
        && encodeType != StreamParser::SP_AUDIO_CODE34) {
        return -1;
    }
    if (length > maxAudioBody) {
        return -1;
    }
    m_audioEncodeType = encodeType;
    // The first key frame's map was written before any sound codec was known, so the first sound
    // brings the headers again with its own type. Later sound goes as a bare PES packet.
    if (!m_audioSeen) {
        m_audioSeen = true;
        putPackHeader(output, m_time, dozoMuxRate, 0);
        putSystemHeader(output);
        putStreamMap(output, videoTypeOf(m_encodeType, false), audioType());
    }
    putPes(output, 0xC0, 0x80, m_time, 0, data, static_cast<size_t>(length));
    return 0;
}

// The converter.

CConvToPS::CConvToPS(int type)
    : m_type(type)
{
    // A failed allocation leaves m_packaging empty, and pack then refuses every frame.
    if (type == 4) {
        m_packaging.reset(new (std::nothrow) CGDPSPackaging());
    } else if (type == 5) {
        m_packaging.reset(new (std::nothrow) CGAYSPackaging());
    } else {
        m_packaging.reset(new (std::nothrow) CStdPSPackaging());
    }
}

int CConvToPS::pack(std::vector<uint8_t>& output, const SP_FRAME_INFO* frame)
{
    if (frame == nullptr || m_packaging == nullptr || !bodyAccepted(*frame)) {
        return -1;
    }
    if (frame->frame_type == StreamParser::SP_FRAME_VIDEO) {
        if (isKeyFrame(frame->frame_sub_type)) {
            m_keySeen = true;
            return m_packaging->packKeyFrame(output, *frame);
        }
        return m_keySeen ? m_packaging->packFrame(output, *frame) : -1;
    }
    if (frame->frame_type == StreamParser::SP_FRAME_AUDIO) {
        return m_keySeen ? m_packaging->packAudio(output, *frame) : -1;
    }
    return -1;
}

} // namespace StreamConvertor
} // namespace Orvik
