// The ICE agent's receive path: datagrams from chosen loopback senders, each
// followed by a checking step, on an agent with two candidates (one with
// guessed ports). Plain or scrambled by the first byte. The agent must stay
// within its states and report a success only with both addresses filled.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/iceagent/ICEAgent.h"
#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace NATTraver {

struct IceAgentFuzzAccess {
    static void prepare(CICEAgent& agent)
    {
        agent.m_state = CICEAgent::stateChecking;
        agent.buildSessions(0);
    }
    static void receive(CICEAgent& agent, const uint8_t* data, int length, const Address& from, uint64_t now)
    {
        agent.receive(data, length, from, now);
    }
    static void step(CICEAgent& agent, uint64_t now) { agent.checkingStep(now); }
    static int state(CICEAgent& agent) { return agent.m_state; }
    static const IceConnInfo& result(CICEAgent& agent) { return agent.m_result; }
    static size_t sessions(CICEAgent& agent) { return agent.m_sessions.size(); }
};

} // namespace NATTraver
} // namespace Orvik

using namespace Orvik::NATTraver;

namespace {

const uint8_t peerId[8] = { 'p', 'e', 'e', 'r', 'i', 'd', '0', '1' };

// A socket whose datagrams go to loopback ports nobody listens on.
int agentSocket()
{
    static int fd = -1;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    return fd;
}

void noResult(bool, IceConnInfo*, void*) { }

} // namespace

// Input: a mode byte, then records of (sender byte, length byte, bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    setPrintLogLevel(0);
    IceAgentConfig config;
    std::memset(&config, 0, sizeof(config));
    config.socket = static_cast<uint32_t>(agentSocket());
    std::memcpy(config.localId, "localid0", 8);
    std::memcpy(config.peerId, peerId, 8);
    config.timeout = 2000;
    std::strcpy(config.entries[0].ip, "127.0.0.2");
    config.entries[0].firstPort = config.entries[0].port = 9;
    config.entries[0].lastPort = 11;
    std::strcpy(config.entries[1].ip, "127.0.0.3");
    config.entries[1].firstPort = config.entries[1].port = 9;
    config.entries[1].lastPort = 9;
    config.count = 2;
    CICEAgent agent;
    agent.setConfig(config);
    agent.setConnInfoHandler(ConnectionInfoHandler(&noResult), nullptr);
    if ((data[0] & 1) != 0) {
        agent.setScrambleMode();
    }
    IceAgentFuzzAccess::prepare(agent);

    uint64_t now = 0;
    size_t at = 1;
    while (at + 2 <= size && IceAgentFuzzAccess::state(agent) == CICEAgent::stateChecking) {
        uint8_t sender = data[at];
        size_t length = data[at + 1];
        at += 2;
        length = length < size - at ? length : size - at;
        char ip[16];
        std::snprintf(ip, sizeof(ip), "127.0.0.%d", 2 + (sender & 3));
        Address from(ip, static_cast<unsigned short>(9 + (sender >> 2 & 7)));
        if (length > 0) {
            IceAgentFuzzAccess::receive(agent, data + at, static_cast<int>(length), from, now);
        }
        at += length;
        now += 10 * (1 + (sender >> 5));
        IceAgentFuzzAccess::step(agent, now);
        if (IceAgentFuzzAccess::sessions(agent) > 16 + 4) {
            __builtin_trap();
        }
    }
    int state = IceAgentFuzzAccess::state(agent);
    if (state != CICEAgent::stateChecking && state != CICEAgent::stateSucceeded && state != CICEAgent::stateFailed) {
        __builtin_trap();
    }
    if (state == CICEAgent::stateSucceeded) {
        const IceConnInfo& result = IceAgentFuzzAccess::result(agent);
        if (result.peer.ip[0] == '\0' || result.peer.port == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
