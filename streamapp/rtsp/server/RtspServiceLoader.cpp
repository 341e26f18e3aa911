/*
 * Runs the RTSP service of the process: it gathers configuration, opens and stops the plain and
 * SSL listeners, and hands accepted connections to them. Records come in through onConfigChanged,
 * host settings through setConfig and operator commands through onConsole; they meet in one
 * session configuration under m_lock, and pushConfig passes it to the running listener's session
 * manager. initConfig has to succeed before a listener is made, so both start methods call it
 * first. Encryption records, the external URL mapping and the debug filters have small locks of
 * their own, so readers on other threads need not wait for m_lock.
 */
#include "streamapp/rtsp/server/RtspServiceLoader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console/Console.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"
#include "streamapp/rtsp/server/LiveSessions.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/SessionEventHandler.h"
#include "streamapp/streamsource/LocalOnvifTalkStreamSink.h"
#include "streamapp/streamsource/StreamSource.h"
#include "streamapp/streamsource/StreamSourceCreate.h"
#include "streamsvr/media/data/DataSourceManager.h"
#include "streamsvr/protocol/StreamSeparator.h"
#include "streamsvr/transport/TransportStrategy.h"
#include "streamsvr/util/FrameState.h"

namespace Orvik {
namespace StreamApp {

// Passes this to the log, so it works in member functions alone; the static console handler and
// the free functions call RTSP_LOG with nullptr instead.
#define LOADER_LOG(severity, format, ...) RTSP_LOG(this, "RtspServiceLoader", severity, format, ##__VA_ARGS__)

namespace {

// initConfig attaches and registers the records in this order. A name added here also needs a
// branch in onConfigChanged, which ignores names it does not know.
const char* const configNames[] = {"RTSP", "UserGlobal", "Encode", "Multicast", "NTP", "RemoteChannel"};

// Port 0, which would let the system choose, counts as invalid, so 0 in a record or argument means
// "use another source of the port".
bool validPort(int port) { return port >= 1 && port <= 65535; }

// A plain range check: it relies on the authentication types being numbered without gaps from
// authNone to authAlter.
bool validAuthType(int type) { return type >= RtspSvrSessionConfig::authNone && type <= RtspSvrSessionConfig::authAlter; }

// A free function, so that it fits the plain callback slot of the session configuration. It asks
// the loader on each call, so an external mapping set later takes effect without replacing the
// callback.
char* loaderUrlMap(const char* url, char* out, int size) { return CRtspServiceLoader::instance().mapUrl(url, out, size); }

// Serialises the creation of live sources: sessions on several threads may ask at once. VOD
// creation has a separate lock, so the two kinds do not wait for each other. A null id is refused
// before the lock is taken.
StreamSvr::ILiveStreamSource* loaderLiveProc(const char* id)
{
    static std::mutex lock;
    if (id == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock);
    return defaultLiveStreamSourceCreateProc(id);
}

StreamSvr::IVodStreamSource* loaderVodProc(const char* id)
{
    static std::mutex lock;
    if (id == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock);
    return defaultVodStreamSourceCreateProc(id);
}

// The TS service first, then the UDP one, as they are registered.
void toMulticastServices(const CMulticastConfig* multicast, const CRemoteChannelsConfig* remote)
{
    // The components are initialised before the lookup below asks for them. A null record means
    // that this kind is left as it is, so the caller can deliver one record without touching the
    // other.
    initStreamAppTsMulticastServiceComponent();
    initStreamAppUdpMulticastServiceComponent();
    for (const char* classId : { "TsMulticast", "UdpMulticast" }) {
        Component::TComPtr<IMulticastService> service = Component::getComponentInstance<IMulticastService>(
            Component::ClassID { classId }, Component::emptyServerInfo);
        if (service.get() == nullptr) {
            RTSP_LOG(nullptr, "RtspServiceLoader", Error, "Component::getComponentInstance<%s> failed! \n",
                classId[0] == 'T' ? "ITsMulticastService" : "IUdpMulticastService");
            // One missing service does not keep the record from the other.
            continue;
        }
        if (multicast != nullptr) {
            service->setMulticastConfig(*multicast);
        }
        if (remote != nullptr) {
            service->setRemoteChannelConfig(*remote);
        }
    }
}

const char* const usageLines[] = {
    "-----------------------------------------------------------------------------------------\n",
    "rtsp command usage:\n",
    "rtsp -p [file] [function] : Open file or funtion print \n",
    "rtsp -v                   : Show streamsvr and streamapp version  \n",
    "rtsp -s [stream]          : Open [stream] print, stream support [live][vod][evod][talksink][rlive][qmuti] \n",
    "rtsp -l [level]           : Set log print level(Default level info, 1-open print, 2-debug, 4-info, 5-warn, "
    "6-error, 7-close print) \n",
    "rtsp -c                   : Dump rtsp config  \n",
    "rtsp -n [detail]          : Dump rtsp sessions, detail-1, dump detail url info \n",
    "rtsp -w [content] [direct]: Save stream file, content[cam/realmonitor?...] direct[/home]\n",
    "rtsp -b [choice]\t\t  : Begin or end save stream file, 1---begin, other---end\n",
    "rtsp -f [arg]             : eg: rtsp -f open:  opend fstat debug \n",
    "                                rtsp -f close: close fstat debug \n",
    "                                rtsp -f /home: directory[/home] will create a file to write fstat, "
    "directory[//] will close to write \n",
    "                                rtsp -f 20 20 40 40 50 60: set the threshold of fstat \n",
    "rtsp -u [config] \t\t  : Set RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1)\n",
};

// The words of "-s" and the units whose prints they open.
const struct {
    // The word is compared whole with the argument of "-s"; the unit becomes the debug unit
    // filter, which debugPrintSelected looks for inside the source path.
    const char* word;
    const char* unit;
} streamUnits[] = {
    { "live", "LocalLiveStreamSource" },
    { "vod", "LocalVodStreamSource" },
    { "talksink", "LocalOnvifTalkStreamSink" },
    { "evod", "VXEncryptVodStreamSource" },
    { "rlive", "RemoteLiveStreamSource" },
    { "qmuti", "QuickMulticast" },
};

// The platform's decimal conversion: a text that is no number counts as 0.
int numberOf(const char* text) { return text != nullptr ? atoi(text) : 0; }

// Guards both debug print filters.
std::mutex s_filterLock;
// Each filter holds up to 63 characters and the terminator; longer text is cut. An empty filter
// sets no condition of its own, but two empty ones switch the debug prints off.
char s_unitFilter[64] = {};
char s_functionFilter[64] = {};

// Takes the array by reference, so that sizeof gives its 64 bytes and not the size of a pointer. A
// null text clears the filter.
void setFilter(char (&filter)[64], const char* text)
{
    std::lock_guard<std::mutex> guard(s_filterLock);
    snprintf(filter, sizeof(filter), "%s", text != nullptr ? text : "");
}

// Returns a copy built while the lock is held; a pointer into the array could be read while
// setFilter is overwriting it.
std::string filterText(const char (&filter)[64])
{
    std::lock_guard<std::mutex> guard(s_filterLock);
    return filter;
}

// Writes exactly sizeof(T) bytes by memcpy, so the destination needs no particular alignment but
// must have room for the field's own type. It returns true to let getConfig answer in one
// statement.
template <typename T>
bool copyOut(void* destination, const T& value)
{
    memcpy(destination, &value, sizeof(T));
    return true;
}

} // namespace

// The language makes the first call thread-safe. The constructor must not call instance() itself,
// directly or through the settings object it registers: entering the initialisation of a local
// static again is undefined.
CRtspServiceLoader& CRtspServiceLoader::instance()
{
    // Never destroyed: sessions and reactor threads may outlive static teardown.
    static CRtspServiceLoader* loader = new CRtspServiceLoader;
    return *loader;
}

namespace {

// The loader's encryption settings as the encrypted sources see them.
class CLoaderEncryptSettings : public IEncryptSettings {
public:
    // Each read goes to the loader at that moment and gets a copy, so a source sees the newest
    // record and keeps no reference into the loader.
    void readEncrypt(StreamEncryptConfig& out) override
    {
        CRtspServiceLoader::instance().encryptSetting(out);
    }
    void readNWQEncrypt(NWQEncryptConfig& out) override
    {
        CRtspServiceLoader::instance().nwqEncryptSetting(out);
    }
    // Joins the observers of the StreamEncryptConfig record. Changes of the NWQ record go to a
    // separate list, reached through attachNWQConfig.
    int attachEncrypt(const EncryptObserver& observer) override
    {
        return CRtspServiceLoader::instance().attachConfig(observer);
    }
    int detachEncrypt(const EncryptObserver& observer) override
    {
        return CRtspServiceLoader::instance().detachConfig(observer);
    }
};

} // namespace

CRtspServiceLoader::CRtspServiceLoader()
{
    StreamSvr::CTransportStrategy::globalInit(8, 1, 0, 5);
    // The loader lives as long as the process; the adaptive sender's threads
    // are released at its exit, so that none is left unjoined.
    struct AdaptiveSenderAtExit {
        ~AdaptiveSenderAtExit() { StreamSvr::CTransportStrategy::globalUninit(); }
    };
    // Constructed after globalInit, so its destructor releases at exit what was already set up.
    // The loader's own destructor could not do it, as it does not run.
    static AdaptiveSenderAtExit atExit;
    // The defaults are in place before the first setConfig, so a host may change single settings
    // before StartSvr and the rest of the record is still complete.
    m_sessionConfig = defaultRtspSvrSessionConfig();
    // The loader is never destroyed: nor are its settings.
    static CLoaderEncryptSettings settings;
    setEncryptSettings(&settings);
}

// m_initLock covers the whole run: a second caller waits, then finds m_initialised set and returns
// 0. m_lock is taken only for short parts inside it, so the order is m_initLock, then m_lock;
// calling this with m_lock held would reverse it and could deadlock. After a failure m_initialised
// stays false and the next call tries again with the same supplier.
int CRtspServiceLoader::initConfig()
{
    std::lock_guard<std::mutex> once(m_initLock);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_initialised) {
            LOADER_LOG(Warn, "config has been inited \n");
            return 0;
        }
    }
    if (m_supplier == nullptr) {
        m_supplier = CConfigSupplier::create();
    }
    // The supplier delivers the records to onConfigChanged, which takes m_lock.
    if (m_supplier != nullptr) {
        // The observer is attached before the callback is registered, so a record delivered from
        // the registration on already has a receiver. The first name that fails ends the
        // initialisation with -1.
        for (const char* name : configNames) {
            if (m_supplier->attachObserver(
                    name, CConfigSupplier::ConfigObserver(&CRtspServiceLoader::onConfigChanged, this))
                != 0) {
                LOADER_LOG(Error, "register config(%s) observe failed.\n", name);
                return -1;
            }
            if (m_supplier->registerConfigCallback(name) != 0) {
                LOADER_LOG(Error, "init config (%s) failed.\n", name);
                return -1;
            }
        }
    } else {
        LOADER_LOG(Warn, "config supplier create failed\n");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Folds the stored records into the session configuration in one go; later changes are
        // patched in field by field by onConfigChanged. Without a supplier the defaults and the
        // host's settings stand.
        if (m_supplier != nullptr) {
            m_sessionConfig.applyConfigs(m_rtsp, m_ntp, m_encode, m_multicastRecord);
        }
        // The callbacks from here on are filled in only where empty, so a source or sink factory
        // that the host set through setConfig before the start is kept.
        if (m_sessionConfig.eventProc.empty()) {
            m_sessionConfig.eventProc = SessionEventProc(&CSessionEventHandler::handleEvent);
        }
        // setConfig has no case for this slot. A host adds its own mapping as
        // RtspSvrConfigExtUrlMapProc, which mapUrl tries first.
        if (m_sessionConfig.RtspSvrConfigUrlMapProc.empty()) {
            m_sessionConfig.RtspSvrConfigUrlMapProc = UrlMapProc(&loaderUrlMap);
        }
        if (m_sessionConfig.liveStreamCreateProc.empty()) {
            m_sessionConfig.liveStreamCreateProc = StreamSvr::CDataSource::LiveStreamCreateProc(&loaderLiveProc);
        }
        if (m_sessionConfig.vodStreamCreateProc.empty()) {
            m_sessionConfig.vodStreamCreateProc = StreamSvr::CDataSource::VodStreamCreateProc(&loaderVodProc);
        }
        if (m_sessionConfig.streamSinkCreateProc.empty()) {
            m_sessionConfig.streamSinkCreateProc = StreamSinkCreateProc(&defaultStreamSinkCreateProc);
        }
        if (m_sessionConfig.transformatProc.empty()) {
            m_sessionConfig.transformatProc = StreamSvr::TransformatCreateProc(&createTransformat);
        }
        m_initialised = true;
    }
    // Outside m_lock: the console runs its commands under its own lock, and
    // the command takes m_lock.
    Component::TComPtr<Manager::IConsole> console =
        Component::getComponentInstance<Manager::IConsole>(Component::localClassId, Component::emptyServerInfo);
    // A process without a console still starts: the command is left out and the result stays 0.
    if (console.get() != nullptr) {
        console->registerCommand(
            Manager::IConsole::CommandProc(&CRtspServiceLoader::onConsole), "rtsp", "rtsp operate!");
    }
    return 0;
}

