/*
 * Runs a small notification window near the lower right corner of the desktop. Commands from its
 * page run a script in the main page, go to the main frame or fall through to QWebDialog. The
 * timer handlers follow on from one another: OnMoveTimeout starts the stay timer, OnStayTimeout
 * the close timer, and OnCloseTimeout fades the window and hides it.
 */
#include "client/MessageDialog.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "client/MainFrame.h"

namespace {

// The whole virtual desktop.
QRect desktopGeometry()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->virtualGeometry() : QRect();
}

// Scripts that the message page's commands run in the main page.
struct MainPageScript {
    const char* command;
    const char* script;
};

const MainPageScript kMainPageScripts[] = {
    {"EnterMessageList", "document.getElementsByClassName('sd-msg')[0].click();"},
    {"EnterPushMessagePage", "document.getElementsByClassName('pushMsgClick')[0].click();"},
    {"EnterPushFriendListPage", "msgIntoFriendListPage({refresh:true});"},
    {"updateFriendListRecordInfo", "updateFriendListRecordInfo();"},
};

} // namespace

QMessageDialog::QMessageDialog(QLocalData* localData, QRuntimeData* runtime, QWidget* parent)
    : QWebDialog(localData, runtime, parent)
{
    resize(kWidth, kHeight);
    // A notification: it takes no focus and no decoration, like a tooltip.
    setWindowFlags(Qt::Tool | Qt::X11BypassWindowManagerHint | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QRect desktop = desktopGeometry();
    m_posX = desktop.width() - kWidth - 1;
    // On a desktop 1080 high the lower edge lies at 1040, 40 pixels above the bottom.
    m_targetY = desktop.height() - kHeight - 40;
    m_curY = desktop.height();
    move(m_posX, m_targetY);

    m_moveTimer = new QTimer(this);
    m_stayTimer = new QTimer(this);
    m_closeTimer = new QTimer(this);
    connect(m_moveTimer, &QTimer::timeout, this, &QMessageDialog::OnMoveTimeout);
    connect(m_stayTimer, &QTimer::timeout, this, &QMessageDialog::OnStayTimeout);
    connect(m_closeTimer, &QTimer::timeout, this, &QMessageDialog::OnCloseTimeout);
}

void QMessageDialog::OnQuery(QString command, QString params, QString& result)
{
    for (const MainPageScript& entry : kMainPageScripts) {
        if (command == QLatin1String(entry.command)) {
            // Without a main frame the command is still consumed and does not reach the base
            // class.
            if (m_mainFrame != nullptr) {
                m_mainFrame->RunJavaScript(QString::fromLatin1(entry.script), true);
            }
            return;
        }
    }
    // Passed on so that the main window is restored, not this one.
    if (command == QLatin1String("SetFrameSizeNormal")) {
        if (m_mainFrame != nullptr) {
            m_mainFrame->OnQuery(command, params, result);
        }
        return;
    }
    QWebDialog::OnQuery(command, params, result);
}

void QMessageDialog::DoShow()
{
    // A fade still running from an earlier message would go on and hide the new one, so the timers
    // stop before the window is shown.
    m_moveTimer->stop();
    m_stayTimer->stop();
    m_closeTimer->stop();
    showNormal();
    raise();
    m_opacity = 1.0;
    setWindowOpacity(1.0);
}

void QMessageDialog::OnMoveTimeout()
{
    --m_curY;
    move(m_posX, m_curY);
    // Tested after the move, so the window rises one pixel per tick and stops one above the
    // target: at 799 for a target of 800.
    if (m_curY < m_targetY) {
        m_moveTimer->stop();
        m_stayTimer->start(kStayMs);
    }
}

void QMessageDialog::OnStayTimeout()
{
    m_stayTimer->stop();
    m_closeTimer->start(kFadeStepMs);
}

void QMessageDialog::OnCloseTimeout()
{
    // Each tick takes off a tenth: 1.0, 0.9, 0.8 and so on, until nothing is left and the window
    // hides.
    m_opacity -= 0.1;
    if (m_opacity > 0) {
        setWindowOpacity(m_opacity);
        return;
    }
    m_opacity = 1.0;
    // Back below the desktop's lower edge, where the upward movement starts.
    m_curY = desktopGeometry().height();
    m_closeTimer->stop();
    hide();
}
