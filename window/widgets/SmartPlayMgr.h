// One cell of the video grid: the video surface the decoder renders into,
// fitted into the cell by the scale mode, the cell's play state (stream,
// record, talk, sound, PTZ, abilities, identity) and its three decorations:
// the bottom tool strip, the top toolbar and the centre state toast. Strip
// and toolbar are frameless translucent tool windows kept over the cell's
// global rectangle (the decoder paints the surface natively and would cover
// child widgets); they show while the pointer is over a playing cell. Every
// change of state reaches the decorations; everything the cell reports to
// its container goes through sgnChildActive.
//
// Threads: the UI thread, except addReceivedBytes (the stream-data thread).
#pragma once

#include <QPoint>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "window/widgets/SmartWndStreamState.h"

class qSuspendToolStrip;
class qTopToolbar;
class qSuspendCenterToast;

namespace SWM {

class QSelRegion;
class QSmartWnd;
class QSmartWndVideo;

// What a cell reports to its container, with the value that goes along.
enum SmartWnd_ActiveType {
    ActiveSelect = 0,         // none
    ActiveClick = 1,          // QPoint in surface coordinates
    ActiveDoubleClick = 2,    // QPoint in surface coordinates
    ActiveRightClick = 4,     // QPoint in surface coordinates
    ActiveEnter = 8,          // none
    ActiveLeave = 16,         // none
    ActiveTreeDrop = 32,      // the dropped data, "number,number"
    ActiveCellDrop = 64,      // QPair<int, int>: source position, target position
    ActiveWheel = 128,        // int steps
    ActiveRange = 256,        // QRect from the press point to the release point
    ActiveMove = 1024,        // none
    ActiveLeftPress = 2048,   // QPoint in surface coordinates
    ActivePtzPress = 4096,    // int direction 1 to 8
    ActivePtzWheel = 8192,    // int steps
};

class QSmartPlayMgr : public QWidget {
    Q_OBJECT

public:
    QSmartPlayMgr(QSmartWnd* container, int index);
    ~QSmartPlayMgr() override;

    QSmartWndVideo* video() const { return m_video; }
    int position() const { return m_position; }
    void setPosition(int position) { m_position = position; }
    int windowIndex() const { return m_windowIndex; }
    void setPlayMode(int mode) { m_playMode = mode; }
    int playMode() const { return m_playMode; }

    void setScale(int mode);
    void setLogo(int splitCount, bool single);
    void setStreamState(int state);
    void setRecordState(int state);
    void setTalkState(int state);
    void setAudioState(bool on);
    void setSnapshotResult(bool ok);
    void setPtzState(bool on);
    void setShared(int state);
    void setAlarmState(bool on);
    void setStreamType(int streamMode);
    void setTitle(const QString& title);
    QString title() const { return m_title; }
    void setIdentity(const QString& id, const QString& name, int channel);
    void identity(QString& id, QString& name, int& channel) const;
    void setAbilities(bool audio, bool talk, bool ptz);
    void abilities(bool& audio, bool& talk, bool& ptz) const;
    // The stream-data thread's one way into the cell: the strip's meter.
    void addReceivedBytes(int bytes);
    // Bytes counted since the meter last started.
    long long receivedBytes() const;
    void showReplay();
    void setPtzMode(bool on) { m_ptzMode = on; }
    void setRangeSelectMode(bool on) { m_rangeSelectMode = on; }

    // The PTZ direction of a pointer offset (y grows downward): 1 up, 2 down,
    // 3 left, 4 right, 5 up-left, 6 down-left, 7 up-right, 8 down-right; 3
    // for no offset.
    static int direction(int dx, int dy);
    // The range frame all cells of the process share; null until a cell
    // makes it, and again after the cell or container holding it is gone.
    static QSelRegion* selectionFrame();
    QPoint videoCentre() const { return m_videoCentre; }

    // The decorations: made once, right after the cell.
    void createDecorations();
    void startRecordClock();
    void stopRecordClock();
    void startBitRate();
    void stopBitRate();
    void showMessage(const QString& text, int seconds);
    void clearMessage();
    void resetDecorations();
    void setDecorationsVisible(bool visible);
    // The page scrolls or moves the plug-in: toast and toolbar step aside.
    void setWebMoving(bool moving);
    // Toast and toolbar over the cell again after it moved.
    void followGeometry();
    qSuspendToolStrip* toolStrip() const { return m_toolStrip; }
    qTopToolbar* topToolbar() const { return m_topToolbar; }
    qSuspendCenterToast* centreToast() const { return m_centreToast; }

