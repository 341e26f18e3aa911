// The embedded browser engine of the program: started once per process
// with the program's settings, pumped every 20 ms while a login cycle runs,
// shut down after the last cycle. GUI thread only.
#pragma once

#include <QObject>
#include <QStringList>

struct QWebPrivate;

struct QWebStartParams {
    // Plug-in files the engine loads besides its own.
    QStringList extraPluginPaths;
    // Empty: "cache_path/" in the program folder.
    QString cachePath;
};

class QWeb : public QObject {
    Q_OBJECT
public:
    // Starts the engine. Without start parameters the engine gets the
    // default plug-in and keeps no cache on disk.
    explicit QWeb(const QWebStartParams* params = nullptr, QWebPrivate* d = nullptr);
    ~QWeb() override;

    // Starts the pump; called while it is stopped.
    virtual void Start();
    virtual void Stop();
    // Once, after the last login cycle, with no browser left.
    virtual void Shutdown();

    // The plug-in file beside the program.
    static QString DefaultPluginPath(const QString& programFolder);

protected slots:
    virtual void DoMessageLoopWork();

private:
    QWebPrivate* d;
};
