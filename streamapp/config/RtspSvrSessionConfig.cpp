#include "streamapp/config/RtspSvrSessionConfig.h"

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
    maxConns = rtsp.maxConnections > 0 ? rtsp.maxConnections : -1;
    timeZone = ntp.timeZone;
    svc = encode.svc;
    multicast = multicastConfig;
}

namespace {

// Made while the library loads, before any session exists; other static
// objects that ask earlier get it made then.
const RtspSvrSessionConfig& s_loadedConfig = defaultRtspSvrSessionConfig();

} // namespace

} // namespace StreamApp
} // namespace Orvik
