// The option store of one tunnel client: the link methods it tries, the
// PTCP channel's buffers and thread count, and the session packet size.
#pragma once

#include <string>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Tou {

// Option ids of VXProxySetOption and VXProxyGetOption.
enum ProxyOption {
    optionPortGuess = 0,
    optionMtu = 1,
    optionUpnp = 2,
    optionRelay = 3,
    optionPtcpThreadNum = 4,
    optionSessionRecvBuffer = 5,
    optionPtcpSendBuffer = 6,
    optionPtcpRecvBuffer = 7,
    optionSessionSendBuffer = 8,
    optionLocal = 9,
    optionLinkSwitch = 10
};

// Called from the API thread, the "Proxy Event Driver" thread and the link
// search thread; m_lock guards every field.
class CProxyClientConfig {
public:
    // A Tou packet travels in one PhonyTcp segment read into 2048 bytes:
    // 24 bytes of segment header and 12 of Tou header leave 2012.
    static const int maxMtu = 2012;
    // PhonyTcp needs its receive buffer plus this below its send buffer.
    static const int minPacketLength = 296;

    CProxyClientConfig();

    // False, keeping the old value, for a value out of range or an unknown id.
    bool setConfig(unsigned int id, int value);
    // -1 for an unknown id.
    int getConfig(unsigned int id);

    // What "local-channel" requests are signed with; the device end checks
    // the same setting, with the same default ("P2PClient", no password).
    void setLocalCredential(const std::string& user, const std::string& password);
    void getLocalCredential(std::string& user, std::string& password);

private:
    // Indexed by option id; switches hold 0 or 1.
    int m_values[optionLinkSwitch + 1];
    std::string m_localUser = "P2PClient";
    std::string m_localPassword;
    Infra::CSimpleMutex m_lock;
};

} // namespace Tou
} // namespace Orvik
