// The tunnel client's flat interface and its port mappings with no device
// to reach: the P2P server named is a UDP port nobody answers, so every
// link search runs its P2P wait (about 10 s) and then fails. Runs in a
// network namespace of its own, where 10.77.0.1 stands for the machine's
// LAN address.
#include "tunnel/Proxy/ProxyClientCWrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/TunnelEnds.h"

using Orvik::Test::eventually;
using TunnelTest::CLogLines;
using TunnelTest::tcpConnect;

namespace {

const char* const lanIp = "10.77.0.1";

int run(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()); }

// What the peer did to the connection: 0 closed it, -1 reset it, 1 nothing yet.
int peerEnd(int fd)
{
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) {
        return 0;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
}

class ProxyClientApi : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(0, run(std::string("ip link show pca0 || (ip link add pca0 type veth peer name pcb0 && ip addr add ") +
                         lanIp + "/24 dev pca0 && ip link set pca0 up && ip link set pcb0 up)"));
        // The P2P server: a port that takes datagrams and never answers.
        m_silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(0, bind(m_silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        socklen_t length = sizeof(a);
        getsockname(m_silent, reinterpret_cast<sockaddr*>(&a), &length);
        m_serverPort = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        if (m_handle != nullptr) {
            VXProxyClientRelease(m_handle);
        }
        if (m_silent >= 0) {
            close(m_silent);
        }
    }
    VXProxyHandle client()
    {
        VXProxyHandle handle = VXProxyClientInit("127.0.0.1", m_serverPort, "pw");
        EXPECT_NE(nullptr, handle);
        // The P2P wait alone: no broadcast, no relay.
        EXPECT_EQ(0, VXProxySetOption(handle, VXProxyOptionRelay, 0));
        EXPECT_EQ(0, VXProxySetOption(handle, VXProxyOptionLocal, 0));
        return handle;
    }
    int state(int port)
    {
        int s = -1;
        EXPECT_EQ(0, VXProxyClientChannelstate(m_handle, port, &s));
        return s;
    }

    int m_silent = -1;
    int m_serverPort = 0;
    VXProxyHandle m_handle = nullptr;
};

