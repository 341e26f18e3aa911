/*
 * Packs the VXAV frames of a recording into RTP packets that carry the ONVIF replay header
 * extension with absolute time and the clean-point, end and discontinuity flags. setParameter must
 * succeed first: it reads the SDP and prepares one stream parser per track. inputData then fills
 * the track's extension, runs its parser and leaves the packets in a single output slot, which
 * getOutput empties. Before the first packed frame getTrackInfo sets the RTP start values;
 * afterwards it reports the current ones. One mutex guards parameters, parsers and output, since
 * calls may come from different threads.
 */
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/SdpParser.h"
#include "base/Infra3/Time.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Offsets from GMT in seconds, by row of the devices' time-zone table.
const int32_t timeZoneOffsets[] = {
    0, 3600, 7200, 10800, 12600, 14400, 16200, 18000, 19800, 20700,
    21600, 23400, 25200, 28800, 32400, 34200, 36000, 39600, 43200, 46800,
    -3600, -7200, -10800, -12600, -14400, -18000, -21600, -25200, -28800, -32400, -36000, -39600, -43200,
};
// 33 rows, so valid indexes are 0 to 32; row 13 holds 28800 seconds.
const int timeZoneRows = sizeof(timeZoneOffsets) / sizeof(timeZoneOffsets[0]);
// GMT+08:00.
const int fallbackTimeZone = 13;
// Seconds from 1900 (NTP) to 1970.
const int64_t ntpEpochOffset = 2208988800LL;
// Frames further apart than this are a discontinuity.
const double gapSeconds = 1.0;
const uint8_t vxavKindAssistFrame = 0xF1;
const uint8_t assistSubKindLogged = 13;

// Types occur as letters and as the numbers 1 and 2. Of the numbers only 1 also counts as a clean
// point below.
bool isVideoType(int type) { return type == 'P' || type == 'I' || type == 'B' || type == 'J' || type == 1 || type == 2; }

bool isCleanPoint(int type) { return type == 'I' || type == 'J' || type == 1; }

// Shifts make the result independent of the host's byte order: 0xABAC is written as AB, AC.
void putBigEndian16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void putBigEndian32(uint8_t* at, uint32_t value)
{
    putBigEndian16(at, static_cast<uint16_t>(value >> 16));
    putBigEndian16(at + 2, static_cast<uint16_t>(value));
}

// Whole seconds of a frame time, truncated toward zero; 0 for a time no
// 64-bit integer holds.
int64_t wholeSeconds(double t) { return std::isfinite(t) && std::fabs(t) < 9.0e18 ? static_cast<int64_t>(t) : 0; }

// A frame time in seconds as local calendar time.
std::string calendarText(double seconds)
{
    char text[64] = {};
    // Negative times are shown as 0, because converting a negative double to an unsigned integer
    // is undefined.
    Infra::CTime(static_cast<uint64_t>(seconds < 0 ? 0 : seconds)).format(text, "yyyy-MM-dd HH:mm:ss");
    return text;
}

} // namespace

// The -1 values mean "not given": inputData then leaves the end flag alone and uses the fallback
// time zone.
COnvifFilePlaybackMediaAdapterParameter::COnvifFilePlaybackMediaAdapterParameter()
    : sdp()
    , m_rtsp_play_seq(-1)
    , m_play_end(-1)
    , m_time_zone(-1)
{
}

COnvifFilePlaybackMediaAdapterParameter::COnvifFilePlaybackMediaAdapterParameter(
    const SdpInfo& info, int32_t playSeq, int32_t playEnd, int32_t timeZone)
    : sdp(info)
    , m_rtsp_play_seq(playSeq)
    , m_play_end(playEnd)
    , m_time_zone(timeZone)
{
}

// The fraction of a second in units of 1/2^32, sign dropped. Example: 1.25 leaves 0.25, which
// scales to 1073741824 (0x40000000). The fraction is below 1, so the result always fits 32 bits;
// infinities and NaN give 0.
uint32_t doubleToNtpFraction(double x)
{
    if (!std::isfinite(x)) {
        return 0;
    }
    double magnitude = std::fabs(x);
    // Scaling by a power of two is exact, so is the floor: the result is the
    // fraction's leading 32 bits.
    return static_cast<uint32_t>(std::floor(std::ldexp(magnitude - std::floor(magnitude), 32)));
}

COnvifFilePlaybackMediaAdapter::COnvifFilePlaybackMediaAdapter()
    : m_preframe_video_utctime(0)
    , m_preframe_audio_utctime(0)
    , m_interleave{ 0, '$', 0, 0 }
    , m_RtpOnvifExtra()
    , m_playing_stream(false)
    , m_set_up(false)
    , m_random(std::random_device()())
{
    // Gives each track a defined record before an SDP is known; setUpTracks overwrites it for the
    // tracks that the SDP names.
    for (RtpPackParam& param : m_pack) {
        randomPackParam(param);
        param.encodeType = 0;
        param.payloadType = 0;
        param.clockRate = 90000;
        param.flags = 0;
        param.extension = nullptr;
    }
}

