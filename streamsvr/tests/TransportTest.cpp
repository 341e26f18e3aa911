// Socket transports: datagrams into frames with their channel id and the
// SSRC filter, the TCP receive path and its one failure signal, and the
// send kinds that keep RTSP commands out of media frames, with the stall
// limit on a peer that stops reading.
#include "streamsvr/transport/Transport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/MediaStreamReceiver.h"
#include "net/NetFramework/SockDgram.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using TransportTest::CRecorder;
using TransportTest::SocketPair;

namespace {

// Builds size bytes of 0x11 with the SSRC in network order at bytes 8 to 11, where RTP carries it:
// 0xA1B2C3D4 goes in as A1 B2 C3 D4. Below 12 bytes there is no room for it, so the packet stays
// plain filler.
std::string rtpPacket(uint32_t ssrc, size_t size)
{
    std::string packet(size, '\x11');
    if (size >= 12) {
        uint32_t wire = htonl(ssrc);
        packet.replace(8, 4, reinterpret_cast<const char*>(&wire), 4);
    }
    return packet;
}

// Frees a transport through the reactor, as the channels do.
struct TransportCloser {
    // unique_ptr calls this for a non-null pointer only, so a failed create needs no check here.
    // Receiving is stopped before the transport is closed, and there is no delete: the pointer
    // must not be used after close.
    void operator()(CTransport* transport) const
    {
        transport->stopRecv();
        transport->close();
    }
};
typedef std::unique_ptr<CTransport, TransportCloser> TransportPtr;

// Milliseconds, set by the stall test and read through fakeClock; atomic, so a read from another
// thread is well defined.
std::atomic<uint64_t> fakeNow { 0 };
uint64_t fakeClock() { return fakeNow; }

// Gives each test a TCP transport on one end of a socket pair. Members are destroyed in reverse
// order, so the transport is closed while the peer's end is still open.
class TransportTcpSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        ASSERT_NE(pair.ours, -1);
        // The transport takes over this descriptor; SocketPair's destructor closes the peer's end
        // alone.
        transport.reset(CTransport::create(CTransport::sockTypeTcp, pair.ours, true));
        ASSERT_NE(transport, nullptr);
    }
    // Fills the socket until it takes nothing more; the bytes written.
    std::string fill()
    {
        // A block may be taken in part, so just the n accepted bytes are recorded and the result
        // matches what the peer will read. An error ends the loop like a full socket does, which
        // is why callers that compare bytes first check that something was written.
        std::string block(4096, 'f');
        std::string written;
        for (;;) {
            int n = transport->sendDirect(block.data(), static_cast<int>(block.size()));
            if (n <= 0) {
                return written;
            }
            written.append(block, 0, static_cast<size_t>(n));
        }
    }

    SocketPair pair;
    TransportPtr transport;
};

} // namespace

TEST(TransportCreate, RefusesUnknownSocketTypesAndEmptySockets)
{
    NetTest::startReactor();
    Orvik::Test::CStreamLogCapture log;
    EXPECT_EQ(CTransport::create(2, 0, false), nullptr);
    EXPECT_TRUE(log.contains("create failed, unsupport sockType[2]"));
    EXPECT_EQ(CTransport::create(Memory::TSharedPtr<NetFramework::CSock>(), false), nullptr);
    EXPECT_TRUE(log.contains("create failed, sock is null"));
}

