/*
 * Turns a flat C interface into calls on a CProxyClient that lives in a heap-allocated
 * ClientHandle. Init resolves the host to numeric text and returns the handle; the calls after it
 * turn a null handle away, narrow int ports to 16 bits and convert the client's answers to int
 * codes. Release deletes the handle, after which it must not be used. The traversal-info function
 * is the one piece of state kept here beside the client, and it is atomic because channels read it
 * while the caller may replace it.
 */
#include "tunnel/Proxy/ProxyClientCWrap.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tunnel/Proxy/ProxyClient.h"
#include "tunnel/net/PrintLog.h"

using namespace Orvik::Tou;
using Orvik::NATTraver::logError;
using Orvik::NATTraver::logTrace;
using Orvik::NATTraver::logWarning;

namespace {

// What a handle points to: the client and the caller's traversal-info
// function, which channels reach through onTraversalInfo.
struct ClientHandle {
    // The port event delegate is left empty, so callers of this interface get no port events and
    // learn about a mapping by asking for its state.
    ClientHandle(const char* host, int port, const char* password, const char* user)
        : client(host, port, password, PortEventProc(), user)
    {
    }
    void onTraversalInfo(const PtcpAddrInfo& info)
    {
        // Loaded once into a local, so a null stored between the test and the call cannot be the
        // value that is called.
        VXProxyTraversalInfoProc call = proc.load();
        if (call != nullptr) {
            call(info.peerId.c_str(), info.peerIp, info.peerPort, info.localIp, info.localPort, info.linkKind);
        }
    }
    CProxyClient client;
    std::atomic<VXProxyTraversalInfoProc> proc { nullptr };
};

// Only null can be told apart here. Any other value is cast as it is, so it must come from an init
// function and not have been released.
ClientHandle* handleOf(VXProxyHandle handle)
{
    if (handle == nullptr) {
        NAT_LOG(logError, "SDK Clent need has one instance first!\n");
    }
    return static_cast<ClientHandle*>(handle);
}

// The handle, or nullptr when it or the out parameter is missing.
ClientHandle* handleWith(VXProxyHandle handle, const void* out)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return nullptr;
    }
    if (out == nullptr) {
        NAT_LOG(logError, "SDK client invalid param!please check input param!\n");
        return nullptr;
    }
    return h;
}

int result(bool ok) { return ok ? 0 : -1; }

// The reserved id 11 itself passes this test and is turned down by the option store, whose last id
// is 10; ids from 12 up stop here.
bool optionInRange(unsigned int option)
{
    if (option > VXProxyOptionReserved) {
        NAT_LOG(logError, "invalid p2p option[%u]!\n", option);
        return false;
    }
    return true;
}

bool isAddressLiteral(const char* host)
{
    if (std::strchr(host, ':') != nullptr) {
        return true;
    }
    for (const char* c = host; *c != '\0'; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') {
            return false;
        }
    }
    return true;
}

// Local ports are 16-bit; anything else names no mapping.
bool portOf(int value, uint16_t* port)
{
    // Tested before the cast, which would wrap 65537 to port 1. On false the caller's port
    // variable keeps its value.
    if (value < 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// Adds a mapping through add(client, port): port is null when the caller
// gave none, else the asked port (0 for a free one). Whatever the result,
// the caller's port is then the 16-bit port the mapping left: the bound one,
// the asked one when it could not be bound, and 0 for an asked port that is
// no TCP port at all (nothing is mapped for it).
template <typename Add>
int addPortWith(VXProxyHandle handle, int* localPort, Add add)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return -1;
    }
    // The client refuses a null port, so this path logs there and ends in -1 without a mapping.
    if (localPort == nullptr) {
        return result(add(h->client, nullptr));
    }
    // Stays 0 when portOf refuses the number: an asked 70000 gives -1 and leaves 0 in the caller's
    // variable.
    uint16_t port = 0;
    bool ok = false;
    if (portOf(*localPort, &port)) {
        ok = add(h->client, &port);
    } else {
        NAT_LOG(logError, "SDK client invalid param!please check input param!\n");
    }
    *localPort = port;
    return result(ok);
}

} // namespace

