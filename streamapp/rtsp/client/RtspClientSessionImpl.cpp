// The session's life: made, started on a connection of its own or an
// adopted socket, its RTSP channel, its owner's messages, and its close and
// deletion on the reactor. The other files of the class: the request road
// (RtspClientSessionImplRequests), authentication and redirects
// (RtspClientSessionImplAuth), the media set-up (RtspClientSessionImplMedia)
// and liveness (RtspClientSessionImplAlive).
#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

#include "naa/Assistance.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/rtsp/client/RtspClientSessionImplCommon.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/util/LogRedact.h"

namespace Orvik {
namespace StreamApp {

using NetFramework::CSock;
using NetFramework::CSockStream;
using StreamSvr::CMediaSession;

using namespace ClientSession;

// The request builder made here lasts until closeTransport resets it; its absence is how later
// senders see that the session has ended.
CRtspClientSessionImpl::CRtspClientSessionImpl()
    : m_lastActivity(now())
    , m_requestState(*this)
    , m_exchange(initialExchange())
    , m_requestBuilder(new CRtspReqParser)
{
    SESSION_LOG(Info, "Rtsp client session create!\n");
}

CRtspClientSessionImpl::~CRtspClientSessionImpl()
{
    // Already gone after closeTransport; this covers a session deleted without having passed
    // through it.
    if (m_mediaSession != nullptr) {
        CMediaSession::destroy(m_mediaSession);
    }
    SESSION_LOG(Info, "Rtsp client session closed!\n");
}

std::string CRtspClientSessionImpl::maskedForLog(const std::string& text) { return StreamSvr::redactedForLog(text); }

std::string CRtspClientSessionImpl::urlForLog()
{
    // Takes m_exchangeLock, so callers fetch the text before they enter another lock, as
    // handle_output does.
    Infra::CGuard guard(m_exchangeLock);
    return CRtspUrlParser::redacted(m_exchange.url);
}

// Posts one message to the owner, and drops it once the owner id is 0, which is the case after
// failOwner or close. Notify runs outside the lock.
void CRtspClientSessionImpl::notifyOwner(int msg, int detail)
{
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
        if (owner != 0 && m_keepOwnerMessages) {
            // Queued before Notify, so that an owner woken by the message already finds it in
            // takeOwnerMessages.
            m_ownerMessages.emplace_back(msg, detail);
        }
    }
    if (owner != 0) {
        Notify(owner, msg, detail);
    }
}

// Reports a failure once per start. The owner id is read and cleared under one hold of the lock,
// so of two threads failing at the same time one posts and the other finds 0; later notifyOwner
// calls stay silent too.
void CRtspClientSessionImpl::failOwner(int detail)
{
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
        m_ownerId = 0;
        if (owner != 0 && m_keepOwnerMessages) {
            m_ownerMessages.emplace_back(MSG_RTSP_FAIL, detail);
        }
    }
    if (owner != 0) {
        Notify(owner, MSG_RTSP_FAIL, detail);
    }
}

void CRtspClientSessionImpl::keepOwnerMessages()
{
    Infra::CGuard guard(m_ownerLock);
    m_keepOwnerMessages = true;
}

std::vector<std::pair<int, int>> CRtspClientSessionImpl::takeOwnerMessages()
{
    std::vector<std::pair<int, int>> taken;
    Infra::CGuard guard(m_ownerLock);
    // Swapped out in one step: each message is taken once, and the queue is empty for the next.
    taken.swap(m_ownerMessages);
    return taken;
}

