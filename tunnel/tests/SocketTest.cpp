#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/tests/NetNamespace.h"
#include "tunnel/net/Socket.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::Address;
using Orvik::NATTraver::Socket;
using TunnelTest::CLogLines;

namespace {

class SocketInNamespace : public NetTest::PrivateNetwork {};

// Asks the kernel directly instead of going through Socket::getOption, so a mistake made the same
// way in setOption and getOption would still show.
int rawIntOption(int fd, int level, int name)
{
    // The result of getsockopt is not checked: if it fails, -7 is returned, which no caller here
    // accepts.
    int value = -7;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// A listener on 127.0.0.1 and a connected pair through it.
struct TcpPair {
    Socket listener{false};
    Socket client{false};
    // A raw descriptor that this struct closes. Tests that wrap it must pass false for ownership,
    // or it would be closed twice.
    int accepted = -1;
    Address where{"127.0.0.1", 0};

    TcpPair()
    {
        // Bind has to write the port the kernel chose back into where, because connect uses the
        // same object two steps later. Connecting before accepting works in a single thread since
        // the kernel completes the handshake from the listen queue.
        EXPECT_EQ(listener.bind(where), 0);
        EXPECT_EQ(listener.listen(), 0);
        EXPECT_EQ(client.connect(where, 60000), 0);
        Address peer;
        accepted = listener.accept(peer, 60000);
        // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed setup is recorded here and the test body still runs.
        EXPECT_GT(accepted, 0);
    }
    ~TcpPair()
    {
        if (accepted >= 0) {
            ::close(accepted);
        }
    }
};

} // namespace

TEST_F(SocketInNamespace, NewDescriptorsGetTheStackDefaults)
{
    for (bool datagram : {true, false}) {
        Socket s(datagram);
        Address any("127.0.0.1", 0);
        ASSERT_GE(s.createSocket(any), 0);
        EXPECT_EQ(s.createSocket(any), s.getFd()) << "a second call keeps the descriptor";
        EXPECT_NE(fcntl(s.getFd(), F_GETFL) & O_NONBLOCK, 0);
        // The kernel doubles what it is given: never compare for equality.
        EXPECT_GE(rawIntOption(s.getFd(), SOL_SOCKET, SO_SNDBUF), 65536);
        EXPECT_GE(rawIntOption(s.getFd(), SOL_SOCKET, SO_RCVBUF), 262144);
        EXPECT_EQ(s.getFamily(), AF_INET);
        if (!datagram) {
            EXPECT_EQ(rawIntOption(s.getFd(), IPPROTO_TCP, TCP_NODELAY), 1);
        }
    }
    Socket v6(true);
    // The switch is static and so shared by the whole process. It is on just long enough to parse
    // the address and goes back off before the socket is made, which shows that the address keeps
    // its family by itself.
    Address::setIpv6Enabled(true);
    Address loop6("::1", 0);
    Address::setIpv6Enabled(false);
    ASSERT_GE(v6.createSocket(loop6), 0);
    EXPECT_EQ(v6.getFamily(), AF_INET6);
}

// Every number of the stack's option table, set then read back, on UDP and TCP.
// Time-outs are whole half seconds: the kernel keeps them in clock ticks.
TEST_F(SocketInNamespace, OptionTable)
{
    // Set and get have separate results because they differ for some numbers: 4 and 11 can be set
    // but not read, while 12 can be read but not set and reports the socket type.
    const struct {
        int number;
        bool stream;
        int value;
        int setResult;
        int getResult;
        int readBack; // checked when getResult is 0
        int level;    // the underlying option, checked when name is not 0
        int name;
    } cases[] = {
        {0, false, 1, 0, 0, 1, SOL_SOCKET, SO_REUSEADDR},
        {1, false, 1, 0, 0, 1, SOL_SOCKET, SO_REUSEPORT},
        {5, true, 1, 0, 0, 1, IPPROTO_TCP, TCP_NODELAY},
        {5, true, 0, 0, 0, 0, IPPROTO_TCP, TCP_NODELAY},
        {6, false, 1500, 0, 0, 1500, 0, 0},
        {7, false, 500, 0, 0, 500, 0, 0},
        {7, false, 0, 0, 0, 0, 0, 0},
        {8, false, 1, 0, 0, 1, SOL_SOCKET, SO_BROADCAST},
        {4, false, 1, 0, -1, 0, 0, 0},
        {9, false, 1, -1, -1, 0, 0, 0},
        {10, false, 1, -1, -1, 0, 0, 0},
        {11, false, 1, 0, -1, 0, 0, 0},
        {12, false, 1, -1, 0, SOCK_DGRAM, 0, 0},
        {12, true, 1, -1, 0, SOCK_STREAM, 0, 0},
        {13, false, 1, -1, -1, 0, 0, 0},
        {-1, false, 1, -1, -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh socket for each row keeps an option set by one row from showing up in the next.
        Socket s(!c.stream);
        ASSERT_GE(s.createSocket(Address("127.0.0.1", 0)), 0);
        EXPECT_EQ(s.setOption(c.number, c.value), c.setResult) << "option " << c.number;
        // No row expects -9, so a getOption that reports success without writing the value fails
        // the comparison below.
        int value = -9;
        EXPECT_EQ(s.getOption(c.number, &value), c.getResult) << "option " << c.number;
        if (c.getResult == 0) {
            EXPECT_EQ(value, c.readBack) << "option " << c.number;
        }
        if (c.name != 0) {
            EXPECT_EQ(rawIntOption(s.getFd(), c.level, c.name), c.value) << "option " << c.number;
        }
    }
    // Without a descriptor, even option 0, which the table sets and reads successfully, has to
    // fail.
    Socket none(true);
    int value;
    EXPECT_EQ(none.setOption(0, 1), -1);
    EXPECT_EQ(none.getOption(0, &value), -1);
}

TEST_F(SocketInNamespace, TimeOptionsAreTimevals)
{
    Socket s(true);
    ASSERT_GE(s.createSocket(Address("127.0.0.1", 0)), 0);
    ASSERT_EQ(s.setOption(Socket::optionRecvTimeout, 2500), 0);
    struct timeval tv = {};
    socklen_t length = sizeof(tv);
    ASSERT_EQ(getsockopt(s.getFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    // 2500 ms has to be split into 2 whole seconds and 500000 microseconds; a value passed on
    // without conversion would fail one of these two checks.
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
}

TEST_F(SocketInNamespace, DatagramsCarryTheSendersAddress)
{
    Socket a(true);
    Socket b(true);
    Address at("127.0.0.1", 0);
    Address bt("127.0.0.1", 0);
    // Both binds must fill in the chosen ports: bt is the destination of the sends, and at is
    // compared with the sender's address below.
    ASSERT_EQ(a.bind(at), 0);
    ASSERT_EQ(b.bind(bt), 0);
    char buffer[64];
    Address from;
    // With a time-out of 0 an empty queue gives 0, which is distinct from the -1 for an error.
    EXPECT_EQ(b.recvFrom(buffer, sizeof(buffer), from, 0), 0) << "nothing there yet";
    EXPECT_EQ(a.sendTo("hello", 5, bt), 5);
    EXPECT_EQ(b.recvFrom(buffer, sizeof(buffer), from, 60000), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_TRUE(from == at) << from.getIp() << ":" << from.getPort();
    // An unbound socket is made on the first send for the address's family.
    Socket fresh(true);
    EXPECT_EQ(fresh.sendTo("x", 1, bt), 1);
    EXPECT_GE(fresh.getFd(), 0);
    // Receiving does not create a descriptor the way the first send does, so a socket that was
    // never opened gives an error rather than "nothing there".
    Socket closed(true);
    EXPECT_EQ(closed.recvFrom(buffer, sizeof(buffer), from, 0), -1);
}

// An oversized datagram is refused, not handed out cut; the next one is whole.
TEST_F(SocketInNamespace, DatagramLargerThanTheBufferIsAnError)
{
    Socket a(true);
    Socket b(true);
    Address at("127.0.0.1", 0);
    Address bt("127.0.0.1", 0);
    ASSERT_EQ(a.bind(at), 0);
    ASSERT_EQ(b.bind(bt), 0);
    std::string big(3000, 'g');
    ASSERT_EQ(a.sendTo(big.data(), static_cast<int>(big.size()), bt), 3000);
    ASSERT_EQ(a.sendTo("next", 4, bt), 4);
    char buffer[2048];
    Address from;
    CLogLines log;
    // The failed call still takes the oversized datagram off the queue; otherwise the next receive
    // would meet it again instead of "next".
    EXPECT_EQ(b.recvFrom(buffer, sizeof(buffer), from, 60000), -1);
    EXPECT_TRUE(log.contains("datagram of 3000 bytes cut to 2048")) << log.text();
    EXPECT_EQ(b.recvFrom(buffer, sizeof(buffer), from, 60000), 4);
    EXPECT_EQ(std::string(buffer, 4), "next");
}

TEST_F(SocketInNamespace, StreamReceiveResults)
{
    TcpPair pair;
    Socket server(pair.accepted, false);
    EXPECT_EQ(server.getType(), Socket::typeStream);
    EXPECT_EQ(server.getFamily(), AF_INET);
    char buffer[16];
    // The TCP connection exists, but a Socket built from a descriptor does not count as connected
    // until setConnected is called, and recv refuses until then.
    EXPECT_EQ(server.recv(buffer, sizeof(buffer), 0), -1) << "not marked connected";
    server.setConnected(true);
    EXPECT_EQ(server.recv(buffer, sizeof(buffer), 0), 0) << "nothing to read";
    EXPECT_EQ(pair.client.send("abc", 3, 0), 3);
    EXPECT_EQ(server.recv(buffer, sizeof(buffer), 60000), 3);
    pair.client.close();
    EXPECT_FALSE(pair.client.isConnected());
    // The system's recv returns 0 at end of stream, but here 0 already means that nothing has
    // arrived, so a closed peer has to be reported as -1.
    EXPECT_EQ(server.recv(buffer, sizeof(buffer), 60000), -1) << "the peer closed";
}

TEST_F(SocketInNamespace, SendWithoutLimitTakesOneAttempt)
{
    TcpPair pair;
    // The peer never reads: one attempt sends what the buffers take.
    std::vector<char> big(32 * 1024 * 1024, 'b');
    // With no time to wait, the call returns a partial count: more than 0 because the buffers
    // start empty, less than 32 MiB because they cannot hold that much.
    int sent = pair.client.send(big.data(), static_cast<int>(big.size()), 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));
}

TEST_F(SocketInNamespace, GatheredSendConsumesItsEntries)
{
    TcpPair pair;
    Socket server(pair.accepted, false);
    server.setConnected(true);
    char a[] = "one,";
    char b[] = "";
    char c[] = "two,three";
    // The lengths leave out the terminating zeros, so 4 + 0 + 9 gives the 13 bytes expected. The
    // empty entry in the middle must not stop the send early.
    struct iovec list[3] = {{a, 4}, {b, 0}, {c, 9}};
    EXPECT_EQ(pair.client.sendv(list, 3, 1000), 13);
    // sendv works on the caller's own list and counts the lengths down as bytes leave, so a list
    // cannot be sent a second time without being filled again.
    for (const struct iovec& v : list) {
        EXPECT_EQ(v.iov_len, 0u);
    }
    std::string got;
    char buffer[32];
    // TCP keeps no message boundaries, so the 13 bytes may arrive in several pieces.
    while (got.size() < 13) {
        int n = server.recv(buffer, sizeof(buffer), 60000);
        ASSERT_GT(n, 0);
        got.append(buffer, n);
    }
    EXPECT_EQ(got, "one,two,three");
    struct iovec tooMany[33] = {};
    EXPECT_EQ(pair.client.sendv(tooMany, 33, 0), -1);
}

// A peer on a link that never answers: the connection stays in progress.
TEST_F(SocketInNamespace, ConnectInProgressFailsWithoutAMessage)
{
    ASSERT_EQ(std::system("ip link add cv0 type veth peer name cv1 && ip addr add 10.7.0.1/24 dev cv0 && "
                          "ip link set cv0 up && ip link set cv1 up"),
              0);
    CLogLines log;
    Socket s(false);
    Address silent("10.7.0.2", 80);
    EXPECT_EQ(s.connect(silent, 0), -1);
    EXPECT_FALSE(s.isConnected());
    // An attempt still in progress is an ordinary result for a time-out of 0 and must not be
    // logged as an error.
    EXPECT_EQ(log.text().find("[Socket::connect]"), std::string::npos) << log.text();
    std::system("ip link del cv0");
}

TEST_F(SocketInNamespace, RefusedConnectIsLogged)
{
    Socket holder(false);
    Address free("127.0.0.1", 0);
    ASSERT_EQ(holder.bind(free), 0); // bound, never listening: connects are refused
    CLogLines log;
    Socket s(false);
    EXPECT_EQ(s.connect(free, 60000), -1);
    EXPECT_TRUE(log.contains("[Socket::connect] ")) << log.text();
    EXPECT_TRUE(log.contains("Connection refused")) << log.text();
    EXPECT_FALSE(s.isConnected());
}

TEST_F(SocketInNamespace, AdoptedDescriptors)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    {
        Socket adopted(fd, false);
        EXPECT_EQ(adopted.getType(), Socket::typeDatagram);
        // Adopting a descriptor switches it to non-blocking mode, even when the caller keeps
        // ownership.
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    // F_GETFD gives 0 for an open descriptor without the close-on-exec flag and -1 for a closed
    // one, so it serves as a test for being open.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "not owned: still open";
    {
        Socket owner(fd, true);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "owned: closed";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    CLogLines log;
    {
        // A pipe has no socket type, so the lookup fails and the type stays -1. The object still
        // owns the read end and closes it, which leaves just the write end to close by hand.
        Socket notASocket(pipeFds[0], true);
        EXPECT_EQ(notASocket.getType(), -1);
    }
    EXPECT_TRUE(log.contains("getOption[SOCKTYPE] failed\n")) << log.text();
    ::close(pipeFds[1]);
}

TEST_F(SocketInNamespace, MulticastMembershipIsIpv4Only)
{
    Socket s(true);
    Address any("0.0.0.0", 0);
    ASSERT_EQ(s.bind(any), 0);
    EXPECT_EQ(s.joinGroup("239.255.255.250"), 0);
    EXPECT_EQ(s.leaveGroup("239.255.255.250"), 0);
    EXPECT_EQ(s.joinGroup("not-a-group"), -1);
    Socket none(true);
    EXPECT_EQ(none.joinGroup("239.255.255.250"), -1);
    Socket v6(true);
    Address::setIpv6Enabled(true);
    Address any6("::", 0);
    Address::setIpv6Enabled(false);
    ASSERT_GE(v6.createSocket(any6), 0);
    // The same group address that the IPv4 socket joined is refused on a socket of the other
    // family.
    EXPECT_EQ(v6.joinGroup("239.255.255.250"), -1);
}