// Stores a delivered record and passes on what concerns the sessions. A null name or record is
// ignored, and so is a record whose real type does not match its name: the dynamic_cast gives null
// and the previous values stay. A port change is only noted under the lock and carried out at the
// end.
void CRtspServiceLoader::onConfigChanged(const char* name, const Memory::TSharedPtr<IConfigItems>& record)
{
    if (name == nullptr || record.get() == nullptr) {
        return;
    }
    std::string which = name;
    int restartPort = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (which == "RTSP") {
            auto* rtsp = dynamic_cast<const CRtspConfig*>(record.get());
            if (rtsp == nullptr) {
                return;
            }
            m_rtsp = *rtsp;
            // Pushed too: a new RTP range or connection limit would reach no session until the process restarts.
            m_sessionConfig.rtpStartPort = rtsp->rtpStartPort;
            m_sessionConfig.rtpEndPort = rtsp->rtpEndPort;
            // Zero and negative limits are both stored as -1: 32 stays 32, 0 becomes -1. setConfig
            // differs, as it keeps a 0.
            m_sessionConfig.maxConns = rtsp->maxConnections > 0 ? rtsp->maxConnections : -1;
            // With a listener on 554 and a record asking for 8554, restartPort becomes 8554 and
            // m_port stays 554 until the reopen succeeds. Without a listener m_port takes 8554 at
            // once, for the next start. An invalid or unchanged port does nothing.
            if (validPort(rtsp->port) && rtsp->port != m_port) {
                LOADER_LOG(Info, "new rtsp port=%d, old rtsp port=%d\n", rtsp->port, m_port);
                if (m_listener != nullptr) {
                    restartPort = rtsp->port;
                } else {
                    m_port = rtsp->port;
                }
            }
            // Before initialisation ends nothing is pushed, as initConfig applies the records
            // together. When a restart is due, the push waits until after the reopen.
            if (m_initialised && restartPort == 0) {
                pushConfig();
            }
        } else if (which == "UserGlobal") {
            auto* user = dynamic_cast<const CUserGlobalConfig*>(record.get());
            if (user != nullptr) {
                m_userGlobal = *user;
            }
        } else if (which == "Encode") {
            auto* encode = dynamic_cast<const CEncodeConfig*>(record.get());
            if (encode == nullptr) {
                return;
            }
            // Only a change of svc concerns the sessions; the other encoder settings are stored
            // without a push.
            bool changed = encode->svc != m_encode.svc;
            m_encode = *encode;
            if (changed) {
                m_sessionConfig.svc = encode->svc;
                pushConfig();
            }
        } else if (which == "NTP") {
            auto* ntp = dynamic_cast<const CNtpConfig*>(record.get());
            if (ntp == nullptr) {
                return;
            }
            m_ntp = *ntp;
            m_sessionConfig.timeZone = ntp->timeZone;
            pushConfig();
        } else if (which == "Multicast") {
            auto* multicast = dynamic_cast<const CMulticastConfig*>(record.get());
            if (multicast == nullptr) {
                LOADER_LOG(Error, "invalid multicast configuration\n");
                return;
            }
            // An equal record is dropped here, so a repeated delivery does not configure the
            // multicast services again.
            if (!(*multicast == m_multicastRecord)) {
                m_multicastRecord = *multicast;
                if (m_listener != nullptr) {
                    m_sessionConfig.multicast = *multicast;
                    pushConfig();
                }
                toMulticastServices(multicast, nullptr);
            }
        } else if (which == "RemoteChannel") {
            auto* remote = dynamic_cast<const CRemoteChannelsConfig*>(record.get());
            if (remote == nullptr) {
                LOADER_LOG(Error, "invalid RemoteChannel configuration\n");
                return;
            }
            // Compared first for the same reason as the multicast record; the session
            // configuration holds no part of it, so nothing is pushed.
            if (!(*remote == m_remoteChannels)) {
                m_remoteChannels = *remote;
                toMulticastServices(nullptr, remote);
            }
        }
    }
    if (restartPort != 0) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The result is not used: the push follows after a failed reopen too, so the RTP range and
        // connection limit stored above still reach the sessions of the old port.
        restart(restartPort);
        pushConfig();
    }
}

