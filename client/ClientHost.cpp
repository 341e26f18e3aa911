/*
 * Leads the client from its settings through the login dialog to the main window. Init reads the
 * settings and must come before Run, which starts the picture server, waits for the login page,
 * runs the dialog and creates the main window only after an accepted login. The windows come from
 * a factory and are known here only as plain Qt widgets, so their own signals and methods are
 * reached by name. The same settings also decide, in IsPageLocation, which addresses count as the
 * program's own pages. Values set at run time are kept in a map, and each change is signalled.
 */
#include "client/ClientHost.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QEventLoop>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "client/LocalData.h"
#include "client/SingleApplication.h"

namespace {

// Follows the login dialog's page load, by the signals the dialog itself
// reports it with, and the dialog's end: a page may sign in before its load
// has ended, as an automatic login does.
class QLoadWatch : public QObject {
    Q_OBJECT
public:
    // The load signals belong to the dialog's own class, unknown here, hence the connections by
    // name. The watch must exist before the load starts, or an early signal would be missed.
    explicit QLoadWatch(QDialog* dialog)
    {
        connect(dialog, SIGNAL(SgnLoadComplete(int)), this, SLOT(OnLoadComplete(int)));
        connect(dialog, SIGNAL(SgnLoadError(int, QString, QString)), this, SLOT(OnLoadError(int, QString, QString)));
        connect(dialog, &QDialog::finished, this, &QLoadWatch::OnFinished);
    }

    // Runs events until the page has loaded, the dialog has ended or the time is up.
    bool WaitForLoad(int limitMs)
    {
        // The flags are tested first because quitting a loop that is not yet running has no
        // effect: a load that ended earlier would otherwise cost the whole time limit.
        if (!m_loadFinished && !m_dialogEnded) {
            QTimer::singleShot(limitMs, &m_loop, &QEventLoop::quit);
            m_loop.exec();
        }
        return m_loadFinished;
    }

