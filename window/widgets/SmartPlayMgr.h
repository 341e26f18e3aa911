// One cell of the video grid: the video surface the decoder renders into,
// fitted into the cell by the scale mode, and the cell's play state
// (stream, record, talk, sound, PTZ, abilities, identity). Every change of
// state leaves as a signal for the cell's decorations; everything the cell
// reports to its container goes through sgnChildActive.
//
// Threads: the UI thread, except addReceivedBytes (the stream-data thread).
#pragma once

#include <atomic>

#include <QPoint>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "window/widgets/SmartWndStreamState.h"

namespace SWM {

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
    // The stream-data thread's one way into the cell.
    void addReceivedBytes(int bytes) { m_receivedBytes.fetch_add(bytes, std::memory_order_relaxed); }
    long long receivedBytes() const { return m_receivedBytes.load(std::memory_order_relaxed); }
    void showReplay();
    void setDecorationsVisible(bool visible);
    void setPtzMode(bool on) { m_ptzMode = on; }
    void setRangeSelectMode(bool on) { m_rangeSelectMode = on; }
    // The record clock, the bit-rate meter, the centre message and the
    // page's moving of the plug-in, as the cell's decorations show them.
    void startRecordClock() { m_recordClockRunning = true; }
    void stopRecordClock() { m_recordClockRunning = false; }
    void startBitRate() { m_bitRateRunning = true; }
    void stopBitRate() { m_bitRateRunning = false; }
    void showMessage(const QString& text, int seconds);
    void clearMessage() { m_message.clear(); }
    void setWebMoving(bool moving);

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
    bool recordClockRunning() const { return m_recordClockRunning; }
    bool bitRateRunning() const { return m_bitRateRunning; }
    QString message() const { return m_message; }
    bool webMoving() const { return m_webMoving; }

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
    void slotReplayBtnSleep();
    void slotReplayBtnSleepTimer();
    void slotRefreshBtnSleep();
    void slotRefreshBtnSleepTimer();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool playing() const;

    QSmartWnd* m_container;
    QSmartWndVideo* m_video = nullptr;
    bool m_rangeSelectMode = false;
    int m_position;
    const int m_windowIndex;
    bool m_ptzMode = false;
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
    bool m_recordClockRunning = false;
    bool m_bitRateRunning = false;
    QString m_message;
    bool m_webMoving = false;
    std::atomic<long long> m_receivedBytes{0};
};

} // namespace SWM
