#include "tunnel/PTCP/Ptcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/Infra3/Thread.h"
#include "net/tests/NetNamespace.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/PTCP/PhonyTcpTimer.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/PhonyTcpPair.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;
using TunnelTest::Bytes;
using TunnelTest::CLogLines;
using TunnelTest::makePacket;
using TunnelTest::makeSegment;
using TunnelTest::SegmentFields;

namespace {

class PtcpInNamespace : public NetTest::PrivateNetwork { };

const auto deadline = std::chrono::seconds(120);

// Any thread reports; the test thread waits on m_cv.
struct Events : IPtcpNotify {
    void onConnect(int result) override { bump(connects, result); }
    void onException(int error) override { bump(exceptions, error); }
    void onClose() override { }
    void onReadable() override { bump(readables, 0); }
    void onWriteable() override { bump(writeables, 0); }
    void bump(std::atomic<int>& counter, int value)
    {
        std::lock_guard<std::mutex> g(m);
        ++counter;
        last = value;
        cv.notify_all();
    }
    void waitAWhile()
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(5));
    }
    template <typename F> bool waitFor(F done)
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        std::unique_lock<std::mutex> g(m);
        while (!done()) {
            if (cv.wait_until(g, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)))
                    == std::cv_status::timeout
                && std::chrono::steady_clock::now() >= end) {
                return done();
            }
        }
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> connects { 0 }, exceptions { 0 }, readables { 0 }, writeables { 0 };
    std::atomic<int> last { -1 };
};

int udpSocket(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

void sendTo(int fd, uint16_t port, const Bytes& d)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Forwards datagrams between two ends, losing, holding back (reordering)
// and doubling some of them; runs on its own thread.
class Impairer {
public:
    Impairer(int lossPercent, int reorderPercent, int duplicatePercent, uint32_t seed)
        : m_loss(lossPercent)
        , m_reorder(reorderPercent)
        , m_duplicate(duplicatePercent)
        , m_dice(seed)
    {
        m_fd[0] = udpSocket(&m_port[0]);
        m_fd[1] = udpSocket(&m_port[1]);
        m_thread = std::thread([this] { run(); });
    }
    ~Impairer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd[0]);
        close(m_fd[1]);
    }
    // The port the end at side i sends to; side 0 faces the connecting end.
    uint16_t port(int side) const { return m_port[side]; }
    // Where side i's datagrams come from and go to.
    void setEnd(int side, uint16_t port) { m_end[side] = port; }

private:
    void run()
    {
        std::vector<uint8_t> buf(65536);
        std::deque<Bytes> held[2];
        while (!m_stop) {
            pollfd p[2] = { { m_fd[0], POLLIN, 0 }, { m_fd[1], POLLIN, 0 } };
            if (poll(p, 2, 10) <= 0) {
                continue;
            }
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & POLLIN)) {
                    continue;
                }
                ssize_t n = recv(m_fd[side], buf.data(), buf.size(), 0);
                if (n <= 0) {
                    continue;
                }
                int other = 1 - side;
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(m_end[other].load());
                Bytes d(buf.begin(), buf.begin() + n);
                int r = static_cast<int>(m_dice() % 100);
                std::vector<Bytes> out;
                if (r < m_loss) {
                } else if (r < m_loss + m_reorder) {
                    held[side].push_back(d);
                    continue;
                } else {
                    out.push_back(d);
                    if (r < m_loss + m_reorder + m_duplicate) {
                        out.push_back(d);
                    }
                }
                while (!held[side].empty()) {
                    out.push_back(held[side].front());
                    held[side].pop_front();
                }
                for (const Bytes& o : out) {
                    sendto(m_fd[other], o.data(), o.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                }
            }
        }
    }

    int m_loss, m_reorder, m_duplicate;
    std::mt19937 m_dice;
    int m_fd[2];
    uint16_t m_port[2];
    std::atomic<uint16_t> m_end[2] = { { 0 }, { 0 } };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

void releasePtcp(CPtcp* p)
{
    if (p != nullptr) {
        p->release();
    }
}
typedef std::unique_ptr<CPtcp, decltype(&releasePtcp)> PtcpHolder;

// One connected pair of CPtcp ends over loopback, directly or through an impairer.
struct Link {
    Events events[2];
    PtcpHolder end[2] = { PtcpHolder(nullptr, releasePtcp), PtcpHolder(nullptr, releasePtcp) };
    int fd[2] = { -1, -1 };
    uint16_t port[2] = { 0, 0 };