namespace Orvik {
namespace Tou {

bool CDomainParse::getDomainIP(const char* host, char* ip, size_t size)
{
    if (host == nullptr || ip == nullptr || size == 0) {
        return false;
    }
    // The zero fill also terminates the literal copied below, since memcpy brings only its
    // characters.
    std::memset(ip, 0, size);
    size_t length = std::strlen(host);
    // Names are held to the same limit as literals, and the smaller of the two sizes counts: with
    // 64 bytes, 63 characters are the longest host accepted.
    if (length >= size || length >= bufferSize) {
        NAT_LOG(logError, "CDomainParse::getDomainIP host too long[%zu]\n", length);
        return false;
    }
    if (isAddressLiteral(host)) {
        std::memcpy(ip, host, length);
        return true;
    }
    struct addrinfo* answers = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &answers) != 0 || answers == nullptr) {
        return false;
    }
    bool ok = false;
    if (answers->ai_family == AF_INET) {
        const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(answers->ai_addr);
        // inet_ntop returns null when the text does not fit; a dotted IPv4 address needs up to 16
        // bytes with its terminator.
        ok = inet_ntop(AF_INET, &v4->sin_addr, ip, static_cast<socklen_t>(size)) != nullptr;
        if (!ok) {
            NAT_LOG(logWarning, "CDomainParse::getDomainIP inet_ntoa NULL\n");
        }
    } else {
        NAT_LOG(logWarning, "CDomainParse::getDomainIP WIN32 dosen't support inet_ntop\n");
    }
    // Freed on success and failure alike, and only after v4, which points into the list, has been
    // used.
    freeaddrinfo(answers);
    return ok;
}

} // namespace Tou
} // namespace Orvik

extern "C" {

// The null user turns into an empty one below, which the client replaces with "P2PClient".
VXProxyHandle VXProxyClientInit(const char* host, int port, const char* password)
{
    return VXProxyClientInitImp(nullptr, host, port, password);
}

VXProxyHandle VXProxyClientInitEx(const char* host, int port, const char* password, const char* user)
{
    return VXProxyClientInitImp(user, host, port, password);
}

// Resolves the host once, in the calling thread, which may wait for the resolver. The client only
// ever sees the numeric text, so a name that later points elsewhere needs a new handle.
VXProxyHandle VXProxyClientInitImp(const char* user, const char* host, int port, const char* password)
{
    char ip[CDomainParse::bufferSize];
    if (!CDomainParse::getDomainIP(host != nullptr ? host : "", ip, sizeof(ip))) {
        NAT_LOG(logError, "SDK VXProxyClientInit getDomainIP error!\n");
        return nullptr;
    }
    // The caller owns the result and gives it back through VXProxyClientRelease. Null texts become
    // empty ones here because the client keeps them as strings.
    return new ClientHandle(ip, port, password != nullptr ? password : "", user != nullptr ? user : "");
}

// Deleting null does nothing, so a null handle also gives 0. The client's destructor ends the
// mappings that are left.
int VXProxyClientRelease(VXProxyHandle handle)
{
    delete static_cast<ClientHandle*>(handle);
    return 0;
}

// Returns once the listener is up and the link search has begun; 0 does not mean that the device
// has been reached.
int VXProxyClientAddPort(VXProxyHandle handle, const char* deviceId, int targetPort, int* localPort)
{
    return addPortWith(handle, localPort,
        [&](CProxyClient& client, uint16_t* port) { return client.addPort(deviceId, targetPort, port, 0); });
}

// Waits in the calling thread for the link. After a timeout the result is -1 but the mapping
// remains, and localPort holds the number needed to delete it.
int VXProxyClientAddPortSync(
    VXProxyHandle handle, const char* deviceId, int targetPort, int* localPort, unsigned int timeoutMs)
{
    return addPortWith(handle, localPort, [&](CProxyClient& client, uint16_t* port) {
        return client.addPortSync(deviceId, targetPort, port, timeoutMs, 0);
    });
}

// Gives -1 for a null handle, for a number outside 0 to 65535 and for a port with no mapping.
int VXProxyClientDelPort(VXProxyHandle handle, int localPort)
{
    ClientHandle* h = handleOf(handle);
    uint16_t port = 0;
    if (h == nullptr || !portOf(localPort, &port)) {
        return -1;
    }
    return result(h->client.deletePort(port));
}

// A 0 means only that the arguments were usable: for a port with no connected channel the rates
// are all zero and the result is still 0.
int VXProxyClientQueryRate(VXProxyHandle handle, int localPort, VXProxyRate* rate)
{
    if (handle == nullptr || rate == nullptr) {
        NAT_LOG(logError, "client sdk uninit or unvalid param!\n");
        return -1;
    }
    ClientHandle* h = static_cast<ClientHandle*>(handle);
    std::memset(rate, 0, sizeof(*rate));
    uint16_t port = 0;
    PtcpChannelStatistics s;
    std::memset(&s, 0, sizeof(s));
    // getRate returns the mapping state, not a success flag, and fills s only for
    // mappingConnected.
    if (!portOf(localPort, &port) || h->client.getRate(port, &s) != mappingConnected) {
        return 0;
    }
    // Each 64-bit count is cut into two words: 4294967301 KiB, which is 2^32 + 5, gives low 5 and
    // high 1.
    rate->recvKBytesLow = static_cast<uint32_t>(s.recvKBytes);
    rate->recvKBytesHigh = static_cast<uint32_t>(s.recvKBytes >> 32);
    rate->sendKBytesLow = static_cast<uint32_t>(s.sendKBytes);
    rate->sendKBytesHigh = static_cast<uint32_t>(s.sendKBytes >> 32);
    rate->recvRate = s.recvRate;
    rate->sendRate = s.sendRate;
    rate->ratio = s.reservedRatio;
    rate->ageSeconds = static_cast<double>(s.age);
    return 0;
}

// A number that is no port is reported as mappingAbsent with result 0, just like a port that was
// never mapped; -1 is left for missing arguments.
int VXProxyClientChannelstate(VXProxyHandle handle, int localPort, int* state)
{
    ClientHandle* h = handleWith(handle, state);
    if (h == nullptr) {
        return -1;
    }
    uint16_t port = 0;
    *state = portOf(localPort, &port) ? h->client.getChannelState(port, nullptr) : mappingAbsent;
    return 0;
}

// Unlike the rate query, this one fails with -1 when the mapping is not connected.
int VXProxyClientQueryRemoetInfo(VXProxyHandle handle, int localPort, VXProxyRemoteInfo* info)
{
    ClientHandle* h = handleWith(handle, info);
    if (h == nullptr) {
        return -1;
    }
    uint16_t port = 0;
    PtcpRemoteInfo remote;
    std::memset(&remote, 0, sizeof(remote));
    if (!portOf(localPort, &port) || h->client.getChannelState(port, &remote) != mappingConnected) {
        NAT_LOG(logError, "Current P2P Channel has not created!\n");
        return -1;
    }
    // Cleared only once the data is there, so a failed call leaves the caller's struct as it was.
    std::memset(info, 0, sizeof(*info));
    std::strncpy(info->deviceId, remote.peerId, sizeof(info->deviceId));
    std::strncpy(info->natIp, remote.peerIp, sizeof(info->natIp));
    info->natPort = remote.peerPort;
    return 0;
}

// Reports on the server this handle was opened for; VXProxyClientServerState is the one that
// reports on a single device.
int VXProxyClientState(VXProxyHandle handle, int* state)
{
    ClientHandle* h = handleWith(handle, state);
    if (h == nullptr) {
        return -1;
    }
    *state = h->client.getServerState();
    return 0;
}

// Asks about the given device, and a null deviceId reads as offline rather than as an error.
int VXProxyClientServerState(VXProxyHandle handle, const char* deviceId, int* state)
{
    ClientHandle* h = handleWith(handle, state);
    if (h == nullptr) {
        return -1;
    }
    *state = h->client.getState(deviceId);
    return 0;
}

int VXProxySetOption(VXProxyHandle handle, unsigned int option, int value)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return -1;
    }
    // Logged ahead of the range check, so refused ids show up in the trace as well.
    NAT_LOG(logTrace, "VXProxySetOption option:%d, value:%d\n", option, value);
    if (!optionInRange(option)) {
        return -1;
    }
    return result(h->client.setOption(option, value));
}

