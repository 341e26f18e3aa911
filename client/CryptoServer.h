// The loopback picture server: pages ask it for an encrypted cloud picture
// by its remote URL and key ("/?url=...&key=..."); it downloads the picture,
// decrypts it and answers the JPEG bytes. Listens on 127.0.0.1 only; every
// slot runs on the GUI thread. Any local process can reach it, so it fetches
// only from http(s) hosts outside this machine's loopback and link-local
// addresses, and bounds its connections and how long they may wait.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

class QHostAddress;
class QHostInfo;
class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;
class QTimer;

class CryptoServer : public QObject {
    Q_OBJECT
public:
    explicit CryptoServer(QObject* parent = nullptr);
    ~CryptoServer() override;

    // Listens on 127.0.0.1 on a port the system chooses (a new one on every
    // call) and prints it; false when that fails.
    bool Listen();
    // The listening port, 0 when not listening.
    quint16 Port() const;
    // Stops listening; connections already open are still answered.
    void Close();

    // What goes in front of the page key's digest when the AES key is
    // derived (StreamDecrypt::kDefaultKeyPrefix unless set).
    void SetKeyPrefix(const QByteArray& prefix) { m_keyPrefix = prefix; }
    // How long a connection may go without a complete request (after it
    // opened or got its answer) and a download without receiving anything
    // before either is ended: kDefaultTimeoutMs unless set.
    void SetTimeout(int ms) { m_timeoutMs = ms; }

    static const int kDefaultTimeoutMs = 30000;
    // At this many connections a new one takes the place of the one idle
    // longest (none of its requests in progress); when every one is busy,
    // the new one is closed.
    static const int kMaxConnections = 256;

    // What a complete request asks for: the picture's remote URL and key, or
    // the answer that refuses it (empty when served).
    struct PictureRequest {
        QByteArray refusal;
        QUrl url;
        QByteArray key;
    };
    // Reads a complete request (its bytes as they came) that arrived on the
    // port.
    static PictureRequest ReadRequest(const QByteArray& request, quint16 port);
    // Reads the remote URL and key of a complete request and starts the
    // download; requests that are not for this server, or for a picture it
    // may not fetch, get a 4xx answer and the connection is closed.
    void HandleRequest(QTcpSocket* client, const QByteArray& request);
    // The request line's "Method", "Url" and "Protocol", and every header
    // line that holds exactly one ':'.
    static QMap<QString, QString> ParseHttpRequest(const QString& text);
    // Decrypts one downloaded picture into the output: the byte count, or -1.
    int DecryptPicture(const QByteArray& key, const QByteArray& data, QByteArray& output);

private slots:
    void onServerNewConnection();
    void onServerClientReadyRead();
    void onServerClientDisconnected();
    void onClientReadyRead();
    void onClientFinished();
    void onClientError(QNetworkReply::NetworkError error);
    void onClientDownloadProgress(qint64 received, qint64 total);
    void onHostLookedUp(const QHostInfo& info);

private:
    // One per client connection: the picture it waits for. The host's
    // addresses are looked up first, and the download goes to the one that
    // was checked.
    struct DownloadSession {
        QTcpSocket* socket = nullptr; // not owned
        QUrl url;
        QByteArray key;
        int lookup = -1; // the host look-up in progress
        QNetworkReply* reply = nullptr;
        QByteArray body; // downloaded so far
    };

    // One per open connection.
    struct Connection {
        QTimer* timeout = nullptr; // the time without a request; a child of the socket
        quint64 active = 0;        // when it last received or answered, in m_activity's count
    };

    // Whether the request's Host header names this server at the port the
    // connection came in on (still right after Close or a new Listen).
    static bool IsOwnHost(const QString& request, quint16 port);
    // Closes the connection idle longest to make room for a new one; false
    // when every connection has a request in progress.
    bool DropIdlest();
    void Touch(QTcpSocket* client);
    // Forgets the connection; it is deleted later.
    void Forget(QTcpSocket* client);
    QNetworkReply* ReplyOf(QObject* sender) const;
    // The waiting session of the reply, or null.
    DownloadSession* SessionOf(QNetworkReply* reply);
    // Starts the download from the checked address of the session's host.
    void Download(DownloadSession& session, const QHostAddress& address);
    void Answer(DownloadSession* session, const QByteArray& answer);
    // (Re)starts the connection's wait for a complete request.
    void StartTimeout(QTcpSocket* client);
    // Answers a request that is not served and closes the connection.
    void Refuse(QTcpSocket* client, const QByteArray& answer);
    // Forgets the connection's session and ends its look-up or download.
    void DropSession(QTcpSocket* client);
    void Release(QNetworkReply* reply);

    QTcpServer* m_server;
    QNetworkAccessManager* m_network;
    QHash<QTcpSocket*, QByteArray> m_requests;
    QHash<QTcpSocket*, DownloadSession> m_sessions;
    QHash<QTcpSocket*, Connection> m_connections;
    quint64 m_activity = 0;
    QNetworkReply* m_currentReply = nullptr;
    QByteArray m_keyPrefix;
    int m_timeoutMs = kDefaultTimeoutMs;
};
