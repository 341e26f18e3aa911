/*
 * Serves one RTSP client session, from the raw message to the media it starts. A parsed message
 * goes to the state machine; handleRequest then lets the host's procedures, the parser and the
 * authority check see the request before the handler of its method. DESCRIBE creates the media
 * session and is answered later from the source's event, SETUP fixes a track's transport, and the
 * frames of a PLAY start after its reply is sent. m_sessionLock guards what requests, source
 * events and the session dump share, m_talkLock the sink of the client's own audio. The sending,
 * transport and exit methods are stubs that a derived class has to replace.
 */
#include "streamapp/rtsp/server/SvrSessionBase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "streamapp/config/TimeZone.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspReqParser.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/RtspMulticastService.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"
#include "streamsvr/util/LogRedact.h"

namespace Orvik {
namespace StreamApp {

using StreamSvr::redactedForLog;

namespace {

const char logModule[] = "SvrSession";
// Uses this, so it works in member functions alone; the free functions here call RTSP_LOG with a
// null session instead.
#define SESSION_LOG(severity, format, ...) RTSP_LOG(this, logModule, severity, format, ##__VA_ARGS__)

// Steady, not wall time: setting the device's clock must not make a session look silent for hours.
// The value has no meaning as a date, only differences between two calls count.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Atomic, so that setClock can swap the procedure while other threads read the time through now().
std::atomic<CSvrSessionBase::Clock> s_clock { &steadyMs };

// The session whose media event, or whose lock, this thread is in: its
// exits wait for the machine's thread, since the event's thread may hold the
// locks of a transport or a source that the close routine takes, and a
// reading thread takes the session lock while it holds its transport's.
thread_local const CSvrSessionBase* t_eventOf = nullptr;

// Marks the current thread as inside an event, or the lock, of the given session for as long as
// the object lives. endSession reads the mark to decide whether it may exit at once.
class CEventScope {
public:
    explicit CEventScope(const CSvrSessionBase* session)
        : m_outer(t_eventOf)
    {
        t_eventOf = session;
    }
    ~CEventScope() { t_eventOf = m_outer; }
    // A copy would put the outer mark back a second time, at the wrong moment.
    CEventScope(const CEventScope&) = delete;
    CEventScope& operator=(const CEventScope&) = delete;

private:
    // The mark found on entry. Scopes nest: the source-ready case of handleSdpEvent calls
    // handleSetup, which opens its own, and the end of the inner one must not wipe the mark of the
    // outer.
    const CSvrSessionBase* m_outer;
};

// The value of a request header ("Name:"), blanks skipped, up to CR/LF.
std::string headerValue(const std::string& text, const char* name, size_t limit)
{
    size_t nameLength = strlen(name);
    // The search starts behind the first line feed, so the request line itself is never taken for
    // a header.
    for (size_t line = text.find('\n'); line != std::string::npos; line = text.find('\n', line + 1)) {
        size_t start = line + 1;
        // An empty line ends the headers; a body that happens to contain the name is not read.
        if (start >= text.size() || text[start] == '\r' || text[start] == '\n') {
            break;
        }
        // The name is compared without regard to case and at the start of a line only, so it
        // cannot match in the middle of another header's value.
        if (strncasecmp(text.c_str() + start, name, nameLength) != 0) {
            continue;
        }
        size_t value = text.find_first_not_of(" \t", start + nameLength);
        if (value == std::string::npos) {
            return "";
        }
        size_t end = text.find_first_of("\r\n", value);
        // With "User-Agent:  abc" and a limit of 1023 this gives "abc"; a limit of 2 would give
        // "ab". A header without a value has its start and end at the same CR and gives an empty
        // string.
        return text.substr(value, std::min((end == std::string::npos ? text.size() : end) - value, limit));
    }
    return "";
}

// The feature tag of the audio back channel.
const char backChannelTag[] = "www.onvif.org/ver20/backchannel";

// Takes literal addresses only: a host name fails both conversions and counts as no group, without
// a lookup.
bool isMulticastAddress(const std::string& address)
{
    in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return IN_MULTICAST(ntohl(v4.s_addr));
    }
    in6_addr v6;
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_MULTICAST(&v6);
}

// A range time of the client (UTC) as the device's local time; a time
// without a date stays open (year 0).
void clockToLocal(int zone, const ClockTime& utc, StreamSvr::PlayClockTime& local)
{
    local = {};
    if (utc.year == 0) {
        return;
    }
    DateTime out = {};
    // When the zone conversion fails the UTC fields are used unshifted, so that the client still
    // gets a range rather than none.
    if (toLocalTime(zone, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, out) != 0) {
        out = { utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, 0 };
    }
    // The hundredths come from the client's time, as a zone shift does not touch them; the last
    // member of the DateTime is not used. The order of the array is the order the source reads:
    // year down to hundredths.
    const int32_t fields[7] = { out.year, out.month, out.day, out.hour, out.minute, out.second, utc.hundredths };
    std::copy(std::begin(fields), std::end(fields), local.fields);
}

} // namespace

// Walks the header lines as headerValue does, but allows blanks before the colon and goes on after
// a Require line without the tag, since a request may carry several.
bool requiresBackChannel(const std::string& request)
{
    static const char name[] = "Require";
    // Seven characters, the terminating zero not counted.
    const size_t nameLength = sizeof(name) - 1;
    for (size_t line = request.find('\n'); line != std::string::npos; line = request.find('\n', line + 1)) {
        size_t start = line + 1;
        if (start >= request.size() || request[start] == '\r' || request[start] == '\n') {
            break;
        }
        if (strncasecmp(request.c_str() + start, name, nameLength) != 0) {
            continue;
        }
        // The next character that is not a blank has to be the colon, so "Requires:" or
        // "Require-Other:" is not mistaken for the header.
        size_t colon = request.find_first_not_of(" \t", start + nameLength);
        if (colon == std::string::npos || request[colon] != ':') {
            continue;
        }
        size_t end = request.find_first_of("\r\n", colon);
        std::string value = request.substr(colon + 1, (end == std::string::npos ? request.size() : end) - colon - 1);
        // Searched as a part of the value, because one Require line may list several tags.
        if (strcasestr(value.c_str(), backChannelTag) != nullptr) {
            return true;
        }
    }
    return false;
}

// Decides where a multicast track is sent, from the client's Transport header and the configured
// entry, which may be null. Returns 0, or 461 for the reply; the destination is written on success
// only.
int multicastDestinationOf(const TransportInfo& transport, const MulticastItemConfig* entry, int descriptionPort,
    MulticastDestination& destination)
{
    // Only a group may be named, so that a client cannot point the stream
    // at another host, and no TTL above the configured one.
    int limit = entry != nullptr && entry->ttl > 0 ? entry->ttl : 1;
    // A group named by the client goes before the configured one; with neither the string stays
    // empty and the transport is refused.
    std::string group = !transport.destination.empty() ? transport.destination
        : entry != nullptr                             ? entry->multicastAddr
                                                       : std::string();
    if (group.empty()) {
        RTSP_LOG(nullptr, logModule, Error, "not support multicast transport! [no ip addr]\n");
        return 461;
    }
    if (!isMulticastAddress(group)) {
        RTSP_LOG(nullptr, logModule, Error, "not support multicast transport! [no group address]\n");
        return 461;
    }
    int port = static_cast<int>(transport.clientPort[0]);
    // The described port belongs to the configured group, so it stands in only when the client
    // named neither a port nor a group of its own.
    if (port == 0 && entry != nullptr && transport.destination.empty()) {
        // The port the description gave the track.
        port = descriptionPort;
    }
    // The upper bound is 65534, not 65535, because setupTrack gives RTCP the next port.
    if (port <= 0 || port > 65534) {
        RTSP_LOG(nullptr, logModule, Error, "not support multicast transport! [no port]\n");
        return 461;
    }
    if (transport.ttl > limit) {
        RTSP_LOG(nullptr, logModule, Error, "not support multicast transport! [ttl %d above %d]\n", transport.ttl, limit);
        return 461;
    }
    destination.address = group;
    destination.port = port;
    // A client that names no TTL gets the limit. With an entry of TTL 16, a request of 0 gives 16,
    // 8 stays 8, and 32 was refused above; without an entry the limit is 1.
    destination.ttl = transport.ttl > 0 ? transport.ttl : limit;
    return 0;
}

// Finds the first enabled entry for the session's channel and stream, or null. The pointer leads
// into the given config, so it must not outlive that object.
const MulticastItemConfig* CSvrSessionBase::multicastEntry(const RtspSvrSessionConfig& config, bool audio) const
{
    // The bounds keep a subtype outside 0 to 4 from indexing the name table.
    const char* stream
        = m_urlInfo.liveSubtype >= 0 && m_urlInfo.liveSubtype <= 4 ? streamKindNames[m_urlInfo.liveSubtype] : "";
    const std::vector<MulticastItemConfig>& entries
        = audio ? config.multicast.m_rtp_multicast_audio : config.multicast.m_rtp_multicast;
    for (const MulticastItemConfig& entry : entries) {
        // The URL counts channels from 1 and the entries from 0: channel 1 of the URL matches an
        // entry with channel 0.
        if (entry.enable && entry.channel == m_urlInfo.liveChannel - 1 && entry.streamType == stream) {
            return &entry;
        }
    }
    return nullptr;
}

// Gives the configured group, port and TTL of one track. On -1 the output is left as it was, so
// the caller must check the result before using it.
int CSvrSessionBase::multicastOfMedia(const RtspSvrSessionConfig& config, int mediaIndex, MulticastDestination& out) const
{
    if (mediaIndex < 0 || mediaIndex > 8) {
        SESSION_LOG(Error, "get Multicast info of Media[%d] error!\n", mediaIndex);
        return -1;
    }
    // Tracks 1 and 2 are the audio channels, which the RTPAudio entries serve.
    const bool audio = mediaIndex == 1 || mediaIndex == 2;
    const MulticastItemConfig* entry = multicastEntry(config, audio);
    if (entry == nullptr) {
        SESSION_LOG(Error, "Multicast of Media[%d] is NOT enabled!\n", mediaIndex);
        return -1;
    }
    out.address = entry->multicastAddr;
    // Each track takes a port pair, RTP and RTCP, and the audio tracks count from their own
    // entry's port. With both entries at 40000, media 0 gives 40000, media 1 gives 40000 + 2 - 2 =
    // 40000 of the audio group, and media 2 gives 40002.
    out.port = entry->port + 2 * mediaIndex - (audio ? 2 : 0);
    out.ttl = entry->ttl > 0 ? entry->ttl : 1;
    return 0;
}

// Counts the session objects alive. Each one is counted from its constructor, so a session that
// checks the connection limit in onMessage has itself in the number.
std::atomic<int> CSvrSessionBase::s_sessionCount { 0 };

// A null clock brings the steady clock back, so s_clock never holds a null that now() would call.
void CSvrSessionBase::setClock(Clock clock) { s_clock = clock != nullptr ? clock : &steadyMs; }

int64_t CSvrSessionBase::now() { return s_clock.load()(); }

CSvrSessionBase::CSvrSessionBase()
    : m_machine(new CServerStateMachine(this))
{
    // The generator picks where openPortPair begins its search; seeding each session from the
    // device keeps sessions from all trying the same ports first.
    std::random_device device;
    std::seed_seq seed { device(), device(), device(), device() };
    m_random.seed(seed);
    // Keeps the result of the increment, as another session may change the counter before the log
    // line reads it.
    int count = ++s_sessionCount;
    SESSION_LOG(Info, "CSvrSessionBase, m_session_count=%d \n", count);
}

CSvrSessionBase::~CSvrSessionBase()
{
    // The media plane goes first, while the machine, the timer and the track sockets that its
    // callbacks may still use exist.
    releaseMediaPlane();
    // The session destroys the adapter only while it still owns it; with the flag cleared the
    // pointer is merely dropped.
    if (m_replayAdapterOwned) {
        m_replayAdapter->destroy();
    }
    m_replayAdapter = nullptr;
    if (m_multicastChannel != nullptr) {
        // releaseMediaPlane left the shared channel but kept this pointer, so that the final call
        // can still be made here with the URL and the user it was fetched with.
        CRtspMulticastService::instance().destroyMediaSession(m_sessionUrl.c_str(), this);
        m_multicastChannel = nullptr;
    }
    // closeSession stops the machine and the timer too; the stops here also cover a destructor
    // reached without it.
    m_machine->stop();
    m_machine->Close();
    if (m_authModule != nullptr) {
        m_authModule->release();
    }
    if (m_aliveTimer != nullptr) {
        m_aliveTimer->stop();
        m_aliveTimer->close();
    }
    for (TrackTransport& track : m_tracks) {
        // Sockets a transport did not take over.
        if (track.rtpSock >= 0) {
            ::close(track.rtpSock);
        }
        if (track.rtcpSock >= 0) {
            ::close(track.rtcpSock);
        }
    }
    int count = --s_sessionCount;
    SESSION_LOG(Info, "~CSvrSessionBase, m_session_count=%d \n", count);
}

// Ends the client's audio in two steps: first no new frame may arrive, then the sink goes. The two
// locks are taken one after the other, never one inside the other.
void CSvrSessionBase::releaseTalkSink()
{
    {
        Infra::CGuard guard(m_sessionLock);
        if (m_talkAttached && m_media != nullptr) {
            // No frame is in the procedure once the detach returns.
            m_media->detachDataProc(StreamSvr::transformatVX);
        }
        m_talkAttached = false;
    }
    IStreamSink* sink = nullptr;
    {
        // Taking the pointer out under the lock means that onTalkFrame has either finished its put
        // or finds null, and that a second caller finds nothing left to stop.
        std::lock_guard<std::mutex> guard(m_talkLock);
        sink = m_talkSink;
        m_talkSink = nullptr;
    }
    if (sink != nullptr) {
        // Stop ends the sink (it may delete itself): it is called once.
        sink->stop();
    }
}

// Makes the sink that takes the client's audio, by the host's factory or else the default one, and
// starts it. Returns false with nothing kept when either step fails.
bool CSvrSessionBase::createTalkSink(const RtspSvrSessionConfig& config)
{
    StreamSinkCreateProc create = config.streamSinkCreateProc.empty()
        ? StreamSinkCreateProc(&defaultStreamSinkCreateProc)
        : config.streamSinkCreateProc;
    IStreamSink* sink = static_cast<IStreamSink*>(create(m_sessionUrl.c_str()));
    if (sink == nullptr) {
        return false;
    }
    // A sink that would not start is still the session's to end, so it is stopped before it is
    // dropped.
    if (sink->start(0, 0, 0, 0) != 0) {
        sink->stop();
        return false;
    }
    // The sink is published only after it has started, so that onTalkFrame never puts a frame into
    // one that has not.
    std::lock_guard<std::mutex> guard(m_talkLock);
    m_talkSink = sink;
    return true;
}

// The procedure that handlePlay attaches to the media session for the back channel. A frame that
// comes before the sink exists or after it was released is dropped.
void CSvrSessionBase::onTalkFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        return;
    }
    // Held over the put as well: releaseTalkSink cannot take the sink away and stop it while a
    // frame is going in.
    std::lock_guard<std::mutex> guard(m_talkLock);
    if (m_talkSink != nullptr) {
        m_talkSink->put(mediaIndex, frame);
    }
}

