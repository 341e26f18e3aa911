/*
 * Runs the commands a page sends and delivers messages to it, around one browser widget that fills
 * the window. A query arrives at the virtual OnQuery, which looks its name up in s_commands and
 * calls the member listed there; that member acts and writes its answer, if it has one, before
 * returning. Messages go the other way as scripts. Two flags follow the browser's life: m_canLoad
 * holds an address back until the browser exists, and m_browserClosed keeps the window from being
 * shown after it has gone. The settings and runtime data are borrowed and may be null.
 */
#include "client/WebDialog.h"

#include <limits>
#include <new>

#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QScreen>
#include <QSoundEffect>
#include <QUrl>

#include "client/ClientHost.h"
#include "client/CommandParams.h"
#include "client/LocalData.h"

namespace {

using namespace CommandParams;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The "filename" member of commands that act on an existing file; on
// failure the result already holds the command's answer.
bool existingFileParam(const QString& params, QString& path, QString& result)
{
    Json::Value object;
    if (!textParams(params, {"filename"}, object, result)) {
        return false;
    }
    path = text(object, "filename");
    if (!QFile::exists(path)) {
        result = codeObject(kNotExist);
        return false;
    }
    return true;
}

// Creation time where the file system keeps it, else the last change.
QDateTime creationTime(const QFileInfo& info)
{
    QDateTime born = info.birthTime();
    return born.isValid() ? born : info.lastModified();
}

// Returns JSON text inside a JSON string, so the page has to parse "filelist" a second time.
// Refusals are code objects in the same text form. A folder that has files, but none with the
// extension, gives the text null.
Json::Value fileList(const QString& path, const QString& ext)
{
    QDir folder(path);
    if (path.isEmpty() || !folder.exists()) {
        return codeObject(kNotExist).toStdString();
    }
    QFileInfoList files = folder.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    if (files.isEmpty()) {
        return codeObject(kNoFiles).toStdString();
    }
    Json::Value list;
    for (const QFileInfo& file : files) {
        // The extension comes without a dot and must match in case: "txt" takes "a.b.txt" but not
        // "a.TXT", and ".txt" takes nothing.
        if (file.suffix() != ext) {
            continue;
        }
        QDateTime created = creationTime(file);
        QDate day = created.toLocalTime().date();
        Json::Value entry;
        entry["datetime"] = QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day()).toStdString();
        entry["nTimeStamp"] = Json::UInt64(created.toSecsSinceEpoch());
        entry["path"] = utf8(file.absoluteFilePath());
        list.append(entry);
    }
    return QWebDialog::CompactJson(list).toStdString();
}

// The largest file whose Base64 text still fits a QString.
constexpr qint64 kMaxBase64Input = (std::numeric_limits<int>::max() / 2 - 4096) / 4 * 3;

} // namespace

struct QWebDialog::Command {
    const char* name;
    void (QWebDialog::*run)(const QString& params, QString& result);
};

// Pages send these names, and they are matched exactly, including case, so renaming one breaks its
// callers. A new command needs a member of the same signature and a row here.
const QWebDialog::Command QWebDialog::s_commands[] = {
    {"CloseFrame", &QWebDialog::CloseFrame},
    {"SetFrameSizeMin", &QWebDialog::SetFrameSizeMin},
    {"SetFrameSizeNormal", &QWebDialog::SetFrameSizeNormal},
    {"MoveFrame", &QWebDialog::MoveFrame},
    {"GetLocal", &QWebDialog::GetLocal},
    {"SetLocal", &QWebDialog::SetLocal},
    {"GetRuntimeData", &QWebDialog::GetRuntimeData},
    {"SetRuntimeData", &QWebDialog::SetRuntimeData},
    {"GetOS", &QWebDialog::GetOS},
    {"OpenWeb", &QWebDialog::OpenWeb},
    {"BroadcastMsg", &QWebDialog::BroadcastMsg},
    {"SendToMainMsg", &QWebDialog::SendToMainMsg},
    {"IsApp", &QWebDialog::IsApp},
    {"GetCryptServerPort", &QWebDialog::GetCryptServerPort},
    {"PlaySound", &QWebDialog::PlaySound},
    {"GetMacAddress", &QWebDialog::GetMacAddress},
    {"UpdateApp", &QWebDialog::UpdateApp},
    {"GetLocalFileList", &QWebDialog::GetLocalFileList},
    {"RenameLocalFile", &QWebDialog::RenameLocalFile},
    {"PathIsExist", &QWebDialog::PathIsExist},
    {"SetMainFrameSize", &QWebDialog::SetMainFrameSize},
    {"CreateDir", &QWebDialog::CreateDir},
    {"OpenBrowser", &QWebDialog::OpenBrowser},
    {"GetScreenSize", &QWebDialog::GetScreenSize},
    {"DeleteLocalFile", &QWebDialog::DeleteLocalFile},
    {"GoBack", &QWebDialog::GoBack},
    {"GoForward", &QWebDialog::GoForward},
    {"Base64Encode", &QWebDialog::Base64Encode},
};

