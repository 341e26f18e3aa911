/*
 * Keeps one reporter for the process behind free functions that forward to it. Initialisation
 * builds and configures the reporter, then publishes its pointer atomically. The forwarding
 * functions load that pointer without a lock, and before initialisation they log and return their
 * failure value.
 */
#include "window/reporter/manager/ReporterManager.h"

#include <mutex>

#include "window/reporter/ReporterLog.h"
#include "window/reporter/reporter/P2pInfoReporter.h"

namespace Orvik {
namespace TVCommon {

namespace {

std::mutex& initLock()
{
    // A local static is built on first use, and the language makes that safe when threads race to
    // it.
    static std::mutex lock;
    return lock;
}

CP2pInfoReporter* reporterOrLog()
{
    CP2pInfoReporter* reporter = CReporterManager::instance()->reporter();
    if (reporter == nullptr) {
        REPORTER_LOG(1, "m_p2pInfoReporter is a null pointer!\n");
    }
    return reporter;
}

} // namespace

CReporterManager* CReporterManager::instance()
{
    // Never destroyed: the limit thread may still run at exit.
    static CReporterManager* manager = new CReporterManager;
    return manager;
}

void CReporterManager::init(const std::string& host, unsigned short port, int protocolType,
                            unsigned int signalTimeout)
{
    std::lock_guard<std::mutex> guard(initLock());
    // Tested under the lock, so two racing first calls cannot both build a reporter.
    if (m_p2pInfoReporter.load() != nullptr) {
        return;
    }
    CP2pInfoReporter* reporter = new CP2pInfoReporter;
    reporter->setBaseUrl(std::string(protocolType != 0 ? "https://" : "http://") + host + ":" +
                         std::to_string(port));
    reporter->setRequestTimeout(static_cast<int>(signalTimeout));
    // Published last, so a thread that sees the pointer also sees the URL and timeout set above.
    m_p2pInfoReporter.store(reporter);
}

void initReporterComponent(const std::string& host, unsigned short port, int protocolType,
                           unsigned int signalTimeout)
{
    CReporterManager::instance()->init(host, port, protocolType, signalTimeout);
}

bool addDeviceInfo(const std::string& deviceIds)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    return reporter != nullptr && reporter->addDeviceInfo(deviceIds);
}

bool deleteDeviceInfo(const std::string& deviceIds)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    return reporter != nullptr && reporter->deleteDeviceInfo(deviceIds);
}

int getStreamMode(const std::string& deviceId, int channelId, int streamId)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    // -1 covers both a missing reporter and a failed request. The call can block for two requests
    // in a row, the limit and then the count.
    return reporter != nullptr ? reporter->getStreamMode(deviceId, channelId, streamId) : -1;
}

bool reportPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId,
                      int streamMode)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    // The reporter returns 0 for success, so the comparison turns its code into a bool.
    return reporter != nullptr && reporter->reportPullStream(clientId, deviceId, channelId, streamId, streamMode) == 0;
}

bool reportStopPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    return reporter != nullptr && reporter->reportStopPullStream(clientId, deviceId, channelId, streamId) == 0;
}

bool reportP2PTraversalInfo(const std::string& deviceId, const std::string& deviceNatIp, unsigned short deviceNatPort,
                            const std::string& clientNatIp, unsigned short clientNatPort, int traversalInfo)
{
    CP2pInfoReporter* reporter = reporterOrLog();
    // Also true for IPv6 addresses, for which the reporter returns 0 without sending.
    return reporter != nullptr && reporter->reportP2PTraversalInfo(deviceId, deviceNatIp, deviceNatPort, clientNatIp,
                                                                   clientNatPort, traversalInfo) == 0;
}

} // namespace TVCommon
} // namespace Orvik
