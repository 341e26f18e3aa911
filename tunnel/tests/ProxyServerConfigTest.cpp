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
        { optionRemoteCommand, 1, 0, true, 0 },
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
