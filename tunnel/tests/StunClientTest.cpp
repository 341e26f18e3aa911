// The STUN client against the P2P stand-in, against coturn and against a
// bare socket that plays the server by hand. Runs in a network namespace of
// its own.
#include "tunnel/stunclient/StunClient.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "base/Infra3/Time.h"
#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/PeerProcess.h"
#include "tunnel/tests/UdpSupport.h"

using namespace Orvik::NATTraver;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;
using TunnelTest::CPeerProcess;
using TunnelTest::CUdpSocket;

namespace {

// What the handler was given; the driver thread writes, the test reads.
struct Outcome {
    // Guards the fields below while the handler fills them. Tests read the results without the
    // lock, but only after count() has returned 1 or the client has finished, so the writes are
    // complete by then.
    std::mutex mutex;
    int calls = 0;
    bool success = false;
    std::string ip;
    uint32_t port = 0;
    int fd = -1;

    void onResult(bool ok, StunAddrInfo* info, void*)
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        success = ok;
        ip = info->ip;
        port = info->port;
        fd = info->fd;
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    // The handler keeps a bare pointer to this object, so the Outcome must stay alive until the
    // client has finished its binding.
    StunResultHandler handler() { return StunResultHandler(&Outcome::onResult, this); }
};

// Builds a configuration for a server on 127.0.0.1. Time-outs are in milliseconds, and async
// chooses between the client's driver thread and the calling thread.
StunClientConfig configFor(int fd, int serverPort, uint32_t timeout, Outcome& outcome, bool async, bool scramble)
{
    StunClientConfig config;
    config.socket = static_cast<uint32_t>(fd);
    std::strcpy(config.serverIp, "127.0.0.1");
    config.serverPort = static_cast<uint32_t>(serverPort);
    config.async = async ? 1 : 0;
    config.timeout = timeout;
    config.handler = outcome.handler();
    config.scramble = scramble ? 1 : 0;
    return config;
}

class StunClient : public NetTest::PrivateNetwork { };

// The stand-in on the P2P port; its port, or 0.
int startStandIn(CPeerProcess& process, const std::vector<std::string>& options)
{
    std::vector<std::string> args = { "python3", P2P_STANDIN_SCRIPT, "--port", "3478" };
    args.insert(args.end(), options.begin(), options.end());
    if (!process.start(args)) {
        return 0;
    }
    // The script announces itself with a line such as "ready 3478"; skipping the six characters of
    // "ready " leaves the port. An empty line means that it never got ready, and 0 is returned.
    std::string line = process.waitFor("ready ");
    return line.empty() ? 0 : std::stoi(line.substr(6));
}

} // namespace

TEST_F(StunClient, ConfigurationRules)
{
    CLogLines log;
    CStunClient client;
    Outcome outcome;
    CUdpSocket socket;
    StunClientConfig config = configFor(socket.fd(), 3478, 20000, outcome, true, false);
    ASSERT_TRUE(client.setConfig(config));
    // 20000 ms was asked for, and the client keeps 10000.
    EXPECT_EQ(client.getTimeout(), 10000u) << "time-outs above 10 s are cut";
    EXPECT_EQ(client.getState(), CStunClient::stateConfigured);

    config.socket = 0;
    EXPECT_FALSE(client.setConfig(config));
    EXPECT_TRUE(log.contains("CStunClient::setConfig fd is error!\n")) << log.text();

    // Guards against the requests going to this machine itself, at the
    // 0.0.0.0 an unresolved text leaves: the text is refused, nothing changes.
    config = configFor(socket.fd(), 3478, 500, outcome, true, false);
    config.serverIp[0] = '\0';
    EXPECT_FALSE(client.setConfig(config));
    EXPECT_TRUE(log.contains("CStunClient::setConfig server address is error!\n")) << log.text();
    // The refused configuration asked for 500 ms. Still reading 10000 shows that it was rejected
    // before anything was stored.
    EXPECT_EQ(client.getTimeout(), 10000u) << "the earlier configuration stays";

    CStunClient bare;
    EXPECT_FALSE(bare.sendBindingRequest());
    EXPECT_TRUE(log.contains("CStunClient::sendBindingRequest NOT set Handler!\n")) << log.text();

    // A binding on a silent server: no second binding, no new configuration.
    config = configFor(socket.fd(), 3478, 300, outcome, true, false);
    // Nothing listens on port 3478 here, so the binding stays open for its 300 ms. The two
    // refusals below have to be provoked within that time.
    ASSERT_TRUE(client.setConfig(config));
    ASSERT_TRUE(client.sendBindingRequest());
    // Dropping the earlier lines ensures that the message checked below comes from the calls made
    // during the binding.
    log.clear();
    EXPECT_FALSE(client.sendBindingRequest());
    EXPECT_FALSE(client.setConfig(config));
    EXPECT_TRUE(log.contains("StunClient is on binding!\n")) << log.text();
    ASSERT_TRUE(eventually([&] { return outcome.count() == 1; }, 60000));
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.ip, "0.0.0.0");
    EXPECT_EQ(outcome.fd, socket.fd());
    // The handler runs before the client becomes idle. Waiting for idle matters here because
    // outcome and socket are declared after client and are therefore destroyed first.
    ASSERT_TRUE(eventually([&] { return client.getState() == CStunClient::stateIdle; }, 60000));
}

