/*
 * Exercises the PhonyTcp stream one rule at a time: the wire format, the connect exchange, window
 * scaling, acknowledgement and resending, the timers, and finally a bulk transfer over a bad link.
 * A typical test opens a PhonyTcpPair, lets end a send, and then either pumps the real answers
 * through or throws a's datagrams away and hands it acknowledgements built by ackFromB. What a
 * stream did is read from its outbox, its notices and its counters. Time passes only when a test
 * moves the shared clock, so a timed resend or a delayed acknowledgement needs a tick or a
 * notifyClock to appear.
 */
#include "tunnel/PTCP/PhonyTcp.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/PhonyTcpPair.h"

using namespace Orvik::Tou;
using Orvik::Memory::CPacket;
using TunnelTest::Bytes;
using TunnelTest::CLogLines;
using TunnelTest::fakeNow;
using TunnelTest::makePacket;
using TunnelTest::makeSegment;
using TunnelTest::PhonyTcpEnd;
using TunnelTest::PhonyTcpPair;
using TunnelTest::segAck;
using TunnelTest::SegmentFields;
using TunnelTest::segSeq;
using TunnelTest::segWindow;

namespace {

// A bare ack from b's side of the pair, as b would send it now.
Bytes ackFromB(PhonyTcpPair& p, uint32_t ack, uint32_t echo = 0, uint16_t window = 0xFFFF, const Bytes& options = {})
{
    // The sequence number is b's own next one, so the segment is in order and carries no data. The
    // acknowledged number, the echo and the window are the caller's, which lets a test acknowledge
    // bytes that b has never received. An echo of 0 yields no round-trip sample.
    SegmentFields f;
    f.seq = p.b.tcp->getSndNxt();
    f.ack = ack;
    f.window = window;
    f.timestamp = fakeNow();
    f.echo = echo;
    return makeSegment(f, Bytes(), options);
}

// Layout: the N byte, the kind 0, the L byte, four base bytes and four bytes per entry, base and
// offsets being little-endian unlike the header. N counts all that follows it and L what follows
// within the option, so one entry gives N = 10, L = 8 and 11 bytes in all. Both are single bytes,
// so at most 62 entries fit (6 + 4 * 62 = 254). Entry ends are inclusive.
Bytes sackArea(uint32_t base, std::vector<std::pair<uint16_t, uint16_t>> entries)
{
    Bytes area = { static_cast<uint8_t>(6 + 4 * entries.size()), 0, static_cast<uint8_t>(4 + 4 * entries.size()),
        static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base >> 16),
        static_cast<uint8_t>(base >> 24) };
    for (auto& e : entries) {
        area.push_back(static_cast<uint8_t>(e.first));
        area.push_back(static_cast<uint8_t>(e.first >> 8));
        area.push_back(static_cast<uint8_t>(e.second));
        area.push_back(static_cast<uint8_t>(e.second >> 8));
    }
    return area;
}

TEST(PhonyTcpSegment, HeaderIsTwentyFourBigEndianBytes)
{
    // The multi-byte fields get bytes of their own, so a swapped field or a wrong byte order would
    // show in the comparison: 0x090A has to come out as 9, 10.
    PtcpSegmentHeader h = { ptcpMagic, 0x01020304, 0x05060708, 1, 0x02, 0x090A, 0x0B0C0D0E, 0x0F101112 };
    uint8_t out[24];
    writeSegmentHeader(out, h);
    const uint8_t expected[24]
        = { 'P', 'T', 'C', 'P', 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 };
    EXPECT_EQ(0, memcmp(expected, out, 24));
    PtcpSegment s;
    readSegmentHeader(out, s);
    EXPECT_EQ(0x01020304u, s.seq);
    EXPECT_EQ(0x05060708u, s.ack);
    EXPECT_EQ(0x090A, s.window);
    EXPECT_EQ(0x0F101112u, s.echo);
}

struct Collect : ISackVisitor {
    void onSack(uint32_t base, const PtcpSackEntry& e) override { got.push_back({ base, e.start, e.end }); }
    std::vector<std::array<uint32_t, 3>> got;
};

// Each length must fit inside the one around it: N inside the datagram, an option inside N, and
// the SACK entries inside L. With L = 6 the base takes four bytes and leaves two, too few for a
// four-byte entry, and the area is refused without reporting an entry to the visitor.
TEST(PhonyTcpSegment, OptionAreaMustLieInsideTheDatagram)
{
    Bytes header(24, 0);
    struct Case {
        const char* name;
        Bytes area; // N byte first, then what follows the header
        bool ok;
        size_t entries;
    } cases[] = {
        { "one SACK entry", { 6 + 4, 0, 8, 1, 0, 0, 0, 5, 0, 9, 0 }, true, 1 },
        { "N past the datagram", { 20, 0, 8, 1, 0, 0, 0, 5, 0, 9, 0 }, false, 0 },
        { "L past N", { 6, 0, 8, 1, 0, 0, 0, 5, 0, 9, 0 }, false, 0 },
        { "SACK entries past L", { 10, 0, 6, 1, 0, 0, 0, 5, 0, 9, 0 }, false, 0 },
        { "kind without a length", { 1, 0 }, false, 0 },
        { "no N byte", {}, false, 0 },
        { "other kind skipped", { 5, 7, 3, 1, 2, 3 }, true, 0 },
    };
    for (const Case& c : cases) {
        Bytes d = header;
        d.insert(d.end(), c.area.begin(), c.area.end());
        Collect seen;
        size_t offset = 0;
        EXPECT_EQ(c.ok, readOptionArea(d.data(), d.size(), &seen, offset)) << c.name;
        EXPECT_EQ(c.entries, seen.got.size()) << c.name;
        if (c.ok) {
            // On success offset points at the first data byte, past the header, the N byte and the
            // N bytes it counts: 25 + 10 = 35 for the one-entry area. An empty area has no N byte
            // to read, hence the check of c.ok first.
            EXPECT_EQ(25u + c.area[0], offset) << c.name;
        }
    }
}

// Serial order goes by distance around the 32-bit circle: 0xFFFFFFF0 comes before 0x10 because
// only 0x20 steps lead forward from one to the other. Equal numbers are not less, but they are
// less or equal.
TEST(PhonyTcpSegment, SerialComparisonHoldsAcrossTheWrap)
{
    struct Case {
        uint32_t a, b;
        bool less;
    } cases[] = { { 1, 2, true }, { 2, 1, false }, { 0xFFFFFFF0u, 0x10, true }, { 0x10, 0xFFFFFFF0u, false },
        { 5, 5, false } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.less, seqLess(c.a, c.b)) << c.a << " " << c.b;
        EXPECT_EQ(c.less || c.a == c.b, seqLessEqual(c.a, c.b)) << c.a << " " << c.b;
    }
}

TEST(PhonyTcp, OpensBothEndsWithTheConnectExchange)
{
    CLogLines log;
    PhonyTcpPair p;
    EXPECT_EQ(-1, p.a.tcp->send(makePacket(10, 1)));
    EXPECT_EQ(ptcpErrorNotConnected, p.a.tcp->getError());
    ASSERT_EQ(0, p.a.tcp->connect());
    EXPECT_EQ(-1, p.a.tcp->connect());
    EXPECT_EQ(ptcpErrorInvalid, p.a.tcp->getError());
    ASSERT_EQ(1u, p.a.outbox.size());
    // A reference into a's outbox, good only until establish pumps and empties that queue.
    const Bytes& syn = p.a.outbox.front();
    // 24 header bytes and a control payload of four: the code 0, then the window scale option with
    // kind 3, length 1 and scale 0.
    ASSERT_EQ(28u, syn.size());
    EXPECT_EQ(0x02, syn[13]);
    EXPECT_EQ((Bytes { 0, 3, 1, 0 }), Bytes(syn.begin() + 24, syn.end()));
    EXPECT_EQ(-1, p.a.tcp->send(makePacket(10, 1)));
    EXPECT_EQ(ptcpErrorNotConnected, p.a.tcp->getError());
    // establish calls connect again, which fails as it did above without harm to the exchange; its
    // pump then delivers the connect already waiting in the outbox.
    p.establish();
    for (PhonyTcpEnd* e : { &p.a, &p.b }) {
        EXPECT_EQ(TCP_ESTABLISHED, e->tcp->getState());
        EXPECT_EQ(1, e->opened);
        EXPECT_EQ(1428u, e->tcp->getMss());
        EXPECT_GE(e->tcp->getCwnd(), 4u * 1428);
        // The control payload takes sequence numbers like data: four bytes from an initial 0 leave
        // both ends at 4.
        EXPECT_EQ(4u, e->tcp->getRcvNxt());
        EXPECT_EQ(4u, e->tcp->getSndNxt());
    }
    ASSERT_EQ(5, p.a.tcp->send(makePacket(5, 7)));
    p.pump();
    CPacket got;
    ASSERT_EQ(5, p.b.tcp->recv(got, false));
    EXPECT_EQ(7, got.getBuffer()[4]);
}

