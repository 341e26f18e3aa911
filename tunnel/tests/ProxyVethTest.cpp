// The client end in the test process and the device end in a process and
// network namespace of its own, joined by a veth pair: parallel sessions to
// an echo server on the device's 127.0.0.1, a Syn to another address, and
// an RTSP stream of the rig's GStreamer server read through the tunnel and
// directly on the device. PROXY_VETH_BYTES sets each session's volume each
// way (8 MiB by default: 256 MiB in all each way), PROXY_VETH_SESSIONS their
// number (32).
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "net/tests/NetNamespace.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyChannelServer.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/TunnelEnds.h"

using namespace Orvik::Tou;
using Orvik::Memory::TSharedPtr;
using TunnelTest::CEchoServer;
using TunnelTest::CPump;
using TunnelTest::waitFor;

namespace {

class ProxyVeth : public NetTest::PrivateNetwork { };

const char* clientIp = "10.88.0.1";
const char* deviceIp = "10.88.0.2";
const int clientUdp = 41001;
const int deviceUdp = 41000;
const int echoPort = 7000;
const int mappedPort = 7100;

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

} // namespace

// The device: its end of the veth, an echo server and the RTSP server on its
// 127.0.0.1, and the device channel; reports the RTSP port, then runs until
// the test closes its pipe.
TEST_F(ProxyVeth, DevicePeer)
{
    const char* toParent = getenv("PROXY_VETH_PIPE");
    if (toParent == nullptr) {
        GTEST_SKIP() << "runs as the device of the other tests";
    }
    int out = atoi(toParent);
    int in = atoi(getenv("PROXY_VETH_IN"));
    ASSERT_EQ(1, write(out, "r", 1));
    ASSERT_TRUE(waitFor([] { return if_nametoindex("pxb") != 0; }));
    ASSERT_EQ(0, run(std::string("ip addr add ") + deviceIp + "/24 dev pxb && ip link set pxb up"));
    CEchoServer echo(echoPort);
    ASSERT_TRUE(echo.ok());
    CEchoServer closer(echoPort + 1, CEchoServer::closing);
    ASSERT_TRUE(closer.ok());
    Orvik::StreamSvr::Rig::ServerOptions options;
    options.clip = Orvik::StreamSvr::Rig::h264AacClip();
    Orvik::StreamSvr::Rig::CRtspServer rtsp(options);
    ASSERT_TRUE(rtsp.start()) << rtsp.errors();
    TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    LinkThroughResult link = TunnelTest::linkEnd(deviceIp, deviceUdp, clientIp, clientUdp, "client");
    ProxyChannelServerPtr device(new CProxyChannelServer(
        link.peerId, link.socket, link.connection, 0, config, linkP2P, CProxyChannelServer::SwitchHandler()));
    CPump pump;
    CProxyChannelServer* raw = device.get();
    pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
    std::string line = "l " + std::to_string(rtsp.port()) + " " + std::to_string(getpid()) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), write(out, line.data(), line.size()));
    // 'c' asks for the number of sessions the device holds.
    char c;
    while (read(in, &c, 1) > 0) {
        if (c == 'c') {
            std::string count = "s " + std::to_string(device->sessionCount()) + "\n";
            ASSERT_EQ(static_cast<ssize_t>(count.size()), write(out, count.data(), count.size()));
        }
    }
    pump.clear();
}

