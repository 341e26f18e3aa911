/*
 * Sends live streams to multicast groups straight from the configuration. A service passes the
 * entries of a changed configuration to its channels, and a channel's start builds a Plane with a
 * media session and a transport. Play begins once the source reports its SDP: the plane's setUp
 * then configures the tracks and opens the sockets. A stop takes the plane off the channel and
 * shuts it; a TS channel also joins a queue, from which the timer run onRelease later replaces it
 * with a fresh one. Locks nest in the order service, channel, plane.
 */
#include "streamapp/rtsp/server/MulticastService.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/transport/TransportChannelIndepent.h"

namespace Orvik {
namespace StreamApp {

#define MCAST_LOG(severity, format, ...) RTSP_LOG(this, "MulticastService", severity, format, ##__VA_ARGS__)
#define MCAST_SLOG(severity, format, ...) RTSP_LOG(nullptr, "MulticastService", severity, format, ##__VA_ARGS__)

bool IMulticastService::setRemoteChannelConfig(const CRemoteChannelsConfig&)
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

bool IMulticastService::setMulticastConfig(const CMulticastConfig&)
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

int multicastSubtype(const std::string& streamType)
{
    static const char* const names[] = { "Main", "Extra1", "Extra2", "Extra3" };
    for (int i = 0; i < 4; ++i) {
        if (streamType == names[i]) {
            return i;
        }
    }
    return 4;
}

// With 4 local video inputs, remote channel 2 becomes 6, which updateRemoteChannels compares with
// the channel of an entry.
int toLogicChannel(int remoteChannel) { return remoteChannel + Media::videoInputCount(); }

namespace {

// A UDP socket bound to the any-address of the group's family on the port,
// with address reuse; -1 when it cannot be had.
int openSendSocket(const std::string& group, int port)
{
    NetFramework::CSockAddrStorage peer(group.c_str(), static_cast<uint16_t>(port));
    bool v6 = peer.GetFamily() == NetFramework::CSockAddrStorage::familyIPv6;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is an entry's port plus a track index and can leave the range: 65535 with track 1
    // gives 65536, which the cast below would turn into 0. The socket exists by now, so this path
    // closes it.
    if (fd < 0 || port <= 0 || port > 65535) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    int on = 1;
    // Has to come before bind to take effect. It lets several channels hold sockets on one port,
    // as when two entries use the same port with different groups.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage local = {};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*in4);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a transport stream carries: H.264 or H.265 video, AAC or MPEG audio.
bool tsCarries(StreamSvr::CSdpParser& sdp, int index)
{
    char name[64] = {};
    if (sdp.getEncodingName(index, name, sizeof(name)) != 0 && name[0] == '\0') {
        return false;
    }
    const char* const video[] = { "H264", "H265" };
    const char* const audio[] = { "MPEG4-GENERIC", "MP4A-LATM", "MPA" };
    // What is not video is matched as audio, since setUp has dropped other media types. Case is
    // ignored: a video track named "h265" passes, an audio track named "PCMA" does not.
    bool isVideo = sdp.getMediaType(index) == StreamSvr::CSdpParser::mediaVideo;
    for (const char* codec : isVideo ? std::vector<const char*>(std::begin(video), std::end(video))
                                     : std::vector<const char*>(std::begin(audio), std::end(audio))) {
        if (strcasecmp(name, codec) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// One start of a channel: its media session and transport channel, and the
// observer of that session's events. Its lock is recursive: the source may
// report the SDP inside initDataInfo, on the starting thread.
struct CMulticastChannel::Plane : public StreamSvr::IMediaEventObserver {
    Plane(Kind kind, const MulticastItemConfig& entry)
        : kind(kind)
        , entry(entry)
    {
    }

    int handleSdpEvent(int event, StreamSvr::SdpInfo* info) override;
    int handleStreamEvent(int, StreamSvr::EventParameter*) override { return -1; }
    int setUp(const StreamSvr::SdpInfo& info);
    void shut();

    const Kind kind;
    const MulticastItemConfig entry;
    std::recursive_mutex lock;
    bool closed = false;
    bool started = false;
    // The source's description changed under a TS stream: it starts afresh.
    std::atomic<bool> changed { false };
    // Both objects belong to the plane and are released in shut, not by a destructor. Whoever
    // drops a plane must therefore call shut first, as stop and the channel's destructor do.
    StreamSvr::CTransportChannelIndepent* transport = nullptr;
    StreamSvr::CMediaSession* session = nullptr;
    std::vector<int> dataChannels;
};

int CMulticastChannel::Plane::handleSdpEvent(int event, StreamSvr::SdpInfo* info)
{
    // A TS plane only raises a flag here, because a restart destroys the session that is
    // reporting. The release timer finds the flag through restartWanted and does the stop on its
    // own thread.
    if (kind == kindTs && (event == StreamSvr::streamEventInitSdpChange || event == StreamSvr::streamEventInitSdpChanging)) {
        MCAST_LOG(Warn, " %s!!!\n",
            event == StreamSvr::streamEventInitSdpChange ? "streamEventInitSdpChange" : "streamEventInitSdpChanging");
        changed = true;
        return 0;
    }
    if (event != StreamSvr::streamEventInitSdpSuccess) {
        return 0;
    }
    if (info == nullptr) {
        MCAST_LOG(Error, " data is NULL!\n");
        return -1;
    }
    MCAST_LOG(Info, " streamEventInitSdpSuccess !!!\n");
    // shut sets closed under this same lock, so a stop either waits for a running set-up to finish
    // or makes this event return at the next check. A repeated success event finds started set and
    // changes nothing.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (closed || started) {
        return 0;
    }
    return setUp(*info);
}

// Runs with the plane's lock held and with transport and session in place. Play starts once, after
// the loop has configured the tracks. On -1, started stays false and the channels already added
// stay listed for shut to remove.
int CMulticastChannel::Plane::setUp(const StreamSvr::SdpInfo& info)
{
    StreamSvr::CSdpParser sdp;
    if (sdp.parse(info.sdp) != 0) {
        MCAST_LOG(Error, "sdpparser attach  fail! sdp:%s\n", info.sdp);
        return -1;
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    bool dataChannel = false;
    for (int i = 0; i < sdp.getMediaTotal(); ++i) {
        int type = sdp.getMediaType(i);
        if ((type != StreamSvr::CSdpParser::mediaVideo && type != StreamSvr::CSdpParser::mediaAudio)
            || sdp.getMediaDirection(i) == StreamSvr::CSdpParser::directionSendOnly) {
            continue;
        }
        StreamSvr::MediaTrackConfig track = {};
        track.dataDirection = 2;
        track.sourceTransformatProc = StreamSvr::TransformatCreateProc(&createTransformat);
        // A skipped track still uses up its port: with entry port 5000, video as track 0 and audio
        // as track 2, UDP sends to 5000 and 5002.
        int port = entry.port + i;
        if (kind == kindUdp) {
            track.mediaIndex = i;
            track.rtpChannel = i;
            track.rtcpChannel = -1;
            track.pktType = StreamSvr::transformatRaw;
            track.packetSize = config.mtu;
        } else {
            if (!tsCarries(sdp, i)) {
                continue;
            }
            const char* control = sdp.getMediaControl(i);
            const char* id = control != nullptr ? strstr(control, "trackID=") : nullptr;
            char* end = nullptr;
            // The session's track number comes from the SDP control text: "trackID=3" gives 3.
            // Without digits, end stays where the number should begin; that case, like a value
            // outside 0 to 7, skips the track.
            long trackId = id != nullptr ? strtol(id + strlen("trackID="), &end, 10) : -1;
            if (id == nullptr || end == id + strlen("trackID=") || trackId < 0 || trackId > 7) {
                MCAST_LOG(Error, "index: %d trackID not find, sdp: %s \n", i, info.sdp);
                continue;
            }
            track.mediaIndex = static_cast<int32_t>(trackId);
            track.rtpChannel = 0;
            track.rtcpChannel = -1;
            track.pktType = StreamSvr::transformatTs;
            track.packetSize = 188;
        }
        int out[2] = { -1, 0 };
        if (session->configMedia(&track, out) != 0) {
            MCAST_LOG(Error, " m_mediaSession configMedia  fail! i:%d\n", i);
            if (kind == kindUdp) {
                return -1;
            }
            continue;
        }
        // All TS tracks share data channel 0, which the first configured track opens, so the later
        // ones need no socket.
        if (kind == kindTs && dataChannel) {
            continue;
        }
        int channelId = kind == kindUdp ? i : 0;
        int fd = openSendSocket(entry.multicastAddr, port);
        if (fd < 0) {
            MCAST_LOG(Error, "CSockDgram sock Open fail! addr[%s:%d], ttl=%d\n", entry.multicastAddr.c_str(), port,
                entry.ttl);
            return -1;
        }
        // The socket changes hands here: a refused one is closed by this code, an accepted one is
        // from then on reached only by its channel id.
        if (transport->addDataChannel(fd, channelId, entry.multicastAddr.c_str(), port, true) != 0) {
            MCAST_LOG(Error, "m_transportChannel->addDataChannel error! fd:%d, chn:%d, mult ip:%s, port:%d\n", fd,
                channelId, entry.multicastAddr.c_str(), port);
            ::close(fd);
            return -1;
        }
        dataChannels.push_back(channelId);
        dataChannel = true;
        transport->configDataChannel(channelId, 4, entry.ttl);
        if (config.udpSndBufLen > 0) {
            transport->configDataChannel(channelId, 0, config.udpSndBufLen);
        }
    }
    StreamSvr::PlayRequestInfo request = {};
    request.mediaIndex = -1;
    request.speed = 1.0;
    StreamSvr::PlayResponseInfo response = {};
    session->playMedia(&request, &response);
    session->startStreaming(StreamSvr::CMediaSession::DataProc());
    started = true;
    return 0;
}

// The transport stops first, then the session that was given it is destroyed, and the data
// channels and the transport go last. Null pointers are skipped, so this also serves a start that
// created only one of the two.
void CMulticastChannel::Plane::shut()
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        closed = true;
        started = false;
    }
    if (transport != nullptr) {
        transport->stop();
    }
    if (session != nullptr) {
        int all = -1;
        session->stopMedia(&all);
        StreamSvr::CMediaSession::destroy(session);
        session = nullptr;
    }
    if (transport != nullptr) {
        for (int channelId : dataChannels) {
            transport->removeDataChannel(channelId);
        }
        transport->destroy();
        transport = nullptr;
    }
}

CMulticastChannel::CMulticastChannel(Kind kind)
    : m_kind(kind)
{
}

// Shuts the plane directly and not through stop, because a channel that is being destroyed must
// not reach the release queue, which keeps raw pointers.
CMulticastChannel::~CMulticastChannel()
{
    std::shared_ptr<Plane> plane;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        plane.swap(m_plane);
    }
    if (plane != nullptr) {
        plane->shut();
    }
}

bool CMulticastChannel::started() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_plane == nullptr) {
        return false;
    }
    // Waits while a set-up runs, as that holds the plane's lock. Code under a plane's lock must
    // not take m_lock, or the two could block each other.
    std::lock_guard<std::recursive_mutex> planeGuard(m_plane->lock);
    return m_plane->started;
}

MulticastItemConfig CMulticastChannel::entry() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entry;
}

// Takes m_lock through entry(), so it must not be called with that lock held. Channel 0 with
// "Extra1" gives "cam/realmonitor?channel=1&subtype=1".
std::string CMulticastChannel::sourceId() const
{
    MulticastItemConfig entry = this->entry();
    char id[256];
    snprintf(id, sizeof(id), "cam/realmonitor?channel=%d&subtype=%d", entry.channel + 1,
        multicastSubtype(entry.streamType));
    return id;
}

// An equal entry leaves the stream alone. Otherwise the entry is stored, a running plane is
// stopped, and an enabled entry starts again: at once for UDP, through the release queue for TS.
void CMulticastChannel::updateConfig(const MulticastItemConfig& entry)
{
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (entry == m_entry) {
            MCAST_LOG(Info, "%s multicast config is not change .\n", m_kind == kindUdp ? "udp" : "ts");
            return;
        }
        m_entry = entry;
        running = m_plane != nullptr;
    }
    // Also a channel still waiting for its source's SDP: a second start
    // on the same media session would run it twice.
    if (running) {
        stop();
        if (m_kind == kindTs) {
            // Its replacement applies the entry.
            return;
        }
    }
    if (entry.enable) {
        start();
    }
}

