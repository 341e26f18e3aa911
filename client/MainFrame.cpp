/*
 * Runs the main window as a command target of its web page. OnQuery looks a command up in
 * s_commands and calls the matching method, which reads its JSON or plain text parameters and may
 * answer through result; unknown commands go on to QWebDialog. The tray menu takes part in the
 * same path, since OnShow and OnQuit call OnQuery themselves. Push messages travel the other way,
 * from the push client through SendMessage to the page. "Quit" and "Logout" both run EndCycle
 * first, then store their settings, close the web view and start the helper program.
 */
#include "client/MainFrame.h"

#include <QAction>
#include <QDebug>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStorageInfo>
#include <QUrl>

#include "client/ClientHost.h"
#include "client/CommandParams.h"
#include "client/HttpClient.h"
#include "client/LocalData.h"
#include "client/MessageDialog.h"

namespace {

using namespace CommandParams;

// Accepts 1 to 65535. The range is tested only once hasInt holds, so asInt is not called on a
// member of another kind.
bool isPort(const Json::Value& object, const char* name)
{
    return hasInt(object, name) && object[name].asInt() > 0 && object[name].asInt() <= 65535;
}

// "deviceid" and "targetport" of "PortN" and "AddPort"; false when either
// is missing or unusable.
bool mappingParams(const QString& params, QString& deviceId, int& targetPort)
{
    Json::Value object;
    if (!parseObject(params, object) || !hasText(object, "deviceid") || !isPort(object, "targetport")) {
        return false;
    }
    deviceId = text(object, "deviceid");
    targetPort = object["targetport"].asInt();
    // An empty device id also fails, although both outputs have been written by then; callers must
    // go by the return value.
    return !deviceId.isEmpty();
}

// The virtual geometry spans all monitors of the desktop; without a screen the rectangle is empty,
// with width and height 0.
QRect desktopGeometry()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->virtualGeometry() : QRect();
}

} // namespace

// One row of the command table. Being nested in the class, it can point to private methods, and
// the common signature lets OnQuery call them all alike.
struct QMainFrame::Command {
    const char* name;
    void (QMainFrame::*run)(const QString& params, QString& result);
};

// A new command needs a row here as well as its method, or it falls through to the base class.
// Names are compared exactly, including case.
const QMainFrame::Command QMainFrame::s_commands[] = {
    {"CloseFrame", &QMainFrame::CloseFrame},
    {"SetFrameSizeMax", &QMainFrame::SetFrameSizeMax},
    {"SetFrameSizeNormal", &QMainFrame::SetFrameSizeNormal},
    {"SetFrameSizeFullScreen", &QMainFrame::SetFrameSizeFullScreen},
    {"OpenPicturePathDialog", &QMainFrame::OpenPicturePathDialog},
    {"OpenRecordPathDialog", &QMainFrame::OpenRecordPathDialog},
    {"ExplorePicturePath", &QMainFrame::ExplorePicturePath},
    {"ExploreRecordPath", &QMainFrame::ExploreRecordPath},
    {"OpenMessageBox", &QMainFrame::OpenMessageBox},
    {"OpenUpdateBox", &QMainFrame::OpenUpdateBox},
    {"OpenLoadingBox", &QMainFrame::OpenLoadingBox},
    {"DownloadPicture", &QMainFrame::DownloadPicture},
    {"DownloadFile", &QMainFrame::DownloadFile},
    {"SetAutoStart", &QMainFrame::SetAutoStart},
    {"InitP2P", &QMainFrame::InitP2P},
    {"PortN", &QMainFrame::PortN},
    {"AddPort", &QMainFrame::AddPort},
    {"Quit", &QMainFrame::Quit},
    {"Logout", &QMainFrame::Logout},
    {"SendMsgToJSBeforeQuit", &QMainFrame::SendMsgToJSBeforeQuit},
    {"OpenFileByPath", &QMainFrame::OpenFileByPath},
    {"GetDiskFreeSpace", &QMainFrame::GetDiskFreeSpace},
    {"SetPushMsgAddress", &QMainFrame::SetPushMsgAddress},
};

