#include "client/CryptoServer.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "client/LogLine.h"
#include "client/StreamDecrypt.h"

namespace {

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char kForbidden[] = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n";
const char kDownloadError[] = "HTTP/1.1 500 Internal Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n\r\n\r\n";

const qint64 kReadAhead = 256 * 1024;

// A request line with a long signed address fits many times over; more is
// not a request for a picture.
const int kMaxRequest = 64 * 1024;

// Whether a picture may come from the address: pictures are in the cloud,
// so not from a loopback, link-local or unspecified one (IPv4, IPv6 and IPv4
// within IPv6).
bool isRemoteAddress(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    // A connection to 0.0.0.0/8 or "::" reaches this machine.
    const bool unspecified = address == QHostAddress::AnyIPv6 || (isIpv4 && (ipv4 >> 24) == 0);
    return !address.isNull() && !unspecified && !address.isLoopback() && !address.isLinkLocal();
}

QByteArray pictureAnswer(const QByteArray& picture)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\nContent-Length: " +
           QByteArray::number(picture.size()) + "\r\n\r\n" + picture;
}

} // namespace

CryptoServer::CryptoServer(QObject* parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_network(new QNetworkAccessManager(this)),
      m_keyPrefix(StreamDecrypt::kDefaultKeyPrefix)
{
}

CryptoServer::~CryptoServer()
{
    m_server->close();
}

bool CryptoServer::Listen()
{
    connect(m_server, &QTcpServer::newConnection, this, &CryptoServer::onServerNewConnection, Qt::UniqueConnection);
    if (m_server->isListening()) {
        m_server->close();
    }
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        return false;
    }
    printLine("Port: %d\n", m_server->serverPort());
    return true;
}

quint16 CryptoServer::Port() const
{
    return m_server->isListening() ? m_server->serverPort() : 0;
}

void CryptoServer::Close()
{
    m_server->close();
}

void CryptoServer::onServerNewConnection()
{
    while (QTcpSocket* client = m_server->nextPendingConnection()) {
        // Every connection holds a descriptor of the program's: at the bound
        // an idle one makes room, so that neither the descriptors nor the
        // queue run out, and idle connections held open keep no page from
        // its pictures.
        if (m_connections.size() >= kMaxConnections && !DropIdlest()) {
            client->abort();
            client->deleteLater();
            continue;
        }
        Connection& connection = m_connections[client];
        connection.timeout = new QTimer(client);
        connection.timeout->setSingleShot(true);
        connect(connection.timeout, &QTimer::timeout, client, &QTcpSocket::abort);
        Touch(client);
        connect(client, &QTcpSocket::readyRead, this, &CryptoServer::onServerClientReadyRead, Qt::UniqueConnection);
        connect(client, &QTcpSocket::disconnected, this, &CryptoServer::onServerClientDisconnected,
                Qt::UniqueConnection);
        StartTimeout(client);
    }
}

