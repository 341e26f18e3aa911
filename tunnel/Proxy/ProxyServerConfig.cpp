/*
 * Holds the device end's settings: integer options, a local credential and the IPv4 addresses that
 * may be connection targets. A constant table indexed by option id supplies each default, tells
 * switches from positive numbers and carries the log lines, so setConfig() and getConfig() need no
 * code per option. One lock guards the stored values; address texts are parsed before it is taken.
 */
#include "tunnel/Proxy/ProxyServerConfig.h"

#include <arpa/inet.h>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

// Lines may be null where they are never used: a switch has no refusedLine because setConfig()
// accepts any value for it, and an entry that is not present is turned away before either line is
// read.
struct OptionEntry {
    bool present;
    bool isSwitch;
    int defaultValue;
    const char* setLine;
    const char* refusedLine;
};

// By option id. Port guessing lives in the link-through server; the device
// end has no relay or link-switch option.
const OptionEntry options[] = {
    {false, false, 0, nullptr, nullptr},
    {true, false, 1280, "set config [Mtu] value[%d]\r\n", "[MTU] invalid value[%d]\r\n"},
    {true, true, 1, "set config[Upnp] value[%d]\r\n", nullptr},
    {false, false, 0, nullptr, nullptr},
    {true, false, 4, "set config[Ptcp Thread Num] value[%d]\r\n", "[Ptcp Thread Num] invalid value[%d]\r\n"},
    {true, false, 524288, "set config[Session Recv Buffer] value[%d]\r\n", "[Session Recv Buffer] invalid value[%d]\r\n"},
    {true, false, 131072, "set config[PTCP Send Buffer] value[%d]\r\n", "[PTCP Send Buffer] invalid value[%d]\r\n"},
    {true, false, 65535, "set config[PTCP Recv Buffer] value[%d]\r\n", "[PTCP Recv Buffer] invalid value[%d]\r\n"},
    {true, false, 524288, "set config[Session Send Buffer] value[%d]\r\n", "[Session Send Buffer] invalid value[%d]\r\n"},
    {true, true, 1, "set config[Local] value[%d]\r\n", nullptr},
    {false, false, 0, nullptr, nullptr},
    // Off unless the owner turns it on: clients may not change the device's
    // buffers, MTU or discovery.
    {true, true, 0, "set config[Remote Command] value[%d]\r\n", nullptr},
};
const unsigned int optionCount = sizeof(options) / sizeof(options[0]);
// A row's position is its id. The assertion catches a missing or extra row, but not two rows in
// the wrong order.
static_assert(optionCount == optionRemoteCommand + 1, "one entry per option id");

} // namespace

CProxyServerConfig::CProxyServerConfig()
{
    for (unsigned int id = 0; id < optionCount; ++id) {
        m_values[id] = options[id].defaultValue;
    }
}

bool CProxyServerConfig::setConfig(unsigned int id, int value)
{
    Infra::CGuard guard(m_lock);
    // The range test must come first, since id indexes the table. Ids 0, 3 and 10 are in range but
    // not present, so they are refused like id 12.
    if (id >= optionCount || !options[id].present) {
        NAT_LOG(logWarning, "Invalid option[%u].\r\n", id);
        return false;
    }
    const OptionEntry& entry = options[id];
    if (!entry.isSwitch && value <= 0) {
        NAT_LOG(logWarning, entry.refusedLine, value);
        return false;
    }
    // A switch is stored as 0 or 1: setting id 2 to -5 stores 1, although the log line shows -5.
    // Other values are at least 1 here.
    m_values[id] = entry.isSwitch ? (value != 0 ? 1 : 0) : value;
    NAT_LOG(logTrace, entry.setLine, value);
    return true;
}

int CProxyServerConfig::getConfig(unsigned int id)
{
    Infra::CGuard guard(m_lock);
    if (id >= optionCount || !options[id].present) {
        NAT_LOG(logError, "Invalid option[%u].\r\n", id);
        // Cannot be mistaken for a setting, as stored values are never negative.
        return -1;
    }
    return m_values[id];
}

void CProxyServerConfig::setLocalCredential(const std::string& user, const std::string& password)
{
    // Both strings change under one lock, so a reader never gets a new user with an old password.
    Infra::CGuard guard(m_lock);
    m_localUser = user;
    m_localPassword = password;
}

void CProxyServerConfig::getLocalCredential(std::string& user, std::string& password)
{
    Infra::CGuard guard(m_lock);
    user = m_localUser;
    password = m_localPassword;
}

bool CProxyServerConfig::setSynAllowList(const std::vector<std::string>& addresses)
{
    // Collected apart from the live list: one bad entry returns false and leaves the old list in
    // force. Success replaces the whole list, and an empty vector leaves only loopback allowed.
    std::vector<uint32_t> parsed;
    for (const std::string& text : addresses) {
        struct in_addr address;
        if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
            NAT_LOG(logWarning, "invalid allowed address[%s].\r\n", text.c_str());
            return false;
        }
        parsed.push_back(address.s_addr);
    }
    Infra::CGuard guard(m_lock);
    m_synAllowed.swap(parsed);
    return true;
}

bool CProxyServerConfig::isSynTargetAllowed(const char* ip)
{
    struct in_addr address;
    if (ip == nullptr || inet_pton(AF_INET, ip, &address) != 1) {
        return false;
    }
    if (address.s_addr == htonl(INADDR_LOOPBACK)) {
        return true;
    }
    Infra::CGuard guard(m_lock);
    for (uint32_t allowed : m_synAllowed) {
        if (allowed == address.s_addr) {
            return true;
        }
    }
    return false;
}

} // namespace Tou
} // namespace Orvik
