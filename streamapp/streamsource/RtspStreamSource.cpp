/*
 * Pulls live and recorded media from a remote RTSP server and hands the frames to local
 * subscribers. The factories take the server bound to the calling thread, build the request URL
 * and return a stream; live streams with the same URL and login are shared. A stream's first
 * subscriber starts its CRtspClient and the last one to leave stops it. Frames run from the
 * session through the client to the stream's subscriber list, where an empty frame means the pull
 * has ended. The client queues its commands and sends the next play or pause once the session has
 * answered the one before. A stream's m_lock is taken before the client's, and the client closes
 * its sessions with its own m_lock let go.
 */
#include "streamapp/streamsource/RtspStreamSource.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/Component/ClientFactory.h"
#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Component/ObjectTable.h"
#include "base/Infra3/Error.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/rtsp/client/RtspClientSession.h"
#include "streamsvr/protocol/SdpParser.h"

#define RELAY_LOG(severity, format, ...) RTSP_LOG(this, "RtspStreamSource", severity, format, ##__VA_ARGS__)
// For code that has no object to log for, such as the URL builders and the factories, where
// RELAY_LOG would have no this.
#define RELAY_SLOG(severity, format, ...) RTSP_LOG(nullptr, "RtspStreamSource", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// Shared by the client factory and boundServer(): the name one registers under is the name the
// other looks up.
const Component::ClassID rtspClientClass = {"Rtsp"};

// The client whose frame procedure runs on this thread.
thread_local CRtspClient* t_frameClient = nullptr;
// The stream delivering on this thread.
thread_local CRtspStreamBase* t_deliveringStream = nullptr;

// Posted by handle_event() to its own handler. handle_message() tells it from the session's
// messages by the sender, which is then the handler's own id.
enum { msgRunQueue = 0x7001 };

std::string text(const char* value) { return value != nullptr ? value : ""; }

// 0 stands for an unset port and becomes 554, the standard RTSP port; other values pass as they
// are.
int portOf(int port) { return port == 0 ? 554 : port; }

bool beginsWith(const std::string& value, const char* prefix) { return value.compare(0, strlen(prefix), prefix) == 0; }

// The finished URL, or empty when any part would break the request line.
std::string checked(const std::string& url, const std::string& what)
{
    // The log line names only the kind of URL, since the refused text itself may hold line breaks.
    if (!RtspRelayUrl::isUrlSafe(url)) {
        RELAY_SLOG(Error, "%s url refused: a part holds a blank or a control character\n", what.c_str());
        return std::string();
    }
    return url;
}

// Formats in two passes, so that a long address or file name is not cut off. The arguments go to a
// C variadic function: strings must be passed as c_str(), not as std::string.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    // The first pass writes nothing and returns the length without the terminator; a negative
    // result is a formatting error and gives an empty string.
    int size = snprintf(nullptr, 0, pattern, args...);
    if (size < 0) {
        return std::string();
    }
    // One byte more than the text, because snprintf also writes a terminator; the resize below
    // takes it off again. For "a%d" with 12 the size is 3, the buffer 4, the result "a12".
    std::string out(static_cast<size_t>(size) + 1, '\0');
    snprintf(&out[0], out.size(), pattern, args...);
    out.resize(static_cast<size_t>(size));
    return out;
}

} // namespace

// ---------------------------------------------------------------- client component

CRtspComponentClient::CRtspComponentClient(const Component::ServerInfo& info)
{
    // One counter for all client components, counting from 1. It is atomic because components may
    // be created on several threads at once.
    static std::atomic<int> nextId{1};
    m_id = nextId++;
    RELAY_LOG(Info, "create client component, si.ip=%s, port=%d\n", Component::Detail::textOrEmpty(info.ip),
        info.port);
}

// The object deletes itself, so it must come from new, as the client factory makes it.
void CRtspComponentClient::destroy() { delete this; }

