// The main window's tunnel commands as its page sends them
// (window.native.query), against real peers: the tunnel's stand-in for the
// P2P servers in a network namespace of its own, and our device process
// (device_end) with the rig's GStreamer RTSP server in another. The bridge
// "tpbr" in the test's own namespace joins them: the test 10.206.0.1, the
// device 10.206.0.2, the servers 10.206.0.3. The program's name look-ups go
// to a name server of the test's own (slow_dns.py on 127.0.0.1).
#include "net/tests/NetNamespace.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "base/tests/TestSupport.h"
#include "client/ClientHost.h"
#include "client/LocalData.h"
#include "client/MainFrame.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "tunnel/tests/BridgePeers.h"
#include "tunnel/tests/PeerProcess.h"

namespace {

// Empty once /etc/resolv.conf names 127.0.0.1 for this program, else why not.
std::string& resolverError()
{
    // A local static exists from the first call on, whatever the order of static initialisation.
    // Its first text counts as an error, so a test that needs the resolver skips if the set-up
    // never ran.
    static std::string error = "not set up yet";
    return error;
}

// A mount namespace of the program's own, in which /etc/resolv.conf is a
// file of the test's; made while the program has one thread.
class QResolverEnvironment : public ::testing::Environment {
public:
    // Failures are kept in resolverError() instead of failing the program, since only the slow
    // look-up test depends on this. GoogleTest sets environments up in the order they were
    // registered, and this one comes before the browser's, so threads started from there on
    // inherit the mount namespace.
    void SetUp() override
    {
        // A new mount namespace starts with the propagation settings of the old one. Making the
        // whole tree private keeps the bind mount below from spreading to the rest of the system.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            resolverError() = std::string("mount namespace: ") + strerror(errno);
            return;
        }
        char name[] = "/tmp/P2PClientTest-resolv-XXXXXX";
        int fd = mkstemp(name);
        // One try, long enough that a look-up on the window's thread would
        // still be waiting when the test releases the answer.
        const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        bool written = fd >= 0 && write(fd, text, sizeof(text) - 1) == static_cast<ssize_t>(sizeof(text) - 1);
        if (fd >= 0) {
            close(fd);
        }
        bool bound = written && mount(name, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        resolverError() = bound ? std::string() : std::string("resolv.conf: ") + strerror(errno);
        // The bind mount refers to the file itself, not to its name, so the name can go at once
        // and nothing stays behind in /tmp.
        unlink(name);
    }
};

::testing::Environment* const resolverEnvironment = ::testing::AddGlobalTestEnvironment(new QResolverEnvironment);
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QBrowserEnvironment);

const char kPassword[] = "pw-of-alice-4c1e";
// Compared as text, so the blanks around the colon count.
const char kFailed[] = "{\"result\" : \"failed\"}";
const char kServersIp[] = "10.206.0.3";

using TunnelTest::run;

// The main window; the page's answers come back through "Answer".
class QTestMainFrame : public QMainFrame {
public:
    using QMainFrame::QMainFrame;
    using QMainFrame::m_p2pClient;

    // Takes out the test page's own messages and hands the other commands to the real window, so
    // the tunnel commands run the client's code. The parameters of "Answer" are a JSON array of
    // the query's number and its answer, such as [3,"0"].
    void OnQuery(QString command, QString params, QString& result) override
    {
        if (command == "Answer") {
            QJsonArray answer = QJsonDocument::fromJson(params.toUtf8()).array();
            m_answers[answer[0].toInt()] = answer[1].toString();
        } else if (command == "MainLoaded") {
            m_loaded = true;
        } else if (command != "Received") {
            QMainFrame::OnQuery(command, params, result);
        }
    }

    QMap<int, QString> m_answers;
    bool m_loaded = false;
};

