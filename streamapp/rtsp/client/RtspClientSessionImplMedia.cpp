// The media set-up, answer by answer: OPTIONS leads to DESCRIBE (or to
// ANNOUNCE when pushing), the description makes the media session, each
// SETUP answer a track, PLAY or RECORD the stream with its encryption
// adapter; and what flows once it runs: the data procedures, talk on the
// device's back channel and pushed frames.
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include <cstdio>
#include <cstring>

#include "streamapp/mediaadapter/MediaAdapterFactory.h"
#include "streamapp/mediaadapter/MikeyAdapter.h"
#include "streamapp/rtsp/TransformatFactory.h"
#include "streamapp/rtsp/client/RtspClientSessionImplCommon.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamsvr/protocol/VXSeparator.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::CMediaFrame;
using StreamSvr::CMediaSession;

using namespace ClientSession;

// Starts the next step of the set-up after OPTIONS: ANNOUNCE with the source's description when
// pushing, otherwise DESCRIBE.
void CRtspClientSessionImpl::onOptionsRsp(int status)
{
    if (status != 200) {
        SESSION_LOG(Error, "options response code error!\n");
        failOwner(failBadRequest);
        return;
    }
    // OPTIONS can also be answered later in the session; outside the initial state its answer must
    // not start the set-up again.
    if (m_requestState.plannedState() != CRtspState::S_INIT) {
        return;
    }
    if (m_pushMode) {
        StreamSvr::SdpInfo description;
        bool described = false;
        {
            // pushFrame describes frames under the same lock, so the description is read and
            // closed in one step: no later frame can change what was announced.
            Infra::CGuard guard(m_sendLock);
            described = m_pushSource->getDescription(description) == 0;
            m_pushAnnounced = true;
        }
        if (described) {
            {
                Infra::CGuard guard(m_exchangeLock);
                m_exchange.announce.contentType = "application/sdp";
                // The body stays in the exchange, because onAnnounceRsp reads it back as the
                // session's description.
                m_exchange.announce.body = description.sdp;
            }
            send_method_request(rtspAnnounce);
            return;
        }
    }
    send_method_request(rtspDescribe);
}

// Carries the set-up from the description to the point where the owner may ask for tracks. The
// order matters: the media session is made first, then the packet type is settled, then the
// channel and the transport are prepared for that type, and MSG_RTSP_READY comes last.
void CRtspClientSessionImpl::onDescribeRsp(int status)
{
    // Any result but 1 means that redirect has handled the response or failed at it, so nothing of
    // this reply may be used.
    if (redirect(status) != 1) {
        SESSION_LOG(Info, "deal describe rsp redirect.\n");
        return;
    }
    if (status >= 300 && status < 400) {
        SESSION_LOG(Error, "describe response code between 300 and 400 is not supported temporarily!\n");
        failOwner(failBadRequest);
        return;
    }
    std::string description;
    {
        Infra::CGuard guard(m_exchangeLock);
        description = m_exchange.describeReply.body;
    }
    if (!takeDescription(description)) {
        return;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        // A type chosen earlier stays. Otherwise 0 from getPacketizationSupported gives packetVx
        // and anything else packetRtp. Off TCP, packetVx holds only if isRtpPayloadSupported
        // returns 1: over UDP a result of 0 turns it into packetRtp.
        if (m_packetType == packetUndecided) {
            m_packetType = m_sdpParser.getPacketizationSupported() == 0 ? packetVx : packetRtp;
            if (m_transProtocol != transTcp && m_packetType == packetVx && m_sdpParser.isRtpPayloadSupported() != 1) {
                m_packetType = packetRtp;
            }
        }
        findVideoSection();
    }
    if (m_packetType != packetVx && m_packetType != packetRtp && m_packetType != packetVxInterleaved) {
        SESSION_LOG(Error, "unsupported packet type %d \n", m_packetType);
        failOwner(failInternal);
        return;
    }
    {
        // The hold may be empty when there is no channel. For RTP the option is then left out, but
        // packetVx cannot work without its separator, so there it ends the session.
        ChannelHold channel(*this);
        if (isRtpPacketType(m_packetType) && channel) {
            int optimizing = 1;
            channel->setOption("TransportRtpPacketOptimizing", &optimizing, sizeof(optimizing));
        }
        if (m_packetType == packetVx) {
            auto* separator = new StreamSvr::CVXSeparator;
            if (!channel || channel->setStreamSeparator(separator, true) != 0) {
                SESSION_LOG(Error, "setStreamSeparator failed. \n");
                // The separator is freed here only when there is no channel or the channel refused
                // it. After a success this method must not touch it again.
                delete separator;
                failOwner(failInternal);
                return;
            }
        }
    }
    if (!describedTransport()) {
        return;
    }
    notifyOwner(MSG_RTSP_READY, 0);
}