Infra::CModuleVersion CRtspComponentClient::getVersion() const
{
    return Infra::CModuleVersion("Rtsp.Client", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

bool CRtspComponentClient::getClientId(int& id)
{
    id = m_id;
    return true;
}

// ---------------------------------------------------------------- URLs

namespace RtspRelayUrl {

// Refuses the bytes 0x00 to 0x20 and 0x7f. A blank or a line break inside the URL would end it
// early in the request line and let the rest be read as something else. Bytes from 0x80 up pass,
// and so does an empty string, which the builders' callers take as failure.
bool isUrlSafe(const std::string& value)
{
    // The loop variable is unsigned because a plain char may be signed: a byte such as 0xC3 would
    // then be negative and fall under the 0x20 test.
    for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool isUrlTime(const std::string& value)
{
    // yyyy_MM_dd_HH_mm_ss
    static const char shape[] = "dddd_dd_dd_dd_dd_dd";
    // The array size counts the terminator, hence the minus one: exactly 19 characters are
    // accepted.
    if (value.size() != sizeof(shape) - 1) {
        return false;
    }
    for (size_t i = 0; i < value.size(); ++i) {
        bool digit = isdigit(static_cast<unsigned char>(value[i])) != 0;
        // A 'd' in the shape asks for a digit, any other place for an underscore. Once the loop is
        // through, the number fields hold digits only, so none of them can be negative and atoi
        // cannot meet other text.
        if (shape[i] == 'd' ? !digit : value[i] != '_') {
            return false;
        }
    }
    // The fields sit at fixed offsets: in 2024_03_09_17_05_30 the month "03" starts at 5, the day
    // at 8, the hour at 11, the minute at 14 and the second at 17. The year has no range of its
    // own.
    int month = atoi(value.substr(5, 2).c_str());
    int day = atoi(value.substr(8, 2).c_str());
    int hour = atoi(value.substr(11, 2).c_str());
    int minute = atoi(value.substr(14, 2).c_str());
    int second = atoi(value.substr(17, 2).c_str());
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

// Chooses the URL form by protocol name. The first two names match anywhere in the text, so they
// are tested before the exact ones. Channel and stream come 0-based: channel 0 with stream 1 gives
// channel=1&subtype=1, and the "Sony" form turns stream 0 into video1.
std::string live(const char* host, int port, int channel, int stream, const char* protocol)
{
    std::string name = text(protocol);
    std::string address = text(host);
    std::string url;
    if (name.find("Orvik") != std::string::npos) {
        url = format("rtsp://%s:%d/cam/realmonitor?channel=%d&subtype=%d&proto=Orvik3", address.c_str(), portOf(port),
            channel + 1, stream);
    } else if (name.find("Private") != std::string::npos) {
        url = format("rtsp://%s:%d/cam/realmonitor?channel=%d&subtype=%d&proto=Private3", address.c_str(),
            portOf(port), channel + 1, stream);
    } else if (name == "Sony") {
        url = format("rtsp://%s/media/video%d", address.c_str(), stream + 1);
    } else if (name == "AXIS") {
        url = format("rtsp://%s/axis-media/media.amp?streamprofile=Quality", address.c_str());
    } else {
        // An unknown name is taken to be the complete URL itself. A null or empty protocol
        // therefore ends as an empty URL, which the factory reports as a failure.
        url = name;
    }
    return checked(url, "live");
}

// Builds the URL of a recording between two times. Returns an empty string for an unsupported
// protocol, for a time in another form and for a part that would break the request line; make()
// turns each of these into a null stream.
std::string playbackByTime(const char* host, int port, int channel, int stream, const std::string& start,
    const std::string& end, const char* protocol)
{
    std::string name = text(protocol);
    if (name.find("Orvik") == std::string::npos && name.find("Private") == std::string::npos) {
        RELAY_SLOG(Error, "%s:%d , unsupport protocol, protocol=%s.\n\n", __FILE__, __LINE__, name.c_str());
        return std::string();
    }
    // The times go into the request line as they stand: only the form the
    // server's URL parser reads may pass.
    if (!isUrlTime(start) || !isUrlTime(end)) {
        RELAY_SLOG(Error, "playback times must be written yyyy_MM_dd_HH_mm_ss\n");
        return std::string();
    }
    std::string url;
    // Only names that begin with the version 3 form are passed on as proto. A name that merely
    // contains "Orvik" or "Private" is accepted above but gets the URL without it.
    if (beginsWith(name, "Orvik3") || beginsWith(name, "Private3")) {
        url = format("rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s&proto=%s",
            text(host).c_str(), portOf(port), channel + 1, stream, start.c_str(), end.c_str(), name.c_str());
    } else {
        url = format("rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s", text(host).c_str(),
            portOf(port), channel + 1, stream, start.c_str(), end.c_str());
    }
    return checked(url, "playback");
}

// Puts the file name into the URL as it stands, without escaping, so a name with a blank in it is
// refused by checked() and gives an empty result.
std::string playbackByFile(const char* host, int port, const char* fileName, const char* protocol)
{
    std::string name = text(protocol);
    std::string url;
    if (beginsWith(name, "Orvik3") || beginsWith(name, "Private3")) {
        url = format("rtsp://%s:%d/%s&proto=%s", text(host).c_str(), portOf(port), text(fileName).c_str(), name.c_str());
    } else {
        url = format("rtsp://%s:%d/%s", text(host).c_str(), portOf(port), text(fileName).c_str());
    }
    return checked(url, "file");
}

} // namespace RtspRelayUrl

// ---------------------------------------------------------------- CRtspClient

int64_t CRtspClient::stopWaitMs() { return CRtspClientSessionImpl::messageSilenceMs; }

CRtspClient::CRtspClient(const FrameProc& proc) : m_frameProc(proc) {}

CRtspClient::~CRtspClient() = default;

// Puts the stored request back to a play without a chosen start: -1 in nptStart and position marks
// that none is set. The current speed is kept. Callers hold m_lock.
void CRtspClient::resetRequest()
{
    m_request.kind = playNpt;
    m_request.range = RangeInfo();
    m_request.range.kind = RangeInfo::npt;
    m_request.range.nptStart = -1;
    m_request.position = -1;
    m_request.speed = m_speed;
}

// Opens a new session and queues the first play. True means only that the session was started; a
// later failure reaches the owner as an empty frame. It refuses while a session exists and after
// Close(). After a stop it may be called again at once, since the stop has taken the old session
// out of m_session.
bool CRtspClient::start(const char* url, const char* transport, const char* user, const char* password)
{
    CRtspClientSession* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_session != nullptr || m_closed) {
            RELAY_LOG(Error, "CRtspClient::start already!, url=%s \n", CRtspUrlParser::redacted(m_url).c_str());
            return false;
        }
        m_url = text(url);
        m_user = text(user);
        m_password = text(password);
        std::string name = text(transport);
        // A transport name other than these two, an empty one included, falls back to UDP.
        m_transProtocol = name == "RtpOverRtsp" ? protocolTcp : name == "MultiCast" ? protocolMulticast : protocolUdp;
        session = CRtspClientSession::create(m_transProtocol, false);
        if (session == nullptr) {
            RELAY_LOG(Error, "CRtspClient::start, create session failed. \n");
            return false;
        }
        session->keepOwnerMessages();
        int32_t sizes[2] = {m_udpBuffer, m_tcpBuffer};
        // The sizes go in as a pair, UDP first and TCP second, and before Init(). Later calls of
        // setRecvBuffers() therefore count only for the next start.
        session->setOption(CRtspClientSession::optRecvBuffers, sizes, sizeof(sizes));
        // Remote servers name the base of their tracks; a pull URL with a
        // query is no base to append a track's control to.
        session->setUseContentBase(true);
        // Each start begins at normal speed, set before resetRequest() because that copies m_speed
        // into the request.
        m_speed = 1.0f;
        resetRequest();
        // The stop of an earlier session stays: it closes that session.
        dropPlayCommands();
        queue(m_request);
        session->SetAuthrization(m_user.c_str(), m_password.c_str());
        m_session = session;
        m_framesOn = true;
        m_sessionState = sessionStarted;
        // Idle means waiting for an answer. The play queued above therefore stays in the queue
        // until MSG_RTSP_READY sets the state to answered and handle_event() sends it.
        m_commandState = commandIdle;
        m_playing = true;
        // -1 means no error yet. reportError() passes on an error only while this stands, so each
        // start can report one failure.
        m_lastError = -1;
    }
    // Called with m_lock let go, and after the fields are set: the session's messages go to this
    // handler, and deliver() needs both the lock and m_session.
    int result = session->Init(m_url.c_str(), GetID(), 0, CRtspClientSessionImpl::TraceCallback());
    if (result < 0) {
        RELAY_LOG(Error, "CRtspClient start failured!!! error(%d)\n", result);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Takes back what was set above, so that a later start() is not refused for an
            // existing session. The session itself is closed after the lock is let go.
            m_session = nullptr;
            m_sessionState = sessionNone;
            m_playing = false;
            dropPlayCommands();
        }
        session->close();
        return false;
    }
    // Started. A remote that fails at once may have ended the session
    // already: the owner hears of it by the empty frame, as of any later
    // failure. Answering false here would make the owner take its frame
    // procedure back while that frame is being handed to it, and wait for
    // it under the owner's caller's lock, which the frame's receiver takes.
    return true;
}

// Empties the queue of plays and pauses but keeps stops, since a queued stop holds the only
// pointer to a session that still has to be closed. Callers hold m_lock.
void CRtspClient::dropPlayCommands()
{
    for (auto at = m_queue.begin(); at != m_queue.end();) {
        at = at->kind == playStop ? at + 1 : m_queue.erase(at);
    }
}

// Ends the current session by queueing a stop for it. Returns 2 when there is nothing to stop,
// otherwise 0. With run false the stop is only queued, and the caller must call runQueue() once it
// has let go of its own locks, as the streams' stop() does.
int CRtspClient::stop_session(bool run)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_sessionState == sessionStopped || m_sessionState == sessionNone) {
            return 2;
        }
        m_sessionState = sessionStopped;
        // onFrame() reads this flag without m_lock, so new frames are dropped from here on, even
        // before the session is closed.
        m_framesOn = false;
        m_playing = false;
        dropPlayCommands();
        // The stop takes the session along: a start meanwhile makes a new one.
        PlayCommand stop;
        stop.kind = playStop;
        stop.session = m_session;
        m_session = nullptr;
        queue(stop);
    }
    RELAY_LOG(Info, "stop_session \n");
    if (run) {
        handle_event();
    }
    return 0;
}