    // beforeConnect runs once both sockets are bound, before either end speaks.
    explicit Link(Impairer* via, const std::function<void(Link&)>& beforeConnect = nullptr)
    {
        fd[0] = udpSocket(&port[0]);
        fd[1] = udpSocket(&port[1]);
        if (beforeConnect) {
            beforeConnect(*this);
        }
        if (via != nullptr) {
            via->setEnd(0, port[0]);
            via->setEnd(1, port[1]);
        }
        for (int i = 0; i < 2; ++i) {
            end[i].reset(new CPtcp(&events[i], 0));
            int one = 1, sendBuffer = 1 << 20, recvBuffer = 1 << 20, ackDelay = 10;
            end[i]->setsockopt(ptcpOptPacketMode, &one, 4);
            end[i]->setsockopt(ptcpOptSendBuffer, &sendBuffer, 4);
            end[i]->setsockopt(ptcpOptRecvBuffer, &recvBuffer, 4);
            end[i]->setsockopt(ptcpOptAckDelay, &ackDelay, 4);
            EXPECT_EQ(0, end[i]->bind(fd[i]));
        }
        EXPECT_EQ(0, end[1]->listen("127.0.0.1", via ? via->port(1) : port[0]));
        EXPECT_EQ(0, end[0]->connect("127.0.0.1", via ? via->port(0) : port[1]));
    }
    ~Link()
    {
        end[0].reset();
        end[1].reset();
        close(fd[0]);
        close(fd[1]);
    }
};

// Sends count random packets (1 to 2024 bytes, seeded) from end `from` (0
// by default) and checks each one at the other end against the regenerated
// sequence; keeps the longest wait between two packets received.
struct Transfer {
    Transfer(Link& l, size_t packets, uint32_t seed, int fromEnd = 0)
        : link(l)
        , count(packets)
        , gen(seed)
        , check(seed)
        , from(fromEnd)
    {
    }
    // One step of sending and reading; true when everything arrived.
    bool step()
    {
        while (sent < count) {
            if (!next.valid()) {
                size_t n = static_cast<size_t>(size(gen));
                next = CPacket(n);
                for (size_t i = 0; i < n; ++i) {
                    next.getBuffer()[i] = static_cast<uint8_t>(gen());
                }
            }
            if (link.end[from]->send(next, 0) < 0) {
                break;
            }
            next.reset();
            ++sent;
        }
        CPacket in;
        while (got < count && link.end[1 - from]->recv(in, true) > 0) {
            link.end[1 - from]->pop();
            auto now = std::chrono::steady_clock::now();
            if (got > 0) {
                longestGap = std::max(longestGap, now - lastArrival);
            }
            lastArrival = now;
            size_t n = static_cast<size_t>(size(check));
            bool same = in.size() == n;
            for (size_t i = 0; i < n; ++i) {
                uint8_t want = static_cast<uint8_t>(check());
                same = same && i < in.size() && in.getBuffer()[i] == want;
            }
            if (!same) {
                ADD_FAILURE() << "packet " << got << " differs";
                failed = true;
            }
            bytes += in.size();
            ++got;
        }
        return got == count || failed;
    }
    Link& link;
    size_t count;
    std::mt19937 gen, check;
    std::uniform_int_distribution<int> size { 1, ptcpMaxPacket };
    const int from;
    CPacket next;
    size_t sent = 0, got = 0;
    uint64_t bytes = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point lastArrival;
    std::chrono::steady_clock::duration longestGap { 0 };
};

bool runAll(std::vector<std::unique_ptr<Transfer>>& transfers)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        bool all = true;
        for (auto& t : transfers) {
            all = t->step() && all;
        }
        if (all) {
            return true;
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        transfers.front()->link.events[1].waitAWhile();
    }
}