// Runs the on_describe_rsp hook for both ways of getting a description, DESCRIBE and ANNOUNCE. On
// false the owner has already been told, so the caller just returns.
bool CRtspClientSessionImpl::describedTransport()
{
    if (on_describe_rsp() != 0) {
        SESSION_LOG(Error, "on_describe_rsp failed \n");
        failOwner(failProtocol);
        return false;
    }
    return true;
}

// Checks and parses a description and makes the media session from it. Each failure is reported to
// the owner here, so a caller that gets false must not report it again.
bool CRtspClientSessionImpl::takeDescription(const std::string& description)
{
    if (description.empty()) {
        SESSION_LOG(Error, "sdp len is 0. \n");
        failOwner(failBadRequest);
        return false;
    }
    // The media session keeps the description in a fixed record; a longer
    // one would lose its last media.
    if (description.size() >= StreamSvr::SdpInfo::textSize) {
        SESSION_LOG(Error, "sdp len %zu is more than %d, refused. \n", description.size(),
            StreamSvr::SdpInfo::textSize - 1);
        failOwner(failBadRequest);
        return false;
    }
    {
        // The guard ends before create_media, which takes m_exchangeLock itself and reads the
        // parser filled here.
        Infra::CGuard guard(m_exchangeLock);
        m_sdpParser.parse(description.c_str());
        m_sdpInfo = StreamSvr::SdpInfo(description.c_str());
        m_sdpInfo.mediaSelection = 1;
    }
    if (create_media() != 0) {
        SESSION_LOG(Error, "create_media failed. \n");
        failOwner(failInternal);
        return false;
    }
    return true;
}

// Finds the video section once: 4 stands for a codec not found yet, and any other value is left
// alone. The caller must hold m_exchangeLock, which covers the parser.
void CRtspClientSessionImpl::findVideoSection()
{
    if (m_videoCodec != 4) {
        return;
    }
    int videoIndex = -1;
    int videoCodec = m_sdpParser.getVideoEncodeType(&videoIndex);
    // A result counts only if its section is of media type 1; otherwise the codec stays 4 and the
    // index -1, so no SETUP answer is taken for video.
    if (videoIndex < 0 || m_sdpParser.getMediaType(videoIndex) != 1) {
        videoCodec = 4;
        videoIndex = -1;
    }
    m_videoCodec = videoCodec;
    m_videoMediaIndex = videoIndex;
}

// The counterpart of onDescribeRsp for pushing. The description is the one this side sent in the
// ANNOUNCE body, not one from the server.
void CRtspClientSessionImpl::onAnnounceRsp(int status)
{
    if (status != 200) {
        SESSION_LOG(Error, "announce response code error!\n");
        failOwner(failBadRequest);
        return;
    }
    std::string description;
    {
        Infra::CGuard guard(m_exchangeLock);
        description = m_exchange.announce.body;
    }
    if (!takeDescription(description)) {
        return;
    }
    // No packet type is worked out here as onDescribeRsp does; it must have been set before, as
    // setPushMode does.
    if (m_packetType != packetVx && m_packetType != packetRtp) {
        SESSION_LOG(Error, "unsupported packet type %d \n", m_packetType);
        failOwner(failInternal);
        return;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        findVideoSection();
    }
    // The description was taken here as well: without the hook a UDP session has no socket pairs and its SETUP fails.
    if (!describedTransport()) {
        return;
    }
    notifyOwner(MSG_RTSP_READY, 0);
}

