// The relay: streams of channels that live on another device, pulled over
// RTSP and handed to local subscribers. "Client" class "Rtsp" stands for the
// remote device; "StreamSource" classes "Rtsp.MediaRealStream" (one live
// pull per URL and credentials, shared) and "Rtsp.MediaFileStream" (one
// playback per request). CRtspClient drives the RTSP session of a stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <json/value.h>

#include "base/Component/Client.h"
#include "base/Infra3/ObserverList.h"
#include "net/NetFramework/NetHandler.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/rtsp/RtspInfo.h"

namespace Orvik {
namespace StreamApp {

class CRtspClientSession;

// Bound to the remote device's address and credentials; holds no connection.
class CRtspComponentClient : public Component::IClient {
public:
    explicit CRtspComponentClient(const Component::ServerInfo& info);
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool checkBroken() override { return false; }
    bool login() override { return true; }
    bool logout() override { return true; }
    bool getClientId(int& id) override;

private:
    ~CRtspComponentClient() override = default;
    int m_id;
};

// The pull URLs. Empty when the protocol cannot give one or when a part
// would carry a blank or a control character into the request line.
namespace RtspRelayUrl {
// channel and stream 0-based; port 0 means 554.
std::string live(const char* host, int port, int channel, int stream, const char* protocol);
// Times written yyyy_MM_dd_HH_mm_ss.
std::string playbackByTime(const char* host, int port, int channel, int stream, const std::string& start,
    const std::string& end, const char* protocol);
std::string playbackByFile(const char* host, int port, const char* fileName, const char* protocol);
// Whether the text is a date-time written yyyy_MM_dd_HH_mm_ss.
bool isUrlTime(const std::string& text);
// Whether the text may stand in a request line: no blank, no control character.
bool isUrlSafe(const std::string& text);
} // namespace RtspRelayUrl

// Any thread controls; session messages come on reactor threads and frames
// on the session's receiving thread. m_lock guards the session pointer, the
// queue and every state field; commands run outside it, one at a time (the
// busy command state keeps a second runner out). m_delivering lets one
// thread at a time take the session's messages, in the order raised.
// Frames come under the session's data sink lock, which m_lock is held
// around (the frame procedure is attached under it): the frame path takes
// only m_frameLock, which guards the frame procedure and the frames in
// progress, and is never held while another lock is taken.
class CRtspClient : public NetFramework::CNetHandler {
public:
    // An invalid frame tells that the remote ended or failed.
    typedef Infra::TFunction1<void, const Stream::CMediaFrame&> FrameProc;
    enum { sessionNone = 0, sessionStarted = 1, sessionStopped = 2 };
    enum { commandBusy = 0, commandIdle = 1, commandAnswered = 2 };
    enum { playTime = 0, playNpt = 1, playPosition = 2, playPause = 3, playStop = 4 };
    enum { protocolUdp = 0, protocolTcp = 1, protocolMulticast = 2, protocolUnset = 3 };
    // A stop waits this long at most for the command in flight to be
    // answered: the time the session itself gives a server to answer.
    static int64_t stopWaitMs();

    explicit CRtspClient(const FrameProc& proc);

    bool start(const char* url, const char* transport, const char* user, const char* password);
    // 2 when already stopped, else 0. Without run the stop waits in the
    // queue for runQueue: a caller under its own lock lets it run after
    // (closing the session takes the data sink's lock, frames come under it).
    int stop_session(bool run = true);
    void runQueue();
    bool pause();
    bool resume();
    bool setSpeed(float speed);
    bool seekBySeconds(double seconds);
    bool seekByTime(const Infra::CTime& time);
    bool seek(int64_t position);
    bool requestIFrame();
    float getSpeed();
    int getLastError();
    void setRecvBuffers(int udp, int tcp);
    int transProtocol();
    int commandState();
    size_t queuedCommands();

    int handle_message(int senderId, int msg, int detail) override;
    // stop_session, then the handler's own close; the reactor deletes the client.
    void Close() override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    struct PlayCommand {
        int kind = playNpt;
        RangeInfo range;
        int64_t position = -1;
        float speed = 1.0f;
        uint8_t flag = 0;
        // A stop's session.
        CRtspClientSession* session = nullptr;
    };

