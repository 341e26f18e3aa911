/*
 * Carries RTSP over two HTTP connections that share one x-sessioncookie value: the GET leg takes
 * replies and media to the client, the POST leg brings the client's requests in Base64. The
 * manager parses a new connection's HTTP head, lets a GET wait under its cookie, and on the
 * matching POST creates a session and gives it both sockets. The session joins and decodes the
 * POST text, cuts it into RTSP messages and hands them to onMessage. A session that ends leaves
 * the cookie map, then waits in a queue until the manager's timer closes it. The map lock covers
 * cookies and waiting legs, the queue lock the queue and timer; the code here does not nest them.
 */
#include "streamapp/rtsp/server/RtspOverHttp.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "base/Utils/Base64.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/ShutSendingSide.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/LogRedact.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::redactedForLog;

// The three macros pass this, so they work in member functions but not in the free helpers below.
#define PARSER_LOG(severity, format, ...) RTSP_LOG(this, "HttpParser", severity, format, ##__VA_ARGS__)
#define TUNNEL_LOG(severity, format, ...) RTSP_LOG(this, "RtspOverHttpSessionManager", severity, format, ##__VA_ARGS__)
#define HTTP_SESSION_LOG(severity, format, ...) RTSP_LOG(this, "RtspOverHttpSession", severity, format, ##__VA_ARGS__)

namespace {

// Names no Content-Length: in HTTP/1.0 such a body lasts until the connection ends, so replies and
// media can follow for the tunnel's whole life.
const char getReply[] = "HTTP/1.0 200 OK\r\nServer: Rtsp Server/3.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

// Bounded by length, so the bytes need no terminating zero. The result points into the caller's
// buffer; a negative length or one shorter than the needle gives null.
const char* findBytes(const char* bytes, int length, const char* needle)
{
    size_t size = strlen(needle);
    if (length < 0 || static_cast<size_t>(length) < size) {
        return nullptr;
    }
    // The last comparison ends exactly at length: with 10 bytes and a needle of 4, at runs from 0
    // to 6.
    for (size_t at = 0; at + size <= static_cast<size_t>(length); ++at) {
        if (memcmp(bytes + at, needle, size) == 0) {
            return bytes + at;
        }
    }
    return nullptr;
}

// Leaves out '=', because handleBase64 judges padding by its position in the quantum.
bool isBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The numeric address without the port, so two connections of one client compare equal. Empty when
// there is no socket or the lookup fails; callers must not take two empty results for a match.
std::string peerAddress(const Memory::TSharedPtr<NetFramework::CSock>& sock)
{
    NetFramework::CSockAddrStorage peer;
    char text[64] = {};
    if (sock.get() == nullptr || sock->GetRemoteAddr(&peer) != 0 || peer.GetIpStr(text, sizeof(text)) == nullptr) {
        return std::string();
    }
    std::string address = text;
    // A dual-stack listener shows IPv4 clients as mapped addresses.
    if (address.compare(0, 7, "::ffff:") == 0 && address.find('.') != std::string::npos) {
        // Stripped, a client compares equal whether its address came in mapped or plain form. The
        // test for a dot leaves an address alone that has the prefix but is not in dotted form.
        address.erase(0, 7);
    }
    return address;
}

// The length of the first message of the text: its header and the body its
// Content-Length announces; 0 while incomplete, -1 when it cannot fit.
int messageLength(const std::string& text)
{
    // Without the blank line the header is still arriving, unless the text has already reached the
    // size limit.
    size_t head = text.find("\r\n\r\n");
    if (head == std::string::npos) {
        return text.size() >= CRtspOverHttpSession::textSize ? -1 : 0;
    }
    // Stays 0 for a header without Content-Length, so such a message ends at its blank line. If
    // the field is repeated, the last one counts.
    long body = 0;
    size_t line = 0;
    while (line < head) {
        size_t end = text.find("\r\n", line);
        if (end == std::string::npos || end > head) {
            end = head;
        }
        static const char name[] = "Content-Length:";
        // The name is 15 characters without its terminating zero. The strict comparison asks for
        // at least one character after the colon, and case does not matter.
        if (end - line > sizeof(name) - 1 && strncasecmp(text.c_str() + line, name, sizeof(name) - 1) == 0) {
            body = strtol(text.c_str() + line + sizeof(name) - 1, nullptr, 10);
            // Checked before the sum below, so a huge or negative value cannot distort the total.
            if (body < 0 || body > CRtspOverHttpSession::textSize) {
                return -1;
            }
        }
        // On the last header line end equals head, so this steps past head and ends the loop.
        line = end + 2;
    }
    // With 100 bytes before the blank line and Content-Length 20 the total is 100 + 4 + 20 = 124.
    // When 110 bytes are there the result is 0; when 130 are there it is 124, and the other 6
    // belong to the next message.
    size_t total = head + 4 + static_cast<size_t>(body);
    if (total > CRtspOverHttpSession::textSize) {
        return -1;
    }
    return text.size() >= total ? static_cast<int>(total) : 0;
}

} // namespace

