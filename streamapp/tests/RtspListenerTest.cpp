// The server a host starts: the StreamApp component on the test host, its
// listener on a free port, the web server's hand-over, RTSP tunnelled in
// HTTP, the configuration codes and the connection limit. Real clients
// (ffprobe, ffmpeg, curl) and raw sockets of the test on 127.0.0.0/8.
#include "streamapp/rtsp/server/StreamApp.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count the bytes they hand out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "base/Utils/Base64.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamapp/rtsp/server/RtspOverHttp.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/ListeningHost.h"
#include "streamapp/tests/ServedClip.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using Orvik::Test::eventually;

const char streamPath[] = "cam/realmonitor?channel=1&subtype=0";

std::string clipPath() { return ServerTest::servedClip(); }

CRtspServiceLoader& loader() { return CRtspServiceLoader::instance(); }

// One host and one server component per test program: the component is a
// process-wide singleton that reads the host's configuration once.
class ServerEnvironment : public ServerTest::CServedEnvironment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        s_host = new ServerTest::CServedHost(clipPath());
        s_port = StreamSvr::Rig::freePort();
        s_app = ServerTest::listeningComponent(*s_host, s_port);
        ASSERT_NE(nullptr, s_app.get());
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_EQ(s_port, loader().listeningPort());
    }

    static int s_port;
};

int ServerEnvironment::s_port = 0;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

IStreamApp& app() { return *ServerEnvironment::s_app.get(); }
int port() { return loader().listeningPort(); }
std::string url(int at, const std::string& host = "127.0.0.1")
{
    return "rtsp://" + host + ":" + std::to_string(at) + "/" + streamPath;
}

int openFds()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir)) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// A TCP client from a chosen loopback address; blocking, one thread.
class CClient {
public:
    explicit CClient(int to, const char* from = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (to != 0) {
            connectTo(to);
        }
    }
    // A client made with port 0 has its socket and connects later.
    bool connectTo(int to)
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to));
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return connected;
    }
    ~CClient() { close(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    bool send(const std::string& text) { return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
    // Until the text holds the marker (and the Content-Length body after a
    // header), the peer closes or a minute passes.
    std::string readUntil(const std::string& marker)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t at = m_pending.find(marker);
            if (at != std::string::npos) {
                std::string text = m_pending.substr(0, at + marker.size());
                m_pending.erase(0, at + marker.size());
                return text;
            }
            if (!readSome()) {
                break;
            }
        }
        return "";
    }
    // The next RTSP reply (header and body) of the stream, skipping
    // interleaved packets; empty when none comes.
    std::string reply()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            while (m_pending.size() >= 4 && m_pending[0] == '$') {
                size_t length = (static_cast<uint8_t>(m_pending[2]) << 8) | static_cast<uint8_t>(m_pending[3]);
                if (m_pending.size() < 4 + length) {
                    break;
                }
                m_pending.erase(0, 4 + length);
            }
            size_t head = m_pending.find("\r\n\r\n");
            if (!m_pending.empty() && m_pending[0] != '$' && head != std::string::npos) {
                size_t body = 0;
                size_t at = m_pending.find("Content-Length: ");
                if (at != std::string::npos && at < head) {
                    body = static_cast<size_t>(atoi(m_pending.c_str() + at + 16));
                }
                if (m_pending.size() >= head + 4 + body) {
                    std::string text = m_pending.substr(0, head + 4 + body);
                    m_pending.erase(0, head + 4 + body);
                    return text;
                }
            }
            if (!readSome()) {
                break;
            }
        }
        return "";
    }
    // Reads and drops what has come, without waiting; the bytes read.
    size_t drain()
    {
        size_t total = 0;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) {
                m_closed = m_closed || n == 0;
                return total;
            }
            total += static_cast<size_t>(n);
        }
    }
    // Whether the server has closed the connection, waiting at most ms.
    bool closedWithin(int ms)
    {
        pollfd ready = {m_fd, POLLIN, 0};
        if (!m_closed && ::poll(&ready, 1, ms) > 0) {
            drain();
        }
        return m_closed;
    }
    // Whether the server closed the connection (within a minute).
    bool closedByPeer()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_closed && std::chrono::steady_clock::now() < deadline) {
            readSome();
        }
        return m_closed;
    }

    bool connected = false;

private:
    bool readSome()
    {
        pollfd ready = {m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) {
            return !m_closed;
        }
        char buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_closed = false;
    std::string m_pending;
};

int statusOf(const std::string& reply) { return reply.size() > 9 ? atoi(reply.c_str() + 9) : 0; }

std::string request(const std::string& method, const std::string& target, int cseq, const std::string& lines = "")
{
    return method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + lines + "\r\n";
}