bool CryptoServer::DropIdlest()
{
    QTcpSocket* idlest = nullptr;
    quint64 since = 0;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        QTcpSocket* client = it.key();
        // A look-up or download in progress, or an answer still going out.
        const auto session = m_sessions.constFind(client);
        const bool busy = (session != m_sessions.cend() && (session->lookup != -1 || session->reply != nullptr)) ||
                          client->bytesToWrite() > 0;
        if (!busy && (idlest == nullptr || it->active < since)) {
            idlest = client;
            since = it->active;
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    Forget(idlest);
    idlest->abort();
    return true;
}

void CryptoServer::Touch(QTcpSocket* client)
{
    const auto connection = m_connections.find(client);
    if (connection != m_connections.end()) {
        connection->active = ++m_activity;
    }
}

void CryptoServer::StartTimeout(QTcpSocket* client)
{
    if (QTimer* timeout = m_connections.value(client).timeout) {
        timeout->start(m_timeoutMs);
    }
}

void CryptoServer::onServerClientReadyRead()
{
    QTcpSocket* client = qobject_cast<QTcpSocket*>(sender());
    if (client == nullptr) {
        return;
    }
    // A refused connection is closing: what else it sends is not read.
    if (client->state() != QAbstractSocket::ConnectedState) {
        client->readAll();
        return;
    }
    // Bytes until the request is whole: a character cut between two reads
    // converts only when both halves are there.
    Touch(client);
    QByteArray& request = m_requests[client];
    request += client->readAll();
    if (request.size() > kMaxRequest) {
        m_requests.remove(client);
        client->abort();
    } else if (request.size() >= 5 && request.endsWith("\r\n\r\n")) {
        const QByteArray complete = m_requests.take(client);
        HandleRequest(client, complete);
    }
}

void CryptoServer::onServerClientDisconnected()
{
    QTcpSocket* client = qobject_cast<QTcpSocket*>(sender());
    if (client == nullptr) {
        return;
    }
    Forget(client);
    client->close();
}

void CryptoServer::Forget(QTcpSocket* client)
{
    // Nothing of it reaches this server any more.
    disconnect(client, nullptr, this, nullptr);
    m_requests.remove(client);
    m_connections.remove(client);
    DropSession(client);
    client->deleteLater();
}

QMap<QString, QString> CryptoServer::ParseHttpRequest(const QString& text)
{
    QMap<QString, QString> fields;
    const QStringList lines = text.split(QLatin1String("\r\n"));
    const QStringList first = lines.value(0).split(QLatin1Char(' '));
    switch (first.size()) {
    case 3:
        fields[QStringLiteral("Protocol")] = first[2];
        [[fallthrough]];
    case 2:
        fields[QStringLiteral("Url")] = first[1];
        [[fallthrough]];
    case 1:
        fields[QStringLiteral("Method")] = first[0];
        break;
    default:
        break;
    }
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList pair = lines[i].split(QLatin1Char(':'));
        if (pair.size() == 2) {
            fields[pair[0].trimmed()] = pair[1].trimmed();
        }
    }
    return fields;
}

bool CryptoServer::IsOwnHost(const QString& request, quint16 port)
{
    // The header parse above drops "Host: name:port" (two colons), so the
    // line is read here. A page elsewhere that makes a name resolve to
    // 127.0.0.1 still sends its own name, and is refused.
    const QString own = QLatin1Char(':') + QString::number(port);
    for (const QString& line : request.split(QLatin1String("\r\n"))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0 && line.leftRef(colon).trimmed().compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0) {
            const QString host = line.mid(colon + 1).trimmed().toLower();
            return host == QLatin1String("127.0.0.1") + own || host == QLatin1String("localhost") + own;
        }
    }
    return false;
}

CryptoServer::PictureRequest CryptoServer::ReadRequest(const QByteArray& bytes, quint16 port)
{
    PictureRequest picture;
    const QString request = QString::fromLocal8Bit(bytes);
    const QMap<QString, QString> fields = ParseHttpRequest(request);
    if (!fields.contains(QStringLiteral("Url"))) {
        picture.refusal = kBadRequest;
        return picture;
    }
    if (!IsOwnHost(request, port)) {
        printLine("Request Host Refused\n");
        picture.refusal = kForbidden;
        return picture;
    }
    QString target = fields.value(QStringLiteral("Url"));
    // Pictures are asked for at the root only.
    if (target.section(QLatin1Char('?'), 0, 0) != QLatin1String("/")) {
        picture.refusal = kNotFound;
        return picture;
    }
    target.remove(QLatin1String("/?"));
    QByteArray key;
    QString remote;
    for (const QString& item : target.split(QLatin1Char('&'))) {
        const QStringList parts = item.split(QLatin1Char('='));
        if (parts.size() < 2) {
            continue;
        }
        if (parts[0] == QLatin1String("key")) {
            key = parts[1].toLocal8Bit();
        } else if (parts[0] == QLatin1String("url")) {
            remote = QString::fromLocal8Bit(QByteArray::fromPercentEncoding(parts[1].toLocal8Bit()));
            printLine("Remote Url = %s\n", loggable(QUrl(remote)).constData());
        }
    }
    if (key.isEmpty() || remote.isEmpty()) {
        picture.refusal = kBadRequest;
        return picture;
    }
    const QUrl url(remote, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        printLine("Remote Url Refused\n");
        picture.refusal = kForbidden;
        return picture;
    }
    if (!url.isValid() || url.host().isEmpty()) {
        printLine("Remote Url Error\n");
        picture.refusal = kBadRequest;
        return picture;
    }
    picture.url = url;
    picture.key = key;
    return picture;
}