CHttpParser::CHttpParser() { memset(m_buffer, 0, sizeof(m_buffer)); }

// Refuses a piece that does not fit instead of cutting it; on -1 the buffer and its length are
// unchanged. Pieces add up until parse is called.
int CHttpParser::append(const char* bytes, int length)
{
    if (length < 0 || length > getBuffer() || (length > 0 && bytes == nullptr)) {
        return -1;
    }
    memcpy(m_buffer + m_length, bytes, static_cast<size_t>(length));
    m_length += length;
    return 0;
}

// Works in place: on complete the head is gone and the buffer holds just the bytes that followed
// it, so the same request cannot be parsed twice. The other results leave the buffer as it was.
int CHttpParser::parse()
{
    const char* end = findBytes(m_buffer, m_length, "\r\n\r\n");
    if (end == nullptr) {
        PARSER_LOG(Error, "http msg is not complete\n");
        return incomplete;
    }
    int headLength = static_cast<int>(end - m_buffer) + 4;
    if (m_length >= 3 && memcmp(m_buffer, "GET", 3) == 0) {
        m_method = "GET";
    } else if (m_length >= 4 && memcmp(m_buffer, "POST", 4) == 0) {
        m_method = "POST";
    } else {
        PARSER_LOG(Error, "unexpected HTTP request (%s)\n",
                   redactedForLog(std::string(m_buffer, static_cast<size_t>(headLength))).c_str());
        return unknownMethod;
    }
    static const char header[] = "x-sessioncookie: ";
    // Searched within the head alone, so text in the body cannot supply the cookie. The bytes must
    // match exactly, including case and the blank after the colon.
    const char* cookie = findBytes(m_buffer, headLength, header);
    const char* lineEnd = cookie != nullptr
        ? findBytes(cookie, headLength - static_cast<int>(cookie - m_buffer), "\r\n")
        : nullptr;
    if (cookie == nullptr || lineEnd == nullptr) {
        PARSER_LOG(Error, "no %s error\n", "x-sessioncookie");
        return noCookie;
    }
    cookie += sizeof(header) - 1;
    // Copied before the memmove below, which overwrites the bytes that cookie and lineEnd point
    // to.
    m_cookie.assign(cookie, static_cast<size_t>(lineEnd - cookie));
    // With 300 bytes received and a head of 260, rest is 40: those bytes move to the front, and
    // everything behind them is zeroed so that nothing of the head remains.
    int rest = m_length - headLength;
    memmove(m_buffer, m_buffer + headLength, static_cast<size_t>(rest));
    memset(m_buffer + rest, 0, static_cast<size_t>(bufferSize - rest));
    m_length = rest;
    if (rest > 0) {
        PARSER_LOG(Info, "Rtsp Request recved in first GET:%.*s, m_recvLen:%d \n", rest, m_buffer, rest);
    }
    return complete;
}

// Counts the session in here; handle_closed counts it out after the delete. The counter is shared,
// so the session's use of it does not depend on the manager still being there.
CRtspOverHttpSession::CRtspOverHttpSession(CRtspOverHttpSessionManager* manager)
    : m_manager(manager), m_liveSessions(manager != nullptr ? manager->liveSessions() : nullptr)
{
    if (m_liveSessions != nullptr) {
        m_liveSessions->add();
    }
}

// The channel is stopped before the media plane is released and destroyed after it, because
// update_transport gave the media session this channel as its transport.
CRtspOverHttpSession::~CRtspOverHttpSession()
{
    HTTP_SESSION_LOG(Info, "destroy RtspOverHttpsession \n");
    if (m_interleave != nullptr) {
        m_interleave->stop();
    }
    releaseMediaPlane();
    if (m_interleave != nullptr) {
        m_interleave->destroy();
    }
    m_post.reset();
}

bool CRtspOverHttpSession::fromClient(const Memory::TSharedPtr<NetFramework::CSock>& sock) const
{
    std::string client = clientAddress();
    // An address that could not be read matches nobody, not even another unreadable one.
    return !client.empty() && peerAddress(sock) == client;
}

std::string CRtspOverHttpSession::clientAddress() const
{
    // init writes the address under the same lock; the caller gets a copy.
    std::lock_guard<std::recursive_mutex> guard(m_exitLock);
    return m_client;
}