// Hosts as the init resolves them: literals as they stand, names by the
// resolver; a name with only an IPv6 answer and a host too long for the
// 64-byte text are refused.
TEST(ProxyClientInit, HostsAndTheirResolution)
{
    const std::string longest(63, '1');
    const struct {
        std::string host;
        bool ok;
        const char* ip;
    } cases[] = {
        { "10.0.0.5", true, "10.0.0.5" },
        { "fe80::1", true, "fe80::1" },
        { "", true, "" },
        { "1.2.3.4" + std::string(56, '.'), true, nullptr },
        { longest, true, nullptr },
        { std::string(64, '1'), false, nullptr },
        { std::string(300, 'a') + ".example", false, nullptr },
        { "ip6-localhost", false, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        char ip[Orvik::Tou::CDomainParse::bufferSize];
        bool ok = Orvik::Tou::CDomainParse::getDomainIP(c.host.c_str(), ip, sizeof(ip));
        EXPECT_EQ(c.ok, ok);
        if (ok) {
            EXPECT_EQ(c.ip != nullptr ? std::string(c.ip) : c.host, std::string(ip));
        }
    }
    CLogLines log;
    EXPECT_EQ(nullptr, VXProxyClientInit(std::string(64, '1').c_str(), 1, "pw"));
    EXPECT_TRUE(log.contains("SDK VXProxyClientInit getDomainIP error!\n")) << log.text();
    VXProxyHandle handle = VXProxyClientInit("10.0.0.5", 1, "pw");
    EXPECT_NE(nullptr, handle);
    EXPECT_EQ(0, VXProxyClientRelease(handle));
    EXPECT_EQ(0, VXProxyClientRelease(nullptr));
}

// The child's side of SessionIdsDifferFromStartToStart: a client made at
// the start of a process, then the first session id a channel would draw.
TEST(ProxyClientStart, FirstSessionId)
{
    if (getenv("TUNNEL_FIRST_SESSION_ID") == nullptr) {
        GTEST_SKIP() << "runs in a process of its own for SessionIdsDifferFromStartToStart";
    }
    VXProxyHandle handle = VXProxyClientInit("127.0.0.1", 9, "pw");
    ASSERT_NE(nullptr, handle);
    printf("first session id %u\n", Orvik::Tou::CProxyChannelClient::createSessionId());
    EXPECT_EQ(0, VXProxyClientRelease(handle));
}

// Guards against predictable session ids: unseeded, every start of the
// program drew the same ones (and seeded with the start second, every start
// within one second would).
TEST(ProxyClientStart, SessionIdsDifferFromStartToStart)
{
    if (getenv("TUNNEL_FIRST_SESSION_ID") != nullptr) {
        GTEST_SKIP();
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    auto firstId = [&self] {
        const std::string command = std::string("TUNNEL_FIRST_SESSION_ID=1 '") + self
            + "' --gtest_filter=ProxyClientStart.FirstSessionId 2>/dev/null";
        FILE* child = popen(command.c_str(), "r");
        std::string id;
        char line[512];
        const std::string prefix = "first session id ";
        while (child != nullptr && fgets(line, sizeof(line), child) != nullptr) {
            if (prefix.compare(0, prefix.size(), line, prefix.size()) == 0) {
                id = line + prefix.size();
            }
        }
        EXPECT_TRUE(child != nullptr && pclose(child) == 0);
        return id;
    };
    const std::string first = firstId();
    const std::string second = firstId();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

// Every function with a null handle: its line and its failure value.
TEST(ProxyClientInit, NullHandleAndNullOutPointers)
{
    CLogLines log;
    int value = 0;
    VXProxyRate rate;
    VXProxyRemoteInfo info;
    char buffer[16];
    const struct {
        const char* name;
        int result;
        int expected;
    } nullHandle[] = {
        { "AddPort", VXProxyClientAddPort(nullptr, "D1", 554, &value), -1 },
        { "AddPortSync", VXProxyClientAddPortSync(nullptr, "D1", 554, &value, 10), -1 },
        { "DelPort", VXProxyClientDelPort(nullptr, 1), -1 },
        { "QueryRate", VXProxyClientQueryRate(nullptr, 1, &rate), -1 },
        { "Channelstate", VXProxyClientChannelstate(nullptr, 1, &value), -1 },
        { "QueryRemoetInfo", VXProxyClientQueryRemoetInfo(nullptr, 1, &info), -1 },
        { "State", VXProxyClientState(nullptr, &value), -1 },
        { "ServerState", VXProxyClientServerState(nullptr, "D1", &value), -1 },
        { "SetOption", VXProxySetOption(nullptr, 1, 1400), -1 },
        { "GetOption", VXProxyGetOption(nullptr, 1), -1 },
        { "SetLogLevel", VXProxySetLogLevel(nullptr, 3), 0 },
        { "GetDeviceInfo", VXProxyGetDeviceInfo(nullptr, "D1", sizeof(buffer), buffer) ? 1 : 0, 0 },
        { "RegP2PTraversalInfoHandler", VXProxyRegP2PTraversalInfoHandler(nullptr, nullptr), -1 },
    };
    for (const auto& c : nullHandle) {
        EXPECT_EQ(c.expected, c.result) << c.name;
    }
    EXPECT_TRUE(log.contains("SDK Clent need has one instance first!\n"));

    VXProxyHandle handle = VXProxyClientInit("127.0.0.1", 9, "pw");
    ASSERT_NE(nullptr, handle);
    log.clear();
    const struct {
        const char* name;
        int result;
        const char* line;
    } nullOut[] = {
        { "Channelstate", VXProxyClientChannelstate(handle, 1, nullptr),
          "SDK client invalid param!please check input param!\n" },
        { "QueryRemoetInfo", VXProxyClientQueryRemoetInfo(handle, 1, nullptr),
          "SDK client invalid param!please check input param!\n" },
        { "State", VXProxyClientState(handle, nullptr), "SDK client invalid param!please check input param!\n" },
        { "ServerState", VXProxyClientServerState(handle, "D1", nullptr),
          "SDK client invalid param!please check input param!\n" },
        { "QueryRate", VXProxyClientQueryRate(handle, 1, nullptr), "client sdk uninit or unvalid param!\n" },
    };
    for (const auto& c : nullOut) {
        EXPECT_EQ(-1, c.result) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    // No device id: offline, without asking the server.
    value = -1;
    EXPECT_EQ(0, VXProxyClientServerState(handle, nullptr, &value));
    EXPECT_EQ(2, value);
    EXPECT_TRUE(log.contains("invalid uuid\n"));
    EXPECT_FALSE(VXProxyGetDeviceInfo(handle, "D1", sizeof(buffer), nullptr));
    EXPECT_EQ(0, VXProxyClientRelease(handle));
}

// Option ids through the interface: 11 reaches the store, which refuses it;
// 12 and above never reach it.
TEST(ProxyClientInit, OptionsThroughTheInterface)
{
    VXProxyHandle handle = VXProxyClientInit("127.0.0.1", 9, "pw");
    ASSERT_NE(nullptr, handle);
    const int defaults[] = { 1, 1280, 1, 1, 4, 524288, 131072, 65535, 524288, 1, 1 };
    for (unsigned int id = 0; id < 11; ++id) {
        EXPECT_EQ(defaults[id], VXProxyGetOption(handle, id)) << id;
    }
    const struct {
        unsigned int id;
        int value;
        int result;
        int after;
        const char* line;
        bool storeLine;
    } cases[] = {
        { 1, 1400, 0, 1400, "set config [Mtu] value[1400]", true },
        { 1, 0, -1, 1400, "[MTU] invalid value[0]", true },
        { 3, -5, 0, 1, "set config[Relay] value[-5]", true },
        { 11, 1, -1, -1, "Invalid option[11].", true },
        { 12, 1, -1, -1, "invalid p2p option[12]!", false },
        { 4000000000u, 1, -1, -1, "invalid p2p option[4000000000]!", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CLogLines log;
        EXPECT_EQ(c.result, VXProxySetOption(handle, c.id, c.value));
        EXPECT_TRUE(log.contains("VXProxySetOption option:")) << log.text();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        if (!c.storeLine) {
            EXPECT_FALSE(log.contains("Invalid option[")) << log.text();
        }
        EXPECT_EQ(c.after, VXProxyGetOption(handle, c.id));
    }
    EXPECT_EQ(3, VXProxySetLogLevel(handle, 3));
    EXPECT_EQ(0, VXProxyClientRelease(handle));
}

// A mapping listens on loopback only: a connection to the LAN address is
// refused, one to 127.0.0.1 is taken (and closed while the link is
// searched). Two mappings with port 0 get two ports.
TEST_F(ProxyClientApi, MappingsListenOnLoopbackOnly)
{
    m_handle = client();
    CLogLines log;
    int first = 0;
    int second = 0;
    ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 554, &first));
    ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 80, &second));
    EXPECT_GE(first, 16759);
    EXPECT_GE(second, 16759);
    EXPECT_NE(first, second);
    for (int port : { first, second }) {
        SCOPED_TRACE(port);
        EXPECT_EQ(0, state(port));
        EXPECT_EQ(-1, tcpConnect(lanIp, port)) << "the LAN reaches the mapping";
        EXPECT_EQ(ECONNREFUSED, errno);
        int fd = tcpConnect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(eventually([fd] { return peerEnd(fd) == 0; }, 60000));
        close(fd);
    }
    EXPECT_TRUE(log.contains("can't find channel or channel on connecting, please wait!\n"));
    VXProxyRemoteInfo info;
    EXPECT_EQ(-1, VXProxyClientQueryRemoetInfo(m_handle, first, &info));
    EXPECT_TRUE(log.contains("Current P2P Channel has not created!\n"));
    VXProxyRate rate;
    std::memset(&rate, 0xff, sizeof(rate));
    EXPECT_EQ(0, VXProxyClientQueryRate(m_handle, first, &rate));
    EXPECT_EQ(0u, rate.recvKBytesLow);
    EXPECT_EQ(0.0, rate.ageSeconds);
    EXPECT_EQ(2, state(first + 1 == second ? second + 1 : first + 1));
    EXPECT_EQ(0, VXProxyClientDelPort(m_handle, first));
    EXPECT_EQ(2, state(first));
    EXPECT_EQ(-1, tcpConnect("127.0.0.1", first));
    EXPECT_EQ(0, state(second));
}

// The caller's port after an add that failed: the asked port when it was
// taken, 0 when it was no TCP port at all (and nothing is mapped for its
// low 16 bits), for the plain and the sync add alike.
TEST_F(ProxyClientApi, PortIsWrittenBackWhateverTheResult)
{
    m_handle = client();
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(taken, 1));
    socklen_t length = sizeof(a);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length);
    const int takenPort = ntohs(a.sin_port);
    const struct {
        int asked;
        int after;
    } cases[] = {
        { takenPort, takenPort },
        { 70000, 0 },
        { 65536, 0 },
        { -1, 0 },
        { -65535, 0 },
    };
    for (bool sync : { false, true }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.asked) + (sync ? " sync" : ""));
            int port = c.asked;
            int result = sync ? VXProxyClientAddPortSync(m_handle, "D1", 554, &port, 100)
                              : VXProxyClientAddPort(m_handle, "D1", 554, &port);
            EXPECT_EQ(-1, result);
            EXPECT_EQ(c.after, port);
            EXPECT_EQ(2, state(c.asked & 0xffff));
        }
    }
    close(taken);
}

