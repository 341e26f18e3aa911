// The process-wide object behind the server component: the listener, the
// TLS listener of the host, the configuration read through the supplier,
// the codes of setConfig and getConfig, and the encryption settings with
// their observers.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Function.h"
#include "base/Infra3/ObserverList.h"
#include "streamapp/config/ConfigRecords.h"
#include "streamapp/config/ConfigSupplier.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/config/StreamEncryptConfig.h"
#include "streamapp/config/UrlFilter.h"
#include "streamapp/host/SslSvr.h"
#include "streamapp/streamsource/EncryptSettings.h"

namespace Orvik {
namespace StreamApp {

class CRtspSvr;
class CSessionManager;
struct ConnectionRecord;
class IAuthModule;

enum RtspSvrConfigType {
    RtspSvrConfigRtspAuthType = 1,
    RtspSvrConfigRtspOverHttpAuthType = 2,
    RtspSvrConfigUrlMapProc = 6,
    RtspSvrConfigLiveSrcCreateProc = 7,
    RtspSvrConfigVodSrcCreateProc = 8,
    RtspSvrConfigOnvifPlaybackSdpProc = 11,
    RtspSvrConfigMaxConns = 12,
    RtspSvrConfigStartChannel = 13,
    RtspSvrConfigKQMTEncrypt = 14,
    RtspSvrConfigNeedRtcp = 15,
    RtspSvrConfigTcpSndBufLen = 16,
    RtspSvrConfigTcpRcvBufLen = 17,
    RtspSvrConfigRtspMsgProc = 18,
    RtspSvrConfigExtUrlMapProc = 19,
    RtspSvrConfigOnvifAuthType = 20,
    RtspSvrConfigUdpSendStrategy = 21,
    RtspSvrConfigPlaybackBlock = 22,
    RtspSvrConfigHandleLostFrame = 23,
    RtspSvrConfigOnvifRecvInterval = 24,
    RtspSvrConfigSubcribeRtspState = 25,
    RtspSvrConfigChannelAuth = 26,
    RtspSvrConfigAuthHookProc = 27,
    RtspSvrConfigStreamSendStrategy = 29,
    RtspSvrConfigSndBufLen = 30,
    RtspSvrConfigAuthCreateProc = 31,
    RtspSvrConfigSpareFlag = 32,
    RtspSvrConfigSrcTypeProc = 33,
    RtspSvrConfigStreamSinkCreateProc = 34,
    RtspSvrConfigRtspMsgPreProc = 35,
    RtspSvrConfigTransportSupport = 36,
    RtspSvrConfigSendKeepAliveEnable = 37,
    RtspSvrConfigMediaFlow = 38,
    RtspSvrConfigUdpSndBufLen = 39,
    RtspSvrConfigSpareInt = 40,
    RtspSvrConfigNWQEncrypt = 41,
    RtspSvrConfigUrlParserProc = 42,
};

struct SndBufLen {
    int32_t scene;
    int32_t length;
};

// Host threads call the operations; the configuration manager's thread the
// observer. m_lock guards the fields and the listener; it is taken inside
// the supplier's lock (the observer) and held around calls into the
// session manager, so sessions never take it: the URL map reads the
// external procedure under m_urlLock alone. m_initLock makes the first
// read of the configuration run once, outside m_lock. The observer lists
// have their own locks; observers run outside m_lock.
class CRtspServiceLoader {
public:
    static CRtspServiceLoader& instance();