// The browser widget queues its own creation, so the connections made here are in place before the
// engine is asked for a browser. Neither data object is owned.
QWebDialog::QWebDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent)
    : QDialog(parent), m_localData(localData), m_runtime(runtime)
{
    setAttribute(Qt::WA_MouseTracking);
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("QWebDialog"));
    }
    resize(684, 584);
    m_ui.horizontalLayout = new QHBoxLayout(this);
    m_ui.horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    m_ui.horizontalLayout->setSpacing(0);
    m_ui.horizontalLayout->setContentsMargins(0, 0, 0, 0);
    // Made without a parent; addWidget below hands it to the dialog, which then deletes it.
    m_ui.web = new QWebBrowser;
    m_ui.web->setObjectName(QStringLiteral("web"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHeightForWidth(m_ui.web->sizePolicy().hasHeightForWidth());
    m_ui.web->setSizePolicy(policy);
    m_ui.web->setMinimumSize(0, 0);
    m_ui.web->setMaximumSize(65536, 65536);
    m_ui.horizontalLayout->addWidget(m_ui.web);
    setWindowTitle(tr("QWebDialog"));
    QMetaObject::connectSlotsByName(this);

    // Queued, like the connections below, so that these slots run from the event loop and not
    // inside the engine's callback.
    connect(m_ui.web, &QWebBrowser::SgnCanLoad, this, &QWebDialog::OnWebCanLoad, Qt::QueuedConnection);
    connect(
        m_ui.web, &QWebBrowser::SgnCanClose, this,
        [this] {
            // Set here and not in OnWebCanClose, which derived windows may override: the flag must
            // hold whatever the override does.
            m_browserClosed = true;
            OnWebCanClose();
        },
        Qt::QueuedConnection);
    connect(m_ui.web, &QWebBrowser::SgnLoadEnd, this, &QWebDialog::SgnLoadComplete, Qt::QueuedConnection);
    connect(m_ui.web, &QWebBrowser::SgnLoadError, this, &QWebDialog::SgnLoadError, Qt::QueuedConnection);
    m_ui.web->SetJavaScriptBackend(this);

    if (m_localData != nullptr) {
        setWindowIcon(QIcon(QClientHost::ProgramFolder() + m_localData->GetText(QStringLiteral("skin/trayIcon"))));
    }
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);
}

// Before the browser exists only the latest address is kept: two calls in a row load the second
// alone. The return value is 0 either way.
int QWebDialog::LoadUrl(QString url)
{
    if (m_canLoad) {
        m_ui.web->LoadUrl(url);
    } else {
        m_pendingUrl = url;
    }
    return 0;
}

void QWebDialog::OnWebCanLoad()
{
    // Must be set before LoadUrl below, which would otherwise store the address again instead of
    // loading it.
    m_canLoad = true;
    if (!m_pendingUrl.isEmpty()) {
        QString url = m_pendingUrl;
        m_pendingUrl.clear();
        LoadUrl(url);
    }
}

void QWebDialog::OnWebCanClose()
{
    close();
}

void QWebDialog::setVisible(bool visible)
{
    // show(), showNormal() and showMinimized() all end here, so this one test covers them; hiding
    // stays possible.
    if (visible && m_browserClosed) {
        return;
    }
    QDialog::setVisible(visible);
}

