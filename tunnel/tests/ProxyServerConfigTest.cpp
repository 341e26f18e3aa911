// The device end's option store: its defaults, the values it refuses, the
// ids it has no option for, and the local credential.
#include "tunnel/Proxy/ProxyServerConfig.h"

#include <gtest/gtest.h>

#include "tunnel/tests/LogLines.h"

using namespace Orvik::Tou;
using TunnelTest::CLogLines;

namespace {

TEST(ProxyServerConfig, DefaultsAndRules)
{
    struct Case {
        unsigned int id;
        int defaultValue;
        int set;
        bool taken;
        int after;
    } cases[] = {
        { optionMtu, 1280, 0, false, 1280 },
        { optionMtu, 1280, 1400, true, 1400 },
        { optionUpnp, 1, 0, true, 0 },
        { optionPtcpThreadNum, 4, -1, false, 4 },
        { optionSessionRecvBuffer, 524288, 65536, true, 65536 },
        { optionPtcpSendBuffer, 131072, 0, false, 131072 },
        { optionPtcpRecvBuffer, 65535, 32768, true, 32768 },
        { optionSessionSendBuffer, 524288, 1, true, 1 },
        { optionLocal, 1, 7, true, 1 },
        { optionLocal, 1, 0, true, 0 },
        // Remote commands are off until the device's owner allows them.
        { optionRemoteCommand, 0, 5, true, 1 },
        { optionRemoteCommand, 0, 0, true, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        CProxyServerConfig config;
        EXPECT_EQ(c.defaultValue, config.getConfig(c.id));
        EXPECT_EQ(c.taken, config.setConfig(c.id, c.set));
        EXPECT_EQ(c.after, config.getConfig(c.id));
    }
}

// Port guessing lives in the link-through server; the device end has no
// relay or link-switch option.
TEST(ProxyServerConfig, IdsWithoutAnOption)
{
    CLogLines log;
    CProxyServerConfig config;
    for (unsigned int id : { 0u, 3u, 10u, 12u, 1000u }) {
        SCOPED_TRACE(id);
        log.clear();
        EXPECT_FALSE(config.setConfig(id, 1));
        EXPECT_EQ(-1, config.getConfig(id));
        EXPECT_TRUE(log.contains("Invalid option[" + std::to_string(id) + "].\r\n")) << log.text();
    }
}

// A Syn may name 127.0.0.1 and the listed addresses, nothing else.
TEST(ProxyServerConfig, SynTargets)
{
    CProxyServerConfig config;
    const struct {
        const char* ip;
        bool before;
        bool after;
    } cases[] = {
        { "127.0.0.1", true, true },
        { "10.200.0.9", false, false },
        { "192.168.1.20", false, true },
        { "127.0.0.2", false, false },
        { "0.0.0.0", false, false },
        { "255.255.255.255", false, false },
        { "not an address", false, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.before, config.isSynTargetAllowed(c.ip)) << c.ip;
    }
    EXPECT_FALSE(config.setSynAllowList({ "192.168.1.20", "bogus" }));
    EXPECT_FALSE(config.isSynTargetAllowed("192.168.1.20"));
    EXPECT_TRUE(config.setSynAllowList({ "192.168.1.20" }));
    for (const auto& c : cases) {
        EXPECT_EQ(c.after, config.isSynTargetAllowed(c.ip)) << c.ip;
    }
}

TEST(ProxyServerConfig, LocalCredentialIsASetting)
{
    CProxyServerConfig config;
    std::string user;
    std::string password = "unset";
    config.getLocalCredential(user, password);
    EXPECT_EQ("P2PClient", user);
    EXPECT_EQ("", password);
    config.setLocalCredential("installer", "s3cret");
    config.getLocalCredential(user, password);
    EXPECT_EQ("installer", user);
    EXPECT_EQ("s3cret", password);
}

} // namespace
