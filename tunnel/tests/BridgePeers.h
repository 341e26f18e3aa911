// Peer processes each in a network namespace of its own, joined to the test
// process's namespace by a bridge there: one veth pair per process, its
// inner end moved into the process's namespace before the command runs.
// Needs root, unshare and iproute2.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "tunnel/tests/PeerProcess.h"

namespace TunnelTest {

// Runs a shell command quietly; its exit status.
inline int run(const std::string& command)
{
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
}

// The network namespace of a process ("self" or a pid), as its link text.
inline std::string netNamespace(const std::string& process)
{
    char target[128];
    ssize_t n = readlink(("/proc/" + process + "/ns/net").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Starts command in a namespace of its own on the bridge: the veth pair is
// name0 (on the bridge) and name1 (inside, with the MAC). The script there
// waits for its end, runs setup (its addresses), brings the end up and execs
// the command once the bridge's end is up too (carrier), so that its first
// datagrams are not lost.
inline bool startOnBridge(CPeerProcess& process, const std::string& bridge, const std::string& name,
                          const std::string& setup, const std::vector<std::string>& command, const std::string& mac)
{
    std::string end = name + "1";
    std::string script = "while ! ip link show " + end + " >/dev/null 2>&1; do sleep 0.02; done; ip link set lo up"
                         " && " + setup + " && ip link set " + end + " up && while ! ip link show " + end +
                         " | grep -q LOWER_UP; do sleep 0.02; done; exec \"$@\"";
    std::vector<std::string> args = { "unshare", "-n", "--", "sh", "-c", script, "sh" };
    args.insert(args.end(), command.begin(), command.end());
    if (!process.start(args)) {
        return false;
    }
    // The veth end can move only once the child has its own namespace.
    std::string own = netNamespace("self");
    if (own.empty() || !Orvik::Test::eventually([&] {
            std::string child = netNamespace(std::to_string(process.pid()));
            return !child.empty() && child != own;
        })) {
        return false;
    }
    return run("ip link add " + name + "0 type veth peer name " + name + "1 address " + mac + " netns " +
               std::to_string(process.pid()) + " && ip link set " + name + "0 master " + bridge +
               " && ip link set " + name + "0 up") == 0;
}

} // namespace TunnelTest