TEST(TransportUdp, DatagramsReachTheCallbackWithTheirChannelThroughTheSsrcFilter)
{
    NetTest::startReactor();
    NetFramework::CSockDgram receiver;
    NetFramework::CSockAddrStorage bound;
    // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(NetTest::openLoopbackDgram(receiver, bound));
    NetFramework::CSockDgram sender;
    NetFramework::CSockAddrStorage senderAddr;
    ASSERT_NO_FATAL_FAILURE(NetTest::openLoopbackDgram(sender, senderAddr));
    TransportPtr transport(CTransport::create(CTransport::sockTypeUdp, receiver.Detach(), true));
    ASSERT_NE(transport, nullptr);
    CRecorder recorder;
    transport->setDataProc(CTransport::DataProc(&CRecorder::onData, &recorder));
    // The channel id that every recorded datagram must carry below.
    EXPECT_EQ(transport->setParam(7), 0);
    for (int unsupported : { CTransport::optLowSpeedRecv, CTransport::optCopyOptimizing }) {
        int value = 1;
        EXPECT_EQ(transport->setOption(unsupported, &value, sizeof(value)), -1);
    }
    EXPECT_EQ(transport->setOption(CTransport::optSsrcFilter, nullptr, 0), -1);
    uint32_t filter = 0xA1B2C3D4;
    // The filter is given in host order while rtpPacket writes network order; the first case
    // passes only if the transport allows for that.
    EXPECT_EQ(transport->setOption(CTransport::optSsrcFilter, &filter, sizeof(filter)), 0);
    // Capturing starts before receiving does, so the message about the dropped datagram cannot be
    // missed.
    Orvik::Test::CStreamLogCapture log;
    transport->startRecv();

    struct Case {
        std::string datagram;
        bool passes;
    };
    // The 5000-byte datagram carries the filter's SSRC, so its size is the one reason left to drop
    // it. The three that pass have 12, 11 and 4096 bytes.
    const Case cases[] = {
        { rtpPacket(filter, 12), true }, // the filter's SSRC
        { rtpPacket(0x01020304, 12), false }, // another SSRC
        { std::string(11, '\x22'), true }, // too short to carry one
        { rtpPacket(filter, 5000), false }, // above 4096 bytes: dropped, not cut
        { rtpPacket(filter, 4096), true }, // the largest kept
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_EQ(sender.Send(c.datagram.data(), static_cast<int>(c.datagram.size()), &bound),
            static_cast<int>(c.datagram.size()));
        if (c.passes) {
            expected.push_back(c.datagram);
        }
    }
    // Waiting for at least the expected count, then a little longer, lets a datagram that wrongly
    // passed show up as a surplus in the size check.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() >= expected.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<CRecorder::Call> calls = recorder.calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].channel, 7);
        EXPECT_EQ(calls[i].bytes, expected[i]) << "datagram " << i;
    }
    EXPECT_TRUE(log.contains("datagram of 5000 bytes above 4096 dropped"));

    // Filter off: any SSRC passes; sending goes to the stored remote.
    filter = 0;
    // Zero switches the filter off: the SSRC dropped above now gets through as the fourth call.
    transport->setOption(CTransport::optSsrcFilter, &filter, sizeof(filter));
    std::string other = rtpPacket(0x01020304, 12);
    sender.Send(other.data(), static_cast<int>(other.size()), &bound);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() == expected.size() + 1; }));
    EXPECT_EQ(transport->setOption(CTransport::optRemoteAddr, &senderAddr, sizeof(senderAddr)), 0);
    unsigned int size = 65536;
    EXPECT_EQ(transport->setOption(CTransport::optSendBuffer, &size, sizeof(size)), 0);
    ASSERT_EQ(transport->send("back", 4, CTransport::kindLastPiece), 4);
    char buf[16];
    ASSERT_TRUE(Orvik::Test::eventually([&] { return sender.Recv(buf, sizeof(buf)) == 4; }));
}

TEST_F(TransportTcpSend, ACommandWaitsUntilTheFrameInProgressIsWhole)
{
    // An interleaved header for channel 0 announcing 5 bytes, which "hello" completes. Sent as
    // kindPiece, it leaves the frame open, and a command written now would be taken for its
    // payload.
    EXPECT_EQ(transport->send("$\x00\x00\x05", 4, CTransport::kindPiece), 4);
    std::string command = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // The full length means accepted, not written: the next drain still finds the four header
    // bytes alone.
    EXPECT_EQ(transport->send(command.data(), static_cast<int>(command.size()), CTransport::kindCommand),
        static_cast<int>(command.size()));
    EXPECT_EQ(pair.drain(), std::string("$\x00\x00\x05", 4));
    EXPECT_EQ(transport->send("hello", 5, CTransport::kindLastPiece), 5);
    EXPECT_EQ(pair.drain(), "hello" + command);
    EXPECT_EQ(transport->send(nullptr, 1, CTransport::kindCommand), -1);
}

