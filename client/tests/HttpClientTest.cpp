#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "client/HttpClient.h"
#include "client/LocalData.h"
#include "client/tests/PushServer.h"
#include "platform/browser/tests/EventWait.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QTestApplication);

const char kSecret[] = "7e1a93c05bd2f864";

QString address(int port)
{
    return QString("{\"host\":\"127.0.0.1\",\"port\":%1}").arg(port);
}

CHttpClient::Periods fastPeriods()
{
    CHttpClient::Periods periods;
    periods.connectMs = 100;
    periods.heartbeatMs = 400;
    periods.registerTimeoutMs = 5000;
    return periods;
}

// Texts that the client sends to the page, as the main window gets them.
struct Page {
    explicit Page(CHttpClient& client)
    {
        QObject::connect(&client, &CHttpClient::SgnPushMsg, [this](std::string body) { pushes.push_back(body); });
        QObject::connect(&client, &CHttpClient::SgnSendClientID, [this](std::string id) { ids.push_back(id); });
    }
    std::vector<std::string> pushes;
    std::vector<std::string> ids;
};

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { m_settings.SetValue(CHttpClient::kAppSecretPath, Json::Value(kSecret)); }

    // A listener whose connections the test reads and writes itself.
    int Listen()
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_connections.push_back(socket);
            }
        });
        return m_server.serverPort();
    }

    QByteArray ReadFrom(QTcpSocket* socket, const QByteArray& until)
    {
        QByteArray data;
        waitUntil([&] {
            data += socket->readAll();
            return data.contains(until);
        });
        return data;
    }

    QLocalData m_settings;
    QTcpServer m_server;
    std::vector<QTcpSocket*> m_connections;
};

} // namespace

// The whole protocol against a server written apart from the client, after
// a stop while the first connection was under way: a refused register
// retried (taken as done it would leave the client without an id, and with
// no push, for its whole life), a refused login repeated with a new CSeq, pushes split across and
// joined within segments answered with their CSeq, a push holding a single
// quote dropped unanswered, and heartbeats.
TEST_F(HttpClient, TalksToAPushServer)
{
    QProcess server;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(startPushServer(server, kSecret, port));

    CHttpClient client(&m_settings, address(port));
    client.SetPeriods(fastPeriods());
    Page page(client);
    client.Start();
    client.Connect();
    client.Stop();
    runFor(300);
    EXPECT_FALSE(client.IsConnected()) << "the connection under way goes with the stop";
    client.Start();
    ASSERT_TRUE(waitUntil([&] { return server.state() == QProcess::NotRunning; }, 90000));
    client.Stop();

    Json::Value report;
    ASSERT_TRUE(QLocalData::ParseJson(server.readAllStandardOutput().trimmed().toStdString(), report));
    ASSERT_TRUE(report["errors"].isArray());
    for (const Json::Value& error : report["errors"]) {
        ADD_FAILURE() << "server: " << error.asString();
    }
    EXPECT_EQ(report["registers"].asInt(), 2);
    EXPECT_EQ(page.ids, std::vector<std::string>{"cid-42"});
    ASSERT_GE(report["logins"].size(), 2u);
    EXPECT_EQ(report["logins"][0].asString(), "1");
    EXPECT_EQ(report["logins"][1].asString(), "2");
    ASSERT_EQ(report["heartbeats"].size(), 2u);
    // Fields arrive as text.
    auto number = [](const Json::Value& value) { return std::stoi(value.asString()); };
    EXPECT_GT(number(report["heartbeats"][0]), number(report["logins"][1]));
    EXPECT_EQ(number(report["heartbeats"][1]), number(report["heartbeats"][0]) + 1);
    EXPECT_EQ(report["answers"].size(), 3u);
    EXPECT_EQ(page.pushes, (std::vector<std::string>{"a push\nsecond line", "joined one", "joined two"}));
}

// Without a string "host" and an integer port the client never sends.
TEST_F(HttpClient, NoAddressNoTraffic)
{
    const int port = Listen();
    const QString texts[] = {
        "",
        "{}",
        "[1]",
        QString("{\"host\":\"127.0.0.1\",\"port\":\"%1\"}").arg(port),
        QString("{\"host\":127,\"port\":%1}").arg(port),
        "{\"host\":\"127.0.0.1\",\"port\":0}",
        "{\"host\":\"127.0.0.1\",\"port\":70000}",
        QString("{\"host\":\"127.0.0.1/x?\",\"port\":%1}").arg(port),
        QString("{\"host\":\"127.0.0.1\\r\\nX: 1\",\"port\":%1}").arg(port),
    };
    CHttpClient::Periods periods = fastPeriods();
    periods.connectMs = 10;
    for (const QString& text : texts) {
        CHttpClient client(&m_settings, text);
        client.SetPeriods(periods);
        client.Start();
        runFor(200);
        EXPECT_TRUE(m_connections.empty()) << qPrintable(text);
        EXPECT_FALSE(client.IsRegistered()) << qPrintable(text);
    }
}

// A stored id skips registering; the login carries CSeq 1, a disconnection
// ends the login and the next connection logs in with the next CSeq.
TEST_F(HttpClient, StoredIdLoginAndReconnect)
{
    const int port = Listen();
    m_settings.SetValue("user/UniqueID", Json::Value("stored-7"));
    CHttpClient client(&m_settings, address(port));
    client.SetPeriods(fastPeriods());
    Page page(client);
    client.Start();

    ASSERT_TRUE(waitUntil([&] { return !m_connections.empty(); }));
    EXPECT_EQ(page.ids, std::vector<std::string>{"stored-7"});
    QByteArray login = ReadFrom(m_connections[0], "\r\n\r\n");
    EXPECT_TRUE(login.startsWith("POST /openapi/general.push.login HTTP/1.1\r\n")) << login.constData();
    EXPECT_TRUE(login.contains("\r\nCSeq: 1\r\n")) << login.constData();
    EXPECT_TRUE(login.contains(QString("\r\nHost: 127.0.0.1:%1\r\n").arg(port).toUtf8()));
    EXPECT_FALSE(client.IsLoggedIn());

    m_connections[0]->write("HTTP/1.1 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n{\"code\":0}");
    ASSERT_TRUE(waitUntil([&] { return client.IsLoggedIn(); }));

    m_connections[0]->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return !client.IsLoggedIn() && m_connections.size() == 2; }));
    QByteArray again = ReadFrom(m_connections[1], "\r\n\r\n");
    EXPECT_TRUE(again.startsWith("POST /openapi/general.push.login HTTP/1.1\r\n")) << again.constData();
    EXPECT_FALSE(again.contains("\r\nCSeq: 1\r\n")) << again.constData();
    EXPECT_EQ(page.ids.size(), 1u);
    client.Stop();
}

// A register that is never answered is given up after its time-out and
// asked again; deleting the client meanwhile leaves nothing running.
TEST_F(HttpClient, UnansweredRegisterRetriedAndClientDeletedMidway)
{
    const int port = Listen();
    CHttpClient::Periods periods = fastPeriods();
    periods.registerTimeoutMs = 200;
    auto client = std::make_unique<CHttpClient>(&m_settings, address(port));
    client->SetPeriods(periods);
    client->Start();
    ASSERT_TRUE(waitUntil([&] { return m_connections.size() >= 2; }));
    EXPECT_FALSE(client->IsRegistered());
    client.reset();
    runFor(300);
}