TEST_F(StunClient, IsMadeThroughTheComponentRegistry)
{
    // The component has to be registered before the registry can create it by name.
    registerStunClientComponent();
    auto client = Orvik::Component::createComponentObject<IStunClient>(
        Orvik::Component::localClassId, Orvik::Component::emptyServerInfo);
    ASSERT_NE(client.get(), nullptr);
    Orvik::Infra::CModuleVersion version = client->getVersion();
    EXPECT_STREQ(version.m_name, "StunClient");
    // Packs the version into one number: 1, 1 and 1 give 100 + 10 + 1 = 111.
    EXPECT_EQ(version.m_major * 100 + version.m_minor * 10 + version.m_third, 111);
    // The reserved slots have no function.
    for (auto slot : { &IStunClient::reserved7, &IStunClient::reserved39 }) {
        // Clearing the last error first proves that the code read below was set by this very call,
        // not left over from the previous slot.
        Orvik::Infra::setLastError(0);
        EXPECT_FALSE((client.get()->*slot)());
        EXPECT_EQ(0x10030010, Orvik::Infra::getLastError());
    }
}

// The request on the wire is the 40-byte Binding request; an answer the
// server builds by hand with MAPPED-ADDRESS and the request's id completes it.
TEST_F(StunClient, SendsTheFortyByteRequestAndTakesTheAnswerToIt)
{
    CUdpSocket server;
    CUdpSocket socket;
    Outcome outcome;
    CStunClient client;
    ASSERT_TRUE(client.setConfig(configFor(socket.fd(), server.port(), 10000, outcome, true, false)));
    ASSERT_TRUE(client.sendBindingRequest());
    sockaddr_in from;
    std::vector<uint8_t> request = server.receive(&from);
    // 20 bytes of header, 4 of attribute header, 15 of text and 1 of padding.
    ASSERT_EQ(request.size(), 40u);
    // Binding request, a body length of 0x14 = 20 bytes, and the fixed STUN cookie. The length
    // leaves out the header itself.
    const uint8_t head[] = { 0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42 };
    EXPECT_EQ(0, std::memcmp(request.data(), head, sizeof(head)));
    // The SOFTWARE attribute gives its length as 0x0F = 15, the text without its padding. The
    // comparison covers bytes 20 to 38, and the padding byte 39 is checked separately.
    const char tail[] = "\x80\x22\x00\x0F"
                        "orvikstunclient";
    EXPECT_EQ(0, std::memcmp(request.data() + 20, tail, 19));
    EXPECT_EQ(request[39], 0);
    // Bytes 8 to 19 hold the transaction id, which is random, so just its range can be checked:
    // 0xFF never occurs in it.
    for (int i = 8; i < 20; ++i) {
        EXPECT_NE(request[static_cast<size_t>(i)], 0xFF) << "id byte " << i;
    }

    CStunMSG answer;
    // The id must be copied from the request, because the client ignores an answer that carries
    // another one.
    ASSERT_EQ(answer.createBindingResponse(request.data() + 8), 0);
    // An address that has nothing to do with loopback shows that the result was taken from the
    // attribute and not from where the datagram came from.
    sockaddr_in mapped = TunnelTest::endpoint("203.0.113.7", 4242);
    ASSERT_EQ(answer.addMappedAddress(reinterpret_cast<sockaddr*>(&mapped)), 0);
    uint8_t buffer[stunMaxDatagram];
    int length = answer.assemble(buffer, sizeof(buffer));
    // The reply leaves from the socket that got the request; an answer from another port would be
    // treated as forged.
    ASSERT_TRUE(server.sendTo(std::vector<uint8_t>(buffer, buffer + length), from));
    ASSERT_TRUE(eventually([&] { return outcome.count() == 1; }, 60000));
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.ip, "203.0.113.7");
    EXPECT_EQ(outcome.port, 4242u);
    EXPECT_EQ(outcome.fd, socket.fd());
}

