// The main window of a login cycle: the main page, the tray icon with its
// menu, the message and update windows, and the push client from the page's
// "SetPushMsgAddress" until "Quit" or "Logout", which end the cycle, and the
// port mapper through which the page reaches devices' ports.
// GUI thread only; the push client's signals arrive there too.
#pragma once

#include <string>

#include <QRect>
#include <QString>
#include <QSystemTrayIcon>

#include "client/P2PClient.h"
#include "client/WebDialog.h"

class CHttpClient;
class QAction;
class QMenu;
class QMessageDialog;

class QMainFrame : public QWebDialog {
    Q_OBJECT
public:
    QMainFrame(QLocalData* localData, QRuntimeData* runtime, QWidget* parent = nullptr);
    ~QMainFrame() override;

    void OnQuery(QString command, QString params, QString& result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    void StartPushClient(QLocalData* localData, const QString& params);

    // The pushed text that reaches the page: the body up to its last line feed.
    static QString PushText(const std::string& body);

    // The program that a relaunch starts, in the program folder.
    static QString RestartProgram();

private slots:
    void OnLoadComplete();
    void OnTrayIconActive(QSystemTrayIcon::ActivationReason reason);
    void OnShow();
    void OnHide();
    void OnQuit();
    void RestartOrKill(bool restart);
    bool InitMessageDlg();
    bool InitLoadingDlg();
    bool InitMessageUpdateDlg();
    void AdjustFarmeSize();
    void OnPushMsg(std::string body);
    void OnSendClientID(std::string id);

protected:
    QSystemTrayIcon* m_trayIcon = nullptr;
    QAction* m_showAction;
    QAction* m_hideAction;
    QAction* m_quitAction;
    QMenu* m_trayMenu;
    QMessageDialog* m_messageDlg = nullptr;
    QMessageDialog* m_updateDlg = nullptr;
    QMessageDialog* m_loadingDlg = nullptr;
    CP2PClient m_p2pClient;
    bool m_maximized = false;
    QRect m_normalGeometry;
    CHttpClient* m_pushClient = nullptr;
    bool m_pushStarted = false;

private:
    struct Command;
    static const Command s_commands[];

    void CloseFrame(const QString& params, QString& result);
    void SetFrameSizeMax(const QString& params, QString& result);
    void SetFrameSizeNormal(const QString& params, QString& result);
    void SetFrameSizeFullScreen(const QString& params, QString& result);
    void OpenPicturePathDialog(const QString& params, QString& result);
    void OpenRecordPathDialog(const QString& params, QString& result);
    void ExplorePicturePath(const QString& params, QString& result);
    void ExploreRecordPath(const QString& params, QString& result);
    void OpenMessageBox(const QString& params, QString& result);
    void OpenUpdateBox(const QString& params, QString& result);
    void OpenLoadingBox(const QString& params, QString& result);
    void DownloadPicture(const QString& params, QString& result);
    void DownloadFile(const QString& params, QString& result);
    void SetAutoStart(const QString& params, QString& result);
    void InitP2P(const QString& params, QString& result);
    void PortN(const QString& params, QString& result);
    void AddPort(const QString& params, QString& result);
    void Quit(const QString& params, QString& result);
    void Logout(const QString& params, QString& result);
    void SendMsgToJSBeforeQuit(const QString& params, QString& result);
    void OpenFileByPath(const QString& params, QString& result);
    void GetDiskFreeSpace(const QString& params, QString& result);
    void SetPushMsgAddress(const QString& params, QString& result);

    QString ChooseFolder(const char* settingsPath);
    void ExploreFolder(const char* settingsPath, QString& result);
    void ShowMessageWindow(QMessageDialog* window, const QString& text);
    QMessageDialog* CreateMessageWindow(const char* urlKey);
    // Steps shared by "Quit" and "Logout": the push client and the tray go,
    // the window hides.
    void EndCycle();
};
