// The STUN codec and the check messages of CSCLink, read back from real
// datagrams. Runs in a network namespace of its own.
#include "tunnel/stunpro/StunMSG.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/stunpro/SCLink.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/UdpSupport.h"

using namespace Orvik::NATTraver;
using TunnelTest::CLogLines;
using TunnelTest::CUdpSocket;
using Bytes = std::vector<uint8_t>;

namespace {

// Turns pairs of hex digits into bytes, so "2112a442" becomes four bytes. Spaces may stand between
// pairs but not inside one, and the number of digits must be even.
Bytes hex(const char* text)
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

// Gives an empty vector when assembling fails, so that a failure shows up in the size or content
// checks of the caller.
Bytes assembled(CStunMSG& message)
{
    uint8_t buffer[stunMaxDatagram];
    int length = message.assemble(buffer, sizeof(buffer));
    return length < 0 ? Bytes() : Bytes(buffer, buffer + length);
}

// The sample IPv4 response of RFC 5769 (integrity and fingerprint not checked here).
const char* sampleResponse = "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
                             "8022000b 74657374 20766563 746f7220"
                             "00200008 0001a147 e112a643"
                             "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
                             "80280004 c07d4c96";

sockaddr_in6 v6(const char* text, int port)
{
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

} // namespace

TEST(StunMSG, ReadsTheSampleResponseOfRfc5769)
{
    Bytes wire = hex(sampleResponse);
    CStunMSG message;
    ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
    EXPECT_EQ(message.getType(), stunBindingResponse);
    // Type 0x0101 is method 1 with the bits of a success response set; the method is what remains
    // without those bits.
    EXPECT_EQ(message.getMethod(), 1);
    EXPECT_FALSE(message.isErrorResponse());
    // The length covers the whole message: 20 bytes of header plus the 0x3c = 60 given in the
    // header.
    EXPECT_EQ(message.getLength(), 80);
    TurnAddrInfo mapped;
    ASSERT_TRUE(message.getXorMappedAddress(mapped));
    EXPECT_FALSE(mapped.ipv6);
    // The address is stored XORed with the cookie: e112a643 with 2112a442 gives c0000201, which is
    // 192.0.2.1. The port uses the cookie's upper half: 0xa147 with 0x2112 gives 0x8055 = 32853.
    EXPECT_STREQ(mapped.ip, "192.0.2.1");
    EXPECT_EQ(mapped.port, 32853u);
    EXPECT_NE(message.getAttribute(stunMessageIntegrity), nullptr);
    EXPECT_NE(message.getAttribute(stunFingerprint), nullptr);
    size_t length = 0;
    ASSERT_NE(message.getAttribute(stunSoftware, &length), nullptr);
    // The length without padding; on the wire the text takes 12 bytes.
    EXPECT_EQ(length, 11u);
    uint8_t id[stunIdSize];
    ASSERT_EQ(message.getMessageId(id), 0);
    // The id starts at byte 8, after the type, the length and the cookie.
    EXPECT_EQ(0, std::memcmp(id, wire.data() + 8, stunIdSize));
}

// Header checks and the attribute walk.
TEST(StunMSG, ParsesWhatFitsAndRefusesBadHeaders)
{
    // A malformed attribute does not make parse fail, a bad header does. So result tells about the
    // header, while present and absent tell how far the walk over the attributes came. In the
    // overlong case the second attribute claims 16 bytes where 4 are left: the walk stops there,
    // but the SOFTWARE before it stays readable.
    struct Case {
        const char* name;
        const char* wire;
        int result;
        std::vector<uint16_t> present;
        std::vector<uint16_t> absent;
    };
    const Case cases[] = {
        { "shorter than a header", "0001 0000 2112a442 0000000000000000000000", -1, {}, {} },
        { "length beyond the datagram", "0001 000c 2112a442 000000000000000000000000 8022 0001 61000000", -1, {}, {} },
        { "length not a multiple of 4", "0001 0006 2112a442 000000000000000000000000 8022 0001 610000", -1, {}, {} },
        { "cookie and type bits unchecked", "c001 0000 00000000 000000000000000000000000", 0, {}, {} },
        { "unknown attribute skipped",
            "0001 0010 2112a442 000000000000000000000000 7777 0003 616263 00 8022 0001 61000000", 0, { stunSoftware },
            {} },
        { "attribute after MESSAGE-INTEGRITY ignored, FINGERPRINT taken",
            "0001 0028 2112a442 000000000000000000000000 0008 0014 0000000000000000000000000000000000000000"
            "8022 0001 61000000 8028 0004 00000000",
            0, { stunMessageIntegrity, stunFingerprint }, { stunSoftware } },
        { "walk ends after FINGERPRINT",
            "0001 0010 2112a442 000000000000000000000000 8028 0004 00000000 8022 0001 61000000", 0, { stunFingerprint },
            { stunSoftware } },
        { "attribute longer than the message ends the walk",
            "0001 0010 2112a442 000000000000000000000000 8022 0001 61000000 0001 0010 00010000", 0, { stunSoftware },
            { stunMappedAddress } },
        { "CHANGE-REQUEST is not recorded", "0001 0008 2112a442 000000000000000000000000 0003 0004 00000006", 0, {},
            { stunChangeRequest } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = hex(c.wire);
        CStunMSG message;
        EXPECT_EQ(message.parse(wire.data(), wire.size()), c.result);
        for (uint16_t type : c.present) {
            EXPECT_NE(message.getAttribute(type), nullptr) << std::hex << type;
        }
        for (uint16_t type : c.absent) {
            EXPECT_EQ(message.getAttribute(type), nullptr) << std::hex << type;
        }
        // After a refused header the object holds no message, so there is no id to hand out.
        if (c.result != 0) {
            uint8_t id[stunIdSize];
            EXPECT_EQ(message.getMessageId(id), -1);
        }
    }
}

TEST(StunMSG, LaterAttributeReplacesEarlierExceptTheFirstFivePeers)
{
    CStunMSG built;
    ASSERT_EQ(built.createMsg(stunCreatePermission), 0);
    // Ports 1001 to 1006 tell the six peers apart. The parser has room for five, in slots 0 to 4.
    for (int i = 1; i <= 6; ++i) {
        sockaddr_in peer = TunnelTest::endpoint("198.51.100.1", 1000 + i);
        ASSERT_EQ(built.addXorPeerAddress(reinterpret_cast<sockaddr*>(&peer)), 0);
    }
    ASSERT_EQ(built.addSoftware("first"), 0);
    ASSERT_EQ(built.addSoftware("second"), 0);
    Bytes wire = assembled(built);
    CStunMSG message;
    ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
    // The sixth peer is not stored, but it is remembered as an overflow, so a caller can tell a
    // full list from a cut one.
    EXPECT_TRUE(message.peerOverflow());
    EXPECT_NE(message.getPeerAttribute(4), nullptr);
    EXPECT_EQ(message.getPeerAttribute(5), nullptr);
    TurnAddrInfo peer;
    ASSERT_TRUE(message.getTurnPeer(peer));
    EXPECT_STREQ(peer.ip, "198.51.100.1");
    // For peers the first one counts, hence 1001 and not 1005, whereas a repeated SOFTWARE below
    // yields the last one.
    EXPECT_EQ(peer.port, 1001u);
    size_t length = 0;
    const uint8_t* software = message.getAttribute(stunSoftware, &length);
    ASSERT_NE(software, nullptr);
    // The pointer returned points at the attribute's 4-byte header, while length counts the value
    // alone, so the text starts at offset 4.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(software) + 4, length), "second");
}

TEST(StunMSG, XorAddressesRoundTripForBothFamilies)
{
    sockaddr_in v4 = TunnelTest::endpoint("192.0.2.1", 32853);
    sockaddr_in6 six = v6("2001:db8:1234:5678:11:2233:4455:6677", 32853);
    // An IPv4 address in IPv6 form has to be written as plain IPv4; its case below expects the
    // short message and the IPv4 text.
    sockaddr_in6 mapped = v6("::ffff:192.0.2.9", 7);
    struct Case {
        const sockaddr* address;
        bool ipv6;
        // Empty for real IPv6, because the record then carries the flag and the port but no text.
        const char* ip;
        uint32_t port;
    } cases[] = {
        { reinterpret_cast<sockaddr*>(&v4), false, "192.0.2.1", 32853 },
        { reinterpret_cast<sockaddr*>(&six), true, "", 32853 },
        { reinterpret_cast<sockaddr*>(&mapped), false, "192.0.2.9", 7 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        CStunMSG built;
        ASSERT_EQ(built.createMsg(stunConnect), 0);
        ASSERT_EQ(built.addXorPeerAddress(c.address), 0);
        Bytes wire = assembled(built);
        // 20 bytes of message header and 4 of attribute header, followed by a value of 20 bytes
        // for IPv6 or 8 for IPv4.
        EXPECT_EQ(wire.size(), c.ipv6 ? 44u : 32u);
        CStunMSG message;
        ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
        TurnAddrInfo peer;
        ASSERT_TRUE(message.getTurnPeer(peer));
        EXPECT_EQ(peer.ipv6, c.ipv6);
        EXPECT_STREQ(peer.ip, c.ip);
        EXPECT_EQ(peer.port, c.port);
    }
    // The IPv6 value against the sample of RFC 5769: XOR with the id as well.
    Bytes id = hex("b7e7a701 bc34d686 fa87dfae");
    CStunMSG built;
    // createMsg would draw a random id. The response takes the id it is given, and with it the
    // encoded bytes can be predicted.
    ASSERT_EQ(built.createBindingResponse(id.data()), 0);
    ASSERT_EQ(built.addXorPeerAddress(reinterpret_cast<sockaddr*>(&six)), 0);
    Bytes wire = assembled(built);
    // The first four address bytes are XORed with the cookie, 20010db8 with 2112a442 giving
    // 0113a9fa, and the other twelve with the id, so that 12345678 with b7e7a701 gives a5d3f179.
    Bytes value = hex("0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9");
    ASSERT_EQ(wire.size(), 44u);
    EXPECT_EQ(Bytes(wire.begin() + 24, wire.end()), value);
}

TEST(StunMSG, WritersRefuseWhatTheyCannotWrite)
{
    CLogLines log;
    sockaddr_in6 mapped = v6("::ffff:10.0.0.1", 9);
    sockaddr unixAddress = {};
    unixAddress.sa_family = AF_UNIX;
    // One character over the limit of 512; substr(1) later drops one to hit the limit exactly. The
    // next text does the same with 764 and 763.
    std::string longName(513, 'u');
    std::string longText(764, 't');
    CStunMSG message;
    sockaddr_in v4 = TunnelTest::endpoint("10.0.0.1", 9);
    // The attribute writers need the header that createMsg or createBindingResponse sets up, and
    // refuse to work before it.
    EXPECT_EQ(message.addSourceAddress(reinterpret_cast<sockaddr*>(&v4)), -1) << "no header yet";
    EXPECT_EQ(message.addUsername("name"), -1) << "no header yet";
    ASSERT_EQ(message.createMsg(stunAllocate), 0);
    // Unlike the XOR peer writer, these writers do not convert an IPv4 address in IPv6 form but
    // refuse it.
    EXPECT_EQ(message.addSourceAddress(reinterpret_cast<sockaddr*>(&mapped)), -1);
    EXPECT_EQ(message.addMappedAddress(reinterpret_cast<sockaddr*>(&mapped)), -1);
    EXPECT_EQ(message.addResponseAddress(&unixAddress), -1);
    EXPECT_EQ(message.addUsername(longName.c_str()), -1);
    EXPECT_EQ(message.addUsername(longName.substr(1).c_str()), 0);
    EXPECT_EQ(message.addRealm(longText.c_str()), -1);
    EXPECT_EQ(message.addNonce(longText.c_str()), -1);
    EXPECT_EQ(message.addSoftware(longText.substr(1).c_str()), 0);
    // 299 and 700 lie just outside the accepted range of error codes on either side.
    EXPECT_EQ(message.addErrorCode(299, "x"), -1);
    EXPECT_EQ(message.addErrorCode(700, "x"), -1);
    // The two accepted texts take 4 + 512 and 4 + 764 bytes, the second being 763 characters
    // padded to a multiple of 4. Any trace left by a refused writer would change the sum.
    EXPECT_EQ(message.getLength(), 20 + 4 + 512 + 4 + 764) << "refused writers add nothing";
    const struct iovec* pieces = nullptr;
    int count = 0;
    CStunMSG empty;
    EXPECT_FALSE(empty.toIOVec(pieces, count));
    EXPECT_TRUE(log.contains("<TURN>to iovec error! can't find msg header!\n")) << log.text();
}

TEST(StunMSG, TurnAttributesAreWrittenAsTheyArePassed)
{
    Bytes id = hex("000102030405060708090a0b");
    CStunMSG message;
    ASSERT_EQ(message.createBindingResponse(id.data()), 0);
    // The code is split into hundreds and remainder: 420 is written as 4 and 20, which gives
    // 00000414. The reason "x" is padded to 4 bytes, and here the padding counts in the
    // attribute's length of 8.
    ASSERT_EQ(message.addErrorCode(420, "x"), 0);
    ASSERT_EQ(message.addChangeRequest(0, 6), 0);
    ASSERT_EQ(message.addLifetime(600), 0);
    // The protocol number fills the first byte of the value and the other three stay zero, so 17
    // becomes 11000000. The address family below is laid out the same way.
    ASSERT_EQ(message.addRequestedTransport(17), 0);
    ASSERT_EQ(message.addRequestedAddressFamily(2), 0);
    ASSERT_EQ(message.addConnectionId(0xDEADBEEF), 0);
    // Without a key the attribute is still written, with 20 zero bytes as its value.
    ASSERT_EQ(message.addMessageIntegrity(nullptr), 0);
    Bytes wire = assembled(message);
    // The header's length 0x4c = 76 is the sum of the attributes: 12 for the error code, five
    // times 8, and 24 for the integrity value.
    Bytes expected = hex("0101 004c 2112a442 000102030405060708090a0b"
                         "0009 0008 00000414 78000000"
                         "0003 0004 00000006"
                         "000d 0004 00000258"
                         "0019 0004 11000000"
                         "0017 0004 02000000"
                         "002a 0004 deadbeef"
                         "0008 0014 0000000000000000000000000000000000000000");
    EXPECT_EQ(wire, expected);

    // The same attributes read back as an error response.
    wire[1] = 0x11;
    CStunMSG parsed;
    ASSERT_EQ(parsed.parse(wire.data(), wire.size()), 0);
    // The changed byte turns type 0x0101 into 0x0111, the error class of the same method. The
    // attributes stay untouched, so the method is still 1 and the code reads back as 4 * 100 + 20.
    EXPECT_TRUE(parsed.isErrorResponse());
    EXPECT_EQ(parsed.getMethod(), 1);
    EXPECT_EQ(parsed.getErrorCode(), 420);
    uint32_t connection = 0;
    ASSERT_TRUE(parsed.getConnId(connection));
    EXPECT_EQ(connection, 0xDEADBEEFu);
    CLogLines log;
    parsed.printErrorInfo();
    EXPECT_TRUE(log.contains("<TURN> error code[420] error info:[x")) << log.text();
}

// Ids are 0 to 254 and come from a generator a forked process does not share.
TEST(StunMSG, TransactionIdsAreUnguessable)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        CStunMSG message;
        ASSERT_EQ(message.createMsg(stunBindingRequest), 0);
        uint8_t id[stunIdSize];
        ASSERT_EQ(message.getMessageId(id), 0);
        for (uint8_t b : id) {
            ASSERT_NE(b, 0xFF);
            seen.insert(b);
        }
    }
    // 2000 ids of 12 bytes make the 24000 draws, so on average a value turns up about 94 times and
    // a missing one points to a wrong range.
    EXPECT_EQ(seen.size(), 255u) << "24000 draws cover 0 to 254";

    // Two children forked from one parent draw their next id apart.
    std::vector<std::string> ids;
    // The parent draws nothing between the two forks, so both children start from the same copied
    // memory. A generator that kept its state there would give both the same id.
    for (int child = 0; child < 2; ++child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            CStunMSG message;
            uint8_t id[stunIdSize] = { 0 };
            message.createMsg(stunBindingRequest);
            message.getMessageId(id);
            // The child reports through the pipe and leaves with _exit, so it neither runs the
            // rest of the tests nor flushes output buffers copied from the parent.
            _exit(write(fds[1], id, sizeof(id)) == sizeof(id) ? 0 : 1);
        }
        // The parent has to give up its copy of the write end: if the child died without writing,
        // read would otherwise block forever instead of returning 0.
        close(fds[1]);
        char id[stunIdSize];
        ASSERT_EQ(read(fds[0], id, sizeof(id)), static_cast<ssize_t>(sizeof(id)));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        ids.emplace_back(id, sizeof(id));
    }
    EXPECT_NE(ids[0], ids[1]);
}

