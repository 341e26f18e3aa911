// The option store of the device end: the PTCP channel's buffers and thread
// count, the session buffers, whether local-network discovery runs, and the
// credential that local-network link requests must carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "tunnel/Proxy/ProxyClientConfig.h"

namespace Orvik {
namespace Tou {

enum { optionRemoteCommand = 11 };

// Called from the API thread, the "udp client thread" and the link-through
// server's thread; m_lock guards every field.
class CProxyServerConfig {
public:
    CProxyServerConfig();

    // False for a refused value or an id the device end has no option for.
    bool setConfig(unsigned int id, int value);
    // -1 for an id the device end has no option for.
    int getConfig(unsigned int id);

    // What a "local-channel" request must be signed with; clients sign it
    // as "P2PClient" with an empty password unless told otherwise.
    void setLocalCredential(const std::string& user, const std::string& password);
    void getLocalCredential(std::string& user, std::string& password);

    // The addresses besides 127.0.0.1 that a client's Syn may name: without
    // them the device would relay TCP into its whole network. False, list
    // unchanged, when a text is not an IPv4 address.
    bool setSynAllowList(const std::vector<std::string>& addresses);
    bool isSynTargetAllowed(const char* ip);

private:
    // Indexed by option id; switches hold 0 or 1, ids 0, 3 and 10 unused.
    int m_values[optionRemoteCommand + 1];
    std::string m_localUser = "P2PClient";
    std::string m_localPassword;
    std::vector<uint32_t> m_synAllowed; // network order
    Infra::CSimpleMutex m_lock;
};

} // namespace Tou
} // namespace Orvik
