#include "client/SingleApplication.h"

#include <cstdio>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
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

bool SingleApplication::takeOver(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_isRunning) {
        qint64 left = waitMs - timer.elapsed();
        if (left <= 0) {
            std::fprintf(stderr, "%s still running: not restarted.\n", m_serverName.toLocal8Bit().constData());
            return false;
        }
        // Held open, the connection ends when the running instance has
        // waited for data on it (about a second) or when it ends: the running
        // one is knocked at about once a second, never filling its backlog.
        QLocalSocket socket;
        socket.connectToServer(socketName(), QIODevice::ReadWrite);
        if (socket.waitForConnected(500)) {
            socket.waitForDisconnected(static_cast<int>(left));
        }
        m_isRunning = !serveUnlessAnswered();
    }
    return true;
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
