/*
 * Passes a session's frames through one stream parser per track: inputData() feeds a frame in, and
 * getOutput() is then called until it stops returning 0. A media adapter sits before the parser
 * for destination transformatRtpVX, to encrypt, and after it for transformatVX, to decrypt.
 * Derived classes make the parsers with create_stream_parser(); until a track has one, its input
 * yields 0 and its output -1. The creater at the end picks the derived class by source packet
 * type, and its factory makes it available as a component.
 */
#include "streamsvr/media/transformat/Transformat.h"

#include <cstring>

#include "streamsvr/media/transformat/TransformatRtpRaw.h"
#include "streamsvr/media/transformat/TransformatVX.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

// The interface answers -1 for what a transformat does not support. CTransformat leaves
// setParameter() and applyTrackParam() at this answer for its derived classes to override.
int ITransformat::setParameter(const SdpInfo*) { return -1; }

int ITransformat::getTrackInfo(int, TrackInfo&) { return -1; }

int ITransformat::setTrackId(int, int) { return -1; }

int ITransformat::applyTrackParam(int) { return -1; }

int ITransformat::setOption(const char*, const int32_t*, int) { return -1; }

int ITransformat::setMediaAdapter(const std::shared_ptr<IMediaAdapter>&) { return -1; }

CTransformat::CTransformat()
    : m_dst_packet_type(transformatNone)
    , m_packet_size(1460)
    , m_src_packet_type(transformatNone)
    , m_sum_verify(0)
    , m_random(std::random_device()())
    , m_input_errors(0)
{
    for (TrackInfo& track : m_track_info) {
        track.ssrc = random();
    }
}

CTransformat::~CTransformat() = default;

// The destructor is protected, so outside owners end the object here; it must come from new and
// must not be touched afterwards.
void CTransformat::release() { delete this; }

int CTransformat::encrypt(int mediaIndex, CMediaFrame& frame)
{
    // The adapter keys its crypto by media index, as the receive side does;
    // the track's channel is whatever the peer picked.
    int ret = m_adapter->inputData(mediaIndex, frame);
    if (ret == IMediaAdapter::outputReady) {
        if (m_adapter->getOutput(mediaIndex, m_adapter_frame) == -1) {
            STREAMSVR_LOG(this, Error, "get encrypted data failed for trackId[%d]\n", mediaIndex);
            return -1;
        }
        frame = m_adapter_frame;
        return 1;
    }
    // Anything but an encrypted frame stays here: nothing leaves an
    // encrypted session in the clear.
    if (ret == IMediaAdapter::consumed) {
        return 0;
    }
    STREAMSVR_LOG(this, Error, "encrypt ret = %d for index = %d, frame dropped\n", ret, mediaIndex);
    return -1;
}

int CTransformat::inputData(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        STREAMSVR_LOG(this, Error, "Mediaframe is NULL, igored\n");
        return -1;
    }
    if (!validTrack(mediaIndex)) {
        STREAMSVR_LOG(this, Error, "media index [%d] out of range\n", mediaIndex);
        return -1;
    }
    // One transport stream carries all tracks, so a valid index such as 3 becomes 0. getOutput()
    // folds the same way, or it would look in a parser that was not fed.
    if (m_dst_packet_type == transformatTs) {
        mediaIndex = 0;
    }
    CMediaFrame* input = &frame;
    CMediaFrame encrypted;
    // The result goes into a local frame, so the caller's object is not reassigned:
    // CTransformatChannel::input() still reads timestamps and the sequence from it afterwards.
    if (m_adapter && m_dst_packet_type == transformatRtpVX) {
        encrypted = frame;
        int ret = encrypt(mediaIndex, encrypted);
        if (ret != 1) {
            return ret;
        }
        input = &encrypted;
    }
    // A track without a parser is no failure here, since a derived class may create parsers for
    // just the media sections it takes.
    CStreamParser* parser = m_stream_parser[mediaIndex].get();
    if (parser == nullptr) {
        STREAMSVR_LOG(this, Warn, "media index %d no stream parser create. \n", mediaIndex);
        return 0;
    }
    int ret = parser->Input(*input);
    if (ret == CStreamParser::inputOutputReady) {
        return 1;
    }
    if (ret == 0) {
        return 0;
    }
    parser->Reset();
    // The counter is a uint8_t shared by all tracks, so it wraps to 0 on every 256th failure and
    // one line is logged per 256.
    if (++m_input_errors == 0) {
        STREAMSVR_LOG(this, Error, "MediaFrame Input fail, ret:%d, frame_type = %c .\n", ret, input->getType());
    }
    return -1;
}

int CTransformat::getOutput(int mediaIndex, CMediaFrame& out)
{
    if (m_dst_packet_type == transformatTs) {
        mediaIndex = 0;
    }
    CStreamParser* parser = validTrack(mediaIndex) ? m_stream_parser[mediaIndex].get() : nullptr;
    if (parser == nullptr) {
        STREAMSVR_LOG(this, Error, "m_stream_parser for index = %d invalid\n", mediaIndex);
        return -1;
    }
    // Each pass takes one parser output. Without decryption it is returned at once; with it, a
    // frame the adapter holds back or fails is skipped, until one comes out ready or the parser
    // has no valid output left.
    for (;;) {
        CMediaFrame frame = parser->Output();
        if (!frame.valid()) {
            return -1;
        }
        if (!m_adapter || m_dst_packet_type != transformatVX) {
            out = frame;
            return 0;
        }
        int ret = m_adapter->inputData(mediaIndex, frame);
        if (ret == IMediaAdapter::outputReady) {
            if (m_adapter->getOutput(mediaIndex, out) == -1) {
                STREAMSVR_LOG(this, Error, "get unencrpt data failed for mediaIndex[%d]\n", mediaIndex);
                out = CMediaFrame();
                return -1;
            }
            return 0;
        }
        // No decrypted frame for this one: nothing is delivered for it, and
        // the parser's next output is tried.
        if (ret != IMediaAdapter::consumed && ret != IMediaAdapter::failed) {
            STREAMSVR_LOG(this, Warn, "decode ret = %d for index = %d\n", ret, mediaIndex);
        }
    }
}

