// The test host's TLS listener against real TLS peers (curl, openssl
// s_client) with a certificate made at test time.
#include "streamapp/testhost/SslServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Component/ComponentFactory.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/SslStream.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/LogLines.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;

// Upper limit for a wait. The polling loops leave as soon as their condition holds, so only a
// failing test spends it in full.
const auto patience = std::chrono::seconds(60);

// What the consumer was handed; it answers each connection with `reply`.
struct CTaken {
    // Guards the fields below, because the consumer may be called on another thread while the test
    // sets reply or keep, or polls for results.
    std::mutex lock;
    std::vector<std::string> firstBytes;
    std::string reply;
    bool keep = false; // keep the connection instead of answering
    TestHost::TlsConnectionPtr kept;

    // Records the bytes first and answers afterwards. A peer that has printed the reply therefore
    // proves that its entry in firstBytes exists, and the tests can check the count without
    // another wait.
    int take(const TestHost::TlsConnectionPtr& connection, const char* bytes, int length)
    {
        std::string answer;
        {
            std::lock_guard<std::mutex> guard(lock);
            firstBytes.emplace_back(bytes, static_cast<size_t>(length));
            // Copied under the lock so that the send below runs without it; a slow peer then can't
            // block a test thread calling count().
            answer = reply;
            if (keep) {
                kept = connection;
                return 0;
            }
        }
        connection->send(answer.data(), static_cast<int>(answer.size()));
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return firstBytes.size();
    }
};

class SslServerTest : public testing::Test {
protected:
    SslServerTest()
        : m_root(R"({"SslCertFile": "tls/cert.pem", "SslKeyFile": "tls/key.pem"})")
    {
        std::string made = Orvik::Test::commandOutput(
            "mkdir -p '" + m_root.path("tls") +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            m_root.path("tls/key.pem") + "' -out '" + cert() + "' 2>/dev/null && echo made");
        // The && chain reaches echo only if mkdir and openssl both succeeded, so this one word
        // stands for the whole command. It is an EXPECT because the ASSERT macros return from the
        // function, which a constructor doesn't allow.
        EXPECT_EQ("made\n", made);
        m_root.host().setTlsConsumer(
            [this](const TestHost::TlsConnectionPtr& c, const char* b, int n) { return m_taken.take(c, b, n); });
    }
    // Releases the listener in the destructor body, while m_taken and m_root, which the consumer
    // and the configuration rely on, still exist. m_server stays null in a test where listen()
    // failed early.
    ~SslServerTest() override
    {
        if (m_server != nullptr) {
            m_server->release();
        }
    }

