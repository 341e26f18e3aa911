/*
 * Carries a two-way audio talk with a device over one TCP connection that opens with an HTTP
 * request. start begins the connect; once the socket turns writable, handle_output hands it to an
 * interleave channel and sends the POST. onCommand reads the reply: a 401 is answered through
 * answerChallenge and sendRequest, a 200 lets sendMedia through, and another status ends the talk.
 * Device audio reaches the attached callback through onMedia, while failures meet in signalEnd,
 * which reports the end once. Call attach and setAuthInfo before start: an end signalled while no
 * callback is attached is not repeated later.
 */
#include "streamapp/rtsp/server/HttpTalkbackClientSession.h"

#include <atomic>
#include <cstring>
#include <strings.h>
#include <vector>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/StrParser.h"
#include "streamapp/authcenter/RtspClientAuth.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/HttpTalkbackStreamSeparator.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/transport/TransportChannel.h"

namespace Orvik {
namespace StreamApp {

namespace {

const char logModule[] = "HttpTalkbackClient";
// Needs a this pointer in scope; free functions and the lambda in the init function use
// TALKCLI_SLOG, which passes null instead.
#define TALKCLI_LOG(severity, format, ...) RTSP_LOG(this, logModule, severity, format, ##__VA_ARGS__)
#define TALKCLI_SLOG(severity, format, ...) RTSP_LOG(nullptr, logModule, severity, format, ##__VA_ARGS__)

// The request up to its last blank line; credentials go in between.
const char requestHead[] = "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\n"
                           "Connection: keep-alive\r\nCache-Control: no-cache\r\nContent-Type: Auido/VXAV\r\n";
const char talkRequest[] = "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\n"
                           "Connection: keep-alive\r\nCache-Control: no-cache\r\nContent-Type: Auido/VXAV\r\n\r\n";
// The - 1 leaves out the literal's terminating zero, which is not sent. Editing the request text
// without updating requestLength stops the build here.
static_assert(sizeof(talkRequest) - 1 == CHttpTalkbackClientSession::requestLength, "the talk request is 150 bytes");
const char talkUri[] = "/videotalk";

// Atomic because sessions are created on caller threads but deleted in handle_closed, which may
// run on another one.
std::atomic<int> liveClients { 0 };

// Backs the ITalkback defaults: an implementation overrides the slots it serves, and a call to one
// it does not serve fails with this error code instead of being a pure virtual.
bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

bool holds(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Makes a quoted-string for the Authorization header, putting a backslash before quotes and
// backslashes so that a value cannot end its own field early: a"b becomes "a\"b".
std::string quoted(const std::string& value)
{
    std::string text = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text + "\"";
}

// Every WWW-Authenticate value of a reply header.
std::vector<std::string> challengeValues(const std::string& reply)
{
    std::vector<std::string> values;
    const char name[] = "WWW-Authenticate:";
    size_t pos = 0;
    // Looks only behind line feeds, so the status line is never taken for a header. When the reply
    // ends in a line feed, pos equals its size and the comparison below meets the terminating
    // zero, which is no match.
    while ((pos = reply.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (strncasecmp(reply.c_str() + pos, name, sizeof(name) - 1) != 0) {
            continue;
        }
        size_t start = pos + sizeof(name) - 1;
        while (start < reply.size() && (reply[start] == ' ' || reply[start] == '\t')) {
            ++start;
        }
        // pos stays at the start of the matched line, so the next search finds this line's own end
        // and goes on with the following header. A reply with one Digest and one Basic line thus
        // gives two values.
        size_t end = reply.find_first_of("\r\n", start);
        values.push_back(reply.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return values;
}

} // namespace

const char* ITalkback::iid() { return "Talkback"; }

bool ITalkback::stop() { return notSupported(); }
bool ITalkback::start(const char*, int, int) { return notSupported(); }
bool ITalkback::attach(const FrameProc&) { return notSupported(); }
bool ITalkback::sendMedia(const uint8_t*, int) { return notSupported(); }
bool ITalkback::setAuthInfo(const char*, const char*) { return notSupported(); }
// The reserved slots keep the virtual table positions numbered in the header; removing or
// reordering one would shift those after it.
bool ITalkback::reservedSlot10() { return notSupported(); }
bool ITalkback::reservedSlot11() { return notSupported(); }
bool ITalkback::reservedSlot12() { return notSupported(); }
bool ITalkback::reservedSlot13() { return notSupported(); }
bool ITalkback::reservedSlot14() { return notSupported(); }
bool ITalkback::reservedSlot15() { return notSupported(); }
bool ITalkback::reservedSlot16() { return notSupported(); }
bool ITalkback::reservedSlot17() { return notSupported(); }
bool ITalkback::reservedSlot18() { return notSupported(); }
bool ITalkback::reservedSlot19() { return notSupported(); }
bool ITalkback::reservedSlot20() { return notSupported(); }
bool ITalkback::reservedSlot21() { return notSupported(); }
bool ITalkback::reservedSlot22() { return notSupported(); }
bool ITalkback::reservedSlot23() { return notSupported(); }
bool ITalkback::reservedSlot24() { return notSupported(); }
bool ITalkback::reservedSlot25() { return notSupported(); }
bool ITalkback::reservedSlot26() { return notSupported(); }
bool ITalkback::reservedSlot27() { return notSupported(); }
bool ITalkback::reservedSlot28() { return notSupported(); }
bool ITalkback::reservedSlot29() { return notSupported(); }
bool ITalkback::reservedSlot30() { return notSupported(); }
bool ITalkback::reservedSlot31() { return notSupported(); }
bool ITalkback::reservedSlot32() { return notSupported(); }
bool ITalkback::reservedSlot33() { return notSupported(); }
bool ITalkback::reservedSlot34() { return notSupported(); }
bool ITalkback::reservedSlot35() { return notSupported(); }

const char* CHttpTalkbackClientSession::request() { return talkRequest; }

int CHttpTalkbackClientSession::liveCount() { return liveClients; }

CHttpTalkbackClientSession::CHttpTalkbackClientSession() { ++liveClients; }

// Private, so a session is released through destroy and must live on the heap. The channel's
// callbacks are bound to this object, hence the channel is stopped before it is destroyed and
// before the members go.
CHttpTalkbackClientSession::~CHttpTalkbackClientSession()
{
    TALKCLI_LOG(Info, "~CHttpTalkbackClientSession()\n");
    if (m_channel != nullptr) {
        m_channel->stop();
        m_channel->destroy();
        m_channel = nullptr;
    }
    --liveClients;
}

void CHttpTalkbackClientSession::destroy() { Close(); }

Infra::CModuleVersion CHttpTalkbackClientSession::getVersion() const
{
    return Infra::CModuleVersion("CTaklbackImpl", 1, 0, 0, "$Rev$", "Jul 28 2016");
}

// Null is stored as an empty string. An empty user name means no credentials, and a 401 then ends
// the talk.
bool CHttpTalkbackClientSession::setAuthInfo(const char* user, const char* password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_user = user != nullptr ? user : "";
    m_password = password != nullptr ? password : "";
    return true;
}

// True means only that the connect is under way. Success shows later in started, after the
// device's 200; failure shows as an empty frame to the callback.
bool CHttpTalkbackClientSession::start(const char* address, int port, int)
{
    if (address == nullptr || port <= 0 || port > 65535) {
        TALKCLI_LOG(Error, "Invalid parameter!\n");
        return false;
    }
    NetFramework::CSockAddrStorage remote(address, static_cast<uint16_t>(port));
    if (m_sock.Connect(&remote) != 0) {
        TALKCLI_LOG(Error, "connect failed! remote_ip: %s, port: %d\n", address, port);
        return false;
    }
    TALKCLI_LOG(Info, "CHttpTalkbackClientSession::start\n");
    // A finished connect is reported as writability, a failed one as writability with an error
    // status or as an exception. The timeout of 5000000 microseconds gives the device 5 seconds
    // before handle_output_timeout ends the talk.
    if (RegisterSock(m_sock, maskWrite | maskException, connectTimeoutUs) != 0) {
        TALKCLI_LOG(Error, "connect failed! remote_ip: %s, port: %d\n", address, port);
        return false;
    }
    return true;
}

// Runs when the connect has finished, well or badly; GetConnectStatus tells which. From here on
// the socket belongs to the channel, so this handler unregisters it first and the two do not both
// react to its events.
int CHttpTalkbackClientSession::handle_output(int handle)
{
    if (handle != m_sock.GetHandle()) {
        return 0;
    }
    if (m_sock.GetConnectStatus() != 0) {
        TALKCLI_LOG(Error, "connect failed.\n");
        UnregisterSock(m_sock);
        signalEnd();
        return -1;
    }
    UnregisterSock(m_sock);
    auto* channel = StreamSvr::createTransportChannelInterleave();
    if (channel == nullptr) {
        TALKCLI_LOG(Error, "send request to server failed\n");
        signalEnd();
        return -1;
    }
    channel->addInterleaveChannel(0);
    // The callbacks are set before the channel gets its socket, so that no reply, packet or error
    // can arrive without a receiver.
    channel->setMediaCallback(StreamSvr::CTransportChannel::MediaCallback(&CHttpTalkbackClientSession::onMedia, this));
    channel->setCommandCallback(
        StreamSvr::CTransportChannelInterleave::CommandCallback(&CHttpTalkbackClientSession::onCommand, this));
    channel->setExceptionCallback(
        StreamSvr::CTransportChannelInterleave::ExceptionCallback(&CHttpTalkbackClientSession::onException, this));
    // Detach gives up m_sock's hold on the descriptor, which the channel takes over below.
    int socket = m_sock.Detach();
    {
        // Published before the request goes out, because sendRequest takes the channel from
        // m_channel. If a step below fails, the destructor still finds the channel here and
        // releases it.
        std::lock_guard<std::mutex> guard(m_lock);
        m_channel = channel;
    }
    // The order matters and || keeps it: the socket first, then the separator that cuts the reply
    // out of the stream, and the request last, since the reply may follow at once.
    if (channel->setInterleaveChannelSock(socket, true) != 0
        || channel->setStreamSeparator(new CHttpTalkbackStreamSeparator, true) != 0 || sendRequest("") != 0) {
        TALKCLI_LOG(Error, "send request to server failed\n");
        signalEnd();
        return -1;
    }
    return 0;
}

// Sends the plain request for an empty argument, otherwise the same header lines with an
// Authorization line before the blank line. Returns 0 on success and -1 when there is no frame
// memory, no channel, or the send fails.
int CHttpTalkbackClientSession::sendRequest(const std::string& authorization)
{
    std::string text = talkRequest;
    if (!authorization.empty()) {
        text = std::string(requestHead) + "Authorization: " + authorization + "\r\n\r\n";
    }
    StreamSvr::CMediaFrame frame(text.size(), StreamSvr::CMediaFrame::memoryPacket);
    StreamSvr::CTransportChannelInterleave* channel;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        channel = m_channel;
    }
    if (!frame.valid() || channel == nullptr) {
        TALKCLI_LOG(Error, "Invalid frame, maybe insufficient packet memory pool or NUll pointer(%p)\n",
            static_cast<void*>(channel));
        return -1;
    }
    // The frame was made with room for the text; emptying it lets putBuffer fill it from the
    // start.
    frame.resize(0);
    frame.putBuffer(text.data(), text.size());
    return channel->sendCommand(frame) >= 0 ? 0 : -1;
}

// Gathers the challenges from all the reply's WWW-Authenticate lines, picks the strongest and
// answers that one alone. The account is copied under the lock, so the digest work runs without
// holding it.
std::string CHttpTalkbackClientSession::answerChallenge(const std::string& reply)
{
    std::string user;
    std::string password;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        user = m_user;
        password = m_password;
    }
    if (user.empty()) {
        return std::string();
    }
    std::vector<std::string> offered;
    for (const std::string& value : challengeValues(reply)) {
        for (const std::string& challenge : CRtspClientAuth::challengesOf(value)) {
            offered.push_back(challenge);
        }
    }
    std::string challenge = CRtspClientAuth::strongestOf(offered);
    CRtspClientAuth auth;
    auth.setUserInfo(user, password);
    auth.setUri(talkUri);
    auth.setWwwAuthenticate(challenge);
    int scheme = CRtspClientAuth::schemeOf(challenge);
    std::string value;
    // Basic needs nothing from the challenge beyond its scheme, so the helper builds the whole
    // value.
    if (scheme == CRtspClientAuth::schemeBasic) {
        auth.GetAuthorization(value);
        return value;
    }
    if (scheme != CRtspClientAuth::schemeDigest || !auth.parse_auth_diget_header()) {
        return std::string();
    }
    // Realm and nonce go into the digest, so no answer can be made without them. Algorithm, opaque
    // and qop are optional and are sent back below only if the device gave them.
    const CRtspClientAuth::DigestFields& fields = auth.digestFields();
    if (!fields.realm || !fields.nonce) {
        return std::string();
    }
    // The method and URI hashed here must match the request line sent, POST /videotalk, or the
    // device computes a different response.
    std::string response = auth.auth_digest("POST", talkUri, fields, user, password);
    if (response.empty()) {
        return std::string();
    }
    value = "Digest username=" + quoted(user) + ", realm=" + quoted(*fields.realm) + ", nonce=" + quoted(*fields.nonce)
        + ", uri=" + quoted(talkUri) + ", response=" + quoted(response);
    if (fields.algorithm) {
        value += ", algorithm=" + *fields.algorithm;
    }
    if (fields.opaque) {
        value += ", opaque=" + quoted(*fields.opaque);
    }
    // The cnonce comes from the same auth object that computed the response, since with qop the
    // digest covers it; a fresh object here would not match.
    if (fields.qop) {
        value += ", qop=" + *fields.qop + ", nc=00000001, cnonce=" + quoted(auth.cnonce());
    }
    return value;
}

// Handles the text headers cut from the stream. A header without the talk server mark is ignored
// and leaves the talk as it is.
void CHttpTalkbackClientSession::onCommand(StreamSvr::CMediaFrame& frame)
{
    std::string text(reinterpret_cast<const char*>(frame.getBuffer()), frame.size());
    TALKCLI_LOG(Info, "recv msg from server:%s\n",
        StreamSvr::logExcerpt(frame.getBuffer(), static_cast<int>(frame.size())).c_str());
    if (!holds(text, "\r\n\r\n") || !holds(text, "HOST: Talk Server/1.0")) {
        return;
    }
    if (text.compare(0, 12, "HTTP/1.1 401") == 0) {
        int attempts;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // With maxAuthAttempts at 2, the first and second 401 are answered and the third ends
            // the talk, so a device that keeps refusing cannot cause an endless exchange.
            attempts = ++m_authAttempts;
        }
        std::string authorization = attempts <= maxAuthAttempts ? answerChallenge(text) : std::string();
        if (authorization.empty() || sendRequest(authorization) != 0) {
            TALKCLI_LOG(Error, "the device refused the talk: no credentials it takes\n");
            signalEnd();
        }
        return;
    }
    if (text.compare(0, 12, "HTTP/1.1 200") != 0) {
        TALKCLI_LOG(Error, "the device refused the talk\n");
        signalEnd();
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A 200 may arrive after stop or a failure; it must not open sendMedia again for a talk that
    // has ended.
    if (!m_ended) {
        m_started = true;
    }
}

void CHttpTalkbackClientSession::onMedia(int channel, StreamSvr::CMediaFrame& frame)
{
    // The callback is copied and then run without the lock: m_lock is not recursive, so a callback
    // calling sendMedia would otherwise deadlock.
    FrameProc proc;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        proc = m_proc;
    }
    frame.setType('A');
    frame.setChannel(channel);
    if (!proc.empty()) {
        proc(frame);
    }
}

// Sends one audio frame as two channel sends, a prefix and then the payload. It returns false
// until the device has accepted the talk and again once it has ended.
bool CHttpTalkbackClientSession::sendMedia(const uint8_t* data, int length)
{
    StreamSvr::CTransportChannelInterleave* channel;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_started) {
            TALKCLI_LOG(Info, "since talk have't been started or talk has been stopped, data will be dropped\n");
            return false;
        }
        channel = m_channel;
    }
    // The upper limit is the one the stream separator applies when receiving; a longer packet
    // would make a receiver using it give up the connection.
    if (data == nullptr || length <= 0 || length > CHttpTalkbackStreamSeparator::maxPayload) {
        TALKCLI_LOG(Error, "invalid pkt, packet pool is insufficient\n");
        return false;
    }
    // Both frames are allocated before anything is sent, so running out of packet memory cannot
    // leave a prefix on the stream without its payload.
    StreamSvr::CMediaFrame body(static_cast<size_t>(length), StreamSvr::CMediaFrame::memoryPacket);
    StreamSvr::CMediaFrame header(CHttpTalkbackStreamSeparator::headerSize, StreamSvr::CMediaFrame::memoryPacket);
    if (!body.valid() || !header.valid()) {
        TALKCLI_LOG(Error, "invalid pkt, packet pool is insufficient\n");
        return false;
    }
    body.resize(0);
    body.putBuffer(data, static_cast<size_t>(length));
    uint32_t size = static_cast<uint32_t>(length);
    // A dollar sign, channel 0 and the payload length, high byte first: 320 bytes give '$', 0, 0,
    // 0, 1, 64.
    const uint8_t prefix[CHttpTalkbackStreamSeparator::headerSize] = { '$', 0, static_cast<uint8_t>(size >> 24),
        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size) };
    header.resize(0);
    header.putBuffer(prefix, sizeof(prefix));
    if (channel == nullptr) {
        return true;
    }
    // One caller thread sends at a time; the channel lives as long as this object.
    if (channel->sendMedia(header, 0, 0) != 0) {
        TALKCLI_LOG(Error, "sendMedia: %p, send packet header failed\n", static_cast<void*>(this));
        return false;
    }
    if (channel->sendMedia(body, 0, 0) != 0) {
        TALKCLI_LOG(Error, "sendMedia: %p, send audio data failed\n", static_cast<void*>(this));
        return false;
    }
    return true;
}

