/*
 * Shows a bar at a cell while its stream plays: stream type, bit rate and a ticker on the left,
 * six buttons on the right. Clicks leave as the strip's own signals, talk clicks by way of
 * slotOpenTalk. States come back through the setters and through two signals of the parent, looked
 * up by name. The talk and audio states meet on the audio button, which is locked during a talk
 * and restored from m_audioOn afterwards. A one-second timer turns the running byte total into the
 * displayed rate.
 */
#include "window/widgets/SuspendToolStrip.h"

#include <QBrush>
#include <QContextMenuEvent>
#include <QDir>
#include <QFont>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"
#include "window/widgets/SkinImagePaths.h"
#include "window/widgets/Ticker.h"

namespace {

constexpr int kStripHeight = 35;
constexpr int kButtonBoxWidth = 165;
constexpr int kButtonBoxHeight = 30;
constexpr int kButtonHeight = 25;
constexpr int kButtonSpacing = 10;
constexpr int kBitRateIntervalMs = 1000;
constexpr int kStreamPlaying = 1;
constexpr int kTalking = 4;
constexpr int kRecording = 2;

using PictureSet = QString (SkinImagePaths::*)(ImageState) const;

// Shows a picture on a button the way the buttons do it themselves: the
// button takes the picture's size and stays flat.
void showPicture(QPushButton* button, PictureSet set, ImageState state)
{
    // The path getter comes in as a member pointer, so one helper serves every button and picture
    // set.
    const QPixmap picture((SkinImagePaths::instance()->*set)(state));
    button->setIcon(picture);
    button->setIconSize(picture.size());
    // A picture that fails to load has size 0 by 0 and shrinks the button to nothing. relayout
    // later overrides the height but leaves the width taken here.
    button->setFixedSize(picture.size());
    button->setFlat(true);
}

// Connects a signal of the play manager to a slot of the strip when the
// manager has it: any widget may hold the strip, and one without the signal
// simply tells it nothing.
void connectIfPresent(QObject* sender, const char* signature, const char* signal, QObject* receiver,
                      const char* slot, Qt::ConnectionType type)
{
    // The lookup wants the bare signature and the connection the SIGNAL() form with its code
    // digit, hence two parameters for one signal. A null sender is accepted and ignored.
    if (sender != nullptr && sender->metaObject()->indexOfSignal(signature) >= 0) {
        QObject::connect(sender, signal, receiver, slot, type);
    }
}

} // namespace