TEST(StunMSG, AddressExtractionTakesIpv4Only)
{
    struct Case {
        const char* name;
        const char* attribute;
        int result;
        const char* ip;
        uint32_t port;
    };
    // In each row the attribute header comes first, then the value with family, port and address.
    // 0x1f90 is port 8080 and c0000201 is 192.0.2.1.
    const Case cases[] = {
        { "IPv4", "0001 0008 0001 1f90 c0000201", 0, "192.0.2.1", 8080 },
        { "IPv6 has no text", "0001 0014 0002 1f90 20010db8000000000000000000000001", -1, "", 0 },
        { "unknown family", "0001 0008 0003 1f90 c0000201", -1, "", 0 },
        { "too short for IPv4", "0001 0004 0001 1f90", -1, "", 0 },
    };
    CUdpSocket socket;
    // The Socket borrows the descriptor; CUdpSocket remains its owner, so ownership is passed as
    // false.
    Socket adopted(socket.fd(), false);
    CSCLink link;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogLines log;
        Bytes body = hex(c.attribute);
        Bytes wire = hex("0101 0000 2112a442 000000000000000000000000");
        // The header's length has to match the body or parse would refuse the message before the
        // address is looked at. Bodies here are at most 24 bytes, so the low byte is enough.
        wire[3] = static_cast<uint8_t>(body.size());
        wire.insert(wire.end(), body.begin(), body.end());
        CStunMSG message;
        // All rows parse, even those with an unusable address: the family and the size of the
        // value are judged later, by dealMappedAddress.
        ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
        StunAddrInfo record = {};
        EXPECT_EQ(link.dealMappedAddress(message, record, adopted), c.result);
        EXPECT_STREQ(record.ip, c.ip);
        EXPECT_EQ(record.port, c.port);
        // The record starts zeroed, and a failed extraction must leave the descriptor, like the
        // address and the port, at that value.
        EXPECT_EQ(record.fd, c.result == 0 ? socket.fd() : 0);
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("CStunClient::dealMappedAddress inet_ntop error!\n")) << log.text();
        }
    }
}