    int StartSvr(int port);
    int start(int port);
    // Forced, returns once the sessions it ended (and the HTTP talks) are
    // destroyed, except on a thread that may not wait for them.
    void stop(bool force);
    int restart(int port);
    int StartSsl(const char* parameter, int port);
    bool stopSsl(bool force);
    int checkRequest(const char* bytes, int length);
    int addNewConnect(const Memory::TSharedPtr<NetFramework::CSock>& sock, const char* bytes, int length,
                      const ConnectionRecord* record);
    int addNewConnect(int handle, const char* bytes, int length, const ConnectionRecord* record);
    int getStatistics(Json::Value& out);
    bool closeSession(int selector, int64_t handle);
    int setUrlMap(int channel, int subtype, const char* path);
    bool setConfig(int code, const void* value);
    bool getConfig(int code, void* value);
    // Copies of the encryption records (m_encryptLock only: sources read them).
    void encryptSetting(StreamEncryptConfig& out);
    void nwqEncryptSetting(NWQEncryptConfig& out);
    int attachConfig(const EncryptObserver& observer);
    int detachConfig(const EncryptObserver& observer);
    int attachNWQConfig(const NWQEncryptObserver& observer);
    int detachNWQConfig(const NWQEncryptObserver& observer);
    int initConfig();

    // The running listener's port, 0 when stopped.
    int listeningPort();
    // The running listener's manager (null when stopped), for the console and the tests.
    CSessionManager* sessionManager();
    bool running();
    // The shell command "rtsp" (argc, argv: the option, then its arguments); 0.
    static int onConsole(int argc, const char* const* argv);
    // The settings without the key (never shown).
    void printConfig();
    void dumpsessions(int detail);
    // The URL map procedure the sessions get.
    char* mapUrl(const char* url, char* out, int size);

private:
    CRtspServiceLoader();
    ~CRtspServiceLoader() = delete;
    void onConfigChanged(const char* name, const Memory::TSharedPtr<IConfigItems>& record);
    // Hands the session configuration to the running manager; under m_lock.
    void pushConfig();
    void warnAuthTypes(const char* context);
    // The console's "-u" and "-f" options.
    void consoleUdpStrategy(int strategy);
    void consoleFrameState(int count, const char* const* arguments);

    std::mutex m_initLock;
    std::recursive_mutex m_lock;
    std::mutex m_urlLock;
    int32_t m_port = 554;
    int32_t m_startChannel = 0;
    CRtspSvr* m_listener = nullptr;
    UrlFilter m_urlFilter;
    uint8_t m_handleLostFrame = 0;
    CConfigSupplier* m_supplier = nullptr;
    CRtspConfig m_rtsp;
    CUserGlobalConfig m_userGlobal;
    CEncodeConfig m_encode;
    CMulticastConfig m_multicastRecord;
    CRemoteChannelsConfig m_remoteChannels;
    CNtpConfig m_ntp;
    RtspSvrSessionConfig m_sessionConfig;
    void* m_onvifPlaybackSdpProc = nullptr;
    UrlMapProc m_extUrlMapProc;
    // Guards the two encryption records; taken under m_lock, never the other way.
    std::mutex m_encryptLock;
    StreamEncryptConfig m_encrypt;
    // One per running encrypted live source: with 256 the 257th missed a key change and streamed on with the old.
    Infra::TObserverList<EncryptObserver> m_encryptObservers{4096};
    NWQEncryptConfig m_nwqEncrypt;
    Infra::TObserverList<NWQEncryptObserver> m_nwqObservers{256};
    int32_t m_sslPort = 0;
    Component::TComPtr<ISslSvr> m_ssl;
    uint8_t m_spareFlag = 0;
    bool m_initialised = false;
    std::mutex m_liveProcLock;
    std::mutex m_vodProcLock;
};

// The two debug print filters of the library that the console's "-p" and
// "-s" set: the source unit filter and the function filter, empty when off,
// at most 63 characters kept. Any thread; their own lock guards them.
void setDebugUnitFilter(const char* unit);
void setDebugFunctionFilter(const char* function);
std::string debugUnitFilter();
std::string debugFunctionFilter();
// A debug print of this unit (its source path) and function is shown: some
// filter is set, the function filter is empty or names the function, and the
// path holds the unit filter (an empty one matches).
bool debugPrintSelected(const char* unitPath, const char* function);

} // namespace StreamApp
} // namespace Orvik