// A back channel track is one whose description says "sendonly", which is the client's view: the
// client sends and the server receives. Without a back channel asked for in DESCRIBE no track
// counts as one.
bool CSvrSessionBase::isBackChannelTrack(int mediaIndex) const
{
    if (!m_backChannel) {
        return false;
    }
    int media = mediaWithControl("trackID=" + std::to_string(mediaIndex));
    return media >= 0 && m_sdp.getMediaDirection(media) == StreamSvr::CSdpParser::directionSendOnly;
}

// Tells whether a SETUP over the connection fits the tracks already interleaved there. Talk in
// private frames (type 1) needs all of them private: talk of type 1 beside video of type 2 is
// refused, in whichever order they are set up. Private video beside standard talk passes.
bool CSvrSessionBase::interleavingAgrees(int mediaIndex, int packetType) const
{
    const bool privateTalk = packetType == 1 && isBackChannelTrack(mediaIndex);
    for (int index = 0; index < trackCount; ++index) {
        const TrackTransport& other = m_tracks[index];
        // The track's own earlier choice is left out, as this SETUP replaces it, and tracks over
        // UDP do not share the connection.
        if (index == mediaIndex || other.transKind != TransportInfo::tcpInterleaved) {
            continue;
        }
        bool otherPrivateTalk = other.packetType == 1 && isBackChannelTrack(index);
        if ((privateTalk && other.packetType != 1) || (otherPrivateTalk && packetType != 1)) {
            return false;
        }
    }
    return true;
}

// Detaches the session from its media. A repeated call does no harm, since the media pointer is
// taken out the first time.
void CSvrSessionBase::releaseMediaPlane()
{
    releaseTalkSink();
    StreamSvr::CMediaSession* media = nullptr;
    bool multicast = false;
    {
        // Only the pointer is taken under the lock; stopping happens outside it, because the
        // source's thread takes the same lock in handleSdpEvent and a stop that waits for that
        // thread would hang.
        Infra::CGuard guard(m_sessionLock);
        media = m_media;
        m_media = nullptr;
        multicast = m_multicastChannel != nullptr;
    }
    if (multicast) {
        // The channel is shared: the session leaves it, and deletes it at
        // its own end when it was its last user.
        if (media != nullptr) {
            CRtspMulticastService::instance().delMediaSession(m_sessionUrl.c_str(), this);
        }
    } else if (media != nullptr) {
        // An index of -1 stops the whole session; handleTeardown passes a track's index to the
        // same call to stop one.
        int all = -1;
        media->stopMedia(&all);
        StreamSvr::CMediaSession::destroy(media);
    }
}