// The caller holds m_lock. Without a listener nothing is lost: the settings stay in
// m_sessionConfig and start pushes them once a listener exists. The whole record is sent, so a
// push also carries settings that were stored earlier without one.
void CRtspServiceLoader::pushConfig()
{
    if (m_listener == nullptr || m_listener->sessionManager() == nullptr) {
        return;
    }
    // Set anew at each push, because the family depends on which listener start could open, the
    // IPv6 or the IPv4 one.
    m_sessionConfig.reserved = m_listener->family();
    m_listener->sessionManager()->updateConfig(m_sessionConfig);
}

// Reports and changes nothing: an unset type gives an error line, but the service keeps running.
// The context names the caller in the log.
void CRtspServiceLoader::warnAuthTypes(const char* context)
{
    const RtspSvrSessionConfig& config = m_sessionConfig;
    if (config.RtspSvrConfigRtspAuthType == RtspSvrSessionConfig::authUnset
        || config.RtspSvrConfigRtspOverHttpAuthType == RtspSvrSessionConfig::authUnset
        || config.RtspSvrConfigOnvifAuthType == RtspSvrSessionConfig::authUnset) {
        LOADER_LOG(Error,
                   "CRtspServiceLoader::%s error! please set rtsp, http and onvif auth_type! cur auth "
                   "config:rtsp=%d,http=%d,onvif=%d \n",
                   context, config.RtspSvrConfigRtspAuthType, config.RtspSvrConfigRtspOverHttpAuthType,
                   config.RtspSvrConfigOnvifAuthType);
    }
    LOADER_LOG(Info,
               "CRtspServiceLoader::%s, rtsp_authtype=%d, onvif_auth_type=%d, http_auth_type=%d, channel_auth = "
               "%d\n",
               context, config.RtspSvrConfigRtspAuthType, config.RtspSvrConfigOnvifAuthType,
               config.RtspSvrConfigRtspOverHttpAuthType, config.RtspSvrConfigChannelAuth ? 1 : 0);
}

// Returns 0 also when the configuration disables the service, so success does not mean that a
// listener runs; running() tells that. initConfig comes before m_lock to keep the lock order.
int CRtspServiceLoader::StartSvr(int port)
{
    LOADER_LOG(Info, "CStreamApp StartSvr. defalut port = %d.\n", port);
    if (initConfig() != 0) {
        LOADER_LOG(Error, "Init cfg failed\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A second start would lose track of the running listener.
    if (m_listener != nullptr) {
        LOADER_LOG(Error, "rtsp service runs already on port %d\n", m_listener->port());
        return -1;
    }
    if (!m_rtsp.enable) {
        LOADER_LOG(Info, "rtsp service is disable\n");
        return 0;
    }
    // A valid configured port wins over the argument: StartSvr(554) with 8554 in the record opens
    // 8554. If the record holds 0 the argument stands, and if that is invalid too, start takes
    // m_port.
    if (validPort(m_rtsp.port)) {
        port = m_rtsp.port;
    }
    return start(port) == 0 ? 0 : -1;
}

// Callers may already hold m_lock, as StartSvr and restart do; it is recursive. An invalid port
// means the remembered m_port, a valid one is remembered.
int CRtspServiceLoader::start(int port)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_listener != nullptr) {
        LOADER_LOG(Error, "rtsp service runs already on port %d\n", m_listener->port());
        return -1;
    }
    if (!validPort(port)) {
        port = m_port;
    } else {
        m_port = port;
    }
    LOADER_LOG(Info, "start rtsp service , port=%d, defalut port=%d\n", port, m_port);
    // The IPv6 any-address is tried first, and the IPv4 one takes over where that cannot be
    // opened, for example on a host without IPv6.
    CRtspSvr* listener = CRtspSvr::create(NetFramework::CSockAddrStorage("::", static_cast<uint16_t>(port)));
    if (listener == nullptr) {
        listener = CRtspSvr::create(NetFramework::CSockAddrStorage("0.0.0.0", static_cast<uint16_t>(port)));
    }
    if (listener == nullptr) {
        LOADER_LOG(Error, "create rtspsvr failed, port=%d.\n", port);
        return -1;
    }
    // Stored before the push, since pushConfig returns at once while m_listener is null.
    m_listener = listener;
    pushConfig();
    warnAuthTypes("start");
    return 0;
}

// Takes the listener out under m_lock and stops it after the lock is released, so session threads
// that call the loader meanwhile are not blocked for the length of the stop. From the moment
// m_listener is null, running() is false and new connections are refused. An unforced stop leaves
// the talk sessions alone.
void CRtspServiceLoader::stop(bool force)
{
    CRtspSvr* listener = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        listener = m_listener;
        m_listener = nullptr;
    }
    if (listener != nullptr) {
        LOADER_LOG(Info, "rtsp svr will stop...\n");
        listener->stop(force);
    }
    if (!force) {
        return;
    }
    // The talks the host handed over use its decoder and encoders: gone
    // too before a forced stop returns, with or without a listener.
    uint64_t newest = CHttpTalkbackSvrSession::stopAll();
    // A thread that runs sessions cannot wait for them to end, as it would wait for its own work;
    // it only logs that they go later. awaitGone needs the value returned by stopAll, so the stop
    // comes first.
    if (mayWaitForSessions()) {
        CHttpTalkbackSvrSession::awaitGone(newest);
    } else if (CHttpTalkbackSvrSession::liveCount() > 0) {
        LOADER_LOG(Warn, "stop on a thread of the sessions: the talk sessions are destroyed after it returns\n");
    }
}

