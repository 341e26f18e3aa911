/*
 * Runs one cell of the video grid: it fits the video surface into the cell, stores the stream,
 * record, talk and sound states, and passes them to a bottom strip, a top toolbar and a centre
 * toast. Strip and toolbar are windows of their own, so the cell has to place them in screen
 * coordinates. They are null until createDecorations runs, and values set before that are stored
 * but not handed over later by it. Mouse, wheel and drop events leave as sgnChildActive with an
 * action and its data.
 */
#include "window/widgets/SmartPlayMgr.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPair>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QWheelEvent>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/SelRegion.h"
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
// A held left button that moves the pointer further than this from the
// press starts dragging the cell.
constexpr int kDragDistance = 30;
// What a dragged cell carries: its position as decimal Latin-1 text.
const char kCellDragFormat[] = "QSmartWnd-Dragdrop";
// What the hosting application's device tree drops: "number,number".
const char kTreeDragFormat[] = "QTreeWnd-Dragdrop";

// The one range frame of the process. Whichever cell or container holds it
// may go first; the guard then reads null and the next user makes another.
QPointer<QSelRegion> g_selectionFrame;

// A floating decoration: a window of its own that the cell moves.
void makeFloating(QWidget* decoration)
{
    // Changing the flags hides a widget but keeps its parent, so the cell still owns the window
    // and a show() is needed before it is seen. On Windows the translucent background works only
    // together with the frameless hint.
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

// Position and window index start out equal. Cell drags carry the position, the close and replay
// signals the window index.
QSmartPlayMgr::QSmartPlayMgr(QSmartWnd* container, int index)
    : QWidget(container), m_container(container), m_position(index), m_windowIndex(index)
{
    registerStreamStateType();
    setAcceptDrops(true);
    m_video = new QSmartWndVideo(this);
    // Moves over the picture pass on to the cell only when the surface
    // tracks them too.
    m_video->setMouseTracking(true);
    // The first cell makes the frame as its child; later cells find it and make none.
    if (g_selectionFrame.isNull()) {
        g_selectionFrame = new QSelRegion(this);
    }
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
    // The shared frame goes with the cell or container holding it: other
    // containers' cells make their own again.
    if (g_selectionFrame != nullptr && g_selectionFrame->parentWidget() == this) {
        delete g_selectionFrame;
    }
    // Deleted before QWidget's destructor gets to the children. Each removes itself from the cell,
    // so none is deleted twice, and a decoration never made is null, which delete accepts.
    delete m_video;
    delete m_toolStrip;
    delete m_topToolbar;
    delete m_centreToast;
}

// Makes only what is missing, so a second call adds neither windows nor connections. The strip's
// requests are passed on signal to signal; the cell's own state changes only when the matching
// setter is called.
void QSmartPlayMgr::createDecorations()
{
    if (m_toolStrip == nullptr) {
        m_toolStrip = new qSuspendToolStrip(this, m_position);
        makeFloating(m_toolStrip);
        m_toolStrip->loadImages();
        m_toolStrip->hide();
        // The bars are separate windows, so a pointer leaving one for the desktop raises no
        // leaveEvent on the cell. Their own signals lead to the same hiding.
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

// StreamShownPlaying counts as playing here, although showStrip shows the strip for StreamPlaying
// alone.
bool QSmartPlayMgr::playing() const
{
    return m_streamState == StreamPlaying || m_streamState == StreamShownPlaying;
}

// Fits the largest area of the chosen ratio into the cell and centres it. Modes 1 to 7 come from
// the table, mode 8 takes the container's shape or a fixed 973 by 705, and any other mode leaves
// the ratio at 0, which fills the cell.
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
        // Full width is tried first, full height if that is too tall. At 4:3 an 800 by 500 cell
        // gives h = 800 * 3 / 4 = 600, over 500, so h = 500 and w = 500 * 4 / 3 = 666. At 16:9, h
        // = 450 fits and w stays 800.
        h = cellWidth * ratioH / ratioW;
        if (h > cellHeight) {
            h = cellHeight;
            w = cellHeight * ratioW / ratioH;
        }
    }
    m_video->resize(w, h);
    // Halves the space left over: a 666 by 500 picture in an 800 by 500 cell starts at (67, 0).
    // Mouse points are therefore mapped to the surface before use.
    m_video->move((cellWidth - w) / 2, (cellHeight - h) / 2);
    followGeometry();
}

void QSmartPlayMgr::setLogo(int splitCount, bool single)
{
    m_video->setLogo(splitCount, single);
}

void QSmartPlayMgr::setStreamState(int state)
{
    // Stored first, because playing() below and the delayed slot later both read it.
    m_streamState = state;
    if (playing()) {
        // Not sent for StreamShownPlaying, nor while the decorations are hidden;
        // setDecorationsVisible sends the talk state again when they return.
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
    // A failure while recording takes the slow way through slotRefreshBtnSleep; other states are
    // announced at once. Without a toast neither happens.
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
    // Reads the state as it is now: a stream that plays again within the 2.5 seconds is announced
    // as playing, not as the failure that started the wait.
    emit sgnChangeStreamState(static_cast<SmartWnd_Stream_State>(m_streamState));
}

void QSmartPlayMgr::showReplay()
{
    m_barsEnabled = false;
    if (m_centreToast == nullptr) {
        return;
    }
    // The timer ends in showReplay again, so this test is repeated: if the record state is still
    // 2, another 2500 ms begin, until recording has stopped and the replay text can show.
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
    // In playback startRecordClock puts the toolbar on screen for the clock, but without a close
    // button.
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
    // Only 1 means shared; any other number clears the flag.
    m_shared = state == 1;
}

void QSmartPlayMgr::setAlarmState(bool on)
{
    m_alarmState = on;
}

void QSmartPlayMgr::setStreamType(int streamMode)
{
    // Zero becomes type 2, any other mode type 3. The field and the strip hold the mapped number,
    // not the caller's.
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

// Leaves the strip's ticker as it is, unlike setTitle. Both write the same field, so identity()
// gives the name or title set last.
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

// The strip does the counting. Bytes that come before it exists are not counted, and
// receivedBytes() reads 0 until then.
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
        // Placed before it is shown, so that it does not appear first at an old spot.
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

// Stops what runs on in the decorations. The record, talk and stream states stored in the cell
// stay as they are, so the caller sets those separately.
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

// Places hidden bars too. placeStrip makes no null check of its own and relies on the one here and
// in showStrip.
void QSmartPlayMgr::followGeometry()
{
    if (m_centreToast != nullptr) {
        m_centreToast->follow();
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->placeOver(this);
    }
    if (m_toolStrip != nullptr) {
        placeStrip();
    }
}

// Hides toast and toolbar while the page moves and brings back only what was showing before. The
// calls come in pairs: each true records what is visible, so a second true before the false would
// record the bars as already hidden.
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
            // A toast suspended before the move stays suspended; one that was closed is not
            // touched at all.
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
        // The strip is not shown here; it comes back when the pointer next enters. The toolbar's
        // receivers get the stored talk and record states, which may have changed while it was
        // hidden.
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
    // Takes the live cursor, not an event's point, so queued slots and signals from the bars get a
    // current answer.
    return rect().contains(mapFromGlobal(QCursor::pos()));
}

void QSmartPlayMgr::showStrip()
{
    if (m_toolStrip == nullptr || !m_container->bottomToolStripVisible) {
        return;
    }
    placeStrip();
    // Its layout shows it while the stream plays and hides it otherwise; a
    // strip shown in state 3 would be an empty window catching clicks.
    m_toolStrip->relayout();
    if (m_streamState == StreamPlaying) {
        m_toolStrip->show();
    }
}

void QSmartPlayMgr::placeStrip()
{
    // The bars are windows, so they are moved in screen coordinates. For a cell 450 high with its
    // corner at (100, 50) the strip starts at y = 50 + 450 - 35 = 465, inside the cell's lower
    // edge.
    const QPoint topLeft = mapToGlobal(QPoint(0, 0));
    m_toolStrip->move(topLeft.x(), topLeft.y() + height() - kBarHeight);
    m_toolStrip->resize(width(), kBarHeight);
}

void QSmartPlayMgr::showToolbar(bool withCloseButton)
{
    if (m_topToolbar == nullptr || !m_container->topToolBarVisible) {
        return;
    }
    // False leaves the button as it was and does not hide it; callers that want it gone hide it
    // themselves.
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
    // This slot runs queued, so play mode and pointer are judged now, not when the stream state
    // changed. Hiding above needs no such test.
    if (m_container->playMode() != 0 || m_decorationsHidden || !cursorInside()) {
        return;
    }
    showStrip();
    showToolbar(false);
}

void QSmartPlayMgr::OnMouseLeave()
{
    // Moving from a bar onto the picture is no leaving. Record state 2 and talk state 4 keep the
    // toolbar up, since it carries the clock and the talk mark.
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
    // A pending drag play takes this enter for itself: no bars show and no ActiveEnter is sent.
    if (QSmartWnd::dragPlayPending()) {
        emit sgnDoDragPlay();
        return;
    }
    if (playing()) {
        // Playback of recordings keeps the pointer to itself.
        if (m_container->playMode() != 0) {
            // Leaves before ActiveEnter as well. A playback cell whose stream is not playing still
            // sends it.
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
    // For a window of its own geometry() is in screen coordinates, so it compares directly with
    // the cursor. Without this test, showing a bar under the pointer would hide it again at once.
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
    // Stays hidden until the next showStrip, while setScale refits the picture and places both
    // bars for the new size.
    if (m_toolStrip != nullptr) {
        m_toolStrip->hide();
    }
    setScale(m_container->scaleMode());
}

QSelRegion* QSmartPlayMgr::selectionFrame()
{
    // Null when the frame's last holder is gone; sharedFrame makes a new one instead.
    return g_selectionFrame;
}

QSelRegion* QSmartPlayMgr::sharedFrame()
{
    if (g_selectionFrame.isNull()) {
        g_selectionFrame = new QSelRegion(this);
    }
    return g_selectionFrame;
}

// Turns an offset from the centre, y growing downwards, into one of eight directions: 1 up, 2
// down, 3 left, 4 right, 5 left-up, 6 left-down, 7 right-up, 8 right-down. Each covers 45 degrees,
// with borders at 22.5 and 67.5. A zero offset gives 3.
int QSmartPlayMgr::direction(int dx, int dy)
{
    static const double pi = 3.1415926;
    static const double t1 = std::tan(pi / 8);
    static const double t2 = std::tan(3 * pi / 8);
    if (dx == 0) {
        return dy > 0 ? 2 : (dy < 0 ? 1 : 3);
    }
    if (dy == 0) {
        return dx > 0 ? 4 : 3;
    }
    // Horizontal, diagonal, vertical for each sign of dx and dy.
    static const int byQuadrant[2][2][3] = {
        {{3, 5, 1}, {3, 6, 2}}, // dx < 0: dy < 0, dy > 0
        {{4, 7, 1}, {4, 8, 2}}, // dx > 0: dy < 0, dy > 0
    };
    const double a = std::abs(dx);
    const double b = std::abs(dy);
    // With a = 100 the borders lie near 41.4 and 241.4. So (100, 30) is sector 0 and gives 4,
    // (100, 50) is sector 1 and gives 8, and (100, 300) is sector 2 and gives 2.
    const int sector = b < a * t1 ? 0 : (b <= a * t2 ? 1 : 2);
    return byQuadrant[dx > 0 ? 1 : 0][dy > 0 ? 1 : 0][sector];
}

QPoint QSmartPlayMgr::onSurface(const QPoint& cellPoint) const
{
    return m_video->mapFromParent(cellPoint);
}

QPoint QSmartPlayMgr::clampedToSurface(const QPoint& surfacePoint) const
{
    // On an 800 by 450 surface (900, -5) becomes (799, 0). The inner max keeps the upper bound
    // from falling below 0 on an empty surface, which std::clamp does not allow.
    return QPoint(std::clamp(surfacePoint.x(), 0, std::max(m_video->width() - 1, 0)),
                  std::clamp(surfacePoint.y(), 0, std::max(m_video->height() - 1, 0)));
}

bool QSmartPlayMgr::fromThisContainer(const QObject* source) const
{
    // A source that is no cell, null included, passes; dropEvent therefore tests for null itself.
    const auto* cell = qobject_cast<const QSmartPlayMgr*>(source);
    return cell == nullptr || cell->m_container == m_container;
}

void QSmartPlayMgr::mousePressEvent(QMouseEvent* event)
{
    const QPoint surfacePoint = onSurface(event->pos());
    if (m_ptzMode && event->button() == Qt::LeftButton) {
        static const char* const cursors[] = {"mouse_up",       "mouse_down",      "mouse_left",
                                              "mouse_right",    "mouse_leftup",    "mouse_leftdown",
                                              "mouse_rightup",  "mouse_rightdown"};
        const QPoint p = clampedToSurface(surfacePoint);
        const QRect surface = m_video->geometry();
        m_videoCentre = QPoint(surface.left() + surface.width() / 2, surface.top() + surface.height() / 2);
        // Point and centre both in the cell: the surface may sit off the
        // cell's corner.
        const QPoint offset = p + surface.topLeft() - m_videoCentre;
        // For an 800 by 450 surface at (0, 25) the centre is (400, 250). A press at cell point
        // (700, 250) is (700, 225) on the surface, the offset is (300, 0) and d is 4, so
        // cursors[3], mouse_right, is used.
        const int d = direction(offset.x(), offset.y());
        const QPixmap picture(QDir::currentPath() + QStringLiteral("/skin/theme/cur/") +
                              QLatin1String(cursors[d - 1]) + QStringLiteral(".png"));
        // Without the picture file the cursor stays as it was, but the direction is still sent.
        if (!picture.isNull()) {
            setCursor(QCursor(picture, picture.width() / 2, picture.height() / 2));
        }
        emit sgnChildActive(this, ActivePtzPress, d);
    }
    if (m_rangeSelectMode) {
        // In range mode the press point is in surface coordinates, otherwise in cell coordinates.
        // The move and release handlers read it by the same mode.
        m_pressPoint = surfacePoint;
        QSelRegion* frame = sharedFrame();
        if (frame->parentWidget() != m_container) {
            // The container outlives a single cell, so the frame moves to it. The flags must be
            // given again: setParent without them would turn the frame into an ordinary child
            // widget.
            frame->setParent(m_container, Qt::ToolTip);
        }
    } else {
        m_pressPoint = event->pos();
    }
    if (event->button() == Qt::LeftButton) {
        emit sgnChildActive(this, ActiveLeftPress, surfacePoint);
    }
    // Sent for every button, and after the left press, so a receiver sees ActiveLeftPress before
    // the cell is selected.
    emit sgnChildActive(this, ActiveSelect);
}

void QSmartPlayMgr::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint p = onSurface(event->pos());
    // Comes before the range test, so a right click in range mode opens no selection and sends no
    // ActiveClick.
    if (event->button() == Qt::RightButton) {
        emit sgnChildActive(this, ActiveRightClick, p);
        return;
    }
    if (m_rangeSelectMode) {
        // A press beside the picture selects nothing, and is no click.
        if (!m_video->rect().contains(m_pressPoint)) {
            return;
        }
        m_currentPoint = clampedToSurface(p);
        // The two corners are not put in order: a press at (100, 80) released at (40, 30) gives
        // width -59 and height -49, so the receiver can tell the drag's direction. A release
        // without a move gives a 1 by 1 range. ActiveClick follows in either case.
        emit sgnChildActive(this, ActiveRange, QRect(m_pressPoint, m_currentPoint));
        if (g_selectionFrame != nullptr) {
            g_selectionFrame->hide();
        }
    }
    emit sgnChildActive(this, ActiveClick, p);
}

void QSmartPlayMgr::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A quick second press of another button is a press like the first.
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // Both bars go before the signal, since the cell's size may change during it; they are placed
    // again afterwards from the new geometry.
    if (m_toolStrip != nullptr) {
        m_toolStrip->hide();
    }
    if (m_topToolbar != nullptr) {
        m_topToolbar->hide();
    }
    const QPoint p = onSurface(event->pos());
    emit sgnChildActive(this, ActiveDoubleClick, QPoint(std::max(p.x(), 0), std::max(p.y(), 0)));
    // The container may have made the cell fill it, or put it back.
    showToolbar(false);
    if (m_playMode != 0 && m_topToolbar != nullptr) {
        m_topToolbar->closeButton()->hide();
    }
    showStrip();
}

void QSmartPlayMgr::mouseMoveEvent(QMouseEvent* event)
{
    const bool leftHeld = (event->buttons() & Qt::LeftButton) != 0;
    // The frame follows a held button only: with tracking on, moves after
    // the release would bring it back.
    if (m_rangeSelectMode && leftHeld) {
        const QPoint p = onSurface(event->pos());
        // A press beside the picture draws no frame, and neither does a pointer still on its press
        // point. ActiveMove is not sent then.
        if (!m_video->rect().contains(m_pressPoint) || p == m_pressPoint) {
            return;
        }
        m_currentPoint = clampedToSurface(p);
        // The upper left corner of both points, whichever way the drag goes, in screen coordinates
        // because the frame is a window.
        const QPoint topLeft = m_video->mapToGlobal(
            QPoint(std::min(m_currentPoint.x(), m_pressPoint.x()), std::min(m_currentPoint.y(), m_pressPoint.y())));
        QSelRegion* frame = sharedFrame();
        frame->setGeometry(QRect(topLeft, QSize(std::abs(m_currentPoint.x() - m_pressPoint.x() + 1),
                                                std::abs(m_currentPoint.y() - m_pressPoint.y() + 1))));
        if (frame->isHidden()) {
            frame->show();
        }
    } else if (leftHeld && !m_rangeSelectMode) {
        m_currentPoint = event->pos();
        if (std::abs(m_currentPoint.x() - m_pressPoint.x() + 1) > kDragDistance ||
            std::abs(m_currentPoint.y() - m_pressPoint.y() + 1) > kDragDistance) {
            auto* data = new QMimeData;
            // Cell 2 carries the text "2", which dropEvent of the target cell turns back into a
            // number. The drag object takes over the data.
            data->setData(QLatin1String(kCellDragFormat), QByteArray::number(m_position));
            auto* drag = new QDrag(this);
            drag->setMimeData(data);
            const QPointer<QSmartPlayMgr> self(this);
            // Returns once the drop is done.
            drag->exec(Qt::MoveAction);
            // Events run while exec waits, and the cell may be deleted among them; no member may
            // be touched after that.
            if (self.isNull()) {
                return;
            }
        }
    }
    emit sgnChildActive(this, ActiveMove);
}

void QSmartPlayMgr::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    // A usual wheel notch is 120, so -240 gives -2. The larger axis counts, the vertical one on a
    // tie. Smaller turns, such as 60, divide to 0 and are still sent.
    const int steps = (std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y()) / 120;
    emit sgnChildActive(this, m_ptzMode ? ActivePtzWheel : ActiveWheel, steps);
}

void QSmartPlayMgr::dragEnterEvent(QDragEnterEvent* event)
{
    const QMimeData* data = event->mimeData();
    // A cell onto itself is no move; a cell of another container's grid is
    // no place of this one.
    if ((data->hasFormat(QLatin1String(kCellDragFormat)) || data->hasFormat(QLatin1String(kTreeDragFormat))) &&
        event->source() != this && fromThisContainer(event->source())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void QSmartPlayMgr::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    QObject* source = event->source();
    // Other applications' drags carry nothing this grid knows.
    if (source == nullptr || !fromThisContainer(source) ||
        (!data->hasFormat(QLatin1String(kCellDragFormat)) && !data->hasFormat(QLatin1String(kTreeDragFormat)))) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The source object decides between a cell and the tree, not the format it carries.
    if (qobject_cast<QSmartPlayMgr*>(source) != nullptr) {
        // Not a number reads as position 0.
        const int from = data->data(QLatin1String(kCellDragFormat)).toInt();
        // The pair is source position, then target position: cell 2 dropped on cell 5 sends (2,
        // 5). The exchange itself is left to the receiver.
        emit sgnChildActive(this, ActiveCellDrop, QVariant::fromValue(QPair<int, int>(from, m_position)));
        return;
    }
    // The tree's bytes go on unread; their form is not checked here.
    emit sgnChildActive(this, ActiveTreeDrop, data->data(QLatin1String(kTreeDragFormat)));
}

} // namespace SWM
