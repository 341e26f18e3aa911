/*
 * Turns the frames of a local stream into interleaved RTP packets and hands them to a transport
 * channel. attachSdp has to run before sendFrame: it maps the media descriptions to fixed media
 * indexes and prepares the parser in each slot used, and sendFrame refuses an index whose slot is
 * empty. Attach and detach work on the channel alone, so a destination can come and go without
 * touching the parsers. sendFrame holds m_lock, which attachSdp takes too, from the parser lookup
 * until the packets have been passed to the channel.
 */
#include "streamsvr/transport/quickmulticast/UdpStreamSender.h"

#include <cstring>
#include <new>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/TransportChannelIndepent.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;
using StreamSvr::CSdpParser;

namespace {

enum { mediaIndexVideo = 0, mediaIndexAudio = 1, mediaIndexApplication = 4 };

// Gives 0 for a name that is not in the table; attachSdp logs that and still passes the 0 on to
// the parser. The match is exact, and two names may share a type, as MPEG4 and MP4V-ES do.
int videoEncodeType(const char* name)
{
    static const struct {
        const char* name;
        int encodeType;
    } formats[] = {
        {"H264", StreamSvr::encodeTypeH264},
        {"MPEG4", StreamSvr::encodeTypeMpeg4},
        {"MP4V-ES", StreamSvr::encodeTypeMpeg4},
        {"JPEG", StreamSvr::encodeTypeJpeg},
        {"MP2T", StreamSvr::encodeTypeMp2t},
    };
    for (const auto& format : formats) {
        if (std::strcmp(name, format.name) == 0) {
            return format.encodeType;
        }
    }
    return 0;
}

} // namespace

// The header only forward-declares the channel class, so destroy() has to be called here, where
// its definition is included. unique_ptr skips the deleter for a null pointer, so no test is
// needed.
void CUdpStreamSender::ChannelDeleter::operator()(StreamSvr::CTransportChannelIndepent* channel) const
{
    channel->destroy();
}

IUdpStreamSender* createUdpStreamSender(int senderType)
{
    return new (std::nothrow) CUdpStreamSender(senderType);
}

// Accepts any senderType and a null channel: the type is tested in attachSdp, the channel in
// Attach, detach and send_frame.
CUdpStreamSender::CUdpStreamSender(int senderType)
    : m_channel(StreamSvr::CTransportChannelIndepent::create(0))
    , m_senderType(senderType)
    , m_random(std::random_device()())
{
}

CUdpStreamSender::~CUdpStreamSender() = default;

// Takes no lock, so the frame thread must have left sendFrame for good before this call. The
// sender must come from new, as in createUdpStreamSender, and may not be touched afterwards.
void CUdpStreamSender::destroy()
{
    STREAMSVR_LOG(this, Info, "CUdpStreamSender::destroy(). \n");
    delete this;
}

int CUdpStreamSender::attachSdp(const char* sdp, int* mediaIndexes, int capacity)
{
    CSdpParser parser;
    if (sdp == nullptr || parser.parse(sdp) != 0) {
        STREAMSVR_LOG(this, Error, "sdp invalid !\n %s \n", sdp != nullptr ? sdp : "");
        return -1;
    }
    int total = parser.getMediaTotal();
    if (total <= 0) {
        STREAMSVR_LOG(this, Error, "meidaNum invalid!");
        return -1;
    }
    // The caller's array has room for capacity entries only.
    if (mediaIndexes == nullptr || total > capacity) {
        STREAMSVR_LOG(this, Error, "meidaNum %d exceeds the room for %d media indexes!", total, capacity);
        return -1;
    }
    if (m_senderType != senderTypeUdp) {
        STREAMSVR_LOG(this, Error, "not support this type: %d", m_senderType);
        return 0;
    }
    // Parsing worked on a local object, so the lock is needed only from here, where m_parsers and
    // m_random are used. Holding it over the whole loop keeps frames from going out between two
    // descriptions of one SDP.
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < total; ++i) {
        int encodeType;
        int mediaIndex;
        int mediaType = parser.getMediaType(i);
        if (mediaType == CSdpParser::mediaVideo) {
            char name[64] = {};
            parser.getEncodingName(i, name, sizeof(name));
            encodeType = videoEncodeType(name);
            if (encodeType == 0) {
                STREAMSVR_LOG(this, Error, "Not Support Video ForMat:%s", name);
            }
            mediaIndex = mediaIndexVideo;
        } else if (mediaType == CSdpParser::mediaAudio) {
            encodeType = StreamSvr::encodeTypeAudio;
            mediaIndex = mediaIndexAudio;
        } else if (mediaType == CSdpParser::mediaApplication) {
            encodeType = StreamSvr::encodeTypeAppData;
            mediaIndex = mediaIndexApplication;
        } else {
            STREAMSVR_LOG(this, Error, "media type %d is not supported", mediaType);
            return -1;
        }
        // Two descriptions of the same media type get the same index and therefore share one
        // parser.
        mediaIndexes[i] = mediaIndex;
        STREAMSVR_LOG(this, Info, "meidaNum :%d, info.enableinfo[%d].mediaIndex:%d!", total, i, mediaIndex);

        int sampleRate = parser.getSampleRate(i);
        StreamSvr::RtpPackParam pack = {};
        pack.encodeType = encodeType;
        pack.payloadType = static_cast<uint8_t>(parser.getPayloadType(i));
        pack.firstSequence = static_cast<uint16_t>(m_random());
        pack.firstTimestamp = static_cast<uint32_t>(m_random());
        pack.ssrc = static_cast<uint32_t>(m_random());
        // A rate of 0 or below becomes 0; cast directly, -1 would turn into 4294967295.
        pack.clockRate = sampleRate > 0 ? static_cast<uint32_t>(sampleRate) : 0;
        // A reference to the slot, so a parser created below stays in m_parsers. A later SDP finds
        // the slot filled and sets new parameters on the parser already there.
        StreamSvr::CStreamParserPtr& streamParser = m_parsers[mediaIndex];
        if (streamParser.get() == nullptr) {
            streamParser = StreamSvr::createPtr(StreamSvr::packetTypeFrameAuto, StreamSvr::packetTypeRtp);
            if (streamParser.get() == nullptr) {
                STREAMSVR_LOG(this, Error, "transformat VX create streamparser failed!");
                return -1;
            }
        }
        // Every packet carries the interleave header with its media index;
        // all packets of a frame come out at once.
        StreamSvr::InterleaveParam interleave = {};
        interleave.interleave = 1;
        interleave.magic = '$';
        interleave.channel = static_cast<uint8_t>(mediaIndex);
        interleave.allAtOnce = 1;
        streamParser->SetParam(pack);
        streamParser->SetParam(interleave);
    }
    return total;
}

