#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "client/CryptoServer.h"
#include "client/tests/PictureSupport.h"
#include "net/tests/NetNamespace.h"
#include "platform/browser/tests/EventWait.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QTestApplication);

const QByteArray kPageKey = "5f2e8c-page-key";
const QByteArray kOtherKey = "other-\xe5\x9b\xbe\xe7\x89\x87-key"; // UTF-8 within
// The store's address: the test's own network namespace gives it to its
// loopback device, but it is not a loopback address, so the server may fetch
// from it. The store answers on the loopback addresses too, where the
// server must not fetch.
const char kStoreAddress[] = "192.0.2.10";
const QByteArray kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const QByteArray kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const QByteArray kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n";
const QByteArray kDownloadError =
    "HTTP/1.1 500 Internal Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n\r\n";
// How long a refused request is watched for an answer that must not come.
const int kSilenceMs = 300;
// The server's time-out where a test waits for it.
const int kShortTimeoutMs = 1000;

QByteArray pictureAnswer(const QByteArray& jpeg)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(jpeg.size()) + "\r\n\r\n" + jpeg;
}

QByteArray request(const QByteArray& items, const QByteArray& host, const QByteArray& target = "/?")
{
    QByteArray text = "GET " + target + items + " HTTP/1.1\r\n";
    if (!host.isEmpty()) {
        text += "Host: " + host + "\r\n";
    }
    return text + "\r\n";
}

QByteArray items(const QString& remote, const QByteArray& key)
{
    return "url=" + QUrl::toPercentEncoding(remote) + "&key=" + key;
}

// A port of the store's address that nothing listens on.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress(kStoreAddress), 0);
    return probe.serverPort();
}

// Sets the descriptor limit while it lives: room for a test's clients and
// the server's bounded share, but not for a server that keeps every
// connection.
class CDescriptorLimit {
public:
    explicit CDescriptorLimit(rlim_t needed)
    {
        m_saved.rlim_cur = RLIM_INFINITY;
        if (getrlimit(RLIMIT_NOFILE, &m_saved) == 0) {
            const rlimit limited{needed, std::max(needed, m_saved.rlim_max)};
            m_raised = setrlimit(RLIMIT_NOFILE, &limited) == 0;
        }
    }
    ~CDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool raised() const { return m_raised; }

private:
    rlimit m_saved{};
    bool m_raised = false;
};

class CryptoServerTest : public NetTest::PrivateNetwork {
protected:
    // The store (a python http.server over a folder of fixtures) and the
    // pictures are made once for all tests.
    static void SetUpTestSuite()
    {
        s_folder = new QTemporaryDir;
        s_store = new QProcess;
        if (!NetTest::namespaceError().empty()) {
            return;
        }
        s_addressError = NetTest::addAddress("lo:1", kStoreAddress);
        s_jpeg = PictureSupport::testJpeg();
        s_otherJpeg = PictureSupport::run(
            "ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120", "-frames:v", "1", "-f",
                       "image2pipe", "-c:v", "mjpeg", "-"});
        const QByteArray picture = PictureSupport::encryptedPicture(s_jpeg, kPageKey, 1024);
        // The splitter must refuse these frames: a region longer than the
        // payload, a region in part blocks, and a frame cut short.
        const PictureSupport::Region pastPayload{0, static_cast<uint32_t>((s_jpeg.size() / 16 + 2) * 16)};
        const PictureSupport::Region partBlocks{0, 1000};
        const struct {
            const char* name;
            QByteArray bytes;
        } files[] = {
            {"picture.vxav", picture},
            {"other.vxav", PictureSupport::encryptedPicture(s_otherJpeg, kOtherKey, 512)},
            {"plain.jpg", s_jpeg},
            {"short.bin", "VXA"},
            {"empty.bin", ""},
            {"past-payload.vxav", PictureSupport::vxavFrame(s_jpeg, &pastPayload)},
            {"part-blocks.vxav", PictureSupport::vxavFrame(s_jpeg, &partBlocks)},
            {"truncated.vxav", picture.left(picture.size() - 100)},
        };
        for (const auto& file : files) {
            QFile out(s_folder->filePath(file.name));
            if (out.open(QIODevice::WriteOnly)) {
                out.write(file.bytes);
            }
        }
        s_fixturesMade = !s_jpeg.isEmpty() && !s_otherJpeg.isEmpty() && picture.size() > s_jpeg.size() &&
                         !picture.contains(s_jpeg.left(1024));