COnvifFilePlaybackMediaAdapter::~COnvifFilePlaybackMediaAdapter()
{
    STREAMSVR_LOG(this, Info, "%s :%d ~COnvifFilePlaybackMediaAdapter\n", __FILE__, __LINE__);
}

// RTP streams should start at unpredictable numbers, so sequence, timestamp and SSRC are drawn at
// random; the casts keep the low 16 or 32 bits.
void COnvifFilePlaybackMediaAdapter::randomPackParam(RtpPackParam& param)
{
    param.firstSequence = static_cast<uint16_t>(m_random());
    param.firstTimestamp = static_cast<uint32_t>(m_random());
    param.ssrc = static_cast<uint32_t>(m_random());
}

int COnvifFilePlaybackMediaAdapter::setParameter(IMediaAdapterParameter* parameter)
{
    // The cast yields null for a null pointer as well as for a parameter of another class, so one
    // test refuses both.
    auto* record = dynamic_cast<COnvifFilePlaybackMediaAdapterParameter*>(parameter);
    if (record == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid parameter\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_param = *record;
    // Tracks are set up once. Later calls only replace the play sequence, end mark and time zone
    // used by inputData; a changed SDP is not parsed again. After a failed set-up the next call
    // tries once more.
    return m_set_up ? 0 : setUpTracks();
}

// Runs with m_lock held by setParameter and must not take it again, as std::mutex is not
// recursive.
int COnvifFilePlaybackMediaAdapter::setUpTracks()
{
    std::unique_ptr<CSdpParser> parser(new CSdpParser());
    if (parser->parse(m_param.sdp.sdp) < 0) {
        STREAMSVR_LOG(this, Error, "attach sdp failed, sdp len=%u\n", static_cast<unsigned>(strlen(m_param.sdp.sdp)));
        return -1;
    }
    CSdpHelper helper(parser.get());
    int total = helper.getMediaTotal();
    if (total <= 0) {
        STREAMSVR_LOG(this, Error, "get total medianum is 0. \n");
        return -1;
    }
    STREAMSVR_LOG(this, Info, "total medianum is %d. \n", total);
    // All packets of a frame in one output, each behind its "$" header.
    m_interleave = InterleaveParam{ 1, '$', 255, 1 };
    for (int i = 0; i < total; ++i) {
        // i counts the media in the SDP, while the track id comes from the control attribute. The
        // helper is asked with i, the member arrays are indexed with trackId, and the two can
        // differ.
        int trackId = parser->getTrackIdByControl(parser->getMediaControl(i));
        if (trackId < 0 || trackId >= trackCount) {
            STREAMSVR_LOG(this, Error, "track id error! trackid=%d \n", trackId);
            return -1;
        }
        // Parsers created by an attempt that failed halfway are kept and reused here.
        if (m_parsers[trackId].get() == nullptr) {
            m_parsers[trackId] = createPtr(packetTypeFrameAuto, packetTypeRtp);
            if (m_parsers[trackId].get() == nullptr) {
                STREAMSVR_LOG(this, Error, "transformat VX create streamparser failed!\n");
                return -1;
            }
        }
        // RTP goes on the even channel of the track's pair: track 1 uses channel 2.
        m_interleave.channel = static_cast<uint8_t>(2 * trackId);
        m_parsers[trackId]->SetParam(m_interleave);
        RtpPackParam& pack = m_pack[trackId];
        int kind = 0;
        pack.encodeType = helper.getEncodeType(i, &kind, nullptr);
        pack.payloadType = static_cast<uint8_t>(helper.getPayloadType(i));
        randomPackParam(pack);
        pack.clockRate = static_cast<uint32_t>(helper.getSample(i));
        pack.flags = 0;
        pack.extension = nullptr;
        m_parsers[trackId]->SetParam(pack);
        uint8_t* extra = m_RtpOnvifExtra[trackId].bytes;
        // The 16 bytes are the profile id 0xABAC, the length 3 (32-bit words after the first four
        // bytes, 4 + 3 x 4 = 16), NTP seconds at 4, NTP fraction at 8, flags at 12, the play
        // sequence at 13 and two zero bytes. The mask 0xE0 keeps the three top bits of the flags
        // and clears the rest.
        putBigEndian16(extra, 0xABAC);
        putBigEndian16(extra + 2, 3);
        putBigEndian32(extra + 8, 0);
        extra[12] &= 0xE0;
        extra[14] = 0;
        extra[15] = 0;
    }
    // Reached only when the whole loop succeeded, so an error in any track leaves set-up to be
    // repeated.
    m_set_up = true;
    return 0;
}

int COnvifFilePlaybackMediaAdapter::inputData(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount) {
        STREAMSVR_LOG(this, Error, "media index[%d] out of range[%d]\n", mediaIndex, trackCount);
        return -1;
    }
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "inData frame is not valid. \n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const uint8_t* bytes = frame.getBuffer();
    // The size is tested first so that a short buffer is not compared. Data without the VXAV mark
    // becomes the output unchanged and does not count as the start of playing.
    if (frame.size() < vxavHeaderSize || memcmp(bytes, "VXAV", 4) != 0) {
        STREAMSVR_LOG(this, Info, "not media frame, may be rtcp data. mediaIndex:%d \n", mediaIndex);
        m_output = frame;
        return 1;
    }
    // Affects logging only; such a frame is packed like the others.
    if (bytes[4] == vxavKindAssistFrame && bytes[5] == assistSubKindLogged) {
        STREAMSVR_LOG(this, Info, "frame type is [0x%x] .\n", frame.getType());
    }
    uint8_t* extra = m_RtpOnvifExtra[mediaIndex].bytes;
    // The extension has one byte for the sequence: 258 becomes 2, and -1 becomes 255.
    uint8_t cseq = static_cast<uint8_t>(m_param.m_rtsp_play_seq);
    // Compared before the new value is stored in the next line, or a change could not be seen. The
    // byte belongs to the track, so each track marks its own first frame after a new PLAY.
    bool newPlay = m_playing_stream && extra[13] != cseq;
    extra[13] = cseq;

    int zone = m_param.m_time_zone;
    if (zone < 0 || zone >= timeZoneRows) {
        STREAMSVR_LOG(this, Warn, "m_time_zone frame config is [%d] .\n", zone);
        zone = fallbackTimeZone;
    }
    double t = frame.getTime();
    // The frame time is local, so the zone offset is subtracted to reach GMT. Example with row 13:
    // t = 28800.25 gives 28800 + 2208988800 - 28800 = 2208988800 seconds, with the fraction
    // 0x40000000.
    uint32_t ntpSeconds = static_cast<uint32_t>(wholeSeconds(t) + ntpEpochOffset - timeZoneOffsets[zone]);
    uint32_t ntpFraction = doubleToNtpFraction(t);

    int type = frame.getType();
    // Starts from the track's previous flags, so a bit that no branch below touches carries over
    // from frame to frame.
    uint8_t flags = extra[12];
    flags = static_cast<uint8_t>(isCleanPoint(type) ? flags | RtpOnvifExtra::flagClean
                                                    : flags & ~RtpOnvifExtra::flagClean);
    // Video and audio keep separate previous times, so their interleaving does not look like a
    // jump. Other types have none and skip the gap test.
    double* previous = isVideoType(type) ? &m_preframe_video_utctime
        : type == 'A'                    ? &m_preframe_audio_utctime
                                         : nullptr;
    if (previous != nullptr) {
        // The two calendar texts are built only when the log filter names this file, which spares
        // the work per frame.
        if (CStreamLogPrinter::instance()->fileFilterNames(__FILE__)) {
            STREAMSVR_LOG(this, Info,
                type == 'A' ? "indata.getUtc():[%s] - m_preframe_audio_utctime is [%s] \n"
                            : "indata.getUtc():[%s] - m_preframe_video_utctime is [%s] \n",
                calendarText(t).c_str(), calendarText(*previous).c_str());
        }
        // Jumps backwards count too. After 100.0, a frame at 100.04 clears the flag and one at
        // 101.5 sets it; exactly 1.0 apart is no gap. The previous time starts at 0, so a first
        // frame with a real date is marked as a discontinuity.
        bool gap = std::fabs(t - *previous) > gapSeconds;
        flags = static_cast<uint8_t>(gap ? flags | RtpOnvifExtra::flagDiscontinuity
                                         : flags & ~RtpOnvifExtra::flagDiscontinuity);
        *previous = t;
    }
    // 1 sets the end flag, 0 clears it, and other values such as the default -1 leave it as it is.
    if (m_param.m_play_end == 0 || m_param.m_play_end == 1) {
        flags = static_cast<uint8_t>(m_param.m_play_end == 1 ? flags | RtpOnvifExtra::flagEnd
                                                             : flags & ~RtpOnvifExtra::flagEnd);
    }
    // Must follow the gap test, which would clear the flag again when the new PLAY continues close
    // to the old position.
    if (newPlay) {
        flags |= RtpOnvifExtra::flagDiscontinuity;
    }
    extra[12] = flags;
    int d = (flags & RtpOnvifExtra::flagDiscontinuity) != 0;
    int e = (flags & RtpOnvifExtra::flagEnd) != 0;
    if (d || e) {
        STREAMSVR_LOG(this, Info,
            " \nframeType:[%c]\n \t\t\t\t\t\t\tmediaIndex :[%d]\n \t\t\t\t\t\t\tm_RtpOnvifExtra[%d].d :[%d]\n "
            "\t\t\t\t\t\t\tm_RtpOnvifExtra[%d].e :[%d] \n",
            type, mediaIndex, mediaIndex, d, mediaIndex, e);
    }
    putBigEndian32(extra + 4, ntpSeconds);
    putBigEndian32(extra + 8, ntpFraction);
    RtpPackParam& pack = m_pack[mediaIndex];
    // Set again for each frame, because getTrackInfo overwrites the whole flags word. The
    // extension pointer refers to a member array, which lives as long as the adapter.
    pack.flags |= RtpPackParam::flagExtension;
    pack.extension = extra;

    int level = frame.getLevel();
    CStreamParser* parser = m_parsers[mediaIndex].get();
    // Null for a track that the SDP did not name, or when setParameter has not succeeded.
    if (parser == nullptr) {
        STREAMSVR_LOG(this, Error, "this mediaIndex:[%d] stream parser is not create \n", mediaIndex);
        return -1;
    }
    // Comes before Input so that this frame's packets carry the extension just written.
    parser->SetParam(pack);
    int ret = parser->Input(frame);
    if (ret != CStreamParser::inputOutputReady) {
        STREAMSVR_LOG(this, Error, "MediaFrame Input fail, ret:%d, frame_type() = %c \n", ret, type);
        return -1;
    }
    CMediaFrame out = parser->Output();
    if (!out.valid()) {
        return -1;
    }
    // The packed output takes over the type and level of the source frame, both read before
    // packing.
    out.setType(type);
    out.setLevel(level);
    // Set only after a frame was really packed; from here on getTrackInfo reports values instead
    // of accepting them.
    m_playing_stream = true;
    m_output = out;
    return 1;
}

