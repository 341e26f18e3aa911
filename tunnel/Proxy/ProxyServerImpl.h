// The device end's top object: keeps the device registered and answering
// link requests (the link-through server), makes a device channel of every
// link that comes up, runs the channels' periodic work, releases dead ones
// and pairs two channels when a client moves its tunnel to another link.
#pragma once

#include <cstdint>
#include <list>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/LinkThrough/LinkThroughServerImpl.h"
#include "tunnel/Proxy/ProxyChannelServer.h"
#include "tunnel/Proxy/ProxyClientImpl.h"
#include "tunnel/Proxy/ProxyEventDriver.h"
#include "tunnel/Proxy/ProxyServerConfig.h"

namespace Orvik {
namespace Tou {

// Threads: the "Proxy Event Driver" (periodic work), the "Link Through
// Server" (link reports), the PTCP receive threads (the switch handler) and
// API callers. m_lock guards the table only; nothing is called out of it
// that could come back for it.
class CProxyServerImpl {
public:
    // config: the store to use, made with the defaults when empty (an owner
    // sets what the link server reads at its start before it starts).
    CProxyServerImpl(const char* host, int port, const char* password, const char* deviceId, int unused1 = 0,
        int unused2 = 0, const Memory::TSharedPtr<CProxyServerConfig>& config = Memory::TSharedPtr<CProxyServerConfig>());
    ~CProxyServerImpl();
    CProxyServerImpl(const CProxyServerImpl&) = delete;
    CProxyServerImpl& operator=(const CProxyServerImpl&) = delete;

    bool setProxyOption(unsigned int option, int value);
    int getProxyOption(unsigned int option);
    int getServerState();
    bool setDeviceInfo(const char* info);
    int setLogLevel(int level);
    void getAllStat(const Memory::TSharedPtr<P2PStatList>& list);
    // Appends the PTCP status of the first audio channel and of the first
    // video channel, in table order, each with its stream type in the first
    // field; an all-zero record for such a channel that holds no PTCP
    // channel.
    void getStreamStatus(std::list<PtcpStatus>& statuses);
    size_t getChannelCount();
    int getLinkCount();
    // Told of every link report after the channel is made (or refused).
    void setLinkObserver(const LinkReportProc& observer);
    // For the owner: the store the channels and the link server read.
    const Memory::TSharedPtr<CProxyServerConfig>& config() const { return m_config; }

    void onLinkThroughNotify(int event, LinkThroughResult* result, int kind);
    bool onPtcpChannelSwitch(uint32_t id1, uint32_t id2);
    // The event driver's task.
    void periodic();

private:
    void longTimeTaskDeal(uint64_t now);

    Infra::CSimpleMutex m_lock;
    std::list<ProxyChannelServerPtr> m_channels;
    LinkReportProc m_observer;
    uint64_t m_lastLongTime;
    Memory::TSharedPtr<CProxyServerConfig> m_config;
    Memory::TSharedPtr<CProxyEventDriver> m_driver;
    // Last: its thread reports links as soon as it runs.
    CLinkThroughServer* m_front = nullptr;
};

} // namespace Tou
} // namespace Orvik
