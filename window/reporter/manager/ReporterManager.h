// The process-wide statistics reporter and the flat functions the window
// manager calls. The first init makes the reporter; it lives to the end of
// the process and later inits change nothing.
//
// Threads: any; the singleton and the reporter's pointer are made under
// their own lock, the reporter serialises what it shares.
#pragma once

#include <atomic>
#include <string>

namespace Orvik {
namespace TVCommon {

class CP2pInfoReporter;

class CReporterManager {
public:
    static CReporterManager* instance();

    void init(const std::string& host, unsigned short port, int protocolType, unsigned int signalTimeout);
    // Null until init.
    CP2pInfoReporter* reporter() const { return m_p2pInfoReporter.load(); }

private:
    CReporterManager() = default;
    CReporterManager(const CReporterManager&) = delete;
    CReporterManager& operator=(const CReporterManager&) = delete;

    std::atomic<CP2pInfoReporter*> m_p2pInfoReporter{nullptr};
};

void initReporterComponent(const std::string& host, unsigned short port, int protocolType,
                           unsigned int signalTimeout);
bool addDeviceInfo(const std::string& deviceIds);
bool deleteDeviceInfo(const std::string& deviceIds);
// 0 peer-to-peer, 1 relay, -1 failure or no reporter.
int getStreamMode(const std::string& deviceId, int channelId, int streamId);
bool reportPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId,
                      int streamMode);
bool reportStopPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId);
bool reportP2PTraversalInfo(const std::string& deviceId, const std::string& deviceNatIp, unsigned short deviceNatPort,
                            const std::string& clientNatIp, unsigned short clientNatPort, int traversalInfo);

} // namespace TVCommon
} // namespace Orvik
