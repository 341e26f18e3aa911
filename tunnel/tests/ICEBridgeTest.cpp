// Two ICE agents in two processes, each in a network namespace of its own,
// on one bridge (10.200.0.0/24) in the test's namespace. Each agent guesses
// 17 ports of its peer's candidate; they must report each other's addresses.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/iceagent/ICEAgent.h"
#include "tunnel/tests/UdpSupport.h"

using namespace Orvik::NATTraver;

// Runs the program a second time for each agent and steers both copies from the parent test. The
// parent forks a child per role, tells it its part through environment variables, and joins its
// namespace to the bridge. Over two pipes they then go in lockstep: "r" when the child can be
// given a device, "l" when its socket is bound, "g" from the parent to begin, and finally one
// result line. The modes differ only in the agents' settings and the result expected.
extern char** environ;

namespace {

const char* const ips[] = { "10.200.0.1", "10.200.0.2" };
// Role 1 is off firstPort, so role 0 reaches it only by guessing: 40007 is the eighth port of
// 40000 to 40016.
const int ports[] = { 40000, 40007 };
const int firstPort = 40000;
const uint8_t ids[2][8] = { { 'a', 1, 2, 3, 4, 5, 6, 7 }, { 'b', 1, 2, 3, 4, 5, 6, 7 } };
const uint8_t foreignId[8] = { 'f', 1, 2, 3, 4, 5, 6, 7 };
// Both children use the same name, which cannot clash because interface names belong to a
// namespace.
const char* const peerDevice = "icepeer";

class ICEBridge : public NetTest::PrivateNetwork { };

int run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or an
// error ends the line too, so a child that died early gives an empty or partial string and the
// caller's comparison fails.
std::string readLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

struct Report {
    std::mutex mutex;
    int calls = 0;
    std::string line;
    void onResult(bool ok, IceConnInfo* info, void*)
    {
        // The count and the line change under one lock, so a poll that sees calls at 1 also finds
        // the line complete. info is read only on success.
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        line = ok ? std::string("ok ") + info->local.ip + ":" + std::to_string(info->local.port) + " " + info->peer.ip
                + ":" + std::to_string(info->peer.port)
                  : "fail";
    }
};

// One end in its child process.
struct Peer {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;

    bool start(int role, const std::string& mode)
    {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            return false;
        }
        // Built before the fork, leaving the child only close, execve and _exit to call. envp
        // points into these strings, so env must not change until execve has run. The pipe ends
        // keep their numbers across execve, which is why they can be passed as text.
        std::vector<std::string> env = { "ICE_BRIDGE_ROLE=" + std::to_string(role), "ICE_BRIDGE_MODE=" + mode,
            "ICE_BRIDGE_IN=" + std::to_string(down[0]), "ICE_BRIDGE_OUT=" + std::to_string(up[1]) };
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            envp.push_back(*e);
        }
        for (std::string& e : env) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);
        char program[] = "ICEBridgePeer";
        char filter[] = "--gtest_filter=ICEBridge.Peer";
        char* argv[] = { program, filter, nullptr };
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            execve("/proc/self/exe", argv, envp.data());
            // Reached only if execve failed; _exit skips the exit handlers and buffered output
            // copied from the parent.
            _exit(127);
        }
        // With the parent's copy of up[1] open, readLine would never see end of file after the
        // child's death.
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
        return pid > 0;
    }
    int finish()
    {
        close(toChild);
        close(fromChild);
        int status = 0;
        waitpid(pid, &status, 0);
        // Marks the child as reaped, so the destructor does not signal an id that may have been
        // reused.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // A test that stopped half-way ends its children by their id.
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
};

} // namespace

