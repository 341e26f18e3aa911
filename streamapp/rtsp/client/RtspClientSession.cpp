/*
 * Checks and converts what the owner passes in, then acts on the session implementation that
 * create chose. Settings, extra headers and play values are written straight into the
 * implementation's fields, those of the exchange under its m_exchangeLock; the RTSP operations are
 * handed on as they are. Results such as the description or an SSRC are read back from the same
 * exchange. close ends the implementation and deletes the facade, so it has to be the last call.
 */
#include "streamapp/rtsp/client/RtspClientSession.h"

#include <cstring>
#include <string>

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/client/RtspTcpSession.h"
#include "streamapp/rtsp/client/RtspUdpSession.h"

#define FACADE_LOG(severity, format, ...) RTSP_LOG(this, "RtspClientSession", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// The feature tag of the ONVIF audio back channel.
const char backChannelTag[] = "www.onvif.org/ver20/backchannel";

// 10 ms in microseconds; setOption stores whole seconds, so this smallest value becomes 1.
constexpr int minKeepAliveIntervalUs = 10000;

} // namespace

CRtspClientSession::CRtspClientSession(CRtspClientSessionImpl* impl)
    : m_impl(impl)
{
}

CRtspClientSession* CRtspClientSession::create(int transProtocol, bool packetFlag)
{
    CRtspClientSessionImpl* impl = nullptr;
    switch (transProtocol) {
    case transTcp:
        impl = new CRtspTcpSession;
        break;
    // One class serves both datagram forms and is told which one by the protocol number.
    case transUdp:
    case transMulticast:
        impl = new CRtspUdpSession(transProtocol);
        break;
    default:
        RTSP_LOG(nullptr, "RtspClientSession", Error, " invalid param:%d\n", transProtocol);
        return nullptr;
    }
    // Written without the exchange lock that setPacketType takes, because nobody else can reach
    // the session yet.
    if (packetFlag) {
        impl->m_packetType = CRtspClientSessionImpl::packetRtp;
    }
    CRtspClientSession* session = new CRtspClientSession(impl);
    RTSP_LOG(session, "RtspClientSession", Info, " create CRtspClientSession,transProtocol=%d\n", transProtocol);
    return session;
}

int CRtspClientSession::Init(
    const char* url, int ownerId, int sock, const CRtspClientSessionImpl::TraceCallback& trace)
{
    // The fixed 1 is the channel flag, the same value a connection made by the session itself gets
    // in handle_output.
    return m_impl->Init(ownerId, url, sock, 1, trace);
}

int CRtspClientSession::InitEx(const char* url, int ownerId, int kind, NetFramework::CSock* sock,
    const char* pemPath, const CRtspClientSessionImpl::TraceCallback& trace)
{
    return m_impl->InitEx(ownerId, url, kind, sock, pemPath, 1, trace);
}

void CRtspClientSession::close()
{
    {
        // The guard's block ends before the implementation's close, which takes this lock too.
        Infra::CGuard guard(m_impl->m_stateLock);
        if (m_impl->m_state == CRtspClientSessionImpl::stateClosed) {
            FACADE_LOG(Warn, "CRtspClientSession has been closed already. \n");
            return;
        }
    }
    FACADE_LOG(Info, "CRtspClientSession::close called!!!\n");
    // The session's close sets the closed state itself.
    m_impl->close();
    // Only the pointer is dropped: the implementation deletes itself on the reactor once its close
    // notices have come in.
    m_impl = nullptr;
    FACADE_LOG(Info, " destroy CRtspClientSession\n");
    delete this;
}

void CRtspClientSession::keepOwnerMessages() { m_impl->keepOwnerMessages(); }

std::vector<std::pair<int, int>> CRtspClientSession::takeOwnerMessages() { return m_impl->takeOwnerMessages(); }

