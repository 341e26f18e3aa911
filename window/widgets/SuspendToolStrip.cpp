#include "window/widgets/SuspendToolStrip.h"

#include <QHBoxLayout>
#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"
#include "window/widgets/Ticker.h"

qSuspendToolStrip::qSuspendToolStrip(QWidget* playManager, int index)
    : QWidget(playManager),
      m_panel(new QWidget(this))
{
    m_index = index;
    m_buttonBox = new QWidget(m_panel);
    m_snapshotBtn = new qSnapshotBtn(m_buttonBox, index);
    m_recordBtn = new qRecordBtn(m_buttonBox, index);
    m_talkBtn = new qTalkBtn(m_buttonBox, index);
    m_streamTypeBtn = new qStreamTypeSwitchBtn(m_buttonBox, index);
    m_ptzBtn = new qPtzControlBtn(m_buttonBox, index);
    m_audioBtn = new qAudioBtn(m_buttonBox, index);
    m_streamTypeLbl = new qStreamTypeLbl(m_panel);
    m_bitRateLbl = new qBitRateLbl(m_panel);
    m_ticker = new Ticker(m_panel);
    m_buttonLayout = new QHBoxLayout(m_buttonBox);
    m_bitRateTimer = new QTimer(this);
}

qSuspendToolStrip::~qSuspendToolStrip() = default;

void qSuspendToolStrip::loadImages() {}
void qSuspendToolStrip::setAbilities(bool audio, bool talk, bool ptz)
{
    m_audioAbility = audio;
    m_talkAbility = talk;
    m_ptzAbility = ptz;
}
void qSuspendToolStrip::setRecordState(int state) { m_recordState = state; }
void qSuspendToolStrip::setPtzState(int state) { m_ptzState = state; }
void qSuspendToolStrip::setStreamType(int type) { m_streamType = type; }
void qSuspendToolStrip::setTickerText(const QString&) {}
void qSuspendToolStrip::startBitRate() { m_bitRateRunning = true; }
void qSuspendToolStrip::stopBitRate() { m_bitRateRunning = false; }
void qSuspendToolStrip::relayout() {}
void qSuspendToolStrip::setIndex(int index) { m_index = index; }
void qSuspendToolStrip::updateVisibility() {}
void qSuspendToolStrip::refreshBitRate() {}
void qSuspendToolStrip::refreshTalkState(int state) { m_talkState = state; }
void qSuspendToolStrip::refreshAudioState(bool on) { m_audioOn = on; }
void qSuspendToolStrip::slotOpenTalk(int index, bool open) { emit sgnOpenTalk(index, open); }
void qSuspendToolStrip::leaveEvent(QEvent*) { emit sgnMouseLeave(); }
void qSuspendToolStrip::mouseReleaseEvent(QMouseEvent*) {}
void qSuspendToolStrip::contextMenuEvent(QContextMenuEvent*) {}