        s_store->start("/usr/bin/python3", {PICTURE_SERVER, s_folder->path()});
        if (s_store->waitForStarted() && waitUntil([] { return s_store->canReadLine(); })) {
            s_storePort = s_store->readLine().trimmed().toInt();
        }
    }

    static void TearDownTestSuite()
    {
        s_store->kill();
        s_store->waitForFinished();
        delete s_store;
        delete s_folder;
    }

    void SetUp() override
    {
        NetTest::PrivateNetwork::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(s_addressError, "");
        ASSERT_TRUE(s_fixturesMade);
        ASSERT_GT(s_storePort, 0);
        ASSERT_TRUE(m_server.Listen());
    }

    // "{store}" in the template stands for the store's address and port,
    // "{port}" for its port alone.
    static QString Remote(const QString& remote)
    {
        return QString(remote)
            .replace("{store}", QString("%1:%2").arg(kStoreAddress).arg(s_storePort))
            .replace("{port}", QString::number(s_storePort));
    }

    QByteArray OwnHost() const { return "127.0.0.1:" + QByteArray::number(m_server.Port()); }

    QByteArray PictureRequest(const QString& path = "/picture.vxav") const
    {
        return request(items(Remote("http://{store}" + path), kPageKey), OwnHost());
    }

    std::unique_ptr<QTcpSocket> Connect(quint16 port = 0) const
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port != 0 ? port : m_server.Port());
        EXPECT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
        return socket;
    }

    // What arrives until the expected count of bytes is there.
    static QByteArray ReadAnswer(QTcpSocket& socket, int size)
    {
        QByteArray data;
        waitUntil([&] {
            data += socket.readAll();
            return data.size() >= size;
        });
        return data;
    }

    QByteArray Exchange(const QByteArray& text, int answerSize)
    {
        std::unique_ptr<QTcpSocket> socket = Connect();
        socket->write(text);
        return ReadAnswer(*socket, answerSize);
    }

    // The status curl, as a browser would, gets for the store's picture, and
    // the body it wrote.
    QByteArray CurlPicture(QByteArray& body) const
    {
        QTemporaryDir out;
        const QString file = out.filePath("answer.jpg");
        QProcess curl;
        curl.start("curl", {"-s", "-o", file, "--globoff", "-w", "%{http_code}",
                            QString("http://127.0.0.1:%1/?").arg(m_server.Port()) +
                                items(Remote("http://{store}/picture.vxav"), kPageKey)});
        EXPECT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
        QFile answer(file);
        body = answer.open(QIODevice::ReadOnly) ? answer.readAll() : QByteArray();
        return curl.readAllStandardOutput();
    }

    // Whether the store got a request whose path and query hold the text.
    static bool StoreSaw(const QString& text, int times = 1)
    {
        s_storeLog += s_store->readAllStandardOutput();
        return s_storeLog.count(text.toUtf8()) >= times;
    }

    using Sockets = std::vector<std::unique_ptr<QTcpSocket>>;

    static long CountIn(const Sockets& sockets, QAbstractSocket::SocketState state)
    {
        return std::count_if(sockets.begin(), sockets.end(),
                             [&](const auto& socket) { return socket->state() == state; });
    }

    // Opens that many connections that ask for nothing, in batches the
    // listen queue takes at once; each is taken, or closed beyond the bound.
    void OpenIdle(Sockets& idle, int count) const
    {
        const int batch = 50;
        while (idle.size() < static_cast<size_t>(count)) {
            for (int i = 0; i < batch; ++i) {
                idle.push_back(std::make_unique<QTcpSocket>());
                idle.back()->connectToHost(QHostAddress::LocalHost, m_server.Port());
            }
            ASSERT_TRUE(waitUntil([&] { return CountIn(idle, QAbstractSocket::ConnectingState) == 0; }))
                << idle.size();
        }
    }

    static QTemporaryDir* s_folder;
    static std::string s_addressError;
    static QProcess* s_store;
    static QByteArray s_storeLog;
    static int s_storePort;
    static QByteArray s_jpeg;
    static QByteArray s_otherJpeg;
    static bool s_fixturesMade;

    CryptoServer m_server;
};