// The stand-in's modes; the client is scrambled when the stand-in is, unless
// the case says otherwise. Forged answers name 6.6.6.6:6666.
struct StandInCase {
    const char* name;
    std::vector<std::string> options;
    // Separate from the options so that the two sides can be made to disagree; both kinds of
    // mismatch have to end in a time-out.
    bool clientScrambles;
    // Cases meant to fail run for their whole time-out and so use 1000 or 1500 ms. Those meant to
    // succeed get 10000 ms, which leaves room for lost requests and delayed answers.
    uint32_t timeout;
    bool success;
};

// gtest finds this function through the type's namespace and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const StandInCase& c, std::ostream* os) { *os << c.name; }

class StunClientStandIn : public StunClient, public ::testing::WithParamInterface<StandInCase> { };

TEST_P(StunClientStandIn, LearnsItsOwnAddressOrFails)
{
    const StandInCase& c = GetParam();
    CPeerProcess standIn;
    int serverPort = startStandIn(standIn, c.options);
    ASSERT_EQ(serverPort, 3478) << "the stand-in did not start";
    CUdpSocket socket;
    for (bool async : { true, false }) {
        SCOPED_TRACE(async ? "on the driver thread" : "in the calling thread");
        Outcome outcome;
        CStunClient client;
        ASSERT_TRUE(client.setConfig(configFor(socket.fd(), serverPort, c.timeout, outcome, async, c.clientScrambles)));
        // The result means different things: on the driver thread, true says that the binding was
        // started, even in cases that fail later; in the calling thread it is the result of the
        // binding itself.
        bool returned = client.sendBindingRequest();
        if (async) {
            EXPECT_TRUE(returned);
        } else {
            EXPECT_EQ(returned, c.success);
            EXPECT_EQ(outcome.count(), 1) << "the calling thread's binding returns after the handler";
        }
        ASSERT_TRUE(eventually([&] { return outcome.count() == 1; }, 60000));
        EXPECT_EQ(outcome.success, c.success);
        if (c.success) {
            // No address translation lies between client and server, so the address learned has to
            // be the socket's own.
            EXPECT_EQ(outcome.ip, "127.0.0.1");
            EXPECT_EQ(outcome.port, static_cast<uint32_t>(socket.port()));
        } else {
            EXPECT_EQ(outcome.ip, "0.0.0.0");
        }
    }
}

// The XOR-only cases guard against a binding that never succeeds with a
// server that sends XOR-MAPPED-ADDRESS alone; the forged ones against any
// host that reaches the socket setting the mapped address.
const StandInCase standInCases[] = {
    { "BothAttributes", {}, false, 10000, true },
    { "XorMappedAddressOnly", { "--attributes", "xor" }, false, 10000, true },
    { "MappedAddressOnly", { "--attributes", "mapped" }, false, 10000, true },
    { "Scrambled", { "--scramble" }, true, 10000, true },
    { "ScrambledXorOnly", { "--scramble", "--attributes", "xor" }, true, 10000, true },
    { "FirstRequestsLost", { "--drop", "2" }, false, 10000, true },
    // Forged answers come first; the true one follows after 300 ms.
    { "SpoofedFromAnotherPort", { "--spoof", "--delay-ms", "300" }, false, 10000, true },
    { "StaleTransactionId", { "--stale", "--delay-ms", "300" }, false, 10000, true },
    { "ScrambledSpoofedAndStale", { "--scramble", "--spoof", "--stale", "--delay-ms", "300" }, true, 10000, true },
    { "OnlyForgedAnswers", { "--spoof", "--stale", "--only-forged" }, false, 1500, false },
    { "ScrambledOnlyForgedAnswers", { "--scramble", "--spoof", "--stale", "--only-forged" }, true, 1500, false },
    { "PlainAnswersToScrambledClient", {}, true, 1500, false },
    { "ScrambledAnswersToPlainClient", { "--scramble" }, false, 1500, false },
    { "AnswerLaterThanTheTimeOut", { "--delay-ms", "3000" }, false, 1000, false },
};