int CTransformat::getTrackInfo(int trackId, TrackInfo& out)
{
    // Indexes without a check, so trackId must already be 0 to 7; CTransformatRtpRaw tests it
    // before calling this.
    out = m_track_info[trackId];
    return 0;
}

int CTransformat::setTrackId(int trackId, int channel)
{
    if (!validTrack(trackId)) {
        STREAMSVR_LOG(this, Error, "invalid trackId:%d\n", trackId);
        return -1;
    }
    TrackInfo& track = m_track_info[trackId];
    // The first call for a track wins; a later one returns 0 but changes nothing. The channel
    // keeps its low 8 bits, so 0x102 is stored as 2.
    if (track.trackId == -1) {
        track.trackId = trackId;
        track.channel = channel & 0xFF;
    }
    return 0;
}

int CTransformat::setOption(const char* name, const int32_t* value, int)
{
    if (name == nullptr || value == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid parameter\n");
        return -1;
    }
    if (strcmp(name, "PKTSIZE") == 0) {
        // A size of 0 or less leaves the current one in place, and the call still returns 0, as it
        // does for an unknown name.
        if (*value > 0) {
            m_packet_size = *value;
        }
    } else if (strcmp(name, "setOptimizingForSumVerify") == 0) {
        m_sum_verify = *value;
    } else {
        STREAMSVR_LOG(this, Warn, "unrecognized option, type=%s\n", name);
    }
    return 0;
}

int CTransformat::setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter)
{
    if (m_adapter) {
        STREAMSVR_LOG(this, Warn, "media adapter existed \n");
    }
    m_adapter = adapter;
    return 0;
}

int CTransformat::takenTrackId(const CSdpParser& parser, int index, int selection, MediaSide side)
{
    int direction = parser.getMediaDirection(index);
    bool byPosition = false;
    bool byControl = false;
    // The two flags exclude each other because they need different selections; any selection but 0
    // and 1 takes nothing. For mediaReceived with selection 1, section 2 marked "recvonly" gives
    // track id 2, while a "sendonly" one gives takenNot. An id found by control is not range
    // checked here, so the caller must do it.
    if (side == mediaReceived) {
        byPosition = selection == 1 && direction != CSdpParser::directionSendOnly;
        byControl = selection == 0 && direction == CSdpParser::directionSendOnly;
    } else {
        byPosition = selection == 1 && direction == CSdpParser::directionSendOnly;
        byControl = selection == 0 && direction == CSdpParser::directionRecvOnly;
    }
    if (byPosition) {
        return index;
    }
    return byControl ? parser.getTrackIdByControl(parser.getMediaControl(index)) : takenNot;
}

int CTransformat::create_stream_parser(int trackId, int srcType, int dstType)
{
    // An existing parser is kept whatever types are asked for now, and the call counts as success.
    if (m_stream_parser[trackId].get() != nullptr) {
        STREAMSVR_LOG(this, Warn, "stream parser for mediaIndex %d not null \n", trackId);
        return 0;
    }
    m_stream_parser[trackId] = CStreamParserPtr(CStreamParser::New(srcType, dstType));
    if (m_stream_parser[trackId].get() == nullptr) {
        STREAMSVR_LOG(this, Error, "transformat VX create streamparser failed!\n");
        return -1;
    }
    return 0;
}

void CStreamParseCreater::destroy() { delete this; }

Infra::CModuleVersion CStreamParseCreater::getVersion() const
{
    return Infra::CModuleVersion("IStreamSvrStreamParseCreater", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

ITransformat* CStreamParseCreater::createTransformat(int srcPacketType, int dstPacketType)
{
    // Both RTP sources share one class, which takes the destination first and the source second.
    // The destination is not judged here: CTransformatRtpRaw refuses an unsupported one in
    // setParameter(). The caller ends the result with release().
    switch (srcPacketType) {
    case transformatVX:
        return new CTransformatVX(dstPacketType);
    case transformatVXInterleaved:
        return new CTransformatVXInterleave(dstPacketType);
    case transformatRtp:
    case transformatRtpVX:
        return new CTransformatRtpRaw(dstPacketType, srcPacketType);
    default:
        STREAMSVR_LOG(this, Error, "undefined src type: %d\n", srcPacketType);
        return nullptr;
    }
}

CStreamParseCreaterFactory::CStreamParseCreaterFactory() { registerFor(IStreamParseCreater::iid()); }

CStreamParseCreaterFactory::~CStreamParseCreaterFactory() { unregisterFor(IStreamParseCreater::iid()); }

const char* CStreamParseCreaterFactory::getClassID() { return Component::localClassId.name; }

IStreamParseCreater* CStreamParseCreaterFactory::create() { return new CStreamParseCreater(); }

void initStreamSvrParseCreaterComponent()
{
    STREAMSVR_LOG(nullptr, Info, "[StreamAppComponent] initStreamSvrParseCreaterComponent \n");
    // A function-local static is constructed once, even with concurrent first calls. Its
    // constructor registers the factory, and its destructor unregisters it at program exit.
    static CStreamParseCreaterFactory factory;
}

} // namespace StreamSvr
} // namespace Orvik