// Without a listener this is a plain start. Otherwise the listener is kept and moved to the new
// port.
int CRtspServiceLoader::restart(int port)
{
    LOADER_LOG(Info, "restart rtsp service now,rtsp_port=%d\n", port);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_listener == nullptr) {
        return start(port);
    }
    // Not stop and start: the old manager's sessions would run on outside a later forced stop and the statistics.
    if (m_listener->reopen(port) != 0) {
        LOADER_LOG(Error, "create rtspsvr failed, port=%d.\n", port);
        return -1;
    }
    // Updated only after success. If moving from 554 to 8554 fails, m_port is still 554, so the
    // next record with 8554 differs again and the move is retried.
    m_port = port;
    return 0;
}

// Unlike the plain service there is no fallback for an invalid port and no look at the enable
// flag: the caller decides. One SSL service can run at a time.
int CRtspServiceLoader::StartSsl(const char* parameter, int port)
{
    if (initConfig() != 0) {
        LOADER_LOG(Error, "Init cfg failed\n");
        return -1;
    }
    if (!validPort(port)) {
        LOADER_LOG(Error, "ssl svr port:%d is invalid! \n", port);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_ssl.get() != nullptr) {
        LOADER_LOG(Error, "ssl svr runs already on port %d\n", m_sslPort);
        return -1;
    }
    Component::TComPtr<ISslSvr> ssl =
        Component::createComponentObject<ISslSvr>(Component::localClassId, Component::emptyServerInfo, parameter, "::", port);
    if (ssl.get() == nullptr) {
        ssl = Component::createComponentObject<ISslSvr>(Component::localClassId, Component::emptyServerInfo, parameter,
                                                        "0.0.0.0", port);
    }
    if (ssl.get() == nullptr) {
        LOADER_LOG(Error, "create SSLSvr failed, port=%d.\n", port);
        return -1;
    }
    m_sslPort = port;
    m_ssl = ssl;
    // Hands over the session settings as they stand at this moment; pushConfig serves the plain
    // listener alone.
    m_ssl->setConfig(m_sessionConfig);
    warnAuthTypes("Start SSLSvr");
    return 0;
}

bool CRtspServiceLoader::stopSsl(bool force)
{
    Component::TComPtr<ISslSvr> ssl;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Swapped with an empty pointer under the lock, so of two concurrent calls just one stops
        // the service, and the stop itself runs unlocked. With no service running the method still
        // returns true.
        std::swap(ssl, m_ssl);
    }
    if (ssl.get() != nullptr) {
        LOADER_LOG(Info, "ssl rtsp svr will stop, force:%d \n", force ? 1 : 0);
        ssl->stop(force);
    }
    return true;
}

// Judges the first bytes of a connection without consuming them: 0 means the loader takes it, -1
// that it is something else, -2 that the answer is not known yet and the caller may ask again with
// more data.
int CRtspServiceLoader::checkRequest(const char* bytes, int length)
{
    if (bytes == nullptr || length <= 0) {
        LOADER_LOG(Error, "invalid parameter,len=%d\n", length);
        return -1;
    }
    if (length <= 15) {
        LOADER_LOG(Info, "insufficient data in buffer,datalen=%d, less than min DataLen", length);
        return -2;
    }
    // Plain RTSP is recognised by these two methods before the header is complete. The text is
    // searched for in the whole buffer, not just at its beginning.
    if (containsBytes(bytes, length, "OPTIONS rtsp://") || containsBytes(bytes, length, "DESCRIBE rtsp://")) {
        if (running()) {
            return 0;
        }
        LOADER_LOG(Info, "rtsp server is not ready.\n");
        // The same code as for too few bytes, so a caller that tries again succeeds once the
        // listener is up.
        return -2;
    }
    // What marks an HTTP request as ours may stand in a late header line, so no verdict is given
    // before the blank line. "GET / HTTP/1.1\r\n" has 16 bytes, passes the length check and gets
    // -2 here.
    if (!containsBytes(bytes, length, "\r\n\r\n")) {
        return -2;
    }
    if (!containsBytes(bytes, length, "GET /") && !containsBytes(bytes, length, "POST /")) {
        return -1;
    }
    if (containsBytes(bytes, length, "application/x-rtsp-tunnelled")) {
        return 0;
    }
    return containsBytes(bytes, length, "/videotalk HTTP/1.1") ? 0 : -1;
}

// Sorts by socket type. An SSL socket is passed on whole, since its handle alone would lose the
// encryption state; a plain one gives up its handle to the other overload. An SSL socket with no
// SSL service running, like other types, ends in the error at the bottom and stays in the caller's
// socket object.
int CRtspServiceLoader::addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes,
                                      int length, const ConnectionRecord* record)
{
    if (sock.get() == nullptr || sock->GetHandle() <= 0) {
        LOADER_LOG(Error, "AddNewConnect args Failed! sockptr:%p, buf:%p, len:%d \n", static_cast<void*>(sock.get()),
                   static_cast<const void*>(bytes), length);
        return -1;
    }
    int type = sock->GetType();
    if (type == NetFramework::CSock::sockTypeSsl) {
        Component::TComPtr<ISslSvr> ssl;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // Copied so that the service is called outside m_lock, while stopSsl may empty the
            // member at the same time.
            ssl = m_ssl;
        }
        if (ssl.get() != nullptr) {
            return ssl->addNewConnect(sock, bytes, record);
        }
    } else if (type == NetFramework::CSock::sockTypeStream) {
        // After Detach the socket object no longer owns the handle. The overload called next does,
        // and closes it when the connection is not taken.
        int handle = sock->Detach();
        return addNewConnect(handle, bytes, length, record);
    }
    LOADER_LOG(Error, "addNewConnect Failed!, streamtype:%d \n", type);
    return -1;
}

// Owns the handle from a non-negative value on. A complete "/videotalk" request goes to a talk
// session, which needs no listener; everything else, also a connection with no bytes yet, goes to
// the session manager.
int CRtspServiceLoader::addNewConnect(int handle, const char* bytes, int length, const ConnectionRecord* record)
{
    if (handle < 0) {
        LOADER_LOG(Error, "AddNewConnect args Failed!\n");
        return -1;
    }
    // Starts as a failure, so a missing listener and a talk session that could not be created both
    // reach the close below.
    int result = -1;
    if (bytes != nullptr && length >= 1 && containsBytes(bytes, length, "\r\n\r\n")
        && containsBytes(bytes, length, "/videotalk HTTP/1.1")) {
        Component::TComPtr<IHttpTalkbackSvrSession> talk = Component::createComponentObject<IHttpTalkbackSvrSession>(
            Component::localClassId, Component::emptyServerInfo);
        if (talk.get() == nullptr) {
            LOADER_LOG(Warn, "Component::createComponentObject<IHttpTalkbackSvrSession> error!  buf:[%s] \n",
                       StreamSvr::logExcerpt(reinterpret_cast<const uint8_t*>(bytes), length).c_str());
        } else {
            // The session owns the handle from init on, whatever it answers.
            bool ok = talk->init(handle, bytes, length);
            LOADER_LOG(Info, "talksvr init ret = %d\n", ok ? 0 : -1);
            // Returned here and not through result: going on to the close below would close a
            // handle that already belongs to the session, and perhaps by then to another
            // connection.
            return ok ? 0 : -1;
        }
    } else {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_listener != nullptr && m_listener->sessionManager() != nullptr) {
            result = m_listener->sessionManager()->addNewConnect(handle, bytes, length, record);
        }
    }
    if (result < 0) {
        ::close(handle);
    }
    return result;
}

// m_lock is held through the call, so stop cannot take the listener out while the numbers are
// collected. Without a listener the result is -1 and out is untouched.
int CRtspServiceLoader::getStatistics(Json::Value& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_listener == nullptr || m_listener->sessionManager() == nullptr) {
        return -1;
    }
    return m_listener->sessionManager()->getStatistics(out);
}

// Only the manager pointer is fetched under m_lock; the close runs after it is released, so other
// threads can enter the loader meanwhile. Without a listener the answer is false.
bool CRtspServiceLoader::closeSession(int selector, int64_t handle)
{
    CSessionManager* manager = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        manager = m_listener != nullptr ? m_listener->sessionManager() : nullptr;
    }
    return manager != nullptr && manager->closeSession(selector, handle);
}

