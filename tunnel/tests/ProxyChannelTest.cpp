// Both ends of a tunnel in one process over a UDP link on loopback, in a
// network namespace of the program's own: sessions to an echo server on
// the device's 127.0.0.1, their opening and closing, the device's guards,
// and the link switch.
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/Proxy/ProxyChannelServer.h"

#include <cstdlib>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/tests/NetNamespace.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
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
        if (made == nullptr) {
            LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", udpPort, "127.0.0.1", peerPort, "client");
            made = new CProxyChannelServer(
                link.peerId, link.socket, link.connection, 0, config, linkP2P, handler());
        }
        ProxyChannelServerPtr device(made);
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
        client = ProxyChannelClientPtr(makeClient(link, linkType));
        CProxyChannelClient* raw = client.get();
        pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
    }
    virtual CProxyChannelClient* makeClient(const LinkThroughResult& link, int linkType)
    {
        return new CProxyChannelClient(link, linkType, ServerAddress(), options);
    }
    CProxyChannelServer::SwitchHandler handler() { return CProxyChannelServer::SwitchHandler(&Tunnel::pair, this); }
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
    const int count = static_cast<int>(TunnelTest::envNumber("PROXY_SESSIONS", 8));
    const uint64_t bytes = TunnelTest::envNumber("PROXY_SESSION_BYTES", 4 << 20);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(openSession());
        ASSERT_GE(fds.back(), 0);
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<uint64_t> got = TunnelTest::echoInParallel(fds, bytes, std::chrono::seconds(3600));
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

// A run of one session's data packets goes to its socket in gathered
// writes; the first packet the socket does not take whole waits as the
// pending one at the offset reached, and the packets behind it are not
// taken, so they wait in the stream. Driven as the channel's receive pass
// drives it, against a reader that takes its bytes in small bites, the
// payloads arrive whole and in order.
TEST(ProxySession, ADataRunStopsAtThePacketTheSocketDoesNotTakeWhole)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    CProxySession session(9, CProxySession::SendProc(), CProxySession::FreeSpaceProc(), CProxySession::GatherProc(),
        "127.0.0.1", 1, 1280);
    session.attachSocket(pair[0]);
    int small = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    session.setState(sessionConnSuccess);
    const int count = 100;
    std::vector<CPacket> packets;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        int length = 1 + (i * 397) % 1280;
        CPacket packet(touHeaderSize + static_cast<size_t>(length));
        buildTouData(reinterpret_cast<TouHeader*>(packet.getBuffer()), touTypeData, static_cast<uint16_t>(length), 9);
        for (int b = 0; b < length; ++b) {
            packet.getBuffer()[touHeaderSize + static_cast<size_t>(b)] = static_cast<uint8_t>(i * 7 + b);
        }
        packet.resize(touHeaderSize + static_cast<size_t>(length));
        expected.append(reinterpret_cast<const char*>(packet.getBuffer()) + touHeaderSize,
            static_cast<size_t>(length));
        packets.push_back(packet);
    }
    std::string received;
    auto bite = [&] {
        char buffer[700];
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), 0);
        if (n > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    };
    int at = 0;
    int partial = 0;
    while (at < count) {
        bool consumed = true;
        int taken = session.onDataRun(&packets[static_cast<size_t>(at)], count - at, &consumed);
        ASSERT_LE(taken, CProxySession::runPackets);
        ASSERT_LE(taken, count - at);
        if (!consumed) {
            // Not taken on: only because a packet waits pending.
            ASSERT_TRUE(session.hasPending()) << at;
            partial += taken > 0 ? 1 : 0;
            bite();
        }
        at += taken;
    }
    while (session.hasPending() || received.size() < expected.size()) {
        bite();
        session.flushPending();
    }
    EXPECT_GT(partial, 0) << "the small buffer should have cut a run";
    EXPECT_EQ(received, expected);
    close(pair[1]);
}

