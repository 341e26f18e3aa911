/*
 * Sets up and drives the packers that turn VXAV frames into a sending session's output.
 * setParameter reads the session description, fills one RtpPackParam per taken track and creates a
 * stream parser for it; a plain transport stream instead gets a single muxer in slot 0. getOutput
 * keeps the per-track counters, getTrackInfo reads the running sequence and timestamp back from
 * the parser, and applyTrackParam pushes m_pack into it again. setParameter has to succeed first,
 * since it creates the parsers the others work with.
 */
#include "streamsvr/media/transformat/TransformatVX.h"

#include <cstring>
#include <strings.h>

#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/util/HexDigit.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// The payload type of MPEG-2 transport streams.
const uint8_t payloadTypeMp2t = 33;
// Transport-stream packets in one output.
const int32_t tsPacketsPerOutput = 7;
// The private interleave header ahead of a frame.
const size_t privateInterleaveHeader = 6;

// The first two bytes of the AudioSpecificConfig in section index's
// "config=" (object type 5 bits, sampling-frequency index 4, channel
// configuration 4); the object type stays 0 without one, or for the escaped
// object type and explicit sampling rates, which ADTS cannot carry.
void takeAacConfig(const CSdpParser& parser, int index, TsPackParam& ts)
{
    const char* fmtp = parser.getMediaAttribute(index, "fmtp");
    const char* found = nullptr;
    for (const char* at = fmtp; at != nullptr && *at != '\0'; ++at) {
        // The name has to start the attribute or follow a separator, so a longer name that merely
        // ends in "config=" is passed over.
        bool starts = at == fmtp || at[-1] == ';' || at[-1] == ' ' || at[-1] == '\t';
        if (starts && strncasecmp(at, "config=", 7) == 0) {
            found = at + 7;
            break;
        }
    }
    if (found == nullptr) {
        return;
    }
    // Four hex digits make the 16 bits needed. "1210" gives 0x1210: object type 2, rate index 4,
    // channel configuration 2. A character that is no hex digit ends the attempt with ts
    // untouched.
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hexValue(found[i]);
        if (digit < 0) {
            return;
        }
        value = value << 4 | digit;
    }
    int objectType = value >> 11;
    int rateIndex = value >> 7 & 0xF;
    if (objectType == 31 || rateIndex == 15) {
        return;
    }
    ts.aacObjectType = objectType;
    ts.aacRateIndex = rateIndex;
    ts.aacChannels = value >> 3 & 0xF;
}

} // namespace

CTransformatVX::CTransformatVX(int dst)
    : CTransformatVX(dst, "CTransformatVX")
{
}

CTransformatVX::CTransformatVX(int dst, const char* name)
    : m_name(name)
    , m_initialized(false)
    , m_pack()
{
    m_dst_packet_type = dst;
    m_src_packet_type = transformatVX;
    // One random value, cut to 16 bits, starts both numbers of a track, so each begins between 0
    // and 65535. setParameter copies them into m_pack as the first sequence and timestamp.
    for (TrackInfo& track : m_track_info) {
        uint16_t base = static_cast<uint16_t>(random());
        track.sequence = base;
        track.rtpTimestamp = base;
    }
    STREAMSVR_LOG(this, Debug, "create %s, dstPktType=%d\n", m_name, dst);
}

CTransformatVX::~CTransformatVX()
{
    STREAMSVR_LOG(this, Info, "destroy %s, dstPktType=%d\n", m_name, m_dst_packet_type);
}

// True for the kinds that have one parser per track; transformatTs is the only other kind that
// setParameter accepts.
bool CTransformatVX::sendsRtp() const
{
    return m_dst_packet_type == transformatRtp || m_dst_packet_type == transformatRtpVX
        || m_dst_packet_type == transformatTsOverRtp;
}

// The index is not checked here: callers pass a track that validTrack accepted, or 0. '$' is the
// byte that opens an interleaved packet on an RTSP connection.
InterleaveParam CTransformatVX::interleaveOf(int trackId, int enable) const
{
    InterleaveParam param = {};
    param.interleave = enable;
    param.magic = '$';
    param.channel = static_cast<uint8_t>(m_track_info[trackId].channel);
    param.allAtOnce = 1;
    return param;
}