QTemporaryDir* CryptoServerTest::s_folder = nullptr;
std::string CryptoServerTest::s_addressError;
QProcess* CryptoServerTest::s_store = nullptr;
QByteArray CryptoServerTest::s_storeLog;
int CryptoServerTest::s_storePort = 0;
QByteArray CryptoServerTest::s_jpeg;
QByteArray CryptoServerTest::s_otherJpeg;
bool CryptoServerTest::s_fixturesMade = false;

} // namespace

// A browser-like client gets the original JPEG, byte for byte.
TEST_F(CryptoServerTest, CurlGetsTheDecryptedJpeg)
{
    QByteArray jpeg;
    EXPECT_EQ(CurlPicture(jpeg), "200");
    EXPECT_TRUE(jpeg == s_jpeg) << jpeg.size() << " bytes, the original has " << s_jpeg.size();
    EXPECT_EQ(PictureSupport::probe(jpeg), "mjpeg,320,240");
}

// The exact answer for each kind of download. Guards against a failure
// answered as a picture: a frame that does not decrypt gets the download
// error, never its own bytes as a JPEG with 200.
TEST_F(CryptoServerTest, AnswerByWhatTheDownloadGives)
{
    enum Expect { kPicture, kMissing, kFailed };
    const struct {
        const char* name;
        const char* remote;
        Expect expect;
    } cases[] = {
        {"a picture with its length", "http://{store}/picture.vxav", kPicture},
        {"a picture in chunks", "http://{store}/chunked/picture.vxav", kPicture},
        {"a plain JPEG", "http://{store}/plain.jpg", kMissing},
        {"three bytes", "http://{store}/short.bin", kMissing},
        {"nothing", "http://{store}/empty.bin", kMissing},
        {"a remote 404", "http://{store}/status/404", kFailed},
        {"a remote 404 with a picture body", "http://{store}/status/404/picture.vxav", kFailed},
        {"a remote 500 with a picture body", "http://{store}/status/500/picture.vxav", kFailed},
        {"a refused connection", "http://{closed}/picture.vxav", kFailed},
        {"a region past the payload", "http://{store}/past-payload.vxav", kFailed},
        {"a region in part blocks", "http://{store}/part-blocks.vxav", kFailed},
        {"a frame cut short", "http://{store}/truncated.vxav", kFailed},
        {"a download without end", "http://{store}/endless?from=answers", kFailed},
        // Not followed: its target was never checked.
        {"a redirect to a loopback address", "http://{store}/redirect/redirected.vxav", kMissing},
    };
    const QByteArray answers[] = {pictureAnswer(s_jpeg), kNotFound, kDownloadError};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString remote =
            Remote(c.remote).replace("{closed}", QString("%1:%2").arg(kStoreAddress).arg(closedPort()));
        const QByteArray& expected = answers[c.expect];
        const QByteArray answer = Exchange(request(items(remote, kPageKey), OwnHost()), expected.size());
        EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
    }
    EXPECT_TRUE(waitUntil([] { return StoreSaw("ended /endless?from=answers"); })) << "the download was dropped";
    EXPECT_FALSE(StoreSaw("redirected.vxav", 2)) << "the redirect was followed";
}