// A control segment with nothing after its code, or with an unknown code, is refused and leaves b
// listening. Trouble inside the options is milder: a line is logged, but the connect still counts
// and b moves on to TCP_SYN_RECEIVED. In the last case the option claims 9 bytes where one is
// left.
TEST(PhonyTcp, RefusesMalformedControlSegments)
{
    struct Case {
        const char* name;
        Bytes data;
        bool accepted;
        const char* line;
    } cases[] = {
        { "code only", { 0 }, false, "Missing control code" },
        { "unknown code", { 5, 0 }, false, "Unknown control code:5" },
        { "scale 0", { 0, 3, 1, 0 }, true, nullptr },
        { "no scale", { 0, 1 }, true, "Peer doesn't support window scaling" },
        { "length past the end", { 0, 3, 9, 0 }, true, "Invalid option length received" },
    };
    for (const Case& c : cases) {
        CLogLines log;
        PhonyTcpPair p;
        SegmentFields f;
        f.flags = ptcpFlagControl;
        EXPECT_EQ(c.accepted, p.b.deliver(makeSegment(f, c.data))) << c.name;
        EXPECT_EQ(c.accepted ? TCP_SYN_RECEIVED : TCP_LISTEN, p.b.tcp->getState()) << c.name;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
        }
    }
}

// A buffer of 131072 bytes needs a scale of 1. After a connect that offers no scale b can
// advertise 16 bits only, so its buffer shrinks to 65535 and its scale to 0.
TEST(PhonyTcp, AWindowScaleAboveZeroIsDroppedForAPeerWithoutIt)
{
    CLogLines log;
    PhonyTcpPair p;
    ASSERT_TRUE(p.b.tcp->resizeReceiveBuffer(131072));
    SegmentFields f;
    f.flags = ptcpFlagControl;
    p.b.deliver(makeSegment(f, { 0, 1 }));
    EXPECT_EQ(65535u, p.b.tcp->getRecvBufferSize());
    EXPECT_EQ(0, p.b.tcp->getRecvScale());
}

// The size granted is the one asked for, rounded down to a multiple of 2^scale: 100001 at scale 1
// becomes 100000, as the odd byte could not be advertised. The scale b picks must reach a in the
// connect exchange, because a shifts b's windows by it.
TEST(PhonyTcp, ReceiveBufferSizeSetsTheWindowScale)
{
    struct Case {
        uint32_t asked, size;
        uint8_t scale;
    } cases[] = { { 131072, 131072, 1 }, { 100001, 100000, 1 }, { 65535, 65535, 0 }, { 1 << 20, 1 << 20, 4 } };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        ASSERT_EQ(0, p.b.tcp->setOption(optRecvBuffer, static_cast<int>(c.asked)));
        EXPECT_EQ(c.size, p.b.tcp->getRecvBufferSize()) << c.asked;
        EXPECT_EQ(c.scale, p.b.tcp->getRecvScale()) << c.asked;
        p.establish();
        EXPECT_EQ(c.scale, p.a.tcp->getSendScale()) << c.asked;
        p.a.tcp->send(makePacket(100, 1));
        ASSERT_FALSE(p.a.outbox.empty());
        p.b.deliver(p.a.outbox.back());
        // The acknowledgement may be held back by the delay timer, so an empty outbox gets one
        // tick of 100 ms before it counts as a failure.
        ASSERT_FALSE(p.b.outbox.empty() && (p.tick(100), p.b.outbox.empty()));
        uint32_t advertised = segWindow(p.b.outbox.back());
        // The 100 bytes are still unread, so they are taken off the free space: (131072 - 100) >>
        // 1 = 65486.
        EXPECT_EQ(std::min<uint32_t>((c.size - 100) >> c.scale, 65535), advertised) << c.asked;
    }
}

// The echo is set rtt ms before now, which makes the acknowledgement a sample of that length. Half
// of srtt becomes rttvar, and the time-out is srtt + 4 * rttvar but at least 250 ms: 400 + 4 * 200
// = 1200, while 30 + 4 * 15 = 90 is raised to 250. The 10 ms sample is recorded as 5.
TEST(PhonyTcp, RoundTripSamplesSetTheRetransmissionTimeout)
{
    struct Case {
        int32_t rtt;
        uint32_t srtt, rttvar, rto;
    } cases[] = { { 10, 5, 2, 250 }, { 30, 30, 15, 250 }, { 400, 400, 200, 1200 } };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        p.establish();
        ASSERT_EQ(0u, p.a.tcp->getSrtt());
        p.a.tcp->send(makePacket(100, 1));
        uint32_t nxt = p.a.tcp->getSndNxt();
        ASSERT_TRUE(p.a.deliver(ackFromB(p, nxt, fakeNow() - c.rtt)));
        EXPECT_EQ(c.srtt, p.a.tcp->getSrtt()) << c.rtt;
        EXPECT_EQ(c.rttvar, p.a.tcp->getRttvar()) << c.rtt;
        EXPECT_EQ(c.rto, p.a.tcp->getRto()) << c.rtt;
    }
}

// Guards against one forged or garbled datagram ending the stream: an echo
// later than now only loses its sample.
TEST(PhonyTcp, AnEchoFromTheFutureOnlyLosesItsSample)
{
    PhonyTcpPair p;
    p.establish();
    p.a.tcp->send(makePacket(100, 1));
    uint32_t nxt = p.a.tcp->getSndNxt();
    // Taken before the acknowledgement arrives, so that the last check shows the time-out was not
    // recomputed.
    uint32_t rto = p.a.tcp->getRto();
    EXPECT_TRUE(p.a.deliver(ackFromB(p, nxt, fakeNow() + 5000)));
    EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
    EXPECT_EQ(0, p.a.closed);
    EXPECT_EQ(0u, p.a.tcp->getBytesInFlight()) << "the acknowledgement itself still counts";
    EXPECT_EQ(rto, p.a.tcp->getRto());
}

// Grows a's congestion window by acknowledging full segments at once.
void growWindow(PhonyTcpPair& p, uint32_t atLeast)
{
    // Each turn throws the segment away and acknowledges it by hand, so b never sees these bytes
    // and its next expected byte falls behind a's sequence. Callers therefore go on with ackFromB
    // and do not pump new data to b. The echo stays 0, so srtt is untouched.
    while (p.a.tcp->getCwnd() < atLeast) {
        p.a.tcp->send(makePacket(1428, 1));
        p.a.outbox.clear();
        p.a.deliver(ackFromB(p, p.a.tcp->getSndNxt()));
    }
}

// Opens the pair, a actively, recording the control payloads each end sends.
void establishRecording(PhonyTcpPair& p, std::vector<Bytes>& fromA, std::vector<Bytes>& fromB)
{
    // In a segment with the control flag, the bytes past the 24 of the header are the control
    // payload. The link records them and passes every datagram on as it came, so the exchange runs
    // as it would without a link.
    TunnelTest::Link record = [&](const Bytes& d, bool aToB) {
        if (d.size() > 24 && (d[13] & ptcpFlagControl)) {
            (aToB ? fromA : fromB).push_back(Bytes(d.begin() + 24, d.end()));
        }
        return std::vector<Bytes> { d };
    };
    // The same steps as establish, repeated here because establish pumps without a link.
    p.a.tcp->connect();
    p.pump(record);
    for (int i = 0; i < 100 && p.b.tcp->getState() != TCP_ESTABLISHED; ++i) {
        p.tick(10);
        p.pump(record);
    }
}

