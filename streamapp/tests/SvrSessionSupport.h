// A server of the tests: a listener on 127.0.0.1 whose accepted connections,
// with their first bytes, go to new RTSP server sessions, and the manager
// that deletes an ended session some seconds after it was handed back; the
// same for HTTP tunnels, whose legs go to a tunnel manager; and a test host
// with one channel replaying a clip, with its users.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Utils/Base64.h"
#include "net/NetFramework/SockStream.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/RtspOverHttp.h"
#include "streamapp/rtsp/server/RtspSvrSession.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace Orvik {
namespace StreamApp {
namespace ServerTest {

inline char* sameUrl(const char* url, char* out, int size)
{
    snprintf(out, static_cast<size_t>(size), "%s", url);
    return out;
}

// The session configuration of a test, given to the sessions while it lives.
class CServerConfig {
public:
    explicit CServerConfig(int authType = RtspSvrSessionConfig::authNone)
    {
        config = defaultRtspSvrSessionConfig();
        config.RtspSvrConfigRtspAuthType = authType;
        config.RtspSvrConfigOnvifAuthType = authType;
        config.RtspSvrConfigUrlMapProc = UrlMapProc(&sameUrl);
        apply();
    }
    ~CServerConfig() { setRtspSvrSessionConfig(defaultRtspSvrSessionConfig()); }
    void apply() { setRtspSvrSessionConfig(config); }

    RtspSvrSessionConfig config;
};

// The sessions' send strategies need the adaptive sender's threads, which
// the service loader starts in a host; released at the program's exit, as
// the loader releases them.
inline void startAdaptiveSender()
{
    StreamSvr::CTransportStrategy::globalInit(8, 1, 0, 5);
    struct AdaptiveSenderAtExit {
        ~AdaptiveSenderAtExit() { StreamSvr::CTransportStrategy::globalUninit(); }
    };
    static AdaptiveSenderAtExit atExit;
}

// Accepts on its own thread; the sessions run on the reactor. Deletes a
// handed-back session three seconds later, and every session when it goes.
class CTestRtspServer : public ISvrSessionManager {
public:
    CTestRtspServer()
    {
        startAdaptiveSender();
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        EXPECT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, ::listen(m_listen, 512));
        socklen_t length = sizeof(address);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_acceptor = std::thread([this] { acceptLoop(); });
        m_reaper = std::thread([this] { reapLoop(); });
    }
    ~CTestRtspServer() override
    {
        m_stop = true;
        uint64_t one = 1;
        EXPECT_EQ(static_cast<ssize_t>(sizeof(one)), ::write(m_wake, &one, sizeof(one)));
        m_acceptor.join();
        ::close(m_listen);
        ::close(m_wake);
        std::set<CRtspSvrSession*> running;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            running = m_running;
        }
        for (CRtspSvrSession* session : running) {
            session->kill();
        }
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_changed.wait(guard, [this] { return m_running.empty() && m_released.empty(); });
            m_quit = true;
            m_changed.notify_all();
        }
        m_reaper.join();
    }

    int port() const { return m_port; }
    std::string url(const std::string& path = "cam/realmonitor?channel=1&subtype=0") const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }
    // Sessions that have not ended yet.
    size_t running()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_running.size();
    }
    // Sessions made so far.
    size_t made() const { return m_made.load(); }
    // The sessions that have not ended, for tests that drive one directly.
    std::vector<CRtspSvrSession*> sessions()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::vector<CRtspSvrSession*>(m_running.begin(), m_running.end());
    }
    // The connection kind handed with each connection.
    void setConnectionKind(int kind) { m_kind = kind; }

    void releaseSession(CRtspSvrSession* session) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_running.erase(session) != 0) {
            m_released.push_back({ session, std::chrono::steady_clock::now() + std::chrono::seconds(3) });
            m_changed.notify_all();
        }
    }