qSuspendToolStrip::qSuspendToolStrip(QWidget* playManager, int index)
    : QWidget(playManager),
      m_index(index)
{
    m_panel = new QWidget(this);
    m_panel->resize(width(), kStripHeight);
    m_panel->move(0, 0);
    QPalette palette = m_panel->palette();
    palette.setBrush(QPalette::All, QPalette::Window,
                     QBrush(QPixmap(QDir::currentPath() + QStringLiteral("/skin/vedio_bg_bottom.png"))));
    m_panel->setPalette(palette);
    // Without this the panel would not paint the window brush set in its palette, and the
    // background picture would stay unseen.
    m_panel->setAutoFillBackground(true);

    const QFont font(QStringLiteral("Microsoft YaHei"), 8);

    m_streamTypeLbl = new qStreamTypeLbl(m_panel);
    m_streamTypeLbl->setFont(font);
    m_streamTypeLbl->setStyleSheet(QStringLiteral("color:red;"));
    m_streamTypeLbl->setText(QStringLiteral("SD"));
    m_streamTypeLbl->setFixedHeight(15);

    m_bitRateLbl = new qBitRateLbl(m_panel);
    m_bitRateLbl->setFont(font);
    m_bitRateLbl->setAlignment(Qt::AlignLeft);
    m_bitRateLbl->setStyleSheet(QStringLiteral("color:#f2f2f2;"));
    m_bitRateLbl->setText(QStringLiteral("0kb/s"));
    m_bitRateLbl->setFixedHeight(15);

    m_ticker = new Ticker(m_panel);
    m_ticker->setFont(font);
    m_ticker->setStyleSheet(QStringLiteral("color:#f2f2f2;"));
    m_ticker->setFixedHeight(16);

    m_buttonBox = new QWidget(m_panel);
    m_buttonBox->setLayoutDirection(Qt::LeftToRight);
    m_snapshotBtn = new qSnapshotBtn(m_buttonBox, index);
    m_recordBtn = new qRecordBtn(m_buttonBox, index);
    m_talkBtn = new qTalkBtn(m_buttonBox, index);
    m_streamTypeBtn = new qStreamTypeSwitchBtn(m_buttonBox, index);
    m_ptzBtn = new qPtzControlBtn(m_buttonBox, index);
    m_audioBtn = new qAudioBtn(m_buttonBox, index);
    m_buttonLayout = new QHBoxLayout(m_buttonBox);
    // No margins: six buttons of 25 pixels in a box of 165 by 30.
    m_buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_buttonLayout->setSpacing(kButtonSpacing);
    // The order of buttons() is the order on screen, from left to right. The six pointers must be
    // set before this call.
    for (QPushButton* button : buttons()) {
        m_buttonLayout->addWidget(button);
    }

    m_bitRateTimer = new QTimer(this);
    connect(m_bitRateTimer, &QTimer::timeout, this, &qSuspendToolStrip::refreshBitRate);

    // Five buttons are wired signal to signal and need no code here. Talk takes a slot instead,
    // because ending it also has to release the audio button.
    connect(m_audioBtn, &qAudioBtn::sgnOpenAudio, this, &qSuspendToolStrip::sgnOpenAudio);
    connect(m_ptzBtn, &qPtzControlBtn::sgnOpenPtz, this, &qSuspendToolStrip::sgnOpenPtz);
    connect(m_recordBtn, &qRecordBtn::sgnOpenRecord, this, &qSuspendToolStrip::sgnOpenRecord);
    connect(m_snapshotBtn, &qSnapshotBtn::sgnSnapShot, this, &qSuspendToolStrip::sgnSnapShot);
    connect(m_streamTypeBtn, &qStreamTypeSwitchBtn::sgnChangeStreamType, this,
            &qSuspendToolStrip::sgnChangeStreamType);
    connect(m_talkBtn, &qTalkBtn::sgnOpenTalk, this, &qSuspendToolStrip::slotOpenTalk);
    // The cell's state signals, by name: the strip does not depend on the
    // cell's type.
    connectIfPresent(playManager, "sgnRefreshTalkState(int)", SIGNAL(sgnRefreshTalkState(int)), this,
                     SLOT(refreshTalkState(int)), Qt::QueuedConnection);
    connectIfPresent(playManager, "sgnChangeAudioState(bool)", SIGNAL(sgnChangeAudioState(bool)), this,
                     SLOT(refreshAudioState(bool)), Qt::AutoConnection);
}

qSuspendToolStrip::~qSuspendToolStrip()
{
    m_bitRateTimer->stop();
    delete m_bitRateTimer;
    // The labels, the ticker, the buttons, their layout and box go with it.
    delete m_panel;
}

std::array<QPushButton*, 6> qSuspendToolStrip::buttons() const
{
    // Used for the layout, the fixed height and the index. A button added here must derive from
    // qBaseBtn, since setIndex casts each entry to it without a check.
    return {m_snapshotBtn, m_recordBtn, m_talkBtn, m_streamTypeBtn, m_ptzBtn, m_audioBtn};
}

void qSuspendToolStrip::loadImages()
{
    showPicture(m_snapshotBtn, &SkinImagePaths::snapshot, ImageNormal);
    showPicture(m_recordBtn, &SkinImagePaths::record, ImageNormal);
    showPicture(m_talkBtn, &SkinImagePaths::talk, ImageNormal);
    showPicture(m_streamTypeBtn, &SkinImagePaths::sd, ImageNormal);
    showPicture(m_ptzBtn, &SkinImagePaths::ptz, ImageNormal);
    showPicture(m_audioBtn, &SkinImagePaths::soundOff, ImageNormal);
}

