/*
 * Keeps one tunnel client and, per device, the local port the tunnel assigned. A new mapping
 * enters m_pending; the check timer moves it to m_active once its channel reports state 1, and the
 * slower state timer removes active entries whose channel is no longer up. Callers therefore
 * repeat GetLocalPort until it fills in a port. Init has to come first, since no mapping starts
 * without a handle.
 */
#include "client/P2PClient.h"

#include <QMutexLocker>

CP2PClient::CP2PClient(QObject* parent) : QObject(parent)
{
    m_checkTimer.setInterval(kCheckPeriodMs);
    m_stateTimer.setInterval(kStatePeriodMs);
    connect(&m_checkTimer, SIGNAL(timeout()), this, SLOT(OnP2PPortCheckTimeout()));
    connect(&m_stateTimer, SIGNAL(timeout()), this, SLOT(OnP2PPortStateTimeout()));
}

CP2PClient::~CP2PClient()
{
    VXProxyClientRelease(m_handle);
    m_handle = nullptr;
    {
        QMutexLocker guard(&m_mutex);
        m_pending.clear();
        m_active.clear();
    }
    m_checkTimer.stop();
    m_stateTimer.stop();
}

void CP2PClient::Init(const QString& host, int port, const QString& password)
{
    Init(host, port, password, QString());
}

void CP2PClient::Init(const QString& host, int port, const QString& password, const QString& user)
{
    if (m_handle != nullptr) {
        return;
    }
    QByteArray hostText = host.toLocal8Bit();
    QByteArray passwordText = password.toUtf8();
    if (user.isEmpty()) {
        m_handle = VXProxyClientInit(hostText.constData(), port, passwordText.constData());
    } else {
        m_handle = VXProxyClientInitEx(
            hostText.constData(), port, passwordText.constData(), user.toUtf8().constData());
    }
    // Wipes only the UTF-8 copy made here; the caller's QString keeps its text.
    passwordText.fill('\0');
    // Also for a null handle: the tunnel only logs then.
    VXProxySetOption(m_handle, VXProxyOptionRelay, 1);
    VXProxySetOption(m_handle, VXProxyOptionPortGuess, 1);
}

void CP2PClient::SetStatePeriod(int milliseconds)
{
    m_stateTimer.setInterval(milliseconds);
}

int CP2PClient::MappedPort(const QString& deviceId)
{
    QMutexLocker guard(&m_mutex);
    return m_active.value(deviceId, m_pending.value(deviceId, 0));
}

int CP2PClient::AddPortMapping(const QString& deviceId, int targetPort)
{
    {
        QMutexLocker guard(&m_mutex);
        if (m_active.contains(deviceId)) {
            return 0;
        }
        if (m_pending.contains(deviceId)) {
            return 1;
        }
    }
    if (m_handle == nullptr) {
        return -1;
    }
    int localPort = 0;
    if (VXProxyClientAddPort(m_handle, deviceId.toLocal8Bit().constData(), targetPort, &localPort) != 0) {
        return -1;
    }
    {
        QMutexLocker guard(&m_mutex);
        m_pending[deviceId] = localPort;
    }
    // Both timers start with the first mapping and run until destruction. Calling start on a
    // running timer would begin its period anew: with the 120000 ms state period, a new mapping
    // every minute would keep postponing the check of the active ones.
    if (!m_checkTimer.isActive()) {
        m_checkTimer.start();
    }
    if (!m_stateTimer.isActive()) {
        m_stateTimer.start();
    }
    return 1;
}

int CP2PClient::GetLocalPort(const QString& deviceId, int targetPort, int* localPort)
{
    QMutexLocker guard(&m_mutex);
    if (m_handle == nullptr) {
        return 0;
    }
    auto active = m_active.find(deviceId);
    if (active == m_active.end()) {
        // m_mutex is not recursive and AddPortMapping locks it itself, so calling it with the
        // guard still held would deadlock.
        guard.unlock();
        return AddPortMapping(deviceId, targetPort);
    }
    int port = active.value();
    VXProxyRemoteInfo info;
    if (VXProxyClientQueryRemoetInfo(m_handle, port, &info) != 0) {
        // The query failed, so the entry is stale. It has to go before the call below, because
        // AddPortMapping answers 0 and starts nothing for a device still in m_active.
        m_active.erase(active);
        guard.unlock();
        return AddPortMapping(deviceId, targetPort);
    }
    // The length is capped at the array size in case the id fills it without a terminator. When
    // the ids differ the result is still 0 but *localPort is unchanged, so a caller must look at
    // the port as well as the result.
    if (QString::fromUtf8(info.deviceId, static_cast<int>(qstrnlen(info.deviceId, sizeof(info.deviceId)))) ==
        deviceId) {
        *localPort = port;
    }
    return 0;
}

void CP2PClient::OnP2PPortCheckTimeout()
{
    if (m_handle == nullptr) {
        return;
    }
    QMutexLocker guard(&m_mutex);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Stays -1 if the tunnel writes no state; that is neither waiting (0) nor up (1), so the
        // mapping is dropped.
        int state = -1;
        VXProxyClientChannelstate(m_handle, it.value(), &state);
        if (state == 0) {
            ++it;
            continue;
        }
        // 2: the tunnel dropped the mapping (its link search failed), so
        // waiting on would answer "not yet" for ever.
        if (state == 1) {
            m_active[it.key()] = it.value();
        }
        it = m_pending.erase(it);
    }
}

void CP2PClient::OnP2PPortStateTimeout()
{
    if (m_handle == nullptr) {
        return;
    }
    QMutexLocker guard(&m_mutex);
    for (auto it = m_active.begin(); it != m_active.end();) {
        int state = -1;
        VXProxyClientChannelstate(m_handle, it.value(), &state);
        // Any state but 1 forgets the mapping, and the next GetLocalPort for that device starts a
        // new one.
        it = state == 1 ? std::next(it) : m_active.erase(it);
    }
}
