/*
 * Holds one process-wide session configuration behind a mutex and hands it out by value, so a
 * reader keeps a consistent snapshot while a writer replaces the whole record. The current record
 * starts as a copy of the immutable default. Values merged by applyConfigs change only the
 * instance it is called on, until that is passed to setRtspSvrSessionConfig.
 */
#include "streamapp/config/RtspSvrSessionConfig.h"

#include <mutex>

namespace Orvik {
namespace StreamApp {

const RtspSvrSessionConfig& defaultRtspSvrSessionConfig()
{
    static const RtspSvrSessionConfig config;
    return config;
}

void RtspSvrSessionConfig::applyConfigs(const CRtspConfig& rtsp, const CNtpConfig& ntp, const CEncodeConfig& encode,
                                        const CMulticastConfig& multicastConfig)
{
    rtpStartPort = rtsp.rtpStartPort;
    rtpEndPort = rtsp.rtpEndPort;
    // Zero and negative limits both become -1, the no-limit value: 0 gives -1, while 8 stays 8.
    maxConns = rtsp.maxConnections > 0 ? rtsp.maxConnections : -1;
    timeZone = ntp.timeZone;
    svc = encode.svc;
    multicast = multicastConfig;
}

namespace {

std::mutex& currentLock()
{
    static std::mutex lock;
    return lock;
}

RtspSvrSessionConfig& currentRecord()
{
    static RtspSvrSessionConfig record = defaultRtspSvrSessionConfig();
    return record;
}

} // namespace

RtspSvrSessionConfig currentRtspSvrSessionConfig()
{
    std::lock_guard<std::mutex> guard(currentLock());
    return currentRecord();
}

void setRtspSvrSessionConfig(const RtspSvrSessionConfig& config)
{
    std::lock_guard<std::mutex> guard(currentLock());
    currentRecord() = config;
}

namespace {

// Made while the library loads, before any session exists; other static
// objects that ask earlier get it made then.
const RtspSvrSessionConfig& s_loadedConfig = defaultRtspSvrSessionConfig();

} // namespace

} // namespace StreamApp
} // namespace Orvik