// What nobody waits for any more is not fetched on: a client that leaves,
// or asks again on its connection, ends the download it waited for.
TEST_F(CryptoServerTest, DownloadsEndWithTheirClient)
{
    const QByteArray first = request(items(Remote("http://{store}/trickle?client=leaves"), kPageKey), OwnHost());
    std::unique_ptr<QTcpSocket> leaving = Connect();
    leaving->write(first);
    ASSERT_TRUE(waitUntil([] { return StoreSaw("/trickle?client=leaves"); }));
    leaving->abort();
    EXPECT_TRUE(waitUntil([] { return StoreSaw("ended /trickle?client=leaves"); }, 10000));

    std::unique_ptr<QTcpSocket> asking = Connect();
    asking->write(request(items(Remote("http://{store}/trickle?client=asks-again"), kPageKey), OwnHost()));
    ASSERT_TRUE(waitUntil([] { return StoreSaw("/trickle?client=asks-again"); }));
    const QByteArray expected = pictureAnswer(s_jpeg);
    asking->write(PictureRequest());
    EXPECT_TRUE(waitUntil([] { return StoreSaw("ended /trickle?client=asks-again"); }, 10000));
    const QByteArray answer = ReadAnswer(*asking, expected.size());
    EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
}

// A client that sends more than any request for a picture is cut off.
TEST_F(CryptoServerTest, OversizedRequestIsDropped)
{
    std::unique_ptr<QTcpSocket> socket = Connect();
    socket->write("GET /?url=" + QByteArray(70 * 1024, 'a'));
    EXPECT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(socket->readAll().isEmpty());
    const QByteArray expected = pictureAnswer(s_jpeg);
    EXPECT_TRUE(Exchange(PictureRequest(), expected.size()) == expected) << "others are still served";
}

// Shapes of a request that the server reads the same.
TEST_F(CryptoServerTest, RequestShapesThatAreServed)
{
    const QByteArray url = QUrl::toPercentEncoding(Remote("http://{store}/picture.vxav"));
    const QByteArray port = QByteArray::number(m_server.Port());
    const struct {
        const char* name;
        QByteArray items;
        QByteArray host;
    } cases[] = {
        {"key first", "key=" + kPageKey + "&url=" + url, "127.0.0.1:" + port},
        {"an item without a value", "preview&url=" + url + "&key=" + kPageKey, "127.0.0.1:" + port},
        {"a key value holding '='", "url=" + url + "&key=" + kPageKey + "=tail", "127.0.0.1:" + port},
        {"localhost", "url=" + url + "&key=" + kPageKey, "localhost:" + port},
    };
    const QByteArray expected = pictureAnswer(s_jpeg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = Exchange(request(c.items, c.host), expected.size());
        EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
    }
}

