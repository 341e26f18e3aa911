// A frameless tool window lying exactly over its target (a video cell) that
// shows, centred in it, a short text, a picture (the loading frames) or a
// text under a clickable refresh or replay picture, and closes itself after
// a given time (-1: never). The window stays shown after a close, only its
// parts are hidden; it is masked to the shown box, so that clicks beside the
// box reach the cell and the cell shows through without a compositor.
//
// Threads: the UI thread only.
#pragma once

#include <memory>

#include <QRect>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;
class qReplayLbl;

class qToast : public QWidget {
    Q_OBJECT

public:
    // The target is also the parent.
    explicit qToast(QWidget* target);
    ~qToast() override;

    void showText(const QString& text, int closeMs);
    void showImage(const QString& path, bool clickable, int closeMs);
    // kind 0 the refresh picture, 1 the replay picture.
    void showTextWithButton(const QString& text, int kind, bool clickable, int closeMs);
    // Covers the target again if it moved or changed size since last time.
    void followTarget();
    // Shows the parts of the current mode, unless closed or suspended; false
    // hides them all.
    void setPartsVisible(bool show);
    // Nearly transparent behind a picture, opaque behind a text alone.
    void applyBackground(bool pictureShown);
    void closeToast();
    // Restarts the auto-close timer; -1 leaves it stopped.
    void setCloseTime(int ms);

    QString text() const { return m_currentText; }
    bool isSuspended() const { return m_suspended; }
    bool isClosed() const { return m_closed; }
    // The owner hides the toast for a while; the flag alone, the owner
    // hides or shows the parts.
    void setSuspended(bool suspended) { m_suspended = suspended; }
    // 0 nothing shown yet, 1 text, 2 picture, 3 text with picture.
    int mode() const { return m_mode; }

signals:
    void sgnBtnClicked();

public slots:
    void slotCloseTimeout();
    void slotBtnClicked();
    void slotMoveTimeout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void centreBox();
    void placeText(const QSize& textSize, int x, int y);
    void updateMask();

    QWidget* m_target;
    QWidget* m_box;
    QLabel* m_textLabel;
    qReplayLbl* m_picture;
    bool m_pictureShown = false;
    bool m_clickable = false;
    int m_mode = 0;
    bool m_suspended = false;
    bool m_closed = true;
    QString m_currentText;
    // Global left, top, right and bottom of the target at the last follow.
    QRect m_lastGeometry;
    std::unique_ptr<QTimer> m_closeTimer;
};
