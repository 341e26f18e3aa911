// The tunnel client's flat interface for the client shell: one handle per
// P2P server; 0 is success and -1 failure unless a function says
// otherwise. Linked into the client program, not exported from it.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* VXProxyHandle;

// From the channel's statistics snapshot: KiB counts as low and high words.
struct VXProxyRate {
    uint32_t recvKBytesLow;
    uint32_t recvKBytesHigh;
    uint32_t sendKBytesLow;
    uint32_t sendKBytesHigh;
    double recvRate;
    double sendRate;
    double ratio;
    double ageSeconds;
};

// Texts are not terminated when they fill all 64 characters.
struct VXProxyRemoteInfo {
    char deviceId[64];
    char natIp[64];
    int natPort;
};

enum VXProxyOption {
    VXProxyOptionPortGuess = 0,
    VXProxyOptionMtu = 1,
    VXProxyOptionUpnp = 2,
    VXProxyOptionRelay = 3,
    VXProxyOptionPtcpThreadNum = 4,
    VXProxyOptionSessionRecvBuffer = 5,
    VXProxyOptionPtcpSendBuffer = 6,
    VXProxyOptionPtcpRecvBuffer = 7,
    VXProxyOptionSessionSendBuffer = 8,
    VXProxyOptionLocal = 9,
    VXProxyOptionLinkSwitch = 10,
    VXProxyOptionReserved = 11
};

// (device id, device NAT address, device NAT port, client NAT address,
// client NAT port, link kind)
typedef void (*VXProxyTraversalInfoProc)(const char*, const char*, uint16_t, const char*, uint16_t, int);

extern "C" {
VXProxyHandle VXProxyClientInit(const char* host, int port, const char* password);
VXProxyHandle VXProxyClientInitEx(const char* host, int port, const char* password, const char* user);
VXProxyHandle VXProxyClientInitImp(const char* user, const char* host, int port, const char* password);
int VXProxyClientRelease(VXProxyHandle handle);
int VXProxyClientAddPort(VXProxyHandle handle, const char* deviceId, int targetPort, int* localPort);
int VXProxyClientAddPortSync(
    VXProxyHandle handle, const char* deviceId, int targetPort, int* localPort, unsigned int timeoutMs);
int VXProxyClientDelPort(VXProxyHandle handle, int localPort);
int VXProxyClientQueryRate(VXProxyHandle handle, int localPort, VXProxyRate* rate);
int VXProxyClientChannelstate(VXProxyHandle handle, int localPort, int* state);
int VXProxyClientQueryRemoetInfo(VXProxyHandle handle, int localPort, VXProxyRemoteInfo* info);
int VXProxyClientState(VXProxyHandle handle, int* state);
int VXProxyClientServerState(VXProxyHandle handle, const char* deviceId, int* state);
int VXProxySetOption(VXProxyHandle handle, unsigned int option, int value);
int VXProxyGetOption(VXProxyHandle handle, unsigned int option);
int VXProxySetLogLevel(VXProxyHandle handle, int level);
bool VXProxyGetDeviceInfo(VXProxyHandle handle, const char* deviceId, int length, char* buffer);
int VXProxyRegP2PTraversalInfoHandler(VXProxyHandle handle, VXProxyTraversalInfoProc proc);
}

namespace Orvik {
namespace Tou {

class CDomainParse {
public:
    enum { bufferSize = 64 };
    // An IPv4 or IPv6 literal as it stands, a name as its first IPv4
    // address; false for a name with no IPv4 answer and for a host that
    // does not fit the buffer (bufferSize - 1 characters).
    static bool getDomainIP(const char* host, char* ip, size_t size);
};

} // namespace Tou
} // namespace Orvik
