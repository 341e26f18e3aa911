// The debug console: command box, line editor and telnet filter as units,
// then the service on loopback through a plain socket and a real telnet
// client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/R3Daemon.h"

using namespace Orvik::NetFramework;
using Orvik::Test::eventually;

namespace {

// Both argument tests and the socket tests read this. It is cleared before each direct run, so an
// empty vector means that the command was not called.
std::vector<int32_t> s_args;
// Atomic because the trace callback raises it while the test thread polls it.
std::atomic<int> s_traceLines{0};

void countTrace(const char*)
{
    ++s_traceLines;
}

// Takes the ten numeric arguments a command can get and keeps them all, so a test sees which ones
// were parsed and which were filled in. The first three are also printed through R3Printf, which
// is how the socket tests see them as text. It returns 0, yet Run gives 1 for it: Run's result
// tells that a command ran, not what the command returned.
int32_t recordArgs(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h, int32_t i,
                   int32_t j)
{
    s_args = {a, b, c, d, e, f, g, h, i, j};
    R3Printf("args %d %d %d\n", a, b, c);
    return 0;
}

// Refusals come back as -1. The two that a maintainer would have to look for, a name already taken
// and a full box, also print an error, which the capture checks.
TEST(TFuncBox, RefusesNullDuplicateAndTheEntryBeyondTheLast)
{
    TFuncBox* box = new TFuncBox;
    Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelError);
    EXPECT_EQ(box->Register(nullptr, "x", ""), -1);
    EXPECT_EQ(box->Register(&recordArgs, nullptr, ""), -1);
    EXPECT_EQ(box->Register(&recordArgs, "threadpool", ""), 0);
    EXPECT_EQ(box->Register(&recordArgs, "threadpool", ""), -1);
    EXPECT_TRUE(capture.contains("TFuncBox::Register already exist!"));
    // The names must stay where they are while the box may point at them. Growing the vector would
    // move its strings, and a short string usually holds its characters inside itself, so the room
    // is reserved first. Being static, the vector also outlives the box.
    static std::vector<std::string> names;
    names.reserve(TFuncBox::maxCommands);
    // Starts at 1 because "threadpool" already holds one entry. The loop fills the other
    // maxCommands - 1, and "onemore" is then the first that does not fit.
    for (int i = 1; i < TFuncBox::maxCommands; ++i) {
        names.push_back("c" + std::to_string(i));
        ASSERT_EQ(box->Register(&recordArgs, names.back().c_str(), ""), 0);
    }
    EXPECT_EQ(box->Register(&recordArgs, "onemore", ""), -1);
    EXPECT_TRUE(capture.contains("CR3Daemon::Register func box full!"));
    delete box;
}

TEST(TFuncBox, RunsALineWithNumericArguments)
{
    // Stands in for an argument that is not a number. As a signed value it is -1128481604, which
    // is what the socket test below expects to see printed.
    const int32_t bad = static_cast<int32_t>(0xBCBCBCBCu);
    // Run gives 1 when a command ran, 0 for a blank line and -1 for an unknown name. Missing
    // arguments are 0, while malformed ones such as "--7", "-" and "12a" become bad. The eleventh
    // and twelfth arguments are dropped, and "recx" must not match "rec" by its beginning.
    struct Case {
        const char* line;
        int result;
        std::vector<int32_t> args;
    } cases[] = {
        {"rec 1", 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rec x", 1, {bad, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rec", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"  rec\t-7 --7 - 12a", 1, {-7, bad, bad, bad, 0, 0, 0, 0, 0, 0}},
        {"rec 1 2 3 4 5 6 7 8 9 10 11 12", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"recx 1", -1, {}},
        {"   ", 0, {}},
    };
    TFuncBox box;
    ASSERT_EQ(box.Register(&recordArgs, "rec", "records"), 0);
    for (const Case& c : cases) {
        s_args.clear();
        EXPECT_EQ(box.Run(c.line), c.result) << c.line;
        EXPECT_EQ(s_args, c.args) << c.line;
    }
}

