// What a device reads from the network and its working directory: a
// datagram on the main socket (as from the P2P server), one on the
// discovery port, the request path split, and the server file. The first
// byte picks the road; the device keeps its filter between inputs.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tunnel/P2PSDK/P2PDevice.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

// The receive paths without the "udp client thread" or a socket.
struct DeviceFuzzAccess {
    static void setServer(CP2PDeviceImpl& device, const char* host, int port)
    {
        device.m_p2pHost = host;
        device.m_p2pPort = port;
        device.m_state.store(CP2PDeviceImpl::stateOnline);
    }
    static void server(CP2PDeviceImpl& device, char* data, int length, const NATTraver::Address& from)
    {
        device.handleServerDatagram(data, length, from);
    }
    static void broadcast(CP2PDeviceImpl& device, char* data, int length, const NATTraver::Address& from)
    {
        device.handleBroadcastDatagram(data, length, from);
    }
};

} // namespace Tou
} // namespace Orvik

using namespace Orvik::Tou;

namespace {

class Quiet : public INotify {};

CP2PDeviceImpl* device()
{
    static Quiet observer;
    static CP2PDeviceImpl* made = [] {
        Orvik::NATTraver::setPrintLogLevel(0);
        setSignalMethodPrefix(true);
        CP2PDeviceImpl* d = new CP2PDeviceImpl("D1", &observer, Orvik::Memory::TSharedPtr<CProxyServerConfig>());
        DeviceFuzzAccess::setServer(*d, "127.0.0.1", 7000);
        d->setDeviceInfo("{\"model\":\"fuzz\"}");
        return d;
    }();
    return made;
}

std::string serverFile()
{
    char name[64];
    std::snprintf(name, sizeof(name), "/tmp/device-fuzz-%d.addr", static_cast<int>(getpid()));
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > signalBufferSize) {
        return 0;
    }
    CP2PDeviceImpl* d = device();
    // The receive buffers hold the datagram and its terminator, as the
    // device's own do.
    std::vector<char> datagram(data + 1, data + size);
    datagram.push_back('\0');
    int length = static_cast<int>(size - 1);
    Orvik::NATTraver::Address server("127.0.0.1", 7000);
    Orvik::NATTraver::Address neighbour("127.0.0.2", 5000);
    switch (data[0] % 4) {
    case 0:
        DeviceFuzzAccess::server(*d, datagram.data(), length, (data[0] & 0x80) ? neighbour : server);
        break;
    case 1:
        DeviceFuzzAccess::broadcast(*d, datagram.data(), length, neighbour);
        break;
    case 2: {
        std::vector<char> exact(data + 1, data + size);
        std::vector<std::string> elements;
        if (splitRequestPath(exact.data(), exact.size(), elements) && elements.size() < 3) {
            __builtin_trap();
        }
        break;
    }
    default: {
        std::string name = serverFile();
        FILE* file = std::fopen(name.c_str(), "w");
        if (file == nullptr) {
            return 0;
        }
        std::fwrite(data + 1, 1, size - 1, file);
        std::fclose(file);
        std::string host;
        int port = 0;
        if (readServerFile(name.c_str(), host, port) && host.size() > 255) {
            __builtin_trap();
        }
        std::remove(name.c_str());
        break;
    }
    }
    return 0;
}
