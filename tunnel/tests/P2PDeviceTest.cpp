// The device end against the P2P stand-in, in a network namespace of its
// own: registration and heartbeats, local-network discovery and local
// channels, and the answers to p2p-channel requests carried by the server.
// device_end is our own device process; two devices share the test process
// where the point is what they share.
#include "tunnel/P2PSDK/P2PDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "net/tests/NetNamespace.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/Proxy/ProxyP2PClient.h"
#include "tunnel/tests/DeviceEnd.h"

using namespace TunnelTest;

namespace {

class P2PDevice : public DeviceEndTest {};

TEST_F(P2PDevice, RequestPathSplit)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> first;
    } cases[] = {
        { "VXGET /device/D1/p2p-channel HTTP/1.1", true, { "device", "D1", "p2p-channel HTTP" } },
        { "/device/D1/p2p-channel", true, { "device", "D1", "p2p-channel" } },
        { "VXGET /info/device/D1 HTTP/1.1\r\n\r\n", true, { "info", "device", "D1 HTTP" } },
        { "/a//b", true, { "a", "", "b" } },
        { "/device/D1", false, {} },
        { "no slash at all", false, {} },
        { "", false, {} },
        { std::string("/x\0y/z/w", 8), true, { std::string("x\0y", 3), "z", "w" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> elements;
        EXPECT_EQ(c.ok, splitRequestPath(c.text.data(), c.text.size(), elements));
        for (size_t i = 0; c.ok && i < c.first.size(); ++i) {
            EXPECT_EQ(c.first[i], elements[i]);
        }
    }
    // An empty path may come without a buffer at all (an empty vector's
    // data): nothing is read through it (UBSan reports a null memchr).
    std::vector<std::string> elements{ "stale" };
    EXPECT_FALSE(splitRequestPath(nullptr, 0, elements));
    EXPECT_TRUE(elements.empty());
}

// The server file's host field holds at most 255 characters: a longer one
// is refused, not copied past the field.
TEST_F(P2PDevice, ServerFileIsReadWithinItsField)
{
    struct Case {
        std::string content;
        bool ok;
        std::string host;
        int port;
    } cases[] = {
        { "10.1.2.3 7000\n", true, "10.1.2.3", 7000 },
        { "p2p.example 8000", true, "p2p.example", 8000 },
        { std::string(255, 'h') + " 9", true, std::string(255, 'h'), 9 },
        { std::string(4000, 'h') + " 9", false, "", 0 },
        { "onlyhost\n", false, "", 0 },
        { "", false, "", 0 },
    };
    Orvik::Test::CTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        std::string path = dir.path("DS.addr");
        std::ofstream(path, std::ios::trunc) << c.content;
        std::string host;
        int port = 0;
        EXPECT_EQ(c.ok, readServerFile(path.c_str(), host, port));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.port, port);
    }
    std::string host;
    int port = 0;
    EXPECT_FALSE(readServerFile(dir.path("missing").c_str(), host, port));
}

// What the device's observer hears; the udp client thread writes, the
// test reads, the mutex guards both.
class Observer : public INotify {
public:
    void onEvent(int code) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(code);
    }
    bool heard(int code)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::find(m_events.begin(), m_events.end(), code) != m_events.end();
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
};

// "DS.addr" is read from and written to the working directory.
TEST_F(P2PDevice, ServerFileLivesInTheWorkingDirectory)
{
    Orvik::Test::CTempDir dir;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    ASSERT_EQ(0, chdir(dir.path("").c_str()));
    std::ofstream("DS.addr") << "10.9.8.7 7100";
    Observer observer;
    CP2PDeviceImpl* device = new CP2PDeviceImpl("D1", &observer, Orvik::Memory::TSharedPtr<CProxyServerConfig>());
    EXPECT_TRUE(device->readDSAddr());
    std::remove("DS.addr");
    EXPECT_EQ(0, device->writeDSAddr());
    std::ifstream written("DS.addr");
    std::string line;
    std::getline(written, line);
    EXPECT_EQ("10.9.8.7 7100", line);
    device->release();
    EXPECT_TRUE(observer.heard(0));
    ASSERT_EQ(0, chdir(previous));
}

