#include "client/SingleApplication.h"

#include <cstdio>

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

SingleApplication::SingleApplication(int& argc, char** argv, const QString& serverName)
    : QApplication(argc, argv),
      m_serverName(serverName.isEmpty() ? QFileInfo(applicationFilePath()).fileName() : serverName)
{
    checkRunning();
}

QString SingleApplication::socketName() const
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') + m_serverName;
}

void SingleApplication::setActivationWindow(QWidget* window)
{
    m_activationWindow = window;
}

void SingleApplication::activateWindow()
{
    QWidget* window = m_activationWindow;
    if (window == nullptr) {
        return;
    }
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->activateWindow();
    window->show();
    window->raise();
}

void SingleApplication::checkRunning()
{
    m_isRunning = !serveUnlessAnswered();
    if (m_isRunning) {
        std::fprintf(stderr, "%s already running.\n", m_serverName.toLocal8Bit().constData());
    }
}

// Without a server of its own after the other instance has gone, nothing
// would answer later starts, and every one of them would run beside it.
void SingleApplication::serveOnceAlone(int checkMs)
{
    if (!m_isRunning || m_aloneCheck != nullptr) {
        return;
    }
    m_aloneCheck = new QTimer(this);
    connect(m_aloneCheck, &QTimer::timeout, this, [this] {
        if (serveUnlessAnswered()) {
            m_aloneCheck->stop();
            m_aloneCheck->deleteLater();
            m_aloneCheck = nullptr;
        }
    });
    m_aloneCheck->start(checkMs);
}

bool SingleApplication::serveUnlessAnswered()
{
    // Starts at the same moment take turns: each one that finds nobody would
    // otherwise listen, and the later one would remove the earlier one's socket.
    QLockFile lock(socketName() + QLatin1String(".lock"));
    if (!lock.tryLock(kLockWaitMs)) {
        qWarning("[SingleApplication] %s.lock stays taken; deciding without it", qPrintable(socketName()));
    }
    QLocalSocket socket;
    socket.connectToServer(socketName(), QIODevice::ReadWrite);
    if (socket.waitForConnected(500)) {
        socket.close();
        return false;
    }
    initLocalServer();
    return true;
}

void SingleApplication::initLocalServer()
{
    m_localServer = new QLocalServer(this);
    connect(m_localServer, &QLocalServer::newConnection, this, &SingleApplication::_newLocalConnection);
    QString name = socketName();
    if (m_localServer->listen(name)) {
        return;
    }
    // An instance that died left its socket behind: nobody answered on it,
    // and a live one would have, as it listened before it let go of the lock.
    if (m_localServer->serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(name);
        if (m_localServer->listen(name)) {
            return;
        }
    }
    qWarning("[SingleApplication] cannot listen on %s: %s; later starts will not find this one", qPrintable(name),
             qPrintable(m_localServer->errorString()));
}

void SingleApplication::_newLocalConnection()
{
    QLocalSocket* socket = m_localServer->nextPendingConnection();
    if (socket == nullptr) {
        return;
    }
    // A later start sends nothing: this ends when it hangs up.
    socket->waitForReadyRead(1000);
    delete socket;
    activateWindow();
}