class SCLink : public NetTest::PrivateNetwork { };

// Syn, SynAck and Ack as they cross a real socket, plain and scrambled.
TEST_F(SCLink, SendsTheThreeCheckMessages)
{
    CUdpSocket peer;
    CUdpSocket own;
    CSCLink link;
    link.setSocket(own.fd());
    const uint8_t localId[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // Stands for the id of a check received earlier. The answers have to repeat it, while a Syn
    // draws an id of its own.
    const uint8_t savedId[stunIdSize] = { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9 };
    link.setLocalId(localId);
    link.setTransactionId(savedId);
    Address to("127.0.0.1", static_cast<unsigned short>(peer.port()));
    enum { syn, synAck, ack };
    // Both answers are Binding responses with the same identity attribute; SynAck differs from Ack
    // just by the address it carries. The sizes follow from that: 20 bytes of header, 12 for the
    // identity and 12 for the address make 44, and 32 without the address.
    struct Case {
        int kind;
        size_t size;
        uint16_t type;
        uint16_t idAttribute;
        bool source;
    } cases[] = {
        { syn, 44, stunBindingRequest, stunIceControlling, true },
        { synAck, 44, stunBindingResponse, stunIceControlled, true },
        { ack, 32, stunBindingResponse, stunIceControlled, false },
    };
    for (bool scramble : { false, true }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.kind) + (scramble ? " scrambled" : " plain"));
            // sendContrRequest writes the id it drew here, so that the sender can match the answer
            // later.
            uint8_t synId[stunIdSize] = { 0 };
            int rc = c.kind == syn ? link.sendContrRequest(to, synId, scramble)
                : c.kind == synAck ? link.sendContrAddrResponse(to, scramble)
                                   : link.sendContrResponse(to, scramble);
            ASSERT_EQ(rc, 0);
            Bytes wire = peer.receive();
            ASSERT_EQ(wire.size(), c.size);
            if (scramble) {
                // Scrambling is its own inverse, so the same call that hides the bytes brings them
                // back.
                scrambleBytes(wire.data(), wire.size());
            }
            CStunMSG message;
            ASSERT_EQ(message.parse(wire.data(), wire.size()), 0);
            EXPECT_EQ(message.getType(), c.type);
            uint8_t id[stunIdSize];
            message.getMessageId(id);
            EXPECT_EQ(0, std::memcmp(id, c.kind == syn ? synId : savedId, stunIdSize));
            size_t length = 0;
            const uint8_t* identifier = message.getAttribute(c.idAttribute, &length);
            ASSERT_NE(identifier, nullptr);
            // The value starts after the 4-byte attribute header.
            EXPECT_EQ(0, std::memcmp(identifier + 4, localId, 8));
            Address source;
            // Returns 0 just when the message carries the address, which separates Syn and SynAck
            // from Ack.
            EXPECT_EQ(link.getLocalAddr(message, source) == 0, c.source);
            if (c.source) {
                EXPECT_STREQ(source.getIp(), "127.0.0.1");
                // The address inside is that of the destination, not of the sender: the receiver
                // learns under which address it was reached.
                EXPECT_EQ(source.getPort(), peer.port());
            }
        }
    }
}