void CRtspClient::runQueue() { handle_event(); }

// Sends queued commands one at a time. A play or pause goes out only in the answered state and
// leaves the state idle until the next answer. For a seek the queue holds pause, play: the pause
// is sent, MSG_RTSP_PAUSE sets answered, and deliver() calls here again to send the play.
void CRtspClient::handle_event()
{
    // A frame procedure must not close the session that runs it: the
    // queue then runs on a reactor thread.
    if (t_frameClient == this) {
        Notify(GetID(), msgRunQueue, 0);
        return;
    }
    for (;;) {
        PlayCommand command;
        CRtspClientSession* session = nullptr;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            // Busy means another thread is between taking a command and finishing it. That thread
            // looks at the queue again afterwards, so what was queued meanwhile is not lost.
            if (m_queue.empty() || m_commandState == commandBusy) {
                return;
            }
            bool stop = m_queue.front().kind == playStop;
            // A stop does not need an answered state, only a play or a pause does. Once the
            // session state is stopped, such commands stay unsent.
            if (!stop && (m_commandState != commandAnswered || m_sessionState == sessionStopped)) {
                return;
            }
            if (stop) {
                // The command in flight may still be answered; a remote that
                // never answers would hold the stop for good, so the wait
                // ends when the session would give that remote up itself.
                uint64_t deadline = Infra::CTime::monotonicMilliseconds() + static_cast<uint64_t>(stopWaitMs());
                int steps = 0;
                // Idle here means the last command has no answer yet. A stop without a session has
                // nothing to wait for.
                while (m_commandState == commandIdle && !m_queue.empty() && m_queue.front().session != nullptr
                       && Infra::CTime::monotonicMilliseconds() < deadline) {
                    // The lock is let go while sleeping, because deliver() needs it to record the
                    // awaited answer.
                    guard.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    guard.lock();
                    // Ten steps of 100 ms each: one warning for about every second of waiting.
                    if (++steps % 10 == 0) {
                        RELAY_LOG(Warn, "handle_event time out \n");
                    }
                }
                // The queue and the state may have changed while the lock was free, for instance
                // because another thread ran this stop. The loop then starts over instead of
                // taking a command that is no longer there.
                if (m_queue.empty() || m_queue.front().kind != playStop || m_commandState == commandBusy) {
                    continue;
                }
            }
            command = m_queue.front();
            m_queue.pop_front();
            m_commandState = commandBusy;
            // A stop closes the session it was queued with. m_session is null by then or already
            // belongs to a newer start, which the stop must not touch.
            session = stop ? command.session : m_session;
        }
        if (session != nullptr) {
            switch (command.kind) {
            case playTime:
            case playNpt:
            case playPosition: {
                RangeInfo range = command.range;
                if (command.kind == playPosition) {
                    // A byte position travels as a byte range with an open end: position 4096
                    // becomes byteStart 4096 up to byteOpenEnd.
                    range = RangeInfo();
                    range.kind = RangeInfo::byte;
                    range.byteStart = static_cast<uint64_t>(command.position);
                    range.byteEnd = RangeInfo::byteOpenEnd;
                }
                session->setPlayInfo(range, command.speed, command.flag);
                session->Play();
                break;
            }
            case playPause:
                session->pause();
                break;
            case playStop:
                // The frame procedure is taken off before the close, so the closing session has no
                // way left to hand frames to this client.
                session->detachDataProc(0);
                session->close();
                break;
            default:
                RELAY_LOG(Error, "%s:%d event_type error event_type:%d\n", __FILE__, __LINE__, command.kind);
                break;
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // After a play or pause, idle holds back the next command until the answer comes. After a
        // stop it holds back the next session's play until that session reports ready.
        m_commandState = commandIdle;
    }
}

// Returns false when nothing is playing, which includes a client that was never started or has
// been stopped.
bool CRtspClient::pause()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_playing) {
            return false;
        }
        m_playing = false;
        // Clears an earlier seek, so that resume() does not jump to its target a second time. A
        // seek made during the pause is stored afterwards and does count.
        resetRequest();
        PlayCommand pause;
        pause.kind = playPause;
        queue(pause);
    }
    handle_event();
    return true;
}

// Works only on a started session that is paused. It sends the stored request, which carries any
// speed or position chosen during the pause.
bool CRtspClient::resume()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_sessionState != sessionStarted || m_playing) {
            return false;
        }
        m_playing = true;
        queue(m_request);
    }
    handle_event();
    return true;
}

