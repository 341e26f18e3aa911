// The client's link search against our device process and the stand-in
// servers, each in a network namespace of its own; the test process (the
// client) is in a third, and the bridge "lsbr" there joins them:
// client 10.203.0.1, device 10.203.0.2, servers 10.203.0.3, a third LAN
// host 10.203.0.9 and an off-subnet host 10.204.0.9 beside the servers.
#include "tunnel/LinkThrough/LinkThroughClientImpl.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/tests/BridgePeers.h"
#include "tunnel/tests/PeerProcess.h"

using namespace Orvik::Tou;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::eventually;
using TunnelTest::CPeerProcess;
using TunnelTest::run;

namespace {

const char* const password = "pw-of-the-search";
const char* const clientIp = "10.203.0.1";
const char* const deviceIp = "10.203.0.2";
const char* const serversIp = "10.203.0.3";

class LinkSearch : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (run("command -v unshare") != 0 || run("ip -V") != 0) {
            GTEST_SKIP() << "needs unshare and iproute2";
        }
        ASSERT_EQ(0, run("ip link show lsbr || (ip link add lsbr type bridge && ip addr add 10.203.0.1/24 dev lsbr"
                         " && ip link set lsbr up && ip route add default via 10.203.0.3)"));
    }

    void TearDown() override
    {
        m_device.stop();
        m_servers.stop();
        run("ip link del lsd0");
        run("ip link del lss0");
    }

    // One MAC per role, so the neighbour caches of the others stay right
    // when a role starts again with the same address.
    bool startOnBridge(CPeerProcess& process, const std::string& name, const std::string& setup,
                       const std::vector<std::string>& command)
    {
        return TunnelTest::startOnBridge(process, "lsbr", name, setup, command,
                                         name == "lsd" ? "02:00:0a:cb:00:02" : "02:00:0a:cb:00:03");
    }

    void startServers(const std::vector<std::string>& options = {})
    {
        // Both ends send a version, so the device asks STUN scrambled.
        std::vector<std::string> command = { "python3", P2P_STANDIN_SCRIPT, "--host", serversIp, "--user",
                                             "P2PClient", "--password", password, "--stun-scrambled-only" };
        command.insert(command.end(), options.begin(), options.end());
        ASSERT_TRUE(startOnBridge(m_servers, "lss",
                                  "ip addr add 10.203.0.3/24 dev lss1 && ip addr add 10.203.0.9/24 dev lss1 &&"
                                  " ip addr add 10.204.0.9/32 dev lss1",
                                  command));
        std::string line = m_servers.waitFor("ready ");
        ASSERT_FALSE(line.empty());
        m_port = std::stoi(line.substr(6));
    }

    // Registered with the servers unless told no server answers.
    void startDevice(const std::vector<std::string>& options = {}, bool registered = true)
    {
        // The link-through server alone: what the search finds is the link
        // its one answer hands on, and nothing of it stays behind.
        std::vector<std::string> command = { DEVICE_END, "D1", std::string(serversIp) + ":" + std::to_string(m_port),
                                             password, "--no-proxy" };
        command.insert(command.end(), options.begin(), options.end());
        ASSERT_TRUE(startOnBridge(m_device, "lsd", "ip addr add 10.203.0.2/24 dev lsd1", command));
        ASSERT_FALSE(m_device.waitFor(registered ? "state 3" : "started").empty());
    }

    // port 0: the stand-in's.
    TSharedPtr<CProxyP2PClient> client(int port = 0)
    {
        TSharedPtr<CProxyP2PClient> p2p(new CProxyP2PClient(CProxyP2PClient::roleClient));
        m_server.host = serversIp;
        m_server.port = port != 0 ? port : m_port;
        m_server.user = "P2PClient";
        m_server.password = password;
        EXPECT_TRUE(p2p->initClient(m_server));
        return p2p;
    }

    // The search's end: its result, record and kind, and how long it took.
    struct Outcome {
        int result = 0;
        LinkThroughResult record;
        int kind = -1;
        long long ms = 0;
    };

    Outcome search(const TSharedPtr<CProxyP2PClient>& p2p, CProxyClientConfig& options)
    {
        Outcome outcome;
        auto start = std::chrono::steady_clock::now();
        CLinkThroughClient search(p2p, m_server, options, "D1", 5544, 0);
        EXPECT_TRUE(eventually(
            [&] {
                outcome.result = search.getLinkResult(&outcome.record, &outcome.kind);
                return outcome.result != 0;
            },
            90000));
        outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count();
        return outcome;
    }

    static CProxyClientConfig* options(int relay, int local, int linkSwitch = 1)
    {
        CProxyClientConfig* store = new CProxyClientConfig();
        store->setConfig(optionRelay, relay);
        store->setConfig(optionLocal, local);
        store->setConfig(optionLinkSwitch, linkSwitch);
        return store;
    }

    CPeerProcess m_servers;
    CPeerProcess m_device;
    int m_port = 0;
    ServerAddress m_server;
};

