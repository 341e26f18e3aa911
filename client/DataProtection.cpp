/*
 * Turns plain bytes into one sealed block and back, with every key access going through readKey.
 * Sealing may create a missing key file; unsealing may not. The key is read from disk on each call
 * and wiped on return, so nothing is kept in memory between calls. Both directions work in a local
 * buffer and assign the caller's output only after every OpenSSL step has succeeded, so a failed
 * call leaves that output as it was.
 */
#include "client/DataProtection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

namespace {

const int kKeySize = 32;
// OpenSSL's default IV length for GCM, which is why neither direction sets one.
const int kIvSize = 12;
const int kTagSize = 16;
// Leads every sealed block, so that a later format can be told apart.
const char kFormat = 1;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> CipherContext;

// Wipes the key when it goes out of scope.
struct UserKey {
    unsigned char bytes[kKeySize];
    // Unlike a plain memset before the end of an object's life, this call is not optimised away.
    ~UserKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// write may accept fewer bytes than offered: if 20 of 32 are taken, the next round offers the
// remaining 12. An interrupting signal is retried.
bool writeAll(int fd, const unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new key goes to a private temporary file that is then linked into place:
// two programs making a key at once keep the first one, never a mix.
bool createKeyFile(const QByteArray& path)
{
    QString folder = QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
    if (!MakePrivateFolder(folder)) {
        return false;
    }
    UserKey key;
    if (RAND_bytes(key.bytes, kKeySize) != 1) {
        qWarning("[DataProtection] no random bytes for a key");
        return false;
    }
    // mkostemp replaces the X characters in place, so this array then holds the real name. It lies
    // beside the key file because link cannot cross file systems.
    QByteArray temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        qWarning("[DataProtection] cannot write a key file in %s: %s", qPrintable(folder), strerror(errno));
        return false;
    }
    // Flushed before link, so that the final name does not appear on a half-written key.
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.bytes, kKeySize) && ::fsync(fd) == 0;
    ::close(fd);
    // link refuses to replace an existing file; EEXIST therefore counts as success, and readKey
    // then loads the key that was there first, not the one made here.
    bool linked = written && (::link(temporary.constData(), path.constData()) == 0 || errno == EEXIST);
    ::unlink(temporary.constData());
    if (!linked) {
        qWarning("[DataProtection] cannot store the key file %s", path.constData());
    }
    return linked;
}

// With create set, a missing file is made and opened again. Only ENOENT leads there, so a key file
// that exists but cannot be opened is not replaced.
bool readKey(bool create, UserKey& key)
{
    QByteArray path = QFile::encodeName(UserKeyFilePath());
    int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create && createKeyFile(path)) {
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (create) {
            qWarning("[DataProtection] cannot open the key file %s: %s", path.constData(), strerror(errno));
        }
        return false;
    }
    struct stat info;
    // Checked on the open descriptor, so the file examined is the one read, even if the name is
    // pointed elsewhere meanwhile.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              info.st_size == kKeySize;
    // Rights for group or others are taken away rather than refused: 0644 & 077 is 044, so the
    // mode becomes 0600.
    if (ok && (info.st_mode & 077) != 0) {
        ok = ::fchmod(fd, 0600) == 0;
    }
    ok = ok && ::read(fd, key.bytes, kKeySize) == kKeySize;
    ::close(fd);
    if (!ok) {
        qWarning("[DataProtection] the key file %s is not a private %d-byte file of this user", path.constData(),
                 kKeySize);
    }
    return ok;
}

} // namespace

QString UserConfigFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/tarvelle");
}

bool MakePrivateFolder(const QString& folder)
{
    QByteArray path = QFile::encodeName(folder);
    // mkdir makes the last folder itself so that 0700 holds from the start. An existing folder
    // passes with its mode unchanged; isDir rejects a plain file of that name.
    bool made = QDir().mkpath(QFileInfo(folder).absolutePath()) &&
                (::mkdir(path.constData(), 0700) == 0 || errno == EEXIST) && QFileInfo(folder).isDir();
    if (!made) {
        qWarning("[DataProtection] cannot make the folder %s", path.constData());
    }
    return made;
}

QString UserKeyFilePath()
{
    return UserConfigFolder() + QStringLiteral("/user.key");
}

bool ProtectUserData(const QByteArray& plain, QByteArray& sealed)
{
    UserKey key;
    if (!readKey(true, key)) {
        return false;
    }
    // Format byte, IV, ciphertext, tag: 10 plain bytes give 1 + 12 + 10 + 16 = 39.
    QByteArray out(1 + kIvSize + plain.size() + kTagSize, '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kFormat;
    unsigned char* iv = bytes + 1;
    unsigned char* body = iv + kIvSize;
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // Each block needs a fresh IV, since GCM breaks down when one repeats under the same key. The
    // final step adds no bytes in GCM, so the tag follows directly at plain.size().
    bool ok = context && RAND_bytes(iv, kIvSize) == 1 &&
              EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, iv) == 1 &&
              EVP_EncryptUpdate(context.get(), body, &length, reinterpret_cast<const unsigned char*>(plain.constData()),
                                plain.size()) == 1 &&
              EVP_EncryptFinal_ex(context.get(), body + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
    if (!ok) {
        qWarning("[DataProtection] encryption failed");
        return false;
    }
    sealed = out;
    return true;
}

bool UnprotectUserData(const QByteArray& sealed, QByteArray& plain)
{
    // 39 sealed bytes leave 10, and 29 are a sealed empty text; anything shorter is refused before
    // its first byte is read.
    int bodySize = sealed.size() - 1 - kIvSize - kTagSize;
    if (bodySize < 0 || sealed.at(0) != kFormat) {
        return false;
    }
    UserKey key;
    if (!readKey(false, key)) {
        return false;
    }
    const unsigned char* iv = reinterpret_cast<const unsigned char*>(sealed.constData()) + 1;
    const unsigned char* body = iv + kIvSize;
    QByteArray out(bodySize, '\0');
    unsigned char* target = reinterpret_cast<unsigned char*>(out.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The tag has to be set before the final step, which is the one that verifies it; until then
    // the decrypted bytes are unproven.
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, iv) == 1 &&
              EVP_DecryptUpdate(context.get(), target, &length, body, bodySize) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                  const_cast<unsigned char*>(body + bodySize)) == 1 &&
              EVP_DecryptFinal_ex(context.get(), target + length, &length) == 1;
    if (!ok) {
        return false;
    }
    plain = out;
    return true;
}
