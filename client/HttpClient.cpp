/*
 * Keeps a client registered and logged in at a push server and emits the messages it pushes. The
 * connection timer drives everything: a tick takes the outstanding steps in the order register (a
 * separate HTTP request), connect (a raw TCP socket), login, so a failed step is tried again on a
 * later tick. Nothing happens until SetPushAddress has accepted an address. Received bytes gather
 * in m_received, are cut into whole messages and parsed by m_parser; answers are matched to their
 * requests through the CSeq number kept in m_pending. Slots can stop or delete the client in the
 * middle of a method, hence the QPointer checks.
 */
#include "client/HttpClient.h"

#include <cstdlib>

#include <QDateTime>
#include <QEventLoop>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

#include "client/LocalData.h"
#include "client/Md5.h"
#include "client/Tools.h"

namespace {

// Every action waits for an address from the main page, so this name is
// never used as it stands.
const char kDefaultHost[] = "push.tarvelle.com";
const int kDefaultPort = 8282;

const char kAppId[] = "abcdefghijklmnopqrstuvwx";
const char kNonce[] = "8b2f4c0a9e7d1b5c3a6f0e8d2c4b9a71";
const char kUserAgent[] = "Tarvelle PC V2.10";

// A peer that sends this much without completing a message is not followed.
const int kMaxReceived = kMaxHttpContentLength + 65536;

// Compact JSON, members in byte order of their names, and a line feed.
QByteArray compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return QByteArray::fromStdString(Json::writeString(builder, value) + "\n");
}

// The fields that name this computer in the register and login requests.
Json::Value deviceParams(const QString& mac)
{
    Json::Value params;
    params["platform"] = "PC";
    params["mac"] = mac.toStdString();
    params["IMEI"] = "";
    params["custom"] = "";
    return params;
}

// Strict mode rejects text that is more than a host, such as one with a slash or a space. The
// accepted text is later pasted into the register URL and the Host header.
bool validHost(const QString& host)
{
    QUrl url;
    url.setHost(host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

} // namespace

const char* const CHttpClient::kAppSecretPath = "config/pushAppSecret";

CHttpClient::CHttpClient(QLocalData* settings, const QString& pushAddress)
    : m_settings(settings), m_host(QLatin1String(kDefaultHost)), m_port(kDefaultPort)
{
    // Lets the std::string arguments of the signals travel through queued connections.
    qRegisterMetaType<std::string>("std::string");
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &CHttpClient::OnHeartBeatTime);
    connect(&m_connectionTimer, &QTimer::timeout, this, &CHttpClient::OnConnectedTime);
    SetPushAddress(pushAddress);
    LoadClientId();
}

CHttpClient::~CHttpClient()
{
    m_started = false;
    m_heartbeatTimer.stop();
    m_connectionTimer.stop();
    if (m_socket != nullptr) {
        // Deleting an open socket emits disconnected, which would run Clientdisconnected on the
        // very socket being destroyed.
        m_socket->disconnect(this);
        delete m_socket;
    }
}

// The two timer periods are read by Start, so they do not change timers already running; the
// register time limit is read anew by each Register.
void CHttpClient::SetPeriods(const Periods& periods)
{
    m_periods = periods;
}

// Nothing is sent here: the first step is taken when the connection timer first fires, one period
// later.
void CHttpClient::Start()
{
    if (m_started) {
        return;
    }
    if (!m_connectionTimer.isActive()) {
        m_connectionTimer.start(m_periods.connectMs);
    }
    if (!m_heartbeatTimer.isActive()) {
        m_heartbeatTimer.start(m_periods.heartbeatMs);
    }
    m_started = true;
}

// The first acceptable address wins and later calls are ignored. The text must be a JSON object
// with a string "host" and an integer "port" from 1 to 65535; otherwise the call changes nothing
// and a later one may still succeed.
void CHttpClient::SetPushAddress(const QString& text)
{
    if (m_addressSet) {
        return;
    }
    Json::Value address;
    // The object check has to come first, because looking up a member by name in an array or a
    // number is an error in jsoncpp. A missing member reads as null and fails the type checks
    // below.
    if (!QLocalData::ParseJson(text.toStdString(), address) || !address.isObject()) {
        return;
    }
    const Json::Value& host = address["host"];
    const Json::Value& port = address["port"];
    if (!host.isString() || !port.isInt() || port.asInt() < 1 || port.asInt() > 65535) {
        return;
    }
    QString hostText = QString::fromStdString(host.asString());
    if (!validHost(hostText)) {
        qWarning("[HttpClient] refused push host %s", qPrintable(hostText));
        return;
    }
    m_host = hostText;
    m_port = port.asInt();
    m_addressSet = true;
}

