// The client shell's port mapper: one tunnel client for the signed-in user
// and, per device, the local port through which a port of that device is
// reached. GUI thread only (calls and both timers); m_mutex guards the
// pending and active maps.
#pragma once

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
    };

    explicit CP2PClient(QObject* parent = nullptr);
    ~CP2PClient() override;

    // Makes the tunnel client once: with one present the call does nothing,
    // after a failed one the next call tries again. The tunnel looks the
    // server's name up itself, on this thread.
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
    QTimer m_checkTimer;
    QTimer m_stateTimer;
    VXProxyHandle m_handle = nullptr;
    QMap<QString, int> m_pending;
    QMap<QString, int> m_active;
    QMutex m_mutex;
};