// Tells the media session in which directions data flows. It receives by default, sends in push
// mode, and with a back channel sends on the first send-only section. Without such a section a
// back-channel session just receives.
int CRtspClientSessionImpl::create_media()
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::create_media >>> not initialized. \n");
        return -1;
    }
    StreamSvr::MediaDataInfo info = {};
    info.flags = StreamSvr::MediaDataInfo::flagReceiver;
    info.dataSourceType = m_dataSourceKind;
    {
        Infra::CGuard guard(m_exchangeLock);
        if (m_pushMode) {
            info.flags = StreamSvr::MediaDataInfo::flagSender;
            snprintf(info.sourceId, sizeof(info.sourceId), "%s", m_exchange.url.c_str());
        } else if (m_backChannel) {
            int total = m_sdpParser.getMediaTotal();
            for (int index = 0; index < total; ++index) {
                if (m_sdpParser.getMediaDirection(index) != StreamSvr::CSdpParser::directionSendOnly) {
                    continue;
                }
                m_talkMediaIndex = index;
                m_talkSampleRate = m_sdpParser.getSampleRate(index);
                m_talkChannels = m_sdpParser.getAudioChannels(index);
                char name[64] = {};
                m_sdpParser.getEncodingName(index, name, sizeof(name));
                m_talkAudioCodec = strstr(name, "PCMU") != nullptr ? 0 : strstr(name, "PCMA") != nullptr ? 1 : 4;
                // A talk section that is the only one leaves nothing to receive. With three
                // sections of which the last is send-only, the talk index is 2 and both flags are
                // set.
                info.flags = total == 1 ? StreamSvr::MediaDataInfo::flagSender
                                        : StreamSvr::MediaDataInfo::flagSender | StreamSvr::MediaDataInfo::flagReceiver;
                m_talkActive = true;
                snprintf(info.sourceId, sizeof(info.sourceId), "%s&talkbackChannelId=%dE", m_exchange.url.c_str(),
                    m_talkbackChannelId);
                break;
            }
        }
    }
    // A sending session gets its frames from a source, which it obtains by calling
    // createSendSource back.
    if ((info.flags & StreamSvr::MediaDataInfo::flagSender) != 0) {
        info.liveStreamCreateProc = StreamSvr::CDataSource::LiveStreamCreateProc(
            &CRtspClientSessionImpl::createSendSource, this);
    }
    return m_mediaSession->initDataInfo(&info);
}

// Hands out a raw pointer to a source that this session owns, in m_pushSource or m_talkSource.
// That member has to keep the source alive for as long as the media session uses it.
StreamSvr::ILiveStreamSource* CRtspClientSessionImpl::createSendSource(const char*)
{
    if (m_pushMode) {
        return m_pushSource.get();
    }
    StreamSvr::SdpInfo device;
    {
        // The description is copied under its own lock, which is released before m_sendLock is
        // taken, so the two are not nested here.
        Infra::CGuard guard(m_exchangeLock);
        device = m_sdpInfo;
    }
    std::shared_ptr<COnvifTalkStreamSource> talk = COnvifTalkStreamSource::create();
    talk->setSdp(device);
    Infra::CGuard guard(m_sendLock);
    m_talkSource = talk;
    return talk.get();
}