// An end that offers no window scale sends a connect that its peer still
// accepts, and neither end then scales its window, whichever end opens and
// whatever buffer either asked for.
TEST(PhonyTcp, WithoutTheScaleOfferNeitherEndScalesItsWindow)
{
    struct Case {
        const char* name;
        bool aOffers, bOffers;
        uint32_t aBuffer, bBuffer; // 0: the default
        bool peerLine; // "Peer doesn't support window scaling" expected
    } cases[] = {
        { "opening end without the offer, the other scaled", false, true, 0, 131072, true },
        { "opening end without the offer, itself scaled", false, true, 131072, 0, true },
        { "answering end without the offer, both scaled", true, false, 131072, 131072, true },
        { "neither offers", false, false, 131072, 131072, true },
        { "both offer", true, true, 131072, 131072, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogLines log;
        PhonyTcpPair p;
        // Buffers and offers are settled before the connect exchange, since that is where each end
        // tells the other its scale.
        if (c.aBuffer != 0) {
            ASSERT_TRUE(p.a.tcp->resizeReceiveBuffer(c.aBuffer));
        }
        if (c.bBuffer != 0) {
            ASSERT_TRUE(p.b.tcp->resizeReceiveBuffer(c.bBuffer));
        }
        if (!c.aOffers) {
            p.a.tcp->disableWindowScale();
        }
        if (!c.bOffers) {
            p.b.tcp->disableWindowScale();
        }
        std::vector<Bytes> fromA, fromB;
        establishRecording(p, fromA, fromB);
        ASSERT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
        ASSERT_EQ(TCP_ESTABLISHED, p.b.tcp->getState());
        ASSERT_FALSE(fromA.empty());
        ASSERT_FALSE(fromB.empty());
        // Code 0 followed by a zero, where an end that offers sends kind 3, a length and its
        // scale.
        const Bytes noOffer = { 0, 0 };
        if (!c.aOffers) {
            EXPECT_EQ(noOffer, fromA.front());
        }
        if (!c.bOffers) {
            EXPECT_EQ(noOffer, fromB.front());
        }
        EXPECT_EQ(c.peerLine, log.contains("Peer doesn't support window scaling")) << log.text();
        // One end without the offer is enough to turn scaling off in both directions.
        const uint8_t scale = c.aOffers && c.bOffers ? 1 : 0;
        for (PhonyTcpEnd* e : { &p.a, &p.b }) {
            EXPECT_EQ(scale, e->tcp->getRecvScale());
            EXPECT_EQ(scale, e->tcp->getSendScale());
            EXPECT_TRUE(e->tcp->checkInvariants());
        }
        // The window b advertises is what a reads it as: b's free bytes.
        ASSERT_EQ(100, p.a.tcp->send(makePacket(100, 1)));
        ASSERT_FALSE(p.a.outbox.empty());
        p.b.deliver(p.a.outbox.back());
        p.a.outbox.clear();
        ASSERT_FALSE(p.b.outbox.empty() && (p.tick(100), p.b.outbox.empty()));
        // Read after the exchange, since losing the scale cuts a 131072-byte buffer to 65535: then
        // 65435 free bytes are advertised as they are, while with scale 1 it is 130972 >> 1 =
        // 65486.
        const uint32_t bFree = p.b.tcp->getRecvBufferSize() - 100;
        EXPECT_EQ(std::min<uint32_t>(bFree >> scale, 65535), segWindow(p.b.outbox.back()));
        CPacket got;
        EXPECT_EQ(100, p.b.tcp->recv(got, false));
    }
}

// The peer's window shift as its connect would set it, capped as there.
TEST(PhonyTcp, TheSendScaleShiftsThePeersWindow)
{
    // End a reads b's window as window << scale and sends only whole packets that fit: 1000 << 2 =
    // 4000 lets four of the eight go. A scale above 14 is taken as 14, so a window of 1 means
    // 16384 bytes and all eight leave.
    struct Case {
        uint8_t set, scale;
        uint32_t window; // as b advertises it
        size_t sent; // 1000-byte packets a sends of 8
    } cases[] = { { 0, 0, 1000, 1 }, { 2, 2, 1000, 4 }, { 3, 3, 1000, 8 }, { 20, 14, 1, 8 } };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        p.establish();
        // The congestion window must exceed the 8000 bytes sent below, or it would hold packets
        // back instead of b's window.
        growWindow(p, 20000);
        p.a.tcp->setSendScale(c.set);
        EXPECT_EQ(c.scale, p.a.tcp->getSendScale()) << int(c.set);
        // Acknowledges nothing new; it only tells a the window to be shifted.
        ASSERT_TRUE(p.a.deliver(ackFromB(p, p.a.tcp->getSndNxt(), 0, static_cast<uint16_t>(c.window))));
        p.a.outbox.clear();
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(1000, p.a.tcp->send(makePacket(1000, 1)));
        }
        // send accepted all eight; those beyond the window stay queued and are not counted as in
        // flight.
        EXPECT_EQ(c.sent, p.a.outbox.size()) << int(c.set);
        EXPECT_EQ(c.sent * 1000, p.a.tcp->getBytesInFlight()) << int(c.set);
    }
}