std::string base64(const std::string& text)
{
    std::vector<char> out(Utils::base64EncodedSize(text.size()));
    Utils::encodeBase64(out.data(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    return out.data();
}

// The two legs of one tunnel; the POST leg may come from another address.
struct Tunnel {
    Tunnel(int to, const std::string& cookie, const char* getFrom = "127.0.0.1")
        : cookie(cookie), get(new CClient(to, getFrom))
    {
        get->send("GET /" + std::string(streamPath) + " HTTP/1.0\r\nx-sessioncookie: " + cookie
                  + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
        getReply = get->readUntil("\r\n\r\n");
    }
    // A POST leg whose header carries the body's start.
    std::unique_ptr<CClient> post(int to, const std::string& body, const char* from = "127.0.0.1")
    {
        std::unique_ptr<CClient> leg(new CClient(to, from));
        leg->send("POST /" + std::string(streamPath) + " HTTP/1.0\r\nx-sessioncookie: " + cookie
                  + "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" + body);
        return leg;
    }

    std::string cookie;
    std::unique_ptr<CClient> get;
    std::string getReply;
};

int sessionsNow() { return CSvrSessionBase::sessionCount(); }

// ffmpeg copies the served frames through our listener over plain TCP and
// through the HTTP tunnel, directly and handed over by the host's web
// server: each time the clip's packets in the clip's order.
TEST(RtspListener, FfmpegCopiesTheClipThroughEveryEntry)
{
    struct Case {
        const char* transport;
        bool throughWeb;
    };
    const Case cases[] = {{"tcp", false}, {"http", false}, {"tcp", true}, {"http", true}};
    std::vector<std::string> clipVideo = clipMd5s(clipPath(), "v:0", "h264_mp4toannexb", "h264_metadata");
    std::vector<std::string> clipAudio = clipMd5s(clipPath(), "a:0", "", "");
    for (const Case& c : cases) {
        int at = c.throughWeb ? ServerEnvironment::s_host->root.host().webPort() : port();
        Orvik::Test::CTempDir dir("listenerframes");
        std::string out = Orvik::Test::commandOutput(std::string("timeout 90 ffmpeg -v error -nostdin -rtsp_transport ")
            + c.transport + " -i '" + url(at) + "' -t 4 -map 0:v -map 0:a -c copy -bsf:v h264_metadata -f framemd5 - 2>"
            + dir.path("err"));
        std::vector<std::string> video = md5sOf(out, 0);
        std::vector<std::string> audio = md5sOf(out, 1);
        SCOPED_TRACE(std::string(c.transport) + (c.throughWeb ? " through the web server" : " on the listener"));
        ASSERT_GE(video.size(), 50u) << Orvik::Test::readFile(dir.path("err")) << out;
        ASSERT_GE(audio.size(), 50u) << out;
        EXPECT_EQ(video.size(), firstOutOfOrder(video, clipVideo));
        EXPECT_EQ(audio.size(), firstOutOfOrder(audio, clipAudio));
    }
}

// The listener is dual-stack: ffprobe reaches it on ::1 and on 127.0.0.1.
TEST(RtspListener, ListensOnBothFamilies)
{
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        std::string out = Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries "
                                                     "stream=codec_name -of csv '" + url(port(), host) + "' 2>&1");
        EXPECT_NE(std::string::npos, out.find("stream,h264")) << host << ": " << out;
    }
}

// What checkRequest says of the first bytes a host offers, read within the
// given length only: each text sits in a buffer of exactly its length, and
// a marker that follows the length in memory does not count.
TEST(RtspListener, CheckRequestReadsOnlyTheGivenBytes)
{
    struct Case {
        std::string bytes;
        int length;
        int verdict;
    };
    const std::string tunnelGet = "GET /x HTTP/1.1\r\nx-sessioncookie: a\r\n\r\nContent-Type: application/x-rtsp-tunnelled";
    const Case cases[] = {
        {"OPTIONS rtsp://", 15, -2},
        {"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\n", -1, 0},
        {"DESCRIBE rtsp://h/ RTSP/1.0\r\n\r\n", -1, 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", -1, -2},
        {"GET /index.html HTTP/1.1\r\n\r\n", -1, -1},
        {"POST /a HTTP/1.1\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", -1, 0},
        {"GET /videotalk HTTP/1.1\r\n\r\n", -1, 0},
        {"HELLO there, how are you\r\n\r\n", -1, -1},
        // The marker lies beyond the length given.
        {tunnelGet, static_cast<int>(tunnelGet.find("Content-Type")), -1},
        {"GET / HTTP/1.1\r\nOPTIONS rtsp://", 16, -2},
    };
    for (const Case& c : cases) {
        int length = c.length < 0 ? static_cast<int>(c.bytes.size()) : c.length;
        std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
        memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.verdict, app().checkRequest(exact.get(), length)) << c.bytes << " / " << length;
    }
    EXPECT_EQ(-1, app().checkRequest(nullptr, 20));
    EXPECT_EQ(-1, app().checkRequest("OPTIONS rtsp://x RTSP/1.0", 0));
}

// A second StartSvr while the listener runs is refused and the running
// listener stays the one the service knows: stop closes it.
TEST(RtspListener, ASecondStartIsRefused)
{
    int before = port();
    // With no port of its own in the configuration the argument would be used.
    ServerEnvironment::s_host->root.config().setConfig(
        "RTSP", HostTest::json("{\"Enable\": true, \"Port\": 0, \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    int other = StreamSvr::Rig::freePort();
    EXPECT_EQ(-1, app().StartSvr(other));
    EXPECT_EQ(before, port());
    CClient refused(other);
    EXPECT_FALSE(refused.connected);
    ServerEnvironment::s_host->root.config().setConfig(
        "RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(before)
                               + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    EXPECT_EQ(before, port());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik

namespace Orvik {
namespace StreamApp {
namespace {

std::string options(int cseq) { return request("OPTIONS", url(port()), cseq); }

// The tunnel's POST data in the forms clients send: every request answered
// on the GET leg, in order, whatever the pieces (a request split across
// pieces must not end the session, nor a second one in a piece wait
// unanswered for more data).
TEST(RtspTunnel, RequestsArriveInAnyPieces)
{
    struct Case {
        const char* name;
        // The POST data after its header, in the pieces sent.
        std::vector<std::string> pieces;
        std::vector<int> cseqs;
    };
    const std::string setParameter = request("SET_PARAMETER", url(port()), 2,
                                             "Content-Type: text/parameters\r\nContent-Length: 12\r\n")
        + "a: b\r\n\r\nc: d";
    const std::string split = base64(options(1));
    const std::string two = base64(options(1)) + base64(options(2));
    const std::string half = options(1).substr(0, 20);
    Case cases[] = {
        {"one request", {base64(options(1))}, {1}},
        {"two requests in one body", {two}, {1, 2}},
        {"a quantum split across reads", {split.substr(0, 7), split.substr(7, 6), split.substr(13)}, {1}},
        {"a request split across reads", {base64(half), base64(options(1).substr(20))}, {1}},
        {"line breaks inside the text", {split.substr(0, 8) + "\r\n" + split.substr(8)}, {1}},
        {"a body that holds a blank line", {base64(options(1)), base64(setParameter), base64(options(3))}, {1, 2, 3}},
    };
    int n = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel tunnel(port(), "pieces" + std::to_string(++n));
        ASSERT_EQ(200, statusOf(tunnel.getReply)) << tunnel.getReply;
        std::unique_ptr<CClient> post = tunnel.post(port(), c.pieces[0]);
        for (size_t i = 1; i < c.pieces.size(); ++i) {
            // Apart, so that the server is likely to read them apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(post->send(c.pieces[i]));
        }
        for (int cseq : c.cseqs) {
            std::string reply = tunnel.get->reply();
            EXPECT_EQ(200, statusOf(reply)) << reply;
            EXPECT_NE(std::string::npos, reply.find("CSeq: " + std::to_string(cseq) + "\r\n")) << reply;
        }
    }
}

// A tunnel's request leg belongs to the GET leg's client: a POST with the
// cookie from another address neither completes nor takes over the tunnel,
// whose own client goes on using it.
TEST(RtspTunnel, APostFromAnotherAddressIsRefused)
{
    {
        Tunnel tunnel(port(), "strangerfirst");
        std::unique_ptr<CClient> stranger = tunnel.post(port(), base64(options(1)), "127.0.0.2");
        EXPECT_TRUE(stranger->closedByPeer());
    }
    Tunnel tunnel(port(), "strangerlater");
    std::unique_ptr<CClient> post = tunnel.post(port(), base64(options(1)));
    EXPECT_EQ(200, statusOf(tunnel.get->reply()));
    std::unique_ptr<CClient> stranger = tunnel.post(port(), base64(options(2)), "127.0.0.2");
    EXPECT_TRUE(stranger->closedByPeer());
    ASSERT_TRUE(post->send(base64(options(3))));
    std::string reply = tunnel.get->reply();
    EXPECT_NE(std::string::npos, reply.find("CSeq: 3\r\n")) << reply;
    // A later POST leg of its own client replaces the first.
    std::unique_ptr<CClient> second = tunnel.post(port(), base64(options(4)));
    reply = tunnel.get->reply();
    EXPECT_NE(std::string::npos, reply.find("CSeq: 4\r\n")) << reply;
}

// Requests on the tunnel are authenticated as on the plain connection, by
// the tunnel's own auth type.
// Guards against a tunnel session deleted at the next tick of the manager's
// collection timer: the timer stops once its queue is empty and starts its
// tick count anew when the next ended session comes, so that session, queued
// behind the new start, lives its three ticks as the first one did.
TEST(RtspTunnel, EachEndedSessionIsDeletedSomeSecondsLater)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
        {
            Tunnel tunnel(port(), "collected" + std::to_string(round));
            std::unique_ptr<CClient> post = tunnel.post(port(), base64(request("OPTIONS", url(port()), 1)));
            ASSERT_EQ(200, statusOf(tunnel.get->reply()));
            EXPECT_EQ(1, sessionsNow());
        }
        auto closed = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
        EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
    }
}

TEST(RtspTunnel, RequestsAreAuthenticated)
{
    int basic = RtspSvrSessionConfig::authBasic;
    int none = RtspSvrSessionConfig::authNone;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspOverHttpAuthType, &basic));
    struct Case {
        const char* lines;
        int status;
    };
    const Case cases[] = {
        {"", 401},
        {"Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401},
        {"Authorization: Basic YWRtaW46c2VjcmV0\r\n", 200},
    };
    int n = 0;
    for (const Case& c : cases) {
        Tunnel tunnel(port(), "auth" + std::to_string(++n));
        std::unique_ptr<CClient> post =
            tunnel.post(port(), base64(request("DESCRIBE", url(port()), 1, std::string("Accept: application/sdp\r\n") + c.lines)));
        std::string reply = tunnel.get->reply();
        EXPECT_EQ(c.status, statusOf(reply)) << c.lines << reply;
    }
    ASSERT_TRUE(app().setConfig(RtspSvrConfigRtspOverHttpAuthType, &none));
}

// Sockets are bounded by the limit, its margin of 10 included: sessions,
// connections still sending their first header and GET legs waiting for
// their POST all count. With maxConns 2 the 13th is taken; a 14th
// connection takes the place of the oldest one without a request, while a
// 14th GET leg is refused, since legs do not give way.
TEST(RtspListener, TheLimitCountsEverySocket)
{
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    CSessionManager::setPendingWaits(120000000, 120000000);
    CRtspOverHttpSessionManager::setGetWait(120000000);
    int limit = 2;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &limit));
    CSessionManager* manager = loader().sessionManager();
    ASSERT_NE(nullptr, manager);
    {
        std::vector<std::unique_ptr<CClient>> idle;
        for (int i = 0; i < 13; ++i) {
            idle.emplace_back(new CClient(port()));
            size_t expected = static_cast<size_t>(i + 1);
            ASSERT_TRUE(eventually([&] { return manager->pendingConnections() == expected; }, 60000)) << i;
        }
        CClient newest(port());
        EXPECT_TRUE(idle.front()->closedByPeer());
        EXPECT_EQ(13u, manager->pendingConnections());
        ASSERT_TRUE(newest.send(options(1)));
        EXPECT_EQ(200, statusOf(newest.reply()));
    }
    ASSERT_TRUE(eventually([&] { return manager->pendingConnections() == 0 && sessionsNow() == 0; }, 60000));
    {
        std::vector<std::unique_ptr<Tunnel>> waiting;
        for (int i = 0; i < 13; ++i) {
            waiting.emplace_back(new Tunnel(port(), "waiting" + std::to_string(i)));
            EXPECT_EQ(200, statusOf(waiting.back()->getReply)) << i;
            // A leg is counted just after its answer went out.
            size_t expected = static_cast<size_t>(i + 1);
            ASSERT_TRUE(eventually([&] { return manager->waitingLegs() == expected; }, 60000))
                << i << ": " << manager->waitingLegs();
        }
        Tunnel refused(port(), "waiting13");
        EXPECT_TRUE(refused.getReply.empty()) << refused.getReply;
        EXPECT_TRUE(refused.get->closedByPeer());
    }
    int unlimited = -1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &unlimited));
    CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs);
    CRtspOverHttpSessionManager::setGetWait(CRtspOverHttpSessionManager::getWaitUs);
}

