/*
 * Runs the device's end of a talk connection, from taking over the socket to deleting the session.
 * The first bytes, and later the transport's records, split into requests for deal_request and
 * audio for onMedia; deal_request authorises the talker, takes the decoder, replies and starts the
 * encoders, whose packets onDeviceAudio sends back on the same channel. m_status, under m_lock, is
 * what the threads share, and audio passes in either direction only while it says statusTalking.
 * stopTalk only changes the status and posts a message; teardown then releases encoders, channel
 * and decoder in that order and closes the handler, and handle_closed lets the object go. A
 * process-wide list and a set of serials let stopAll end the sessions and awaitGone wait for them.
 */
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "net/NetFramework/StrParser.h"
#include "streamapp/authcenter/AuthModule.h"
#include "streamapp/authcenter/BasicAuth.h"
#include "streamapp/authcenter/DigestAuth.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/HttpTalkbackStreamSeparator.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/ShutSendingSide.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamApp {

namespace {

const char logModule[] = "HttpTalkbackSvrSession";
// The first form passes this, so it is for the session's members; the second passes null and
// serves free functions, static methods and the factory.
#define TALKSVR_LOG(severity, format, ...) RTSP_LOG(this, logModule, severity, format, ##__VA_ARGS__)
#define TALKSVR_SLOG(severity, format, ...) RTSP_LOG(nullptr, logModule, severity, format, ##__VA_ARGS__)

const char talkReply[] = "HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\nCache-Control: "
                         "no-cache\r\nContent-Type:Audio/VXAV\r\n\r\n";
// sizeof counts the terminating zero, hence the minus one. The lines add up as 17 + 23 + 24 + 25 +
// 25 and 2 for the blank line, 116 in all.
static_assert(sizeof(talkReply) - 1 == CHttpTalkbackSvrSession::replyLength, "the talk reply is 116 bytes");

// The process's sessions: each from its constructor's end to its
// destructor's start (what stopAll ends), and the serials of those not
// destroyed to the last member yet.
std::mutex sessionsLock;
std::condition_variable sessionsGone;
std::set<CHttpTalkbackSvrSession*> sessions;
// Ordered, and serials only grow, so the first element is always the oldest session still alive;
// awaitGone relies on that.
std::set<uint64_t> aliveSerials;
// Zero means that no session was made yet: the first one gets 1, so awaitGone(0) returns at once.
uint64_t lastSerial = 0;
std::atomic<bool> bareRequestAccepted { false };

// The search is bounded by length, so the text needs no terminating zero.
bool holds(const char* text, int length, const char* word)
{
    return NetFramework::MemFind(text, length, word, static_cast<int>(strlen(word))) != nullptr;
}

// The value of a header of the text (name without the colon, any case), up
// to its line end; empty when absent.
std::string headerValue(const char* text, int length, const char* name)
{
    size_t nameLength = strlen(name);
    // The bound keeps the colon's place readable: for "Authorization", 13 letters long, at least
    // 14 bytes must remain from i on.
    for (int i = 0; i + static_cast<int>(nameLength) + 1 <= length; ++i) {
        // A name counts only right after a line feed, so the request line never matches, nor does
        // the same word in the middle of another header's value.
        bool lineStart = i > 0 && text[i - 1] == '\n';
        if (!lineStart || strncasecmp(text + i, name, nameLength) != 0 || text[i + nameLength] != ':') {
            continue;
        }
        // With "Authorization: Basic abc" starting at i, the colon is at i + 13, p starts at i +
        // 14 and skips the blank, and the result is "Basic abc". The first matching header wins,
        // and one with an empty value looks the same as an absent one.
        int p = i + static_cast<int>(nameLength) + 1;
        while (p < length && (text[p] == ' ' || text[p] == '\t')) {
            ++p;
        }
        int end = p;
        while (end < length && text[end] != '\r' && text[end] != '\n') {
            ++end;
        }
        return std::string(text + p, static_cast<size_t>(end - p));
    }
    return std::string();
}

// What a talker asks for: the device's audio both ways, checked as live
// monitoring of the first channel.
AuthStream talkStream()
{
    AuthStream stream;
    stream.channel = 1;
    stream.live = true;
    return stream;
}

// A module of the server's auth type whose request is the talk: the URI of
// the request line stays the request's (a Digest answer names it), the right
// checked is the talk's.
template <typename Base> class CTalkAuth : public Base {
public:
    explicit CTalkAuth(int accountType)
        : Base(accountType)
    {
    }
    int setRequest(const char* request, int length) override
    {
        // The base call goes first, so that no stream it may set from the request text outlasts
        // the assignment below.
        Base::setRequest(request, length);
        this->m_stream = talkStream();
        return 0;
    }
};

// Basic or Digest as the talker chooses; the challenge offers Digest first.
class CTalkAlterAuth : public CAuthModule {
public:
    explicit CTalkAlterAuth(int accountType)
        : CAuthModule(accountType)
        , m_basic(accountType)
        , m_digest(accountType)
    {
    }
    int getChallenge(AuthHeader headers[maxChallenges], int& count) override
    {
        // Basic fills an array of its own and is appended behind what Digest left in headers, as
        // long as there is room; the order in headers is the order of the lines in the 401 answer.
        AuthHeader basic[maxChallenges];
        int basicCount = 0;
        m_digest.getChallenge(headers, count);
        m_basic.getChallenge(basic, basicCount);
        for (int i = 0; i < basicCount && count < maxChallenges; ++i) {
            headers[count++] = basic[i];
        }
        return 1;
    }
    int verify(const char* credentials, const char* clientAddress) override
    {
        // The scheme's name is compared in any case. Whatever does not begin with "Digest", null
        // included, is left for the Basic module to judge.
        if (credentials != nullptr && strncasecmp(credentials, "Digest", 6) == 0) {
            return m_digest.verify(credentials, clientAddress);
        }
        return m_basic.verify(credentials, clientAddress);
    }
    int setRequest(const char* request, int length) override
    {
        // Both modules get the request, because the challenge is built from both and the scheme
        // the talker picks is known only in verify.
        m_basic.setRequest(request, length);
        m_digest.setRequest(request, length);
        return 0;
    }

private:
    CTalkAuth<CBasicAuth> m_basic;
    CTalkAuth<CDigestAuth> m_digest;
};

// The caller owns the result and ends it with release. Null stands for a type without a module,
// which authorise answers with 403; authNone does not get this far, since authorise lets it in
// earlier.
IAuthModule* createTalkAuth(int authType)
{
    switch (authType) {
    case RtspSvrSessionConfig::authBasic:
        return new CTalkAuth<CBasicAuth>(CAuthModule::accountRtspClient);
    case RtspSvrSessionConfig::authDigest:
        return new CTalkAuth<CDigestAuth>(CAuthModule::accountRtspClient);
    case RtspSvrSessionConfig::authAlter:
        return new CTalkAlterAuth(CAuthModule::accountRtspClient);
    default:
        return nullptr;
    }
}

// Gives the peer's address as text without the port; empty when the socket has no peer or is of
// another family, since text starts zeroed.
std::string peerAddressOf(int handle)
{
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return std::string();
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    }
    std::string result = text;
    // An IPv4 peer on an IPv6 socket shows up as "::ffff:a.b.c.d"; cutting the 7 characters leaves
    // the plain IPv4 form, the same as on an IPv4 socket.
    if (result.compare(0, 7, "::ffff:") == 0) {
        result.erase(0, 7);
    }
    return result;
}