// The MSS follows the MTU figure once established; it feeds the congestion
// arithmetic only, and every packet still travels whole as one segment.
TEST(PhonyTcp, TheMtuSetsTheMssOnceEstablished)
{
    // The MSS is the MTU less 52 bytes: 576 gives 524, and the default 1480 gives 1428. Accepted
    // values run from 53, which leaves one byte, to 65535; the values tried outside that range log
    // a line and keep the old figure. Before the connect exchange is over getMss still answers
    // 244.
    struct Case {
        const char* name;
        bool before; // set before the connect exchange, else after it
        uint32_t mtu;
        bool ok;
        uint32_t mss;
    } cases[] = {
        { "smaller, before connecting", true, 576, true, 524 },
        { "larger, before connecting", true, 9000, true, 8948 },
        { "smaller, established", false, 576, true, 524 },
        { "larger, established", false, 9000, true, 8948 },
        { "one byte of data", false, 53, true, 1 },
        { "a whole datagram", false, 65535, true, 65483 },
        { "no room for data", false, 52, false, 1428 },
        { "zero", true, 0, false, 1428 },
        { "above a datagram", false, 65536, false, 1428 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogLines log;
        PhonyTcpPair p;
        if (c.before) {
            EXPECT_EQ(c.ok, p.a.tcp->setMtu(c.mtu));
            EXPECT_EQ(244u, p.a.tcp->getMss()) << "until established";
        }
        p.establish();
        ASSERT_EQ(TCP_ESTABLISHED, p.b.tcp->getState());
        uint32_t cwnd = p.a.tcp->getCwnd();
        if (!c.before) {
            EXPECT_EQ(c.ok, p.a.tcp->setMtu(c.mtu));
        }
        EXPECT_EQ(c.ok ? c.mtu : 1480u, p.a.tcp->getMtu());
        EXPECT_EQ(c.mss, p.a.tcp->getMss());
        EXPECT_EQ(c.ok, !log.contains("invalid mtu")) << log.text();
        EXPECT_GE(p.a.tcp->getCwnd(), 4 * c.mss);
        EXPECT_GE(p.a.tcp->getSsthresh(), 4 * c.mss);
        // A new MSS raises the congestion window to four segments when it is below that and does
        // not cut it: 9000 lifts it to at least 4 * 8948 = 35792, while 576 asks for only 2096 and
        // leaves it alone.
        if (!c.before) {
            EXPECT_EQ(std::max(cwnd, 4 * c.mss), p.a.tcp->getCwnd()) << "a smaller MSS keeps the window";
        }
        EXPECT_EQ(1428u, p.b.tcp->getMss());
        // Slow start opens the window by one MSS for each acknowledgement.
        cwnd = p.a.tcp->getCwnd();
        // Read before the acknowledgement, because that is the state in which a decides how to
        // grow. Once cwnd has reached ssthresh the growth need not be a whole MSS, so the exact
        // check is left out.
        const bool slowStart = cwnd < p.a.tcp->getSsthresh();
        ASSERT_EQ(1000, p.a.tcp->send(makePacket(1000, 5)));
        ASSERT_EQ(1u, p.a.outbox.size());
        EXPECT_EQ(24u + 1000, p.a.outbox.front().size());
        p.b.deliver(p.a.outbox.front());
        p.a.outbox.clear();
        // Built by hand, since b would hold its own acknowledgement of a lone segment back until
        // its timer runs.
        ASSERT_TRUE(p.a.deliver(ackFromB(p, p.a.tcp->getSndNxt())));
        EXPECT_EQ(0u, p.a.tcp->getBytesInFlight());
        if (slowStart) {
            EXPECT_EQ(cwnd + c.mss, p.a.tcp->getCwnd());
        }
        CPacket got;
        ASSERT_EQ(1000, p.b.tcp->recv(got, false));
        EXPECT_EQ(5, got.getBuffer()[999]);
    }
}

// What waits in the send buffer for the window to open: it grows with every
// packet given to send and falls as each goes out; acknowledgements then
// take it from the bytes in flight.
TEST(PhonyTcp, QueuedBytesWaitForTheWindowAndLeaveAsTheyAreSent)
{
    PhonyTcpPair p;
    p.establish();
    growWindow(p, 10000);
    // The offsets in the table count from here; growWindow has left nothing in flight.
    const uint32_t una = p.a.tcp->getSndUna();
    ASSERT_TRUE(p.a.deliver(ackFromB(p, una, 0, 0)));
    EXPECT_EQ(0u, p.a.tcp->getBytesQueued());
    // An ack of -1 marks a step without an acknowledgement, because 0 is a real offset: the fourth
    // step acknowledges nothing new but opens the window to 1000. That lets the first packet go
    // and leaves 500 + 200 = 700 queued. The fifth step acknowledges it, and the 700 follow at
    // once.
    struct Step {
        const char* name;
        uint32_t send; // a packet of that size, or 0
        int64_t ack; // b acknowledges una + ack with window, or -1
        uint16_t window;
        uint32_t queued, inFlight;
    } steps[] = {
        { "shut window, 1000", 1000, -1, 0, 1000, 0 },
        { "shut window, 500 more", 500, -1, 0, 1500, 0 },
        { "shut window, 200 more", 200, -1, 0, 1700, 0 },
        { "the window opens by 1000", 0, 0, 1000, 700, 1000 },
        { "the first acknowledged, the window wide", 0, 1000, 0xFFFF, 0, 700 },
        { "all acknowledged", 0, 1700, 0xFFFF, 0, 0 },
        { "sent at once", 300, -1, 0, 0, 300 },
    };
    for (const Step& s : steps) {
        if (s.send != 0) {
            ASSERT_EQ(static_cast<int>(s.send), p.a.tcp->send(makePacket(s.send, 1))) << s.name;
        }
        if (s.ack >= 0) {
            ASSERT_TRUE(p.a.deliver(ackFromB(p, una + static_cast<uint32_t>(s.ack), 0, s.window))) << s.name;
        }
        EXPECT_EQ(s.queued, p.a.tcp->getBytesQueued()) << s.name;
        EXPECT_EQ(s.inFlight, p.a.tcp->getBytesInFlight()) << s.name;
        // Queued and in-flight bytes share the 131072-byte send buffer: after the first step
        // 131072 - 1000 = 130072 are free. Sending a queued packet therefore frees no room; only
        // its acknowledgement does.
        int free = 0;
        p.a.tcp->getOption(optSendFree, &free);
        EXPECT_EQ(131072u - s.queued - s.inFlight, static_cast<uint32_t>(free)) << s.name;
        EXPECT_TRUE(p.a.tcp->checkInvariants()) << s.name;
    }
}

// Full means no free byte at all: a buffer with room left for no packet of
// the peer's is not full yet.
TEST(PhonyTcp, TheReceiveBufferIsFullWithNoFreeByteLeft)
{
    struct Case {
        const char* name;
        std::vector<size_t> packets;
        bool full;
    } cases[] = {
        { "two filling it", { 1000, 1000 }, true },
        { "one filling it", { 2000 }, true },
        { "100 bytes short", { 1500, 400 }, false },
        { "one byte short", { 1999 }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhonyTcpPair p;
        // Set before the connect exchange so that a knows the small window before it sends.
        ASSERT_EQ(0, p.b.tcp->setOption(optRecvBuffer, 2000));
        p.establish();
        EXPECT_FALSE(p.b.tcp->isReceiveBufferFull());
        for (size_t size : c.packets) {
            ASSERT_EQ(static_cast<int>(size), p.a.tcp->send(makePacket(size, 1)));
        }
        p.pump();
        size_t total = 0;
        for (size_t size : c.packets) {
            total += size;
        }
        int readable = 0;
        p.b.tcp->getOption(optReadable, &readable);
        // Confirms that the packets all arrived; without this an empty buffer would pass the cases
        // that expect it not to be full.
        ASSERT_EQ(static_cast<int>(total), readable);
        EXPECT_EQ(c.full, p.b.tcp->isReceiveBufferFull());
        CPacket got;
        ASSERT_GT(p.b.tcp->recv(got, true), 0);
        EXPECT_EQ(c.full, p.b.tcp->isReceiveBufferFull()) << "a peek frees nothing";
        p.b.tcp->pop();
        EXPECT_FALSE(p.b.tcp->isReceiveBufferFull());
    }
}

// Ten segments of 1428 bytes are in flight. The third duplicate sets ssthresh to those 14280 bytes
// and cwnd to that plus 8 * 1428 = 11424; a further duplicate adds a quarter segment, 357. The
// resend itself is only marked, and the next clock call sends the oldest segment alone.
TEST(PhonyTcp, ThreeDuplicateAcksEnterFastRecovery)
{
    PhonyTcpPair p;
    p.establish();
    growWindow(p, 30000);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(1428, p.a.tcp->send(makePacket(1428, static_cast<uint8_t>(i))));
    }
    ASSERT_EQ(14280u, p.a.tcp->getBytesInFlight());
    uint32_t una = p.a.tcp->getSndUna();
    p.a.outbox.clear();
    for (int i = 0; i < 3; ++i) {
        p.a.deliver(ackFromB(p, una));
    }
    EXPECT_EQ(14280u, p.a.tcp->getSsthresh());
    EXPECT_EQ(14280u + 11424u, p.a.tcp->getCwnd());
    EXPECT_TRUE(p.a.outbox.empty()) << "the resend waits for the clock";
    p.a.deliver(ackFromB(p, una));
    EXPECT_EQ(14280u + 11424u + 357u, p.a.tcp->getCwnd());
    p.tick(10);
    ASSERT_EQ(1u, p.a.outbox.size());
    EXPECT_EQ(una, segSeq(p.a.outbox.front()));
}

// a with four 1000-byte segments in flight, none of them sent out yet again.
uint32_t fourInFlight(PhonyTcpPair& p)
{
    p.establish();
    growWindow(p, 20000);
    // Read once growWindow is done, so it is the first byte of the four segments, and tests can
    // address them as una plus 0, 1000, 2000 and 3000.
    uint32_t una = p.a.tcp->getSndUna();
    for (int i = 0; i < 4; ++i) {
        p.a.tcp->send(makePacket(1000, 1));
    }
    p.a.outbox.clear();
    return una;
}

// The entries name ranges the peer lacks, with inclusive ends. A segment is marked only when a
// range covers it wholly: 2500 to 4999 cuts the segment at 2000 and covers the one at 3000. A
// range that starts inside the data and runs past the last byte sent is still used, so the dropped
// count stays 0.
TEST(PhonyTcp, ASackMarksOnlyWholeSegmentsForTheNextTick)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        std::vector<uint32_t> resent; // offsets from una
    } cases[] = {
        { "part of the first", { { 0, 500 } }, {} },
        { "the second whole", { { 1000, 1999 } }, { 1000 } },
        { "second and third", { { 1000, 2999 } }, { 1000, 2000 } },
        { "first and last", { { 0, 999 }, { 3000, 3999 } }, { 0, 3000 } },
        { "from inside the third past the last", { { 2500, 4999 } }, { 3000 } },
    };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        uint32_t una = fourInFlight(p);
        p.a.deliver(ackFromB(p, una, 0, 0xFFFF, sackArea(una, c.entries)));
        EXPECT_TRUE(p.a.outbox.empty()) << c.name;
        // The clock is called without being moved: sending the marked segments needs the call, not
        // any waiting.
        p.a.tcp->notifyClock(fakeNow());
        std::vector<uint32_t> seen;
        for (const Bytes& d : p.a.outbox) {
            seen.push_back(segSeq(d) - una);
        }
        EXPECT_EQ(c.resent, seen) << c.name;
        EXPECT_EQ(0u, p.a.tcp->getSackDropped()) << c.name;
    }
}