// Peers that hold connections without a request: some send nothing, some
// a byte each second, and each connection the server ends comes back, a
// few each round. On its own thread; the fds are its own.
class CSquatters {
public:
    CSquatters(int to, int idle, int dripping)
        : m_port(to)
    {
        for (int i = 0; i < idle + dripping; ++i) {
            m_slots.push_back({ -1, i >= idle });
        }
        m_thread = std::thread([this] { run(); });
    }
    ~CSquatters()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        for (Slot& slot : m_slots) {
            if (slot.fd >= 0) {
                ::close(slot.fd);
            }
        }
    }
    // Connections the server has ended so far.
    int ended() const { return m_ended.load(); }

private:
    struct Slot {
        int fd;
        bool drips;
    };
    enum { roundMs = 200, dripRounds = 5, renewedPerRound = 2 };

    static bool endedByServer(int fd)
    {
        pollfd ready = { fd, POLLIN, 0 };
        if (::poll(&ready, 1, 0) <= 0) {
            return false;
        }
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    int connectOne() const
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run()
    {
        // All at once first; afterwards a few come back each round, as a
        // squatter renews what it lost.
        for (Slot& slot : m_slots) {
            slot.fd = connectOne();
        }
        for (int round = 1;; ++round) {
            {
                std::unique_lock<std::mutex> guard(m_lock);
                if (m_wake.wait_for(guard, std::chrono::milliseconds(roundMs), [this] { return m_stop; })) {
                    return;
                }
            }
            int renewed = 0;
            for (Slot& slot : m_slots) {
                if (slot.fd >= 0 && endedByServer(slot.fd)) {
                    ::close(slot.fd);
                    slot.fd = -1;
                    ++m_ended;
                }
                if (slot.fd < 0 && renewed < renewedPerRound) {
                    slot.fd = connectOne();
                    ++renewed;
                } else if (slot.fd >= 0 && slot.drips && round % dripRounds == 0) {
                    ::send(slot.fd, "O", 1, MSG_NOSIGNAL);
                }
            }
        }
    }

    int m_port;
    std::vector<Slot> m_slots;
    std::atomic<int> m_ended { 0 };
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// With maxConns 20, 40 idle and 40 dripping connections fill the limit and
// its margin for good; a client that sends its request whole is answered
// all the same: ffprobe opens the stream, a raw client's OPTIONS has its 200.
TEST(RtspListener, AClientIsAnsweredBesideIdleAndDrippingConnections)
{
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    CSessionManager* manager = loader().sessionManager();
    ASSERT_NE(nullptr, manager);
    int limit = 20;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &limit));
    {
        CSquatters squatters(port(), 40, 40);
        ASSERT_TRUE(eventually([&] { return manager->pendingConnections() >= 30; }, 60000))
            << manager->pendingConnections();
        std::string probed = Orvik::Test::commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp "
            "-show_entries stream=codec_name -of csv=p=0 '" + url(port()) + "' 2>&1");
        EXPECT_NE(std::string::npos, probed.find("h264")) << probed;
        for (int cseq = 1; cseq <= 3; ++cseq) {
            CClient client(port());
            ASSERT_TRUE(client.send(options(cseq)));
            std::string reply = client.reply();
            EXPECT_EQ(200, statusOf(reply)) << cseq << ": " << reply;
        }
    }
    int unlimited = -1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &unlimited));
    ASSERT_TRUE(eventually([&] { return manager->pendingConnections() == 0 && sessionsNow() == 0; }, 60000));
}

// A connection's wait for its first request runs from its accept: one that
// keeps sending a byte a second, never a whole header, is closed (each byte
// used to start the wait anew).
TEST(RtspListener, ADrippingConnectionIsClosedThoughItKeepsSending)
{
    CClient drip(port());
    ASSERT_TRUE(drip.connected);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t sent = 0;
    while (!drip.closedWithin(1000) && std::chrono::steady_clock::now() < deadline && drip.send("O")) {
        ++sent;
    }
    EXPECT_TRUE(drip.closedWithin(0)) << sent << " bytes sent";
    EXPECT_LT(sent, 2048u);
}