// A refused option returns -1 and leaves the setting as it was. Values are checked here, so that
// the implementation's fields hold only what passed.
int CRtspClientSession::setOption(int option, const void* value, int length)
{
    switch (option) {
    case optRtpOptimizing:
        if (value == nullptr || length != 1) {
            FACADE_LOG(Error, "invalid optLen:%d, need %d bytes!\n", length, 1);
            return -1;
        }
        m_impl->m_rtpOptimizing = *static_cast<const uint8_t*>(value) != 0;
        return 0;
    case optKeepAliveMethod: {
        if (value == nullptr || length != static_cast<int>(sizeof(int32_t))) {
            FACADE_LOG(Error, "invalid optLen:%d, need %d bytes!\n", length, static_cast<int>(sizeof(int32_t)));
            return -1;
        }
        int32_t method = *static_cast<const int32_t*>(value);
        if (method != rtspOptions && method != rtspGetParameter && method != -1) {
            FACADE_LOG(Error, "rtsp client session support OPTION and GET_PARAMETER only!\n");
            return -1;
        }
        m_impl->m_keepAliveMethod = method;
        return 0;
    }
    case optKeepAliveInterval: {
        if (value == nullptr || length != static_cast<int>(sizeof(int32_t))) {
            FACADE_LOG(Error, "invalid optLen:%d, KeepAliveInterval need %d bytes!\n", length,
                static_cast<int>(sizeof(int32_t)));
            return -1;
        }
        int32_t interval = *static_cast<const int32_t*>(value);
        if (interval < minKeepAliveIntervalUs) {
            FACADE_LOG(Error, "invalid KeepAliveInterval %d !\n", interval);
            return -1;
        }
        // Microseconds to whole seconds, rounded up: 10000 gives 1, 1500000 gives 2 and 2000000
        // stays 2. The sum is made in 64 bits because an interval near the int32 maximum would
        // overflow when 999999 is added.
        m_impl->m_keepAliveInterval = static_cast<int32_t>((static_cast<int64_t>(interval) + 999999) / 1000000);
        return 0;
    }
    case optBackChannel:
        // Value and length are not looked at: naming the option is enough to turn it on. The
        // Require header on DESCRIBE makes a server that lacks the feature refuse the request
        // instead of ignoring the tag. Setting the option twice lists the header twice.
        m_impl->m_backChannel = true;
        return addExtraHeader("Require", backChannelTag, rtspDescribe);
    case optEncryptInfo: {
        if (value == nullptr || length != static_cast<int>(sizeof(EncryptInfo))) {
            FACADE_LOG(Error, "Invalid parameter, optLen=%d, need %d bytes \n", length,
                static_cast<int>(sizeof(EncryptInfo)));
            return -1;
        }
        EncryptInfo info = {};
        // Copied bytewise, so the caller's buffer needs no particular alignment.
        memcpy(&info, value, sizeof(info));
        m_impl->setEncryptInfo(info);
        FACADE_LOG(Info, "encryptLevel=%d, vxEncryptAlg=%d, keyExchangeType=%d, pskLen=%d, dataUnvarnished=%d \n",
            info.encryptLevel, info.vxEncryptAlg, info.keyExchangeType, info.pskLen, info.dataUnvarnished);
        return 0;
    }
    case optRecvBuffers: {
        if (value == nullptr || length < 1) {
            FACADE_LOG(Error, "invalid udp buf parameter: len = %d\n", length);
            return -1;
        }
        // A short value is allowed, the rest staying zero: 4 bytes set the UDP size and leave TCP
        // at 0, 8 bytes set both, and bytes beyond the eighth are ignored. With a TCP size of 0,
        // create_trans_channel leaves the channel's receive buffer alone.
        int32_t sizes[2] = {};
        memcpy(sizes, value, sizeof(sizes) < static_cast<size_t>(length) ? sizeof(sizes) : static_cast<size_t>(length));
        m_impl->m_udpRecvBufSize = sizes[0];
        m_impl->m_tcpRecvBufSize = sizes[1];
        return 0;
    }
    case optSumVerifyOptimizing:
        if (value == nullptr || length < 1) {
            FACADE_LOG(Error, "invalid parameter(%p, %d) for clientConfigSetOptimizingFlag\n", value, length);
            return -1;
        }
        m_impl->m_sumVerifyOptimizing = *static_cast<const int32_t*>(value) == 1;
        return 0;
    case optPacketType:
        if (value == nullptr || length < 1) {
            FACADE_LOG(Error, "input para(%p, %d) is invlid for setPacketType\n", value, length);
            return -1;
        }
        if (*static_cast<const int32_t*>(value) > 9) {
            FACADE_LOG(Error, "invalid packet type %d\n", *static_cast<const int32_t*>(value));
            return -1;
        }
        setPacketType(*static_cast<const int32_t*>(value));
        return 0;
    default:
        return -1;
    }
}

void CRtspClientSession::setUseContentBase(bool on)
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    m_impl->m_exchange.useContentBase = on ? 1 : 0;
}

