// The "naastat" options and their answers, on the switches directly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "naa/NaaStat.h"

using namespace Orvik::NetAutoAdaptor;

namespace {

TEST(NaaStat, OptionsSwitchesAndRefusals)
{
    struct Case {
        std::vector<const char*> args;
        const char* answer;
        bool opened;
        int periodMs;
    } cases[] = {
        {{"--config"}, "naastat is not open", false, 5000},
        {{"--time", "60"}, "naastat is not open", false, 5000},
        {{"--print", "1"}, "open detail print success!", false, 5000},
        {{"--version"}, "Version: 1.0.0, Complie time:Apr 15 2016", false, 5000},
        {{"-start"}, "naastat opened!", true, 5000},
        {{"--time", "1"}, "invalid parameter", true, 5000},
        {{"--time", "2"}, "set print slot 2(s) success!", true, 2000},
        {{"--time", "300"}, "set print slot 300(s) success!", true, 300000},
        {{"--time", "301"}, "invalid parameter", true, 300000},
        {{"--time", "abc"}, "invalid parameter", true, 300000},
        {{"--time", "4294967356"}, "invalid parameter", true, 300000},
        {{"--time"}, "lack of parameter", true, 300000},
        {{"--print", "2"}, "input param error!", true, 300000},
        {{"--print", "x"}, "close detail print success!", true, 300000},
        {{"-a", "1", "2"}, "input naastat command parameter error", true, 300000},
        {{"--nope"}, "input parameter error!", true, 300000},
        {{"-h"}, "[NetAutoAdaptor] naastat command help", true, 300000},
        {{"-stop"}, "naastat closed!", false, 5000},
    };
    for (const Case& c : cases) {
        Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelInfo);
        EXPECT_EQ(CNaaStat::onConsole(static_cast<int>(c.args.size()), c.args.data()), 0);
        EXPECT_TRUE(capture.contains(c.answer)) << c.args[0] << ": " << capture.text();
        EXPECT_EQ(CNaaStat::opened(), c.opened) << c.args[0];
        EXPECT_EQ(CNaaStat::dumpPeriodMs(), c.periodMs) << c.args[0];
    }
    EXPECT_FALSE(CNaaStat::debug());
}

} // namespace