void CryptoServer::HandleRequest(QTcpSocket* client, const QByteArray& request)
{
    const PictureRequest picture = ReadRequest(request, client->localPort());
    if (!picture.refusal.isEmpty()) {
        Refuse(client, picture.refusal);
        return;
    }
    const QUrl& url = picture.url;
    const QByteArray& key = picture.key;

    // A new request on the connection replaces the picture it waited for.
    DropSession(client);
    DownloadSession& session = m_sessions[client];
    session.socket = client;
    session.url = url;
    session.key = key;
    // The session's look-up or download bounds the wait from here on.
    if (QTimer* timeout = m_connections.value(client).timeout) {
        timeout->stop();
    }
    // The host is looked up here and the download pinned to the address
    // checked: the network's own look-up could get another answer.
    session.lookup = QHostInfo::lookupHost(url.host(QUrl::FullyEncoded), this, &CryptoServer::onHostLookedUp);
}

void CryptoServer::onHostLookedUp(const QHostInfo& info)
{
    for (DownloadSession& session : m_sessions) {
        if (session.lookup != info.lookupId()) {
            continue;
        }
        session.lookup = -1;
        const QList<QHostAddress> addresses = info.addresses();
        if (addresses.isEmpty()) {
            printLine("Remote Host Not Found\n");
            Answer(&session, kDownloadError);
            return;
        }
        // Every address counts: a name may resolve to one remote and one
        // local address.
        for (const QHostAddress& address : addresses) {
            if (!isRemoteAddress(address)) {
                printLine("Remote Url Refused\n");
                Refuse(session.socket, kForbidden);
                return;
            }
        }
        Download(session, addresses.first());
        return;
    }
}

void CryptoServer::Download(DownloadSession& session, const QHostAddress& address)
{
    QUrl pinned = session.url;
    pinned.setHost(address.toString());
    QNetworkRequest download(pinned);
    // The remote and its certificate are still asked for by name.
    download.setRawHeader("Host", session.url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toLatin1());
    download.setPeerVerifyName(session.url.host(QUrl::FullyEncoded));
    // A redirect would lead to an address nobody checked.
    download.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A remote that stops sending ends the download with its error answer.
    download.setTransferTimeout(m_timeoutMs);
    QNetworkReply* reply = m_network->get(download);
    session.reply = reply;

    if (reply->isFinished()) {
        m_currentReply = reply;
        onClientFinished();
    } else if (reply->error() != QNetworkReply::NoError) {
        m_currentReply = reply;
        onClientError(reply->error());
    } else {
        // The download thread reads ahead only this far, so a fast sender
        // cannot pile up data faster than this thread takes it.
        reply->setReadBufferSize(kReadAhead);
        connect(reply, &QNetworkReply::readyRead, this, &CryptoServer::onClientReadyRead, Qt::UniqueConnection);
        connect(reply, &QNetworkReply::downloadProgress, this, &CryptoServer::onClientDownloadProgress,
                Qt::UniqueConnection);
        connect(reply, &QNetworkReply::errorOccurred, this, &CryptoServer::onClientError, Qt::UniqueConnection);
        // A reply without a total size only ends with this signal.
        connect(reply, &QNetworkReply::finished, this, &CryptoServer::onClientFinished, Qt::UniqueConnection);
    }
}

QNetworkReply* CryptoServer::ReplyOf(QObject* sender) const
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender);
    return reply != nullptr ? reply : m_currentReply;
}

CryptoServer::DownloadSession* CryptoServer::SessionOf(QNetworkReply* reply)
{
    for (DownloadSession& session : m_sessions) {
        if (session.reply == reply) {
            return &session;
        }
    }
    return nullptr;
}

