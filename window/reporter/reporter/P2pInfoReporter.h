// The statistics reporter's requests: client limits and counts of devices,
// stream and traversal reports, the limit table and the stream-mode choice.
//
// Threads: the callers' threads (the plug-in's UI thread, others in tests)
// and the "GetClientLimit Thread", one pass per start. m_limitLock guards
// m_limits; requests run without it except the limit fetch of getStreamMode.
#pragma once

#include <map>
#include <string>

#include "base/Infra3/SimpleMutex.h"
#include "base/Infra3/Thread.h"
#include "window/reporter/libcurlex/LibcurlEx.h"
#include "window/reporter/reporter/Reporter.h"

namespace Orvik {
namespace TVCommon {

class CP2pInfoReporter : public CReporter, public Infra::CThread {
public:
    static constexpr const char* clientLimitPath = "/openapi/p2p.real.limit";
    static constexpr const char* clientCountPath = "/openapi/get.real.clients";
    static constexpr const char* pullStreamPath = "/openapi/report.real.watching";
    static constexpr const char* stopPullStreamPath = "/openapi/report.real.close";
    static constexpr const char* traversalPath = "/openapi/report.p2p.tunnel";

    CP2pInfoReporter();
    ~CP2pInfoReporter() override;

    // Device id to limit for the comma-separated ids; empty on any failure.
    std::map<std::string, int> getP2PClientLimit(const std::string& deviceIds);
    // The number of peer-to-peer clients, or -1.
    int getP2PClientCount(const std::string& deviceId, int channelId, int streamId);
    // 0 success, -1 failure.
    int reportPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId,
                         int streamMode);
    int reportStopPullStream(const std::string& clientId, const std::string& deviceId, int channelId, int streamId);
    int reportP2PTraversalInfo(const std::string& deviceId, const std::string& deviceNatIp, int deviceNatPort,
                               const std::string& clientNatIp, int clientNatPort, int traversalInfo);

    bool addDeviceInfo(const std::string& deviceIds);
    bool deleteDeviceInfo(const std::string& deviceIds);
    // 0 peer-to-peer, 1 relay, -1 failure.
    int getStreamMode(const std::string& deviceId, int channelId, int streamId);

    // A copy of the limit table.
    std::map<std::string, int> limits();
    CLibcurlEx& transport() { return m_transport; }

    void threadProc() override;

private:
    // POSTs the signed body to the path; true with the answer's data when
    // the service said success.
    bool request(const char* path, const ParamMap& params, std::string& data);

    Infra::CSimpleMutex m_limitLock;
    std::map<std::string, int> m_limits;
    CLibcurlEx m_transport;
};

} // namespace TVCommon
} // namespace Orvik
