/*
 * Exercises QTools against real counterparts: downloads from a local python web server, autostart
 * entries judged by desktop-file-validate, the hardware address read from sysfs, and an updater
 * script started from the program folder. The fixtures give each test temporary folders of its
 * own, and the download results arrive as SgnDownloadFinished signals while waitUntil lets events
 * run. The updater sits at a fixed path in the program folder, so its test takes a file lock
 * first.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "client/Tools.h"
#include "client/tests/FileSupport.h"
#include "client/tests/StubWindows.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QTestApplication);

// python's http.server on a port of its own, serving a temporary folder.
class HttpServer {
public:
    // Port 0 lets the system choose a free port, which the server then prints. With -u python does
    // not buffer that line, and the merged channels catch it on either stream. If python ends
    // early, the wait ends too and m_port stays 0, which Downloads::SetUp checks.
    HttpServer()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", Folder()});
        QRegularExpression serving("port (\\d+)");
        QByteArray output;
        waitUntil([&] {
            // The output is collected over the turns, as the line may arrive in pieces.
            output += m_process.readAll();
            QRegularExpressionMatch match = serving.match(QString::fromLatin1(output));
            m_port = match.hasMatch() ? match.captured(1).toInt() : 0;
            return m_port != 0 || m_process.state() == QProcess::NotRunning;
        });
    }
    // Waiting for the end here means the server is gone before its folder is removed with the
    // members.
    ~HttpServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    QString Folder() const { return m_folder.path(); }
    QByteArray Url(const QString& name) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(name).toLatin1();
    }
    int m_port = 0;

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

class Downloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running against a server that never
        // came up.
        ASSERT_NE(m_server.m_port, 0);
        m_body.resize(300000);
        for (int i = 0; i < m_body.size(); ++i) {
            // The i / 251 part shifts the pattern, as i * 7 alone would repeat every 256 bytes:
            // byte 0 is 0, but byte 256 is 1792 + 1, which is 1. A piece that was lost, doubled or
            // moved therefore changes the content.
            m_body[i] = static_cast<char>(i * 7 + i / 251);
        }
        writeFile(m_server.Folder() + "/body.bin", m_body);
    }

    // Waits for the end of the download started last; its success.
    bool Finish(QSignalSpy& finished, int count = 1)
    {
        // The count is the number of signals expected since the spy was made, and the last of them
        // is read; its second argument is the success. A timeout also returns false, but fails the
        // test here as well.
        EXPECT_TRUE(waitUntil([&] { return finished.count() >= count; }));
        return finished.count() >= count && finished.at(count - 1).at(1).toBool();
    }

    HttpServer m_server;
    QTemporaryDir m_target;
    QByteArray m_body;
    QTools m_tools;
};

// Guards against lost and corrupted files: an error page or a cut-off body
// never replaces the file, nor destroys one of that name that was there.
TEST_F(Downloads, ReplaceTheTargetOnlyOnSuccess)
{
    struct Case {
        const char* name;
        QByteArray url;
        QString target;
        bool ok;
        // What readFile must give for the target afterwards, with "<missing>" where no file may
        // exist.
        QByteArray after;
    } cases[] = {
        {"whole body", m_server.Url("body.bin"), m_target.path() + "/new.bin", true, m_body},
        {"over an old file", m_server.Url("body.bin"), m_target.path() + "/old.bin", true, m_body},
        {"404 keeps the old file", m_server.Url("missing.bin"), m_target.path() + "/old.bin", false, "old content"},
        {"404 makes no file", m_server.Url("missing.bin"), m_target.path() + "/none.bin", false, "<missing>"},
        {"closed port", "http://127.0.0.1:1/x", m_target.path() + "/old.bin", false, "old content"},
        {"no such folder", m_server.Url("body.bin"), m_target.path() + "/no/such.bin", false, "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the successful download over old.bin replaces it.
        writeFile(m_target.path() + "/old.bin", "old content");
        QSignalSpy finished(&m_tools, &QTools::SgnDownloadFinished);
        m_tools.Download(c.url, c.target);
        EXPECT_EQ(Finish(finished), c.ok);
        EXPECT_EQ(finished.first().at(0).toString(), c.target);
        EXPECT_EQ(readFile(c.target), c.after);
        // Looks for names that continue after ".bin", hidden ones included, in the target folder.
        EXPECT_TRUE(QDir(m_target.path()).entryList({"*.bin.*"}, QDir::Files | QDir::Hidden).isEmpty())
            << "no temporary file stays";
    }
}

TEST_F(Downloads, ANewDownloadAbandonsTheRunningOne)
{
    QString first = m_target.path() + "/first.bin";
    QString second = m_target.path() + "/second.bin";
    writeFile(first, "first old");
    QSignalSpy finished(&m_tools, &QTools::SgnDownloadFinished);
    // The second download is started straight after the first with no wait between, so the first
    // is still running when it is abandoned.
    m_tools.Download(m_server.Url("body.bin"), first);
    m_tools.DownloadEncoded(QString::fromLatin1(m_server.Url("body.bin")), second);
    ASSERT_TRUE(Finish(finished, 2));
    // The abandoned download is reported too, as a failure and before the second one's end, so a
    // caller gets one signal for each start.
    EXPECT_EQ(finished.at(0), (QList<QVariant>{first, false}));
    EXPECT_EQ(readFile(first), "first old");
    EXPECT_EQ(readFile(second), m_body);
}

TEST_F(Downloads, AnInvalidEncodedUrlStartsNothing)
{
    QString target = m_target.path() + "/x.bin";
    QSignalSpy finished(&m_tools, &QTools::SgnDownloadFinished);
    testing::internal::CaptureStdout();
    m_tools.DownloadEncoded("http://127.0.0.1:%zz/x", target);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Remote Url Error\n");
    // Gives a signal sent from a later turn of the event loop time to arrive before the count is
    // checked.
    QTest::qWait(100);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(QFile::exists(target));
}

class AutoStart : public ::testing::Test {
protected:
    // The entry is written below XDG_CONFIG_HOME, so pointing that at the temporary folder keeps
    // the tests away from the autostart settings of whoever runs them.
    void SetUp() override { qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path())); }

    // desktop-file-validate's verdict and its words.
    static std::pair<int, QString> Validate(const QString& path)
    {
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("desktop-file-validate", {path});
        validate.waitForFinished(60000);
        return {validate.exitCode(), QString::fromUtf8(validate.readAll())};
    }

    QTemporaryDir m_folder;
};

// Switches the entry on and off again, with a new QTools for each step, so the file alone carries
// the state.
TEST_F(AutoStart, TheEntryStartsTheProgramAndGoesAgain)
{
    QString entry = m_folder.path() + "/autostart/tarvelle.desktop";
    ASSERT_TRUE(QTools().SetAutoStart(true));
    QByteArray written = readFile(entry);
    EXPECT_TRUE(written.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"))
        << written.constData();
    auto verdict = Validate(entry);
    EXPECT_EQ(verdict.first, 0) << verdict.second.toStdString();
    // The validator can print remarks and still exit with 0, so its silence is demanded as well.
    EXPECT_TRUE(verdict.second.isEmpty()) << verdict.second.toStdString();

    ASSERT_TRUE(QTools().SetAutoStart(false));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(QTools().SetAutoStart(false)) << "no entry is no failure";
}

TEST_F(AutoStart, AwkwardProgramPathsAreQuoted)
{
    // Two layers of escaping meet in the Exec line: quoting puts a backslash before a quote,
    // dollar sign, backtick or backslash, and the string rules of desktop files then double every
    // backslash. So " becomes \\" and a single backslash becomes four. A percent sign is doubled
    // because it starts a field code. Spaces and Chinese characters stay as they are inside the
    // quotes.
    struct Case {
        QString program;
        QByteArray exec;
    } cases[] = {
        {"/opt/tarvelle/tarvelle", "Exec=\"/opt/tarvelle/tarvelle\""},
        {"/opt/my apps/tar velle", "Exec=\"/opt/my apps/tar velle\""},
        {"/opt/a\"b/$HOME/`x`", "Exec=\"/opt/a\\\\\"b/\\\\$HOME/\\\\`x\\\\`\""},
        {"/opt/back\\slash/100%", "Exec=\"/opt/back\\\\\\\\slash/100%%\""},
        {"/opt/程序/tarvelle", "Exec=\"/opt/程序/tarvelle\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        // AutoStartEntry only makes the text, so none of these programs has to exist.
        QByteArray entry = QTools::AutoStartEntry(c.program);
        EXPECT_TRUE(entry.contains("\n" + c.exec + "\n")) << entry.constData();
        QString path = m_folder.path() + "/case.desktop";
        writeFile(path, entry);
        auto verdict = Validate(path);
        EXPECT_EQ(verdict.first, 0) << verdict.second.toStdString();
    }
}

// Works out the expected address from sysfs, taking the first interface in Qt's order that
// qualifies. If none does, the expected text stays empty and GetMacAddress must return an empty
// one.
TEST(Tools, MacAddressIsThatOfAnInterfaceUpWithAHardwareAddress)
{
    QString expected;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        QString name = interface.name();
        QByteArray flagsText = readFile("/sys/class/net/" + name + "/flags").trimmed();
        bool ok = false;
        // The flags are hexadecimal text: 0x1003 has bit 0x1 and lacks 0x8, so it qualifies, while
        // a loopback's 0x9 does not. Text that is no number clears ok and rules the interface out.
        unsigned flags = flagsText.toUInt(&ok, 16);
        QString address = QString::fromLatin1(readFile("/sys/class/net/" + name + "/address").trimmed()).toUpper();
        // IFF_UP, IFF_LOOPBACK
        if (ok && (flags & 0x1) && !(flags & 0x8) && address != "00:00:00:00:00:00" && !address.isEmpty()) {
            expected = address;
            break;
        }
    }
    EXPECT_EQ(QTools().GetMacAddress(), expected);
    EXPECT_NE(QTools().GetMacAddress(), "00:00:00:00:00:00");
}

TEST(Tools, IsDirNamesFoldersOnly)
{
    QTemporaryDir folder;
    writeFile(folder.path() + "/file", "x");
    struct Case {
        QString path;
        bool dir;
    } cases[] = {{folder.path(), true}, {folder.path() + "/", true}, {folder.path() + "/file", false},
                 {folder.path() + "/none", false}, {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(QTools::IsDir(c.path), c.dir) << c.path.toStdString();
    }
}

// The program folder's updater is one for every run of this program (the
// suite run twice at once): a run holds it until done with it.
class UpdaterHold {
public:
    // flock waits until another run lets go of the lock. O_CLOEXEC keeps the descriptor out of
    // started programs, where an updater that is still running would go on holding the lock.
    UpdaterHold()
        : m_fd(::open((QCoreApplication::applicationDirPath() + "/update.lock").toUtf8().constData(),
                      O_CREAT | O_RDWR | O_CLOEXEC, 0600))
    {
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX) == 0;
    }
    // Closing the descriptor releases the lock; the lock file itself stays for the next run.
    ~UpdaterHold()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool Held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

TEST(Tools, TheUpdaterStartsFromTheProgramFolderWithItsArgument)
{
    // Declared first and so destroyed last: the lock covers the removal of the script at the end
    // as well.
    UpdaterHold hold;
    ASSERT_TRUE(hold.Held()) << strerror(errno);
    QString updater = QCoreApplication::applicationDirPath() + "/update";
    // A script left by an interrupted run would make the check for a missing updater fail.
    QFile::remove(updater);
    EXPECT_FALSE(QTools::StartUpdater("1.2.3")) << "missing updater";

    QTemporaryDir folder;
    QString out = folder.path() + "/out";
    // The script notes its first argument and its working folder. It writes to a .tmp file and
    // renames that, so the wait below, which looks only for the file's existence, cannot meet a
    // half-written one.
    writeFile(updater, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$(pwd)\" > '" + out.toUtf8() + ".tmp' && mv '" +
                           out.toUtf8() + ".tmp' '" + out.toUtf8() + "'\n");
    QFile::setPermissions(updater, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Quotes, spaces and $HOME must arrive unchanged, which they would not if a shell read the
    // argument on the way.
    EXPECT_TRUE(QTools::StartUpdater("arg with 'quotes' $HOME"));
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(out); }));
    EXPECT_EQ(QString::fromUtf8(readFile(out)),
              "arg with 'quotes' $HOME|" + QCoreApplication::applicationDirPath());
    QFile::remove(updater);
}

} // namespace
