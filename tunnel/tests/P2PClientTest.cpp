// The UDP exchange, the P2P client and the link-through's signalling client
// against the P2P stand-in, in a network namespace of its own.
#include "tunnel/P2PSDK/P2PClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/P2PSDK/P2PSignalClient.h"
#include "tunnel/tests/LogLines.h"
#include "tunnel/tests/PeerProcess.h"

using namespace Orvik::Tou;
using Orvik::Test::eventually;
using TunnelTest::CLogLines;
using TunnelTest::CPeerProcess;

namespace {

// Given to the server script and used to sign the queries. ProbesAndLookups also searches the log
// for it, so it must be a text that no ordinary log line holds.
const char* const password = "pw-of-the-test";

// Runs the server script as a child process for each test. startServer must come first, because it
// sets the m_port that server(), requestLines() and the tests' own queries use.
class P2PSignal : public NetTest::PrivateNetwork {
protected:
    // The stand-in with the test's user; its port, or 0.
    int startServer(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = { "python3", P2P_STANDIN_SCRIPT, "--user", "P2PClient", "--password",
                                          password };
        args.insert(args.end(), options.begin(), options.end());
        if (!m_server.start(args)) {
            return 0;
        }
        // The server names its port in this line: "ready 40001" gives 40001, the text after the
        // six characters of "ready ". No such line gives 0, which the tests take as a failed
        // start.
        std::string line = m_server.waitFor("ready ");
        m_port = line.empty() ? 0 : std::stoi(line.substr(6));
        return m_port;
    }

    ServerAddress server(const char* pw = password) const
    {
        ServerAddress address;
        address.host = "127.0.0.1";
        address.port = m_port;
        address.user = "P2PClient";
        address.password = pw;
        return address;
    }

    static SignalQuery signedQuery(const std::string& path, const char* pw = password)
    {
        SignalQuery query;
        query.path = path;
        query.wsse = true;
        query.user = "P2PClient";
        query.password = pw;
        return query;
    }

    // The stand-in's request lines up to a marker request of this test.
    std::vector<std::string> requestLines()
    {
        // The marker goes out after the requests under test, so its line closes the list. Without
        // it the test could not tell "no more requests" from "not printed yet", which matters
        // where an exact count or an empty list is expected.
        SignalQuery marker = signedQuery("/marker");
        SignalResponse response;
        EXPECT_TRUE(HttpQuery(UdpSocketPtr(), marker, "127.0.0.1", m_port, response, 60000));
        std::vector<std::string> lines;
        for (;;) {
            std::string line = m_server.waitFor("request ");
            // An empty line means that the wait ended without a request line; what was gathered so
            // far is returned, and the caller's count check then fails.
            if (line.empty() || line.find("request /marker ") == 0) {
                return lines;
            }
            lines.push_back(line);
        }
    }

    // The value of name= in a request line.
    static std::string field(const std::string& line, const std::string& name)
    {
        // The leading space keeps a name from matching the tail of a longer one.
        size_t at = line.find(" " + name + "=");
        if (at == std::string::npos) {
            return std::string();
        }
        // Skips the space, the name and the "=": 6 characters for cseq.
        at += name.size() + 2;
        // For the last field no space follows; find then gives npos, the length stays huge and
        // substr takes the rest of the line.
        return line.substr(at, line.find(' ', at) - at);
    }

    CPeerProcess m_server;
    int m_port = 0;
};

// Counts what the P2P client reports to its owner; the udp client thread
// writes, the test reads, the mutex guards both.
class Owner : public INotify {
public:
    void onEvent(int code) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(code);
    }
    void onResponse(const SignalResponse& response) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_responses.push_back(response);
    }
    size_t responses()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_responses.size();
    }
    // Returns a copy, so the caller can compare it without holding the mutex.
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
    std::vector<SignalResponse> m_responses;
};

