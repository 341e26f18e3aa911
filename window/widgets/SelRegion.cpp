#include "window/widgets/SelRegion.h"

#include <QPainter>
#include <QRegion>
#include <QResizeEvent>

namespace SWM {

QSelRegion::QSelRegion(QWidget* playManager) : QWidget(playManager, Qt::ToolTip) {}

void QSelRegion::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Two pixels or less across leave no inside: the whole frame is border.
    const QRect whole = rect();
    setMask(QRegion(whole).xored(QRegion(whole.adjusted(1, 1, -1, -1))));
}

void QSelRegion::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // An outline one pixel wide or high is no rectangle to the painter.
    if (width() <= 2 || height() <= 2) {
        painter.fillRect(rect(), Qt::red);
        return;
    }
    painter.setPen(Qt::red);
    painter.drawRect(0, 0, width() - 1, height() - 1);
}

} // namespace SWM