// A command whose rest does not fit in 4096 bytes used to be cut and
// answered 0; it now waits whole and goes out as the socket drains.
TEST_F(TransportTcpSend, ALargeCommandOnAFullSocketIsKeptWhole)
{
    pair.shrink(4096);
    std::string filled = fill();
    ASSERT_FALSE(filled.empty());
    std::string command = "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4930\r\n\r\n";
    // Padded to 5000 bytes in all, so that it exceeds 4096.
    command += std::string(5000 - command.size(), 'p');
    EXPECT_EQ(transport->send(command.data(), 5000, CTransport::kindCommand), 5000);
    std::string arrived = pair.drain();
    std::string next = "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 4\r\n\r\n";
    // Sent after the large command, so it must also arrive after it; the comparison below checks
    // order as well as content.
    EXPECT_EQ(transport->send(next.data(), static_cast<int>(next.size()), CTransport::kindCommand),
        static_cast<int>(next.size()));
    arrived += pair.drain();
    EXPECT_EQ(arrived, filled + command + next);

    // Beyond the bound: refused, not cut.
    std::string huge(CTransportTcp::commandBufferLimit + 1, 'h');
    // With the socket full again nothing can be written directly, so the whole command, one byte
    // above the limit, would have to be buffered.
    fill();
    Orvik::Test::CStreamLogCapture log;
    EXPECT_EQ(transport->send(huge.data(), static_cast<int>(huge.size()), CTransport::kindCommand), -1);
    EXPECT_TRUE(log.contains("send data error"));
}

// The last command before the end (a TEARDOWN) has no send after it: once
// the full socket takes bytes again it goes out by itself.
TEST_F(TransportTcpSend, ACommandWaitingOnAFullSocketGoesOutWithoutAnotherSend)
{
    pair.shrink(4096);
    std::string filled = fill();
    ASSERT_FALSE(filled.empty());
    std::string command = "TEARDOWN rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    EXPECT_EQ(transport->send(command.data(), static_cast<int>(command.size()), CTransport::kindCommand),
        static_cast<int>(command.size()));
    // Reading is what makes room. The command has to follow within drain's 200 ms of quiet, with
    // no further call on the transport.
    EXPECT_EQ(pair.drain(), filled + command);
}

TEST_F(TransportTcpSend, APeerThatStopsReadingEndsSendingAfterThirtySeconds)
{
    pair.shrink(4096);
    fill();
    fakeNow = 1000;
    // The clock is static and so shared by TCP transports; it is put back at the end of the test.
    CTransportTcp::setClock(CTransportTcp::ClockProc(&fakeClock));
    Orvik::Test::CStreamLogCapture log;
    struct Step {
        uint64_t now;
        int result;
        bool warning;
    };
    // The stall counts from the first refused send, at 1000. At 11000 it has lasted 10 s and a
    // warning is due; at 30999 it is 29999 ms, still answered 0; at 31000 it reaches 30000 ms and
    // fails.
    const Step steps[]
        = { { 1000, 0, false }, { 11000, 0, true }, { 15000, 0, false }, { 30999, 0, false }, { 31000, -1, false } };
    for (const Step& step : steps) {
        fakeNow = step.now;
        // Cleared before each send, so a warning belongs to its own step and the time-out message
        // checked after the loop to the last one.
        log.clear();
        EXPECT_EQ(transport->send("frame", 5, CTransport::kindLastPiece), step.result) << step.now;
        EXPECT_EQ(log.contains("net warnning"), step.warning) << step.now;
    }
    EXPECT_TRUE(log.contains("send data time out error"));
    fakeNow = 40000;
    // The failure is lasting: later sends get -1 as well.
    EXPECT_EQ(transport->send("frame", 5, CTransport::kindLastPiece), -1);
    CTransportTcp::setClock(CTransportTcp::ClockProc());
}