// A stored id makes Register succeed without asking the server; an empty one leaves registration
// to be done.
void CHttpClient::LoadClientId()
{
    if (m_settings != nullptr && !m_settings->Resolve("user/UniqueID").isNull()) {
        m_clientId = m_settings->GetText("user/UniqueID").toStdString();
    }
}

void CHttpClient::LoadPushDomain()
{
    if (m_settings != nullptr && m_settings->Resolve("config/pushDomain").isString()) {
        m_host = m_settings->GetText("config/pushDomain");
    }
}

void CHttpClient::LoadPushPort()
{
    if (m_settings == nullptr || !m_settings->Resolve("config/pushPort").isString()) {
        return;
    }
    bool ok = false;
    int port = m_settings->GetText("config/pushPort").toInt(&ok, 10);
    if (ok) {
        m_port = port;
    }
}

QString CHttpClient::GetMacAddress()
{
    // Only a non-empty address is kept, so a failed reading is repeated at the next call.
    if (m_mac.isEmpty()) {
        m_mac = QTools::ReadMacAddress();
    }
    return m_mac;
}

// Read from the settings at each use, so a secret stored after construction is found. Empty when
// it is missing or not a string; Register and Login then send nothing.
std::string CHttpClient::AppSecret() const
{
    if (m_settings == nullptr || !m_settings->Resolve(kAppSecretPath).isString()) {
        return std::string();
    }
    return m_settings->Resolve(kAppSecretPath).asString();
}

// Signs the parameters with the secret, which enters the hash but not the body. Member names come
// sorted by bytes, capitals first, so the device parameters are hashed as
// "IMEI:,custom:,mac:M,platform:PC,time:T,nonce:N,appSecret:S". Parameter values must be
// convertible to text by asString.
QByteArray CHttpClient::SignedBody(const std::string& appId, const Json::Value& params) const
{
    // Taken once, because the time in the body must be the one that was hashed.
    const std::string time = std::to_string(QDateTime::currentSecsSinceEpoch());
    std::string signText;
    for (const std::string& name : params.getMemberNames()) {
        signText += name + ":" + params[name].asString() + ",";
    }
    signText += "time:" + time + ",nonce:" + kNonce + ",appSecret:" + AppSecret();

    Json::Value body;
    body["system"]["ver"] = "1.0";
    body["system"]["appId"] = appId;
    body["system"]["time"] = time;
    body["system"]["nonce"] = kNonce;
    body["system"]["sign"] = Md5Hex(signText);
    body["params"] = params;
    body["id"] = 4;
    return compactJson(body);
}

