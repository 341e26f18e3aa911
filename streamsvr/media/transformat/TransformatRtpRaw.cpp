/*
 * Turns received RTP into VXAV frames. setParameter() parses the session description, picks the
 * sections to receive and has setupTrack() give each one a parser with its decode parameters;
 * inputData() and getOutput() of the base class then do the frame work. Channels and options must
 * be set before setParameter(), since they are copied into the parameters there. getTrackInfo()
 * reports what the decoder has seen.
 */
#include "streamsvr/media/transformat/TransformatRtpRaw.h"

#include <cstring>

#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// The bytes the decoder copies the codec configuration from.
enum { configSize = 1024 };

} // namespace

CTransformatRtpRaw::CTransformatRtpRaw(int dst, int src)
    : m_initialized(false)
{
    // These members belong to the base class, which has already set them to transformatNone, so
    // they are assigned here and not in the initializer list.
    m_dst_packet_type = dst;
    m_src_packet_type = src;
    STREAMSVR_LOG(this, Info, "create CTransformatRtpRaw, dstPktType=%d\n", dst);
}

CTransformatRtpRaw::~CTransformatRtpRaw()
{
    STREAMSVR_LOG(this, Info, "destroy CTransformatRtpRaw, dstPktType=%d\n", m_dst_packet_type);
}

int CTransformatRtpRaw::setParameter(const SdpInfo* sdp)
{
    if (m_initialized) {
        return 0;
    }
    // Raised before the checks, so the description is read on the first call only; later calls
    // return 0 without looking at sdp.
    m_initialized = true;
    if (m_dst_packet_type != transformatVX) {
        STREAMSVR_LOG(this, Error, "RtpRaw transformat do not support type: %d\n", m_dst_packet_type);
        return -1;
    }
    CSdpParser parser;
    if (sdp == nullptr || parser.parse(sdp->sdp) != 0) {
        STREAMSVR_LOG(this, Error, "attach sdp failed, sdp len=%u\n",
            sdp != nullptr ? static_cast<unsigned>(strlen(sdp->sdp)) : 0u);
        return -1;
    }
    // audioCount is asked of the whole description, while audioIndex counts just the audio
    // sections set up so far. It is passed by reference so that it carries over from one
    // setupTrack() call to the next.
    int audioCount = CSdpHelper(&parser).getMediaNum(CSdpParser::mediaAudio);
    int audioIndex = 0;
    for (int index = 0; index < parser.getMediaTotal(); ++index) {
        int trackId = takenTrackId(parser, index, sdp->mediaSelection, mediaReceived);
        if (trackId == takenNot) {
            continue;
        }
        // An id taken by control comes from the description, so it is checked before it indexes
        // the parser and track arrays.
        if (!validTrack(trackId)) {
            STREAMSVR_LOG(this, Error, "track id error! trackid=%d \n", trackId);
            return -1;
        }
        if (setupTrack(parser, index, trackId, audioCount, audioIndex) != 0) {
            return -1;
        }
    }
    return 0;
}

