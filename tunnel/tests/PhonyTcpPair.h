// Two PhonyTcp streams joined in memory, on a clock the test moves by hand:
// what one end writes waits in its outbox until the test delivers it.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <sys/uio.h>
#include <vector>

#include "tunnel/PTCP/PhonyTcp.h"
#include "tunnel/net/ByteOrder.h"

namespace TunnelTest {

using Bytes = std::vector<uint8_t>;

inline uint32_t& fakeNow()
{
    // One reading serves the whole program, so it carries over from test to test and is shared by
    // every pair alive at once. A test that sets it outright has to put the old value back.
    static uint32_t now = 100000;
    return now;
}
inline uint32_t fakeClock() { return fakeNow(); }

// Called on the test's thread only.
struct PhonyTcpEnd : Orvik::Tou::IPhonyTcpNotify {
    PhonyTcpEnd()
        : tcp(new Orvik::Tou::CPhonyTcp(this))
    {
        tcp->setClock(fakeClock);
    }
    void OnTcpOpen(Orvik::Tou::CPhonyTcp*) override { ++opened; }
    void OnTcpReadable(Orvik::Tou::CPhonyTcp*) override { ++readable; }
    void OnTcpWriteable(Orvik::Tou::CPhonyTcp*) override { ++writeable; }
    void OnTcpClosed(Orvik::Tou::CPhonyTcp*, int code) override
    {
        ++closed;
        closeCode = code;
    }
    // Joins the pieces into one copy that the outbox owns, so one call here becomes one datagram
    // however many pieces it came in, and the stream may reuse its buffers afterwards.
    int TcpWritePacket(Orvik::Tou::CPhonyTcp*, const struct iovec* vector, int count) override
    {
        Bytes d;
        for (int i = 0; i < count; ++i) {
            const uint8_t* p = static_cast<const uint8_t*>(vector[i].iov_base);
            d.insert(d.end(), p, p + vector[i].iov_len);
        }
        outbox.push_back(d);
        return 0;
    }
    bool deliver(const Bytes& d) { return tcp->notifyPacket(d.data(), d.size()); }

    std::unique_ptr<Orvik::Tou::CPhonyTcp> tcp;
    std::deque<Bytes> outbox;
    int opened = 0, readable = 0, writeable = 0, closed = 0, closeCode = 0;
};

// What arrives, now, for one datagram sent (from a to b when aToB): nothing,
// the datagram, copies of it, or also datagrams held back earlier.
typedef std::function<std::vector<Bytes>(const Bytes&, bool aToB)> Link;

struct PhonyTcpPair {
    PhonyTcpEnd a, b;

    // Delivers until both outboxes are empty.
    void pump(const Link& link = Link())
    {
        while (!a.outbox.empty() || !b.outbox.empty()) {
            // Both outboxes are taken before anything is delivered, since a delivery can append an
            // answer to them. Such answers travel in the next turn, and the loop ends when a turn
            // brings none. The clock stands still meanwhile, so whatever waits for a timer stays
            // unsent.
            std::deque<Bytes> fromA, fromB;
            fromA.swap(a.outbox);
            fromB.swap(b.outbox);
            for (const Bytes& d : fromA) {
                for (const Bytes& arrived : link ? link(d, true) : std::vector<Bytes> { d }) {
                    b.deliver(arrived);
                }
            }
            for (const Bytes& d : fromB) {
                for (const Bytes& arrived : link ? link(d, false) : std::vector<Bytes> { d }) {
                    a.deliver(arrived);
                }
            }
        }
    }
    // The clock moves before either end is told, and what the timers send stays in the outboxes
    // until a pump.
    void tick(uint32_t ms)
    {
        fakeNow() += ms;
        a.tcp->notifyClock(fakeNow());
        b.tcp->notifyClock(fakeNow());
    }
    void establish()
    {
        a.tcp->connect();
        pump();
        // An end may hold its last acknowledgement back for a timer, so the clock may have to move
        // before b can open. At most 100 steps of 10 ms are tried, so b may still not be open on
        // return.
        for (int i = 0; i < 100 && b.tcp->getState() != Orvik::Tou::TCP_ESTABLISHED; ++i) {
            tick(10);
            pump();
        }
    }
};

struct SegmentFields {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t option = 0;
    uint8_t flags = 0;
    uint16_t window = 0xFFFF;
    uint32_t timestamp = 0;
    uint32_t echo = 0;
};

// A datagram as a peer would send it; options (N byte first) then data.
inline Bytes makeSegment(const SegmentFields& f, const Bytes& data = Bytes(), const Bytes& optionArea = Bytes())
{
    Bytes d(24);
    Orvik::NATTraver::writeBE32(&d[0], 0x50544350);
    Orvik::NATTraver::writeBE32(&d[4], f.seq);
    Orvik::NATTraver::writeBE32(&d[8], f.ack);
    // A non-empty option area forces the option byte to 1 whatever f.option says.
    d[12] = optionArea.empty() ? f.option : 1;
    d[13] = f.flags;
    Orvik::NATTraver::writeBE16(&d[14], f.window);
    Orvik::NATTraver::writeBE32(&d[16], f.timestamp);
    Orvik::NATTraver::writeBE32(&d[20], f.echo);
    d.insert(d.end(), optionArea.begin(), optionArea.end());
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

inline uint32_t segSeq(const Bytes& d)
{
    // Header numbers are big-endian. The cast comes before the shift because a byte of 0x80 or
    // more moved up 24 places would not fit in an int.
    return static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 | static_cast<uint32_t>(d[6]) << 8
        | d[7];
}
inline uint32_t segAck(const Bytes& d)
{
    return static_cast<uint32_t>(d[8]) << 24 | static_cast<uint32_t>(d[9]) << 16 | static_cast<uint32_t>(d[10]) << 8
        | d[11];
}
inline uint16_t segWindow(const Bytes& d) { return static_cast<uint16_t>(d[14] << 8 | d[15]); }

inline Orvik::Memory::CPacket makePacket(size_t size, uint8_t fill)
{
    Orvik::Memory::CPacket p(size);
    std::memset(p.getBuffer(), fill, size);
    return p;
}

} // namespace TunnelTest