// Blocks its caller until the answer, an error or the time limit, while the event loop keeps
// running other slots. The client may therefore be gone on return, and a caller has to check that
// before touching a member.
bool CHttpClient::Register()
{
    if (!m_started) {
        return false;
    }
    if (!m_clientId.empty()) {
        return true;
    }
    // Another register waits for its answer further up this thread's stack.
    if (m_registerReply != nullptr) {
        return false;
    }
    QUrl url(QString("http://%1:%2/openapi/general.push.register").arg(m_host).arg(m_port), QUrl::StrictMode);
    // QUrl can read a host text differently from what was meant: "a@b" gives user "a" and host
    // "b". Comparing the parts catches this; toLower is needed because QUrl lowercases hosts.
    if (!url.isValid() || url.host() != m_host.toLower() || url.port() != m_port) {
        qWarning("[HttpClient] invalid register URL %s", qPrintable(url.toString()));
        return false;
    }
    if (AppSecret().empty()) {
        qWarning("[HttpClient] no application secret at %s", kAppSecretPath);
        return false;
    }
    QByteArray body = SignedBody(kAppId, deviceParams(GetMacAddress()));

    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", kUserAgent);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    QNetworkAccessManager* manager = new QNetworkAccessManager(this);
    QNetworkReply* reply = manager->post(request, body);
    // Lets Stop abort the request, and lets a Register started by a timer tick during the wait see
    // that one is under way.
    m_registerReply = reply;

    // Other slots of the client run while the event loop is pumped; one of
    // them may stop the client (which aborts the reply) or delete it.
    QPointer<CHttpClient> self(this);
    {
        QEventLoop wait;
        QTimer limit;
        limit.setSingleShot(true);
        connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
        connect(&limit, &QTimer::timeout, &wait, &QEventLoop::quit);
        // If a slot deletes the client, the reply may not report its end any more, and the loop
        // would otherwise wait for the limit.
        connect(this, &QObject::destroyed, &wait, &QEventLoop::quit);
        limit.start(m_periods.registerTimeoutMs);
        // A reply that has already finished does not signal again.
        if (!reply->isFinished()) {
            wait.exec(QEventLoop::AllEvents);
        }
    }
    // The manager was a child of the client and went with it, so neither manager nor any member
    // may be touched here.
    if (!self) {
        return false;
    }
    m_registerReply = nullptr;
    // An unfinished reply means the limit ran out; a finished one with an error covers failed
    // connections, HTTP error statuses and the abort made by Stop.
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        qWarning("[HttpClient] register failed: %s",
                 reply->isFinished() ? qPrintable(reply->errorString()) : "no answer in time");
        reply->abort();
        reply->deleteLater();
        delete manager;
        return false;
    }
    std::string id;
    bool json = ReadRegisterAnswer(reply->readAll().toStdString(), id);
    reply->deleteLater();
    delete manager;
    if (!json) {
        qWarning("[HttpClient] register: the answer is not JSON");
        return false;
    }
    // Taken as done, a refused register would leave the client without an id for its whole life: logins with an empty id, and no push.
    if (id.empty() || !m_started) {
        // Also reached with an id in hand if the client was stopped during the wait; the id is
        // then not kept.
        qWarning("[HttpClient] register refused");
        return false;
    }
    m_clientId = id;
    return true;
}

// The result says only whether the text was JSON. A refusal returns true with an empty id, and
// Register tells the two apart by that. A numeric clientID is taken as its text, 1234 becoming
// "1234".
bool CHttpClient::ReadRegisterAnswer(const std::string& text, std::string& id)
{
    id.clear();
    Json::Value answer;
    if (!QLocalData::ParseJson(text, answer)) {
        return false;
    }
    if (answer.isObject() && answer["code"].isInt() && answer["code"].asInt() == 0 && answer["data"].isObject()) {
        const Json::Value& clientId = answer["data"]["clientID"];
        if (clientId.isString() || clientId.isNumeric()) {
            id = clientId.asString();
        }
    }
    return true;
}

// One tick may register and begin connecting, but m_connected turns true only when the socket
// reports it, so the login usually falls to a later tick. It is sent again on each tick until an
// answer sets m_loggedIn.
void CHttpClient::OnConnectedTime()
{
    if (!m_started || !m_addressSet) {
        return;
    }
    if (!m_registered) {
        QPointer<CHttpClient> self(this);
        bool registered = Register();
        if (!self) {
            return;
        }
        if (registered) {
            m_registered = true;
            emit SgnSendClientID(m_clientId);
            // A slot connected to the signal may have deleted the client.
            if (!self) {
                return;
            }
        }
        // Covers a failed register and also a slot that called Stop, which clears the flag just
        // set.
        if (!m_registered) {
            return;
        }
    }
    if (!m_connected) {
        Connect();
    }
    if (m_registered && m_connected && !m_loggedIn) {
        Login();
    }
}

void CHttpClient::OnHeartBeatTime()
{
    if (m_started && m_registered && m_loggedIn) {
        SendHeartbeat();
    }
}

// True means connected or on the way there; m_connected alone tells that the connection stands.
bool CHttpClient::Connect()
{
    if (m_connected) {
        return true;
    }
    // Made on first use and again after Stop, which gives the old socket up.
    if (m_socket == nullptr) {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &CHttpClient::ClientConnected);
        connect(m_socket, &QTcpSocket::disconnected, this, &CHttpClient::Clientdisconnected);
        connect(m_socket, &QTcpSocket::readyRead, this, &CHttpClient::ClientReadyRead);
    }
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        // The attempt of an earlier tick is still under way.
        return true;
    }
    qInfo("[HttpClient] connecting ......");
    // Half a message from an earlier connection must not be joined to the new stream.
    m_received.clear();
    m_socket->connectToHost(m_host, static_cast<quint16>(m_port), QIODevice::ReadWrite);
    return true;
}