// Prepares what a start needs short of a connection: the media session with its options, the
// credentials and the URLs. A repeated call replaces the media session of the earlier one.
int CRtspClientSessionImpl::init_client_request(const char* url, const TraceCallback& trace)
{
    if (url == nullptr) {
        SESSION_LOG(Error, "invalid parameter\n");
        return -1;
    }
    // Without the adaptive sender's handler threads the push's channel is the sender's broken invariant: the process ends.
    if (m_pushMode && NetAutoAdaptor::CAssistance::channelCount() < 0) {
        SESSION_LOG(Error, "push refused: the adaptive sender's threads are not started\n");
        return -1;
    }
    if (m_mediaSession != nullptr) {
        CMediaSession::destroy(m_mediaSession);
    }
    m_mediaSession = CMediaSession::create(this);
    if (m_mediaSession == nullptr) {
        SESSION_LOG(Error, "CRtspClientSessionImpl::Init >>> create media session failed. \n");
        return -1;
    }
    int32_t sumVerify = m_sumVerifyOptimizing ? 1 : 0;
    m_mediaSession->setOption(CMediaSession::optionSumVerify, &sumVerify, sizeof(sumVerify));
    // The credentials are cut out here, so the URL stored for the requests does not carry them. A
    // URL without any leaves what m_auth holds untouched.
    UrlCredentials split = splitCredentials(url);
    Infra::CGuard guard(m_exchangeLock);
    if (split.hasCredentials) {
        m_auth.setUserInfo(split.user, split.password);
    }
    m_traceCallback = trace;
    m_exchange.url = split.url;
    m_serverUrl = split.url;
    m_exchange.userAgent = "Rtsp Client/3.0";
    // Best effort: what the device URL forms give is kept, any rtsp:// URL starts.
    m_urlInfo = RtspUrlInfo();
    CRtspUrlParser::parseUrl(split.url.c_str(), m_urlInfo);
    return 0;
}

int CRtspClientSessionImpl::prepareStart(int ownerId, const char* url, const TraceCallback& trace)
{
    if (init_client_request(url, trace) != 0) {
        SESSION_LOG(Error, "init_client_request failed\n");
        return -1;
    }
    // Set last: a failed preparation is told by the result alone, without a message to this owner.
    Infra::CGuard guard(m_ownerLock);
    m_ownerId = ownerId;
    return 0;
}

int CRtspClientSessionImpl::resolveUrl(NetFramework::CSockAddrStorage& address)
{
    int resolved = 0;
    {
        Infra::CGuard guard(m_exchangeLock);
        resolved = CRtspParser::getUrlAddress(m_exchange.url.c_str(), address);
    }
    if (resolved != 0) {
        SESSION_LOG(Error, "getIPFromUrl failed. \n");
        return -1;
    }
    return 0;
}

// A descriptor above 0 is adopted and the first command goes out at once. Otherwise a connection
// is begun, whose outcome arrives in handle_output, handle_exception or handle_output_timeout, so
// a 0 from here means started, not connected.
int CRtspClientSessionImpl::Init(int ownerId, const char* url, int sock, int channelFlag, const TraceCallback& trace)
{
    if (prepareStart(ownerId, url, trace) != 0) {
        return -1;
    }
    if (ownerId == 0) {
        SESSION_LOG(Warn, "ownerID is 0 \n");
    }
    if (sock > 0) {
        auto* stream = new CSockStream;
        // The shared pointer owns the stream before the descriptor is attached, so every return
        // below frees it.
        Memory::TSharedPtr<CSock> shared(stream);
        stream->Attach(sock);
        if (create_trans_channel(channelFlag, shared) != 0) {
            SESSION_LOG(Error, "CRtspClientSessionImpl::Init >>> create_trans_channel failed. \n");
            return -1;
        }
        SendFirstCmd();
        return 0;
    }
    NetFramework::CSockAddrStorage address;
    if (resolveUrl(address) != 0) {
        return -1;
    }
    // Spans the connect and the registration: handle_output and close take the same lock, so
    // neither can meet a socket that is connecting but not yet registered.
    Infra::CGuard guard(m_stateLock);
    if (m_connectSocket.Connect(&address) != 0) {
        SESSION_LOG(Error, "Connect failed. \n");
        return -1;
    }
    // A close that came first stays in force; handle_output then drops the connection when it
    // completes.
    if (m_state != stateClosed) {
        m_state = stateConnecting;
    }
    RegisterSock(m_connectSocket, maskWrite, connectTimeoutUs);
    return 0;
}