bool CUdpStreamSender::Attach(int handle, int channelId, const char* peerIp, int peerPort, bool ownSocket)
{
    if (handle < 0 || peerPort < 0 || peerIp == nullptr || channelId < 0 || channelId > maxChannelId) {
        STREAMSVR_LOG(this, Error, "CUdpStreamSender::Attach >>> invalid parameter. channelId:%d", channelId);
        return false;
    }
    if (!m_channel) {
        STREAMSVR_LOG(this, Error, "CUdpStreamSender::Attach >>> create failed. ");
        return false;
    }
    // The data channel's result is passed on: true for a refused one reported an unserved destination attached.
    return m_channel->addDataChannel(handle, channelId, peerIp, peerPort, ownSocket) == 0;
}

// False only without a channel; what removeDataChannel did is not looked at. The parser stays, so
// sending can resume after another Attach without a new SDP.
bool CUdpStreamSender::detach(int mediaIndex)
{
    if (!m_channel) {
        return false;
    }
    STREAMSVR_LOG(this, Info, "CUdpStreamSender::detach ,mediaindex[%d]", mediaIndex);
    m_channel->removeDataChannel(mediaIndex);
    return true;
}

bool CUdpStreamSender::sendFrame(int mediaIndex, CMediaFrame& frame)
{
    if (mediaIndex < 0 || mediaIndex > maxMediaIndex || !frame.valid()) {
        STREAMSVR_LOG(this, Error, "Mediaframe put parameter is bad, igored. mediaIndex :[%d]", mediaIndex);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    StreamSvr::CStreamParser* streamParser = m_parsers[mediaIndex].get();
    if (streamParser == nullptr) {
        STREAMSVR_LOG(this, Warn, "media index %d has no stream parser create. ", mediaIndex);
        return false;
    }
    // Read before Input, which could change the frame; the packets get these values further down.
    int type = frame.getType();
    int level = frame.getLevel();
    int64_t time = frame.getTimestamp(0);
    int result = streamParser->Input(frame);
    if (result != StreamSvr::CStreamParser::inputOutputReady) {
        streamParser->Reset();
        STREAMSVR_LOG(this, Error, "MediaFrame Input fail, ret:%d, frame_type() = %c ", result, type);
        return false;
    }
    // One call is enough because attachSdp asks for all packets of a frame at once.
    CMediaFrame packets = streamParser->Output();
    if (!packets.valid()) {
        streamParser->Reset();
        return false;
    }
    packets.setType(type);
    packets.setLevel(level);
    packets.setTimestamp(time, 0);
    send_frame(mediaIndex, packets);
    return true;
}

// Runs with m_lock held by sendFrame. Failures are logged here and not reported back, so they do
// not change sendFrame's result.
void CUdpStreamSender::send_frame(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "frame.valid() == NULL .");
        return;
    }
    if (!m_channel) {
        STREAMSVR_LOG(this, Error, "m_transport_channel_ind is null . media index=%d ", mediaIndex);
        return;
    }
    if (m_channel->sendMedia(frame, mediaIndex, 0) < 0) {
        STREAMSVR_LOG(this, Error, "send media data failed, media index=%d ", mediaIndex);
    }
}

} // namespace StreamApp
} // namespace Orvik
