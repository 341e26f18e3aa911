// The common base of both ends of a direct P2P link: one UDP socket for its
// whole life, its own candidates (by STUN, or the bound address alone), the
// peer's candidates, the ICE checks over the same socket, and their outcome.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/Proxy/ProxyP2PClient.h"
#include "tunnel/iceagent/ICEAgent.h"
#include "tunnel/stunclient/StunClient.h"

namespace Orvik {
namespace Tou {

struct PtcpRemoteInfo;

enum LinkEvent { linkSuccess = 1, linkFailure = 2 };
enum LinkKind { linkLocal = 0, linkP2P = 1, linkRelay = 2 };

// Built for each report and copied by the receiver, which takes a share of
// the socket.
struct LinkThroughResult {
    std::string peerId;
    UdpSocketPtr socket;
    NATTraver::IceConnInfo connection = {};
    int channelType = 0;
    uint16_t localPort = 0;
    std::string peerVersion;
};

// The receive and then send buffer of a link socket that carries a PTCP
// channel: 1 MiB each.
void enlargeLinkBuffers(const UdpSocketPtr& socket);

// (LinkEvent, result, LinkKind)
typedef Infra::TFunction3<void, int, LinkThroughResult*, int> LinkReportProc;

// The owner's thread calls the steps; onStun and onIce run on the STUN
// client's and ICE agent's threads. m_lock guards the state word; the
// callbacks write their records before the state, and readers look at the
// records only after seeing the state.
class CP2PLinkThrough {
public:
    enum { modeDevice = 0, modeClient = 1 };
    enum {
        stateInit = 0,
        stateWaitStun = 1,
        stateStunStart = 2,
        stateStunSuccess = 3,
        stateStunFail = 4,
        stateWaitIce = 5,
        stateIceStart = 6,
        stateIceSuccess = 7,
        stateIceFail = 8
    };
    enum : uint32_t { flagPeerCandidate = 1u << 30, flagStunConfig = 1u << 31 };
    enum { linkBufferSize = 1048576 };

    CP2PLinkThrough(const Memory::TSharedPtr<CProxyP2PClient>& client, int mode, const std::string& peerId,
                    const LinkReportProc& report, int channelType, uint32_t seq, uint8_t portGuess,
                    uint16_t localPort);
    virtual ~CP2PLinkThrough();
    CP2PLinkThrough(const CP2PLinkThrough&) = delete;
    CP2PLinkThrough& operator=(const CP2PLinkThrough&) = delete;

    bool getCandidateAddr(NATTraver::IceAgentConfig& config);
    void setStunConfig(const NATTraver::StunClientConfig& config);
    bool setPeerCandidate(const NATTraver::IceAgentConfig& config);
    bool hasStunConfig();
    bool hasPeerCandidate();
    int getState();
    void setState(uint32_t value);
    uint32_t getSeq() const { return m_seq; }
    void setSeq(uint32_t seq) { m_seq = seq; }
    const std::string& getPeerId() const { return m_peerId; }
    const NATTraver::IceAgentConfig& peerCandidates() const { return m_peerCandidates; }
    // Read once the state is Ice Sucess.
    const NATTraver::IceConnInfo& connection() const { return m_connection; }
    // The peer id and the peer address and port of the connection record
    // (empty and 0 before a check succeeded); the texts are cut to fit and
    // always terminated.
    void getRemoteInfo(PtcpRemoteInfo* info) const;
    const UdpSocketPtr& socket() const { return m_socket; }

    // The dotted address with each octet combined with the scrambling
    // mask, as sent with "IpEncrpt"; false for a text that is not IPv4.
    static bool scrambledAddress(const std::string& dotted, std::string& out);

    bool startStun(bool scramble);
    void onStun(bool success, NATTraver::StunAddrInfo* address, void* user);
    bool startIce(bool scramble);
    void onIce(bool success, NATTraver::IceConnInfo* info, void* user);

protected:
    // The socket's receive and then send buffer, for a link that carries a
    // PTCP channel.
    void enlargeBuffers();

    Memory::TSharedPtr<CProxyP2PClient> m_client;
    std::string m_peerId;
    UdpSocketPtr m_socket;
    uint64_t m_createTime;
    NATTraver::IceConnInfo m_connection = {};
    LinkReportProc m_report;
    int m_channelType;
    uint32_t m_seq;
    uint16_t m_localPort;
    std::set<std::string> m_localAddrs;
    std::string m_peerVersion;
    int m_mode;

private:
    std::mutex m_lock;
    uint32_t m_state = 0;
    Component::TComPtr<NATTraver::IStunClient> m_stun;
    Component::TComPtr<NATTraver::IICEAgent> m_ice;
    NATTraver::StunClientConfig m_stunConfig;
    NATTraver::IceAgentConfig m_ownCandidates = {};
    NATTraver::IceAgentConfig m_peerCandidates = {};
    uint8_t m_portGuess;
};

} // namespace Tou
} // namespace Orvik