// A "DISC" that arrives on the receive thread while the channel's periodic
// thread takes an acknowledged session to connected is never undone by
// that step: the session ends either way (a lost one kept the local
// connection open for good).
TEST(ProxySession, ADisconnectDuringTheConnectStepIsKept)
{
    CPacket disconnect(sizeof(TouAckPacket));
    ASSERT_TRUE(buildTouAck(reinterpret_cast<TouAckPacket*>(disconnect.getBuffer()), 1, touAckDisconnect));
    disconnect.resize(sizeof(TouAckPacket));
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::unique_ptr<CProxySession> session;
    const int rounds = 20000;
    // The receive thread's side; the test's thread plays the periodic one.
    std::thread receiver([&] {
        for (int r = 1; r <= rounds; ++r) {
            while (round.load() != r) {
                std::this_thread::yield();
            }
            bool consumed = true;
            session->onData(disconnect, &consumed);
            done.store(r);
        }
    });
    int lost = 0;
    for (int r = 1; r <= rounds; ++r) {
        session.reset(new CProxySession(1, CProxySession::SendProc(), CProxySession::FreeSpaceProc(),
            CProxySession::GatherProc(), "127.0.0.1", 1, 0));
        session->setState(sessionConnAcked);
        round.store(r);
        session->heartbeat();
        while (done.load() != r) {
            std::this_thread::yield();
        }
        if (session->getState() != sessionDisconnect) {
            ++lost;
        }
    }
    receiver.join();
    EXPECT_EQ(0, lost) << "of " << rounds << " rounds";
}

namespace {

// A channel without a link whose connected sessions tell, through their
// free-space callback, in which order a reading pass visits them. The one
// named blocker sees no free space, which ends the pass at it.
class CReadOrderChannel : public CProxyChannel {
public:
    struct Probe {
        CReadOrderChannel* channel;
        uint32_t id;
        int freeSpace()
        {
            channel->visits.push_back(id);
            return id == channel->blocker ? 0 : 65536;
        }
        int gather(const CPacket*, int, int* queued)
        {
            *queued = 0;
            return 0;
        }
        int send(const CPacket&) { return 0; }
    };

    CReadOrderChannel() { detachReadTask(); }
    ~CReadOrderChannel() override
    {
        {
            Orvik::Infra::CGuard guard(m_sessionLock);
            m_sessions.clear();
        }
        for (int fd : fds) {
            close(fd);
        }
    }
    void add(uint32_t id, int state = sessionConnSuccess)
    {
        probes.emplace_back(new Probe{ this, id });
        Probe* probe = probes.back().get();
        ProxySessionPtr session(new CProxySession(id, CProxySession::SendProc(&Probe::send, probe),
            CProxySession::FreeSpaceProc(&Probe::freeSpace, probe), CProxySession::GatherProc(&Probe::gather, probe),
            "127.0.0.1", 1, 1280));
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        session->attachSocket(pair[0]);
        fds.push_back(pair[1]);
        session->setState(state);
        Orvik::Infra::CGuard guard(m_sessionLock);
        m_sessions[id] = session;
    }
    uint32_t resumeId() const { return m_resumeId; }
    void setResumeId(uint32_t id) { m_resumeId = id; }

    std::vector<uint32_t> visits;
    uint32_t blocker = 0;

private:
    bool onTouPacket(const CPacket&, bool*) override { return true; }
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<int> fds;
};

} // namespace

// A channel that holds no PTCP channel answers its queries with false and
// an all-zero status record.
TEST(ProxyChannel, StatusWithoutAPtcpChannel)
{
    CReadOrderChannel channel;
    PtcpStatus status;
    status.reserved = status.rate = status.srtt = status.sendBufferSize = status.sendBufferFree = 7;
    status.oldestUnacked = 7;
    EXPECT_FALSE(channel.getStatus(&status));
    const PtcpStatus zero;
    EXPECT_EQ(zero.reserved, status.reserved);
    EXPECT_EQ(zero.rate, status.rate);
    EXPECT_EQ(zero.srtt, status.srtt);
    EXPECT_EQ(zero.oldestUnacked, status.oldestUnacked);
    EXPECT_EQ(zero.sendBufferSize, status.sendBufferSize);
    EXPECT_EQ(zero.sendBufferFree, status.sendBufferFree);
}

