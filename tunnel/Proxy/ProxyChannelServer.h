// The device end of one tunnel: accepts the client's sessions and connects
// them to the device's own ports, takes option commands, and takes part in
// moving the tunnel from one link to another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "tunnel/Proxy/ProxyChannel.h"
#include "tunnel/Proxy/ProxyServerConfig.h"
#include "tunnel/iceagent/IceConnInfo.h"
#include "tunnel/net/Socket.h"

namespace Orvik {
namespace Tou {

// The stream type of a device channel, from the "Type" of its request.
enum { streamNone = 0, streamAudio = 1, streamVideo = 2 };

enum ServerSwitchState {
    switchStateServerPause = 3,
    switchStateServerPauseAck = 4,
    switchStateServerResume = 5,
    switchStateSwitchToNew = 9,
    switchStateSwitchToOld = 10,
    switchStateWaitSwitchAgain = 11,
    switchStateSwitchAgain = 12,
    switchStateSwitchBack = 13,
    switchStateResumeAck = 14
};

// Threads: the "Proxy Event Driver" (heartbeat, long-time step, switching),
// the PTCP receive thread (onTouPacket, the switch handler, and through it
// setSwitchChannelId), the "ProxyChannel Thread" (the base's reading).
// m_switchLock (the base's) also guards the switch target and pause time.
class CProxyChannelServer : public CProxyChannel {
public:
    // (channel id carried by the resume or kept as target, this channel's id)
    typedef Infra::TFunction2<bool, uint32_t, uint32_t> SwitchHandler;

    // A paused channel takes a resume only this long after its pause.
    static const uint64_t pairingWindowMs = 2000;

    CProxyChannelServer(const std::string& peerId, const Memory::TSharedPtr<NATTraver::Socket>& socket,
        const NATTraver::IceConnInfo& info, int streamType, const Memory::TSharedPtr<CProxyServerConfig>& config,
        int linkKind, const SwitchHandler& handler, ClockProc clock = nullptr);
    ~CProxyChannelServer() override;

    void heartbeat();
    bool longTimeTaskDeal(uint64_t now);
    void setSwitchChannelId(uint32_t id);
    int getStreamType() const { return m_streamType; }
    bool isSwitching() { return getSwitchState() > 2; }
    // Whether this channel may be paired with the asking one: a resume on a
    // new link pairs only with a channel that acknowledged a pause within
    // pairingWindowMs; a fallback resume only with the channel it was paired
    // with.
    bool mayPairWith(CProxyChannelServer& asker, uint64_t now);

    void onPtcpData(uint64_t now, uint32_t channelId);
    bool onTouPacket(const Memory::CPacket& packet, bool* consumed) override;

private:
    bool createTcpSession(const char* ip, uint16_t port, uint32_t id);
    void onTouCommand(uint16_t option, uint32_t value);
    void procLinkSwitch();
    bool switchChannel();
    void onResume(uint32_t carried);
    uint32_t switchTarget();

    int m_streamType;
    SwitchHandler m_switchHandler;
    uint32_t m_switchTarget = 0;
    uint64_t m_pauseTime = 0;
    // A resume acknowledgement the stream refused, sent again in state 14.
    bool m_resumeAckDue = false;
    Memory::TSharedPtr<CProxyServerConfig> m_config;
};

typedef Memory::TSharedPtr<CProxyChannelServer> ProxyChannelServerPtr;

// The pairing of the proxy server: finds the channels whose PTCP channels
// are id1 and id2 and gives each the other's id, when the rules allow.
bool pairProxyChannels(const std::vector<ProxyChannelServerPtr>& channels, uint32_t id1, uint32_t id2);

} // namespace Tou
} // namespace Orvik
