/*
 * Drives QLocalData, a JSON document in memory that Read loads, slash-separated paths change and
 * Save writes back. A typical test writes a file, reads it into a store, works on the store, saves
 * it and parses the file again, so that memory and disk are both compared. The fixture supplies a
 * temporary folder with the settings file and directs XDG_CONFIG_HOME to a subfolder for the
 * user's copy and the sealing key. Save depends on an earlier successful Read and fails without
 * one. Checks that need a denied resource run in a child process, so that the limits do not touch
 * the test runner.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "client/DataProtection.h"
#include "client/LocalData.h"
#include "client/tests/FileSupport.h"

namespace {

// Text that does not parse is recorded as a failure, but the call still returns a value and the
// test goes on.
Json::Value json(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

// Runs the check in a child process that is denied something (a file size
// limit, a user that may not write the folder); its exit status is the result.
int inChild(const std::function<void()>& limit, const std::function<bool()>& check)
{
    // Failures recorded in the child would be lost with it, so the check answers with a bool that
    // becomes the exit status. Leaving by _exit keeps the child from running on into the rest of
    // the test, where the fixture would remove the folder that the parent still needs.
    pid_t pid = ::fork();
    if (pid == 0) {
        limit();
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives 128 plus its number, for example 128 + 11 = 139 for a segmentation
    // fault, so a crash is not taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LocalData : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // The "config" folder is not made here. The code under test makes it when it first stores
        // something there, and one test puts a plain file in its place.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path() + "/config"));
        m_file = m_folder.path() + "/LocalSetting.json";
    }

    // The document as the file holds it after a save.
    Json::Value saved(QLocalData& data)
    {
        EXPECT_TRUE(data.Save());
        return json(readFile(m_file).toStdString());
    }

    QTemporaryDir m_folder;
    QString m_file;
};

// Resolve fills in missing members and array places with null, but when it refuses a path it
// leaves the document as it was: "k/new/deeper/x[99999]" makes neither "new" nor "deeper".
// SetValue may replace an array element or append right behind the last one, so with one element
// [1] is stored and [2] is refused. It does keep the objects made before a refusal: "u/h[0]" on
// null leaves {"u":{"h":null}}.
TEST_F(LocalData, PathRules)
{
    enum Op { Resolve, Set };
    struct Case {
        const char* document;
        Op op;
        // An empty name between two slashes is a real member. A part is taken as an index when
        // word characters, Chinese ones included, are followed by digits in brackets at its very
        // end; "a[x]", "a-b[1]" and "a[0]\n" are ordinary names.
        const char* path;
        // Set: the value stored. Resolve: the value expected back.
        const char* value;
        // For Set, the result expected from SetValue and whether SgnChanged is sent. Resolve rows
        // do not use it.
        bool stored;
        // The whole document as saved. Resolve returns null both for a refusal and for a place
        // newly made, and only this tells the two apart.
        const char* after;
    } cases[] = {
        // Resolve makes what is missing.
        {"null", Resolve, "a/b", "null", true, R"({"a":{"b":null}})"},
        {R"({"u":{"h":[{"name":"A"}]}})", Resolve, "u/h[0]/name", R"("A")", true, R"({"u":{"h":[{"name":"A"}]}})"},
        {R"({"list":[1]})", Resolve, "list[3]", "null", true, R"({"list":[1,null,null,null]})"},
        {R"({"a":{"b":1}})", Resolve, "a//b", "null", true, R"({"a":{"b":1,"":{"b":null}}})"},
        {R"({"a":null})", Resolve, "a[1]/b", "null", true, R"({"a":[null,{"b":null}]})"},
        // Resolve refuses what the document cannot hold, and changes nothing.
        {R"({"x":[]})", Resolve, "x[100000000]", "null", true, R"({"x":[]})"},
        {R"({"x":[]})", Resolve, "x[1024]", "null", true, R"({"x":[]})"},
        {R"({"k":{}})", Resolve, "k/new/deeper/x[99999]", "null", true, R"({"k":{}})"},
        {R"({"a":"text"})", Resolve, "a/b", "null", true, R"({"a":"text"})"},
        {R"({"a":5})", Resolve, "a/b/c", "null", true, R"({"a":5})"},
        {R"({"a":{"b":1}})", Resolve, "a[0]", "null", true, R"({"a":{"b":1}})"},
        {"[1,2]", Resolve, "a", "null", true, "[1,2]"},
        // SetValue.
        {"null", Set, "config/recordPath", R"("/rec")", true, R"({"config":{"recordPath":"/rec"}})"},
        {R"({"a":{"b":null}})", Set, "a/b/c", "1", true, R"({"a":{"b":{"c":1}}})"},
        {R"({"a":"text"})", Set, "a", R"({"b":1})", true, R"({"a":{"b":1}})"},
        {R"({"a":{}})", Set, "a//b", "1", true, R"({"a":{"":{"b":1}}})"},
        {"{}", Set, "a[x]", "1", true, R"({"a[x]":1})"},
        {"{}", Set, "a-b[1]", "1", true, R"({"a-b[1]":1})"},
        {R"({"a":[]})", Set, "a[0]\n", "1", true, R"({"a":[],"a[0]\n":1})"},
        {R"({"名单":[]})", Set, "名单[0]", R"("甲")", true, R"({"名单":["甲"]})"},
        {R"({"u":{"h":[]}})", Set, "u/h[0]", R"({"name":"A"})", true, R"({"u":{"h":[{"name":"A"}]}})"},
        {R"({"u":{"h":[1]}})", Set, "u/h[1]", "2", true, R"({"u":{"h":[1,2]}})"},
        {R"({"u":{"h":[null]}})", Set, "u/h[0]/n", "2", true, R"({"u":{"h":[{"n":2}]}})"},
        // SetValue refuses; objects made on the way stay.
        {R"({"u":{"h":[1]}})", Set, "u/h[2]", "2", false, R"({"u":{"h":[1]}})"},
        {"null", Set, "u/h[0]", "1", false, R"({"u":{"h":null}})"},
        {R"({"u":{"h":{}}})", Set, "u/h[0]", "1", false, R"({"u":{"h":{}}})"},
        {R"({"x":[]})", Set, "x[100000000]", "1", false, R"({"x":[]})"},
        {R"({"x":[]})", Set, "x[99999999999999999999999]", "1", false, R"({"x":[]})"},
        {R"({"a":"text"})", Set, "a/b", "1", false, R"({"a":"text"})"},
        {R"({"a":7})", Set, "a/b/c", "1", false, R"({"a":7})"},
        {R"({"u":{"h":[1]}})", Set, "u/h[0]/n", "2", false, R"({"u":{"h":[1]}})"},
        {"[1]", Set, "a", "1", false, "[1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " on " + c.document);
        writeFile(m_file, c.document);
        QLocalData data;
        ASSERT_TRUE(data.Read(m_file));
        QSignalSpy changed(&data, &QLocalData::SgnChanged);
        QString path = QString::fromUtf8(c.path);
        if (c.op == Resolve) {
            EXPECT_EQ(data.Resolve(path), json(c.value));
        } else {
            EXPECT_EQ(data.SetValue(path, json(c.value)), c.stored);
            // A wrong count must end the test here, because at(0) below needs a first signal.
            ASSERT_EQ(changed.count(), c.stored ? 1 : 0);
            if (c.stored) {
                EXPECT_EQ(changed.at(0).at(0).toString(), path);
                EXPECT_EQ(data.Resolve(path), json(c.value));
            }
        }
        EXPECT_EQ(saved(data), json(c.after));
    }
}

TEST_F(LocalData, IndexBoundNamesAndJsonText)
{
    writeFile(m_file, R"({"x":[]})");
    QLocalData data;
    ASSERT_TRUE(data.Read(m_file));
    // The largest index that can be made: 1023 grows the array to 1024 elements, while PathRules
    // has 1024 refused.
    EXPECT_TRUE(data.Resolve("x[1023]").isNull());
    EXPECT_EQ(data.Resolve("x").size(), 1024u);

    // The file cannot hold a name with a NUL character: refused, nothing made.
    const QString withNul = QStringLiteral("y/a") + QChar(0) + QStringLiteral("b");
    EXPECT_TRUE(data.Resolve(withNul).isNull());
    EXPECT_FALSE(data.SetValue(withNul, Json::Value(1)));
    // This object comes from SetValue; Resolve leaves nothing behind when it refuses a path.
    EXPECT_EQ(saved(data)["y"], Json::Value(Json::objectValue)) << "the object made on the way stays";

    // Comments are allowed in the text given to SetJson. Text that does not parse is refused and
    // leaves the earlier value, 8282, in place.
    EXPECT_TRUE(data.SetJson("config/pushPort", "/* port */ 8282"));
    EXPECT_EQ(data.Resolve("config/pushPort"), Json::Value(8282));
    // Nesting this deep must end as an ordinary refusal, not in a stack overflow or an exception.
    std::string deep(100000, '[');
    const char* invalid[] = {"", "{", "{\"a\":}", "not json", deep.c_str()};
    for (const char* text : invalid) {
        EXPECT_FALSE(data.SetJson("config/pushPort", text)) << std::string(text).substr(0, 20);
    }
    EXPECT_EQ(data.Resolve("config/pushPort"), Json::Value(8282));
}

