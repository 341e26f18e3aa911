/*
 * Exercises CSockDgram on real UDP sockets: opening, sends to a given or a stored destination,
 * gathered writes, refused calls and group membership. Tests that move data bind a receiver first,
 * send to its address, then read through a helper that polls before it reads, because a read from
 * an empty socket gives 0 at once instead of waiting. The loopback exchange runs once for each
 * address family. The multicast tests run on a fixture with its own network namespace, so their
 * fixed ports can't collide with other programs on the host.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockDgram.h"
#include "net/tests/NetNamespace.h"
#include "net/tests/StreamPair.h"

using namespace Orvik::NetFramework;
using NetTest::openBound;
using NetTest::waitFor;

namespace {

// Gives -1 when getsockopt fails, so a lower-bound check on a buffer size fails as well instead of
// passing on a leftover value.
int socketOption(int handle, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof(value);
    return getsockopt(handle, level, name, &value, &length) == 0 ? value : -1;
}

// Turns each outcome into text, so a failed comparison shows which step went wrong: "(nothing)"
// means the poll reported no data, "(error)" that Recv gave 0 or less. A caller that passes `from`
// also gets the sender's address.
std::string receive(CSockDgram& sock, CSockAddr* from = nullptr)
{
    if ((waitFor(sock.GetHandle(), POLLIN) & POLLIN) == 0) {
        return "(nothing)";
    }
    char buf[2048];
    int n = sock.Recv(buf, sizeof(buf), from);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
}

class SockDgramOnLoopback : public ::testing::TestWithParam<const char*> {};

// Multicast runs inside the process's own network namespace.
class SockDgramMulticast : public NetTest::PrivateNetwork {};

} // namespace

TEST(SockDgram, OpenWithoutAnAddress)
{
    CSockDgram sock;
    EXPECT_EQ(sock.GetType(), CSock::sockTypeDgram);
    ASSERT_EQ(sock.Open(), 0);
    EXPECT_TRUE(sock.IsOpen());
    // The kernel doubles what it is asked for; never less than asked.
    EXPECT_GE(socketOption(sock.GetHandle(), SOL_SOCKET, SO_RCVBUF), 256000);
    EXPECT_GE(socketOption(sock.GetHandle(), SOL_SOCKET, SO_SNDBUF), 256000);
    CSockAddrIPv4 local;
    ASSERT_EQ(sock.GetLocalAddr(&local), 0);
    EXPECT_EQ(local.GetPort(), 0) << "unbound until the first send";

    // Asking for reuse without giving an address to share is refused, while the same call without
    // reuse succeeds above.
    CSockDgram reuse;
    EXPECT_EQ(reuse.Open(nullptr, true), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, SockDgramOnLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(SockDgramOnLoopback, SendAndReceiveWithSenderAddress)
{
    CSockDgram receiver;
    CSockAddrStorage receiverAddr;
    ASSERT_NO_FATAL_FAILURE(openBound(receiver, GetParam(), receiverAddr));
    CSockDgram sender;
    CSockAddrStorage senderAddr;
    ASSERT_NO_FATAL_FAILURE(openBound(sender, GetParam(), senderAddr));

    char buf[64];
    // An empty socket reads as 0, which is kept apart from the -1 of a real failure.
    EXPECT_EQ(receiver.Recv(buf, sizeof(buf)), 0) << "nothing waiting";
    EXPECT_EQ(sender.Send("OPTIONS", 7, &receiverAddr), 7);
    CSockAddrStorage from;
    EXPECT_EQ(receive(receiver, &from), "OPTIONS");
    EXPECT_TRUE(from == senderAddr);

    // The stored remote is the default destination.
    ASSERT_EQ(sender.SetRemote(&receiverAddr), 0);
    EXPECT_EQ(sender.Send("PLAY", 4), 4);
    EXPECT_EQ(receive(receiver), "PLAY");
    char head[] = "RTP";
    char body[] = "-payload";
    // The lengths leave out the arrays' closing zeros: 3 + 8 = 11 bytes go out.
    struct iovec pieces[] = {{head, 3}, {body, 8}};
    EXPECT_EQ(sender.WriteV(pieces, 2), 11);
    EXPECT_EQ(receive(receiver), "RTP-payload") << "the pieces make one datagram";

    // A datagram larger than the buffer is an error, not silently cut.
    EXPECT_EQ(sender.Send("0123456789", 10), 10);
    // The wait matters here: reading before the datagram has arrived would give 0 and hide the -1
    // expected for ten bytes offered to a four-byte buffer.
    ASSERT_NE(waitFor(receiver.GetHandle(), POLLIN) & POLLIN, 0);
    EXPECT_EQ(receiver.Recv(buf, 4), -1);
}

TEST(SockDgram, FailuresAreLoggedWithTheirPlace)
{
    PrintCapture capture(Orvik::Infra::printLevelError);
    CSockDgram sock;
    EXPECT_EQ(sock.SetRemote(nullptr), -1);
    std::string logged = capture.text();
    // The search stops at the colon, so the line number that follows may change freely. The
    // message below is compared letter for letter, spelling and line feed included.
    EXPECT_NE(logged.find("[net/NetFramework/SockDgram.cpp:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Orvik::NetFramework::CSockDgram::SetRemote : invalid remote addresst type!\n"),
              std::string::npos)
        << logged;
}

TEST(SockDgram, SendRefusals)
{
    // The socket is open throughout, so the refusals below come from the arguments or the missing
    // remote, not from a missing handle.
    CSockDgram sock;
    ASSERT_EQ(sock.Open(), 0);
    // A valid IP address with port 0 still counts as no usable destination, both for Send and for
    // SetRemote.
    CSockAddrStorage noPort("127.0.0.1", 0);
    EXPECT_EQ(sock.Send("x", 1), -1) << "no destination and no remote";
    EXPECT_EQ(sock.Send("x", 1, &noPort), -1) << "invalid destination";
    EXPECT_EQ(sock.Send(nullptr, 1), -1);
    EXPECT_EQ(sock.Send("x", 0), -1);
    char buf[4];
    EXPECT_EQ(sock.Recv(nullptr, 4), -1);
    EXPECT_EQ(sock.Recv(buf, 0), -1);
    struct iovec piece = {buf, 1};
    EXPECT_EQ(sock.WriteV(&piece, 1), -1) << "no remote";
    EXPECT_EQ(sock.SetRemote(nullptr), -1);
    EXPECT_EQ(sock.SetRemote(&noPort), -1);
    EXPECT_EQ(sock.SetMulticastLoop(true), -1) << "no group joined";
    EXPECT_EQ(sock.SetMulticastIF("127.0.0.1"), -1);
}

// Only the limited broadcast address and interface broadcast addresses are
// broadcast; loopback peers such as .15 and .31 are plain unicast and get
// connected, so writes without a destination reach them.
TEST(SockDgram, SetRemoteConnectsUnicastPeersOnly)
{
    struct Case {
        const char* ip;
        bool connected;
        bool broadcast;
    } cases[] = {
        {"127.0.0.15", true, false},
        {"127.0.0.31", true, false},
        {"127.0.0.255", true, false},
        {"127.0.0.20", true, false},
        {"255.255.255.255", false, true},
        {"239.1.2.3", false, false},
    };
    for (const Case& c : cases) {
        CSockDgram sock;
        ASSERT_EQ(sock.Open(), 0);
        // Nothing has to listen on this port, since connecting a UDP socket only records the peer.
        CSockAddrIPv4 remote(c.ip, 40000);
        EXPECT_EQ(sock.SetRemote(&remote), 0) << c.ip;
        CSockAddrIPv4 peer;
        // Asking for the remote address succeeds only on a connected socket, so it serves as the
        // test for connection.
        EXPECT_EQ(sock.GetRemoteAddr(&peer) == 0, c.connected) << c.ip;
        if (c.connected) {
            EXPECT_TRUE(peer == remote) << c.ip;
        }
        EXPECT_EQ(socketOption(sock.GetHandle(), SOL_SOCKET, SO_BROADCAST) != 0, c.broadcast) << c.ip;
    }
}

TEST(SockDgram, WritesReachAPeerOnDotFifteen)
{
    CSockDgram receiver;
    CSockAddrStorage receiverAddr;
    ASSERT_NO_FATAL_FAILURE(openBound(receiver, "127.0.0.15", receiverAddr));
    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    ASSERT_EQ(sender.SetRemote(&receiverAddr), 0);
    char data[] = "RTCP";
    struct iovec piece = {data, 4};
    // WriteV takes no destination, so the arrival of these four bytes depends entirely on what
    // SetRemote set up.
    EXPECT_EQ(sender.WriteV(&piece, 1), 4);
    EXPECT_EQ(receive(receiver), "RTCP");
}

TEST_F(SockDgramMulticast, SendAndReceiveOnLoopback)
{
    const uint16_t port = 5004;
    CSockAddrIPv4 group("239.1.2.3", port);
    CSockDgram first;
    CSockDgram second;
    ASSERT_EQ(first.Open(&group, true), 0);
    ASSERT_EQ(second.Open(&group, true), 0) << "reuse lets two members share the port";
    CSockAddrIPv4 bound;
    ASSERT_EQ(first.GetLocalAddr(&bound), 0);
    EXPECT_EQ(bound.GetIp(), 0u) << "a group address binds the any-address";
    EXPECT_EQ(bound.GetPort(), port);
    EXPECT_EQ(first.SetMulticastLoop(true), 0);
    // The membership moves to the loopback interface, and the reads below show that this member
    // still gets the group's datagrams.
    EXPECT_EQ(second.SetMulticastIF("127.0.0.1"), 0) << "re-joined on the loopback interface";
    EXPECT_EQ(second.SetMulticastIF("lo"), -1) << "not a dotted address";

    CSockDgram sender;
    ASSERT_EQ(sender.Open(), 0);
    EXPECT_EQ(sender.SetMulticastTTL(1), 0);
    EXPECT_EQ(sender.SetMulticastLoop(true), -1) << "the sender joined no group";
    ASSERT_EQ(sender.SetRemote(&group), 0);
    EXPECT_EQ(sender.Send("frame-1", 7), 7);
    CSockAddrIPv4 from;
    EXPECT_EQ(receive(first, &from), "frame-1");
    CSockAddrIPv4 senderAddr;
    // Read after the first Send on purpose: the sender was opened without an address and a
    // multicast remote does not connect it, so it has no port until it sends.
    ASSERT_EQ(sender.GetLocalAddr(&senderAddr), 0);
    EXPECT_EQ(from.GetPort(), senderAddr.GetPort());
    EXPECT_EQ(receive(second), "frame-1");

    // Pieces to a multicast remote, which stays unconnected.
    char data[] = "frame-2";
    struct iovec piece = {data, 7};
    EXPECT_EQ(sender.WriteV(&piece, 1), 7);
    EXPECT_EQ(receive(first), "frame-2");
    EXPECT_EQ(receive(second), "frame-2");
}

TEST_F(SockDgramMulticast, Ipv6GroupMembership)
{
    CSockAddrIPv6 group("ff15::1234", 5006);
    CSockDgram member;
    ASSERT_EQ(member.Open(&group, true), 0);
    CSockAddrIPv6 bound;
    ASSERT_EQ(member.GetLocalAddr(&bound), 0);
    char text[64];
    EXPECT_STREQ(bound.GetIpStr(text, sizeof(text)), "::");
    EXPECT_EQ(member.SetMulticastLoop(false), 0);
    EXPECT_EQ(member.SetMulticastIF("any"), 0) << "IPv6 groups take the default interface";
    EXPECT_EQ(member.SetMulticastIF(0x7F000001u), -1) << "the numeric form is for IPv4 groups";
    EXPECT_EQ(member.SetMulticastTTL(4), 0);
}
