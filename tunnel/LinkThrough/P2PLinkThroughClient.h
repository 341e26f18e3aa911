// The client end of the direct P2P link to one device: one "p2p-channel"
// request through the P2P server over the link's own socket, the device's
// candidates from its answer, then the ICE checks towards them.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/P2PSDK/P2PSignalClient.h"

namespace Orvik {
namespace Tou {

typedef Infra::TFunction1<void, const std::string&> PeerVersionProc;

// heartbeat runs on the link-through client's thread; onIce on the ICE
// agent's (base class). The request client keeps its queue under its lock.
class CP2PLinkThroughClient : public CP2PLinkThrough {
public:
    // Sent in every request as our own version.
    static const char* const ownVersion;
    enum { waitTimeoutMs = 10000, maxLocalAddrs = 12 };

    CP2PLinkThroughClient(const Memory::TSharedPtr<CProxyP2PClient>& client, const std::string& peerId,
                          const LinkReportProc& report, const PeerVersionProc& version, uint8_t portGuess,
                          uint16_t localPort, int channelType);
    ~CP2PLinkThroughClient() override;

    void heartbeat();
    // One step at the given time of the monotonic clock.
    void heartbeat(uint64_t now);
    uint64_t createTime() const { return m_createTime; }
    const std::string& peerVersion() const { return m_peerVersion; }

    void onChannelStateStunSucess(uint64_t now);
    void onChannelStateIceWaitConfig(uint64_t now);
    void onP2PResponse(SignalResponse& response, uint64_t now);
    void onChannelStateUnvalid(int state);

private:
    void reportFailure();

    Memory::TSharedPtr<CP2PSignalClient> m_request;
    uint64_t m_lastSend = 0;
    int m_interval = 0;
    PeerVersionProc m_version;
};

} // namespace Tou
} // namespace Orvik