// The case names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Modes, StunClientStandIn, ::testing::ValuesIn(standInCases),
    [](const ::testing::TestParamInfo<StandInCase>& info) { return info.param.name; });

// coturn as it comes (MAPPED-ADDRESS and XOR-MAPPED-ADDRESS) and with
// backward compatibility off (XOR-MAPPED-ADDRESS only).
TEST_F(StunClient, LearnsLoopbackAndItsPortFromCoturn)
{
    if (system("command -v turnserver >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs coturn's turnserver";
    }
    for (bool xorOnly : { false, true }) {
        SCOPED_TRACE(xorOnly ? "XOR-MAPPED-ADDRESS only" : "both attributes");
        // A new directory for each pass keeps the log, the pid file and the database of the two
        // servers apart.
        Orvik::Test::CTempDir dir("stuntest");
        CPeerProcess coturn;
        std::vector<std::string> args = { "turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p", "3478",
            "--no-cli", "--no-tls", "--no-dtls", "--no-stdout-log", "--simple-log", "--log-file", dir.path("turn.log"),
            "--pidfile", dir.path("turn.pid"), "--db", dir.path("turndb") };
        if (xorOnly) {
            args.push_back("--no-stun-backward-compatibility");
        }
        ASSERT_TRUE(coturn.start(args));

        // A hand-made request shows which attributes this server sends.
        CUdpSocket probe;
        CStunMSG request;
        ASSERT_EQ(request.createMsg(stunBindingRequest), 0);
        uint8_t buffer[stunMaxDatagram];
        int length = request.assemble(buffer, sizeof(buffer));
        std::vector<uint8_t> answer;
        // The server gives no sign here that it is ready, so the request is sent again and again,
        // with a short wait for an answer each time.
        ASSERT_TRUE(eventually(
            [&] {
                probe.sendTo(std::vector<uint8_t>(buffer, buffer + length), TunnelTest::endpoint("127.0.0.1", 3478));
                answer = probe.receive(nullptr, 100);
                return !answer.empty();
            },
            60000))
            << "coturn did not answer";
        CStunMSG parsed;
        ASSERT_EQ(parsed.parse(answer.data(), answer.size()), 0);
        EXPECT_NE(parsed.getAttribute(stunXorMappedAddress), nullptr);
        // Compares two truth values: the attribute has to be missing when compatibility is off and
        // present when it is on. Without this check the pass could succeed without testing the
        // XOR-only path.
        EXPECT_EQ(parsed.getAttribute(stunMappedAddress) == nullptr, xorOnly);

        CUdpSocket socket;
        Outcome outcome;
        CStunClient client;
        // Runs in the calling thread, so the outcome is complete on return and can be read without
        // waiting.
        ASSERT_TRUE(client.setConfig(configFor(socket.fd(), 3478, 10000, outcome, false, false)));
        EXPECT_TRUE(client.sendBindingRequest());
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.ip, "127.0.0.1");
        EXPECT_EQ(outcome.port, static_cast<uint32_t>(socket.port()));
    }
}

// The destructor waits for the running binding, whose handler runs first.
TEST_F(StunClient, DestroyedDuringABinding)
{
    CUdpSocket silent;
    CUdpSocket socket;
    Outcome outcome;
    // Made with new so that the test decides when the destructor runs, in the middle of the
    // binding.
    auto* client = new CStunClient();
    ASSERT_TRUE(client->setConfig(configFor(socket.fd(), silent.port(), 400, outcome, true, false)));
    ASSERT_TRUE(client->sendBindingRequest());
    // Once the request has arrived the binding is certainly under way, and with no reply it lasts
    // until the 400 ms are over.
    ASSERT_FALSE(silent.receive(nullptr, 60000).empty());
    delete client;
    // Read straight after the delete without any waiting: if the destructor returned early, the
    // count would still be 0.
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_FALSE(outcome.success);
}
