// Encrypted cloud pictures made the way the encrypting side makes them: a
// JPEG from ffmpeg, wrapped in a private frame whose encrypted-region record
// names the leading blocks, encrypted by the openssl command under a key
// derived here with Qt's own digests (not the client's).
#pragma once

#include <cstdint>

#include <QByteArray>
#include <QCryptographicHash>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace PictureSupport {

inline void putLe16(QByteArray& bytes, int at, uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

inline void putLe32(QByteArray& bytes, int at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// A picture frame around the payload; with a region, an encrypted-region
// record (0x95) of that offset and length goes before a video codec record.
struct Region {
    uint16_t offset;
    uint32_t length;
};

inline QByteArray vxavFrame(const QByteArray& payload, const Region* region)
{
    QByteArray extension;
    if (region != nullptr) {
        QByteArray record(8, '\0');
        record[0] = char(0x95);
        record[1] = 1;
        putLe16(record, 2, region->offset);
        putLe32(record, 4, region->length);
        extension += record;
    }
    extension += QByteArray("\x81\x00\x05\x19", 4); // MJPEG, 25 frames per second
    const uint32_t total = 24 + extension.size() + payload.size() + 8;
    QByteArray header(24, '\0');
    header.replace(0, 4, "VXAV");
    header[4] = char(0xFB); // picture
    putLe32(header, 8, 7);
    putLe32(header, 12, total);
    header[22] = static_cast<char>(extension.size());
    uint8_t sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(header[i]));
    }
    header[23] = static_cast<char>(sum);
    QByteArray trailer("vxav\0\0\0\0", 8);
    putLe32(trailer, 4, total);
    return header + extension + payload + trailer;
}

// The AES key the page key stands for.
inline QByteArray derivedKey(const QByteArray& pageKey, const QByteArray& prefix = "QZ:")
{
    const QByteArray inner = QCryptographicHash::hash(pageKey, QCryptographicHash::Md5).toHex();
    const QByteArray outer = QCryptographicHash::hash(prefix + inner, QCryptographicHash::Md5).toHex();
    return outer.toBase64().left(16);
}

// Runs a program with the input on its standard input; its standard output,
// or empty when it fails.
inline QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) {
        return QByteArray();
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? process.readAllStandardOutput()
                                                                                  : QByteArray();
}

// AES-128-ECB without padding, by the openssl command.
inline QByteArray opensslEncrypt(const QByteArray& key, const QByteArray& plain)
{
    return run(QStringLiteral("openssl"),
               {QStringLiteral("enc"), QStringLiteral("-aes-128-ecb"), QStringLiteral("-nopad"), QStringLiteral("-K"),
                QString::fromLatin1(key.toHex())},
               plain);
}

// The picture as the cloud stores it: the leading encryptedLength bytes
// (whole blocks) encrypted under the page key.
inline QByteArray encryptedPicture(const QByteArray& picture, const QByteArray& pageKey, uint32_t encryptedLength)
{
    const Region region{0, encryptedLength};
    QByteArray payload = opensslEncrypt(derivedKey(pageKey), picture.left(encryptedLength)) +
                         picture.mid(encryptedLength);
    return vxavFrame(payload, &region);
}

// One 320x240 JPEG of ffmpeg's test pattern.
inline QByteArray testJpeg()
{
    return run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240"), QStringLiteral("-frames:v"),
                QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-c:v"),
                QStringLiteral("mjpeg"), QStringLiteral("-")});
}

// What ffprobe reads from the bytes: "codec,width,height", or empty.
inline QByteArray probe(const QByteArray& bytes)
{
    return run(QStringLiteral("ffprobe"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                QStringLiteral("stream=codec_name,width,height"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                QStringLiteral("-")},
               bytes)
        .trimmed();
}

} // namespace PictureSupport