    ISslSvr::IFactory* factory()
    {
        Component::IClient* client = nullptr;
        // The cast yields null both for a missing factory and for one of another type, so callers
        // need only one null check.
        return dynamic_cast<ISslSvr::IFactory*>(Component::getComponentFactory(
            ISslSvr::iid(), Component::localClassId, Component::emptyServerInfo, client));
    }
    // A listener on a port the system picks.
    void listen()
    {
        ISslSvr::IFactory* ssl = factory();
        ASSERT_NE(nullptr, ssl);
        m_server = ssl->create(nullptr, "::", 0);
        ASSERT_NE(nullptr, m_server);
        m_port = dynamic_cast<TestHost::CSslServer&>(*m_server).port();
        ASSERT_NE(0, m_port);
    }
    std::string cert() const { return m_root.path("tls/cert.pem"); }
    std::string substitute(std::string command) const
    {
        for (size_t at; (at = command.find("PORT")) != std::string::npos;) {
            command.replace(at, 4, std::to_string(m_port));
        }
        for (size_t at; (at = command.find("CERT")) != std::string::npos;) {
            command.replace(at, 4, "'" + cert() + "'");
        }
        return command;
    }
    // Waits until the log holds n lines with text.
    bool logged(const TestLog::CLogLines& log, const std::string& text, size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        // Counts all matching lines since the log object was made, so a caller expecting one more
        // line passes the running total, not 1.
        while (log.holding(text).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    CHostRoot m_root;
    CTaken m_taken;
    ISslSvr* m_server = nullptr;
    int m_port = 0;
};

TEST_F(SslServerTest, TrustingPeersReachTheConsumerThroughTheHandshake)
{
    struct Peer {
        const char* name;
        const char* command;
        const char* reply;
        const char* firstBytes; // how the consumer's first bytes begin
        const char* output;     // what the peer prints of the reply
    };
    // The outputs differ because curl prints only the body, the 7 bytes of "taken.\n" announced by
    // Content-Length, while s_client prints the reply whole. The doubled backslashes leave the
    // escapes for the shell's printf to turn into CR and LF.
    const Peer peers[] = {
        {"curl", "timeout 60 curl -sS --cacert CERT https://127.0.0.1:PORT/hello",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\ntaken.\n", "GET /hello HTTP/1.1\r\n",
         "taken.\n"},
        {"s_client",
         "printf 'OPTIONS rtsp://127.0.0.1/ RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n' | timeout 60 openssl s_client"
         " -connect 127.0.0.1:PORT -CAfile CERT -verify_return_error -quiet 2>/dev/null",
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"},
    };
    listen();
    size_t n = 0;
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        {
            std::lock_guard<std::mutex> guard(m_taken.lock);
            m_taken.reply = peer.reply;
        }
        EXPECT_EQ(peer.output, Orvik::Test::commandOutput(substitute(peer.command)));
        // Entries accumulate over the peers: 1 after curl, 2 after s_client. count() takes the
        // lock itself, so it has to be called before the guard below; the mutex is not recursive.
        ASSERT_EQ(++n, m_taken.count());
        std::lock_guard<std::mutex> guard(m_taken.lock);
        // Position 0 means a prefix match, as curl sends further headers after its request line.
        EXPECT_EQ(0u, m_taken.firstBytes.back().find(peer.firstBytes)) << m_taken.firstBytes.back();
    }
}

TEST_F(SslServerTest, RefusedHandshakesAreClosedLoggedAndNotHandedOver)
{
    TestLog::CLogLines log;
    listen();
    // Plain text where a TLS client hello belongs.
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    ASSERT_EQ(0, connect(plain, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const char request[] = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The terminating zero of the array is not sent. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE.
    ASSERT_EQ(static_cast<ssize_t>(sizeof(request) - 1), send(plain, request, sizeof(request) - 1, MSG_NOSIGNAL));
    ASSERT_TRUE(logged(log, "TLS handshake with 127.0.0.1:", 1));
    // The listener closed it: what remains to read ends in end of file or a reset.
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Starts at 1 to enter the loop; 0 is end of file and -1 a reset. The 100 ms poll lets the
    // deadline be checked while the socket is silent, and running out of time leaves got positive,
    // which fails the check below.
    ssize_t got = 1;
    while (got > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {plain, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char buffer[512];
            got = recv(plain, buffer, sizeof(buffer), 0);
        }
    }
    EXPECT_LE(got, 0);
    close(plain);

    // A peer that does not trust the certificate, and one that offers only TLS 1.1.
    const char* peers[] = {
        "timeout 60 curl -sS https://127.0.0.1:PORT/hello 2>/dev/null",
        "printf 'x' | timeout 60 openssl s_client -connect 127.0.0.1:PORT -tls1_1 -cipher DEFAULT@SECLEVEL=0"
        " -quiet 2>/dev/null",
    };
    // The plain-text peer has already logged one line, so the two peers here must bring the total
    // to 2 and 3.
    size_t n = 1;
    for (const char* peer : peers) {
        SCOPED_TRACE(peer);
        EXPECT_EQ("", Orvik::Test::commandOutput(substitute(peer)));
        EXPECT_TRUE(logged(log, "TLS handshake with 127.0.0.1:", ++n));
    }
    EXPECT_EQ(0u, m_taken.count());

    // The listener goes on serving.
    {
        std::lock_guard<std::mutex> guard(m_taken.lock);
        m_taken.reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    }
    EXPECT_EQ("204", Orvik::Test::commandOutput(substitute(
                         "timeout 60 curl -sS -o /dev/null -w '%{http_code}' --cacert CERT https://127.0.0.1:PORT/")));
    // The first handover of the whole test, so none of the three refused peers was counted late
    // either.
    EXPECT_EQ(1u, m_taken.count());
}

// The consumer writes on after its peer went away: the writes fail, the
// process gets no SIGPIPE.
TEST_F(SslServerTest, WritesToAPeerThatWentAwayFailQuietly)
{
    {
        std::lock_guard<std::mutex> guard(m_taken.lock);
        // Set before the listener exists, so that the first connection is kept without an answer.
        m_taken.keep = true;
    }
    listen();
    // s_client ends at the end of its input, after the handshake and "gone".
    Orvik::Test::commandOutput(
        substitute("printf gone | timeout 60 openssl s_client -connect 127.0.0.1:PORT -CAfile CERT 2>/dev/null"));
    TestHost::TlsConnectionPtr connection;
    auto deadline = std::chrono::steady_clock::now() + patience;
    // s_client can end before the consumer has run, so its exit alone doesn't mean the connection
    // is there.
    while (connection == nullptr && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(m_taken.lock);
            connection = m_taken.kept;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(nullptr, connection);
    // take() fills firstBytes before kept under one lock, so a non-null kept guarantees this
    // entry.
    EXPECT_EQ("gone", m_taken.firstBytes.at(0));
    const std::string data(16384, 'x');
    int sent = 0;
    // Early writes may still succeed into the socket buffers after the peer has gone. Up to 1000
    // writes of 16384 bytes, about 16 MB, give the failure time to show, and the loop stops at the
    // first negative result.
    for (int i = 0; i < 1000 && sent >= 0; ++i) {
        sent = connection->send(data.data(), static_cast<int>(data.size()));
    }
    EXPECT_EQ(-1, sent);
}

TEST_F(SslServerTest, SlotsKeepTheConfigurationStopAndRefuseSessionlessStreams)
{
    listen();
    RtspSvrSessionConfig config = defaultRtspSvrSessionConfig();
    config.reserved = 2;
    EXPECT_TRUE(m_server->setConfig(config));
    EXPECT_EQ(2, dynamic_cast<TestHost::CSslServer&>(*m_server).config().reserved);

    Memory::TSharedPtr<NetFramework::CSock> stream(new NetFramework::CSslStream());
    // This stream was just constructed and never went through a handshake, so the listener must
    // turn it down.
    EXPECT_EQ(-1, m_server->addNewConnect(stream, "OPTIONS rtsp://h/ RTSP/1.0\r\n\r\n", nullptr));

    EXPECT_TRUE(m_server->stop(false));
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    // After stop(false) the port must no longer accept, although the server object still exists
    // and takes the later stop(true).
    EXPECT_NE(0, connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(peer);
    EXPECT_TRUE(m_server->stop(true));
}

// Doesn't use the fixture, whose constructor would supply both the certificate and the consumer
// that these cases leave out.
TEST(SslServerFactoryTest, NoListenerWithoutCertificateOrConsumer)
{
    struct Case {
        const char* name;
        const char* device;
        bool consumer;
    };
    const Case cases[] = {
        {"no certificate configured", "{}", true},
        {"certificate file missing", R"({"SslCertFile": "none.pem", "SslKeyFile": "none.key"})", true},
        {"no consumer", R"({"SslCertFile": "none.pem", "SslKeyFile": "none.key"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHostRoot root(c.device);
        if (c.consumer) {
            root.host().setTlsConsumer([](const TestHost::TlsConnectionPtr&, const char*, int) { return 0; });
        }
        Component::IClient* client = nullptr;
        auto* factory = dynamic_cast<ISslSvr::IFactory*>(Component::getComponentFactory(
            ISslSvr::iid(), Component::localClassId, Component::emptyServerInfo, client));
        // The factory itself is available in each case; the refusal has to come from create(), as
        // a null listener.
        ASSERT_NE(nullptr, factory);
        EXPECT_EQ(nullptr, factory->create(nullptr, "0.0.0.0", 0));
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