TEST_F(PtcpInNamespace, DeliversRandomPacketsWholeAndInOrder)
{
    struct Case {
        const char* name;
        bool impaired;
        size_t packets;
    } cases[] = { { "direct", false, 20000 }, { "5 % loss, reordering, duplicates", true, 4000 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Impairer> impairer(c.impaired ? new Impairer(5, 3, 2, 99) : nullptr);
        Link link(impairer.get());
        ASSERT_TRUE(link.events[0].waitFor([&] { return link.events[0].connects > 0; }));
        std::vector<std::unique_ptr<Transfer>> t;
        t.emplace_back(new Transfer(link, c.packets, 5));
        ASSERT_TRUE(runAll(t)) << "received " << t[0]->got << " of " << c.packets;
        EXPECT_FALSE(t[0]->failed);
        EXPECT_EQ(0, link.events[0].exceptions.load());
        EXPECT_EQ(0, link.events[1].exceptions.load());
        PtcpTraffic traffic;
        ASSERT_EQ(0, link.end[1]->perform(&traffic, false));
        EXPECT_EQ(t[0]->bytes, traffic.bytesReceived);
    }
}

// A bare ack as a host that spoofs a stream's peer would send it, blind to
// the stream: sequence and ack 0, and a SACK option of 62 holes from a base
// far from anything the stream has sent (its sequence numbers start at 0).
Bytes forgedSack(uint32_t base)
{
    Bytes area = { 254, 0, 252, static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
        static_cast<uint8_t>(base >> 16), static_cast<uint8_t>(base >> 24) };
    for (int i = 0; i < ptcpMaxSackEntries; ++i) {
        uint16_t start = static_cast<uint16_t>(i * 1000), end = static_cast<uint16_t>(i * 1000 + 999);
        area.insert(area.end(),
            { static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(end),
                static_cast<uint8_t>(end >> 8) });
    }
    return makeSegment(SegmentFields(), Bytes(), area);
}

// While a stream of known packets flows each way, both ends get 250 forged
// SACK datagrams a second each, from their peer's address and port. Their
// entries name no byte in flight: each end drops and counts them and both
// streams arrive whole. A marker that searched every 64 KiB turn up to a
// far base spent up to milliseconds a datagram on the one reactor thread
// and froze both streams. The longest wait between two received packets is
// reported, not asserted (on a loaded machine a retransmission time-out
// alone may pass a second); the cost of one forged datagram is a row of
// PtcpBench.
TEST_F(PtcpInNamespace, ForgedFarSacksAtBothEndsLeaveBothStreamsWhole)
{
    Link link(nullptr);
    ASSERT_TRUE(link.events[0].waitFor([&] { return link.events[0].connects > 0 && link.events[1].connects > 0; }));
    std::atomic<bool> stop { false };
    std::atomic<int> forged[2] = { { 0 }, { 0 } };
    const uint32_t bases[] = { 0x81000000u, 0xC0000000u, 0x40000000u };
    std::thread forger([&] {
        auto due = std::chrono::steady_clock::now();
        for (size_t n = 0; !stop; ++n) {
            Bytes d = forgedSack(bases[n % 3]);
            for (int i = 0; i < 2; ++i) {
                // The peer's own socket, connected to end i, stands for the spoofing host.
                if (send(link.fd[1 - i], d.data(), d.size(), 0) == static_cast<ssize_t>(d.size())) {
                    ++forged[i];
                }
            }
            due += std::chrono::milliseconds(4);
            std::this_thread::sleep_until(due);
        }
    });
    std::vector<std::unique_ptr<Transfer>> t;
    t.emplace_back(new Transfer(link, 8000, 31, 0));
    t.emplace_back(new Transfer(link, 8000, 32, 1));
    bool done = runAll(t);
    stop = true;
    forger.join();
    ASSERT_TRUE(done) << "received " << t[0]->got << " and " << t[1]->got << " of 8000 each";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "from end 0" : "from end 1");
        EXPECT_FALSE(t[i]->failed);
        EXPECT_EQ(0, link.events[i].exceptions.load());
        double gap = std::chrono::duration<double>(t[i]->longestGap).count();
        RecordProperty(i == 0 ? "longest_gap_ms_0_to_1" : "longest_gap_ms_1_to_0", std::to_string(gap * 1000));
        CPhonyTcp* stream = link.end[i]->getStream();
        EXPECT_TRUE(stream->checkInvariants());
        EXPECT_GT(forged[i].load(), 0);
        // Some forged datagrams may be lost to a full socket buffer; the
        // entries of the others are dropped.
        EXPECT_GE(stream->getSackDropped(), static_cast<uint64_t>(ptcpMaxSackEntries));
        printf("from end %d: longest gap %.0f ms; end %d dropped %llu SACK entries of %d forged datagrams\n", i,
            gap * 1000, i, static_cast<unsigned long long>(stream->getSackDropped()), forged[i].load());
    }
}