void CryptoServer::Answer(DownloadSession* session, const QByteArray& answer)
{
    if (session->socket != nullptr) {
        session->socket->write(answer);
        Touch(session->socket);
        StartTimeout(session->socket);
    }
    session->reply = nullptr;
    session->body.clear();
}

void CryptoServer::Refuse(QTcpSocket* client, const QByteArray& answer)
{
    DropSession(client);
    client->write(answer);
    Touch(client);
    // Closes once the answer is out; the time-out ends a client that does
    // not take it.
    StartTimeout(client);
    client->disconnectFromHost();
}

void CryptoServer::DropSession(QTcpSocket* client)
{
    // Nobody waits for them any more; a download's error finds no session.
    const DownloadSession session = m_sessions.take(client);
    if (session.lookup != -1) {
        QHostInfo::abortHostLookup(session.lookup);
    }
    if (session.reply != nullptr) {
        session.reply->abort();
    }
}

void CryptoServer::Release(QNetworkReply* reply)
{
    // The error signal comes before the finished signal: one answer only.
    disconnect(reply, nullptr, this, nullptr);
    // Closing a reply that is still in its error signal would report a
    // second error; deleting it ends the transfer all the same.
    if (reply->isFinished()) {
        reply->close();
    }
    reply->deleteLater();
    m_currentReply = nullptr;
}

void CryptoServer::onClientReadyRead()
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr) {
        return;
    }
    DownloadSession* session = SessionOf(reply);
    if (session == nullptr) {
        reply->abort(); // nobody waits for it
        return;
    }
    session->body += reply->readAll();
    // A picture larger than the decryption takes is not kept: the abort's
    // error answers the client.
    if (session->body.size() > StreamDecrypt::kMaxPicture) {
        session->body.clear();
        reply->abort();
    }
}

void CryptoServer::onClientDownloadProgress(qint64 received, qint64 total)
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == nullptr) {
        return;
    }
    printLine("[Downloading: %lld, %lld] Url = %s\n", static_cast<long long>(received),
              static_cast<long long>(total), loggable(reply->url()).constData());
}

void CryptoServer::onClientFinished()
{
    QNetworkReply* reply = ReplyOf(sender());
    if (reply == nullptr) {
        return;
    }
    DownloadSession* session = SessionOf(reply);
    if (session == nullptr) {
        printLine("[Unknown Url] Url = %s\n", loggable(reply->url()).constData());
        for (const DownloadSession& pending : m_sessions) {
            printLine("[Pending Session] Url = %s\n", loggable(pending.url).constData());
        }
    } else {
        printLine("[Download Finished] Url = %s\n", loggable(reply->url()).constData());
        const QByteArray body = session->body + reply->readAll();
        if (reply->error() != QNetworkReply::NoError || body.size() < 4 || !body.startsWith("VXAV")) {
            Answer(session, kNotFound);
        } else {
            QByteArray picture;
            // Served as it came, a picture that does not decrypt would be a failure answered as a JPEG with 200.
            Answer(session, DecryptPicture(session->key, body, picture) > 0 ? pictureAnswer(picture)
                                                                          : QByteArray(kDownloadError));
        }
    }
    Release(reply);
}

void CryptoServer::onClientError(QNetworkReply::NetworkError)
{
    QNetworkReply* reply = ReplyOf(sender());
    if (reply == nullptr) {
        return;
    }
    if (DownloadSession* session = SessionOf(reply)) {
        Answer(session, kDownloadError);
    }
    Release(reply);
}

int CryptoServer::DecryptPicture(const QByteArray& key, const QByteArray& data, QByteArray& output)
{
    StreamDecrypt decrypt(m_keyPrefix);
    int count = -1;
    output.resize(data.size());
    if (decrypt.Init(key.constData(), key.size()) == 0) {
        count = decrypt.Decrypt(reinterpret_cast<const uint8_t*>(data.constData()), data.size(),
                                reinterpret_cast<uint8_t*>(output.data()), output.size());
    }
    decrypt.Close();
    output.resize(count > 0 ? count : 0);
    return count;
}