// Connections that never complete their first header are dropped: by the
// wait (injected short here), a header past 2048 bytes at once.
TEST(RtspListener, IncompleteHeadersAreDropped)
{
    CSessionManager::setPendingWaits(300000, 300000);
    CRtspOverHttpSessionManager::setGetWait(300000);
    {
        CClient silent(port());
        EXPECT_TRUE(silent.closedByPeer());
        Tunnel lonely(port(), "lonelyget");
        EXPECT_EQ(200, statusOf(lonely.getReply));
        EXPECT_TRUE(lonely.get->closedByPeer());
    }
    CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs);
    CRtspOverHttpSessionManager::setGetWait(CRtspOverHttpSessionManager::getWaitUs);
    CClient flood(port());
    ASSERT_TRUE(flood.send("OPTIONS " + url(port()) + " RTSP/1.0\r\nX-Long: " + std::string(2100, 'a')));
    EXPECT_TRUE(flood.closedByPeer());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik

namespace Orvik {
namespace StreamApp {
namespace {

struct CodeCase {
    int code;
    std::vector<uint8_t> value;
    bool accepted;
    // Read back as given by getConfig; false: not readable.
    bool readable;
    // Reaches the running sessions' configuration at once.
    bool pushed;
};

template <typename T>
std::vector<uint8_t> bytesOf(const T& value)
{
    const uint8_t* at = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(at, at + sizeof(T));
}

// The plain values of the sessions' configuration, for telling whether a
// code changed what the sessions read.
std::string plainValuesOf(const RtspSvrSessionConfig& c)
{
    std::string bytes;
    auto add = [&bytes](const void* value, size_t size) { bytes.append(static_cast<const char*>(value), size); };
    const int32_t ints[] = {c.rtpStartPort, c.rtpEndPort, c.maxConns, c.timeZone, c.RtspSvrConfigTcpSndBufLen,
        c.RtspSvrConfigTcpRcvBufLen, c.keepAliveTimeout, c.reserved, c.RtspSvrConfigRtspAuthType,
        c.RtspSvrConfigRtspOverHttpAuthType, c.RtspSvrConfigOnvifAuthType, c.RtspSvrConfigUdpSendStrategy, c.mtu,
        c.RtspSvrConfigOnvifRecvInterval, c.RtspSvrConfigSubcribeRtspState, c.sndbuf_len, c.udpSndBufLen,
        c.configCode40};
    add(ints, sizeof(ints));
    const bool flags[] = {c.RtspSvrConfigNeedRtcp, c.svc, c.RtspSvrConfigPlaybackBlock, c.RtspSvrConfigChannelAuth,
        c.RtspSvrConfigSendKeepAliveEnable};
    add(flags, sizeof(flags));
    add(&c.transportSupport, sizeof(c.transportSupport));
    add(c.mediaflow, sizeof(c.mediaflow));
    add(&c.streamsendstrategy_cfg, sizeof(c.streamsendstrategy_cfg));
    return bytes;
}

// Every plain-value code: what setConfig takes or refuses, what getConfig
// gives back, which changes reach the sessions' configuration at once, and
// that the others leave it as it was until a later push.
TEST(StreamAppConfig, CodesSetGetAndPush)
{
    const int32_t four[4] = {7, 0, 0, 0};
    const SndBufLen goodBuffer = {0, 65536};
    const SndBufLen badScene = {1, 65536};
    const SndBufLen badLength = {0, 0};
    StreamSvr::StreamSendStrategyConfig strategy;
    memset(&strategy, 0x5a, sizeof(strategy));
    const CodeCase cases[] = {
        {RtspSvrConfigRtspAuthType, bytesOf<int32_t>(2), true, true, true},
        {RtspSvrConfigRtspAuthType, bytesOf<int32_t>(4), false, false, false},
        {RtspSvrConfigRtspOverHttpAuthType, bytesOf<int32_t>(1), true, true, true},
        {RtspSvrConfigOnvifAuthType, bytesOf<int32_t>(3), true, true, true},
        {RtspSvrConfigOnvifAuthType, bytesOf<int32_t>(-1), false, false, false},
        {RtspSvrConfigMaxConns, bytesOf<int32_t>(50), true, true, true},
        {RtspSvrConfigStartChannel, bytesOf<int32_t>(3), true, true, false},
        {RtspSvrConfigNeedRtcp, bytesOf<uint8_t>(0), true, true, false},
        {RtspSvrConfigTcpSndBufLen, bytesOf<int32_t>(1 << 20), true, true, false},
        {RtspSvrConfigTcpRcvBufLen, bytesOf<int32_t>(1 << 19), true, true, false},
        {RtspSvrConfigUdpSendStrategy, bytesOf<int32_t>(1), true, false, true},
        {RtspSvrConfigUdpSendStrategy, bytesOf<int32_t>(2), false, false, false},
        {RtspSvrConfigPlaybackBlock, bytesOf<uint8_t>(1), true, true, false},
        {RtspSvrConfigHandleLostFrame, bytesOf<uint8_t>(1), true, true, false},
        {RtspSvrConfigOnvifRecvInterval, bytesOf<int32_t>(40), true, true, true},
        {RtspSvrConfigSubcribeRtspState, bytesOf<int32_t>(6), true, true, true},
        {RtspSvrConfigChannelAuth, bytesOf<uint8_t>(1), true, true, true},
        {RtspSvrConfigStreamSendStrategy, bytesOf(strategy), true, false, false},
        {RtspSvrConfigSndBufLen, bytesOf(goodBuffer), true, false, true},
        {RtspSvrConfigSndBufLen, bytesOf(badScene), false, false, false},
        {RtspSvrConfigSndBufLen, bytesOf(badLength), false, false, false},
        {RtspSvrConfigSpareFlag, bytesOf<uint8_t>(1), true, true, false},
        {RtspSvrConfigTransportSupport, bytesOf<uint8_t>(3), true, true, false},
        {RtspSvrConfigSendKeepAliveEnable, bytesOf<uint8_t>(1), true, true, false},
        {RtspSvrConfigMediaFlow, bytesOf(four), true, true, false},
        {RtspSvrConfigUdpSndBufLen, bytesOf<int32_t>(4096), true, true, false},
        {RtspSvrConfigSpareInt, bytesOf<int32_t>(9), true, true, false},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        std::vector<uint8_t> before(c.value.size() + 8);
        bool hadValue = app().getConfig(c.code, before.data());
        RtspSvrSessionConfig sessionsBefore = currentRtspSvrSessionConfig();
        EXPECT_EQ(c.accepted, app().setConfig(c.code, c.value.data()));
        std::vector<uint8_t> after(c.value.size() + 8);
        EXPECT_EQ(hadValue, app().getConfig(c.code, after.data()));
        if (c.readable) {
            EXPECT_TRUE(std::equal(c.value.begin(), c.value.end(), after.begin()));
        } else if (hadValue) {
            // A refused value leaves the stored one.
            EXPECT_EQ(before, after);
        }
        const RtspSvrSessionConfig now = currentRtspSvrSessionConfig();
        bool sessionsChanged = sessionsBefore.maxConns != now.maxConns
            || sessionsBefore.RtspSvrConfigRtspAuthType != now.RtspSvrConfigRtspAuthType
            || sessionsBefore.RtspSvrConfigRtspOverHttpAuthType != now.RtspSvrConfigRtspOverHttpAuthType
            || sessionsBefore.RtspSvrConfigOnvifAuthType != now.RtspSvrConfigOnvifAuthType
            || sessionsBefore.RtspSvrConfigUdpSendStrategy != now.RtspSvrConfigUdpSendStrategy
            || sessionsBefore.RtspSvrConfigOnvifRecvInterval != now.RtspSvrConfigOnvifRecvInterval
            || sessionsBefore.RtspSvrConfigSubcribeRtspState != now.RtspSvrConfigSubcribeRtspState
            || sessionsBefore.RtspSvrConfigChannelAuth != now.RtspSvrConfigChannelAuth
            || sessionsBefore.sndbuf_len != now.sndbuf_len;
        if (c.pushed) {
            EXPECT_TRUE(sessionsChanged);
        } else {
            EXPECT_TRUE(plainValuesOf(sessionsBefore) == plainValuesOf(now));
        }
    }
    // Taken but not given back.
    for (int unreadable : {RtspSvrConfigUdpSendStrategy, RtspSvrConfigStreamSendStrategy, RtspSvrConfigSndBufLen}) {
        uint8_t value[sizeof(StreamSvr::StreamSendStrategyConfig)] = {};
        EXPECT_FALSE(app().getConfig(unreadable, value)) << unreadable;
    }
    for (int unknown : {3, 4, 5, 9, 10, 28, 43, 100}) {
        int32_t value = 0;
        EXPECT_FALSE(app().setConfig(unknown, &value)) << unknown;
        EXPECT_FALSE(app().getConfig(unknown, &value)) << unknown;
    }
    EXPECT_FALSE(app().setConfig(RtspSvrConfigMaxConns, nullptr));
    EXPECT_FALSE(app().getConfig(RtspSvrConfigMaxConns, nullptr));
    // Back to what the other tests expect.
    int none = RtspSvrSessionConfig::authNone;
    int unlimited = -1;
    uint8_t off = 0;
    for (int code : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        app().setConfig(code, &none);
    }
    app().setConfig(RtspSvrConfigMaxConns, &unlimited);
    app().setConfig(RtspSvrConfigChannelAuth, &off);
    int32_t noFlow[4] = {0, 0, 0, 0};
    app().setConfig(RtspSvrConfigMediaFlow, noFlow);
}

struct EncryptSeen {
    void onRecord(const StreamEncryptConfig& record)
    {
        ++calls;
        last = record;
    }
    void onNwq(const NWQEncryptConfig& record)
    {
        ++nwqCalls;
        lastNwq = record;
    }
    int calls = 0;
    int nwqCalls = 0;
    StreamEncryptConfig last;
    NWQEncryptConfig lastNwq;
};

// The encryption records are taken as records: a key that fills its field
// without a terminator is read within the record only (each record sits in
// a buffer of exactly its size), the same bytes twice notify once, and the
// observers get the new record.
TEST(StreamAppConfig, EncryptionRecordsNotifyTheirObservers)
{
    EncryptSeen seen;
    EncryptObserver observer(&EncryptSeen::onRecord, &seen);
    NWQEncryptObserver nwqObserver(&EncryptSeen::onNwq, &seen);
    EXPECT_EQ(1, loader().attachConfig(observer));
    EXPECT_EQ(-2, loader().attachConfig(observer));
    EXPECT_EQ(1, loader().attachNWQConfig(nwqObserver));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sizeof(StreamEncryptConfig)]);
    StreamEncryptConfig record;
    record.keyExchangeType = 1;
    // No NUL from the key to the end of the record.
    memset(record.psk, 'k', sizeof(record) - offsetof(StreamEncryptConfig, psk));
    memcpy(exact.get(), &record, sizeof(record));
    EXPECT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, exact.get()));
    EXPECT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, exact.get()));
    EXPECT_EQ(1, seen.calls);
    EXPECT_TRUE(seen.last == record);
    std::unique_ptr<uint8_t[]> back(new uint8_t[sizeof(StreamEncryptConfig)]);
    EXPECT_TRUE(app().getConfig(RtspSvrConfigKQMTEncrypt, back.get()));
    EXPECT_EQ(0, memcmp(back.get(), &record, sizeof(record)));

    std::unique_ptr<uint8_t[]> nwqExact(new uint8_t[sizeof(NWQEncryptConfig)]);
    NWQEncryptConfig nwq;
    memset(&nwq, 'n', sizeof(nwq));
    memcpy(nwqExact.get(), &nwq, sizeof(nwq));
    EXPECT_TRUE(app().setConfig(RtspSvrConfigNWQEncrypt, nwqExact.get()));
    EXPECT_TRUE(app().setConfig(RtspSvrConfigNWQEncrypt, nwqExact.get()));
    EXPECT_EQ(1, seen.nwqCalls);
    EXPECT_TRUE(seen.lastNwq == nwq);
    std::unique_ptr<uint8_t[]> nwqBack(new uint8_t[sizeof(NWQEncryptConfig)]);
    EXPECT_TRUE(app().getConfig(RtspSvrConfigNWQEncrypt, nwqBack.get()));
    EXPECT_EQ(0, memcmp(nwqBack.get(), &nwq, sizeof(nwq)));

    EXPECT_EQ(0, loader().detachConfig(observer));
    EXPECT_EQ(-1, loader().detachConfig(observer));
    EXPECT_EQ(0, loader().detachNWQConfig(nwqObserver));
    // Cleared again, unobserved.
    StreamEncryptConfig cleared;
    EXPECT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, &cleared));
    EXPECT_EQ(1, seen.calls);
}

