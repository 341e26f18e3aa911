// Address texts of the signalling bodies: the candidate lists, public and
// mapped addresses and identifiers that peers exchange, turned into the ICE
// agent's candidate record and back.
#pragma once

#include <list>
#include <string>

#include "tunnel/P2PSDK/SignalBody.h"
#include "tunnel/iceagent/ICEAgent.h"

namespace Orvik {
namespace Tou {

struct HostPort {
    std::string host;
    int port = 0;
};

// Stateless; any thread, on caller-owned records.
class CP2PMessageParser {
public:
    // Appends the addresses of "a,b,...:port", at most maxCount of them.
    bool string2Addr(const std::string& value, NATTraver::IceAgentConfig& config, int maxCount);
    // Clears the record and fills the peer's candidates and identifier.
    bool parseAddrInfo(SignalBody& body, NATTraver::IceAgentConfig& config);
    void string2Identify(const std::string& value, NATTraver::IceAgentConfig& config);
    // Leaves the record unchanged when the text has no colon.
    void string2HostPort(const std::string& value, HostPort& hostPort);

    bool buildAddrInfo(const NATTraver::IceAgentConfig& config, const std::list<std::string>& localAddrs,
                       SignalBody& body, int maxCount);
    bool buildPubAddrInfo(const NATTraver::IceAgentConfig& config, const std::string& host, int port,
                          SignalBody& body);
    bool buildPortMapInfo(const NATTraver::IceAgentConfig& config, const std::list<std::string>& localAddrs,
                          SignalBody& body, const std::string& mappedHost, int mappedPort);
    bool buildAgentAddr(const std::string& host, int port, SignalBody& body);

    // The identity text of eight identifier bytes ("a 0 ff 10 ...").
    static std::string identifyText(const unsigned char* id);
};

} // namespace Tou
} // namespace Orvik