// A request that comes in pieces is handled once, when it is complete.
TEST_F(CryptoServerTest, RequestInPieces)
{
    const QByteArray text = PictureRequest();
    const int itemEnd = text.indexOf(" HTTP/1.1");
    const int hostEnd = text.indexOf("\r\n\r\n") + 2;
    const QByteArray otherText = request(items(Remote("http://{store}/other.vxav"), kOtherKey), OwnHost());
    const int insideCharacter = otherText.indexOf("\xe5\x9b\xbe") + 1;
    const QByteArray expected = pictureAnswer(s_jpeg);
    const struct {
        const char* name;
        const QByteArray& text;
        QByteArray expected;
        std::vector<int> cuts;
    } cases[] = {
        {"inside the method", text, expected, {2}},
        {"inside the url and after each line", text, expected, {itemEnd - 10, itemEnd + 11, hostEnd}},
        {"inside the blank line", text, expected, {hostEnd + 1}},
        {"every byte", text, expected, {}},
        {"inside a character of the key", otherText, pictureAnswer(s_otherJpeg), {insideCharacter}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> cuts = c.cuts;
        if (cuts.empty()) {
            for (int at = 1; at < c.text.size(); ++at) {
                cuts.push_back(at);
            }
        }
        cuts.push_back(c.text.size());
        std::unique_ptr<QTcpSocket> socket = Connect();
        int from = 0;
        for (int cut : cuts) {
            socket->write(c.text.mid(from, cut - from));
            socket->flush();
            from = cut;
            // Each piece arrives on its own.
            runFor(cuts.size() > 8 ? 0 : 50);
        }
        QByteArray answer = ReadAnswer(*socket, c.expected.size());
        // A second handling would answer again.
        runFor(kSilenceMs);
        answer += socket->readAll();
        EXPECT_TRUE(answer == c.expected) << answer.left(200).toStdString();
    }
}

// Requests that are not for this server, or not for a picture it may fetch,
// are answered with a refusal and closed, and fetch nothing. Loopback,
// link-local and unspecified targets are refused however they are written:
// the store answers on the loopback addresses, so a fetch would show.
TEST_F(CryptoServerTest, RefusedRequestsAreAnsweredAndClosed)
{
    enum Expect { kBad, kRefused, kMissing };
    const QByteArray port = QByteArray::number(m_server.Port());
    const QByteArray own = "127.0.0.1:" + port;
    const struct {
        const char* name;
        const char* remote;
        QByteArray key;
        QByteArray host;
        Expect expect;
        QByteArray target = "/?";
    } cases[] = {
        {"no url", nullptr, kPageKey, own, kBad},
        {"no key", "http://{store}/refused/no-key.vxav", QByteArray(), own, kBad},
        {"an empty key", "http://{store}/refused/empty-key.vxav", "", own, kBad},
        {"a request line in four pieces", "http://{store}/refused/four-pieces.vxav", kPageKey, own, kBad, "/ ?"},
        {"another path", "http://{store}/refused/path.vxav", kPageKey, own, kMissing, "/picture?"},
        {"a file of the server", nullptr, QByteArray(), own, kMissing, "/favicon.ico"},
        {"a file url", "file:///etc/passwd", kPageKey, own, kRefused},
        {"a file url with a host", "file://localhost/etc/passwd", kPageKey, own, kRefused},
        // Nothing listens there: a fetch would fail and be answered.
        {"an ftp url", "ftp://{closed}/refused/ftp.vxav", kPageKey, own, kRefused},
        {"a scheme nobody fetches", "gopher://{store}/refused/gopher.vxav", kPageKey, own, kRefused},
        {"a bad escape in the url", "http://{store}/refused/bad-escape%zz.vxav", kPageKey, own, kBad},
        {"a url without a host", "http:///refused/no-host.vxav", kPageKey, own, kBad},
        {"a foreign host", "http://{store}/refused/foreign.vxav", kPageKey, "evil.example:" + port, kRefused},
        {"another port", "http://{store}/refused/port.vxav", kPageKey,
         "127.0.0.1:" + QByteArray::number(m_server.Port() + 1), kRefused},
        {"a host without a port", "http://{store}/refused/bare-host.vxav", kPageKey, "127.0.0.1", kRefused},
        {"our host inside a longer name", "http://{store}/refused/longer.vxav", kPageKey, own + ".evil.example",
         kRefused},
        {"no Host line", "http://{store}/refused/no-host-line.vxav", kPageKey, QByteArray(), kRefused},
        {"a loopback address", "http://127.0.0.1:{port}/refused/loopback.vxav", kPageKey, own, kRefused},
        {"a loopback address by https", "https://127.0.0.1:{port}/refused/https.vxav", kPageKey, own, kRefused},
        {"a loopback address in short", "http://127.1:{port}/refused/short.vxav", kPageKey, own, kRefused},
        {"a name of a loopback address", "http://localhost:{port}/refused/localhost.vxav", kPageKey, own, kRefused},
        {"the IPv6 loopback address", "http://[::1]:{port}/refused/ipv6.vxav", kPageKey, own, kRefused},
        {"a loopback address within IPv6", "http://[::ffff:127.0.0.1]:{port}/refused/mapped.vxav", kPageKey, own,
         kRefused},
        {"the unspecified address", "http://0.0.0.0:{port}/refused/unspecified.vxav", kPageKey, own, kRefused},
        {"the IPv6 unspecified address", "http://[::]:{port}/refused/ipv6-unspecified.vxav", kPageKey, own,
         kRefused},
        {"a link-local address", "http://169.254.169.254/refused/link-local.vxav", kPageKey, own, kRefused},
        {"an IPv6 link-local address", "http://[fe80::1]/refused/ipv6-link-local.vxav", kPageKey, own, kRefused},
    };
    const QByteArray answers[] = {kBadRequest, kForbidden, kNotFound};
    const QString closed = QString("%1:%2").arg(kStoreAddress).arg(closedPort());
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const auto& c : cases) {
        QByteArray text;
        if (c.remote != nullptr) {
            text = "url=" + QUrl::toPercentEncoding(Remote(c.remote).replace("{closed}", closed));
        }
        if (!c.key.isNull()) {
            text += "&key=" + c.key;
        }
        sockets.push_back(Connect());
        sockets.back()->write(request(text, c.host, c.target));
    }
    std::vector<QByteArray> received(sockets.size());
    EXPECT_TRUE(waitUntil([&] {
        bool closed = true;
        for (size_t i = 0; i < sockets.size(); ++i) {
            received[i] += sockets[i]->readAll();
            closed = closed && sockets[i]->state() == QAbstractSocket::UnconnectedState;
        }
        return closed;
    })) << "connections left open";
    // The store has seen whatever was fetched before it serves this.
    const QByteArray expected = pictureAnswer(s_jpeg);
    ASSERT_TRUE(Exchange(PictureRequest("/slow/picture.vxav"), expected.size()) == expected);
    for (size_t i = 0; i < sockets.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        received[i] += sockets[i]->readAll();
        EXPECT_EQ(received[i].toStdString(), answers[cases[i].expect].toStdString());
        if (cases[i].remote != nullptr) {
            // The name up to any escape, as the store would log it.
            const QString path = QString(cases[i].remote).section('/', 3, -1).section('%', 0, 0);
            EXPECT_FALSE(StoreSaw(path)) << path.toStdString();
        }
    }
}