// Reading passes, one after the other on one channel: a pass starts at the
// resume id (or the first session when no id is that high), wraps around
// once, and the session that ran out of send space leads the next pass.
// Sessions not yet connected are passed over.
TEST(ProxyChannel, ReadingPassOrder)
{
    const uint32_t keep = UINT32_MAX;
    const struct {
        uint32_t resumeId; // keep: what the previous pass left
        uint32_t blocker;  // 0: none blocks
        std::vector<uint32_t> visits;
        uint32_t resumeAfter;
    } passes[] = {
        { 9, 12, { 9, 12 }, 12 },
        { keep, 0, { 12, 5, 9 }, 12 },
        { 20, 0, { 5, 9, 12 }, 20 },
        { 5, 9, { 5, 9 }, 9 },
        { keep, 5, { 9, 12, 5 }, 5 },
        { 13, 9, { 5, 9 }, 9 },
    };
    CReadOrderChannel channel;
    channel.add(12);
    channel.add(5);
    channel.add(9);
    channel.add(7, sessionInit);
    channel.add(11, sessionConnAcked);
    int row = 0;
    for (const auto& pass : passes) {
        if (pass.resumeId != keep) {
            channel.setResumeId(pass.resumeId);
        }
        channel.blocker = pass.blocker;
        channel.visits.clear();
        EXPECT_TRUE(channel.readTask());
        EXPECT_EQ(pass.visits, channel.visits) << "pass " << row;
        EXPECT_EQ(pass.resumeAfter, channel.resumeId()) << "pass " << row;
        ++row;
    }
}

TEST(ProxyChannelClient, SessionIdFromScriptedRand)
{
    scriptedAt = 0;
    CProxyChannelClient::setRandom(scriptedRandom, 0);
    EXPECT_EQ(3u * (1u << 24) + 4u, CProxyChannelClient::createSessionId());
    CProxyChannelClient::setRandom(nullptr, 0);
    // Drawn from the seeded generator, ids differ call to call.
    CProxyChannelClient::seedSessionIds();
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
    bool closed = waitFor([&] { return log.contains("took nothing for 10000 ms"); });
    bool healthyEchoes = closed && echoes(healthy, 7, 1 << 20);
    bool stuckClosed = closed && closedByPeer(stuck);
    stop = true;
    flood.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(healthyEchoes);
    EXPECT_TRUE(stuckClosed);
    close(stuck);
    close(healthy);
}

namespace {

std::atomic<uint64_t> fakeNow { 1000000 };
uint64_t fakeClock() { return fakeNow.load(); }

CPacket touPacket(int type, uint32_t channelId = 0)
{
    CPacket packet(1024);
    if (type == touTypePause) {
        buildTouPause(reinterpret_cast<TouHeader*>(packet.getBuffer()));
        packet.resize(touHeaderSize);
    } else {
        buildTouResume(reinterpret_cast<TouChannelPacket*>(packet.getBuffer()), channelId);
        packet.resize(sizeof(TouChannelPacket));
    }
    return packet;
}

// A device channel that loses one kind of Tou packet, as if it never came.
class CDroppingServer : public CProxyChannelServer {
public:
    CDroppingServer(const LinkThroughResult& link, const TSharedPtr<CProxyServerConfig>& config,
        const SwitchHandler& handler, int dropped, ClockProc clock = nullptr)
        : CProxyChannelServer(link.peerId, link.socket, link.connection, 0, config, linkP2P, handler, clock)
        , m_dropped(dropped)
    {
    }
    // A receive pass calls onTouPacket: it must be over before this class goes.
    ~CDroppingServer() override { stopReceiving(); }
    bool onTouPacket(const CPacket& packet, bool* consumed) override
    {
        if (getTouType(packet.getBuffer()) == m_dropped) {
            return true;
        }
        return CProxyChannelServer::onTouPacket(packet, consumed);
    }

private:
    int m_dropped;
};

// A client end that loses the Tou packets of one type it receives; a
// resume acknowledgement only while it waits for it on the new link.
class CDroppingClient : public CProxyChannelClient {
public:
    CDroppingClient(const LinkThroughResult& link, int linkType, const TSharedPtr<CProxyClientConfig>& options,
        int dropped)
        : CProxyChannelClient(link, linkType, ServerAddress(), options)
        , m_dropped(dropped)
    {
    }
    // A receive pass calls onTouPacket: it must be over before this class goes.
    ~CDroppingClient() override { stopReceiving(); }
    bool onTouPacket(const CPacket& packet, bool* consumed) override
    {
        if (getTouType(packet.getBuffer()) == m_dropped
            && (m_dropped != touTypeResumeAck || getSwitchState() == switchStateResume)) {
            return true;
        }
        return CProxyChannelClient::onTouPacket(packet, consumed);
    }

private:
    int m_dropped;
};

// The link search of a switch that finds the second link at once.
class CFoundSearch : public ISwitchSearch {
public:
    explicit CFoundSearch(const LinkThroughResult& link)
        : m_link(link)
    {
    }
    int getLinkResult(LinkThroughResult* record, int* kind) override
    {
        *record = m_link;
        *kind = linkP2P;
        return 1;
    }

private:
    LinkThroughResult m_link;
};

} // namespace

