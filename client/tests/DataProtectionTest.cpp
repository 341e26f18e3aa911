/*
 * Seals bytes with ProtectUserData and opens them with UnprotectUserData, using a key kept in a
 * file of the user's. The fixture points XDG_CONFIG_HOME at a fresh temporary folder and the key
 * path follows it, so a test starts without a key. The first sealing makes one. From then on the
 * tests look at the key's mode, replace its bytes or block its folder, and check what the two
 * calls return.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "client/DataProtection.h"

namespace {

// Every test keeps its key in a configuration folder of its own.
class DataProtection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path()));
    }

    static QByteArray seal(const QByteArray& plain)
    {
        QByteArray sealed;
        EXPECT_TRUE(ProtectUserData(plain, sealed));
        return sealed;
    }

    static mode_t keyMode()
    {
        struct stat info;
        return ::stat(QFile::encodeName(UserKeyFilePath()).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
    }

    // The key's folder must exist already, so a test seals something first. A failed ASSERT in
    // here leaves only this helper, and the calling test goes on.
    static void writeKey(const QByteArray& bytes)
    {
        QFile file(UserKeyFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QTemporaryDir m_folder;
};

TEST_F(DataProtection, RoundTripsAndNeverShowsThePlainText)
{
    // The explicit length of 7 keeps the NUL byte inside the third text; without it the array
    // would end after "pa".
    const QByteArray plains[] = {
        QByteArray(),
        QByteArray("s3cret"),
        QByteArray("pa\0ss\xff\x01", 7),
        QByteArray::fromStdString("密码 with spaces"),
        QByteArray(4096, 'x'),
    };
    for (const QByteArray& plain : plains) {
        QByteArray sealed = seal(plain);
        EXPECT_EQ(seal(plain).size(), sealed.size());
        EXPECT_NE(seal(plain), sealed) << "every sealing draws a new nonce";
        // Every byte array contains the empty one, so this search would fail for the empty text.
        if (!plain.isEmpty()) {
            EXPECT_FALSE(sealed.contains(plain));
        }
        QByteArray back;
        ASSERT_TRUE(UnprotectUserData(sealed, back)) << plain.left(16).toHex().constData();
        EXPECT_EQ(back, plain);
    }
}

TEST_F(DataProtection, KeyFileIsPrivateToTheUser)
{
    EXPECT_FALSE(QFileInfo::exists(UserKeyFilePath()));
    QByteArray sealed = seal("abc");
    ASSERT_TRUE(QFileInfo::exists(UserKeyFilePath()));
    EXPECT_EQ(UserKeyFilePath(), m_folder.path() + "/tarvelle/user.key");
    EXPECT_EQ(QFileInfo(UserKeyFilePath()).size(), 32);
    EXPECT_EQ(keyMode(), 0600u);

    // A key file that others can read is made private again on its next use.
    ASSERT_EQ(::chmod(QFile::encodeName(UserKeyFilePath()).constData(), 0644), 0);
    QByteArray back;
    EXPECT_TRUE(UnprotectUserData(sealed, back));
    EXPECT_EQ(keyMode(), 0600u);
}

TEST_F(DataProtection, RefusesWhatItDidNotSeal)
{
    QByteArray sealed = seal("password");
    // Changes one bit in a copy. The offsets used below follow the sealed layout: a format byte at
    // 0, twelve nonce bytes from 1, the text from 13 and the tag at the end.
    auto flipped = [&sealed](int at) {
        QByteArray copy = sealed;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    struct Case {
        const char* what;
        QByteArray input;
    } cases[] = {
        {"empty", QByteArray()},
        {"shorter than nonce and tag", sealed.left(20)},
        {"cut short", sealed.left(sealed.size() - 1)},
        {"unknown format", flipped(0)},
        {"nonce changed", flipped(3)},
        {"text changed", flipped(1 + 12)},
        {"tag changed", flipped(sealed.size() - 1)},
        {"plain text", QByteArray("password-that-is-long-enough-for-a-sealed-block")},
    };
    for (const Case& c : cases) {
        QByteArray plain("untouched");
        EXPECT_FALSE(UnprotectUserData(c.input, plain)) << c.what;
        EXPECT_EQ(plain, QByteArray("untouched")) << c.what;
    }

    // Another user's key (or a key made anew) opens nothing sealed before.
    writeKey(QByteArray(32, '\x5a'));
    QByteArray plain;
    // The new key has the valid length of 32 bytes, so the refusal comes from its content.
    EXPECT_FALSE(UnprotectUserData(sealed, plain));
}

TEST_F(DataProtection, UnusableKeys)
{
    QByteArray plain;
    EXPECT_FALSE(UnprotectUserData(QByteArray(64, '\x01'), plain));
    EXPECT_FALSE(QFileInfo::exists(UserKeyFilePath())) << "opening never makes a key";

    QByteArray sealed = seal("abc");
    // One byte short of 32. Sealing has to fail too, rather than carry on with a new key.
    writeKey(QByteArray(31, 'k'));
    EXPECT_FALSE(UnprotectUserData(sealed, plain)) << "a key of the wrong size";
    EXPECT_FALSE(ProtectUserData("abc", sealed)) << "a key of the wrong size";

    // No configuration folder can be made: nothing is sealed.
    QFile blocker(m_folder.path() + "/blocked");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A plain file now stands where the folder should be, so nothing can be made below it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker.fileName()));
    EXPECT_FALSE(ProtectUserData("abc", sealed));
}

} // namespace
