#include "window/widgets/TopToolbar.h"

#include <QTimer>

#include "window/widgets/BaseBtn.h"
#include "window/widgets/BaseLbl.h"

qTopToolbar::qTopToolbar(QWidget* playManager, int index)
    : QWidget(playManager),
      m_panel(new QWidget(this))
{
    m_index = index;
    m_shareLbl = new qShareLbl;
    m_ptzLbl = new qPtzLbl;
    m_alarmLbl = new qAlarmLbl;
    m_talkLbl = new qTalkLbl(m_panel);
    m_recordMark = new qRecordMarkLbl(m_panel);
    m_recordTime = new qRecordTimeCountLbl(m_panel);
    m_closeBtn = new qCloseBtn(m_panel, index);
    m_statusStrip = new QWidget(m_panel);
    m_recordTimer = new QTimer(this);
    m_talkTimer = new QTimer(this);
    m_statusLayout = new QHBoxLayout(m_statusStrip);
}

qTopToolbar::~qTopToolbar()
{
    delete m_shareLbl;
    delete m_ptzLbl;
    delete m_alarmLbl;
}

void qTopToolbar::loadImages() {}
void qTopToolbar::placeOver(QWidget*) {}
void qTopToolbar::relayout() {}
void qTopToolbar::startRecordTime() {}
void qTopToolbar::stopRecordTime() {}
void qTopToolbar::startTalkMark() {}
void qTopToolbar::stopTalkMark() {}
void qTopToolbar::setIndex(int index) { m_index = index; }
void qTopToolbar::addMark(QWidget*) {}
void qTopToolbar::removeMark(QWidget*) {}
void qTopToolbar::refreshRecordTime() {}
void qTopToolbar::refreshTalkMark() {}
void qTopToolbar::refreshTalkState(int state) { m_talkState = state; }
void qTopToolbar::refreshRecordState(int state) { m_recordState = state; }
void qTopToolbar::enterEvent(QEvent*) { emit sgnMouseEnter(); }
void qTopToolbar::leaveEvent(QEvent*) { emit sgnMouseLeave(); }
void qTopToolbar::contextMenuEvent(QContextMenuEvent*) {}