// A result of 0 means that the source was accepted; started() turns true once setUp has succeeded.
// Callers first make sure that no plane is current, as the new one replaces it without a shut.
int CMulticastChannel::start()
{
    MulticastItemConfig entry = this->entry();
    auto plane = std::make_shared<Plane>(m_kind, entry);
    plane->transport = StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly);
    plane->session = StreamSvr::CMediaSession::create(plane.get());
    if (plane->transport == nullptr || plane->session == nullptr) {
        MCAST_LOG(Error, "media session create failed! \n");
        plane->shut();
        return -1;
    }
    int zero = 0;
    plane->transport->setOption("PKTHDR", &zero, sizeof(zero));
    if (m_kind == kindTs) {
        int size = 188;
        int mtu = 1460;
        plane->transport->setOption("PKTSIZE", &size, sizeof(size));
        plane->transport->setOption("MTU", &mtu, sizeof(mtu));
    }
    plane->session->setTransport(plane->transport, nullptr);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Made current before initDataInfo, since the SDP may arrive during that call. From here
        // on stop can find the plane, and the session already has the transport that setUp needs.
        m_plane = plane;
    }
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    StreamSvr::MediaDataInfo info = {};
    info.flags = StreamSvr::MediaDataInfo::flagSender;
    info.dataSourceType = StreamSvr::CDataSource::typeLive;
    snprintf(info.sourceId, sizeof(info.sourceId), "%s", sourceId().c_str());
    info.liveStreamCreateProc = config.liveStreamCreateProc.empty()
        ? StreamSvr::CDataSource::LiveStreamCreateProc(&defaultLiveStreamSourceCreateProc)
        : config.liveStreamCreateProc;
    int result = plane->session->initDataInfo(&info);
    if (result != 0) {
        MCAST_LOG(Error, "multicast source %s cannot start\n", info.sourceId);
        if (m_kind == kindTs) {
            // The release queue tries again.
            stop();
        }
    }
    return result;
}