int CRtspClientSessionImpl::InitEx(int ownerId, const char* url, int kind, CSock* sock, const char* pemPath,
    int channelFlag, const TraceCallback& trace)
{
    switch (kind) {
    case 1:
        // Detach moves the descriptor out of the caller's object. Without an object, the -1 makes
        // Init open a connection itself.
        return Init(ownerId, url, sock == nullptr ? -1 : sock->Detach(), channelFlag, trace);
    case 3: {
        if (prepareStart(ownerId, url, trace) != 0) {
            return -1;
        }
        if (sock == nullptr) {
            if (pemPath == nullptr) {
                SESSION_LOG(Error, "pempath is null point \n");
                return -1;
            }
            NetFramework::CSockAddrStorage address;
            if (resolveUrl(address) != 0) {
                return -1;
            }
        }
        // No TLS stream in the reactor; a given socket object is a plain stream: requests and credentials in the clear.
        SESSION_LOG(Error, "ssl rtsp connect failed! url: %s\n", urlForLog().c_str());
        return -1;
    }
    default:
        SESSION_LOG(Error, "socktype error. \n");
        return -1;
    }
}

// Tells an event of the current connection attempt from a late one for a handle already dropped.
bool CRtspClientSessionImpl::isConnectHandle(int handle)
{
    Infra::CGuard guard(m_stateLock);
    return m_connectSocket.IsOpen() && m_connectSocket.GetHandle() == handle;
}

void CRtspClientSessionImpl::dropConnectSocket()
{
    Infra::CGuard guard(m_stateLock);
    if (m_connectSocket.IsOpen()) {
        // Unregistered before it is closed, since the system may give a closed handle's number to
        // another socket while the reactor still watches it.
        UnregisterSock(m_connectSocket);
        m_connectSocket.Close();
    }
}

// Turns a finished connection attempt into the session's channel. The socket is taken over under
// the state lock, while the channel is made, the owner told and the first command sent without it.
int CRtspClientSessionImpl::handle_output(int handle)
{
    {
        Infra::CGuard guard(m_ownerLock);
        if (m_ownerId == 0) {
            // Ignored; the socket would stay writable and call again.
            dropConnectSocket();
            return -1;
        }
    }
    std::string url = urlForLog();
    Memory::TSharedPtr<CSock> connected;
    {
        // A close either finds the connecting socket or lets the connection
        // be taken over; the channel is made outside the lock, which its
        // callbacks take.
        Infra::CGuard guard(m_stateLock);
        // The socket may have been dropped between the event and this lock; such an event is
        // simply ignored.
        if (!m_connectSocket.IsOpen() || m_connectSocket.GetHandle() != handle) {
            return 0;
        }
        // Three outcomes: -1 is still connecting and waits for the next event, -2 has failed,
        // anything else is connected.
        int status = m_connectSocket.GetConnectStatus();
        if (status == -1) {
            SESSION_LOG(Warn, "socket is connecting...!\n");
            return 0;
        }
        // The descriptor has to leave the reactor before it is either closed or passed on to the
        // new stream.
        UnregisterSock(m_connectSocket);
        if (m_state == stateClosed) {
            m_connectSocket.Close();
            return -1;
        }
        if (status == -2) {
            SESSION_LOG(Error, "rtsp connect failed! url: %s\n", url.c_str());
            m_connectSocket.Close();
        } else {
            auto* stream = new CSockStream;
            connected = Memory::TSharedPtr<CSock>(stream);
            stream->Attach(m_connectSocket.Detach());
        }
    }
    // No stream here means the attempt failed; a close or a stale event has returned already.
    if (!connected) {
        failOwner(failConnect);
        return -1;
    }
    // A failure is logged there; the message check then ends the session.
    create_trans_channel(1, connected);
    bool closed = false;
    {
        Infra::CGuard guard(m_stateLock);
        closed = m_state == stateClosed;
    }
    if (closed) {
        // The close came while the channel was made and found none to end.
        releaseChannel();
        return -1;
    }
    SendFirstCmd();
    return 0;
}

int CRtspClientSessionImpl::handle_exception(int handle)
{
    if (!isConnectHandle(handle)) {
        return -1;
    }
    int owner = 0;
    {
        Infra::CGuard guard(m_ownerLock);
        owner = m_ownerId;
    }
    SESSION_LOG(Error, "rtsp_socket exception! m_client_sink.id = %d \n", owner);
    // Dropped before the owner is told, so the attempt raises no further events once its failure
    // is reported.
    dropConnectSocket();
    failOwner(failConnect);
    return -1;
}