// Runs once the manager has taken the GET leg out of its own registration. Each failure ends the
// session through exitSession before returning -1, so the caller must neither delete it nor go on
// using it.
int CRtspOverHttpSession::init(const Memory::TSharedPtr<NetFramework::CSock>& post,
                               const Memory::TSharedPtr<NetFramework::CSock>& get, const char* body, int length)
{
    if (post.get() == nullptr || get.get() == nullptr || (length > 0 && body == nullptr)) {
        HTTP_SESSION_LOG(Error, "invalid parameter.\n");
        exitSession(true);
        return -1;
    }
    get->GetRemoteAddr(&m_peer);
    {
        std::lock_guard<std::recursive_mutex> guard(m_exitLock);
        m_client = peerAddress(get);
    }
    // Held until the return, so a read on the POST leg or a replacement of it waits for the start
    // to finish.
    std::lock_guard<std::recursive_mutex> postGuard(m_postLock);
    m_post = post;
    m_get = get;
    if (m_interleave == nullptr) {
        m_interleave = StreamSvr::createTransportChannelInterleave();
    }
    if (m_interleave == nullptr || m_interleave->setInterleaveChannelSock(get, true) != 0
        || m_interleave->setCommandCallback(
               StreamSvr::CTransportChannelInterleave::CommandCallback(&CRtspOverHttpSession::onGetMessage, this))
            != 0) {
        HTTP_SESSION_LOG(Error, "the GET leg's channel cannot be made\n");
        exitSession(true);
        return -1;
    }
    // Belongs to the channel once setStreamSeparator succeeds; until then it has to be deleted
    // here.
    auto* separator = new StreamSvr::CRtspSeparator;
    if (m_interleave->setStreamSeparator(separator, true) != 0) {
        delete separator;
        HTTP_SESSION_LOG(Error, "set StreamSeparator failed ! \n");
        exitSession(true);
        return -1;
    }
    // Set before the body is handled, so a GET leg that fails during those first requests is
    // already reported.
    m_interleave->setExceptionCallback(
        StreamSvr::CTransportChannelInterleave::ExceptionCallback(&CRtspOverHttpSession::onNetException, this));
    // Text that came along with the POST head goes first, before the socket is registered for
    // reading, which keeps the bytes in the order the client sent them.
    if (length > 0 && handleBase64(length, body) != 0) {
        // Without the body: it is the client's requests in Base64, credentials and all.
        HTTP_SESSION_LOG(Error, "parse request failed ! request msg(%d)\n", length);
        exitSession(true);
        return -1;
    }
    // A request in the body may have ended the session already; its leg must not be registered
    // then.
    if (exitState() != exitRunning || RegisterSock(*m_post, maskRead, 0) != 0) {
        exitSession(true);
        return -1;
    }
    return 0;
}

// Gives a running tunnel a new request leg. Unlike init, a failure here does not call exitSession,
// and one before the swap leaves m_post as it was.
int CRtspOverHttpSession::SetPostStream(const Memory::TSharedPtr<NetFramework::CSock>& post, int length,
                                        const char* body)
{
    if (post.get() == nullptr || (length > 0 && body == nullptr)) {
        HTTP_SESSION_LOG(Error, "set Post Stream failed, invalid param\n");
        return -1;
    }
    // Only the tunnel's own client may replace its request leg.
    if (!fromClient(post)) {
        HTTP_SESSION_LOG(Error, "POST leg from %s refused: the tunnel belongs to another client\n",
                         peerAddress(post).c_str());
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_postLock);
    if (exitState() != exitRunning) {
        return -1;
    }
    // The new text joins what m_text and m_decoded still hold, so a request may begin on one POST
    // leg and end on the next.
    if (length > 0 && handleBase64(length, body) != 0) {
        HTTP_SESSION_LOG(Error, "parse base64 request failed\n");
        return -1;
    }
    // The old leg is unregistered while m_post still refers to it. A read already on its way for
    // it is turned back by the handle check in handle_input.
    if (m_post.get() != nullptr) {
        UnregisterSock(*m_post);
    }
    m_post = post;
    return RegisterSock(*m_post, maskRead, 0) == 0 ? 0 : -1;
}

int CRtspOverHttpSession::handle_input(int handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_postLock);
    if (m_post.get() == nullptr || m_post->GetHandle() != handle) {
        // A replaced leg's last call.
        return -1;
    }
    char buffer[postReadSize + 1];
    auto* stream = static_cast<NetFramework::CSockStream*>(m_post.get());
    int got = stream->Recv(buffer, postReadSize);
    // Treated as nothing to read for now: the leg stays registered. The end of the connection is
    // expected as a negative result.
    if (got == 0) {
        return 0;
    }
    if (got < 0) {
        HTTP_SESSION_LOG(Error, "m_post_stream Recv -1,errno=%d\n", errno);
    } else if (exitState() != exitRunning && m_drainOnClose) {
        // Dropped until the deletion closes the leg.
        return 0;
    } else if (exitState() == exitRunning && handleBase64(got, buffer) != 0) {
        HTTP_SESSION_LOG(Error, "parse request failed\n");
        got = -1;
    }
    if (got < 0 || exitState() != exitRunning) {
        UnregisterSock(*m_post);
        exitSession(true);
        return -1;
    }
    return 0;
}

