// A one-line label that scrolls its text to the left, one pixel every 30 ms,
// the text repeated without a gap; the bottom strip shows the cell's title
// with it. The owner starts and stops the scroll; hiding stops it.
//
// Threads: the UI thread only.
#pragma once

#include <QString>
#include <QWidget>

class Ticker : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit Ticker(QWidget* parent = nullptr) : QWidget(parent) {}

    QString text() const { return m_text; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    // At most one scroll timer, however often it is called.
    void startScroll();
    // Back to the text drawn once from the left edge.
    void stopScroll();
    int offset() const { return m_offset; }
    bool isScrolling() const { return m_timerId != 0; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int textWidth() const;

    QString m_text;
    int m_offset = 0;
    int m_timerId = 0;
};
