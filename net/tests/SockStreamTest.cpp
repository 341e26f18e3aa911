/*
 * Exercises the stream side of the socket classes over real loopback connections: handle
 * ownership, accepting, partial and timed transfers, and how a lost peer is reported. The
 * parameterized fixture connects a fresh client, server and acceptor before each test, once for
 * IPv4 and once for IPv6. The tests pin down one convention throughout: Recv and Send give 0 when
 * the call would block, and -1 when the connection is gone or the arguments are bad. Because the
 * sockets don't block, a test polls the handle before it relies on data, a pending connection or a
 * close having arrived.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/NetFramework/SockAcceptor.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "net/NetFramework/SslStream.h"
#include "net/tests/StreamPair.h"

using namespace Orvik::NetFramework;
using NetTest::StreamPair;
using NetTest::waitFor;

namespace {

bool isNonBlocking(int handle)
{
    return (fcntl(handle, F_GETFL) & O_NONBLOCK) != 0;
}

// The peer drops the connection with a reset instead of an orderly close.
void resetConnection(CSockStream& stream)
{
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset. It
    // must be set before Close, as the handle is gone afterwards.
    struct linger abort = {1, 0};
    ASSERT_EQ(setsockopt(stream.GetHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    stream.Close();
}

// The letters run from 'a' to 'w' and start again after 23. Since 23 does not divide a power of
// two, a lost or shifted block shows up: 65536 % 23 is 9, so data displaced by one 64 KiB block is
// nine letters off.
std::string pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    return data;
}

class SockStreamOnLoopback : public ::testing::TestWithParam<const char*> {
protected:
    // A fatal assertion inside a helper only leaves the helper. The wrapper makes it fatal here
    // too, and GoogleTest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(m_pair.connect(GetParam())); }

    StreamPair m_pair;
};

} // namespace

TEST(Sock, HandleOwnershipAndBlockingMode)
{
    CSock none;
    EXPECT_EQ(none.GetHandle(), -1);
    EXPECT_EQ(none.GetType(), CSock::sockTypeSock);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.Close(), -1);
    EXPECT_EQ(none.set_block_opt(), 0) << "nothing to apply without a handle";

    // A plain socket starts out blocking, so the non-blocking state seen after Attach must have
    // been set by Attach.
    int handle = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(handle, 0);
    CSock sock;
    ASSERT_EQ(sock.Attach(handle), 0);
    EXPECT_TRUE(isNonBlocking(handle)) << "adopted handles are switched to non-blocking";
    EXPECT_EQ(sock.Attach(handle), -1) << "a second handle is refused";
    EXPECT_EQ(sock.SetBlockOpt(true), 0);
    EXPECT_FALSE(isNonBlocking(handle));
    EXPECT_TRUE(sock.GetBlockOpt());

    EXPECT_EQ(sock.Detach(), handle);
    EXPECT_FALSE(sock.IsOpen());
    // F_GETFD gives the descriptor flags, 0 here, or -1 for a closed descriptor, so the same call
    // tests both that the handle survives Detach and that the owner's destructor closes it.
    // Nothing may open a descriptor between that destructor and the last check, because the number
    // could be reused.
    EXPECT_EQ(fcntl(handle, F_GETFD), 0) << "Detach leaves the handle open";
    {
        CSock owner(handle, CSock::sockTypeStream);
        EXPECT_EQ(owner.GetType(), CSock::sockTypeStream);
    }
    EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "the destructor closes the handle";
}

INSTANTIATE_TEST_SUITE_P(Families, SockStreamOnLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(SockStreamOnLoopback, AcceptorFillsAddressesOfEveryKind)
{
    char text[CSockAddrStorage::textSize];
    ASSERT_NE(m_pair.peer.GetIpStr(text, sizeof(text)), nullptr);
    EXPECT_STREQ(text, GetParam());
    CSockAddrStorage clientLocal;
    ASSERT_EQ(m_pair.client.GetLocalAddr(&clientLocal), 0);
    EXPECT_TRUE(clientLocal == m_pair.peer) << "the acceptor reports the client's own address";

    CSockAddrStorage remote;
    ASSERT_EQ(m_pair.server->GetRemoteAddr(&remote), 0);
    EXPECT_TRUE(remote == m_pair.peer);
    EXPECT_TRUE(isNonBlocking(m_pair.server->GetHandle()));

    // A second connection accepted into IPv4 and IPv6 objects.
    CSockStream second;
    ASSERT_EQ(second.Connect(&m_pair.listenAddr), 0);
    ASSERT_NE(waitFor(m_pair.acceptor.GetHandle(), POLLIN) & POLLIN, 0);
    // A colon appears only in the IPv6 parameter, so it picks the address class for the accept.
    bool ipv4 = strchr(GetParam(), ':') == nullptr;
    CSockStream accepted;
    if (ipv4) {
        CSockAddrIPv4 peer;
        ASSERT_EQ(m_pair.acceptor.Accept(accepted, &peer), 0);
        EXPECT_EQ(peer.GetIp(), 0x7F000001u);
        EXPECT_NE(peer.GetPort(), 0);
        CSockAddrIPv6 wrongKind;
        // An address object of the other family is refused instead of being filled with a
        // converted address.
        EXPECT_EQ(m_pair.server->GetRemoteAddr(&wrongKind), -1);
    } else {
        CSockAddrIPv6 peer;
        ASSERT_EQ(m_pair.acceptor.Accept(accepted, &peer), 0);
        EXPECT_TRUE(peer.IsValid());
        CSockAddrIPv4 wrongKind;
        EXPECT_EQ(m_pair.server->GetRemoteAddr(&wrongKind), -1);
    }
    EXPECT_EQ(m_pair.acceptor.Accept(accepted), -1) << "no connection waiting";
    EXPECT_EQ(m_pair.acceptor.Accept(), nullptr);
}

TEST_P(SockStreamOnLoopback, NonBlockingReadsAndWrites)
{
    char buf[64];
    EXPECT_EQ(m_pair.server->Recv(buf, sizeof(buf)), 0) << "nothing to read yet";
    EXPECT_EQ(m_pair.client.Send("DESCRIBE", 8), 8);
    ASSERT_NE(waitFor(m_pair.server->GetHandle(), POLLIN) & POLLIN, 0);
    EXPECT_EQ(m_pair.server->Recv(buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), "DESCRIBE");
    // A plain recv of zero bytes also returns 0, which on a stream would look like the peer's
    // close, so a zero size has to be kept apart from that case.
    EXPECT_EQ(m_pair.server->Recv(buf, 0), 0) << "an empty read is not a closed peer";
    EXPECT_EQ(m_pair.client.Send(nullptr, 1), -1);
    EXPECT_EQ(m_pair.server->Recv(nullptr, 1), -1);

    // Fill the connection until the sender would block: 0, not an error.
    ASSERT_EQ(m_pair.client.SetSockSendBuf(4096), 0);
    std::string block = pattern(65536);
    int sent = 0;
    int last = 1;
    // The limit keeps a send that never blocks from looping forever. It also keeps the total
    // inside an int: 10000 * 65536 is 655,360,000.
    for (int i = 0; i < 10000 && last > 0; ++i) {
        last = m_pair.client.Send(block.data(), static_cast<int>(block.size()));
        sent += last > 0 ? last : 0;
    }
    EXPECT_EQ(last, 0);
    EXPECT_GT(sent, 0);
}

TEST_P(SockStreamOnLoopback, SendAndReceiveWithTimeOuts)
{
    std::string data = pattern(4 * 1024 * 1024);
    std::string received(data.size(), '\0');
    int got = 0;
    // The reader has to run alongside the sender: four megabytes may not fit in the socket
    // buffers, and Send_n would then wait for room that nobody makes. `got` is read only after the
    // join.
    std::thread reader([&] { got = m_pair.server->Recv_n(&received[0], static_cast<int>(received.size()), 30000000); });
    EXPECT_EQ(m_pair.client.Send_n(data.data(), static_cast<int>(data.size()), 30000000), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(got, static_cast<int>(data.size()));
    EXPECT_TRUE(received == data);

    // Only part of what Recv_n waits for arrives: the part, after the time-out.
    EXPECT_EQ(m_pair.client.Send("abc", 3), 3);
    char buf[16];
    EXPECT_EQ(m_pair.server->Recv_n(buf, sizeof(buf), 200000), 3);
    // A zero time-out means different things in the two directions: Recv_n returns without
    // reading, while Send_n below still makes one attempt.
    EXPECT_EQ(m_pair.server->Recv_n(buf, sizeof(buf), 0), 0) << "no time-out, no reading";
    EXPECT_EQ(m_pair.server->Recv_n(nullptr, 1, 1000), -1);
    EXPECT_EQ(m_pair.client.Send_n("xy", 2, 0), 2) << "no time-out: one send";
}

TEST_P(SockStreamOnLoopback, SendNStopsAtTheTimeOutWhenThePeerDoesNotRead)
{
    ASSERT_EQ(m_pair.client.SetSockSendBuf(4096), 0);
    ASSERT_EQ(m_pair.server->SetSockRecvBuf(4096), 0);
    std::string data = pattern(16 * 1024 * 1024);
    // Small buffers on both ends and a peer that does not read mean that 16 MiB can't all be
    // taken. Send_n then reports the part it did send, not -1, so the caller knows how far it got.
    int sent = m_pair.client.Send_n(data.data(), static_cast<int>(data.size()), 200000);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
}

TEST_P(SockStreamOnLoopback, ResetPeerGivesMinusOneAndTheProcessLives)
{
    resetConnection(*m_pair.server);
    // The events are not masked with POLLIN, because a reset may be reported as an error or
    // hang-up.
    ASSERT_NE(waitFor(m_pair.client.GetHandle(), POLLIN), 0);
    char buf[16];
    // Cleared so that the code checked below is known to come from this Recv.
    errno = 0;
    EXPECT_EQ(m_pair.client.Recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ECONNRESET);
    // Writing to the dead connection must not raise SIGPIPE.
    for (int i = 0; i < 3; ++i) {
        // A write to a dead stream raises SIGPIPE unless it is suppressed, and the default action
        // ends the process. The first send after the reset may already meet this, and the loop
        // repeats it.
        EXPECT_EQ(m_pair.client.Send("x", 1), -1);
    }
    EXPECT_EQ(m_pair.client.Send_n("abc", 3, 100000), -1);
    EXPECT_EQ(m_pair.client.Recv_n(buf, sizeof(buf), 100000), -1);
    struct iovec piece = {const_cast<char*>("x"), 1};
    EXPECT_EQ(m_pair.client.WriteV(&piece, 1), -1);
}

TEST_P(SockStreamOnLoopback, OrderlyCloseReadsAsReset)
{
    m_pair.server->Close();
    ASSERT_NE(waitFor(m_pair.client.GetHandle(), POLLIN), 0);
    char buf[16];
    errno = 0;
    // A plain recv would return 0 here and leave errno alone. Recv uses 0 for "nothing yet", so an
    // orderly close has to come back as -1 with ECONNRESET.
    EXPECT_EQ(m_pair.client.Recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(m_pair.client.Recv_n(buf, sizeof(buf), 100000), -1) << "closed before anything was read";
}

TEST_P(SockStreamOnLoopback, RecvNReturnsWhatCameBeforeTheClose)
{
    EXPECT_EQ(m_pair.server->Send("abcd", 4), 4);
    m_pair.server->Close();
    char buf[16];
    // The four bytes were queued before the close and stay readable. Recv_n wants 16, gets 4,
    // meets the close and returns the 4; only a close with nothing read gives -1.
    EXPECT_EQ(m_pair.client.Recv_n(buf, sizeof(buf), 5000000), 4);
}

TEST_P(SockStreamOnLoopback, WriteVSendsMoreThanOneCallsWorthOfPieces)
{
    // One writev call takes at most IOV_MAX pieces. With a limit of 1024 this makes 2053 pieces
    // and 6159 bytes, which need three calls of 1024, 1024 and 5 pieces.
    const int pieces = IOV_MAX * 2 + 5;
    std::string data = pattern(static_cast<size_t>(pieces) * 3);
    std::vector<struct iovec> buffers(pieces);
    for (int i = 0; i < pieces; ++i) {
        // The pieces lie end to end in `data`, so sending them in order must reproduce it exactly;
        // a batch that is skipped or repeated breaks the comparison.
        buffers[i].iov_base = &data[static_cast<size_t>(i) * 3];
        buffers[i].iov_len = 3;
    }
    EXPECT_EQ(m_pair.client.WriteV(buffers.data(), pieces), static_cast<int>(data.size()));
    std::string received(data.size(), '\0');
    EXPECT_EQ(m_pair.server->Recv_n(&received[0], static_cast<int>(received.size()), 10000000),
              static_cast<int>(data.size()));
    EXPECT_TRUE(received == data);
    EXPECT_EQ(m_pair.client.WriteV(nullptr, 1), -1);
}

TEST_P(SockStreamOnLoopback, SocketOptions)
{
    EXPECT_EQ(m_pair.client.SetSockRecvBuf(100000), 0);
    EXPECT_GE(m_pair.client.GetSockRecvBuf(), 100000) << "the kernel may give more, never less";
    EXPECT_EQ(m_pair.client.SetSockSendBuf(100000), 0);
    EXPECT_GE(m_pair.client.GetSockSendBuf(), 100000);
    EXPECT_EQ(m_pair.client.SetSockKeepAlive(true), 0);
    EXPECT_EQ(m_pair.client.SetSockNoDelay(true), 0);
    CSockStream closed;
    EXPECT_EQ(closed.GetSockRecvBuf(), -1);
    EXPECT_EQ(closed.SetSockNoDelay(true), -1);
}

TEST(SockStream, FailedConnectIsAnExceptionNotWritable)
{
    // A port that was just free: nothing listens there.
    CSockAcceptor probe;
    CSockAddrIPv4 any("127.0.0.1", 0);
    // Port 0 lets the kernel choose a free port. It has to be read back before Close, while the
    // acceptor still holds it.
    ASSERT_EQ(probe.Open(&any), 0);
    CSockAddrIPv4 target;
    ASSERT_EQ(probe.GetLocalAddr(&target), 0);
    probe.Close();

    CSockStream stream;
    int rc = stream.Connect(&target);
    // A refusal on loopback can arrive during the connect call or after it. An immediate one ends
    // the test here; otherwise the failure is collected through poll and GetConnectStatus.
    if (rc == -1) {
        EXPECT_FALSE(stream.IsOpen()) << "a refused connect closes the socket";
        return;
    }
    ASSERT_NE(waitFor(stream.GetHandle(), POLLOUT), 0);
    EXPECT_EQ(stream.GetConnectStatus(), -2);
    CSockStream again;
    ASSERT_EQ(again.Connect(&target), 0);
    // Send_n on a connection still being set up must also notice that it failed, not report the
    // bytes as sent.
    EXPECT_EQ(again.Send_n("abc", 3, 2000000), -1);
}

TEST(SockStream, ConnectRefusesMismatchedAddresses)
{
    CSockStream stream;
    CSockAddrIPv4 v4("127.0.0.1", 9);
    CSockAddrIPv6 v6("::1", 9);
    CSockAddrStorage unresolved;
    EXPECT_EQ(stream.Connect(nullptr), -1);
    EXPECT_EQ(stream.Connect(&unresolved), -1);
    // The two addresses belong to different families, which one socket can't serve. The check
    // after it shows that no refused call leaves a handle behind.
    EXPECT_EQ(stream.Connect(&v4, &v6), -1);
    EXPECT_FALSE(stream.IsOpen());

    CSockAcceptor acceptor;
    EXPECT_EQ(acceptor.Open(&unresolved), -1);
    EXPECT_EQ(acceptor.Open(nullptr), -1);
}

TEST(SockAcceptor, AcceptIntoABusyStreamDoesNotLeak)
{
    StreamPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect("127.0.0.1"));
    CSockStream other;
    ASSERT_EQ(other.Connect(&pair.listenAddr), 0);
    ASSERT_NE(waitFor(pair.acceptor.GetHandle(), POLLIN) & POLLIN, 0);
    int held = pair.client.GetHandle();
    // The target already holds a handle, so the waiting connection can't be stored in it. The call
    // must fail without replacing the handle the stream owns.
    EXPECT_EQ(pair.acceptor.Accept(pair.client), -1);
    EXPECT_EQ(pair.client.GetHandle(), held);
    // The refused connection was closed, not leaked: its client sees the end.
    short events = waitFor(other.GetHandle(), POLLIN);
    EXPECT_NE(events, 0);
    char buf[4];
    // Either kind of ending, orderly close or reset, reads as -1, so the test does not depend on
    // which one the acceptor caused.
    EXPECT_EQ(other.Recv(buf, sizeof(buf)), -1);
}

TEST(SslStream, EveryOperationFails)
{
    CSslStream ssl;
    CSockAddrIPv4 remote("127.0.0.1", 9);
    char buf[4];
    EXPECT_EQ(ssl.GetType(), CSock::sockTypeSsl);
    EXPECT_EQ(ssl.SetCertFile("client.pem"), -1);
    EXPECT_EQ(ssl.Connect(&remote), -1);
    EXPECT_EQ(ssl.Send("x", 1, 10000), -1);
    EXPECT_EQ(ssl.Recv(buf, sizeof(buf), 10000), -1);
    // The failed Connect must not leave a handle open either.
    EXPECT_FALSE(ssl.IsOpen());
}