// Ends an attempt that outlasted connectTimeoutUs, the limit Init registered the socket with. The
// owner gets failTimeout, which sets it apart from the failConnect of a broken attempt.
int CRtspClientSessionImpl::handle_output_timeout(int handle)
{
    if (!isConnectHandle(handle)) {
        return -1;
    }
    SESSION_LOG(Error, "rtsp connect timeout! url: %s\n", urlForLog().c_str());
    dropConnectSocket();
    failOwner(failTimeout);
    return -1;
}

// Makes a channel on the connected socket and installs it as the session's. Until the ChannelHold
// installs it, a failure destroys it directly; from then on other threads may be using it, so a
// failure has to go through releaseChannel, which waits for them.
int CRtspClientSessionImpl::create_trans_channel(int flag, const Memory::TSharedPtr<CSock>& sock)
{
    if (!sock || !sock->IsOpen()) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> args invalid.\n");
        return -1;
    }
    // The former channel ends before the redirect flag is cleared, because onChannelException
    // ignores an exception only while the flag is set. In the other order, the old connection's
    // end could fail the owner.
    releaseChannel();
    m_redirecting = false;
    SESSION_LOG(Info, "create_trans_channel with fd %d \n", sock->GetHandle());
    NetFramework::CSockAddrStorage peer;
    if (sock->GetRemoteAddr(&peer) == 0) {
        Infra::CGuard guard(m_exchangeLock);
        m_serverAddress = peer;
        m_ipFamily = peer.GetFamily();
    }
    StreamSvr::CTransportChannelInterleave* channel = StreamSvr::createTransportChannelInterleave();
    if (channel == nullptr) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> create  failed.\n");
        return -1;
    }
    if (channel->setInterleaveChannelSock(sock, flag != 0) != 0) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setInterleaveChannelSock failed.\n");
        channel->destroy();
        return -1;
    }
    if (channel->setCommandCallback(
            StreamSvr::CTransportChannelInterleave::CommandCallback(&CRtspClientSessionImpl::onCommand, this))
        != 0) {
        SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setCommandCallback failed.\n");
        channel->destroy();
        return -1;
    }
    if (isRtpPacketType(m_packetType)) {
        int optimizing = 1;
        channel->setOption("TransportRtpPacketOptimizing", &optimizing, sizeof(optimizing));
    }
    if (m_tcpRecvBufSize > 0) {
        channel->setOption("TransportOptRecvBuffer", &m_tcpRecvBufSize, sizeof(m_tcpRecvBufSize));
    }
    {
        // Held while it is made ready: a close meanwhile ends it afterwards.
        ChannelHold made(*this, channel);
        if (!made) {
            // Closed meanwhile: the channel never became the session's.
            SESSION_LOG(Info, "CRtspClientSession::create_trans_channel >>> session closed.\n");
            channel->destroy();
            channel = nullptr;
        } else if (channel->setStreamSeparator(new StreamSvr::CRtspSeparator, true) != 0) {
            SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setStreamSeparator failed.\n");
            channel = nullptr;
        } else {
            if (channel->setExceptionCallback(StreamSvr::CTransportChannelInterleave::ExceptionCallback(
                    &CRtspClientSessionImpl::onChannelException, this))
                != 0) {
                SESSION_LOG(Error, "CRtspClientSession::create_trans_channel >>> setExceptionCallback failed.\n");
            }
            on_trans_chn_create();
        }
    }
    // Stands outside the block of the hold above: releaseChannel waits until no hold is left and
    // would otherwise wait for this thread's own for ever.
    if (channel == nullptr) {
        releaseChannel();
        return -1;
    }
    return 0;
}

void CRtspClientSessionImpl::onChannelException(int)
{
    if (m_redirecting) {
        // The former server closing the connection it redirected.
        return;
    }
    SESSION_LOG(Error, "CRtspClientSessionImpl::exception_callback:url:%s\n", urlForLog().c_str());
    failOwner(failInternal);
}