// A client that is released at the end of the scope.
struct ClientGuard {
    // The client keeps reporting to the owner until it is released, so declare the Owner before
    // the guard: locals are destroyed in reverse order, and the owner then outlives the client.
    explicit ClientGuard(Owner& owner) : client(createP2PClient(&owner)) {}
    ~ClientGuard() { client->release(); }
    IP2PClient* client;
};

TEST_F(P2PSignal, ProbesAndLookups)
{
    ASSERT_NE(0, startServer({ "--device", "D1" }));
    Owner owner;
    ClientGuard guard(owner);
    IP2PClient* client = guard.client;
    CLogLines log;
    EXPECT_TRUE(client->isServerOnline(server(), 3000));
    EXPECT_TRUE(log.contains("server<127.0.0.1:" + std::to_string(m_port) + "> is online"));
    // "US" has an empty host: the device probe goes to the P2P server itself.
    EXPECT_TRUE(client->isDeviceOnline(server(), "D1", 3000));
    EXPECT_TRUE(log.contains("find device<D1> @ p2psrv us[:" + std::to_string(m_port) + "]"));
    EXPECT_FALSE(client->isDeviceOnline(server(), "D2", 3000));
    EXPECT_TRUE(log.contains("device<D2> is offline"));
    std::vector<std::string> lines = requestLines();
    // One probe of the server, then two requests for each device: the lookup at the P2P server and
    // the probe of the device. That makes 1 + 2 + 2, and D1's probe is the third line.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[0].find("request /probe/p2psrv "));
    EXPECT_EQ(0u, lines[2].find("request /probe/device/D1 "));
    // With the right password and a matching clock the first signature is accepted, so no
    // challenge precedes the answer.
    EXPECT_EQ(std::string::npos, lines[2].find("-> 401"));
    EXPECT_FALSE(log.contains(password));
    EXPECT_FALSE(log.contains("VXP2P:P2PClient:"));
}

TEST_F(P2PSignal, LookupWithoutUsFailsAfterOneExchange)
{
    ASSERT_NE(0, startServer({ "--device", "D1", "--no-us" }));
    Owner owner;
    ClientGuard guard(owner);
    EXPECT_FALSE(guard.client->isDeviceOnline(server(), "D1", 3000));
    std::vector<std::string> lines = requestLines();
    // The lookup's answer has no "US" entry, so there is nowhere to send the device probe, and the
    // lookup stays the only request.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("request /online/p2psrv/D1 "));
}

// A wrong password is answered 401 to the end: HttpQuery answers with that
// status, and no line of the log holds the password or the digest input.
TEST_F(P2PSignal, WrongPasswordEndsWith401AndLogsNoSecret)
{
    ASSERT_NE(0, startServer({}));
    CLogLines log;
    SignalQuery query = signedQuery("/probe/p2psrv", "not-the-password");
    SignalResponse response;
    // True means that an answer came, not that it was a success; the caller has to look at the
    // status.
    ASSERT_TRUE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 1000));
    EXPECT_EQ(401, response.status);
    EXPECT_TRUE(log.contains("Response 401 with ServerTime["));
    EXPECT_FALSE(log.contains("not-the-password"));
    EXPECT_FALSE(log.contains("VXP2P:P2PClient:"));
    std::vector<std::string> lines = requestLines();
    // The first 401 leads to at least one more try, signed with the server's time; with a wrong
    // password that is refused too.
    ASSERT_GE(lines.size(), 2u);
    // Signing again changes neither CSeq nor Nonce: all the tries belong to one exchange, and an
    // answer to any of them matches.
    for (const std::string& line : lines) {
        EXPECT_EQ(field(lines[0], "cseq"), field(line, "cseq"));
        EXPECT_EQ(field(lines[0], "nonce"), field(line, "nonce"));
    }
}

