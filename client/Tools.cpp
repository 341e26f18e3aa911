#include "client/Tools.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include "client/LogLine.h"

namespace {

QString autoStartFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1String("/autostart/tarvelle.desktop");
}

// The program path as one quoted argument of an Exec key: the quoting rules of
// the argument first, then the escapes of a string value.
QByteArray execArgument(const QString& path)
{
    QByteArray quoted = "\"";
    for (char c : path.toUtf8()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c == '%' ? QByteArray("%%") : QByteArray(1, c);
    }
    quoted += '"';
    return quoted.replace("\\", "\\\\");
}

bool isSuccessStatus(QNetworkReply* reply)
{
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Answers without a status (file:, ftp:) succeed by their error alone.
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() < 300);
}

} // namespace

QString QTools::ReadMacAddress()
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        QNetworkInterface::InterfaceFlags flags = interface.flags();
        QString address = interface.hardwareAddress();
        // Loopback reports an address of zeros on Linux.
        if (flags.testFlag(QNetworkInterface::IsUp) && !flags.testFlag(QNetworkInterface::IsLoopBack) &&
            !address.isEmpty() && address != QLatin1String("00:00:00:00:00:00")) {
            return address;
        }
    }
    return QString();
}

QTools::QTools() : m_macAddress(ReadMacAddress()), m_manager(new QNetworkAccessManager(this)) {}

QTools::~QTools()
{
    EndDownload(false);
}

QByteArray QTools::AutoStartEntry(const QString& programFile)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=tarvelle\n"
           "Exec=" +
           execArgument(programFile) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool QTools::SetAutoStart(bool on)
{
    QString path = autoStartFile();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            qWarning("[Tools] cannot remove %s", qPrintable(path));
            return false;
        }
        return true;
    }
    QString program = QCoreApplication::applicationFilePath();
    // An entry value is one line.
    if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r'))) {
        qWarning("[Tools] the program path cannot go into an autostart entry");
        return false;
    }
    QByteArray entry = AutoStartEntry(program);
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() ||
        !file.commit()) {
        qWarning("[Tools] cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

void QTools::Download(const QByteArray& url, const QString& filePath)
{
    StartDownload(QUrl(QString::fromLatin1(url)), filePath);
}

void QTools::DownloadEncoded(const QString& url, const QString& filePath)
{
    QUrl parsed = QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode);
    if (!parsed.isValid()) {
        printLine("Remote Url Error\n");
        return;
    }
    StartDownload(parsed, filePath);
}

void QTools::StartDownload(const QUrl& url, const QString& filePath)
{
    EndDownload(false);
    // A new manager ends whatever the old one still had running.
    delete m_manager;
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &QTools::replyFinished);

    // The body goes to a temporary file beside the target, which replaces the
    // target only once the download has succeeded.
    // Written as it arrives whatever the status, an error page or a cut-off body would replace the file, and one of that name that was there would be lost.
    m_file = new QSaveFile(filePath, this);
    if (!m_file->open(QIODevice::WriteOnly)) {
        qWarning("[Tools] cannot write %s: %s", qPrintable(filePath), qPrintable(m_file->errorString()));
        EndDownload(false);
        return;
    }
    m_reply = m_manager->get(QNetworkRequest(url));
    connect(m_reply, &QNetworkReply::readyRead, this, &QTools::onReadyRead);
}

void QTools::onReadyRead()
{
    if (m_file != nullptr && m_reply != nullptr) {
        m_file->write(m_reply->readAll());
    }
}

void QTools::replyFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != m_reply) {
        return;
    }
    onReadyRead();
    bool ok = reply->error() == QNetworkReply::NoError && isSuccessStatus(reply);
    if (!ok) {
        qWarning("[Tools] download of %s failed: %s (status %d)", qPrintable(reply->url().toString()),
                 qPrintable(reply->errorString()),
                 reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    }
    EndDownload(ok);
}

void QTools::EndDownload(bool ok)
{
    if (QNetworkReply* reply = m_reply) {
        // Cleared first: an abort reports the reply finished at once.
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
    }
    if (m_file == nullptr) {
        return;
    }
    QString path = m_file->fileName();
    if (!ok) {
        m_file->cancelWriting();
    }
    if (!m_file->commit() && ok) {
        qWarning("[Tools] cannot write %s: %s", qPrintable(path), qPrintable(m_file->errorString()));
        ok = false;
    }
    delete m_file;
    m_file = nullptr;
    emit SgnDownloadFinished(path, ok);
}

bool QTools::IsDir(const QString& path)
{
    return QFileInfo(path).isDir();
}

bool QTools::StartUpdater(const QString& argument)
{
    QString folder = QCoreApplication::applicationDirPath();
    return QProcess::startDetached(folder + QLatin1String("/update"), {argument}, folder);
}