// Strings, numbers and booleans have a text. Null, objects, arrays, missing members and a path
// that runs on below a string give the empty text, so a caller cannot tell these from a stored "".
TEST_F(LocalData, ValuesAsText)
{
    writeFile(m_file, R"({"s":"文本","i":-5,"d":1.5,"b":true,"n":null,"o":{"a":1},"a":[1]})");
    QLocalData data;
    ASSERT_TRUE(data.Read(m_file));
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"s", "文本"}, {"i", "-5"}, {"d", "1.5"}, {"b", "true"}, {"n", ""}, {"o", ""}, {"a", ""}, {"missing", ""},
        {"s/below", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(data.GetText(c.path), QString::fromUtf8(c.text)) << c.path;
    }
}

TEST_F(LocalData, WritesStyledJsonWithItsComments)
{
    writeFile(m_file, "// client settings\n{\"url\":{\"login\":\"login/index.html\"},\n"
                      "\"user\":{\"history\":[{\"name\":\"A\",\"timeStamp\":100}]}, \"n\" : [1,2]}\n");
    QLocalData data;
    ASSERT_TRUE(data.Read(m_file));
    ASSERT_TRUE(data.SetValue("status/askBeforeQuit", Json::Value(true)));
    ASSERT_TRUE(data.Save());
    const std::string styled = readFile(m_file).toStdString();
    // Compared byte by byte, which fixes the format: a line break before the leading comment,
    // members sorted by name, three blanks for each level and a short array on one line. "n" is
    // last in the input but first here.
    EXPECT_EQ(styled, "\n// client settings\n"
                                              "{\n"
                                              "   \"n\" : [ 1, 2 ],\n"
                                              "   \"status\" : {\n"
                                              "      \"askBeforeQuit\" : true\n"
                                              "   },\n"
                                              "   \"url\" : {\n"
                                              "      \"login\" : \"login/index.html\"\n"
                                              "   },\n"
                                              "   \"user\" : {\n"
                                              "      \"history\" : [\n"
                                              "         {\n"
                                              "            \"name\" : \"A\",\n"
                                              "            \"timeStamp\" : 100\n"
                                              "         }\n"
                                              "      ]\n"
                                              "   }\n"
                                              "}\n");
    // Read and saved again, the text stays as it is.
    QLocalData again;
    // The line break before the comment must not be added a second time, or the file would grow
    // with each save.
    ASSERT_TRUE(again.Read(m_file));
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(readFile(m_file).toStdString(), styled);
}