// start is taken only while the device is idle.
TEST_F(P2PDevice, StartIsTakenOnlyWhenIdle)
{
    ASSERT_NE(0, startServer());
    Orvik::Memory::TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    config->setConfig(optionLocal, 0);
    Observer observer;
    IP2PDevice* device = createP2PDevice("D1", &observer, config);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(nullptr, createP2PDevice(nullptr, &observer, config));
    EXPECT_EQ(nullptr, createP2PDevice("D1", nullptr, config));
    ServerAddress server;
    server.host = "127.0.0.1";
    server.port = m_port;
    server.password = password;
    ASSERT_TRUE(device->start(server));
    ASSERT_TRUE(eventually([&] { return observer.heard(1); }, 60000));
    EXPECT_TRUE(device->isOnline());
    EXPECT_FALSE(device->start(server));
    EXPECT_TRUE(device->stop());
    // The stop tells the observer first and then leaves the online state.
    ASSERT_TRUE(eventually([&] { return observer.heard(2); }, 60000));
    EXPECT_TRUE(eventually([&] { return !device->isOnline(); }, 60000));
    device->release();
    EXPECT_TRUE(observer.heard(0));
}

// Discovery: 404 without information, 200 with it, 507 when the answer
// would not fit a datagram; and only for this device's own id.
TEST_F(P2PDevice, DiscoveryAnswers)
{
    ASSERT_NE(0, startServer());
    struct Case {
        std::vector<std::string> options;
        int serverPort;
        std::string head;
        std::string info;
    } cases[] = {
        { {}, 0, "HTTP/1.1 404 Not Found\r\n\r\n", "" },
        { { "--info", "{\"model\":\"cam\"}" }, 0, "HTTP/1.1 200 OK\r\n", "{\"model\":\"cam\"}" },
        // Information of 8148 bytes is taken, but with its header the answer
        // exceeds 8192. A registered device would drop it at its first
        // heartbeat, which is longer still: this one has no server.
        { { "--info-size", "8138" }, 9, "HTTP/1.1 507 Insufficient Storage\r\n\r\n", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        CPeerProcess device;
        ASSERT_TRUE(startDevice(device, "D1", c.options, c.serverPort));
        // A longer id that begins with this one, then this one: the device
        // reads them in order, so once the second is answered the first
        // would have been.
        CUdpSocket other;
        CUdpSocket asker;
        sockaddr_in port = endpoint("127.0.0.1", CUdpClient::discoveryPort);
        std::vector<uint8_t> answer;
        ASSERT_TRUE(eventually(
            [&] {
                std::string longer = "VXGET /info/device/D1x HTTP/1.1\r\n\r\n";
                std::string own = "VXGET /info/device/D1 HTTP/1.1\r\n\r\n";
                other.sendTo(std::vector<uint8_t>(longer.begin(), longer.end()), port);
                asker.sendTo(std::vector<uint8_t>(own.begin(), own.end()), port);
                answer = asker.receive(nullptr, 500);
                return !answer.empty();
            },
            60000));
        std::string got = text(answer);
        EXPECT_EQ(0u, got.find(c.head)) << got.substr(0, 80);
        if (!c.info.empty()) {
            EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(c.info.size()) + "\r\n\r\n" + c.info,
                      got);
        }
        EXPECT_TRUE(other.receive(nullptr, 0).empty()) << "a device id that only begins with D1 was answered";
        device.stop();
    }
}