// The server's clock runs two hours behind ours (as if ours were two hours
// ahead): the first request is stale, the 401's Date signs the second, and
// the probe gets in with the same CSeq and Nonce.
TEST_F(P2PSignal, SkewedClockGetsInWithTheServersDate)
{
    ASSERT_NE(0, startServer({ "--clock-skew", "-7200" }));
    SignalQuery query = signedQuery("/probe/p2psrv");
    SignalResponse response;
    ASSERT_TRUE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 3000));
    EXPECT_EQ(200, response.status);
    EXPECT_EQ(query.cseq, response.cseq);
    std::vector<std::string> lines = requestLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("-> 401"));
    EXPECT_NE(std::string::npos, lines[1].find("-> 200"));
    EXPECT_EQ(field(lines[0], "cseq"), field(lines[1], "cseq"));
    EXPECT_EQ(field(lines[0], "nonce"), field(lines[1], "nonce"));
    // The second request must be signed in the server's time. If our clock shows 10:00, its
    // created field must read about 08:00; the 60 s leave room for a slow run.
    int64_t created = parseSignalDate(field(lines[1], "created").c_str());
    EXPECT_LE(std::llabs(static_cast<long long>(std::time(nullptr)) - 7200 - created), 60);
}

// Datagrams that are no answer to this request (another sender, another
// CSeq) are not taken: the true answer is, and nothing is re-signed.
TEST_F(P2PSignal, ExchangeTakesOnlyTheDestinationsAnswerToItsCSeq)
{
    struct Case {
        const char* option;
    } cases[] = { { "--spoof-401" }, { "--stale-cseq" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_NE(0, startServer({ "--device", "D1", c.option }));
        SignalQuery query = signedQuery("/online/p2psrv/D1");
        SignalResponse response;
        ASSERT_TRUE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 3000));
        EXPECT_EQ(200, response.status);
        EXPECT_EQ(query.cseq, response.cseq);
        // The host part is empty and only the port is given, which stands for the P2P server
        // itself.
        EXPECT_EQ(":" + std::to_string(m_port), response.body["US"]);
        // A false 401 taken for the answer would have caused a second, newly signed request, so
        // the single line shows that it was passed over.
        EXPECT_EQ(1u, requestLines().size());
        // The next case starts its own server in the same m_server, so this one has to end first.
        m_server.stop();
    }
}

// Without answers the attempts wait 200, 300, ... 700 ms: six sends whose
// gaps on the wire are at least those waits.
TEST_F(P2PSignal, RetriesFollowTheGrowingWaits)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs tshark";
    }
    // Far more drops than the exchange has sends, so no attempt is answered.
    ASSERT_NE(0, startServer({ "--drop-signal", "1000" }));
    Orvik::StreamSvr::Rig::CLoopbackCapture capture(m_port, SOCK_DGRAM);
    // The capture has to run before the query, or the first send and with it the first gap would
    // be missing.
    ASSERT_TRUE(capture.start());
    SignalQuery query = signedQuery("/probe/p2psrv");
    SignalResponse response;
    // The waits add up to 200 + 300 + 400 + 500 + 600 + 700 = 2700 ms, so all six attempts fit
    // into the limit of 3000 ms.
    EXPECT_FALSE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 3000));
    capture.finish();
    const std::string port = std::to_string(m_port);
    // Reads each datagram sent to the server as one line of time and payload in hex. The port is
    // decoded as plain data so that no other protocol claims the payload.
    std::istringstream lines(Orvik::Test::commandOutput(
        "/usr/bin/tshark -r " + capture.path() + " -d udp.port==" + port + ",data -Y 'udp.dstport==" + port +
        " && data' -T fields -e frame.time_relative -e data.data 2>/dev/null"));
    std::vector<double> times;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double at = 0;
        std::string hex;
        fields >> at >> hex;
        // The hex may come with colons between the bytes; without them the method name can be
        // compared as one run of digits.
        hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
        // "GET " or "VXGET": the method name depends on whether a P2P client was made.
        if (hex.compare(0, 8, "47455420") == 0 || hex.compare(0, 10, "5658474554") == 0) {
            times.push_back(at);
        }
    }
    ASSERT_EQ(6u, times.size());
    for (size_t i = 1; i < times.size(); ++i) {
        // The gap before send i + 1 is the i-th wait: 0.2 s for i = 1 up to 0.6 s for i = 5. The
        // sixth wait, 0.7 s, follows the last send and shows in no gap.
        double expected = 0.2 + 0.1 * static_cast<double>(i - 1);
        // Only a lower bound, since a busy machine can make a gap longer; the 15 ms allow for
        // jitter in the times.
        EXPECT_GE(times[i] - times[i - 1], expected - 0.015) << "gap " << i;
    }
}