namespace {

// The datagrams as one IPv4 capture (link type raw), each from port 40000
// to the STUN port; UDP checksums left at 0.
std::string writeCapture(const std::string& path, const std::vector<Bytes>& datagrams)
{
    Bytes file = hex("d4c3b2a1 0200 0400 00000000 00000000 ffff0000 65000000");
    for (const Bytes& d : datagrams) {
        // For a 40-byte STUN message this gives 20 + 8 + 40 = 68 bytes, which is stored in the IP
        // header with the high byte first.
        size_t total = 20 + 8 + d.size();
        Bytes ip = hex("4500 0000 0000 4000 4011 0000 7f000001 7f000001");
        ip[2] = static_cast<uint8_t>(total >> 8);
        ip[3] = static_cast<uint8_t>(total);
        // The header checksum is the inverted sum of the ten 16-bit words, taken while the
        // checksum field itself is still zero. For a total of 68 the sum is 0x1C357; adding the
        // carry gives 0xC358, and inverting that gives the bytes 3C A7.
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) {
            sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        // The ports are fixed instead of being those of the real sockets, so that tshark
        // recognises the traffic as STUN by its port.
        Bytes udp = hex("9c40 0d96 0000 0000");
        udp[4] = static_cast<uint8_t>((8 + d.size()) >> 8);
        udp[5] = static_cast<uint8_t>(8 + d.size());
        // The record header holds the time, left at zero, and then the captured and the original
        // length at offsets 8 and 12. Both are the full packet size, low byte first, unlike the
        // network order used in the IP and UDP headers.
        Bytes record(16, 0);
        for (int i = 0; i < 2; ++i) {
            record[8 + 4 * i] = static_cast<uint8_t>(total);
            record[9 + 4 * i] = static_cast<uint8_t>(total >> 8);
        }
        // The order matters, since the capture is read front to back: record header, IP, UDP,
        // payload.
        for (const Bytes* part : std::initializer_list<const Bytes*> { &record, &ip, &udp, &d }) {
            file.insert(file.end(), part->begin(), part->end());
        }
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        // An error comes back as text and success as an empty string, so a caller comparing with
        // "" gets the reason printed.
        return "cannot write " + path;
    }
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    return std::string();
}

// Text without any content gives an empty vector, and a final newline does not add an empty last
// line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

} // namespace

