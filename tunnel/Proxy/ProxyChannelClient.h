// The client end of one tunnel: one per mapped local port whose link is up.
// Each accepted connection becomes a proxy session; on a relay link the
// channel looks for a P2P link in the background and moves the tunnel to
// it without closing a session (the link switch).
#pragma once

#include <cstdint>
#include <string>

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/P2PSDK/HttpQuery.h"
#include "tunnel/Proxy/ProxyChannel.h"
#include "tunnel/Proxy/ProxyClientConfig.h"

namespace Orvik {
namespace Tou {

enum ClientSwitchState {
    switchStateIceCheck = 1,
    switchStateSwitchChannel = 2,
    switchStatePause = 3,
    switchStatePauseAck = 4,
    switchStateResume = 5,
    switchStateResumeAckTimeout = 6,
    switchStateRelayResumed = 7,
    switchStateSwitchResumed = 8
};

// The P2P link search of a link switch, as the channel asks it.
class ISwitchSearch {
public:
    virtual ~ISwitchSearch() = default;
    // 0 searching, 1 found (record and kind filled), 2 failed.
    virtual int getLinkResult(LinkThroughResult* record, int* kind) = 0;
};

// Threads: the proxy client's event driver (heartbeat, longTimeTaskDeal,
// createTcpSession, setRemoteOption; all switch steps), the PTCP receive
// thread (onPtcpData, onTouPacket), the "ProxyChannel Thread" (the base's
// reading). The switch-channel pointer is written only on the heartbeat
// thread under m_channelLock held exclusively; acknowledgements only set the
// switch state and the device channel id under m_switchLock.
class CProxyChannelClient : public CProxyChannel {
public:
    typedef Infra::TFunction1<void, const PtcpAddrInfo&> LinkInfoProc;
    typedef Infra::TFunction1<ISwitchSearch*, CProxyChannelClient*> SearchMaker;
    typedef int (*RandomProc)();

    static const uint64_t linkInfoDelayMs = 120000;

    CProxyChannelClient(const LinkThroughResult& link, int linkType, const ServerAddress& server,
        const Memory::TSharedPtr<CProxyClientConfig>& options, const LinkInfoProc& linkInfo = LinkInfoProc(),
        ClockProc clock = nullptr);
    ~CProxyChannelClient() override;

    bool createTcpSession(int fd, const std::string& ip, uint16_t port);
    static uint32_t createSessionId();
    // Seeds the process-wide generator behind createSessionId; each proxy
    // end does so when it is made.
    static void seedSessionIds();
    // For tests: the generator behind createSessionId and its state.
    static void setRandom(RandomProc random, uint32_t state);

    void onPtcpData(uint64_t now, uint32_t channelId);
    bool onTouPacket(const Memory::CPacket& packet, bool* consumed) override;
    void heartbeat();
    bool longTimeTaskDeal(uint64_t now);
    bool setRemoteOption(uint16_t option, uint32_t value);
    void setLinkSwitch(bool on);

    bool sendKeepAlive() override;
    bool sendResume(uint32_t channelId) override;
    int sendDataInSwitchChannel(const Memory::CPacket& packet);

    // For tests: what a switch searches with (the P2P link-through client
    // by default), and the device channel id of the last pause ack.
    void setSearchMaker(const SearchMaker& maker) { m_searchMaker = maker; }
    uint32_t getDeviceChannelId();
    uint32_t getSwitchAttempts() const { return m_switchAttempts; }
    uint32_t getSwitchChannelId();
    const std::string& getDeviceId() const { return m_deviceId; }
    const ServerAddress& getServer() const { return m_server; }
    int getChannelType() const { return m_channelType; }
    const Memory::TSharedPtr<CProxyClientConfig>& getOptions() const { return m_options; }

private:
    Memory::TSharedPtr<CPtcpChannel> pickChannel(uint32_t channelId) override;
    Memory::TSharedPtr<CPtcpChannel> makeChannel(const LinkThroughResult& link, int linkType);
    void sessionCheck();
    bool mayStartLinkSwitch(uint64_t now);
    void startLinkSwitch(uint64_t now);
    void queryLinkState(uint64_t now);
    void procLinkSwitch(uint64_t now);
    // The time-outs of the switch states; true when one was handled.
    bool procLinkSwitchException(uint64_t now, int state);
    void fallBack(uint64_t now);
    void finishOnRelay();
    bool finishOnSwitch();
    void dropSwitchChannel();
    int mainLinkType();

    ServerAddress m_server;
    int m_channelType;
    std::string m_deviceId;
    Memory::TSharedPtr<ISwitchSearch> m_search;
    uint64_t m_nextSwitchCheck;
    uint64_t m_retryStep = 5000;
    Memory::TSharedPtr<CPtcpChannel> m_switchChannel;
    uint64_t m_pauseTime = 0;
    uint32_t m_deviceChannelId = 0;
    uint64_t m_relayResumeTime = 0;
    uint64_t m_iceStartTime = 0;
    bool m_peerSupportsSwitch;
    uint32_t m_switchAttempts = 0;
    Memory::TSharedPtr<CProxyClientConfig> m_options;
    LinkInfoProc m_linkInfo;
    bool m_linkInfoPending;
    SearchMaker m_searchMaker;
    // Control packets the stream refused, sent again at the next heartbeat.
    bool m_relayResumeDue = false;
    bool m_resumeSuccessDue = false;
};

typedef Memory::TSharedPtr<CProxyChannelClient> ProxyChannelClientPtr;

} // namespace Tou
} // namespace Orvik
