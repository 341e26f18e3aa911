// Both ends of a tunnel in one process over a UDP link on loopback, in a
// network namespace of the program's own: sessions to an echo server on
// the device's 127.0.0.1, their opening and closing, the device's guards,
// and the link switch.
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyChannelServer.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "net/tests/NetNamespace.h"
#include "tunnel/PTCP/PtcpChannelMng.h"
#include "tunnel/Proxy/TouMessage.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/TunnelEnds.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;
using Orvik::Memory::TSharedPtr;
using TunnelTest::CEchoServer;
using TunnelTest::CLogLines;
using TunnelTest::CPump;
using TunnelTest::waitFor;

namespace {

const int echoPort = 7000;
const int mappedPort = 7100;
const int clientUdp = 40001;
const int deviceUdp = 40002;

uint64_t envBytes(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v != nullptr ? strtoull(v, nullptr, 10) : fallback;
}

// One tunnel: the device channel, the client channel and the mapped port.
class Tunnel : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        config = TSharedPtr<CProxyServerConfig>(new CProxyServerConfig());
        options = TSharedPtr<CProxyClientConfig>(new CProxyClientConfig());
        listenFd = TunnelTest::tcpListen("127.0.0.1", mappedPort);
        ASSERT_GE(listenFd, 0);
    }
    void TearDown() override
    {
        pump.clear();
        client.reset();
        devices.clear();
        // Every PTCP channel (and with it the link sockets) is gone.
        EXPECT_EQ(0u, CPtcpChannelMng::count());
        if (listenFd >= 0) {
            close(listenFd);
        }
    }

    // The device end of a link; the switch handler pairs among all of them.
    ProxyChannelServerPtr addDevice(int udpPort, int peerPort, CProxyChannelServer* made = nullptr)
    {
        LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", udpPort, "127.0.0.1", peerPort, "client");
        ProxyChannelServerPtr device(made != nullptr ? made
                                                     : new CProxyChannelServer(link.peerId, link.socket,
                                                         link.connection, 0, config, linkP2P,
                                                         CProxyChannelServer::SwitchHandler(&Tunnel::pair, this)));
        {
            std::lock_guard<std::mutex> guard(devicesLock);
            devices.push_back(device);
        }
        CProxyChannelServer* raw = device.get();
        pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
        return device;
    }
    void addClient(int linkType = linkP2P, int udpPort = clientUdp, int peerPort = deviceUdp)
    {
        LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", udpPort, "127.0.0.1", peerPort, "device");
        client = ProxyChannelClientPtr(new CProxyChannelClient(link, linkType, ServerAddress(), options));
        CProxyChannelClient* raw = client.get();
        pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
    }
    bool pair(uint32_t id1, uint32_t id2)
    {
        std::vector<ProxyChannelServerPtr> all;
        {
            std::lock_guard<std::mutex> guard(devicesLock);
            all = devices;
        }
        return pairProxyChannels(all, id1, id2);
    }
    void connectBoth()
    {
        addDevice(deviceUdp, clientUdp);
        addClient();
        ASSERT_TRUE(waitFor([&] {
            return client->getState() == proxyChannelConnSuccess && devices[0]->getState() == proxyChannelConnSuccess;
        }));
    }
    // A connection accepted on the mapped port, opened as a session to the
    // device's port; the test's end of it.
    int openSession(const char* ip = "127.0.0.1", int port = echoPort)
    {
        TunnelTest::Accepted a = TunnelTest::acceptOne(listenFd, mappedPort);
        EXPECT_GE(a.accepted, 0);
        client->createTcpSession(a.accepted, ip, static_cast<uint16_t>(port));
        return a.mine;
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

    TSharedPtr<CProxyServerConfig> config;
    TSharedPtr<CProxyClientConfig> options;
    std::mutex devicesLock;
    std::vector<ProxyChannelServerPtr> devices;
    ProxyChannelClientPtr client;
    int listenFd = -1;
    CPump pump;
};

} // namespace