// tshark, told the port carries plain data, shows every datagram of the
// stream starting with the magic "PTCP"; the data segments from the
// connecting end, one each after its 24-byte header, are the seeded packets
// in order. The stack hands runs of datagrams to the kernel as one
// segmented send, which a device cuts into those datagrams on its way to
// the wire; lo would show the capture the run whole, so here it cuts them
// first, as a device without segmentation offload does.
TEST_F(PtcpInNamespace, TsharkSeesTheMagicAndTheSeededPacketsAfter24ByteHeaders)
{
    ASSERT_EQ("", Orvik::Test::commandOutput("ip link set dev lo gso_max_segs 1 2>&1"));
    struct Restore {
        ~Restore() { Orvik::Test::commandOutput("ip link set dev lo gso_max_segs 65535 2>&1"); }
    } restore;
    std::unique_ptr<Orvik::StreamSvr::Rig::CLoopbackCapture> capture;
    Link link(nullptr, [&](Link& l) {
        capture.reset(new Orvik::StreamSvr::Rig::CLoopbackCapture(l.port[1], SOCK_DGRAM));
        ASSERT_TRUE(capture->start());
    });
    ASSERT_TRUE(capture);
    ASSERT_TRUE(link.events[0].waitFor([&] { return link.events[0].connects > 0; }));
    const size_t packets = 60;
    std::vector<std::unique_ptr<Transfer>> t;
    t.emplace_back(new Transfer(link, packets, 17));
    ASSERT_TRUE(runAll(t));
    capture->finish();

    const std::string portText = std::to_string(link.port[1]);
    std::istringstream lines(Orvik::Test::commandOutput(
        "/usr/bin/tshark -r " + capture->path() + " -d udp.port==" + portText + ",data -Y 'udp.port==" + portText +
        " && data' -T fields -e udp.srcport -e data.data 2>/dev/null"));
    std::map<uint32_t, Bytes> dataBySeq;
    int datagrams = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int source = 0;
        std::string hex;
        fields >> source >> hex;
        Bytes d;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (hex[i] == ':') {
                ++i;
            }
            d.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        if (source != link.port[0] && source != link.port[1]) {
            continue;
        }
        if (d.size() == 1 && d[0] == '?') {
            // The capture's own probe of the port.
            continue;
        }
        ++datagrams;
        ASSERT_GE(d.size(), static_cast<size_t>(ptcpHeaderSize)) << line;
        EXPECT_EQ(std::string("PTCP"), std::string(d.begin(), d.begin() + 4)) << line;
        const uint8_t option = d[12];
        const uint8_t flags = d[13];
        if (source == link.port[0] && option == 0 && (flags & ptcpFlagControl) == 0 && d.size() > ptcpHeaderSize) {
            const uint32_t seq = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
            dataBySeq[seq] = Bytes(d.begin() + ptcpHeaderSize, d.end());
        }
    }
    EXPECT_GT(datagrams, static_cast<int>(packets));
    std::mt19937 fixture(17);
    std::uniform_int_distribution<int> size { 1, ptcpMaxPacket };
    ASSERT_EQ(packets, dataBySeq.size());
    size_t index = 0;
    for (const auto& entry : dataBySeq) {
        Bytes expected(static_cast<size_t>(size(fixture)));
        for (uint8_t& b : expected) {
            b = static_cast<uint8_t>(fixture());
        }
        EXPECT_EQ(expected, entry.second) << "packet " << index;
        ++index;
    }
}

TEST_F(PtcpInNamespace, FortyStreamsAtOnceAllDeliver)
{
    Impairer impairerA(5, 0, 0, 1), impairerB(5, 0, 0, 2);
    std::vector<std::unique_ptr<Link>> links;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < 40; ++i) {
        // One impairer serves one pair; the others run direct but still lose nothing.
        links.emplace_back(new Link(i == 0 ? &impairerA : i == 39 ? &impairerB : nullptr));
    }
    for (auto& l : links) {
        ASSERT_TRUE(l->events[0].waitFor([&] { return l->events[0].connects > 0; }));
        transfers.emplace_back(new Transfer(*l, 300, 17));
    }
    EXPECT_GE(CPhonyTcpTimer::instance()->attachedCount(), 80);
    ASSERT_TRUE(runAll(transfers));
    for (auto& t : transfers) {
        EXPECT_EQ(300u, t->got);
    }
}

