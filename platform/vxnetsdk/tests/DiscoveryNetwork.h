// The test program runs in a network namespace of its own, made before the
// first test: loopback up, and a veth pair vxd0 (10.66.0.1) and vxd1
// (10.66.0.2) whose ends both carry multicast, so a search sends its Probes
// out of both and responders listen on vxd1. Nothing leaves the machine.
// Tests that need it derive from DiscoveryNetwork and are skipped where the
// namespace cannot be made (no root). Peers started later inherit it.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "tunnel/tests/PeerProcess.h"

namespace DiscoveryTest {

constexpr const char* kSearchAddress = "10.66.0.1";
constexpr const char* kDeviceAddress = "10.66.0.2";
constexpr const char* kDeviceInterface = "vxd1";

inline std::string& networkError()
{
    static std::string error = "not set up yet";
    return error;
}

class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Made while the process has one thread: threads started later share it.
        if (unshare(CLONE_NEWNET) != 0) {
            networkError() = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        const std::string setup = "ip link set lo up && ip link add vxd0 type veth peer name vxd1"
                                  " && ip addr add 10.66.0.1/24 dev vxd0 && ip addr add 10.66.0.2/24 dev vxd1"
                                  " && ip link set vxd0 up && ip link set vxd1 up";
        if (std::system(("{ " + setup + "; } >/dev/null 2>&1").c_str()) != 0) {
            networkError() = "the veth pair cannot be made (iproute2)";
            return;
        }
        const bool carrier = Orvik::Test::eventually([] {
            return std::system("ip link show vxd0 | grep -q LOWER_UP && ip link show vxd1 | grep -q LOWER_UP") == 0;
        });
        networkError() = carrier ? std::string() : "the veth pair has no carrier";
    }
};

inline ::testing::Environment* const networkEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

class DiscoveryNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!networkError().empty()) {
            GTEST_SKIP() << "needs a network namespace of its own: " << networkError();
        }
    }
};

// A python responder on vxd1 for the devices ("KEY,TYPE,MODE[,VERSION]"),
// listening once this answers true.
inline bool startResponder(TunnelTest::CPeerProcess& process, const std::vector<std::string>& devices)
{
    std::vector<std::string> args = { "/usr/bin/python3", RESPONDER_SCRIPT, kDeviceAddress };
    args.insert(args.end(), devices.begin(), devices.end());
    return process.start(args) && process.waitFor("ready") == "ready";
}

} // namespace DiscoveryTest