void QWebDialog::RunJavaScript(QString script, bool mainFrameOnly)
{
    m_ui.web->RunJavaScript(script, mainFrameOnly);
}

void QWebDialog::RunJavaScript(QString script)
{
    RunJavaScript(script, true);
}

// Measures against the joined size of the screens. With a desktop of 1920 x 1080 and a window of
// 684 x 584, x may run from 0 to 1236 and y from 0 to 496. A window larger than the desktop fits
// at no position.
bool QWebDialog::CanMoveTo(int x, int y)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return false;
    }
    QRect desktop = screen->virtualGeometry();
    QRect window = geometry();
    return x >= 0 && x <= desktop.width() - window.width() && y >= 0 && y <= desktop.height() - window.height();
}

void QWebDialog::SendMessage(const QString& name, const QString& params, bool mainFrameOnly)
{
    RunJavaScript(QClientHost::MessageScript(name, params), mainFrameOnly);
}

QString QWebDialog::CompactJson(const Json::Value& value)
{
    return QString::fromStdString(Json::FastWriter().write(value));
}

// An unknown command leaves the result as it was; since QWebBrowser passes in an empty answer, the
// page then gets an empty string.
void QWebDialog::OnQuery(QString command, QString params, QString& result)
{
    for (const Command& entry : s_commands) {
        if (command == QLatin1String(entry.name)) {
            (this->*entry.run)(params, result);
            return;
        }
    }
}

void QWebDialog::CloseFrame(const QString&, QString&)
{
    // The window is only hidden: its browser and page live on and can still receive messages.
    hide();
}

void QWebDialog::SetFrameSizeMin(const QString&, QString&)
{
    showMinimized();
}

void QWebDialog::SetFrameSizeNormal(const QString&, QString&)
{
    showNormal();
}

QPoint QWebDialog::MoveOffset(const QString& params)
{
    // value() gives an empty string for a missing part, and toInt() gives 0 for what is no number:
    // "12,-5" is (12, -5), "7" is (7, 0) and "a,3" is (0, 3).
    const QStringList parts = params.split(QLatin1Char(','));
    return QPoint(parts.value(0).toInt(), parts.value(1).toInt());
}

void QWebDialog::MoveFrame(const QString& params, QString&)
{
    qDebug().noquote() << params;
    QPoint target = pos() + MoveOffset(params);
    // A step past the edge is dropped whole, not shortened: at x 1230 with a limit of 1236, a step
    // of 10 leaves the window where it is.
    if (CanMoveTo(target.x(), target.y())) {
        move(target);
    }
}

// The settings hold the saved login password: the value is not logged.
void QWebDialog::GetLocal(const QString& params, QString& result)
{
    // The parameters are the bare path, not an object. Without settings the value is null, so the
    // page still gets an object with a "data" member.
    Json::Value value = m_localData != nullptr ? m_localData->Resolve(params) : Json::Value();
    result = QLatin1String("{\"data\" : ") + QString::fromStdString(Json::StyledWriter().write(value)) +
             QLatin1Char('}');
}

void QWebDialog::SetLocal(const QString& params, QString& result)
{
    Json::Value object;
    if (!parseObject(params, object) || !hasText(object, "path") || m_localData == nullptr) {
        result = QLatin1String(kFailed);
        return;
    }
    bool stored = m_localData->SetValue(text(object, "path"), object["value"]);
    bool saved = m_localData->Save();
    QString ignored;
    // Goes through the virtual OnQuery, so a derived window that handles BroadcastMsg itself sees
    // this change as well.
    OnQuery(QStringLiteral("BroadcastMsg"), QStringLiteral("{\"msg\":\"LocalDataChanged\"}"), ignored);
    // The success literal after a refused store or a failed save would report a failure as success: the page would take its setting for kept.
    result = QLatin1String(stored && saved ? kSuccess : kFailed);
}

void QWebDialog::GetRuntimeData(const QString& params, QString& result)
{
    if (m_runtime != nullptr) {
        result = m_runtime->GetValue(params);
    }
}