bool CHttpTalkbackClientSession::attach(const FrameProc& proc)
{
    if (proc.empty()) {
        TALKCLI_LOG(Error, " attach invalid proc\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_proc = proc;
    return true;
}

bool CHttpTalkbackClientSession::stop()
{
    TALKCLI_LOG(Info, "end the talk now..\n");
    StreamSvr::CTransportChannelInterleave* channel;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_started = false;
        // Marks the end as already handled, so a talk stopped by its caller gets no empty frame
        // from signalEnd. The channel pointer stays set until the destructor.
        m_ended = true;
        m_proc = FrameProc();
        channel = m_channel;
    }
    // Outside the lock: a receive in progress, which the stop waits for,
    // may be waiting for it.
    if (channel != nullptr) {
        channel->stop();
    }
    return true;
}

bool CHttpTalkbackClientSession::started()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

// Connect failures, refusals and channel errors can come in more than one at a time; the one that
// sets m_ended under the lock makes the call and the others return. The callback runs outside the
// lock, as in onMedia.
void CHttpTalkbackClientSession::signalEnd()
{
    FrameProc proc;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_ended) {
            return;
        }
        m_ended = true;
        m_started = false;
        proc = m_proc;
    }
    if (!proc.empty()) {
        StreamSvr::CMediaFrame empty;
        proc(empty);
    }
}