// The offsets of a SACK entry count modulo 65536 from its base; with 120
// segments of 1000 bytes in flight, holes past the first 64 KiB are found at
// their place, not at their 16-bit alias (where no segment or a held one
// lies).
TEST(PhonyTcp, ASackReachesHolesPastTheFirst64KiB)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> holes; // offsets from una of the 1000-byte segments the peer lacks
    } cases[] = {
        { "within the first 64 KiB", { 0, 30000 } },
        { "one past 64 KiB", { 0, 70000 } },
        { "one across the 64 KiB turn", { 0, 65000 } },
        { "more than 64 KiB apart", { 0, 2000, 80000, 110000 } },
    };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        // Both buffers and the congestion window have to hold 120000 bytes at once. The receive
        // size is set before establish because it needs a scale of 4, which a must learn: the
        // 0xFFFF that ackFromB advertises then reads as 65535 << 4 = 1048560.
        int big = 1 << 20;
        p.b.tcp->setOption(optRecvBuffer, big);
        p.a.tcp->setOption(optSendBuffer, big);
        p.establish();
        growWindow(p, 130000);
        uint32_t una = p.a.tcp->getSndUna();
        for (int i = 0; i < 120; ++i) {
            ASSERT_EQ(1000, p.a.tcp->send(makePacket(1000, 1))) << c.name;
        }
        ASSERT_EQ(120000u, p.a.tcp->getBytesInFlight()) << c.name;
        p.a.outbox.clear();
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        for (uint32_t hole : c.holes) {
            // The cast drops the turns: 70000 goes out as 4464 and its end 70999 as 5463. The hole
            // at 65000 ends at 65999, which becomes 463, so there the end is smaller than the
            // start.
            entries.push_back({ static_cast<uint16_t>(hole), static_cast<uint16_t>(hole + 999) });
        }
        p.a.deliver(ackFromB(p, una, 0, 0xFFFF, sackArea(una, entries)));
        p.a.tcp->notifyClock(fakeNow());
        std::vector<uint32_t> seen;
        for (const Bytes& d : p.a.outbox) {
            seen.push_back(segSeq(d) - una);
        }
        EXPECT_EQ(c.holes, seen) << c.name;
        EXPECT_EQ(0u, p.a.tcp->getSackDropped()) << c.name;
        EXPECT_TRUE(p.a.tcp->checkInvariants()) << c.name;
    }
}

// The peer's base is its next expected byte, which lies in the data in
// flight, and its holes lie before data it holds, so inside what was sent.
// An entry of any other base (a stale ack's, or a forged one far from the
// stream) or one that starts past what was sent marks no segment, is
// counted dropped and costs no search through the turns of its offsets.
TEST(PhonyTcp, SackEntriesOutsideTheSendWindowMarkNothingAndAreCounted)
{
    typedef std::vector<std::pair<uint16_t, uint16_t>> Entries;
    Entries full;
    // A long list, so that every entry of one datagram has to be dropped and counted, not just the
    // first.
    for (int i = 0; i < ptcpMaxSackEntries; ++i) {
        full.push_back({ static_cast<uint16_t>(i * 1000), static_cast<uint16_t>(i * 1000 + 999) });
    }
    // The base 65536 * 1000 behind una has the same low 16 bits as una, so its offsets would land
    // on real segments if only those bits were compared. Base una - 1000 with 1000 to 1999 names
    // the first segment exactly and is dropped all the same, because the base itself must lie in
    // the data in flight.
    struct Case {
        const char* name;
        int64_t base; // from una; four 1000-byte segments are in flight
        Entries entries;
    } cases[] = {
        { "far ahead", 0x7FFFFFFF, full },
        { "half the sequence space away", 0x80000000LL, full },
        { "far behind, its offsets aliasing onto the segments", -65536LL * 1000, { { 0, 999 }, { 1000, 1999 } } },
        { "just behind the oldest unacknowledged byte", -1000, { { 1000, 1999 } } },
        { "past the end of what was sent", 5000, { { 0, 999 } } },
        { "at una, starting past what was sent", 0, { { 5000, 5999 } } },
    };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        uint32_t una = fourInFlight(p);
        // Unsigned arithmetic wraps, so a negative offset steps back from una.
        uint32_t base = una + static_cast<uint32_t>(c.base);
        ASSERT_TRUE(p.a.deliver(ackFromB(p, una, 0, 0xFFFF, sackArea(base, c.entries)))) << c.name;
        p.a.tcp->notifyClock(fakeNow());
        EXPECT_TRUE(p.a.outbox.empty()) << c.name << ": " << p.a.outbox.size() << " segments sent again";
        EXPECT_EQ(c.entries.size(), p.a.tcp->getSackDropped()) << c.name;
        EXPECT_EQ(0u, p.a.tcp->getDropped()) << c.name << ": the datagram itself is well-formed";
        EXPECT_TRUE(p.a.tcp->checkInvariants()) << c.name;
    }
}

TEST(PhonyTcp, ASegmentMarkedTwiceWithinTheGuardIsResentOnce)
{
    PhonyTcpPair p;
    uint32_t una = fourInFlight(p);
    // srtt is 0 here, so the guard is 0 ms: the same tick resends once only.
    for (int i = 0; i < 2; ++i) {
        p.a.deliver(ackFromB(p, una, 0, 0xFFFF, sackArea(una, { { 3000, 3999 } })));
        p.a.tcp->notifyClock(fakeNow());
    }
    EXPECT_EQ(1u, p.a.outbox.size());
    p.a.outbox.clear();
    // The clock is moved by hand and not by tick, so that the new acknowledgement arrives before a
    // is next told the time.
    fakeNow() += 1;
    // The base moves up by 1000 and the offsets down by 1000, so this names the same segment as
    // before, at una + 3000.
    p.a.deliver(ackFromB(p, una + 1000, 0, 0xFFFF, sackArea(una + 1000, { { 2000, 2999 } })));
    p.a.tcp->notifyClock(fakeNow());
    EXPECT_EQ(1u, p.a.outbox.size()) << "past the guard it goes again";
}