void qSuspendToolStrip::setAbilities(bool audio, bool talk, bool ptz)
{
    // The flags are kept as well as passed on: refreshTalkState and slotOpenTalk read the audio
    // one, so that a cell without audio does not get its button enabled when a talk ends.
    m_audioAbility = audio;
    m_talkAbility = talk;
    m_ptzAbility = ptz;

    m_audioBtn->setAudioAbility(audio);
    m_audioBtn->setToolTip(audio ? tr("关闭音频") : tr("音频不可用"));
    showPicture(m_audioBtn, &SkinImagePaths::soundOn, audio ? ImageNormal : ImageDisabled);

    m_ptzBtn->setPtzAbility(ptz);
    m_ptzBtn->setToolTip(ptz ? tr("开启云台") : tr("云台不可用"));
    showPicture(m_ptzBtn, &SkinImagePaths::ptz, ptz ? ImageNormal : ImageDisabled);

    m_talkBtn->setTalkAbility(talk);
    m_talkBtn->setToolTip(talk ? tr("开启对讲") : tr("对讲不可用"));
    showPicture(m_talkBtn, &SkinImagePaths::talk, talk ? ImageNormal : ImageDisabled);
}

void qSuspendToolStrip::setRecordState(int state)
{
    m_recordState = state;
    // Only state 2 lights the button; 0, 1 and other values count as not recording.
    m_recordBtn->setRecordState(state == kRecording);
}

void qSuspendToolStrip::setPtzState(int state)
{
    // Kept because mouseReleaseEvent asks for it too; a value other than 0 counts as on.
    m_ptzState = state;
    m_ptzBtn->setPtzState(state != 0);
}

void qSuspendToolStrip::setStreamType(int type)
{
    m_streamType = type;
    m_streamTypeBtn->setStreamType(type);
    // Types other than 2 and 3 reach the button but leave the label with its last text.
    if (type == 2) {
        m_streamTypeLbl->setText(QStringLiteral("HD"));
    } else if (type == 3) {
        m_streamTypeLbl->setText(QStringLiteral("SD"));
    }
}

void qSuspendToolStrip::setTickerText(const QString& text)
{
    m_ticker->setText(text + QStringLiteral("    "));
}

void qSuspendToolStrip::setIndex(int index)
{
    m_index = index;
    for (QPushButton* button : buttons()) {
        static_cast<qBaseBtn*>(button)->setIndex(index);
    }
}

void qSuspendToolStrip::startBitRate()
{
    // A second start must not clear the counts of a measurement in progress.
    if (m_bitRateRunning) {
        return;
    }
    // The total and the last reading go to zero together; an old m_lastTotal would make the first
    // difference negative. Relaxed order is enough, as the number itself is the one thing
    // exchanged through the atomic.
    m_byteTotal.store(0, std::memory_order_relaxed);
    m_lastTotal = 0;
    for (std::int64_t& count : m_perSecond) {
        count = 0;
    }
    m_bitRateTimer->start(kBitRateIntervalMs);
    m_bitRateRunning = true;
}

void qSuspendToolStrip::stopBitRate()
{
    // The samples are left as they are, since the next startBitRate clears them. The label goes
    // back to zero even if the timer was not running.
    if (m_bitRateTimer->isActive()) {
        m_bitRateTimer->stop();
        m_bitRateRunning = false;
    }
    m_bitRateLbl->setText(QStringLiteral("0kb/s"));
}

void qSuspendToolStrip::refreshBitRate()
{
    const std::int64_t total = m_byteTotal.load(std::memory_order_relaxed);
    // Drops the oldest second and makes room for the newest at the end. A steady 409600 bytes a
    // second shows 100, 200 and 300kb/s on the first three ticks and 400kb/s from the fourth on,
    // because the empty seconds count in the average.
    m_perSecond[0] = m_perSecond[1];
    m_perSecond[1] = m_perSecond[2];
    m_perSecond[2] = m_perSecond[3];
    const std::int64_t delta = total - m_lastTotal;
    m_perSecond[3] = delta;
    std::int64_t sum = 0;
    // A second without new bytes shows 0 at once instead of fading over four seconds. The older
    // samples stay in the window and count again when bytes return.
    if (delta > 0) {
        sum = m_perSecond[0] + m_perSecond[1] + m_perSecond[2] + m_perSecond[3];
    }
    // The average of four seconds in units of 1024 bytes a second.
    const qint64 value = (sum / 1024) / 4;
    m_bitRateLbl->setText(QStringLiteral("%1kb/s").arg(value));
    m_lastTotal = total;
}