    bool LoadOk() const { return m_loadOk; }
    bool DialogEnded() const { return m_dialogEnded; }
    // The HTTP status the load ended with; 0 when it failed or has not ended.
    int Status() const { return m_status; }
    // What the last load error said, its text and code; empty without one.
    QString Error() const { return m_error; }

private slots:
    // Only this and the dialog's end stop the wait early. It may follow an error, so a finished
    // load is good only if LoadOk agrees.
    void OnLoadComplete(int status)
    {
        m_status = status;
        m_loadFinished = true;
        m_loop.quit();
    }
    // Records the failure without ending the wait; if no completion follows, the time limit ends
    // it. The flag is not set back, so one error marks the whole load as failed.
    void OnLoadError(int code, QString, QString text)
    {
        m_loadOk = false;
        m_error = QStringLiteral("%1 (error %2)").arg(text).arg(code);
    }
    void OnFinished()
    {
        m_dialogEnded = true;
        m_loop.quit();
    }

private:
    QEventLoop m_loop;
    bool m_loadFinished = false;
    bool m_loadOk = true;
    bool m_dialogEnded = false;
    int m_status = 0;
    QString m_error;
};

// Why the login page did not load, for standard error: the network message
// blames the network alone, while a first start mostly lacks settings or pages.
QString loginPageProblem(QLocalData* localData, const QString& url, const QLoadWatch& watch, int limitMs)
{
    // The causes are tested from the settings outwards: no address, then no page file, then the
    // reported error. What remains is a page that did not answer in time.
    if (localData->GetText(QStringLiteral("url/login")).isEmpty()) {
        QString defaults = QClientHost::ProgramFolder() + QLatin1String("/LocalSetting.json");
        if (!QFileInfo::exists(defaults) && !QFileInfo::exists(QLocalData::UserFilePath())) {
            return QStringLiteral("no settings file: neither %1 nor %2 exists").arg(defaults, QLocalData::UserFilePath());
        }
        return QStringLiteral("the settings give no url/login");
    }
    QUrl page(url);
    if (page.isLocalFile() && !QFileInfo(page.toLocalFile()).isFile()) {
        return QStringLiteral("the page file %1 does not exist").arg(page.toLocalFile());
    }
    if (!watch.Error().isEmpty()) {
        return watch.Error();
    }
    return QStringLiteral("no answer within %1 ms").arg(limitMs);
}

// Waits while windows, timers and network replies go on working, which a plain sleep would block.
void runEventsFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// A file below the folder, after "." and ".." are resolved.
bool fileUnder(const QUrl& url, const QString& folder)
{
    // The added slash keeps sibling folders apart: "/opt/app2/a.html" is not below "/opt/app".
    return url.isLocalFile() && QDir::cleanPath(url.toLocalFile()).startsWith(QDir::cleanPath(folder) + '/');
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    auto port = [](const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
    return a.scheme() == b.scheme() && a.host() == b.host() && port(a) == port(b);
}

} // namespace

QRuntimeData::QRuntimeData(QObject* parent) : QObject(parent) {}

// Stores nothing: reading gives an empty text and SetValue drops what it is given.
QString QRuntimeData::GetValue(const QString&)
{
    return QString();
}

void QRuntimeData::SetValue(const QString&, const QString&) {}

QClientHost::QClientHost() : m_localData(new QLocalData(this)), m_cryptoServer(this) {}

// The host is created on the first call and lives until the program exits; callers must not delete
// it.
QClientHost* QClientHost::Instance()
{
    static QClientHost host;
    return &host;
}

// Looks the key up with find, so that asking for an unknown one does not add an empty entry.
QString QClientHost::GetValue(const QString& key)
{
    auto found = m_runtimeValues.find(key);
    return found == m_runtimeValues.end() ? QString() : found->second;
}

// The value is stored before the signal, so a slot that reads the key back sees the new one. The
// signal comes even if the value is unchanged.
void QClientHost::SetValue(const QString& key, const QString& value)
{
    m_runtimeValues[key] = value;
    emit SgnChanged(key);
}

// Both times are in milliseconds: the longest wait for the login page, and the pause after its
// load. They are read when the login dialog is shown, so set them before Run.
void QClientHost::SetLoginWaits(int loadLimitMs, int settleMs)
{
    m_loadLimitMs = loadLimitMs;
    m_settleMs = settleMs;
}

QString QClientHost::ProgramFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString QClientHost::PageUrl(QLocalData* localData, const QString& key)
{
    QString text = localData->GetText(key);
    if (text.startsWith(QLatin1String("http")) || text.startsWith(QLatin1String("file"))) {
        return text;
    }
    // The folder begins with "/", which makes the third slash of file:///.
    return QLatin1String("file://") + ProgramFolder() + QLatin1Char('/') + text;
}

// Makes a single-quoted script literal: it's becomes 'it\'s'. Each source character is handled
// once, so the added backslashes are not escaped again. U+2028 and U+2029 are included because
// older script engines treat them as line ends, which would break the literal.
QString QClientHost::ScriptString(const QString& text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\': quoted += QLatin1String("\\\\"); break;
        case '\'': quoted += QLatin1String("\\'"); break;
        case '\r': quoted += QLatin1String("\\r"); break;
        case '\n': quoted += QLatin1String("\\n"); break;
        case 0x2028: quoted += QLatin1String("\\u2028"); break;
        case 0x2029: quoted += QLatin1String("\\u2029"); break;
        default: quoted += c;
        }
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

// Both texts go through ScriptString, so quotes or line breaks in them cannot end the call early.
// A page without window.util ignores the message, and an exception only reaches its console.
QString QClientHost::MessageScript(const QString& name, const QString& params)
{
    return QLatin1String("try {\t\t\t\t\tif (window.util) {\t\t\t\t\twindow.util.message.onMessage(") +
           ScriptString(name) + QLatin1String(", ") + ScriptString(params) +
           QLatin1String(");\t\t\t\t\t}\t\t\t\t\t} catch (err) {\t\t\t\t\tconsole.log(err.message);\t\t\t\t\t}");
}

bool QClientHost::IsPageLocation(const QUrl& url)
{
    if (fileUnder(url, ProgramFolder())) {
        return true;
    }
    // Read anew on each call, so the answer follows the current settings. Without a "url" object
    // only the program folder counts.
    Json::Value pages = m_localData->Resolve(QStringLiteral("url"));
    if (!pages.isObject()) {
        return false;
    }
    for (const std::string& name : pages.getMemberNames()) {
        if (!pages[name].isString()) {
            continue;
        }
        QUrl page(PageUrl(m_localData, QStringLiteral("url/") + QString::fromStdString(name)));
        bool allowed = page.isLocalFile() ? fileUnder(url, QFileInfo(page.toLocalFile()).path())
                                          : !page.host().isEmpty() && sameOrigin(page, url);
        if (allowed) {
            return true;
        }
    }
    return false;
}

void QClientHost::Init()
{
    m_localData->Read(QLocalData::UserFilePath(), ProgramFolder() + QLatin1String("/LocalSetting.json"));
    // The picture key prefix must match the encrypting side; a deployment
    // that uses another one names it here.
    if (m_localData->Resolve(QStringLiteral("config/pictureKeyPrefix")).isString()) {
        m_cryptoServer.SetKeyPrefix(m_localData->GetText(QStringLiteral("config/pictureKeyPrefix")).toUtf8());
    }
}

// True means that the main window exists and has begun to load; it is still hidden then. Once it
// exists, a further call returns false. A picture server that cannot listen is only logged and
// does not stop the login.
bool QClientHost::Run(SingleApplication* application)
{
    if (m_mainFrame != nullptr) {
        return false;
    }
    if (!m_cryptoServer.Listen()) {
        qWarning("[Client] the picture server cannot listen");
    }
    SetValue(QStringLiteral("logout"), QStringLiteral("0"));
    if (!ShowLoginDialog(application)) {
        return false;
    }
    // The factory is known to be set here, because ShowLoginDialog returns false without one.
    QWidget* mainFrame = m_windows->CreateMainFrame(m_localData, this);
    if (mainFrame == nullptr) {
        qWarning("[Client] no main window");
        return false;
    }
    m_mainFrame = mainFrame;
    // Queued, so the slots run in a later event pass, after the window has finished emitting. Both
    // connections precede LoadUrl, so that no result is missed.
    connect(mainFrame, SIGNAL(SgnLoadComplete(int)), this, SLOT(OnLoadComplete(int)), Qt::QueuedConnection);
    connect(mainFrame, SIGNAL(SgnLoadError(int, QString, QString)), this, SLOT(OnLoadError(int, QString, QString)),
            Qt::QueuedConnection);
    QMetaObject::invokeMethod(mainFrame, "LoadUrl", Q_ARG(QString, PageUrl(m_localData, QStringLiteral("url/main"))));
    application->setActivationWindow(mainFrame);
    return true;
}

// Returns true only for an accepted dialog. Once created, the dialog is deleted on each way out,
// and its result is read before that.
bool QClientHost::ShowLoginDialog(SingleApplication* application)
{
    QDialog* dialog = m_windows != nullptr ? m_windows->CreateLoginDialog(m_localData, this) : nullptr;
    if (dialog == nullptr) {
        qWarning("[Client] no login window");
        ShowNetworkError();
        return false;
    }
    QLoadWatch watch(dialog);
    QString url = PageUrl(m_localData, QStringLiteral("url/login"));
    qDebug().noquote() << "[Client] Login Dialog Url: " + url;
    // Without a login page in the settings the URL names the program folder
    // itself, which loads as a blank page: nothing to sign in on.
    bool loaded = !m_localData->GetText(QStringLiteral("url/login")).isEmpty();
    if (loaded) {
        QMetaObject::invokeMethod(dialog, "LoadUrl", Q_ARG(QString, url));
        loaded = watch.WaitForLoad(m_loadLimitMs) && watch.LoadOk();
    }
    // A dialog that has already ended skips the error even without a finished load, since its
    // result may be an accepted login.
    if (!watch.DialogEnded() && !loaded) {
        qWarning("[Client] the login page %s did not load: %s", qPrintable(url),
                 qPrintable(loginPageProblem(m_localData, url, watch, m_loadLimitMs)));
        ShowNetworkError();
        delete dialog;
        return false;
    }
    // An HTTP error still counts as loaded: the server's page is shown and the status is only
    // logged.
    if (watch.Status() >= 400) {
        qWarning("[Client] the login page %s came with the HTTP status %d", qPrintable(url), watch.Status());
    }
    // Events run during this pause, so the dialog may end in it; that is why DialogEnded is asked
    // again below.
    runEventsFor(m_settleMs);
    // A dialog that ended already keeps its result: run again, it would show
    // once more and wait for a page that is gone.
    if (!watch.DialogEnded()) {
        application->setActivationWindow(dialog);
        // Sent before exec, which does not return until the dialog ends.
        QMetaObject::invokeMethod(dialog, "RunJavaScript",
                                  Q_ARG(QString, MessageScript(QStringLiteral("Login"), QString())), Q_ARG(bool, false));
        dialog->exec();
    }
    int result = dialog->result();
    delete dialog;
    return result == QDialog::Accepted;
}

void QClientHost::ShowNetworkError()
{
    QMessageBox box(QMessageBox::NoIcon, tr("提醒"), tr("网络不给力，请检查网络配置!"), QMessageBox::Yes);
    box.setFont(QFont(QStringLiteral("Microsoft YaHei"), 10, QFont::Light));
    // The two parts are joined without a separator, so the setting has to begin with "/".
    box.setWindowIcon(QIcon(ProgramFolder() + m_localData->GetText(QStringLiteral("skin/trayIcon"))));
    // Replaces the Yes button given above. It must come before the next line, since button()
    // returns null for a button the box does not have.
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(tr("确 定"));
    box.setIconPixmap(QPixmap(QStringLiteral(":/skin/bin/skin/72x72.png")));
    box.exec();
}

// The main window goes first, while the picture server is still open. If Run got no main window
// the pointer is null, and deleting it does nothing.
void QClientHost::Cleanup()
{
    delete m_mainFrame;
    m_cryptoServer.Close();
}

// Shows the window that sent the signal, whatever the HTTP status. This is the step that makes the
// main window visible, once its page has loaded.
void QClientHost::OnLoadComplete(int)
{
    if (QWidget* window = qobject_cast<QWidget*>(sender())) {
        window->show();
    }
}

// A failed load has no effect here: the window is shown only when a completion arrives.
void QClientHost::OnLoadError(int, QString, QString) {}

#include "ClientHost.moc"