// A local channel opens a link into the device: only a request signed with
// the device's local credential gets one; any other gets 401 and nothing.
TEST_F(P2PDevice, LocalChannelNeedsTheLocalCredential)
{
    ASSERT_NE(0, startServer());
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string user;
        std::string pw;
        bool sign;
        bool linked;
        std::string localPw; // what the device takes
    } cases[] = {
        { "the built-in credential", {}, "P2PClient", "", true, true, "" },
        { "a wrong password", {}, "P2PClient", "guess", true, false, "" },
        { "another user", {}, "admin", "", true, false, "" },
        { "no signature", {}, "P2PClient", "", false, false, "" },
        { "the empty password once a password is set", { "--local-password", "s3cret" }, "P2PClient", "", true,
          false, "s3cret" },
        { "the password set", { "--local-password", "s3cret" }, "P2PClient", "s3cret", true, true, "s3cret" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPeerProcess device;
        ASSERT_TRUE(startDevice(device, "D1", c.options));
        CUdpSocket client;
        SignalRecord record;
        std::string raw;
        sockaddr_in from = {};
        ASSERT_TRUE(ask(client,
                        request("D1", "local-channel", SignalBody(), c.user, c.pw, c.sign, 0,
                                CUdpClient::discoveryPort),
                        endpoint("127.0.0.1", CUdpClient::discoveryPort), record, raw, &from))
            << "no answer";
        if (c.linked) {
            EXPECT_EQ(200, record.status) << raw;
            EXPECT_EQ(0, record.cseq);
            // From the link's own socket, not the discovery port.
            EXPECT_NE(CUdpClient::discoveryPort, ntohs(from.sin_port));
            std::string link = device.waitFor("link ");
            EXPECT_EQ("127.0.0.1:" + std::to_string(client.port()), field(link, "peer")) << link;
        } else {
            EXPECT_EQ(401, record.status) << raw;
            // A good request after it: the first link the device reports is
            // that one's, as the device takes the requests in order.
            CUdpSocket witness;
            ASSERT_TRUE(ask(witness,
                            request("D1", "local-channel", SignalBody(), "P2PClient", c.localPw, true, 0,
                                    CUdpClient::discoveryPort),
                            endpoint("127.0.0.1", CUdpClient::discoveryPort), record, raw));
            EXPECT_EQ(200, record.status) << raw;
            std::string link = device.waitFor("link ");
            EXPECT_EQ("127.0.0.1:" + std::to_string(witness.port()), field(link, "peer")) << "refused yet linked";
        }
        device.stop();
    }
}

// A p2p-channel carried by the server: 100 at once, then 200 with the
// device's candidates (local addresses scrambled, the public one from
// STUN); the same CSeq again gets the stored 200, sent once more by the
// device (seen on the wire).
TEST_F(P2PDevice, P2PChannelAnswersAndRepeats)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs tshark";
    }
    ASSERT_TRUE(addLanInterface());
    ASSERT_NE(0, startServer());
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    ASSERT_FALSE(device.waitFor("state 3").empty());

    Orvik::StreamSvr::Rig::CLoopbackCapture capture(m_port, SOCK_DGRAM);
    ASSERT_TRUE(capture.start());
    CUdpSocket client;
    SignalBody body;
    body["LocalAddr"] = "127.0.0.1:" + std::to_string(client.port());
    body["PubAddr"] = "127.0.0.1:" + std::to_string(client.port());
    body["Identify"] = "1 2 3 4 5 6 7 8";
    body["Type"] = "video";
    const int32_t cseq = 4242;
    std::vector<uint8_t> datagram = request("D1", "p2p-channel", body, "P2PClient", password, true, cseq, m_port);
    sockaddr_in server = endpoint("127.0.0.1", m_port);
    SignalRecord record;
    std::string raw;
    ASSERT_TRUE(ask(client, datagram, server, record, raw));
    EXPECT_EQ(100, record.status) << raw;
    EXPECT_STREQ("Trying", record.reason);
    EXPECT_EQ(cseq, record.cseq);
    // Past any further copies of the 100 (the wait may have sent the request twice).
    do {
        ASSERT_TRUE(nextSignal(client, record, raw)) << "no 200";
    } while (record.status == 100);
    ASSERT_EQ(200, record.status) << raw;
    EXPECT_STREQ("Server Nat Info!", record.reason);
    EXPECT_EQ(cseq, record.cseq);
    SignalBody answer = bodyOf(record);
    EXPECT_EQ("true", answer["IpEncrpt"]);
    EXPECT_EQ("5.0.0", answer["version"]);
    // 10.201.0.1 with every octet scrambled, at the link socket's port.
    std::string local = answer["LocalAddr"];
    EXPECT_EQ(0u, local.find("245.54.255.254:")) << local;
    std::string linkPort = local.substr(local.find(':') + 1);
    EXPECT_EQ("127.0.0.1:" + linkPort, answer["PubAddr"]);
    EXPECT_FALSE(answer["Identify"].empty());
    const std::string firstAnswer = raw;

    // The same request again: the stored answer, not a new link-through.
    client.sendTo(datagram, server);
    do {
        ASSERT_TRUE(nextSignal(client, record, raw)) << "no stored answer";
    } while (record.status != 200);
    EXPECT_EQ(firstAnswer, raw);
    capture.finish();

    // The device sent the 200 to the server again, the same bytes (more than
    // twice when a copy of the first request, sent while the 100 was slow,
    // reached it late).
    std::istringstream lines(Orvik::Test::commandOutput(
        "/usr/bin/tshark -r " + capture.path() + " -d udp.port==" + std::to_string(m_port) +
        ",data -Y 'udp.dstport==" + std::to_string(m_port) + " && data' -T fields -e data.data 2>/dev/null"));
    std::string hexAnswer;
    for (unsigned char ch : firstAnswer) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", ch);
        hexAnswer += two;
    }
    int sent = 0;
    std::string line;
    while (std::getline(lines, line)) {
        line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
        sent += line == hexAnswer ? 1 : 0;
    }
    EXPECT_GE(sent, 2);
    device.stop();
}