void CRtspServiceLoader::dumpsessions(int detail)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_listener != nullptr && m_listener->sessionManager() != nullptr) {
        m_listener->sessionManager()->dumpsessions(detail);
    }
}

int CRtspServiceLoader::setUrlMap(int channel, int subtype, const char* path)
{
    return m_urlFilter.addUrlMap(path, channel, subtype);
}

// The external mapping goes first; if it is unset or returns null, the loader's own table decides.
// The callback is copied under m_urlLock and called after it is released, because the lock is not
// recursive and a mapping that calls setConfig for its own code would deadlock.
char* CRtspServiceLoader::mapUrl(const char* url, char* out, int size)
{
    UrlMapProc external;
    {
        std::lock_guard<std::mutex> guard(m_urlLock);
        external = m_extUrlMapProc;
    }
    if (!external.empty()) {
        char* mapped = external(url, out, size);
        if (mapped != nullptr) {
            return mapped;
        }
    }
    return m_urlFilter.filter(url, out, size);
}

// The port of the running listener, or 0 without one. m_port is different: it remembers the port
// for the next start even when nothing runs.
int CRtspServiceLoader::listeningPort()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_listener != nullptr ? m_listener->port() : 0;
}

CSessionManager* CRtspServiceLoader::sessionManager()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_listener != nullptr ? m_listener->sessionManager() : nullptr;
}

bool CRtspServiceLoader::running()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_listener != nullptr;
}

