// The 35-pixel band over the top edge of a playing cell: the close button at
// its right end while the pointer is over the cell, the recording clock with
// its mark in the middle while the cell records, and a pulsing talk mark on
// the top background while talk runs. The cell keeps it over its own global
// rectangle (a frameless translucent tool window, since the decoder paints
// the video surface natively). The status strip with the share, alarm and
// PTZ marks is built and stays hidden. Right clicks are consumed here.
// The window is shaped to the parts it shows, so that a click on a
// transparent part of the band (a double click on the top of a cell, say)
// reaches the cell beneath.
//
// Threads: the UI thread only; talk and record states arrive queued.
#pragma once

#include <QHBoxLayout>
#include <QSize>
#include <QWidget>

class QTimer;
class qShareLbl;
class qPtzLbl;
class qAlarmLbl;
class qTalkLbl;
class qRecordMarkLbl;
class qRecordTimeCountLbl;
class qCloseBtn;

class qTopToolbar : public QWidget {
    Q_OBJECT

public:
    // The toolbar is a child of the play manager, which raises the talk and
    // record signals it listens to.
    qTopToolbar(QWidget* playManager, int index);
    ~qTopToolbar() override;

    void loadImages();
    // Over the target's top edge, in global coordinates; nothing for null.
    void placeOver(QWidget* target);
    void relayout();
    void startRecordTime();
    void stopRecordTime();
    void startTalkMark();
    void stopTalkMark();
    void setStreamState(int state) { m_streamState = state; }
    void setAudioState(bool on) { m_audioState = on; }
    void setSnapshotResult(bool ok) { m_snapshotResult = ok; }
    void refreshPtzState(int) {}
    void setIndex(int index);
    void addMark(QWidget* mark);
    void removeMark(QWidget* mark);

    // What the cell and the tests read back.
    qCloseBtn* closeButton() const { return m_closeBtn; }
    qTalkLbl* talkMark() const { return m_talkLbl; }
    qRecordMarkLbl* recordMark() const { return m_recordMark; }
    qRecordTimeCountLbl* recordTime() const { return m_recordTime; }
    QWidget* panel() const { return m_panel; }
    QWidget* statusStrip() const { return m_statusStrip; }
    bool recordClockRunning() const { return m_recordClockRunning; }
    bool talkMarkRunning() const { return m_talkMarkRunning; }
    int talkState() const { return m_talkState; }
    int recordState() const { return m_recordState; }

signals:
    void sgnMouseLeave();
    void sgnMouseEnter();
    void sgnCloseVideo();

private slots:
    void refreshRecordTime();
    void refreshTalkMark();
    void refreshTalkState(int state);
    void refreshRecordState(int state);

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Every part where the table puts it for the panel's width.
    void placeParts();
    void placeOverCell();
    void setPanelBackground(const QBrush& brush);
    // The window's shape: the parts shown, the whole band while its talk
    // background shows.
    void updateMask();

    qShareLbl* m_shareLbl;
    qPtzLbl* m_ptzLbl;
    qAlarmLbl* m_alarmLbl;
    qTalkLbl* m_talkLbl;
    QSize m_shareSize;
    QSize m_ptzSize;
    QSize m_alarmSize;
    qRecordMarkLbl* m_recordMark;
    qRecordTimeCountLbl* m_recordTime;
    qCloseBtn* m_closeBtn;
    QWidget* m_statusStrip;
    int m_seconds = 0;
    int m_minutes = 0;
    int m_hours = 0;
    QTimer* m_recordTimer;
    bool m_recordClockRunning = false;
    QTimer* m_talkTimer;
    bool m_talkMarkRunning = false;
    int m_talkPhase = 0;
    QHBoxLayout* m_statusLayout;
    int m_index;
    int m_streamState = 5;
    int m_recordState = 0;
    bool m_audioState = false;
    bool m_snapshotResult = false;
    int m_talkState = 0;
    QWidget* m_panel;
    bool m_tearingDown = false;
};