// Only logs; the session's status stays as it is.
void onDecoderInterrupt() { TALKSVR_SLOG(Info, "recv interrupt signal\n"); }

} // namespace

const char* IHttpTalkbackSvrSession::iid() { return "HttpTalkbackSvrSession"; }

// The default for an implementation that takes no connection: it fails with errorNotSupported and
// leaves the handle alone.
bool IHttpTalkbackSvrSession::init(int, const char*, int)
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

const char* CHttpTalkbackSvrSession::reply() { return talkReply; }

int CHttpTalkbackSvrSession::liveCount()
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    // Counts serials and not the list, so a session whose destructor is still running is included.
    return static_cast<int>(aliveSerials.size());
}

uint64_t CHttpTalkbackSvrSession::stopAll()
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    // Under the list's lock: a listed session is not destroyed meanwhile.
    for (CHttpTalkbackSvrSession* session : sessions) {
        // This must stay a mere request: a session destroyed inside the loop would need
        // sessionsLock again and would change the set being walked. stopTalk takes m_lock here,
        // which fixes the order of the two locks.
        session->stopTalk();
    }
    return lastSerial;
}

void CHttpTalkbackSvrSession::awaitGone(uint64_t serial)
{
    std::unique_lock<std::mutex> guard(sessionsLock);
    // With serials 4 and 7 alive and 5 asked for, the wait goes on until 4 is gone; then the first
    // is 7 and it ends. Sessions made after stopAll therefore do not prolong it.
    auto gone = [serial] { return aliveSerials.empty() || *aliveSerials.begin() > serial; };
    // The wait lets go of sessionsLock, which the ending sessions need. It has no overall limit,
    // so it must not run on a thread that one of the awaited teardowns needs.
    while (!sessionsGone.wait_for(guard, std::chrono::milliseconds(reportMs), gone)) {
        TALKSVR_SLOG(Warn, "stop waits for %d talk sessions to be destroyed\n", static_cast<int>(aliveSerials.size()));
    }
}