// Changes the stored request under m_lock and applies it. While playing, a pause and the new
// request are queued, so the server leaves the old play first. While paused the request is only
// stored and goes out with resume(). The change must not take m_lock itself.
bool CRtspClient::replay(const std::function<void()>& change)
{
    bool run = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        change();
        // Queued, not only stored: a stored request alone changes nothing.
        if (m_playing) {
            PlayCommand pause;
            pause.kind = playPause;
            queue(pause);
            queue(m_request);
            run = true;
        }
    }
    if (run) {
        handle_event();
    }
    return true;
}

bool CRtspClient::setSpeed(float speed)
{
    return replay([&] {
        // The speed must be stored first: resetRequest() copies m_speed into the request.
        m_speed = speed;
        resetRequest();
    });
}

bool CRtspClient::seekBySeconds(double seconds)
{
    return replay([&] {
        // Clears the rest of the request first, so a former clock time or byte position does not
        // survive. A seek to 90.5 leaves nptStart 90.5 and nptEnd -1, at the current speed.
        resetRequest();
        m_request.range.nptStart = seconds;
        m_request.range.nptEnd = -1;
    });
}

bool CRtspClient::seekByTime(const Infra::CTime& time)
{
    return replay([&] {
        // A new command replaces the request, so the speed has to be set again. The date and time
        // fields are copied as they stand, without a time zone conversion.
        m_request = PlayCommand();
        m_request.kind = playTime;
        m_request.speed = m_speed;
        m_request.range.kind = RangeInfo::clock;
        m_request.range.clockStart.year = time.year;
        m_request.range.clockStart.month = time.month;
        m_request.range.clockStart.day = time.day;
        m_request.range.clockStart.hour = time.hour;
        m_request.range.clockStart.minute = time.minute;
        m_request.range.clockStart.second = time.second;
    });
}

bool CRtspClient::seek(int64_t position)
{
    return replay([&] {
        // The position is kept as a plain number here; handle_event() turns it into a byte range
        // when the command is sent.
        m_request = PlayCommand();
        m_request.kind = playPosition;
        m_request.speed = m_speed;
        m_request.position = position;
    });
}

// The key-frame request is a private SET_PARAMETER: a server that does not
// announce the private packetisation answers it with an error, which would
// end the whole pull. Such a server is not asked.
bool CRtspClient::sendIFrameRequest()
{
    // Callers hold m_lock and have checked that m_session is not null. The SDP may still be
    // missing, in which case the server's abilities are unknown and it is not asked either.
    const StreamSvr::CSdpParser* sdp = m_session->getSdpParser();
    if (sdp == nullptr || sdp->getPacketizationSupported() != 0) {
        RELAY_LOG(Debug, "the remote takes no key frame request\n");
        return false;
    }
    m_session->forceIFrame();
    return true;
}

// Sends the key frame request only while a play is answered and running. Otherwise the wish is
// remembered, and MSG_RTSP_PLAY sends it. Several early calls thus end in one request. True means
// accepted, not that the remote was asked.
bool CRtspClient::requestIFrame()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_session != nullptr && m_playing && m_commandState == commandAnswered) {
        sendIFrameRequest();
        m_iframePending = false;
    } else {
        m_iframePending = true;
    }
    return true;
}

float CRtspClient::getSpeed()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_speed;
}

int CRtspClient::getLastError()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastError;
}

void CRtspClient::setRecvBuffers(int udp, int tcp)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_udpBuffer = udp;
    m_tcpBuffer = tcp;
}

int CRtspClient::transProtocol()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_transProtocol;
}

int CRtspClient::commandState()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_commandState;
}

size_t CRtspClient::queuedCommands()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

// Opens a frame for the owner: copies the procedure and counts the frame under m_frameLock, so the
// procedure can run without a lock while Close() waits for the count. A true result must be paired
// with leaveFrame().
bool CRtspClient::enterFrame(FrameProc& proc)
{
    std::lock_guard<std::mutex> guard(m_frameLock);
    if (m_frameClosed || m_frameProc.empty()) {
        return false;
    }
    proc = m_frameProc;
    ++m_inFrame;
    return true;
}

void CRtspClient::leaveFrame()
{
    std::lock_guard<std::mutex> guard(m_frameLock);
    --m_inFrame;
    // Notified with m_frameLock held: Close() cannot leave its wait, and go on to the deletion of
    // this object, before the call is done.
    m_frameDone.notify_all();
}

void CRtspClient::onFrame(int, StreamSvr::CMediaFrame& frame)
{
    // Called under the data sink's lock: m_lock is never taken here.
    FrameProc proc;
    if (!m_framesOn.load() || !enterFrame(proc)) {
        return;
    }
    // The former value is put back afterwards, because one client's frame may be handled inside
    // another's on the same thread. The marker lets handle_event() and Close() see that they were
    // called from within this client's own frame.
    CRtspClient* outer = t_frameClient;
    t_frameClient = this;
    proc(frame.getPacket());
    t_frameClient = outer;
    leaveFrame();
}

// Tells the owner once per start that the pull has ended, by an empty frame. The first error is
// kept, later ones are only logged. It does not look at m_framesOn, which the stop in deliver()
// has already cleared by then.
void CRtspClient::reportError(int error)
{
    FrameProc proc;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        RELAY_LOG(Error, "report_error, error=%d \n", error);
        if (m_lastError != -1 || m_closed) {
            return;
        }
        m_lastError = error;
    }
    if (!enterFrame(proc)) {
        return;
    }
    // Set before the procedure runs, so the receiver of the empty frame can read the reason on the
    // same thread.
    Infra::setLastError(error);
    CRtspClient* outer = t_frameClient;
    t_frameClient = this;
    proc(Stream::CMediaFrame());
    t_frameClient = outer;
    leaveFrame();
}

int CRtspClient::handle_message(int senderId, int msg, int)
{
    if (senderId == GetID() && msg == msgRunQueue) {
        handle_event();
        return 0;
    }
    CRtspClientSession::deliverOwnerMessages(
        m_lock, m_delivering, m_session, [this](int message, int detail) { deliver(message, detail); });
    return 0;
}