private:
    struct Released {
        CRtspSvrSession* session;
        std::chrono::steady_clock::time_point due;
    };

    // Sleeps until a connection or the stop comes: the benchmarks count
    // this process's CPU as the server's.
    void acceptLoop()
    {
        while (!m_stop) {
            pollfd ready[2] = { { m_listen, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
            if (::poll(ready, 2, -1) <= 0 || (ready[0].revents & POLLIN) == 0) {
                continue;
            }
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string first = readFirstMessage(fd);
            if (first.empty()) {
                ::close(fd);
                continue;
            }
            auto* stream = new NetFramework::CSockStream;
            Memory::TSharedPtr<NetFramework::CSock> sock(stream);
            stream->Attach(fd);
            auto* session = new CRtspSvrSession(this);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_running.insert(session);
            }
            ++m_made;
            ConnectionRecord record;
            record.kind = m_kind;
            session->onConnection(sock, first.data(), static_cast<int>(first.size()), &record);
            // What the start did comes before the deletion, which takes this lock too.
            std::lock_guard<std::mutex> guard(m_lock);
        }
    }

    // Up to the end of the first header block, or what came in 10 seconds.
    static std::string readFirstMessage(int fd)
    {
        std::string bytes;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (bytes.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready = { fd, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    void reapLoop()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_quit) {
            auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto it = m_released.begin(); it != m_released.end();) {
                if (it->due <= now) {
                    CRtspSvrSession* session = it->session;
                    it = m_released.erase(it);
                    guard.unlock();
                    delete session;
                    guard.lock();
                    m_changed.notify_all();
                } else {
                    next = std::min(next, it->due);
                    ++it;
                }
            }
            // Until the next one is due, a session is handed back, or the
            // end, which may have come while a deletion let the lock go.
            if (m_quit) {
                break;
            }
            if (next == std::chrono::steady_clock::time_point::max()) {
                m_changed.wait(guard);
            } else {
                m_changed.wait_until(guard, next);
            }
        }
    }

    int m_listen = -1;
    int m_wake = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<size_t> m_made { 0 };
    std::atomic<int> m_kind { 2 };
    std::thread m_acceptor;
    std::thread m_reaper;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<CRtspSvrSession*> m_running;
    std::list<Released> m_released;
    bool m_quit = false;
};

// A client of one connection that sends request texts as given and reads
// the replies; blocking, on the test's thread.
class CRawClient {
public:
    explicit CRawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CRawClient() { ::close(m_fd); }
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    void send(const std::string& text) { ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL)); }
    // As send, for a connection the server may have closed: false when the
    // text did not go.
    bool trySend(const std::string& text)
    {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // "METHOD url RTSP/1.0" with its CSeq, the extra lines and a blank line.
    void request(const std::string& method, const std::string& url, const std::string& lines = "")
    {
        send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n" + lines + "\r\n");
    }
    // The next reply with its body; empty once the server closed the
    // connection or nothing came for a minute.
    std::string reply()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            size_t head = m_pending.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t length = 0;
                size_t at = m_pending.find("Content-Length: ");
                if (at != std::string::npos && at < head) {
                    length = static_cast<size_t>(atoi(m_pending.c_str() + at + 16));
                }
                if (m_pending.size() >= head + 4 + length) {
                    std::string text = m_pending.substr(0, head + 4 + length);
                    m_pending.erase(0, head + 4 + length);
                    return text;
                }
            }
            if (std::chrono::steady_clock::now() > deadline || !readSome(deadline)) {
                return "";
            }
        }
    }
    // Whether the server closed the connection without a further reply.
    bool closedWithoutReply() { return reply().empty() && m_closed; }
    // The error of the read that found the connection closed: 0 for the
    // server's orderly end, ECONNRESET for a reset.
    int closeError() const { return m_closeError; }
    static int status(const std::string& reply) { return reply.size() > 9 ? atoi(reply.c_str() + 9) : 0; }
    int cseq() const { return m_cseq; }
    int fd() const { return m_fd; }

    bool connected = false;

private:
    bool readSome(std::chrono::steady_clock::time_point deadline)
    {
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready = { m_fd, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                m_closeError = n == 0 ? 0 : errno;
                m_closed = true;
                return false;
            }
            // Interleaved packets are skipped: only the texts are read here.
            m_pending.append(buffer, static_cast<size_t>(n));
            while (!m_pending.empty() && m_pending[0] == '$' && m_pending.size() >= 4) {
                size_t length = (static_cast<uint8_t>(m_pending[2]) << 8) | static_cast<uint8_t>(m_pending[3]);
                if (m_pending.size() < 4 + length) {
                    break;
                }
                m_pending.erase(0, 4 + length);
            }
            return true;
        }
        return false;
    }

    int m_fd = -1;
    int m_cseq = 0;
    bool m_closed = false;
    int m_closeError = 0;
    std::string m_pending;
};

