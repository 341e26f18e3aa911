// The device side of one link request ("p2p-channel", "relay-channel" or
// "local-channel"): answers it and finds the link to the client.
#pragma once

#include "tunnel/LinkThrough/P2PLinkThrough.h"

namespace Orvik {
namespace Tou {

// Stepped by the "Link Through Server" thread; the base's callbacks run on
// the STUN client's and ICE agent's threads.
class CP2PLinkThroughServer : public CP2PLinkThrough {
public:
    CP2PLinkThroughServer(const Memory::TSharedPtr<CProxyP2PClient>& client, const std::string& deviceId,
                          const LinkReportProc& report, int channelType, uint32_t seq, uint8_t portGuess);
    ~CP2PLinkThroughServer() override;

    // false: the link-through is done and leaves the list.
    bool heartbeat();
    void onChannelStateStunSucess();
    void setRelayAgentAddr(const NATTraver::Address& agent);
    void answerLocalChannel(const SignalMessage& request);
    void setPeerVersion(const std::string& version) { m_peerVersion = version; }
    const std::string& getPeerVersion() const { return m_peerVersion; }
    int getChannelType() const { return m_channelType; }
};

} // namespace Tou
} // namespace Orvik
