// The link-through server in our own device process, against the P2P
// stand-in, in a network namespace of its own that has no interface but
// loopback: its server state, and its answers to p2p-channel and
// relay-channel requests and to ops it does not know.
#include "tunnel/LinkThrough/LinkThroughServerImpl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/tests/DeviceEnd.h"

using namespace TunnelTest;

namespace {

class LinkThroughServer : public DeviceEndTest {
protected:
    static SignalBody channelBody(int port)
    {
        SignalBody body;
        body["LocalAddr"] = "127.0.0.1:" + std::to_string(port);
        body["PubAddr"] = "127.0.0.1:" + std::to_string(port);
        body["Identify"] = "1 2 3 4 5 6 7 8";
        return body;
    }
};

TEST_F(LinkThroughServer, ChannelTypeOfTheRequest)
{
    struct Case {
        const char* type;
        int expected;
    } cases[] = { { nullptr, 0 }, { "audio", 1 }, { "video", 2 }, { "Audio", 0 }, { "", 0 } };
    for (const Case& c : cases) {
        SignalBody body;
        if (c.type != nullptr) {
            body["Type"] = c.type;
        }
        EXPECT_EQ(c.expected, channelTypeOf(body)) << (c.type != nullptr ? c.type : "none");
    }
}

// The server state as the proxy server reads it: offline while the device
// still logs in, unauthorized when the server refuses its signature, online
// once registered.
TEST_F(LinkThroughServer, ServerStateFollowsTheRegistration)
{
    ASSERT_NE(0, startServer());
    struct Case {
        const char* name;
        std::string pw;
        int serverPort;
        const char* state;
    } cases[] = {
        { "no server answers", password, 9, "state 2" },
        { "a wrong password", "wrong", 0, "state 0" },
        { "registered", password, 0, "state 3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeerProcess device;
        ASSERT_TRUE(startDevice(device, "D1", {}, c.serverPort, c.pw));
        EXPECT_FALSE(device.waitFor(c.state).empty());
        device.stop();
    }
}

// Without a local address the device answers 100 and nothing more: the
// link-through ends in Ice Fail after STUN (slowed, so that the device's
// link count shows it while it lives).
TEST_F(LinkThroughServer, P2PChannelWithoutLocalAddressEndsAfterTrying)
{
    ASSERT_EQ(0, std::system("ip link del lan0 2>/dev/null; true"));
    ASSERT_NE(0, startServer({ "--delay-ms", "500" }));
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    ASSERT_FALSE(device.waitFor("state 3").empty());
    CUdpSocket client;
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(ask(client, request("D1", "p2p-channel", channelBody(client.port()), "P2PClient", password, true,
                                    777, m_port),
                    endpoint("127.0.0.1", m_port), record, raw));
    EXPECT_EQ(100, record.status) << raw;
    ASSERT_FALSE(device.waitFor("links 1").empty());
    ASSERT_FALSE(device.waitFor("links 0").empty());
    // Whatever the device sent came before its link-through ended.
    std::vector<uint8_t> more;
    while (!(more = client.receive(nullptr, 0)).empty()) {
        EXPECT_EQ(std::string::npos, text(more).find("Server Nat Info")) << text(more);
    }
    device.stop();
}

// A STUN server that never answers: 500 "Stun Fail" after the 100.
TEST_F(LinkThroughServer, StunFailureIsAnswered)
{
    ASSERT_NE(0, startServer({ "--drop", "1000000" }));
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    ASSERT_FALSE(device.waitFor("state 3").empty());
    CUdpSocket client;
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(ask(client, request("D1", "p2p-channel", channelBody(client.port()), "P2PClient", password, true,
                                    778, m_port),
                    endpoint("127.0.0.1", m_port), record, raw));
    while (record.status == 100) {
        ASSERT_TRUE(nextSignal(client, record, raw));
    }
    EXPECT_EQ(500, record.status) << raw;
    EXPECT_STREQ("Stun Fail", record.reason);
    EXPECT_EQ(778, record.cseq);
    device.stop();
}

// A relay-channel is answered from the link's socket to the agent named in
// it, and the link is reported at once; an op the device does not know,
// sent first, gets nothing.
TEST_F(LinkThroughServer, RelayChannelAnswersTheAgentAndUnknownOpsNothing)
{
    ASSERT_NE(0, startServer());
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    ASSERT_FALSE(device.waitFor("state 3").empty());
    CUdpSocket client;
    CUdpSocket agent;
    sockaddr_in server = endpoint("127.0.0.1", m_port);
    client.sendTo(request("D1", "probe", SignalBody(), "P2PClient", password, true, 900, m_port), server);
    SignalBody body;
    body["agentAddr"] = "127.0.0.1:" + std::to_string(agent.port());
    body["Type"] = "audio";
    SignalRecord record;
    std::string raw;
    sockaddr_in from = {};
    client.sendTo(request("D1", "relay-channel", body, "P2PClient", password, true, 901, m_port), server);
    ASSERT_TRUE(nextSignal(agent, record, raw, &from));
    EXPECT_EQ(200, record.status) << raw;
    EXPECT_STREQ("Server Nat Info!", record.reason);
    EXPECT_EQ(901, record.cseq);
    EXPECT_EQ("5.0.0", bodyOf(record)["version"]);
    EXPECT_NE(m_port, ntohs(from.sin_port)) << "from the link's socket, not the main one";
    std::string link = device.waitFor("link ");
    EXPECT_EQ("127.0.0.1:" + std::to_string(agent.port()), field(link, "peer")) << link;
    EXPECT_EQ("1", field(link, "type")) << link;
    // Nothing came back to the client for either request.
    EXPECT_TRUE(client.receive(nullptr, 0).empty());
    device.stop();
}

} // namespace
