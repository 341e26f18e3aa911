/*
 * Checks the three address classes, for IPv4, IPv6 and either family, and the look-up behind them:
 * which texts they take, what they hold after a failure, and when an address counts as valid or
 * equal. Most tests walk a table with a new object for each row, so no row depends on the one
 * before. The classes differ on purpose in their rules for failed texts, small buffers and port 0,
 * and the tests pin those differences down. The fixtures keep look-ups inside a private network
 * namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/NetFramework/GetHostByName.h"
#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/tests/NetNamespace.h"

using namespace Orvik::NetFramework;

namespace {

// Turns a null result into "(null)", so that a table can expect "no text" as a plain string and a
// failure prints readably.
std::string ipv4Text(const CSockAddrIPv4& addr)
{
    char buf[32];
    return addr.GetIpStr(buf, sizeof(buf)) != nullptr ? buf : "(null)";
}

std::string ipv6Text(const CSockAddrIPv6& addr)
{
    char buf[64];
    return addr.GetIpStr(buf, sizeof(buf)) != nullptr ? buf : "(null)";
}

// Every case may resolve a text that is not numeric: all run in the
// process's own network namespace.
class SockAddrIPv4 : public NetTest::PrivateNetwork {};
class SockAddrIPv6 : public NetTest::PrivateNetwork {};
class SockAddrStorage : public NetTest::PrivateNetwork {};
class GetHostByName : public NetTest::PrivateNetwork {};

} // namespace

// A null or empty text is no error and means 0.0.0.0. An IPv4-mapped IPv6 text is taken as its
// IPv4 part, while other IPv6 texts are refused and leave a new object at 0.0.0.0.
TEST_F(SockAddrIPv4, TextsItAcceptsAndRefuses)
{
    struct Case {
        const char* text;
        int result;
        const char* held;
    } cases[] = {
        {nullptr, 0, "0.0.0.0"},
        {"", 0, "0.0.0.0"},
        {"192.168.1.10", 0, "192.168.1.10"},
        {"::ffff:10.1.2.3", 0, "10.1.2.3"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"::1", -1, "0.0.0.0"},
        {"fe80::1", -1, "0.0.0.0"},
        {"1.2.3.4.5", -1, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        CSockAddrIPv4 addr;
        EXPECT_EQ(addr.SetIp(c.text), c.result) << (c.text ? c.text : "null");
        EXPECT_EQ(ipv4Text(addr), c.held) << (c.text ? c.text : "null");
        EXPECT_EQ(addr.IsValid(), strcmp(c.held, "255.255.255.255") != 0) << "only the broadcast address with port 0";
    }
}

TEST_F(SockAddrIPv4, PortsByteOrderAndValidity)
{
    // The number is in host byte order: 0xC0, 0xA8, 0x01, 0x0A are 192, 168, 1, 10. GetAddr must
    // hand it out in network order, which the comparison with inet_addr checks.
    CSockAddrIPv4 addr(0xC0A8010Au, 554);
    struct sockaddr_in sin;
    ASSERT_EQ(addr.GetAddr(reinterpret_cast<struct sockaddr*>(&sin)), reinterpret_cast<struct sockaddr*>(&sin));
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_port, htons(554));
    EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("192.168.1.10"));
    EXPECT_EQ(addr.GetAddrLen(), 16);
    EXPECT_EQ(addr.GetIp(), 0xC0A8010Au);

    // A failed text keeps the old address and does not take the port.
    CSockAddrIPv4 kept("10.0.0.1", 80);
    // Address and port change together or not at all: "::1" is refused, so port 90 must not be
    // taken either.
    EXPECT_EQ(kept.SetAddr("::1", 90), -1);
    EXPECT_EQ(ipv4Text(kept), "10.0.0.1");
    EXPECT_EQ(kept.GetPort(), 80);

    EXPECT_FALSE(CSockAddrIPv4(0xFFFFFFFFu, 0).IsValid());
    EXPECT_TRUE(CSockAddrIPv4(0xFFFFFFFFu, 1).IsValid());
    EXPECT_TRUE(CSockAddrIPv4().IsValid());

    EXPECT_TRUE(CSockAddrIPv4("1.2.3.4", 5) == CSockAddrIPv4(0x01020304u, 5));
    EXPECT_FALSE(CSockAddrIPv4("1.2.3.4", 5) == CSockAddrIPv4(0x01020304u, 6));
    // Both sides are the same, but broadcast with port 0 is invalid, and validity is part of
    // equality.
    EXPECT_FALSE(CSockAddrIPv4(0xFFFFFFFFu, 0) == CSockAddrIPv4(0xFFFFFFFFu, 0)) << "invalid never equals";

    char small[7];
    EXPECT_EQ(addr.GetIpStr(small, 6), nullptr);
    EXPECT_STREQ(addr.GetIpStr(small, sizeof(small)), "192.16") << "cut to the buffer";
}

// Needs no namespace, as it uses just numbers and a numeric text. The rows sit on both sides of
// the range ends: 1024 is reserved and 1025 is not, and the same goes for 8121 and 8122, 37880 and
// 37881. 37779 is a free port between two reserved ones.
TEST(SockAddr, ReservedPorts)
{
    struct Case {
        uint16_t port;
        bool reserved;
    } cases[] = {
        {554, true}, {1024, true}, {1025, false}, {1900, true}, {37777, true}, {37779, false},
        {37780, true}, {37880, true}, {37881, false}, {8090, true}, {8121, true}, {8122, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSockAddrIPv4(0x7F000001u, c.port).IsReservedPort(), c.reserved) << c.port;
    }
    EXPECT_FALSE(CSockAddrStorage("127.0.0.1", 554).IsReservedPort()) << "IPv4 objects only";
}

TEST_F(SockAddrIPv6, TextsAndMappedForms)
{
    struct Case {
        const char* text;
        int result;
        const char* held;
    } cases[] = {
        {"::1", 0, "::1"},
        {"fe80::1", 0, "fe80::1"},
        {"2001:db8::10", 0, "2001:db8::10"},
        {"10.1.2.3", 0, "::ffff:10.1.2.3"},
        {"::ffff:1.2.3.4", 0, "::ffff:1.2.3.4"},
        {"1:2:3", -1, "(null)"},
    };
    for (const Case& c : cases) {
        CSockAddrIPv6 addr;
        EXPECT_EQ(addr.SetAddr(c.text, 554), c.result) << c.text;
        EXPECT_EQ(ipv6Text(addr), c.held) << c.text;
        EXPECT_EQ(addr.GetPort(), c.result == 0 ? 554 : 0) << c.text;
    }

    CSockAddrIPv6 addr("::1", 8554);
    EXPECT_TRUE(addr.IsValid());
    EXPECT_EQ(addr.SetIp("fe80::2"), 0);
    EXPECT_EQ(addr.GetPort(), 8554) << "SetIp keeps the port";
    EXPECT_EQ(addr.GetAddrLen(), 28);
    // Stricter than IPv4: the unspecified address is invalid even with a port, and so is any port
    // 0.
    EXPECT_FALSE(CSockAddrIPv6("::", 554).IsValid());
    EXPECT_FALSE(CSockAddrIPv6("::1", 0).IsValid());
    // Equality goes by the address and not by its spelling, unlike CSockAddrStorage further down.
    EXPECT_TRUE(CSockAddrIPv6("::1", 1) == CSockAddrIPv6("0:0::1", 1));
    // Refused although "fe80::2" would need just 8 bytes. Here a small buffer gives null, where
    // the IPv4 class cuts the text.
    char small[16];
    EXPECT_EQ(addr.GetIpStr(small, sizeof(small)), nullptr);

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    // An IPv4 structure passed off as IPv6. It has 16 bytes and a sockaddr_in6 has 28, so the
    // family must be checked before anything beyond the shorter one is read.
    CSockAddrIPv6 refused(reinterpret_cast<const struct sockaddr_in6*>(&sin));
    EXPECT_FALSE(refused.IsValid());
    EXPECT_EQ(ipv6Text(refused), "(null)") << "an address never set has no text";
    EXPECT_EQ(refused.SetSockAddr(nullptr), -1);
}

TEST_F(SockAddrStorage, FamiliesByText)
{
    struct Case {
        const char* text;
        uint16_t port;
        int family;
        int addrFamily;
        int addrLen;
        bool valid;
    } cases[] = {
        {"192.168.1.10", 554, CSockAddrStorage::familyIPv4, 1, 16, true},
        {"192.168.1.10", 0, CSockAddrStorage::familyIPv4, 0, 16, false},
        {"fe80::1", 554, CSockAddrStorage::familyIPv6, 2, 28, true},
        {"::ffff:1.2.3.4", 554, CSockAddrStorage::familyIPv4, 2, 28, true},
        {"::1", 554, CSockAddrStorage::familyIPv6, 2, 28, true},
    };
    for (const Case& c : cases) {
        CSockAddrStorage addr(c.text, c.port);
        EXPECT_EQ(addr.GetFamily(), c.family) << c.text;
        EXPECT_EQ(addr.GetAddrFamily(), c.addrFamily) << c.text;
        EXPECT_EQ(addr.GetAddrLen(), c.addrLen) << c.text;
        EXPECT_EQ(addr.IsValid(), c.valid) << c.text;
        EXPECT_EQ(addr.GetPort(), c.valid ? c.port : 0) << c.text;
        char buf[CSockAddrStorage::textSize];
        ASSERT_NE(addr.GetIpStr(buf, sizeof(buf)), nullptr) << c.text;
        EXPECT_STREQ(buf, c.text);

        struct sockaddr_storage system;
        ASSERT_NE(addr.GetAddr(reinterpret_cast<struct sockaddr*>(&system)), nullptr) << c.text;
        // The port sits in a different structure for each family, so the one that GetAddr filled
        // in decides where to read it.
        uint16_t port = system.ss_family == AF_INET ? reinterpret_cast<struct sockaddr_in&>(system).sin_port
                                                    : reinterpret_cast<struct sockaddr_in6&>(system).sin6_port;
        EXPECT_EQ(ntohs(port), c.port) << c.text;
        EXPECT_EQ(system.ss_family, c.addrLen == 16 ? AF_INET : AF_INET6) << c.text;
    }
}

TEST_F(SockAddrStorage, TextKeptCutAndFailuresLeaveNothingUsable)
{
    std::string longText(60, 'a');
    CSockAddrStorage addr;
    addr.SetIp(longText.c_str());
    char buf[64];
    EXPECT_EQ(addr.GetIpStr(buf, sizeof(buf)), nullptr) << "nothing resolved";

    CSockAddrStorage held("10.0.0.1", 554);
    ASSERT_TRUE(held.IsValid());
    // Opposite to CSockAddrIPv4, which keeps its old address when a text is refused. Here the
    // object becomes invalid, its family is 0 and GetAddr gives null.
    EXPECT_EQ(held.SetIp("1:2:3"), -1);
    EXPECT_FALSE(held.IsValid()) << "a failed text must not leave the old address usable";
    EXPECT_EQ(held.GetAddr(reinterpret_cast<struct sockaddr*>(buf)), nullptr);
    EXPECT_EQ(held.GetFamily(), 0);
    EXPECT_EQ(held.SetIp(nullptr), -1);

    CSockAddrStorage fits("10.0.0.1", 554);
    EXPECT_EQ(fits.GetIpStr(buf, 8), nullptr) << "text plus terminator needs 9 bytes";
    EXPECT_STREQ(fits.GetIpStr(buf, 9), "10.0.0.1");
    EXPECT_FALSE(fits.GetRealSockAddr(reinterpret_cast<struct sockaddr*>(buf), sizeof(buf)));
}

TEST_F(SockAddrStorage, FromSystemAddressesAndEquality)
{
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(8000);
    inet_pton(AF_INET6, "2001:db8::5", &sin6.sin6_addr);
    CSockAddrStorage six;
    ASSERT_EQ(six.SetAddr(reinterpret_cast<struct sockaddr*>(&sin6)), 0);
    char buf[CSockAddrStorage::textSize];
    EXPECT_STREQ(six.GetIpStr(buf, sizeof(buf)), "2001:db8::5");
    EXPECT_EQ(six.GetPort(), 8000);

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9000);
    sin.sin_addr.s_addr = inet_addr("127.0.0.7");
    CSockAddrStorage four;
    ASSERT_EQ(four.SetAddr(reinterpret_cast<struct sockaddr*>(&sin)), 0);
    // An address taken from a system structure must equal one built from text, so the text made
    // from the structure has to come out in the same spelling.
    EXPECT_TRUE(four == CSockAddrStorage("127.0.0.7", 9000));
    EXPECT_FALSE(four == CSockAddrStorage("127.0.0.7", 9001));
    CSockAddrStorage copy;
    copy = four;
    EXPECT_TRUE(copy == four);

    // A family that is neither IPv4 nor IPv6 is refused, as is a null pointer.
    struct sockaddr other;
    memset(&other, 0, sizeof(other));
    other.sa_family = AF_UNIX;
    EXPECT_EQ(four.SetAddr(&other), -1);
    EXPECT_EQ(four.SetAddr(static_cast<const struct sockaddr*>(nullptr)), -1);
}

TEST_F(GetHostByName, NamesResolveThroughHostsFileOnly)
{
    CSockAddrIPv4 v4;
    EXPECT_EQ(v4.SetIp("localhost"), 0);
    EXPECT_EQ(v4.GetIp(), 0x7F000001u);
    EXPECT_EQ(v4.SetIp("no-such-host.invalid"), -1);
    EXPECT_EQ(v4.GetIp(), 0x7F000001u);

    CSockAddrIPv6 v6;
    EXPECT_EQ(v6.SetAddr("localhost", 554), 0) << "IPv4-only names take the mapped form";
    EXPECT_EQ(ipv6Text(v6), "::ffff:127.0.0.1");
    EXPECT_EQ(v6.SetAddr("no-such-host.invalid", 554), -1);

    // The dotted form and a name of the same address are different texts.
    CSockAddrStorage byName("localhost", 554);
    CSockAddrStorage byNumber("127.0.0.1", 554);
    EXPECT_TRUE(byName.IsValid());
    EXPECT_EQ(byName.GetFamily(), CSockAddrStorage::familyIPv4);
    EXPECT_FALSE(byName == byNumber);

    struct sockaddr_in6 out;
    memset(&out, 0, sizeof(out));
    EXPECT_FALSE(CGetHostByName::instance()->GetAddressInfo("no-such-host.invalid", AF_INET6,
                                                            reinterpret_cast<struct sockaddr*>(&out), sizeof(out),
                                                            2000));
    // A null name must be refused before the null output buffer matters.
    EXPECT_FALSE(CGetHostByName::instance()->GetAddressInfo(nullptr, AF_INET, nullptr, 0, 2000));
}

// Reactor threads resolve at the same time: every answer must be its own.
TEST_F(GetHostByName, ConcurrentLookUpsKeepTheirOwnAnswers)
{
    struct Case {
        const char* text;
        int result;
        const char* held;
    } cases[] = {
        {"localhost", 0, "::ffff:127.0.0.1"},
        {"10.20.30.40", 0, "::ffff:10.20.30.40"},
        {"fe80::7", 0, "fe80::7"},
        {"no-such-host.invalid", -1, "(null)"},
    };
    std::vector<std::thread> threads;
    // One counter for each thread, sized before the threads start, so no two threads write to the
    // same element and the vector does not move. The counts are read after the joins, and no lock
    // is needed.
    std::vector<int> mismatches(8, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // t is copied because the loop changes it; the rest is shared by reference and outlives
        // the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const Case& c = cases[(t + static_cast<size_t>(i)) % 4];
                CSockAddrIPv6 addr;
                if (addr.SetAddr(c.text, 554) != c.result || ipv6Text(addr) != c.held) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int m : mismatches) {
        EXPECT_EQ(m, 0);
    }
}