TEST_F(LocalData, CommentsWithTrailingBlanksSurviveSaving)
{
    // A // comment runs to the end of its line. If saving lost the break behind it, the comment
    // would swallow the comma or member that follows and the file would no longer parse. The rows
    // put such comments before and after a comma, in an array, around the root and between a name
    // and its value.
    const char* documents[] = {
        "{\"a\":0 // note \n,\"b\":1}",
        "{\"a\":0, // note\t\n\"b\":1}",
        "[1 // \n,2]",
        "// before \n// and more  \n{\"a\":{\"c\":1} /* block */ // line \n,\"b\":1} // after \n",
        "{\"a\" : // between \n 0, \"b\":1}",
    };
    for (const char* document : documents) {
        writeFile(m_file, document);
        QLocalData data;
        ASSERT_TRUE(data.Read(m_file)) << document;
        ASSERT_TRUE(data.Save());
        QLocalData again;
        EXPECT_TRUE(again.Read(m_file)) << document << "\nsaved as:\n" << readFile(m_file).constData();
        EXPECT_EQ(saved(again), json(document)) << document;
    }
}

mode_t fileMode(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The program folder's file holds the installed defaults; the user's own
// copy is read over them and is the only one written, whole and private to
// the user.
TEST_F(LocalData, UserCopyOverInstalledDefaults)
{
    const QByteArray defaults = R"({"url":{"login":"login/index.html","main":"main.html"},)"
                                R"("config":{"pushDomain":"push.invalid","pushPort":8282},"list":[1,2]})";
    writeFile(m_file, defaults);
    const QString user = QLocalData::UserFilePath();
    // Ends the test before anything is saved if the path lies outside the temporary folder, where
    // a save could reach real settings.
    ASSERT_TRUE(user.startsWith(m_folder.path() + "/config/tarvelle/"));

    QLocalData data;
    ASSERT_TRUE(data.Read(user, m_file)) << "the user's copy is missing at the first start";
    EXPECT_EQ(data.Resolve("url/login"), Json::Value("login/index.html"));
    ASSERT_TRUE(data.SetValue("config/pushPort", Json::Value(9000)));
    ASSERT_TRUE(data.SetValue("url/main", Json::Value("main.html")));
    ASSERT_TRUE(data.SetValue("user/auto", json(R"({"name":"bob","password":"s3cret"})")));
    // The merged store is written, not just the members that were set: "url/login" was never
    // changed and still lands in the user's copy. For the same reason the later default
    // "next.html" does not show through, since the copy already holds "main.html".
    ASSERT_TRUE(data.Save());
    EXPECT_EQ(readFile(m_file), defaults) << "the installed defaults are never written";
    EXPECT_EQ(fileMode(user), 0600u);
    EXPECT_EQ(fileMode(QFileInfo(user).path()), 0700u);
    QByteArray written = readFile(user);
    EXPECT_FALSE(written.contains("s3cret"));
    Json::Value own = json(written.toStdString());
    // Sealing gives a different text each time, so the password cannot be compared with a fixed
    // value and is taken out first.
    own["user"]["auto"].removeMember("password");
    EXPECT_EQ(own, json(R"({"url":{"login":"login/index.html","main":"main.html"},)"
                        R"("config":{"pushDomain":"push.invalid","pushPort":9000},"list":[1,2],)"
                        R"("user":{"auto":{"name":"bob"}}})"))
        << "the whole store";

    // A later installation changes a default: the user's copy holds the
    // value it had.
    writeFile(m_file, QByteArray(defaults).replace("main.html", "next.html"));
    QLocalData again;
    ASSERT_TRUE(again.Read(user, m_file));
    struct Case {
        const char* path;
        const char* value;
    } cases[] = {
        {"url/main", R"("main.html")"},
        {"url/login", R"("login/index.html")"},
        {"config/pushPort", "9000"},
        {"config/pushDomain", R"("push.invalid")"},
        {"list", "[1,2]"},
        {"user/auto", R"({"name":"bob","password":"s3cret"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(again.Resolve(c.path), json(c.value)) << c.path;
    }

    // A copy made readable by others becomes private again at the next save.
    ASSERT_EQ(::chmod(QFile::encodeName(user).constData(), 0644), 0);
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(fileMode(user), 0600u);
}

TEST_F(LocalData, UserCopyOrDefaultsAlone)
{
    const QString user = QLocalData::UserFilePath();
    const QString defaults = m_folder.path() + "/defaults.json";
    // A nullptr stands for a file that is not there. Either file alone is enough, but one that
    // exists and does not parse fails the read even if the other is good. Objects merge member by
    // member, so "a" gets b = 1 from the defaults and c = 2 from the copy. Arrays are replaced
    // whole: [3] over [1,2] gives [3].
    struct Case {
        const char* what;
        const char* defaults;
        const char* user;
        bool read;
        const char* document;
    } cases[] = {
        {"no file at all", nullptr, nullptr, false, nullptr},
        {"defaults alone", R"({"a":{"b":1}})", nullptr, true, R"({"a":{"b":1}})"},
        {"the user's copy alone", nullptr, R"({"a":{"c":2}})", true, R"({"a":{"c":2}})"},
        {"objects merge", R"({"a":{"b":1,"c":1},"d":1})", R"({"a":{"c":2},"e":3})", true,
         R"({"a":{"b":1,"c":2},"d":1,"e":3})"},
        {"other values replace", R"({"a":{"b":1},"l":[1,2]})", R"({"a":"text","l":[3]})", true,
         R"({"a":"text","l":[3]})"},
        {"broken defaults", "{", R"({"a":1})", false, nullptr},
        {"broken copy", R"({"a":1})", "{", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files keep their names from row to row, so those of the previous row would
        // otherwise take part in this one.
        QFile::remove(defaults);
        QFile::remove(user);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(user).path()));
        if (c.defaults != nullptr) {
            writeFile(defaults, c.defaults);
        }
        if (c.user != nullptr) {
            writeFile(user, c.user);
        }
        QLocalData data;
        ASSERT_TRUE(data.SetValue("kept", Json::Value(1)));
        EXPECT_EQ(data.Read(user, defaults), c.read);
        if (!c.read) {
            EXPECT_EQ(data.Resolve("kept"), Json::Value(1)) << "a failed read changes nothing";
            EXPECT_FALSE(data.Save());
            continue;
        }
        ASSERT_TRUE(data.Save());
        QLocalData again;
        // The saved copy is read over the same defaults once more, and merging again must not
        // change the result.
        ASSERT_TRUE(again.Read(user, defaults));
        for (const char* path : {"a", "d", "e", "l"}) {
            EXPECT_EQ(again.Resolve(path), json(c.document)[path]) << path;
        }
    }
}

TEST_F(LocalData, PasswordIsNeverInClearInTheFile)
{
    const std::string password = "s3cret-密码";
    writeFile(m_file, QByteArray::fromStdString(R"({"user":{"auto":{"name":"bob","password":")" + password +
                                                R"(","autoLogin":true}}})"));
    QLocalData data;
    ASSERT_TRUE(data.Read(m_file));
    EXPECT_EQ(data.Resolve("user/auto/password").asString(), password) << "a password written in clear is read as is";
    ASSERT_TRUE(data.Save());
    QByteArray file = readFile(m_file);
    EXPECT_FALSE(file.contains("s3cret")) << file.constData();
    Json::Value stored = json(file.toStdString())["user"]["auto"]["password"];
    ASSERT_TRUE(stored.isString());
    EXPECT_NE(stored.asString(), password);
    EXPECT_EQ(data.Resolve("user/auto/password").asString(), password) << "memory keeps the plain text";
    EXPECT_EQ(data.Resolve("user/auto/name").asString(), "bob");

    QLocalData again;
    ASSERT_TRUE(again.Read(m_file));
    EXPECT_EQ(again.Resolve("user/auto/password").asString(), password);

    // Changed in memory, saved sealed again.
    ASSERT_TRUE(again.SetValue("user/auto/password", Json::Value("other")));
    ASSERT_TRUE(again.Save());
    EXPECT_FALSE(readFile(m_file).contains("other"));
    QLocalData third;
    ASSERT_TRUE(third.Read(m_file));
    EXPECT_EQ(third.Resolve("user/auto/password").asString(), "other");

    // Without the user's key the stored text no longer opens: it is taken as it stands.
    std::string sealed = json(readFile(m_file).toStdString())["user"]["auto"]["password"].asString();
    // Losing the key does not make Read fail. Text that cannot be opened is handled like a
    // password written in clear.
    ASSERT_TRUE(QFile::remove(UserKeyFilePath()));
    QLocalData withoutKey;
    ASSERT_TRUE(withoutKey.Read(m_file));
    EXPECT_EQ(withoutKey.Resolve("user/auto/password").asString(), sealed);
}

