// The ICE agent component ("ICEAgent", class id "Local"): runs a check
// session for every candidate port of the peer and reports the first that
// completes the Syn, SynAck and Ack exchange.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/iceagent/ICESession.h"
#include "tunnel/iceagent/IceConnInfo.h"
#include "tunnel/net/NATEventDriver.h"
#include "tunnel/net/Socket.h"
#include "tunnel/stunpro/SCLink.h"

namespace Orvik {
namespace NATTraver {

enum { iceMaxCandidates = 16 };

struct IceAgentConfig {
    uint32_t socket;
    uint8_t localId[8];
    uint8_t peerId[8];
    uint32_t timeout;
    IceCandidateEntry entries[iceMaxCandidates];
    int32_t count;
};

// (success, result, userData); on failure the result is not to be read.
typedef Infra::TFunction3<void, bool, IceConnInfo*, void*> ConnectionInfoHandler;

class IICEAgent : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IICEAgent* create() = 0;
    };
    static const char* iid() { return "ICEAgent"; }

    // length bytes of 0 to 254 each, unguessable; false below 8.
    static bool generateID(uint8_t* buffer, int length);

    // The interface's own bodies, and those of the reserved slots 9 to 39,
    // set the last error to 0x10030010 and answer false.
    virtual bool setConfig(const IceAgentConfig& config);
    virtual bool setConnInfoHandler(const ConnectionInfoHandler& handler, void* userData);
    virtual bool startConnectCheck();
    virtual bool setScrambleMode();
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

// setConfig, setConnInfoHandler, setScrambleMode, startConnectCheck and the
// destructor on the owner's thread; steps, sessions, receives and the handler
// on the driver thread. m_lock guards the state and the configuration; the
// sessions, the link and the peer IPs are built before the driver starts and
// then touched by the driver thread only.
class CICEAgent : public IICEAgent {
public:
    enum State { stateIdle = 0, stateChecking = 1, stateSucceeded = 6, stateFinished = 8, stateFailed = 9 };
    enum { maxTimeout = 10000 };

    class CFactory : public IICEAgent::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* getClassID() override;
        IICEAgent* create() override;
    };

    CICEAgent();
    ~CICEAgent() override;

    void destroy() override;
    Infra::CModuleVersion getVersion() const override;
    bool setConfig(const IceAgentConfig& config) override;
    bool setConnInfoHandler(const ConnectionInfoHandler& handler, void* userData) override;
    bool startConnectCheck() override;
    bool setScrambleMode() override;

    // One pass of the driver; true to stay attached.
    bool heartbeat(uint64_t now);
    int getState();

private:
    // The fuzz target steps the receive path without the driver thread.
    friend struct IceAgentFuzzAccess;

    // The sessions of the candidates, before the driver starts.
    void buildSessions(uint64_t now);
    void checkingStep(uint64_t now);
    void receive(const uint8_t* data, int length, const Address& from, uint64_t now);
    void addSession(const char* ip, unsigned short port, uint64_t now);
    // The candidate's guessed ports in random order, this socket's own left out.
    void detectLocal(const IceCandidateEntry& entry, std::vector<int>& ports);

    Memory::TSharedPtr<Socket> m_socket;
    ConnectionInfoHandler m_handler;
    void* m_userData = nullptr;
    IceAgentConfig m_config;
    IceConnInfo m_result;
    int m_state = stateIdle;
    std::map<int, Memory::TSharedPtr<CICESession>> m_sessions;
    Infra::CSimpleMutex m_lock;
    Memory::TSharedPtr<CSCLink> m_link;
    std::set<std::string> m_peerIps;
    int m_sessionCounter = 0;
    Memory::TSharedPtr<CNATEventDriver> m_driver;
    bool m_scramble = false;
};

// Registers the factory on the first call; it is removed at process exit.
void registerICEAgentComponent();

} // namespace NATTraver
} // namespace Orvik