// Entry point for one complete message from the connection. A result of -1 tells the caller that
// the message could not be served: it did not parse, the device is full, or the timer would not
// start.
int CSvrSessionBase::onMessage(const char* text, int length)
{
    RtspMsgInfo message;
    int kind = m_parser.preParse(text, length, message);
    if (kind == CRtspParser::parseIncomplete || kind == CRtspParser::parseError) {
        SESSION_LOG(Error, "rtsp parser preParser failed!ret: %d\n", kind);
        return -1;
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    // The session counts itself: with a limit of 2 the third one sees 3 and is turned away. A
    // negative limit means no limit, and 0 turns away everyone.
    if (config.maxConns >= 0 && s_sessionCount.load() > config.maxConns) {
        SESSION_LOG(Error, "invalid connet: %d overload the device maxConns :%d\n", s_sessionCount.load(),
            config.maxConns);
        // Sent directly and not through answer, since the state machine has not been given this
        // request.
        std::unique_ptr<char[]> reply = m_parser.getStatusReply(503, message.cseq, m_info);
        if (reply != nullptr) {
            sendData(reply.get());
        }
        return -1;
    }
    if (m_aliveTimer == nullptr) {
        // The timeout is taken once, with the first message; a later change of the configuration
        // does not reach a running session.
        m_keepAliveTimeout = config.keepAliveTimeout > 0 ? config.keepAliveTimeout : 60;
        m_aliveTimer = CSessionAliveTimer::create(0);
        // With a timeout of 60 the timer is started with 2 * 60 / 3 = 40, two thirds of it, while
        // onKeepAliveTick ends the session only after more than 60 * 1000 ms of silence.
        if (m_aliveTimer == nullptr
            || m_aliveTimer->start(2 * m_keepAliveTimeout / 3, Infra::TFunction0<void>(&CSvrSessionBase::onKeepAliveTick, this))
                != 0) {
            SESSION_LOG(Error, "start alive timer failed\n");
            return -1;
        }
    } else {
        m_aliveTimer->reset();
    }
    // Set before the kind of the message is looked at, so that a response counts as a sign of life
    // too: it is how a client answers the OPTIONS that onKeepAliveTick sends.
    m_lastActivity = now();
    if (kind == CRtspParser::parseResponse) {
        SESSION_LOG(Warn, " rtsp server do not support response cmd!\n");
        return 0;
    }
    return m_machine->handleRequest(std::string(text, static_cast<size_t>(length)), message.cseq, message.method);
}

// Reports the result of the request in m_current to the state machine. That request has to be the
// one being answered, also when the answer comes later from an event, as it does for DESCRIBE.
void CSvrSessionBase::answer(int status, bool closeOnError)
{
    m_machine->onRequestHandled(m_current.cseq, m_current.method, status, closeOnError);
}

// Answers with an error status and ends the session, unlike a bare answer, after which the client
// may go on. Returns -1 so that a handler can return it directly; nothing more should be done for
// the request afterwards.
int CSvrSessionBase::refuse(int status)
{
    answer(status);
    endSession(true);
    return -1;
}

void CSvrSessionBase::endSession(bool exception)
{
    // Compared with this session, not just with null: an event of another session on the same
    // thread does not hold this one's locks, and the exit may then run directly.
    if (t_eventOf == this) {
        m_machine->postExit(exception);
        return;
    }
    exitSession(exception);
}

// Takes a request through its fixed order: host's pre-message procedure, parsing, playback name
// check, authority, handler. The incoming status is the caller's verdict on the method, 455 when
// it does not fit the session's state.
int CSvrSessionBase::handleRequest(uint32_t cseq, int status, int method, const std::string& given)
{
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    std::string text = given;
    // A status the host's pre-message procedure leaves other than 200 stands.
    int hostStatus = 200;
    // No host procedure, the pre-message one included, sees a request whose
    // playback name could lead a host's path out of its recordings: it is
    // refused below as the client sent it.
    std::string requested;
    // Judged on the text as the client sent it, before a host procedure could rewrite it.
    const bool unsafe = CRtspRspParser::getRequestUrl(given.c_str(), requested)
        && CRtspUrlParser::namesUnsafePlayback(requested);
    if (!unsafe && !config.RtspSvrConfigRtspMsgPreProc.empty()) {
        // The buffer starts out zeroed, so a procedure that writes nothing leaves a text of length
        // 0. If the memory is lacking the request goes on as it came.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[msgBufferSize]());
        if (buffer == nullptr) {
            SESSION_LOG(Error, "new memory for the pre-message procedure failed\n");
        } else {
            RtspMsgIn in = { given.c_str(), "", 0, nullptr };
            RtspMsgOut out = {};
            out.status = status;
            out.message = buffer.get();
            out.size = msgBufferSize;
            config.RtspSvrConfigRtspMsgPreProc(&in, &out);
            // Bounded by the buffer, so a host that fills it to the last byte without a terminator
            // is not read past the end.
            size_t length = strnlen(buffer.get(), msgBufferSize);
            // An empty result means the host has nothing to change, and the client's own text
            // stays.
            if (length > 0) {
                text.assign(buffer.get(), length);
            }
            status = out.status;
            hostStatus = out.status;
        }
    }
    {
        // The console's session dump reads the request text under this lock.
        Infra::CGuard guard(m_sessionLock);
        m_current.cseq = cseq;
        m_current.method = method;
        m_current.text = text;
    }
    // A request that does not fit the state is not parsed, so m_info keeps what earlier requests
    // left in it.
    if (status != 455) {
        status = m_parser.parseRequest(cseq, text.c_str(), method, &m_info);
        // The host's status replaces a good result only; a parse error keeps its own status, which
        // says more about the request.
        if (hostStatus != 200 && status == 200) {
            status = hostStatus;
        }
    }
    if (status != 200) {
        SESSION_LOG(Error, "invalid request:%d in rtsp state:%d\n", status, m_machine->getState());
        return refuse(status);
    }
    // Before any other host procedure (authentication, URL map, sources)
    // sees it; a request the pre-message procedure rewrote is checked again.
    if (unsafe
        || (CRtspRspParser::getRequestUrl(text.c_str(), requested)
            && CRtspUrlParser::namesUnsafePlayback(requested))) {
        SESSION_LOG(Error, "unsafe playback name refused\n");
        return refuse(404);
    }
    // A negative result ends the work on this request. After a challenge the session stays open
    // and the client's next request comes through here again with credentials.
    if (checkAuthority(config) < 0) {
        return 0;
    }
    switch (method) {
    // Both are answered without touching the media. A client may send them just to show it is
    // there; onMessage has already noted the activity.
    case rtspOptions:
    case rtspGetParameter:
        answer(200);
        return 0;
    case rtspDescribe:
        return handleDescribe(config);
    case rtspSetup:
        return handleSetup();
    case rtspPlay:
        return handlePlay();
    case rtspPause:
        return handlePause();
    case rtspTeardown:
        return handleTeardown();
    case rtspSetParameter:
        return handleSetParameter();
    default:
        SESSION_LOG(Error, "unknow request!\n");
        return refuse(501);
    }
}

// The client's address as text, or an empty string when the peer has none; fillSessionInfo reports
// that case to its caller.
std::string CSvrSessionBase::clientAddressText() const
{
    char address[64] = {};
    if (m_peer.GetIpStr(address, sizeof(address)) == nullptr) {
        return "";
    }
    std::string text = address;
    // An IPv4 client on an IPv6 socket shows up with this mapping prefix of 7 characters. It is
    // cut so that the host and the auth module see the plain dotted form.
    if (text.compare(0, 7, "::ffff:") == 0) {
        text.erase(0, 7);
    }
    return text;
}

// Sends the client a challenge with the given status. Returns 1 when a host module has nothing to
// ask and the client may go on, and -1 when an answer was given.
int CSvrSessionBase::challenge(int status, bool noneLetsIn)
{
    AuthHeader headers[IAuthModule::maxChallenges];
    int count = 0;
    int needed = m_authModule->getChallenge(headers, count);
    if (needed <= 0 && noneLetsIn) {
        // The host's module asks nothing of this client.
        return 1;
    }
    if (needed <= 0 || count <= 0) {
        // A module that has no challenge cannot let the client in.
        SESSION_LOG(Error, "the auth module gives no challenge\n");
        return refuse(500);
    }
    // Kept in the session because the reply is built later, in sendResponse, which reads it from
    // there.
    m_challenge.clear();
    // The module's count is not allowed to run past the array handed to it.
    for (int i = 0; i < count && i < IAuthModule::maxChallenges; ++i) {
        m_challenge.push_back({ headers[i].name, headers[i].value, 'l' });
    }
    // No refuse here: the connection has to stay open for the client to try again with
    // credentials.
    answer(status);
    return -1;
}

// Decides whether the current request may go on: 1 lets it through, -1 stops it. The host's hook
// speaks first, then credentials in the request are verified, and without any an earlier
// acceptance for the same stream is enough.
int CSvrSessionBase::checkAuthority(const RtspSvrSessionConfig& config)
{
    const std::string& text = m_current.text;
    // A client may always end its session, with or without credentials.
    if (m_current.method == rtspTeardown) {
        return 1;
    }
    if (text.empty()) {
        SESSION_LOG(Error, "Invalid authorization info\n");
        return -1;
    }
    // The flag is set before the attempt, so the module is made at most once; if none came of it
    // each later request meets the null check below.
    if (!m_authCreated) {
        m_authCreated = true;
        createAuthModule(text.c_str());
    }
    if (m_authModule == nullptr) {
        SESSION_LOG(Error, "auth_module is null \n");
        // Answered, not left: an unanswered request holds the queue and the session hangs.
        return refuse(500);
    }
    // A host's own module is asked even when the configured type is none, since it decides for
    // itself.
    if (m_authType == RtspSvrSessionConfig::authNone && !m_hostAuthModule) {
        return 1;
    }
    // The verdict holds for one stream: another one is checked again.
    AuthStream stream = m_sessionStream;
    // Until a DESCRIBE has settled the session's stream it is worked out from each request; from
    // then on the settled one counts, whatever URL the request names.
    if (!m_streamFixed) {
        bool hostParsed = false;
        streamOfRequest(config, text, stream, hostParsed);
    }
    m_authModule->setRequest(text.c_str(), static_cast<int>(text.size()));

    std::string credentials = headerValue(text, "Authorization:", 1023);
    // Without the header the credentials may stand in the URL. From "authbasic=abc&x=1" the part
    // "authbasic=abc" is taken, key included, up to the next separator.
    if (credentials.empty()) {
        size_t key = text.find("authbasic=");
        if (key != std::string::npos) {
            credentials = text.substr(key, strcspn(text.c_str() + key, "& \r\n"));
        }
    }
    std::string address = clientAddressText();
    // Only verdict 0 lets the client in: under "anything but 1" a failed hook or an unknown verdict let it in unchecked.
    if (!config.RtspSvrConfigAuthHookProc.empty()) {
        // Starts as a refusal: a hook that reports success but writes no verdict gets the client a
        // 403.
        int verdict = -1;
        if (config.RtspSvrConfigAuthHookProc(&verdict, text.c_str(), address.c_str(), "") != 0) {
            SESSION_LOG(Error, "the auth hook failed\n");
            return refuse(500);
        }
        if (verdict == 0) {
            SESSION_LOG(Info, "authhookproc decide no process authority. \n");
            m_authorised = true;
            m_authorisedStream = stream;
            return 1;
        }
        // Verdict 1 leaves the decision to the normal check below, 0 has let the client in above,
        // and any other value refuses it.
        if (verdict != 1) {
            SESSION_LOG(Error, "the auth hook refused the client, verdict=%d\n", verdict);
            return refuse(403);
        }
    }
    // Clients often leave the credentials out after the first accepted request. That is enough for
    // the stream they were accepted for; another stream is challenged.
    if (credentials.empty()) {
        if (m_authorised && stream == m_authorisedStream) {
            return 1;
        }
        // A positive result is possible for a host module only, one that asks nothing of this
        // client. It counts as an acceptance and is remembered like one.
        if (challenge(401, m_hostAuthModule) > 0) {
            m_authorised = true;
            m_authorisedStream = stream;
            return 1;
        }
        return -1;
    }
    // A Digest answer is computed over the request's method, which the header itself does not
    // carry, so the module has to be told it to check the answer.
    if (credentials.find("Digest") != std::string::npos) {
        // After a comma: the Digest module reads the answer as a comma-separated list and refused one glued to it.
        credentials += std::string(", Method=\"") + rtspMethodName(m_current.method) + "\"";
    }
    int result = m_authModule->verify(credentials.c_str(), address.c_str());
    switch (result) {
    case IAuthModule::verifyAccepted:
        m_authorised = true;
        m_authorisedStream = stream;
        // Only failures in a row count, so a client that mistypes now and then over a long session
        // is not cut off.
        m_failedLogins = 0;
        return 1;
    case IAuthModule::verifyRightDenied:
        SESSION_LOG(Error, "channel auth fail!\n");
        m_authorised = false;
        return refuse(403);
    case IAuthModule::verifyChannelUnknown:
        SESSION_LOG(Error, "channel auth internal error!\n");
        m_authorised = false;
        return refuse(404);
    default:
        // Wrong credentials also undo an earlier acceptance: a following request without any is
        // challenged instead of passing on the old verdict.
        m_authorised = false;
        // The count goes up first, so the failure that reaches the limit is itself the last one
        // and gets no further challenge.
        if (++m_failedLogins >= IAuthModule::maxFailedLogins) {
            SESSION_LOG(Error, "%d failed logins in a row, the connection closes\n", m_failedLogins);
            // No challenge in this last 401: it would invite an answer that meets the closed
            // connection, and a client that answers every challenge reports a network error.
            m_challenge.clear();
            // A session that carries media stops its reading as every close does.
            m_drainOnClose = m_media == nullptr;
            answer(401);
            endSession(true);
            return -1;
        }
        // A fresh challenge each time: a client that sent credentials unasked has none, and a bare 401 locks it out.
        return challenge(401);
    }
}

// Works out which stream a request is about, for the comparison with the accepted one. hostParsed
// tells whether the host's URL procedures supplied it, which handleDescribe passes on to the
// module.
void CSvrSessionBase::streamOfRequest(const RtspSvrSessionConfig& config, const std::string& request,
    AuthStream& stream, bool& hostParsed)
{
    hostParsed = false;
    if (config.RtspSvrConfigChannelAuth) {
        // As the module reads it: through the host's URL procedures.
        requestStreamOf(request.c_str(), stream, hostParsed);
    } else {
        authStreamOf(request.c_str(), stream);
    }
}

// The base makes no module, and checkAuthority then answers 500; a derived class can build one
// with createAuthModuleOf.
void CSvrSessionBase::createAuthModule(const char*) { }

// Takes over the module and releases the one it replaces. Clearing with a null module also clears
// the host mark.
void CSvrSessionBase::installAuthModule(IAuthModule* module, int authType, bool host)
{
    if (m_authModule != nullptr) {
        m_authModule->release();
    }
    m_authModule = module;
    m_authType = authType;
    m_hostAuthModule = host && module != nullptr;
    // Only the server's own modules are told the session's stream; every
    // module its factory makes is a CAuthModule.
    m_ownAuthModule = m_hostAuthModule ? nullptr : static_cast<CAuthModule*>(module);
}

// Maps the URL, settles the session's stream, creates the media session and starts it. Success
// sends no reply: handleSdpEvent does that once the source has described itself. Each failure is
// answered at once and ends the session.
int CSvrSessionBase::handleDescribe(const RtspSvrSessionConfig& config)
{
    if (config.RtspSvrConfigUrlMapProc.empty() && config.RtspSvrConfigSrcTypeProc.empty()) {
        SESSION_LOG(Error, "empty url map and empty srcType,need call setUrlMap!\n");
        return refuse(503);
    }
    // A session describes one stream: a second DESCRIBE would replace the media under tracks that
    // may already be set up.
    if (m_media != nullptr) {
        SESSION_LOG(Error, "m_media_info.media_session has create already !\n");
        return refuse(400);
    }
    char mapped[1024] = {};
    // Type 2 leaves the choice between live and playback to the mapped URL, which is all there is
    // when only the URL map procedure is set.
    int sourceType = 2;
    const std::string& url = m_info.url;
    // The source type procedure goes before the URL map when the host has set both, as it gives
    // the URL and the type in one call.
    if (!config.RtspSvrConfigSrcTypeProc.empty()) {
        sourceType = config.RtspSvrConfigSrcTypeProc(url.c_str(), mapped, sizeof(mapped) - 1);
    } else if (config.RtspSvrConfigUrlMapProc(url.c_str(), mapped, sizeof(mapped)) == nullptr) {
        SESSION_LOG(Error, "url map failed, url:%s \n", redactedForLog(url).c_str());
        return refuse(404);
    }
    // Ends the text even if the host filled the whole buffer.
    mapped[sizeof(mapped) - 1] = '\0';
    // Parsed into a copy, so that the session dump never reads a half-filled result.
    RtspUrlInfo parsed = m_urlInfo;
    if (sourceType < 0 || sourceType > 2 || !CRtspUrlParser::parseUrl(mapped, parsed)) {
        SESSION_LOG(Error, "parser url failed! invalid url:%s\n", redactedForLog(mapped).c_str());
        Infra::CGuard guard(m_sessionLock);
        m_urlInfo = parsed;
        return refuse(404);
    }
    {
        // The console's session dump reads both under this lock.
        Infra::CGuard guard(m_sessionLock);
        m_urlInfo = parsed;
        m_sessionUrl = m_urlInfo.content;
        m_sourceType = sourceType;
    }
    // From here on checkAuthority compares against the stream settled now and no longer asks each
    // request for its own.
    m_streamFixed = true;
    bool hostParsed = false;
    streamOfRequest(config, m_current.text, m_sessionStream, hostParsed);
    if (m_ownAuthModule != nullptr) {
        // A host's module is not told; m_ownAuthModule is null for it.
        m_ownAuthModule->fixStream(m_sessionStream, hostParsed);
    }
    SESSION_LOG(Info, "request url:%s\n", redactedForLog(m_sessionUrl).c_str());
    // Stream kind 3 receives the back channel beside the sent streams; the
    // host hears of a talk session as one from its first event on.
    {
        // The console's session dump reads it under this lock.
        Infra::CGuard guard(m_sessionLock);
        // A group has no way back to the server, so a multicast URL never opens a back channel
        // even if the client requires one.
        m_backChannel = m_urlInfo.multicast == 0 && requiresBackChannel(m_current.text);
    }
    // Only live sessions are reported as opened; closeSession reports the closed event under the
    // same condition, so the two pair up.
    if (m_urlInfo.urlType == urlLive) {
        notifySessionEvent(CSessionEventHandler::eventOpened, 2, rtspDescribe);
    }
    notifySessionEvent(CSessionEventHandler::eventRequest, 2, rtspDescribe);
    if (m_urlInfo.multicast != 0) {
        // A multicast URL needs a live stream and an enabled entry for at least one of video and
        // audio; describeGroups later drops the media whose entry is missing.
        if (m_urlInfo.urlType != urlLive || (multicastEntry(config, false) == nullptr && multicastEntry(config, true) == nullptr)) {
            SESSION_LOG(Error, "Multicast of Stream is NOT enabled. <channel:%d, subtype:%d>\n",
                m_urlInfo.liveChannel - 1, m_urlInfo.liveSubtype);
            return refuse(404);
        }
        // The channel is looked up by URL and shared by its users. m_media points at the same
        // object, so the later calls need not know the difference, but releaseMediaPlane must not
        // destroy it.
        m_multicastChannel = CRtspMulticastService::instance().getMediaSession(m_sessionUrl.c_str(), this);
        m_media = m_multicastChannel;
    } else {
        m_media = StreamSvr::CMediaSession::create(this);
    }
    if (m_media == nullptr) {
        SESSION_LOG(Error, "create MediaSession faile, url:%s \n", redactedForLog(m_sessionUrl).c_str());
        return refuse(404);
    }
    StreamSvr::MediaDataInfo info = {};
    // The receiving side is added for the back channel, beside the sending one that the session
    // always has.
    info.flags = StreamSvr::MediaDataInfo::flagSender | (m_backChannel ? StreamSvr::MediaDataInfo::flagReceiver : 0);
    // Type 1 is always playback and 0 always live; type 2 follows the mapped URL. A type 2 with a
    // playback URL therefore becomes a VOD source.
    bool playback = sourceType == 1 || (sourceType == 2 && m_urlInfo.urlType == urlVod);
    info.dataSourceType = playback ? StreamSvr::CDataSource::typeVod : StreamSvr::CDataSource::typeLive;
    // The host's statistics ask for the bytes sent of talk (1), live (2) or playback (4) sessions.
    if ((config.mediaflow[0] & (playback ? 4 : m_backChannel ? 1 : 2)) != 0) {
        uint8_t on = 1;
        m_media->setOption(StreamSvr::CMediaSession::optionCountFlow, &on, 1);
    }
    // The structure was zeroed and the last byte is left out, so the id stays terminated; a longer
    // URL is cut.
    strncpy(info.sourceId, m_sessionUrl.c_str(), sizeof(info.sourceId) - 1);
    info.liveStreamCreateProc = config.liveStreamCreateProc.empty()
        ? StreamSvr::CDataSource::LiveStreamCreateProc(&defaultLiveStreamSourceCreateProc)
        : config.liveStreamCreateProc;
    info.vodStreamCreateProc = config.vodStreamCreateProc.empty()
        ? StreamSvr::CDataSource::VodStreamCreateProc(&defaultVodStreamSourceCreateProc)
        : config.vodStreamCreateProc;
    // The sink comes before the source: the description may be answered
    // from the source's thread as soon as the media plane starts.
    if (m_backChannel && !createTalkSink(config)) {
        SESSION_LOG(Error, "session: %s create stream sink failed!\n", redactedForLog(m_sessionUrl).c_str());
        return refuse(404);
    }
    // A shared channel is started through startOnce, because another session may already have it
    // running; a session's own media is initialised directly.
    int started = m_multicastChannel != nullptr ? m_multicastChannel->startOnce(this, &info) : m_media->initDataInfo(&info);
    if (started != 0) {
        SESSION_LOG(Error, "session: %s create media failed!\n", redactedForLog(m_sessionUrl).c_str());
        return refuse(404);
    }
    // The answer comes with the source's description.
    return 0;
}

// Receives the source's events about its description and state, on the source's thread. It may
// call refuse or endSession freely: the scope makes the exit wait for the machine's thread.
int CSvrSessionBase::handleSdpEvent(int event, StreamSvr::SdpInfo* info)
{
    CEventScope scope(this);
    // The lock has to be recursive: the source-ready case calls handleSetup and the play-complete
    // case updateReplayAdapter, and both take it again.
    Infra::CGuard guard(m_sessionLock);
    switch (event) {
    case StreamSvr::streamEventInitSdpSuccess:
        // A DESCRIBE gets one answer. A second description is ignored here, and the failed case
        // below shares the same flag, so an error after a success sends no second reply.
        if (info == nullptr || m_sdpAnswered) {
            return 0;
        }
        m_sdpAnswered = true;
        answerDescribe(*info);
        return 0;
    case StreamSvr::streamEventInitFailed:
        if (!m_sdpAnswered) {
            m_sdpAnswered = true;
            refuse(404);
        }
        return 0;
    case StreamSvr::streamEventInitSdpChange:
    case StreamSvr::streamEventInitSdpChanging:
        SESSION_LOG(Info, "rtsp session:%s sdp %s!, disconnect:%d, proto=d \n", redactedForLog(m_sessionUrl).c_str(),
            event == StreamSvr::streamEventInitSdpChange ? "changed" : "changing", m_disconnectOnEncodeChange ? 1 : 0);
        // A client with private interleaved frames can follow a change of encoding within the
        // stream, so it goes on unless it asked in its PLAY to be disconnected. A new marker is
        // all that has to be passed on.
        if (info != nullptr && m_packetType == 1 && !m_disconnectOnEncodeChange) {
            if (info->changeMarker != m_svcFlag) {
                m_svcFlag = info->changeMarker;
                setAlgorithm(1);
            }
            return 0;
        }
        // For the others the change is harmless only if the description reads the same to the
        // letter. Otherwise the session ends below, and the client has to describe the stream
        // again to learn the new one.
        if (info != nullptr && event == StreamSvr::streamEventInitSdpChange && info->changeMarker != m_svcFlag
            && m_sdp.getSdpString() != nullptr && strcmp(info->sdp, m_sdp.getSdpString()) == 0) {
            m_svcFlag = info->changeMarker;
            setAlgorithm(1);
            return 0;
        }
        endSession(true);
        return 0;
    case StreamSvr::streamEventFilePlayComplete:
        SESSION_LOG(Info, "rtsp session:%s play complete!\n", redactedForLog(m_sessionUrl).c_str());
        // The frames still to go carry the replay extension's end flag.
        updateReplayAdapter(1);
        return 0;
    case StreamSvr::streamEventException:
    case StreamSvr::streamEventPlayOver:
        SESSION_LOG(Info, "rtsp session:%s %s!\n", redactedForLog(m_sessionUrl).c_str(),
            event == StreamSvr::streamEventException ? "internal error" : "play over");
        // Only private clients understand the notice. The reason is just kept here; closeSession
        // turns it into a request to the client.
        if (m_packetType == 1 || m_packetType == 5) {
            m_noticeReason = event == StreamSvr::streamEventException ? noticeInternalError : noticeFileOver;
        }
        endSession(true);
        return 0;
    case StreamSvr::streamEventEncryptConfigChange:
        SESSION_LOG(Info, "rtsp session:%s encrypt config Change!\n", redactedForLog(m_sessionUrl).c_str());
        endSession(true);
        return 0;
    case StreamSvr::streamEventSrcReady:
        SESSION_LOG(Info, "rtsp session:Src Ready!\n");
        // Remembered for good, so a SETUP that comes after this event is served at once, while one
        // that came before it is taken up now.
        m_sourceReady = true;
        if (m_setupPending) {
            m_setupPending = false;
            handleSetup();
        }
        return 0;
    case 13:
        SESSION_LOG(Warn, "This is a wrong way.\n");
        return 0;
    // An event that is not known may mean the source is no longer usable, so the session ends
    // instead of going on blindly.
    default:
        SESSION_LOG(Error, "rtsp session: %s recv unknown eventType:%d!\n", redactedForLog(m_sessionUrl).c_str(), event);
        endSession(true);
        return 0;
    }
}

// Turns the source's description into the client's and answers the waiting DESCRIBE with it. Runs
// under the session lock taken by handleSdpEvent. The edits stay in m_sdp, so later lookups of
// tracks work on what the client was told.
int CSvrSessionBase::answerDescribe(const StreamSvr::SdpInfo& info)
{
    m_svcFlag = info.changeMarker;
    if (m_sdp.parse(info.sdp) != 0) {
        SESSION_LOG(Error, "parser sdp failed!sdp:%s\n", info.sdp);
        return refuse(404);
    }
    // Judged on the source's full description, before tracks are removed below.
    m_sdpKind = sdpKind();
    // Without a back channel asked for its track goes. The description
    // marks it as the client sees it, "sendonly", and the served tracks
    // "recvonly".
    for (int i = 0; !m_backChannel && i < m_sdp.getMediaTotal(); ++i) {
        if (m_sdp.getMediaDirection(i) == StreamSvr::CSdpParser::directionSendOnly) {
            // One back channel track is removed and the loop left at once, since the indices
            // behind it have moved.
            m_sdp.removeMedia(i);
            break;
        }
    }
    // Tracks that only one kind of client can use, each with the protocol it is kept for. A client
    // of the ONVIF protocol keeps the metadata track and loses the assist frames; a plain one
    // loses both.
    const struct {
        const char* attribute;
        int32_t keptFor;
    } removed[] = { { "stream-assist-frame", RtspUrlInfo::protoPrivate }, { "vnd.onvif.metadata", RtspUrlInfo::protoOnvif } };
    for (const auto& rule : removed) {
        if (m_urlInfo.proto == rule.keptFor) {
            continue;
        }
        for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
            const char* rtpmap = m_sdp.getMediaAttribute(i, "rtpmap");
            const char* control = m_sdp.getMediaControl(i);
            // The name may stand in the rtpmap, as an attribute of its own, or in the control URL,
            // depending on the source.
            if ((rtpmap != nullptr && strcasestr(rtpmap, rule.attribute) != nullptr)
                || (m_sdp.getMediaAttribute(i, rule.attribute) != nullptr)
                || (control != nullptr && strcasestr(control, rule.attribute) != nullptr)) {
                m_sdp.removeMedia(i);
                break;
            }
        }
    }
    // Group ports are given after the removals, because they depend on a medium's position in what
    // is left.
    if (m_multicastChannel != nullptr) {
        describeGroups(currentRtspSvrSessionConfig());
    }
    // Comes after the other edits because it replaces all media by transport stream ones.
    if (m_urlInfo.proto == RtspUrlInfo::protoTsOverRtp) {
        describeTsOverRtp();
    }
    const char* text = m_sdp.getSdpString();
    m_info.describeReply.contentType = "application/sdp";
    m_info.describeReply.body = text != nullptr ? text : "";
    answer(200);
    return 0;
}