// Parallel sessions through the tunnel to an echo server: every byte comes
// back, in order, on its own session. PROXY_SESSION_BYTES sets the volume
// of each session each way, PROXY_SESSIONS their number.
TEST_F(Tunnel, ParallelSessionsEchoByteExact)
{
    CEchoServer echo(echoPort);
    ASSERT_TRUE(echo.ok());
    connectBoth();
    const int count = static_cast<int>(envBytes("PROXY_SESSIONS", 8));
    const uint64_t bytes = envBytes("PROXY_SESSION_BYTES", 4 << 20);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(openSession());
        ASSERT_GE(fds.back(), 0);
    }
    std::vector<uint64_t> got(static_cast<size_t>(count));
    std::vector<std::thread> runs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        runs.emplace_back([&, i] {
            got[static_cast<size_t>(i)] =
                TunnelTest::echoRoundTrip(fds[static_cast<size_t>(i)], static_cast<uint32_t>(i + 1), bytes,
                    std::chrono::seconds(3600));
        });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(bytes, got[static_cast<size_t>(i)]) << "session " << i;
    }
    RecordProperty("seconds", std::to_string(seconds));
    printf("%d sessions x %llu bytes each way in %.1f s\n", count, static_cast<unsigned long long>(bytes), seconds);
    for (int fd : fds) {
        close(fd);
    }
    // Each local close ends its session at both ends.
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && devices[0]->sessionCount() == 0; }));
}

namespace {

// A little of stream seed through fd and back.
bool echoes(int fd, uint32_t seed, uint64_t bytes = 65536)
{
    return TunnelTest::echoRoundTrip(fd, seed, bytes, std::chrono::seconds(120)) == bytes;
}

int scripted[] = { 1, 2, 3, 4, 5, 6 };
size_t scriptedAt = 0;
int scriptedRandom() { return scripted[scriptedAt++ % 6]; }

} // namespace

TEST(ProxySession, ReadSizing)
{
    const struct {
        int space;
        int mtu;
        int bytes;
        int packets;
    } cases[] = {
        { 2600, 1280, 2564, 3 },
        { 2596, 1280, 2560, 2 },
        { 600, 1280, 588, 1 },
        { 500000, 1280, 101 * 1280 + 568, 102 },
        { 12, 1280, 0, 0 },
        { 0, 1280, 0, 0 },
        { 2600, 500, 2528, 6 },
    };
    for (const auto& c : cases) {
        int packets = -1;
        EXPECT_EQ(c.bytes, CProxySession::readSize(c.space, c.mtu, &packets)) << c.space << " " << c.mtu;
        EXPECT_EQ(c.packets, packets) << c.space << " " << c.mtu;
    }
    // A session given no MTU cuts 1280-byte packets.
    CProxySession session(1, CProxySession::SendProc(), CProxySession::FreeSpaceProc(), CProxySession::GatherProc(),
        "127.0.0.1", 1, 0);
    EXPECT_EQ(1280, session.getMtu());
}

TEST(ProxyChannelClient, SessionIdFromScriptedRand)
{
    scriptedAt = 0;
    CProxyChannelClient::setRandom(scriptedRandom, 0);
    EXPECT_EQ(3u * (1u << 24) + 4u, CProxyChannelClient::createSessionId());
    CProxyChannelClient::setRandom(nullptr, 0);
    // Drawn from the C runtime's generator, ids differ call to call.
    EXPECT_NE(CProxyChannelClient::createSessionId(), CProxyChannelClient::createSessionId());
}

// The device answers "SINV" for an id it holds: the client opens the same
// local connection again under a new id, and it goes on working.
TEST_F(Tunnel, RepeatedIdReopensTheSameConnection)
{
    CEchoServer echo(echoPort);
    connectBoth();
    scriptedAt = 0;
    CProxyChannelClient::setRandom(scriptedRandom, 0);
    int fd = openSession();
    CProxyChannelClient::setRandom(nullptr, 0);
    const uint32_t id = 3u * (1u << 24) + 4u;
    ASSERT_TRUE(echoes(fd, 1));
    ASSERT_TRUE(client->findSession(id));
    CLogLines log;
    // A second Syn for the id, as a client that drew it twice would send.
    ASSERT_TRUE(client->sendSyn(id, "127.0.0.1", echoPort));
    ASSERT_TRUE(waitFor([&] { return !client->findSession(id) && client->sessionCount() == 1; }));
    EXPECT_TRUE(log.contains("repeat key, recreate session id[")) << log.text();
    EXPECT_TRUE(log.contains("repeat session id[" + std::to_string(id) + "], recreate session!")) << log.text();
    EXPECT_TRUE(echoes(fd, 2)) << log.text();
    close(fd);
}