// An answer to the third send matches: every send carries the same CSeq.
TEST_F(P2PSignal, AnswerToALaterSendIsHeard)
{
    ASSERT_NE(0, startServer({ "--drop-signal", "2" }));
    SignalQuery query = signedQuery("/probe/p2psrv");
    SignalResponse response;
    ASSERT_TRUE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 3000));
    EXPECT_EQ(200, response.status);
    std::vector<std::string> lines = requestLines();
    // The server prints the two requests it dropped as well, so the answered one is the third
    // line.
    ASSERT_EQ(3u, lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(std::to_string(query.cseq), field(line, "cseq"));
    }
    EXPECT_NE(std::string::npos, lines[2].find("-> 200"));
}

TEST_F(P2PSignal, HttpQueryWithoutTimeSendsNothing)
{
    ASSERT_NE(0, startServer({}));
    SignalQuery query = signedQuery("/probe/p2psrv");
    SignalResponse response;
    // With a limit of 0 the call must fail before its first send, not after one try.
    EXPECT_FALSE(HttpQuery(UdpSocketPtr(), query, "127.0.0.1", m_port, response, 0));
    EXPECT_TRUE(requestLines().empty());
}

// The clock delta comes from a 401 of the server only: a 401 from another
// port with a false Date leaves it alone, the server's own sets it.
TEST_F(P2PSignal, ClockDeltaOnlyFromTheServersChallenge)
{
    struct Case {
        std::vector<std::string> options;
        // Our clock minus the server's, in seconds: a server that runs 7200 s behind gives +7200.
        int64_t delta;
    } cases[] = {
        { { "--spoof-401" }, 0 },
        { { "--clock-skew", "-7200", "--always-401" }, 7200 },
    };
    for (const Case& c : cases) {
        ASSERT_NE(0, startServer(c.options));
        UdpSocketPtr socket(new Orvik::NATTraver::Socket(true));
        socket->setConnected(true);
        CP2PSignalClient signal(socket);
        SignalMessage message;
        message.path = "/probe/p2psrv";
        ASSERT_TRUE(signal.send(server(), message, true));
        EXPECT_NE(0, message.cseq);
        // In the first case both the false 401 and the true answer must have been read before the
        // delta is checked; stopping after one could miss the moment when the false one would have
        // changed it. The second case needs the server's 401 alone.
        size_t expected = c.delta == 0 ? 2 : 1;
        std::vector<SignalResponse> got;
        ASSERT_TRUE(eventually(
            [&] {
                // This client is driven by the test itself: poll reads what has arrived, and
                // popResponse hands the answers out until none is left.
                signal.poll();
                SignalResponse r;
                while (signal.popResponse(r)) {
                    got.push_back(r);
                }
                return got.size() >= expected;
            },
            60000));
        EXPECT_LE(std::llabs(signal.getClockDelta() - c.delta), 60) << signal.getClockDelta();
        m_server.stop();
    }
}