// The order carries the close: the owner is silenced first, so no later step raises a message;
// then the closed state is set and a connection attempt dropped, so that none is turned into a
// channel; then the teardown is sent, and only then does the transport end.
void CRtspClientSessionImpl::close()
{
    {
        Infra::CGuard guard(m_ownerLock);
        m_ownerId = 0;
        // Messages the owner has not taken yet are discarded.
        m_ownerMessages.clear();
    }
    {
        Infra::CGuard guard(m_stateLock);
        m_state = stateClosed;
        if (m_connectSocket.IsOpen()) {
            UnregisterSock(m_connectSocket);
            m_connectSocket.Close();
        }
    }
    // Has to come before closeTransport, which removes both the channel and the request builder.
    send_method_request(rtspTeardown);
    {
        Infra::CGuard guard(m_exchangeLock);
        m_traceCallback = TraceCallback();
    }
    // Last: the session may be deleted on the reactor as soon as its own
    // close notice is posted.
    closeTransport();
}

// Counts itself as a user of the current channel, which releaseChannel then cannot destroy until
// the hold ends. Without a channel the hold is empty and is not counted.
CRtspClientSessionImpl::ChannelHold::ChannelHold(CRtspClientSessionImpl& session)
    : m_session(session)
{
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    m_channel = m_session.m_rtspChannel;
    if (m_channel != nullptr) {
        ++m_session.m_channelUsers;
    }
}

// Installs a new channel and holds it in one step, so no release can slip in between. After
// closeTransport has set m_channelsEnded nothing is installed: the hold stays empty and the
// channel remains the caller's to destroy.
CRtspClientSessionImpl::ChannelHold::ChannelHold(
    CRtspClientSessionImpl& session, StreamSvr::CTransportChannelInterleave* channel)
    : m_session(session)
    , m_channel(nullptr)
{
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    if (m_session.m_channelsEnded) {
        return;
    }
    m_channel = channel;
    m_session.m_rtspChannel = channel;
    ++m_session.m_channelUsers;
}

CRtspClientSessionImpl::ChannelHold::~ChannelHold()
{
    // An empty hold added nothing to the count, so it must take nothing off.
    if (m_channel == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_session.m_channelLock);
    if (--m_session.m_channelUsers == 0) {
        m_session.m_channelIdle.notify_all();
    }
}

// Ends the current channel once nobody uses it. The pointer is cleared first, so new holds come
// out empty and the count can only fall: with two holds open, the wait ends when the second is let
// go. The calling thread must not have a hold of its own. If two threads call at once, the
// exchange gives the channel to one and null to the other, so it is destroyed once.
void CRtspClientSessionImpl::releaseChannel()
{
    StreamSvr::CTransportChannelInterleave* channel = nullptr;
    {
        std::unique_lock<std::mutex> guard(m_channelLock);
        channel = m_rtspChannel.exchange(nullptr);
        m_channelIdle.wait(guard, [this] { return m_channelUsers == 0; });
    }
    if (channel != nullptr) {
        {
            // The media session forgets the channel first: a close stopping
            // the media on another thread read it after it was freed.
            std::lock_guard<std::mutex> media(m_mediaLock);
            if (m_mediaSession != nullptr) {
                int all = -1;
                m_mediaSession->stopMedia(&all);
            }
        }
        channel->destroy();
    }
}

// Takes both pointers out under the lock, so a second call finds null and each timer is closed
// once; stop and close then run without the lock.
void CRtspClientSessionImpl::closeTimers()
{
    CSessionAliveTimer* keepAlive = nullptr;
    CSessionAliveTimer* message = nullptr;
    {
        Infra::CGuard guard(m_stateLock);
        keepAlive = m_keepAliveTimer;
        message = m_messageTimer;
        m_keepAliveTimer = nullptr;
        m_messageTimer = nullptr;
    }
    if (keepAlive != nullptr) {
        keepAlive->stop();
        {
            Infra::CGuard guard(m_resourceLock);
            // Set before the timer's close, because its notice may be handled on another thread
            // straight away. Set afterwards, the bit would never be cleared and the session never
            // deleted.
            m_resourceBits |= resourceKeepAliveTimer;
        }
        keepAlive->close();
    }
    if (message != nullptr) {
        message->stop();
        {
            Infra::CGuard guard(m_resourceLock);
            m_resourceBits |= resourceMessageTimer;
        }
        message->close();
    }
}