QMainFrame::QMainFrame(QLocalData* localData, QRuntimeData* runtime, QWidget* parent)
    : QWebDialog(localData, runtime, parent)
{
    setMinimumHeight(670);
    setMinimumWidth(1022);

    m_showAction = new QAction(tr("Show"), this);
    m_hideAction = new QAction(tr("Hide"), this);
    m_quitAction = new QAction(tr("Quit"), this);
    for (QAction* action : {m_showAction, m_hideAction, m_quitAction}) {
        action->setToolTip(action->text());
    }
    // The window does not start out hidden from the user's view of the menu, so only "Hide" is
    // offered; eventFilter swaps the two actions later.
    m_showAction->setVisible(false);
    connect(m_showAction, &QAction::triggered, this, &QMainFrame::OnShow);
    connect(m_hideAction, &QAction::triggered, this, &QMainFrame::OnHide);
    connect(m_quitAction, &QAction::triggered, this, &QMainFrame::OnQuit);

    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_showAction);
    m_trayMenu->addAction(m_hideAction);
    m_trayMenu->addAction(m_quitAction);

    // Without a system tray (a bare X server) the icon stays unseen and the
    // window works on.
    m_trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/skin/bin/skin/TarVelle.png")), this);
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setToolTip(QStringLiteral("tarvelle"));
    m_trayIcon->setVisible(true);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &QMainFrame::OnTrayIconActive);

    connect(this, &QWebDialog::SgnLoadComplete, this, &QMainFrame::OnLoadComplete);
    // The window filters its own events. The filter uses m_showAction and m_hideAction, which have
    // no initial value, so it may be installed only after both are created.
    installEventFilter(this);

    InitMessageDlg();
    InitMessageUpdateDlg();
}

QMainFrame::~QMainFrame()
{
    EndCycle();
}

void QMainFrame::OnQuery(QString command, QString params, QString& result)
{
    // The first matching row wins and ends the search, so a command listed in the table does not
    // reach the base class.
    for (const Command& entry : s_commands) {
        if (command == QLatin1String(entry.name)) {
            (this->*entry.run)(params, result);
            return;
        }
    }
    QWebDialog::OnQuery(command, params, result);
}

bool QMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this) {
        // Recomputed on each event the window receives, so exactly one of "Show" and "Hide" is
        // visible, however the window was minimised or hidden.
        bool away = isMinimized() || isHidden();
        m_showAction->setVisible(away);
        m_hideAction->setVisible(!away);
    }
    return QWebDialog::eventFilter(watched, event);
}

QString QMainFrame::PushText(const std::string& body)
{
    // "a\nb\nc" gives "a\nb", and "a\n" gives "a". A body without a line feed passes whole, and
    // one whose only line feed comes first gives an empty text.
    std::string::size_type end = body.rfind('\n');
    return QString::fromUtf8(body.data(), static_cast<int>(end == std::string::npos ? body.size() : end));
}

QString QMainFrame::RestartProgram()
{
    return QClientHost::ProgramFolder() + QLatin1String("/restart");
}

void QMainFrame::StartPushClient(QLocalData* localData, const QString& params)
{
    // The client is created once per cycle, so the parameters of a later call have no effect while
    // it exists.
    if (m_pushClient == nullptr) {
        m_pushClient = new CHttpClient(localData, params);
    }
    m_pushClient->Start();
    // The unique connections keep a repeated call from delivering each push message to the page
    // twice.
    connect(m_pushClient, &CHttpClient::SgnPushMsg, this, &QMainFrame::OnPushMsg, Qt::UniqueConnection);
    connect(m_pushClient, &CHttpClient::SgnSendClientID, this, &QMainFrame::OnSendClientID, Qt::UniqueConnection);
    m_pushStarted = true;
}

void QMainFrame::OnLoadComplete()
{
    QRect desktop = desktopGeometry();
    // Centres the window: on a desktop 1920 wide, a window 1022 wide gets x = (1920 - 1022) / 2 =
    // 449.
    move((desktop.width() - width()) / 2, (desktop.height() - height()) / 2);
}

void QMainFrame::OnTrayIconActive(QSystemTrayIcon::ActivationReason reason)
{
    // A single click arrives as Trigger. Other reasons, such as the request for the context menu,
    // do not bring up the window.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
        OnShow();
    }
}

void QMainFrame::OnShow()
{
    activateWindow();
    show();
    raise();
    // A window that is still minimised after show() goes through the page command, whose
    // showNormal() drops that state.
    if (isMinimized()) {
        QString result;
        OnQuery(QStringLiteral("SetFrameSizeNormal"), QString(), result);
    }
}

void QMainFrame::OnHide()
{
    hide();
    raise();
}