void QWebDialog::SetRuntimeData(const QString& params, QString& result)
{
    Json::Value object;
    if (!parseObject(params, object) || !hasText(object, "key") || m_runtime == nullptr) {
        // Leaves the result untouched, where SetLocal answers kFailed.
        return;
    }
    m_runtime->SetValue(text(object, "key"), text(object, "value"));
    QString ignored;
    OnQuery(QStringLiteral("BroadcastMsg"), QStringLiteral("{\"msg\":\"RuntimeDataChanged\"}"), ignored);
    result = QLatin1String(kSuccess);
}

// The pages tell the platforms apart by this word and know this one.
void QWebDialog::GetOS(const QString&, QString& result)
{
    result = QStringLiteral("win32");
}

void QWebDialog::OpenWeb(const QString& params, QString&)
{
    // Because of AssumeLocalFile a relative name is taken as a file in the program folder, even if
    // none of that name exists; a full address with a scheme opens as such.
    QDesktopServices::openUrl(QUrl::fromUserInput(params, QClientHost::ProgramFolder(), QUrl::AssumeLocalFile));
}

void QWebDialog::SendPageMessage(const QString& params, bool mainFrameOnly)
{
    Json::Value object;
    // Parameters that do not parse are dropped, and the page gets no word of it.
    if (!parseObject(params, object)) {
        return;
    }
    SendMessage(text(object, "msg"), text(object, "paramString"), mainFrameOnly);
}

void QWebDialog::BroadcastMsg(const QString& params, QString&)
{
    SendPageMessage(params, false);
}

void QWebDialog::SendToMainMsg(const QString& params, QString&)
{
    SendPageMessage(params, true);
}

void QWebDialog::IsApp(const QString&, QString& result)
{
    result = QStringLiteral("app");
}

void QWebDialog::GetCryptServerPort(const QString&, QString& result)
{
    result = QString::number(QClientHost::Instance()->GetCryptServerPort());
}

void QWebDialog::PlaySound(const QString& params, QString&)
{
    // One effect per window, owned by it: a new sound takes the place of the one before.
    if (m_sound == nullptr) {
        m_sound = new QSoundEffect(this);
    }
    m_sound->setSource(QUrl::fromLocalFile(params));
    m_sound->play();
}

void QWebDialog::GetMacAddress(const QString&, QString& result)
{
    result = m_tools.GetMacAddress();
}

void QWebDialog::UpdateApp(const QString& params, QString&)
{
    m_tools.StartUpdater(params);
}

void QWebDialog::GetLocalFileList(const QString& params, QString& result)
{
    Json::Value object;
    if (!textParams(params, {"path", "ext"}, object, result)) {
        return;
    }
    Json::Value answer;
    // The outer code is kOk even when the folder is missing; the reason is then in the text of
    // "filelist".
    answer["filelist"] = fileList(text(object, "path"), text(object, "ext"));
    result = codeObject(kOk, answer);
}

void QWebDialog::RenameLocalFile(const QString& params, QString& result)
{
    Json::Value object;
    if (!textParams(params, {"oldName", "newName"}, object, result)) {
        return;
    }
    // Tells a missing source from other failures. What remains for kRenameFailed includes a new
    // name already taken, which the static rename() refuses.
    if (!QFileInfo::exists(text(object, "oldName"))) {
        result = codeObject(kNotExist);
    } else {
        // Never onto an existing name: rename() would replace it.
        result = codeObject(QFile::rename(text(object, "oldName"), text(object, "newName")) ? kOk : kRenameFailed);
    }
}

void QWebDialog::PathIsExist(const QString& params, QString& result)
{
    Json::Value object;
    if (textParams(params, {"path"}, object, result)) {
        result = codeObject(QFileInfo::exists(text(object, "path")) ? kOk : kNotExist);
    }
}