// Answers 0, or -1 on a description that does not parse, has no media or names a bad track, on a
// failed parser and on an unsupported destination. m_initialized is set at the very end, so after
// a failed first call the next one runs the full setup again.
int CTransformatVX::setParameter(const SdpInfo* sdp)
{
    STREAMSVR_LOG(this, Debug, "CTransformatVX::setParameter, init state is %d \n", m_initialized ? 1 : 0);
    CSdpParser parser;
    if (sdp == nullptr || parser.parse(sdp->sdp) != 0) {
        STREAMSVR_LOG(this, Error, "attach sdp failed, sdp len=%u\n",
            sdp != nullptr ? static_cast<unsigned>(strlen(sdp->sdp)) : 0u);
        return -1;
    }
    CSdpHelper helper(&parser);
    int total = helper.getMediaTotal();
    if (total <= 0) {
        STREAMSVR_LOG(this, Error, "CTransformatVX getMediaTotal is 0 \n");
        return -1;
    }
    STREAMSVR_LOG(this, Info, "CTransformatVX getMediaTotal is %d \n", total);
    TsPackParam ts = {};
    ts.packetsPerOutput = tsPacketsPerOutput;
    for (int index = 0; index < total; ++index) {
        // Sections that are not taken are skipped without an error. The check after that guards
        // the indexing of m_track_info, m_pack and m_stream_parser below.
        int trackId = takenTrackId(parser, index, sdp->mediaSelection, mediaSent);
        if (trackId == takenNot) {
            continue;
        }
        if (!validTrack(trackId)) {
            STREAMSVR_LOG(this, Error, "track id error! trackid=%d \n", trackId);
            return -1;
        }
        int kind = -1;
        int encodeType = helper.getEncodeType(index, &kind, nullptr);
        // Only audio and video sections fill the program's two streams; an
        // application section's code must not take the video's place.
        if (kind == CSdpParser::mediaAudio) {
            ts.audioEncodeType = encodeType;
            if (encodeType == encodeTypeAac) {
                takeAacConfig(parser, index, ts);
            }
        } else if (kind == CSdpParser::mediaVideo) {
            ts.videoEncodeType = encodeType;
        }
        const TrackInfo& track = m_track_info[trackId];
        RtpPackParam& pack = m_pack[trackId];
        pack.encodeType = encodeType;
        // With TS over RTP the payload is a transport stream whatever the codec, so the section's
        // own payload type is not used.
        pack.payloadType = m_dst_packet_type == transformatTsOverRtp
            ? payloadTypeMp2t
            : static_cast<uint8_t>(helper.getPayloadType(index));
        pack.firstSequence = track.sequence;
        pack.firstTimestamp = static_cast<uint32_t>(track.rtpTimestamp);
        pack.ssrc = track.ssrc;
        pack.clockRate = static_cast<uint32_t>(helper.getSample(index));
        pack.flags = m_dst_packet_type == transformatRtpVX ? RtpPackParam::flagWholeFrame : 0;
        STREAMSVR_LOG(this, Info, "CTransformatVX m_dst_packet_type is %d \n", m_dst_packet_type);
        // For a plain transport stream the loop only collects codecs and m_pack; the muxer is
        // created once, after the last section.
        if (!sendsRtp()) {
            continue;
        }
        InterleaveParam interleave = interleaveOf(trackId, 1);
        // The parser exists from an earlier call and goes on numbering, so it gets the channel but
        // not the pack; handing it the pack would put its sequence and timestamp back to the
        // stored start values.
        if (m_initialized) {
            if (m_stream_parser[trackId].get() == nullptr) {
                STREAMSVR_LOG(this, Error, "invalid stream paraser for trackid = %d\n", trackId);
            } else {
                m_stream_parser[trackId]->SetParam(interleave);
            }
            continue;
        }
        STREAMSVR_LOG(this, Info, "CTransformatVX create_stream_parser for mediaIndex %d \n", index);
        int dst = m_dst_packet_type == transformatTsOverRtp ? packetTypeTsOverRtp : packetTypeRtp;
        if (create_stream_parser(trackId, packetTypeFrameAuto, dst) != 0) {
            STREAMSVR_LOG(this, Error,
                "create_stream_parser for mediaIndex %d ,StreamType_Frame_Auto --> StreamType_RTP failed. \n", index);
            return -1;
        }
        CStreamParser& streamParser = *m_stream_parser[trackId].get();
        streamParser.SetParam(pack);
        streamParser.SetParam(interleave);
        m_track_info[trackId].octetCount = 0;
        m_track_info[trackId].packetCount = 0;
        // ts fills up as the loop goes on, so this parser sees the codecs of the sections up to
        // its own: with video first and audio second, the first copy holds video alone and the
        // second holds both.
        if (m_dst_packet_type == transformatTsOverRtp) {
            STREAMSVR_LOG(this, Info, "ts over rtp : ts param (video type:%d, audio type:%d)\n", ts.videoEncodeType,
                ts.audioEncodeType);
            streamParser.SetParam(ts);
        }
    }
    // The muxer needs the codecs of all sections, hence its place after the loop. It sits in slot
    // 0 whatever the track ids are, and its interleave header is switched off.
    if (m_dst_packet_type == transformatTs) {
        STREAMSVR_LOG(this, Info, "ts param (video type:%d, audio type:%d)\n", ts.videoEncodeType, ts.audioEncodeType);
        if (create_stream_parser(0, packetTypeFrameAuto, packetTypeTs) != 0) {
            STREAMSVR_LOG(this, Error, "create ts muxer failed\n");
            return -1;
        }
        InterleaveParam interleave = interleaveOf(0, 0);
        m_stream_parser[0]->SetParam(ts);
        m_stream_parser[0]->SetParam(interleave);
    } else if (!sendsRtp()) {
        STREAMSVR_LOG(this, Error, "VX transformat do not support type: %d\n", m_dst_packet_type);
        return -1;
    }
    m_initialized = true;
    return 0;
}