// The pairing of a resume on a new link with the paused channel it names:
// only a channel that acknowledged a pause within 2 s, and for a fallback
// only the channel it was paired with.
TEST(ProxyChannelServer, ResumePairsOnlyWithAFreshlyPausedChannel)
{
    const struct {
        const char* what;
        int partner; // switch state of the named channel
        uint64_t pauseAge;
        bool partnerTargetsAsker;
        int asker;
        bool paired;
    } cases[] = {
        { "paused 500 ms ago", switchStateServerPauseAck, 500, false, switchStateServerResume, true },
        { "paused 2000 ms ago", switchStateServerPauseAck, 2000, false, switchStateServerResume, true },
        { "paused 2001 ms ago", switchStateServerPauseAck, 2001, false, switchStateServerResume, false },
        { "never paused", switchStateInit, 0, false, switchStateServerResume, false },
        { "pause not yet acknowledged", switchStateServerPause, 0, false, switchStateServerResume, false },
        { "fallback to its pair", switchStateResumeAck, 5000, true, switchStateWaitSwitchAgain, true },
        { "fallback to another", switchStateResumeAck, 0, false, switchStateWaitSwitchAgain, false },
    };
    TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkThroughResult none;
        std::vector<ProxyChannelServerPtr> channels;
        for (int i = 0; i < 2; ++i) {
            channels.push_back(ProxyChannelServerPtr(new CProxyChannelServer("client", none.socket, none.connection, 0,
                config, linkP2P, CProxyChannelServer::SwitchHandler(), fakeClock)));
        }
        CProxyChannelServer& partner = *channels[0];
        CProxyChannelServer& asker = *channels[1];
        bool consumed = true;
        partner.onTouPacket(touPacket(touTypePause), &consumed);
        partner.setSwitchChannelId(c.partnerTargetsAsker ? asker.getPtcpChannelId() : 12345);
        partner.setSwitchState(c.partner);
        asker.setSwitchState(c.asker);
        fakeNow += c.pauseAge;
        EXPECT_EQ(c.paired, pairProxyChannels(channels, partner.getPtcpChannelId(), asker.getPtcpChannelId()));
        // Paired, the named channel takes the other's link (or its own back),
        // the asker the named channel's.
        int partnerAfter = c.partner == switchStateServerPauseAck ? switchStateSwitchToNew : switchStateSwitchBack;
        int askerAfter = c.asker == switchStateServerResume ? switchStateSwitchToOld : switchStateSwitchAgain;
        EXPECT_EQ(c.paired ? partnerAfter : c.partner, partner.getSwitchState());
        EXPECT_EQ(c.paired ? askerAfter : c.asker, asker.getSwitchState());
    }
}

// A pause acknowledgement that the stream refuses is not lost: the device
// stays in the pause state and sends it once the stream takes it.
TEST_F(Tunnel, PauseAckWaitsForTheStream)
{
    ProxyChannelServerPtr device = addDevice(deviceUdp, clientUdp);
    bool consumed = true;
    CLogLines log;
    device->onTouPacket(touPacket(touTypePause), &consumed);
    // Not connected yet: the stream refuses every packet.
    ASSERT_TRUE(waitFor([&] { return log.contains("call sendData failed."); }));
    EXPECT_EQ(switchStateServerPause, device->getSwitchState());
    addClient();
    EXPECT_TRUE(waitFor([&] { return device->getSwitchState() == switchStateServerPauseAck; }));
    EXPECT_TRUE(waitFor([&] { return log.contains("recv touTypePauseAck in switch state[0]"); })) << log.text();
}