// The md5 column of framemd5 lines of the first video stream.
std::vector<std::string> videoFrames(const std::string& text)
{
    std::vector<std::string> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Header lines start with '#' and other streams with another index, so both drop out. The
        // blank after the last comma stays in the result, which does no harm as both lists
        // compared are cut the same way.
        if (line.compare(0, 2, "0,") == 0) {
            frames.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return frames;
}

// Gives each test a loaded main window on a bridged private network. The peers are not part of the
// set-up: a test calls StartPeers() itself, and m_port and m_rtsp are of use only after that.
class P2PCommands : public NetTest::PrivateNetwork {
protected:
    void SetUp() override
    {
        PrivateNetwork::SetUp();
        // A skip in the base class returns from its SetUp only, so it has to be looked for here.
        if (IsSkipped()) {
            return;
        }
        if (run("command -v unshare && command -v nsenter && command -v ffmpeg") != 0) {
            GTEST_SKIP() << "needs unshare, nsenter and ffmpeg";
        }
        // TearDown leaves the bridge in place, so it is made only when it is not there yet. The
        // default route leads to the servers' address.
        ASSERT_EQ(0, run("ip link show tpbr || (ip link add tpbr type bridge && ip addr add 10.206.0.1/24 dev tpbr"
                         " && ip link set tpbr up && ip route add default via 10.206.0.3)"));
        ASSERT_TRUE(m_folder.isValid());
        m_file = m_folder.path() + "/LocalSetting.json";
        writeFile(m_file, QString(R"({"url": {"window": "%1"}})").arg(pageUrl("window.html")).toUtf8());
        ASSERT_TRUE(m_settings.Read(m_file));
        // StartPeers() gives the servers and the device this same password.
        QClientHost::Instance()->SetValue("username", "alice");
        QClientHost::Instance()->SetValue("password", kPassword);
        m_frame.reset(new QTestMainFrame(&m_settings, QClientHost::Instance()));
        m_frame->LoadUrl(pageUrl("main.html"));
        m_frame->show();
        // PageQuery runs its scripts in this page, so no test may start before the page has
        // reported "MainLoaded".
        ASSERT_TRUE(waitUntil([&] { return m_frame->m_loaded; }));
    }

    void TearDown() override
    {
        // The window goes first, while its peers still run, and the RTSP server goes before the
        // device whose network it was started in. This also runs after a skipped or failed SetUp,
        // when the pointers may be empty and the links may not exist; the results of the deletions
        // are therefore ignored.
        m_frame.reset();
        m_rtsp.reset();
        m_device.stop();
        m_servers.stop();
        run("ip link del tpd0");
        run("ip link del tps0");
    }

    // The command as the page sends it; its answer.
    QString PageQuery(const QString& command, const QString& params)
    {
        int id = ++m_queries;
        // Compact JSON is also a valid JavaScript literal, so quotes inside the parameters arrive
        // intact. The text must hold no place marker such as %1, because the second arg() below
        // would put the number there.
        QString call = QJsonDocument(QJsonArray{command, params}).toJson(QJsonDocument::Compact);
        m_frame->RunJavaScript(
            QString("var q = %1; window.native.query('Answer', JSON.stringify([%2, window.native.query(q[0], q[1])]));")
                .arg(call)
                .arg(id),
            true);
        // The script calls the command, then passes its return value back through "Answer", which
        // fills the map under this number. If nothing comes, the failure is recorded here and the
        // caller gets an empty string, which equals the "" some tests expect.
        EXPECT_TRUE(waitUntil([&] { return m_frame->m_answers.contains(id); }));
        return m_frame->m_answers.value(id);
    }

    static QString Mapping(const char* device, int port)
    {
        return QString(R"({"deviceid": "%1", "targetport": %2})").arg(device).arg(port);
    }

    static QString Server(const char* host, int port)
    {
        return QString(R"({"svrip": "%1", "svrport": %2})").arg(host).arg(port);
    }

    void StartPeers()
    {
        // The order is fixed: the servers report the port that the device is started with, and the
        // RTSP server needs the running device's process id. An ASSERT here leaves only this
        // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        std::vector<std::string> servers = {"python3", P2P_STANDIN_SCRIPT, "--host", kServersIp, "--user",
                                            "TarVelle\\alice", "--password", kPassword, "--stun-scrambled-only"};
        ASSERT_TRUE(TunnelTest::startOnBridge(m_servers, "tpbr", "tps", "ip addr add 10.206.0.3/24 dev tps1",
                                              servers, "02:00:0a:ce:00:03"));
        std::string ready = m_servers.waitFor("ready ");
        ASSERT_FALSE(ready.empty());
        // "ready " has six characters, so "ready 4000" gives 4000.
        m_port = std::stoi(ready.substr(6));
        std::vector<std::string> device = {DEVICE_END, "D1", std::string(kServersIp) + ":" + std::to_string(m_port),
                                           kPassword};
        ASSERT_TRUE(TunnelTest::startOnBridge(m_device, "tpbr", "tpd", "ip addr add 10.206.0.2/24 dev tpd1", device,
                                              "02:00:0a:ce:00:02"));
        ASSERT_FALSE(m_device.waitFor("state 3").empty());
        Orvik::StreamSvr::Rig::ServerOptions options;
        options.clip = Orvik::StreamSvr::Rig::h264AacClip();
        // Enters just the network namespace of the device process, so the RTSP server listens on
        // the device's side of the bridge while it shares the test's files.
        options.launcher = {"/usr/bin/nsenter", "-t", std::to_string(m_device.pid()), "-n", "--"};
        m_rtsp.reset(new Orvik::StreamSvr::Rig::CRtspServer(options));
        ASSERT_TRUE(m_rtsp->start()) << m_rtsp->errors();
    }

    QTemporaryDir m_folder;
    QString m_file;
    // The window is given a pointer to these settings, so they stand before m_frame and are
    // destroyed after it.
    QLocalData m_settings;
    std::unique_ptr<QTestMainFrame> m_frame;
    int m_queries = 0;
    TunnelTest::CPeerProcess m_servers;
    TunnelTest::CPeerProcess m_device;
    std::unique_ptr<Orvik::StreamSvr::Rig::CRtspServer> m_rtsp;
    int m_port = 0;
};

