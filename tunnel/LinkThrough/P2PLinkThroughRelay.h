// The link to a device through a relay agent: a relay server from the P2P
// server, an agent and token from the relay server, the binding at the
// agent, then the device asked to join through the agent ("relay-channel"
// when its version is known, else "p2p-channel" and ICE checks).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/Component/ComPtr.h"
#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/P2PSDK/P2PSignalClient.h"

namespace Orvik {
namespace Tou {

struct RelayAddress {
    std::string address;
    std::string token; // the agent's token; empty elsewhere
    int port = 0;
};

// heartbeat and setPeerVersion run on the link-through client's thread,
// onIce on the ICE agent's; the lock guards the state word.
class CP2PLinkThroughRelay {
public:
    enum {
        stateInit = 0,
        stateGetRelayStart = 1,
        stateGetRelaySuccess = 2,
        stateGetRelayFail = 3,
        stateAgentStart = 4,
        stateAgentSuccess = 5,
        stateAgentFail = 6,
        stateStunStart = 7,
        stateStunSuccess = 8,
        stateStunFail = 9,
        stateBindTokenStart = 10,
        stateBindTokenSuccess = 11,
        stateBindTokenFail = 12,
        stateWaitStart = 13,
        stateBound = 14,
        stateUnused = 15,
        stateIceWaitConfig = 16,
        stateIceStart = 17,
        stateIceSuccess = 18,
        stateIceFail = 19
    };
    enum : uint32_t { flagPeerCandidate = 1u << 30 };
    enum { timeoutMs = 10000 };

    CP2PLinkThroughRelay(const std::string& peerId, const ServerAddress& server, const LinkReportProc& report,
                         int channelType, uint16_t localPort);
    ~CP2PLinkThroughRelay();
    CP2PLinkThroughRelay(const CP2PLinkThroughRelay&) = delete;
    CP2PLinkThroughRelay& operator=(const CP2PLinkThroughRelay&) = delete;

    void heartbeat(uint64_t now);
    void setPeerVersion(const std::string& version);

    bool getCandidateAddr(NATTraver::IceAgentConfig& config);
    bool getRelaySvrAddr(RelayAddress& address);
    RelayAddress getRelayAgentInfo() const { return m_agent; }
    RelayAddress getRelayPublicAddr() const { return m_publicAddr; }
    int getState();
    void setState(uint32_t value);
    uint32_t getSeq() const { return m_seq; }
    void setSeq(uint32_t seq) { m_seq = seq; }
    const std::string& getPeerId() const { return m_peerId; }
    uint64_t startTime() const { return m_startTime; }
    const UdpSocketPtr& socket() const { return m_socket; }
    const NATTraver::IceConnInfo& connection() const { return m_connection; }
    void sendUnbind();

    void onRelayResponse(SignalResponse& response);
    void onIce(bool success, NATTraver::IceConnInfo* info, void* user);

private:
    bool hasPeerCandidate();
    void send(const ServerAddress& to, SignalMessage& message, const std::string& recordedPath, int nextState,
              uint64_t now);
    void sendGetRelay(uint64_t now);
    void sendAgentRequest(uint64_t now);
    void sendStartRequest(uint64_t now);
    void onBindSucess(uint64_t now);
    void onWait(uint64_t now, int sendState, const char* line, int level, int failState);
    void startIce();
    void report(int event);
    void stepBegins();

    ServerAddress m_server;
    std::mutex m_lock;
    uint32_t m_state = 0;
    uint32_t m_seq = 0;
    RelayAddress m_relayServer;
    std::string m_agentHost;
    int m_agentPort = 3478;
    Component::TComPtr<NATTraver::IICEAgent> m_ice;
    RelayAddress m_publicAddr;
    RelayAddress m_agent;
    UdpSocketPtr m_socket;
    std::string m_peerId;
    NATTraver::IceAgentConfig m_ownCandidates = {};
    NATTraver::IceAgentConfig m_peerCandidates = {};
    NATTraver::IceConnInfo m_connection = {};
    LinkReportProc m_report;
    uint64_t m_startTime;
    uint64_t m_nextSend;
    std::map<uint32_t, std::string> m_paths;
    Memory::TSharedPtr<CP2PSignalClient> m_request;
    int m_interval = 0;
    int m_channelType;
    uint16_t m_localPort;
    std::string m_peerVersion;
    uint8_t m_versionKnown = 0;
    bool m_versionWaitLogged = false;
};

} // namespace Tou
} // namespace Orvik