// Writes the configured groups and ports into the description, so that a client can join from it
// alone. Media without an enabled entry are removed.
void CSvrSessionBase::describeGroups(const RtspSvrSessionConfig& config)
{
    const MulticastItemConfig* video = multicastEntry(config, false);
    const MulticastItemConfig* audio = multicastEntry(config, true);
    // Backwards, as a removal shifts the media behind it.
    for (int i = m_sdp.getMediaTotal() - 1; i >= 0; --i) {
        // Whatever is not video goes by the audio entry.
        if ((m_sdp.getMediaType(i) == StreamSvr::CSdpParser::mediaVideo ? video : audio) == nullptr) {
            m_sdp.removeMedia(i);
        }
    }
    int audios = 0;
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
        bool isVideo = m_sdp.getMediaType(i) == StreamSvr::CSdpParser::mediaVideo;
        const MulticastItemConfig* entry = isVideo ? video : audio;
        // Video goes by its position and audio by its own count. With video at 40000, audio at
        // 41000 and the media video, audio, audio this gives 40000, 41000 and 41002, the same
        // ports that multicastOfMedia works out for tracks 0, 1 and 2.
        m_sdp.setMediaPort(i, entry->port + 2 * (isVideo ? i : audios++));
        // The source's own connection line goes before the group's is set, so the client does not
        // find two.
        m_sdp.clearMediaConnection(i);
        m_sdp.setMediaConnection(i, entry->multicastAddr.c_str(), static_cast<uint8_t>(entry->ttl > 0 ? entry->ttl : 64), 1,
            nullptr, entry->multicastAddr.find(':') != std::string::npos ? "IP6" : nullptr);
    }
    m_sdp.clearSessionConnection();
    // A connection line for the whole session is right only when both kinds use one group;
    // otherwise each medium's own line must decide.
    if (video != nullptr && audio != nullptr && video->multicastAddr == audio->multicastAddr) {
        m_sdp.setSessionConnection(video->multicastAddr.c_str(), static_cast<uint8_t>(video->ttl > 0 ? video->ttl : 64), 1,
            nullptr, video->multicastAddr.find(':') != std::string::npos ? "IP6" : nullptr);
    }
    if (m_sdpKind != kindPrivateFrames) {
        m_sdp.addSessionAttribute("rtppayload-supported", "VX");
    }
}

