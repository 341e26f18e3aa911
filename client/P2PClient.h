// The client shell's port mapper: one tunnel client for the signed-in user
// and, per device, the local port through which a port of that device is
// reached. GUI thread only (calls, both timers and the end of a server-name
// look-up); m_mutex guards the pending and active maps.
#pragma once

#include <memory>

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include "tunnel/Proxy/ProxyClientCWrap.h"

class CP2PClient : public QObject {
    Q_OBJECT
public:
    enum {
        kCheckPeriodMs = 500,
        kStatePeriodMs = 120000,
        // A device whose link search failed is searched again no sooner.
        kRemapPauseMs = 5000,
    };

    explicit CP2PClient(QObject* parent = nullptr);
    ~CP2PClient() override;

    // Asks for a tunnel client of this server and account; one of another
    // server or account replaces the current one. The server's name is
    // looked up on a worker: until the client exists, mappings answer as
    // without one.
    void Init(const QString& host, int port, const QString& password);
    void Init(const QString& host, int port, const QString& password, const QString& user);

    // 0: the device has an active mapping; 1: one is pending or was
    // started; -1: no tunnel client, or the tunnel refused the mapping.
    int AddPortMapping(const QString& deviceId, int targetPort);
    // As AddPortMapping, and 0 with *localPort set once the device's
    // channel is up; *localPort stays unchanged when there is no port.
    int GetLocalPort(const QString& deviceId, int targetPort, int* localPort);

    bool HasTunnel() const { return m_handle != nullptr; }
    // The local port of the device's mapping, pending or active; 0 without.
    int MappedPort(const QString& deviceId);
    // The state timer's period; running timers take it at once.
    void SetStatePeriod(int milliseconds);

private slots:
    void OnP2PPortCheckTimeout();
    void OnP2PPortStateTimeout();

private:
    struct Account {
        QString host;
        int port = 0;
        QString password;
        QString user;
        bool operator==(const Account& other) const
        {
            return host == other.host && port == other.port && password == other.password && user == other.user;
        }
    };
    // Shared with the look-up workers, which hand their answer to the owner
    // only while it lives (m_lock guards m_owner).
    struct Lookup;

    void Request(const Account& account);
    void OnServerResolved(quint64 request, bool found, const QByteArray& address);
    void ReleaseTunnel();

    QTimer m_checkTimer;
    QTimer m_stateTimer;
    VXProxyHandle m_handle = nullptr;
    QMap<QString, int> m_pending;
    QMap<QString, int> m_active;
    QMutex m_mutex;

    // The account of the tunnel client, and the one asked for last.
    Account m_account;
    Account m_wanted;
    bool m_resolving = false;
    quint64 m_request = 0;
    std::shared_ptr<Lookup> m_lookup;
    // When each device's last mapping was started.
    QHash<QString, qint64> m_started;
    QElapsedTimer m_clock;
};