// tshark's STUN dissector reads the Binding request and the three check
// messages as they leave their sockets, and finds no STUN in their
// scrambled forms.
TEST_F(SCLink, TsharkDecodesThePlainForms)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs tshark";
    }
    CUdpSocket peer;
    CUdpSocket own;
    Address to("127.0.0.1", static_cast<unsigned short>(peer.port()));
    std::vector<Bytes> plain;
    std::vector<Bytes> scrambled;
    for (bool scramble : { false, true }) {
        std::vector<Bytes>& out = scramble ? scrambled : plain;
        CStunMSG request;
        ASSERT_EQ(request.createMsg(stunBindingRequest), 0);
        ASSERT_EQ(request.addSoftware("orvikstunclient"), 0);
        CSCLink link;
        link.setSocket(own.fd());
        const uint8_t localId[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
        link.setLocalId(localId);
        uint8_t id[stunIdSize];
        // sendMessage returns the number of bytes sent, whereas the three check functions return 0
        // on success.
        ASSERT_GT(link.sendMessage(request, to, scramble), 0);
        ASSERT_EQ(link.sendContrRequest(to, id, scramble), 0);
        // The id drawn for the Syn is set as the one to answer with, so the last three messages
        // form one exchange as they would between two peers.
        link.setTransactionId(id);
        ASSERT_EQ(link.sendContrAddrResponse(to, scramble), 0);
        ASSERT_EQ(link.sendContrResponse(to, scramble), 0);
        // Four messages were sent above, and loopback delivers them in order, so position i in the
        // list matches the order of the sends.
        for (int i = 0; i < 4; ++i) {
            out.push_back(peer.receive());
            ASSERT_FALSE(out.back().empty());
        }
    }
    Orvik::Test::CTempDir dir("stunpcap");
    ASSERT_EQ(writeCapture(dir.path("plain.pcap"), plain), "");
    ASSERT_EQ(writeCapture(dir.path("scrambled.pcap"), scrambled), "");
    // The display filter keeps packets that tshark recognises as STUN. Several values of one field
    // are joined with commas, and a field that a message lacks stays empty between its semicolons.
    std::string fields = " -Y stun -T fields -E separator=';' -E aggregator=, -e stun.type -e stun.length "
                         "-e stun.att.type -e stun.att.ipv4 -e stun.att.port -e stun.att.software 2>/dev/null";
    std::vector<std::string> decoded
        = lines(Orvik::Test::commandOutput("tshark -r " + dir.path("plain.pcap") + fields));
    std::string port = std::to_string(peer.port());
    // The lengths leave out the 20-byte header, so messages of 40, 44, 44 and 32 bytes show as 20,
    // 24, 24 and 12. The port is the peer's real one because it comes from the address attribute,
    // not from the made-up UDP header.
    std::vector<std::string> expected = {
        "0x0001;20;0x8022;;;orvikstunclient",
        "0x0001;24;0x802a,0x0004;127.0.0.1;" + port + ";",
        "0x0101;24;0x8029,0x0004;127.0.0.1;" + port + ";",
        "0x0101;12;0x8029;;;",
    };
    EXPECT_EQ(decoded, expected);
    // The same command has just decoded the plain capture, so an empty result here means that the
    // scrambled bytes were not recognised as STUN.
    EXPECT_EQ(Orvik::Test::commandOutput("tshark -r " + dir.path("scrambled.pcap") + fields), "");
}