namespace {

const int switchClientUdp = 40003;
const int switchDeviceUdp = 40004;

// A relay tunnel with a P2P link to switch to; dropped names the Tou packet
// type that the device channel of the new link loses (-1 none), and
// pauseDropped whether the old one loses the pause.
class LinkSwitch : public Tunnel {
protected:
    // clientDrops: the Tou packet type the client end loses (-1 none).
    void start(int dropped, bool pauseDropped, int clientDrops = -1)
    {
        m_dropped = dropped;
        m_clientDrops = clientDrops;
        options->setConfig(optionLinkSwitch, 1);
        // A client that overrides its packet handling is complete before the
        // device can answer it: the client end connects as it is built.
        if (clientDrops != -1) {
            addClient(linkRelay);
        }
        LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", deviceUdp, "127.0.0.1", clientUdp, "client");
        addDevice(deviceUdp, clientUdp,
            new CDroppingServer(link, config, handler(),
                pauseDropped ? touTypePause : -1));
        if (clientDrops == -1) {
            addClient(linkRelay);
        }
        client->setSearchMaker(CProxyChannelClient::SearchMaker(&LinkSwitch::makeSearch, this));
        ASSERT_TRUE(waitFor([&] { return client->getState() == proxyChannelConnSuccess; }));
        relayId = client->getPtcpChannelId();
    }
    CProxyChannelClient* makeClient(const LinkThroughResult& link, int linkType) override
    {
        if (m_clientDrops == -1) {
            return Tunnel::makeClient(link, linkType);
        }
        return new CDroppingClient(link, linkType, options, m_clientDrops);
    }
    ISwitchSearch* makeSearch(CProxyChannelClient*)
    {
        // One switch per test.
        options->setConfig(optionLinkSwitch, 0);
        LinkThroughResult link =
            TunnelTest::linkEnd("127.0.0.1", switchDeviceUdp, "127.0.0.1", switchClientUdp, "client");
        addDevice(switchDeviceUdp, switchClientUdp,
            new CDroppingServer(link, config, handler(), m_dropped));
        return new CFoundSearch(
            TunnelTest::linkEnd("127.0.0.1", switchClientUdp, "127.0.0.1", switchDeviceUdp, "device"));
    }
    void streamAcrossSwitch(int clientDrops, const char* expected, bool switched);
    // Echoes on fd until stop, counting the rounds that came back whole.
    void keepEchoing(int fd)
    {
        m_echo = std::thread([this, fd] {
            for (uint32_t seed = 100; !m_stop; ++seed) {
                if (!echoes(fd, seed, 16384)) {
                    m_failed = true;
                    return;
                }
                ++m_rounds;
            }
        });
    }
    void stopEchoing()
    {
        m_stop = true;
        if (m_echo.joinable()) {
            m_echo.join();
        }
    }
    void TearDown() override
    {
        stopEchoing();
        Tunnel::TearDown();
    }

    uint32_t relayId = 0;
    int m_dropped = -1;
    int m_clientDrops = -1;
    std::thread m_echo;
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_failed { false };
    std::atomic<int> m_rounds { 0 };
};

} // namespace

// Relay to P2P while a session streams: the session never closes and every
// byte comes back; the P2P channel becomes the main channel.
TEST_F(LinkSwitch, MovesRunningSessionsToTheNewLink)
{
    CEchoServer echo(echoPort);
    start(-1, false);
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 1));
    CLogLines log;
    keepEchoing(fd);
    ASSERT_TRUE(waitFor([&] { return log.contains("link switch success."); })) << log.text();
    int before = m_rounds;
    EXPECT_TRUE(waitFor([&] { return m_rounds > before + 5 || m_failed; }));
    stopEchoing();
    EXPECT_FALSE(m_failed);
    EXPECT_NE(relayId, client->getPtcpChannelId());
    TSharedPtr<CPtcpChannel> main;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(client->getPtcpChannelId(), main));
    EXPECT_EQ(linkP2P, main->getLinkKind());
    EXPECT_FALSE(CPtcpChannelMng::getPtcpChannel(relayId, main));
    EXPECT_EQ(1u, client->sessionCount());
    EXPECT_TRUE(echoes(fd, 2, 1 << 20));
    close(fd);
}

