// The push client: registers with the push service by an HTTP POST, then keeps
// one keep-alive TCP connection to the same host and port on which it logs
// in, sends heartbeats and answers the server's pushed messages, matched by
// "CSeq". Every push goes out through SgnPushMsg.
// GUI thread only: timers, socket and register reply run on the event loop;
// m_pendingLock guards m_pending and m_sequence, m_socketLock socket reads and
// writes, and neither is held while the other is taken or a signal is sent.
// A slot of SgnPushMsg or SgnSendClientID that ends the client must use
// deleteLater: the signal is sent from inside the client's own slots.
#pragma once

#include <map>
#include <string>

#include <json/json.h>

#include <QByteArray>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include "client/HttpParser.h"

class QLocalData;
class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

Q_DECLARE_METATYPE(std::string)

class CHttpClient : public QObject {
    Q_OBJECT
public:
    // The periods of the protocol; tests shorten them.
    struct Periods {
        int connectMs = 6000;
        int heartbeatMs = 40000;
        int registerTimeoutMs = 5000;
    };

    // Request kinds in the pending map.
    enum RequestKind { LoginRequest = 100, HeartbeatRequest = 101 };

    // The application secret that signs requests comes from the settings
    // at this path, never from the program text.
    static const char* const kAppSecretPath;

    CHttpClient(QLocalData* settings, const QString& pushAddress);
    ~CHttpClient() override;

    // Before Start.
    void SetPeriods(const Periods& periods);

    void Start();
    // Takes "host" (a host name or address) and "port" (1 to 65535) from a
    // JSON object, once.
    void SetPushAddress(const QString& text);
    void LoadClientId();
    void LoadPushDomain();
    void LoadPushPort();
    QString GetMacAddress();
    // True when a client id is known. Otherwise posts the register request
    // and pumps the event loop until its answer comes or registerTimeoutMs
    // pass: true once the answer gave a client id.
    bool Register();
    bool Connect();
    bool Login();
    void SendHeartbeat();
    // Drops the connection, also one still being made; Start begins anew.
    void Stop();

    // The receive step on bytes read from the push connection: every whole
    // message among what came so far is handled, the rest kept for more.
    void Receive(const QByteArray& bytes);
    // Records a login or heartbeat sent on the connection: its "CSeq".
    int NextSequence(RequestKind kind);
    // Reads a register answer: false when it is not JSON; the client id, or
    // empty when the answer refuses.
    static bool ReadRegisterAnswer(const std::string& answer, std::string& id);

    bool IsRegistered() const { return m_registered; }
    bool IsConnected() const { return m_connected; }
    bool IsLoggedIn() const { return m_loggedIn; }
    const std::string& GetClientId() const { return m_clientId; }

signals:
    void SgnPushMsg(std::string body);
    void SgnSendClientID(std::string id);

public slots:
    void OnConnectedTime();
    void OnHeartBeatTime();
    void ClientConnected();
    void Clientdisconnected();
    void ClientReadyRead();
    void ClientBytesWritten(qint64 bytes);

private:
    // The signed JSON body of register and login: the params are signed in
    // the order of their names, then time, nonce and secret.
    QByteArray SignedBody(const std::string& appId, const Json::Value& params) const;
    QByteArray RequestHeader(const char* path, int sequence, int contentLength) const;
    void Write(const QByteArray& header, const QByteArray& body);
    // Handles the message in m_parser; false when the client was deleted by
    // a slot of its signals.
    bool HandleMessage();
    std::string AppSecret() const;

    bool m_addressSet = false;
    QString m_mac;
    std::string m_clientId;
    bool m_started = false;
    bool m_registered = false;
    bool m_loggedIn = false;
    QTimer m_heartbeatTimer;
    QTimer m_connectionTimer;
    QTcpSocket* m_socket = nullptr;
    bool m_connected = false;
    CHttpParser m_parser;
    // Bytes read and not yet taken as whole messages.
    QByteArray m_received;
    int m_sequence = 1;
    std::map<int, int> m_pending;
    QMutex m_pendingLock;
    QLocalData* m_settings;
    QMutex m_socketLock;
    QString m_host;
    int m_port;
    Periods m_periods;
    // The register that waits for its answer, if any.
    QNetworkReply* m_registerReply = nullptr;
};