void CHttpTalkbackClientSession::onException(int error)
{
    TALKCLI_LOG(Error, "on_exception : err = %d\n", error);
    signalEnd();
}

int CHttpTalkbackClientSession::handle_exception(int handle)
{
    TALKCLI_LOG(Info, "handle_exception\n");
    if (handle != m_sock.GetHandle()) {
        return -1;
    }
    UnregisterSock(m_sock);
    signalEnd();
    return 0;
}

// The connect did not finish in time. Unregistering first keeps later events of this socket from
// coming back to the handler.
int CHttpTalkbackClientSession::handle_output_timeout(int handle)
{
    TALKCLI_LOG(Info, "handle_output_timeout\n");
    if (handle != m_sock.GetHandle()) {
        return -1;
    }
    UnregisterSock(m_sock);
    signalEnd();
    return 0;
}

// The last step of destroy: Close leads here once the handler is closed. Nothing may touch the
// object after the delete, so the result is a constant.
int CHttpTalkbackClientSession::handle_closed(NetFramework::CNetHandler*)
{
    delete this;
    return 0;
}

// Construction registers the factory under the Talkback id and destruction removes it, so the
// factory object must live as long as clients are to be created.
CHttpTalkbackClientSessionFactory::CHttpTalkbackClientSessionFactory() { registerFor(ITalkback::iid()); }

CHttpTalkbackClientSessionFactory::~CHttpTalkbackClientSessionFactory() { unregisterFor(ITalkback::iid()); }

const char* CHttpTalkbackClientSessionFactory::getClassID() { return Component::localClassId.name; }

ITalkback* CHttpTalkbackClientSessionFactory::create() { return new CHttpTalkbackClientSession; }

void initStreamAppHttpTalkClientComponent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TALKCLI_SLOG(Info, "[StreamAppComponent] initStreamAppHttpTalkClientComponent \n");
        // Never used by name: its constructor does the registering, and being static it lives on
        // until the process exits.
        static CHttpTalkbackClientSessionFactory factory;
    });
}

} // namespace StreamApp
} // namespace Orvik