// Makes one media track from one SETUP answer. The track must be configured before its interleaved
// channels are registered and before on_setup_rsp hears of it; an answer that fails on the way
// stops before those steps.
void CRtspClientSessionImpl::onSetupRsp(uint32_t cseq)
{
    SESSION_LOG(Info, "deal_setup_rsp packet_type %d \n", m_packetType);
    StreamSvr::MediaTrackConfig config = {};
    int answeredRtpChannel = -1;
    // The media adapter keeps its keys by the description's media index;
    // a private talk track's frames take the server's channel numbering.
    int adapterIndex = -1;
    {
        Infra::CGuard guard(m_exchangeLock);
        const RtspSetupReply* reply = nullptr;
        // The loop runs on after a match, so the last entry with this cseq wins. The pointer leads
        // into m_exchange and is valid only under the guard.
        for (const RtspSetupReply& entry : m_exchange.setupReplies) {
            if (entry.cseq == cseq) {
                reply = &entry;
            }
        }
        if (reply == nullptr) {
            SESSION_LOG(Error, "deal setup rsp failed.\n");
            return;
        }
        config.mediaIndex = reply->mediaIndex;
        adapterIndex = reply->mediaIndex;
        bool talkSection = m_backChannel
            && m_sdpParser.getMediaDirection(reply->mediaIndex) == StreamSvr::CSdpParser::directionSendOnly;
        // 2 marks a track this side sends, 1 one it receives. When pushing every track sends; with
        // a back channel only the send-only sections do.
        config.dataDirection = m_pushMode || talkSection ? 2 : 1;
        // Over TCP the channels are those of the answer. Other transports have none, so numbers
        // are formed from the media index: index 1 gives 2 and 3.
        if (m_transProtocol == transTcp) {
            config.rtpChannel = static_cast<int32_t>(reply->transport.clientPort[0]);
            config.rtcpChannel = static_cast<int32_t>(reply->transport.clientPort[1]);
        } else {
            config.rtpChannel = 2 * reply->mediaIndex;
            config.rtcpChannel = 2 * reply->mediaIndex + 1;
        }
        // The request entry this answer belongs to.
        for (const RtspSetupInfo& request : m_exchange.setups) {
            if (request.cseq == cseq && request.mediaIndex == m_videoMediaIndex) {
                answeredRtpChannel = config.rtpChannel;
            }
        }
        config.sdpInfo = m_sdpInfo;
    }
    switch (m_packetType) {
    case packetRtp:
        config.pktType = StreamSvr::transformatRtp;
        break;
    case packetVx:
        if (m_transProtocol != transUdp && m_transProtocol != transTcp && m_transProtocol != transMulticast) {
            SESSION_LOG(Error, "deal setup rsp trans_type = %d failed.\n", m_transProtocol);
            return;
        }
        config.pktType = m_transProtocol == transTcp ? 1 : 5;
        // Over TCP a packetVx track that sends is renumbered by its channel: RTP channel 4 makes
        // media index 2. m_talkMediaIndex must follow, as sendTalk passes it along with each
        // frame.
        if (config.dataDirection == 2 && m_transProtocol == transTcp) {
            config.mediaIndex = config.rtpChannel / 2;
            m_talkMediaIndex = config.mediaIndex;
        }
        break;
    default:
        config.pktType = 5;
        break;
    }
    // These packet types need the session's own transformat factory for received data, and a
    // sending track needs it for its source as well.
    if (m_packetType == packetVx || m_packetType == packetVxInterleaved) {
        config.dataSinkTransformatProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
        if (config.dataDirection == 2) {
            config.sourceTransformatProc = config.dataSinkTransformatProc;
        }
    }
    config.packetSize = maxPacketSize;
    config.needRtcp = m_rtpOptimizing && m_transProtocol != transMulticast && !m_backChannel
        && (config.pktType == StreamSvr::transformatRtp || config.pktType == 5);
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::deal_setup_rsp >>> not initialized. \n");
        return;
    }
    int out[2] = {};
    if (m_mediaSession->configMedia(&config, out) != 0) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::deal_setup_rsp >>> configMedia failed. \n");
        return;
    }
    // Both channels are registered with the index of the description, even where the track was
    // renumbered above, because the adapter looks up its keys by that index.
    if (m_transProtocol == transTcp) {
        ChannelHold channel(*this);
        if (channel) {
            channel->addInterleaveChannel(config.rtpChannel, adapterIndex);
            channel->addInterleaveChannel(config.rtcpChannel, adapterIndex);
        }
    }
    // Stays -1 unless the answer belongs to the request for the video section, so other tracks
    // leave the video channel as it is. A track whose configMedia failed does not get this far.
    if (answeredRtpChannel >= 0) {
        m_videoRtpChannel = answeredRtpChannel;
    }
    on_setup_rsp(cseq, config.mediaIndex);
}