// A port mapped again: the old mapping goes before the new socket binds,
// so the port is mapped anew and still served.
TEST_F(ProxyClientApi, ReAddOfAMappedPortMapsItAgain)
{
    m_handle = client();
    int port = 0;
    ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 554, &port));
    CLogLines log;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int again = port;
        ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 8554, &again)) << log.text();
        EXPECT_EQ(port, again);
        EXPECT_EQ(0, state(port));
        int fd = tcpConnect("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(eventually([fd] { return peerEnd(fd) == 0; }, 60000));
        close(fd);
    }
    EXPECT_TRUE(log.contains("local Port[" + std::to_string(port) + "] has mapped, remove it.\n"));
}

// Accepts that fail for want of descriptors leave the listener watched:
// once descriptors are free again the waiting connection is taken.
TEST_F(ProxyClientApi, FailedAcceptKeepsTheMappingListening)
{
    m_handle = client();
    int port = 0;
    ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 554, &port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    CLogLines log;
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> fillers;
    {
        // Every descriptor taken: the next accept fails with EMFILE.
        struct rlimit low = saved;
        low.rlim_cur = 4096 < saved.rlim_cur ? 4096 : saved.rlim_cur;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        for (;;) {
            int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (f < 0) {
                break;
            }
            fillers.push_back(f);
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        EXPECT_TRUE(eventually([&] { return log.contains("accept fail"); }, 60000)) << log.text();
    }
    for (int f : fillers) {
        close(f);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(eventually([fd] { return peerEnd(fd) != 1; }, 60000));
    EXPECT_EQ(0, peerEnd(fd)) << "the connection was never accepted";
    EXPECT_TRUE(log.contains("can't find channel or channel on connecting, please wait!\n"));
    close(fd);
}

// A search that fails removes its mapping: state 2, the port refuses, and
// deleting it answers -1. A sync add of such a mapping answers -1 too.
TEST_F(ProxyClientApi, FailedSearchRemovesTheMapping)
{
    m_handle = client();
    int port = 0;
    ASSERT_EQ(0, VXProxyClientAddPort(m_handle, "D1", 554, &port));
    EXPECT_EQ(0, state(port));
    EXPECT_TRUE(eventually([&] { return state(port) == 2; }, 90000));
    EXPECT_EQ(-1, tcpConnect("127.0.0.1", port));
    CLogLines log;
    EXPECT_EQ(-1, VXProxyClientDelPort(m_handle, port));
    EXPECT_TRUE(log.contains("can't find channel/link:[" + std::to_string(port) + "]\n"));
    int sync = 0;
    EXPECT_EQ(-1, VXProxyClientAddPortSync(m_handle, "D1", 554, &sync, 0));
    EXPECT_NE(0, sync);
    EXPECT_EQ(2, state(sync));
    int timed = 0;
    EXPECT_EQ(-1, VXProxyClientAddPortSync(m_handle, "D1", 554, &timed, 300));
    EXPECT_TRUE(log.contains("addPortSync timeout\n"));
    EXPECT_EQ(0, state(timed)) << "a timed-out sync add leaves the mapping";
}

// Adds, deletes and releases from four threads at once, each with its own
// client, and one client shared by all four.
TEST_F(ProxyClientApi, CyclesFromFourThreads)
{
    VXProxyHandle shared = client();
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                VXProxyHandle own = VXProxyClientInit("127.0.0.1", m_serverPort, "pw");
                if (own == nullptr) {
                    ++failures;
                    continue;
                }
                VXProxySetOption(own, VXProxyOptionRelay, i % 2);
                VXProxySetOption(own, VXProxyOptionLocal, i % 3 == 0);
                int a = 0;
                int b = 0;
                int c = 0;
                failures += VXProxyClientAddPort(own, "D1", 554, &a) != 0;
                failures += VXProxyClientAddPort(own, "D2", 80, &b) != 0;
                failures += VXProxyClientAddPort(shared, "D3", 554 + t, &c) != 0;
                int s = -1;
                VXProxyClientChannelstate(shared, c, &s);
                failures += s != 0;
                failures += VXProxyClientDelPort(own, a) != 0;
                failures += VXProxyClientDelPort(shared, c) != 0;
                // b is left to the release.
                VXProxyClientRelease(own);
                (void)t;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    VXProxyClientRelease(shared);
}

} // namespace
