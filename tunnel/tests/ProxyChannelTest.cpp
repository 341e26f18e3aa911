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
