// The device end of the P2P signalling: registers a device id with the P2P
// server and keeps it registered with heartbeats, answers local-network
// discovery, and hands channel requests to its observer and the observer's
// answers back to the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "tunnel/P2PSDK/MsgFilter.h"
#include "tunnel/P2PSDK/P2PClient.h"
#include "tunnel/Proxy/ProxyServerConfig.h"

namespace Orvik {
namespace Tou {

class IP2PDevice {
public:
    // Stops the device; it reports onEvent(0) to its observer and deletes
    // itself before this returns.
    virtual void release() = 0;
    virtual bool start(const ServerAddress& server) = 0;
    virtual bool stop() = 0;
    virtual bool isOnline() = 0;
    // handle -1: from the main socket to the P2P server; else through that
    // socket (not taken over) to peer.
    virtual bool sendResponse(const SignalResponse& response, int handle, const NATTraver::Address* peer) = 0;
    virtual bool setDeviceInfo(const char* info) = 0;

protected:
    virtual ~IP2PDevice() = default;
};

// Null without a device id or an observer. A null configuration stands for
// the defaults.
IP2PDevice* createP2PDevice(const char* deviceId, INotify* observer,
                            const Memory::TSharedPtr<CProxyServerConfig>& config);

// The texts between the '/' characters of a request and the text after the
// last one; false with fewer than three '/'.
bool splitRequestPath(const char* text, size_t length, std::vector<std::string>& elements);
// The "host port" line of a server file; false when it cannot be read.
bool readServerFile(const char* fileName, std::string& host, int& port);

// After start everything runs on the "udp client thread", but start, stop,
// setDeviceInfo and sendResponse come from their callers' threads: those
// touch only atomics, m_infoMutex (the information), m_serverMutex (the
// registered server) and the filter's own lock.
class CP2PDeviceImpl : public IP2PDevice, public IUdpClientNotify {
public:
    enum { stateIdle = 0, stateGetServer = 1, stateSetup = 2, stateOnline = 3 };
    enum { maxInfoLength = 8192, offlineSeconds = 75, cycleSeconds = 20, retrySeconds = 10 };

    CP2PDeviceImpl(const char* deviceId, INotify* observer, const Memory::TSharedPtr<CProxyServerConfig>& config);

    // Binds the broadcast port when option Local is on and attaches the main
    // socket to the "udp client thread".
    bool open();

    void release() override;
    bool start(const ServerAddress& server) override;
    bool stop() override;
    bool isOnline() override;
    bool sendResponse(const SignalResponse& response, int handle, const NATTraver::Address* peer) override;
    bool setDeviceInfo(const char* info) override;

    void onPacket() override;
    void onBroadCast() override;
    bool onStop() override;
    void onTimer() override;

    bool readDSAddr();
    int writeDSAddr();

private:
    friend struct DeviceFuzzAccess;
    ~CP2PDeviceImpl() override;

    bool getServer(int& status);
    int setupDevice();
    void sendHeatbeat();
    void heartbeatStep();
    void reportRegistrationStatus(int status);
    NATTraver::Address serverAddress();
    SignalQuery signedQuery(const std::string& path);

    // One datagram from the main socket and one from the broadcast port.
    void handleServerDatagram(char* data, int length, const NATTraver::Address& from);
    void handleBroadcastDatagram(char* data, int length, const NATTraver::Address& from);
    void answerDiscovery(const NATTraver::Address& from);
    // A local request whose WSSE is not that of the local credential.
    bool localRequestSigned(char* data, int length, SignalRecord& record);
    bool sendText(const char* text, int length, int handle, const NATTraver::Address& to);

    CUdpClient m_udpClient;
    std::string m_deviceId;
    INotify* m_observer;
    std::atomic<int> m_state{stateIdle};
    ServerAddress m_server;
    std::mutex m_serverMutex;
    std::string m_p2pHost;
    int m_p2pPort = 0;
    std::atomic<bool> m_startRequest{false};
    std::atomic<bool> m_stopRequest{false};
    int64_t m_lastAnswer = 0;
    CMsgFilter m_filter;
    bool m_heartbeatAnswered = true;
    std::mutex m_infoMutex;
    std::string m_info;
    bool m_broadcastBound = false;
    Memory::TSharedPtr<CProxyServerConfig> m_config;
    // Heartbeats of this cycle, one per device: a shared count cut another device's three tries short.
    int m_heartbeatCount = 0;
};

} // namespace Tou
} // namespace Orvik
