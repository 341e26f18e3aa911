// The plug-in library of the browser's tests: one widget class with script
// methods in several forms, and events raised on the GUI thread and on a
// worker thread of its own.
#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "platform/npapi/QtNPBindable.h"
#include "platform/npapi/QtNPFactory.h"

class CTestPluginWidget : public QWidget, public QtNPBindable {
    Q_OBJECT
    Q_CLASSINFO("MIME", "application/x-test-plugin:tpl:Test elements")
public:
    CTestPluginWidget()
    {
        static int lastId = 0;
        m_id = ++lastId;
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(0x12, 0x34, 0x56));
        setPalette(colours);
    }
    ~CTestPluginWidget() override { stopWorker(); }

public slots:
    int Add(int a, int b = 5)
    {
        ++m_calls;
        return a + b;
    }
    QString Echo(const QString& text)
    {
        ++m_calls;
        return text;
    }
    QString Echo(const QString& text, int times)
    {
        ++m_calls;
        return text.repeated(times);
    }
    bool Not(bool value)
    {
        ++m_calls;
        return !value;
    }
    int Calls() const { return m_calls; }
    int Id() const { return m_id; }
    QString Type() const { return mimeType(); }
    QString Param(const QString& name) const { return parameters().value(name.toUtf8()).toString(); }
    bool OnGuiThread() const { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
    // Raises count events on the GUI thread, then count more on a worker.
    void Emit(int count)
    {
        for (int i = 0; i < count; ++i) {
            emit Tick(i, QStringLiteral("gui"));
        }
        stopWorker();
        m_worker = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                emit Tick(1000 + i, QStringLiteral("worker"));
            }
            emit Done(true);
        });
    }
    // Raises events without end from a worker and a GUI timer until the widget goes.
    void Stream()
    {
        stopWorker();
        m_stop = false;
        m_worker = std::thread([this] {
            for (int i = 0; !m_stop; ++i) {
                emit Tick(i, QStringLiteral("stream"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        QTimer* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { emit Done(false); });
        timer->start(2);
    }

    // Runs events until the widget is no longer shown or its property
    // "quitNested" is set, as a slot with a dialog of its own would.
    bool Nested()
    {
        QEventLoop loop;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!isVisible() || property("quitNested").toBool()) {
                loop.quit();
            }
        });
        poll.start(5);
        loop.exec();
        return ++m_calls > 0;
    }

private slots:
    void Hidden() { ++m_calls; }

signals:
    void Tick(int index, QString text);
    void Done(bool worker);
    void Unhandled(int value);

private:
    void stopWorker()
    {
        m_stop = true;
        if (m_worker.joinable()) {
            m_worker.join();
        }
    }

    int m_id;
    int m_calls = 0;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
};

QTNPFACTORY_BEGIN("Test class list", "The classes of the test plug-in")
QTNPCLASS(CTestPluginWidget)
QTNPFACTORY_END()
QTNP_REGISTRATION("application/x-test-plugin", "tpl", "test plug-in", "Test video plugin")

#include "TestPlugin.moc"
