// What the user sees in the middle of a cell: a three-frame loading
// animation while a stream or a talk request is pending (30 s at most),
// short texts for record, talk and snapshot results, and lasting messages
// with a clickable refresh or replay picture after a failure or at the end
// of a recording. A plain object; one qToast over the cell draws it all.
//
// Threads: the UI thread only; every state arrives queued from the cell.
#pragma once

#include <QObject>
#include <QString>

#include "window/widgets/SmartWndStreamState.h"

class QTimer;
class qToast;

class qSuspendCenterToast : public QObject {
    Q_OBJECT

public:
    enum LoadingMode { Loading = 0, LoadedWell = 1, LoadFailed = 2 };

    // The play manager is parent, the toast's target and the sender of the
    // states listened to.
    explicit qSuspendCenterToast(QWidget* playManager);
    ~qSuspendCenterToast() override;

    void follow();
    void resumeToast();
    void suspendToast();
    bool isSuspended() const;
    bool isClosed() const;
    void showMessage(const QString& text, int seconds);
    void showSnapshotResult(bool ok);
    void clearToast();
    void startLoading();
    void endLoading(bool failed);

    qToast* toast() const { return m_toast; }
    int mode() const { return m_mode; }
    bool loading() const;
    // The animation gives up after this many 300 ms ticks (100: 30 s); a
    // test shortens it.
    void setTimeoutTicks(int ticks) { m_timeoutTicks = ticks; }

signals:
    void sgnReplay();

public slots:
    void slotRefreshStreamState(SWM::SmartWnd_Stream_State state);
    void slotRefreshRecordState(int state);
    void slotShowReplay(QString text);
    void slotRefreshTalkState(int state);
    void slotReplay();

private slots:
    void slotLoadingTimer();
    void slotTalkSleepTimer();

private:
    // The failure toast: the encrypted-video text, else the refresh picture.
    void showFailure();
    // Stops the timer, forgets its ticks and closes what it showed.
    void stopAnimation();

    qToast* m_toast;
    QTimer* m_loadingTimer;
    int m_mode = LoadedWell;
    int m_tick = 0;
    int m_talkState = 0;
    bool m_talkPending = false;
    QString m_loadingImages[3];
    int m_streamState = SWM::StreamIdle;
    int m_timeoutTicks = 100;
};