int CTransformatRtpRaw::setupTrack(const CSdpParser& parser, int index, int trackId, int audioCount, int& audioIndex)
{
    if (create_stream_parser(trackId, packetTypeRtp, packetTypePrivateFrame) != 0) {
        STREAMSVR_LOG(this, Error, "create_stream_parser failed, srcType %d dstType %d \n", packetTypeRtp,
            packetTypePrivateFrame);
        return -1;
    }
    CSdpHelper helper(&parser);
    RtpDecodeParam param = {};
    int kind = -1;
    int codec = 0;
    param.encodeType = helper.getEncodeType(index, &kind, &codec);
    // The parameter pointers set below lead into this buffer, so it must live until SetParam() at
    // the end. Moved into a branch, it would leave them dangling.
    uint8_t config[configSize];
    if (kind == CSdpParser::mediaVideo) {
        param.frameRateOrAudioTracks = 25;
        param.clockRate = static_cast<uint32_t>(helper.getSample(index));
        if (param.encodeType == encodeTypeH264 || param.encodeType == encodeTypeH264Svc) {
            SpropParameterSets sets = {};
            // Missing parameter sets are no error: the pointers stay null and the lengths 0 from
            // the initialisation of param.
            if (helper.getSpropParameterSets(config, sizeof(config), &sets) > 0) {
                param.parameter1 = sets.sps;
                param.parameterLength1 = static_cast<uint16_t>(sets.spsLength);
                param.parameter2 = sets.pps;
                param.parameterLength2 = static_cast<uint16_t>(sets.ppsLength);
            }
        } else if (param.encodeType == encodeTypeMpeg4) {
            Mpeg4Config mpeg4 = {};
            if (helper.getMpeg4Config(config, sizeof(config), &mpeg4) > 0) {
                param.parameter1 = mpeg4.config;
                param.parameterLength1 = mpeg4.length;
            }
        }
    } else if (kind == CSdpParser::mediaAudio) {
        if (audioCount > 0) {
            param.frameRateOrAudioTracks = static_cast<uint8_t>(audioCount);
        }
        // param is new for each track, so only the track's own pair is filled: the second audio
        // track writes audioPairs[1] and leaves audioPairs[0] at zero. Tracks beyond the capacity
        // are still set up, but with no pair and index 0.
        if (audioIndex < RtpDecodeParam::audioTrackCapacity) {
            param.audioIndex = static_cast<uint8_t>(audioIndex);
            param.audioPairs[audioIndex][0] = static_cast<uint8_t>(helper.getAudioToneNum(index));
            param.audioPairs[audioIndex][1] = static_cast<uint8_t>(sampleRateToCode(helper.getSample(index)));
        }
        AacHeaderLengths lengths = {};
        if (param.encodeType == encodeTypeAac) {
            // Unlike missing video configuration, missing AAC header lengths fail the track, and
            // with it the whole setParameter() call.
            if (helper.getAacHeaderLengths(index, lengths) != 0) {
                return -1;
            }
            param.aacSizeLength = static_cast<uint8_t>(lengths.sizeLength);
            param.aacIndexLength = static_cast<uint8_t>(lengths.indexLength);
            param.aacIndexDeltaLength = static_cast<uint8_t>(lengths.indexDeltaLength);
        }
        ++audioIndex;
    } else {
        STREAMSVR_LOG(this, Warn, "enc type:%d\n", param.encodeType);
    }
    param.payloadType = static_cast<uint8_t>(helper.getPayloadType(index));
    param.channel = static_cast<uint8_t>(m_track_info[trackId].channel);
    param.codec = static_cast<uint8_t>(codec);
    param.dropOnLoss = 1;
    param.skipDataCheck = m_sum_verify;
    // Comes last because the branches above need the encoding named in the description. For this
    // source an H.264 section still has its parameter sets read, but is then decoded as
    // encodeTypeVxavVideo, as is any section that is not audio.
    if (m_src_packet_type == transformatRtpVX) {
        param.encodeType = kind == CSdpParser::mediaAudio ? encodeTypeVxavAudio : encodeTypeVxavVideo;
    }
    return m_stream_parser[trackId]->SetParam(param);
}

int CTransformatRtpRaw::getTrackInfo(int trackId, TrackInfo& out)
{
    if (!validTrack(trackId)) {
        STREAMSVR_LOG(this, Error, "invalid trackId:%d\n", trackId);
        return -1;
    }
    if (m_dst_packet_type == transformatVX) {
        RtpDecodeStatis statis = {};
        // The cast gives null for a track without a parser as well as for another parser type;
        // statis then stays all zero.
        if (auto* decoder = dynamic_cast<CStreamDecRtp*>(m_stream_parser[trackId].get())) {
            decoder->GetStatis(statis);
        }
        // A stand-in before the first packet, that differs by track.
        uint32_t standIn = (static_cast<uint32_t>(trackId) & 0x7C3) + 4660;
        TrackInfo& track = m_track_info[trackId];
        // Zero is taken as nothing received yet, for each of the two fields on its own. Track 2
        // then reports (2 & 0x7C3) + 4660 = 4662. The values go into m_track_info first, because
        // the base class copies the whole record from there.
        track.ssrc = statis.lastSsrc != 0 ? statis.lastSsrc : standIn;
        track.sequence = static_cast<uint16_t>(statis.lastSequence != 0 ? statis.lastSequence : standIn);
        track.valueA = statis.gapsSinceRead;
        track.valueB = statis.gapsTotal;
    }
    return CTransformat::getTrackInfo(trackId, out);
}

} // namespace StreamSvr
} // namespace Orvik
