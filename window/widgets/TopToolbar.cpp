/*
 * Builds the band's parts on one panel and switches them from three inputs: the stream state read
 * by relayout, the talk and record states that arrive from the cell, and the pointer entering or
 * leaving. Two timers drive what changes by itself, the recording clock once a second and the talk
 * pulse every 300 ms. Every change ends in updateMask, either called directly or through the event
 * filter on the parts, so that the window's shape matches what is shown. Positions depend on the
 * band's width, so placeOver resizes the window before it places the parts.
 */
#include "window/widgets/TopToolbar.h"

#include <QBrush>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QRegion>
#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"
#include "window/widgets/SkinImagePaths.h"
#include "window/widgets/SmartPlayMgr.h"
#include "window/widgets/WindowShape.h"

namespace {

constexpr int kToolbarHeight = 35;
constexpr int kStatusStripHeight = 23;
constexpr int kMarkHeight = 20;
constexpr int kRecordHeight = 25;
constexpr int kRecordTimeWidth = 80;
constexpr int kRecordTimerMs = 1000;
constexpr int kTalkTimerMs = 300;
const QSize kTalkSize(60, 35);
const QSize kTalkStartSize(30, 20);

const char* const kStatusBackground = "common_icon_bg_3.png";
const char* const kTalkBackground = "vedio_bg_top.png";

// Each step of the talk pulse: the mark's width and height, centred.
const QSize kTalkPulse[] = {{50, 25}, {70, 35}, {30, 15}};

QString clockText(int hours, int minutes, int seconds)
{
    return QString::asprintf("%02d:%02d:%02d", hours, minutes, seconds);
}

// The palette's window brush is painted only with automatic background filling on, so both are set
// together.
void fillWith(QWidget* widget, const QBrush& brush)
{
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::All, QPalette::Window, brush);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

qTopToolbar::qTopToolbar(QWidget* playManager, int index)
    : QWidget(playManager),
      m_panel(new QWidget(this))
{
    m_index = index;
    setPanelBackground(QBrush(Qt::transparent));

    m_recordMark = new qRecordMarkLbl(m_panel);
    m_recordMark->setFixedHeight(kRecordHeight);
    m_recordMark->setAlignment(Qt::AlignTop);
    m_recordTime = new qRecordTimeCountLbl(m_panel);
    m_recordTime->setFont(QFont(QStringLiteral("Arial"), 8));
    m_recordTime->setStyleSheet(QStringLiteral("color:#f2f2f2;"));
    m_recordTime->setText(QString());

    m_statusStrip = new QWidget(m_panel);
    m_statusStrip->move(0, 0);
    m_statusStrip->setFixedHeight(kStatusStripHeight);
    m_statusStrip->setLayoutDirection(Qt::LeftToRight);
    fillWith(m_statusStrip, QBrush(QPixmap(SkinImagePaths::file(QString::fromLatin1(kStatusBackground)))));

    m_shareLbl = new qShareLbl(m_statusStrip);
    m_ptzLbl = new qPtzLbl(m_statusStrip);
    m_alarmLbl = new qAlarmLbl(m_statusStrip);
    m_talkLbl = new qTalkLbl(m_panel);
    m_talkLbl->setAlignment(Qt::AlignTop);
    // The picture is stretched to the label, so changing the label's geometry is enough to make
    // the mark pulse.
    m_talkLbl->setScaledContents(true);
    // Shown only while talk runs, not on the first show of the band.
    m_talkLbl->hide();
    m_closeBtn = new qCloseBtn(m_panel, index);

    m_statusLayout = new QHBoxLayout(m_statusStrip);
    m_statusLayout->setContentsMargins(0, 0, 0, 0);
    for (QLabel* mark : {static_cast<QLabel*>(m_shareLbl), static_cast<QLabel*>(m_alarmLbl),
                         static_cast<QLabel*>(m_ptzLbl)}) {
        mark->setFixedHeight(kMarkHeight);
        mark->setMargin(0);
        mark->setAlignment(Qt::AlignTop);
        m_statusLayout->addWidget(mark);
        mark->hide();
    }
    m_statusStrip->hide();
    m_recordMark->hide();
    m_recordTime->hide();

    m_recordTimer = new QTimer(this);
    m_recordTimer->setInterval(kRecordTimerMs);
    m_talkTimer = new QTimer(this);
    m_talkTimer->setInterval(kTalkTimerMs);
    connect(m_talkTimer, &QTimer::timeout, this, &qTopToolbar::refreshTalkMark);
    // One signal is passed straight on as the other; the owner of the toolbar does the closing.
    connect(m_closeBtn, &qCloseBtn::sgnCloseWinVideo, this, &qTopToolbar::sgnCloseVideo);
    connect(m_recordTimer, &QTimer::timeout, this, &qTopToolbar::refreshRecordTime);

    // Only a cell raises these; any other parent leaves the toolbar to be
    // driven through its operations.
    if (auto* cell = qobject_cast<SWM::QSmartPlayMgr*>(playManager)) {
        // Both talk signals end in the same slot, as do both record signals below. Being queued,
        // the slots run later from the event loop and not inside the cell's emit.
        connect(cell, &SWM::QSmartPlayMgr::sgnRefreshTalkState, this, &qTopToolbar::refreshTalkState,
                Qt::QueuedConnection);
        connect(cell, &SWM::QSmartPlayMgr::sgnRefreshToolbarTalkState, this, &qTopToolbar::refreshTalkState,
                Qt::QueuedConnection);
        connect(cell, &SWM::QSmartPlayMgr::sgnRefreshRecordState, this, &qTopToolbar::refreshRecordState,
                Qt::QueuedConnection);
        connect(cell, &SWM::QSmartPlayMgr::sgnRefreshToolbarRecordState, this, &qTopToolbar::refreshRecordState,
                Qt::QueuedConnection);
    }

    // The cell shows and hides the close button itself: the shape follows
    // every part's own changes.
    for (QWidget* part : {m_panel, static_cast<QWidget*>(m_closeBtn), static_cast<QWidget*>(m_talkLbl),
                          static_cast<QWidget*>(m_recordMark), static_cast<QWidget*>(m_recordTime), m_statusStrip}) {
        part->installEventFilter(this);
    }
    updateMask();
}

qTopToolbar::~qTopToolbar()
{
    // Set before anything is deleted: a part that goes away can raise a hide event, and updateMask
    // would then read parts already destroyed.
    m_tearingDown = true;
    m_recordTimer->stop();
    m_talkTimer->stop();
    delete m_recordTimer;
    delete m_talkTimer;
    delete m_shareLbl;
    delete m_ptzLbl;
    delete m_alarmLbl;
    delete m_talkLbl;
    delete m_recordMark;
    delete m_recordTime;
    delete m_statusLayout;
    delete m_closeBtn;
    delete m_statusStrip;
    // The panel goes last because it is the parent of the parts above, and deleting it first would
    // delete them a first time.
    delete m_panel;
}

void qTopToolbar::loadImages()
{
    const SkinImagePaths* paths = SkinImagePaths::instance();
    const QPixmap close(paths->close(ImageNormal));
    m_closeBtn->setIcon(close);
    m_closeBtn->setIconSize(close.size());
    m_closeBtn->setFixedSize(close.size());
    m_closeBtn->setFlat(true);

    const struct {
        QLabel* label;
        QString file;
        QSize* size;
    } marks[] = {{m_shareLbl, paths->shareMark(), &m_shareSize},
                 {m_alarmLbl, paths->alarmMark(), &m_alarmSize},
                 {m_ptzLbl, paths->ptzMark(), &m_ptzSize}};
    for (const auto& mark : marks) {
        const QPixmap picture(mark.file);
        mark.label->setPixmap(picture);
        *mark.size = picture.size();
        mark.label->setFixedSize(picture.size());
    }

    m_talkLbl->setPixmap(QPixmap(paths->talkMark()));
    m_talkLbl->move(m_panel->width() / 2, 0);

    const QPixmap record(paths->recordMark());
    m_recordMark->setPixmap(record);
    // Only the width comes from the picture; the height was fixed in the constructor.
    m_recordMark->resize(record.width(), kRecordHeight);
    updateMask();
}

void qTopToolbar::placeOver(QWidget* target)
{
    if (target == nullptr) {
        return;
    }
    const QPoint topLeft = target->mapToGlobal(QPoint(0, 0));
    // A window takes global coordinates; kept inside another widget it
    // takes its parent's.
    move(isWindow() || parentWidget() == nullptr ? topLeft : parentWidget()->mapFromGlobal(topLeft));
    resize(target->width(), kToolbarHeight);
    placeParts();
    // The strip is hidden again after each placement, whatever was shown in it before.
    m_statusStrip->hide();
    updateMask();
}

void qTopToolbar::placeOverCell()
{
    // Shown by a state of its own, not by the cell: placed over the cell
    // first, which may have moved while the band was hidden.
    if (parentWidget() != nullptr) {
        placeOver(parentWidget());
    }
}

void qTopToolbar::placeParts()
{
    m_panel->setGeometry(0, 0, width(), height());
    const int w = m_panel->width();
    // The strip is as wide as its layout asks for, so it grows and shrinks with the marks it
    // holds.
    m_statusStrip->setGeometry(0, 0, m_statusStrip->sizeHint().width(), kStatusStripHeight);
    // Half of the 60-pixel mark lies on each side of the middle. In a band 400 wide the talk and
    // record marks start at x 170, the clock at 178 and the close button at 365.
    m_talkLbl->setGeometry(QRect(QPoint(w / 2 - 30, 0), kTalkSize));
    m_recordMark->move(w / 2 - 30, 0);
    m_recordTime->move(w / 2 - 22, 0);
    // A stopped clock keeps its old size here; startRecordTime gives it the full one when it
    // starts.
    if (m_recordClockRunning) {
        m_recordTime->resize(kRecordTimeWidth, kRecordHeight);
    }
    m_closeBtn->move(w - 35, 0);
}

void qTopToolbar::relayout()
{
    // Only stream states 0 and 1 show the band's contents. Hiding the panel is enough for the
    // others, since updateMask counts no part of a hidden panel; the initial state 5 is one of
    // them.
    if (m_streamState != 0 && m_streamState != 1) {
        m_panel->hide();
        updateMask();
        return;
    }
    m_panel->show();
    placeParts();
    m_closeBtn->show();
    // Talk state 4 and record state 2 are the running ones. They are read from the stored values,
    // so a change that came while the panel was hidden shows now.
    m_talkLbl->setVisible(m_talkState == 4);
    m_recordMark->setVisible(m_recordState == 2);
    m_recordTime->setVisible(m_recordState == 2);
    m_statusStrip->hide();
    updateMask();
}

void qTopToolbar::startRecordTime()
{
    // A second start leaves the running clock alone instead of setting it back to zero.
    if (m_recordClockRunning) {
        return;
    }
    m_seconds = m_minutes = m_hours = 0;
    m_recordTime->resize(kRecordTimeWidth, kRecordHeight);
    m_recordTime->setText(clockText(0, 0, 0));
    m_recordTime->show();
    m_recordMark->show();
    m_recordTimer->start(kRecordTimerMs);
    m_recordClockRunning = true;
    updateMask();
}

// Carries by hand from seconds to minutes to hours. From 00:59:59 the seconds go to 0 and the
// minutes to 60, which then become one hour, giving 01:00:00. The hours have no upper limit and
// simply take a third digit from 100 on.
void qTopToolbar::refreshRecordTime()
{
    const bool wholeMinute = m_seconds == 59;
    ++m_seconds;
    if (wholeMinute) {
        ++m_minutes;
        m_seconds = 0;
    }
    if (m_minutes == 60) {
        ++m_hours;
        m_minutes = 0;
    }
    m_recordTime->setText(clockText(m_hours, m_minutes, m_seconds));
}

void qTopToolbar::stopRecordTime()
{
    if (m_recordTimer->isActive()) {
        m_recordTimer->stop();
        m_recordClockRunning = false;
    }
    m_recordTime->hide();
    m_recordMark->hide();
    m_recordTime->setText(clockText(0, 0, 0));
    updateMask();
}

// Shows or hides the mark and the clock but does not start the counting, which is left to
// startRecordTime. A state other than 0 and 2 is stored and changes nothing on screen.
void qTopToolbar::refreshRecordState(int state)
{
    m_recordState = state;
    if (state == 0) {
        m_recordMark->hide();
        m_recordTime->hide();
    } else if (state == 2) {
        placeOverCell();
        m_recordMark->show();
        m_recordTime->show();
        show();
    }
    updateMask();
}

void qTopToolbar::startTalkMark()
{
    // Keeps a repeated talk state from throwing the pulse back to its first step.
    if (m_talkMarkRunning) {
        return;
    }
    m_talkPhase = 0;
    m_talkTimer->start(kTalkTimerMs);
    m_talkMarkRunning = true;
    m_talkLbl->setAlignment(Qt::AlignTop);
    // The mark starts at 30x20, and the first timer tick 300 ms later puts it on the pulse table.
    m_talkLbl->setGeometry(QRect(QPoint(width() / 2 - kTalkStartSize.width() / 2, 0), kTalkStartSize));
    m_talkLbl->show();
    updateMask();
}

void qTopToolbar::refreshTalkMark()
{
    const QSize size = kTalkPulse[m_talkPhase];
    // Recentred for each size: in a band 400 wide the steps are 50x25 at x 175, 70x35 at 165 and
    // 30x15 at 185, then the first again.
    m_talkLbl->setGeometry(QRect(QPoint(width() / 2 - size.width() / 2, 0), size));
    // The 3 is the number of entries in kTalkPulse and must change together with the table.
    m_talkPhase = (m_talkPhase + 1) % 3;
    updateMask();
}

void qTopToolbar::stopTalkMark()
{
    m_talkPhase = 0;
    if (m_talkTimer->isActive()) {
        m_talkTimer->stop();
        m_talkMarkRunning = false;
    }
    m_talkLbl->hide();
    updateMask();
}

void qTopToolbar::refreshTalkState(int state)
{
    // Stored before anything else, because updateMask reads it to decide whether the whole panel
    // belongs to the shape.
    m_talkState = state;
    if (state == 4) {
        // Placing the band sets the mark to its resting 60x35, so it is done only before the pulse
        // starts; on a repeated state 4 it would disturb the running step.
        if (!m_talkMarkRunning) {
            placeOverCell();
        }
        startTalkMark();
        setPanelBackground(QBrush(QPixmap(SkinImagePaths::file(QString::fromLatin1(kTalkBackground)))));
        show();
    } else {
        // The window itself is not hidden when talk ends, as the clock or the close button may
        // still be showing in it.
        setPanelBackground(QBrush(Qt::transparent));
        stopTalkMark();
    }
    updateMask();
}

void qTopToolbar::setPanelBackground(const QBrush& brush)
{
    fillWith(m_panel, brush);
}

void qTopToolbar::setIndex(int index)
{
    m_index = index;
    // The button holds an index of its own, so both have to be changed together.
    m_closeBtn->setIndex(index);
}

void qTopToolbar::addMark(QWidget* mark)
{
    // Takes only the three marks built here, and the index test keeps one from being added twice.
    // The mark's visibility is left as it is.
    if ((mark == m_shareLbl || mark == m_ptzLbl || mark == m_alarmLbl) && m_statusLayout->indexOf(mark) < 0) {
        m_statusLayout->addWidget(mark);
    }
}

void qTopToolbar::removeMark(QWidget* mark)
{
    if (mark == m_shareLbl || mark == m_ptzLbl || mark == m_alarmLbl) {
        // Takes the mark out of the layout only; it stays a child of the strip and can be added
        // again.
        m_statusLayout->removeWidget(mark);
    }
}

void qTopToolbar::enterEvent(QEvent*)
{
    // No mask call is needed here or in leaveEvent, since the button's own show and hide events
    // reach eventFilter.
    m_closeBtn->show();
    emit sgnMouseEnter();
}

void qTopToolbar::leaveEvent(QEvent*)
{
    m_closeBtn->hide();
    emit sgnMouseLeave();
}

void qTopToolbar::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
}

