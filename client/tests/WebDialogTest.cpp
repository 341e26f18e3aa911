/*
 * Tests a dialog that hosts a web page in a browser, mostly by having the page send it commands
 * and comparing the answers to the letter. The fixture writes a settings file into a temporary
 * folder, shows a dialog on a local page and waits until the load has ended and the child frame
 * has reported. Ask then runs a script in the page, and the page's reports come back through the
 * dialog's OnQuery, which stores them in lists that the tests wait on. Those lists outlive a
 * single command, so they must be cleared before the next messages are counted. Many tests run a
 * table of cases against one dialog, with later rows relying on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "client/ClientHost.h"
#include "client/LocalData.h"
#include "client/Tools.h"
#include "client/Web.h"
#include "client/WebDialog.h"
#include "client/tests/FileSupport.h"
#include "client/tests/StubWindows.h"
#include "client/tests/WindowTest.h"
#include "platform/browser/tests/TestApplication.h"

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QBrowserEnvironment);

// QJsonObject keeps its keys sorted and the compact form has no line end. Expected answers can
// therefore be compared as whole strings, with "\n" added by the caller where the dialog sends
// one.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A window as the derived dialogs are: it hears the page's reports and passes
// every other command on.
class QTestDialog : public QWebDialog {
public:
    using QWebDialog::QWebDialog;

    // Runs for commands from the page as well as for those a test passes in directly. The four
    // report commands leave the result untouched; the rest must go to the base class, or the tests
    // would be asking this class instead of the dialog.
    void OnQuery(QString command, QString params, QString& result) override
    {
        if (command == "Answer") {
            m_answers << params;
        } else if (command == "Received") {
            // The page reports a message as a JSON array of three texts: the frame, the message
            // name and its parameter, such as ["main","Marker",""]. All three must be there,
            // because the elements are read by index without a size check.
            QJsonArray message = QJsonDocument::fromJson(params.toUtf8()).array();
            m_messages << QStringList{message[0].toString(), message[1].toString(), message[2].toString()};
        } else if (command == "FrameReady") {
            m_frameReady = true;
        } else if (command == "Injected") {
            // Set only if a page script sends this command. Two of the awkward texts below try to
            // do so when they are run as script instead of being handed over as text.
            m_injected = true;
        } else {
            QWebDialog::OnQuery(command, params, result);
        }
    }

    QStringList m_answers;
    QList<QStringList> m_messages;
    bool m_frameReady = false;
    bool m_injected = false;
};

// Stands in for the desktop's URL handler. QDesktopServices calls its handler through a slot
// looked up by name, so this has to be a QObject with Q_OBJECT, and the moc output is included at
// the end of the file.
class UrlRecorder : public QObject {
    Q_OBJECT
public slots:
    void Open(const QUrl& url) { m_urls << url; }

public:
    QList<QUrl> m_urls;
};

// Gives each test a fresh settings file, dialog and page. The host comes from
// QClientHost::Instance(), so it is shared and what a test stores in it is not reset here.
class WebDialog : public ::testing::Test {
protected:
    // The settings are read before the dialog gets its pointer to them, and the spy is attached
    // before the load is asked for, so that no load end can be missed.
    void SetUp() override
    {
        m_settingsFolder = m_folder.path() + "/settings";
        ASSERT_TRUE(QDir().mkpath(m_settingsFolder));
        writeFile(m_settingsFolder + "/LocalSetting.json",
                  R"({"user": {"auto": {"name": "me", "password": "secret-pw", "autoLogin": true}}})");
        // Moves the XDG configuration folder into the temporary folder before the dialog is built,
        // so lookups through this variable stay out of the user's own configuration.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        ASSERT_TRUE(m_settings.Read(m_settingsFolder + "/LocalSetting.json"));

        m_dialog.reset(new QTestDialog(&m_settings, QClientHost::Instance()));
        QSignalSpy loaded(m_dialog.get(), &QWebDialog::SgnLoadComplete);
        // Asked for before the browser exists, as the owners do.
        m_dialog->LoadUrl(QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/pages/dialog.html").toString());
        m_dialog->resize(400, 300);
        m_dialog->move(100, 100);
        m_dialog->show();
        // Both conditions are needed: the load end and the child frame's report are separate
        // signals, and a test that broadcasts needs both frames listening.
        ASSERT_TRUE(waitUntil([&] { return loaded.count() == 1 && m_dialog->m_frameReady; }));
        EXPECT_EQ(loaded.first().first().toInt(), 200);
    }

    // The answer of the command, asked by the page.
    QString Ask(const QString& command, const QString& params = QString())
    {
        // An answer left from an earlier command would end the wait below at once and be returned
        // as this one's.
        m_dialog->m_answers.clear();
        // Command and parameters travel as a JSON array that the script reads as a literal, for
        // example ["MoveFrame","10,-5"]. Quotes and backslashes in the parameters are thus escaped
        // and cannot end the script's string early.
        QString call = QString::fromUtf8(QJsonDocument(QJsonArray{command, params}).toJson(QJsonDocument::Compact));
        m_dialog->RunJavaScript("var a = " + call + "; ask(a[0], a[1]);");
        // An expected empty answer is still checked: the list must gain an entry, even an empty
        // one. After a timeout the expectation fails, and value(0) returns an empty string instead
        // of reading past the end.
        EXPECT_TRUE(waitUntil([&] { return !m_dialog->m_answers.isEmpty(); })) << command.toStdString();
        return m_dialog->m_answers.value(0);
    }

    // What reached the frames before a broadcast sent now reached both of
    // them: each frame runs its messages in the order they were sent, so a
    // message still under way when the broadcast goes arrives before it.
    QList<QStringList> MessagesSoFar()
    {
        const QStringList child{"child", "Marker", ""};
        const QStringList main{"main", "Marker", ""};
        QString ignored;
        m_dialog->OnQuery("BroadcastMsg", R"({"msg": "Marker"})", ignored);
        EXPECT_TRUE(waitUntil([&] { return m_dialog->m_messages.contains(child) && m_dialog->m_messages.contains(main); }));
        // The markers are removed from a copy only. m_messages still holds them, so a test has to
        // clear it before counting messages by size.
        QList<QStringList> messages = m_dialog->m_messages;
        messages.removeAll(child);
        messages.removeAll(main);
        return messages;
    }

    // Members are destroyed in reverse order: the dialog goes first, then the settings it points
    // to, and last the folder that holds their file.
    QTemporaryDir m_folder;
    QString m_settingsFolder;
    QLocalData m_settings;
    std::unique_ptr<QTestDialog> m_dialog;
};

TEST_F(WebDialog, FixedAnswersAndUnknownCommands)
{
    // Commands without an answer and unknown names both give an empty text, but the page is still
    // called back. The "getos" row shows that command names are case-sensitive.
    struct Case {
        const char* command;
        QString answer;
    } cases[] = {
        {"GetOS", "win32"},
        {"IsApp", "app"},
        {"GetCryptServerPort", "0"}, // no login cycle runs here
        {"GetMacAddress", QTools().GetMacAddress()},
        {"NoSuchCommand", ""},
        {"getos", ""},
        {"CloseFrame", ""},
        {"PlaySound", ""},
    };
    for (const Case& c : cases) {
        // "x" names no sound file either: a failing sound stays silent.
        EXPECT_EQ(Ask(c.command, "x"), c.answer) << c.command;
    }
}

TEST_F(WebDialog, ParameterErrorsAnswerTheirCodes)
{
    // Two kinds of error are told apart. Text that is not a JSON object answers 10004, and that
    // includes valid JSON such as [1, 2]. An object with a field absent or of the wrong type
    // answers 10001, as with "y2": "9", where a number is needed. SetLocal and SetRuntimeData have
    // their own forms of refusal.
    struct Case {
        const char* command;
        QString params;
        QString answer;
    } cases[] = {
        {"GetLocalFileList", "not json", "{\"code\":10004}\n"},
        {"GetLocalFileList", "[1, 2]", "{\"code\":10004}\n"},
        {"GetLocalFileList", R"({"path": "/tmp"})", "{\"code\":10001}\n"},
        {"GetLocalFileList", R"({"path": 5, "ext": "jpg"})", "{\"code\":10001}\n"},
        {"RenameLocalFile", "", "{\"code\":10004}\n"},
        {"RenameLocalFile", R"({"oldName": "a"})", "{\"code\":10001}\n"},
        {"PathIsExist", "{", "{\"code\":10004}\n"},
        {"PathIsExist", "{}", "{\"code\":10001}\n"},
        {"SetMainFrameSize", "x", "{\"code\":10004}\n"},
        {"SetMainFrameSize", R"({"x1": 1, "y1": 1, "x2": 5})", "{\"code\":10001}\n"},
        {"SetMainFrameSize", R"({"x1": 1, "y1": 1, "x2": 5, "y2": "9"})", "{\"code\":10001}\n"},
        {"CreateDir", "x", "{\"code\":10004}\n"},
        {"CreateDir", R"({"path": "/tmp/x"})", "{\"code\":10001}\n"},
        {"OpenBrowser", "x", "{\"code\":10004}\n"},
        {"OpenBrowser", "{}", "{\"code\":10001}\n"},
        {"DeleteLocalFile", "x", "{\"code\":10004}\n"},
        {"DeleteLocalFile", R"({"file": "a"})", "{\"code\":10001}\n"},
        {"Base64Encode", "x", "{\"code\":10004}\n"},
        {"Base64Encode", "{}", "{\"code\":10001}\n"},
        {"SetLocal", "x", "{\"result\" : \"failed\"}"},
        {"SetLocal", R"({"value": 1})", "{\"result\" : \"failed\"}"},
        {"SetRuntimeData", "x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.command, c.params), c.answer) << c.command << " " << c.params.toStdString();
    }
    EXPECT_TRUE(m_dialog->m_messages.isEmpty()) << "refused commands send no message";
}

TEST_F(WebDialog, FileListsOfATemporaryFolder)
{
    QString root = m_folder.path() + "/files";
    // A folder whose name ends in .jpg must not turn up among the files.
    ASSERT_TRUE(QDir().mkpath(root + "/sub.jpg"));
    ASSERT_TRUE(QDir().mkpath(root + "/empty"));
    qint64 before = QDateTime::currentSecsSinceEpoch();
    // Of these names, "jpg" matches just A.jpg and c.jpg: b.JPG differs in case, .hidden.jpg is
    // hidden and x.jpg.png ends in another extension.
    for (const char* name : {"c.jpg", "A.jpg", "b.JPG", "d.txt", ".hidden.jpg", "x.jpg.png"}) {
        writeFile(root + "/" + name, name);
    }
    // A row with a text expects exactly that text; an empty text means the names are compared, in
    // sorted order. A folder with files but no match gives "null", while a folder without files
    // gives 10005 and a missing or empty path 10002.
    struct Case {
        QString path;
        QString ext;
        QStringList names;
        QString text;
    } cases[] = {
        {root, "jpg", {"A.jpg", "c.jpg"}, ""},
        {root, "png", {"x.jpg.png"}, ""},
        {root, "gif", {}, "null\n"},
        {root + "/empty", "jpg", {}, "{\"code\":10005}\n"},
        {root + "/none", "jpg", {}, "{\"code\":10002}\n"},
        {"", "jpg", {}, "{\"code\":10002}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + c.ext.toStdString());
        // The answer is JSON within JSON: "filelist" is a string that holds either the list or an
        // error object, and has to be parsed again. The outer code is 0 even when the inner one
        // reports an error.
        QJsonObject answer =
            QJsonDocument::fromJson(Ask("GetLocalFileList", json({{"path", c.path}, {"ext", c.ext}})).toUtf8()).object();
        // The default of -9 makes an absent or non-numeric code fail, where toInt() alone would
        // return 0 and pass.
        EXPECT_EQ(answer.value("code").toInt(-9), 0);
        QString text = answer.value("filelist").toString();
        if (!c.text.isEmpty()) {
            EXPECT_EQ(text, c.text);
            continue;
        }
        EXPECT_TRUE(text.endsWith("\n"));
        QJsonArray files = QJsonDocument::fromJson(text.toUtf8()).array();
        ASSERT_EQ(files.size(), c.names.size()) << text.toStdString();
        for (int i = 0; i < files.size(); ++i) {
            QJsonObject file = files[i].toObject();
            EXPECT_EQ(file.value("path").toString(), root + "/" + c.names[i]);
            qint64 stamp = static_cast<qint64>(file.value("nTimeStamp").toDouble());
            // Two seconds of slack on either side allow for file times that are coarser than, or
            // slightly off, the clock read here.
            EXPECT_GE(stamp, before - 2);
            EXPECT_LE(stamp, QDateTime::currentSecsSinceEpoch() + 2);
            EXPECT_EQ(file.value("datetime").toString(),
                      QDateTime::fromSecsSinceEpoch(stamp).toString("yyyy-MM-dd"));
        }
    }
}

TEST_F(WebDialog, FileAndFolderCommands)
{
    QString root = m_folder.path() + "/files";
    ASSERT_TRUE(QDir().mkpath(root + "/full"));
    writeFile(root + "/full/inside", "x");
    writeFile(root + "/a", "content a");
    writeFile(root + "/b", "content b");
    writeFile(root + "/readonly", "r");
    QFile::setPermissions(root + "/readonly", QFile::ReadOwner);
    // The program folder holds the test program, a file: nothing goes below it.
    QString blockedExt = "/WebDialogTest/sub";
    // The process id keeps runs that share a program folder from using the same fallback folder.
    QString fallbackExt = QStringLiteral("/dialog-test-%1").arg(QCoreApplication::applicationPid());
    // The rows depend on their order. Renaming a to b is refused because b exists, then a becomes
    // c, so c is found and a is not. As c is a file, no folder can be made below it: CreateDir
    // falls back to the program folder plus "ext", and if that fails too it answers 10006 with the
    // path asked for. Deleting c works once and then answers 10002.
    struct Case {
        const char* command;
        QJsonObject params;
        QString answer;
    } cases[] = {
        {"RenameLocalFile", {{"oldName", root + "/a"}, {"newName", root + "/b"}}, "{\"code\":10003}\n"},
        {"RenameLocalFile", {{"oldName", root + "/none"}, {"newName", root + "/c"}}, "{\"code\":10002}\n"},
        {"RenameLocalFile", {{"oldName", root + "/a"}, {"newName", root + "/c"}}, "{\"code\":0}\n"},
        {"PathIsExist", {{"path", root + "/c"}}, "{\"code\":0}\n"},
        {"PathIsExist", {{"path", root + "/full"}}, "{\"code\":0}\n"},
        {"PathIsExist", {{"path", root + "/a"}}, "{\"code\":10002}\n"},
        {"CreateDir", {{"path", root + "/new/deep"}, {"ext", "x"}}, json({{"code", 0}, {"path", root + "/new/deep"}}) + "\n"},
        {"CreateDir", {{"path", root + "/c/below"}, {"ext", fallbackExt}},
         json({{"code", 0}, {"path", QCoreApplication::applicationDirPath() + fallbackExt}}) + "\n"},
        {"CreateDir", {{"path", root + "/c/below"}, {"ext", blockedExt}},
         json({{"code", 10006}, {"path", root + "/c/below"}}) + "\n"},
        {"DeleteLocalFile", {{"filename", root + "/c"}}, "{\"code\":0}\n"},
        {"DeleteLocalFile", {{"filename", root + "/c"}}, "{\"code\":10002}\n"},
        {"DeleteLocalFile", {{"filename", root + "/readonly"}}, "{\"code\":0}\n"},
        {"DeleteLocalFile", {{"filename", root + "/full"}}, "{\"code\":-1}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask(c.command, json(c.params)), c.answer) << c.command << " " << json(c.params).toStdString();
    }
    EXPECT_EQ(readFile(root + "/b"), "content b") << "a refused rename leaves both files";
    EXPECT_TRUE(QFileInfo(root + "/new/deep").isDir());
    // rmdir succeeds only on an existing, empty folder, so this proves that the fallback was
    // created and also clears it away.
    EXPECT_TRUE(QDir().rmdir(QCoreApplication::applicationDirPath() + fallbackExt));
    EXPECT_FALSE(QFile::exists(root + "/readonly"));
    // Reading the file inside also shows that the folder can still be entered after the failed
    // delete.
    EXPECT_EQ(readFile(root + "/full/inside"), "x") << "a folder that stays keeps its permissions";
}

TEST_F(WebDialog, Base64OfAFileEqualsTheBase64Tool)
{
    QString root = m_folder.path();
    QByteArray binary;
    // The i / 256 term shifts the pattern in every block of 256 bytes: byte 0 is 0, byte 256 is 1.
    // Blocks that were swapped or repeated would therefore show. The length leaves a remainder of
    // 2 when divided by 3, so the padding at the end is tested as well.
    for (int i = 0; i < 100001; ++i) {
        binary += static_cast<char>(i * 31 + i / 256);
    }
    writeFile(root + "/binary", binary);
    writeFile(root + "/empty", "");
    writeFile(root + "/two", "ab");
    for (const char* name : {"binary", "empty", "two"}) {
        SCOPED_TRACE(name);
        QProcess tool;
        // The option -w0 turns off line wrapping, which leaves the encoded text as one line
        // without a line end.
        tool.start("base64", {"-w0", root + "/" + name});
        ASSERT_TRUE(tool.waitForFinished(60000));
        QString expected = json({{"base64Value", QString::fromLatin1(tool.readAllStandardOutput())}, {"code", 0}}) + "\n";
        EXPECT_EQ(Ask("Base64Encode", json({{"filename", root + "/" + name}})), expected);
    }
    // A missing file answers with the code alone, while a path that exists but cannot be read also
    // carries an empty "base64Value".
    const struct {
        QString path;
        const char* answer;
    } failures[] = {
        {root + "/none", "{\"code\":10002}\n"},
        {root, "{\"base64Value\":\"\",\"code\":10008}\n"},
        // Opens, but reading from its start fails.
        {"/proc/self/mem", "{\"base64Value\":\"\",\"code\":-1}\n"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(Ask("Base64Encode", json({{"filename", c.path}})).toStdString(), c.answer) << c.path.toStdString();
    }
}

TEST_F(WebDialog, WindowMovesAndSizes)
{
    QSize desktop = QGuiApplication::primaryScreen()->virtualGeometry().size();
    ASSERT_EQ(m_dialog->pos(), QPoint(100, 100));
    // The window's far corner exactly on the desktop's, from (0, 100).
    int right = desktop.width() - 400;
    int bottom = desktop.height() - 300;
    // MoveFrame takes an offset, and each row starts where the last one ended. Text that is no
    // number counts as 0, and so does a missing second value: "7" moves from (100, 100) to (107,
    // 100). A move that would leave the desktop is refused whole, not cut short: from x = 107,
    // -108 would give -1 and changes nothing, while -107 reaches 0.
    struct Case {
        QString params;
        QPoint after;
    } cases[] = {
        {"10,-5", {110, 95}},
        {"-10,5", {100, 100}},
        {"abc,def", {100, 100}},
        {"7", {107, 100}},
        {"-108,0", {107, 100}},
        {"-107,0", {0, 100}},
        {QStringLiteral("%1,%2").arg(right).arg(bottom - 100), {right, bottom}},
        {"1,0", {right, bottom}},
        {"0,1", {right, bottom}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ask("MoveFrame", c.params), "");
        EXPECT_EQ(m_dialog->pos(), c.after) << c.params.toStdString();
    }
    // The corners are inclusive: 409 - 10 + 1 gives a width of 400 and 319 - 20 + 1 a height of
    // 300.
    EXPECT_EQ(Ask("SetMainFrameSize", json({{"x1", 10}, {"y1", 20}, {"x2", 409}, {"y2", 319}})), "{\"code\":0}\n");
    EXPECT_EQ(m_dialog->geometry(), QRect(10, 20, 400, 300));
    EXPECT_EQ(Ask("GetScreenSize"), json({{"code", 0},
                                          {"data", QJsonObject{{"nHeight", desktop.height()},
                                                               {"nWidth", desktop.width()}}}}) + "\n");
    // The order matters, since each command starts from the state before it. CloseFrame only hides
    // the window, so the page can go on to ask for the next state. A minimized window still counts
    // as visible in Qt.
    struct State {
        const char* command;
        bool visible;
        bool minimized;
    } states[] = {{"CloseFrame", false, false}, {"SetFrameSizeNormal", true, false}, {"SetFrameSizeMin", true, true},
                  {"SetFrameSizeNormal", true, false}};
    for (const State& s : states) {
        Ask(s.command);
        EXPECT_EQ(m_dialog->isVisible(), s.visible) << s.command;
        EXPECT_EQ(m_dialog->isMinimized(), s.minimized) << s.command;
    }
}

TEST_F(WebDialog, CanMoveToKeepsTheWindowOnTheDesktop)
{
    QSize desktop = QGuiApplication::primaryScreen()->virtualGeometry().size();
    // The window is 400 by 300, so its last allowed position is the desktop's size less that. On a
    // desktop 1920 wide, x = 1520 still fits and 1521 is one pixel too far.
    struct Case {
        int x, y;
        bool can;
    } cases[] = {
        {0, 0, true},
        {desktop.width() - 400, desktop.height() - 300, true},
        {desktop.width() - 399, 0, false},
        {0, desktop.height() - 299, false},
        {-1, 0, false},
        {0, -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_dialog->CanMoveTo(c.x, c.y), c.can) << c.x << "," << c.y;
    }
}

TEST_F(WebDialog, LocalDataRoundTripsAndSaysItChanged)
{
    // Installing a null handler returns the current one, which is kept so that it can be put back
    // further down.
    QtMessageHandler previous = qInstallMessageHandler(nullptr);
    // A message handler is a plain function pointer, so the lambda cannot capture and needs a
    // static list. Being static, the list keeps its lines between runs and is cleared first.
    static QStringList logged;
    logged.clear();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    struct Case {
        QString path;
        QString value;
        QString read;
    } cases[] = {
        {"config/picturePath", "\"/home/me/pictures\"", "{\"data\" : \"/home/me/pictures\"\n}"},
        {"config/list", "[1, 2]", "{\"data\" : [ 1, 2 ]\n}"},
        {"config/flag", "true", "{\"data\" : true\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        m_dialog->m_messages.clear();
        // The value is inserted as raw JSON, which is why the text value in the table carries its
        // own quotes while the list and the flag have none.
        EXPECT_EQ(Ask("SetLocal", "{\"path\": \"" + c.path + "\", \"value\": " + c.value + "}"),
                  "{\"result\" : \"success\"}");
        EXPECT_EQ(Ask("GetLocal", c.path), c.read);
        EXPECT_EQ(MessagesSoFar(), (QList<QStringList>{{"child", "LocalDataChanged", ""},
                                                       {"main", "LocalDataChanged", ""}}));
        // A second store reads the file from disk, so a value kept only in the dialog's memory
        // would not pass.
        QLocalData saved;
        ASSERT_TRUE(saved.Read(m_settingsFolder + "/LocalSetting.json"));
        Json::Value expected;
        QLocalData::ParseJson(c.value.toStdString(), expected);
        EXPECT_EQ(saved.Resolve(c.path), expected) << "saved to the file";
    }
    EXPECT_EQ(Ask("GetLocal", "config/none"), "{\"data\" : null\n}");
    EXPECT_EQ(Ask("GetLocal", "user/auto/password"), "{\"data\" : \"secret-pw\"\n}");
    EXPECT_EQ(Ask("GetLocal", "user/auto"),
              "{\"data\" : {\n   \"autoLogin\" : true,\n   \"name\" : \"me\",\n   \"password\" : \"secret-pw\"\n}\n}");
    qInstallMessageHandler(previous);
    // The page does receive the password in two answers above, so the captured lines cover the
    // very calls that handle it.
    for (const QString& line : logged) {
        EXPECT_FALSE(line.contains("secret-pw")) << "the saved password is never logged";
    }

    // Guards against a failure reported as success: a path the store cannot
    // hold, and a store that cannot save, answer "failed". The refused store
    // still saves what the settings hold and tells the frames.
    ASSERT_TRUE(m_settings.SetValue("config/unsaved", Json::Value(7)));
    m_dialog->m_messages.clear();
    // "config/flag" already holds true, and a boolean cannot have a child "x".
    EXPECT_EQ(Ask("SetLocal", R"({"path": "config/flag/x", "value": 1})"), "{\"result\" : \"failed\"}");
    ASSERT_TRUE(waitUntil([&] { return m_dialog->m_messages.size() == 2; }));
    EXPECT_EQ(m_dialog->m_messages, (QList<QStringList>{{"child", "LocalDataChanged", ""},
                                                        {"main", "LocalDataChanged", ""}}));
    {
        QLocalData saved;
        ASSERT_TRUE(saved.Read(m_settingsFolder + "/LocalSetting.json"));
        EXPECT_EQ(saved.Resolve("config/unsaved"), Json::Value(7)) << "saved after the refused store";
        EXPECT_EQ(saved.Resolve("config/flag"), Json::Value(true));
    }
    // With its folder gone the settings file cannot be written, so the store has to report the
    // failed save even though the path itself is fine.
    ASSERT_TRUE(QDir(m_settingsFolder).removeRecursively());
    EXPECT_EQ(Ask("SetLocal", R"({"path": "config/x", "value": 1})"), "{\"result\" : \"failed\"}");
}

TEST_F(WebDialog, RuntimeDataRoundTripsAndSaysItChanged)
{
    // Runtime data belongs to the host, not to the dialog, so the change signal is watched there.
    QSignalSpy changed(QClientHost::Instance(), &QRuntimeData::SgnChanged);
    EXPECT_EQ(Ask("SetRuntimeData", R"({"key": "logout", "value": "1"})"), "{\"result\" : \"success\"}");
    EXPECT_EQ(Ask("GetRuntimeData", "logout"), "1");
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(waitUntil([&] { return m_dialog->m_messages.size() == 2; }));
    EXPECT_EQ(m_dialog->m_messages.last(), (QStringList{"main", "RuntimeDataChanged", ""}));
    // The closing brace is missing, so the parameters do not parse: the answer is empty and the
    // value stored before must stay.
    EXPECT_EQ(Ask("SetRuntimeData", R"({"key": "logout", "value": "0")"), "");
    EXPECT_EQ(Ask("GetRuntimeData", "logout"), "1") << "nothing stored";
    EXPECT_EQ(Ask("GetRuntimeData", "no-such-key"), "");
}

// Texts that break a naively quoted script.
const QString kAwkward[] = {
    "it's",
    "back\\slash\\",
    "\\'",
    "\"double\"",
    "line1\nline2\r\nline3\r",
    QString::fromUtf8("sep\u2028line\u2029para"),
    "</script><script>window.native.query('Injected', '')</script>",
    "'); window.native.query('Injected', ''); ('",
    QString::fromUtf8("中文 é 😀 \t tab"),
    "",
    "${x} `tick`",
};

TEST_F(WebDialog, MessagesReachThePageUnchanged)
{
    for (const QString& text : kAwkward) {
        SCOPED_TRACE(text.toStdString());
        m_dialog->m_messages.clear();
        QString ignored;
        // The prefix keeps the message name apart from the parameter, so swapped fields would
        // show, and it keeps the name from being empty when the text is.
        m_dialog->OnQuery("BroadcastMsg", json({{"msg", "name " + text}, {"paramString", text}}), ignored);
        ASSERT_TRUE(waitUntil([&] { return m_dialog->m_messages.size() == 2; }));
        EXPECT_EQ(m_dialog->m_messages, (QList<QStringList>{{"child", "name " + text, text},
                                                            {"main", "name " + text, text}}));
        m_dialog->m_messages.clear();
        m_dialog->OnQuery("SendToMainMsg", json({{"msg", text}, {"paramString", "p " + text}}), ignored);
        // Waiting for one message would not show that the child frame got none. The marker
        // broadcast does, because a message on its way to the child would arrive before it.
        EXPECT_EQ(MessagesSoFar(), (QList<QStringList>{{"main", text, "p " + text}}));
    }
    m_dialog->m_messages.clear();
    QString ignored;
    m_dialog->OnQuery("SendToMainMsg", R"({"msg": "Num", "paramString": 5})", ignored);
    ASSERT_TRUE(waitUntil([&] { return m_dialog->m_messages.size() == 1; }));
    EXPECT_EQ(m_dialog->m_messages.first(), (QStringList{"main", "Num", ""})) << "a number is no parameter text";
    // The flag is never reset, so one check at the end covers all the texts sent above.
    EXPECT_FALSE(m_dialog->m_injected);
}

TEST_F(WebDialog, DesktopUrlsGoToTheDesktopHandler)
{
    UrlRecorder recorder;
    for (const char* scheme : {"http", "https", "file"}) {
        // The recorder must outlive its registration, so the handlers are removed again before
        // this test returns.
        QDesktopServices::setUrlHandler(scheme, &recorder, "Open");
    }
    EXPECT_EQ(Ask("OpenBrowser", json({{"url", "https://example.org/a?b=c"}})), "{\"code\":0}\n");
    EXPECT_EQ(Ask("OpenBrowser", json({{"url", ""}})), "{\"code\":-1}\n");
    EXPECT_EQ(Ask("OpenWeb", "http://example.org/page"), "");
    EXPECT_EQ(Ask("OpenWeb", m_folder.path()), "");
    for (const char* scheme : {"http", "https", "file"}) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
    // Exactly three URLs in the order asked: the empty one reached no handler, and the plain
    // folder path was turned into a file URL.
    EXPECT_EQ(recorder.m_urls, (QList<QUrl>{QUrl("https://example.org/a?b=c"), QUrl("http://example.org/page"),
                                            QUrl::fromLocalFile(m_folder.path())}));
}

// The end of a login cycle closes the page's browser and with it the window;
// the host's show for a load end that was still queued then would keep a
// window open and the program running after it quit.
TEST_F(WebDialog, ClosedBrowserKeepsTheWindowHidden)
{
    ASSERT_TRUE(m_dialog->isVisible());
    m_dialog->findChild<QWebBrowser*>("web")->PrepareToCloseBrowser();
    ASSERT_TRUE(waitUntil([&] { return !m_dialog->isVisible(); }));
    m_dialog->show();
    // Lets events still queued by the show take effect before the visibility is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_dialog->isVisible());
}

// Uses its own dialog, because the fixture's has already loaded a page. Both URLs are set before
// show(), and only the second may lead to a load end.
TEST(WebDialogLoad, OnlyTheLastUrlAskedForBeforeTheBrowserIsLoaded)
{
    QLocalData settings;
    QWebDialog dialog(&settings, QClientHost::Instance());
    QSignalSpy loaded(&dialog, &QWebDialog::SgnLoadComplete);
    QString pages = QCoreApplication::applicationDirPath() + "/pages/";
    dialog.LoadUrl(QUrl::fromLocalFile(pages + "missing.html").toString());
    dialog.LoadUrl(QUrl::fromLocalFile(pages + "dialog-frame.html").toString());
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return loaded.count() == 1; }));
    // A second load end could arrive after the first, so the count is checked again after a pause.
    QTest::qWait(300);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(loaded.first().first().toInt(), 200);
    EXPECT_EQ(dialog.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
    EXPECT_EQ(dialog.findChild<QWebBrowser*>("web")->parentWidget(), &dialog);
}

} // namespace

#include "WebDialogTest.moc"
