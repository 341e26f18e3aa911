// The services that push the live streams of the "UDP" and "TS" entries of
// the "Multicast" configuration to their groups, with no RTSP exchange: the
// UDP one sends each track as a raw stream of its own (port + track), the
// TS one all tracks in one MPEG transport stream. The service loader hands
// them the configuration through the "IMulticastService" components.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Timer.h"
#include "streamapp/config/ConfigRecords.h"
#include "streamsvr/media/mediasession/MediaSession.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelIndepent;
} // namespace StreamSvr
namespace StreamApp {

class IMulticastService : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IMulticastService* instance() = 0;
    };
    static const char* iid() { return "IMulticastService"; }

    // The bodies here set the last error to "not supported" and answer false.
    virtual bool setRemoteChannelConfig(const CRemoteChannelsConfig& config);
    virtual bool setMulticastConfig(const CMulticastConfig& config);
};

// The subtype of a stream-type name: "Main" 0 ... "Extra3" 3, else 4.
int multicastSubtype(const std::string& streamType);
// The channel a remote entry stands for: its own after the local inputs.
int toLogicChannel(int remoteChannel);

// One entry's stream. The configuration thread updates, starts and stops
// it; the media session's threads deliver the SDP events to the plane
// that was current when it started. m_lock guards the entry and the plane
// pointer; a plane's own lock its started flag and its set-up, which its
// stop waits for.
class CMulticastChannel {
public:
    enum Kind { kindUdp = 0, kindTs = 1 };
    virtual ~CMulticastChannel();

    void updateConfig(const MulticastItemConfig& entry);
    int start();
    void stop();
    void updateRemoteChannels(const CRemoteChannelsConfig& config);

    bool started() const;
    // The source's description changed under a TS stream, which then
    // starts afresh.
    bool restartWanted() const;
    MulticastItemConfig entry() const;
    // The source id of the entry.
    std::string sourceId() const;

protected:
    explicit CMulticastChannel(Kind kind);
    // After a stop: the TS channel hands itself to the release queue.
    virtual void stopped() { }

private:
    struct Plane;

    const Kind m_kind;
    mutable std::mutex m_lock;
    MulticastItemConfig m_entry;
    std::shared_ptr<Plane> m_plane;
};

class CUdpMulticastChannel : public CMulticastChannel {
public:
    CUdpMulticastChannel()
        : CMulticastChannel(kindUdp)
    {
    }
};

class CTsMulticastChannel : public CMulticastChannel {
public:
    CTsMulticastChannel()
        : CMulticastChannel(kindTs)
    {
    }
    ~CTsMulticastChannel() override;

protected:
    void stopped() override;
};

// The configuration thread calls it; the map is touched by nobody else.
class CUdpMulticastService : public IMulticastService {
public:
    static CUdpMulticastService& instance();

    void destroy() override { }
    Infra::CModuleVersion getVersion() const override;
    bool setRemoteChannelConfig(const CRemoteChannelsConfig& config) override;
    bool setMulticastConfig(const CMulticastConfig& config) override;

    std::shared_ptr<CUdpMulticastChannel> channel(int index);

private:
    CUdpMulticastService() = default;

    std::map<int, std::shared_ptr<CUdpMulticastChannel>> m_channels;
    CMulticastConfig m_config;
};

// The configuration thread and the release timer's thread; m_lock guards
// the map and the stored configuration, m_queueLock the release queue and
// the tick count; never both at once.
class CTsMulticastService : public IMulticastService {
public:
    static CTsMulticastService& instance();

    void destroy() override { }
    Infra::CModuleVersion getVersion() const override;
    bool setRemoteChannelConfig(const CRemoteChannelsConfig& config) override;
    bool setMulticastConfig(const CMulticastConfig& config) override;
    // Puts a stopped channel on the release queue; -1 for null.
    int collect(CTsMulticastChannel* channel);

    std::shared_ptr<CTsMulticastChannel> channel(int index);
    // One run of the release timer, for tests that do not wait for it.
    void onRelease(unsigned long = 0);

private:
    CTsMulticastService();

    struct Released {
        CTsMulticastChannel* channel;
        uint64_t tick;
    };

    mutable std::mutex m_lock;
    std::map<int, std::shared_ptr<CTsMulticastChannel>> m_channels;
    CMulticastConfig m_config;
    std::mutex m_queueLock;
    std::list<Released> m_released;
    uint64_t m_tick = 0;
    Infra::CTimer m_timer;
};

void initStreamAppUdpMulticastServiceComponent();
void initStreamAppTsMulticastServiceComponent();

} // namespace StreamApp
} // namespace Orvik