// Checks the tracks named in the PLAY answer, sets up the encryption adapter and then reports the
// stream as running. Each failure returns before onStreaming, so no keep-alive starts and the
// owner gets no MSG_RTSP_PLAY.
void CRtspClientSessionImpl::onPlayRsp()
{
    std::vector<RtpInfoEntry> entries;
    RtspSetupList setups;
    std::string url;
    std::string description;
    {
        // Copies are taken so that the loop and the on_play_rsp hook run without the lock.
        Infra::CGuard guard(m_exchangeLock);
        entries = m_exchange.playReply.rtpInfo;
        setups = m_exchange.setups;
        url = m_exchange.url;
        description = m_sdpInfo.sdp;
    }
    for (const RtpInfoEntry& entry : entries) {
        // An entry without a media index cannot be matched to a track and is passed over, not
        // treated as an error.
        if (entry.mediaIndex == -1) {
            continue;
        }
        const RtspSetupInfo* found = nullptr;
        for (const RtspSetupInfo& setup : setups) {
            SESSION_LOG(Debug, " deal_play_rsp index is %d mediaIndex is %d\n", entry.mediaIndex, setup.mediaIndex);
            if (setup.mediaIndex == entry.mediaIndex) {
                found = &setup;
                break;
            }
        }
        // An answer that names a track never set up cannot be honoured, so the session ends.
        if (found == nullptr) {
            SESSION_LOG(Error, "can not find this trackid in setup requset!\n");
            failOwner(failBadRequest);
            return;
        }
        if (on_play_rsp(static_cast<int>(found->transport.clientPort[0]), entry.seq) != 0) {
            SESSION_LOG(Error, "handle play response msg failed \n");
            failOwner(failProtocol);
            return;
        }
    }
    // The factory is given the URL, so a request for encryption made through setEncryptInfo is
    // written into it. Only the local copy changes; the session's URL stays.
    if (m_encryptRequested && url.find("encrypt=1") == std::string::npos) {
        url += "encrypt=1";
    }
    StreamSvr::IMediaAdapter* adapter
        = CMediaAdapterFactory::instance()->createMediaAdapter(url.c_str(), CMediaAdapterFactory::kindEncrypt);
    if (adapter != nullptr) {
        // The parameter holds pointers, not copies: to the live exchange, which is why
        // setParameter runs under m_exchangeLock, and to a local string that ends with this
        // method.
        AdapterParameterInfo parameter;
        parameter.rtspInfo = &m_exchange;
        parameter.sdp = description.c_str();
        parameter.encryptInfo = &m_encryptInfo;
        int result = 0;
        {
            Infra::CGuard guard(m_exchangeLock);
            result = adapter->setParameter(&parameter);
        }
        // The adapter has not been handed over yet, so it is destroyed here. The data procedures
        // are detached before the owner is told. A result of -2 is reported as refused encryption,
        // any other negative one as an internal failure.
        if (result < 0) {
            SESSION_LOG(Error, "set adapter parameter failed\n");
            adapter->destroy();
            detachDataProcs();
            failOwner(result == -2 ? failEncryptRefused : failInternal);
            return;
        }
        setMediaAdapter(adapter);
    } else if (m_encryptRequested) {
        SESSION_LOG(Error, "createMediaAdapter failed, m_session_encrypt:%d \n", m_encryptRequested ? 1 : 0);
        detachDataProcs();
        failOwner(0);
        return;
    }
    // Talk starts the media session with an empty data procedure, since this call has no receiver
    // to name.
    if (m_talkActive) {
        m_mediaSession->startStreaming(CMediaSession::DataProc());
    }
    onStreaming();
}

// Hands the watch over from the set-up phase to the keep-alive. startKeepAlive takes m_stateLock
// itself, so it is called before the guard below, and the old timer stops only after the new one
// was started.
void CRtspClientSessionImpl::onStreaming()
{
    startKeepAlive();
    {
        Infra::CGuard guard(m_stateLock);
        if (m_messageTimer != nullptr) {
            m_messageTimer->stop();
        }
    }
    notifyOwner(MSG_RTSP_PLAY, 0);
}

// Tells a teardown of one track from that of the whole session. A section whose control text
// occurs in the teardown URL loses its set-up entry, and while other entries remain the session
// state stays as it is. With two tracks set up, the first such teardown returns early and the
// second resets the state.
void CRtspClientSessionImpl::onTeardownRsp()
{
    {
        Infra::CGuard guard(m_exchangeLock);
        for (int index = 0; index < m_sdpParser.getMediaTotal(); ++index) {
            const char* control = m_sdpParser.getMediaControl(index);
            if (control == nullptr || m_exchange.teardown.url.find(control) == std::string::npos) {
                continue;
            }
            RtspSetupList& setups = m_exchange.setups;
            for (auto entry = setups.begin(); entry != setups.end(); ++entry) {
                if (entry->mediaIndex == index) {
                    setups.erase(entry);
                    // Erasing invalidates the iterator, so the loop has to end here.
                    break;
                }
            }
            if (!setups.empty()) {
                return;
            }
            break;
        }
    }
    if (m_requestState.reset() == CRtspState::S_FINISH) {
        SESSION_LOG(Info, "deal_teardown_rsp RtspState::S_FINISH!\n");
    }
}