// Turns one session message into the new command state. Ready, pause and play then run the queue
// for the next command; fail and finish end the session and report it.
void CRtspClient::deliver(int msg, int detail)
{
    switch (msg) {
    case MSG_RTSP_READY: {
        // The frame procedure is attached outside m_lock (the data sink's
        // lock is held around frames, which reach the owner's locks); the
        // busy command state keeps the stop from closing the session
        // meanwhile.
        CRtspClientSession* session = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_commandState != commandBusy && m_sessionState != sessionStopped && m_session != nullptr) {
                session = m_session;
                // Holds the session for the attach below: handle_event() runs no command in the
                // busy state, a stop included.
                m_commandState = commandBusy;
            } else if (m_commandState != commandBusy) {
                // No session to attach to, because a stop has taken it. The answer is recorded all
                // the same, so the stop waiting in handle_event() can go on.
                m_commandState = commandAnswered;
            }
        }
        if (session != nullptr) {
            session->attachDataProc(0, StreamSvr::CMediaSession::DataProc(&CRtspClient::onFrame, this));
            std::lock_guard<std::mutex> guard(m_lock);
            m_commandState = commandAnswered;
        }
        RELAY_LOG(Info, "MSG_RTSP_READY \n");
        break;
    }
    case MSG_RTSP_PAUSE: {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commandState = commandAnswered;
        break;
    }
    case MSG_RTSP_PLAY: {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commandState = commandAnswered;
        m_playing = true;
        if (m_iframePending && m_session != nullptr) {
            // Sends a key frame request made before the play was running, while m_lock is held as
            // sendIFrameRequest() needs it.
            sendIFrameRequest();
            m_iframePending = false;
        }
        RELAY_LOG(Info, "MSG_RTSP_PLAY \n");
        break;
    }
    case MSG_RTSP_FAIL:
    case MSG_RTSP_FINISH: {
        RELAY_LOG(Error, msg == MSG_RTSP_FAIL ? "MSG_RTSP_FAIL \n" : "MSG_RTSP_FINISH \n");
        bool ownerStopped = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A session that has failed or finished will answer nothing more. Without this, the
            // stop queued next would wait its full time for a reply.
            m_commandState = commandAnswered;
            m_playing = false;
            // The owner's stop raced the session giving its remote up: a
            // stop is no failure.
            ownerStopped = m_sessionState == sessionStopped;
        }
        stop_session();
        if (!ownerStopped) {
            // A message without a detail is reported under its own number, so the owner gets a
            // code in either case.
            reportError(detail != 0 ? detail : msg);
        }
        return;
    }
    default:
        return;
    }
    handle_event();
}

// Ends the client for good; it deletes itself in handle_closed(), so the owner must drop its
// pointer. The order counts: the stop takes the session, m_closed bars a new start, the wait lets
// running frames finish, and only then is the handler closed.
void CRtspClient::Close()
{
    stop_session();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
    }
    {
        // No frame reaches the owner once this returns; one the owner is
        // handling on this thread is its caller.
        std::unique_lock<std::mutex> guard(m_frameLock);
        m_frameClosed = true;
        // A call from inside this client's own frame must not wait for that frame to end. One open
        // frame is then allowed: with two open, it still waits for the other thread's.
        int own = t_frameClient == this ? 1 : 0;
        m_frameDone.wait(guard, [&] { return m_inFrame <= own; });
        m_frameProc = FrameProc();
    }
    CNetHandler::Close();
}

// Last step of Close(): runs what is left in the queue, closes a remaining session and deletes the
// client. Nothing may touch the object after this.
int CRtspClient::handle_closed(NetFramework::CNetHandler*)
{
    // A stop left to the reactor thread (asked for inside a frame) has run
    // by now or runs here.
    handle_event();
    CRtspClientSession* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A session is still here if a start slipped in between the stop and m_closed in Close().
        // No queued stop holds it, so it is closed directly.
        session = m_session;
        m_session = nullptr;
    }
    if (session != nullptr) {
        session->detachDataProc(0);
        session->close();
    }
    delete this;
    return 0;
}

// ---------------------------------------------------------------- streams

CRtspStreamBase::CRtspStreamBase(const std::string& url, const std::string& user, const std::string& password,
    bool live)
    : m_live(live), m_url(url), m_user(user), m_password(password), m_procs(maxSubscribers)
{
}