TEST_F(PtcpInNamespace, ACutDatagramIsDroppedNotDelivered)
{
    uint16_t rawPort = 0, ptcpPort = 0;
    int raw = udpSocket(&rawPort);
    int fd = udpSocket(&ptcpPort);
    Events events;
    PtcpHolder p(new CPtcp(&events, 0), releasePtcp);
    ASSERT_EQ(0, p->bind(fd));
    ASSERT_EQ(0, p->listen("127.0.0.1", rawPort));
    SegmentFields f;
    f.flags = ptcpFlagControl;
    sendTo(raw, ptcpPort, makeSegment(f, { 0, 3, 1, 0 }));
    f.flags = 0;
    f.seq = 4;
    sendTo(raw, ptcpPort, makeSegment(f, Bytes(2100, 'x')));
    sendTo(raw, ptcpPort, makeSegment(f, Bytes(10, 'y')));
    ASSERT_TRUE(events.waitFor([&] { return events.connects > 0; }));
    int readable = 0;
    ASSERT_TRUE(events.waitFor([&] {
        p->getsockopt(ptcpOptReadable, &readable, nullptr);
        return readable > 0;
    }));
    EXPECT_EQ(10, readable);
    EXPECT_EQ(1u, p->getStream()->getDropped());
    p.reset();
    close(fd);
    close(raw);
}

// On its open report (inside the reactor's first batch, at its first data
// segment, with its own connect segment held there) another thread sends on
// the stream and is waited for.
struct SendingOnOpen : Events {
    void onConnect(int result) override
    {
        Events::onConnect(result);
        if (end != nullptr) {
            std::thread([this] {
                CPacket data(8);
                std::memcpy(data.getBuffer(), "fromuser", 8);
                sent = end->send(data, 0);
            }).join();
        }
    }
    CPtcp* end = nullptr;
    std::atomic<int> sent { 0 };
};

// Datagrams that wait in the socket before the stream reads are taken many
// at a time: every whole one arrives, in order, and a cut one among them
// (past the first batch) is dropped alone. What the stream sends meanwhile,
// from the reactor's thread or another one, leaves in the order it sent it:
// the acks the peer sees never go back, up to the last. The reader hears
// once a batch that there is something to read, not once a datagram.
TEST_F(PtcpInNamespace, AQueueOfDatagramsArrivesWholePastACutOne)
{
    uint16_t rawPort = 0, ptcpPort = 0;
    int raw = udpSocket(&rawPort);
    int fd = udpSocket(&ptcpPort);
    SegmentFields f;
    f.flags = ptcpFlagControl;
    sendTo(raw, ptcpPort, makeSegment(f, { 0, 3, 1, 0 }));
    f.flags = 0;
    f.seq = 4;
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            sendTo(raw, ptcpPort, makeSegment(f, Bytes(2100, 'x')));
        }
        Bytes data(10, static_cast<uint8_t>('a' + i % 26));
        sendTo(raw, ptcpPort, makeSegment(f, data));
        sent.append(data.begin(), data.end());
        f.seq += 10;
    }
    SendingOnOpen events;
    PtcpHolder p(new CPtcp(&events, 0), releasePtcp);
    events.end = p.get();
    ASSERT_EQ(0, p->bind(fd));
    ASSERT_EQ(0, p->listen("127.0.0.1", rawPort));
    ASSERT_TRUE(events.waitFor([&] { return events.connects > 0; }));
    int readable = 0;
    ASSERT_TRUE(events.waitFor([&] {
        p->getsockopt(ptcpOptReadable, &readable, nullptr);
        return readable >= 400;
    }));
    EXPECT_EQ(8, events.sent.load());
    EXPECT_EQ(400, readable);
    // 42 datagrams waited, 16 are taken a call.
    EXPECT_LE(events.readables.load(), 3);
    std::string got;
    CPacket in;
    while (p->recv(in, false) > 0) {
        got.append(reinterpret_cast<const char*>(in.getBuffer()), in.size());
    }
    EXPECT_EQ(sent, got);
    EXPECT_EQ(1u, p->getStream()->getDropped());
    std::vector<uint32_t> acks;
    bool userData = false;
    ASSERT_TRUE(events.waitFor([&] {
        uint8_t datagram[ptcpDatagramSize];
        ssize_t n;
        while ((n = recv(raw, datagram, sizeof(datagram), MSG_DONTWAIT)) >= static_cast<ssize_t>(ptcpHeaderSize)) {
            PtcpSegment seg;
            readSegmentHeader(datagram, seg);
            acks.push_back(seg.ack);
            userData = userData
                || std::string(reinterpret_cast<const char*>(datagram) + ptcpHeaderSize,
                       static_cast<size_t>(n) - ptcpHeaderSize)
                    == "fromuser";
        }
        return userData && !acks.empty() && acks.back() == f.seq;
    })) << "last ack " << (acks.empty() ? 0 : acks.back()) << (userData ? "" : ", the user's data not seen");
    for (size_t i = 1; i < acks.size(); ++i) {
        EXPECT_TRUE(seqLessEqual(acks[i - 1], acks[i])) << "ack " << acks[i] << " after " << acks[i - 1];
    }
    EXPECT_GE(acks.size(), 21u) << "every second segment is acknowledged at once";
    p.reset();
    close(fd);
    close(raw);
}