// More encrypted live sources than 256 all hear of a key change: one left
// off the observer list would stream on with the old key.
TEST(StreamAppConfig, EveryEncryptObserverHearsAKeyChange)
{
    std::vector<EncryptSeen> seen(300);
    for (EncryptSeen& one : seen) {
        EXPECT_GT(loader().attachConfig(EncryptObserver(&EncryptSeen::onRecord, &one)), 0);
    }
    StreamEncryptConfig record;
    record.keyExchangeType = 1;
    snprintf(record.psk, sizeof(record.psk), "%s", "many sources");
    EXPECT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, &record));
    for (EncryptSeen& one : seen) {
        EXPECT_EQ(1, one.calls);
        EXPECT_GE(loader().detachConfig(EncryptObserver(&EncryptSeen::onRecord, &one)), 0);
    }
    StreamEncryptConfig cleared;
    EXPECT_TRUE(app().setConfig(RtspSvrConfigKQMTEncrypt, &cleared));
}

// The procedure codes keep the function objects they are given.
void* noSink(const char*) { return nullptr; }

// The stream-sink procedure (code 34) waits for the next pushed code before
// the sessions see it; the transformat factory the sessions use is the
// server library's, installed with the configuration.
TEST(StreamAppConfig, TheSinkProcedureWaitsForAPushAndTheTransformatFactoryIsInstalled)
{
    EXPECT_TRUE(currentRtspSvrSessionConfig().transformatProc
        == StreamSvr::TransformatCreateProc(&createTransformat));
    const StreamSinkCreateProc previous = currentRtspSvrSessionConfig().streamSinkCreateProc;
    StreamSinkCreateProc mine(&noSink);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigStreamSinkCreateProc, &mine));
    EXPECT_TRUE(currentRtspSvrSessionConfig().streamSinkCreateProc == previous);
    int unlimited = -1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &unlimited));
    EXPECT_TRUE(currentRtspSvrSessionConfig().streamSinkCreateProc == mine);
    ASSERT_TRUE(app().setConfig(RtspSvrConfigStreamSinkCreateProc, &previous));
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &unlimited));
    EXPECT_TRUE(currentRtspSvrSessionConfig().streamSinkCreateProc == previous);
}

