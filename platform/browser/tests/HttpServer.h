// python's http.server as a page server of another origin for the browser tests.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include "platform/browser/tests/EventWait.h"

// On a loopback port of its own choosing, serving a folder; Port() is 0 when it did not start.
class HttpServer {
public:
    explicit HttpServer(const QString& folder)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("0"),
                         QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), folder});
        QByteArray output;
        waitUntil([&] {
            output += m_process.readAll();
            int at = output.indexOf(" port ");
            if (at < 0) {
                return m_process.state() == QProcess::NotRunning;
            }
            m_port = output.mid(at + 6).split(' ').value(0).toInt();
            return m_port > 0;
        });
    }
    ~HttpServer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path); }
    int Port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};
