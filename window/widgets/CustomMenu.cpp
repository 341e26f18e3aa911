/*
 * Builds a context menu afresh from the current state flags at each showing, runs it at the cursor
 * and turns the picked entry into a signal. showFullMenu() and showShortMenu() share m_mainMenu,
 * so both empty it first; each submenu is cleared separately. addEntry() ties an entry to a slot,
 * and the slots of the on/off features emit the state wanted, the opposite of the flag. No
 * function here changes those flags, so the next menu reads the same until they are updated from
 * outside.
 */
#include "window/widgets/CustomMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QFont>
#include <QMenu>

namespace {

const char kMenuStyle[]
    = "QMenu{background-color: #29292d;font:12pt;Microsoft YaHei;}"
      "QMenu::item {background-color: transparent;color:rgb(255, 255, 255);padding:4px 20px;margin:0px 8px; }"
      "QMenu::item:selected { background-color: #3A3A3E;}"
      "QMenu::item:!enabled{background-color: #29292d;color:grey;}";

// Looks the text up in the context "QObject", while tr() uses this class's own, so a translation
// has to be filed under the matching one. Without a translation the text itself comes back.
QString entryText(const char* text) { return QCoreApplication::translate("QObject", text); }

} // namespace

qCustomMenu::qCustomMenu(QWidget* parent)
    : QWidget(parent)
{
    m_mainMenu = new QMenu(this);
    m_splitMenu = new QMenu(tr("分屏"), this);
    m_streamMenu = new QMenu(tr("码流"), this);
    for (QMenu* menu : { m_mainMenu, m_splitMenu, m_streamMenu }) {
        menu->setFont(QFont(QStringLiteral("Microsoft YaHei"), 14));
        menu->setStyleSheet(QString::fromUtf8(kMenuStyle));
    }
}

qCustomMenu::~qCustomMenu()
{
    // The clearing has to come before the deletes, as it works through the menu pointers. Deleting
    // a menu also takes it off this widget's child list, so it is not deleted twice.
    clearMainMenu();
    clearStreamMenu();
    clearSplitMenu();
    delete m_mainMenu;
    delete m_streamMenu;
    delete m_splitMenu;
}

void qCustomMenu::clearMainMenu()
{
    // Deletes the entries the menu owns, which is why the pointers are reset below. A submenu's
    // action belongs to the submenu, so it is only taken out and can be added again.
    m_mainMenu->clear();
    for (QAction** entry : { &m_floatEntry, &m_closeEntry, &m_closeAllEntry, &m_deviceInfoEntry, &m_snapshotEntry,
             &m_recordEntry, &m_talkEntry, &m_ptzEntry, &m_audioEntry, &m_alarmRecordEntry }) {
        *entry = nullptr;
    }
}

void qCustomMenu::clearStreamMenu()
{
    m_streamMenu->clear();
    m_hdEntry = nullptr;
    m_sdEntry = nullptr;
}

void qCustomMenu::clearSplitMenu()
{
    m_splitMenu->clear();
    for (QAction** entry : { &m_split1Entry, &m_split4Entry, &m_split9Entry, &m_split16Entry }) {
        *entry = nullptr;
    }
}

QAction* qCustomMenu::addEntry(QMenu* menu, const QString& text, void (qCustomMenu::*slot)(), bool enabled)
{
    QAction* entry = menu->addAction(text);
    entry->setEnabled(enabled);
    // The signal's checked argument is dropped, as the slots take none; the wanted state comes
    // from the flags instead.
    connect(entry, &QAction::triggered, this, slot);
    return entry;
}

