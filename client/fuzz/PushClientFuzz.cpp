// The push client's receive step on whatever its server sends, and the
// JSON answers it reads: the register answer, the login answer, and the
// push address that the main page gives. The first byte says how many
// logins and heartbeats are waiting for their answer ("CSeq" 1 on), the
// second how the rest is cut into reads. However the bytes are cut, the
// same messages are pushed and the login ends the same, unless bytes that
// begin no message were dropped; a pushed body lies inside what was read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "client/HttpClient.h"

namespace {

void check(bool holds)
{
    if (!holds) {
        abort();
    }
}

// Whether the client dropped bytes that begin no message since the last look.
bool s_droppedNoMessage = false;

void quiet(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("that are no message"))) {
        s_droppedNoMessage = true;
    }
}

struct Outcome {
    std::vector<std::string> pushed;
    bool loggedIn = false;
    bool dropped = false;
};

Outcome receive(uint8_t waiting, const QByteArray& bytes, uint32_t cut)
{
    CHttpClient client(nullptr, QString());
    for (int i = 0; i < (waiting & 7); ++i) {
        client.NextSequence((waiting >> (3 + i % 5)) & 1 ? CHttpClient::HeartbeatRequest
                                                          : CHttpClient::LoginRequest);
    }
    Outcome outcome;
    QObject::connect(&client, &CHttpClient::SgnPushMsg, [&](std::string body) {
        check(body.size() <= static_cast<size_t>(bytes.size()));
        outcome.pushed.push_back(body);
    });
    s_droppedNoMessage = false;
    int from = 0;
    uint32_t state = cut;
    while (from < bytes.size()) {
        int piece = bytes.size() - from;
        if (cut != 0) {
            state = state * 1103515245u + 12345u;
            piece = std::min<int>(piece, 1 + static_cast<int>((state >> 16) % 64));
        }
        client.Receive(bytes.mid(from, piece));
        from += piece;
    }
    outcome.loggedIn = client.IsLoggedIn();
    outcome.dropped = s_droppedNoMessage;
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));
    const Outcome whole = receive(data[0], bytes, 0);
    const Outcome pieces = receive(data[0], bytes, data[1] + 1u);
    if (!whole.dropped && !pieces.dropped) {
        check(whole.pushed == pieces.pushed);
        check(whole.loggedIn == pieces.loggedIn);
    }

    std::string id;
    if (!CHttpClient::ReadRegisterAnswer(bytes.toStdString(), id)) {
        check(id.empty());
    }
    CHttpClient addressed(nullptr, QString::fromUtf8(bytes));
    addressed.SetPushAddress(QString::fromUtf8(bytes));
    return 0;
}