void CMulticastChannel::stop()
{
    std::shared_ptr<Plane> plane;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The swap under the lock gives the plane to one caller only, so shut and stopped run once
        // for it. An idle channel returns early and is not queued.
        plane.swap(m_plane);
    }
    if (plane == nullptr) {
        return;
    }
    plane->shut();
    stopped();
}

void CMulticastChannel::updateRemoteChannels(const CRemoteChannelsConfig& config)
{
    MulticastItemConfig entry = this->entry();
    for (const RemoteChannelItemConfig& remote : config.m_channels) {
        if (toLogicChannel(remote.channel) != entry.channel) {
            continue;
        }
        bool running = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            running = m_plane != nullptr;
        }
        if (!remote.enable) {
            stop();
        } else if (!running && entry.enable) {
            // A channel a disabled remote channel stopped comes back.
            start();
        }
        return;
    }
}

bool CMulticastChannel::restartWanted() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_plane != nullptr && m_plane->changed.load();
}

CTsMulticastChannel::~CTsMulticastChannel() { MCAST_LOG(Info, "~CTsMulticastChannel\n"); }

void CTsMulticastChannel::stopped() { CTsMulticastService::instance().collect(this); }

CUdpMulticastService& CUdpMulticastService::instance()
{
    // Alive until the process exits, as the channels' sources are.
    static CUdpMulticastService* service = new CUdpMulticastService;
    return *service;
}

