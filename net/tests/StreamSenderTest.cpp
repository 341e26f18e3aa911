// The buffered stream writer over a loopback TCP pair, driven by the reactor.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "NetNamespace.h"
#include "ReactorSupport.h"
#include "StreamPair.h"
#include "net/NetFramework/StreamSender.h"

using namespace Orvik::NetFramework;

namespace {

// Owns the socket's registration and hands writability to the stream sender.
class Session : public CNetHandler {
public:
    CStreamSender* sender = nullptr;
    // Atomic because the reactor's callbacks write these counters while the test body polls them.
    std::atomic<int> spaceReports{0};
    std::atomic<int> lastSpace{0};
    std::atomic<int> drained{0};

    int handle_output(int handle) override { return sender->handle_output(handle); }
    int handle_message(int, int msg, int attach) override
    {
        if (msg == msgSendSpace) {
            // Stored before the count goes up, so a reader that sees the new count also sees the
            // space reported with it.
            lastSpace = attach;
            ++spaceReports;
        } else if (msg == msgSendDrained) {
            ++drained;
        }
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        // The session ends its own life here, so it must be made with new and not touched after it
        // is closed.
        delete this;
        return 0;
    }
};

class StreamSenderTest : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        // The base SetUp may skip the test, and then no reactor is started.
        if (!IsSkipped()) {
            NetTest::startReactor();
        }
    }
};

} // namespace

TEST_F(StreamSenderTest, RefusesWhatDoesNotFitThenDrainsWithWatermarkAndDrainMessages)
{
    NetTest::StreamPair pair;
    pair.connect("127.0.0.1");
    // Small kernel buffers on both ends keep most of the data inside the sender, so its own limit
    // is reached within the 100 chunks.
    pair.server->SetSockSendBuf(4096);
    pair.client.SetSockRecvBuf(4096);
    Session* session = new Session;
    CStreamSender* sender = CStreamSender::Create();
    session->sender = sender;
    ASSERT_EQ(sender->Attach(session, pair.server.get()), 0);

    // Distinct chunks until one is refused; the refused one leaves no trace.
    std::string expected;
    const int chunk = 10000;
    int refused = 0;
    for (int i = 0; i < 100 && refused == 0; ++i) {
        // One letter per chunk, a to z in turn, so a lost or reordered chunk shows up in the final
        // comparison.
        std::string bytes(chunk, static_cast<char>('a' + i % 26));
        if (sender->Send(bytes.data(), chunk) == 0) {
            expected += bytes;
        } else {
            ++refused;
        }
    }
    ASSERT_EQ(refused, 1);
    // A negative length is refused too, and leaves the count alone.
    EXPECT_EQ(sender->Send(expected.data(), -1), -1);
    // A refusal is right only when less than one chunk of room is left, so the accepted total must
    // exceed the capacity minus 10000.
    ASSERT_GT(expected.size(), static_cast<size_t>(CStreamSender::blockSize * CStreamSender::defaultBlocks - chunk));
    // The client has read nothing yet, so the free space is far below the 100000 asked for and no
    // report may come at this point.
    sender->SetWatermark(session->GetID(), 100000);
    sender->WaitDrain(session->GetID());
    EXPECT_EQ(session->spaceReports.load(), 0);

    std::string received;
    // Reading starts only here, which lets the sender go on. The wait covers the drain message
    // too, since it can arrive after the last byte.
    ASSERT_TRUE(NetTest::eventually([&] {
        char buf[65536];
        ssize_t n = recv(pair.client.GetHandle(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
        }
        return received.size() == expected.size() && session->drained.load() == 1;
    }));
    EXPECT_TRUE(received == expected);
    // One watermark request gives one report, although the space keeps growing while the rest
    // drains.
    EXPECT_EQ(session->spaceReports.load(), 1);
    EXPECT_GE(session->lastSpace.load(), 100000);

    // Nothing buffered: a drain request is answered at once.
    sender->WaitDrain(session->GetID());
    ASSERT_TRUE(NetTest::eventually([&] { return session->drained.load() == 2; }));
    // The socket is unregistered before the sender is closed because handle_output uses the sender
    // pointer without a check; the session, which deletes itself, goes last.
    sender->Detach();
    session->UnregisterSock(*pair.server);
    sender->Close();
    session->Close();
}
