#include "client/P2PClient.h"

#include <mutex>
#include <string>

#include <QDebug>
#include <QMutexLocker>
#include <QThreadPool>

struct CP2PClient::Lookup {
    std::mutex m_lock;
    CP2PClient* m_owner;
};

CP2PClient::CP2PClient(QObject* parent)
    : QObject(parent)
    , m_lookup(new Lookup{{}, this})
{
    m_checkTimer.setInterval(kCheckPeriodMs);
    m_stateTimer.setInterval(kStatePeriodMs);
    connect(&m_checkTimer, SIGNAL(timeout()), this, SLOT(OnP2PPortCheckTimeout()));
    connect(&m_stateTimer, SIGNAL(timeout()), this, SLOT(OnP2PPortStateTimeout()));
    m_clock.start();
}

CP2PClient::~CP2PClient()
{
    {
        // A look-up still running finds no owner; one already posted goes
        // with this object.
        std::lock_guard<std::mutex> guard(m_lookup->m_lock);
        m_lookup->m_owner = nullptr;
    }
    ReleaseTunnel();
    m_checkTimer.stop();
    m_stateTimer.stop();
}

void CP2PClient::Init(const QString& host, int port, const QString& password)
{
    Init(host, port, password, QString());
}

void CP2PClient::Init(const QString& host, int port, const QString& password, const QString& user)
{
    Account account{host, port, password, user};
    if ((m_handle != nullptr && account == m_account) || (m_resolving && account == m_wanted)) {
        return;
    }
    Request(account);
}

void CP2PClient::Request(const Account& account)
{
    // The old tunnel carries the old credentials: it goes now, its
    // mappings with it.
    ReleaseTunnel();
    m_wanted = account;
    m_resolving = true;
    quint64 request = ++m_request;
    std::shared_ptr<Lookup> lookup = m_lookup;
    std::string host = account.host.toStdString();
    QThreadPool::globalInstance()->start([lookup, host, request] {
        char ip[Orvik::Tou::CDomainParse::bufferSize];
        bool found = Orvik::Tou::CDomainParse::getDomainIP(host.c_str(), ip, sizeof(ip));
        QByteArray address(found ? ip : "");
        std::lock_guard<std::mutex> guard(lookup->m_lock);
        CP2PClient* owner = lookup->m_owner;
        if (owner != nullptr) {
            QMetaObject::invokeMethod(
                owner, [owner, request, found, address] { owner->OnServerResolved(request, found, address); },
                Qt::QueuedConnection);
        }
    });
}

void CP2PClient::OnServerResolved(quint64 request, bool found, const QByteArray& address)
{
    if (request != m_request) {
        return;
    }
    m_resolving = false;
    if (!found) {
        qWarning().noquote() << "P2P server" << m_wanted.host << "not found";
        return;
    }
    // The address is a literal now: the tunnel looks nothing up.
    QByteArray password = m_wanted.password.toUtf8();
    if (m_wanted.user.isEmpty()) {
        m_handle = VXProxyClientInit(address.constData(), m_wanted.port, password.constData());
    } else {
        m_handle = VXProxyClientInitEx(
            address.constData(), m_wanted.port, password.constData(), m_wanted.user.toUtf8().constData());
    }
    password.fill('\0');
    m_account = m_wanted;
    VXProxySetOption(m_handle, VXProxyOptionRelay, 1);
    VXProxySetOption(m_handle, VXProxyOptionPortGuess, 1);
}

void CP2PClient::ReleaseTunnel()
{
    if (m_handle != nullptr) {
        VXProxyClientRelease(m_handle);
        m_handle = nullptr;
    }
    m_account = Account();
    QMutexLocker guard(&m_mutex);
    m_pending.clear();
    m_active.clear();
    m_started.clear();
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
    auto started = m_started.constFind(deviceId);
    if (started != m_started.constEnd() && m_clock.elapsed() - *started < kRemapPauseMs) {
        return 1;
    }
    int localPort = 0;
    if (VXProxyClientAddPort(m_handle, deviceId.toUtf8().constData(), targetPort, &localPort) != 0) {
        return -1;
    }
    m_started[deviceId] = m_clock.elapsed();
    {
        QMutexLocker guard(&m_mutex);
        m_pending[deviceId] = localPort;
    }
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
        guard.unlock();
        return AddPortMapping(deviceId, targetPort);
    }
    int port = active.value();
    VXProxyRemoteInfo info;
    if (VXProxyClientQueryRemoetInfo(m_handle, port, &info) != 0) {
        m_active.erase(active);
        guard.unlock();
        return AddPortMapping(deviceId, targetPort);
    }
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
        it = state == 1 ? std::next(it) : m_active.erase(it);
    }
}
