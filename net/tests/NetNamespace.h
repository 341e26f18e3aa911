// Every test program that includes this runs in a network namespace of its
// own, made before the first test: loopback up, IPv4 and IPv6 multicast
// routed to it, and no way out. Name look-ups that /etc/hosts cannot answer
// fail at once there instead of reaching the machine's resolver, and
// multicast stays inside. Tests that need it derive from PrivateNetwork and
// are skipped where namespaces cannot be made (no CAP_SYS_ADMIN).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace NetTest {

namespace Detail {

inline std::string setUpLoopback()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        close(s);
        return std::string("SIOCGIFFLAGS: ") + strerror(errno);
    }
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
        close(s);
        return std::string("SIOCSIFFLAGS: ") + strerror(errno);
    }
    struct rtentry route;
    memset(&route, 0, sizeof(route));
    struct sockaddr_in* dst = reinterpret_cast<struct sockaddr_in*>(&route.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = inet_addr("224.0.0.0");
    struct sockaddr_in* mask = reinterpret_cast<struct sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = inet_addr("240.0.0.0");
    char device[] = "lo";
    route.rt_dev = device;
    route.rt_flags = RTF_UP;
    int rc = ioctl(s, SIOCADDRT, &route);
    close(s);
    if (rc != 0) {
        return std::string("SIOCADDRT: ") + strerror(errno);
    }
    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct in6_rtmsg route6;
    memset(&route6, 0, sizeof(route6));
    inet_pton(AF_INET6, "ff00::", &route6.rtmsg_dst);
    route6.rtmsg_dst_len = 8;
    route6.rtmsg_metric = 256;
    route6.rtmsg_flags = RTF_UP;
    route6.rtmsg_ifindex = static_cast<int>(if_nametoindex("lo"));
    rc = ioctl(s6, SIOCADDRT, &route6);
    close(s6);
    return rc == 0 ? std::string() : std::string("SIOCADDRT v6: ") + strerror(errno);
}

} // namespace Detail

// Gives the namespace's loopback device one more IPv4 address under the
// alias (such as "lo:1"): an address of this machine outside 127.0.0.0/8,
// for peers that refuse loopback ones. Empty, else why not.
inline std::string addAddress(const char* alias, const char* address)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, alias, IFNAMSIZ - 1);
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &in->sin_addr) != 1) {
        return std::string("not an IPv4 address: ") + address;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rc = ioctl(s, SIOCSIFADDR, &ifr);
    const int error = errno;
    close(s);
    return rc == 0 ? std::string() : std::string("SIOCSIFADDR: ") + strerror(error);
}

// Empty once the process runs in its own namespace, else why not.
inline std::string& namespaceError()
{
    static std::string error = "not set up yet";
    return error;
}

class NamespaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Made while the process has one thread: threads started later share it.
        if (unshare(CLONE_NEWNET) != 0) {
            namespaceError() = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        namespaceError() = Detail::setUpLoopback();
    }
};

inline ::testing::Environment* const namespaceEnvironment =
    ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

class PrivateNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!namespaceError().empty()) {
            GTEST_SKIP() << "needs a network namespace of its own: " << namespaceError();
        }
    }
};

} // namespace NetTest