std::vector<std::string> s_texts;

// Copies the texts into strings of its own, so the test can look at them after Run has returned.
// It prints through printWarn and not R3Printf, which lets the socket test check that ordinary
// printed lines reach the client too.
int recordTexts(int argc, const char* const* argv)
{
    s_texts.assign(argv, argv + argc);
    Orvik::Infra::printWarn("texts %d\n", argc);
    return 0;
}

// Text commands share the box with numeric ones but get their words unparsed: "--time" and "60"
// arrive as written. Spaces and tabs both separate, and again no more than ten arguments are
// passed on.
TEST(TFuncBox, RunsTextCommandsAndRemovesByName)
{
    struct Case {
        const char* line;
        int result;
        std::vector<std::string> texts;
    } cases[] = {
        {"txt", 1, {}},
        {"txt --time 60", 1, {"--time", "60"}},
        {" txt\ta b\tc ", 1, {"a", "b", "c"}},
        {"txt 1 2 3 4 5 6 7 8 9 10 11 12", 1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    TFuncBox box;
    // An empty R3TextCommand has nothing to call and is refused, so the name "txt" is still free
    // two lines below.
    ASSERT_EQ(box.Register(R3TextCommand(), "txt", ""), -1);
    ASSERT_EQ(box.Register(&recordArgs, "first", ""), 0);
    ASSERT_EQ(box.Register(R3TextCommand(&recordTexts), "txt", "texts"), 0);
    ASSERT_EQ(box.Register(&recordArgs, "last", ""), 0);
    for (const Case& c : cases) {
        // Marks the vector, since "txt" alone is expected to leave it empty: without the mark, a
        // command that never ran would pass that case.
        s_texts = {"untouched"};
        EXPECT_EQ(box.Run(c.line), c.result) << c.line;
        EXPECT_EQ(s_texts, c.texts) << c.line;
    }
    EXPECT_EQ(box.Unregister("txt"), 0);
    EXPECT_EQ(box.Unregister("txt"), -1);
    EXPECT_EQ(box.Run("txt"), -1);
    // Removing the middle entry of three closes the gap: "last" moves from index 2 to index 1, and
    // the order of the others stays.
    ASSERT_EQ(box.Count(), 2);
    EXPECT_STREQ(box.At(1).name, "last");
    EXPECT_EQ(box.Register(R3TextCommand(&recordTexts), "txt", nullptr), 0);
    EXPECT_EQ(box.Run("txt x"), 1);
}

// Feeds bytes one at a time, as they would come from a socket, and compares three results: the
// line kept, the echo for the terminal and the notices. A deletion echoes "\b \b": step back,
// blank the character, step back again. In the fourth case two deletes remove b and a, and the
// third finds an empty line and echoes nothing. Of 300 characters 255 are kept, and the rest are
// not echoed either. Well-formed telnet sequences vanish silently; malformed ones give a notice
// but leave the line intact.
TEST(CR3LineEditor, EditsFiltersAndKeepsTheLine)
{
    struct Case {
        std::string input;
        std::string line;
        std::string echo;
        std::string notices;
    } cases[] = {
        {"abc\bd\r", "abd", "abc\b \bd\r\n", ""},
        {"\x1b[1;2H\r", "2H", "2H\r\n", ""},
        {"\x1b[A\r", "", "\r\n", ""},
        {"a\n\tb\x7f\x7f\x7f\r", "", "ab\b \b\b \b\r\n", ""},
        {std::string(300, 'z') + "\r", std::string(255, 'z'), std::string(255, 'z') + "\r\n", ""},
        {"\xff\xfd\x01ok\r", "ok", "ok\r\n", ""},
        {"\xff\xc8ok\r", "ok", "ok\r\n", "illegal command.\n"},
        {"\xff\xfa\x18\x01\xff\xf0ok\r", "ok", "ok\r\n", ""},
        {"\xff\xf0ok\r", "ok", "ok\r\n", " illegal sub end.\n"},
        {"\xff\xfb\xff\xfb\x01ok\r", "ok", "ok\r\n", " illegal negotiation.\n"},
    };
    for (const Case& c : cases) {
        // A new editor for each case, since it carries the line and any half-read sequence from
        // one byte to the next.
        CR3LineEditor editor;
        std::string echo;
        std::string notices;
        bool ended = false;
        for (char ch : c.input) {
            // Reset for each byte, so that a notice is added once and not again for the bytes
            // after it.
            const char* notice = nullptr;
            // The cast keeps a byte such as 0xff at 255 where char is signed. ended is overwritten
            // each time, so what counts is the answer to the last byte, the carriage return.
            ended = editor.Put(static_cast<unsigned char>(ch), echo, &notice);
            if (notice != nullptr) {
                notices += notice;
            }
        }
        EXPECT_TRUE(ended) << c.line;
        EXPECT_EQ(editor.Line(), c.line);
        EXPECT_EQ(echo, c.echo) << c.line;
        EXPECT_EQ(notices, c.notices) << c.line;
    }
}

// A plain TCP client of the console.
struct Client {
    int fd = -1;
    // All that readUntil has received since the connection was made. Tests note its size before
    // they send and search from there, so an earlier prompt is not taken for the new one.
    std::string seen;

    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    ~Client() { close(fd); }

    void send(const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), 0), (ssize_t)text.size()); }

    // Reads until marker shows after from; false on time-out or close.
    bool readUntil(const std::string& marker, size_t from = 0)
    {
        // Looks before it reads, since one recv may have brought more than the last marker. A
        // marker split over two reads is found as well, because the search covers the collected
        // text and not the latest piece.
        return eventually([&] {
            if (seen.find(marker, from) != std::string::npos) {
                return true;
            }
            pollfd p = {fd, POLLIN, 0};
            // Waits at most 10 ms, so that control goes back to eventually, which decides when to
            // give up.
            if (poll(&p, 1, 10) == 1) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    seen.append(buf, static_cast<size_t>(n));
                }
            }
            return false;
        });
    }

    // Reads and throws away what is still on its way until recv gives 0 or an error; a reset
    // connection thus counts as closed. The discarded bytes do not go into seen.
    bool closedByPeer()
    {
        return eventually([&] {
            char buf[256];
            pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 10) == 1 && recv(fd, buf, sizeof(buf), 0) <= 0;
        });
    }
};