    int streamState() const { return m_streamState; }
    int recordState() const { return m_recordState; }
    int talkState() const { return m_talkState; }
    bool audioState() const { return m_audioState; }
    bool snapshotResult() const { return m_snapshotResult; }
    bool ptzState() const { return m_ptzState; }
    bool shared() const { return m_shared; }
    bool alarmState() const { return m_alarmState; }
    int streamType() const { return m_streamType; }
    bool barsEnabled() const { return m_barsEnabled; }
    bool decorationsHidden() const { return m_decorationsHidden; }
    bool ptzMode() const { return m_ptzMode; }
    bool rangeSelectMode() const { return m_rangeSelectMode; }
    bool recordClockRunning() const;
    bool bitRateRunning() const;
    // The text the centre toast shows or showed last.
    QString message() const;

signals:
    void sgnChildActive(QSmartPlayMgr* cell, SmartWnd_ActiveType action, QVariant value = QVariant());
    void sgnCloseVideo(int windowIndex);
    void sgnOpenAudio(int windowIndex, bool open);
    void sgnOpenPtz(int windowIndex, bool open);
    void sgnOpenRecord(int windowIndex, bool open);
    void sgnSnapShot(int windowIndex);
    void sgnChangeStreamType(int windowIndex, int type);
    void sgnOpenTalk(int windowIndex, bool open);
    void sgnStartReplay(int windowIndex);
    void sgnDoDragPlay();
    void sgnChangeStreamState(SWM::SmartWnd_Stream_State state);
    void sgnRefreshRecordState(int state);
    void sgnRecordStreamFinished(QString prompt);
    void sgnRefreshTalkState(int state);
    void sgnChangeAudioState(bool on);
    void sgnClearWin();
    void sgnSetToolBarVisible(bool visible);
    void sgnReplayBtnSleep();
    void sgnRefreshBtnSleep();
    void sgnRefreshToolbarTalkState(int state);
    void sgnRefreshToolbarRecordState(int state);

public slots:
    void OnStopVideo();
    void OnStartReplay();
    void OnMouseLeave();
    void OnMouseEnter();
    void slotSetToolBarVisible(bool visible);
    void slotReplayBtnSleep();
    void slotReplayBtnSleepTimer();
    void slotRefreshBtnSleep();
    void slotRefreshBtnSleepTimer();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool playing() const;
    bool cursorInside() const;
    // Strip over the bottom edge, toolbar over the top edge, each when the
    // container lets it show.
    void showStrip();
    // The strip on the cell's bottom band, shown or not.
    void placeStrip();
    void showToolbar(bool withCloseButton);
    // The shared frame, made again with this cell as parent when missing.
    QSelRegion* sharedFrame();
    // A point of the cell in video-surface coordinates, and one kept inside
    // the surface.
    QPoint onSurface(const QPoint& cellPoint) const;
    QPoint clampedToSurface(const QPoint& surfacePoint) const;
    bool fromThisContainer(const QObject* source) const;

    QSmartWnd* m_container;
    QSmartWndVideo* m_video = nullptr;
    // Surface coordinates in range selection, cell coordinates otherwise.
    QPoint m_pressPoint{0, 0};
    QPoint m_currentPoint{-1, -1};
    bool m_rangeSelectMode = false;
    int m_position;
    const int m_windowIndex;
    bool m_ptzMode = false;
    QPoint m_videoCentre{0, 0};
    qSuspendToolStrip* m_toolStrip = nullptr;
    qTopToolbar* m_topToolbar = nullptr;
    qSuspendCenterToast* m_centreToast = nullptr;
    bool m_barsEnabled = false;
    int m_recordState = 0;
    bool m_audioState = false;
    bool m_snapshotResult = false;
    int m_talkState = 0;
    bool m_ptzState = false;
    bool m_shared = false;
    bool m_alarmState = true;
    int m_streamType = 3;
    QString m_title;
    QString m_deviceId;
    int m_channel = 0;
    bool m_audioAbility = true;
    bool m_talkAbility = true;
    bool m_ptzAbility = true;
    bool m_decorationsHidden = false;
    int m_playMode = 0;
    int m_streamState = StreamIdle;
    bool m_toastWasSuspended = true;
    bool m_toolbarWasHidden = true;
};

} // namespace SWM
