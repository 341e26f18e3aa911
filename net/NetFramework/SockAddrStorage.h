// An address of either family that also keeps the text it was made from.
// A name that resolves to IPv4 is held as a sockaddr_in; every text with ':'
// and a name known only through IPv6 as a sockaddr_in6. An IPv4-mapped text
// is held as IPv6 while GetFamily reports IPv4.
#pragma once

#include <cstdint>

#include "net/NetFramework/SockAddr.h"

namespace Orvik {
namespace NetFramework {

class CSockAddrStorage : public CSockAddr {
public:
    enum { familyNone = 0, familyIPv4 = 1, familyIPv6 = 2 };
    // Texts are kept cut to textSize - 1 characters.
    static const int textSize = 48;

    CSockAddrStorage();
    CSockAddrStorage(const char* text, uint16_t port);
    CSockAddrStorage(const CSockAddrStorage& other);
    CSockAddrStorage& operator=(const CSockAddrStorage& other);

    int SetIp(const char* text);
    int SetPort(uint16_t port);
    int SetAddr(const char* text, uint16_t port);
    // From a system address (AF_INET or AF_INET6); its numeric text is
    // resolved again like SetIp.
    int SetAddr(const struct sockaddr* addr);

    // The text given to SetIp; null when buf is null, nothing resolved, or
    // the text does not fit.
    char* GetIpStr(char* buf, int len) const;
    uint16_t GetPort() const;
    // The family the text names (family* constants).
    int GetFamily() const;
    // The family of the system structure that GetAddr gives, 0 unless valid.
    int GetAddrFamily() const;
    // Not offered on this platform: logs and returns false.
    bool GetRealSockAddr(struct sockaddr* out, int len) const;

    struct sockaddr* GetAddr(struct sockaddr* out) const override;
    int GetAddrLen() const override;
    // A resolved address, a port and a text.
    bool IsValid() const override;

    bool operator==(const CSockAddrStorage& other) const;

private:
    struct Record {
        int32_t realFamily;
        int32_t addrFamily;
        char text[textSize];
        uint16_t port;
        struct sockaddr_in6 addr6;
        struct sockaddr_in addr4;
    };
    Record m_record;
};

} // namespace NetFramework
} // namespace Orvik