// Connections that never ask for a picture are bounded in number and closed
// after the time-out, and the descriptors do not run out: a request
// afterwards is served.
TEST_F(CryptoServerTest, IdleConnectionsAreBounded)
{
    const int idleCount = 2000;
    CDescriptorLimit limit(idleCount + CryptoServer::kMaxConnections + 256);
    ASSERT_TRUE(limit.raised());
    m_server.SetTimeout(kShortTimeoutMs);
    Sockets idle;
    ASSERT_NO_FATAL_FAILURE(OpenIdle(idle, idleCount));
    EXPECT_TRUE(waitUntil([&] { return CountIn(idle, QAbstractSocket::ConnectedState) <= CryptoServer::kMaxConnections; }))
        << CountIn(idle, QAbstractSocket::ConnectedState) << " open";
    EXPECT_TRUE(waitUntil([&] { return CountIn(idle, QAbstractSocket::ConnectedState) == 0; }))
        << CountIn(idle, QAbstractSocket::ConnectedState) << " still open after the time-out";
    const QByteArray expected = pictureAnswer(s_jpeg);
    const QByteArray answer = Exchange(PictureRequest(), expected.size());
    EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
}

// Idle connections held open take no room from the pages: at the bound the
// one idle longest makes room for a new one, and a connection whose picture
// is still on its way is kept.
TEST_F(CryptoServerTest, IdleConnectionsHeldOpenMakeRoom)
{
    const int idleCount = 2000;
    CDescriptorLimit limit(idleCount + CryptoServer::kMaxConnections + 256);
    ASSERT_TRUE(limit.raised());
    // Far beyond the test: no idle connection ends by the time-out.
    m_server.SetTimeout(10 * 60 * 1000);
    {
        std::unique_ptr<QTcpSocket> waiting = Connect();
        waiting->write(PictureRequest("/stall?held=waiting"));
        ASSERT_TRUE(waitUntil([] { return StoreSaw("/stall?held=waiting"); }));

        Sockets idle;
        ASSERT_NO_FATAL_FAILURE(OpenIdle(idle, idleCount));
        // The waiting connection holds one place, the newest idle ones the rest.
        EXPECT_TRUE(waitUntil([&] { return CountIn(idle, QAbstractSocket::ConnectedState) < CryptoServer::kMaxConnections; }))
            << CountIn(idle, QAbstractSocket::ConnectedState) << " open";
        EXPECT_EQ(idle.front()->state(), QAbstractSocket::UnconnectedState);
        EXPECT_EQ(idle.back()->state(), QAbstractSocket::ConnectedState);

        const QByteArray expected = pictureAnswer(s_jpeg);
        const QByteArray answer = Exchange(PictureRequest(), expected.size());
        EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();

        QByteArray jpeg;
        EXPECT_EQ(CurlPicture(jpeg), "200");
        EXPECT_TRUE(jpeg == s_jpeg);

        EXPECT_EQ(waiting->state(), QAbstractSocket::ConnectedState);
        EXPECT_FALSE(StoreSaw("ended /stall?held=waiting")) << "the waiting download was dropped";
        waiting->abort();
        EXPECT_TRUE(waitUntil([] { return StoreSaw("ended /stall?held=waiting"); }));
    }
}