// The page's road through the three commands, step by step: each step acts
// and then waits for what it must see.
TEST_F(P2PCommands, PageMapsADeviceThroughTheTunnel)
{
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    CP2PClient& client = m_frame->m_p2pClient;
    // The state tick, shortened from its two minutes.
    client.SetStatePeriod(2000);
    // A port inside the device's network; the test reaches it through the tunnel, or by entering
    // that namespace.
    const int target = m_rtsp->port();
    // Set by the step that waits for the channel and read by the steps after it, so the steps
    // cannot be reordered freely.
    int mapped = 0;
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"\"AddPort\" before \"InitP2P\" answers 0, \"PortN\" maps nothing",
         [&] {
             // "AddPort" answers with a port number as text, while "PortN" answers with nothing,
             // so its effect has to be read from the client.
             EXPECT_EQ(PageQuery("AddPort", Mapping("D1", target)), "0");
             EXPECT_EQ(PageQuery("PortN", Mapping("D1", target)), "");
             EXPECT_EQ(client.MappedPort("D1"), 0);
         }},
        {"parameters that are no JSON, or unusable members, give the failed literal",
         [&] {
             // These run before any tunnel exists, so the check at the end also shows that no
             // refused "InitP2P" made one. Types count as well as values: the port "554" as a
             // string is refused, and so is 70000, which is above 65535.
             const char* commands[] = {"InitP2P", "PortN", "AddPort"};
             for (const char* command : commands) {
                 EXPECT_EQ(PageQuery(command, "no json"), kFailed) << command;
             }
             const QString bad[][2] = {
                 {"InitP2P", R"({"svrip": 3, "svrport": 2})"},
                 {"InitP2P", R"({"svrip": "10.206.0.3"})"},
                 {"InitP2P", R"({"svrip": "10.206.0.3", "svrport": 70000})"},
                 {"AddPort", R"({"deviceid": "D1"})"},
                 {"AddPort", R"({"deviceid": "", "targetport": 554})"},
                 {"PortN", R"({"deviceid": "D1", "targetport": "554"})"},
                 {"PortN", R"({"deviceid": "D1", "targetport": 0})"},
             };
             for (const auto& c : bad) {
                 EXPECT_EQ(PageQuery(c[0], c[1]), kFailed) << c[0].toStdString() << " " << c[1].toStdString();
             }
             EXPECT_FALSE(client.HasTunnel());
         }},
        {"a server name not found makes no tunnel, the next \"InitP2P\" makes it, a later one changes nothing",
         [&] {
             // The .invalid domain is reserved and never resolves. The answer is empty here just
             // as on success, so HasTunnel() has to tell the two apart.
             EXPECT_EQ(PageQuery("InitP2P", Server("no-such-server.invalid", m_port)), "");
             EXPECT_FALSE(client.HasTunnel());
             EXPECT_EQ(PageQuery("InitP2P", Server(kServersIp, m_port)), "");
             ASSERT_TRUE(client.HasTunnel());
             // The mapping serves as a marker: had the later call with port 9 replaced the tunnel,
             // this port would be gone.
             PageQuery("PortN", Mapping("D1", target));
             const int pending = client.MappedPort("D1");
             EXPECT_NE(pending, 0);
             EXPECT_EQ(PageQuery("InitP2P", Server(kServersIp, 9)), "");
             EXPECT_EQ(client.MappedPort("D1"), pending) << "the tunnel and its mappings stay";
         }},
        {"\"PortN\", then \"AddPort\" answers 0 until the channel is up, then the port",
         [&] {
             EXPECT_EQ(PageQuery("PortN", Mapping("D1", target)), "");
             int pending = client.MappedPort("D1");
             EXPECT_NE(pending, 0);
             EXPECT_EQ(PageQuery("AddPort", Mapping("D1", target)), "0");
             // Each round is a full query from the page. The local port is handed out when the
             // mapping is asked for, and it must be the same once the channel is up.
             ASSERT_TRUE(waitUntil(
                 [&] {
                     mapped = PageQuery("AddPort", Mapping("D1", target)).toInt();
                     return mapped != 0;
                 },
                 120000));
             EXPECT_EQ(mapped, pending);
         }},
        {"another target port of the device shares its mapping",
         [&] { EXPECT_EQ(PageQuery("AddPort", Mapping("D1", 80)).toInt(), mapped); }},
        {"an RTSP client reads the device's stream through the port",
         [&] {
             // The stream is read twice, through the mapped port and directly inside the device's
             // network, and compared frame by frame. RTSP over TCP carries the media on the one
             // connection, and one port is all that is mapped.
             const std::string read = "ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:";
             const std::string frames = "/live -map 0:v -f framemd5 - 2>/dev/null";
             std::vector<std::string> through =
                 videoFrames(Orvik::Test::commandOutput(read + std::to_string(mapped) + frames));
             std::vector<std::string> there = videoFrames(Orvik::Test::commandOutput(
                 "nsenter -t " + std::to_string(m_device.pid()) + " -n " + read + std::to_string(target) + frames));
             // Without a minimum, two failed reads would give two empty lists and compare equal.
             EXPECT_GE(there.size(), 90u);
             EXPECT_EQ(there, through);
         }},
        {"the password stays out of the settings file",
         [&] {
             ASSERT_TRUE(m_settings.Save());
             EXPECT_FALSE(readFile(m_file).contains(kPassword));
         }},
        {"a device whose link search failed is searched again",
         [&] {
             // No device of this name is ever started, so its link search cannot succeed.
             EXPECT_EQ(PageQuery("AddPort", Mapping("D9", target)), "0");
             int first = client.MappedPort("D9");
             ASSERT_NE(first, 0);
             // Watches the client instead of repeating "AddPort", because that command would
             // itself ask for a new mapping and could hide the moment the entry goes.
             EXPECT_TRUE(waitUntil([&] { return client.MappedPort("D9") == 0; }, 120000))
                 << "the failed search is not waited on for ever";
             EXPECT_TRUE(waitUntil(
                 [&] {
                     PageQuery("AddPort", Mapping("D9", target));
                     return client.MappedPort("D9") != 0;
                 },
                 60000));
         }},
        {"the killed device's entry goes at the state tick",
         [&] {
             // SIGKILL leaves the device no chance to sign off, so the client has to find out by
             // itself that it is gone.
             kill(m_device.pid(), SIGKILL);
             m_device.stop();
             EXPECT_TRUE(waitUntil([&] { return client.MappedPort("D1") == 0; }, 180000));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        // An ASSERT inside a step leaves only its lambda. Later steps build on the tunnel and
        // mappings of earlier ones, so the run ends at the first fatal failure, while failed
        // EXPECTs let it go on.
        if (HasFatalFailure()) {
            return;
        }
    }
}