class Console : public ::testing::Test {
protected:
    // Runs once for the whole suite: the pool must be there before the first R3Start, and r3test
    // stays registered across the stops between tests.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(InitNetFramework(4, 0), 0);
        R3RegisterCommand(&recordArgs, "r3test", "records its arguments");
    }
    // Runs even when a failed ASSERT has left the test early. The test's Client objects are gone
    // by then, so their sockets are closed before the console stops.
    void TearDown() override { R3Stop(); }
};

TEST_F(Console, BindsTheNextFreePortOnLoopbackAndServesOneClient)
{
    // Hold a port so that the console must search past it.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    // Bound to port 0, so that the kernel picks a free port; getsockname then tells which one it
    // was. Listening on it keeps the console from taking the same port.
    int busy = 0;
    {
        int fd = held;
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        busy = ntohs(addr.sin_port);
    }
    Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelInfo);
    ASSERT_EQ(R3Start(busy, "Dbg", false), 0);
    int port = R3GetPort();
    EXPECT_GT(port, busy);
    EXPECT_LE(port, busy + 100);
    EXPECT_TRUE(capture.contains("R3Server Start @port[" + std::to_string(port) + "]"));
    close(held);

    Client client(port);
    ASSERT_TRUE(client.readUntil("Dbg>"));
    // Five telnet negotiations of three bytes each must come before any text: three DO (0xfd) and
    // two WILL (0xfb), each after the command byte 0xff.
    EXPECT_EQ(client.seen.compare(0, 15, "\xff\xfd\x01\xff\xfd\x22\xff\xfd\x21\xff\xfb\x01\xff\xfb\x03"), 0);
    EXPECT_NE(client.seen.find("====\r\n"), std::string::npos) << "line ends go out as CR LF";

    size_t mark = client.seen.size();
    client.send("abc\bd\r\n");
    ASSERT_TRUE(client.readUntil("Dbg>", mark));
    // Compares the whole answer: echo, message and prompt. The line feed after the carriage return
    // must therefore add neither an echo nor a second prompt.
    EXPECT_EQ(client.seen.substr(mark), "abc\b \bd\r\n:: command not found\r\nDbg>");

    mark = client.seen.size();
    client.send("r3test 5 -6 q\r\n");
    ASSERT_TRUE(client.readUntil("Dbg>", mark));
    // "q" is not a number, so the command gets 0xBCBCBCBC, printed here as a signed value.
    EXPECT_NE(client.seen.find("args 5 -6 -1128481604\r\n", mark), std::string::npos);

    mark = client.seen.size();
    client.send("help\r\n");
    ASSERT_TRUE(client.readUntil("Dbg>", mark));
    for (const char* name : {"[threadpool]", "[netframeworkversion]", "[MediaBufferPrt]", "[r3test]", "[help]"}) {
        EXPECT_NE(client.seen.find(name, mark), std::string::npos) << name;
    }

    // A second client takes the console over; the first is dropped.
    Client second(port);
    ASSERT_TRUE(second.readUntil("Dbg>"));
    EXPECT_TRUE(client.closedByPeer());
    second.send("bye\r\n");
    EXPECT_TRUE(second.closedByPeer());
}