class ProxyVethTunnel : public ProxyVeth {
protected:
    void SetUp() override
    {
        ProxyVeth::SetUp();
        if (IsSkipped() || getenv("PROXY_VETH_PIPE") != nullptr) {
            GTEST_SKIP();
        }
        int fromChild[2];
        int toChild[2];
        ASSERT_EQ(0, pipe(fromChild));
        ASSERT_EQ(0, pipe(toChild));
        m_child = fork();
        if (m_child == 0) {
            close(fromChild[0]);
            close(toChild[1]);
            setenv("PROXY_VETH_PIPE", std::to_string(fromChild[1]).c_str(), 1);
            setenv("PROXY_VETH_IN", std::to_string(toChild[0]).c_str(), 1);
            execl("/proc/self/exe", "ProxyVethDevice", "--gtest_filter=ProxyVeth.DevicePeer",
                static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fromChild[1]);
        close(toChild[0]);
        m_fromChild = fromChild[0];
        m_toChild = toChild[1];
        char c = 0;
        ASSERT_EQ(1, read(m_fromChild, &c, 1));
        ASSERT_EQ('r', c);
        ASSERT_EQ(0, run("ip link add pxa type veth peer name pxb netns " + std::to_string(m_child)));
        ASSERT_EQ(0, run(std::string("ip addr add ") + clientIp + "/24 dev pxa && ip link set pxa up"));
        std::string line;
        while (read(m_fromChild, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ASSERT_EQ('l', line.empty() ? 0 : line[0]) << line;
        std::istringstream fields(line.substr(2));
        fields >> m_rtspPort >> m_devicePid;
        options = TSharedPtr<CProxyClientConfig>(new CProxyClientConfig());
        LinkThroughResult link = TunnelTest::linkEnd(clientIp, clientUdp, deviceIp, deviceUdp, "device");
        client = ProxyChannelClientPtr(new CProxyChannelClient(link, linkP2P, ServerAddress(), options));
        CProxyChannelClient* raw = client.get();
        pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
        ASSERT_TRUE(waitFor([&] { return client->getState() == proxyChannelConnSuccess; }));
        listenFd = TunnelTest::tcpListen("127.0.0.1", mappedPort);
        ASSERT_GE(listenFd, 0);
    }
    void TearDown() override
    {
        m_stopAccepting = true;
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        pump.clear();
        client.reset();
        if (listenFd >= 0) {
            close(listenFd);
        }
        if (m_child > 0) {
            close(m_toChild);
            int status = 0;
            waitpid(m_child, &status, 0);
            close(m_fromChild);
            run("ip link del pxa");
        }
    }
    int openSession(const char* ip = "127.0.0.1", int port = echoPort)
    {
        TunnelTest::Accepted a = TunnelTest::acceptOne(listenFd, mappedPort);
        client->createTcpSession(a.accepted, ip, static_cast<uint16_t>(port));
        return a.mine;
    }
    // The number of sessions the device end holds.
    size_t deviceSessions()
    {
        if (write(m_toChild, "c", 1) != 1) {
            return SIZE_MAX;
        }
        std::string line;
        char c = 0;
        while (read(m_fromChild, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line.size() > 2 && line[0] == 's' ? std::stoul(line.substr(2)) : SIZE_MAX;
    }
    // Whether the peer closed fd (reads until the end or the deadline).
    static bool closedByPeer(int fd)
    {
        return waitFor([fd] {
            char c[4096];
            ssize_t n = recv(fd, c, sizeof(c), MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN);
        });
    }
    // The mapped port as the proxy client serves it: every connection
    // becomes a session to the port.
    void mapTo(int port)
    {
        m_acceptor = std::thread([this, port] {
            while (!m_stopAccepting) {
                pollfd p = { listenFd, POLLIN, 0 };
                if (poll(&p, 1, 20) > 0) {
                    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        client->createTcpSession(fd, "127.0.0.1", static_cast<uint16_t>(port));
                    }
                }
            }
        });
    }

    pid_t m_child = -1;
    int m_fromChild = -1;
    int m_toChild = -1;
    int m_rtspPort = 0;
    int m_devicePid = 0;
    TSharedPtr<CProxyClientConfig> options;
    ProxyChannelClientPtr client;
    CPump pump;
    int listenFd = -1;
    std::thread m_acceptor;
    std::atomic<bool> m_stopAccepting { false };
};

TEST_F(ProxyVethTunnel, ParallelSessionsEchoByteExact)
{
    const int count = static_cast<int>(TunnelTest::envNumber("PROXY_VETH_SESSIONS", 32));
    const uint64_t bytes = TunnelTest::envNumber("PROXY_VETH_BYTES", 8 << 20);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(openSession());
        ASSERT_GE(fds.back(), 0);
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint64_t> got = TunnelTest::echoInParallel(fds, bytes, std::chrono::seconds(7200));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d sessions x %llu bytes each way in %.1f s\n", count, static_cast<unsigned long long>(bytes), seconds);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(bytes, got[static_cast<size_t>(i)]) << "session " << i;
    }
    for (int fd : fds) {
        close(fd);
    }
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0; }));
}

