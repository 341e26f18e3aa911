// The one host object of the client program: runtime values shared by all
// pages, the settings store, and the login cycle (login dialog, then the
// main window) that main runs until the runtime value "logout" is not "1".
#pragma once

#include <map>

#include <QObject>
#include <QPointer>
#include <QString>

#include "client/CryptoServer.h"

class QDialog;
class QUrl;
class QWidget;
class QLocalData;
class SingleApplication;

// Text values by text key, kept in memory for the process.
class QRuntimeData : public QObject {
    Q_OBJECT
public:
    explicit QRuntimeData(QObject* parent = nullptr);

    virtual QString GetValue(const QString& key);
    virtual void SetValue(const QString& key, const QString& value);

signals:
    void SgnChanged(QString key);
};

// Makes the windows of a login cycle; the web dialogs plug in here. Each
// window has the slots LoadUrl(QString) and RunJavaScript(QString, bool) and
// the signals SgnLoadComplete(int) and SgnLoadError(int, QString, QString).
// The login dialog ends with QDialog::Accepted once the user signed in.
class ILoginCycleWindows {
public:
    virtual ~ILoginCycleWindows() = default;
    virtual QDialog* CreateLoginDialog(QLocalData* localData, QRuntimeData* runtime) = 0;
    virtual QWidget* CreateMainFrame(QLocalData* localData, QRuntimeData* runtime) = 0;
};

class QClientHost : public QRuntimeData {
    Q_OBJECT
public:
    static QClientHost* Instance();

    QString GetValue(const QString& key) override;
    // Emits SgnChanged also when the value stays the same.
    void SetValue(const QString& key, const QString& value) override;

    // Reads the settings once per process: the user's own copy over the
    // defaults in the program folder's "LocalSetting.json".
    void Init();
    // Starts a login cycle: true when the user signed in and the main window
    // is loading, so that the event loop is to run.
    bool Run(SingleApplication* application);
    bool ShowLoginDialog(SingleApplication* application);
    void ShowNetworkError();
    // Ends a cycle: the main window goes.
    void Cleanup();

    QLocalData* LocalData() const { return m_localData; }
    // The port of the loopback picture server, 0 between login cycles.
    quint16 GetCryptServerPort() const { return m_cryptoServer.Port(); }
    // Not owned; without windows every login ends in the network message.
    void SetWindows(ILoginCycleWindows* windows) { m_windows = windows; }
    ILoginCycleWindows* Windows() const { return m_windows; }
    // How long a login page may take to load, and how long the host lets it
    // settle before it sends "Login" (10000 and 1000 ms).
    void SetLoginWaits(int loadLimitMs, int settleMs);

    // The folder of the program file.
    static QString ProgramFolder();
    // The page address in the settings at the key: kept when it begins with
    // "http" or "file", otherwise a file in the program folder.
    static QString PageUrl(QLocalData* localData, const QString& key);
    // Whether a page at the URL may use the native side: files under the
    // program folder, and the origins of the page addresses in the settings
    // ("url/..."; a file address there allows its folder).
    bool IsPageLocation(const QUrl& url);
    // A single-quoted script string whose value is exactly the text.
    static QString ScriptString(const QString& text);
    // The script that hands a message to a page's window.util.message.onMessage.
    static QString MessageScript(const QString& name, const QString& params);

private slots:
    void OnLoadComplete(int status);
    void OnLoadError(int code, QString url, QString text);

private:
    QClientHost();

    QPointer<QWidget> m_mainFrame;
    QLocalData* m_localData;
    CryptoServer m_cryptoServer;
    std::map<QString, QString> m_runtimeValues;
    ILoginCycleWindows* m_windows = nullptr;
    int m_loadLimitMs = 10000;
    int m_settleMs = 1000;
};