// The component's 36 slots: those it does not provide answer 0 or false
// with "not supported" as the thread's last error.
TEST(StreamAppConfig, SlotsItDoesNotProvideAreNotSupported)
{
    IStreamApp& component = app();
    const std::function<int()> slots[] = {
        [&] { return component.reservedSlot12() ? 1 : 0; }, [&] { return component.reservedSlot13() ? 1 : 0; },
        [&] { return component.reservedSlot22(); }, [&] { return component.reservedSlot23(); },
        [&] { return component.reservedSlot24(); }, [&] { return component.reservedSlot25(); },
        [&] { return component.reservedSlot26(); }, [&] { return component.reservedSlot27(); },
        [&] { return component.reservedSlot28(); }, [&] { return component.reservedSlot29(); },
        [&] { return component.reservedSlot30(); }, [&] { return component.reservedSlot31(); },
        [&] { return component.reservedSlot32(); }, [&] { return component.reservedSlot33(); },
        [&] { return component.reservedSlot34(); }, [&] { return component.reservedSlot35(); },
    };
    for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); ++i) {
        SCOPED_TRACE(i);
        Infra::setLastError(0);
        EXPECT_EQ(0, slots[i]());
        EXPECT_EQ(Component::errorNotSupported, Infra::getLastError());
    }
}

// A token procedure that knows no recording.
int noRecordings(const char*, Json::Value&) { return -1; }

TEST(StreamAppConfig, ProceduresAreKept)
{
    UrlMapProc external(&ServerTest::sameUrl);
    EXPECT_TRUE(app().setConfig(RtspSvrConfigExtUrlMapProc, &external));
    UrlMapProc back;
    EXPECT_TRUE(app().getConfig(RtspSvrConfigExtUrlMapProc, &back));
    EXPECT_TRUE(back == external);
    UrlMapProc map;
    EXPECT_TRUE(app().getConfig(RtspSvrConfigUrlMapProc, &map));
    char out[256];
    ASSERT_FALSE(map.empty());
    EXPECT_STREQ("rtsp://h/any/path", map("rtsp://h/any/path", out, sizeof(out)));
    UrlMapProc unset;
    EXPECT_FALSE(app().setConfig(RtspSvrConfigUrlMapProc, &unset));
    EXPECT_TRUE(app().setConfig(RtspSvrConfigExtUrlMapProc, &unset));
    void* previous = nullptr;
    ASSERT_TRUE(app().getConfig(RtspSvrConfigOnvifPlaybackSdpProc, &previous));
    OnvifPlaybackSdpProc mine = &noRecordings;
    EXPECT_TRUE(app().setConfig(RtspSvrConfigOnvifPlaybackSdpProc, reinterpret_cast<const void*>(mine)));
    void* pointer = nullptr;
    EXPECT_TRUE(app().getConfig(RtspSvrConfigOnvifPlaybackSdpProc, &pointer));
    EXPECT_EQ(reinterpret_cast<void*>(mine), pointer);
    // The process-wide procedure goes back to what it was; a null one cannot be set, and the test's refuses
    // every token as no procedure does.
    if (previous != nullptr) {
        EXPECT_TRUE(app().setConfig(RtspSvrConfigOnvifPlaybackSdpProc, previous));
        EXPECT_TRUE(app().getConfig(RtspSvrConfigOnvifPlaybackSdpProc, &pointer));
        EXPECT_EQ(previous, pointer);
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik

#include <sys/resource.h>

namespace Orvik {
namespace StreamApp {
namespace {

// A client that plays the first track over TCP interleaving and counts the
// media bytes that come.
class CPlayer {
public:
    explicit CPlayer(int at) : client(at)
    {
        client.send(request("DESCRIBE", url(at), 1, "Accept: application/sdp\r\n"));
        std::string sdp = client.reply();
        size_t control = sdp.find("a=control:trackID=");
        std::string track = control == std::string::npos ? "trackID=0" : sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
        client.send(request("SETUP", url(at) + "/" + track, 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        std::string setup = client.reply();
        size_t session = setup.find("Session: ");
        id = session == std::string::npos ? "" : setup.substr(session + 9, setup.find_first_of(";\r", session) - session - 9);
        client.send(request("PLAY", url(at), 3, "Session: " + id + "\r\nRange: npt=0.000-\r\n"));
        playing = statusOf(client.reply()) == 200;
    }
    // Media bytes within a minute: whether at least that many came.
    bool receives(size_t bytes) { return !client.readUntil(std::string(1, '$')).empty() && count(bytes); }

    CClient client;
    std::string id;
    bool playing = false;

private:
    bool count(size_t bytes)
    {
        size_t seen = 0;
        while (seen < bytes) {
            std::string some = client.readUntil(std::string(1, '$'));
            if (some.empty()) {
                return false;
            }
            seen += some.size();
        }
        return true;
    }
};

void setRtspPort(int at)
{
    ServerEnvironment::s_host->root.config().setConfig(
        "RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(at)
                               + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
}

// A session ended by its client is deleted by the manager's timer at least
// three ticks later, not at once.
TEST(RtspListener, EndedSessionsAreDeletedSomeSecondsLater)
{
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    {
        CClient client(port());
        client.send(options(1));
        ASSERT_EQ(200, statusOf(client.reply()));
        EXPECT_EQ(1, sessionsNow());
    }
    auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
}

// A new "RTSP" port moves the listener: the new port takes clients, the
// old one none, and the session that plays meanwhile goes on, counted in
// the statistics with its flow.
TEST(RtspListener, APortChangeKeepsSessionsStatisticsAndFlows)
{
    int32_t flows[4] = {7, 0, 0, 0};
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMediaFlow, flows));
    // The flow flags are not pushed by themselves: the next pushed code takes them along.
    int unlimited = -1;
    ASSERT_TRUE(app().setConfig(RtspSvrConfigMaxConns, &unlimited));
    int first = port();
    CPlayer player(first);
    ASSERT_TRUE(player.playing);
    ASSERT_TRUE(player.receives(10000));
    int second = StreamSvr::Rig::freePort();
    setRtspPort(second);
    ASSERT_TRUE(eventually([&] { return port() == second; }, 60000));
    CClient fresh(second);
    ASSERT_TRUE(fresh.connected);
    fresh.send(options(1));
    EXPECT_EQ(200, statusOf(fresh.reply()));
    CClient old(first);
    EXPECT_FALSE(old.connected);
    EXPECT_TRUE(player.receives(50000));
    Json::Value statistics;
    ASSERT_EQ(0, app().getStatistics(statistics));
    EXPECT_EQ(1, statistics["LiveSessionCount"].asInt()) << statistics.toStyledString();
    EXPECT_GE(statistics["SessionCount"].asInt(), 2) << statistics.toStyledString();
    EXPECT_GT(statistics["LiveFlow"].asUInt(), 0u) << statistics.toStyledString();
    setRtspPort(first);
    ASSERT_TRUE(eventually([&] { return port() == first; }, 60000));
    EXPECT_TRUE(player.receives(10000));
    int32_t none[4] = {0, 0, 0, 0};
    app().setConfig(RtspSvrConfigMediaFlow, none);
    app().setConfig(RtspSvrConfigMaxConns, &unlimited);
}

// A new RTP range and connection limit in "RTSP" reach the sessions while
// the service runs: stored only, they would wait for the process's restart.
TEST(RtspListener, ANewRtpRangeAndLimitReachTheSessions)
{
    auto configure = [](int start, int end, int limit) {
        ServerEnvironment::s_host->root.config().setConfig("RTSP",
            HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port()) + ", \"MaxConnections\": "
                + std::to_string(limit) + ", \"RTP\": {\"StartPort\": " + std::to_string(start)
                + ", \"EndPort\": " + std::to_string(end) + "}}"));
    };
    auto reached = [](int start, int end, int limit) {
        return eventually(
            [&] {
                RtspSvrSessionConfig now = currentRtspSvrSessionConfig();
                return now.rtpStartPort == start && now.rtpEndPort == end && now.maxConns == limit;
            },
            60000);
    };
    configure(31000, 31100, 40);
    EXPECT_TRUE(reached(31000, 31100, 40));
    configure(30000, 40000, 0);
    EXPECT_TRUE(reached(30000, 40000, -1));
}

// An accept that fails for lack of descriptors pauses the listener instead
// of leaving it readable for the reactor to call again at once; the
// waiting client is served once descriptors are free.
TEST(RtspListener, RunningOutOfDescriptorsPausesAccepting)
{
#if defined(__SANITIZE_ADDRESS__)
    // The checker's type checks test memory through a pipe: out of
    // descriptors they fail and report sound objects as bad.
    GTEST_SKIP() << "the address and undefined-behaviour checker needs descriptors of its own";
#endif
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int failures = CRtspSvr::failedAccepts();
    int pauses = CRtspSvr::descriptorPauses();
    // The client's socket is made first: a descriptor freed for it could be
    // taken by another thread of the process before it.
    CClient waiting(0);
    // Every descriptor taken, and any that another thread frees meanwhile.
    std::vector<int> fillers;
    auto fill = [&] {
        for (int fd = dup(0); fd >= 0; fd = dup(0)) {
            fillers.push_back(fd);
            if (fillers.size() == 64) {
                rlimit tight = saved;
                tight.rlim_cur = static_cast<rlim_t>(fd + 1);
                setrlimit(RLIMIT_NOFILE, &tight);
            }
        }
    };
    fill();
    ASSERT_GE(fillers.size(), 64u);
    bool connected = waiting.connectTo(port());
    bool paused = connected && eventually(
                                   [&] {
                                       fill();
                                       return CRtspSvr::descriptorPauses() >= pauses + 3;
                                   },
                                   60000);
    int failed = CRtspSvr::failedAccepts() - failures;
    int paused3 = CRtspSvr::descriptorPauses() - pauses;
    for (int fd : fillers) {
        ::close(fd);
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(paused) << failed << " failed accepts, " << paused3 << " pauses";
    // One failed attempt per pause (and the one in hand).
    EXPECT_LE(failed, paused3 + 1);
    waiting.send(options(1));
    EXPECT_EQ(200, statusOf(waiting.reply()));
}

// stop without force leaves running sessions to end on their own (the
// manager finishes after the last one), with force ends them; a listener
// started and stopped again and again leaves no descriptor, manager or
// session behind.
TEST(RtspListenerLifecycle, StopWithAndWithoutForce)
{
    app().stop(true);
    ASSERT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0 && sessionsNow() == 0; }, 60000));
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        ASSERT_EQ(0, app().StartSvr(0));
        int at = port();
        CPlayer player(at);
        ASSERT_TRUE(player.playing);
        ASSERT_TRUE(player.receives(10000));
        EXPECT_EQ(0, app().stop(force));
        EXPECT_EQ(0, port());
        CClient refused(at);
        EXPECT_FALSE(refused.connected);
        if (force) {
            EXPECT_TRUE(player.client.closedByPeer());
        } else {
            EXPECT_TRUE(player.receives(50000));
            EXPECT_EQ(1, CSessionManager::liveManagers());
            player.client.close();
        }
        EXPECT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0 && sessionsNow() == 0; }, 60000));
    }
    ASSERT_EQ(0, app().StartSvr(0));
}