namespace {

int scripted[] = { 1, 2, 3, 4, 5, 6 };
size_t scriptedAt = 0;
int scriptedRandom() { return scripted[scriptedAt++ % 6]; }

bool echoes(int fd, uint32_t seed, uint64_t bytes = 65536)
{
    return TunnelTest::echoRoundTrip(fd, seed, bytes, std::chrono::seconds(120)) == bytes;
}

} // namespace

// The device answers "SINV" to a Syn for an id it holds: the client opens
// the same local connection again under a new id, and it goes on working;
// the device is left with the one session.
TEST_F(ProxyVethTunnel, RepeatedIdReopensTheSameConnection)
{
    scriptedAt = 0;
    CProxyChannelClient::setRandom(scriptedRandom, 0);
    int fd = openSession();
    CProxyChannelClient::setRandom(nullptr, 0);
    const uint32_t id = 3u * (1u << 24) + 4u;
    ASSERT_TRUE(echoes(fd, 1));
    ASSERT_TRUE(client->findSession(id));
    EXPECT_EQ(1u, deviceSessions());
    TunnelTest::CLogLines log;
    // A second Syn for the id, as a client that drew it twice would send.
    ASSERT_TRUE(client->sendSyn(id, "127.0.0.1", echoPort));
    ASSERT_TRUE(waitFor([&] { return !client->findSession(id) && client->sessionCount() == 1; }));
    EXPECT_TRUE(log.contains("repeat session id[" + std::to_string(id) + "], recreate session!")) << log.text();
    EXPECT_TRUE(echoes(fd, 2)) << log.text();
    EXPECT_TRUE(waitFor([&] { return deviceSessions() == 1; })) << deviceSessions();
    close(fd);
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && deviceSessions() == 0; }));
}

// "DISC" both ways: a local close ends the device's connection, and the
// close of the device's port ends the local connection; neither end keeps
// a session.
TEST_F(ProxyVethTunnel, DisconnectBothWays)
{
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 3));
    EXPECT_EQ(1u, deviceSessions());
    close(fd);
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && deviceSessions() == 0; }));

    int closed = openSession("127.0.0.1", echoPort + 1);
    EXPECT_TRUE(closedByPeer(closed));
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && deviceSessions() == 0; }));
    close(closed);
}

// Another address of the device's network is not reached: "DISC" closes
// the local connection at once, long before a connect would time out.
TEST_F(ProxyVethTunnel, SynToAnotherAddressIsRefused)
{
    TunnelTest::CLogLines log;
    int fd = openSession("10.200.0.9", 80);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([fd] {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(log.contains("recv dissconn tou message!")) << log.text();
    close(fd);
}

// The frames of the RTSP stream through the tunnel equal those read on the
// device itself.
TEST_F(ProxyVethTunnel, RtspThroughTheTunnelEqualsADirectRead)
{
    mapTo(m_rtspPort);
    const std::string read = "ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:";
    // Decoded: the packets themselves differ between reads of the same clip.
    const std::string frames = "/live -map 0:v -f framemd5 - 2>/dev/null";
    std::string tunnelled = Orvik::Test::commandOutput(read + std::to_string(mappedPort) + frames);
    std::string direct = Orvik::Test::commandOutput(
        "nsenter -t " + std::to_string(m_devicePid) + " -n " + read + std::to_string(m_rtspPort) + frames);
    std::vector<std::string> through = TunnelTest::videoFrames(tunnelled);
    std::vector<std::string> there = TunnelTest::videoFrames(direct);
    EXPECT_GE(there.size(), 90u) << direct;
    EXPECT_EQ(there.size(), through.size());
    size_t same = 0;
    while (same < there.size() && same < through.size() && there[same] == through[same]) {
        ++same;
    }
    std::string differing;
    for (size_t i = 0; i < there.size() && i < through.size(); ++i) {
        if (there[i] != through[i]) {
            differing += " " + std::to_string(i);
        }
    }
    EXPECT_EQ(there.size(), same) << "frames equal before the first difference; differing:" << differing;
}
