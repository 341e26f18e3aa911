// Datagrams into an established PhonyTcp stream that has data in flight;
// after each one the stream's books must still agree with its buffers.
// Input: records of [control byte][2-byte length][datagram]. Control bit 0
// makes seq and ack offsets from what the stream expects (so the datagram
// reaches the window), bits 1-3 move the clock by that many 10 ms ticks,
// bit 4 queues one more packet, bit 5 reads what arrived.
#include <cstdint>
#include <cstring>

#include "tunnel/net/PrintLog.h"
#include "tunnel/tests/PhonyTcpPair.h"

using namespace Orvik::Tou;
using TunnelTest::Bytes;

namespace {

void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
        | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Orvik::NATTraver::setPrintLogLevel(0);
    TunnelTest::fakeNow() = 100000;
    TunnelTest::PhonyTcpPair p;
    p.establish();
    check(p.a.tcp->getState() == TCP_ESTABLISHED);
    for (int i = 0; i < 8; ++i) {
        p.a.tcp->send(TunnelTest::makePacket(100 + 300 * i, static_cast<uint8_t>(i)));
    }
    p.a.outbox.clear();
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t control = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        length = std::min(length, size - at);
        Bytes d(data + at, data + at + length);
        at += length;
        if ((control & 1) && d.size() >= 12) {
            Orvik::NATTraver::writeBE32(&d[4], p.a.tcp->getRcvNxt() + be32(&d[4]));
            Orvik::NATTraver::writeBE32(&d[8], p.a.tcp->getSndUna() + be32(&d[8]));
        }
        p.a.deliver(d);
        check(p.a.tcp->checkInvariants());
        for (int t = 0; t < ((control >> 1) & 7); ++t) {
            p.tick(10);
            check(p.a.tcp->checkInvariants());
        }
        if (control & 0x10) {
            p.a.tcp->send(TunnelTest::makePacket(1 + d.size(), 1));
        }
        if (control & 0x20) {
            Orvik::Memory::CPacket in;
            while (p.a.tcp->recv(in, false) > 0) { }
        }
        p.a.outbox.clear();
        p.b.outbox.clear();
        check(p.a.tcp->checkInvariants());
    }
    return 0;
}