// A server name that takes long to look up: the tunnel looks it up itself,
// so "InitP2P" answers once the name server has answered, with the tunnel
// made.
TEST_F(P2PCommands, InitP2PAnswersOnceTheServerNameIsKnown)
{
    if (!resolverError().empty()) {
        GTEST_SKIP() << resolverError();
    }
    TunnelTest::CPeerProcess dns;
    ASSERT_TRUE(dns.start({"python3", SLOW_DNS_SCRIPT, "--address", kServersIp}));
    ASSERT_FALSE(dns.waitFor("ready").empty());
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    CP2PClient& client = m_frame->m_p2pClient;
    const int target = m_rtsp->port();

    // The window's thread waits in the look-up: the answer is released from here.
    std::atomic<bool> queried{false};
    std::thread releaser([&] {
        // Waits until the look-up has reached the name server, which shows that "InitP2P" really
        // is held up by it. If no query comes, the release is still sent and the check of this
        // flag fails below.
        queried = !dns.waitFor("query p2p.slow.test").empty();
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The release goes to the port that also takes the look-ups. A new thread inherits the
        // network namespace of its creator, so this loopback is the test's own.
        sendto(udp, "release", 7, 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        close(udp);
    });
    EXPECT_EQ(PageQuery("InitP2P", Server("p2p.slow.test", m_port)), "");
    // The thread uses dns and queried by reference, so it has to end before the flag is read and
    // before either goes out of scope.
    releaser.join();
    EXPECT_TRUE(queried);
    EXPECT_TRUE(client.HasTunnel());
    // A port other than 0 means that the channel came up, so the looked-up address really led to
    // the servers.
    EXPECT_TRUE(waitUntil([&] { return PageQuery("AddPort", Mapping("D1", target)).toInt() != 0; }, 120000));
}

} // namespace