// Appends the header to the list of the request it is meant for. Nothing is replaced, so a name
// added twice stands there twice. A null value is stored as an empty one, while a null name is
// refused.
int CRtspClientSession::addExtraHeader(const char* name, const char* value, int method)
{
    if (name == nullptr) {
        FACADE_LOG(Error, "invalid param!\n");
        return -1;
    }
    RtspExtraHeader header;
    header.name = name;
    header.value = value == nullptr ? "" : value;
    Infra::CGuard guard(m_impl->m_exchangeLock);
    RtspInfo& exchange = m_impl->m_exchange;
    switch (method) {
    case rtspOptions:
        exchange.options.extraHeaders.push_back(header);
        return 0;
    case rtspDescribe:
        exchange.describe.extraHeaders.push_back(header);
        return 0;
    case rtspSetup:
        // Reaches the SETUP entries present at this moment; an entry added afterwards does not get
        // the header, and an empty list still gives 0.
        for (RtspSetupInfo& setup : exchange.setups) {
            setup.extraHeaders.push_back(header);
        }
        return 0;
    case rtspPlay:
        exchange.play.extraHeaders.push_back(header);
        return 0;
    case rtspPause:
        exchange.pause.extraHeaders.push_back(header);
        return 0;
    case rtspTeardown:
        exchange.teardown.extraHeaders.push_back(header);
        return 0;
    case rtspGetParameter:
        exchange.parameter.extraHeaders.push_back(header);
        return 0;
    case everyRequest:
        // Kept on the exchange itself rather than in the list of one method.
        exchange.extraHeaders.push_back(header);
        return 0;
    case rtspAnnounce:
    case rtspSetParameter:
        FACADE_LOG(Error, "rtspclient session do not support this method:%d!\n", method);
        return -1;
    default:
        return -1;
    }
}

int CRtspClientSession::SetAuthrization(const char* user, const char* password)
{
    return m_impl->SetAuthrization(user, password);
}

// Builds one request around the caller's body and sends it at once. The Content-Length header sits
// in the method's header list only while the builder runs, all within one hold of the exchange
// lock, so no other request built under that lock can pick it up. An empty body is allowed and
// gives a length of 0.
int CRtspClientSession::sendUserDefinedMsg(const char* body, int method)
{
    if (body == nullptr) {
        FACADE_LOG(Error, "CRtspClientSessionImpl::sendUserDefinedMsg >>> body is NULL.\n");
        return -1;
    }
    if (method != rtspOptions && method != rtspGetParameter) {
        FACADE_LOG(Error, "CRtspClientSessionImpl::sendUserDefinedMsg >>> support only RTSP_OPTIONS RTSP_GET_PARAMETER.\n");
        return -1;
    }
    // Held until the method returns: releaseChannel on another thread waits for it, so the channel
    // cannot be destroyed before sendCommand is done.
    CRtspClientSessionImpl::ChannelHold channel(*m_impl);
    if (!channel) {
        FACADE_LOG(Error, "CRtspClientSessionImpl::sendUserDefinedMsg >>> transport channel is not created.\n");
        return -1;
    }
    // Taken before the request is built, so a failed build leaves a gap in the numbers.
    uint32_t cseq = m_impl->m_nextCseq++;
    std::string text;
    {
        Infra::CGuard guard(m_impl->m_exchangeLock);
        RtspExtraHeaderList& list = method == rtspOptions ? m_impl->m_exchange.options.extraHeaders
                                                          : m_impl->m_exchange.parameter.extraHeaders;
        RtspExtraHeader length;
        length.name = "Content-Length";
        length.value = std::to_string(strlen(body));
        // The position differs by method, first for OPTIONS and last for GET_PARAMETER. The
        // iterator is kept because the erase below has to remove exactly this entry, even if the
        // owner added a header of the same name.
        RtspExtraHeaderList::iterator added
            = method == rtspOptions ? list.insert(list.begin(), length) : list.insert(list.end(), length);
        // closeTransport resets the builder under this same lock, so after a close there is none
        // and the call ends in -1 below.
        std::unique_ptr<char[]> request = m_impl->m_requestBuilder
            ? m_impl->m_requestBuilder->getRequest(method, cseq, &m_impl->m_exchange)
            : std::unique_ptr<char[]>();
        // Later requests of the method, the keep-alive among them, carry no body.
        list.erase(added);
        if (request) {
            text = std::string(request.get()) + body + "\r\n";
            // Noted before the text is sent; otherwise the answer could come in while its number
            // is still unknown.
            m_impl->m_userDefinedCseqs.insert(cseq);
        }
    }
    // Empty only when no request was built, as a built one has at least the final line break.
    if (text.empty()) {
        FACADE_LOG(Error, "req is NULL.\n");
        return -1;
    }
    // The text was copied out of the exchange, so the sending runs without m_exchangeLock and a
    // slow channel holds up nobody who needs that lock.
    StreamSvr::CMediaFrame frame(text.size(), StreamSvr::CMediaFrame::memoryPacket);
    frame.resize(text.size());
    memcpy(frame.getBuffer(), text.data(), text.size());
    return channel->sendCommand(frame) < 0 ? -1 : 0;
}

