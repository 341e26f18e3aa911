#include "window/widgets/SmartPlayMgr.h"

#include <QCoreApplication>
#include <QResizeEvent>
#include <QTimer>

#include "window/widgets/SmartWnd.h"
#include "window/widgets/SmartWndVideo.h"

namespace SWM {

namespace {

// How long a failure or the end of a stream waits while the cell records,
// so that the recording's own message shows first. Precise: a coarse timer
// of this length may fire early.
constexpr int kRecordingWaitMs = 2500;

} // namespace

QSmartPlayMgr::QSmartPlayMgr(QSmartWnd* container, int index)
    : QWidget(container), m_container(container), m_position(index), m_windowIndex(index)
{
    registerStreamStateType();
    setAcceptDrops(true);
    m_video = new QSmartWndVideo(this);
    // Queued: they act after the event that raised them.
    connect(this, &QSmartPlayMgr::sgnReplayBtnSleep, this, &QSmartPlayMgr::slotReplayBtnSleep, Qt::QueuedConnection);
    connect(this, &QSmartPlayMgr::sgnRefreshBtnSleep, this, &QSmartPlayMgr::slotRefreshBtnSleep,
            Qt::QueuedConnection);
    setAttribute(Qt::WA_MouseTracking);
}

QSmartPlayMgr::~QSmartPlayMgr()
{
    delete m_video;
}

bool QSmartPlayMgr::playing() const
{
    return m_streamState == StreamPlaying || m_streamState == StreamShownPlaying;
}

void QSmartPlayMgr::setScale(int mode)
{
    static const struct {
        int w;
        int h;
    } ratios[] = {{1, 1}, {4, 3}, {3, 4}, {5, 4}, {4, 5}, {16, 9}, {9, 16}};
    const int cellWidth = width();
    const int cellHeight = height();
    int ratioW = 0;
    int ratioH = 0;
    if (mode >= 1 && mode <= 7) {
        ratioW = ratios[mode - 1].w;
        ratioH = ratios[mode - 1].h;
    } else if (mode == 8) {
        if (m_container->playMode() != 0) {
            ratioW = m_container->width();
            ratioH = m_container->height();
        } else {
            ratioW = 973;
            ratioH = 705;
        }
    }
    int w = cellWidth;
    int h = cellHeight;
    // A container without area yet has no ratio to keep.
    if (ratioW > 0 && ratioH > 0) {
        h = cellWidth * ratioH / ratioW;
        if (h > cellHeight) {
            h = cellHeight;
            w = cellHeight * ratioW / ratioH;
        }
    }
    m_video->resize(w, h);
    m_video->move((cellWidth - w) / 2, (cellHeight - h) / 2);
}

void QSmartPlayMgr::setLogo(int splitCount, bool single)
{
    m_video->setLogo(splitCount, single);
}

void QSmartPlayMgr::setStreamState(int state)
{
    m_streamState = state;
    if (playing()) {
        if (!m_decorationsHidden && state == StreamPlaying) {
            emit sgnRefreshToolbarTalkState(m_talkState);
        }
        m_barsEnabled = true;
        emit sgnSetToolBarVisible(true);
    } else {
        m_barsEnabled = false;
        emit sgnSetToolBarVisible(false);
    }
    // Idle shows the cover; anything else is black under the video.
    m_video->setBlackOut(state != StreamIdle);
    if (m_recordState == 2 && (state == StreamFailed || state == StreamOpFailed)) {
        emit sgnRefreshBtnSleep();
        return;
    }
    emit sgnChangeStreamState(static_cast<SmartWnd_Stream_State>(state));
}

void QSmartPlayMgr::slotRefreshBtnSleep()
{
    QTimer::singleShot(kRecordingWaitMs, Qt::PreciseTimer, this, &QSmartPlayMgr::slotRefreshBtnSleepTimer);
}

void QSmartPlayMgr::slotRefreshBtnSleepTimer()
{
    emit sgnChangeStreamState(static_cast<SmartWnd_Stream_State>(m_streamState));
}

void QSmartPlayMgr::showReplay()
{
    m_barsEnabled = false;
    if (m_recordState == 2) {
        emit sgnReplayBtnSleep();
        return;
    }
    emit sgnRecordStreamFinished(QCoreApplication::translate("QObject", "点击重播"));
}

void QSmartPlayMgr::slotReplayBtnSleep()
{
    QTimer::singleShot(kRecordingWaitMs, Qt::PreciseTimer, this, &QSmartPlayMgr::slotReplayBtnSleepTimer);
}

void QSmartPlayMgr::slotReplayBtnSleepTimer()
{
    showReplay();
}

void QSmartPlayMgr::setRecordState(int state)
{
    m_recordState = state;
    emit sgnRefreshRecordState(state);
}

void QSmartPlayMgr::setTalkState(int state)
{
    m_talkState = state;
    emit sgnRefreshTalkState(state);
}

void QSmartPlayMgr::setAudioState(bool on)
{
    m_audioState = on;
    emit sgnChangeAudioState(on);
}

void QSmartPlayMgr::setSnapshotResult(bool ok)
{
    m_snapshotResult = ok;
}

void QSmartPlayMgr::setPtzState(bool on)
{
    m_ptzState = on;
}

void QSmartPlayMgr::setShared(int state)
{
    m_shared = state == 1;
}

void QSmartPlayMgr::setAlarmState(bool on)
{
    m_alarmState = on;
}

void QSmartPlayMgr::setStreamType(int streamMode)
{
    m_streamType = streamMode != 0 ? 3 : 2;
}

void QSmartPlayMgr::setTitle(const QString& title)
{
    m_title = title;
}

void QSmartPlayMgr::setIdentity(const QString& id, const QString& name, int channel)
{
    m_deviceId = id;
    m_title = name;
    m_channel = channel;
}

void QSmartPlayMgr::identity(QString& id, QString& name, int& channel) const
{
    id = m_deviceId;
    name = m_title;
    channel = m_channel;
}

void QSmartPlayMgr::setAbilities(bool audio, bool talk, bool ptz)
{
    m_audioAbility = audio;
    m_talkAbility = talk;
    m_ptzAbility = ptz;
}

void QSmartPlayMgr::abilities(bool& audio, bool& talk, bool& ptz) const
{
    audio = m_audioAbility;
    talk = m_talkAbility;
    ptz = m_ptzAbility;
}

void QSmartPlayMgr::showMessage(const QString& text, int)
{
    // Hidden decorations show nothing.
    if (!m_decorationsHidden) {
        m_message = text;
    }
}

void QSmartPlayMgr::setWebMoving(bool moving)
{
    if (!m_decorationsHidden) {
        m_webMoving = moving;
    }
}

void QSmartPlayMgr::setDecorationsVisible(bool visible)
{
    m_decorationsHidden = !visible;
    if (visible) {
        emit sgnRefreshToolbarTalkState(m_talkState);
        emit sgnRefreshToolbarRecordState(m_recordState);
    }
}

void QSmartPlayMgr::OnStopVideo()
{
    emit sgnCloseVideo(m_windowIndex);
}

void QSmartPlayMgr::OnStartReplay()
{
    emit sgnStartReplay(m_windowIndex);
}

void QSmartPlayMgr::enterEvent(QEvent*)
{
    if (m_decorationsHidden) {
        return;
    }
    if (QSmartWnd::dragPlayPending()) {
        emit sgnDoDragPlay();
        return;
    }
    // Playback of recordings keeps the pointer to itself.
    if (playing() && m_container->playMode() != 0) {
        return;
    }
    emit sgnChildActive(this, ActiveEnter);
}

void QSmartPlayMgr::leaveEvent(QEvent*)
{
    emit sgnChildActive(this, ActiveLeave);
}

void QSmartPlayMgr::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    setScale(m_container->scaleMode());
}

} // namespace SWM
