// The P2P client: asks the P2P server whether it and a device are online and
// what a device publishes, asks the local network by broadcast, and passes
// every answer on its UDP socket to its owner.
#pragma once

#include <mutex>
#include <string>

#include "tunnel/P2PSDK/UdpClient.h"

namespace Orvik {
namespace Tou {

// What the P2P client and the P2P device report to their owner. onRequest
// and onResponse run on the "udp client thread".
class INotify {
public:
    virtual ~INotify() = default;
    virtual void onEvent(int code) { (void)code; }
    virtual void onRequest(const SignalMessage& message) { (void)message; }
    virtual void onResponse(const SignalResponse& response) { (void)response; }
};

// Lookups block their caller and may run on any thread at once; length,
// when given, receives the number of bytes copied into buffer.
class IP2PClient {
public:
    // Stops the client; it reports onEvent(0) to its owner and deletes
    // itself before this returns.
    virtual void release() = 0;
    virtual bool isServerOnline(const ServerAddress& server, int timeoutMs) = 0;
    virtual bool isDeviceOnline(const ServerAddress& server, const std::string& deviceId, int timeoutMs) = 0;
    virtual bool sendRequest(const ServerAddress& server, SignalMessage& message, bool sign) = 0;
    // The server's answer, then the local network's written over it. A NUL
    // follows the information when the buffer has room for it.
    virtual bool getDeviceInfo(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                               int timeoutMs, int* length = nullptr) = 0;
    virtual bool getFromServer(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                               int timeoutMs, int* length = nullptr) = 0;
    virtual bool getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs,
                               int* length = nullptr) = 0;

protected:
    virtual ~IP2PClient() = default;
};

// The deleter with which owners share a P2P client: the last share releases.
struct P2PDeleter {
    template <typename T>
    void operator()(T* object) const
    {
        if (object != nullptr) {
            object->release();
        }
    }
};

// Null for a null owner. Switches the method names to their prefixed form.
IP2PClient* createP2PClient(INotify* owner);

// The lookups run on their callers' threads over sockets of their own;
// onPacket on the "udp client thread". m_mutex guards the clock delta and
// the server whose 401s may set it.
class CP2PClientImpl : public IP2PClient, public IUdpClientNotify {
public:
    explicit CP2PClientImpl(INotify* owner);

    bool startPolling();

    void release() override;
    bool isServerOnline(const ServerAddress& server, int timeoutMs) override;
    bool isDeviceOnline(const ServerAddress& server, const std::string& deviceId, int timeoutMs) override;
    bool sendRequest(const ServerAddress& server, SignalMessage& message, bool sign) override;
    bool getDeviceInfo(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                       int timeoutMs, int* length = nullptr) override;
    bool getFromServer(const ServerAddress& server, const std::string& deviceId, int size, char* buffer,
                       int timeoutMs, int* length = nullptr) override;
    bool getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs,
                       int* length = nullptr) override;

    void onPacket() override;
    bool onStop() override;

private:
    ~CP2PClientImpl() override;

    SignalQuery signedQuery(const ServerAddress& server, const std::string& path) const;
    // The host and port of the server that holds the device.
    bool findDeviceServer(const ServerAddress& server, const std::string& deviceId, int timeoutMs,
                          std::string& host, int& port);
    bool copyInfo(const char* answer, int answerLength, int size, char* buffer, int* length, const char* success);

    INotify* m_owner;
    CUdpClient m_udpClient;
    std::mutex m_mutex;
    int32_t m_clockDelta = 0;
    bool m_haveServer = false;
    NATTraver::Address m_server;
};

} // namespace Tou
} // namespace Orvik