// Notes the packet type before attaching, so that detachDataProcs can later find and detach
// everything. The lock is released before the media session is called.
int CRtspClientSessionImpl::attachDataProc(int packetType, const CMediaSession::DataProc& proc)
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "media layer not initialized \n");
        return -1;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_dataPacketTypes.insert(packetType);
    }
    return m_mediaSession->attachDataProc(packetType, proc);
}

int CRtspClientSessionImpl::detachDataProc(int packetType)
{
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "not initialized yet\n");
        return -1;
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        m_dataPacketTypes.erase(packetType);
    }
    return m_mediaSession->detachDataProc(packetType);
}

// Detaches what attachDataProc has noted. The set is emptied by a swap under the lock and worked
// off outside it, so a second call finds nothing left to do.
void CRtspClientSessionImpl::detachDataProcs()
{
    std::set<int> attached;
    {
        Infra::CGuard guard(m_exchangeLock);
        attached.swap(m_dataPacketTypes);
    }
    for (int packetType : attached) {
        m_mediaSession->detachDataProc(packetType);
    }
}

// Takes effect when the PLAY answer arrives, so it must be called before that. The flag is set
// after the data it announces.
void CRtspClientSessionImpl::setEncryptInfo(const EncryptInfo& info)
{
    m_encryptInfo = info;
    m_encryptRequested = true;
}

// Sends a talk frame to the back channel, or in push mode to the push source. mediaIndex is used
// only when pushing; talk goes to the index found by create_media or changed by onSetupRsp.
int CRtspClientSessionImpl::sendTalk(CMediaFrame& frame, int mediaIndex)
{
    if (m_pushMode) {
        return m_pushSource->putFrame(mediaIndex, frame);
    }
    int talkIndex = m_talkMediaIndex;
    // The index comes from a send-only section; without one there is nowhere to send the frame.
    if (talkIndex < 0) {
        SESSION_LOG(Error, "Invalid onvif talk media index %d \n", talkIndex);
        return -1;
    }
    std::shared_ptr<COnvifTalkStreamSource> talk;
    {
        // The copy of the shared pointer keeps the source alive during putFrame, even if
        // createSendSource replaces m_talkSource meanwhile. The lock is not held while the frame
        // is handed on.
        Infra::CGuard guard(m_sendLock);
        talk = m_talkSource;
    }
    if (!talk) {
        return -1;
    }
    // This changes the caller's own frame, which arrives by reference.
    frame.setType('A');
    return talk->putFrame(talkIndex, frame);
}

// The source is made before the flag is set, because the other methods use m_pushSource without a
// check once m_pushMode is true. It must be called before the OPTIONS answer, which picks ANNOUNCE
// or DESCRIBE by this flag.
void CRtspClientSessionImpl::setPushMode()
{
    m_pushSource.reset(new CClientPushStreamSource);
    m_packetType = packetRtp;
    m_pushMode = true;
}

// Until the announcement each frame also helps to build the description that ANNOUNCE will carry;
// afterwards frames are only queued to the source. Frames of the media to be announced therefore
// have to be pushed before OPTIONS is answered.
int CRtspClientSessionImpl::pushFrame(int mediaIndex, CMediaFrame& frame)
{
    if (!m_pushMode) {
        SESSION_LOG(Error, "PULL mode doesnot support this function.\n");
        return 0;
    }
    {
        // The same lock as in onOptionsRsp, so a frame is either described before the description
        // is read or not at all.
        Infra::CGuard guard(m_sendLock);
        if (!m_pushAnnounced) {
            m_pushSource->describeFrame(frame, mediaIndex);
        }
    }
    m_pushSource->putFrame(mediaIndex, frame);
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