TEST_F(P2PSignal, SentRequestsComeBackToTheOwner)
{
    ASSERT_NE(0, startServer({}));
    Owner owner;
    {
        // The inner scope releases the client before the events are read, so the list compared
        // after it is complete.
        ClientGuard guard(owner);
        SignalMessage message;
        message.deviceId = "D9";
        message.path = "p2p-channel";
        message.body["version"] = "5.0.0";
        ASSERT_TRUE(guard.client->sendRequest(server(), message, true));
        ASSERT_TRUE(eventually([&] { return owner.responses() == 1; }, 60000));
        std::vector<std::string> lines = requestLines();
        ASSERT_EQ(1u, lines.size());
        // A path without a leading slash is put under the device: D9 and p2p-channel become
        // /device/D9/p2p-channel. send and sendRequest also write the CSeq they used back into the
        // message.
        EXPECT_EQ(0u, lines[0].find("request /device/D9/p2p-channel cseq=" + std::to_string(message.cseq) + " "));
    }
    // Exactly one event, with code 0, over the client's whole life.
    EXPECT_EQ(std::vector<int>{ 0 }, owner.events());
}

// A device registers from its socket; a request to it through the server
// reaches that socket, and its answer comes back to the P2P client's owner.
TEST_F(P2PSignal, ServerCarriesDeviceRequestsBothWays)
{
    ASSERT_NE(0, startServer({}));
    // Shared by the signalling client, which registers through it, and the test, which later reads
    // and answers on it directly. The server must see one and the same address for both.
    UdpSocketPtr deviceSocket(new Orvik::NATTraver::Socket(true));
    deviceSocket->setConnected(true);
    CP2PSignalClient device(deviceSocket);
    SignalMessage setup;
    setup.path = "/setup/device/D7";
    ASSERT_TRUE(device.send(server(), setup, true));
    SignalResponse registered;
    // Registration has to be confirmed before the request goes out, or the server would not yet
    // know where D7 is.
    ASSERT_TRUE(eventually([&] { device.poll(); return device.popResponse(registered); }, 60000));
    ASSERT_EQ(200, registered.status);

    Owner owner;
    ClientGuard guard(owner);
    SignalMessage request;
    request.deviceId = "D7";
    request.path = "p2p-channel";
    request.body["Identify"] = "1 2 3 4 5 6 7 8";
    ASSERT_TRUE(guard.client->sendRequest(server(), request, true));

    char buffer[signalBufferSize];
    Orvik::NATTraver::Address from;
    int n = 0;
    // Read straight from the socket; the device's signalling client is not polled any more, as it
    // would take the datagram away.
    ASSERT_TRUE(eventually([&] { n = deviceSocket->recvFrom(buffer, sizeof(buffer) - 1, from, 100); return n > 0; },
                           60000));
    SignalRecord carried;
    SignalResponse asked;
    ASSERT_TRUE(readSignalAnswer(buffer, n, carried, asked));
    EXPECT_STREQ("/device/D7/p2p-channel", carried.path);
    // The server passes the client's CSeq on unchanged, so the device can answer with the number
    // it received and the client can match it.
    EXPECT_EQ(request.cseq, carried.cseq);
    EXPECT_EQ("1 2 3 4 5 6 7 8", asked.body["Identify"]);

    SignalResponse answer;
    answer.cseq = carried.cseq;
    answer.status = 200;
    answer.reason = "OK";
    answer.body["version"] = "5.0.0";
    SignalRecord record;
    std::string bodyText;
    fillResponseRecord(answer, record, bodyText);
    n = serializeSignal(&record, buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    // The answer goes back to the server, which carries it to the client; the device does not send
    // to the client itself.
    ASSERT_GT(deviceSocket->sendTo(buffer, n, Orvik::NATTraver::Address("127.0.0.1", static_cast<unsigned short>(m_port))), 0);
    ASSERT_TRUE(eventually([&] { return owner.responses() == 1; }, 60000));
}

// A device of the local network answers the broadcast on port 28591.
class LanDevice {
public:
    // Answers every datagram with the given status and JSON body. "ready" is printed after the
    // bind, so once start returns true a broadcast to the port will find the socket.
    bool start(int status, const std::string& body)
    {
        std::string script = "import socket,sys\n"
                             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                             "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind(('0.0.0.0',28591))\n"
                             "print('ready',flush=True)\n"
                             "body=sys.argv[2].encode()\n"
                             "while True:\n"
                             "  d,p=s.recvfrom(8192)\n"
                             "  print('asked',d.split(b'\\r\\n')[0].decode(),flush=True)\n"
                             "  s.sendto(b'HTTP/1.1 '+sys.argv[1].encode()+b' X\\r\\nContent-Type: application/json\\r\\n"
                             "Content-Length: %d\\r\\n\\r\\n'%len(body)+body,p)\n";
        return m_process.start({ "python3", "-c", script, std::to_string(status), body }) &&
               !m_process.waitFor("ready").empty();
    }
    CPeerProcess m_process;
};

// The server is asked, then the local network; a local answer is written
// over the server's, with its length.
TEST_F(P2PSignal, DeviceInfoFromTheServerAndThenTheLocalNetwork)
{
    // The broadcast reaches the namespace's loopback.
    ASSERT_EQ(0, std::system("ip route add broadcast 255.255.255.255 dev lo table local 2>/dev/null || "
                             "ip route show table local | grep -q '^broadcast 255.255.255.255'"));
    const std::string serverInfo = "{\"from\":\"server\"}";
    const std::string lanInfo = "{\"from\":\"lan\",\"more\":1}";
    struct Case {
        // Without --info the server has no information to give, so the third row succeeds through
        // the local device alone and the fourth, with a local 404, fails.
        std::vector<std::string> serverOptions;
        int lanStatus;
        bool ok;
        std::string info;
    } cases[] = {
        { { "--device", "D1", "--info", serverInfo }, 200, true, lanInfo },
        { { "--device", "D1", "--info", serverInfo }, 404, true, serverInfo },
        { { "--device", "D1" }, 200, true, lanInfo },
        { { "--device", "D1" }, 404, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        ASSERT_NE(0, startServer(c.serverOptions));
        LanDevice lan;
        ASSERT_TRUE(lan.start(c.lanStatus, lanInfo));
        Owner owner;
        ClientGuard guard(owner);
        char buffer[64];
        // Filled with a byte that is not zero, so a missing terminator after the text would show
        // in the string comparison.
        std::memset(buffer, 'x', sizeof(buffer));
        int length = -1;
        EXPECT_EQ(c.ok, guard.client->getDeviceInfo(server(), "D1", sizeof(buffer), buffer, 3000, &length));
        if (c.ok) {
            // The length has to belong to the text that was kept. In the first row the server's 17
            // characters are replaced by the local 23, so 23 is expected; in the second the local
            // 404 leaves the server's 17.
            EXPECT_EQ(static_cast<int>(c.info.size()), length);
            EXPECT_STREQ(c.info.c_str(), buffer);
        }
        m_server.stop();
    }
    Owner owner;
    ClientGuard guard(owner);
    CLogLines log;
    // A null buffer is refused with a log line. The length argument is left out here, as it is
    // optional.
    EXPECT_FALSE(guard.client->getDeviceInfo(server(), "D1", 64, nullptr, 3000));
    EXPECT_TRUE(log.contains("Invalid parameter"));
}

TEST_F(P2PSignal, TooSmallBufferIsLeftUntouched)
{
    ASSERT_NE(0, startServer({ "--device", "D1", "--info", "{\"long\":\"information\"}" }));
    Owner owner;
    ClientGuard guard(owner);
    CLogLines log;
    // The information is 22 characters long, so it cannot fit into 8.
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_FALSE(guard.client->getFromServer(server(), "D1", sizeof(buffer), buffer, 3000));
    EXPECT_TRUE(log.contains("Buffer Overflow"));
    // Built with an explicit length because the untouched buffer has no terminator. A cut-off copy
    // would leave other bytes than x here.
    EXPECT_EQ(std::string(8, 'x'), std::string(buffer, 8));
}

} // namespace