CHttpTalkbackSvrSession::CAlive::CAlive()
    : serial([] {
        // Counting and inserting under one lock makes the serials follow the order in which the
        // sessions were made.
        std::lock_guard<std::mutex> guard(sessionsLock);
        aliveSerials.insert(++lastSerial);
        return lastSerial;
    }())
{
}

CHttpTalkbackSvrSession::CAlive::~CAlive()
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    aliveSerials.erase(serial);
    // Wakes all waiters, since several callers may wait for different serials.
    sessionsGone.notify_all();
}

void CHttpTalkbackSvrSession::setAcceptBareRequest(bool accept) { bareRequestAccepted = accept; }

bool CHttpTalkbackSvrSession::acceptBareRequest() { return bareRequestAccepted; }

CHttpTalkbackSvrSession::CHttpTalkbackSvrSession(const Component::TComPtr<Media::IDevAudioEnc>& encoder0,
    const Component::TComPtr<Media::IDevAudioEnc>& encoder1, const Component::TComPtr<Media::IAudioDec>& audio)
    : m_audio(audio)
{
    m_encoder[0] = encoder0;
    m_encoder[1] = encoder1;
    // Last in the constructor, so that stopAll finds only sessions whose members are set. A stop
    // that comes before init is done meets m_starting and is just noted as statusStopAsked.
    std::lock_guard<std::mutex> guard(sessionsLock);
    sessions.insert(this);
}

CHttpTalkbackSvrSession::~CHttpTalkbackSvrSession()
{
    {
        // First in the destructor: it waits for a running stopAll to finish, and afterwards none
        // can reach this session while its members go.
        std::lock_guard<std::mutex> guard(sessionsLock);
        sessions.erase(this);
    }
    TALKSVR_LOG(Info, "CHttpTalkbackSvrSession::~CHttpTalkbackSvrSession()\n");
    if (m_auth != nullptr) {
        m_auth->release();
    }
}

void CHttpTalkbackSvrSession::destroy()
{
    // handle_closed sets m_closed before it gives up the session's own reference, so a destroy
    // that follows from this deletes at once and does not start a second teardown.
    if (m_closed) {
        delete this;
        return;
    }
    // Never given a connection: nothing closed the handler yet.
    teardown();
}