// Prints a consistent picture of the session settings, since m_lock is held throughout. The
// encryption record is copied before that, under its own lock.
void CRtspServiceLoader::printConfig()
{
    using Manager::consolePrintf;
    StreamEncryptConfig encrypt;
    encryptSetting(encrypt);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const RtspSvrSessionConfig& c = m_sessionConfig;
    consolePrintf("RtspSvrConfigStartChannel: %d \n", m_startChannel);
    // The key itself is never shown: its length only.
    consolePrintf("RtspSvrConfigKQMTEncrypt  : encryptLevel:%d, vxEncryptAlg:%d, keyExchangeType:%d, pskLen:%d, "
                  "dataUnvarnished:%d \n",
        encrypt.encryptLevel, encrypt.vxEncryptAlg, encrypt.keyExchangeType, encrypt.pskLen, encrypt.dataUnvarnished);
    consolePrintf("RtspSvrConfigNeedRtcp     : %d \n", c.RtspSvrConfigNeedRtcp ? 1 : 0);
    consolePrintf("RtspSvrConfigTcpSndBufLen : %d \n", c.RtspSvrConfigTcpSndBufLen);
    consolePrintf("RtspSvrConfigTcpRcvBufLen : %d \n", c.RtspSvrConfigTcpRcvBufLen);
    consolePrintf(
        "RtspSvrConfigRtspAuthType        (None-0, Basic-1, Digest-2, Alter-3) : %d \n", c.RtspSvrConfigRtspAuthType);
    consolePrintf("RtspSvrConfigRtspOverHttpAuthType(None-0, Basic-1, Digest-2, Alter-3) : %d \n",
        c.RtspSvrConfigRtspOverHttpAuthType);
    consolePrintf(
        "RtspSvrConfigOnvifAuthType       (None-0, Basic-1, Digest-2, Alter-3) : %d \n", c.RtspSvrConfigOnvifAuthType);
    consolePrintf("RtspSvrConfigRtspMsgProc   : empty(%d) \n", c.RtspSvrConfigRtspMsgProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigRtspMsgPreProc: empty(%d) \n", c.RtspSvrConfigRtspMsgPreProc.empty() ? 1 : 0);
    {
        // Taken inside m_lock, in the same order as in setConfig and getConfig. mapUrl takes
        // m_urlLock alone, so the order cannot turn round.
        std::lock_guard<std::mutex> urlGuard(m_urlLock);
        consolePrintf("RtspSvrConfigExtUrlMapProc : empty(%d) \n", m_extUrlMapProc.empty() ? 1 : 0);
    }
    consolePrintf(
        "RtspSvrConfigUdpSendStrategy(StrategyNone-0, StrategyUniform-1): %d \n", c.RtspSvrConfigUdpSendStrategy);
    consolePrintf("RtspSvrConfigOnvifPlaybackSdpProc: %p \n", m_onvifPlaybackSdpProc);
    consolePrintf("RtspSvrConfigPlaybackBlock(NotUsed-0, Used-1):  %d \n", c.RtspSvrConfigPlaybackBlock ? 1 : 0);
    consolePrintf("RtspSvrConfigHandleLostFrame:   %d \n", m_handleLostFrame);
    consolePrintf("RtspSvrConfigOnvifRecvInterval: %d \n", c.RtspSvrConfigOnvifRecvInterval);
    consolePrintf("RtspSvrConfigSubcribeRtspState: %#x \n", static_cast<unsigned>(c.RtspSvrConfigSubcribeRtspState));
    consolePrintf(
        "RtspSvrConfigChannelAuth         (Close-0, Unclose-else)    : %d \n", c.RtspSvrConfigChannelAuth ? 1 : 0);
    // The address printed is that of the stored callback object, not of the function it calls: it
    // tells only whether a hook is set.
    consolePrintf("RtspSvrConfigAuthHookProc : %p \n",
        c.RtspSvrConfigAuthHookProc.empty() ? nullptr : static_cast<const void*>(&c.RtspSvrConfigAuthHookProc));
    consolePrintf("m_time_zone               : %d \n", m_ntp.timeZone);
    consolePrintf("maxConns                  : %d \n", c.maxConns);
    consolePrintf("authCreateProc            : empty(%d) \n", c.authCreateProc.empty() ? 1 : 0);
    consolePrintf("keepAliveTimeout          : %d \n", c.keepAliveTimeout);
    consolePrintf("RtspSvrConfigSendKeepAliveEnable  : %d \n", c.RtspSvrConfigSendKeepAliveEnable ? 1 : 0);
    consolePrintf("mtu          \t\t\t  : %d \n", c.mtu);
    const StreamSvr::StreamSendStrategyConfig& send = c.streamsendstrategy_cfg;
    consolePrintf("streamsendstrategy_cfg:\t\t\n \t\t\toptionStrategy            :\t%d \n \t\t\tpolicy          "
                  "          : %d \n \t\t\tmaxQueueDelay             : %d \n \t\t\tmaxDataLength             : "
                  "%d \n \t\t\tthreshold                 : %d \n",
        send.optionStrategy, send.policy, send.maxQueueDelay, send.maxDataLength, send.threshold);
    consolePrintf("mediaflow,      streamtype:%#x \n", static_cast<unsigned>(c.mediaflow[0]));
    consolePrintf("RtspSvrConfigUrlMapProc   : empty(%d) \n", c.RtspSvrConfigUrlMapProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigSrcTypeProc  : empty(%d) \n", c.RtspSvrConfigSrcTypeProc.empty() ? 1 : 0);
    consolePrintf("RtspSvrConfigUrlParserProc: empty(%d) \n", c.RtspSvrConfigUrlParserProc.empty() ? 1 : 0);
    consolePrintf("sndbuf_len[%d]:%d\t\n", 0, c.sndbuf_len);
}

// Static, so the loader is fetched by instance(). It returns 0 in every case, also for unknown
// options. Only the letter after the dash counts: "-level 4" acts like "-l 4".
int CRtspServiceLoader::onConsole(int argc, const char* const* argv)
{
    using Manager::consolePrintf;
    Component::TComPtr<Manager::IConsole> console
        = Component::getComponentInstance<Manager::IConsole>(Component::localClassId, Component::emptyServerInfo);
    if (console.get() == nullptr) {
        RTSP_LOG(nullptr, "RtspServiceLoader", Error, "rtsp::consolePtr is NULL!\n");
        return 0;
    }
    if (argc > 0 && argv == nullptr) {
        RTSP_LOG(nullptr, "RtspServiceLoader", Error, "rtsp::pArg is NULL!\n");
        return 0;
    }
    // The option is "-x"; the i-th argument after it is argv[1 + i].
    const char* option = argc > 0 ? argv[0] : nullptr;
    if (option == nullptr || option[0] != '-' || option[1] == '\0') {
        for (const char* line : usageLines) {
            consolePrintf("%s", line);
        }
        return 0;
    }
    // For "-l 4" argc is 2, argv[0] is "-l" and argument(0) is "4"; argument(1) is null, as 2 is
    // not below argc. Commands test for null where a missing argument must not count as 0.
    auto argument = [argc, argv](int i) { return 1 + i < argc ? argv[1 + i] : nullptr; };
    CRtspServiceLoader& loader = instance();
    switch (option[1]) {
    case 'b':
        CStreamSource::SetWriteOption(numberOf(argument(0)) == 1 ? 1 : 0);
        break;
    case 'c':
        loader.printConfig();
        break;
    case 'f':
        // One to seven arguments, as many as there are thresholds. The lower bound matters:
        // consoleFrameState reads its first argument without a check.
        if (argc >= 2 && argc <= 8) {
            loader.consoleFrameState(argc - 1, argv + 1);
        }
        break;
    case 'l': {
        if (argument(0) == nullptr) {
            break;
        }
        // 2 to 6 set the level; below that the console output is opened, above it closed, and the
        // level stays as it was. Text that is no number counts as 0 and opens the output.
        int level = numberOf(argument(0));
        if (level < 2) {
            consolePrintf("open console print \n");
            CStreamLogPrinter::instance()->setConsoleOutput(true);
        } else if (level > 6) {
            consolePrintf("close console print \n");
            CStreamLogPrinter::instance()->setConsoleOutput(false);
        } else {
            consolePrintf("loglevel = %d. \n", level);
            CStreamLogPrinter::instance()->setLevel(level);
        }
        break;
    }
    case 'n':
        loader.dumpsessions(numberOf(argument(0)) == 1 ? 1 : 0);
        break;
    case 'p':
        consolePrintf("__FUNCTION__=%s, argc=%d, \n", "Orvik::StreamApp::CRtspServiceLoader::onConsole", argc);
        if (argument(0) != nullptr) {
            consolePrintf("Debugfile=%s \n", argument(0));
        }
        if (argument(1) != nullptr) {
            consolePrintf("Debugproc=%s \n", argument(1));
        }
        // Missing arguments arrive as null and clear the filters, so "-p" alone switches the debug
        // prints off.
        setDebugUnitFilter(argument(0));
        setDebugFunctionFilter(argument(1));
        consolePrintf("Debugfile=%s, Debugproc=%s \n", debugUnitFilter().c_str(), debugFunctionFilter().c_str());
        break;
    case 's':
        if (argument(0) == nullptr) {
            consolePrintf("close stream print. \n");
            // Clears the unit filter alone. A function filter set by "-p" stays and goes on
            // selecting prints by itself.
            setDebugUnitFilter(nullptr);
            break;
        }
        consolePrintf("stream = %s \n", argument(0));
        // A word that is not in the table leaves the current filter in place.
        for (const auto& entry : streamUnits) {
            if (strcmp(argument(0), entry.word) == 0) {
                setDebugUnitFilter(entry.unit);
                break;
            }
        }
        break;
    case 'u':
        // Checked first, because a missing argument would count as 0 and choose strategy 0
        // unasked.
        if (argument(0) != nullptr) {
            loader.consoleUdpStrategy(numberOf(argument(0)));
        }
        break;
    case 'v':
        // The version report of the libraries prints nothing.
        break;
    case 'w':
        if (!CStreamSource::SetWriteConfig(argument(0), argument(1))) {
            RTSP_LOG(nullptr, "RtspServiceLoader", Error, "Args error\n");
        }
        break;
    default:
        break;
    }
    return 0;
}

// Accepts 0 and 1. Another value is reported and the stored strategy stays; the push that follows
// then just repeats the current settings.
void CRtspServiceLoader::consoleUdpStrategy(int strategy)
{
    using Manager::consolePrintf;
    if (strategy == 0) {
        consolePrintf(" RtspSvrConfigUdpSendStrategy config StrategyNone  config = %d \n", strategy);
    } else if (strategy == 1) {
        consolePrintf(" RtspSvrConfigUdpSendStrategy config StrategyUniform  config = %d \n", strategy);
    } else {
        consolePrintf(" RtspSvrConfigUdpSendStrategy error config = %d (config must be 0 or 1) \n", strategy);
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (strategy == 0 || strategy == 1) {
        m_sessionConfig.RtspSvrConfigUdpSendStrategy = strategy;
    }
    pushConfig();
}

// Expects at least one argument. "open" and "close" switch the frame statistics, a path names the
// output file, and anything else is read as thresholds.
void CRtspServiceLoader::consoleFrameState(int count, const char* const* arguments)
{
    bool lostFrameConfigured = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The lost-frame setting uses the same enable switch as the statistics. When it is on,
        // "open" and "close" leave the switch alone, or closing the statistics would also end the
        // lost-frame handling.
        lostFrameConfigured = m_handleLostFrame != 0;
    }
    const char* first = arguments[0];
    if (strcmp(first, "open") == 0) {
        if (!lostFrameConfigured) {
            StreamSvr::CFrameState::setEnable(true);
        }
        StreamSvr::CFrameState::setConfig(StreamSvr::CFrameState::configFstat, "1");
    } else if (strcmp(first, "close") == 0) {
        if (!lostFrameConfigured) {
            StreamSvr::CFrameState::setEnable(false);
        }
        StreamSvr::CFrameState::setConfig(StreamSvr::CFrameState::configFstat, nullptr);
    } else if (first[0] == '/') {
        StreamSvr::CFrameState::setConfig(StreamSvr::CFrameState::configFile, first);
    } else {
        std::string thresholds;
        // Seven fields are written whatever was given: "20 20 40 40 50 60" becomes
        // "20|20|40|40|50|60|0". A missing, zero, negative or non-numeric value becomes "0"; an
        // accepted one is passed on as typed.
        for (int i = 0; i < 7; ++i) {
            const char* value = i < count ? arguments[i] : nullptr;
            thresholds += i > 0 ? "|" : "";
            thresholds += numberOf(value) > 0 ? value : "0";
        }
        StreamSvr::CFrameState::setConfig(StreamSvr::CFrameState::configWarning, thresholds.c_str());
    }
}

void setDebugUnitFilter(const char* unit) { setFilter(s_unitFilter, unit); }

void setDebugFunctionFilter(const char* function) { setFilter(s_functionFilter, function); }

std::string debugUnitFilter() { return filterText(s_unitFilter); }

std::string debugFunctionFilter() { return filterText(s_functionFilter); }

// With both filters empty nothing is selected, so the prints are off by default. Otherwise the
// function must match exactly, while the unit may stand anywhere in the path:
// "LocalVodStreamSource" selects a path ending in "LocalVodStreamSource.cpp". An empty unit filter
// is found in any path. unitPath must not be null.
bool debugPrintSelected(const char* unitPath, const char* function)
{
    std::string unit = debugUnitFilter();
    std::string proc = debugFunctionFilter();
    if (unit.empty() && proc.empty()) {
        return false;
    }
    return (proc.empty() || proc == function) && std::string(unitPath).find(unit) != std::string::npos;
}

// Uses m_encryptLock alone, so a media source can read its settings while another thread holds
// m_lock for a restart.
void CRtspServiceLoader::encryptSetting(StreamEncryptConfig& out)
{
    std::lock_guard<std::mutex> guard(m_encryptLock);
    out = m_encrypt;
}

void CRtspServiceLoader::nwqEncryptSetting(NWQEncryptConfig& out)
{
    std::lock_guard<std::mutex> guard(m_encryptLock);
    out = m_nwqEncrypt;
}

int CRtspServiceLoader::attachConfig(const EncryptObserver& observer) { return m_encryptObservers.attach(observer); }

int CRtspServiceLoader::detachConfig(const EncryptObserver& observer) { return m_encryptObservers.detach(observer); }

// A list apart from the one above: a change of one encryption record wakes only the observers of
// that record.
int CRtspServiceLoader::attachNWQConfig(const NWQEncryptObserver& observer) { return m_nwqObservers.attach(observer); }

int CRtspServiceLoader::detachNWQConfig(const NWQEncryptObserver& observer) { return m_nwqObservers.detach(observer); }

// The code decides what value must point to: an int32_t, one byte, a whole structure or a callback
// object. A wrong type cannot be noticed here. False means a null value, an unknown code or a
// refused value, and then nothing has changed.
bool CRtspServiceLoader::setConfig(int code, const void* value)
{
    if (value == nullptr) {
        LOADER_LOG(Error, "set config failed, invalid parameter\n");
        return false;
    }
    // The encryption records notify outside the loader's lock.
    if (code == RtspSvrConfigKQMTEncrypt) {
        StreamEncryptConfig record;
        memcpy(&record, value, sizeof(record));
        {
            std::lock_guard<std::mutex> guard(m_encryptLock);
            // An equal record counts as success but notifies nobody, so setting it twice does not
            // make the sources start over.
            if (record == m_encrypt) {
                return true;
            }
            m_encrypt = record;
        }
        // Sends the local copy after m_encryptLock is released: an observer may read the settings
        // again through encryptSetting, which takes that lock.
        m_encryptObservers.notify(record);
        return true;
    }
    if (code == RtspSvrConfigNWQEncrypt) {
        NWQEncryptConfig record;
        memcpy(&record, value, sizeof(record));
        {
            std::lock_guard<std::mutex> guard(m_encryptLock);
            if (record == m_nwqEncrypt) {
                return true;
            }
            m_nwqEncrypt = record;
        }
        m_nwqObservers.notify(record);
        return true;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    RtspSvrSessionConfig& c = m_sessionConfig;
    // Set by the cases whose change must reach the sessions at once. Other session settings are
    // only stored and travel with the next push, whatever causes it.
    bool pushed = false;
    // Reads four bytes by memcpy, so value needs no alignment. The flag codes read a single byte
    // instead: for them the caller has to pass a byte, not an int.
    auto intValue = [value] {
        int32_t v;
        memcpy(&v, value, sizeof(v));
        return v;
    };
    auto byteValue = [value] { return *static_cast<const uint8_t*>(value); };
    switch (code) {
    case RtspSvrConfigRtspAuthType:
    case RtspSvrConfigRtspOverHttpAuthType:
    case RtspSvrConfigOnvifAuthType: {
        // Three codes share this case. After the check the nested conditional picks the field
        // itself, not its value, so the assignment goes to the one that belongs to the code.
        int type = intValue();
        if (!validAuthType(type)) {
            const char* name = code == RtspSvrConfigRtspAuthType ? "RtspSvrConfigRtspAuthType"
                : code == RtspSvrConfigRtspOverHttpAuthType      ? "RtspSvrConfigRtspOverHttpAuthType"
                                                                 : "RtspSvrConfigOnvifAuthType";
            LOADER_LOG(Error, "unsupport %s = %d \n", name, type);
            return false;
        }
        (code == RtspSvrConfigRtspAuthType ? c.RtspSvrConfigRtspAuthType
             : code == RtspSvrConfigRtspOverHttpAuthType ? c.RtspSvrConfigRtspOverHttpAuthType
                                                         : c.RtspSvrConfigOnvifAuthType) = type;
        pushed = true;
        break;
    }
    case RtspSvrConfigLiveSrcCreateProc:
        // Here and in the other callback cases value points to a callback object, which is copied;
        // the caller's object need not live on.
        c.liveStreamCreateProc = *static_cast<const StreamSvr::CDataSource::LiveStreamCreateProc*>(value);
        break;
    case RtspSvrConfigVodSrcCreateProc:
        c.vodStreamCreateProc = *static_cast<const StreamSvr::CDataSource::VodStreamCreateProc*>(value);
        break;
    case RtspSvrConfigOnvifPlaybackSdpProc:
        // The exception among the callbacks: value is the function's address itself, not a pointer
        // to an object holding it. getConfig gives the same address back through a void**.
        m_onvifPlaybackSdpProc = const_cast<void*>(value);
        setOnvifPlaybackSdpProc(reinterpret_cast<OnvifPlaybackSdpProc>(m_onvifPlaybackSdpProc));
        break;
    case RtspSvrConfigMaxConns:
        // All negative limits become -1, so -7 is stored as -1; 0 is kept as 0.
        c.maxConns = intValue() < 0 ? -1 : intValue();
        pushed = true;
        break;
    case RtspSvrConfigStartChannel:
        m_startChannel = intValue();
        // Goes straight to the VOD side; the session configuration has no field for it, so there
        // is nothing to push.
        setVodStartChannel(m_startChannel);
        break;
    case RtspSvrConfigNeedRtcp:
        c.RtspSvrConfigNeedRtcp = byteValue() != 0;
        break;
    case RtspSvrConfigTcpSndBufLen:
        c.RtspSvrConfigTcpSndBufLen = intValue();
        break;
    case RtspSvrConfigTcpRcvBufLen:
        c.RtspSvrConfigTcpRcvBufLen = intValue();
        break;
    case RtspSvrConfigRtspMsgProc:
        c.RtspSvrConfigRtspMsgProc = *static_cast<const RtspMsgProc*>(value);
        break;
    case RtspSvrConfigExtUrlMapProc: {
        // m_lock is not enough here, since mapUrl reads the callback under m_urlLock alone.
        std::lock_guard<std::mutex> urlGuard(m_urlLock);
        m_extUrlMapProc = *static_cast<const UrlMapProc*>(value);
        break;
    }
    case RtspSvrConfigUdpSendStrategy:
        if (intValue() < 0 || intValue() >= 2) {
            LOADER_LOG(Error, "unsupport RtspSvrConfigUdpSendStrategy = %d \n", intValue());
            return false;
        }
        c.RtspSvrConfigUdpSendStrategy = intValue();
        pushed = true;
        break;
    case RtspSvrConfigPlaybackBlock:
        c.RtspSvrConfigPlaybackBlock = byteValue() != 0;
        break;
    case RtspSvrConfigHandleLostFrame:
        // The media layer's switch, and the loader's copy the console reads.
        m_handleLostFrame = byteValue();
        // Shared with the "-f" console command, which leaves this switch alone while
        // m_handleLostFrame is set.
        StreamSvr::CFrameState::setEnable(m_handleLostFrame != 0);
        break;
    case RtspSvrConfigOnvifRecvInterval:
        c.RtspSvrConfigOnvifRecvInterval = intValue();
        pushed = true;
        break;
    case RtspSvrConfigSubcribeRtspState:
        c.RtspSvrConfigSubcribeRtspState = intValue();
        pushed = true;
        break;
    case RtspSvrConfigChannelAuth:
        c.RtspSvrConfigChannelAuth = byteValue() != 0;
        pushed = true;
        break;
    case RtspSvrConfigAuthHookProc:
        c.RtspSvrConfigAuthHookProc = *static_cast<const AuthHookProc*>(value);
        pushed = true;
        break;
    case RtspSvrConfigStreamSendStrategy:
        memcpy(&c.streamsendstrategy_cfg, value, sizeof(c.streamsendstrategy_cfg));
        break;
    case RtspSvrConfigSndBufLen: {
        SndBufLen given;
        memcpy(&given, value, sizeof(given));
        // Scene 0 is the only one accepted, with a length of at least 1: scene 0 with 65536 is
        // stored, scene 1 with 65536 or scene 0 with 0 is refused.
        if (given.scene != 0 || given.length < 1) {
            LOADER_LOG(Error, "invalid args: scene:%d, buflen:%d \n", given.scene, given.length);
            return false;
        }
        c.sndbuf_len = given.length;
        pushed = true;
        break;
    }
    case RtspSvrConfigAuthCreateProc:
        c.authCreateProc = *static_cast<const AuthCreateProc*>(value);
        break;
    case RtspSvrConfigSpareFlag:
        m_spareFlag = byteValue();
        break;
    case RtspSvrConfigSrcTypeProc:
        c.RtspSvrConfigSrcTypeProc = *static_cast<const SrcTypeProc*>(value);
        pushed = true;
        break;
    case RtspSvrConfigStreamSinkCreateProc:
        c.streamSinkCreateProc = *static_cast<const StreamSinkCreateProc*>(value);
        break;
    case RtspSvrConfigRtspMsgPreProc:
        c.RtspSvrConfigRtspMsgPreProc = *static_cast<const RtspMsgProc*>(value);
        break;
    case RtspSvrConfigTransportSupport:
        c.transportSupport = byteValue();
        break;
    case RtspSvrConfigSendKeepAliveEnable:
        c.RtspSvrConfigSendKeepAliveEnable = byteValue() != 0;
        break;
    case RtspSvrConfigMediaFlow:
        // Copies the whole array, so the caller must supply all of its entries and not just the
        // first.
        memcpy(c.mediaflow, value, sizeof(c.mediaflow));
        break;
    case RtspSvrConfigUdpSndBufLen:
        c.udpSndBufLen = intValue();
        break;
    case RtspSvrConfigSpareInt:
        c.configCode40 = intValue();
        break;
    case RtspSvrConfigUrlParserProc:
        c.RtspSvrConfigUrlParserProc = *static_cast<const UrlParserProc*>(value);
        pushed = true;
        break;
    default:
        LOADER_LOG(Error, "unsupport config = %d \n", code);
        return false;
    }
    // Refused values have returned before this point, so a push carries accepted settings only.
    // m_lock is still held, as pushConfig requires.
    if (pushed) {
        pushConfig();
    }
    return true;
}

// Writes the setting to value in the type that setConfig takes for the same code; the caller
// provides the room. Not every code that can be set can be read: the source and sink factories,
// the message callback, the UDP and stream send strategies and the scene buffer length end in the
// default branch with false.
bool CRtspServiceLoader::getConfig(int code, void* value)
{
    if (value == nullptr) {
        LOADER_LOG(Error, "invalid parameter\n");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const RtspSvrSessionConfig& c = m_sessionConfig;
    // One byte, the counterpart of byteValue in setConfig; the bytes after it are not touched, so
    // a caller reading into an int must clear it first.
    auto byteOut = [value](bool flag) {
        *static_cast<uint8_t*>(value) = flag ? 1 : 0;
        return true;
    };
    switch (code) {
    case RtspSvrConfigRtspAuthType:
        return copyOut(value, c.RtspSvrConfigRtspAuthType);
    case RtspSvrConfigRtspOverHttpAuthType:
        return copyOut(value, c.RtspSvrConfigRtspOverHttpAuthType);
    case RtspSvrConfigOnvifAuthType:
        return copyOut(value, c.RtspSvrConfigOnvifAuthType);
    // Before initConfig has filled the slot, the loader's own mapping is returned, so the caller
    // gets something it can call at any time.
    case RtspSvrConfigUrlMapProc:
        *static_cast<UrlMapProc*>(value) = c.RtspSvrConfigUrlMapProc.empty() ? UrlMapProc(&loaderUrlMap)
                                                                              : c.RtspSvrConfigUrlMapProc;
        return true;
    case RtspSvrConfigOnvifPlaybackSdpProc:
        *static_cast<void**>(value) = m_onvifPlaybackSdpProc;
        return true;
    case RtspSvrConfigMaxConns:
        return copyOut(value, c.maxConns);
    case RtspSvrConfigStartChannel:
        return copyOut(value, m_startChannel);
    case RtspSvrConfigKQMTEncrypt:
        {
            // Nested inside m_lock, so code that holds m_encryptLock must not go on to take
            // m_lock. setConfig keeps to this by handling the encryption records before it locks
            // m_lock.
            std::lock_guard<std::mutex> encrypt(m_encryptLock);
            return copyOut(value, m_encrypt);
        }
    case RtspSvrConfigNeedRtcp:
        return byteOut(c.RtspSvrConfigNeedRtcp);
    case RtspSvrConfigTcpSndBufLen:
        return copyOut(value, c.RtspSvrConfigTcpSndBufLen);
    case RtspSvrConfigTcpRcvBufLen:
        return copyOut(value, c.RtspSvrConfigTcpRcvBufLen);
    case RtspSvrConfigExtUrlMapProc: {
        std::lock_guard<std::mutex> urlGuard(m_urlLock);
        *static_cast<UrlMapProc*>(value) = m_extUrlMapProc;
        return true;
    }
    case RtspSvrConfigPlaybackBlock:
        return byteOut(c.RtspSvrConfigPlaybackBlock);
    case RtspSvrConfigHandleLostFrame:
        return copyOut(value, m_handleLostFrame);
    case RtspSvrConfigOnvifRecvInterval:
        return copyOut(value, c.RtspSvrConfigOnvifRecvInterval);
    case RtspSvrConfigSubcribeRtspState:
        return copyOut(value, c.RtspSvrConfigSubcribeRtspState);
    case RtspSvrConfigChannelAuth:
        return byteOut(c.RtspSvrConfigChannelAuth);
    case RtspSvrConfigAuthHookProc:
        *static_cast<AuthHookProc*>(value) = c.RtspSvrConfigAuthHookProc;
        return true;
    case RtspSvrConfigAuthCreateProc:
        *static_cast<AuthCreateProc*>(value) = c.authCreateProc;
        return true;
    case RtspSvrConfigSpareFlag:
        return copyOut(value, m_spareFlag);
    case RtspSvrConfigSrcTypeProc:
        *static_cast<SrcTypeProc*>(value) = c.RtspSvrConfigSrcTypeProc;
        return true;
    case RtspSvrConfigRtspMsgPreProc:
        *static_cast<RtspMsgProc*>(value) = c.RtspSvrConfigRtspMsgPreProc;
        return true;
    case RtspSvrConfigTransportSupport:
        return copyOut(value, c.transportSupport);
    case RtspSvrConfigSendKeepAliveEnable:
        return byteOut(c.RtspSvrConfigSendKeepAliveEnable);
    case RtspSvrConfigMediaFlow:
        // Fills the whole array, so value needs room for all the entries.
        memcpy(value, c.mediaflow, sizeof(c.mediaflow));
        return true;
    case RtspSvrConfigUdpSndBufLen:
        return copyOut(value, c.udpSndBufLen);
    case RtspSvrConfigSpareInt:
        return copyOut(value, c.configCode40);
    case RtspSvrConfigNWQEncrypt:
        {
            std::lock_guard<std::mutex> encrypt(m_encryptLock);
            return copyOut(value, m_nwqEncrypt);
        }
    case RtspSvrConfigUrlParserProc:
        *static_cast<UrlParserProc*>(value) = c.RtspSvrConfigUrlParserProc;
        return true;
    default:
        LOADER_LOG(Error, "unsupport config = %d \n", code);
        return false;
    }
}

} // namespace StreamApp
} // namespace Orvik