// Requests are joined across pieces and each complete one handled at once: under one request per piece, a
// request that TCP splits ended the session, and a second one in a piece waited unanswered for more POST data.
int CRtspOverHttpSession::handleBase64(int length, const char* bytes)
{
    // Recursive, since init, SetPostStream and handle_input come here with it held.
    std::lock_guard<std::recursive_mutex> guard(m_postLock);
    // Encoders may wrap their output, so line breaks are dropped. Other foreign characters are
    // kept and make the quantum check below fail.
    for (int i = 0; i < length; ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n') {
            m_text.push_back(bytes[i]);
        }
    }
    // Earlier calls leave at most three characters behind, so this mainly limits the size of one
    // piece.
    if (m_text.size() >= textSize) {
        HTTP_SESSION_LOG(Error, "request is too long ,will overflow the recv buf \n");
        return -1;
    }
    // Whole quanta only; each may end in padding, since clients encode
    // every request for itself.
    size_t whole = m_text.size() / 4 * 4;
    // With 10 characters pending, whole is 8: two quanta are decoded now and the last 2 characters
    // wait for the next piece.
    for (size_t at = 0; at < whole; at += 4) {
        char quantum[5] = {m_text[at], m_text[at + 1], m_text[at + 2], m_text[at + 3], 0};
        int alphabet = 0;
        // Counts the leading alphabet characters; what follows must be padding, after at least two
        // of them. "QQ==" passes with 2, "Q===" fails because 1 is too few, and "QQ=A" fails at
        // its last character.
        while (alphabet < 4 && isBase64Character(quantum[alphabet])) {
            ++alphabet;
        }
        for (int i = alphabet; i < 4; ++i) {
            if (quantum[i] != '=' || alphabet < 2) {
                HTTP_SESSION_LOG(Error, "invalid base64 text in the POST data\n");
                return -1;
            }
        }
        uint8_t decoded[5] = {};
        int count = Utils::decodeBase64(decoded, quantum);
        m_decoded.append(reinterpret_cast<const char*>(decoded), static_cast<size_t>(count));
    }
    m_text.erase(0, whole);
    // Counts the unfinished message of earlier calls together with the new bytes.
    if (m_decoded.size() >= textSize) {
        HTTP_SESSION_LOG(Error, "request is too long ,will overflow the recv buf \n");
        return -1;
    }
    return handleDecoded();
}

// Takes messages off the front of m_decoded until it is empty or the first one is incomplete. Both
// give 0, and the remainder waits for more data; -1 means that the stream cannot be continued.
int CRtspOverHttpSession::handleDecoded()
{
    while (!m_decoded.empty()) {
        if (m_decoded[0] == '$') {
            // An interleaved packet of the client (its RTCP): not a request.
            if (m_decoded.size() < 4) {
                return 0;
            }
            // The length is two bytes, high byte first, and excludes the 4-byte prefix: 0x01 and
            // 0x2C give 300, so 304 bytes are skipped. The casts keep bytes above 0x7F from
            // counting as negative.
            size_t size = 4 + ((static_cast<uint8_t>(m_decoded[2]) << 8) | static_cast<uint8_t>(m_decoded[3]));
            if (m_decoded.size() < size) {
                return 0;
            }
            m_decoded.erase(0, size);
            continue;
        }
        int length = messageLength(m_decoded);
        if (length < 0) {
            HTTP_SESSION_LOG(Error, "request is too long ,will overflow the recv buf \n");
            return -1;
        }
        if (length == 0) {
            return 0;
        }
        StreamSvr::CMediaFrame frame(static_cast<size_t>(length), StreamSvr::CMediaFrame::memoryPacket);
        if (!frame.valid()) {
            HTTP_SESSION_LOG(Error, "frame is invalid for request len(%d)\n", length);
            return -1;
        }
        frame.resize(static_cast<size_t>(length));
        memcpy(frame.getBuffer(), m_decoded.data(), static_cast<size_t>(length));
        // Removed before it is handled: the frame keeps the bytes for onMessage, and the buffer
        // already starts at the next message.
        m_decoded.erase(0, static_cast<size_t>(length));
        // The state is read for each message, because an earlier one in the same piece may have
        // ended the session; the ones behind it are then not handled.
        if (exitState() != exitRunning || onMessage(reinterpret_cast<const char*>(frame.getBuffer()), length) < 0) {
            HTTP_SESSION_LOG(Error, "handle rtsp request failed\n");
            return -1;
        }
    }
    return 0;
}

// Receives what the channel's separator cuts from the GET leg. This text is plain, not Base64, so
// it skips handleBase64. After the session's end it is logged in redacted form and dropped.
void CRtspOverHttpSession::onGetMessage(StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        return;
    }
    const char* text = reinterpret_cast<const char*>(frame.getBuffer());
    if (exitState() != exitRunning) {
        HTTP_SESSION_LOG(Warn, "recv req:%s\n",
                         redactedForLog(std::string(text, static_cast<size_t>(frame.size()))).c_str());
        return;
    }
    if (onMessage(text, static_cast<int>(frame.size())) < 0) {
        exitSession(true);
    }
}

