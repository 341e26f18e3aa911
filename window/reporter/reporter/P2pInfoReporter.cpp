/*
 * Asks the service for client limits and counts, reports stream events to it, and picks
 * peer-to-peer or relay for a stream. Every request goes through one helper that builds a signed
 * body, posts it and unwraps the answer's data. Limits are cached in a table where -1 means not
 * fetched yet: adding devices inserts -1 and starts a thread pass that fetches the missing ones.
 * The stream-mode choice reads the table, fetches a limit itself when it is unknown, and compares
 * it with a fresh count.
 */
#include "window/reporter/reporter/P2pInfoReporter.h"

#include <json/json.h>

#include <sstream>

#include "window/reporter/ReporterLog.h"

namespace Orvik {
namespace TVCommon {

namespace {

// Logs the operation's entry and exit.
class CTrace {
public:
    explicit CTrace(const char* name) : m_name(name) { REPORTER_LOG(4, "%s>IN\n", m_name); }
    // Runs on every way out of the operation, early returns included.
    ~CTrace() { REPORTER_LOG(4, "%s>OUT\n", m_name); }
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

private:
    // The pointer is kept, not the text, so the name must outlive the object; the callers pass
    // literals.
    const char* m_name;
};

std::string joined(const std::vector<std::string>& ids)
{
    std::string text;
    for (const std::string& id : ids) {
        // The comma goes before an id once there is text, so "a" and "b" give "a,b", the form
        // getP2PClientLimit splits again.
        text += (text.empty() ? "" : ",") + id;
    }
    return text;
}

} // namespace

CP2pInfoReporter::CP2pInfoReporter() : CThread("GetClientLimit Thread", priorityDefault, policyNormal, 0) {}

CP2pInfoReporter::~CP2pInfoReporter()
{
    // A pass still under way ends before the table and transport go.
    if (looping()) {
        // Must happen in this body: afterwards the members are destroyed, and in the base
        // destructor the threadProc override is no longer there to call.
        DestroyThread();
    }
}

bool CP2pInfoReporter::request(const char* path, const ParamMap& params, std::string& data)
{
    // Built anew for each request, since the body carries its own time, nonce and signature.
    const std::string body = createPostBody(&params);
    ResponseInfo answer;
    int result = m_transport.sendPost(m_baseUrl + path, body, &answer, userAgent, m_timeoutMs);
    // A finished transfer is not enough: a 404 or 500 gives result 0 and is turned away here. In
    // that case data stays as it was.
    if (result != 0 || answer.httpCode != 200) {
        REPORTER_LOG(1, "sendPost>fail>ret:%d>httpcode:%d\n", result, answer.httpCode);
        return false;
    }
    return parseResponseBody(answer.body, data);
}

std::map<std::string, int> CP2pInfoReporter::getP2PClientLimit(const std::string& deviceIds)
{
    CTrace trace("getP2PClientLimit");
    std::map<std::string, int> limits;
    if (deviceIds.empty()) {
        REPORTER_LOG(1, "deviceIds is empty\n");
        return limits;
    }
    std::string data;
    if (!request(clientLimitPath, {{"dids", deviceIds}}, data)) {
        return limits;
    }
    Json::Value members;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(data);
    // The data is JSON text and is parsed a second time here. A string member that itself holds an
    // object's text works as well.
    if (!Json::parseFromStream(builder, stream, &members, &errors) || !members.isObject()) {
        REPORTER_LOG(1, "getP2PClientLimit>fail>data:%s\n", data.c_str());
        return limits;
    }
    std::istringstream ids(deviceIds);
    // Looks up just the ids that were asked for, so extra members of the answer are ignored. For
    // "d1,d2" and {"d1":"4"} the result holds d1 with 4 and leaves d2 out, which is how a caller
    // sees that it is still unknown.
    for (std::string id; std::getline(ids, id, ',');) {
        std::string value = getJsonValue(members, id);
        int limit = 0;
        if (!value.empty() && decimalValue(value, limit)) {
            limits[id] = limit;
        }
    }
    REPORTER_LOG(4, "get limit info:%d>deviceIds:%s\n", static_cast<int>(limits.size()), deviceIds.c_str());
    return limits;
}

int CP2pInfoReporter::getP2PClientCount(const std::string& deviceId, int channelId, int streamId)
{
    CTrace trace("getP2PClientCount");
    if (deviceId.empty()) {
        REPORTER_LOG(1, "deviceId is empty\n");
        return -1;
    }
    std::string data;
    if (!request(clientCountPath,
                 {{"did", deviceId}, {"cid", std::to_string(channelId)}, {"sid", std::to_string(streamId)}}, data)) {
        return -1;
    }
    Json::Value members;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(data);
    std::string online;
    // online stays empty when the text does not parse, when it is no object or when the member is
    // missing, so one test below covers these cases.
    if (Json::parseFromStream(builder, stream, &members, &errors)) {
        online = getJsonValue(members, "online");
    }
    int count = 0;
    if (online.empty() || !decimalValue(online, count)) {
        REPORTER_LOG(1, "getP2PClientCount>fail>data:%s\n", data.c_str());
        return -1;
    }
    // A negative number from the service is passed on as it is; getStreamMode treats it as a
    // failure.
    return count;
}

int CP2pInfoReporter::reportPullStream(const std::string& clientId, const std::string& deviceId, int channelId,
                                       int streamId, int streamMode)
{
    CTrace trace("reportPullStream");
    if (clientId.empty() || deviceId.empty()) {
        REPORTER_LOG(1, "clientId or deviceId is empty\n");
        return -1;
    }
    // Filled by request but not used: success of the call is the whole result.
    std::string data;
    return request(pullStreamPath,
                   {{"did", deviceId},
                    {"cid", std::to_string(channelId)},
                    {"sid", std::to_string(streamId)},
                    {"client", clientId},
                    {"state", std::to_string(streamMode)}},
                   data)
               ? 0
               : -1;
}

int CP2pInfoReporter::reportStopPullStream(const std::string& clientId, const std::string& deviceId, int channelId,
                                           int streamId)
{
    CTrace trace("reportStopPullStream");
    if (clientId.empty() || deviceId.empty()) {
        REPORTER_LOG(1, "clientId or deviceId is empty\n");
        return -1;
    }
    std::string data;
    // Names the stream by the same four values as reportPullStream; the mode is not sent.
    return request(stopPullStreamPath,
                   {{"did", deviceId},
                    {"cid", std::to_string(channelId)},
                    {"sid", std::to_string(streamId)},
                    {"client", clientId}},
                   data)
               ? 0
               : -1;
}

int CP2pInfoReporter::reportP2PTraversalInfo(const std::string& deviceId, const std::string& deviceNatIp,
                                             int deviceNatPort, const std::string& clientNatIp, int clientNatPort,
                                             int traversalInfo)
{
    CTrace trace("reportP2PTraversalInfo");
    // A colon cannot occur in a dotted IPv4 address, so it marks IPv6, which does not fit the
    // 32-bit form sent below. This comes before encoding so that IPv6 counts as skipped, with 0,
    // and not as a failure.
    if (deviceNatIp.find(':') != std::string::npos || clientNatIp.find(':') != std::string::npos) {
        REPORTER_LOG(4, "is ipv6 address!!!>dIp:%s>cIp:%s\n", deviceNatIp.c_str(), clientNatIp.c_str());
        return 0;
    }
    const std::string deviceIp = encodeIp(deviceNatIp);
    const std::string clientIp = encodeIp(clientNatIp);
    // One unusable address is enough to send nothing.
    if (deviceIp.empty() || clientIp.empty()) {
        return -1;
    }
    std::string data;
    return request(traversalPath,
                   {{"did", deviceId},
                    {"dip", deviceIp},
                    {"dport", std::to_string(deviceNatPort)},
                    {"cip", clientIp},
                    {"cport", std::to_string(clientNatPort)},
                    {"result", std::to_string(traversalInfo)}},
                   data)
               ? 0
               : -1;
}

bool CP2pInfoReporter::addDeviceInfo(const std::string& deviceIds)
{
    CTrace trace("addDeviceInfo");
    std::vector<std::string> ids = parseJsonArray(deviceIds);
    if (ids.empty()) {
        REPORTER_LOG(1, "parseJsonArray>fail>json:%s\n", deviceIds.c_str());
        return false;
    }
    bool updated = false;
    {
        Infra::CGuard guard(m_limitLock);
        for (const std::string& id : ids) {
            // emplace must stand left of the ||, or ids after the first new one would not be
            // inserted. It leaves an existing entry alone: with a at 4, adding a and b keeps 4 and
            // puts b in with -1.
            updated = m_limits.emplace(id, -1).second || updated;
        }
    }
    REPORTER_LOG(4, "limitMapHaveUpdated>%s\n", updated ? "YES" : "NO");
    // Started after the guard's block, because the pass takes the same lock. With no new id there
    // is nothing to start, and the call still succeeds.
    return updated ? CreateThread() : true;
}

bool CP2pInfoReporter::deleteDeviceInfo(const std::string& deviceIds)
{
    CTrace trace("deleteDeviceInfo");
    std::vector<std::string> ids = parseJsonArray(deviceIds);
    if (ids.empty()) {
        REPORTER_LOG(1, "parseJsonArray>fail>json:%s\n", deviceIds.c_str());
        return false;
    }
    size_t erased = 0;
    {
        Infra::CGuard guard(m_limitLock);
        for (const std::string& id : ids) {
            // erase gives 1 or 0, so an id listed twice counts once. If none of the ids was in the
            // table, the result is false.
            erased += m_limits.erase(id);
        }
    }
    REPORTER_LOG(4, "delete device info count:%d>deviceIds:%s\n", static_cast<int>(erased), deviceIds.c_str());
    return erased > 0;
}

void CP2pInfoReporter::threadProc()
{
    std::vector<std::string> unknown;
    {
        // The ids are copied out so that the request below runs without the lock and callers can
        // use the table meanwhile.
        Infra::CGuard guard(m_limitLock);
        for (const auto& entry : m_limits) {
            if (entry.second == -1) {
                unknown.push_back(entry.first);
            }
        }
    }
    if (unknown.empty()) {
        return;
    }
    std::map<std::string, int> fetched = getP2PClientLimit(joined(unknown));
    Infra::CGuard guard(m_limitLock);
    for (const auto& entry : fetched) {
        // Ids the service gave no limit for are absent from fetched and keep -1, so a later pass
        // or getStreamMode asks for them again.
        m_limits[entry.first] = entry.second;
    }
}

int CP2pInfoReporter::getStreamMode(const std::string& deviceId, int channelId, int streamId)
{
    CTrace trace("getStreamMode");
    int limit = 0;
    {
        Infra::CGuard guard(m_limitLock);
        auto known = m_limits.find(deviceId);
        // An entry of -1 is handled like a missing one: the limit is fetched now without waiting
        // for the thread.
        if (known != m_limits.end() && known->second != -1) {
            limit = known->second;
        } else {
            REPORTER_LOG(4, "this device %s>%s\n", known == m_limits.end() ? "not exist" : "invalid",
                         deviceId.c_str());
            // Held during the fetch, so the table's writers wait for it.
            std::map<std::string, int> fetched = getP2PClientLimit(deviceId);
            if (fetched.empty()) {
                REPORTER_LOG(1, "getP2PClientLimit>fail\n");
                return -1;
            }
            auto value = fetched.find(deviceId);
            // The fetch splits its argument at commas, so a non-empty result lacks deviceId just
            // when that holds a comma. The limit is then 0.
            limit = value != fetched.end() ? value->second : 0;
            // Cached even for a device that was not added before, so the next call skips this
            // fetch.
            m_limits[deviceId] = limit;
        }
    }
    // Runs after the lock is released. The count is asked for on each call, while the limit comes
    // from the table once known.
    int count = getP2PClientCount(deviceId, channelId, streamId);
    if (count < 0) {
        REPORTER_LOG(1, "getP2PClientCount>fail\n");
        return -1;
    }
    // With a limit of 4, a count of 3 gives 0 and a count of 4 gives 1. A limit of 0 gives 1 for
    // every count that gets here.
    int mode = count >= limit ? 1 : 0;
    REPORTER_LOG(4, "deviceId:%s, p2pClientLimit:%d, p2pClientCount:%d, streamMode:%s\n", deviceId.c_str(), limit,
                 count, mode == 1 ? "MODE_MTS" : "MODE_P2P");
    return mode;
}

std::map<std::string, int> CP2pInfoReporter::limits()
{
    Infra::CGuard guard(m_limitLock);
    // The copy is made before the guard is destroyed, so it is taken under the lock.
    return m_limits;
}

} // namespace TVCommon
} // namespace Orvik