void QWebDialog::SetMainFrameSize(const QString& params, QString& result)
{
    Json::Value object;
    if (!parseObject(params, object)) {
        result = codeObject(kNotJson);
        return;
    }
    for (const char* name : {"x1", "y1", "x2", "y2"}) {
        if (!hasInt(object, name)) {
            result = codeObject(kMemberMissing);
            return;
        }
    }
    // QRect counts both corners as inside: x1 = 0 and x2 = 683 give a width of 684.
    setGeometry(QRect(QPoint(object["x1"].asInt(), object["y1"].asInt()),
                      QPoint(object["x2"].asInt(), object["y2"].asInt())));
    result = codeObject(kOk);
}

void QWebDialog::CreateDir(const QString& params, QString& result)
{
    Json::Value object;
    if (!textParams(params, {"path", "ext"}, object, result)) {
        return;
    }
    QString path = text(object, "path");
    // Here "ext" names a fallback folder under the program folder, not a file extension; the two
    // strings are joined without a separator.
    QString alternative = QClientHost::ProgramFolder() + text(object, "ext");
    Json::Value answer;
    answer["path"] = utf8(path);
    int code = kOk;
    // mkpath() also succeeds when the folder exists already. The "path" in the answer tells the
    // page which of the two folders it got; with kDirNotCreated it still holds the requested one.
    if (path.isEmpty() || !QDir().mkpath(path)) {
        if (QFileInfo::exists(alternative) || QDir().mkpath(alternative)) {
            answer["path"] = utf8(alternative);
        } else {
            code = kDirNotCreated;
        }
    }
    result = codeObject(code, answer);
}

void QWebDialog::OpenBrowser(const QString& params, QString& result)
{
    Json::Value object;
    if (textParams(params, {"url"}, object, result)) {
        result = codeObject(QDesktopServices::openUrl(QUrl(text(object, "url"))) ? kOk : kFailure);
    }
}

void QWebDialog::GetScreenSize(const QString&, QString& result)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    Json::Value answer;
    // The primary screen alone, whereas CanMoveTo measures the joined desktop.
    answer["data"]["nWidth"] = screen->geometry().width();
    answer["data"]["nHeight"] = screen->geometry().height();
    result = codeObject(kOk, answer);
}

void QWebDialog::DeleteLocalFile(const QString& params, QString& result)
{
    QString path;
    if (!existingFileParam(params, path, result)) {
        return;
    }
    QFile file(path);
    if (file.remove()) {
        result = codeObject(kOk);
        return;
    }
    // Once more as writable; a file that still stays keeps its permissions.
    QFile::Permissions permissions = file.permissions();
    file.setPermissions(QFile::WriteOwner);
    if (file.remove()) {
        result = codeObject(kOk);
        return;
    }
    // setPermissions() sets the whole mask, so without this the file would be left with the
    // owner's write permission alone.
    file.setPermissions(permissions);
    result = codeObject(kFailure);
}

void QWebDialog::GoBack(const QString&, QString&)
{
    m_ui.web->GoBack();
}

void QWebDialog::GoForward(const QString&, QString&)
{
    m_ui.web->GoFoward();
}

void QWebDialog::Base64Encode(const QString& params, QString& result)
{
    QString path;
    if (!existingFileParam(params, path, result)) {
        return;
    }
    QFile file(path);
    Json::Value answer;
    // Present from the start, so that a failure past this point still answers with the member, as
    // an empty text.
    answer["base64Value"] = "";
    int code = kOk;
    if (!file.open(QIODevice::ReadOnly)) {
        code = kOpenFailed;
    } else if (file.size() > kMaxBase64Input) {
        // Refused before reading. The limit works out as 1073741823 - 4096 = 1073737727, divided
        // by 4 and rounded down 268434431, times 3 = 805303293 bytes, whose Base64 text has
        // 1073737724 characters.
        code = kFailure;
    } else {
        // Even below the limit the content and its text can exceed the free memory; the page then
        // gets kFailure instead of the exception leaving through the engine's callback.
        try {
            QByteArray content = file.readAll();
            // readAll() returns what it got up to an error, so this test keeps a cut-off file from
            // passing as whole.
            if (file.error() != QFileDevice::NoError) {
                code = kFailure;
            } else {
                answer["base64Value"] = content.toBase64().toStdString();
            }
        } catch (const std::bad_alloc&) {
            code = kFailure;
        }
    }
    result = codeObject(code, answer);
}
