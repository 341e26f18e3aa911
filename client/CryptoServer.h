// The loopback picture server: pages ask it for an encrypted cloud picture
// by its remote URL and key ("/?url=...&key=..."); it downloads the picture,
// decrypts it and answers the JPEG bytes. Listens on 127.0.0.1 only; every
// slot runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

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

    // Reads the remote URL and key of a complete request and starts the
    // download; requests that are not for this server get no answer.
    void HandleRequest(QTcpSocket* client, const QString& request);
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

private:
    // One per client connection: the picture it waits for.
    struct DownloadSession {
        QTcpSocket* socket = nullptr; // not owned
        QString url;
        QByteArray key;
        QNetworkReply* reply = nullptr;
        QByteArray body; // downloaded so far
    };

    // Whether the request's Host header names this server at the port the
    // connection came in on (still right after Close or a new Listen).
    bool IsOwnHost(const QString& request, quint16 port) const;
    QNetworkReply* ReplyOf(QObject* sender) const;
    // The waiting session of the reply, or null.
    DownloadSession* SessionOf(QNetworkReply* reply);
    void Answer(DownloadSession* session, const QByteArray& answer);
    void Release(QNetworkReply* reply);

    QTcpServer* m_server;
    QNetworkAccessManager* m_network;
    QHash<QTcpSocket*, QByteArray> m_requests;
    QHash<QTcpSocket*, DownloadSession> m_sessions;
    QNetworkReply* m_currentReply = nullptr;
    QByteArray m_keyPrefix;
};