void qCustomMenu::showFullMenu()
{
    // The submenu outlives the main menu's clearing; left filled, it would offer four qualities at
    // the second showing instead of two.
    if (!m_streamMenu->isEmpty()) {
        clearStreamMenu();
    }
    clearMainMenu();
    m_floatEntry = addEntry(m_mainMenu, entryText("悬浮置顶"), &qCustomMenu::switchSuspendMode, true);
    // With m_playing false, only the floating and close-all entries of the main menu can be
    // picked; the others need a playing video, some of them an ability flag too.
    m_closeEntry = addEntry(m_mainMenu, entryText("关闭"), &qCustomMenu::closeVideo, m_playing);
    m_closeAllEntry = addEntry(m_mainMenu, entryText("关闭全部"), &qCustomMenu::closeAllVideo, true);
    m_alarmRecordEntry
        = addEntry(m_mainMenu, entryText("报警录像"), &qCustomMenu::lookAlarmRecord, m_playing && m_alarmRecordEnabled);
    m_deviceInfoEntry
        = addEntry(m_mainMenu, entryText("设备详情"), &qCustomMenu::getDeviceInfo, m_playing && !m_deviceInfoDisabled);
    m_snapshotEntry = addEntry(m_mainMenu, entryText("抓图"), &qCustomMenu::snapShot, m_playing);
    m_recordEntry
        = addEntry(m_mainMenu, entryText(m_recording ? "停止录像" : "开始录像"), &qCustomMenu::recordAction, m_playing);
    m_talkEntry = addEntry(m_mainMenu, entryText(m_talking ? "停止对讲" : "打开对讲"), &qCustomMenu::talkAction,
        m_playing && m_talkEnabled);

    m_hdEntry = addEntry(m_streamMenu, entryText("高清"), &qCustomMenu::switchToHD, true);
    m_sdEntry = addEntry(m_streamMenu, entryText("标清"), &qCustomMenu::switchToSD, true);
    // The quality in use carries the check mark.
    QAction* inUse = m_streamType == 2 ? m_hdEntry : m_sdEntry;
    inUse->setCheckable(true);
    inUse->setChecked(true);
    QAction* stream = m_mainMenu->addMenu(m_streamMenu);
    // The submenu's action is reused from one showing to the next, so its enabled state is set
    // anew each time.
    stream->setEnabled(m_playing);

    m_ptzEntry = addEntry(
        m_mainMenu, entryText(m_ptzOn ? "关闭云台" : "开启云台"), &qCustomMenu::ptzAction, m_playing && m_ptzEnabled);
    m_audioEntry = addEntry(m_mainMenu, entryText(m_audioOn ? "关闭声音" : "打开音频"), &qCustomMenu::audioAction,
        m_playing && m_audioEnabled);
    runMenu();
}

void qCustomMenu::showShortMenu(int mode)
{
    clearSplitMenu();
    clearMainMenu();
    // The mode changes only the wording: 1 offers to leave full screen, any other value to leave
    // the floating mode. Both entries emit sgnSwitchSuspendMode(!m_floating).
    m_floatEntry
        = addEntry(m_mainMenu, mode == 1 ? tr("退出全屏") : tr("退出悬浮置顶"), &qCustomMenu::switchSuspendMode, true);
    m_split1Entry = addEntry(m_splitMenu, tr("1分屏"), &qCustomMenu::switchToOneDiv, true);
    m_split4Entry = addEntry(m_splitMenu, tr("4分屏"), &qCustomMenu::switchToFourDiv, true);
    m_split9Entry = addEntry(m_splitMenu, tr("9分屏"), &qCustomMenu::switchToNineDiv, true);
    m_split16Entry = addEntry(m_splitMenu, tr("16分屏"), &qCustomMenu::switchToSixteenDiv, true);
    // Split counts the menu does not offer (6, 8, 13, 20 and up) check 16.
    QAction* current = m_splitCount == 1 ? m_split1Entry
        : m_splitCount == 4              ? m_split4Entry
        : m_splitCount == 9              ? m_split9Entry
                                         : m_split16Entry;
    current->setCheckable(true);
    current->setChecked(true);
    m_mainMenu->addMenu(m_splitMenu);
    runMenu();
}

// exec() runs its own event loop until the menu closes, and the slot of a picked entry runs within
// it. A flag changed meanwhile does not alter the open menu.
void qCustomMenu::runMenu() { m_mainMenu->exec(QCursor::pos()); }

void qCustomMenu::switchSuspendMode() { emit sgnSwitchSuspendMode(!m_floating); }

void qCustomMenu::closeVideo() { emit sgnCloseVideo(); }

void qCustomMenu::closeAllVideo() { emit sgnCloseAllVideo(); }

void qCustomMenu::getDeviceInfo() { emit sgnGetDeviceInfo(); }

void qCustomMenu::snapShot() { emit sgnSnapShot(); }

// With m_recording false the entry reads as start and this emits true.
void qCustomMenu::recordAction() { emit sgnRecordAction(!m_recording); }

void qCustomMenu::talkAction() { emit sgnTalkAction(!m_talking); }

void qCustomMenu::ptzAction() { emit sgnPtzAction(!m_ptzOn); }

void qCustomMenu::audioAction() { emit sgnAudioAction(!m_audioOn); }

void qCustomMenu::lookAlarmRecord() { emit sgnLookAlarmRecord(); }

// 3 asks for HD and 2 for SD, the reverse of m_streamType, where 2 checks the HD entry. While HD
// plays (2), picking SD emits 2, the same number qStreamTypeSwitchBtn sends for that switch.
void qCustomMenu::switchToHD() { emit sgnSwitchStreamType(3); }

void qCustomMenu::switchToSD() { emit sgnSwitchStreamType(2); }

void qCustomMenu::switchToOneDiv() { emit sgnSwitchDiv(1); }

void qCustomMenu::switchToFourDiv() { emit sgnSwitchDiv(4); }

void qCustomMenu::switchToNineDiv() { emit sgnSwitchDiv(9); }

void qCustomMenu::switchToSixteenDiv() { emit sgnSwitchDiv(16); }