TEST_F(LocalData, EmptyAndOddPasswordsAreLeftAlone)
{
    // Sealing applies to a non-empty string at user/auto/password. An empty string, a number,
    // "auto" as a string and "user" as an array are written back as they were.
    const char* documents[] = {
        R"({"user":{"auto":{"name":"bob","password":"","autoLogin":false}}})",
        R"({"user":{"auto":{"password":1234}}})",
        R"({"user":{"auto":"password"}})",
        R"({"user":[{"auto":{"password":"x"}}]})",
    };
    for (const char* document : documents) {
        writeFile(m_file, document);
        QLocalData data;
        ASSERT_TRUE(data.Read(m_file));
        EXPECT_EQ(saved(data), json(document)) << document;
    }
    EXPECT_FALSE(QFileInfo::exists(UserKeyFilePath())) << "nothing to seal, no key made";
}

TEST_F(LocalData, PasswordThatCannotBeSealedIsNotSaved)
{
    const QByteArray document = R"({"user":{"auto":{"name":"bob","password":"s3cret"}}})";
    writeFile(m_file, document);
    QLocalData data;
    ASSERT_TRUE(data.Read(m_file));
    // The configuration folder cannot be made: no key.
    writeFile(m_folder.path() + "/config", "a file, not a folder");
    // Save gives up as a whole; it neither writes the password in clear nor saves the rest without
    // it.
    EXPECT_FALSE(data.Save());
    // The clear text still in the file is what the test itself put there.
    EXPECT_EQ(readFile(m_file), document);
}

