// The small desktop services that page commands need: autostart at sign-in,
// downloading a URL into a file, the MAC address, a folder test and starting
// the updater. GUI thread only; downloads report through the event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;

class QTools : public QObject {
    Q_OBJECT
public:
    QTools();
    ~QTools() override;

    // Writes or removes the autostart entry "tarvelle.desktop" in the user's
    // XDG autostart folder; false when that fails.
    bool SetAutoStart(bool on);
    // The autostart entry that starts the program file.
    static QByteArray AutoStartEntry(const QString& programFile);

    // Downloads into the file; a running download is abandoned. The file is
    // replaced only when the whole body of a successful answer has arrived.
    // The URL from 8-bit text read as Latin-1.
    void Download(const QByteArray& url, const QString& filePath);
    // The URL from its encoded form, strictly parsed.
    void DownloadEncoded(const QString& url, const QString& filePath);

    // Hardware address of the first interface that is up, not loopback and
    // has one; empty when there is none.
    QString GetMacAddress() const { return m_macAddress; }
    static QString ReadMacAddress();
    static bool IsDir(const QString& path);
    // Starts "update" from the program folder, detached, with the argument.
    static bool StartUpdater(const QString& argument);

signals:
    // Every download started ends here once: ok when the file was replaced.
    void SgnDownloadFinished(QString filePath, bool ok);

private slots:
    void replyFinished(QNetworkReply* reply);
    void onReadyRead();

private:
    void StartDownload(const QUrl& url, const QString& filePath);
    // Ends the running download, keeping the file only when ok.
    void EndDownload(bool ok);

    QString m_macAddress;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    QSaveFile* m_file = nullptr;
};