// Recognises a description whose media have neither a known video nor a known audio encoding,
// which means private frames. A description without media does not count as one. setupTrack uses
// the result for the multicast packet type.
int CSvrSessionBase::sdpKind() const
{
    int index = -1;
    if (m_sdp.getMediaTotal() > 0 && m_sdp.getVideoEncodeType(&index) == StreamSvr::CSdpParser::videoUnknown
        && m_sdp.getAudioEncodeType(&index) == StreamSvr::CSdpParser::audioUnknown) {
        return kindPrivateFrames;
    }
    return 0;
}

// Replaces the media by up to two MP2T ones, for the first video track and the first AAC track.
void CSvrSessionBase::describeTsOverRtp()
{
    // The media keep the track ids of the source's: a SETUP of a track sets
    // up the source's track, whose frames go out as a transport stream.
    int videoTrack = -1;
    int aacTrack = -1;
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
        const char* control = m_sdp.getMediaControl(i);
        const char* id = control != nullptr ? strstr(control, "trackID=") : nullptr;
        // "trackID=2" gives 2; a control without an id gives -1, which the loop at the end leaves
        // out.
        int track = id != nullptr ? atoi(id + strlen("trackID=")) : -1;
        const char* rtpmap = m_sdp.getMediaAttribute(i, "rtpmap");
        if (videoTrack < 0 && m_sdp.getMediaType(i) == StreamSvr::CSdpParser::mediaVideo) {
            videoTrack = track;
        } else if (aacTrack < 0 && rtpmap != nullptr && strcasestr(rtpmap, "MPEG4-GENERIC") != nullptr) {
            aacTrack = track;
        }
    }
    // Always the first one is removed, until none is left; an index that counts up would skip
    // every second medium.
    while (m_sdp.getMediaTotal() > 0) {
        m_sdp.removeMedia(0);
    }
    // Without a usable video id track 0 is taken, so there is always a medium to set up, while a
    // missing AAC track stays -1 and is skipped.
    int tracks[2] = { videoTrack >= 0 ? videoTrack : 0, aacTrack };
    for (int track : tracks) {
        if (track < 0 || m_sdp.addMedia("video", 0, 1, "RTP/AVP", "33", track) != 0) {
            continue;
        }
        // The medium just added is the last one.
        m_sdp.addMediaAttribute(m_sdp.getMediaTotal() - 1, "rtpmap", "33 MP2T/90000");
    }
}

