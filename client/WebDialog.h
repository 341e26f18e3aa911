// The frameless dialog that every window of the client is: one browser widget
// showing a page, which drives the native side through window.native.query
// (OnQuery) and receives messages through window.util.message.onMessage.
// Derived windows answer their own commands and pass the rest to
// QWebDialog::OnQuery, the command set of every window. GUI thread only.
#pragma once

#include <json/json.h>

#include <QDialog>
#include <QPoint>
#include <QString>

#include "client/Tools.h"
#include "client/WebBrowser.h"

class QHBoxLayout;
class QLocalData;
class QRuntimeData;
class QSoundEffect;

class QWebDialog : public QDialog, public virtual IJavaScriptBackend {
    Q_OBJECT
public:
    QWebDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent = nullptr);

    // Whether the window's top-left corner at (x, y) keeps it whole on the desktop.
    bool CanMoveTo(int x, int y);

    // Sends a message to the page: every frame, or the main frame only.
    void SendMessage(const QString& name, const QString& params, bool mainFrameOnly);

    // Compact JSON ending in a line feed, the form of the code objects.
    static QString CompactJson(const Json::Value& value);
    // The offsets of "MoveFrame", "dx,dy": a part missing or no number is 0.
    static QPoint MoveOffset(const QString& params);

    // Once the page's browser has closed, the window stays hidden: a load end
    // still on its way must not bring back a window whose cycle has ended.
    void setVisible(bool visible) override;

signals:
    void SgnLoadComplete(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);

public slots:
    virtual int LoadUrl(QString url);
    void OnQuery(QString command, QString params, QString& result) override;
    virtual void RunJavaScript(QString script, bool mainFrameOnly);
    void RunJavaScript(QString script);

protected slots:
    virtual void OnWebCanLoad();
    virtual void OnWebCanClose();

protected:
    struct Ui {
        QHBoxLayout* horizontalLayout = nullptr;
        QWebBrowser* web = nullptr;
    };

    QLocalData* m_localData;
    QRuntimeData* m_runtime;
    QTools m_tools;
    Ui m_ui;
    QString m_pendingUrl;
    bool m_canLoad = false;
    bool m_browserClosed = false;

private:
    struct Command;
    static const Command s_commands[];

    void CloseFrame(const QString& params, QString& result);
    void SetFrameSizeMin(const QString& params, QString& result);
    void SetFrameSizeNormal(const QString& params, QString& result);
    void MoveFrame(const QString& params, QString& result);
    void GetLocal(const QString& params, QString& result);
    void SetLocal(const QString& params, QString& result);
    void GetRuntimeData(const QString& params, QString& result);
    void SetRuntimeData(const QString& params, QString& result);
    void GetOS(const QString& params, QString& result);
    void OpenWeb(const QString& params, QString& result);
    void BroadcastMsg(const QString& params, QString& result);
    void SendToMainMsg(const QString& params, QString& result);
    void IsApp(const QString& params, QString& result);
    void GetCryptServerPort(const QString& params, QString& result);
    void PlaySound(const QString& params, QString& result);
    void GetMacAddress(const QString& params, QString& result);
    void UpdateApp(const QString& params, QString& result);
    void GetLocalFileList(const QString& params, QString& result);
    void RenameLocalFile(const QString& params, QString& result);
    void PathIsExist(const QString& params, QString& result);
    void SetMainFrameSize(const QString& params, QString& result);
    void CreateDir(const QString& params, QString& result);
    void OpenBrowser(const QString& params, QString& result);
    void GetScreenSize(const QString& params, QString& result);
    void DeleteLocalFile(const QString& params, QString& result);
    void GoBack(const QString& params, QString& result);
    void GoForward(const QString& params, QString& result);
    void Base64Encode(const QString& params, QString& result);

    void SendPageMessage(const QString& params, bool mainFrameOnly);

    // Made on the first "PlaySound".
    QSoundEffect* m_sound = nullptr;
};