// A client that reports its version gets scrambled STUN and scrambled
// checks from the device; one that does not, plain ones (which this STUN
// server ignores, so the device answers 500).
TEST_F(P2PDevice, ClientVersionScramblesStunAndChecks)
{
    ASSERT_TRUE(addLanInterface());
    ASSERT_NE(0, startServer({ "--stun-scrambled-only" }));
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    ASSERT_FALSE(device.waitFor("state 3").empty());
    struct Case {
        const char* version;
        int status;
    } cases[] = { { "5.0.0", 200 }, { nullptr, 500 } };
    int32_t cseq = 5100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version != nullptr ? c.version : "no version");
        CUdpSocket client;
        SignalBody body;
        body["LocalAddr"] = "127.0.0.1:" + std::to_string(client.port());
        body["PubAddr"] = "127.0.0.1:" + std::to_string(client.port());
        body["Identify"] = "1 2 3 4 5 6 7 8";
        if (c.version != nullptr) {
            body["version"] = c.version;
        }
        SignalRecord record;
        std::string raw;
        ASSERT_TRUE(ask(client, request("D1", "p2p-channel", body, "P2PClient", password, true, ++cseq, m_port),
                        endpoint("127.0.0.1", m_port), record, raw));
        while (record.status == 100) {
            ASSERT_TRUE(nextSignal(client, record, raw));
        }
        EXPECT_EQ(c.status, record.status) << raw;
        if (c.status != 200) {
            continue;
        }
        // The device's checks come to the client's address, scrambled: the
        // magic cookie of their header reads with every byte inverted.
        std::vector<uint8_t> check;
        do {
            check = client.receive();
            ASSERT_FALSE(check.empty()) << "no check";
        } while (check.size() >= 4 && std::string(check.begin(), check.begin() + 4) == "HTTP");
        ASSERT_GE(check.size(), 8u);
        const uint8_t scrambledCookie[] = { 0xde, 0xed, 0x5b, 0xbd };
        EXPECT_TRUE(std::equal(scrambledCookie, scrambledCookie + 4, check.begin() + 4));
    }
    device.stop();
}