Infra::CModuleVersion CHttpTalkbackSvrSession::getVersion() const
{
    return Infra::CModuleVersion("CHttpTalkbackSvrSession", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

bool CHttpTalkbackSvrSession::init(int handle, const char* bytes, int length)
{
    // The exchange makes sure that only one reference is taken, as handle_closed releases only
    // one. It is taken on failure too, and the teardown that stopTalk asks for below gives it
    // back.
    if (!m_selfHeld.exchange(true)) {
        addRef();
    }
    bool started = false;
    {
        // The decoder and encoders it starts are the host's.
        CSessionCallout callout;
        started = start(handle, bytes, length);
    }
    bool stopAsked = false;
    {
        // Clearing m_starting and reading the status under one lock loses no stop: one that came
        // earlier shows as statusStopAsked, and one that comes later is carried out by stopTalk
        // itself.
        std::lock_guard<std::mutex> guard(m_lock);
        m_starting = false;
        stopAsked = m_status == statusStopAsked;
    }
    if (!started || stopAsked) {
        stopTalk();
        return false;
    }
    return true;
}

bool CHttpTalkbackSvrSession::start(int handle, const char* bytes, int length)
{
    if (handle <= 0 || bytes == nullptr || length <= 0) {
        TALKSVR_LOG(
            Error, "Invalid parameter, sock=%d, buf=%p, len=%d\n", handle, static_cast<const void*>(bytes), length);
        // Kept even for a refused call, so that teardown closes a valid socket that came with bad
        // bytes.
        m_handle = handle;
        return false;
    }
    m_handle = handle;
    m_peer = peerAddressOf(handle);
    // Armed before any request is read and not renewed by a 401, so the challenge and the talker's
    // answer must fit into this one wait.
    m_loginTimer = SetTimer(CSessionManager::listenerWait());
    if (m_channel == nullptr) {
        m_channel = StreamSvr::createTransportChannelInterleave();
    }
    if (m_channel == nullptr) {
        TALKSVR_LOG(Error, "create interleave channel failed\n");
        return false;
    }
    m_channel->addInterleaveChannel(0);
    m_channel->setMediaCallback(StreamSvr::CTransportChannel::MediaCallback(&CHttpTalkbackSvrSession::onMedia, this));
    m_channel->setExceptionCallback(
        StreamSvr::CTransportChannelInterleave::ExceptionCallback(&CHttpTalkbackSvrSession::onException, this));
    // Set before the first reply goes out; items reach it only once the
    // separator is in place below.
    m_channel->setCommandCallback(
        StreamSvr::CTransportChannelInterleave::CommandCallback(&CHttpTalkbackSvrSession::onCommand, this));
    auto* strategy = new StreamSvr::CTransportStrategy;
    strategy->init(0, 0);
    StreamSvr::StreamSendStrategyConfig config;
    strategy->setTransStrategy(config);
    strategy->setAlgorithm(0);
    m_channel->setTransStrategyProcessor(strategy);

    if (m_channel->setInterleaveChannelSock(handle, true) != 0) {
        TALKSVR_LOG(Error, " set interleave channel sock faild\n");
        return false;
    }
    // From here the channel closes the socket. The failures above leave this false, and teardown
    // closes the handle itself.
    m_handleTaken = true;

    // The first bytes go through the separator before the transport reads
    // on: audio behind the header is not lost.
    auto* separator = new CHttpTalkbackStreamSeparator;
    bool ok = true;
    int room = 0;
    uint8_t* buffer = separator->GetBuffer(room);
    if (buffer == nullptr || length > room) {
        TALKSVR_LOG(Error, "first bytes of %d do not fit the talk buffer\n", length);
        ok = false;
    } else {
        memcpy(buffer, bytes, static_cast<size_t>(length));
        int count = separator->separate(length);
        if (count < 0) {
            ok = false;
        }
        StreamSvr::SeparatedPacket* records = separator->getPackets(count);
        // The records keep their order of arrival. When a request and an audio packet came in one
        // read, the first record sets statusTalking and the second is then played. The loop ends
        // at the first request that fails.
        for (int i = 0; ok && i < count; ++i) {
            if (records[i].channel == -1) {
                const char* text = reinterpret_cast<const char*>(records[i].frame.getBuffer());
                if (deal_request(text, records[i].length) != 0) {
                    int status;
                    {
                        std::lock_guard<std::mutex> guard(m_lock);
                        status = m_status;
                    }
                    TALKSVR_LOG(Error, "status[%d]: deal request [%s] failed\n", status,
                        StreamSvr::logExcerpt(records[i].frame.getBuffer(), records[i].length).c_str());
                    ok = false;
                }
            } else {
                onMedia(records[i].channel, records[i].frame);
            }
        }
    }
    if (!ok) {
        // Nothing reads the connection without its separator: it closes at once.
        m_drainOnClose = false;
        // The separator was not handed to the channel yet, so it is still this method's to delete.
        delete separator;
        return false;
    }
    // The separator that took the first bytes is the one installed, so a packet that had only
    // partly arrived can be completed by what the transport reads next.
    if (m_channel->setStreamSeparator(separator, true) != 0) {
        TALKSVR_LOG(Error, "set streamseparator failed\n");
        return false;
    }
    return true;
}

int CHttpTalkbackSvrSession::authorise(const char* text, int length)
{
    std::string credentials = headerValue(text, length, "Authorization");
    if (credentials.empty() && acceptBareRequest()) {
        TALKSVR_LOG(Warn, "talk request without credentials let in\n");
        return verdictAccepted;
    }
    // Read for each request, so a switch to authNone counts from the next request on; a module
    // already made is kept, however, whatever the type is changed to.
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    int authType = config.RtspSvrConfigRtspAuthType;
    if (authType == RtspSvrSessionConfig::authNone) {
        return verdictAccepted;
    }
    // One module serves the whole connection: the answer to a challenge comes as a later request
    // and is checked by the module that issued the challenge.
    if (m_auth == nullptr) {
        m_auth = createTalkAuth(authType);
    }
    if (m_auth == nullptr) {
        TALKSVR_LOG(Error, "no auth module for auth type %d, talk refused\n", authType);
        sendText("HTTP/1.1 403 Forbidden\r\nHOST: Talk Server/1.0\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return verdictRefused;
    }
    m_auth->setRequest(text, length);
    if (!credentials.empty()) {
        if (strncasecmp(credentials.c_str(), "Digest", 6) == 0) {
            // A Digest response is computed over the request method too, which the Authorization
            // header does not carry, so it is appended as one more field for the module.
            credentials += ", Method=\"POST\"";
        }
        int result = m_auth->verify(credentials.c_str(), m_peer.c_str());
        if (result == IAuthModule::verifyAccepted) {
            return verdictAccepted;
        }
        // These two results end the talk with 403: no new challenge goes out and m_failedLogins
        // stays as it was.
        if (result == IAuthModule::verifyRightDenied || result == IAuthModule::verifyChannelUnknown) {
            TALKSVR_LOG(Error, "talk right denied\n");
            sendText(
                "HTTP/1.1 403 Forbidden\r\nHOST: Talk Server/1.0\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return verdictRefused;
        }
        // Only requests that carried credentials count. The usual first request without them is
        // challenged for free.
        ++m_failedLogins;
    }
    // Tested after the count went up, so the very failure that reaches the bound already gets the
    // closing 401.
    bool last = m_failedLogins >= IAuthModule::maxFailedLogins;
    AuthHeader headers[IAuthModule::maxChallenges];
    int count = 0;
    // No challenge in the last 401: it would invite an answer that meets
    // the closed connection.
    if (!last) {
        m_auth->getChallenge(headers, count);
    }
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nHOST: Talk Server/1.0\r\n";
    // The second condition keeps the index inside the array whatever count says.
    for (int i = 0; i < count && i < IAuthModule::maxChallenges; ++i) {
        answer += headers[i].name + ": " + headers[i].value + "\r\n";
    }
    answer += last ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    // Tells the talker that no body follows, so that on a kept connection the next bytes are read
    // as a new reply.
    answer += "Content-Length: 0\r\n\r\n";
    if (!sendText(answer)) {
        return verdictRefused;
    }
    if (last) {
        TALKSVR_LOG(Error, "%d failed logins in a row, talk refused\n", m_failedLogins);
        m_drainOnClose = true;
        return verdictRefused;
    }
    // deal_request turns this into 0 and leaves the status at statusInitiating, so the next
    // request on the connection is dealt with again.
    return verdictChallenged;
}

bool CHttpTalkbackSvrSession::sendText(const std::string& text)
{
    StreamSvr::CMediaFrame frame(text.size(), StreamSvr::CMediaFrame::memoryPacket);
    if (!frame.valid() || m_channel == nullptr) {
        TALKSVR_LOG(Error, "invalid media frame, maybe packet pool's memory is unsufficient\n");
        return false;
    }
    // Makes putBuffer start at the first byte, whatever size the frame was made with.
    frame.resize(0);
    frame.putBuffer(text.data(), text.size());
    return m_channel->sendCommand(frame) >= 0;
}

int CHttpTalkbackSvrSession::deal_request(const char* text, int length)
{
    TALKSVR_LOG(Info, "deal_request:%s\n",
        StreamSvr::logExcerpt(reinterpret_cast<const uint8_t*>(text), length > 0 ? length : 0).c_str());
    if (text == nullptr || length <= 0 || !holds(text, length, "\r\n\r\n")
        || !holds(text, length, "/videotalk HTTP/1.1")) {
        TALKSVR_LOG(Error, "unknown request : %s\n",
            StreamSvr::logExcerpt(reinterpret_cast<const uint8_t*>(text), length > 0 ? length : 0).c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A request that comes while the talk runs, or once a stop was asked for, gets no answer
        // and does no harm to the connection: 0 tells onCommand to go on.
        if (m_status != statusInitiating) {
            TALKSVR_LOG(Warn, "talk request in status %d ignored\n", m_status);
            return 0;
        }
        // Set under the same lock as the status check, so a stop from another thread either comes
        // before it or finds it set and waits for the end of this method.
        m_dealing = true;
    }
    // The verdict passes through the steps below, and each runs only while it is still accepted; a
    // step that fails turns it into a refusal.
    int verdict = authorise(text, length);
    if (verdict == verdictAccepted) {
        // Taken before the reply goes out, so a talker reads 200 only when the device is there;
        // otherwise it gets 503.
        m_decoder = m_audio->createDevice(nullptr, 0, Media::IAudioDec::InterruptProc(&onDecoderInterrupt));
        if (m_decoder == nullptr) {
            TALKSVR_LOG(Error, "audio_dec : %p, audio_enc : %p, audio_enc1 : %p\n", static_cast<void*>(m_decoder),
                static_cast<void*>(m_encoder[0].get()), static_cast<void*>(m_encoder[1].get()));
            sendText("HTTP/1.1 503 Service Unavailable\r\nHOST: Talk Server/1.0\r\nConnection: close\r\n"
                     "Content-Length: 0\r\n\r\n");
            verdict = verdictRefused;
        }
    }
    if (verdict == verdictAccepted) {
        TALKSVR_LOG(Info, "send response:%s\n", talkReply);
        // The reply goes out before the encoders start, so that no audio packet can precede it on
        // the connection.
        if (!sendText(talkReply)) {
            verdict = verdictRefused;
        }
    }
    if (verdict == verdictAccepted) {
        for (int i = 0; i < 2; ++i) {
            if (m_encoder[i].get() != nullptr) {
                m_encoder[i]->start(Media::EncodedPacketProc(&CHttpTalkbackSvrSession::onDeviceAudio, this));
            }
        }
        // The order matters: here the flag is set first and m_tornDown read next, while teardown
        // sets m_tornDown first and reads the flag next. Whichever comes second sees the other, so
        // the encoders are stopped by at least one of them.
        m_encodersStarted = true;
        if (m_tornDown) {
            // Torn down while they started: the teardown may have found them
            // not started yet, so they stop here.
            Media::EncodedPacketProc proc(&CHttpTalkbackSvrSession::onDeviceAudio, this);
            for (int i = 0; i < 2; ++i) {
                if (m_encoder[i].get() != nullptr) {
                    m_encoder[i]->stop(proc);
                }
            }
        }
        if (m_decoder != nullptr) {
            m_decoder->start();
        }
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_dealing = false;
    if (m_status == statusStopAsked) {
        // stopTalk takes m_lock itself, so it must be free by now. Inside init the call only notes
        // the stop again, and init carries it out.
        guard.unlock();
        stopTalk();
        return -1;
    }
    if (verdict == verdictAccepted) {
        // The last step: packets the encoders delivered since their start were dropped, and from
        // here on both directions pass.
        m_status = statusTalking;
    }
    return verdict == verdictRefused ? -1 : 0;
}

void CHttpTalkbackSvrSession::onCommand(StreamSvr::CMediaFrame& frame)
{
    // A request among the first bytes does not come this way: start calls deal_request directly
    // and init does the stopping.
    if (deal_request(reinterpret_cast<const char*>(frame.getBuffer()), static_cast<int>(frame.size())) != 0) {
        stopTalk();
    }
}

void CHttpTalkbackSvrSession::onMedia(int, StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        TALKSVR_LOG(Error, "recv invalid audio data\n");
        return;
    }
    {
        // Nothing plays before the talker was let in.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_status != statusTalking) {
            TALKSVR_LOG(Info, "talk have't been started, audio of %d bytes dropped\n", static_cast<int>(frame.size()));
            return;
        }
    }
    // Played outside m_lock, so a long play does not hold up a stop. The channel byte is not
    // looked at: packets of any channel go to the one decoder.
    if (m_decoder != nullptr) {
        m_decoder->play(frame.getBuffer(), static_cast<int>(frame.size()), 1.0f);
    }
}

void CHttpTalkbackSvrSession::onDeviceAudio(int channel, const Stream::CMediaFrame& packet)
{
    StreamSvr::CTransportChannelInterleave* transport;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_status != statusTalking) {
            TALKSVR_LOG(Info, "talk have't been started or have't been stopped, data will be dropped\n");
            return;
        }
        // The encoders stop before the channel goes.
        transport = m_channel;
    }
    if (!packet.valid() || packet.size() == 0) {
        TALKSVR_LOG(Error, "invalid audio data, igored.\n");
        return;
    }
    if (packet.getType() != 'A') {
        TALKSVR_LOG(Warn, "filter data, packet [type=%c] is not audio,  will be dropped\n", packet.getType());
        return;
    }
    // The length covers the payload alone, not the 6 header bytes. A packet of 320 bytes (0x140)
    // on channel 0 gets the header 24 00 00 00 01 40 in hex.
    uint32_t size = static_cast<uint32_t>(packet.size());
    Stream::CMediaFrame prefix(CHttpTalkbackStreamSeparator::headerSize);
    StreamSvr::CMediaFrame frame(packet);
    // When memory runs short only this packet is lost; the talk goes on.
    if (!prefix.valid() || !frame.valid()) {
        TALKSVR_LOG(Error, "send audio failed, insufficient packet pool's memory\n");
        return;
    }
    prefix.resize(CHttpTalkbackStreamSeparator::headerSize);
    uint8_t* p = prefix.getBuffer();
    p[0] = '$';
    p[1] = static_cast<uint8_t>(channel);
    p[2] = static_cast<uint8_t>(size >> 24);
    p[3] = static_cast<uint8_t>(size >> 16);
    p[4] = static_cast<uint8_t>(size >> 8);
    p[5] = static_cast<uint8_t>(size);
    // The header travels as a packet of its own in front of the audio, so the encoder's data need
    // not be moved to make room.
    frame.setPrefixPacket(prefix);
    frame.setType('A');
    if (transport != nullptr) {
        transport->sendMedia(frame, 0, 0);
    }
}

void CHttpTalkbackSvrSession::onException(int error)
{
    TALKSVR_LOG(Error, "recv exception [%d], ready to stop talk and release resource\n", error);
    stopTalk();
}

void CHttpTalkbackSvrSession::stopTalk()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A draining session ends here; before its drain began, a stop
        // (the talker's end) tells the teardown not to begin it.
        if (m_status == statusStopped && !m_draining) {
            m_endAsked = true;
            TALKSVR_LOG(Info, "CHttpTalkbackSvrSession has stoped \n");
            return;
        }
        // The stop is only noted here; init or deal_request sees statusStopAsked at its end and
        // calls stopTalk again.
        if (m_starting || (m_status == statusInitiating && m_dealing)) {
            TALKSVR_LOG(Info, "CHttpTalkbackSvrSession initiating now \n");
            m_status = statusStopAsked;
            return;
        }
        // Set before the message is posted, so audio in both directions is dropped from now on,
        // even if the teardown has to wait its turn. A stop during a drain comes through here too
        // and posts the teardown that ends it.
        m_status = statusStopped;
    }
    // Not here: this may run inside a callback of the channel it would destroy.
    Notify(GetID(), msgTeardown, 0);
}