// Out-of-order blocks (offset from b's next expected byte, length) reach b;
// the acknowledgement it sends at once carries the SACK option.
TEST(PhonyTcp, OutOfOrderDataIsAnsweredAtOnceWithTheMissingRanges)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> blocks;
        size_t entries;
        std::vector<std::pair<uint16_t, uint16_t>> first; // the first entries written
    } cases[] = {
        { "one hole", { { 100, 50 } }, 1, { { 0, 99 } } },
        { "touching blocks", { { 100, 100 }, { 200, 100 } }, 1, { { 0, 99 } } },
        { "two holes", { { 100, 100 }, { 300, 100 } }, 2, { { 0, 99 }, { 200, 299 } } },
        { "seventy holes", {}, 62, { { 0, 99 }, { 200, 299 } } },
    };
    // Blocks of 100 bytes at 100, 300, 500 and so on leave 70 holes of 100 bytes. One option has
    // room for 62 of them, as N must fit in a byte, and the first ones are kept.
    for (int i = 0; i < 70; ++i) {
        cases[3].blocks.push_back({ static_cast<uint32_t>(100 + 200 * i), 100 });
    }
    for (const Case& c : cases) {
        PhonyTcpPair p;
        p.establish();
        uint32_t base = p.b.tcp->getRcvNxt();
        p.b.outbox.clear();
        for (const auto& block : c.blocks) {
            SegmentFields f;
            f.seq = base + block.first;
            f.ack = p.b.tcp->getSndNxt();
            ASSERT_TRUE(p.b.deliver(makeSegment(f, Bytes(block.second, 'd')))) << c.name;
        }
        // No pump and no tick runs after the blocks, so an answer can only have come from the
        // delivery itself.
        ASSERT_EQ(c.blocks.size(), p.b.outbox.size()) << c.name << ": each one answered at once";
        const Bytes& ack = p.b.outbox.back();
        ASSERT_EQ(1, ack[12]) << c.name;
        size_t n = ack[24];
        ASSERT_EQ(ack.size(), 25 + n) << c.name;
        EXPECT_EQ(0, ack[25]) << c.name;
        EXPECT_EQ(4 + 4 * c.entries, ack[26]) << c.name;
        EXPECT_EQ(base, static_cast<uint32_t>(ack[27] | ack[28] << 8 | ack[29] << 16 | ack[30] << 24)) << c.name;
        EXPECT_EQ(6 + 4 * c.entries, n) << c.name;
        for (size_t e = 0; e < c.first.size(); ++e) {
            // Entries start at byte 31: 24 of header, the N byte, the kind, the L byte and four
            // base bytes.
            const uint8_t* at = &ack[31 + 4 * e];
            EXPECT_EQ(c.first[e].first, at[0] | at[1] << 8) << c.name << " entry " << e;
            EXPECT_EQ(c.first[e].second, at[2] | at[3] << 8) << c.name << " entry " << e;
        }
        if (c.entries == 62) {
            EXPECT_EQ(254u, n);
            EXPECT_EQ(24u + 255u, ack.size());
        }
        // A segment older than what b expects is answered at once without the option.
        SegmentFields old;
        // The four bytes before base were a's connect payload, so b has them already. The holes
        // are still open, yet this answer names none of them.
        old.seq = base - 4;
        old.ack = p.b.tcp->getSndNxt();
        p.b.deliver(makeSegment(old, Bytes(4, 'o')));
        EXPECT_EQ(0, p.b.outbox.back()[12]) << c.name;
        EXPECT_EQ(24u, p.b.outbox.back().size()) << c.name;
        EXPECT_TRUE(p.b.tcp->checkInvariants()) << c.name;
    }
}

TEST(PhonyTcp, MalformedOptionAreasAreDroppedAndCounted)
{
    CLogLines log;
    PhonyTcpPair p;
    p.establish();
    p.a.tcp->send(makePacket(1000, 1));
    p.a.outbox.clear();
    uint32_t una = p.a.tcp->getSndUna();
    // The first three cases break one length of this well-formed area, where byte 0 is N = 10 and
    // byte 2 is L = 8. Its entry covers the one segment a has in flight, so reading it in spite of
    // the bad length would show as a resend.
    Bytes good = sackArea(una, { { 0, 999 } });
    struct Case {
        const char* name;
        Bytes area;
    } cases[] = {
        { "N past the datagram",
            [&] {
                Bytes a = good;
                a[0] = 200;
                return a;
            }() },
        { "L past N",
            [&] {
                Bytes a = good;
                a[2] = 40;
                return a;
            }() },
        { "SACK entries past L",
            [&] {
                Bytes a = good;
                a[2] = 6;
                return a;
            }() },
        { "N without options", { 3 } },
    };
    uint64_t dropped = p.a.tcp->getDropped();
    for (const Case& c : cases) {
        Bytes d = ackFromB(p, una);
        d[12] = 1;
        d.insert(d.end(), c.area.begin(), c.area.end());
        // deliver answers true for a dropped datagram too, so the counter is what shows the drop.
        // False is seen in these tests for a refused control segment and for a stream that closes
        // or has closed.
        EXPECT_TRUE(p.a.deliver(d)) << c.name;
        EXPECT_EQ(++dropped, p.a.tcp->getDropped()) << c.name;
        EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState()) << c.name;
        EXPECT_TRUE(p.a.tcp->checkInvariants()) << c.name;
    }
    p.a.tcp->notifyClock(fakeNow());
    EXPECT_TRUE(p.a.outbox.empty()) << "nothing was marked for resending";
    struct Short {
        Bytes d;
        const char* line;
    } shorts[] = { { Bytes(23, 'P'), "invalid buffer size:23" }, { makeSegment(SegmentFields()), nullptr } };
    // Changes the last letter of the magic in a segment that is otherwise well-formed.
    shorts[1].d[3] = 'Q';
    shorts[1].line = "invalid ptcp magic";
    for (const Short& s : shorts) {
        EXPECT_TRUE(p.a.deliver(s.d));
        EXPECT_EQ(++dropped, p.a.tcp->getDropped());
        EXPECT_TRUE(log.contains(s.line)) << s.line;
    }
    EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
}

// Acknowledgements free whole segments only. una + 500 falls inside the first one, so all 3000
// bytes stay in flight and the stream goes on; una + 2000 ends the second one and leaves 1000.
TEST(PhonyTcp, AnAckInsideASegmentCountsAsDuplicate)
{
    PhonyTcpPair p;
    p.establish();
    growWindow(p, 10000);
    uint32_t una = p.a.tcp->getSndUna();
    for (int i = 0; i < 3; ++i) {
        p.a.tcp->send(makePacket(1000, 1));
    }
    p.a.outbox.clear();
    EXPECT_TRUE(p.a.deliver(ackFromB(p, una + 500)));
    EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
    EXPECT_EQ(3000u, p.a.tcp->getBytesInFlight());
    EXPECT_TRUE(p.a.tcp->checkInvariants());
    EXPECT_TRUE(p.a.deliver(ackFromB(p, una + 2000)));
    EXPECT_EQ(1000u, p.a.tcp->getBytesInFlight());
    EXPECT_TRUE(p.a.tcp->checkInvariants());
}

TEST(PhonyTcp, APacketLargerThanTheReceiverCanTakeIsRefused)
{
    PhonyTcpPair p;
    p.establish();
    // The largest packet send takes here is 2024 bytes, so 2025 is the first size refused, and
    // nothing of it is sent.
    EXPECT_EQ(-1, p.a.tcp->send(makePacket(2025, 1)));
    EXPECT_EQ(ptcpErrorMessageSize, p.a.tcp->getError());
    EXPECT_EQ(0u, p.a.tcp->getBytesInFlight());
    CPacket v[3] = { makePacket(100, 1), makePacket(3000, 2), makePacket(100, 3) };
    int queued = -1;
    // sendv stops at the first refused packet: it returns the 100 bytes taken and sets queued to
    // 1, and the third packet is not queued either, which the reads below confirm. When the very
    // first one is refused it returns -1 with queued at 0.
    EXPECT_EQ(100, p.a.tcp->sendv(v, 3, &queued));
    EXPECT_EQ(1, queued);
    EXPECT_EQ(-1, p.a.tcp->sendv(v + 1, 2, &queued));
    EXPECT_EQ(0, queued);
    CLogLines log;
    ASSERT_EQ(2024, p.a.tcp->send(makePacket(2024, 9)));
    EXPECT_TRUE(log.contains("unenough space!")) << "above the mss, still sent whole";
    p.pump();
    CPacket got;
    ASSERT_EQ(100, p.b.tcp->recv(got, false));
    ASSERT_EQ(2024, p.b.tcp->recv(got, false));
    EXPECT_EQ(9, got.getBuffer()[2023]);
}