// The child's side: addresses its end of the veth pair, binds, waits for
// the word and runs its agent.
TEST_F(ICEBridge, Peer)
{
    const char* role = getenv("ICE_BRIDGE_ROLE");
    if (role == nullptr) {
        GTEST_SKIP() << "runs as a peer of TwoNamespacesOnABridge";
    }
    int self = atoi(role);
    int other = 1 - self;
    std::string mode = getenv("ICE_BRIDGE_MODE");
    int in = atoi(getenv("ICE_BRIDGE_IN"));
    int out = atoi(getenv("ICE_BRIDGE_OUT"));
    // Sent from the test body, after the fixture's set-up, so the parent can use this process id
    // to name the namespace for the veth end.
    ASSERT_EQ(write(out, "r\n", 2), 2);
    ASSERT_TRUE(Orvik::Test::eventually([] { return if_nametoindex(peerDevice) != 0; }, 60000));
    ASSERT_EQ(0,
        run(std::string("ip addr add ") + ips[self] + "/24 dev " + peerDevice + " && ip link set " + peerDevice
            + " up"));
    std::unique_ptr<TunnelTest::CUdpSocket> socket;
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            socket.reset(new TunnelTest::CUdpSocket(ips[self], ports[self]));
            return socket->fd() >= 0;
        },
        60000));
    ASSERT_EQ(write(out, "l\n", 2), 2);
    ASSERT_EQ(readLine(in), "g");

    IceAgentConfig config;
    std::memset(&config, 0, sizeof(config));
    config.socket = static_cast<uint32_t>(socket->fd());
    std::memcpy(config.localId, ids[self], 8);
    // In "foreign" mode only role 1 expects the wrong id; role 0 is set up correctly, yet both
    // must report failure.
    std::memcpy(config.peerId, mode == "foreign" && self == 1 ? foreignId : ids[other], 8);
    config.timeout = mode == "foreign" ? 3000 : 10000;
    IceCandidateEntry& entry = config.entries[0];
    std::strcpy(entry.ip, ips[other]);
    entry.port = firstPort;
    entry.firstPort = firstPort;
    entry.lastPort = firstPort + 16;
    config.count = 1;
    // Declared before the agent and so destroyed after it: the handler holds a pointer to this
    // object.
    Report report;
    CICEAgent agent;
    ASSERT_TRUE(agent.setConfig(config));
    ASSERT_TRUE(agent.setConnInfoHandler(ConnectionInfoHandler(&Report::onResult, &report), nullptr));
    if (mode == "scrambled") {
        ASSERT_TRUE(agent.setScrambleMode());
    }
    ASSERT_TRUE(agent.startConnectCheck());
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            std::lock_guard<std::mutex> guard(report.mutex);
            return report.calls == 1;
        },
        60000));
    std::string line = report.line + "\n";
    ASSERT_EQ(write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(ICEBridge, TwoNamespacesOnABridge)
{
    if (getenv("ICE_BRIDGE_ROLE") != nullptr) {
        GTEST_SKIP();
    }
    if (run("ip -V") != 0) {
        GTEST_SKIP() << "needs iproute2";
    }
    ASSERT_EQ(0, run("ip link add icebr type bridge && ip link set icebr up"));
    struct Case {
        const char* mode;
        bool success;
    } cases[] = { { "plain", true }, { "scrambled", true }, { "foreign", false } };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Peer peers[2];
        for (int role = 0; role < 2; ++role) {
            ASSERT_TRUE(peers[role].start(role, c.mode));
            ASSERT_EQ(readLine(peers[role].fromChild), "r");
            // The round is part of the name, as in "ice1p0", so a veth end still lingering from an
            // earlier round cannot clash.
            std::string host = "ice" + std::to_string(round) + "p" + std::to_string(role);
            ASSERT_EQ(0,
                run("ip link add " + host + " type veth peer name " + peerDevice + " netns "
                    + std::to_string(peers[role].pid) + " && ip link set " + host + " master icebr up"));
        }
        // Waits for both before releasing either, so no agent starts checking while its peer's
        // socket is still unbound.
        for (Peer& peer : peers) {
            ASSERT_EQ(readLine(peer.fromChild), "l");
        }
        for (Peer& peer : peers) {
            ASSERT_EQ(write(peer.toChild, "g\n", 2), 2);
        }
        std::string lines[2] = { readLine(peers[0].fromChild), readLine(peers[1].fromChild) };
        for (int role = 0; role < 2; ++role) {
            int other = 1 - role;
            std::string expected = c.success ? std::string("ok ") + ips[role] + ":" + std::to_string(ports[role]) + " "
                    + ips[other] + ":" + std::to_string(ports[other])
                                             : "fail";
            EXPECT_EQ(lines[role], expected) << "agent " << role;
        }
        for (Peer& peer : peers) {
            // A failed assertion in the child also shows here, as a non-zero exit code.
            EXPECT_EQ(peer.finish(), 0);
        }
        ++round;
    }
    run("ip link del icebr");
}
