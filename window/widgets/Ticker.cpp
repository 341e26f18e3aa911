/*
 * Draws one line of text as copies laid end to end, shifted left by an offset that a timer
 * advances by one pixel per tick. A timer id of 0 means no scroll is running, and each place that
 * kills the timer resets it.
 */
#include "window/widgets/Ticker.h"

#include <QPainter>
#include <QTimerEvent>

namespace {

constexpr int kScrollStepMs = 30;

} // namespace

void Ticker::setText(const QString& text)
{
    m_text = text;
    update();
    updateGeometry();
}

int Ticker::textWidth() const
{
    return fontMetrics().size(0, m_text).width();
}

QSize Ticker::sizeHint() const
{
    return fontMetrics().size(0, m_text);
}

void Ticker::startScroll()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
    }
    m_timerId = startTimer(kScrollStepMs);
}

void Ticker::stopScroll()
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
    }
    m_timerId = 0;
    m_offset = 0;
    update();
}

void Ticker::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId || m_timerId == 0) {
        QWidget::timerEvent(event);
        return;
    }
    ++m_offset;
    // A shift by the full text width looks the same as no shift, so the wrap is invisible.
    if (m_offset >= textWidth()) {
        m_offset = 0;
    }
    scroll(-1, 0);
}

void Ticker::paintEvent(QPaintEvent*)
{
    const int w = textWidth();
    // Without this an empty text would give the loop below a step of 0.
    if (w <= 0) {
        return;
    }
    QPainter painter(this);
    for (int x = -m_offset; x < width(); x += w) {
        painter.drawText(QRect(x, 0, w, height()), Qt::AlignLeft | Qt::AlignVCenter, m_text);
    }
}

void Ticker::hideEvent(QHideEvent* event)
{
    if (m_timerId != 0) {
        killTimer(m_timerId);
    }
    m_timerId = 0;
    QWidget::hideEvent(event);
}