// The slot is shared by all media: mediaIndex is only range-checked, and the next successful
// inputData replaces output not yet fetched. Fetch after each input.
int COnvifFilePlaybackMediaAdapter::getOutput(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount) {
        STREAMSVR_LOG(this, Error, "media index[%d] out of range[%d]\n", mediaIndex, trackCount);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_output.valid()) {
        return -1;
    }
    frame = m_output;
    // Emptied so that the same packets are not handed out twice.
    m_output = CMediaFrame();
    return 1;
}

// The pointers are input before playing starts and output afterwards, when ssrc is not used. Start
// values should be given after setParameter, whose set-up draws new random ones.
void COnvifFilePlaybackMediaAdapter::getTrackInfo(int mediaIndex, uint16_t* sequence, uint32_t* timestamp, int ssrc)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount || sequence == nullptr || timestamp == nullptr) {
        STREAMSVR_LOG(this, Error, "index[%d] is valid.\n", mediaIndex);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    RtpPackParam& pack = m_pack[mediaIndex];
    CStreamParser* parser = m_parsers[mediaIndex].get();
    if (!m_playing_stream) {
        pack.firstSequence = *sequence;
        pack.firstTimestamp = *timestamp;
        pack.ssrc = static_cast<uint32_t>(ssrc);
        pack.flags = 1u << 31;
        if (parser == nullptr) {
            STREAMSVR_LOG(this, Error, "stream parser [%d] is not create.\n", mediaIndex);
            return;
        }
        parser->SetParam(pack);
        return;
    }
    if (parser == nullptr) {
        return;
    }
    RtpPackParam live = {};
    parser->GetParam(live);
    *sequence = live.firstSequence;
    *timestamp = live.firstTimestamp;
    // The live values are copied back first, so that the SetParam below does not hand the parser
    // outdated start numbers.
    pack.firstSequence = live.firstSequence;
    pack.firstTimestamp = live.firstTimestamp;
    pack.flags = 1u << 31;
    parser->SetParam(pack);
}

// Unlike getTrackInfo this only reads and puts nothing back into the parser; timestamp stays
// untouched when the answer is false.
bool COnvifFilePlaybackMediaAdapter::sentRtpTime(int mediaIndex, uint32_t& timestamp)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    CStreamParser* parser = m_parsers[mediaIndex].get();
    if (!m_playing_stream || parser == nullptr) {
        return false;
    }
    RtpPackParam live = {};
    parser->GetParam(live);
    timestamp = live.firstTimestamp;
    return true;
}

void COnvifFilePlaybackMediaAdapter::destroy()
{
    STREAMSVR_LOG(this, Info, "destroy onvifFilePlaybackMediaAdapter..\n");
    // The object must come from new, as IMediaAdapter::create makes it, and nothing may use it
    // after this call.
    delete this;
}

} // namespace StreamSvr
} // namespace Orvik
