#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/Utils/Sha1.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/net/Address.h"
#include "tunnel/tests/LogLines.h"

using Orvik::NATTraver::Address;
using TunnelTest::CLogLines;

namespace {

// Leaves the IPv6 switch off again, whatever the test did.
class AddressInNamespace : public NetTest::PrivateNetwork {
protected:
    void TearDown() override { Address::setIpv6Enabled(false); }
};

std::string ipv6Text(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(a.getSockAddr());
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return text;
}

} // namespace

// Texts resolve only from /etc/hosts or as numbers in the test's namespace,
// so an unknown name fails at once.
TEST_F(AddressInNamespace, TextsResolveOrAreRefused)
{
    const struct {
        bool ipv6;
        const char* text;
        int result;
        int kind;
        const char* ip;   // getIp afterwards; null: no text
        const char* ip6;  // the IPv6 address in the storage, for kind 1
    } cases[] = {
        {false, "10.1.2.3", 0, Address::kindIpv4, "10.1.2.3", nullptr},
        {false, "0.0.0.0", 0, Address::kindIpv4, "0.0.0.0", nullptr},
        {false, "::1", 0, Address::kindIpv6, nullptr, "::1"},
        {false, "no-such-host.invalid", -1, Address::kindIpv4, "192.0.2.9", nullptr},
        {false, "", -1, Address::kindIpv4, "192.0.2.9", nullptr},
        {false, "10.1.2", 0, Address::kindIpv4, "10.1.0.2", nullptr},
        {false, "300.1.2.3", -1, Address::kindIpv4, "192.0.2.9", nullptr},
        {true, "10.1.2.3", 0, Address::kindIpv6, nullptr, "64:ff9b::a01:203"},
        {true, "0.0.0.0", 0, Address::kindIpv6, nullptr, "::"},
        {true, "127.0.0.1", 0, Address::kindIpv6, nullptr, "::1"},
        {true, "fe80::1", 0, Address::kindIpv6, nullptr, "fe80::1"},
        {true, "no-such-host.invalid", -1, Address::kindIpv4, "192.0.2.9", nullptr},
    };
    for (const auto& c : cases) {
        Address::setIpv6Enabled(false);
        Address a("192.0.2.9", 5000);
        Address::setIpv6Enabled(c.ipv6);
        CLogLines log;
        EXPECT_EQ(a.setIp(c.text), c.result) << c.text;
        EXPECT_EQ(a.getKind(), c.kind) << c.text;
        if (c.ip == nullptr) {
            EXPECT_EQ(a.getIp(), nullptr) << c.text;
            EXPECT_EQ(a.getPort(), 0) << c.text;
        } else {
            ASSERT_NE(a.getIp(), nullptr) << c.text;
            EXPECT_STREQ(a.getIp(), c.ip) << c.text;
            // A resolved text starts a new address, port cleared; a refused one keeps the old.
            EXPECT_EQ(a.getPort(), c.result == 0 ? 0 : 5000) << c.text;
        }
        if (c.ip6 != nullptr) {
            EXPECT_EQ(ipv6Text(a), c.ip6) << c.text;
            EXPECT_EQ(a.getLength(), sizeof(sockaddr_in6)) << c.text;
        }
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("getaddrinfo failed with error: ")) << c.text << ": " << log.text();
        }
    }
}

TEST_F(AddressInNamespace, SwitchDecidesTheDefaultKindAndPortIsIpv4Only)
{
    Address v4;
    EXPECT_EQ(v4.getKind(), Address::kindIpv4);
    EXPECT_EQ(v4.getSockAddr()->sa_family, AF_INET);
    EXPECT_EQ(v4.getLength(), sizeof(sockaddr_in));
    v4.setPort(554);
    EXPECT_EQ(v4.getPort(), 554);
    EXPECT_STREQ(v4.getIp(), "0.0.0.0");
    Address::setIpv6Enabled(true);
    Address v6;
    EXPECT_EQ(v6.getKind(), Address::kindIpv6);
    EXPECT_EQ(v6.getLength(), sizeof(sockaddr_in6));
    v6.setPort(554);
    EXPECT_EQ(v6.getPort(), 0);
    EXPECT_EQ(v6.getIp(), nullptr);
}

// Each address formats into its own text: one address's text stays valid
// while another is formatted.
TEST_F(AddressInNamespace, EachAddressKeepsItsOwnText)
{
    Address a("10.0.0.1", 1);
    Address b("10.0.0.2", 2);
    const char* first = a.getIp();
    const char* second = b.getIp();
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "10.0.0.1");
    EXPECT_STREQ(second, "10.0.0.2");
}

TEST_F(AddressInNamespace, EqualWhenTheSocketAddressesAre)
{
    const struct {
        const char* ipA;
        int portA;
        const char* ipB;
        int portB;
        bool equal;
    } cases[] = {
        {"10.0.0.1", 80, "10.0.0.1", 80, true},
        {"10.0.0.1", 80, "10.0.0.1", 81, false},
        {"10.0.0.1", 80, "10.0.0.2", 80, false},
    };
    for (const auto& c : cases) {
        Address a(c.ipA, static_cast<unsigned short>(c.portA));
        Address b(c.ipB, static_cast<unsigned short>(c.portB));
        EXPECT_EQ(a == b, c.equal) << c.ipA << ":" << c.portA << " " << c.ipB << ":" << c.portB;
        Address copy = a;
        EXPECT_TRUE(copy == a);
    }
}

// The namespace has loopback and one veth interface that is up; the host's
// name resolving to 127.0.1.1 must not count as a local address.
TEST_F(AddressInNamespace, LocalAddressesAreTheUpNonLoopbackIpv4Ones)
{
    ASSERT_EQ(std::system("ip link add tv0 type veth peer name tv1 && ip addr add 10.9.8.7/24 dev tv0 && "
                          "ip addr add 10.9.9.1/24 dev tv1 && ip link set tv0 up && "
                          "ip -6 addr add fd00::7/64 dev tv0"),
              0);
    std::set<std::string> ips = {"stale"};
    ASSERT_TRUE(Address::getLocalIP(ips));
    // tv1 is down: its address does not count.
    EXPECT_EQ(ips, (std::set<std::string>{"10.9.8.7"}));
    ASSERT_EQ(std::system("ip link set tv1 up"), 0);
    ASSERT_TRUE(Address::getLocalIP(ips));
    EXPECT_EQ(ips, (std::set<std::string>{"10.9.8.7", "10.9.9.1"}));
    std::system("ip link del tv0");
}

// A password that reaches the address code (a URL's user part) or the digest
// code never shows in a log line, at any level.
TEST_F(AddressInNamespace, LogLinesNeverCarryAPassword)
{
    const char* password = "Pa55-w0rd-secret";
    CLogLines log(Orvik::Infra::printLevelDebug, 5);
    Address a;
    EXPECT_EQ(a.setIp((std::string("admin:") + password + "@camera.invalid").c_str()), -1);
    EXPECT_EQ(a.setIp((std::string(password) + ".invalid").c_str()), -1);
    Orvik::Utils::CSha1 sha;
    sha.update(password, std::strlen(password));
    char hex[41];
    sha.hex(hex, sizeof(hex));
    EXPECT_TRUE(log.contains("getaddrinfo failed")) << log.text();
    EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
}