    ~CRtspClient() override;
    // Runs the queued commands that may run now.
    void handle_event();
    void deliver(int msg, int detail);
    void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    void reportError(int error);
    // Counts a frame in progress; false once closed.
    bool enterFrame(FrameProc& proc);
    void leaveFrame();
    void resetRequest();
    // The change to the stored request runs under m_lock; a playing pull then
    // pauses and plays the new request.
    bool replay(const std::function<void()>& change);
    // Under m_lock, with a session.
    bool sendIFrameRequest();
    // Under m_lock.
    void queue(const PlayCommand& command) { m_queue.push_back(command); }
    // Under m_lock: every queued command but the stops.
    void dropPlayCommands();

    std::mutex m_lock;
    FrameProc m_frameProc;
    CRtspClientSession* m_session = nullptr;
    std::string m_url;
    std::string m_user;
    std::string m_password;
    int m_transProtocol = protocolUnset;
    std::deque<PlayCommand> m_queue;
    PlayCommand m_request;
    float m_speed = 1.0f;
    int m_sessionState = sessionNone;
    bool m_playing = false;
    bool m_iframePending = false;
    int m_commandState = commandIdle;
    int m_lastError = -1;
    int m_udpBuffer = 0;
    int m_tcpBuffer = 0;
    bool m_delivering = false;
    bool m_closed = false;
    std::atomic<bool> m_framesOn{false};
    std::mutex m_frameLock;
    std::condition_variable m_frameDone;
    bool m_frameClosed = false;
    int m_inFrame = 0;
};

// What the live and the playback stream share: the subscribers, the client,
// the last good frame's time and the status. m_lock guards the status and
// start/stop; the subscriber list has its own lock.
class CRtspStreamBase : public Stream::IStreamSource {
public:
    enum { maxSubscribers = 128 };
    bool getCurrentTime(Infra::CTime& time) override;
    bool getLastError(int& error) override;
    int status();
    int subscribers() { return m_procs.size(); }
    // Frames as the session hands them out.
    void handle_frame(const Stream::CMediaFrame& frame);

protected:
    CRtspStreamBase(const std::string& url, const std::string& user, const std::string& password, bool live);
    ~CRtspStreamBase() override;
    // The stream's client, made on first use.
    CRtspClient* client();
    // Deletes the stream, or marks it to be deleted when the frame this
    // thread is handing out has been delivered.
    void destroyStream();

    const bool m_live;
    std::string m_url;
    std::string m_user;
    std::string m_password;
    std::mutex m_lock;
    Infra::TObserverList<FrameProc> m_procs;
    CRtspClient* m_client = nullptr;
    std::atomic<double> m_lastFrameTime{0};
    std::atomic<int> m_status{0};
    std::atomic<int> m_delivering{0};
    bool m_destroyLater = false;
    int m_udpBuffer = 0;
    int m_tcpBuffer = 0;
};

struct RtspRealStreamKey {
    std::string url;
    std::string user;
    std::string password;
    bool operator==(const RtspRealStreamKey& other) const
    {
        return url == other.url && user == other.user && password == other.password;
    }
};

class CRtspRealStream : public CRtspStreamBase {
public:
    enum { statusRunning = 0, statusNullFrame = 1, statusStopped = 3 };
    explicit CRtspRealStream(const RtspRealStreamKey& key);
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool start(const FrameProc& proc) override;
    bool stop(const FrameProc& proc) override;
    bool getSpeed(float& speed) override;
    bool setOptions(const Json::Value& options) override;
    bool requestIFrame() override;
    const RtspRealStreamKey& key() const { return m_key; }
    const std::string& transport() const { return m_transport; }

private:
    RtspRealStreamKey m_key;
    std::string m_transport = "RtpOverRtsp";
    bool m_multicast = false;
};

class CRtspFileStream : public CRtspStreamBase {
public:
    CRtspFileStream(const std::string& url, const std::string& user, const std::string& password);
    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool start(const FrameProc& proc) override;
    bool stop(const FrameProc& proc) override;
    bool pause() override;
    bool resume() override;
    bool setSpeed(float speed) override;
    bool seek(int64_t position, int flag) override;
    bool seekByTime(const Infra::CTime& time) override;
    bool stepFrame(int first, int second) override;
    bool getSpeed(float& speed) override;
    bool setOptions(const Json::Value& options) override;
    bool seekBySeconds(double seconds, int flag) override;
};

// Registers the "Client" factory of class "Rtsp" and the two "StreamSource"
// factories, each once per process.
void initStreamAppRtspStreamSourceComponent();

} // namespace StreamApp
} // namespace Orvik
