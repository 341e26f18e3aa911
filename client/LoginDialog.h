// The window of the login page: the page signs the user in by itself and
// reports it with "LoginComplete", which records the login, the saved login
// and the history of accounts, then ends the dialog accepted. "CloseFrame"
// ends it rejected. GUI thread only.
#pragma once

#include <QString>

#include "client/WebDialog.h"

class QLoginDialog : public QWebDialog {
    Q_OBJECT
public:
    QLoginDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent = nullptr);

    void OnQuery(QString command, QString params, QString& result) override;

    // The login's name, password and auto-login flag; members of another
    // kind read as empty or false.
    static void ParseLoginParams(const QString& params, QString& name, QString& password, bool& autoLogin);
    // Puts the login's name first in "user/history", newest first, at most
    // kHistorySize entries; now is in seconds since 1970 UTC.
    void UpdateLoginHistory(const QString& params, qint64 now);

    static constexpr int kHistorySize = 5;

    bool m_loginComplete = false;
    bool m_loadFinished = false;
    bool m_loadOk = true;

signals:
    void SgnClientInitComplete(QString name, QString password, bool autoLogin);

protected slots:
    void OnWebCanClose() override;

private slots:
    void OnClientInitComplete();
    void OnLoadComplete();
    void OnLoadError(int errorCode, QString failedUrl, QString errorText);

private:
    void LoginComplete(const QString& params);
};
