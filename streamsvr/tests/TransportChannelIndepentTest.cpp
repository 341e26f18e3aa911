// The independent channel over real datagram sockets on 127.0.0.1: packets
// of a frame as datagrams, raw bytes cut into send units, the slices the
// adaptive sender asks for (a small stand-in strategy), send failures,
// send-only mode, data channels coming and going, destroy during a push, and
// the real adaptive sender's datagrams.
// Real peers: ffmpeg's RTP and RTCP received into the media callback and
// relayed out again, private frames made RTP by our encoder that ffmpeg
// decodes through our description, and transport streams (ffmpeg's and our
// packer's) cut into units that ffprobe reads from udp://.
#include "streamsvr/transport/TransportChannelIndepent.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/tests/NetNamespace.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

using namespace Orvik;
using namespace Orvik::StreamSvr;
using Orvik::Test::CStreamLogCapture;
using Orvik::Test::eventually;
using RtpTest::portTaken;
using TransportTest::CFakeStrategy;
using TransportTest::CRecorder;

namespace {

// A datagram socket bound on 127.0.0.1; the test reads what arrives.
struct UdpSocket {
    int fd = -1;
    int port = -1;

    explicit UdpSocket(int wanted = 0, const char* ip = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &address.sin_addr);
        address.sin_port = htons(static_cast<uint16_t>(wanted));
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~UdpSocket()
    {
        if (fd != -1) {
            close(fd);
        }
    }
    // For a channel that owns it from now on.
    int release()
    {
        int handle = fd;
        fd = -1;
        return handle;
    }
    // Every datagram until the socket stays quiet for quietMs.
    std::vector<std::string> datagrams(int quietMs = 200) const
    {
        std::vector<std::string> received;
        char buf[65536];
        struct pollfd poller = { fd, POLLIN, 0 };
        while (poll(&poller, 1, quietMs) == 1) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n < 0) {
                break;
            }
            received.emplace_back(buf, static_cast<size_t>(n));
        }
        return received;
    }
    void sendTo(int toPort, const std::string& bytes) const
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(toPort));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
};

std::vector<size_t> sizes(const std::vector<std::string>& datagrams)
{
    std::vector<size_t> result;
    for (const std::string& datagram : datagrams) {
        result.push_back(datagram.size());
    }
    return result;
}

CMediaFrame frameOf(const std::string& bytes)
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    frame.resize(bytes.size());
    std::memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    return frame;
}

std::string interleaved(int channelByte, const std::string& payload)
{
    return std::string { '$', static_cast<char>(channelByte), static_cast<char>(payload.size() >> 8),
        static_cast<char>(payload.size()) }
    + payload;
}

// Payloads of these sizes, each of its own letter, framed on channelByte.
std::string packets(int channelByte, const std::vector<int>& payloadSizes, std::vector<std::string>* payloads = nullptr)
{
    std::string bytes;
    char letter = 'a';
    for (int size : payloadSizes) {
        std::string payload(static_cast<size_t>(size), letter++);
        bytes += interleaved(channelByte, payload);
        if (payloads != nullptr) {
            payloads->push_back(payload);
        }
    }
    return bytes;
}

class IndependentChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetTest::startReactor();
        channel = CTransportChannelIndepent::create(0);
        ASSERT_NE(channel, nullptr);
    }
    void TearDown() override
    {
        if (channel != nullptr) {
            channel->destroy();
        }
    }
    // A data channel on a socket of its own that sends to port.
    void addSending(int channelId, int port)
    {
        ASSERT_EQ(channel->addDataChannel(-1, channelId, "127.0.0.1", port, true), 0);
    }
    void setOption(const char* name, int value) { ASSERT_EQ(channel->setOption(name, &value, 4), 0); }
    int send(const std::string& bytes, int channelId)
    {
        CMediaFrame frame = frameOf(bytes);
        return channel->sendMedia(frame, channelId, 1);
    }

    CTransportChannelIndepent* channel = nullptr;
    CRecorder recorder;
};

} // namespace

TEST_F(IndependentChannel, EachPacketOfAFrameIsOneDatagramWithoutItsHeader)
{
    UdpSocket receiver;
    addSending(2, receiver.port);
    std::vector<std::string> payloads;
    EXPECT_EQ(send(packets(2, { 100, 200 }, &payloads), 2), 0);
    EXPECT_EQ(receiver.datagrams(), payloads);
    // The header's channel byte is the id's low byte.
    addSending(258, receiver.port);
    EXPECT_EQ(send(packets(2, { 10 }), 258), 0);
    EXPECT_EQ(sizes(receiver.datagrams()), std::vector<size_t> { 10 });
}

// A refused frame used to be answered 0 as if it had gone out.
TEST_F(IndependentChannel, AFrameThatCannotGoOutIsRefused)
{
    UdpSocket receiver;
    addSending(2, receiver.port);
    CStreamLogCapture log;
    static const struct {
        std::string bytes;
        const char* line;
    } cases[] = {
        { packets(3, { 100 }), "invalid header, dollar=0x24, hdr channel=3, channelId=2" },
        { packets(2, { 100 }) + "#" + packets(2, { 100 }).substr(1), "invalid header, dollar=0x23" },
        { packets(2, { 100 }).substr(0, 50), "invalid packetLen." },
        { std::string { '$', 2, 0, 0 }, "invalid packetLen." },
        // Read as a signed 16-bit length.
        { std::string { '$', 2, char(0x80), 0 } + std::string(0x8000, 'x'), "invalid packetLen." },
        { packets(2, { 100 }) + "$", "invalid header" },
    };
    for (const auto& entry : cases) {
        log.clear();
        EXPECT_EQ(send(entry.bytes, 2), -1) << entry.line;
        EXPECT_TRUE(log.contains(entry.line)) << entry.line;
    }
    // Packets before the fault went out.
    EXPECT_EQ(sizes(receiver.datagrams()), std::vector<size_t>(2, 100));
    EXPECT_EQ(send(packets(4, { 10 }), 4), -1);
    EXPECT_TRUE(log.contains("invalid channel_id. channelId:4"));
    CMediaFrame empty;
    EXPECT_EQ(channel->sendMedia(empty, 2, 1), -1);
    EXPECT_TRUE(log.contains("frame is not valid."));
}