// Base64 of the text, as tunnel clients send their requests.
inline std::string base64(const std::string& text)
{
    std::vector<char> out(Utils::base64EncodedSize(text.size()));
    Utils::encodeBase64(out.data(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    return out.data();
}

// The HTTP tunnel of a test: a tunnel manager that gets each leg with its
// first header from a listener on 127.0.0.1, as the session manager hands
// legs over, and counts its sessions until they are deleted. Legs are
// opened on the test's thread; the sessions run on the reactor.
class CTunnelServer {
public:
    struct Legs {
        std::unique_ptr<CRawClient> get;
        std::unique_ptr<CRawClient> post;
    };

    CTunnelServer()
        : m_live(std::make_shared<CLiveSessions>()), m_tunnels(new CRtspOverHttpSessionManager(m_live))
    {
        startAdaptiveSender();
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, ::listen(m_listen, 16));
        socklen_t length = sizeof(address);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~CTunnelServer()
    {
        // The manager closes itself once its sessions are collected.
        m_tunnels->stopAll(true);
        m_live->waitNone(this);
        ::close(m_listen);
    }
    CTunnelServer(const CTunnelServer&) = delete;
    CTunnelServer& operator=(const CTunnelServer&) = delete;

    // A tunnel under the cookie: the GET leg with its answer read, then the
    // POST leg whose body starts with the request, in Base64.
    Legs open(const std::string& cookie, const std::string& request)
    {
        Legs legs;
        legs.get = leg("GET / HTTP/1.0\r\nx-sessioncookie: " + cookie
            + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
        std::string answer = legs.get->reply();
        EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK")) << answer;
        legs.post = leg("POST / HTTP/1.0\r\nx-sessioncookie: " + cookie
            + "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" + base64(request));
        return legs;
    }
    CRtspOverHttpSessionManager& manager() { return *m_tunnels; }
    // Tunnel sessions not deleted yet.
    int live() const { return m_live->count(); }

private:
    // A client's connection: its first header (and what follows it) sent,
    // the accepted end handed to the manager with the bytes read.
    std::unique_ptr<CRawClient> leg(const std::string& header)
    {
        std::unique_ptr<CRawClient> client(new CRawClient(m_port));
        client->send(header);
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::string first;
        char buffer[4096];
        while (fd >= 0 && first.find("\r\n\r\n") == std::string::npos) {
            pollfd ready = { fd, POLLIN, 0 };
            ssize_t n = ::poll(&ready, 1, 60000) == 1 ? ::recv(fd, buffer, sizeof(buffer), 0) : -1;
            if (n <= 0) {
                break;
            }
            first.append(buffer, static_cast<size_t>(n));
        }
        auto* stream = new NetFramework::CSockStream;
        Memory::TSharedPtr<NetFramework::CSock> sock(stream);
        stream->Attach(fd);
        EXPECT_EQ(0, m_tunnels->addConnection(first.data(), static_cast<int>(first.size()), sock)) << first;
        return client;
    }

    const std::shared_ptr<CLiveSessions> m_live;
    CRtspOverHttpSessionManager* const m_tunnels;
    int m_listen = -1;
    int m_port = 0;
};

// The users of the served device: admin sees channel 1 live and recorded,
// guest only channel 2.
inline const char* serverUsers()
{
    return R"([{"user": "admin", "password": "secret", "rights": ["Monitor_01", "Replay_01"]},
               {"user": "guest", "password": "guest", "rights": ["Monitor_02"]}])";
}

// A test host with one channel whose main stream replays the clip.
class CServedHost {
public:
    explicit CServedHost(const std::string& clip, bool audio = true)
        : root(R"({"SerialNo": "TH0001", "DeviceClass": "IPC", "VideoInputs": 1, "AudioInputs": 1,
                   "Channels": [{"Streams": {"Main": {"Clip": ")"
                  + clip + R"(", "AnnexB": true}}}]})",
              serverUsers())
    {
        std::string format = std::string(R"({"VideoEnable": true, "AudioEnable": )") + (audio ? "true" : "false") + "}";
        root.config().setConfig("Encode", HostTest::json("[{\"MainFormat\": [" + format + "]}]"));
    }

    HostTest::CHostRoot root;
};

} // namespace ServerTest
} // namespace StreamApp
} // namespace Orvik