TEST(PhonyTcp, PeekKeepsThePacketAndPopDropsIt)
{
    PhonyTcpPair p;
    p.establish();
    CPacket got;
    EXPECT_EQ(-1, p.b.tcp->recv(got, false));
    EXPECT_EQ(ptcpErrorWouldBlock, p.b.tcp->getError());
    p.a.tcp->send(makePacket(10, 1));
    p.a.tcp->send(makePacket(20, 2));
    p.pump();
    // Two peeks return the same packet, the plain read then takes it away, and the last peek shows
    // the 20-byte one. pop removes that without returning it, so nothing is left to read.
    struct Step {
        bool peek;
        int size;
        uint8_t fill;
    } steps[] = { { true, 10, 1 }, { true, 10, 1 }, { false, 10, 1 }, { true, 20, 2 } };
    for (const Step& s : steps) {
        ASSERT_EQ(s.size, p.b.tcp->recv(got, s.peek));
        EXPECT_EQ(s.fill, got.getBuffer()[0]);
    }
    p.b.tcp->pop();
    EXPECT_EQ(-1, p.b.tcp->recv(got, true));
    int readable = -1;
    p.b.tcp->getOption(optReadable, &readable);
    EXPECT_EQ(0, readable);
}

TEST(PhonyTcp, AFullSendBufferReportsWriteableOnceWhenItDrains)
{
    PhonyTcpPair p;
    p.establish();
    int sent = 0;
    // 65 packets make 130000 bytes; the 1072 left of 131072 cannot hold another 2000, so the next
    // send fails and a owes one writeable notice.
    while (p.a.tcp->send(makePacket(2000, 1)) > 0) {
        ++sent;
    }
    EXPECT_EQ(ptcpErrorWouldBlock, p.a.tcp->getError());
    EXPECT_EQ(65, sent);
    // The reader has to empty b on the way, because 130000 bytes exceed its receive buffer and a
    // would otherwise be stopped by a closed window. Acknowledgements go on freeing room during
    // this, yet the refused send brings a single notice.
    for (int i = 0; i < 2000 && p.a.tcp->getBytesInFlight() + 0 > 0; ++i) {
        p.pump();
        CPacket got;
        while (p.b.tcp->recv(got, false) > 0) { }
        p.tick(10);
    }
    p.pump();
    EXPECT_EQ(1, p.a.writeable);
}

// deliver returns false both for the reset that closes the stream and for the acknowledgement that
// comes after it. The reset reaches OnTcpClosed as ptcpErrorReset; the later datagram brings a log
// line.
TEST(PhonyTcp, AResetClosesTheStream)
{
    PhonyTcpPair p;
    p.establish();
    SegmentFields f;
    f.seq = p.b.tcp->getSndNxt();
    f.ack = p.a.tcp->getSndNxt();
    f.flags = ptcpFlagReset;
    CLogLines log;
    EXPECT_FALSE(p.a.deliver(makeSegment(f)));
    EXPECT_EQ(1, p.a.closed);
    EXPECT_EQ(ptcpErrorReset, p.a.closeCode);
    EXPECT_EQ(TCP_CLOSED, p.a.tcp->getState());
    EXPECT_FALSE(p.a.deliver(ackFromB(p, p.a.tcp->getSndNxt())));
    EXPECT_TRUE(log.contains("ptcp is close!"));
}

// A lone segment is acknowledged later than 70 ms and by 80 ms after it arrives, while a second
// one brings the acknowledgement at once, even with a tick of 0.
TEST(PhonyTcp, DelayedAcksGoOutWithTheSecondSegmentOrOnTheClock)
{
    struct Case {
        const char* name;
        int segments;
        uint32_t wait;
        size_t acks;
    } cases[]
        = { { "one, before the delay", 1, 70, 0 }, { "one, after the delay", 1, 80, 1 }, { "two at once", 2, 0, 1 } };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        p.establish();
        p.pump();
        for (int i = 0; i < c.segments; ++i) {
            p.a.tcp->send(makePacket(100, 1));
        }
        // Delivered by hand and not pumped, since a pump would carry b's acknowledgement on to a
        // and leave nothing to count.
        std::deque<Bytes> data;
        data.swap(p.a.outbox);
        for (const Bytes& d : data) {
            p.b.deliver(d);
        }
        p.tick(c.wait);
        EXPECT_EQ(c.acks, p.b.outbox.size()) << c.name;
    }
}

// A running timer keeps the clock reading it started at, and 0 means none
// runs; the stream's clock reads 0 when the process starts (and again every
// 2^32 ms). Timers started at that reading run all the same: the connect
// exchange completes, a delayed ack goes out and a lost segment is resent.
TEST(PhonyTcp, TimersStartedAtClockReadingZeroRun)
{
    // The reading is shared with the other tests, so it is put back at the end.
    const uint32_t saved = fakeNow();
    fakeNow() = 0;
    {
        PhonyTcpPair p;
        p.a.tcp->connect();
        p.pump();
        for (int i = 0; i < 10 && p.b.tcp->getState() != TCP_ESTABLISHED; ++i) {
            p.tick(10);
            p.pump();
        }
        EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
        EXPECT_EQ(TCP_ESTABLISHED, p.b.tcp->getState()) << "a's delayed ack of b's connect never went out";
    }
    // This is 256 ms before the clock turns over. The pair opens here, and setting the reading to
    // 0 afterwards looks to its timers like time moving forward.
    fakeNow() = 0xFFFFFF00u;
    {
        PhonyTcpPair p;
        p.establish();
        fakeNow() = 0;
        uint32_t first = p.a.tcp->getSndNxt();
        ASSERT_EQ(1000, p.a.tcp->send(makePacket(1000, 1)));
        ASSERT_EQ(1u, p.a.outbox.size());
        p.b.deliver(p.a.outbox.front());
        p.a.outbox.clear();
        // This one never reaches b. As b's acknowledgement of the first segment is cleared away
        // below, a still holds both as unacknowledged, and the older of them must be the one
        // resent.
        ASSERT_EQ(1000, p.a.tcp->send(makePacket(1000, 2)));
        p.a.outbox.clear();
        // Longer than the 80 ms by which a lone segment is acknowledged.
        p.tick(90);
        EXPECT_FALSE(p.b.outbox.empty()) << "b's delayed ack never went out";
        if (!p.b.outbox.empty()) {
            EXPECT_EQ(first + 1000, segAck(p.b.outbox.back()));
        }
        p.b.outbox.clear();
        p.tick(p.a.tcp->getRto());
        ASSERT_FALSE(p.a.outbox.empty()) << "a never resent its oldest segment";
        EXPECT_EQ(first, segSeq(p.a.outbox.front()));
    }
    fakeNow() = saved;
}

TEST(PhonyTcp, UnansweredConnectIsResentAfter3000msThenEvery100ms)
{
    PhonyTcpPair p;
    uint32_t start = fakeNow();
    p.a.tcp->connect();
    // Holds the times, counted from the connect, at which a datagram waited in the outbox. The 400
    // steps of 10 ms cover just under 4 s, so the expected times are 0, 3000, 3100 and on to 3900.
    std::vector<uint32_t> at;
    for (int i = 0; i < 400; ++i) {
        for (const Bytes& d : p.a.outbox) {
            (void)d;
            at.push_back(fakeNow() - start);
        }
        p.a.outbox.clear();
        p.tick(10);
    }
    ASSERT_GE(at.size(), 5u);
    EXPECT_EQ(0u, at[0]);
    EXPECT_EQ(3000u, at[1]);
    for (size_t i = 2; i < at.size(); ++i) {
        EXPECT_EQ(100u, at[i] - at[i - 1]) << i;
    }
}

TEST(PhonyTcp, ConsecutiveTimeoutsDoubleTheTimeoutUpTo60s)
{
    PhonyTcpPair p;
    p.establish();
    p.a.tcp->send(makePacket(100, 1));
    p.a.outbox.clear();
    std::vector<uint32_t> rto;
    uint32_t last = p.a.tcp->getRto();
    for (int i = 0; i < 200000 && rto.size() < 12; ++i) {
        p.tick(10);
        // A time-out shows as a new value or, once the value is stuck at 60000, only by the
        // segment sent again. From the 250 ms floor eight doublings pass the ceiling (250 * 256 =
        // 64000), so twelve readings are enough to reach it.
        if (p.a.tcp->getRto() != last || !p.a.outbox.empty()) {
            last = p.a.tcp->getRto();
            rto.push_back(last);
            p.a.outbox.clear();
        }
    }
    ASSERT_EQ(12u, rto.size());
    for (size_t i = 1; i < rto.size(); ++i) {
        EXPECT_EQ(std::min<uint32_t>(2 * rto[i - 1], 60000), rto[i]) << i;
    }
    EXPECT_EQ(60000u, rto.back());
    EXPECT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
}