// A group's datagrams go out many to a call: every one arrives, in order,
// across the batches' bounds, raw units too; a fault's packets before it
// still go out. Needs the program's own network namespace.
TEST_F(IndependentChannel, AFramesDatagramsReachAGroupWholeAndInOrder)
{
    if (!NetTest::namespaceError().empty()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << NetTest::namespaceError();
    }
    UdpSocket receiver(0, "224.3.0.9");
    ip_mreq join = {};
    inet_pton(AF_INET, "224.3.0.9", &join.imr_multiaddr);
    ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
    ASSERT_EQ(channel->addDataChannel(-1, 2, "224.3.0.9", receiver.port, true), 0);
    for (int count : { 1, 63, 64, 65, 129, 200 }) {
        SCOPED_TRACE(count);
        std::vector<int> lengths;
        for (int i = 0; i < count; ++i) {
            lengths.push_back(100 + i % 37);
        }
        std::vector<std::string> payloads;
        EXPECT_EQ(send(packets(2, lengths, &payloads), 2), 0);
        EXPECT_EQ(receiver.datagrams(), payloads);
    }
    // Runs of equal lengths, as a packer cuts a frame, go as segmented
    // messages: bounded by the segments (64) and the bytes (46 of 1400) of
    // one message, a shorter one ending a run, a longer one starting one.
    // (What fits the receiver's buffer at once.)
    static const struct {
        int count;
        int length;
        std::vector<int> after;
    } runs[] = {
        { 60, 1400, { 300 } },
        { 65, 1000, {} },
        { 47, 1400, { 1400, 20, 20 } },
        { 3, 500, { 1200, 1200, 5 } },
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(run.count) + " of " + std::to_string(run.length));
        std::vector<int> lengths(static_cast<size_t>(run.count), run.length);
        lengths.insert(lengths.end(), run.after.begin(), run.after.end());
        std::vector<std::string> payloads;
        EXPECT_EQ(send(packets(2, lengths, &payloads), 2), 0);
        std::vector<std::string> received = receiver.datagrams();
        EXPECT_EQ(sizes(received), sizes(payloads));
        EXPECT_TRUE(received == payloads);
    }
    CStreamLogCapture log;
    std::vector<std::string> payloads;
    EXPECT_EQ(send(packets(2, std::vector<int>(70, 50), &payloads) + packets(3, { 50 }), 2), -1);
    EXPECT_EQ(receiver.datagrams(), payloads);
    EXPECT_TRUE(log.contains("invalid header, dollar=0x24, hdr channel=3, channelId=2"));
    setOption("PKTHDR", 0);
    setOption("MTU", 1460);
    setOption("PKTSIZE", 188);
    std::string raw;
    for (int i = 0; i < 70 * 1316 + 188; ++i) {
        raw.push_back(static_cast<char>(i * 7));
    }
    EXPECT_EQ(send(raw, 2), 0);
    std::vector<std::string> units = receiver.datagrams();
    std::vector<size_t> expected(70, 1316);
    expected.push_back(188);
    EXPECT_EQ(sizes(units), expected);
    std::string joined;
    for (const std::string& unit : units) {
        joined += unit;
    }
    EXPECT_TRUE(joined == raw);
}

// A route whose MTU is below the datagrams refuses them segmented; they go
// one by one (as fragments) and arrive whole, this frame's and the next,
// with one line in the log. Needs the program's own network namespace.
TEST_F(IndependentChannel, DatagramsARouteRefusesSegmentedGoOneByOne)
{
    if (!NetTest::namespaceError().empty()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << NetTest::namespaceError();
    }
    ASSERT_EQ(0, system("ip route replace 224.3.0.10/32 dev lo mtu lock 1000"));
    UdpSocket receiver(0, "224.3.0.10");
    ip_mreq join = {};
    inet_pton(AF_INET, "224.3.0.10", &join.imr_multiaddr);
    ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)), 0);
    ASSERT_EQ(channel->addDataChannel(-1, 2, "224.3.0.10", receiver.port, true), 0);
    CStreamLogCapture log;
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<std::string> payloads;
        EXPECT_EQ(send(packets(2, { 1400, 1400, 1400, 1400, 700 }, &payloads), 2), 0);
        EXPECT_EQ(receiver.datagrams(), payloads) << frame;
    }
    std::string text = log.text();
    size_t first = text.find("segmented send refused");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("segmented send refused", first + 1), std::string::npos);
    system("ip route del 224.3.0.10/32");
}

// A frame whose datagrams were lost is not reported as sent. The first
// datagram to a closed port draws an ICMP answer that fails the next send
// on the socket. A frame's datagrams go as one message, so the
// frame that met the refusal went whole and the next one fails; frames of
// single datagrams, one call each, fail the same way. The channel only
// sends: one that also receives may take the refusal in its receive first.
TEST_F(IndependentChannel, ASocketErrorFailsTheFrameRatherThanReportingItSent)
{
    channel->destroy();
    channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_NE(channel, nullptr);
    for (int datagrams : { 10, 1 }) {
        int closedPort;
        {
            UdpSocket gone;
            closedPort = gone.port;
        }
        addSending(2 * datagrams, closedPort);
        CStreamLogCapture log;
        int frames = 0;
        EXPECT_TRUE(eventually([&] {
            ++frames;
            return send(packets(2 * datagrams, std::vector<int>(static_cast<size_t>(datagrams), 50)),
                       2 * datagrams)
                == -1;
        }))
            << datagrams;
        EXPECT_LE(frames, 2) << datagrams;
        EXPECT_TRUE(log.contains("send failed.")) << datagrams;
    }
}