void qTopToolbar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The shape is cut to the window's rectangle, so a new size can change it even when no part
    // has moved.
    updateMask();
}

bool qTopToolbar::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_tearingDown) {
        switch (event->type()) {
        // These two arrive when a part itself is shown or hidden, even if the window is not on
        // screen, which is what isHidden reports in updateMask.
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
        case QEvent::Move:
        case QEvent::Resize:
            updateMask();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void qTopToolbar::updateMask()
{
    QRegion shown;
    if (!m_panel->isHidden()) {
        // While talk runs, the panel paints a background over its full width, so all of it counts
        // and not just the parts.
        if (m_talkState == 4) {
            shown += m_panel->geometry();
        }
        for (QWidget* part : {static_cast<QWidget*>(m_closeBtn), static_cast<QWidget*>(m_talkLbl),
                              static_cast<QWidget*>(m_recordMark), static_cast<QWidget*>(m_recordTime),
                              m_statusStrip}) {
            if (!part->isHidden()) {
                // The parts have panel coordinates and the mask needs window ones, hence the shift
                // by the panel's position.
                shown += part->geometry().translated(m_panel->pos());
            }
        }
    }
    // With only a 20x20 close button shown at x 365, the region is just that square and the rest
    // of the band is left out.
    shapeToShown(this, shown & rect());
}