int CHttpTalkbackSvrSession::handle_message(int, int msg, int)
{
    if (msg == msgTeardown) {
        teardown();
    }
    return 0;
}

int64_t CHttpTalkbackSvrSession::handle_timeout(int)
{
    // The timer has fired, so teardown must find no number to destroy.
    m_loginTimer = -1;
    bool waiting;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The same timer bounds a drain: teardown returns before DestroyTimer when a drain begins,
        // so the rest of the wait still runs. In a running talk the timeout does nothing.
        waiting = m_status == statusInitiating || m_draining;
    }
    if (waiting) {
        TALKSVR_LOG(Error, "talker %s not let in within the first-request wait, closed\n", m_peer.c_str());
        stopTalk();
    }
    return -1;
}

void CHttpTalkbackSvrSession::teardown()
{
    // The talker reads the last reply and then the end; what it still sends
    // is read and dropped until it ends too, or the first-request wait does.
    if (m_drainOnClose && m_handleTaken && !m_tornDown) {
        bool drain;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Read before m_draining is set, so it is true on the first pass only; the second pass
            // goes on to the release.
            drain = !m_draining && !m_endAsked;
            m_draining = true;
        }
        // Where the sending side cannot be shut, there is no end of the talker to wait for and the
        // release follows at once.
        if (drain && shutSendingSide(m_handle)) {
            return;
        }
    }
    // Of several calls, only the first goes past this line, so nothing below is released twice.
    if (m_tornDown.exchange(true)) {
        return;
    }
    int timer = m_loginTimer.exchange(-1);
    if (timer != -1) {
        DestroyTimer(timer);
    }
    if (m_encodersStarted) {
        // Made from the same method and object as in deal_request, so that stop names the callback
        // start was given.
        Media::EncodedPacketProc proc(&CHttpTalkbackSvrSession::onDeviceAudio, this);
        // The encoders go before the channel, because onDeviceAudio uses its copy of the channel
        // pointer outside m_lock.
        if (m_encoder[0].get() != nullptr) {
            m_encoder[0]->stop(proc);
            TALKSVR_LOG(
                Info, "%s:%d stop audio_enc:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(m_encoder[0].get()));
        }
        if (m_encoder[1].get() != nullptr) {
            m_encoder[1]->stop(proc);
            TALKSVR_LOG(
                Info, "%s:%d stop audio_enc1:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(m_encoder[1].get()));
        }
    }
    StreamSvr::CTransportChannelInterleave* channel;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the pointer changes hands under m_lock. The channel's callbacks take that lock, so
        // stop and destroy run after it is free.
        channel = m_channel;
        m_channel = nullptr;
    }
    if (channel != nullptr) {
        channel->stop();
        channel->destroy();
    }
    if (!m_handleTaken && m_handle > 0) {
        ::close(m_handle);
    }
    m_handle = -1;
    // After the channel, which feeds the decoder through onMedia. It is null when no talker was
    // let in, and then there is no device to give back.
    if (m_decoder != nullptr) {
        m_decoder->stop();
        TALKSVR_LOG(Info, "%s:%d stop audio_dec:%p\n", __FUNCTION__, __LINE__, static_cast<void*>(m_decoder));
        m_decoder = nullptr;
        m_audio->releaseDevice(nullptr, 0);
    }
    // Must stay last: it leads to handle_closed, which may delete the session.
    Close();
}

