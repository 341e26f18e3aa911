// The right-click menu of the video cells. The container copies the
// selected cell's state in before it opens the menu; every opening builds
// the entries again from that state, runs the menu at the cursor and turns
// the chosen entry into one of the signals below. Floating and full screen
// get the short menu (leave the mode, split count), the page the full one.
//
// Threads: the UI thread only; opening runs a nested event loop until the
// menu closes.
#pragma once

#include <QWidget>

class QAction;
class QMenu;

class qCustomMenu : public QWidget {
    Q_OBJECT

public:
    explicit qCustomMenu(QWidget* parent = nullptr);
    ~qCustomMenu() override;

    // Build the menu and run it; both return when it closes.
    void showFullMenu();
    void showShortMenu(int mode);
    // Runs the menu as last built at the cursor position.
    void runMenu();

    QMenu* mainMenu() const { return m_mainMenu; }
    QMenu* splitMenu() const { return m_splitMenu; }
    QMenu* streamMenu() const { return m_streamMenu; }

    void setPlaying(bool playing) { m_playing = playing; }
    void setRecording(bool recording) { m_recording = recording; }
    void setTalking(bool talking) { m_talking = talking; }
    void setPtzOn(bool on) { m_ptzOn = on; }
    void setDeviceInfoDisabled(bool disabled) { m_deviceInfoDisabled = disabled; }
    void setAlarmRecordEnabled(bool enabled) { m_alarmRecordEnabled = enabled; }
    void setAudioOn(bool on) { m_audioOn = on; }
    void setStreamType(int type) { m_streamType = type; }
    void setFloating(bool floating) { m_floating = floating; }
    void setSplitCount(int count) { m_splitCount = count; }
    void setAudioEnabled(bool enabled) { m_audioEnabled = enabled; }
    void setTalkEnabled(bool enabled) { m_talkEnabled = enabled; }
    void setPtzEnabled(bool enabled) { m_ptzEnabled = enabled; }

signals:
    void sgnSwitchSuspendMode(bool open);
    void sgnCloseVideo();
    void sgnCloseAllVideo();
    void sgnGetDeviceInfo();
    void sgnSnapShot();
    void sgnRecordAction(bool open);
    void sgnTalkAction(bool open);
    void sgnPtzAction(bool open);
    void sgnAudioAction(bool open);
    void sgnLookAlarmRecord();
    void sgnSwitchStreamType(int type);
    void sgnSwitchDiv(int count);

public slots:
    void switchSuspendMode();
    void closeVideo();
    void closeAllVideo();
    void getDeviceInfo();
    void snapShot();
    void recordAction();
    void talkAction();
    void ptzAction();
    void audioAction();
    void lookAlarmRecord();
    void switchToHD();
    void switchToSD();
    void switchToOneDiv();
    void switchToFourDiv();
    void switchToNineDiv();
    void switchToSixteenDiv();

private:
    // Empties a menu and forgets the entries it owned.
    void clearMainMenu();
    void clearStreamMenu();
    void clearSplitMenu();
    QAction* addEntry(QMenu* menu, const QString& text, void (qCustomMenu::*slot)(), bool enabled);

    QMenu* m_mainMenu = nullptr;
    QMenu* m_splitMenu = nullptr;
    QMenu* m_streamMenu = nullptr;
    QAction* m_floatEntry = nullptr;
    QAction* m_closeEntry = nullptr;
    QAction* m_closeAllEntry = nullptr;
    QAction* m_deviceInfoEntry = nullptr;
    QAction* m_snapshotEntry = nullptr;
    QAction* m_recordEntry = nullptr;
    QAction* m_talkEntry = nullptr;
    QAction* m_ptzEntry = nullptr;
    QAction* m_audioEntry = nullptr;
    QAction* m_alarmRecordEntry = nullptr;
    QAction* m_hdEntry = nullptr;
    QAction* m_sdEntry = nullptr;
    QAction* m_split1Entry = nullptr;
    QAction* m_split4Entry = nullptr;
    QAction* m_split9Entry = nullptr;
    QAction* m_split16Entry = nullptr;
    bool m_playing = false;
    bool m_recording = false;
    bool m_talking = false;
    bool m_ptzOn = false;
    bool m_deviceInfoDisabled = false;
    bool m_alarmRecordEnabled = true;
    bool m_audioOn = false;
    int m_streamType = 3;
    bool m_floating = false;
    int m_splitCount = 1;
    bool m_audioEnabled = true;
    bool m_talkEnabled = true;
    bool m_ptzEnabled = true;
};
