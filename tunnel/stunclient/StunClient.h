// The STUN client component ("StunClient", class id "Local"): learns the
// public address of a link-through's UDP socket from the STUN server with
// Binding requests, in the caller's thread or on its own driver thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/net/Address.h"
#include "tunnel/net/NATEventDriver.h"
#include "tunnel/net/Socket.h"
#include "tunnel/stunpro/SCLink.h"
#include "tunnel/stunpro/StunMSG.h"

namespace Orvik {
namespace NATTraver {

// (success, result, userData); the result is the client's own record.
typedef Infra::TFunction3<void, bool, StunAddrInfo*, void*> StunResultHandler;

struct StunClientConfig {
    uint32_t socket = 0;
    char serverIp[128] = { 0 };
    uint32_t serverPort = 0;
    uint8_t async = 0;
    uint32_t timeout = 0;
    StunResultHandler handler;
    void* userData = nullptr;
    uint8_t scramble = 0;
};

class IStunClient : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStunClient* create() = 0;
    };
    static const char* iid() { return "StunClient"; }

    // The interface's own bodies, and those of the reserved slots 7 to 39,
    // set the last error to 0x10030010 and answer false.
    virtual bool setConfig(const StunClientConfig& config);
    virtual bool sendBindingRequest();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
    virtual bool reserved17();
    virtual bool reserved18();
    virtual bool reserved19();
    virtual bool reserved20();
    virtual bool reserved21();
    virtual bool reserved22();
    virtual bool reserved23();
    virtual bool reserved24();
    virtual bool reserved25();
    virtual bool reserved26();
    virtual bool reserved27();
    virtual bool reserved28();
    virtual bool reserved29();
    virtual bool reserved30();
    virtual bool reserved31();
    virtual bool reserved32();
    virtual bool reserved33();
    virtual bool reserved34();
    virtual bool reserved35();
    virtual bool reserved36();
    virtual bool reserved37();
    virtual bool reserved38();
    virtual bool reserved39();
};

// setConfig, sendBindingRequest and the destructor on the owner's thread; in
// async mode the steps and the handler on the driver thread. m_lock guards
// the state, the times and the configuration.
class CStunClient : public IStunClient {
public:
    enum State {
        stateIdle = 0,
        stateConfigured = 1,
        stateBinding = 2,
        stateSendFailed = 3,
        stateTimedOut = 4,
        stateMapped = 5
    };
    enum { maxTimeout = 10000 };

    class CFactory : public IStunClient::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override;
        IStunClient* create() override;
    };

    CStunClient();
    ~CStunClient() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool setConfig(const StunClientConfig& config) override;
    bool sendBindingRequest() override;

    // One step of the exchange; true to be called again.
    bool heartbeat(uint64_t now);
    int getState();
    uint32_t getTimeout();

private:
    void sendMessage();
    // The first usable answer among the waiting datagrams fills m_result.
    void receiveAnswers();
    bool isOurAnswer(const CStunMSG& message, const Address& from);

    Memory::TSharedPtr<Socket> m_socket;
    char m_serverIp[128];
    uint32_t m_serverPort = 0;
    Address m_server;
    bool m_async = false;
    uint32_t m_timeout = 0;
    StunResultHandler m_handler;
    void* m_userData = nullptr;
    bool m_scramble = false;
    StunAddrInfo m_result;
    Memory::TSharedPtr<CSCLink> m_link;
    Infra::CSimpleMutex m_lock;
    int m_state = stateIdle;
    uint64_t m_lastRequest = 0;
    uint64_t m_start = 0;
    // The ids of this binding's requests: only their answers count.
    std::vector<std::array<uint8_t, stunIdSize>> m_sentIds;
    Memory::TSharedPtr<CNATEventDriver> m_driver;
};

// Registers the factory on the first call; it is removed at process exit.
void registerStunClientComponent();

} // namespace NATTraver
} // namespace Orvik