TEST(PhonyTcp, AZeroWindowIsProbedAndClosesAfter15sOfSilence)
{
    PhonyTcpPair p;
    p.establish();
    p.a.tcp->send(makePacket(100, 1));
    // Everything is acknowledged with a window of 0, so a has nothing in flight to time out and
    // only its probes can ask again. The loop below clears them unread, so b stays silent. It
    // allows 2000 steps of 10 ms, 20 s, which leaves 5 s beyond the limit.
    p.a.deliver(ackFromB(p, p.a.tcp->getSndNxt(), 0, 0));
    p.a.outbox.clear();
    int probes = 0;
    for (int i = 0; i < 2000 && p.a.closed == 0; ++i) {
        p.tick(10);
        probes += static_cast<int>(p.a.outbox.size());
        p.a.outbox.clear();
    }
    EXPECT_EQ(1, p.a.closed);
    EXPECT_EQ(ptcpErrorAborted, p.a.closeCode);
    EXPECT_GE(probes, 3);
}

// Guards against a stream stalled with its reader waiting: the reader closes
// the window by not reading, then reads everything, and the reopened window
// reaches the sender at once, whether it had shut (0), which the sender
// would learn only at its next probe (up to 60 s later), or left less than
// one segment, which the sender never probes and would learn only at a
// retransmission time-out.
TEST(PhonyTcp, AReopenedWindowIsAdvertisedAtOnce)
{
    struct Case {
        const char* name;
        size_t packet;
        int fill; // packets the 65535-byte receive buffer takes
    } cases[] = {
        { "shut: 51 packets of 1285 bytes fill it exactly", 1285, 51 },
        { "below one segment: 50 packets of 1300 bytes leave 535 bytes", 1300, 50 },
    };
    for (const Case& c : cases) {
        PhonyTcpPair p;
        p.establish();
        uint16_t lastWindow = 0xFFFF;
        int readable = 0;
        // Goes on until b's buffer is as full as it can get and a window below one packet has been
        // advertised; readable alone would not show that such an acknowledgement went out.
        for (int round = 0; round < 1000 && (readable < c.fill * static_cast<int>(c.packet) || lastWindow >= c.packet);
             ++round) {
            // Keeps the send buffer full, so that data is waiting when the window opens again.
            while (p.a.tcp->send(makePacket(c.packet, 1)) > 0) { }
            p.tick(10);
            while (!p.a.outbox.empty() || !p.b.outbox.empty()) {
                // Read before the pump, which takes the outbox away. The starting value 0xFFFF
                // stands until an acknowledgement has been seen here.
                if (!p.b.outbox.empty()) {
                    lastWindow = segWindow(p.b.outbox.back());
                }
                p.pump();
            }
            p.b.tcp->getOption(optReadable, &readable);
        }
        ASSERT_EQ(c.fill * static_cast<int>(c.packet), readable) << c.name;
        ASSERT_LT(lastWindow, c.packet) << c.name;
        CPacket got;
        int read = 0;
        // No tick and no pump follows these reads, so the datagram checked next must have been
        // sent from within recv.
        while (p.b.tcp->recv(got, false) > 0) {
            ++read;
        }
        EXPECT_EQ(c.fill, read) << c.name;
        ASSERT_FALSE(p.b.outbox.empty()) << c.name << ": no window update";
        EXPECT_GT(segWindow(p.b.outbox.back()), c.packet) << c.name;
        EXPECT_EQ(p.b.tcp->getRcvNxt(), segAck(p.b.outbox.back())) << c.name;
        // The sender's packets go on within a clock tick, not a time-out later.
        p.pump();
        p.tick(10);
        p.pump();
        p.b.tcp->getOption(optReadable, &readable);
        EXPECT_GT(readable, 0) << c.name;
    }
}

// Random packets from a seeded generator cross a lossy, reordering link; the
// reader regenerates the sequence and compares every packet.
void transfer(PhonyTcpPair& p, size_t count, uint32_t seed, const TunnelTest::Link& link)
{
    // Two generators with the same seed yield the same sizes, so the reader knows what to expect
    // without a copy of the data. One draw belongs to one packet on either side, and the draws
    // must stay in step.
    std::mt19937 gen(seed), check(seed);
    std::uniform_int_distribution<int> size(1, ptcpMaxPacket);
    size_t sent = 0, got = 0;
    CPacket next;
    for (int round = 0; round < 200000 && got < count; ++round) {
        while (sent < count) {
            // A refused packet is kept and offered again in a later round; drawing a new one would
            // skip a size the reader is going to expect.
            if (!next.valid()) {
                next = makePacket(static_cast<size_t>(size(gen)), static_cast<uint8_t>(sent));
            }
            if (p.a.tcp->send(next) < 0) {
                break;
            }
            next.reset();
            ++sent;
        }
        p.pump(link);
        CPacket in;
        while (p.b.tcp->recv(in, false) > 0) {
            ASSERT_EQ(static_cast<size_t>(size(check)), in.size()) << "packet " << got;
            // The fill is the packet's number modulo 256, so packet 256 carries 0 again. Looking
            // at the last byte also shows that the end of the packet came through.
            ASSERT_EQ(static_cast<uint8_t>(got), in.getBuffer()[in.size() - 1]) << "packet " << got;
            ++got;
        }
        p.tick(10);
        // Checked in every round, so a broken rule stops the transfer near its cause and not at
        // the final count.
        ASSERT_EQ(TCP_ESTABLISHED, p.a.tcp->getState());
        ASSERT_TRUE(p.a.tcp->checkInvariants());
        ASSERT_TRUE(p.b.tcp->checkInvariants());
    }
    EXPECT_EQ(count, got);
}

TEST(PhonyTcp, DeliversInOrderOverLossReorderingAndDuplicates)
{
    struct Case {
        const char* name;
        // 0xFFF00000 lies 0x100000 bytes before the wrap and 0xFFFF0000 lies 0x10000 before it.
        uint32_t startA, startB;
    } cases[] = { { "from 0", 0, 0 }, { "across the 32-bit wrap", 0xFFF00000u, 0xFFFF0000u } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhonyTcpPair p;
        // The end's own number comes first and the peer's second, so the two calls mirror each
        // other; both are made before the connect.
        p.a.tcp->setInitialSequence(c.startA, c.startB);
        p.b.tcp->setInitialSequence(c.startB, c.startA);
        p.establish();
        ASSERT_EQ(TCP_ESTABLISHED, p.b.tcp->getState());
        // A fixed seed makes the link's choices repeatable from run to run.
        std::mt19937 dice(7);
        Bytes held[2];
        bool holding[2] = { false, false };
        // Each way: 5 % lost, 5 % held back and sent after the next one, 2 % twice.
        TunnelTest::Link link = [&](const Bytes& d, bool aToB) {
            std::vector<Bytes> now;
            // Of the 100 outcomes 0 to 4 lose the datagram, 5 to 9 hold it back, and 10 and 11
            // send it twice. If one is already held in that direction, 5 to 9 fall through: the
            // new datagram goes out twice and the held one follows. A held datagram waits for the
            // next one that gets through, so a resend after a tick may be what frees it.
            int r = static_cast<int>(dice() % 100);
            if (r < 5) {
                return now;
            }
            if (r < 10 && !holding[aToB]) {
                held[aToB] = d;
                holding[aToB] = true;
                return now;
            }
            now.push_back(d);
            if (r < 12) {
                now.push_back(d);
            }
            if (holding[aToB]) {
                now.push_back(held[aToB]);
                holding[aToB] = false;
            }
            return now;
        };
        transfer(p, 3000, 11, link);
        // startA + 0x100000 comes to 0 in 32 bits, so this shows that a's sequence really passed
        // the wrap. The case from 0 has no wrap to cross and is let through.
        EXPECT_TRUE(seqLess(c.startA + 0x100000u, p.a.tcp->getSndNxt()) || c.startA == 0);
    }
}

} // namespace