// A -1 cannot be mistaken for a setting, because the store holds only 0, 1 and positive numbers.
int VXProxyGetOption(VXProxyHandle handle, unsigned int option)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return -1;
    }
    if (!optionInRange(option)) {
        return -1;
    }
    return h->client.getOption(option);
}

// Returns the level passed in, or 0 for a null handle, so the result is not a success code.
int VXProxySetLogLevel(VXProxyHandle handle, int level)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return 0;
    }
    return h->client.setLogLevel(level);
}

// Here true is success, unlike the int functions, where success is 0.
bool VXProxyGetDeviceInfo(VXProxyHandle handle, const char* deviceId, int length, char* buffer)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr || buffer == nullptr) {
        return false;
    }
    return h->client.getDeviceInfo(deviceId, length, buffer);
}

int VXProxyRegP2PTraversalInfoHandler(VXProxyHandle handle, VXProxyTraversalInfoProc proc)
{
    ClientHandle* h = handleOf(handle);
    if (h == nullptr) {
        return -1;
    }
    // Stored before the relay is registered, so a channel that receives the relay finds the
    // function in place. Storing null silences channels that already hold the relay, while
    // channels made later get an empty handler.
    h->proc.store(proc);
    // Channels get the relay through the handle, and call it only while set.
    return h->client.regP2PTraversalInfoHandler(
        proc != nullptr ? TraversalInfoProc(&ClientHandle::onTraversalInfo, h) : TraversalInfoProc());
}

} // extern "C"