// The kind is recorded before the request is written, so that its answer finds an entry. Number
// and entry are made under one lock, which keeps two requests from sharing a number.
int CHttpClient::NextSequence(RequestKind kind)
{
    QMutexLocker lock(&m_pendingLock);
    int sequence = m_sequence++;
    m_pending[sequence] = kind;
    return sequence;
}

// The answer is expected to repeat CSeq, by which HandleMessage finds the request. contentLength
// must be the body's size in bytes, 0 for a heartbeat.
QByteArray CHttpClient::RequestHeader(const char* path, int sequence, int contentLength) const
{
    return QByteArray("POST ") + path + " HTTP/1.1\r\n" + "User-Agent: " + kUserAgent + "\r\n" +
           "Content-Type: application/json\r\n" + "Connection: Keep-Alive\r\n" + "Accept-Encoding: gzip\r\n" +
           "Accept-Language: en,*\r\n" + "CSeq: " + QByteArray::number(sequence) + "\r\n" + "Host: " +
           m_host.toUtf8() + ":" + QByteArray::number(m_port) + "\r\n" +
           "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}

void CHttpClient::Write(const QByteArray& header, const QByteArray& body)
{
    // Held over both writes so that another Write cannot put its bytes between a header and its
    // body.
    QMutexLocker lock(&m_socketLock);
    if (m_socket != nullptr) {
        m_socket->write(header);
        if (!body.isEmpty()) {
            m_socket->write(body);
        }
    }
}

// True means the request was handed to the socket or the login already stands; the outcome arrives
// later through HandleMessage.
bool CHttpClient::Login()
{
    if (m_loggedIn) {
        return true;
    }
    if (!m_started || !m_registered || m_socket == nullptr) {
        return false;
    }
    if (AppSecret().empty()) {
        qWarning("[HttpClient] no application secret at %s", kAppSecretPath);
        return false;
    }
    Json::Value params = deviceParams(GetMacAddress());
    params["hardware"] = "";
    params["version"] = "2.0";
    params["system"] = "windows";
    params["software"] = "Tarvelle PC Client";
    // Signed under the client id from Register, where the register request uses kAppId.
    QByteArray body = SignedBody(m_clientId, params);
    int sequence = NextSequence(LoginRequest);
    Write(RequestHeader("/openapi/general.push.login", sequence, body.size()), body);
    return true;
}

// Its answer changes no flag: HandleMessage only removes the entry from m_pending.
void CHttpClient::SendHeartbeat()
{
    if (!m_started || !m_registered || !m_loggedIn || m_socket == nullptr || !m_socket->isValid()) {
        return;
    }
    int sequence = NextSequence(HeartbeatRequest);
    Write(RequestHeader("/openapi/general.push.hb", sequence, 0), QByteArray());
}

// Puts the connection state back to its beginning but keeps the client id and push address, so
// after a new Start the register step succeeds without a request.
void CHttpClient::Stop()
{
    if (!m_started) {
        return;
    }
    m_heartbeatTimer.stop();
    m_connectionTimer.stop();
    // A register waiting for its answer ends now, and fails.
    if (m_registerReply != nullptr) {
        // Ends the event loop in Register, which returns false only after this method has
        // finished, being further up the stack.
        m_registerReply->abort();
    }
    // Also a socket still connecting: it would connect a stopped client.
    if (m_socket != nullptr) {
        // The member is cleared and the signals cut before closing, so that Clientdisconnected
        // does not run for this socket and other slots find none.
        QTcpSocket* socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        socket->disconnectFromHost();
        socket->close();
        socket->abort();
        // Stop may run inside a slot of the socket's own signal.
        socket->deleteLater();
    }
    m_received.clear();
    m_started = false;
    m_registered = false;
    m_loggedIn = false;
    m_connected = false;
    QMutexLocker lock(&m_pendingLock);
    m_pending.clear();
    m_sequence = 1;
}

void CHttpClient::ClientConnected()
{
    qInfo("[HttpClient] connected...");
    m_connected = true;
}

// m_registered stays set, so the next tick goes straight to connecting and then logs in again
// under the same id.
void CHttpClient::Clientdisconnected()
{
    qInfo("[HttpClient] Clientdisconnected...");
    m_connected = false;
    m_loggedIn = false;
    m_received.clear();
    if (m_socket != nullptr && m_socket->state() != QAbstractSocket::UnconnectedState) {
        m_socket->disconnectFromHost();
        m_socket->close();
        m_socket->abort();
    }
}

void CHttpClient::ClientBytesWritten(qint64 bytes)
{
    qInfo("[HttpClient] ClientBytesWritten... %lld", static_cast<long long>(bytes));
}

void CHttpClient::ClientReadyRead()
{
    if (m_socket == nullptr) {
        return;
    }
    QByteArray bytes;
    {
        QMutexLocker lock(&m_socketLock);
        bytes = m_socket->readAll();
    }
    qInfo("[HttpClient] ClientReadyReadALL...\"%s\"", bytes.constData());
    Receive(bytes);
}

void CHttpClient::Receive(const QByteArray& bytes)
{
    m_received += bytes;
    // Read by read, a push that TCP splits over two reads or joins behind another would be lost unanswered: every whole message is taken, the rest kept.
    while (!m_received.isEmpty()) {
        // Negative means the bytes are no message, 0 that more are needed, otherwise the length of
        // the first message. With 500 bytes and a result of 300, one message is handled and 200
        // bytes stay for the next round.
        int total = CheckHttpMessage(m_received.constData(), m_received.size(), nullptr, nullptr);
        if (total < 0) {
            qWarning("[HttpClient] dropped %d bytes that are no message", m_received.size());
            // Without a recognisable message there is no boundary to resume from, so everything
            // goes.
            m_received.clear();
            return;
        }
        if (total == 0) {
            if (m_received.size() > kMaxReceived) {
                qWarning("[HttpClient] no whole message in %d bytes; reconnecting", m_received.size());
                m_received.clear();
                if (m_socket != nullptr) {
                    // Clears the way for the connection timer, which connects again once the
                    // socket is unconnected.
                    m_socket->abort();
                }
            }
            return;
        }
        // Copied out and removed before it is handled, since a slot run from HandleMessage may
        // call Stop, which empties m_received.
        QByteArray message = m_received.left(total);
        m_received.remove(0, total);
        if (!IsQuoteFree(message.toStdString())) {
            qWarning("[HttpClient] dropped a message of %d bytes that holds a single quote", total);
            continue;
        }
        m_parser.SetContentMode(CHttpParser::BodyOnly);
        if (!m_parser.ParseHeaders(message.constData(), total) || !m_parser.ParseStartLine()) {
            qWarning("[HttpClient] dropped a malformed message of %d bytes", total);
            continue;
        }
        // False means the client no longer exists, so the loop must not look at m_received again.
        if (!HandleMessage()) {
            return;
        }
    }
}

// Handles the message now held by m_parser. Returns false only when a slot of SgnPushMsg deleted
// the client.
bool CHttpClient::HandleMessage()
{
    const uint32_t sequence = static_cast<uint32_t>(std::strtoul(m_parser.GetHeader("CSeq").c_str(), nullptr, 10));
    switch (m_parser.GetKind()) {
    case CHttpParser::Response: {
        int kind = 0;
        {
            QMutexLocker lock(&m_pendingLock);
            auto it = m_pending.find(static_cast<int>(sequence));
            // The entry is removed with the first answer, so a repeated or unknown CSeq ends here
            // without effect.
            if (it == m_pending.end()) {
                return true;
            }
            kind = it->second;
            m_pending.erase(it);
        }
        const bool ok = m_parser.GetTarget().find("200") != std::string::npos;
        // Only a JSON code of 0 logs in. Another code leaves the flag as it was, normally false,
        // so the next tick sends a new login.
        if (kind == LoginRequest) {
            Json::Value answer;
            if (!ok) {
                m_loggedIn = false;
            } else if (QLocalData::ParseJson(m_parser.GetContent(), answer) && answer.isObject() &&
                       answer["code"].isInt() && answer["code"].asInt() == 0) {
                m_loggedIn = true;
            }
        }
        return true;
    }
    case CHttpParser::Post: {
        // Acknowledged before the signal, because afterwards the client and its socket may be
        // gone. The sender's CSeq is returned so that it can match the answer.
        Write("HTTP/1.1 200 OK \r\nConnection: Keep-Alive\r\nCSeq: " + QByteArray::number(sequence) + "\r\n\r\n",
              QByteArray());
        QPointer<CHttpClient> self(this);
        emit SgnPushMsg(m_parser.GetContent());
        return !self.isNull();
    }
    default:
        return true;
    }
}