void QMainFrame::OnQuit()
{
    // This only tells the page that the user wants to quit. The window and the push client stay
    // until the "Quit" command comes back through OnQuery.
    QString result;
    OnQuery(QStringLiteral("SendMsgToJSBeforeQuit"), QString(), result);
}

// Starts the helper detached, so it can outlive this process; its single argument tells it whether
// to start the client again.
void QMainFrame::RestartOrKill(bool restart)
{
    // The helper lies beside the client; it is never looked up on the PATH.
    QProcess::startDetached(RestartProgram(), {restart ? QStringLiteral("restart") : QStringLiteral("norestart")});
}

QMessageDialog* QMainFrame::CreateMessageWindow(const char* urlKey)
{
    // The main frame is the parent and deletes the window with itself. SetMainFrame is a separate
    // need: without it the window drops the commands meant for the main page.
    QMessageDialog* window = new QMessageDialog(m_localData, m_runtime, this);
    window->SetMainFrame(this);
    if (m_localData != nullptr) {
        window->LoadUrl(QClientHost::PageUrl(m_localData, QLatin1String(urlKey)));
    }
    return window;
}

bool QMainFrame::InitMessageDlg()
{
    m_messageDlg = CreateMessageWindow("url/window");
    return true;
}

bool QMainFrame::InitLoadingDlg()
{
    m_loadingDlg = CreateMessageWindow("url/loading");
    return true;
}

bool QMainFrame::InitMessageUpdateDlg()
{
    m_updateDlg = CreateMessageWindow("url/window");
    return true;
}

void QMainFrame::AdjustFarmeSize()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    int w = screen->geometry().width();
    int h = screen->geometry().height();
    if (w <= 0 || h <= 0) {
        return;
    }
    if (w >= 1384 && h >= 830) {
        resize(1384, 830);
    } else {
        resize(w - 60, (w - 60) * h / w - 60);
    }
}

void QMainFrame::OnPushMsg(std::string body)
{
    SendMessage(QStringLiteral("PushMsg"), PushText(body), true);
}

void QMainFrame::OnSendClientID(std::string id)
{
    // An empty id still reaches the page, but the check below keeps it from overwriting the stored
    // one.
    SendMessage(QStringLiteral("SendClientID"), QString::fromLatin1(id.data(), static_cast<int>(id.size())), true);
    if (!id.empty() && m_localData != nullptr) {
        m_localData->SetValue(QStringLiteral("user/UniqueID"), Json::Value(id));
        m_localData->Save();
    }
}

void QMainFrame::CloseFrame(const QString&, QString&)
{
    hide();
}

void QMainFrame::SetFrameSizeMax(const QString&, QString&)
{
    // A window in the maximised state only returns to normal here, with m_maximized left alone.
    // Otherwise the command toggles by geometry: the first call stores the current rectangle and
    // fills the primary screen's available area, which leaves out panels, and the second puts the
    // rectangle back.
    if (isMaximized()) {
        showNormal();
        return;
    }
    if (m_maximized) {
        setGeometry(m_normalGeometry);
    } else {
        // Must come before setGeometry, or the way back to the former size is lost.
        m_normalGeometry = geometry();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            setGeometry(screen->availableGeometry());
        }
    }
    m_maximized = !m_maximized;
}

void QMainFrame::SetFrameSizeNormal(const QString&, QString&)
{
    showNormal();
    raise();
}

void QMainFrame::SetFrameSizeFullScreen(const QString&, QString&)
{
    showFullScreen();
}