// Finds the medium whose whole control text occurs in the given text, such as a request URL.
// mediaWithControl searches the other way round, for the given text within the control.
int CSvrSessionBase::mediaOfControl(const std::string& text) const
{
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
        const char* control = m_sdp.getMediaControl(i);
        // An empty control would be found in any URL and make every request look like one for that
        // medium.
        if (control != nullptr && *control != '\0' && text.find(control) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Finds the medium whose control contains the given text, as in a search for "trackID=1". The
// controls may be full URLs, so an exact comparison would not do.
int CSvrSessionBase::mediaWithControl(const std::string& text) const
{
    for (int i = 0; i < m_sdp.getMediaTotal(); ++i) {
        const char* control = m_sdp.getMediaControl(i);
        if (control != nullptr && strstr(control, text.c_str()) != nullptr) {
            return i;
        }
    }
    return -1;
}

// The track a PLAY or TEARDOWN names, or -1 for the aggregate URL, which holds no track's control.
// A URL ending in "trackID=1" gives 1. The range check makes the result fit as an index into
// m_tracks.
int CSvrSessionBase::trackOfUrl(const std::string& url) const
{
    int media = mediaOfControl(url);
    const char* control = media >= 0 ? m_sdp.getMediaControl(media) : nullptr;
    const char* id = control != nullptr ? strstr(control, "trackID=") : nullptr;
    int track = id != nullptr ? atoi(id + strlen("trackID=")) : -1;
    return track >= 0 && track < trackCount ? track : -1;
}

// Called for the request, and a second time from handleSdpEvent if the source was not ready at
// first. The scope matters because the session lock is held: a refusal in setupTrack must post the
// exit, not run it here.
int CSvrSessionBase::handleSetup()
{
    CEventScope scope(this);
    Infra::CGuard guard(m_sessionLock);
    // No reply goes out yet. The parsed request stays in m_info and is answered when the source
    // reports ready.
    if (!m_sourceReady) {
        m_setupPending = true;
        return 0;
    }
    return setupTrack(currentRtspSvrSessionConfig());
}

// The configured RTP range, not 20000-49999: where only it is let in, the client's RTCP keep-alive is lost: timed out.
int CSvrSessionBase::openPortPair(int family, int& rtpPort, int& rtcpPort, int& rtpSock, int& rtcpSock)
{
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    // Lower ports are kept for privileged services, so a configured start below 1024 is raised.
    int first = std::max(1024, config.rtpStartPort);
    int last = std::min(65535, config.rtpEndPort);
    // RTP takes the even port and RTCP the odd one after it: a range that starts at 20001 is used
    // from 20002.
    first += first & 1;
    if (last - first < 1) {
        SESSION_LOG(Error, "error alloc port\n");
        return -1;
    }
    int pairs = (last - first + 1) / 2;
    // A random pair to begin with; the loop wraps round and tries each pair once. For 20000 to
    // 20005 there are 3 pairs, and a start of 2 tries 20004, 20000, 20002.
    int start = static_cast<int>(std::uniform_int_distribution<int>(0, pairs - 1)(m_random));
    for (int n = 0; n < pairs; ++n) {
        int port = first + 2 * ((start + n) % pairs);
        int socks[2] = { -1, -1 };
        bool bound = true;
        for (int i = 0; i < 2 && bound; ++i) {
            // Closed on exec, so a program the process starts does not keep the port taken.
            socks[i] = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_storage address = {};
            socklen_t length = 0;
            if (family == AF_INET6) {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
                v6->sin6_family = AF_INET6;
                v6->sin6_addr = in6addr_any;
                v6->sin6_port = htons(static_cast<uint16_t>(port + i));
                length = sizeof(*v6);
            } else {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
                v4->sin_family = AF_INET;
                v4->sin_addr.s_addr = htonl(INADDR_ANY);
                v4->sin_port = htons(static_cast<uint16_t>(port + i));
                length = sizeof(*v4);
            }
            bound = socks[i] >= 0 && ::bind(socks[i], reinterpret_cast<sockaddr*>(&address), length) == 0;
        }
        // Both sockets now belong to the caller, which keeps them in the track; the destructor
        // closes them there if no transport takes them over.
        if (bound) {
            rtpPort = port;
            rtcpPort = port + 1;
            rtpSock = socks[0];
            rtcpSock = socks[1];
            return 0;
        }
        // One of the two may have been bound. It is closed before the next pair, or the search
        // would use up descriptors and ports.
        for (int sock : socks) {
            if (sock >= 0) {
                ::close(sock);
            }
        }
    }
    SESSION_LOG(Error, "error alloc port\n");
    return -1;
}

// Sets up one track: chooses the packet type, checks it against what is allowed, fixes the
// addresses, builds the transport and configures the media. Called with the session lock held. The
// reply is filled on the way and sent at the end.
int CSvrSessionBase::setupTrack(const RtspSvrSessionConfig& config)
{
    if (m_info.setups.empty() || m_info.setupReplies.empty()) {
        return refuse(400);
    }
    // The parser collects the SETUPs of the session; the last one, and its reply, belong to the
    // request in hand.
    RtspSetupInfo& setup = m_info.setups.back();
    RtspSetupReply& reply = m_info.setupReplies.back();
    const int trackId = setup.mediaIndex;
    // The described media of that track; a track the description lacks sets up media 0.
    int index = mediaWithControl("trackID=" + std::to_string(trackId)) >= 0 ? trackId : 0;
    // The bound also covers index, which is either this id or 0, so the access to m_tracks below
    // stays within the array.
    if (trackId < 0 || trackId >= trackCount) {
        SESSION_LOG(Error, "invalid trackID:%d MediaTotal is %d \n", trackId, m_sdp.getMediaTotal());
        return refuse(451);
    }
    notifySessionEvent(CSessionEventHandler::eventRequest, 2, rtspSetup);
    TransportInfo& transport = setup.transport;
    TrackTransport& track = m_tracks[index];
    int kind = transport.transMode;
    int packetType = transport.packetType;
    if (m_multicastChannel != nullptr && m_sdpKind == kindPrivateFrames) {
        // Private frames have no standard RTP payload: the group gets them framed.
        packetType = 5;
    } else if (m_urlInfo.proto == RtspUrlInfo::protoTsOverRtp) {
        packetType = 3;
    } else if (packetType == 0) {
        // A client that asks for no standard payload gets private frames: bare on the connection
        // (1), in RTP elsewhere (5).
        packetType = kind == TransportInfo::tcpInterleaved ? 1 : 5;
        SESSION_LOG(Info, "transType(%d) change media packet type from VX to %s. \n", kind,
            packetType == 1 ? "VXInterleaved" : "RtpVX");
    }
    const uint8_t flags = config.transportSupport;
    // TS over RTP is standard RTP (payload 33) to the transports.
    const bool standard = packetType == 2 || packetType == 3;
    // Each bit of the configuration allows one way: 1 private frames on the connection, 2 RTP on
    // the connection, 4 private frames in RTP over UDP, 8 standard RTP over UDP. With 10 a client
    // can have standard RTP both ways, but type 1 is refused. Multicast is not governed by these
    // bits.
    bool supported = (kind == TransportInfo::tcpInterleaved
                         && ((packetType == 1 && (flags & 1)) || ((standard || packetType == 5) && (flags & 2))))
        || (kind == TransportInfo::udpUnicast && ((packetType == 5 && (flags & 4)) || (standard && (flags & 8))))
        || kind == TransportInfo::udpMulticast;
    if (!supported) {
        SESSION_LOG(Error, "checkTansportSupport false. packetType:%d \n", packetType);
        return refuse(461);
    }
    // A session on a shared channel has no sender of its own, so its tracks can be multicast only.
    if (m_multicastChannel != nullptr && kind != TransportInfo::udpMulticast) {
        SESSION_LOG(Error, "%s", kind == TransportInfo::tcpInterleaved
                ? "the request url is for Multicast, don't suport RtpOverRtsp\n"
                : "checkMulticastAttr true !\n");
        return refuse(461);
    }
    if (kind == TransportInfo::tcpInterleaved && !interleavingAgrees(index, packetType)) {
        SESSION_LOG(Error, "private and standard interleaving from the client on one connection, packetType:%d\n",
            packetType);
        return refuse(461);
    }
    if (packetType == 1 && isBackChannelTrack(index) && !readPrivateFrames()) {
        // Privately framed talk on a connection that reads standard
        // interleaving only would be misread.
        SESSION_LOG(Error, "checkTansportSupport false. packetType:%d \n", packetType);
        return refuse(461);
    }
    // A kind of 0 or above marks the track as set up: handlePlay lists such tracks in its reply
    // and handleTeardown counts them.
    track.transKind = kind;
    track.packetType = packetType;
    // The server assigns the channels by track, whatever the client proposed: track 1 gets 2 for
    // RTP and 3 for RTCP. Tracks therefore never collide on the connection, and the reply tells
    // the client the numbers.
    track.rtpChannel = 2 * index;
    track.rtcpChannel = 2 * index + 1;
    reply.transport.transMode = kind;
    reply.transport.packetType = packetType;
    switch (kind) {
    case TransportInfo::tcpInterleaved:
        track.clientRtpPort = static_cast<int32_t>(transport.clientPort[0]);
        track.clientRtcpPort = static_cast<int32_t>(transport.clientPort[1]);
        // For interleaving the port fields carry channel numbers.
        reply.transport.serverPort[0] = static_cast<uint32_t>(track.rtpChannel);
        reply.transport.serverPort[1] = static_cast<uint32_t>(track.rtcpChannel);
        break;
    case TransportInfo::udpUnicast: {
        if (transport.clientPort[0] == 0 || transport.clientPort[0] > 65535 || transport.clientPort[1] > 65535) {
            SESSION_LOG(Error, "no client port\n");
            return refuse(461);
        }
        int rtpPort = 0;
        int rtcpPort = 0;
        // A repeated SETUP of the track keeps the sockets it has; a new pair would leave the old
        // one open.
        if (track.rtpSock >= 0) {
            SESSION_LOG(Info, "rtp and rtcp port has get already! index:%d, rtp_sock:%d, rtcp_sock:%d \n", index,
                track.rtpSock, track.rtcpSock);
        } else {
            // The sockets have to be of the client's address family, as they send to the client's
            // own address.
            if (openPortPair(m_peer.GetFamily() == AF_INET6 ? AF_INET6 : AF_INET, rtpPort, rtcpPort, track.rtpSock,
                    track.rtcpSock)
                != 0) {
                return refuse(400);
            }
            reply.transport.serverPort[0] = static_cast<uint32_t>(rtpPort);
            reply.transport.serverPort[1] = static_cast<uint32_t>(rtcpPort);
        }
        track.clientRtpPort = static_cast<int32_t>(transport.clientPort[0]);
        // A client that names one port gets its RTCP on the next one, by the usual pairing.
        track.clientRtcpPort
            = static_cast<int32_t>(transport.clientPort[1] != 0 ? transport.clientPort[1] : transport.clientPort[0] + 1);
        track.destRtpPort = track.clientRtpPort;
        track.destRtcpPort = track.clientRtcpPort;
        // Tells the client the RTCP port, which it may not have named itself.
        reply.transport.clientPort[1] = static_cast<uint32_t>(track.clientRtcpPort);
        break;
    }
    case TransportInfo::udpMulticast: {
        if (m_multicastChannel == nullptr) {
            SESSION_LOG(Info, "deal with multicast by unicast url\n");
        }
        // A playback belongs to one client, with its own position and pauses, and cannot be shared
        // by a group.
        if (m_urlInfo.urlType == urlVod) {
            SESSION_LOG(Error, "VOD unsupport Multicast\n");
            return refuse(461);
        }
        MulticastDestination configured;
        const bool listed = multicastOfMedia(config, index, configured) == 0;
        // Looked up only for a track that has a configured place. Without one the entry is null,
        // and the client must name the group and port itself, with a TTL of at most 1.
        const MulticastItemConfig* entry = listed ? multicastEntry(config, index == 1 || index == 2) : nullptr;
        MulticastDestination destination;
        if (multicastDestinationOf(transport, entry, listed ? configured.port : 0, destination) != 0) {
            return refuse(461);
        }
        track.destination = destination.address;
        track.ttl = destination.ttl;
        track.destRtpPort = destination.port;
        track.destRtcpPort = destination.port + 1;
        if (update_multicast_transport(index, destination, 2 * index) != 0) {
            SESSION_LOG(Error, "update multicast transport error!\n");
            return refuse(461);
        }
        // The client learns the group, ports and TTL really used, which may come from the
        // configuration and not from its request.
        reply.transport.destination = destination.address;
        reply.transport.clientPort[0] = static_cast<uint32_t>(destination.port);
        reply.transport.clientPort[1] = static_cast<uint32_t>(destination.port + 1);
        reply.transport.ttl = destination.ttl;
        break;
    }
    default:
        SESSION_LOG(Error, "unsupported transport type!\n");
        return refuse(461);
    }
    m_packetType = packetType;
    // A standard RTP client of a token playback over the connection or UDP
    // gets the recording's times in the replay header extension: the adapter
    // on the track's channel packs the source's private frames itself.
    if (m_replayAdapter == nullptr && (kind == TransportInfo::tcpInterleaved || kind == TransportInfo::udpUnicast)
        && packetType == 2 && m_sessionUrl.find(tokenPlaybackUrl) != std::string::npos) {
        m_replayAdapter = StreamSvr::IMediaAdapter::create(m_sessionUrl);
        // The session owns the adapter for now, and the destructor would destroy it; replayPacked
        // turns true only once this flag is cleared.
        m_replayAdapterOwned = m_replayAdapter != nullptr;
    }
    // Must come before replayPacked is asked for the media's packet type below, because the answer
    // depends on who owns the adapter after this call.
    if (update_transport(index) != 0) {
        SESSION_LOG(Error, "update transport info failed!\n");
        return refuse(461);
    }
    const bool talk = isBackChannelTrack(index);
    StreamSvr::MediaTrackConfig media = {};
    media.mediaIndex = index;
    // 1 receives from the client, 2 sends to it.
    media.dataDirection = talk ? 1 : 2;
    if (talk) {
        // The receiving side depacketizes the client's RTP by the answered description.
        const char* text = m_sdp.getSdpString();
        media.sdpInfo = StreamSvr::SdpInfo(text);
        media.sdpInfo.mediaSelection = 0;
        media.dataSinkTransformatProc = StreamSvr::TransformatCreateProc(&createTransformat);
    }
    media.rtpChannel = track.rtpChannel;
    media.rtcpChannel = track.rtcpChannel;
    // Through the adapter the channel gets the private frames as they are.
    media.pktType = replayPacked(track) ? StreamSvr::transformatVX : packetType;
    media.packetSize = config.mtu;
    // The private frames of the VX transports come from the library's own transformats.
    media.sourceTransformatProc = config.transformatProc.empty()
        ? StreamSvr::TransformatCreateProc(&createTransformat)
        : config.transformatProc;
    // A group gets no RTCP from here, and bare private frames on the connection have none; for the
    // RTP types the configuration decides.
    media.needRtcp = kind != TransportInfo::udpMulticast && config.RtspSvrConfigNeedRtcp
        && (packetType == 2 || packetType == 3 || packetType == 5);
    // The second value comes back as the track's SSRC; 0 means there is none to tell.
    int out[2] = { -1, 0 };
    if (m_media == nullptr || m_media->configMedia(&media, out) != 0) {
        SESSION_LOG(Error, "config media failed!, media_session[%p]\n", static_cast<void*>(m_media));
        return refuse(461);
    }
    uint32_t sinkSsrc = 0;
    if (talk) {
        std::lock_guard<std::mutex> guard(m_talkLock);
        sinkSsrc = m_talkSink != nullptr ? m_talkSink->getSsrc() : 0;
    }
    // For talk the sink's own SSRC goes first; otherwise the media's is told, and with neither the
    // reply carries none.
    if (sinkSsrc != 0) {
        reply.transport.ssrc = sinkSsrc;
    } else if (out[1] != 0) {
        reply.transport.ssrc = static_cast<uint32_t>(out[1]);
    }
    reply.timeout = config.keepAliveTimeout;
    answer(200);
    return 0;
}

// Prepares the media for playing and fills in the reply, but no frame goes out yet: sendResponse
// starts the stream after the 200 was sent. The order keeps media from reaching the client ahead
// of the answer.
int CSvrSessionBase::handlePlay()
{
    notifySessionEvent(CSessionEventHandler::eventRequest, 2, rtspPlay);
    if (m_media == nullptr) {
        return refuse(455);
    }
    {
        Infra::CGuard guard(m_sessionLock);
        // The adapter gets this number in updateReplayAdapter, so it has to be set before the call
        // below.
        m_replayPlayCseq = static_cast<int32_t>(m_current.cseq);
    }
    updateReplayAdapter(0);
    StreamSvr::PlayRequestInfo request = {};
    // A PLAY of one track's URL plays that track; the aggregate URL all.
    request.mediaIndex = trackOfUrl(m_info.play.url);
    // No Scale in the request is read as normal speed, not as standing still.
    request.speed = m_info.play.scale != 0 ? m_info.play.scale : 1.0;
    const RangeInfo& range = m_info.play.range;
    // Without a Range a playback goes on from where it is (a PLAY after PAUSE resumes).
    const int32_t zone = currentRtspSvrSessionConfig().timeZone;
    request.rangeType = range.kind;
    if (range.kind == RangeInfo::npt) {
        request.rangeInfo.npt.start = range.nptStart;
        // An end of 0 means open, so the playback runs to the end of the recording.
        request.rangeInfo.npt.end = range.nptEnd > 0 ? range.nptEnd : 0;
    } else if (range.kind == RangeInfo::clock) {
        // The client's times are UTC, the recordings' the device's own.
        clockToLocal(zone, range.clockStart, request.rangeInfo.clock.start);
        clockToLocal(zone, range.clockEnd, request.rangeInfo.clock.end);
    } else if (range.kind == RangeInfo::byte) {
        request.rangeInfo.bytes.start = static_cast<int64_t>(range.byteStart);
        request.rangeInfo.bytes.end = static_cast<int64_t>(range.byteEnd);
    }
    // A Scale line or "Frames: intra" in the request asks for the key frames alone.
    request.onlyIframe = m_info.play.scaleIsScale != 0 ? 1 : 0;
    SESSION_LOG(Info, "reqest range type=%d,playRequest.rangeInfo=%d, speed =%lf, onlyIframe=%d \n", range.kind,
                request.rangeType, request.speed, request.onlyIframe);
    StreamSvr::PlayResponseInfo response = {};
    if (m_media->playMedia(&request, &response) != 0) {
        SESSION_LOG(Error, "play media failed!\n");
        return refuse(500);
    }
    // A clock range is answered as the client gave it, in UTC: ONVIF
    // clients (GStreamer's replay mode) ask from 1900 for the whole
    // recording and drop the first frame when told the recording's own start.
    if (range.kind == RangeInfo::npt) {
        m_info.playReply.range.kind = RangeInfo::npt;
        m_info.playReply.range.nptStart = response.rangeInfo.npt.start;
        // An open end is -1 in the reply, though the request to the source uses 0 for it.
        m_info.playReply.range.nptEnd = response.rangeInfo.npt.end > 0 ? response.rangeInfo.npt.end : -1.0;
    } else if (range.kind == RangeInfo::byte && response.rangeType == StreamSvr::rangeBytes) {
        m_info.playReply.range = range;
        m_info.playReply.range.byteStart = static_cast<uint64_t>(response.rangeInfo.bytes.start);
        m_info.playReply.range.byteEnd = response.rangeInfo.bytes.end > 0
            ? static_cast<uint64_t>(response.rangeInfo.bytes.end)
            : RangeInfo::byteOpenEnd;
    } else {
        m_info.playReply.range = range;
    }
    SESSION_LOG(Info, "play rsp, range type=%d\n", m_info.playReply.range.kind);
    m_info.playReply.rtpInfo.clear();
    for (int i = 0; i < trackCount; ++i) {
        // Tracks never set up, or torn down since, have no place in RTP-Info.
        if (m_tracks[i].transKind < 0) {
            continue;
        }
        RtpInfoEntry entry;
        entry.mediaIndex = i;
        entry.seq = response.trackInfo[i].sequence;
        entry.rtptime = static_cast<uint32_t>(response.trackInfo[i].rtpTimestamp);
        if (replayPacked(m_tracks[i])) {
            // The adapter numbers the packets: before its first frame it
            // takes these numbers, afterwards it tells its own.
            uint32_t ssrc = response.trackInfo[i].ssrc;
            m_replayAdapter->getTrackInfo(i, &entry.seq, &entry.rtptime, static_cast<int>(ssrc));
        }
        m_info.playReply.rtpInfo.push_back(entry);
    }
    if (m_backChannel) {
        CEventScope scope(this);
        Infra::CGuard guard(m_sessionLock);
        // A PLAY after a PAUSE comes here again; a second attachment would hand each frame over
        // twice. releaseTalkSink clears the mark.
        if (!m_talkAttached) {
            if (m_media->attachDataProc(StreamSvr::transformatVX,
                    StreamSvr::CMediaSession::DataProc(&CSvrSessionBase::onTalkFrame, this))
                != 0) {
                SESSION_LOG(Error, "session: %s attach failed!\n", redactedForLog(m_sessionUrl).c_str());
                return refuse(500);
            }
            m_talkAttached = true;
        }
    }
    // A client can ask here to be disconnected when the encoding changes; handleSdpEvent then no
    // longer lets a private client go on through such a change.
    for (const RtspExtraHeader& header : m_info.play.extraHeaders) {
        if (header.name.find("EncodeChange") != std::string::npos
            && header.value.find("Disconnect") != std::string::npos) {
            m_disconnectOnEncodeChange = true;
        }
    }
    m_playing = true;
    answer(200);
    return 0;
}

// Tells whether the adapter packs this track's frames itself. That takes standard RTP (type 2) to
// a single client and an adapter that the session no longer owns.
bool CSvrSessionBase::replayPacked(const TrackTransport& track) const
{
    return m_replayAdapter != nullptr && !m_replayAdapterOwned
        && (track.transKind == TransportInfo::tcpInterleaved || track.transKind == TransportInfo::udpUnicast)
        && track.packetType == 2;
}

// Hands the adapter the description, the number of the last PLAY and whether the playback has
// ended (1) or not (0). Does nothing while there is no adapter or no transport uses it yet.
void CSvrSessionBase::updateReplayAdapter(int32_t playEnd)
{
    Infra::CGuard guard(m_sessionLock);
    if (m_replayAdapter == nullptr || m_replayAdapterOwned) {
        return;
    }
    const char* text = m_sdp.getSdpString();
    StreamSvr::COnvifFilePlaybackMediaAdapterParameter parameter(
        StreamSvr::SdpInfo(text), m_replayPlayCseq, playEnd, currentRtspSvrSessionConfig().timeZone);
    if (m_replayAdapter->setParameter(&parameter) != 0) {
        SESSION_LOG(Error, "set replay adapter parameter failed\n");
    }
}

// A failure of the media is refused with 400 and so ends the session, unlike the 455 for a live
// stream further down.
int CSvrSessionBase::handlePause()
{
    notifySessionEvent(CSessionEventHandler::eventRequest, 2, rtspPause);
    if (m_media == nullptr || m_media->pauseMedia() != 0) {
        SESSION_LOG(Error, "pause media failed!\n");
        return refuse(400);
    }
    m_playing = false;
    // A live stream cannot be paused: the client is told so, the session goes on.
    answer(m_urlInfo.urlType == urlVod ? 200 : 455, false);
    return 0;
}

// Ends either one track or the whole session. With tracks 0 and 1 set up, a TEARDOWN of track 1
// finds one other and stops only that track; one of track 0 after it finds none and ends the
// session.
int CSvrSessionBase::handleTeardown()
{
    int index = trackOfUrl(m_info.teardown.url);
    int others = 0;
    for (int i = 0; i < trackCount; ++i) {
        others += m_tracks[i].transKind >= 0 && i != index ? 1 : 0;
    }
    if (index >= 0 && m_tracks[index].transKind >= 0 && others > 0) {
        // Marked as gone first, so the next TEARDOWN no longer counts the track among the others.
        m_tracks[index].transKind = -1;
        SESSION_LOG(Info, "stopMedia a media! , mediaIndex:%d\n", index);
        if (m_media != nullptr) {
            m_media->stopMedia(&index);
        }
        answer(200);
        return 0;
    }
    // Answered before the exit, which may take the connection away.
    answer(200);
    exitSession(false);
    return 0;
}

// Accepts every parameter with a 200 and acts on one alone, the request for a key frame. An
// unknown one must not cost the client its session.
int CSvrSessionBase::handleSetParameter()
{
    if (m_media == nullptr) {
        SESSION_LOG(Info, "deal_setparameter_request, media_session is NULL\n");
    } else if (m_info.parameter.contentType == "text/parameters" && m_info.parameter.body == "Request:Force IFrame") {
        m_media->startStreaming(StreamSvr::CMediaSession::DataProc());
    }
    answer(200);
    return 0;
}

// Builds the reply from what the handlers left in m_info, lets the host see or replace it, and
// sends it. Returns -1 when there is no reply to send or the sending fails.
int CSvrSessionBase::sendResponse(uint32_t cseq, int method, int status)
{
    std::unique_ptr<char[]> reply;
    if (status == 200) {
        reply = m_parser.getReply(200, cseq, &m_info, method);
    } else {
        SESSION_LOG(Info, "request is invalid, status code=%d\n", status);
        // The challenge of a 401 goes with every later status-only reply too.
        reply = m_parser.getStatusReply(status, cseq, m_info, m_challenge);
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    if (!config.RtspSvrConfigRtspMsgProc.empty()) {
        reply = notifyRtspMsg(config, cseq, method, std::move(reply));
    }
    if (reply == nullptr || sendData(reply.get()) != 0) {
        SESSION_LOG(Error, "send response to client fail!rsp=%p, response=%p\n", static_cast<const void*>(&m_info),
            static_cast<const void*>(reply.get()));
        return -1;
    }
    SESSION_LOG(Debug, "send response[%p]:%s\n", static_cast<const void*>(reply.get()),
        redactedForLog(reply.get()).c_str());
    // Only now may the frames start: on an interleaved connection they share the socket with the
    // reply, and a client expects the reply first.
    if (status == 200 && method == rtspPlay) {
        if (m_media == nullptr) {
            SESSION_LOG(Error, "sendResponse media_session is NULL\n");
        } else {
            m_media->startStreaming(StreamSvr::CMediaSession::DataProc());
        }
    }
    return 0;
}

// Builds a GET_PARAMETER from the server to the client, the way a private client is told why its
// session ends. Returns what the builder gives, so callers check for null.
std::unique_ptr<char[]> CSvrSessionBase::noticeRequest(const std::string& body) const
{
    RtspInfo notice;
    notice.url = "rtsp://" + clientAddressText() + "/" + m_sessionUrl;
    notice.session = m_info.session;
    notice.parameter.contentType = "text/parameters";
    notice.parameter.body = body;
    CRtspReqParser builder;
    return builder.getRequest(rtspGetParameter, 1, &notice);
}

// Shows the host a request with its reply and returns what shall be sent: the reply given, or what
// the host puts in its place. The reply is moved in and out, so it always has one owner. It is
// null at the session's close.
std::unique_ptr<char[]> CSvrSessionBase::notifyRtspMsg(const RtspSvrSessionConfig& config, uint32_t cseq,
    int method, std::unique_ptr<char[]> reply)
{
    // Indexed by method; a null name means the host is not told. DESCRIBE has no name in the table
    // and is tested apart.
    static const char* const methodNames[rtspMethodCount] = { "OPTION", nullptr, nullptr, "SETUP", "PLAY", nullptr,
        "PAUSE", "TEARDOWN", "SET_PARAMETER", "GET_PARAMETER", nullptr };
    const char* name = method == rtspDescribe ? "DESCRIBE"
        : method >= 0 && method < rtspMethodCount ? methodNames[method]
                                                  : nullptr;
    if (name == nullptr) {
        SESSION_LOG(Warn, "unsupport method:%d \n", method);
        return reply;
    }
    SessionInfo info;
    std::string request;
    {
        Infra::CGuard guard(m_sessionLock);
        if (!fillSessionInfo(info, 2, method)) {
            // Without the client's address the host cannot tell whose exchange it is.
            SESSION_LOG(Error, "get_rtspsession_state failed. \n");
            return reply;
        }
        // Copied under the lock, because a source event or a later request may work on the session
        // meanwhile.
        request = m_current.text;
        const char* kind = "";
        if (m_backChannel) {
            kind = "talk";
        } else if (m_urlInfo.urlType == urlLive) {
            kind = "live";
        } else if (m_urlInfo.urlType == urlVod) {
            kind = "vod";
        } else {
            SESSION_LOG(Debug, "unsupport urltype:%d \n", m_urlInfo.urlType);
        }
        snprintf(info.kind, sizeof(info.kind), "%s", kind);
    }
    snprintf(info.method, sizeof(info.method), "%s", name);
    // 2 is a running session, 0 a TEARDOWN with its reply, and 1 the close without one, as
    // closeSession reports it.
    int state = method != rtspTeardown ? 2 : reply == nullptr ? 1 : 0;
    info.state = state;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[msgBufferSize]());
    if (buffer == nullptr) {
        SESSION_LOG(Error, "new memory for outMsg.rtspRspmsg failed\n");
        return reply;
    }
    RtspMsgIn in = { request.c_str(), reply.get(), state, &info };
    RtspMsgOut out = {};
    out.message = buffer.get();
    out.size = msgBufferSize;
    SESSION_LOG(Info, "notify_rtsp_msg, state:%d, req=%p, rsp=%p \n", state, static_cast<const void*>(in.request),
        static_cast<const void*>(in.response));
    int result = config.RtspSvrConfigRtspMsgProc(&in, &out);
    if (reply == nullptr || request.empty()) {
        // The close, or no request: nothing to replace.
        if (reply != nullptr) {
            SESSION_LOG(Error, "notify rtsp msg to upper failed, req or rsp is null. \n");
        }
        return reply;
    }
    // By a result other than 0 the host declines to change anything, so whatever it wrote is
    // ignored.
    if (result != 0) {
        return reply;
    }
    size_t length = strnlen(buffer.get(), msgBufferSize);
    // The host's wishes are taken in order: a text of its own, then a status, then the word to put
    // the client off line. The first one given wins.
    if (length > 0) {
        // A copy of just the text's length, since the host's buffer is freed when the method
        // returns.
        std::unique_ptr<char[]> replaced(new (std::nothrow) char[length + 1]);
        if (replaced == nullptr) {
            SESSION_LOG(Error, "new memory for outMsg.rtspRspmsg failed\n");
            return reply;
        }
        memcpy(replaced.get(), buffer.get(), length);
        replaced[length] = '\0';
        return replaced;
    }
    if (out.status != 0) {
        std::unique_ptr<char[]> replaced = m_parser.getStatusReply(out.status, cseq, m_info, m_challenge);
        return replaced != nullptr ? std::move(replaced) : std::move(reply);
    }
    // Only for private clients, which understand the notice; it then goes out in place of the
    // reply.
    if (std::string(out.text, strnlen(out.text, sizeof(out.text))) == "OffLine"
        && (m_packetType == -1 || m_packetType == 1 || m_packetType == 5)) {
        char body[64];
        snprintf(body, sizeof(body), "OffLine:UserCode:%d", out.userCode);
        std::unique_ptr<char[]> notice = noticeRequest(body);
        if (notice != nullptr) {
            SESSION_LOG(Info, "send get parameter:%s\n", body);
            return notice;
        }
    }
    return reply;
}

// Receives the transport's events. Apart from the client's BYE, which ends the session in the
// normal way, they mainly serve to tell that the client is still there.
int CSvrSessionBase::handleStreamEvent(int event, StreamSvr::EventParameter*)
{
    CEventScope scope(this);
    switch (event) {
    case StreamSvr::streamEventReceiveRtcpBYE:
        SESSION_LOG(Info, "receive streamEventReceiveRtcpBYE \n");
        endSession(false);
        break;
    // RTCP in either direction counts as a sign of life: a client that only watches may send no
    // request for a long time.
    case StreamSvr::streamEventRtcpSendTrack:
    case StreamSvr::streamEventRtcpRecvTrack:
        m_lastActivity = now();
        if (m_aliveTimer != nullptr) {
            m_aliveTimer->reset();
        }
        break;
    case StreamSvr::streamEventPacketReceived:
        // Media packets can arrive by the thousand, so only the first one after each timer tick
        // touches the clock and the timer. The exchange makes sure that one thread alone gets the
        // true.
        if (m_activityPending.exchange(false)) {
            m_lastActivity = now();
            if (m_aliveTimer != nullptr) {
                m_aliveTimer->reset();
            }
        }
        break;
    case StreamSvr::streamEventLostFrame:
        notifySessionEvent(0, 2, rtspUnknown);
        break;
    default:
        break;
    }
    return 0;
}

// Runs on the timer. Ends a session that has been silent too long, and otherwise lets the next
// media packet count as activity again and, if configured, asks the client for a sign of life.
void CSvrSessionBase::onKeepAliveTick()
{
    const int64_t current = now();
    const int64_t last = m_lastActivity.load();
    int64_t silent = current - last;
    // The timeout is in seconds and the clock in milliseconds: with 60 a silence of 60000 ms still
    // passes and 60001 ends the session.
    if (silent > static_cast<int64_t>(m_keepAliveTimeout) * 1000) {
        SESSION_LOG(Warn, "now :%llu\n", static_cast<unsigned long long>(current));
        SESSION_LOG(Warn, "m_keep_alive_info.request_ts :%llu\n", static_cast<unsigned long long>(last));
        SESSION_LOG(Warn, "wait_rsp_timeout!time interval is %llu\n", static_cast<unsigned long long>(silent));
        exitSession(true);
        return;
    }
    m_activityPending = true;
    // A session already on its way out sends nothing more.
    if (!currentRtspSvrSessionConfig().RtspSvrConfigSendKeepAliveEnable || exitState() != exitRunning) {
        return;
    }
    char url[1400];
    {
        // The URL is written by handleDescribe under this lock.
        Infra::CGuard guard(m_sessionLock);
        snprintf(url, sizeof(url), "rtsp://%s:%d/%s", clientAddressText().c_str(), static_cast<int>(m_peer.GetPort()),
            m_sessionUrl.c_str());
    }
    RtspInfo request;
    request.url = url;
    request.userAgent = "Rtsp Server/3.0";
    CRtspReqParser builder;
    // The server's requests have their own numbering, apart from the client's. The client's
    // response arrives in onMessage, which takes it as activity.
    std::unique_ptr<char[]> text = builder.getRequest(rtspOptions, ++m_keepAliveCseq, &request);
    if (text == nullptr || sendData(text.get()) != 0) {
        SESSION_LOG(Error, "send keep alive request failed\n");
    }
}

// Talk goes before the URL's kind, since a session with a back channel has a live or playback URL
// as well. Null tells the caller that the kind is not known.
const char* CSvrSessionBase::streamKindText() const
{
    if (m_backChannel) {
        return "talk";
    }
    return m_urlInfo.urlType == urlLive ? "live" : m_urlInfo.urlType == urlVod ? "vod" : nullptr;
}

// Describes the session for the host. The structure is filled in any case; false only says that
// the client's address is not known and was given as zeros.
bool CSvrSessionBase::fillSessionInfo(SessionInfo& info, int state, int method) const
{
    memset(&info, 0, sizeof(info));
    std::string address = clientAddressText();
    snprintf(info.clientAddress, sizeof(info.clientAddress), "%s", address.empty() ? "0.0.0.0" : address.c_str());
    info.channel = m_urlInfo.parsed != 0 ? m_urlInfo.liveChannel : 0;
    info.subtype = m_urlInfo.parsed != 0 ? m_urlInfo.liveSubtype : -1;
    // A playback URL has its own channel and subtype, which replace the live ones set above.
    if (m_urlInfo.urlType == urlVod) {
        info.channel = m_urlInfo.vodInfo.channel;
        info.subtype = m_urlInfo.vodInfo.subtype;
    }
    info.state = state;
    // The object's address serves as the handle, so it means something only while the session
    // lives.
    info.sessionHandle = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
    snprintf(info.userAgent, sizeof(info.userAgent), "%s", headerValue(m_current.text, "User-Agent:", 1023).c_str());
    const char* kind = streamKindText();
    snprintf(info.kind, sizeof(info.kind), "%s", kind != nullptr ? kind : "");
    // Credentials may stand in a URL, so it does not reach the host unredacted.
    snprintf(info.url, sizeof(info.url), "%s", redactedForLog(m_sessionUrl).c_str());
    const char* name = rtspMethodName(method);
    snprintf(info.method, sizeof(info.method), "%s", name != nullptr ? name : "");
    return !address.empty();
}

// Makes the module for the first request and installs it. plainType names the config field that
// holds the type for clients other than ONVIF ones, so each kind of server can use its own
// setting.
void CSvrSessionBase::createAuthModuleOf(const char* request, int32_t RtspSvrSessionConfig::*plainType)
{
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    // Looked for in the whole request text, without regard to case; it decides both the accounts
    // that count and the configured type.
    int accountType = request != nullptr && strcasestr(request, "proto=Onvif") != nullptr
        ? CAuthModule::accountOnvif
        : CAuthModule::accountRtspClient;
    int authType = m_connectionKind == 1
        ? RtspSvrSessionConfig::authNone
        : (accountType == CAuthModule::accountOnvif ? config.RtspSvrConfigOnvifAuthType
                                                    : config.*plainType);
    IAuthModule* module = nullptr;
    bool host = false;
    // The host's factory is asked first, and only while no module is in place. If it gives none
    // the server's own is made below.
    if (!config.authCreateProc.empty() && m_authModule == nullptr) {
        module = config.authCreateProc(request != nullptr ? request : "", authType);
        host = module != nullptr;
    }
    // An unset type gives no module: the session refuses every request.
    if (module == nullptr) {
        module = CAuthModule::create(authType, accountType);
    }
    if (module == nullptr) {
        return;
    }
    if (!config.RtspSvrConfigChannelAuth) {
        module->setChannelAuth(0);
    }
    // The module gets the request before it is installed, so it knows the stream when
    // checkAuthority first uses it.
    if (request != nullptr) {
        module->setRequest(request, static_cast<int>(strlen(request)));
    }
    installAuthModule(module, authType, host);
}

// Lets exactly one caller begin the exit: the test and the change happen under one lock, so of two
// threads that want to close the session the second gets false and must leave it alone.
bool CSvrSessionBase::leaveRunning(int state)
{
    std::lock_guard<std::recursive_mutex> guard(m_exitLock);
    if (m_exitState != exitRunning) {
        return false;
    }
    m_exitState = state;
    return true;
}

int CSvrSessionBase::exitState() const
{
    std::lock_guard<std::recursive_mutex> guard(m_exitLock);
    return m_exitState;
}

// For the session dump, from any thread; the lock keeps the request text and the URL from changing
// while they are read.
void CSvrSessionBase::describe(SessionInfo& info) const
{
    Infra::CGuard guard(m_sessionLock);
    fillSessionInfo(info, 2, rtspDescribe);
}

// Reads the sent bytes for the host's statistics. False means the session has no media, and the
// outputs are then untouched. The lock keeps releaseMediaPlane from taking the media away during
// the call.
bool CSvrSessionBase::takeFlow(int& sourceType, uint64_t& sentBytes, bool& backChannel)
{
    Infra::CGuard guard(m_sessionLock);
    if (m_media == nullptr) {
        return false;
    }
    m_media->getFlow(&sourceType, &sentBytes);
    backChannel = m_backChannel;
    return true;
}

// Tells the host of an event. The subscription by stream kind applies to requests alone; opened
// and closed events go out in any case.
void CSvrSessionBase::notifySessionEvent(int event, int state, int method)
{
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    if (config.eventProc.empty()) {
        SESSION_LOG(Debug, "eventProc is empty \n");
        return;
    }
    if (event == CSessionEventHandler::eventRequest) {
        // The host subscribes by stream kind: 1 talk, 2 live, 4 vod.
        const char* kind = streamKindText();
        // A kind that is not known gives 0, which no subscription matches, so such a request is
        // not reported.
        int bit = kind == nullptr ? 0 : strcmp(kind, "talk") == 0 ? 1 : strcmp(kind, "live") == 0 ? 2 : 4;
        if (kind == nullptr) {
            SESSION_LOG(Warn, "unsupport urltype:%d \n", m_urlInfo.urlType);
        }
        if ((config.RtspSvrConfigSubcribeRtspState & bit) == 0) {
            return;
        }
    }
    // Lives on the stack: the host has to copy what it wants to keep beyond the call.
    SessionInfo info;
    fillSessionInfo(info, state, method);
    SESSION_LOG(Info, "notify_session_event, event = %d, arg = %p \n", event, static_cast<void*>(&info));
    config.eventProc(event, &info, nullptr);
}

// Ends the session in a fixed order: no more requests, the reports to the host, no more ticks, the
// last notice to the client, and then destroy_session. Each step still uses what the following
// ones take down.
void CSvrSessionBase::closeSession(bool exception)
{
    // The host hears the close from here, maybe on its own thread (a kill).
    CSessionCallout callout;
    // A request in hand on another thread ends first, and none comes after:
    // the close reads and ends what requests set.
    m_machine->stop();
    {
        // Taken again inside notifyRtspMsg, which the recursive lock allows.
        Infra::CGuard guard(m_sessionLock);
        m_playing = false;
        if (m_urlInfo.parsed != 0 && m_urlInfo.urlType == urlLive) {
            // State 1 tells the host of a close by an error or timeout, 0 of a normal one.
            notifySessionEvent(CSessionEventHandler::eventClosed, exception ? 1 : 0, rtspTeardown);
        }
        RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
        if (!config.RtspSvrConfigRtspMsgProc.empty()) {
            // The host's message procedure sees the session's end as a TEARDOWN without reply.
            notifyRtspMsg(config, m_current.cseq, rtspTeardown, nullptr);
        }
        notifySessionEvent(CSessionEventHandler::eventRequest, 1, rtspTeardown);
    }
    if (m_aliveTimer != nullptr) {
        // Stopped before the notice is sent, so that no keep-alive request goes out in between.
        m_aliveTimer->stop();
    }
    // A private client hears why its playback ended before the session goes.
    if (m_noticeReason == noticeFileOver || m_noticeReason == noticeInternalError) {
        const char* body = m_noticeReason == noticeFileOver ? "OffLine:File Over" : "OffLine:Internal Error";
        std::unique_ptr<char[]> request = noticeRequest(body);
        if (request != nullptr) {
            SESSION_LOG(Info, "send get parameter:%s\n", body);
            // The result is not checked: the session ends whether or not the client still hears
            // it.
            sendData(request.get());
        }
    }
    // Stays the last step, since nothing of the session may be needed after it.
    destroy_session();
}

// The defaults here make a session that cannot send or set up a transport: sendResponse then
// fails, and setupTrack answers 461. A derived class gives them their real work.
int CSvrSessionBase::setAlgorithm(int) { return -1; }
int CSvrSessionBase::sendData(const char*) { return -1; }
void CSvrSessionBase::destroy_session() { }
int CSvrSessionBase::update_transport(int) { return -1; }

// By default the connection reads standard interleaving only, so setupTrack refuses talk in
// private frames on it. A derived class that returns true has to be able to read both.
bool CSvrSessionBase::readPrivateFrames() { return false; }
void CSvrSessionBase::exitSession(bool) { }
int CSvrSessionBase::update_multicast_transport(int, const MulticastDestination&, int) { return -1; }

} // namespace StreamApp
} // namespace Orvik
