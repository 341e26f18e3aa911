// RTSP tunnelled in HTTP: a GET connection that carries the replies and the
// interleaved media, and POST connections that carry the client's requests
// in Base64, paired by their "x-sessioncookie". The tunnel manager pairs the
// legs and keeps the tunnel sessions; a tunnel session is a server session
// whose requests come from the POST leg.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/NetHandler.h"
#include "net/NetFramework/Sock.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/SvrSessionBase.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelInterleave;
class CMediaFrame;
} // namespace StreamSvr
namespace StreamApp {

// The first request header of a leg. Not locked: one owner.
class CHttpParser {
public:
    enum { bufferSize = 4096 };
    enum Result { complete = 0, incomplete = 1, noCookie = 2, unknownMethod = -1 };

    CHttpParser();
    // Free space of the request buffer.
    int getBuffer() const { return bufferSize - m_length; }
    // -1 when the bytes do not fit.
    int append(const char* bytes, int length);
    // The header is taken out of the buffer; what follows it stays (the
    // start of a POST body).
    int parse();

    const std::string& method() const { return m_method; }
    const std::string& cookie() const { return m_cookie; }
    const char* body() const { return m_buffer; }
    int bodyLength() const { return m_length; }

private:
    char m_buffer[bufferSize];
    int m_length = 0;
    std::string m_method;
    std::string m_cookie;
};

class CRtspOverHttpSessionManager;

// The POST leg's reactor thread hands in requests under m_postLock, which
// also guards the POST socket and the text buffers (a later POST leg
// replaces the socket from the tunnel manager's thread); the GET leg's
// thread delivers its own messages and failures. m_exitLock guards the exit
// state alone. Lock order: the POST lock, then the base's session lock.
class CRtspOverHttpSession : public CSvrSessionBase, public NetFramework::CNetHandler {
public:
    enum { textSize = 4096, postReadSize = 2047 };

    explicit CRtspOverHttpSession(CRtspOverHttpSessionManager* manager);

    int init(const Memory::TSharedPtr<NetFramework::CSock>& post, const Memory::TSharedPtr<NetFramework::CSock>& get,
             const char* body, int length);
    // A later POST leg of the same client; -1 when its data fails or it
    // comes from another address.
    int SetPostStream(const Memory::TSharedPtr<NetFramework::CSock>& post, int length, const char* body);
    // Base64 text of the POST leg, in any pieces: the quanta and the
    // requests split across pieces wait (up to textSize) for the rest.
    int handleBase64(int length, const char* bytes);
    // Whether the socket's peer is the address of the GET leg.
    bool fromClient(const Memory::TSharedPtr<NetFramework::CSock>& sock) const;
    std::string clientAddress() const;
    void kill();

    int setAlgorithm(int algorithm) override;
    int sendData(const char* text) override;
    void destroy_session() override;
    int update_transport(int mediaIndex) override;
    void exitSession(bool exception) override;
    void createAuthModule(const char* request) override;

    int handle_input(int handle) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    ~CRtspOverHttpSession() override;
    void onGetMessage(StreamSvr::CMediaFrame& frame);
    void onNetException(int code);
    // Handles every complete request of the decoded text; under m_postLock.
    int handleDecoded();

    CRtspOverHttpSessionManager* const m_manager;
    // Counted until the reactor has deleted the session, after its manager.
    const std::shared_ptr<CLiveSessions> m_liveSessions;
    std::recursive_mutex m_postLock;
    Memory::TSharedPtr<NetFramework::CSock> m_post;
    // Base64 characters short of a quantum, and decoded text short of a request.
    std::string m_text;
    std::string m_decoded;
    StreamSvr::CTransportChannelInterleave* m_interleave = nullptr;
    // The GET leg, which the interleave channel owns; kept to shut its
    // sending side at a draining close.
    Memory::TSharedPtr<NetFramework::CSock> m_get;
    // The channel has its send strategy.
    bool m_strategyInstalled = false;
    // The GET leg's peer address (under m_exitLock).
    std::string m_client;
};

// The cookie map and the collection of ended tunnel sessions. Reactor
// threads deliver the waiting GET legs' input and time-outs and the timer;
// the session manager's threads hand legs in. m_mapLock and m_queueLock are
// never held together, nor while a session is killed.
class CRtspOverHttpSessionManager : public NetFramework::CNetHandler {
public:
    enum { getWaitUs = 5000000, collectTicks = 3 };

    // The sessions it makes count in the listener's live sessions.
    explicit CRtspOverHttpSessionManager(const std::shared_ptr<CLiveSessions>& liveSessions);

    int addConnection(const char* bytes, int length, const Memory::TSharedPtr<NetFramework::CSock>& sock);
    int handle_http_request(CHttpParser& parser, const Memory::TSharedPtr<NetFramework::CSock>& sock);
    void collect(CRtspOverHttpSession* session);
    void updateConfig(const RtspSvrSessionConfig& previous, const RtspSvrSessionConfig& next);
    void stopAll(bool force);

    // How long a GET leg waits for its POST (µs).
    static void setGetWait(int us) { s_getWaitUs = us; }
    // GET legs still waiting for their POST.
    int waitingLegs() const { return m_waiting.load(); }
    size_t tunnels() const;
    const std::shared_ptr<CLiveSessions>& liveSessions() const { return m_liveSessions; }

    int handle_input(int handle) override;
    int handle_input_timeout(int handle) override;
    int64_t handle_timeout(int timerId) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    struct Entry {
        CRtspOverHttpSession* session = nullptr;
        Memory::TSharedPtr<NetFramework::CSock> get;
    };
    struct Collected {
        CRtspOverHttpSession* session;
        uint64_t stamp;
    };

    ~CRtspOverHttpSessionManager() override;
    // Under m_mapLock.
    void dropWaiting(int handle);
    void armTimer();
    void closeIfDone();

    static std::atomic<int> s_getWaitUs;

    const std::shared_ptr<CLiveSessions> m_liveSessions;
    mutable std::mutex m_mapLock;
    std::map<std::string, Entry> m_cookies;
    std::map<int, std::string> m_waitingGets;
    // Legs dropped inside their own callbacks, closed at the next tick.
    std::vector<Memory::TSharedPtr<NetFramework::CSock>> m_dropped;
    std::atomic<int> m_waiting{0};
    std::mutex m_queueLock;
    std::deque<Collected> m_queue;
    int m_timer = 0;
    uint64_t m_ticks = 0;
    std::atomic<int> m_stopping{0};
    std::atomic<bool> m_closing{false};
};

} // namespace StreamApp
} // namespace Orvik