// A stop while a client's connection waits to be taken: the taking finds
// the console stopped (it dropped its session under the reactor's feet, and
// the next accept used the closed socket and the dropped session).
TEST_F(Console, StopsWhileClientsConnect)
{
    // connect returns once the kernel has queued the connection, so R3Stop may come before, during
    // or after the accept. Many rounds are run to meet the different orders. After the last one
    // TearDown stops a console that is already stopped, which must do no harm.
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(R3Start(0, nullptr, false), 0);
        Client client(R3GetPort());
        R3Stop();
    }
}

// Guards against lost commands: the libraries register theirs once, when
// they are loaded, so a stop keeps the command box for the next start.
TEST_F(Console, AConsoleStartedAgainKeepsTheCommands)
{
    // The two names give different prompts, so "Two>" proves that the answer comes from the second
    // start.
    ASSERT_EQ(R3Start(0, "One", false), 0);
    R3Stop();
    ASSERT_EQ(R3Start(0, "Two", false), 0);
    Client client(R3GetPort());
    ASSERT_TRUE(client.readUntil("Two>"));
    size_t mark = client.seen.size();
    client.send("r3test 1 2 3\r\n");
    ASSERT_TRUE(client.readUntil("Two>", mark));
    EXPECT_NE(client.seen.find("args 1 2 3\r\n", mark), std::string::npos) << client.seen.substr(mark);
    mark = client.seen.size();
    client.send("help\r\n");
    ASSERT_TRUE(client.readUntil("Two>", mark));
    EXPECT_NE(client.seen.find("[threadpool]", mark), std::string::npos);
}

