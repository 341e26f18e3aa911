/*
 * Keeps a window over the target widget and shows a centred box in it that holds a text, a picture
 * or both. Each show call clears the closed flag, follows the target, records the mode, sizes the
 * box, and only then shows the parts and restarts the close timer. The window's mask is rebuilt
 * from the box whenever the box moves, resizes, appears or disappears.
 */
#include "window/widgets/Toast.h"

#include <algorithm>

#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QRegion>
#include <QTimer>

#include "window/widgets/ReplayLbl.h"
#include "window/widgets/WindowShape.h"

qToast::qToast(QWidget* target)
    : QWidget(target, Qt::Tool | Qt::FramelessWindowHint),
      m_target(target),
      m_box(new QWidget(this)),
      m_textLabel(new QLabel(m_box)),
      m_picture(new qReplayLbl(m_box)),
      m_closeTimer(std::make_unique<QTimer>())
{
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    raise();
    m_box->setAutoFillBackground(true);
    applyBackground(true);
    m_box->hide();
    m_textLabel->setFont(QFont(QStringLiteral("Microsoft YaHei"), 9));
    m_textLabel->setStyleSheet(QStringLiteral("color:#7a7a7a;"));
    m_textLabel->hide();
    m_picture->hide();
    m_box->installEventFilter(this);
    updateMask();
    m_closeTimer->setSingleShot(true);
    // Precise: a coarse timer of two seconds may fire a tenth early.
    m_closeTimer->setTimerType(Qt::PreciseTimer);
    connect(m_closeTimer.get(), &QTimer::timeout, this, &qToast::slotCloseTimeout, Qt::QueuedConnection);
    connect(m_picture, &qReplayLbl::sgnClicked, this, &qToast::slotBtnClicked);
}

qToast::~qToast()
{
    m_closeTimer->stop();
    m_closeTimer.reset();
    // The filter goes before the box, so that nothing raised while the box is destroyed reaches
    // updateMask, which reads the box.
    m_box->removeEventFilter(this);
    delete m_textLabel;
    delete m_picture;
    delete m_box;
}

void qToast::followTarget()
{
    const QPoint p = m_target->mapToGlobal(QPoint(0, 0));
    const QRect geometry(p, m_target->size());
    // The box is not centred again on this path, so the show calls centre it themselves after
    // resizing it.
    if (geometry == m_lastGeometry) {
        return;
    }
    m_lastGeometry = geometry;
    resize(m_target->size());
    move(p);
    centreBox();
}

void qToast::centreBox()
{
    m_box->move((width() - m_box->width()) / 2, (height() - m_box->height()) / 2);
}

void qToast::placeText(const QSize& textSize, int x, int y)
{
    m_textLabel->resize(textSize);
    m_textLabel->move(x, y);
    m_textLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void qToast::showText(const QString& text, int closeMs)
{
    // Cleared first, because setPartsVisible(true) does nothing while the toast is closed.
    m_closed = false;
    followTarget();
    m_clickable = false;
    m_mode = 1;
    m_currentText = text;
    m_textLabel->setText(text);
    // Measured with the window's font, as the box is sized for it.
    const QSize s = fontMetrics().size(0, text);
    // Leaves 10 pixels on every side: a text of 100x16 gives a box of 120x36 with the label at
    // (10, 10).
    m_box->resize(s.width() + 20, s.height() + 20);
    centreBox();
    placeText(s, (m_box->width() - s.width()) / 2, (m_box->height() - s.height()) / 2);
    setPartsVisible(true);
    setCloseTime(closeMs);
}

void qToast::showImage(const QString& path, bool clickable, int closeMs)
{
    m_closed = false;
    followTarget();
    m_clickable = clickable;
    m_mode = 2;
    const QPixmap picture(path);
    m_box->resize(picture.size());
    centreBox();
    m_picture->resize(picture.size());
    m_picture->move(0, 0);
    m_picture->setPixmap(picture);
    setPartsVisible(true);
    setCloseTime(closeMs);
}

void qToast::showTextWithButton(const QString& text, int kind, bool clickable, int closeMs)
{
    m_closed = false;
    followTarget();
    m_clickable = clickable;
    m_picture->setKind(kind);
    m_mode = 3;
    m_currentText = text;
    m_textLabel->setText(text);
    const QSize s = fontMetrics().size(0, text);
    const int w = std::max(s.width(), m_picture->width());
    // The 18 is the gap between picture and text. A 60x60 picture over a 100x16 text gives a box
    // of 100x94, the picture at x 20 and the text at y 78.
    const int h = m_picture->height() + s.height() + 18;
    m_box->resize(w, h);
    centreBox();
    m_picture->move((w - m_picture->width()) / 2, 0);
    placeText(s, (w - s.width()) / 2, m_picture->height() + 18);
    setPartsVisible(true);
    setCloseTime(closeMs);
}

void qToast::setPartsVisible(bool show)
{
    if (!show) {
        m_box->hide();
        m_textLabel->hide();
        m_picture->hide();
        updateMask();
        return;
    }
    if (m_closed || m_suspended) {
        return;
    }
    // The mode is a pair of bits, 1 for the text and 2 for the picture, so 3 shows both.
    m_textLabel->setVisible((m_mode & 1) != 0);
    m_pictureShown = (m_mode & 2) != 0;
    m_picture->setVisible(m_pictureShown);
    applyBackground(m_pictureShown);
    m_box->show();
    updateMask();
    QWidget::show();
}

void qToast::applyBackground(bool pictureShown)
{
    QPalette palette = m_box->palette();
    palette.setColor(QPalette::All, QPalette::Window, QColor(0, 0, 0, pictureShown ? 1 : 255));
    m_box->setPalette(palette);
}

void qToast::closeToast()
{
    // The flag keeps later calls of setPartsVisible(true) and slotMoveTimeout without effect until
    // the next show call clears it.
    m_closed = true;
    setPartsVisible(false);
}

void qToast::setCloseTime(int ms)
{
    m_closeTimer->stop();
    if (ms != -1) {
        m_closeTimer->start(ms);
    }
}

void qToast::slotCloseTimeout()
{
    closeToast();
}

void qToast::slotBtnClicked()
{
    if (!m_clickable) {
        return;
    }
    // Closed before the signal, so that a slot which shows a new toast at once does not have it
    // closed again on return.
    closeToast();
    emit sgnBtnClicked();
}

void qToast::slotMoveTimeout()
{
    if (!m_closed && !m_suspended) {
        followTarget();
    }
}

bool qToast::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_box) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            // Showing and hiding the box is not watched here; setPartsVisible updates the mask for
            // that.
            updateMask();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void qToast::updateMask()
{
    // isHidden tells whether the box itself was hidden, not whether it is on screen, so the mask
    // is already right before the window is first shown.
    shapeToShown(this, m_box->isHidden() ? QRegion() : QRegion(m_box->geometry()));
}