// A forced stop returns only once every session it ended is deleted (the
// manager deletes an ended session some seconds after its end, on a
// reactor thread): a host may unload what the sessions use right after it.
// Sessions playing over TCP, tunnelled in HTTP, an ffmpeg client handed
// over by the host's web server, and one whose client left just before,
// still waiting to be deleted.
TEST(RtspListenerLifecycle, AForcedStopReturnsOnceEverySessionIsDeleted)
{
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    const int at = port();
    CPlayer player(at);
    ASSERT_TRUE(player.playing);
    Tunnel tunnel(at, "forcedstop");
    ASSERT_EQ(200, statusOf(tunnel.getReply)) << tunnel.getReply;
    std::unique_ptr<CClient> post = tunnel.post(at, base64(options(1)));
    ASSERT_EQ(200, statusOf(tunnel.get->reply()));
    Orvik::Test::CTempDir dir("forcedstop");
    StreamSvr::Rig::CChildProcess ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                                          url(ServerEnvironment::s_host->root.host().webPort()), "-c", "copy", "-f",
                                          "null", "-"},
                                         dir.path("out"), dir.path("err"));
    ASSERT_TRUE(ffmpeg.started());
    ASSERT_TRUE(eventually([] { return sessionsNow() == 3; }, 60000)) << Orvik::Test::readFile(dir.path("err"));
    {
        CClient left(at);
        left.send(options(1));
        ASSERT_EQ(200, statusOf(left.reply()));
    }
    ASSERT_EQ(4, sessionsNow());

    EXPECT_EQ(0, app().stop(true));
    EXPECT_EQ(0, sessionsNow());
    EXPECT_TRUE(player.client.closedByPeer());
    EXPECT_TRUE(tunnel.get->closedByPeer());
    EXPECT_TRUE(eventually([&] { return !ffmpeg.running(); }, 60000));
    ASSERT_EQ(0, app().StartSvr(0));
}

// A host that stops the server from a session's close event: the stop ends
// the others but cannot wait for the session whose close is under way on
// the calling thread, so it returns, and the sessions go after it.
struct StopOnClose {
    static void onEvent(int event, const SessionInfo* info, void*)
    {
        if (event == CSessionEventHandler::eventOpened) {
            std::lock_guard<std::mutex> guard(lock);
            opened.push_back(info->sessionHandle);
        } else if (event == CSessionEventHandler::eventClosed && !asked.exchange(true)) {
            app().stop(true);
            ++returned;
        }
    }
    static std::mutex lock;
    static std::vector<int64_t> opened;
    static std::atomic<bool> asked;
    static std::atomic<int> returned;
};
std::mutex StopOnClose::lock;
std::vector<int64_t> StopOnClose::opened;
std::atomic<bool> StopOnClose::asked{false};
std::atomic<int> StopOnClose::returned{0};

TEST(RtspListenerLifecycle, AStopFromASessionsCloseEventDoesNotWaitForIt)
{
    struct Case {
        const char* name;
        // On the test's thread, or on the reactor's (the client leaves).
        bool killedByHost;
    };
    for (const Case& c : {Case{"killed by the host", true}, Case{"left by its client", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([] { return CSessionManager::liveManagers() == 1 && sessionsNow() == 0; }, 60000));
        StopOnClose::opened.clear();
        StopOnClose::asked = false;
        StopOnClose::returned = 0;
        // The process's session settings, as the manager has put them; the
        // next start puts the loader's event procedure back.
        RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
        config.eventProc = SessionEventProc(&StopOnClose::onEvent);
        setRtspSvrSessionConfig(config);
        CPlayer first(port());
        CPlayer second(port());
        ASSERT_TRUE(first.playing && second.playing);
        ASSERT_EQ(2u, StopOnClose::opened.size());
        if (c.killedByHost) {
            EXPECT_TRUE(app().closeSession(0, StopOnClose::opened[0], 0));
        } else {
            first.client.close();
        }
        EXPECT_TRUE(eventually([] { return StopOnClose::returned.load() == 1; }, 60000));
        EXPECT_EQ(0, port());
        EXPECT_TRUE(second.client.closedByPeer());
        EXPECT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0 && sessionsNow() == 0; }, 60000));
        ASSERT_EQ(0, app().StartSvr(0));
    }
}

