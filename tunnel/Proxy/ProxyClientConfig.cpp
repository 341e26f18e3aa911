/*
 * Keeps the option values of one client in an array indexed by option id, next to the credential
 * for local channels. A constant table gives each id its kind, default and log lines; the
 * constructor copies the defaults, and setConfig checks a new value against the kind and the
 * limits of its id before storing it. One lock covers every access after construction, so checks
 * that involve two values see a matching pair.
 */
#include "tunnel/Proxy/ProxyClientConfig.h"

#include <cstdint>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using NATTraver::logError;
using NATTraver::logTrace;
using NATTraver::logWarning;

namespace {

// refusedLine may be null only for switches, because setConfig accepts any value for them and so
// never prints it.
struct OptionEntry {
    bool isSwitch;
    int defaultValue;
    const char* setLine;
    const char* refusedLine;
};

// By option id.
const OptionEntry options[] = {
    {true, 1, "set config[PortGuess] value[%d]\r\n", nullptr},
    {false, 1280, "set config [Mtu] value[%d]\r\n", "[MTU] invalid value[%d]\r\n"},
    {true, 1, "set config[Upnp] value[%d]\r\n", nullptr},
    {true, 1, "set config[Relay] value[%d]\r\n", nullptr},
    {false, 4, "set config[Ptcp Thread Num] value[%d]\r\n", "[Ptcp Thread Num] invalid value[%d]\r\n"},
    {false, 524288, "set config[Session Recv Buffer] value[%d]\r\n", "[Session Recv Buffer] invalid value[%d]\r\n"},
    {false, 131072, "set config[PTCP Send Buffer] value[%d]\r\n", "[PTCP Send Buffer] invalid value[%d]\r\n"},
    {false, 65535, "set config[PTCP Recv Buffer] value[%d]\r\n", "[PTCP Recv Buffer] invalid value[%d]\r\n"},
    {false, 524288, "set config[Session Send Buffer] value[%d]\r\n", "[Session Send Buffer] invalid value[%d]\r\n"},
    {true, 1, "set config[Local] value[%d]\r\n", nullptr},
    {true, 1, "set config[Link Switch] value[%d]\r\n", nullptr},
};
const unsigned int optionCount = sizeof(options) / sizeof(options[0]);
// Checks the length alone, not the order: a new row must stand at the position of its id.
static_assert(optionCount == optionLinkSwitch + 1, "one entry per option id");

} // namespace

CProxyClientConfig::CProxyClientConfig()
{
    // The defaults skip the checks in setConfig, so the table must obey them by itself: 65535 +
    // 296 = 65831 is below the send buffer's 131072.
    for (unsigned int id = 0; id < optionCount; ++id) {
        m_values[id] = options[id].defaultValue;
    }
}

bool CProxyClientConfig::setConfig(unsigned int id, int value)
{
    // Held from the check to the store, so two threads changing the send and receive buffers
    // cannot each pass against a value the other is replacing.
    Infra::CGuard guard(m_lock);
    if (id >= optionCount) {
        NAT_LOG(logWarning, "Invalid option[%u].\r\n", id);
        return false;
    }
    const OptionEntry& entry = options[id];
    bool valid = entry.isSwitch || value > 0;
    switch (id) {
    case optionMtu:
        // A larger packet would not fit the receiving side's datagram buffer.
        valid = valid && value <= maxMtu;
        break;
    // With the default receive buffer of 65535 the send buffer must exceed 65831: 65831 is refused
    // and 65832 taken. The sum is made in 64 bits so it cannot overflow.
    case optionPtcpSendBuffer:
        // PhonyTcp asserts this pair at construction and would end the program.
        valid = valid && static_cast<int64_t>(m_values[optionPtcpRecvBuffer]) + minPacketLength < value;
        break;
    case optionPtcpRecvBuffer:
        // The same rule from the other side: with a send buffer of 131072 the largest value taken
        // is 130775. To raise both beyond the present limits, raise the send buffer first; to
        // lower both, the receive buffer.
        valid = valid && static_cast<int64_t>(value) + minPacketLength < m_values[optionPtcpSendBuffer];
        break;
    default:
        break;
    }
    if (!valid) {
        NAT_LOG(logWarning, entry.refusedLine, value);
        return false;
    }
    // A switch stores 1 for any non-zero value, so 7 becomes 1, although the trace line shows the
    // 7.
    m_values[id] = entry.isSwitch ? (value != 0 ? 1 : 0) : value;
    NAT_LOG(logTrace, entry.setLine, value);
    return true;
}

int CProxyClientConfig::getConfig(unsigned int id)
{
    Infra::CGuard guard(m_lock);
    if (id >= optionCount) {
        NAT_LOG(logError, "Invalid option[%u].\r\n", id);
        return -1;
    }
    return m_values[id];
}

// Both texts change under one lock, so getLocalCredential cannot return a new user with an old
// password.
void CProxyClientConfig::setLocalCredential(const std::string& user, const std::string& password)
{
    Infra::CGuard guard(m_lock);
    m_localUser = user;
    m_localPassword = password;
}

void CProxyClientConfig::getLocalCredential(std::string& user, std::string& password)
{
    Infra::CGuard guard(m_lock);
    user = m_localUser;
    password = m_localPassword;
}

} // namespace Tou
} // namespace Orvik