// The channel's report that the GET leg failed. It differs from exitSession and kill in the exit
// state it records.
void CRtspOverHttpSession::onNetException(int code)
{
    HTTP_SESSION_LOG(Error, "exception occurs, exception code(%d)\n", code);
    if (leaveRunning(exitException)) {
        HTTP_SESSION_LOG(Warn, "net exception occurs, exception code(%d)\n", code);
        closeSession(true);
    }
}

// closeSession runs just when leaveRunning returns true, so failing paths may call this on a
// session that is already ending, as handle_input does when a request has just ended it.
void CRtspOverHttpSession::exitSession(bool exception)
{
    if (leaveRunning(exitEnded)) {
        HTTP_SESSION_LOG(Warn, "exit status,exceptionCause=%d\n", exception ? 1 : 0);
        closeSession(exception);
    }
}

void CRtspOverHttpSession::kill()
{
    if (leaveRunning(exitKilled)) {
        HTTP_SESSION_LOG(Warn, "session was killed,  cleanup....\n");
        closeSession(true);
    }
}

// Replies leave on the GET leg's channel, the one that also carries media, and not on the POST
// socket. Before init has made that channel the result is -1.
int CRtspOverHttpSession::sendData(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    size_t length = strlen(text);
    StreamSvr::CMediaFrame frame(length, StreamSvr::CMediaFrame::memoryPacket);
    if (!frame.valid() || m_interleave == nullptr) {
        HTTP_SESSION_LOG(Error, "media frame alloc failed, alloc size=%u \n", static_cast<unsigned>(length));
        return -1;
    }
    frame.resize(length);
    memcpy(frame.getBuffer(), text, length);
    return m_interleave->sendCommand(frame) < 0 ? -1 : 0;
}

int CRtspOverHttpSession::setAlgorithm(int svc)
{
    if (m_interleave == nullptr) {
        HTTP_SESSION_LOG(Error, "CRtspOverHttpSession::setAlgorithm fail!\n");
        return -1;
    }
    // Any non-zero svc becomes 8 and zero stays 0, the same pair update_transport passes when it
    // installs the strategy.
    int algorithm = svc != 0 ? 8 : 0;
    return m_interleave->setStrategy(0, &algorithm);
}

// Called for a track once its transport is chosen. It needs the channel from init and a media
// session, and is repeated for each track, so the steps that may happen once are guarded by flags.
int CRtspOverHttpSession::update_transport(int mediaIndex)
{
    if (mediaIndex < 0 || mediaIndex >= trackCount || m_interleave == nullptr || m_media == nullptr) {
        HTTP_SESSION_LOG(Error, "update transport failed, mediaIndex[%d] is out of range\n", mediaIndex);
        return -1;
    }
    TrackTransport& track = m_tracks[mediaIndex];
    // A track with another transport kind counts as done; the GET leg's channel has nothing to
    // carry for it.
    if (track.transKind != TransportInfo::tcpInterleaved) {
        return 0;
    }
    // Both channel numbers lead to the same media index, so the track's RTP and RTCP share it.
    m_interleave->addInterleaveChannel(track.rtpChannel, mediaIndex);
    m_interleave->addInterleaveChannel(track.rtcpChannel, mediaIndex);
    if (m_media->setTransport(m_interleave, nullptr) != 0) {
        return -1;
    }
    // Once per session: the channel refuses a second strategy, which made the second track's SETUP fail.
    if (!m_strategyInstalled) {
        // The GET leg's frames go through the adaptive sender, which drops
        // them by level for a client that cannot take them.
        auto* strategy = new StreamSvr::CTransportStrategy;
        StreamSvr::StreamSendStrategyConfig settings;
        // The chain stops at the first failure. The strategy goes to the channel last, fully set
        // up, and until that step succeeds it is still owned here, hence the delete below.
        if (strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlNone) != 0 || strategy->setTransStrategy(settings) != 0
            || strategy->setAlgorithm(currentRtspSvrSessionConfig().svc ? 8 : 0) != 0
            || m_interleave->setTransStrategyProcessor(strategy) != 0) {
            HTTP_SESSION_LOG(Error, "mediaIndex=%d, the send strategy cannot be installed\n", mediaIndex);
            delete strategy;
            return -1;
        }
        // Set after success alone, so a SETUP that failed here can try again.
        m_strategyInstalled = true;
    }
    // Handing over the adapter ends this session's ownership. If the channel refuses it, the flag
    // stays set and the session remains the owner.
    if (m_replayAdapterOwned) {
        if (m_interleave->setMediaAdapter(m_replayAdapter) != 0) {
            return -1;
        }
        m_replayAdapterOwned = false;
    }
    return 0;
}