CRtspStreamBase::~CRtspStreamBase()
{
    if (m_client != nullptr) {
        // No frame reaches this stream once the client is closed.
        m_client->Close();
        m_client = nullptr;
    }
    // A delivery running on another thread is waited for. A stream let go
    // inside its own frame is deleted after that frame (destroyStream), so
    // its delivery thread never waits for itself.
    while (m_delivering.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Creates the client on first use, so options and requests work before a start. Callers hold
// m_lock, which keeps two threads from each creating one. The client stays for the stream's life
// and serves later starts too.
CRtspClient* CRtspStreamBase::client()
{
    if (m_client == nullptr) {
        m_client = new CRtspClient(CRtspClient::FrameProc(&CRtspStreamBase::handle_frame, this));
    }
    return m_client;
}

int CRtspStreamBase::status() { return m_status.load(); }

// Receives each frame from the client and passes it to the subscribers. An invalid frame marks the
// end: it moves the status to 1, which makes start() refuse, and is passed on so that subscribers
// learn of it.
void CRtspStreamBase::handle_frame(const Stream::CMediaFrame& frame)
{
    ++m_delivering;
    // Kept for nested calls: if this stream is already delivering further up on this thread, the
    // deletion below is left to the outermost delivery.
    CRtspStreamBase* outer = t_deliveringStream;
    t_deliveringStream = this;
    if (frame.valid()) {
        // The local time of arrival in whole seconds, not a time read from the frame.
        m_lastFrameTime.store(static_cast<double>(Infra::CTime::currentUtcSeconds()));
    } else {
        // The exchange happens only from the state of a running pull: statusRunning for a live
        // stream, 0 for a file. A status already set by stop() is left alone.
        int expected = m_live ? CRtspRealStream::statusRunning : 0;
        // A stopped live stream stays stopped.
        m_status.compare_exchange_strong(expected, 1);
        if (m_live) {
            RTSP_LOG(this, "RtspStreamSource", Warn, "Null frame \n");
        }
    }
    m_procs.notify(frame);
    t_deliveringStream = outer;
    // Must come before the deletion below: the destructor waits for this count to reach 0, and
    // would wait for its own thread.
    --m_delivering;
    // Let go of inside its own frame: gone once the frame has been handed out.
    if (m_destroyLater && outer != this) {
        delete this;
    }
}

// Deletes the stream at once, or, when called from a subscriber inside this stream's own frame,
// leaves it to handle_frame(), which still uses the object after the subscriber returns.
void CRtspStreamBase::destroyStream()
{
    if (t_deliveringStream == this) {
        m_destroyLater = true;
        return;
    }
    delete this;
}

// Answers with the second in which the last valid frame arrived. Before the first frame there is
// none, and the call fails with errorNotSupported.
bool CRtspStreamBase::getCurrentTime(Infra::CTime& time)
{
    double seconds = m_lastFrameTime.load();
    if (seconds <= 0) {
        Infra::setLastError(Component::errorNotSupported);
        return false;
    }
    time = Infra::CTime(static_cast<uint64_t>(seconds));
    return true;
}

bool CRtspStreamBase::getLastError(int& error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Does not create a client just to ask it: without one there has been no pull that could have
    // failed.
    if (m_client == nullptr) {
        RTSP_LOG(this, "RtspStreamSource", Error, "m_rtsp_client is null! \n");
        return false;
    }
    error = m_client->getLastError();
    return true;
}

CRtspRealStream::CRtspRealStream(const RtspRealStreamKey& key)
    : CRtspStreamBase(key.url, key.user, key.password, true), m_key(key)
{
    // A live stream has its own stopped value; a file stream uses 0 for not ended.
    m_status = statusStopped;
}

void CRtspRealStream::destroy() { destroyStream(); }

Infra::CModuleVersion CRtspRealStream::getVersion() const
{
    return Infra::CModuleVersion("Rtsp.MediaRealStream", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

// Adds a subscriber and starts the pull for the first one; later ones join it. A procedure that is
// already attached counts as success. After the pull has ended by itself the status is neither
// running nor stopped, and starts are refused until the last subscriber has stopped.
bool CRtspRealStream::start(const FrameProc& proc)
{
    RELAY_LOG(Info, "rtsp real stream start, status=%d \n", m_status.load());
    std::lock_guard<std::mutex> guard(m_lock);
    int status = m_status.load();
    if (status != statusRunning && status != statusStopped) {
        return false;
    }
    RELAY_LOG(Info, "CRtspRealStream::start\n");
    int count = m_procs.attach(proc);
    if (count == Infra::TObserverList<FrameProc>::alreadyAttached) {
        return true;
    }
    RELAY_LOG(Info, "CRtspRealStream::start ret=%d \n", count);
    if (count != 1) {
        return true;
    }
    std::string url = m_key.url;
    if (m_multicast) {
        // Added to a copy: m_key.url must stay as it was, since the factory finds the shared
        // stream by it.
        url += "&unicast=false";
    }
    RELAY_LOG(Debug, "rtsp real stream url=%s, user=%s, transport=%s\n", CRtspUrlParser::redacted(url).c_str(),
        m_key.user.c_str(), m_transport.c_str());
    CRtspClient* relay = client();
    // Before the start, because the client hands the sizes to the session it creates there.
    relay->setRecvBuffers(m_udpBuffer, m_tcpBuffer);
    // Running before the session starts: a remote that fails at once hands
    // its empty frame out during the start, and that frame's status must
    // stay, or later subscribers join a pull that has ended and wait for
    // frames for good.
    m_status = statusRunning;
    if (!relay->start(url.c_str(), m_transport.c_str(), m_key.user.c_str(), m_key.password.c_str())) {
        // Takes the count back to 0, so the next start() sees a first subscriber again and tries
        // anew. Nobody else can have joined meanwhile, as m_lock is held.
        m_procs.detach(proc);
        m_status = statusStopped;
        RELAY_LOG(Error, "rtsp client start: failured!!!\n");
        return false;
    }
    RELAY_LOG(Info, "CRtspRealStream::start finish, state=%d \n", m_status.load());
    return true;
}

// Removes a subscriber; false when the procedure was not attached. While others remain the pull
// goes on, and the last one to leave ends it.
bool CRtspRealStream::stop(const FrameProc& proc)
{
    RELAY_LOG(Info, "CRtspRealStream::stop  \n");
    CRtspClient* stopping = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int remaining = m_procs.detach(proc);
        RELAY_LOG(Info, "CRtspRealStream::stop ret=%d \n", remaining < 0 ? -1 : remaining);
        if (remaining < 0) {
            return false;
        }
        if (remaining > 0) {
            return true;
        }
        if (m_client != nullptr) {
            // Only queued here. The client is free of its session before m_lock is let go, so a
            // start() following at once can open a new one.
            m_client->stop_session(false);
            stopping = m_client;
        }
        m_status = statusStopped;
    }
    // The session closes outside m_lock, which starts take under the data
    // source's lock.
    if (stopping != nullptr) {
        stopping->runQueue();
    }
    RELAY_LOG(Info, "CRtspRealStream::stop finish, state=%d \n", m_status.load());
    return true;
}

bool CRtspRealStream::getSpeed(float& speed)
{
    speed = 1.0f;
    return true;
}

// Stores the options for the next start(); a running pull is not changed. A missing option, or one
// of the wrong type, leaves its old value.
bool CRtspRealStream::setOptions(const Json::Value& options)
{
    if (!options.isObject()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (options["TransType"].isString()) {
        m_transport = options["TransType"].asString();
    }
    if (options["Multicast"].isBool()) {
        m_multicast = options["Multicast"].asBool();
    }
    if (m_multicast) {
        if (m_transport == "RtpOverRtsp") {
            RELAY_LOG(Error, "tcp transtype do not support multicast! \n");
            return false;
        }
        if (m_transport == "RtpOverUdp") {
            // "MultiCast" is the name CRtspClient::start() maps to the multicast transport;
            // "RtpOverUdp" would select unicast UDP there.
            m_transport = "MultiCast";
        }
    }
    if (options["SockRecvBufSize"].isIntegral()) {
        m_udpBuffer = options["SockRecvBufSize"].asInt();
        // 0 passes without the warning; other low values are kept too and only logged.
        if (m_udpBuffer != 0 && m_udpBuffer < 8192) {
            RELAY_LOG(Warn, "Maybe the m_udp_buf_size(%d) is too low, please confirm !!!\n", m_udpBuffer);
        }
    }
    if (options["TcpSockRecvBufSize"].isIntegral()) {
        m_tcpBuffer = options["TcpSockRecvBufSize"].asInt();
        if (m_tcpBuffer < 8192) {
            RELAY_LOG(Warn, "Maybe the tcp sock buf(%d) too low, please confirm !\n", m_tcpBuffer);
        }
    }
    return true;
}

bool CRtspRealStream::requestIFrame()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // May create the client before the first start. The request is then kept there as pending and
    // sent when the first play is answered.
    return client()->requestIFrame();
}

CRtspFileStream::CRtspFileStream(const std::string& url, const std::string& user, const std::string& password)
    : CRtspStreamBase(url, user, password, false)
{
}

void CRtspFileStream::destroy() { destroyStream(); }

Infra::CModuleVersion CRtspFileStream::getVersion() const
{
    return Infra::CModuleVersion("Rtsp.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

// Like the live start, but a file is pulled over RTSP's own TCP connection whatever the options
// say. Status 1 means the file has ended or could not be started, and further subscribers are
// refused.
bool CRtspFileStream::start(const FrameProc& proc)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_status.load() == 1) {
        return false;
    }
    int count = m_procs.attach(proc);
    if (count == Infra::TObserverList<FrameProc>::alreadyAttached || count != 1) {
        return true;
    }
    CRtspClient* relay = client();
    // The UDP size is 0 because this pull does not use UDP.
    relay->setRecvBuffers(0, m_tcpBuffer);
    if (!relay->start(m_url.c_str(), "RtpOverRtsp", m_user.c_str(), m_password.c_str())) {
        m_procs.detach(proc);
        RELAY_LOG(Error, "%s:%d rtsp client start: failured!!!\n", __FILE__, __LINE__);
        // The same value an empty frame sets, so the next start() is refused.
        m_status = 1;
        return false;
    }
    return true;
}

bool CRtspFileStream::stop(const FrameProc& proc)
{
    CRtspClient* stopping = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int remaining = m_procs.detach(proc);
        if (remaining < 0) {
            return false;
        }
        if (remaining > 0) {
            return true;
        }
        if (m_client != nullptr) {
            m_client->stop_session(false);
            stopping = m_client;
        }
        // Clears the ended mark, so the file can be started again from the same object.
        m_status = 0;
    }
    if (stopping != nullptr) {
        // Run outside m_lock, since the client may have to wait for the remote's last answer
        // before it can close the session.
        stopping->runQueue();
    }
    return true;
}

bool CRtspFileStream::pause()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // False when the file is not playing, as before the first start or when it is already paused.
    return client()->pause();
}

bool CRtspFileStream::resume()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return client()->resume();
}

