// The "naastat" options and their answers, on the switches directly.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/Assistance.h"
#include "naa/NaaStat.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/R3Daemon.h"
#include "platform/console/Console.h"

using namespace Orvik::NetAutoAdaptor;

namespace {

// Drives the "naastat" switches first by direct calls, then through a console with a telnet
// client, and last while the channel pool shuts down. The switches are static and outlive a test,
// so the tests close what they opened. The console tests start the console component, the network
// framework and the R3 console before CAssistance::init, after which the command can be typed.
// Channel supplies a block for the pool's dump, and holdThenDump keeps the console busy during the
// shutdown.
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
        // The return value is 0 for refusals too; only the printed answer tells them apart.
        EXPECT_EQ(CNaaStat::onConsole(static_cast<int>(c.args.size()), c.args.data()), 0);
        EXPECT_TRUE(capture.contains(c.answer)) << c.args[0] << ": " << capture.text();
        EXPECT_EQ(CNaaStat::opened(), c.opened) << c.args[0];
        EXPECT_EQ(CNaaStat::dumpPeriodMs(), c.periodMs) << c.args[0];
    }
    // The row "--print x" switched the detail print off again after "--print 1".
    EXPECT_FALSE(CNaaStat::debug());
}

// A channel that stays open and prints its block for "--config".
struct Channel {
    int proc(int& keep)
    {
        // Leaving keep at 1 is what holds the channel in the pool, so that it is still there to be
        // counted and dumped.
        keep = 1;
        return 0;
    }
    void dump() { Orvik::Infra::printInfo("-channel block of the test channel-\n"); }
};

std::string telnet(const std::vector<std::string>& lines)
{
    // The port is asked for at each call, as R3Start was given 0 and not a fixed number. Every
    // line is wrapped in single quotes for the shell, so a line must not contain one itself.
    std::string command = std::string("/usr/bin/python3 ") + NET_TEST_DIR + "/r3_telnet.py " +
                          std::to_string(Orvik::NetFramework::R3GetPort()) + " 'Naa>'";
    for (const std::string& line : lines) {
        command += " '" + line + "'";
    }
    // Error output is merged in, so a failing script shows up in the test's message.
    return Orvik::Test::commandOutput(command + " 2>&1");
}

// The command through the console component and the R3 console, typed into
// a real telnet client.
TEST(NaaStat, ThroughTheConsoleAndATelnetClient)
{
    Orvik::Manager::initConsoleComponent();
    ASSERT_EQ(Orvik::NetFramework::InitNetFramework(4, 0), 0);
    ASSERT_EQ(Orvik::NetFramework::R3Start(0, "Naa", false), 0);
    // The command's info lines pass the print level while the capture lives.
    Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelInfo);
    // The 8 given here comes back in the dump as ConfigThreadNum, and the one channel added below
    // as ChannelNumber 1.
    ASSERT_EQ(CAssistance::init(8), 0);
    Channel channel;
    ASSERT_EQ(CAssistance::addChannel(5, {}, ChannelProc(&Channel::proc, &channel),
                                      ChannelDumpProc(&Channel::dump, &channel)),
              0);
    // The first "--config" comes before "-start" to get the refusal, the second one after it to
    // get the dump.
    std::string out = telnet({"naastat --config", "naastat -start", "naastat --config", "naastat --time 1",
                              "naastat --time 2", "naastat --time 300", "naastat --time 301", "naastat --time x",
                              "naastat --print 1", "naastat --version", "naastat -h", "naastat a b c",
                              "naastat -stop"});
    const char* expected[] = {
        "naastat is not open",
        "naastat opened!",
        "-      naastat global config information       -",
        "-ConfigThreadNum            :8",
        "-ChannelNumber              :1",
        "-channel block of the test channel-",
        "invalid parameter. valid time slot between (1 - 300s)!",
        "set print slot 2(s) success!",
        "set print slot 300(s) success!",
        "open detail print success!",
        "Version: 1.0.0, Complie time:Apr 15 2016",
        "- naastat [--help|-h]            :print this help information",
        "input naastat command parameter error",
        "naastat closed!",
    };
    // Each search starts where the last text was found, so the answers must come in this order.
    // Answers between them that are not listed are skipped.
    size_t at = 0;
    for (const char* text : expected) {
        size_t found = out.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << out;
        at = found;
    }
    // The period was last set to 300 seconds, so 5000 shows that "-stop" also took effect through
    // the console.
    EXPECT_EQ(CNaaStat::dumpPeriodMs(), 5000);
    // Undoes the "--print 1" typed above for the tests that follow. The temporary vector lives
    // until the end of the full expression, so its pointer is valid during the call.
    CNaaStat::onConsole(2, std::vector<const char*>{"--print", "0"}.data());

    CAssistance::uninit();
    // The same client now gets an unknown command, which shows that uninit withdrew "naastat"
    // while the console went on running.
    out = telnet({"naastat -h"});
    EXPECT_NE(out.find(":: command not found"), std::string::npos) << out;
    Orvik::NetFramework::R3Stop();
}

// Set on the console's thread and polled by the test's, hence atomic.
std::atomic<bool> s_holding{false};

// Runs on the console with its lock held: lets the pool start shutting down,
// then dumps it.
int holdThenDump(int, const char* const*)
{
    s_holding = true;
    Orvik::Infra::CThread::sleepMs(300);
    // "--config" is refused while the switch is closed, so it has to be opened first or the pool
    // would never be dumped.
    const char* start[] = {"-start"};
    const char* config[] = {"--config"};
    CNaaStat::onConsole(1, start);
    CNaaStat::onConsole(1, config);
    return 0;
}

// "naastat --config" on the console while the pool goes down: the console's
// lock and the pool's are never waited for the other way round.
TEST(NaaStat, UninitWhileTheConsoleDumpsThePool)
{
    Orvik::Manager::initConsoleComponent();
    ASSERT_EQ(Orvik::NetFramework::InitNetFramework(4, 0), 0);
    ASSERT_EQ(Orvik::NetFramework::R3Start(0, "Naa", false), 0);
    ASSERT_EQ(Orvik::NetFramework::R3RegisterTextCommand(Orvik::NetFramework::R3TextCommand(&holdThenDump),
                                                         "naahold", ""),
              0);
    ASSERT_EQ(CAssistance::init(8), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Orvik::NetFramework::R3GetPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const char line[] = "naahold\r\n";
    // One less than the array's size, to leave the terminating null out of what is sent.
    ASSERT_EQ(send(fd, line, sizeof(line) - 1, 0), static_cast<ssize_t>(sizeof(line) - 1));
    // The shutdown may begin only once the console is inside holdThenDump; started earlier, it
    // could finish before the two ever meet.
    ASSERT_TRUE(Orvik::Test::eventually([] { return s_holding.load(); }));
    // Outlives the test should the shutdown hang.
    static std::atomic<bool> done{false};
    // Detached, because joining a shutdown that hangs would block the test for good. This way the
    // wait below runs out and reports it.
    std::thread([] {
        CAssistance::uninit();
        done = true;
    }).detach();
    ASSERT_TRUE(Orvik::Test::eventually([] { return done.load(); })) << "console and pool wait for each other";
    // Closes the switch that holdThenDump opened, which also puts the dump period back.
    const char* stop[] = {"-stop"};
    CNaaStat::onConsole(1, stop);
    close(fd);
    Orvik::NetFramework::R3UnregisterCommand("naahold");
    Orvik::NetFramework::R3Stop();
}

} // namespace