// The device's STUN is answered only scrambled (startServers); the client
// and device find each other directly, with scrambled checks (both sent a
// version).
TEST_F(LinkSearch, P2PFoundWithScrambledIce)
{
    startServers();
    startDevice();
    std::unique_ptr<CProxyClientConfig> store(options(0, 0));
    Outcome outcome = search(client(), *store);
    ASSERT_EQ(1, outcome.result);
    EXPECT_EQ(linkP2P, outcome.kind);
    EXPECT_STREQ(deviceIp, outcome.record.connection.peer.ip);
    EXPECT_EQ("5.0.0", outcome.record.peerVersion);
    ASSERT_TRUE(outcome.record.socket);
    EXPECT_EQ(5544, outcome.record.localPort);
    std::string link = m_device.waitFor("link 1 ");
    EXPECT_NE(std::string::npos, link.find(std::string("peer=") + clientIp + ":")) << link;
    EXPECT_NE(std::string::npos, link.find("version=5.0.0")) << link;
}

// Local only, the P2P server unreachable: found by broadcast when both ends
// have the same local credential; a device with another one refuses it.
TEST_F(LinkSearch, LocalFoundByBroadcast)
{
    startServers();
    struct Case {
        const char* name;
        std::vector<std::string> device;
        const char* user;
        const char* pw;
        int result;
    } cases[] = {
        { "defaults on both ends", {}, "P2PClient", "", 1 },
        { "the same credential set on both ends", { "--local-user", "lan", "--local-password", "lan-pw" }, "lan",
          "lan-pw", 1 },
        { "the device expects another", { "--local-user", "lan", "--local-password", "lan-pw" }, "P2PClient", "",
          2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice(c.device);
        std::unique_ptr<CProxyClientConfig> store(options(0, 1));
        store->setLocalCredential(c.user, c.pw);
        Outcome outcome = search(client(9), *store);
        ASSERT_EQ(c.result, outcome.result);
        if (c.result == 1) {
            EXPECT_EQ(linkLocal, outcome.kind);
            EXPECT_STREQ(deviceIp, outcome.record.connection.peer.ip);
            EXPECT_FALSE(m_device.waitFor("link 1 ").empty());
        }
        m_device.stop();
        run("ip link del lsd0");
    }
}

// The carried answers name no reachable candidate, so the direct link
// fails; the relay link is found through the agent, by "relay-channel"
// when the device's version is known and by "p2p-channel" with ICE when
// its answers carry none, also through a slow agent. An agent that
// forwards no checks leaves the p2p-channel way nothing to find.
// (Neither end learns the other's true address from the server.)
TEST_F(LinkSearch, RelayFoundBothWays)
{
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        bool stripVersion;
        int result;
    } cases[] = {
        { "version known", {}, false, 1 },
        { "version empty", {}, true, 1 },
        { "version known, agent delays 300 ms", { "--agent-delay-ms", "300" }, false, 1 },
        { "version empty, agent delays 300 ms", { "--agent-delay-ms", "300" }, true, 1 },
        // The device answers a relay-channel once, from a link it then
        // hands on: an agent that drops that answer leaves nothing to find.
        { "version known, agent black for its first second", { "--agent-blackout", "0:1000" }, false, 2 },
        { "version empty, agent forwards no checks", { "--agent-no-ice" }, true, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> servers = { "--relay", "--bogus-candidates", "10.203.0.250:9" };
        servers.insert(servers.end(), c.servers.begin(), c.servers.end());
        if (c.stripVersion) {
            // The relayed request carries no version: the device asks STUN plain.
            servers.push_back("--strip-version");
            servers.push_back("--stun-both");
        }
        startServers(servers);
        startDevice();
        std::unique_ptr<CProxyClientConfig> store(options(1, 0));
        Outcome outcome = search(client(), *store);
        std::string bound = m_servers.waitFor("relay bound client=");
        EXPECT_NE(std::string::npos, bound.find(clientIp)) << bound;
        // The device is asked after the binding and joins the agent then.
        std::string channel = m_servers.waitFor(c.stripVersion ? "request /device/D1/p2p-channel"
                                                               : "request /device/D1/relay-channel");
        EXPECT_FALSE(channel.empty());
        std::string device = m_servers.waitFor("relay device=");
        EXPECT_NE(std::string::npos, device.find(deviceIp)) << device;
        ASSERT_EQ(c.result, outcome.result);
        if (c.result == 1) {
            EXPECT_EQ(linkRelay, outcome.kind);
            EXPECT_STREQ(serversIp, outcome.record.connection.peer.ip) << "the agent is the peer";
            std::string link = m_device.waitFor("link 1 ");
            EXPECT_NE(std::string::npos, link.find(std::string("peer=") + serversIp + ":")) << link;
        }
        m_device.stop();
        m_servers.stop();
        run("ip link del lsd0");
        run("ip link del lss0");
    }
}

// Nothing answers: the P2P wait ends the search just past its 10 s, the
// relay's 10 s and the local 2 s inside it.
TEST_F(LinkSearch, AllFailingGivesResultTwo)
{
    startServers();
    std::unique_ptr<CProxyClientConfig> store(options(1, 1));
    Outcome outcome = search(client(9), *store);
    EXPECT_EQ(2, outcome.result);
    EXPECT_GE(outcome.ms, 10000);
    RecordProperty("all_failed_ms", std::to_string(outcome.ms));
    std::printf("all methods failed after %lld ms\n", outcome.ms);
}

// Forged 200s from a third host: to the P2P request (from a LAN host, and
// from the server with another CSeq) naming the third host as the device,
// and to the local broadcast from a host off our subnets. Neither leads
// the search; the true device still does.
TEST_F(LinkSearch, SpoofedAnswersAreRefused)
{
    startServers({ "--spoof-host", "10.203.0.9", "--spoof-channel", "10.203.0.9:40000", "--local-spoof",
                   "10.204.0.9" });
    startDevice({ "--no-local" });
    std::unique_ptr<CProxyClientConfig> p2pOnly(options(0, 0));
    Outcome p2p = search(client(), *p2pOnly);
    EXPECT_FALSE(m_servers.waitFor("spoofed channel answers").empty());
    ASSERT_EQ(1, p2p.result);
    EXPECT_EQ(linkP2P, p2p.kind);
    EXPECT_STREQ(deviceIp, p2p.record.connection.peer.ip);
    std::unique_ptr<CProxyClientConfig> localOnly(options(0, 1));
    Outcome local = search(client(9), *localOnly);
    EXPECT_FALSE(m_servers.waitFor("spoofed local answer").empty());
    EXPECT_EQ(2, local.result) << "kind " << local.kind << " peer " << local.record.connection.peer.ip;
}

// Searches dropped while their link-throughs run (signalling, STUN, ICE on
// their threads): once the P2P request is carried, and once the relay is
// bound at the agent. The direct checks go nowhere, so nothing is decided
// before that.
TEST_F(LinkSearch, DestroyedMidSearch)
{
    startServers({ "--relay", "--bogus-candidates", "10.203.0.250:9" });
    startDevice();
    TSharedPtr<CProxyP2PClient> p2p = client();
    std::unique_ptr<CProxyClientConfig> store(options(1, 0));
    for (const char* point : { "request /device/D1/p2p-channel", "relay bound client=" }) {
        SCOPED_TRACE(point);
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<CLinkThroughClient> search(new CLinkThroughClient(p2p, m_server, *store, "D1", 5544, 0));
            ASSERT_FALSE(m_servers.waitFor(point).empty());
            search.reset();
        }
    }
    std::unique_ptr<CLinkThroughClient> last(new CLinkThroughClient(p2p, m_server, *store, "D1", 5544, 0));
    last.reset();
}

} // namespace