TEST(RtspListenerLifecycle, StartStopCyclesLeaveNothingBehind)
{
    app().stop(true);
    ASSERT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0 && sessionsNow() == 0; }, 60000));
    int baseline = openFds();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, app().StartSvr(0)) << i;
        ASSERT_EQ(-1, app().StartSvr(0)) << i;
        if (i % 10 == 0) {
            CClient client(port());
            client.send(options(1));
            EXPECT_EQ(200, statusOf(client.reply())) << i;
        }
        app().stop(i % 2 == 0);
    }
    EXPECT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0 && sessionsNow() == 0; }, 60000));
    EXPECT_TRUE(eventually([&] { return openFds() <= baseline; }, 60000)) << openFds() << " against " << baseline;
    ASSERT_EQ(0, app().StartSvr(0));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik

namespace Orvik {
namespace StreamApp {
namespace {

// Many clients at once: requests trickled a byte at a time, each answered;
// GET legs left half-open, each dropped; afterwards no socket, pending
// entry, waiting leg or session is left.
TEST(RtspListenerLoad, TrickledHeadersAndHalfOpenLegs)
{
    const int clients = 200;
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    // Trickling to 200 clients may outlast the waits on a loaded machine:
    // here only the clients end their connections and legs.
    struct LongWaits {
        LongWaits()
        {
            CSessionManager::setPendingWaits(120000000, 120000000);
            CRtspOverHttpSessionManager::setGetWait(120000000);
        }
        ~LongWaits()
        {
            CSessionManager::setPendingWaits(CSessionManager::listenerWaitUs, CSessionManager::hostWaitUs);
            CRtspOverHttpSessionManager::setGetWait(CRtspOverHttpSessionManager::getWaitUs);
        }
    } longWaits;
    CSessionManager* manager = loader().sessionManager();
    ASSERT_NE(nullptr, manager);
    int baseline = openFds();
    {
        std::vector<std::unique_ptr<CClient>> trickling;
        std::vector<std::unique_ptr<Tunnel>> halfOpen;
        for (int i = 0; i < clients; ++i) {
            trickling.emplace_back(new CClient(port()));
            ASSERT_TRUE(trickling.back()->connected) << i;
        }
        const std::string text = options(7);
        for (size_t at = 0; at < text.size(); ++at) {
            for (auto& client : trickling) {
                ASSERT_TRUE(client->send(text.substr(at, 1)));
            }
        }
        for (int i = 0; i < clients; ++i) {
            halfOpen.emplace_back(new Tunnel(port(), "halfopen" + std::to_string(i)));
            EXPECT_EQ(200, statusOf(halfOpen.back()->getReply)) << i;
        }
        for (auto& client : trickling) {
            std::string reply = client->reply();
            EXPECT_EQ(200, statusOf(reply)) << reply;
        }
        // A leg is counted just after its answer went out.
        EXPECT_TRUE(eventually([&] { return manager->waitingLegs() == clients; }, 60000)) << manager->waitingLegs();
        for (auto& leg : halfOpen) {
            leg->get->shutdownWrite();
        }
        EXPECT_TRUE(eventually([&] { return manager->waitingLegs() == 0; }, 60000)) << manager->waitingLegs();
    }
    EXPECT_TRUE(eventually([&] { return manager->pendingConnections() == 0 && sessionsNow() == 0; }, 60000));
    EXPECT_TRUE(eventually([&] { return openFds() <= baseline; }, 60000)) << openFds() << " against " << baseline;
}

int threadsNow()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// Heap bytes the program holds: the sanitizer's allocator count, or
// glibc's bytes in use (freed memory it keeps for reuse is not counted).
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Sessions join and leave at random while the live source delivers to the
// ones that play, up to a hundred at once: some leave with their DESCRIBE
// unanswered or just after its answer, the players with a TEARDOWN or by
// dropping the connection with media unread. Afterwards a new client still
// plays, and once it has gone the process holds the descriptors and threads
// it held before the 500 and the heap it held but for the packet cache,
// which keeps up to some MB of freed blocks for reuse (a first round of 100
// fills it): a session that kept 16 KB would leave 8 MB more.
TEST(RtspListenerLoad, SessionsJoinAndLeaveAtRandomDuringDelivery)
{
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 60000));
    std::mt19937 random(90);
    size_t delivered = 0;
    int answeredPlays = 0;
    auto round = [&](int joins, size_t atOnce) {
        std::vector<std::unique_ptr<CPlayer>> players;
        int joined = 0;
        while (joined < joins || !players.empty()) {
            for (auto& player : players) {
                delivered += player->client.drain();
            }
            if (joined < joins && players.size() < atOnce && (players.empty() || random() % 3 != 0)) {
                ++joined;
                unsigned kind = random() % 8;
                if (kind < 2) {
                    CClient client(port());
                    EXPECT_TRUE(client.connected) << joined;
                    client.send(request("DESCRIBE", url(port()), 1, "Accept: application/sdp\r\n"));
                    if (kind == 1) {
                        EXPECT_EQ(200, statusOf(client.reply())) << joined;
                    }
                    continue;
                }
                players.emplace_back(new CPlayer(port()));
                EXPECT_TRUE(players.back()->playing) << joined;
                answeredPlays += players.back()->playing ? 1 : 0;
                continue;
            }
            size_t leaving = random() % players.size();
            if (random() % 2 == 0) {
                players[leaving]->client.send(request("TEARDOWN", url(port()), 4, "Session: " + players[leaving]->id + "\r\n"));
            }
            players.erase(players.begin() + static_cast<long>(leaving));
        }
    };
    round(100, 50);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(eventually([] { return sessionsNow() == 0; }, 120000)) << sessionsNow();
    const int fds = openFds();
    const int threads = threadsNow();
    const size_t heap = heapInUse();
    answeredPlays = 0;
    delivered = 0;
    round(500, 100);
    EXPECT_GT(answeredPlays, 300);
    EXPECT_GT(delivered, 0u);
    {
        CPlayer player(port());
        EXPECT_TRUE(player.playing);
        EXPECT_TRUE(player.receives(20000));
    }
    EXPECT_TRUE(eventually([] { return sessionsNow() == 0; }, 120000)) << sessionsNow() << " sessions";
    EXPECT_TRUE(eventually([&] { return openFds() <= fds; }, 60000)) << openFds() << " descriptors, " << fds << " before";
    EXPECT_TRUE(eventually([&] { return threadsNow() <= threads; }, 60000))
        << threadsNow() << " threads, " << threads << " before";
    const size_t slack = 8 * 1024 * 1024;
    EXPECT_TRUE(eventually([&] { return heapInUse() <= heap + slack; }, 60000))
        << heapInUse() << " heap bytes in use, " << heap << " before";
    ::testing::Test::RecordProperty("delivered_bytes", std::to_string(delivered));
    ::testing::Test::RecordProperty("heap_bytes_before", std::to_string(heap));
    ::testing::Test::RecordProperty("heap_bytes_after", std::to_string(heapInUse()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