TEST_F(IndependentChannel, RawBytesGoOutInTheMostWholePacketsWithinTheMtu)
{
    static const struct {
        int mtu;
        int packetSize;
        size_t frameSize;
        std::vector<size_t> datagrams;
        bool fragmentWarning;
    } cases[] = {
        { 1460, 1460, 3000, { 1460, 1460, 80 }, false },
        { 1460, 188, 3000, { 1316, 1316, 368 }, false },
        { 1000, 1460, 3000, { 1460, 1460, 80 }, true },
        { 376, 188, 1000, { 376, 376, 248 }, false },
        { 1460, 188, 1316, { 1316 }, false },
        { 100, 7, 100, { 98, 2 }, false },
    };
    UdpSocket receiver;
    addSending(0, receiver.port);
    setOption("PKTHDR", 0);
    for (const auto& entry : cases) {
        CStreamLogCapture log;
        setOption("MTU", entry.mtu);
        setOption("PKTSIZE", entry.packetSize);
        EXPECT_EQ(send(std::string(entry.frameSize, 't'), 0), 0);
        EXPECT_EQ(sizes(receiver.datagrams()), entry.datagrams) << entry.mtu << "/" << entry.packetSize;
        EXPECT_EQ(
            log.contains("packet size[1460] is bigger than MTU[1000], will cause IP Fragments"), entry.fragmentWarning);
    }
    CStreamLogCapture log;
    int zero = 0;
    EXPECT_EQ(channel->setOption("PKTSIZE", &zero, 4), -1);
    EXPECT_EQ(channel->setOption("PKTSIZE", nullptr, 4), -1);
    setOption("MTUX", 5);
    EXPECT_TRUE(log.contains("Unrecongized opt (MTUX), which will take no effect"));
    // The last unit stands.
    EXPECT_EQ(send(std::string(200, 't'), 0), 0);
    EXPECT_EQ(sizes(receiver.datagrams()), (std::vector<size_t> { 98, 98, 4 }));
}

TEST_F(IndependentChannel, SlicesOfTheStrategyEndAtWholePackets)
{
    UdpSocket receiver;
    addSending(2, receiver.port);
    auto* strategy = new CFakeStrategy;
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    EXPECT_TRUE(strategy->started);
    // 104 + 204 + 54 bytes.
    std::string frame = packets(2, { 100, 200, 50 });
    static const struct {
        int length;
        bool all;
        int result;
        std::vector<size_t> datagrams;
    } cases[] = {
        // The second packet straddles the length: it waits, or with the
        // last-slice flag the rest counts as consumed.
        { 300, false, 104, { 100 } },
        { 300, true, 300, { 100 } },
        { 362, false, 362, { 100, 200, 50 } },
        { 2, false, 0, {} },
        { 2, true, 2, {} },
        { 104, false, 104, { 100 } },
        // More than the frame holds.
        { 363, false, -1, {} },
    };
    for (const auto& entry : cases) {
        ASSERT_EQ(send(frame, 2), 0);
        ASSERT_EQ(strategy->queue.size(), 1u);
        EXPECT_EQ(strategy->sendSlice(entry.length, entry.all), entry.result) << entry.length << "/" << entry.all;
        EXPECT_EQ(sizes(receiver.datagrams(100)), entry.datagrams) << entry.length << "/" << entry.all;
        strategy->resetbuffer();
    }
    // From an offset the slice starts at the packet that waited.
    ASSERT_EQ(send(frame, 2), 0);
    EXPECT_EQ(strategy->sendSlice(300), 104);
    EXPECT_EQ(strategy->sendSlice(258), 258);
    EXPECT_TRUE(strategy->queue.empty());
    EXPECT_EQ(sizes(receiver.datagrams()), (std::vector<size_t> { 100, 200, 50 }));

    CStreamLogCapture log;
    ASSERT_EQ(send(packets(3, { 10 }), 2), 0);
    EXPECT_EQ(strategy->sendSlice(14), -1);
    EXPECT_TRUE(log.contains("invalid header,header->dollar=0x24, head_channel = 3, channel = 2"));
    strategy->resetbuffer();
    // Raw bytes in send units.
    setOption("PKTHDR", 0);
    setOption("PKTSIZE", 188);
    ASSERT_EQ(send(std::string(3000, 'r'), 2), 0);
    EXPECT_EQ(strategy->sendSlice(3000), 3000);
    EXPECT_EQ(sizes(receiver.datagrams()), (std::vector<size_t> { 1316, 1316, 368 }));
    // A channel removed while its frame waits.
    ASSERT_EQ(send(std::string(10, 'r'), 2), 0);
    ASSERT_EQ(channel->removeDataChannel(2), 0);
    EXPECT_EQ(strategy->sendSlice(10), -1);
}