TEST_F(PtcpInNamespace, AResetFromThePeerReachesTheChannelAsException0)
{
    Link link(nullptr);
    ASSERT_TRUE(link.events[1].waitFor([&] { return link.events[1].connects > 0; }));
    uint16_t rawPort = 0;
    int raw = udpSocket(&rawPort);
    // The stream's socket only takes datagrams from its peer: send from it.
    SegmentFields f;
    f.flags = ptcpFlagReset;
    Bytes d = makeSegment(f);
    sendTo(link.fd[0], link.port[1], d);
    ASSERT_TRUE(link.events[1].waitFor([&] { return link.events[1].exceptions > 0; }));
    EXPECT_EQ(0, link.events[1].last.load());
    close(raw);
}

TEST(Ptcp, SetUpErrorsAnswerMinusOne)
{
    CLogLines log;
    Events events;
    PtcpHolder p(new CPtcp(&events, 0), releasePtcp);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    EXPECT_EQ(-1, p->bind(pipeFds[0]));
    EXPECT_TRUE(log.contains("this fd is not a valid sockfd."));
    EXPECT_EQ(-1, p->connect("127.0.0.1", 5000));
    EXPECT_TRUE(log.contains("must be bind before listen or connect!"));
    log.clear();
    EXPECT_EQ(-1, p->connect("127.0.0.1", 0));
    EXPECT_EQ("", log.text());
    EXPECT_EQ(-1, p->send("abc", 3, 0));
    EXPECT_TRUE(log.contains("un-implement now."));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(Ptcp, OptionsForwardToTheStreamOrTheSocket)
{
    CLogLines log;
    Events events;
    PtcpHolder p(new CPtcp(&events, 0), releasePtcp);
    uint16_t port = 0;
    int fd = udpSocket(&port);
    ASSERT_EQ(0, p->bind(fd));
    struct Case {
        int option, value, result;
    } sets[] = { { ptcpOptPacketMode, 1, 0 }, { ptcpOptSendFree, 1, -1 }, { ptcpOptReadable, 1, -1 }, { 9, 1, -1 },
        { ptcpOptSendBuffer, 200000, 0 }, { ptcpOptSocketSendBuffer, 65536, 0 }, { ptcpOptAckDelay, 10, 0 } };
    for (const Case& c : sets) {
        EXPECT_EQ(c.result, p->setsockopt(c.option, &c.value, 4)) << c.option;
    }
    EXPECT_TRUE(log.contains("phony tcp only support packet mode!"));
    EXPECT_TRUE(log.contains("option[9] is not support!"));
    struct Get {
        int option, result, value;
    } gets[] = { { ptcpOptSendFree, 0, 200000 }, { ptcpOptSendBuffer, 0, 200000 }, { ptcpOptAckDelay, 0, 10 },
        { ptcpOptSocketSendBuffer, -1, 0 } };
    for (const Get& g : gets) {
        int v = 0;
        EXPECT_EQ(g.result, p->getsockopt(g.option, &v, nullptr)) << g.option;
        EXPECT_EQ(g.value, v) << g.option;
    }
    p.reset();
    close(fd);
}

TEST(Ptcp, PerformGivesRatesAndResetsTheCounters)
{
    Events events;
    PtcpHolder p(new CPtcp(&events, 0), releasePtcp);
    EXPECT_EQ(-1, p->perform(nullptr, false));
    PtcpTraffic t;
    // Many calls land in the same millisecond as the reset before them.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(0, p->perform(&t, true));
        ASSERT_EQ(0, p->perform(&t, true));
        ASSERT_EQ(0u, t.bytesSent);
        ASSERT_EQ(0.0, t.sendRate) << "call " << i;
        ASSERT_EQ(0.0, t.recvRate) << "call " << i;
    }
}

