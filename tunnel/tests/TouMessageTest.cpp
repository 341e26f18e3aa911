/*
 * Checks the building, reading and validating of tunnel packets held in plain memory, with no
 * network. The tests share small helpers that turn hex text into bytes and back and that make a
 * packet from a first byte, a length field and a size. Builders are compared with literal wire
 * bytes, and separate round trips read values back through the accessors. Validation is then
 * driven by hand-made packets, with a log capture created before the call so that its lines can be
 * checked along with the result.
 */
#include "tunnel/Proxy/TouMessage.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using TunnelTest::CLogLines;

namespace {

typedef std::vector<uint8_t> Bytes;

// Takes two characters per byte and skips spaces only between bytes, so digits must come in pairs:
// "10 00 0102" gives 10, 00, 01, 02. An odd digit at the end would make the step of two pass the
// terminator.
Bytes fromHex(const char* text)
{
    Bytes out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Comparing packets as text lets a failed expectation print readable bytes, and passing the
// expected text through fromHex first removes its spaces.
std::string toHex(const Bytes& b)
{
    std::string s;
    // Two digits and the terminator fit, since a uint8_t never prints more than "ff".
    char two[4];
    for (uint8_t c : b) {
        snprintf(two, sizeof(two), "%02x", c);
        s += two;
    }
    return s;
}

// A packet of size bytes whose byte 0 and length field are given, the rest 0.
Bytes packetOf(uint8_t first, uint16_t length, size_t size)
{
    Bytes b(size, 0);
    if (size > 0) {
        b[0] = first;
    }
    // The length field sits in bytes 2 and 3, high byte first (258 becomes 01 02). Shorter packets
    // have no room for it, and the tests do ask for sizes down to 0.
    if (size >= 4) {
        b[2] = static_cast<uint8_t>(length >> 8);
        b[3] = static_cast<uint8_t>(length);
    }
    return b;
}

} // namespace

// Every builder writes all bytes of its packet (the buffer starts as 0xEE),
// in network order except the little-endian channel id; the accessors read
// the same values back and the result is a valid packet.
TEST(TouMessage, BuildersWriteTheWireLayout)
{
    const struct {
        const char* what;
        size_t size;
        // An ASSERT_TRUE inside one of these lambdas leaves only the lambda. The loop goes on, and
        // the comparison then also fails on the bytes left at 0xEE.
        std::function<void(uint8_t*)> build;
        const char* wire;
    } cases[] = {
        { "data", 12,
            [](uint8_t* p) { buildTouData(reinterpret_cast<TouHeader*>(p), touTypeData, 0x0102, 0x0A0B0C0D); },
            "10 00 0102 0a0b0c0d 0000 0000" },
        { "syn", 20,
            [](uint8_t* p) { ASSERT_TRUE(buildTouSyn(reinterpret_cast<TouSynPacket*>(p), 7, "192.168.1.5", 554)); },
            "11 00 0000 00000007 0000 0000 0000 022a c0a80105" },
        { "ack CONN", 16, [](uint8_t* p) { ASSERT_TRUE(buildTouAck(reinterpret_cast<TouAckPacket*>(p), 9, 0)); },
            "12 00 0000 00000009 0000 0000 434f4e4e" },
        { "ack SINV", 16, [](uint8_t* p) { ASSERT_TRUE(buildTouAck(reinterpret_cast<TouAckPacket*>(p), 1, 1)); },
            "12 00 0000 00000001 0000 0000 53494e56" },
        { "ack DISC", 16,
            [](uint8_t* p) { ASSERT_TRUE(buildTouAck(reinterpret_cast<TouAckPacket*>(p), 0xFFFFFFFF, 2)); },
            "12 00 0000 ffffffff 0000 0000 44495343" },
        { "keep-alive", 12, [](uint8_t* p) { buildTouKeepAlive(reinterpret_cast<TouHeader*>(p)); },
            "13 00 0000 00000000 0000 0000" },
        { "command", 20,
            [](uint8_t* p) { buildTouCommand(reinterpret_cast<TouCommandPacket*>(p), 0x0102, 0xAABBCCDD); },
            "16 00 0000 00000000 0000 0000 0102 0000 aabbccdd" },
        { "pause", 12, [](uint8_t* p) { buildTouPause(reinterpret_cast<TouHeader*>(p)); },
            "17 00 0000 00000000 0000 0000" },
        { "pause ack 5", 16, [](uint8_t* p) { buildTouPauseAck(reinterpret_cast<TouChannelPacket*>(p), 5); },
            "18 00 0000 00000000 0000 0000 05000000" },
        { "resume", 16, [](uint8_t* p) { buildTouResume(reinterpret_cast<TouChannelPacket*>(p), 0x11223344); },
            "19 00 0000 00000000 0000 0000 44332211" },
        { "resume ack", 16, [](uint8_t* p) { buildTouResumeAck(reinterpret_cast<TouChannelPacket*>(p), 0x80000001); },
            "1a 00 0000 00000000 0000 0000 01000080" },
        { "resume success", 12, [](uint8_t* p) { buildTouResumeSuccess(reinterpret_cast<TouHeader*>(p)); },
            "1b 00 0000 00000000 0000 0000" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b(c.size, 0xEE);
        c.build(b.data());
        EXPECT_EQ(toHex(fromHex(c.wire)), toHex(b));
        Bytes wire = fromHex(c.wire);
        // The type is the low four bits of byte 0: 0x1a is type 10, and the high four are the
        // marker.
        EXPECT_EQ(wire[0] & 0x0F, getTouType(b.data()));
        EXPECT_EQ(
            static_cast<uint32_t>(wire[4] << 24 | wire[5] << 16 | wire[6] << 8 | wire[7]), getTouSessionId(b.data()));
        // The data case is a bare 12-byte header whose length field says 0x0102, so a valid packet
        // would need 12 + 258 = 270 bytes. It is left out of the size check for that reason.
        if (getTouType(b.data()) != touTypeData) {
            EXPECT_TRUE(checkTouPacket(b.data(), b.size()));
        }
    }
}

TEST(TouMessage, AccessorsReadWhatTheBuildersWrote)
{
    TouHeader data;
    buildTouData(&data, touTypeDataExt, 1280, 0x01020304);
    EXPECT_EQ(touTypeDataExt, getTouType(&data.markerAndType));
    EXPECT_EQ(1280, getTouLength(&data.markerAndType));
    EXPECT_EQ(0x01020304u, getTouSessionId(&data.markerAndType));

    TouSynPacket syn;
    ASSERT_TRUE(buildTouSyn(&syn, 3, "127.0.0.1", 65535));
    char ip[16];
    uint16_t port = 0;
    getTouSynTarget(&syn.header.markerAndType, ip, sizeof(ip), &port);
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_EQ(65535, port);

    TouCommandPacket command;
    // Both values have their top bit set, so a sign extension while the bytes are put together
    // would show.
    buildTouCommand(&command, 0xFFFE, 0xFEDCBA98);
    uint16_t option = 0;
    uint32_t value = 0;
    getTouCommand(&command.header.markerAndType, &option, &value);
    EXPECT_EQ(0xFFFE, option);
    EXPECT_EQ(0xFEDCBA98u, value);

    // 0 and 0xFFFFFFFF read the same in either byte order; 5 and 0xDEADBEEF are the ones that
    // reveal a reader and a builder that disagree.
    for (uint32_t id : { 0u, 5u, 0xDEADBEEFu, 0xFFFFFFFFu }) {
        TouChannelPacket channel;
        buildTouResume(&channel, id);
        EXPECT_EQ(id, getTouChannelId(&channel.header.markerAndType));
    }
}

// For every type and every size from 0 to 40 (length field 4): exactly the
// size of the type's rule is accepted; types 12 to 15 never are.
TEST(TouMessage, EachTypeAcceptsOnlyItsOwnSize)
{
    // Indexed by type. With a length field of 4, type 0 needs 12 + 4 = 16 bytes and type 5 needs
    // 12 + 8 + 4 = 24; the other accepted types have a fixed size. No size equals -1, so types 12
    // to 15 expect a refusal throughout.
    const int sizes[16] = { 16, 20, 16, 12, 12, 24, 20, 12, 16, 16, 16, 12, -1, -1, -1, -1 };
    CLogLines log;
    for (int type = 0; type < 16; ++type) {
        for (size_t size = 0; size <= 40; ++size) {
            Bytes b = packetOf(static_cast<uint8_t>(0x10 | type), 4, size);
            bool accepted = checkTouPacket(b.data(), b.size());
            EXPECT_EQ(static_cast<int>(size) == sizes[type], accepted) << "type " << type << " size " << size;
        }
    }
}

// The edge cases of validation, with the line each rejection logs.
TEST(TouMessage, ValidationEdgesAndTheirLogLines)
{
    const struct {
        const char* what;
        Bytes packet;
        bool accepted;
        // A part of the expected line is enough. A null pointer means that the log must stay
        // empty.
        const char* line; // logged on rejection
    } cases[] = {
        { "empty data", packetOf(0x10, 0, 12), true, nullptr },
        { "data one byte long", packetOf(0x10, 0, 13), false,
            "packet.size()[13] != [12]packetLength message type[0]!" },
        { "marker nibble 0", packetOf(0x00, 0, 12), true, nullptr },
        { "marker nibble f", packetOf(0xF3, 0, 12), true, nullptr },
        { "largest data", packetOf(0x10, 65535, 65547), true, nullptr },
        { "data ext", packetOf(0x15, 3, 23), true, nullptr },
        { "data ext without its 8 bytes", packetOf(0x15, 3, 15), false, "packet.size()[15] != [23]" },
        { "command of 16", packetOf(0x16, 0, 16), false, "packet.size()[16] != [20]packetLength message type[6]!" },
        { "command of 24", packetOf(0x16, 0, 24), false, "packet.size()[24] != [20]" },
        { "type 13", packetOf(0x1D, 0, 12), false, "packet.size()[12] != [-1]packetLength message type[13]!" },
        { "type 13 of 20", packetOf(0x1D, 0, 20), false, "[-1]packetLength message type[13]!" },
        { "short", packetOf(0x13, 0, 11), false, "unkown message packet! size:11, dropping" },
        { "nothing", Bytes(), false, "unkown message packet! size:0, dropping" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case, so the empty-log check isn't upset by lines of an earlier
        // rejection.
        CLogLines log;
        EXPECT_EQ(c.accepted, checkTouPacket(c.packet.data(), c.packet.size()));
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
            EXPECT_TRUE(log.contains("warn")) << log.text();
        } else {
            EXPECT_EQ("", log.text());
        }
    }
    // A command is accepted whatever its reserved bytes hold.
    Bytes command = packetOf(0x16, 0, 20);
    // Bytes 14 and 15 lie between the option (12 and 13) and the value (16 to 19); the builder
    // writes them as 0.
    command[14] = 0xFF;
    command[15] = 0xAB;
    EXPECT_TRUE(checkTouPacket(command.data(), command.size()));
}

TEST(TouMessage, AckCodesUnknownOnesMeanDisconnect)
{
    const struct {
        // Four characters and the terminator. "CON\0" fits too, its fourth character being a zero
        // byte.
        const char code[5];
        int index;
        bool logged;
    } cases[] = {
        { "CONN", touAckConnected, false },
        { "SINV", touAckSessionInvalid, false },
        { "DISC", touAckDisconnect, false },
        { "ABCD", touAckDisconnect, true },
        { "conn", touAckDisconnect, true },
        { "CON\0", touAckDisconnect, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TouAckPacket ack;
        ASSERT_TRUE(buildTouAck(&ack, 1, 0));
        // The code on the wire is four bytes without a terminator, so exactly four are copied over
        // a valid ack.
        std::memcpy(ack.code, c.code, 4);
        CLogLines log;
        EXPECT_EQ(c.index, getTouAckCode(&ack.header.markerAndType));
        // "DISC" and an unknown code give the same index; only the log line tells them apart.
        EXPECT_EQ(c.logged, log.contains("unkown tou ack state!")) << log.text();
    }
    TouAckPacket ack;
    // The fill shows that a refused index leaves byte 0 as it was. 3 and -1 are the nearest values
    // outside 0 to 2.
    std::memset(&ack, 0x5A, sizeof(ack));
    CLogLines log;
    EXPECT_FALSE(buildTouAck(&ack, 1, 3));
    EXPECT_FALSE(buildTouAck(&ack, 1, -1));
    EXPECT_EQ(0x5A, ack.header.markerAndType);
}

// A Syn names the address the device connects to: a text that is no IPv4
// address is refused instead of becoming the broadcast address.
TEST(TouMessage, SynRefusesAnUnparsableAddress)
{
    for (const char* bad : { "not-an-ip", "", "256.1.1.1", "1.2.3.4.5", "::1" }) {
        SCOPED_TRACE(bad);
        TouSynPacket syn;
        std::memset(&syn, 0x5A, sizeof(syn));
        CLogLines log;
        EXPECT_FALSE(buildTouSyn(&syn, 1, bad, 80));
        // A refused address must leave the packet unwritten, header included, so the fill is still
        // there.
        EXPECT_EQ(0x5A, syn.address[0]);
        EXPECT_EQ(0x5A, syn.header.markerAndType);
        EXPECT_TRUE(log.contains("invalid address")) << log.text();
    }
    TouSynPacket syn;
    CLogLines log;
    EXPECT_FALSE(buildTouSyn(&syn, 1, nullptr, 80));
    // The broadcast address written out is valid text. The refusal must therefore come from
    // parsing and not from the resulting value 0xFFFFFFFF, which some parsers also return as their
    // error.
    ASSERT_TRUE(buildTouSyn(&syn, 1, "255.255.255.255", 80));
    EXPECT_EQ(0xFFFFFFFFu,
        static_cast<uint32_t>(syn.address[0] << 24 | syn.address[1] << 16 | syn.address[2] << 8 | syn.address[3]));
}

TEST(TouMessage, SessionDataIsTypesZeroAndFive)
{
    for (int type = 0; type < 16; ++type) {
        Bytes b = packetOf(static_cast<uint8_t>(type), 0, 12);
        // Only the type decides once the 12 header bytes are there. Type 5 counts as session data
        // here, although checkTouPacket would want 12 + 8 + 0 = 20 bytes for it.
        EXPECT_EQ(type == touTypeData || type == touTypeDataExt, isSessionData(b.data(), b.size())) << type;
    }
    CLogLines log;
    // One byte short of a header: refused even though its type is 0.
    Bytes shortOne = packetOf(0x10, 0, 11);
    EXPECT_FALSE(isSessionData(shortOne.data(), shortOne.size()));
    EXPECT_TRUE(log.contains("unkown message packet! size:11, dropping")) << log.text();
    // The overloads taking a CPacket must agree with the pointer and size forms; a default-made
    // packet is refused.
    Orvik::Memory::CPacket packet(12);
    ASSERT_TRUE(packet.valid());
    buildTouData(reinterpret_cast<TouHeader*>(packet.getBuffer()), touTypeData, 0, 1);
    EXPECT_TRUE(isSessionData(packet));
    EXPECT_TRUE(checkTouPacket(packet));
    EXPECT_FALSE(checkTouPacket(Orvik::Memory::CPacket()));
}