// Every other datagram to a closed port fails; such packets are skipped and
// one failure in 30 is logged.
TEST_F(IndependentChannel, FailedDatagramsOfTheStrategyAreSkippedWithOneWarningInThirty)
{
    // Send only: a receiving channel's reactor may read the port's refusal
    // before the next send does, and the send then sees no failure.
    channel->destroy();
    channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_NE(nullptr, channel);
    int closedPort;
    {
        UdpSocket gone;
        closedPort = gone.port;
    }
    addSending(0, closedPort);
    auto* strategy = new CFakeStrategy;
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    setOption("PKTHDR", 0);
    setOption("MTU", 100);
    setOption("PKTSIZE", 100);
    CStreamLogCapture log;
    ASSERT_EQ(send(std::string(300 * 100, 'f'), 0), 0);
    EXPECT_EQ(strategy->sendSlice(300 * 100), 300 * 100);
    std::string text = log.text();
    std::regex warning("send ret = -1, per_sent = 100, allFlag = 0, length = 30000, sendFailCount = (\\d+), "
                       "error: Connection refused");
    std::vector<int> counts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), warning); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoi((*it)[1]));
    }
    ASSERT_GE(counts.size(), 3u);
    for (size_t i = 0; i < counts.size(); ++i) {
        EXPECT_EQ(counts[i] % 30, 0);
        if (i > 0) {
            EXPECT_EQ(counts[i] - counts[i - 1], 30);
        }
    }
}

TEST_F(IndependentChannel, SendOnlyModeStoresNoCallbackAndReceivesNothing)
{
    channel->destroy();
    channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    CStreamLogCapture log;
    EXPECT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    EXPECT_TRUE(log.contains("setMediaCallback is not supported while working on workModeSendOnly!"));
    // Again: nothing was stored, so nothing is refused.
    EXPECT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    UdpSocket ours;
    ASSERT_EQ(channel->addDataChannel(ours.fd, 0, nullptr, 0, false), 0);
    EXPECT_TRUE(
        log.contains("transport->startReceive() is not supported while working on workModeSendOnly, channelId:0"));
    UdpSocket peer;
    peer.sendTo(ours.port, "hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(recorder.calls().empty());
    // Still waiting in the socket.
    EXPECT_EQ(ours.datagrams(0), std::vector<std::string> { "hello" });
}

TEST_F(IndependentChannel, DatagramsReachTheMediaCallbackOnTheirChannelIds)
{
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    EXPECT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), -1);
    UdpSocket rtp;
    UdpSocket rtcp;
    int rtpPort = rtp.port;
    int rtcpPort = rtcp.port;
    ASSERT_EQ(channel->addDataChannel(rtp.release(), 4, nullptr, 0, true), 0);
    ASSERT_EQ(channel->addDataChannel(rtcp.release(), 5, nullptr, 0, true), 0);
    UdpSocket peer;
    peer.sendTo(rtpPort, "rtp");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 1; }));
    peer.sendTo(rtcpPort, "rtcp");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 2; }));
    EXPECT_EQ(recorder.calls()[0].channel, 4);
    EXPECT_EQ(recorder.calls()[0].bytes, "rtp");
    EXPECT_EQ(recorder.calls()[1].channel, 5);
    EXPECT_EQ(recorder.calls()[1].bytes, "rtcp");
    // Stopped channels stay but receive no more.
    EXPECT_EQ(channel->stop(), 0);
    peer.sendTo(rtpPort, "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.calls().size(), 2u);
    UdpSocket another;
    EXPECT_EQ(channel->addDataChannel(another.fd, 4, nullptr, 0, false), -1);
}

// Once a stop has returned, the reading loop the reactor is in delivers no
// more: at the first of two datagrams that waited in the socket, another
// thread stops the channel, and the callback returns once that stop has
// returned or waits for the delivery.
TEST_F(IndependentChannel, NothingIsDeliveredAfterAStopReturned)
{
    struct CStopper {
        CTransportChannelIndepent* channel;
        std::thread stopping;
        std::atomic<int> thread { 0 };
        std::atomic<bool> stopped { false };
        std::atomic<bool> returned { false };
        std::mutex lock;
        std::vector<std::pair<std::string, bool>> calls;
        void onData(int, CMediaFrame& frame)
        {
            {
                std::lock_guard<std::mutex> guard(lock);
                calls.emplace_back(std::string(reinterpret_cast<const char*>(frame.getBuffer()), frame.size()),
                    stopped.load());
            }
            if (stopping.joinable()) {
                return;
            }
            stopping = std::thread([this] {
                thread = TransportTest::currentThreadId();
                channel->stop();
                stopped = true;
            });
            EXPECT_TRUE(TransportTest::doneOrBlocked(thread, stopped));
            returned = true;
        }
        ~CStopper()
        {
            if (returned && stopping.joinable()) {
                stopping.join();
            }
        }
    } stopper;
    stopper.channel = channel;
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CStopper::onData, &stopper)), 0);
    UdpSocket rtp;
    UdpSocket peer;
    peer.sendTo(rtp.port, "first");
    peer.sendTo(rtp.port, "second");
    const int fd = rtp.release();
    ASSERT_EQ(channel->addDataChannel(fd, 4, nullptr, 0, true), 0);
    // Both datagrams are out of the socket once the loop read the second.
    ASSERT_TRUE(eventually([&] {
        int queued = -1;
        return stopper.returned && stopper.stopped && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
    }));
    // This stop waits for a delivery under way.
    EXPECT_EQ(channel->stop(), 0);
    std::lock_guard<std::mutex> guard(stopper.lock);
    ASSERT_FALSE(stopper.calls.empty());
    EXPECT_EQ(stopper.calls[0].first, "first");
    for (const auto& call : stopper.calls) {
        EXPECT_FALSE(call.second) << call.first << " came after the stop returned";
    }
}