// Relay to P2P while an RTSP stream of the rig's GStreamer server plays
// through the tunnel: its one connection never closes and the decoded
// frames equal those of a direct read of the same clip. clientDrops: the
// Tou packet the client loses during the switch; expected: the log line
// that ends the switch; switched: whether the tunnel ends on the new link.
void LinkSwitch::streamAcrossSwitch(int clientDrops, const char* expected, bool switched)
{
    namespace Rig = Orvik::StreamSvr::Rig;
    Rig::ServerOptions serverOptions;
    // Long enough that the switch falls well inside the stream.
    serverOptions.clip = Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                   "sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -g 25 "
                                   "-pix_fmt yuv420p -c:a aac -shortest",
        "mp4");
    Rig::CRtspServer rtsp(serverOptions);
    ASSERT_TRUE(rtsp.start()) << rtsp.errors();
    start(-1, false, clientDrops);
    // No switch before the stream runs.
    options->setConfig(optionLinkSwitch, 0);
    std::atomic<bool> stopAccepting { false };
    std::atomic<int> accepted { 0 };
    std::thread acceptor([&] {
        while (!stopAccepting) {
            pollfd p = { listenFd, POLLIN, 0 };
            if (poll(&p, 1, 20) > 0) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++accepted;
                    client->createTcpSession(fd, "127.0.0.1", static_cast<uint16_t>(rtsp.port()));
                }
            }
        }
    });
    const std::string read = "ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:";
    const std::string frames = "/live -map 0:v -f framemd5 - 2>/dev/null";
    std::atomic<bool> tunnelledDone { false };
    std::string tunnelled;
    std::thread reader([&] {
        tunnelled = Orvik::Test::commandOutput(read + std::to_string(mappedPort) + frames);
        tunnelledDone = true;
    });
    CLogLines log;
    // The stream runs: its session is open and has carried data a while.
    bool playing = waitFor([&] { return client->sessionCount() == 1 || tunnelledDone; }) && !tunnelledDone;
    if (playing) {
        options->setConfig(optionLinkSwitch, 1);
    }
    std::string direct;
    std::thread directReader([&] { direct = Orvik::Test::commandOutput(read + std::to_string(rtsp.port()) + frames); });
    waitFor([&] { return log.contains(expected) || tunnelledDone; });
    bool switchedWhilePlaying = log.contains(expected) && !tunnelledDone;
    size_t sessionsAtSwitch = client->sessionCount();
    reader.join();
    directReader.join();
    stopAccepting = true;
    acceptor.join();
    EXPECT_TRUE(playing);
    EXPECT_TRUE(switchedWhilePlaying) << log.text();
    EXPECT_EQ(1, accepted.load());
    EXPECT_EQ(1u, sessionsAtSwitch);
    EXPECT_EQ(proxyChannelConnSuccess, client->getState());
    EXPECT_EQ(switched, relayId != client->getPtcpChannelId());
    std::vector<std::string> through = TunnelTest::videoFrames(tunnelled);
    std::vector<std::string> there = TunnelTest::videoFrames(direct);
    EXPECT_GE(there.size(), 400u) << direct;
    EXPECT_EQ(there.size(), through.size());
    std::string differing;
    for (size_t i = 0; i < there.size() && i < through.size(); ++i) {
        if (there[i] != through[i]) {
            differing += " " + std::to_string(i);
        }
    }
    EXPECT_EQ("", differing) << "frames that differ";
}

TEST_F(LinkSwitch, RtspStreamKeepsItsFramesAcrossTheSwitch)
{
    streamAcrossSwitch(-1, "link switch success.", true);
}

TEST_F(LinkSwitch, RtspStreamKeepsItsFramesWhenTheNewLinkLosesTheResumeAck)
{
    streamAcrossSwitch(touTypeResumeAck, "resume channel to relay.", false);
}

// The failures of a switch, and where each leaves the tunnel.
TEST_F(LinkSwitch, LostPauseDisconnects)
{
    start(-1, true);
    CLogLines log;
    ASSERT_TRUE(waitFor([&] { return client->getState() == proxyChannelDisconnect; }));
    EXPECT_TRUE(log.contains("recv touTypePauseAck timeout, set state to Disconnect.")) << log.text();
}

TEST_F(LinkSwitch, PauseAckLostOnTheWayDisconnects)
{
    CEchoServer echo(echoPort);
    start(-1, false, touTypePauseAck);
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 1));
    CLogLines log;
    ASSERT_TRUE(waitFor([&] { return client->getState() == proxyChannelDisconnect; }));
    EXPECT_TRUE(log.contains("recv touTypePauseAck timeout, set state to Disconnect.")) << log.text();
    close(fd);
}