void CRtspOverHttpSession::createAuthModule(const char* request)
{
    // The pointer to member tells the shared routine which configuration field holds the
    // authentication type, so the tunnel can have its own setting.
    createAuthModuleOf(request, &RtspSvrSessionConfig::RtspSvrConfigRtspOverHttpAuthType);
}

void CRtspOverHttpSession::destroy_session()
{
    // The client reads the last reply on the GET leg and then its end; both
    // legs are read and what comes dropped until the deletion.
    bool draining = m_drainOnClose && m_get.get() != nullptr
        && m_get->GetType() == NetFramework::CSock::sockTypeStream && shutSendingSide(m_get->GetHandle());
    // While draining, the channel has to keep running to read the GET leg; the destructor stops it
    // in that case.
    if (!draining && m_interleave != nullptr) {
        m_interleave->stop();
    }
    m_machine->stop();
    releaseTalkSink();
    if (m_multicastChannel != nullptr) {
        // The channel is shared: the session leaves it, the other sessions' streams go on.
        releaseMediaPlane();
    } else if (m_media != nullptr) {
        int all = -1;
        m_media->stopMedia(&all);
    }
    HTTP_SESSION_LOG(Info, "CRtspOverHttpSession::destroy_session \n");
    // The last step: from here the manager decides when the session is closed and deleted, so
    // nothing may touch its members afterwards.
    if (m_manager != nullptr) {
        m_manager->collect(this);
    }
}

// The counter is copied first because the member goes with the object. Counting out after the
// delete means that whoever watches the count sees it fall once the destructor has finished.
int CRtspOverHttpSession::handle_closed(NetFramework::CNetHandler*)
{
    std::shared_ptr<CLiveSessions> sessions = m_liveSessions;
    delete this;
    if (sessions != nullptr) {
        sessions->remove();
    }
    return 0;
}

// Read anew for each GET leg that starts to wait, so a change applies to the legs that arrive
// after it.
std::atomic<int> CRtspOverHttpSessionManager::s_getWaitUs{CRtspOverHttpSessionManager::getWaitUs};

CRtspOverHttpSessionManager::CRtspOverHttpSessionManager(const std::shared_ptr<CLiveSessions>& liveSessions)
    : m_liveSessions(liveSessions)
{
}

CRtspOverHttpSessionManager::~CRtspOverHttpSessionManager() = default;

size_t CRtspOverHttpSessionManager::tunnels() const
{
    std::lock_guard<std::mutex> guard(m_mapLock);
    size_t count = 0;
    for (const auto& entry : m_cookies) {
        // A GET leg still waiting for its POST has an entry without a session and is not counted.
        count += entry.second.session != nullptr ? 1 : 0;
    }
    return count;
}

// The whole HTTP head must be in these bytes: an incomplete one is refused, not kept for more
// data. Bytes behind a POST head become the session's first body.
int CRtspOverHttpSessionManager::addConnection(const char* bytes, int length,
                                               const Memory::TSharedPtr<NetFramework::CSock>& sock)
{
    CHttpParser parser;
    if (parser.getBuffer() < length) {
        TUNNEL_LOG(Error, "insufficient buffer, data len=%d, buf len=%d\n", length, parser.getBuffer());
        return -1;
    }
    parser.append(bytes, length);
    if (parser.parse() != CHttpParser::complete) {
        TUNNEL_LOG(Error, "http parse failed, req:%s\n",
                   redactedForLog(std::string(bytes, static_cast<size_t>(length))).c_str());
        return -1;
    }
    if (handle_http_request(parser, sock) != 0) {
        TUNNEL_LOG(Error, "handle_http_request failed, req:%s\n",
                   redactedForLog(std::string(bytes, static_cast<size_t>(length))).c_str());
        return -1;
    }
    return 0;
}

