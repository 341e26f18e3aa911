// The picture server's reading of a complete request, as any local process
// may send it: request line, header lines, the url and key items with the
// url percent-decoded, and the check that the request names this server.
// A request is either refused with one of the server's answers or names an
// http(s) picture with a host and a key; the same bytes read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include "client/CryptoServer.h"

namespace {

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

bool isAnswer(const QByteArray& refusal)
{
    static const char* const answers[] = {
        "HTTP/1.1 400 Bad Request\r\n",
        "HTTP/1.1 403 Forbidden\r\n",
        "HTTP/1.1 404 Not Found\r\n",
    };
    for (const char* answer : answers) {
        if (refusal.startsWith(answer) && refusal.endsWith("Content-Length: 0\r\n\r\n")) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server's log lines go to the standard output.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first two bytes are the port the request came in on.
    const quint16 port = static_cast<quint16>(data[0] | data[1] << 8);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));

    const QMap<QString, QString> fields = CryptoServer::ParseHttpRequest(QString::fromLocal8Bit(bytes));
    check(!fields.contains(QStringLiteral("Protocol")) || fields.contains(QStringLiteral("Url")));
    check(!fields.contains(QStringLiteral("Url")) || fields.contains(QStringLiteral("Method")));

    const CryptoServer::PictureRequest picture = CryptoServer::ReadRequest(bytes, port);
    if (!picture.refusal.isEmpty()) {
        check(isAnswer(picture.refusal));
        check(picture.key.isEmpty() && picture.url.isEmpty());
    } else {
        const QString scheme = picture.url.scheme().toLower();
        check(scheme == QLatin1String("http") || scheme == QLatin1String("https"));
        check(picture.url.isValid() && !picture.url.host().isEmpty());
        check(!picture.key.isEmpty());
        // Only a request for this server's own host and port is served.
        const QByteArray own = ":" + QByteArray::number(port);
        check(bytes.toLower().contains("127.0.0.1" + own) || bytes.toLower().contains("localhost" + own));
        check(fields.contains(QStringLiteral("Url")));
    }
    const CryptoServer::PictureRequest again = CryptoServer::ReadRequest(bytes, port);
    check(again.refusal == picture.refusal && again.url == picture.url && again.key == picture.key);
    return 0;
}
