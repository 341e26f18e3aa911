#include "window/widgets/SuspendCenterToast.h"

#include <QTimer>

#include "window/widgets/Toast.h"

qSuspendCenterToast::qSuspendCenterToast(QWidget* playManager)
    : QObject(playManager),
      m_toast(new qToast(playManager)),
      m_loadingTimer(new QTimer(this))
{
}

qSuspendCenterToast::~qSuspendCenterToast()
{
    delete m_toast;
}

void qSuspendCenterToast::follow() { m_toast->followTarget(); }
void qSuspendCenterToast::resumeToast() {}
void qSuspendCenterToast::suspendToast() {}
bool qSuspendCenterToast::isSuspended() const { return m_toast->isSuspended(); }
bool qSuspendCenterToast::isClosed() const { return m_toast->isClosed(); }
void qSuspendCenterToast::showMessage(const QString& text, int seconds) { m_toast->showText(text, seconds * 1000); }
void qSuspendCenterToast::showSnapshotResult(bool) {}
void qSuspendCenterToast::clearToast() { m_toast->closeToast(); }
void qSuspendCenterToast::startLoading() {}
void qSuspendCenterToast::endLoading(bool) {}
bool qSuspendCenterToast::loading() const { return m_loadingTimer->isActive(); }
void qSuspendCenterToast::slotRefreshStreamState(SWM::SmartWnd_Stream_State) {}
void qSuspendCenterToast::slotRefreshRecordState(int) {}
void qSuspendCenterToast::slotShowReplay(QString) {}
void qSuspendCenterToast::slotRefreshTalkState(int) {}
void qSuspendCenterToast::slotReplay() { emit sgnReplay(); }
void qSuspendCenterToast::slotLoadingTimer() {}
void qSuspendCenterToast::slotTalkSleepTimer() {}
void qSuspendCenterToast::showFailure() {}