// Decides by cookie and method. With an unknown cookie a GET starts to wait and a POST is refused;
// with a known one a GET is refused, and a POST completes the waiting tunnel or replaces the leg
// of a running one. Calls into the session come after the map lock is released, since a failing
// init leads to collect, which takes that lock.
int CRtspOverHttpSessionManager::handle_http_request(CHttpParser& parser,
                                                     const Memory::TSharedPtr<NetFramework::CSock>& sock)
{
    if (sock.get() == nullptr) {
        TUNNEL_LOG(Error, "handle http request failed, invalid parameter.\n");
        return -1;
    }
    const std::string& cookie = parser.cookie();
    CRtspOverHttpSession* session = nullptr;
    Memory::TSharedPtr<NetFramework::CSock> get;
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        // Under the map lock, which the stop takes for its copy of the
        // sessions after it set the flag: no tunnel starts that it misses.
        if (m_stopping.load() != 0) {
            TUNNEL_LOG(Error, "tunnel manager is stopping, http request refused\n");
            return -1;
        }
        auto found = m_cookies.find(cookie);
        if (found == m_cookies.end()) {
            if (parser.method() != "GET") {
                TUNNEL_LOG(Error, "POST Request,no cookie match, cookie:%s\n", cookie.c_str());
                return -1;
            }
            auto* stream = static_cast<NetFramework::CSockStream*>(sock.get());
            // Sent before anything is recorded, so a failed or partial send leaves no entry to
            // undo.
            if (stream->Send_n(getReply, static_cast<int>(sizeof(getReply) - 1), 5000000)
                != static_cast<int>(sizeof(getReply) - 1)) {
                TUNNEL_LOG(Error, "new_sock->Send failed ret<0, errno=%d\n", errno);
                return -1;
            }
            // The cookie entry, the handle's entry and the count change together; dropWaiting is
            // the reverse of these three lines.
            m_cookies[cookie].get = sock;
            m_waitingGets[sock->GetHandle()] = cookie;
            ++m_waiting;
            if (RegisterSock(*sock, maskRead, s_getWaitUs.load()) != 0) {
                dropWaiting(sock->GetHandle());
                return -1;
            }
            return 0;
        }
        if (parser.method() == "GET") {
            TUNNEL_LOG(Error, "multicast GET with same cookie not supported, cookie:%s\n", cookie.c_str());
            return -1;
        }
        session = found->second.session;
        if (session == nullptr) {
            // Only the GET leg's own client may complete the tunnel.
            if (peerAddress(found->second.get) != peerAddress(sock) || peerAddress(sock).empty()) {
                TUNNEL_LOG(Error, "POST leg from %s refused: the GET leg came from another address\n",
                           peerAddress(sock).c_str());
                return -1;
            }
            // Copied out before the entry lets go of it. The manager stops watching the socket
            // here, because from now on the session's channel reads it.
            get = found->second.get;
            UnregisterSock(*get);
            m_waitingGets.erase(get->GetHandle());
            --m_waiting;
            session = new CRtspOverHttpSession(this);
            // Entered under the same lock that found the waiting leg, so another POST with this
            // cookie finds the session and does not create a second one.
            found->second.session = session;
            found->second.get.reset();
        }
    }
    // No GET was taken over, so the session existed before and this POST just replaces its request
    // leg.
    if (get.get() == nullptr) {
        if (session->SetPostStream(sock, parser.bodyLength(), parser.body()) != 0) {
            TUNNEL_LOG(Error, "SetPostStream failed\n");
            return -1;
        }
        return 0;
    }
    if (session->init(sock, get, parser.body(), parser.bodyLength()) != 0) {
        // The failed start ended the session, which collect took out of the map.
        TUNNEL_LOG(Error, "init failed for mesg(len:%d) \n", parser.bodyLength());
        return -1;
    }
    return 0;
}

// The caller holds m_mapLock. An unknown handle is ignored, so a timeout and a disconnect may both
// report the same leg.
void CRtspOverHttpSessionManager::dropWaiting(int handle)
{
    auto found = m_waitingGets.find(handle);
    if (found == m_waitingGets.end()) {
        return;
    }
    auto entry = m_cookies.find(found->second);
    if (entry != m_cookies.end() && entry->second.session == nullptr) {
        if (entry->second.get.get() != nullptr) {
            UnregisterSock(*entry->second.get);
            // Kept instead of released, because this can run inside the socket's own callback;
            // handle_timeout lets it go.
            m_dropped.push_back(entry->second.get);
        }
        m_cookies.erase(entry);
    }
    // Comes after the cookie lookup, which uses the string stored in this entry.
    m_waitingGets.erase(found);
    --m_waiting;
}

int CRtspOverHttpSessionManager::handle_input(int handle)
{
    Memory::TSharedPtr<NetFramework::CSock> get;
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        auto found = m_waitingGets.find(handle);
        if (found == m_waitingGets.end()) {
            return 0;
        }
        // The copied reference keeps the socket alive while it is read without the lock, even if
        // the leg is dropped meanwhile.
        get = m_cookies[found->second].get;
    }
    if (get.get() == nullptr) {
        return 0;
    }
    auto* stream = static_cast<NetFramework::CSockStream*>(get.get());
    char buffer[8192];
    // Reads until nothing is left and discards it: before the POST arrives, what the client sends
    // on the GET leg has no receiver.
    for (;;) {
        int got = stream->Recv(buffer, sizeof(buffer));
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            TUNNEL_LOG(Warn, "http GET connection disconnected\n");
            {
                std::lock_guard<std::mutex> guard(m_mapLock);
                dropWaiting(handle);
            }
            // Closed at the next tick; not -1 (see the session manager).
            std::lock_guard<std::mutex> guard(m_queueLock);
            armTimer();
            return 0;
        }
    }
}

// No POST came within the wait given to RegisterSock. The timer is armed even with no session
// queued, since its tick is what releases the dropped socket.
int CRtspOverHttpSessionManager::handle_input_timeout(int handle)
{
    TUNNEL_LOG(Warn, "http GET Request Timeout\n");
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        dropWaiting(handle);
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    armTimer();
    return 0;
}

