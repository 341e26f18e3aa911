/*
 * Turns the stream, record and talk states of a cell into animations and messages on one toast.
 * The states arrive through queued connections made by name, so a parent lacking a signal is
 * simply not listened to. Stream and talk requests share one timer: startLoading starts it,
 * endLoading merely records the outcome while it runs, and slotLoadingTimer closes the animation
 * and shows the result. m_mode carries that outcome between them, and m_talkPending tells a talk
 * request's time-out from a stream's. A click on the toast's picture restarts the animation and
 * goes out as sgnReplay.
 */
#include "window/widgets/SuspendCenterToast.h"

#include <QDir>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include "window/widgets/Toast.h"

namespace {

const int kTickMs = 300;
const int kShortTextMs = 2000;
const int kTalkTextDelayMs = 1000;
const int kLasting = -1;
const int kRefreshPicture = 0;
const int kReplayPicture = 1;

// Queued, and only where the sender has the signal: a plain widget as the
// play manager (a cell without its states) gives no connection warnings.
void connectFromPlayManager(QObject* playManager, const char* signal, QObject* receiver, const char* slot)
{
    const QMetaObject* meta = playManager->metaObject();
    // SIGNAL() prefixes the code digit; the index wants the bare signature.
    if (meta->indexOfSignal(QMetaObject::normalizedSignature(signal + 1).constData()) < 0) {
        return;
    }
    QObject::connect(playManager, signal, receiver, slot, Qt::QueuedConnection);
}

} // namespace

qSuspendCenterToast::qSuspendCenterToast(QWidget* playManager)
    : QObject(playManager),
      m_toast(new qToast(playManager)),
      m_loadingTimer(new QTimer(this))
{
    const QString skin = QDir::currentPath() + QStringLiteral("/skin/");
    m_loadingImages[0] = skin + QStringLiteral("video_loading_1.png");
    m_loadingImages[1] = skin + QStringLiteral("video_loading_2.png");
    m_loadingImages[2] = skin + QStringLiteral("video_loading_3.png");
    // Queued connections store their arguments by registered type, so this has to come before a
    // stream state is delivered.
    SWM::registerStreamStateType();

    connect(m_loadingTimer, &QTimer::timeout, this, &qSuspendCenterToast::slotLoadingTimer, Qt::QueuedConnection);
    connect(m_toast, &qToast::sgnBtnClicked, this, &qSuspendCenterToast::slotReplay, Qt::QueuedConnection);
    if (playManager->metaObject()->indexOfSlot("OnStartReplay()") >= 0) {
        connect(this, SIGNAL(sgnReplay()), playManager, SLOT(OnStartReplay()), Qt::QueuedConnection);
    }
    connectFromPlayManager(playManager, SIGNAL(sgnChangeStreamState(SWM::SmartWnd_Stream_State)), this,
                           SLOT(slotRefreshStreamState(SWM::SmartWnd_Stream_State)));
    connectFromPlayManager(playManager, SIGNAL(sgnRefreshRecordState(int)), this, SLOT(slotRefreshRecordState(int)));
    connectFromPlayManager(playManager, SIGNAL(sgnRecordStreamFinished(QString)), this,
                           SLOT(slotShowReplay(QString)));
    connectFromPlayManager(playManager, SIGNAL(sgnRefreshTalkState(int)), this, SLOT(slotRefreshTalkState(int)));
}

qSuspendCenterToast::~qSuspendCenterToast()
{
    delete m_toast;
    m_loadingTimer->stop();
    delete m_loadingTimer;
}

void qSuspendCenterToast::follow()
{
    m_toast->followTarget();
}

void qSuspendCenterToast::resumeToast()
{
    // The suspension is lifted first, then the toast is moved to its target and only then shown,
    // so it does not appear at an outdated place.
    m_toast->setSuspended(false);
    if (m_toast->mode() != 0) {
        m_toast->followTarget();
        m_toast->setPartsVisible(true);
    }
}

void qSuspendCenterToast::suspendToast()
{
    m_toast->setSuspended(true);
    m_toast->setPartsVisible(false);
}

bool qSuspendCenterToast::isSuspended() const
{
    return m_toast->isSuspended();
}

bool qSuspendCenterToast::isClosed() const
{
    return m_toast->isClosed();
}

void qSuspendCenterToast::showMessage(const QString& text, int seconds)
{
    m_toast->showText(text, seconds * 1000);
}

void qSuspendCenterToast::showSnapshotResult(bool ok)
{
    m_toast->showText(ok ? QObject::tr("抓图成功") : QObject::tr("抓图失败"), kShortTextMs);
}

void qSuspendCenterToast::clearToast()
{
    // Closing the toast under a running animation would not last, since the next tick would draw
    // an image again; the animation is ended through its mode instead.
    if (!m_loadingTimer->isActive()) {
        m_toast->closeToast();
    } else {
        endLoading(false);
    }
}

void qSuspendCenterToast::startLoading()
{
    m_mode = Loading;
    // A running animation keeps counting towards its time-out.
    if (!m_loadingTimer->isActive()) {
        m_tick = 0;
        m_loadingTimer->start(kTickMs);
    }
}

void qSuspendCenterToast::endLoading(bool failed)
{
    // With the timer running, the outcome waits for the next tick, up to 300 ms away. Without it,
    // the old toast is closed here and a failure is shown at once.
    m_mode = failed ? LoadFailed : LoadedWell;
    // The next tick ends the animation and shows the outcome.
    if (m_loadingTimer->isActive()) {
        return;
    }
    m_toast->closeToast();
    if (m_mode == LoadFailed) {
        showFailure();
    }
}

