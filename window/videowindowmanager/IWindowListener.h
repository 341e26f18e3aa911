// What the window manager tells its owner, the plug-in. The plug-in is built
// against this slot order: keep it. Calls come from any thread (player
// events on the thread that caused them); onPlayTime on the UI thread.
#pragma once

#include <string>

class IWindowListener {
public:
    virtual ~IWindowListener() = default;
    // For downloads source is 5 and index the download id.
    virtual void onPlayResult(int index, int code, int source, int type) = 0;
    // The listener's times are long as the window interface defines them; the plug-in hands the page int.
    virtual void onPlayTime(int index, long time) = 0;
    // 0 requesting, 1 failed, 4 talking, 6 ended.
    virtual void onTalkState(int index, int state) = 0;
    // 0 empty, 1 requesting, 2 playing, 3 other.
    virtual void onWndState(int index, int winState) = 0;
    virtual void onPlayFinished(int index) = 0;
    virtual void onRecordStopped(int index, int code) = 0;
    virtual void onFileTime(int index, long beginTime, long endTime) = 0;
    virtual void onBadFile(int index) = 0;
    virtual void onPlayWindowClosed(int index) = 0;
    virtual void onAudioState(int index, bool open) = 0;
    virtual void onWinDivChanged(int division) = 0;
    virtual void onWidgetAction(std::string actionJson) = 0;
    virtual void onReceiveData(int index, int bytes) = 0;
    virtual void onSelectWinChange(int oldIndex, int newIndex) = 0;
    virtual void onPlayFirstFrame(int index) = 0;
};
