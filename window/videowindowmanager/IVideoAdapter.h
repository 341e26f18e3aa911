// What players, tasks and download obtainers tell the window manager, on
// their own threads. Slot order fixed.
#pragma once

class IVideoAdapter {
public:
    virtual ~IVideoAdapter() = default;
    // The handle of the cell's video surface; null without such a cell.
    virtual void* getWinIndexView(int index) = 0;
    virtual void notifyPlay(int index) = 0;
    virtual void notifyStop(int index) = 0;
    virtual void onPlayerResult(int index, int code, int source, int type) = 0;
    virtual void onResolutionChanged(int index, int width, int height, bool changed) = 0;
    virtual void onFrameLost(int index) = 0;
    virtual void onStreamPlayed(int index) = 0;
    virtual void onRecordStop(int index, int code) = 0;
    virtual void onStreamStartRequest(int index) = 0;
    virtual void onReceiveData(int index, int bytes) = 0;
    virtual void onPlayFinished(int index) = 0;
    virtual void onFileTime(int index, long begin, long end) = 0;
    virtual void onPlayerTime(int index, long time, bool flag) = 0;
    virtual void onNetworkDisconnected(int index) = 0;
    virtual void onBadFile(int index) = 0;
};