TEST_F(Console, ThreadpoolCommandSwitchesTheLoopTrace)
{
    CNetThread::SetTraceOutput(CNetThread::TraceProc(&countTrace));
    ASSERT_EQ(R3Start(0, nullptr, false), 0);
    Client client(R3GetPort());
    ASSERT_TRUE(client.readUntil("R3>"));
    size_t mark = client.seen.size();
    client.send("threadpool 1\r\n");
    ASSERT_TRUE(client.readUntil("R3>", mark));
    mark = client.seen.size();
    client.send("netframeworkversion\r\n");
    ASSERT_TRUE(client.readUntil("R3>", mark));
    EXPECT_NE(client.seen.find("Orvik<NetFramework> 1.0.0 | ", mark), std::string::npos);
    // The loops trace in their own time, not as part of the command's answer, so the count is
    // waited for.
    EXPECT_TRUE(eventually([] { return s_traceLines > 0; }));
    mark = client.seen.size();
    client.send("threadpool 0\r\n");
    ASSERT_TRUE(client.readUntil("R3>", mark));
    int after = s_traceLines;
    mark = client.seen.size();
    client.send("threadpool\r\n");
    ASSERT_TRUE(client.readUntil("R3>", mark));
    // Another round trip gives the loops time to trace again. One line is allowed for a trace that
    // was already under way when the switch came.
    EXPECT_LE(s_traceLines - after, 1) << "no trace once switched off";
    // Takes the callback out again, so that later tests do not run with it.
    CNetThread::SetTraceOutput(CNetThread::TraceProc());
}

// A text command's printed lines reach the client; once removed it is unknown.
TEST_F(Console, TextCommandPrintsToTheClientUntilRemoved)
{
    ASSERT_EQ(R3RegisterTextCommand(R3TextCommand(&recordTexts), "r3texts", "records its texts"), 0);
    ASSERT_EQ(R3Start(0, "Txt", false), 0);
    Client client(R3GetPort());
    ASSERT_TRUE(client.readUntil("Txt>"));
    size_t mark = client.seen.size();
    client.send("r3texts one two\r\n");
    ASSERT_TRUE(client.readUntil("Txt>", mark));
    EXPECT_NE(client.seen.find("texts 2\r\n", mark), std::string::npos) << client.seen.substr(mark);
    // The prompt is sent after the command's output, so once it has been read the command is done
    // and s_texts can be compared.
    EXPECT_EQ(s_texts, (std::vector<std::string>{"one", "two"}));
    // Lines other threads print meanwhile stay out of the session.
    Orvik::Infra::printWarn("not for the console\n");
    // Removed while the client is connected: the open session must notice it at its next line.
    EXPECT_EQ(R3UnregisterCommand("r3texts"), 0);
    EXPECT_EQ(R3UnregisterCommand("r3texts"), -1);
    mark = client.seen.size();
    client.send("r3texts\r\n");
    ASSERT_TRUE(client.readUntil("Txt>", mark));
    EXPECT_NE(client.seen.find(":: command not found", mark), std::string::npos);
    // Searches from the start of the session, not from mark, because the line was printed before
    // mark was taken.
    EXPECT_EQ(client.seen.find("not for the console"), std::string::npos);
}

TEST_F(Console, RealTelnetClientSeesBannerPromptHelpAndACommand)
{
    ASSERT_EQ(R3Start(0, "Tel", false), 0);
    // The script gets the port, the prompt to wait for and the commands to type. Its error output
    // is joined in, so a failure of the script itself shows in the messages below.
    std::string command = std::string("/usr/bin/python3 ") + NET_TEST_DIR + "/r3_telnet.py " +
                          std::to_string(R3GetPort()) + " 'Tel>' help 'r3test 42 7' 2>&1";
    std::string out = Orvik::Test::commandOutput(command);
    EXPECT_NE(out.find("================================================================"), std::string::npos) << out;
    EXPECT_NE(out.find("Tel debug console"), std::string::npos) << out;
    EXPECT_NE(out.find("R3 HELP"), std::string::npos) << out;
    EXPECT_NE(out.find("[netframeworkversion]"), std::string::npos) << out;
    // The third number was not typed and is filled in as 0.
    EXPECT_NE(out.find("args 42 7 0"), std::string::npos) << out;
}

} // namespace