// An error answer is its head and an empty body, nothing after it: read
// until the server closes the connection (its time-out after the answer).
TEST_F(CryptoServerTest, ErrorAnswersEndWithTheirHead)
{
    m_server.SetTimeout(kShortTimeoutMs);
    const struct {
        const char* remote;
        const QByteArray& expected;
    } cases[] = {
        {"http://{store}/plain.jpg", kNotFound},
        {"http://{store}/status/404", kDownloadError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        std::unique_ptr<QTcpSocket> socket = Connect();
        socket->write(request(items(Remote(c.remote), kPageKey), OwnHost()));
        QByteArray received;
        EXPECT_TRUE(waitUntil([&] {
            received += socket->readAll();
            return socket->state() == QAbstractSocket::UnconnectedState;
        })) << "not closed";
        received += socket->readAll();
        EXPECT_EQ(received.toStdString(), c.expected.toStdString());
    }
}

// A remote that stops sending, before its answer or inside it, is given up
// after the time-out: the download error is the answer.
TEST_F(CryptoServerTest, StalledDownloadEndsWithAnError)
{
    m_server.SetTimeout(kShortTimeoutMs);
    for (const char* path : {"/stall?answer=none", "/stall/picture.vxav?answer=half"}) {
        SCOPED_TRACE(path);
        const QByteArray answer = Exchange(PictureRequest(path), kDownloadError.size());
        EXPECT_TRUE(answer == kDownloadError) << answer.left(200).toStdString();
        EXPECT_TRUE(waitUntil([&] { return StoreSaw(QString("ended ") + path); })) << "the download goes on";
    }
}

// Every connection waits for its own picture, whatever the others do.
TEST_F(CryptoServerTest, SessionsPerConnection)
{
    const struct Client {
        const char* path;
        QByteArray key;
        const QByteArray* jpeg; // null: leaves once the store has the request
    } slow{"/slow/picture.vxav", kPageKey, &s_jpeg}, gone{"/slow/picture.vxav", kPageKey, nullptr},
        other{"/other.vxav", kOtherKey, &s_otherJpeg};
    const struct {
        const char* name;
        std::vector<Client> clients;
    } cases[] = {
        {"the same url", {slow, slow}},
        {"different urls and keys", {slow, other}},
        // The one that leaves asked first for the same picture.
        {"one leaves early", {gone, slow}},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        // A query of this case's own, so that the store's log tells the
        // order in which the requests reached it.
        const QString query = QString("?case=%1").arg(n);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (size_t i = 0; i < c.clients.size(); ++i) {
            const QString path = c.clients[i].path + query;
            int before = 0;
            for (size_t j = 0; j < i; ++j) {
                before += c.clients[j].path + query == path;
            }
            sockets.push_back(Connect());
            sockets.back()->write(request(items(Remote("http://{store}") + path, c.clients[i].key), OwnHost()));
            ASSERT_TRUE(waitUntil([&] { return StoreSaw(path, before + 1); }));
        }
        for (size_t i = 0; i < c.clients.size(); ++i) {
            if (c.clients[i].jpeg == nullptr) {
                sockets[i]->abort();
            }
        }
        for (size_t i = 0; i < c.clients.size(); ++i) {
            if (c.clients[i].jpeg != nullptr) {
                const QByteArray expected = pictureAnswer(*c.clients[i].jpeg);
                const QByteArray answer = ReadAnswer(*sockets[i], expected.size());
                EXPECT_TRUE(answer == expected) << c.clients[i].path << ": " << answer.left(200).toStdString();
            }
        }
    }
    // The download whose client left ends without harm.
    runFor(1500);
    const QByteArray expected = pictureAnswer(s_jpeg);
    EXPECT_TRUE(Exchange(PictureRequest(), expected.size()) == expected);
}

// Close stops listening but finishes what open connections asked for; a
// new Listen serves again.
TEST_F(CryptoServerTest, CloseAndListenAgain)
{
    CryptoServer fresh;
    EXPECT_EQ(fresh.Port(), 0);

    const QByteArray expected = pictureAnswer(s_jpeg);
    const quint16 first = m_server.Port();
    ASSERT_NE(first, 0);
    std::unique_ptr<QTcpSocket> waiting = Connect();
    waiting->write(PictureRequest("/slow/picture.vxav?client=waiting"));
    ASSERT_TRUE(waitUntil([] { return StoreSaw("client=waiting"); }));
    m_server.Close();
    EXPECT_EQ(m_server.Port(), 0);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, first);
    EXPECT_TRUE(waitUntil([&] { return late.error() == QAbstractSocket::ConnectionRefusedError; }));
    const QByteArray answer = ReadAnswer(*waiting, expected.size());
    EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();

    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(m_server.Listen());
        ASSERT_NE(m_server.Port(), 0);
        const QByteArray again = Exchange(PictureRequest(), expected.size());
        EXPECT_TRUE(again == expected) << again.left(200).toStdString();
    }
}