TEST(TransportTcpReceive, RecordsReachTheCallbackAndTheFailureOnce)
{
    NetTest::startReactor();
    SocketPair pair;
    TransportPtr transport(CTransport::create(CTransport::sockTypeTcp, pair.ours, true));
    ASSERT_NE(transport, nullptr);
    CRecorder recorder;
    transport->setDataProc(CTransport::DataProc(&CRecorder::onData, &recorder));
    // The separator is in place before receiving starts, as it cuts the byte stream into records.
    // The flag is true for this heap object, which the test never deletes, and false for the one
    // on the stack below.
    ASSERT_EQ(transport->setStreamSeparator(new CRtspSeparator, true), 0);
    transport->startRecv();
    std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    // The literal is split because "abc" are hex digits and would be read as part of the \x03
    // escape. The length is given since the string holds a zero byte.
    std::string packet("$\x01\x00\x03"
                       "abc",
        7);
    std::string stream = reply + packet;
    // Both records go in one write, so the separator has to part them: the reply comes with
    // channel -1, the packet with channel 1 and its four header bytes kept.
    ASSERT_EQ(write(pair.peer, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() == 2; }));
    close(pair.peer);
    // Keeps SocketPair's destructor from closing the same descriptor number a second time.
    pair.peer = -1;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() == 3; }));
    // Time for a second failure signal, which would make four calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<CRecorder::Call> calls = recorder.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].channel, -1);
    EXPECT_EQ(calls[0].bytes, reply);
    EXPECT_EQ(calls[1].channel, 1);
    EXPECT_EQ(calls[1].bytes, packet);
    // An invalid frame marks the failure.
    EXPECT_LE(calls[2].channel, 0);
    EXPECT_FALSE(calls[2].valid);
    // Receiving is over for good; after stopRecv sending is too, silently.
    CRtspSeparator refused;
    EXPECT_EQ(transport->setStreamSeparator(&refused, false), -1);
    transport->stopRecv();
    Orvik::Test::CStreamLogCapture log;
    EXPECT_EQ(transport->send("x", 1, CTransport::kindCommand), -1);
    EXPECT_FALSE(log.contains("send"));
}

// The connection is read when it has bytes, by no receive handler's tick;
// a record cut between two writes, which its readiness reads apart,
// arrives whole.
TEST(TransportTcpReceive, ARecordCutBetweenWritesArrivesWholeWithoutAReceiveHandler)
{
    NetTest::startReactor();
    SocketPair pair;
    TransportPtr transport(CTransport::create(CTransport::sockTypeTcp, pair.ours, true));
    ASSERT_NE(transport, nullptr);
    CRecorder recorder;
    transport->setDataProc(CTransport::DataProc(&CRecorder::onData, &recorder));
    ASSERT_EQ(transport->setStreamSeparator(new CRtspSeparator, true), 0);
    transport->startRecv();
    int polled = 0;
    // Summed over the handlers after startRecv, when a connection placed on one of them would
    // count.
    for (int n : NetFramework::CMediaRecvHandler::Load(NetFramework::CMediaRecvHandler::kindFirst)) {
        polled += n;
    }
    EXPECT_EQ(polled, 0);
    std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    std::string packet("$\x00\x00\x05"
                       "hello",
        9);
    // Cuts the packet inside its header, before the low length byte, so the receiver cannot yet
    // know how long the record is.
    std::string first = reply + packet.substr(0, 3);
    ASSERT_EQ(write(pair.peer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // Waiting for the reply before writing the remaining 6 bytes makes sure the two parts are read
    // separately.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() == 1; }));
    ASSERT_EQ(write(pair.peer, packet.data() + 3, packet.size() - 3), static_cast<ssize_t>(packet.size() - 3));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return recorder.calls().size() == 2; }));
    std::vector<CRecorder::Call> calls = recorder.calls();
    EXPECT_EQ(calls[0].bytes, reply);
    EXPECT_EQ(calls[1].channel, 0);
    EXPECT_EQ(calls[1].bytes, packet);
}
