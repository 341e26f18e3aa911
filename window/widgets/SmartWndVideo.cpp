/*
 * Paints a cell's background, cover and newest video picture, and takes the pictures from the play
 * library. onFrame copies each picture into m_pendingFrame on a library thread and queues an
 * update; paintEvent moves it to m_shownFrame and draws it over the background. Clearing has to
 * drop both images, or the next paint would bring the old picture back. The sink is registered
 * under the widget's own address from constructor to destructor.
 */
#include "window/widgets/SmartWndVideo.h"

#include <algorithm>
#include <cstring>

#include <QDir>
#include <QPainter>
#include <QResizeEvent>
#include <QTextOption>

namespace SWM {

QSmartWndVideo::QSmartWndVideo(QWidget* parent) : QWidget(parent)
{
    m_font = QFont(tr("CharacterFont"), 10, QFont::Normal);
    setFont(m_font);
    // The cell raises it; a surface in any other parent just has no such signal.
    if (parent != nullptr && parent->metaObject()->indexOfSignal("sgnClearWin()") >= 0) {
        connect(parent, SIGNAL(sgnClearWin()), this, SLOT(slotClearWin()), Qt::QueuedConnection);
    }
    // Cover 4 matches the initial m_logoSplit, so the surface has a cover before the first
    // setLogo.
    m_covers.append(QPixmap(coverFile(4)));
    // A widget without an area still asks for a sink of at least 1 by 1. The result decides
    // whether resizing and destruction touch the sink later.
    m_sinkRegistered = PLAY_RegisterFrameSink(frameSinkHandle(), std::max(width(), 1), std::max(height(), 1),
                                              &QSmartWndVideo::onFrame, this) == 1;
}

QSmartWndVideo::~QSmartWndVideo()
{
    if (m_sinkRegistered) {
        PLAY_UnregisterFrameSink(frameSinkHandle());
    }
}

PLAY_HWND QSmartWndVideo::frameSinkHandle() const
{
    return const_cast<QSmartWndVideo*>(this);
}

QString QSmartWndVideo::coverFile(int n)
{
    return QDir::currentPath() + QStringLiteral("/skin/video_fengmian_logo_%1.png").arg(n);
}

void QSmartWndVideo::setLogo(int splitCount, bool single)
{
    // A cell shown alone uses cover 1 but keeps the remembered split: after setLogo(9, false) and
    // setLogo(9, true), logoSplit() is still 9.
    int n = 1;
    if (!single) {
        n = splitCount;
        m_logoSplit = splitCount;
    }
    m_covers.clear();
    m_covers.append(QPixmap(coverFile(n)));
}

void QSmartWndVideo::slotClearWin()
{
    // Leaves the surface black, whereas cleanWin brings the cover back.
    m_blackOut = true;
    dropFrames();
    setUpdatesEnabled(true);
    update();
}

void QSmartWndVideo::cleanWin()
{
    m_blackOut = false;
    dropFrames();
    setUpdatesEnabled(true);
    // Paints before returning, unlike the update() in slotClearWin, which waits for the event
    // loop.
    repaint();
}

void QSmartWndVideo::setBlackOut(bool blackOut)
{
    m_blackOut = blackOut;
    // Black-out keeps the picture of a paused stream; the cover hides it.
    if (!blackOut) {
        dropFrames();
    }
    setUpdatesEnabled(true);
    update();
}

void QSmartWndVideo::showCover()
{
    cleanWin();
}

void QSmartWndVideo::setCoverPixmap(const QPixmap& pixmap)
{
    m_coverPixmap = pixmap;
}

void QSmartWndVideo::setCaptionColor(const QColor& color)
{
    m_captionColor = color;
}

void QSmartWndVideo::setBackground(const QColor& color)
{
    m_bgColor = color;
}

void QSmartWndVideo::setSurfaceFont(const QFont& font)
{
    m_font = font;
    setFont(m_font);
}

QString QSmartWndVideo::caption() const
{
    return m_caption;
}

void QSmartWndVideo::setStatusText(const QString&)
{
}

void QSmartWndVideo::dropFrames()
{
    // Needs no lock, as the UI thread alone uses the shown picture; the pending one is shared with
    // onFrame.
    m_shownFrame = QImage();
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_pendingFrame = QImage();
}

void QSmartWndVideo::setSinkSize()
{
    if (m_sinkRegistered) {
        PLAY_SetFrameSinkSize(frameSinkHandle(), std::max(width(), 1), std::max(height(), 1));
    }
}

void QSmartWndVideo::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    setSinkSize();
}

void QSmartWndVideo::onFrame(PLAY_HWND, long, const unsigned char* bgra, int width, int height, int stride,
                             void* user)
{
    auto* self = static_cast<QSmartWndVideo*>(user);
    // Copied here: the picture is valid during this call only.
    QImage frame(width, height, QImage::Format_RGB32);
    if (frame.isNull()) {
        return;
    }
    for (int y = 0; y < height; ++y) {
        // Rows are copied singly because the source stride may differ from the image's own. A row
        // 1920 pixels wide takes 7680 bytes, whatever padding follows it.
        std::memcpy(frame.scanLine(y), bgra + static_cast<ptrdiff_t>(y) * stride, static_cast<size_t>(width) * 4);
    }
    bool ask = false;
    {
        std::lock_guard<std::mutex> lock(self->m_frameMutex);
        self->m_pendingFrame = std::move(frame);
        // If three pictures arrive before a paint, the first queues the update and the other two
        // just replace the pending picture.
        ask = !self->m_repaintAsked;
        self->m_repaintAsked = true;
    }
    // One request at a time: a slow UI thread sees only the newest picture.
    if (ask) {
        QMetaObject::invokeMethod(self, "update", Qt::QueuedConnection);
    }
}

void QSmartWndVideo::paintEvent(QPaintEvent*)
{
    {
        // Taking the picture and clearing the request under one lock means a picture arriving
        // afterwards asks for its own paint. Drawing happens outside the lock, so it does not hold
        // up the delivering thread.
        std::lock_guard<std::mutex> lock(m_frameMutex);
        if (!m_pendingFrame.isNull()) {
            m_shownFrame = std::move(m_pendingFrame);
            m_pendingFrame = QImage();
        }
        m_repaintAsked = false;
    }
    QPainter painter(this);
    const QColor fill = m_blackOut ? m_blackColor : m_bgColor;
    painter.setPen(fill);
    painter.setBrush(fill);
    painter.fillRect(rect(), fill);
    if (!m_blackOut) {
        const QRect area = rect();
        for (const QPixmap& cover : m_covers) {
            if (cover.isNull()) {
                continue;
            }
            // Centres the cover at its own size: 100 pixels in an area of 400 start at 150. A
            // larger cover gets a negative start and is cut on both sides.
            const int x = static_cast<int>(area.x() + area.width() / 2.0 - cover.width() / 2.0);
            const int y = static_cast<int>(area.y() + area.height() / 2.0 - cover.height() / 2.0);
            painter.drawPixmap(x, y, cover);
        }
    }
    if (!m_shownFrame.isNull()) {
        // Stretches the picture to the whole surface without keeping its aspect ratio.
        painter.drawImage(rect(), m_shownFrame);
    }
    if (m_captionShown) {
        QFont font = this->font();
        font.setPointSize(std::max(height() / 15, 1));
        painter.setFont(font);
        painter.setPen(m_captionColor);
        QTextOption option(Qt::AlignCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        painter.drawText(QRectF(rect()), m_caption, option);
        if (m_caption.isEmpty()) {
            m_captionShown = false;
        }
    }
}

} // namespace SWM