// A connection opened before Close (or before a new Listen) whose request
// completes afterwards is still answered: its Host names the port the
// connection came in on.
TEST_F(CryptoServerTest, RequestCompletedAfterClose)
{
    const QByteArray expected = pictureAnswer(s_jpeg);
    for (bool listenAgain : {false, true}) {
        SCOPED_TRACE(listenAgain ? "listening again" : "closed");
        ASSERT_TRUE(m_server.Listen());
        const QByteArray text = PictureRequest();
        std::unique_ptr<QTcpSocket> socket = Connect();
        socket->write(text.left(text.size() - 2));
        socket->flush();
        runFor(50);
        m_server.Close();
        if (listenAgain) {
            ASSERT_TRUE(m_server.Listen());
        }
        socket->write("\r\n");
        const QByteArray answer = ReadAnswer(*socket, expected.size());
        EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
    }
}

// Remote addresses carry signed tokens in their query (and may carry
// credentials): the standard output shows the path only.
TEST_F(CryptoServerTest, OutputKeepsTokensOut)
{
    const QString secret = "sig-93b1d07a44";
    const QString remote = Remote("http://reader:pw-81c2e5@{store}/picture.vxav?expires=1700000000&token=") + secret;
    QTemporaryDir folder;
    const QString logPath = folder.filePath("stdout.txt");
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* log = std::fopen(logPath.toLocal8Bit().constData(), "w");
    ASSERT_NE(log, nullptr);
    dup2(fileno(log), STDOUT_FILENO);
    const QByteArray expected = pictureAnswer(s_jpeg);
    const QByteArray answer = Exchange(request(items(remote, kPageKey), OwnHost()), expected.size());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(log);

    EXPECT_TRUE(answer == expected) << answer.left(200).toStdString();
    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray output = file.readAll();
    EXPECT_TRUE(output.contains("/picture.vxav")) << output.toStdString();
    EXPECT_TRUE(StoreSaw(secret)); // the token did go to the store
    for (const char* hidden : {"sig-93b1d07a44", "expires", "pw-81c2e5", "reader"}) {
        EXPECT_FALSE(output.contains(hidden)) << hidden << " in:\n" << output.toStdString();
    }
}
