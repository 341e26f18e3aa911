// Another program's drag for the cell tests: a small window at the given
// place that, once pressed, drags the given text under the given MIME type.
// It reports on standard output: "shown" once painted, "dragging" as the
// drag starts and "done" when it ends, then quits.
//
// Usage: ForeignDragSource x y width height mime-type data
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

class QDragSourceWindow : public QWidget {
public:
    QDragSourceWindow(const QString& format, const QByteArray& data)
        : QWidget(nullptr, Qt::FramelessWindowHint), m_format(format), m_data(data)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), Qt::darkCyan);
        if (!m_shown) {
            m_shown = true;
            say("shown");
        }
    }
    void mousePressEvent(QMouseEvent*) override
    {
        auto* mime = new QMimeData;
        mime->setData(m_format, m_data);
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        say("dragging");
        drag->exec(Qt::CopyAction | Qt::MoveAction);
        say("done");
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }

private:
    QString m_format;
    QByteArray m_data;
    bool m_shown = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s x y width height mime-type data\n", argv[0]);
        return 2;
    }
    QDragSourceWindow window(QString::fromLocal8Bit(argv[5]), QByteArray(argv[6]));
    window.setGeometry(QByteArray(argv[1]).toInt(), QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt(),
                       QByteArray(argv[4]).toInt());
    window.show();
    return application.exec();
}