// "DISC" both ways: a local close ends the device's connection, and the
// device port's close ends the local connection.
TEST_F(Tunnel, DisconnectBothWays)
{
    CEchoServer echo(echoPort);
    CEchoServer closer(echoPort + 1, CEchoServer::closing);
    connectBoth();
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 3));
    EXPECT_EQ(1u, devices[0]->sessionCount());
    close(fd);
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && devices[0]->sessionCount() == 0; }));

    int closed = openSession("127.0.0.1", echoPort + 1);
    EXPECT_TRUE(closedByPeer(closed));
    EXPECT_TRUE(waitFor([&] { return client->sessionCount() == 0 && devices[0]->sessionCount() == 0; }));
    close(closed);
}

// The device connects a Syn only to itself and to what its owner listed;
// anything else is refused with "DISC", so it is no relay into its network.
TEST_F(Tunnel, SynTargetsOutsideTheListAreRefused)
{
    ASSERT_EQ(0, system("ip addr add 10.200.0.9/32 dev lo"));
    CEchoServer inside(echoPort);
    CEchoServer lan(echoPort, CEchoServer::echoing, "10.200.0.9");
    ASSERT_TRUE(lan.ok());
    connectBoth();
    CLogLines log;
    int refused = openSession("10.200.0.9", echoPort);
    EXPECT_TRUE(closedByPeer(refused));
    EXPECT_EQ(0, lan.accepted());
    EXPECT_TRUE(log.contains("target <10.200.0.9:7000> is not allowed")) << log.text();
    close(refused);

    int own = openSession();
    EXPECT_TRUE(echoes(own, 4));
    close(own);

    ASSERT_TRUE(config->setSynAllowList({ "10.200.0.9" }));
    int listed = openSession("10.200.0.9", echoPort);
    EXPECT_TRUE(echoes(listed, 5));
    EXPECT_EQ(1, lan.accepted());
    close(listed);
    system("ip addr del 10.200.0.9/32 dev lo");
}

// Remote option commands change the device only when its owner allows them.
TEST_F(Tunnel, RemoteCommandsAreOffUnlessAllowed)
{
    connectBoth();
    const struct {
        int allowed;
        int mtu;
    } cases[] = { { -1, 1280 }, { 0, 1280 }, { 1, 1000 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed);
        if (c.allowed >= 0) {
            config->setConfig(optionRemoteCommand, c.allowed);
        }
        CLogLines log;
        ASSERT_TRUE(client->setRemoteOption(optionMtu, 1000));
        if (c.allowed == 1) {
            EXPECT_TRUE(waitFor([&] { return config->getConfig(optionMtu) == 1000; }));
        } else {
            EXPECT_TRUE(waitFor([&] { return log.contains("Remote Command Disable"); })) << log.text();
            EXPECT_EQ(1280, config->getConfig(optionMtu));
        }
    }
}

// One local reader that stops reading holds the head of the device's
// receive stream: it is closed after 10 s without progress, and the other
// sessions carry on.
TEST_F(Tunnel, StalledLocalReaderIsClosedAndOthersGoOn)
{
    CEchoServer echo(echoPort);
    CEchoServer stalled(echoPort + 1, CEchoServer::stalled);
    connectBoth();
    int healthy = openSession();
    ASSERT_TRUE(echoes(healthy, 6));
    int stuck = openSession("127.0.0.1", echoPort + 1);
    CLogLines log;
    std::atomic<bool> stop { false };
    std::thread flood([&] {
        std::vector<char> junk(65536, 'x');
        while (!stop) {
            pollfd p = { stuck, POLLOUT, 0 };
            if (poll(&p, 1, 50) > 0 && send(stuck, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                break;
            }
        }
    });
    // The flood fills the device's socket to the stalled reader first.
    ASSERT_TRUE(waitFor([&] { return log.contains("took nothing for 10000 ms"); }));
    EXPECT_TRUE(echoes(healthy, 7, 1 << 20));
    EXPECT_TRUE(closedByPeer(stuck));
    stop = true;
    flood.join();
    close(stuck);
    close(healthy);
}