TEST_F(LocalData, CorruptOrMissingFile)
{
    const QByteArray good = R"({"a":1})";
    const QByteArray corrupt[] = {
        "", "{", R"({"a":})", "not json", "\xff\xfe\x00\x01", QByteArray(100000, '['),
    };
    for (const QByteArray& content : corrupt) {
        SCOPED_TRACE(content.left(20).toHex().constData());
        writeFile(m_file, content);
        QLocalData data;
        EXPECT_FALSE(data.Read(m_file));
        EXPECT_TRUE(data.SetValue("b", Json::Value(2)));
        EXPECT_FALSE(data.Save()) << "no file was read: nothing is written";
        EXPECT_EQ(readFile(m_file), content);

        // A later failed read keeps what an earlier one gave.
        QString other = m_folder.path() + "/other.json";
        writeFile(other, good);
        QLocalData kept;
        ASSERT_TRUE(kept.Read(other));
        // The failed second read must change neither the document nor the file that Save writes
        // to.
        EXPECT_FALSE(kept.Read(m_file));
        EXPECT_EQ(kept.Resolve("a"), Json::Value(1));
        ASSERT_TRUE(kept.SetValue("b", Json::Value(2)));
        EXPECT_TRUE(kept.Save());
        EXPECT_EQ(json(readFile(other).toStdString()), json(R"({"a":1,"b":2})")) << "the file of the last good read";
        EXPECT_EQ(readFile(m_file), content);
    }
    QLocalData missing;
    EXPECT_FALSE(missing.Read(m_folder.path() + "/none.json"));
    EXPECT_FALSE(missing.Save());
    EXPECT_FALSE(QFileInfo::exists(m_folder.path() + "/none.json"));
}

