// The server a host starts: the StreamApp component on the test host, its
// listener on a free port, the web server's hand-over, RTSP tunnelled in
// HTTP, the configuration codes and the connection limit. Real clients
// (ffprobe, ffmpeg, curl) and raw sockets of the test on 127.0.0.0/8.
#include "streamapp/rtsp/server/StreamApp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Utils/Base64.h"
#include "base/tests/TestSupport.h"
#include "net/tests/ReactorSupport.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/SvrSessionSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using namespace FrameMd5;
using Orvik::Test::eventually;

const char streamPath[] = "cam/realmonitor?channel=1&subtype=0";

std::string clipPath()
{
    static const std::string clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
        "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    return clip;
}

CRtspServiceLoader& loader() { return CRtspServiceLoader::instance(); }

// One host and one server component per test program: the component is a
// process-wide singleton that reads the host's configuration once.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        NetTest::startReactor();
        s_host = new ServerTest::CServedHost(clipPath());
        s_port = StreamSvr::Rig::freePort();
        s_host->root.config().setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(s_port)
                                                                   + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
        s_host->root.config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
        initStreamAppServerComponent();
        s_app = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
        ASSERT_NE(nullptr, s_app.get());
        int none = RtspSvrSessionConfig::authNone;
        for (int code : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
            ASSERT_TRUE(s_app->setConfig(code, &none));
        }
        ASSERT_EQ(0, s_app->StartSvr(0));
        ASSERT_EQ(s_port, loader().listeningPort());
    }
    void TearDown() override
    {
        s_app->stop(true);
        EXPECT_TRUE(eventually([] { return CSessionManager::liveManagers() == 0; }, 60000));
        s_app = Component::TComPtr<IStreamApp>();
        delete s_host;
    }

    static ServerTest::CServedHost* s_host;
    static Component::TComPtr<IStreamApp> s_app;
    static int s_port;
};

ServerTest::CServedHost* ServerEnvironment::s_host = nullptr;
Component::TComPtr<IStreamApp> ServerEnvironment::s_app;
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
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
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
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(to));
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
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
