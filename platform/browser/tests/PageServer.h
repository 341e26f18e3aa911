// A loopback HTTP server for the browser tests.
#pragma once

#include <map>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

// A loopback HTTP server: every request gets the reply for its path.
class PageServer : public QObject {
public:
    struct Reply {
        int status;
        QByteArray body;
    };

    PageServer()
    {
        // One signal may stand for several waiting connections, so the loop runs until the queue
        // gives null.
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system choose a free port, which Url() and Port() read back from the
        // server.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    // The path must bring its own leading slash, as in Url("/a.html").
    QString Url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    quint16 Port() const { return m_server.serverPort(); }

    // Keyed by the request's target as sent, with its slash and any query; a path without an entry
    // gets 404 and an empty body.
    std::map<QByteArray, Reply> m_replies;
    QList<QByteArray> m_requests;

private:
    void Serve(QTcpSocket* socket)
    {
        // A request may arrive in pieces, so the socket's property keeps what came before until
        // the blank line ends the headers.
        QByteArray request = socket->property("request").toByteArray() + socket->readAll();
        socket->setProperty("request", request);
        if (!request.contains("\r\n\r\n")) {
            return;
        }
        m_requests << request;
        // "GET /a.html HTTP/1.1" split at spaces gives "/a.html" as item 1.
        QByteArray path = request.split(' ').value(1);
        auto found = m_replies.find(path);
        Reply reply = found != m_replies.end() ? found->second : Reply{404, QByteArray()};
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: text/html\r\n" +
                      "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body);
        // Closes only after the written bytes have gone out; the disconnected signal then deletes
        // the socket.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};