Infra::CModuleVersion CUdpMulticastService::getVersion() const
{
    return Infra::CModuleVersion("UdpMulticastService", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

// An empty UDP list is refused and changes nothing, and false also stands for an unchanged
// configuration. After a change, updateConfig finds out which entries differ, so the streams of
// the others run on.
bool CUdpMulticastService::setMulticastConfig(const CMulticastConfig& config)
{
    if (config.udp_size() == 0) {
        MCAST_LOG(Error, "multCfg.m_udp_element_size is 0!\n");
        return false;
    }
    if (config == m_config) {
        MCAST_LOG(Warn, "m_udpMulticastInfo is same as multCfg! no changed!\n");
        return false;
    }
    m_config = config;
    for (int i = 0; i < config.udp_size(); ++i) {
        std::shared_ptr<CUdpMulticastChannel>& channel = m_channels[i];
        if (channel == nullptr) {
            channel = std::make_shared<CUdpMulticastChannel>();
        }
        channel->updateConfig(config.m_udp_multicast[static_cast<size_t>(i)]);
    }
    return true;
}

bool CUdpMulticastService::setRemoteChannelConfig(const CRemoteChannelsConfig& config)
{
    for (auto& entry : m_channels) {
        entry.second->updateRemoteChannels(config);
    }
    return true;
}

std::shared_ptr<CUdpMulticastChannel> CUdpMulticastService::channel(int index)
{
    // A lookup with [] would insert a null channel for an unknown index, and
    // setRemoteChannelConfig would then dereference it.
    auto found = m_channels.find(index);
    return found != m_channels.end() ? found->second : nullptr;
}

CTsMulticastService& CTsMulticastService::instance()
{
    static CTsMulticastService* service = new CTsMulticastService;
    return *service;
}

CTsMulticastService::CTsMulticastService()
    : m_timer("tsMulticastRelease")
{
    m_timer.start(Infra::CTimer::TimerProc(&CTsMulticastService::onRelease, this), 10, 1000, 0, 60000);
}

Infra::CModuleVersion CTsMulticastService::getVersion() const
{
    return Infra::CModuleVersion("TsMulticastService", 1, 0, 0, "$Rev: 0 $", "Jul 28 2016");
}

bool CTsMulticastService::setMulticastConfig(const CMulticastConfig& config)
{
    if (config.ts_size() == 0) {
        MCAST_LOG(Error, "multCfg.m_ts_element_size is 0!\n");
        return false;
    }
    // Held across all updates, so the timer cannot replace a channel halfway. m_config is stored
    // before the loop because a running channel only stops there, and onRelease gives its
    // replacement the entry from m_config.
    std::lock_guard<std::mutex> guard(m_lock);
    if (config == m_config) {
        MCAST_LOG(Warn, "m_tsMulticastInfo is same as multCfg! no changed!\n");
        return true;
    }
    m_config = config;
    for (int i = 0; i < config.ts_size(); ++i) {
        std::shared_ptr<CTsMulticastChannel>& channel = m_channels[i];
        if (channel == nullptr) {
            channel = std::make_shared<CTsMulticastChannel>();
        }
        channel->updateConfig(config.m_ts_multicast[static_cast<size_t>(i)]);
    }
    return true;
}

bool CTsMulticastService::setRemoteChannelConfig(const CRemoteChannelsConfig& config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& entry : m_channels) {
        entry.second->updateRemoteChannels(config);
    }
    return true;
}

// Runs inside stop, and the service's own calls hold m_lock at that point, so this must not take
// it. The queue has a lock of its own, which may be taken under m_lock but not the other way
// round.
int CTsMulticastService::collect(CTsMulticastChannel* channel)
{
    if (channel == nullptr) {
        MCAST_LOG(Error, "collect session[%p] to queue\n", static_cast<void*>(channel));
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_released.push_back({ channel, m_tick });
    MCAST_LOG(Info, "CTsMulticastService::collect, session=%p\n", static_cast<void*>(channel));
    return 0;
}

std::shared_ptr<CTsMulticastChannel> CTsMulticastService::channel(int index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_channels.find(index);
    return found != m_channels.end() ? found->second : nullptr;
}

// Replaces the channels that have waited long enough, then stops those whose source changed, and
// counts the tick last. A channel queued at tick 5 stays through 5, 6 and 7 and is replaced in the
// run at 8. Records are queued in tick order, so a front that is too young ends the loop.
void CTsMulticastService::onRelease(unsigned long)
{
    for (;;) {
        Released record = {};
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_released.empty() || m_tick - m_released.front().tick < 3) {
                break;
            }
            record = m_released.front();
            m_released.pop_front();
        }
        // Declared before the guard, so the guard goes first and the old channel, if this is its
        // last reference, is destroyed with m_lock free.
        std::shared_ptr<CTsMulticastChannel> old;
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& entry : m_channels) {
            // The recorded pointer is only compared, not followed, since its channel may have been
            // replaced and freed after it was queued.
            if (entry.second.get() != record.channel) {
                continue;
            }
            old = entry.second;
            entry.second = std::make_shared<CTsMulticastChannel>();
            // One rebuilt past the entries has nothing to apply and stays idle.
            if (entry.first < m_config.ts_size()) {
                // If this start fails, the new channel queues itself at the current tick, so the
                // loop leaves it and tries again three ticks later.
                entry.second->updateConfig(m_config.m_ts_multicast[static_cast<size_t>(entry.first)]);
            }
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& entry : m_channels) {
            if (entry.second->restartWanted()) {
                // stop does not alter the map, so the loop can go on; the channel is replaced in
                // the third run after this one.
                entry.second->stop();
            }
        }
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    ++m_tick;
}