bool CRtspFileStream::setSpeed(float speed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Reaches a running file at once and a paused one with resume(). A value set before start()
    // does not last, as the client starts at 1.0.
    return client()->setSpeed(speed);
}

bool CRtspFileStream::seek(int64_t position, int flag)
{
    // Only flag 0 is supported. Others fail before the client is touched, so the play goes on
    // unchanged.
    if (flag != 0) {
        Infra::setLastError(Component::errorNotSupported);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return client()->seek(position);
}

bool CRtspFileStream::seekByTime(const Infra::CTime& time)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!client()->seekByTime(time)) {
        return false;
    }
    // getCurrentTime() then answers with the target of the seek until the next frame arrives.
    m_lastFrameTime.store(static_cast<double>(time.toUtcSeconds()));
    return true;
}

bool CRtspFileStream::stepFrame(int, int)
{
    RELAY_LOG(Error, "%s:%d rtsp client stepFrame: failured!!!\n", __FILE__, __LINE__);
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

bool CRtspFileStream::getSpeed(float& speed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    speed = client()->getSpeed();
    return true;
}

bool CRtspFileStream::setOptions(const Json::Value& options)
{
    if (!options.isObject()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (options["TcpSockRecvBufSize"].isIntegral()) {
        m_tcpBuffer = options["TcpSockRecvBufSize"].asInt();
        if (m_tcpBuffer < 8192) {
            RELAY_LOG(Warn, "Maybe the tcp sock buf(%d) too low for vod !\n", m_tcpBuffer);
        }
    }
    return true;
}

// Seeks to a number of seconds; as in seek(), a flag other than 0 is refused and changes nothing.
bool CRtspFileStream::seekBySeconds(double seconds, int flag)
{
    if (flag != 0) {
        RELAY_LOG(Error, "%s:%d rtsp client stepFrame: failured!!!\n", __FILE__, __LINE__);
        Infra::setLastError(Component::errorNotSupported);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return client()->seekBySeconds(seconds);
}

// ---------------------------------------------------------------- factories

} // namespace StreamApp

namespace Component {
namespace Detail {

// Lets the object table find a live stream by URL, user and password. A specialisation has to
// stand in the namespace of its template, which is why StreamApp is closed before it and opened
// again after.
template <>
class key_wrapper<StreamApp::CRtspRealStream, StreamApp::RtspRealStreamKey> : public key_base {
public:
    explicit key_wrapper(const StreamApp::RtspRealStreamKey& key) : m_key(key) {}
    bool equals(IUnknown* object) const override
    {
        // An object of another class gives null here and counts as not equal.
        auto* stream = dynamic_cast<StreamApp::CRtspRealStream*>(object);
        return stream != nullptr && stream->key() == m_key;
    }

private:
    StreamApp::RtspRealStreamKey m_key;
};

} // namespace Detail
} // namespace Component

namespace StreamApp {

namespace {

// The server information of the calling thread's "Rtsp" client; false with
// the thread's last error when there is none.
struct BoundServer {
    Component::IClient* client = nullptr;
    Component::ServerInfo info;
    // Releases the client on each way out of the caller, including the one where getServerInfo()
    // failed after the client was found.
    ~BoundServer()
    {
        if (client != nullptr) {
            Component::ClientFactory::releaseClientObject(client);
        }
    }
};

// Fills in the server that belongs to the calling thread's client id, so the factories must be
// called on the thread that holds the connection. On false the caller returns null. The file flag
// chooses only the wording of the log lines, and who is used only without it.
bool boundServer(BoundServer& bound, const char* who, bool file)
{
    bound.client = Component::ClientFactory::getClientObject(rtspClientClass, Component::getThreadClientId());
    if (bound.client == nullptr) {
        if (file) {
            RELAY_SLOG(Error, "%s:%d CRtspFileStreamFactory: get rtsp component client failed!!! errer(0x%X)\n",
                __FILE__, __LINE__, Infra::getLastError());
        } else {
            RELAY_SLOG(Error, "%s: get rtsp component client failed!!! errer(0x%X)\n", who, Infra::getLastError());
        }
        return false;
    }
    if (!bound.client->getServerInfo(bound.info)) {
        if (file) {
            RELAY_SLOG(Error, "%s:%d CRtspFileStreamFactory: get server info failed!!! errer(0x%X)\n", __FILE__,
                __LINE__, Infra::getLastError());
        } else {
            RELAY_SLOG(Error, "%s: get server info failed!!! errer(0x%X)\n", who, Infra::getLastError());
        }
        return false;
    }
    return true;
}

class CRtspClientFactory : public Component::IClient::IFactory {
public:
    // Constructing the factory registers it, so one object made at start-up is enough for lookups
    // by class id.
    CRtspClientFactory() { registerFor(Component::IClient::iid()); }
    const char* getClassID() override { return rtspClientClass.name; }
    Component::IClient* create(const Component::ServerInfo& serverInfo) override
    {
        return new CRtspComponentClient(serverInfo);
    }
};

class CRtspRealStreamFactory : public Stream::IStreamSource::IFactory {
public:
    CRtspRealStreamFactory() { registerFor(Stream::IStreamSource::iid()); }
    const char* getClassID() override { return "Rtsp.MediaRealStream"; }

    // Returns the shared stream for a URL and login, creating it on the first request. Two
    // subscribers of the same channel, stream and login thus use one pull. Null when no server is
    // bound or no URL can be built.
    Stream::IStreamSource* createRealStream(int channel, int stream, const char* protocol) override
    {
        BoundServer bound;
        if (!boundServer(bound, "CRtspRealStreamFactory", false)) {
            return nullptr;
        }
        std::string url = RtspRelayUrl::live(bound.info.ip, bound.info.port, channel, stream, protocol);
        if (url.empty()) {
            RELAY_SLOG(Error, "CRtspRealStreamFactory: get rtsp url failed!!! errer(0x%X)\n", Infra::getLastError());
            return nullptr;
        }
        RELAY_SLOG(Info, "CRtspRealStreamFactory::instance, channe=%d, stream=%d, url is:%s\n", channel, stream,
            CRtspUrlParser::redacted(url).c_str());
        // The login is part of the key, so callers with different users do not share a stream even
        // when the URL is the same. auxText1 fills the password.
        RtspRealStreamKey key{url, text(bound.info.userName), text(bound.info.auxText1)};
        // Held from the lookup to the add: otherwise two threads could both find nothing and
        // create two streams for one key.
        m_table.lock();
        Component::IUnknown* object =
            m_table.lookup(Component::Detail::key_wrapper<CRtspRealStream, RtspRealStreamKey>(key));
        if (object == nullptr) {
            object = new CRtspRealStream(key);
            m_table.add(object);
        }
        m_table.unlock();
        return static_cast<CRtspRealStream*>(object);
    }

    size_t streams() const { return m_table.size(); }

private:
    Component::Detail::CObjectTable m_table;
};

class CRtspFileStreamFactory : public Stream::IStreamSource::IFactory {
public:
    CRtspFileStreamFactory() { registerFor(Stream::IStreamSource::iid()); }
    const char* getClassID() override { return "Rtsp.MediaFileStream"; }

    // Builds a recording's stream from JSON options. A missing channel counts as 0, but a missing
    // time becomes an empty string, which playbackByTime() refuses, so both times are required.
    Stream::IStreamSource* createFileStream(const Json::Value& options, const char* protocol) override
    {
        BoundServer bound;
        if (!boundServer(bound, "CRtspFileStreamFactory", true)) {
            return nullptr;
        }
        std::string start = options.isObject() && options["StartTime"].isString() ? options["StartTime"].asString() : "";
        std::string end = options.isObject() && options["EndTime"].isString() ? options["EndTime"].asString() : "";
        int channel = options.isObject() && options["Channel"].isIntegral() ? options["Channel"].asInt() : 0;
        std::string video = options.isObject() && options["VideoStream"].isString() ? options["VideoStream"].asString()
                                                                                     : "";
        // "Extra1" to "Extra3" give the streams 1 to 3; any other text, or none, gives the main
        // stream 0.
        int stream = video == "Extra1" ? 1 : video == "Extra2" ? 2 : video == "Extra3" ? 3 : 0;
        std::string url =
            RtspRelayUrl::playbackByTime(bound.info.ip, bound.info.port, channel, stream, start, end, protocol);
        return make(bound, url);
    }

    Stream::IStreamSource* createFileStreamByName(const char* fileName, const char* protocol) override
    {
        BoundServer bound;
        if (!boundServer(bound, "CRtspFileStreamFactory", true)) {
            return nullptr;
        }
        return make(bound, RtspRelayUrl::playbackByFile(bound.info.ip, bound.info.port, fileName, protocol));
    }

private:
    // Creates a new stream for each call, without a table: every recording has its own position,
    // speed and pause, which viewers could not share.
    Stream::IStreamSource* make(const BoundServer& bound, const std::string& url)
    {
        if (url.empty()) {
            RELAY_SLOG(Error, "%s:%d CRtspFileStreamFactory: get rtsp url failed!!! errer(0x%X)\n", __FILE__, __LINE__,
                Infra::getLastError());
            return nullptr;
        }
        return new CRtspFileStream(url, text(bound.info.userName), text(bound.info.auxText1));
    }
};

} // namespace

// Must run before the three classes can be looked up. It may be called repeatedly and from several
// threads: the factories are made once, as statics that last until the program ends, and later
// calls only log.
void initStreamAppRtspStreamSourceComponent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static CRtspClientFactory client;
        static CRtspRealStreamFactory real;
        static CRtspFileStreamFactory file;
    });
    RELAY_SLOG(Info, "[StreamAppComponent] initStreamAppRtspStreamSourceComponent \n");
}

} // namespace StreamApp
} // namespace Orvik