bool qSuspendCenterToast::loading() const
{
    return m_loadingTimer->isActive();
}

void qSuspendCenterToast::stopAnimation()
{
    m_loadingTimer->stop();
    m_tick = 0;
    m_toast->closeToast();
}

void qSuspendCenterToast::showFailure()
{
    // Relies on slotRefreshStreamState storing the new state before it calls endLoading; a key
    // mismatch gets a text without a refresh picture, as the stream cannot be shown by asking
    // again.
    if (m_streamState == SWM::StreamKeyMismatch) {
        m_toast->showText(QObject::tr("视频已加密, 请到手机端查看"), kLasting);
    } else {
        m_toast->showTextWithButton(QObject::tr("播放失败，点击刷新"), kRefreshPicture, true, kLasting);
    }
}

void qSuspendCenterToast::slotLoadingTimer()
{
    // A tick queued before the timer was stopped.
    if (!m_loadingTimer->isActive()) {
        return;
    }
    ++m_tick;
    // Ticks 1, 2 and 3 show images 1, 2 and 0, and so on. With the default limit of 100, tick 99
    // draws the last image and tick 100 gives up after 30 s.
    if (m_tick < m_timeoutTicks) {
        if (m_mode == Loading) {
            m_toast->showImage(m_loadingImages[m_tick % 3], false, kLasting);
            return;
        }
        // endLoading has changed the mode since the last tick. The animation is closed before the
        // failure appears, because stopAnimation closes whatever the toast shows.
        stopAnimation();
        // The animation is over, whoever started it.
        m_talkPending = false;
        if (m_mode == LoadFailed) {
            showFailure();
        }
        return;
    }
    // Leaving Loading matters beyond this call: slotRefreshTalkState starts no animation for a new
    // talk request while the mode is still Loading.
    m_mode = LoadFailed;
    stopAnimation();
    // A talk request that started the animation gets a short text; otherwise the message stays,
    // with a picture to click for another try.
    if (m_talkPending) {
        m_talkPending = false;
        m_toast->showText(QObject::tr("打开对讲超时"), kShortTextMs);
    } else {
        m_toast->showTextWithButton(QObject::tr("请求超时, 点击重试"), kRefreshPicture, true, kLasting);
    }
}

void qSuspendCenterToast::slotRefreshStreamState(SWM::SmartWnd_Stream_State state)
{
    // Stored before the switch because showFailure picks its text from it, possibly as late as the
    // next tick.
    m_streamState = state;
    switch (state) {
    case SWM::StreamRequesting:
        startLoading();
        break;
    case SWM::StreamPlaying:
    case SWM::StreamShownPlaying:
    case SWM::StreamIdle:
        endLoading(false);
        break;
    case SWM::StreamFailed:
    case SWM::StreamOpFailed:
    case SWM::StreamKeyMismatch:
        endLoading(true);
        break;
    default:
        break;
    }
}

void qSuspendCenterToast::slotRefreshRecordState(int state)
{
    QString text;
    switch (state) {
    case 0:
        text = QObject::tr("录像已保存");
        break;
    case 1:
        text = QObject::tr("录像异常，请检查磁盘");
        break;
    case 2:
        text = QObject::tr("录像已开启");
        break;
    default:
        text = QObject::tr("录像失败");
        break;
    }
    m_toast->showText(text, kShortTextMs);
}

void qSuspendCenterToast::slotShowReplay(QString text)
{
    // Stays until something replaces or closes it, as the user may click the picture to play the
    // recording again.
    m_toast->showTextWithButton(text, kReplayPicture, true, kLasting);
}

void qSuspendCenterToast::slotRefreshTalkState(int state)
{
    // Kept for slotTalkSleepTimer, which repeats this call with the newest state rather than the
    // one that started the delay.
    m_talkState = state;
    if (state == 0) {
        // A talk request while a stream loads shares its animation.
        if (m_mode != Loading) {
            startLoading();
            m_talkPending = true;
        }
        return;
    }
    if (m_loadingTimer->isActive()) {
        // The talk text follows once the animation has ended.
        endLoading(false);
        m_talkPending = false;
        // The delay of 1000 ms outlasts the 300 ms tick that ends the animation. A text shown now
        // would be closed by that tick. Naming this object as context drops the call if the object
        // is destroyed first.
        QTimer::singleShot(kTalkTextDelayMs, this, &qSuspendCenterToast::slotTalkSleepTimer);
        return;
    }
    switch (state) {
    case 1:
        m_toast->showText(QObject::tr("对讲失败"), kShortTextMs);
        break;
    case 4:
        m_toast->showText(QObject::tr("对讲启动"), kShortTextMs);
        break;
    case 6:
        // A failed talk reports its stop too; the failure stays the last word.
        if (m_toast->text() != QObject::tr("对讲失败")) {
            m_toast->showText(QObject::tr("对讲结束"), kShortTextMs);
        }
        break;
    default:
        break;
    }
}

void qSuspendCenterToast::slotReplay()
{
    // Starts the animation before the request goes out, so the click has a visible effect even
    // before a new stream state arrives.
    startLoading();
    emit sgnReplay();
}

void qSuspendCenterToast::slotTalkSleepTimer()
{
    slotRefreshTalkState(m_talkState);
}