namespace {

class CUdpMulticastServiceFactory : public IMulticastService::IFactory {
public:
    // Construction does the registering, so the init functions below keep the factory in a static
    // that lasts as long as the registration is in use.
    CUdpMulticastServiceFactory() { registerFor(IMulticastService::iid()); }
    const char* getClassID() override { return "UdpMulticast"; }
    IMulticastService* instance() override { return &CUdpMulticastService::instance(); }
};

class CTsMulticastServiceFactory : public IMulticastService::IFactory {
public:
    CTsMulticastServiceFactory() { registerFor(IMulticastService::iid()); }
    const char* getClassID() override { return "TsMulticast"; }
    IMulticastService* instance() override { return &CTsMulticastService::instance(); }
};

} // namespace

void initStreamAppUdpMulticastServiceComponent()
{
    static std::once_flag once;
    std::call_once(once, [] {
        MCAST_SLOG(Info, "[StreamAppComponent] initStreamAppUdpMulticastServiceComponent \n");
        static CUdpMulticastServiceFactory factory;
    });
}

void initStreamAppTsMulticastServiceComponent()
{
    static std::once_flag once;
    // Builds only the factory, and further calls do nothing. The service and its release timer
    // come with the first instance() call.
    std::call_once(once, [] {
        MCAST_SLOG(Info, "[StreamAppComponent] initStreamAppTsMulticastServiceComponent \n");
        static CTsMulticastServiceFactory factory;
    });
}

} // namespace StreamApp
} // namespace Orvik
