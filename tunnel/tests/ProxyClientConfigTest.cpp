/*
 * Checks the option store of the tunnel client on its own, with no client or network. Each test
 * builds its own store, so no setting carries over from one test to the next. Where log output
 * matters, a capture is opened before the call under test, and the logged line is judged by both
 * its text and its level word. The two PTCP buffer sizes limit each other, so the order in which
 * they are set decides whether a value is accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/Proxy/ProxyClientConfig.h"
#include "tunnel/tests/LogLines.h"

using Orvik::Tou::CProxyClientConfig;
using TunnelTest::CLogLines;

TEST(ProxyClientConfig, FreshStoreAnswersTheDefaults)
{
    CProxyClientConfig config;
    // The position in this array is the option id, so the order matters; its length makes the loop
    // read ids 0 to 10.
    const int defaults[] = {1, 1280, 1, 1, 4, 524288, 131072, 65535, 524288, 1, 1};
    for (unsigned int id = 0; id < sizeof(defaults) / sizeof(defaults[0]); ++id) {
        EXPECT_EQ(config.getConfig(id), defaults[id]) << "option " << id;
    }
}

// Each setting on a fresh store: its answer, what getConfig answers after it,
// and the line it logs with that line's level word.
TEST(ProxyClientConfig, SettingsTheirAnswersAndLines)
{
    // A refused value leaves the default in place. Options 2 and 3 read back as 1 for any nonzero
    // value tried here, though the log shows the raw number: -5 is logged, 1 is stored.
    const struct {
        unsigned int id;
        int value;
        bool accepted;
        int after;
        const char* line;
        const char* word;
    } cases[] = {
        {0, 0, true, 0, "set config[PortGuess] value[0]\r\n", "trace "},
        {3, -5, true, 1, "set config[Relay] value[-5]\r\n", "trace "},
        {2, 7, true, 1, "set config[Upnp] value[7]\r\n", "trace "},
        {9, 0, true, 0, "set config[Local] value[0]\r\n", "trace "},
        {10, 0, true, 0, "set config[Link Switch] value[0]\r\n", "trace "},
        {1, 0, false, 1280, "[MTU] invalid value[0]\r\n", "warn  "},
        {1, -1, false, 1280, "[MTU] invalid value[-1]\r\n", "warn  "},
        {1, 1400, true, 1400, "set config [Mtu] value[1400]\r\n", "trace "},
        {1, 2012, true, 2012, "set config [Mtu] value[2012]\r\n", "trace "},
        // A Tou packet above this would not fit the peer's 2048-byte read.
        {1, 2013, false, 1280, "[MTU] invalid value[2013]\r\n", "warn  "},
        {1, 65536, false, 1280, "[MTU] invalid value[65536]\r\n", "warn  "},
        {4, 0, false, 4, "[Ptcp Thread Num] invalid value[0]\r\n", "warn  "},
        {4, 8, true, 8, "set config[Ptcp Thread Num] value[8]\r\n", "trace "},
        {5, -3, false, 524288, "[Session Recv Buffer] invalid value[-3]\r\n", "warn  "},
        {5, 1000, true, 1000, "set config[Session Recv Buffer] value[1000]\r\n", "trace "},
        {8, 0, false, 524288, "[Session Send Buffer] invalid value[0]\r\n", "warn  "},
        {8, 99, true, 99, "set config[Session Send Buffer] value[99]\r\n", "trace "},
        // PhonyTcp asserts receive + 296 < send; the receive buffer is 65535.
        {6, 65535 + 296, false, 131072, "[PTCP Send Buffer] invalid value[65831]\r\n", "warn  "},
        {6, 65535 + 297, true, 65535 + 297, "set config[PTCP Send Buffer] value[65832]\r\n", "trace "},
        {6, 1000, false, 131072, "[PTCP Send Buffer] invalid value[1000]\r\n", "warn  "},
        {6, 0, false, 131072, "[PTCP Send Buffer] invalid value[0]\r\n", "warn  "},
        // ... and the send buffer is 131072.
        {7, 131072 - 296, false, 65535, "[PTCP Recv Buffer] invalid value[130776]\r\n", "warn  "},
        {7, 131072 - 297, true, 131072 - 297, "set config[PTCP Recv Buffer] value[130775]\r\n", "trace "},
        {7, 2147483647, false, 65535, "[PTCP Recv Buffer] invalid value[2147483647]\r\n", "warn  "},
        {7, 0, false, 65535, "[PTCP Recv Buffer] invalid value[0]\r\n", "warn  "},
        {11, 1, false, -1, "Invalid option[11].\r\n", "warn  "},
        {4000000000u, 1, false, -1, "Invalid option[4000000000].\r\n", "warn  "},
    };
    for (const auto& c : cases) {
        // A new store for each row keeps the limits at their defaults. With a shared one, the
        // accepted 65832 for option 6 would make the later 130775 for option 7 fail.
        CProxyClientConfig config;
        CLogLines log(Orvik::Infra::printLevelTrace);
        EXPECT_EQ(config.setConfig(c.id, c.value), c.accepted) << c.id << " = " << c.value;
        // Fetched before getConfig runs below, because reading an unknown id logs the same text at
        // error level.
        std::string line = log.lineWith(c.line);
        ASSERT_FALSE(line.empty()) << c.id << " = " << c.value << ": " << log.text();
        EXPECT_NE(line.find(c.word), std::string::npos) << line;
        EXPECT_EQ(config.getConfig(c.id), c.after) << c.id << " = " << c.value;
    }
}

// Both PTCP buffers can still grow, send first.
TEST(ProxyClientConfig, PtcpBuffersGrowTogetherSendFirst)
{
    CProxyClientConfig config;
    // 262144 + 296 is not below the default send buffer of 131072, so growing the receive side
    // first is refused.
    EXPECT_FALSE(config.setConfig(7, 262144));
    EXPECT_TRUE(config.setConfig(6, 524288));
    EXPECT_TRUE(config.setConfig(7, 262144));
    EXPECT_EQ(config.getConfig(6), 524288);
    EXPECT_EQ(config.getConfig(7), 262144);
    // 262440 only equals receive + 296, and the comparison is strict, so the earlier size stays.
    EXPECT_FALSE(config.setConfig(6, 262144 + 296));
    EXPECT_EQ(config.getConfig(6), 524288);
}

TEST(ProxyClientConfig, UnknownIdIsAnErrorWhenRead)
{
    CProxyClientConfig config;
    CLogLines log(Orvik::Infra::printLevelError);
    EXPECT_EQ(config.getConfig(11), -1);
    std::string line = log.lineWith("Invalid option[11].\r\n");
    ASSERT_FALSE(line.empty()) << log.text();
    // Reading an unknown id logs an error, while setting one logs a warning with the same text.
    EXPECT_NE(line.find("error "), std::string::npos) << line;
}