int CTransformatVX::getOutput(int mediaIndex, CMediaFrame& out)
{
    if (sendsRtp() && validTrack(mediaIndex) && out.valid()) {
        int64_t size = static_cast<int64_t>(out.size());
        TrackInfo& track = m_track_info[mediaIndex];
        track.octetCount += static_cast<int32_t>(size);
        // Rounds up to whole packets: 3000 bytes at a packet size of 1400 count as 3. This is an
        // estimate from the size, not a count of packets sent.
        track.packetCount += static_cast<int32_t>((size + m_packet_size - 1) / m_packet_size);
    }
    // All tracks share the muxer in slot 0, so the caller's index is replaced for a transport
    // stream.
    return CTransformat::getOutput(m_dst_packet_type == transformatTs ? 0 : mediaIndex, out);
}

// Refreshes the track from its parser before the base class answers. GetParam works on a copy of
// m_pack, so the stored start values stay as setParameter left them.
int CTransformatVX::getTrackInfo(int trackId, TrackInfo& out)
{
    if (!validTrack(trackId)) {
        STREAMSVR_LOG(this, Error, "invalid trackId:%d\n", trackId);
        return -1;
    }
    if (sendsRtp()) {
        TrackInfo& track = m_track_info[trackId];
        if (m_stream_parser[trackId].get() != nullptr) {
            RtpPackParam pack = m_pack[trackId];
            m_stream_parser[trackId]->GetParam(pack);
            track.rtpTimestamp = static_cast<int32_t>(pack.firstTimestamp);
            track.sequence = pack.firstSequence;
        } else {
            track.trackId = trackId;
        }
    }
    return CTransformat::getTrackInfo(trackId, out);
}

// Hands over the whole pack, start sequence and timestamp included. A track without a parser is no
// error and answers 0.
int CTransformatVX::applyTrackParam(int trackId)
{
    if (!validTrack(trackId)) {
        STREAMSVR_LOG(this, Error, "invalid trackId:%d\n", trackId);
        return -1;
    }
    if (sendsRtp() && m_stream_parser[trackId].get() != nullptr) {
        m_stream_parser[trackId]->SetParam(m_pack[trackId]);
    }
    return 0;
}

CTransformatVXInterleave::CTransformatVXInterleave(int dst)
    : CTransformatVX(dst, "CTransformatVXInterleave")
{
}

// The size has to be exactly that of the header to be swallowed; shorter and longer frames go on
// to the base class. An invalid frame answers -1.
int CTransformatVXInterleave::inputData(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        return -1;
    }
    if (frame.size() == privateInterleaveHeader) {
        return 0;
    }
    return CTransformat::inputData(mediaIndex, frame);
}

} // namespace StreamSvr
} // namespace Orvik