// A data channel with a source takes datagrams only from it, also those
// that waited in the socket before: from its port, or, with port 0, from
// the port of the first datagram of its address.
TEST_F(IndependentChannel, ADataChannelWithASourceTakesOnlyItsDatagrams)
{
    for (bool fixedPort : { true, false }) {
        SCOPED_TRACE(fixedPort ? "fixed port" : "first port");
        CRecorder calls;
        CTransportChannelIndepent* own = CTransportChannelIndepent::create(0);
        ASSERT_NE(own, nullptr);
        ASSERT_EQ(own->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &calls)), 0);
        UdpSocket source(0, "127.0.0.2");
        UdpSocket otherPort(0, "127.0.0.2");
        UdpSocket otherHost(0, "127.0.0.3");
        ASSERT_GT(source.port, 0);
        UdpSocket ours;
        const int port = ours.port;
        otherHost.sendTo(port, "waiting, other host");
        source.sendTo(port, "waiting, source");
        NetFramework::CSockAddrStorage from("127.0.0.2", static_cast<uint16_t>(fixedPort ? source.port : 0));
        ASSERT_EQ(own->addDataChannel(ours.release(), 2, nullptr, 0, true, &from), 0);
        otherPort.sendTo(port, "other port");
        otherHost.sendTo(port, "other host");
        source.sendTo(port, "source");
        // Datagrams of one socket are taken in order: the last came after the others.
        ASSERT_TRUE(eventually([&] { return calls.calls().size() == 2; }));
        EXPECT_EQ(calls.calls()[0].bytes, "waiting, source");
        EXPECT_EQ(calls.calls()[1].bytes, "source");
        own->destroy();
    }
}


TEST_F(IndependentChannel, DataChannelsComeAndGo)
{
    CStreamLogCapture log;
    EXPECT_EQ(channel->addDataChannel(-1, 0, nullptr, 0, false), -1);
    EXPECT_TRUE(log.contains("addDataChannel >>> invalid parameter. channelId:0"));
    EXPECT_EQ(channel->addDataChannel(-1, -2, "127.0.0.1", 9, false), -1);
    EXPECT_EQ(channel->addDataChannel(-1, 0, "not an address", 9, false), -1);
    EXPECT_TRUE(log.contains("addDataChannel >>> setOption failed."));
    // A failed channel adds nothing.
    EXPECT_EQ(channel->removeDataChannel(0), -1);
    EXPECT_TRUE(log.contains("removeDataChannel >>> invalid parameter. channelId:0"));
    UdpSocket receiver;
    addSending(0, receiver.port);
    EXPECT_EQ(channel->addDataChannel(-1, 0, "127.0.0.1", receiver.port, false), -1);
    EXPECT_TRUE(log.contains("current channel has been set already. channelId:0"));

    static const struct {
        int option;
        const char* line;
    } options[] = {
        { 0, "udp send buf is 65536" },
        { 1, "udp recv buf is 65536" },
        { 4, "TTL is 65536" },
        { 6, "ssrc is 0x10000" },
        { 3, "Now do not support optionName(3)" },
        { 5, "Now do not support optionName(5)" },
    };
    for (const auto& entry : options) {
        EXPECT_EQ(channel->configDataChannel(0, entry.option, 65536), 0);
        EXPECT_TRUE(log.contains(entry.line)) << entry.line;
    }
    EXPECT_EQ(channel->configDataChannel(7, 0, 1), -1);
    EXPECT_TRUE(log.contains("the channelId(7) is invalid"));

    EXPECT_EQ(send(packets(0, { 5 }), 0), 0);
    EXPECT_EQ(receiver.datagrams(), std::vector<std::string> { "aaaaa" });
    EXPECT_EQ(channel->removeDataChannel(0), 0);
    EXPECT_EQ(send(packets(0, { 5 }), 0), -1);

    int value = 1;
    EXPECT_EQ(channel->setStrategy(0, nullptr), -1);
    EXPECT_EQ(channel->setStrategy(1, &value), -1);
    EXPECT_EQ(channel->setStrategy(0, &value), -1);
    EXPECT_TRUE(log.contains("CTransportChannelIndepent::setStrategy error. "));
    auto* strategy = new CFakeStrategy;
    EXPECT_EQ(channel->setTransStrategyProcessor(nullptr), -1);
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    EXPECT_EQ(channel->setTransStrategyProcessor(strategy), -1);
    value = 32;
    EXPECT_EQ(channel->setStrategy(0, &value), 0);
    EXPECT_EQ(strategy->algorithm, 32);
}

namespace {

// Hands every frame back twice, or refuses frames; keeps the media indexes
// it was given. Sending thread and reactor thread in turn.
class CTwiceAdapter : public IMediaAdapter {
public:
    int inputData(int mediaIndex, CMediaFrame& frame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        indexes.push_back(mediaIndex);
        held = frame;
        copies = 2;
        return refuse ? failed : outputReady;
    }
    int getOutput(int, CMediaFrame& frame) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (copies == 0) {
            return -1;
        }
        --copies;
        frame = held;
        return 0;
    }
    void destroy() override { delete this; }

    std::mutex lock;
    std::vector<int> indexes;
    CMediaFrame held;
    int copies = 0;
    bool refuse = false;
};

} // namespace

TEST_F(IndependentChannel, TheMediaAdapterSitsOnBothPathsWithIndexIdOverTwo)
{
    auto* adapter = new CTwiceAdapter;
    ASSERT_EQ(channel->setMediaAdapter(adapter), 0);
    EXPECT_EQ(channel->setMediaAdapter(adapter), -1);
    EXPECT_EQ(channel->setMediaAdapter(nullptr), -1);
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    UdpSocket receiver;
    addSending(3, receiver.port);
    EXPECT_EQ(send(packets(3, { 7 }), 3), 0);
    EXPECT_EQ(receiver.datagrams(), (std::vector<std::string> { "aaaaaaa", "aaaaaaa" }));
    adapter->refuse = true;
    EXPECT_EQ(send(packets(3, { 7 }), 3), -1);
    adapter->refuse = false;
    UdpSocket ours;
    int ourPort = ours.port;
    ASSERT_EQ(channel->addDataChannel(ours.release(), 4, nullptr, 0, true), 0);
    receiver.sendTo(ourPort, "rtp");
    ASSERT_TRUE(eventually([&] { return recorder.calls().size() == 2; }));
    EXPECT_EQ(recorder.calls()[1].channel, 4);
    EXPECT_EQ(recorder.calls()[1].bytes, "rtp");
    std::lock_guard<std::mutex> guard(adapter->lock);
    EXPECT_EQ(adapter->indexes, (std::vector<int> { 1, 1, 2 }));
}

