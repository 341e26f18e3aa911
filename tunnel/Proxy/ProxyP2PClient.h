// The proxy's way to the P2P server: in the client role it keeps the
// server's address and credentials and one P2P client, answers the server
// and device lookups, and queues what the P2P client receives; in the device
// role it owns the P2P device, logs it in and out, and queues the requests
// the device receives.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "base/Memory/SharedPtr.h"
#include "tunnel/P2PSDK/P2PClient.h"
#include "tunnel/P2PSDK/P2PDevice.h"

namespace Orvik {
namespace Tou {

// The owner's thread calls init and the lookups; onRequest and onResponse
// run on the "udp client thread". m_stateMutex guards the state and the end
// flag, each queue has its own mutex.
class CProxyP2PClient : public INotify {
public:
    enum { roleDevice = 0, roleClient = 1 };
    enum { stateInit = 0, stateConfig = 1, stateOffLine = 2, stateLogin = 3, stateUnauthorized = 4,
           stateForbidden = 5, stateOnline = 6 };
    // Answers nobody reads pile up in the client role; the oldest go first.
    enum { maxQueuedResponses = 256 };

    explicit CProxyP2PClient(int role);
    ~CProxyP2PClient() override;
    CProxyP2PClient(const CProxyP2PClient&) = delete;
    CProxyP2PClient& operator=(const CProxyP2PClient&) = delete;

    bool initClient(const ServerAddress& server);
    bool isServerOnline(int timeoutMs);
    bool isDeviceOnline(const std::string& deviceId, int timeoutMs);
    // length, when given, receives the bytes copied.
    bool getDeviceInfo(const std::string& deviceId, int size, char* buffer, int timeoutMs, int* length = nullptr);
    bool sendRequest(SignalMessage& message);

    bool initDevice(const ServerAddress& server, const char* deviceId,
                    const Memory::TSharedPtr<CProxyServerConfig>& config);
    bool login();
    bool logout();
    bool sendResponse(int32_t cseq, int status, const std::string& reason);
    bool sendResponseTo(const SignalResponse& response, int handle, const NATTraver::Address* peer);
    bool setDeviceInfo(const char* info);

    int getState();
    void setState(int state);
    void getServerAddress(ServerAddress& server);
    bool popRequest(SignalMessage& message);
    bool popResponse(SignalResponse& response);

    void onEvent(int code) override;
    void onRequest(const SignalMessage& message) override;
    void onResponse(const SignalResponse& response) override;

private:
    int m_role;
    std::mutex m_stateMutex;
    int m_state = stateInit;
    Memory::TSharedPtr<IP2PDevice> m_device;
    Memory::TSharedPtr<IP2PClient> m_client;
    ServerAddress m_server;
    std::mutex m_requestMutex;
    std::deque<SignalMessage> m_requests;
    std::mutex m_responseMutex;
    std::deque<SignalResponse> m_responses;
    bool m_destroyed = false;
};

} // namespace Tou
} // namespace Orvik