// Counts in the close notices the session waits for. Each clears the bit of its sender, and the
// one that leaves 0 closes the handler: with the session and the message timer outstanding, the
// timer's notice leaves resourceSelf and the session's own then leaves 0.
int CRtspClientSessionImpl::handle_message(int senderId, int msg, int)
{
    if (msg != msgCloseNotice) {
        return 0;
    }
    int remaining = 0;
    {
        Infra::CGuard guard(m_resourceLock);
        if (senderId == m_messageTimerId) {
            m_resourceBits &= ~resourceMessageTimer;
        } else if (senderId == m_keepAliveTimerId) {
            m_resourceBits &= ~resourceKeepAliveTimer;
        } else if (senderId == GetID()) {
            m_resourceBits &= ~resourceSelf;
        }
        // Read under the same hold as the clearing, so the value belongs to this notice and not to
        // one handled beside it.
        remaining = m_resourceBits;
    }
    SESSION_LOG(Info, "from_id:%ld, session_resource:%#x \n", static_cast<long>(senderId), remaining);
    if (remaining == 0) {
        Close();
    }
    return 0;
}

int CRtspClientSessionImpl::prepareSetup(int) { return 0; }

int CRtspClientSessionImpl::on_describe_rsp() { return 0; }

int CRtspClientSessionImpl::on_setup_rsp(uint32_t, int) { return 0; }

int CRtspClientSessionImpl::on_play_rsp(int, int) { return 0; }

int CRtspClientSessionImpl::reserved1(int, int) { return 0; }

// Stops the flow but frees nothing; the channel and the media session stay in place for
// closeTransport to take down.
int CRtspClientSessionImpl::stopMedia()
{
    {
        std::lock_guard<std::mutex> media(m_mediaLock);
        if (m_mediaSession != nullptr) {
            int all = -1;
            m_mediaSession->stopMedia(&all);
        }
    }
    ChannelHold channel(*this);
    if (channel) {
        channel->stop();
    }
    return 0;
}

int CRtspClientSessionImpl::closeTransport()
{
    stopMedia();
    // The connection and the media end with the session, not with its
    // deletion, which waits for the timers' close at the shared timer's
    // next tick. Nothing feeds the media session once the channel is gone,
    // and a connection completing on the reactor now makes no channel.
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        // Set before the release: a channel installed after it would have nobody left to end it.
        m_channelsEnded = true;
    }
    releaseChannel();
    {
        std::lock_guard<std::mutex> media(m_mediaLock);
        if (m_mediaSession != nullptr) {
            CMediaSession::destroy(m_mediaSession);
            m_mediaSession = nullptr;
        }
    }
    {
        Infra::CGuard guard(m_exchangeLock);
        // From here on no request can be built, which sendUserDefinedMsg answers with -1.
        m_requestBuilder.reset();
    }
    {
        Infra::CGuard guard(m_resourceLock);
        // Set before the timers are closed. Otherwise a timer's notice handled early could bring
        // the bits to 0 and have the session deleted while this method is still running.
        m_resourceBits |= resourceSelf;
    }
    closeTimers();
    // No member may be touched after this, as the notice can complete the set and lead to the
    // deletion.
    Notify(GetID(), msgCloseNotice, 0);
    return -1;
}

int CRtspClientSessionImpl::handle_closed(NetFramework::CNetHandler*)
{
    // Takes down a channel still in place; after closeTransport there is none and this does
    // nothing.
    releaseChannel();
    delete this;
    return 0;
}

int CRtspClientSessionImpl::on_trans_chn_create() { return 0; }

void CRtspClientSessionImpl::reserved2() { }

void CRtspClientSessionImpl::setMediaAdapter(StreamSvr::IMediaAdapter*) { }

void CRtspClientSessionImpl::resetTransport() { }

} // namespace StreamApp
} // namespace Orvik