// Registration: get server, setup, a heartbeat every 20 s; unanswered
// heartbeats are repeated after 1 and 2 s, and the device counts as offline
// only 75 s after the last answer, then registers again. Takes 90 s.
TEST_F(P2PDevice, RegistersAndGoesOfflineAfterSilence)
{
    ASSERT_NE(0, startServer({ "--heartbeat-answers", "1" }));
    CPeerProcess device;
    ASSERT_TRUE(startDevice(device, "D1"));
    std::string line = m_server.waitFor("request /online/p2psrv/D1 ");
    EXPECT_NE(std::string::npos, line.find("-> 200")) << line;
    line = m_server.waitFor("request /setup/device/D1 ");
    EXPECT_NE(std::string::npos, line.find("-> 200")) << line;
    ASSERT_FALSE(device.waitFor("state 3").empty());

    line = m_server.waitFor("heartbeat D1 ");
    ASSERT_NE(std::string::npos, line.find("-> 200")) << line;
    long long answered = fieldNumber(line, "t");
    std::vector<long long> silent;
    while (silent.size() < 4) {
        line = m_server.waitFor("heartbeat D1 ", 120000);
        ASSERT_FALSE(line.empty());
        ASSERT_NE(std::string::npos, line.find("-> silent")) << line;
        silent.push_back(fieldNumber(line, "t"));
    }
    // The answered one starts a 20 s wait; the next cycle sends three at
    // 1 s spacing, then waits 20 s again.
    EXPECT_GE(silent[0] - answered, 19000);
    EXPECT_GE(silent[1] - silent[0], 900);
    EXPECT_GE(silent[2] - silent[1], 900);
    EXPECT_GE(silent[3] - silent[2], 19000);

    // Offline, the device registers again at once (too soon for its state
    // to be seen from outside): its next lookup shows when it gave up.
    line = m_server.waitFor("request /online/p2psrv/D1 ", 150000);
    ASSERT_FALSE(line.empty());
    // Whole calendar seconds: 75 of them are at least 74 s.
    EXPECT_GE(fieldNumber(line, "t") - answered, 74000);
    line = m_server.waitFor("request /setup/device/D1 ");
    EXPECT_NE(std::string::npos, line.find("-> 200")) << "registered again: " << line;
    device.stop();
}

// Each device keeps its own heartbeat count: two devices of one process
// both send their first heartbeat as soon as they are online.
TEST_F(P2PDevice, DevicesInOneProcessKeepTheirOwnHeartbeats)
{
    ASSERT_NE(0, startServer({ "--heartbeat-answers", "0" }));
    Orvik::Memory::TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    config->setConfig(optionLocal, 0);
    ServerAddress server;
    server.host = "127.0.0.1";
    server.port = m_port;
    server.password = password;
    std::map<std::string, long long> setupAt;
    std::map<std::string, std::vector<long long>> beats;
    {
        CProxyP2PClient first(CProxyP2PClient::roleDevice);
        CProxyP2PClient second(CProxyP2PClient::roleDevice);
        ASSERT_TRUE(first.initDevice(server, "DA", config));
        ASSERT_TRUE(second.initDevice(server, "DB", config));
        ASSERT_TRUE(first.login());
        ASSERT_TRUE(second.login());
        while (beats["DA"].size() < 3 || beats["DB"].size() < 3) {
            std::string line = m_server.readLine(120000);
            ASSERT_FALSE(line.empty());
            if (line.compare(0, 21, "request /setup/device") == 0) {
                setupAt[line.substr(22, 2)] = fieldNumber(line, "t");
            } else if (line.compare(0, 10, "heartbeat ") == 0) {
                beats[line.substr(10, 2)].push_back(fieldNumber(line, "t"));
            }
        }
        EXPECT_EQ(CProxyP2PClient::stateOnline, first.getState());
        EXPECT_EQ(CProxyP2PClient::stateOnline, second.getState());
    }
    for (const char* id : { "DA", "DB" }) {
        SCOPED_TRACE(id);
        ASSERT_EQ(1u, setupAt.count(id));
        // Soon after its setup, not a 20 s cycle later; the three 1 s apart.
        EXPECT_LT(beats[id][0] - setupAt[id], 15000);
        EXPECT_LT(beats[id][2] - beats[id][0], 15000);
    }
}

} // namespace