void qSuspendToolStrip::refreshTalkState(int state)
{
    m_talkState = state;
    // State 4 alone means a talk is running. It locks the audio button; every other state, a
    // failure included, unlocks it and puts back the last audio state. Without the audio ability
    // the button is left alone.
    if (state == kTalking) {
        m_talkBtn->setTalkState(true);
        if (m_audioAbility) {
            m_audioBtn->setToolTip(tr("音频不可操作"));
            m_audioBtn->setEnabled(false);
            showPicture(m_audioBtn, &SkinImagePaths::soundOn, ImageDisabled);
        }
        return;
    }
    m_talkBtn->setTalkState(false);
    if (m_audioAbility) {
        m_audioBtn->setEnabled(true);
        m_audioBtn->setAudioState(m_audioOn);
    }
}

void qSuspendToolStrip::refreshAudioState(bool on)
{
    // Remembered so that the end of a talk can restore it.
    m_audioOn = on;
    m_audioBtn->setAudioState(on);
}

void qSuspendToolStrip::slotOpenTalk(int index, bool open)
{
    // The request goes out first. Closing a talk releases the audio button at once, without
    // waiting for a state report; opening one locks nothing here, as that comes with talk state 4.
    emit sgnOpenTalk(index, open);
    if (!open && m_audioAbility) {
        m_audioBtn->setEnabled(true);
        m_audioBtn->setAudioState(m_audioOn);
    }
}

void qSuspendToolStrip::relayout()
{
    // A strip that is not playing is hidden before any geometry is worked out, so its parts keep
    // their old places until a later relayout while playing.
    if (m_streamState != kStreamPlaying) {
        m_panel->hide();
        hide();
        return;
    }
    m_panel->setGeometry(0, 0, width(), height());
    for (QPushButton* button : buttons()) {
        button->setFixedHeight(kButtonHeight);
    }
    m_streamTypeLbl->setGeometry(3, 3, 20, 15);
    m_bitRateLbl->setGeometry(26, 2, 55, 15);

    // The ticker gets what the button box leaves. At a width of 400 that is 235 pixels: a text of
    // 300 scrolls within 235, one of 200 stands still at its own width, and an exact fit does not
    // scroll.
    const int available = width() - kButtonBoxWidth;
    const int wanted = m_ticker->sizeHint().width();
    m_ticker->move(3, 17);
    if (available < wanted) {
        m_ticker->startScroll();
        m_ticker->resize(available, 16);
    } else {
        m_ticker->stopScroll();
        m_ticker->resize(wanted, 16);
    }

    // Keeps the buttons at the right edge; at a width of 400 the box starts at 235, where the
    // ticker's room ends.
    m_buttonBox->setGeometry(width() - kButtonBoxWidth, 0, kButtonBoxWidth, kButtonBoxHeight);
    updateVisibility();
}

void qSuspendToolStrip::updateVisibility()
{
    if (m_streamState == kStreamPlaying) {
        // The panel is a child with its own hidden flag, so showing the strip alone would not
        // bring back a panel that was hidden explicitly.
        m_panel->show();
        show();
        update();
    } else {
        m_panel->hide();
        hide();
    }
}

void qSuspendToolStrip::leaveEvent(QEvent*)
{
    // Just reports it; whether the strip goes away is left to the listener.
    emit sgnMouseLeave();
}

void qSuspendToolStrip::mouseReleaseEvent(QMouseEvent*)
{
    // While PTZ is on, a release hides the strip and shows it again at once.
    if (m_ptzState != 0) {
        hide();
        show();
    }
}

void qSuspendToolStrip::contextMenuEvent(QContextMenuEvent* event)
{
    // Accepting it keeps a right click on the strip from reaching the parent, which could
    // otherwise open its own menu.
    event->accept();
}