TEST_F(LinkSwitch, LostResumeAckOnTheNewLinkFallsBackToTheRelay)
{
    CEchoServer echo(echoPort);
    start(touTypeResume, false);
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 1));
    CLogLines log;
    ASSERT_TRUE(waitFor([&] { return log.contains("resume channel to relay."); })) << log.text();
    EXPECT_TRUE(log.contains("recv touTypeResumeAck in p2p channel timeout")) << log.text();
    EXPECT_EQ(relayId, client->getPtcpChannelId());
    EXPECT_EQ(1u, client->getSwitchAttempts());
    EXPECT_EQ(proxyChannelConnSuccess, client->getState());
    EXPECT_TRUE(echoes(fd, 2, 1 << 20));
    close(fd);
}

// The new link dies while the tunnel is paused on it: the tunnel resumes on
// the relay instead of staying paused.
TEST_F(LinkSwitch, NewLinkDyingWhilePausedFallsBackToTheRelay)
{
    CEchoServer echo(echoPort);
    start(touTypeResume, false);
    int fd = openSession();
    ASSERT_TRUE(echoes(fd, 1));
    CLogLines log;
    ASSERT_TRUE(waitFor([&] { return client->getSwitchState() == switchStateResume; }));
    TSharedPtr<CPtcpChannel> p2p;
    ASSERT_TRUE(CPtcpChannelMng::getPtcpChannel(client->getSwitchChannelId(), p2p));
    p2p->setState(ptcpChannelDisconnect);
    ASSERT_TRUE(waitFor([&] { return log.contains("resume channel to relay."); })) << log.text();
    EXPECT_EQ(relayId, client->getPtcpChannelId());
    EXPECT_TRUE(echoes(fd, 2, 1 << 20));
    close(fd);
}

// A switch to a channel the table does not hold ends the device channel,
// which still releases its own PTCP channel (the fixture's end checks that
// none is left).
TEST_F(Tunnel, FailedSwitchLeavesNoChannelBehind)
{
    ProxyChannelServerPtr device = addDevice(deviceUdp, clientUdp);
    CLogLines log;
    device->setSwitchState(switchStateSwitchToOld);
    ASSERT_TRUE(waitFor([&] { return device->getState() == proxyChannelDisconnect; }));
    EXPECT_TRUE(log.contains("switch channel failed.")) << log.text();
    EXPECT_NE(0u, device->getPtcpChannelId());
}

// Releasing the client channel while its sessions read and write, with its
// send buffer full: every local connection closes, nothing runs into the
// released channel, and the device gets all three "DISC" behind the data.
TEST_F(Tunnel, ReleasedWhileSessionsStream)
{
    CEchoServer echo(echoPort);
    connectBoth();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(openSession());
    }
    std::atomic<bool> stop { false };
    std::vector<std::thread> streams;
    for (int fd : fds) {
        streams.emplace_back([fd, &stop] {
            std::vector<char> buffer(16384, 'y');
            while (!stop) {
                pollfd p = { fd, POLLIN | POLLOUT, 0 };
                if (poll(&p, 1, 20) <= 0) {
                    continue;
                }
                if ((p.revents & POLLIN) != 0 && recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) {
                    return;
                }
                if ((p.revents & POLLOUT) != 0) {
                    send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return devices[0]->sessionCount() == 3; }));
    // The streams fill the client's send buffer.
    ASSERT_TRUE(waitFor([&] { return client->freeSendSpace() == 0; }));
    CLogLines log;
    pump.clear();
    client.reset();
    CProxyChannelServer* device = devices[0].get();
    pump.add([device] { device->heartbeat(); }, [device](uint64_t now) { return device->longTimeTaskDeal(now); });
    for (int fd : fds) {
        EXPECT_TRUE(closedByPeer(fd));
    }
    stop = true;
    for (std::thread& t : streams) {
        t.join();
    }
    // Each session's disconnect message reaches the device behind the data
    // queued before it, and closes the device's connection.
    EXPECT_TRUE(waitFor([&] { return devices[0]->sessionCount() == 0; }));
    EXPECT_EQ(3u, log.count("recv dissconn tou message!")) << log.text();
    EXPECT_TRUE(waitFor([&] { return echo.connections() == 0; }));
    for (int fd : fds) {
        close(fd);
    }
}