// Opens the dialog at the stored folder and returns the choice without saving it, so storing is
// left to the caller's side. Cancelling gives an empty string, which then becomes the command's
// answer.
QString QMainFrame::ChooseFolder(const char* settingsPath)
{
    QString start = m_localData != nullptr ? m_localData->GetText(QLatin1String(settingsPath)) : QString();
    return QFileDialog::getExistingDirectory(this, tr("Open Directory"), start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

void QMainFrame::OpenPicturePathDialog(const QString&, QString& result)
{
    result = ChooseFolder("config/picturePath");
}

void QMainFrame::OpenRecordPathDialog(const QString&, QString& result)
{
    result = ChooseFolder("config/recordPath");
}

void QMainFrame::ExploreFolder(const char* settingsPath, QString& result)
{
    QString folder = m_localData != nullptr ? m_localData->GetText(QLatin1String(settingsPath)) : QString();
    // Tested before opening, so the page gets kNotExist for an unset or vanished folder. kOk says
    // that the folder was there and was passed to the desktop; what openUrl returns is not looked
    // at.
    if (!QTools::IsDir(folder)) {
        result = codeObject(kNotExist);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    result = codeObject(kOk);
}

void QMainFrame::ExplorePicturePath(const QString&, QString& result)
{
    ExploreFolder("config/picturePath", result);
}

void QMainFrame::ExploreRecordPath(const QString&, QString& result)
{
    ExploreFolder("config/recordPath", result);
}

void QMainFrame::ShowMessageWindow(QMessageDialog* window, const QString& text)
{
    // A window that has not been created is skipped, so its command does nothing.
    if (window == nullptr) {
        return;
    }
    window->DoShow();
    // The page's parameters become the argument of a script call and have to pass through
    // ScriptString; pasted in raw, a quote in the text would end the literal.
    window->RunJavaScript(QLatin1String("addAlarmMsgToShow(") + QClientHost::ScriptString(text) + QLatin1String(");"), false);
}

void QMainFrame::OpenMessageBox(const QString& params, QString&)
{
    ShowMessageWindow(m_messageDlg, params);
}

void QMainFrame::OpenUpdateBox(const QString& params, QString&)
{
    ShowMessageWindow(m_updateDlg, params);
}

void QMainFrame::OpenLoadingBox(const QString& params, QString&)
{
    ShowMessageWindow(m_loadingDlg, params);
}

void QMainFrame::DownloadPicture(const QString& params, QString& result)
{
    QString folder = m_localData != nullptr ? m_localData->GetText(QStringLiteral("config/picturePath")) : QString();
    QString file = QFileDialog::getSaveFileName(this, tr("Save"), folder, tr("Config Files (*.jpg)"));
    // Cancelling leaves result as it came in, unlike unusable parameters, which answer kFailed.
    if (file.isEmpty()) {
        return;
    }
    Json::Value object;
    if (!parseObject(params, object)) {
        result = QLatin1String(kFailed);
        return;
    }
    m_tools.Download(QByteArray::fromStdString(object["imgurl"].isString() ? object["imgurl"].asString() : ""), file);
}

void QMainFrame::DownloadFile(const QString& params, QString& result)
{
    Json::Value object;
    if (!parseObject(params, object)) {
        result = QLatin1String(kFailed);
        return;
    }
    m_tools.DownloadEncoded(text(object, "imgurl"), text(object, "path"));
}

void QMainFrame::SetAutoStart(const QString& params, QString&)
{
    // The parameter is a bare number, not JSON. "1" switches on; "0", an empty text or one that is
    // no number reads as 0 and switches off.
    m_tools.SetAutoStart(params.toInt() != 0);
}

void QMainFrame::InitP2P(const QString& params, QString& result)
{
    Json::Value object;
    // hasText and isPort come first, so the members are read below only when they are present and
    // of the right kind.
    if (!parseObject(params, object) || !hasText(object, "svrip") || !isPort(object, "svrport") ||
        text(object, "svrip").isEmpty()) {
        result = QLatin1String(kFailed);
        return;
    }
    QString name;
    QString password;
    // These are the values that the login dialog stored under the same keys; without runtime data
    // both stay empty.
    if (m_runtime != nullptr) {
        name = m_runtime->GetValue(QStringLiteral("username"));
        password = m_runtime->GetValue(QStringLiteral("password"));
    }
    // For the user name "ann" the last argument is TarVelle\ann, with a single backslash.
    m_p2pClient.Init(text(object, "svrip"), object["svrport"].asInt(), password, QStringLiteral("TarVelle\\") + name);
}

void QMainFrame::PortN(const QString& params, QString& result)
{
    QString deviceId;
    int targetPort = 0;
    if (!mappingParams(params, deviceId, targetPort)) {
        result = QLatin1String(kFailed);
        return;
    }
    // Success leaves result untouched; "AddPort" takes the same parameters but answers with the
    // local port.
    m_p2pClient.AddPortMapping(deviceId, targetPort);
}

void QMainFrame::AddPort(const QString& params, QString& result)
{
    QString deviceId;
    int targetPort = 0;
    if (!mappingParams(params, deviceId, targetPort)) {
        result = QLatin1String(kFailed);
        return;
    }
    // Starts at 0, so the page gets "0" if GetLocalPort does not set a port.
    int localPort = 0;
    m_p2pClient.GetLocalPort(deviceId, targetPort, &localPort);
    result = QString::number(localPort);
}

// May run more than once: both pointers are cleared after use, so the destructor can call it again
// after "Quit" or "Logout". Clearing m_pushStarted lets a later "SetPushMsgAddress" start a new
// client.
void QMainFrame::EndCycle()
{
    if (m_pushClient != nullptr) {
        m_pushClient->Stop();
        // A push signal may still be on its way out of the client.
        m_pushClient->deleteLater();
        m_pushClient = nullptr;
    }
    m_pushStarted = false;
    if (m_trayIcon != nullptr) {
        m_trayIcon->hide();
        // The icon is also a child of the window; deleting it here takes it off the parent's list,
        // so it is not deleted twice.
        delete m_trayIcon;
        m_trayIcon = nullptr;
    }
}

void QMainFrame::Quit(const QString& params, QString&)
{
    EndCycle();
    hide();
    Json::Value object;
    if (parseObject(params, object) && m_localData != nullptr) {
        // The member is stored as it came, of whatever kind; if it is absent, null is stored.
        // Parameters that do not parse keep the earlier setting, and quitting goes on in both
        // cases.
        m_localData->SetValue(QStringLiteral("status/askBeforeQuit"), object["askBeforeQuit"]);
        m_localData->Save();
    }
    m_ui.web->PrepareToCloseBrowser();
    RestartOrKill(false);
}

void QMainFrame::Logout(const QString&, QString&)
{
    EndCycle();
    hide();
    QString name;
    if (m_runtime != nullptr) {
        m_runtime->SetValue(QStringLiteral("logout"), QStringLiteral("2"));
        name = m_runtime->GetValue(QStringLiteral("username"));
    }
    if (m_localData != nullptr) {
        Json::Value saved(Json::objectValue);
        saved["name"] = name.toStdString();
        saved["password"] = std::string();
        // Has to be read before SetValue replaces the whole "user/auto" object it comes from. The
        // name and the auto-login choice survive the logout, while the password is emptied.
        saved["autoLogin"] = m_localData->Resolve(QStringLiteral("user/auto/autoLogin"));
        m_localData->SetValue(QStringLiteral("user/auto"), saved);
        m_localData->Save();
    }
    m_ui.web->PrepareToCloseBrowser();
    RestartOrKill(true);
}

void QMainFrame::SendMsgToJSBeforeQuit(const QString&, QString&)
{
    SendMessage(QStringLiteral("Quit"), QString(), true);
}

void QMainFrame::OpenFileByPath(const QString& params, QString& result)
{
    Json::Value object;
    // Three failures are told apart: unparsable parameters leave result untouched, a missing name
    // answers kMemberMissing and a path that does not exist answers kNotExist. exists() is also
    // true for a folder, so folders are opened too.
    if (!parseObject(params, object)) {
        return;
    }
    if (!hasText(object, "strFileName")) {
        result = codeObject(kMemberMissing);
        return;
    }
    QString file = text(object, "strFileName");
    if (!QFileInfo::exists(file)) {
        result = codeObject(kNotExist);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(file));
    result = codeObject(kOk);
}

void QMainFrame::GetDiskFreeSpace(const QString& params, QString& result)
{
    Json::Value object;
    if (!textParams(params, {"strDisk"}, object, result)) {
        return;
    }
    QStorageInfo disk(text(object, "strDisk"));
    Json::UInt64 mebibytes = 0;
    // bytesFree() can be -1, which as an unsigned number would turn into 17592186044415 mebibytes,
    // so it is tested before the cast.
    if (disk.isValid() && disk.bytesFree() >= 0) {
        // Rounds down: 5368709120 bytes give 5120, and anything below 1048576 gives 0.
        mebibytes = static_cast<Json::UInt64>(disk.bytesFree()) / 1048576;
    } else {
        qDebug() << "ERROR: Call to GetDiskFreeSpaceEx() failed.";
    }
    Json::Value answer(Json::objectValue);
    // A disk that cannot be read is answered with kOk and 0, the same as a full one; only the log
    // shows the difference.
    answer["freeDiskSpace"] = mebibytes;
    result = codeObject(kOk, answer);
}

void QMainFrame::SetPushMsgAddress(const QString& params, QString&)
{
    // Repeated commands are ignored until EndCycle clears the flag, so a new address does not
    // reach a running client.
    if (!m_pushStarted) {
        StartPushClient(m_localData, params);
    }
}