int CRtspClientSession::send_setup_request(int mediaIndex)
{
    if (mediaIndex == -1) {
        FACADE_LOG(Error, "invalid mediaIndex %d \n", mediaIndex);
        return -1;
    }
    return m_impl->send_setup_request(mediaIndex);
}

int CRtspClientSession::Play() { return m_impl->Play(); }

int CRtspClientSession::pause() { return m_impl->pause(); }

int CRtspClientSession::Teardown(int mediaIndex) { return m_impl->Teardown(mediaIndex); }

int CRtspClientSession::Record(int mediaIndex) { return m_impl->Record(mediaIndex); }

bool CRtspClientSession::forceIFrame() { return m_impl->forceIFrame(); }

int CRtspClientSession::sendTalk(StreamSvr::CMediaFrame& frame, int mediaIndex)
{
    return m_impl->sendTalk(frame, mediaIndex);
}

void CRtspClientSession::setPushMode() { m_impl->setPushMode(); }

int CRtspClientSession::pushFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    return m_impl->pushFrame(mediaIndex, frame);
}

void CRtspClientSession::setPlayInfo(const RangeInfo& range, double speed, uint8_t scaleIsScale)
{
    // Range, scale and its flag change under one hold of the lock, so whoever reads them under it
    // cannot find a new range beside an old scale.
    Infra::CGuard guard(m_impl->m_exchangeLock);
    m_impl->m_exchange.play.range = range;
    m_impl->m_exchange.play.scale = speed;
    m_impl->m_exchange.play.scaleIsScale = scaleIsScale;
}

int CRtspClientSession::attachDataProc(int packetType, const StreamSvr::CMediaSession::DataProc& proc)
{
    return m_impl->attachDataProc(packetType, proc);
}

int CRtspClientSession::detachDataProc(int packetType) { return m_impl->detachDataProc(packetType); }

void CRtspClientSession::setPacketType(int packetType)
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    m_impl->m_packetType = packetType;
}

void CRtspClientSession::setEncryptInfo(const EncryptInfo& info) { m_impl->setEncryptInfo(info); }

int CRtspClientSession::getSdp(char* buffer, int& length)
{
    // Copied under the lock, so that the checks, the logging and the copy to the caller run
    // without it.
    std::string sdp;
    {
        Infra::CGuard guard(m_impl->m_exchangeLock);
        sdp = m_impl->m_exchange.describeReply.body;
    }
    if (sdp.empty()) {
        FACADE_LOG(Error, "get sdp fail,sdp is null!\n");
        return -1;
    }
    // A length equal to the text's is refused as well: a description of 100 characters needs a
    // length of at least 101, though no terminator is written. On failure length keeps the
    // caller's value.
    if (buffer == nullptr || static_cast<int64_t>(sdp.size()) >= length) {
        FACADE_LOG(Error, "get sdp fail,The sdp length %d longer than bufSize %d!\n", static_cast<int>(sdp.size()),
            length);
        return -1;
    }
    memcpy(buffer, sdp.data(), sdp.size());
    length = static_cast<int>(sdp.size());
    return 0;
}

int CRtspClientSession::getMediaCount()
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    int total = m_impl->m_sdpParser.getMediaTotal();
    // A negative total from the parser is reported as no media.
    return total < 0 ? 0 : total;
}

void CRtspClientSession::getMediaInfo(int mediaIndex, int& type, int& direction)
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    type = m_impl->m_sdpParser.getMediaType(mediaIndex);
    direction = m_impl->m_sdpParser.getMediaDirection(mediaIndex);
}

int CRtspClientSession::getRange(StreamSvr::SdpRange& result)
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    return m_impl->m_sdpParser.getRange(&result);
}

// The pointer leads into the session itself, so it must not be used after close.
const StreamSvr::CSdpParser* CRtspClientSession::getSdpParser() { return &m_impl->m_sdpParser; }

int64_t CRtspClientSession::getSetupSsrc(int mediaIndex)
{
    Infra::CGuard guard(m_impl->m_exchangeLock);
    // The first answer stored for the index decides.
    for (const RtspSetupReply& reply : m_impl->m_exchange.setupReplies) {
        if (reply.mediaIndex == mediaIndex) {
            return reply.transport.ssrc;
        }
    }
    return -1;
}

} // namespace StreamApp
} // namespace Orvik