TEST_F(LocalData, FailedWriteKeepsTheOldFile)
{
    const QByteArray old = R"({"keep":"me"})";
    writeFile(m_file, old);
    // The new document is larger than the file size limit: the write fails
    // half way, as on a full disk.
    int status = inChild(
        [] {
            ::signal(SIGXFSZ, SIG_IGN);
            // The kernel sends SIGXFSZ to a process that writes past this limit, which would kill
            // the child. With the signal ignored the write returns an error instead, and Save can
            // report it. The old document of 13 bytes fits into 256, the new one of more than
            // 100000 does not.
            struct rlimit limit = {256, 256};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        },
        [this] {
            QLocalData data;
            return data.Read(m_file) && data.SetValue("big", Json::Value(std::string(100000, 'x'))) && !data.Save();
        });
    EXPECT_EQ(status, 0) << "the save must report its failure";
    EXPECT_EQ(readFile(m_file), old);
    // Writing straight into the old file would have damaged it, and a second file left half
    // written would be listed here.
    EXPECT_EQ(QDir(m_folder.path()).entryList(QDir::Files), QStringList{"LocalSetting.json"}) << "no leftovers";
}

TEST_F(LocalData, ReadOnlyFolder)
{
    const QByteArray old = R"({"keep":"me"})";
    writeFile(m_file, old);
    // Mode 0555 still lets another user enter the folder and find the file, but not create or
    // rename anything in it.
    ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0555), 0);
    // Root writes anywhere: the check runs as a user who may not.
    int status = inChild(
        [] {
            // The group has to change first, because a process that has given up root may no
            // longer change it. Status 2 marks a failed switch, apart from 1 for a failed check.
            // An ordinary user needs no switch.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(2);
            }
        },
        [this] {
            QLocalData data;
            // The value stays changed in memory after the refused save, so a caller can try to
            // save again.
            return data.Read(m_file) && data.SetValue("keep", Json::Value("changed")) && !data.Save() &&
                   data.Resolve("keep").asString() == "changed";
        });
    ::chmod(QFile::encodeName(m_folder.path()).constData(), 0700);
    // The folder was made writable again before these checks, so that the fixture can remove it
    // with its content even if they fail.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(m_file), old);
}

} // namespace
