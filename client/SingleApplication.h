// The application object, which also makes sure that one instance serves
// the user: a later start connects to the running one's local socket, says
// so and ends, and the running one raises its window. Starts decide in turn,
// under a lock file beside the socket. A restart runs beside the instance it
// found and takes the socket over once that one has gone.
#pragma once

#include <QApplication>
#include <QPointer>
#include <QString>

class QLocalServer;
class QTimer;
class QWidget;

class SingleApplication : public QApplication {
    Q_OBJECT
public:
    // The socket is named after the program file (or serverName when given)
    // and lives in the user's runtime folder, so that users do not meet.
    SingleApplication(int& argc, char** argv, const QString& serverName = QString());

    bool isRunning() const { return m_isRunning; }
    // For a start that found another instance and runs beside it: knocks
    // every checkMs and listens in its place once nobody answers.
    void serveOnceAlone(int checkMs = kAloneCheckMs);
    void setActivationWindow(QWidget* window);
    void activateWindow();
    // The path of the local socket.
    QString socketName() const;

private slots:
    void _newLocalConnection();

private:
    void checkRunning();
    // Under the lock: false when another instance answered, otherwise this
    // one listens and true.
    bool serveUnlessAnswered();
    void initLocalServer();

    // A start holds the lock for one connection attempt and a listen.
    static const int kLockWaitMs = 10000;
    static const int kAloneCheckMs = 1000;

    // Guarded: the host deletes its windows between login cycles.
    QPointer<QWidget> m_activationWindow;
    bool m_isRunning = false;
    QLocalServer* m_localServer = nullptr;
    QString m_serverName;
    // Knocks at the other instance until it has gone; null when not needed.
    QTimer* m_aloneCheck = nullptr;
};
