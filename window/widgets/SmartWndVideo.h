// The video surface inside a cell: a cover picture on a flat background
// while nothing plays, black underneath the video while a stream is asked
// for or plays. The play library delivers pictures into the frame sink this
// surface registers under frameSinkHandle(); the newest one is painted over
// the background at the surface's size until the cover comes back or the
// surface is cleared, as a decoder's picture on a native window would be.
//
// Threads: everything but onFrame runs on the UI thread; onFrame runs on the
// play library's threads. m_frameMutex guards m_pendingFrame and
// m_repaintAsked; the rest is the UI thread's.
#pragma once

#include <mutex>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "platform/vxplay/VxPlay.h"

namespace SWM {

class QSmartWndVideo : public QWidget {
    Q_OBJECT

public:
    explicit QSmartWndVideo(QWidget* parent = nullptr);
    // Unregisters the sink first, which waits for a picture in delivery.
    ~QSmartWndVideo() override;

    // What the play library is told to render into.
    PLAY_HWND frameSinkHandle() const;

    // The cover of splitCount cells, or of a cell shown alone.
    void setLogo(int splitCount, bool single);
    void setBlackOut(bool blackOut);
    void showCover();
    void setCoverPixmap(const QPixmap& pixmap);
    void setCaptionColor(const QColor& color);
    void setBackground(const QColor& color);
    void setSurfaceFont(const QFont& font);
    QString caption() const;
    void setStatusText(const QString& text);

    bool blackOut() const { return m_blackOut; }
    int logoSplit() const { return m_logoSplit; }

public slots:
    void slotClearWin();
    void cleanWin();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    static void onFrame(PLAY_HWND handle, long port, const unsigned char* bgra, int width, int height, int stride,
                        void* user);
    static QString coverFile(int n);
    // Forgets the pictures so far: what Qt paints now covers the video.
    void dropFrames();
    void setSinkSize();

    QColor m_captionColor{0xC2, 0xC5, 0xCC};
    QString m_caption;
    bool m_captionShown = false;
    QPixmap m_coverPixmap;
    QList<QPixmap> m_covers;
    QColor m_bgColor{0x5C, 0x65, 0x76};
    QColor m_blackColor{0, 0, 0};
    bool m_blackOut = false;
    QFont m_font;
    int m_logoSplit = 4;

    bool m_sinkRegistered = false;
    QImage m_shownFrame;
    std::mutex m_frameMutex;
    QImage m_pendingFrame;
    bool m_repaintAsked = false;
};

} // namespace SWM