int CHttpTalkbackSvrSession::handle_closed(NetFramework::CNetHandler*)
{
    m_closed = true;
    // Without the own reference init never ran, and destroy began this end, so nobody else is left
    // to delete the object. No member may be touched after either branch.
    if (m_selfHeld) {
        release();
    } else {
        delete this;
    }
    return 0;
}

CHttpTalkbackSvrSessionFactory::CHttpTalkbackSvrSessionFactory() { registerFor(IHttpTalkbackSvrSession::iid()); }

CHttpTalkbackSvrSessionFactory::~CHttpTalkbackSvrSessionFactory() { unregisterFor(IHttpTalkbackSvrSession::iid()); }

const char* CHttpTalkbackSvrSessionFactory::getClassID() { return Component::localClassId.name; }

IHttpTalkbackSvrSession* CHttpTalkbackSvrSessionFactory::create()
{
    Component::TComPtr<Media::IDevAudioEnc> encoder0 = Component::createComponentObject<Media::IDevAudioEnc>(
        Component::localClassId, Component::emptyServerInfo, 0, 5);
    Component::TComPtr<Media::IDevAudioEnc> encoder1 = Component::createComponentObject<Media::IDevAudioEnc>(
        Component::localClassId, Component::emptyServerInfo, 1, 5);
    Component::TComPtr<Media::IAudioDec> audio
        = Component::createComponentObject<Media::IAudioDec>(Component::localClassId, Component::emptyServerInfo);
    // The decoder is required, but one of the two encoders is enough: a missing one stays null,
    // and deal_request and teardown skip it.
    if (audio.get() == nullptr) {
        TALKSVR_SLOG(Error, "get audio decode failed\n");
        return nullptr;
    }
    // The decoder's device waits for a talker who is let in.
    if (encoder0.get() == nullptr && encoder1.get() == nullptr) {
        TALKSVR_SLOG(Error, "audio_enc : %p, audio_enc1 : %p\n", static_cast<void*>(encoder0.get()),
            static_cast<void*>(encoder1.get()));
        return nullptr;
    }
    TALKSVR_SLOG(Info, "%s:%d get audio_enc:%p, audio_enc1:%p, audio:%p\n", __FUNCTION__, __LINE__,
        static_cast<void*>(encoder0.get()), static_cast<void*>(encoder1.get()), static_cast<void*>(audio.get()));
    return new CHttpTalkbackSvrSession(encoder0, encoder1, audio);
}

void initStreamAppHttpTalkbackSvrComponent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        TALKSVR_SLOG(Info, "[StreamAppComponent] initStreamAppHttpTalkbackSvrComponent \n");
        // Made inside the call_once, so repeated or simultaneous calls register it once. It lives
        // until the process ends, when its destructor unregisters it.
        static CHttpTalkbackSvrSessionFactory factory;
    });
}

} // namespace StreamApp
} // namespace Orvik