void CRtspOverHttpSessionManager::collect(CRtspOverHttpSession* session)
{
    {
        // The cookie goes first, so no later POST can find a session that is waiting to be closed.
        std::lock_guard<std::mutex> guard(m_mapLock);
        for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
            if (it->second.session == session) {
                m_cookies.erase(it);
                break;
            }
        }
    }
    TUNNEL_LOG(Info, "collect, session=%p \n", static_cast<void*>(session));
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Armed first: arming starts the tick count anew.
    armTimer();
    // Stamps never decrease along the queue, which lets handle_timeout look at the front alone.
    m_queue.push_back({session, m_ticks});
}

// The caller holds m_queueLock. A running timer is left alone, since resetting m_ticks would
// falsify the stamps already queued. If SetTimer fails, m_timer stays 0 and the next call tries
// again.
void CRtspOverHttpSessionManager::armTimer()
{
    if (m_timer == 0) {
        int timer = SetTimer(1000000);
        if (timer != -1) {
            m_timer = timer;
            m_ticks = 0;
        }
    }
}

int64_t CRtspOverHttpSessionManager::handle_timeout(int)
{
    std::vector<Memory::TSharedPtr<NetFramework::CSock>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        // Swapped out so that the last references are released after the lock is given up.
        dropped.swap(m_dropped);
    }
    dropped.clear();
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // For a session queued with stamp 0 the first tick sees a difference of 0 and raises
        // m_ticks to 1; it is closed on the first tick that finds the difference at collectTicks.
        while (!m_queue.empty() && m_ticks - m_queue.front().stamp >= collectTicks) {
            m_queue.front().session->Close();
            m_queue.pop_front();
        }
        // The count advances while sessions wait; with an empty queue the timer is given up until
        // armTimer is called again.
        if (!m_queue.empty()) {
            ++m_ticks;
        } else if (m_timer != 0) {
            DestroyTimer(m_timer);
            m_timer = 0;
        }
    }
    // Called with no lock held, because it takes both in turn. It may close the manager, so no
    // member is used after it.
    closeIfDone();
    return 0;
}

// Closes the manager once a stop was requested and both the cookie map and the queue are empty.
// Otherwise a later tick checks again; a session that ends arms the timer through collect.
void CRtspOverHttpSessionManager::closeIfDone()
{
    if (m_stopping.load() == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        if (!m_cookies.empty()) {
            return;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_queue.empty()) {
            return;
        }
        if (m_timer != 0) {
            DestroyTimer(m_timer);
            m_timer = 0;
        }
    }
    // The exchange lets Close run once, even if two calls get this far.
    if (!m_closing.exchange(true)) {
        Close();
    }
}

void CRtspOverHttpSessionManager::updateConfig(const RtspSvrSessionConfig& previous, const RtspSvrSessionConfig& next)
{
    if (previous.svc == next.svc) {
        return;
    }
    TUNNEL_LOG(Info, "Update svc Config, enableSvc=%d \n", next.svc ? 1 : 0);
    // Holding the lock keeps the session pointers valid, since collect needs it to remove an entry
    // before the session can be queued for closing.
    std::lock_guard<std::mutex> guard(m_mapLock);
    for (auto& entry : m_cookies) {
        if (entry.second.session != nullptr) {
            entry.second.session->setAlgorithm(next.svc ? 1 : 0);
        }
    }
}

// Refuses new tunnels and drops the waiting GET legs. Without force the running sessions go on
// until they end by themselves, and the manager closes after the last one.
void CRtspOverHttpSessionManager::stopAll(bool force)
{
    m_stopping = 1;
    std::vector<CRtspOverHttpSession*> sessions;
    {
        std::lock_guard<std::mutex> guard(m_mapLock);
        // Waiting GET legs go at once.
        std::vector<int> waiting;
        // The handles are copied first because dropWaiting erases from the map this loop walks.
        for (auto& entry : m_waitingGets) {
            waiting.push_back(entry.first);
        }
        for (int handle : waiting) {
            dropWaiting(handle);
        }
        for (auto& entry : m_cookies) {
            if (entry.second.session != nullptr) {
                sessions.push_back(entry.second.session);
            }
        }
    }
    // Done without the map lock, which collect takes when a session ends.
    if (force) {
        for (CRtspOverHttpSession* session : sessions) {
            session->kill();
        }
    }
    {
        // Armed even when nothing is queued, so that a tick comes to release the dropped sockets
        // and run closeIfDone.
        std::lock_guard<std::mutex> guard(m_queueLock);
        armTimer();
    }
}

// The manager deletes itself after its Close, so it must live on the heap and its creator must not
// delete it as well.
int CRtspOverHttpSessionManager::handle_closed(NetFramework::CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace StreamApp
} // namespace Orvik
