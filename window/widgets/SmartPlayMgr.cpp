#include "window/widgets/SmartPlayMgr.h"

#include <QCoreApplication>
#include <QCursor>
#include <QResizeEvent>
#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/SmartWnd.h"
#include "window/widgets/SmartWndVideo.h"
#include "window/widgets/SuspendCenterToast.h"
#include "window/widgets/SuspendToolStrip.h"
#include "window/widgets/Toast.h"
#include "window/widgets/TopToolbar.h"

namespace SWM {

namespace {

// How long a failure or the end of a stream waits while the cell records,
// so that the recording's own message shows first. Precise: a coarse timer
// of this length may fire early.
constexpr int kRecordingWaitMs = 2500;
// Height of the strip and of the toolbar.
constexpr int kBarHeight = 35;

// A floating decoration: a window of its own that the cell moves.
void makeFloating(QWidget* decoration)
{
    decoration->raise();
    decoration->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    decoration->setAttribute(Qt::WA_TranslucentBackground);
}

// Strip hidden, close button hidden, toolbar hidden unless it shows the
// recording clock or the talk mark.
void hideBars(qSuspendToolStrip* strip, qTopToolbar* toolbar, bool keepToolbar)
{
    if (strip != nullptr) {
        strip->hide();
    }
    if (toolbar != nullptr) {
        toolbar->closeButton()->hide();
        if (!keepToolbar) {
            toolbar->hide();
        }
    }
}

} // namespace

QSmartPlayMgr::QSmartPlayMgr(QSmartWnd* container, int index)
    : QWidget(container), m_container(container), m_position(index), m_windowIndex(index)
{
    registerStreamStateType();
    setAcceptDrops(true);
    m_video = new QSmartWndVideo(this);
    // Queued: they act after the event that raised them.
    connect(this, &QSmartPlayMgr::sgnSetToolBarVisible, this, &QSmartPlayMgr::slotSetToolBarVisible,
            Qt::QueuedConnection);
    connect(this, &QSmartPlayMgr::sgnReplayBtnSleep, this, &QSmartPlayMgr::slotReplayBtnSleep, Qt::QueuedConnection);
    connect(this, &QSmartPlayMgr::sgnRefreshBtnSleep, this, &QSmartPlayMgr::slotRefreshBtnSleep,
            Qt::QueuedConnection);
    setAttribute(Qt::WA_MouseTracking);
}

QSmartPlayMgr::~QSmartPlayMgr()
{
    delete m_video;
    delete m_toolStrip;
    delete m_topToolbar;
    delete m_centreToast;
}

void QSmartPlayMgr::createDecorations()
{
    if (m_toolStrip == nullptr) {
        m_toolStrip = new qSuspendToolStrip(this, m_position);
        makeFloating(m_toolStrip);
        m_toolStrip->loadImages();
        m_toolStrip->hide();
        connect(m_toolStrip, &qSuspendToolStrip::sgnMouseLeave, this, &QSmartPlayMgr::OnMouseLeave);
        connect(m_toolStrip, &qSuspendToolStrip::sgnOpenAudio, this, &QSmartPlayMgr::sgnOpenAudio);
        connect(m_toolStrip, &qSuspendToolStrip::sgnOpenPtz, this, &QSmartPlayMgr::sgnOpenPtz);
        connect(m_toolStrip, &qSuspendToolStrip::sgnOpenRecord, this, &QSmartPlayMgr::sgnOpenRecord);
        connect(m_toolStrip, &qSuspendToolStrip::sgnSnapShot, this, &QSmartPlayMgr::sgnSnapShot);
        connect(m_toolStrip, &qSuspendToolStrip::sgnChangeStreamType, this, &QSmartPlayMgr::sgnChangeStreamType);
        connect(m_toolStrip, &qSuspendToolStrip::sgnOpenTalk, this, &QSmartPlayMgr::sgnOpenTalk);
    }
    if (m_topToolbar == nullptr) {
        m_topToolbar = new qTopToolbar(this, m_position);
        makeFloating(m_topToolbar);
        m_topToolbar->loadImages();
        m_topToolbar->hide();
        connect(m_topToolbar, &qTopToolbar::sgnMouseLeave, this, &QSmartPlayMgr::OnMouseLeave);
        connect(m_topToolbar, &qTopToolbar::sgnMouseEnter, this, &QSmartPlayMgr::OnMouseEnter);
        connect(m_topToolbar, &qTopToolbar::sgnCloseVideo, this, &QSmartPlayMgr::OnStopVideo);
    }
    if (m_centreToast == nullptr) {
        m_centreToast = new qSuspendCenterToast(this);
    }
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
    followGeometry();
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
    if (m_toolStrip != nullptr) {
        m_toolStrip->setStreamState(state);
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->setStreamState(state);
    }
    if (m_centreToast == nullptr) {
        return;
    }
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
    if (m_centreToast == nullptr) {
        return;
    }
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
    if (m_toolStrip != nullptr) {
        m_toolStrip->setRecordState(state);
    }
    if (m_playMode != 0 && m_topToolbar != nullptr) {
        m_topToolbar->closeButton()->hide();
    }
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
    if (m_toolStrip != nullptr) {
        emit sgnChangeAudioState(on);
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->setAudioState(on);
    }
}

void QSmartPlayMgr::setSnapshotResult(bool ok)
{
    m_snapshotResult = ok;
    if (m_toolStrip != nullptr) {
        m_toolStrip->setSnapshotResult(ok);
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->setSnapshotResult(ok);
    }
    if (m_centreToast != nullptr) {
        m_centreToast->showSnapshotResult(ok);
    }
}

void QSmartPlayMgr::setPtzState(bool on)
{
    m_ptzState = on;
    if (m_topToolbar != nullptr) {
        m_topToolbar->refreshPtzState(on ? 1 : 0);
    }
    if (m_toolStrip != nullptr) {
        m_toolStrip->setPtzState(on ? 1 : 0);
    }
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
    if (m_toolStrip != nullptr) {
        m_toolStrip->setStreamType(m_streamType);
    }
}

void QSmartPlayMgr::setTitle(const QString& title)
{
    m_title = title;
    if (m_toolStrip != nullptr) {
        m_toolStrip->setTickerText(title);
    }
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
    if (m_toolStrip != nullptr) {
        m_toolStrip->setAbilities(audio, talk, ptz);
    }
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

void QSmartPlayMgr::addReceivedBytes(int bytes)
{
    if (m_toolStrip != nullptr) {
        m_toolStrip->addBytes(bytes);
    }
}

long long QSmartPlayMgr::receivedBytes() const
{
    return m_toolStrip != nullptr ? m_toolStrip->byteTotal() : 0;
}

bool QSmartPlayMgr::recordClockRunning() const
{
    return m_topToolbar != nullptr && m_topToolbar->recordClockRunning();
}

bool QSmartPlayMgr::bitRateRunning() const
{
    return m_toolStrip != nullptr && m_toolStrip->bitRateRunning();
}

QString QSmartPlayMgr::message() const
{
    return m_centreToast != nullptr ? m_centreToast->toast()->text() : QString();
}

void QSmartPlayMgr::startRecordClock()
{
    if (m_topToolbar == nullptr) {
        return;
    }
    // Playback shows no toolbar on enter; the clock needs it shown.
    if (m_playMode != 0) {
        m_topToolbar->placeOver(this);
        m_topToolbar->show();
    }
    m_topToolbar->startRecordTime();
}

void QSmartPlayMgr::stopRecordClock()
{
    if (m_topToolbar != nullptr) {
        m_topToolbar->stopRecordTime();
    }
}

void QSmartPlayMgr::startBitRate()
{
    if (m_toolStrip != nullptr) {
        m_toolStrip->startBitRate();
    }
}

void QSmartPlayMgr::stopBitRate()
{
    if (m_toolStrip != nullptr) {
        m_toolStrip->stopBitRate();
    }
}

void QSmartPlayMgr::showMessage(const QString& text, int seconds)
{
    // Hidden decorations show nothing.
    if (!m_decorationsHidden && m_centreToast != nullptr) {
        m_centreToast->showMessage(text, seconds);
    }
}

void QSmartPlayMgr::clearMessage()
{
    if (m_centreToast != nullptr) {
        m_centreToast->clearToast();
    }
}

void QSmartPlayMgr::resetDecorations()
{
    if (m_topToolbar != nullptr) {
        m_topToolbar->stopTalkMark();
        m_topToolbar->stopRecordTime();
    }
    if (m_centreToast != nullptr) {
        m_centreToast->clearToast();
    }
    if (m_toolStrip != nullptr) {
        m_toolStrip->stopBitRate();
    }
}

void QSmartPlayMgr::followGeometry()
{
    if (m_centreToast != nullptr) {
        m_centreToast->follow();
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->placeOver(this);
    }
}

void QSmartPlayMgr::setWebMoving(bool moving)
{
    if (m_decorationsHidden) {
        return;
    }
    if (m_centreToast != nullptr && !m_centreToast->isClosed()) {
        if (moving) {
            m_toastWasSuspended = m_centreToast->isSuspended();
            m_centreToast->suspendToast();
        } else if (!m_toastWasSuspended) {
            m_centreToast->resumeToast();
        }
    }
    if (m_topToolbar != nullptr) {
        if (moving) {
            m_toolbarWasHidden = !m_topToolbar->isVisible();
            m_topToolbar->hide();
        } else if (!m_toolbarWasHidden) {
            m_topToolbar->placeOver(this);
            m_topToolbar->show();
        }
    }
}

void QSmartPlayMgr::setDecorationsVisible(bool visible)
{
    m_decorationsHidden = !visible;
    if (visible) {
        if (m_centreToast != nullptr) {
            m_centreToast->resumeToast();
        }
        emit sgnRefreshToolbarTalkState(m_talkState);
        emit sgnRefreshToolbarRecordState(m_recordState);
        return;
    }
    if (m_centreToast != nullptr) {
        m_centreToast->suspendToast();
    }
    if (m_toolStrip != nullptr) {
        m_toolStrip->hide();
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->hide();
    }
}

bool QSmartPlayMgr::cursorInside() const
{
    return rect().contains(mapFromGlobal(QCursor::pos()));
}

void QSmartPlayMgr::showStrip()
{
    if (m_toolStrip == nullptr || !m_container->bottomToolStripVisible) {
        return;
    }
    const QPoint topLeft = mapToGlobal(QPoint(0, 0));
    m_toolStrip->move(topLeft.x(), topLeft.y() + height() - kBarHeight);
    m_toolStrip->resize(width(), kBarHeight);
    m_toolStrip->relayout();
    m_toolStrip->show();
}

void QSmartPlayMgr::showToolbar(bool withCloseButton)
{
    if (m_topToolbar == nullptr || !m_container->topToolBarVisible) {
        return;
    }
    if (withCloseButton) {
        m_topToolbar->closeButton()->show();
    }
    m_topToolbar->move(mapToGlobal(QPoint(0, 0)));
    m_topToolbar->resize(width(), kBarHeight);
    m_topToolbar->relayout();
    m_topToolbar->show();
}

void QSmartPlayMgr::slotSetToolBarVisible(bool visible)
{
    if (!visible) {
        if (m_toolStrip != nullptr) {
            m_toolStrip->hide();
        }
        if (m_topToolbar != nullptr) {
            m_topToolbar->hide();
        }
        return;
    }
    if (m_container->playMode() != 0 || m_decorationsHidden || !cursorInside()) {
        return;
    }
    showStrip();
    showToolbar(false);
}

void QSmartPlayMgr::OnMouseLeave()
{
    if (!cursorInside()) {
        hideBars(m_toolStrip, m_topToolbar, m_recordState == 2 || m_talkState == 4);
    }
}

void QSmartPlayMgr::OnMouseEnter()
{
    if (!m_decorationsHidden) {
        showStrip();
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
    if (playing()) {
        // Playback of recordings keeps the pointer to itself.
        if (m_container->playMode() != 0) {
            return;
        }
        showStrip();
        showToolbar(true);
    }
    emit sgnChildActive(this, ActiveEnter);
}

void QSmartPlayMgr::leaveEvent(QEvent*)
{
    // The pointer moved onto a decoration: still over the cell.
    const QPoint cursor = QCursor::pos();
    for (const QWidget* decoration : {static_cast<QWidget*>(m_toolStrip), static_cast<QWidget*>(m_topToolbar)}) {
        if (decoration != nullptr && decoration->isVisible() && decoration->geometry().contains(cursor)) {
            return;
        }
    }
    hideBars(m_toolStrip, m_topToolbar, m_recordState == 2 || m_talkState == 4);
    emit sgnChildActive(this, ActiveLeave);
}

void QSmartPlayMgr::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_toolStrip != nullptr) {
        m_toolStrip->hide();
    }
    setScale(m_container->scaleMode());
}

} // namespace SWM