namespace {

struct PushState {
    std::atomic<bool> inPush { false };
    std::atomic<bool> closed { false };
    std::atomic<bool> deletedInPush { false };
};

// A push that lasts until the strategy is closed, and a moment beyond.
class CSlowStrategy : public CFakeStrategy {
public:
    explicit CSlowStrategy(PushState& state)
        : m_state(state)
    {
    }
    ~CSlowStrategy() override
    {
        if (m_state.inPush) {
            m_state.deletedInPush = true;
        }
    }
    int pushFrame(FramePtr&) override
    {
        PushState& state = m_state;
        state.inPush = true;
        eventually([&] { return state.closed.load(); }, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.inPush = false;
        return 0;
    }
    int close() override
    {
        m_state.closed = true;
        return 0;
    }

private:
    PushState& m_state;
};

} // namespace

// destroy used to delete the strategy while another thread was inside its
// pushFrame.
TEST_F(IndependentChannel, DestroyWaitsForAPushInProgress)
{
    UdpSocket receiver;
    addSending(0, receiver.port);
    PushState state;
    ASSERT_EQ(channel->setTransStrategyProcessor(new CSlowStrategy(state)), 0);
    CTransportChannelIndepent* target = channel;
    std::thread sender([&] {
        CMediaFrame frame = frameOf(packets(0, { 10 }));
        target->sendMedia(frame, 0, 1);
    });
    ASSERT_TRUE(eventually([&] { return state.inPush.load(); }));
    channel->destroy();
    channel = nullptr;
    sender.join();
    EXPECT_FALSE(state.deletedInPush);
}

// Through the real adaptive sender with uniform sending: every packet one
// datagram, whole and in order; then the receiver's port closes and the
// sending goes on without harm.
TEST_F(IndependentChannel, TheAdaptiveSenderSendsWholePacketsInOrderAndOutlivesAClosedPort)
{
    TransportTest::CAdaptiveSenderThreads threads;
    auto receiver = std::make_unique<UdpSocket>();
    addSending(2, receiver->port);
    auto* strategy = new CTransportStrategy;
    ASSERT_EQ(strategy->init(0, NetAutoAdaptor::ChannelInfo::HdlUniform), 0);
    ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
    std::vector<std::string> sent;
    auto sendFrames = [&](int count) {
        for (int n = 0; n < count; ++n) {
            std::string bytes;
            for (int size : { 1400, 1000, 300 }) {
                std::string payload(static_cast<size_t>(size), static_cast<char>('a' + n % 26));
                std::string tag = std::to_string(sent.size());
                payload.replace(0, tag.size(), tag);
                sent.push_back(payload);
                bytes += interleaved(2, payload);
            }
            ASSERT_GE(send(bytes, 2), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    sendFrames(30);
    std::vector<std::string> received;
    ASSERT_TRUE(eventually([&] {
        for (const std::string& datagram : receiver->datagrams(50)) {
            received.push_back(datagram);
        }
        return received.size() >= sent.size();
    }, 10000));
    EXPECT_EQ(received, sent);
    receiver.reset();
    sent.clear();
    sendFrames(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    channel->destroy();
    channel = nullptr;
}

namespace {

bool isRtp(const std::string& datagram, int payloadType)
{
    return datagram.size() >= 12 && static_cast<uint8_t>(datagram[0]) >> 6 == 2
        && (static_cast<uint8_t>(datagram[1]) & 0x7f) == payloadType;
}

bool isSenderReport(const std::string& datagram)
{
    return datagram.size() >= 28 && static_cast<uint8_t>(datagram[0]) >> 6 == 2
        && static_cast<uint8_t>(datagram[1]) == 200;
}

uint16_t rtpSequence(const std::string& datagram)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(datagram[2]) << 8 | static_cast<uint8_t>(datagram[3]));
}

} // namespace

// ffmpeg sends the clip's H.264 and AAC as RTP with RTCP on port + 1; the
// video packets then go out again through a second channel as datagrams.
TEST_F(IndependentChannel, RtpAndRtcpOfFfmpegArriveOnTheirChannelIdsAndGoOutAgainWhole)
{
    int port = Rig::freePort(SOCK_DGRAM, 4);
    ASSERT_GT(port, 0);
    ASSERT_EQ(channel->setMediaCallback(CTransportChannel::MediaCallback(&CRecorder::onData, &recorder)), 0);
    for (int id = 0; id < 4; ++id) {
        UdpSocket socket(port + id);
        ASSERT_EQ(socket.port, port + id);
        ASSERT_EQ(channel->addDataChannel(socket.release(), id, nullptr, 0, true), 0);
    }
    std::string clip = Rig::h264AacClip();
    std::string to = "rtp://127.0.0.1:";
    Orvik::Test::commandOutput("ffmpeg -v error -re -i '" + clip + "' -map 0:v -c copy -f rtp " + to
        + std::to_string(port) + " -map 0:a -c copy -f rtp " + to + std::to_string(port + 2) + " > /dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::map<int, std::vector<std::string>> received;
    for (const CRecorder::Call& call : recorder.calls()) {
        received[call.channel].push_back(call.bytes);
    }
    ASSERT_GE(received[0].size(), 100u);
    ASSERT_GE(received[2].size(), 10u);
    const std::vector<std::string>& video = received[0];
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_TRUE(isRtp(video[i], 96));
        EXPECT_EQ(rtpSequence(video[i]), static_cast<uint16_t>(rtpSequence(video[0]) + i));
    }
    for (const std::string& packet : received[2]) {
        EXPECT_TRUE(isRtp(packet, 97));
    }
    for (int id : { 1, 3 }) {
        ASSERT_FALSE(received[id].empty()) << id;
        EXPECT_TRUE(isSenderReport(received[id][0])) << id;
    }

    CTransportChannelIndepent* relay = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    UdpSocket receiver;
    ASSERT_EQ(relay->addDataChannel(-1, 0, "127.0.0.1", receiver.port, true), 0);
    std::vector<std::string> relayed;
    for (size_t first = 0; first < video.size(); first += 8) {
        std::string frame;
        for (size_t i = first; i < video.size() && i < first + 8; ++i) {
            frame += interleaved(0, video[i]);
        }
        CMediaFrame media = frameOf(frame);
        ASSERT_EQ(relay->sendMedia(media, 0, 1), 0);
        for (const std::string& datagram : receiver.datagrams(20)) {
            relayed.push_back(datagram);
        }
    }
    relay->destroy();
    EXPECT_EQ(relayed, video);
}

namespace {

using MpegTest::SourceFrame;

} // namespace

// Private H.264 and AAC frames made RTP by the encoder go out through the
// channel, RTP on ids 0 and 2, the BYEs on their RTCP ids 1 and 3; ffmpeg,
// reading our description, decodes them to the frames of the source.
TEST_F(IndependentChannel, PrivateFramesInRtpDecodeInFfmpegAsTheSource)
{
    std::string videoPath = MpegTest::h264Clip();
    std::string audioPath = MpegTest::aacClip();
    std::vector<SourceFrame> video = MpegTest::sourceFrames(videoPath, 40, false);
    std::vector<SourceFrame> audio = MpegTest::sourceFrames(audioPath, 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    RtpTest::CFfmpegRtpReceiver ffmpeg({ { "video", 0, 96, "H264/90000", "packetization-mode=1" },
                                           { "audio", 0, 97, "MPEG4-GENERIC/48000/1",
                                               RtpTest::aacHbrFmtp + RtpTest::aacConfigOf(audio[0].bytes) } },
        "framemd5");
    ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();
    int port = ffmpeg.port(0);
    for (int id = 0; id < 4; ++id) {
        addSending(id, port + id);
    }
    const uint32_t videoSsrc = 0x5EED;
    const uint32_t audioSsrc = 0xA0D10;
    CStreamParserPtr videoEncoder = RtpTest::rtpEncoder(encodeTypeH264, 96, videoSsrc, 90000, 0);
    CStreamParserPtr audioEncoder = RtpTest::rtpEncoder(encodeTypeAac, 97, audioSsrc, 48000, 2);
    for (const SourceFrame& source : MpegTest::privateFrames(MpegTest::interleave(video, audio))) {
        bool isAudio = source.type == 'A';
        CMediaFrame frame = frameOf(source.bytes);
        frame.setType(source.type);
        frame.setTimestamp(static_cast<int64_t>(source.timeMs));
        CStreamParser* encoder = isAudio ? audioEncoder.get() : videoEncoder.get();
        ASSERT_EQ(encoder->Input(frame), CStreamParser::inputOutputReady);
        CMediaFrame packets = encoder->Output();
        ASSERT_TRUE(packets.valid());
        EXPECT_FALSE(encoder->Output().valid());
        ASSERT_EQ(channel->sendMedia(packets, isAudio ? 2 : 0, 1), 0);
        // Paced, so that ffmpeg's one decoding thread keeps up on loopback.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (packets.size() / 1000 + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(send(interleaved(1, RtpTest::rtcpBye(videoSsrc)), 1), 0);
    EXPECT_EQ(send(interleaved(3, RtpTest::rtcpBye(audioSsrc)), 3), 0);
    std::string decoded = ffmpeg.decoded();
    std::vector<std::string> videoMd5s
        = RtpTest::md5Column(Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i " + videoPath + " -f framemd5 -"));
    std::vector<std::string> audioMd5s
        = RtpTest::md5Column(Orvik::Test::commandOutput("ffmpeg -v error -nostdin -i " + audioPath + " -f framemd5 -"));
    ASSERT_EQ(videoMd5s.size(), video.size());
    ASSERT_FALSE(audioMd5s.empty());
    EXPECT_EQ(RtpTest::md5Column(decoded, 0), videoMd5s) << ffmpeg.errors();
    EXPECT_EQ(RtpTest::md5Column(decoded, 1), audioMd5s) << ffmpeg.errors();
}

// The clip's H.264 as RTP through the adaptive sender, sending each frame at
// once and sending uniformly, to a relay whose token bucket passes 3 times
// the mean rate in bursts of two packets (5 % loss, 50 ms delay): whatever
// arrives is one whole RTP packet a datagram, and uniform sending loses
// clearly fewer datagrams to the bucket. Its slices of 1400 bytes are shorter than
// these packets; what a slice cannot send goes with the next one, so a key
// frame's packets still leave over several ticks. Only the bucket's drops
// are compared: its random loss is seeded and comes after the bucket.
TEST_F(IndependentChannel, ThroughALossyTokenBucketEachDatagramIsOneWholeRtpPacket)
{
    TransportTest::CAdaptiveSenderThreads threads;
    std::vector<SourceFrame> clip = MpegTest::sourceFrames(MpegTest::h264Clip(), 40, false);
    ASSERT_FALSE(clip.empty());
    CStreamParserPtr encoder = RtpTest::rtpEncoder(encodeTypeH264, 96, 0x5EED, 90000, 0);
    std::vector<std::string> frames;
    std::set<std::string> sentPackets;
    size_t total = 0;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < clip.size(); ++i) {
            CMediaFrame frame = frameOf(clip[i].bytes);
            frame.setType(clip[i].type);
            frame.setTimestamp(static_cast<int64_t>((round * clip.size() + i) * 40));
            ASSERT_EQ(encoder->Input(frame), CStreamParser::inputOutputReady);
            CMediaFrame out = encoder->Output();
            std::string bytes(reinterpret_cast<const char*>(out.getBuffer()), out.size());
            for (size_t at = 0; at + 4 <= bytes.size();) {
                size_t length = static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
                sentPackets.insert(bytes.substr(at + 4, length));
                at += 4 + length;
            }
            total += bytes.size();
            frames.push_back(bytes);
        }
    }
    const double seconds = rounds * clip.size() * 0.04;
    const int policies[] = {NetAutoAdaptor::ChannelInfo::HdlNone, NetAutoAdaptor::ChannelInfo::HdlUniform};
    int bucketDrops[2] = {-1, -1};
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(policies[p]);
        channel->destroy();
        channel = CTransportChannelIndepent::create(0);
        UdpSocket receiver;
        int relayPort = Rig::freePort(SOCK_DGRAM);
        Orvik::Test::CTempDir dir("relay");
        Rig::CChildProcess relay({"/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/udp_relay.py", "--port",
                                  std::to_string(relayPort), "--to", std::to_string(receiver.port), "--rate",
                                  std::to_string(3 * total / seconds), "--burst", "3000", "--quiet", "1"},
                                 dir.path("out"), dir.path("err"));
        ASSERT_TRUE(eventually([&] { return Orvik::Test::readFile(dir.path("out")).find("ready") != std::string::npos; }));
        addSending(0, relayPort);
        auto* strategy = new CTransportStrategy;
        ASSERT_EQ(strategy->init(0, policies[p]), 0);
        ASSERT_EQ(channel->setTransStrategyProcessor(strategy), 0);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> arrived;
        for (size_t i = 0; i < frames.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
            CMediaFrame frame = frameOf(frames[i]);
            frame.setLevel(clip[i % clip.size()].type == 'I' ? 1 : 10);
            EXPECT_GE(channel->sendMedia(frame, 0, 1), 0);
            for (const std::string& datagram : receiver.datagrams(0)) {
                arrived.push_back(datagram);
            }
        }
        ASSERT_TRUE(eventually([&] { return !relay.running(); }, 20000));
        for (const std::string& datagram : receiver.datagrams(100)) {
            arrived.push_back(datagram);
        }
        std::istringstream report(Orvik::Test::readFile(dir.path("out")));
        std::string word;
        report >> word >> word >> bucketDrops[p];
        ASSERT_EQ(word, "bucket") << Orvik::Test::readFile(dir.path("out")) << Orvik::Test::readFile(dir.path("err"));
        EXPECT_FALSE(arrived.empty());
        for (const std::string& datagram : arrived) {
            EXPECT_EQ(sentPackets.count(datagram), 1u) << datagram.size();
        }
    }
    std::printf("datagrams lost to the bucket: at once %d, uniform %d\n", bucketDrops[0], bucketDrops[1]);
#if !defined(__SANITIZE_THREAD__)
    // The pacing itself: under TSan a loaded machine holds the sending
    // thread up and what it sends late goes out in bursts either way.
    EXPECT_LT(bucketDrops[1] * 3, bucketDrops[0] * 2) << "uniform sending loses under two thirds as many";
#endif
    channel->destroy();
    channel = nullptr;
}

// Seven TS packets per datagram, as the TS multicast channel sends them:
// ffmpeg's transport stream and ours of the private frames.
TEST_F(IndependentChannel, ATransportStreamInUnitsOfSevenPacketsIsReadByFfprobe)
{
    std::vector<SourceFrame> frames
        = MpegTest::privateFrames(MpegTest::interleave(MpegTest::sourceFrames(MpegTest::h264Clip(), 40, false),
            MpegTest::sourceFrames(MpegTest::aacClip(), 1024 * 1000.0 / 48000, true)));
    const struct {
        const char* name;
        std::string ts;
    } cases[] = {
        { "ffmpeg's", Orvik::Test::readFile(Rig::clip("-i '" + Rig::h264AacClip() + "' -c copy", "ts")) },
        { "ours", MpegTest::encode(packetTypeTs, frames, encodeTypeH264, encodeTypeAac) },
    };
    channel->destroy();
    channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    setOption("PKTHDR", 0);
    setOption("PKTSIZE", 188);
    setOption("MTU", 1460);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& ts = c.ts;
        ASSERT_GT(ts.size(), 100000u);
        int port = Rig::freePort(SOCK_DGRAM);
        ASSERT_GT(port, 0);
        addSending(0, port);
        std::atomic<bool> done { false };
        std::string probed;
        std::thread probe([&] {
            probed = Orvik::Test::commandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "
                                                "'udp://127.0.0.1:"
                + std::to_string(port) + "?timeout=10000000' 2>&1");
            done = true;
        });
        ASSERT_TRUE(eventually([&] { return portTaken(port) || done; }));
        // The stream again and again until ffprobe has seen enough of it; it
        // leaves at once, so the last sends may meet a closed port.
        const size_t chunk = 8 * 1316;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (size_t offset = 0; !done && std::chrono::steady_clock::now() < limit;
             offset = offset + chunk < ts.size() ? offset + chunk : 0) {
            send(ts.substr(offset, chunk), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        probe.join();
        EXPECT_NE(probed.find("h264"), std::string::npos) << probed;
        EXPECT_NE(probed.find("aac"), std::string::npos) << probed;
        ASSERT_EQ(channel->removeDataChannel(0), 0);
    }
}