struct Counter {
    void tick(uint32_t, uint32_t) { ++calls; }
    std::atomic<int> calls { 0 };
};

// A callback that takes a while, to catch a detach in the middle of a round.
struct Slow {
    void tick(uint32_t, uint32_t)
    {
        inside = true;
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        inside = false;
    }
    std::atomic<bool> inside { false };
    std::atomic<int> calls { 0 };
};

TEST(PhonyTcpTimer, ADetachWaitsForTheRoundInProgress)
{
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    std::unique_ptr<Slow> slow(new Slow);
    ASSERT_TRUE(timer->attach(PhonyTcpClockProc(&Slow::tick, slow.get())));
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!slow->inside && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(slow->inside.load());
    ASSERT_TRUE(timer->detach(PhonyTcpClockProc(&Slow::tick, slow.get())));
    EXPECT_FALSE(slow->inside.load());
    slow.reset(); // no round holds it any more
}

TEST_F(PtcpInNamespace, ReleasingOneEndDuringTrafficStopsItsThreadsWork)
{
    for (int round = 0; round < 5; ++round) {
        std::unique_ptr<Impairer> impairer(round % 2 ? new Impairer(5, 3, 2, round) : nullptr);
        Link link(impairer.get());
        ASSERT_TRUE(link.events[0].waitFor([&] { return link.events[0].connects > 0; }));
        std::atomic<bool> stop { false };
        std::atomic<int> triedAfter { 0 };
        std::atomic<bool> released { false };
        // End 0 keeps sending while end 1 goes away under it.
        std::thread sender([&] {
            CPacket p = makePacket(1000, 1);
            while (!stop) {
                if (link.end[0]->send(p, 0) < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (released) {
                    ++triedAfter;
                }
            }
        });
        CPacket in;
        int received = 0;
        while (received < 200) {
            link.end[1]->send(makePacket(500, 2), 0);
            while (link.end[1]->recv(in, false) > 0) {
                ++received;
            }
            link.events[1].waitAWhile();
        }
        link.end[1].reset();
        released = true;
        // Datagrams keep reaching the released end's socket meanwhile.
        auto end = std::chrono::steady_clock::now() + deadline;
        while (triedAfter < 100 && std::chrono::steady_clock::now() < end) {
            link.events[0].waitAWhile();
        }
        stop = true;
        sender.join();
    }
}

TEST(PhonyTcpTimer, ClocksEveryAttachedCallbackBeyondThirtyTwo)
{
    std::vector<std::unique_ptr<Counter>> counters;
    CPhonyTcpTimer* timers[2] = { nullptr, nullptr };
    std::thread t1([&] { timers[0] = CPhonyTcpTimer::instance(); });
    std::thread t2([&] { timers[1] = CPhonyTcpTimer::instance(); });
    t1.join();
    t2.join();
    ASSERT_EQ(timers[0], timers[1]);
    CPhonyTcpTimer* timer = timers[0];
    for (int i = 0; i < 40; ++i) {
        counters.emplace_back(new Counter);
        EXPECT_TRUE(timer->attach(PhonyTcpClockProc(&Counter::tick, counters.back().get()))) << i;
    }
    EXPECT_FALSE(timer->attach(PhonyTcpClockProc(&Counter::tick, counters[0].get())));
    EXPECT_FALSE(timer->attach(PhonyTcpClockProc()));
    auto end = std::chrono::steady_clock::now() + deadline;
    auto allCalled = [&] {
        for (auto& c : counters) {
            if (c->calls < 3) {
                return false;
            }
        }
        return true;
    };
    while (!allCalled() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(allCalled());
    for (auto& c : counters) {
        EXPECT_TRUE(timer->detach(PhonyTcpClockProc(&Counter::tick, c.get())));
    }
    // After the detach returned no round is running one of them.
    std::vector<int> seen;
    for (auto& c : counters) {
        seen.push_back(c->calls);
    }
    Counter probe;
    timer->attach(PhonyTcpClockProc(&Counter::tick, &probe));
    while (probe.calls < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timer->detach(PhonyTcpClockProc(&Counter::tick, &probe));
    for (size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(seen[i], counters[i]->calls) << i;
    }
}

} // namespace
