// The device end's top object: its options, the IPv6 switch of its host,
// the pairing of two of its channels, and channels made from link reports
// and released once dead. Its P2P server is a UDP port nobody answers; the
// links it is told of are UDP sockets on 127.0.0.1 with a client channel
// at the other end. Runs in a network namespace of its own.
#include "tunnel/Proxy/ProxyServerImpl.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "net/tests/NetNamespace.h"
#include "tunnel/Proxy/ProxyChannelClient.h"
#include "tunnel/net/Address.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/TunnelEnds.h"

using namespace Orvik::Tou;
using Orvik::Memory::TSharedPtr;
using TunnelTest::CLogLines;
using TunnelTest::waitFor;

namespace {

class ProxyServer : public NetTest::PrivateNetwork { };

// Option ids as the device end takes them: no relay, no link switch, and
// remote commands off until the owner turns them on.
TEST_F(ProxyServer, OptionsAndTheirLines)
{
    CProxyServerImpl server("127.0.0.1", 9, "pw", "D1");
    EXPECT_EQ(0, server.getProxyOption(optionRemoteCommand));
    const struct {
        unsigned int id;
        int value;
        bool accepted;
        int after;
        const char* line;
    } cases[] = {
        { 3, 1, false, -1, "Invalid option[3].\r\n" },
        { 10, 1, false, -1, "Invalid option[10].\r\n" },
        { 12, 1, false, -1, "Invalid option[12].\r\n" },
        { 1, 0, false, 1280, "[MTU] invalid value[0]\r\n" },
        { 1, 1400, true, 1400, "set config [Mtu] value[1400]\r\n" },
        { 11, 5, true, 1, "set config[Remote Command] value[5]\r\n" },
        { 9, 0, true, 0, "set config[Local] value[0]\r\n" },
        { 0, 0, true, 0, "set proxy option[PortGuess] value[0]\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        CLogLines log;
        EXPECT_EQ(c.accepted, server.setProxyOption(c.id, c.value));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(c.after, server.getProxyOption(c.id));
    }
}

// The host decides the process-wide IPv6 switch.
TEST_F(ProxyServer, HostTurnsIpv6OnOrOff)
{
    const struct {
        const char* host;
        bool on;
    } cases[] = { { "::1", true }, { "127.0.0.1", false }, { "fe80::2", true }, { "localhost", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        CProxyServerImpl server(c.host, 9, "pw", "D1");
        EXPECT_EQ(c.on, Orvik::NATTraver::Address::ipv6Enabled());
    }
    Orvik::NATTraver::Address::setIpv6Enabled(false);
}

// A link report becomes a channel that the client's channel connects to;
// a switch naming it and an id in no table, or it twice, pairs nothing;
// once the client is gone the channel dies and leaves the table.
TEST_F(ProxyServer, ChannelsFromLinksPairingAndRelease)
{
    CProxyServerImpl server("127.0.0.1", 9, "pw", "D1");
    CLogLines log;
    server.onLinkThroughNotify(linkFailure, nullptr, linkP2P);
    EXPECT_TRUE(log.contains("Invalid notify State!\n"));
    EXPECT_EQ(0u, server.getChannelCount());
    LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", 42000, "127.0.0.1", 42001, "client");
    server.onLinkThroughNotify(linkSuccess, &link, linkP2P);
    EXPECT_EQ(1u, server.getChannelCount());
    TSharedPtr<CProxyClientConfig> options(new CProxyClientConfig());
    LinkThroughResult other = TunnelTest::linkEnd("127.0.0.1", 42001, "127.0.0.1", 42000, "D1");
    ProxyChannelClientPtr client(new CProxyChannelClient(other, linkP2P, ServerAddress(), options));
    TunnelTest::CPump pump;
    CProxyChannelClient* raw = client.get();
    pump.add([raw] { raw->heartbeat(); }, [raw](uint64_t now) { return raw->longTimeTaskDeal(now); });
    ASSERT_TRUE(waitFor([&] { return client->getState() == proxyChannelConnSuccess; }));
    TSharedPtr<P2PStatList> stats;
    ASSERT_TRUE(waitFor([&] {
        stats = TSharedPtr<P2PStatList>(new P2PStatList());
        server.getAllStat(stats);
        return stats->count == 1 && std::string(stats->records[0].remote.peerId) == "client";
    }));
    EXPECT_EQ(1, stats->records[0].state);
    // The channels are added to the count the list brings; the records past
    // them stay zero.
    stats->count = 2;
    server.getAllStat(stats);
    ASSERT_EQ(3, stats->count);
    EXPECT_EQ(std::string("client"), stats->records[0].remote.peerId);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(0, stats->records[i].state);
        EXPECT_EQ(0, stats->records[i].localPort);
        EXPECT_EQ(std::string(), stats->records[i].remote.peerId);
    }
    EXPECT_FALSE(server.onPtcpChannelSwitch(7, 7));
    EXPECT_TRUE(log.contains("onPtcpChannelSwitch:: id1 is equal to id2[7]\r\n"));
    // The device channel's id is the client's (a Syn carries it); an id
    // no channel holds leaves the one found unpaired.
    uint32_t id = client->getPtcpChannelId();
    EXPECT_FALSE(server.onPtcpChannelSwitch(id, id ^ 0x5a5a5a5au));
    EXPECT_FALSE(server.onPtcpChannelSwitch(id ^ 0x5a5a5a5au, id));
    pump.clear();
    client.reset();
    EXPECT_TRUE(waitFor([&] { return server.getChannelCount() == 0; }, std::chrono::seconds(300)));
    EXPECT_TRUE(log.contains("release proxy channel server\n"));
}

// The stream status: the first audio and the first video channel in table
// order, each channel's PTCP status with its stream type in front; the other
// channels are passed over and the records are appended to the caller's.
TEST_F(ProxyServer, StreamStatusOfTheFirstAudioAndVideoChannels)
{
    CProxyServerImpl server("127.0.0.1", 9, "pw", "D1");
    std::list<PtcpStatus> statuses;
    server.getStreamStatus(statuses);
    EXPECT_TRUE(statuses.empty()) << "no channel, no record";
    const int types[] = { streamNone, streamVideo, streamAudio, streamVideo, streamAudio };
    for (int i = 0; i < 5; ++i) {
        LinkThroughResult link = TunnelTest::linkEnd("127.0.0.1", 42100 + i, "127.0.0.1", 42200 + i, "client");
        link.channelType = types[i];
        server.onLinkThroughNotify(linkSuccess, &link, linkP2P);
    }
    ASSERT_EQ(5u, server.getChannelCount());
    PtcpStatus earlier;
    earlier.reserved = 77;
    statuses.push_back(earlier);
    server.getStreamStatus(statuses);
    ASSERT_EQ(3u, statuses.size());
    EXPECT_EQ(77u, statuses.front().reserved);
    statuses.pop_front();
    const uint32_t expected[] = { streamVideo, streamAudio };
    size_t i = 0;
    for (const PtcpStatus& status : statuses) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], status.reserved);
        EXPECT_EQ(static_cast<uint32_t>(server.getProxyOption(optionPtcpSendBuffer)), status.sendBufferSize);
        EXPECT_EQ(status.sendBufferSize, status.sendBufferFree) << "nothing sent yet";
        ++i;
    }
}

} // namespace
