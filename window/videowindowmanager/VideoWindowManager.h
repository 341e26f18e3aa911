// The one class the plug-in drives the video component through: it owns the
// cell container and the player manager, turns each page call into steps on
// those two and their events back into listener calls.
//
// The plug-in calls the public virtual operations through its own
// declaration of this class: their order, and so the order of the virtual
// functions below, is fixed. Results: 1 success, 0 failure, -1 not ready (no
// container or no player manager) or refused; StartTalk, StopTalk and
// StopAllVideo answer 0 on success. 256 as a window index is the selected
// cell where an operation says so.
//
// Threads: the public operations and the slots run on the UI thread; player,
// task, stream and talker threads come in through IVideoAdapter and
// ITalkerListener. Their events are queued to the UI thread in arrival
// order and change the cells and the talk fields there, each before its
// listener call; only the received byte count is added at once (it is
// atomic). One talk runs in the whole process: the talker slot is shared by
// every manager and remembers the one that owns the talk.
//
// Exported whole, with the meta-object Qt 5 makes: it has no
// staticMetaObjectExtraData, keeps qt_static_metacall hidden and gives tr and
// trUtf8 one inline form each, so the Qt 4 family of those cannot be exported.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <QObject>
#include <QString>

#include "vistrand/Export.h"
#include "window/videowindowmanager/ISocketListener.h"
#include "window/videowindowmanager/ITalkerListener.h"
#include "window/videowindowmanager/IVideoAdapter.h"
#include "window/videowindowmanager/IWindowAdapter.h"
#include "window/videowindowmanager/IWindowListener.h"

class QWidget;

namespace SWM {
class QSmartWnd;
}

namespace Orvik {
namespace Player {
class PlayerManager;
}
} // namespace Orvik

class VISTRAND_API VideoWindowManager : public QObject,
                                        public virtual IWindowAdapter,
                                        public virtual IVideoAdapter,
                                        public virtual ITalkerListener,
                                        public virtual ISocketListener {
    Q_OBJECT

public:
    explicit VideoWindowManager(QWidget* parent);
    ~VideoWindowManager() override;
    VideoWindowManager(const VideoWindowManager&) = delete;
    VideoWindowManager& operator=(const VideoWindowManager&) = delete;

    // 1 to 9
    virtual void setWindowFrame(int x, int y, int width, int height);
    virtual void SetWndScale(int scale);
    virtual void SetWndWinMode(int mode);
    virtual void setDeviceAbility(int index, bool audio, bool talk, bool ptz);
    virtual void SetWndNum(int count);
    virtual int GetSelectWndIndex();
    virtual void RepaintWnd();
    virtual void SetNetworkParameter(int seconds);
    virtual void SetListerner(IWindowListener* listener);
    // 10 to 17
    virtual int StartVideo(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
                           int channelNum, int streamMode, bool useSelectedWin);
    virtual void StartVideoAsync(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
                                 int channelNum, int streamMode);
    virtual int StartCloudPlayBack(const char* m3u8Url, const char* slicePrefix, const char* decryptKey,
                                   bool bEncrypt);
    virtual void StartCloudPlayBackAsync(const char* m3u8Url, const char* slicePrefix, const char* decryptKey,
                                         bool bEncrypt);
    virtual int StartPlayFile(QString filePath);
    virtual void StartPlayFileAsync(QString filePath);
    virtual int StartDownload(int downloadId, const char* filePath, int recordType, const char* m3u8Url,
                              const char* slicePrefix, const char* decryptKey, bool bEncrypt, int timeoutSeconds);
    virtual int StopDownload(int downloadId, const char* filePath);
    // 18 to 26
    virtual int Stop();
    virtual int StopPlay(int index);
    virtual void StopAsync();
    virtual int Pause();
    virtual void PauseAsync();
    virtual int Resume();
    virtual void ResumeAsync();
    virtual int Seek(long time);
    virtual void SeekAsync(long time);
    // 27 to 34
    virtual int OpenAudio(int index);
    virtual int StopAudio(int index);
    // The path, like those of StartRecord and StartDownload, must be in a
    // folder that exists (a relative path from the current folder) and name
    // nothing or a regular file: it is opened with truncation. Anything else
    // answers -1.
    virtual int SnapPic(const char* path);
    // 1 when recording started; 0, with the failed record state shown, when
    // the player could not start it.
    virtual int StartRecord(const char* path, int recordType, int index);
    virtual int StopRecord(int index);
    virtual int StartTalk(char* talkJson);
    virtual int StopTalk(int index);
    virtual int StopAllVideo();
    // 35 to 40
    virtual void refreshShareState(int index, int shareState);
    virtual void refreshAlarmState(int index, bool alarm);
    virtual void refreshPtzState(int index, bool ptzOpen);
    virtual void setDragPlayInfo(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
                                 int channelNum, bool async);
    virtual void setCloudRecordDragPlayInfo(const char* m3u8Url, const char* slicePrefix, const char* decryptKey,
                                            bool bEncrypt, bool async);
    virtual void setFileDragPlayInfo(QString filePath, bool async);

    std::string GetDeviceInfoByIndex(int index);
    std::string GetSelectWinState();
    int getAnFreeWnd();
    void setBottomToolStripVisible(bool visible);
    void setRightMenuVisible(bool visible);
    void setTopToolBarVisible(bool visible);
    void setPlayWindowVisible(bool visible);
    void setWebMoveFLag(bool moving);
    bool setVolume(unsigned short volume);
    unsigned short getVolume();
    void setLogInfo(int level, QString fileName, int maxSize, int fileMode);
    void initReporterComponent(const QString& host, unsigned short port, int protocolType,
                               unsigned int signalTimeout);
    bool addDeviceInfo(const QString& deviceIds);
    bool deleteDeviceInfo(const QString& deviceIds);
    int getStreamMode(const QString& deviceId, int channelId, int streamId);
    bool reportPullStream(const QString& clientId, const QString& deviceId, int channelId, int streamId,
                          int streamMode);
    bool reportStopPullStream(const QString& clientId, const QString& deviceId, int channelId, int streamId);
    bool reportP2PTraversalInfo(const QString& deviceId, const QString& deviceNatIp, unsigned short deviceNatPort,
                                const QString& clientNatIp, unsigned short clientNatPort, int traversalInfo);

signals:
    void sgnPlayTime(int index, long time);
    void sgnInnerAction(std::string action);

protected:
    // IWindowAdapter: nothing hands the manager to a page model; every call
    // answers true and changes nothing.
    bool doMaxCell(int position) override;
    bool doResumeCell(int position) override;
    bool doShowFocusCell(int position) override;
    bool doHideFocusCell(int position) override;
    bool doShowPTZPic(int position, int kind) override;
    bool doSetToolbarText(int position, const char* text) override;
    bool doResetCellPosition(int position, int kind) override;
    bool doPageChange(int newPage, int oldPage, int windowIndex, int kind) override;
    bool onLongClickMoveBegin(int windowIndex, float x, float y) override;
    bool onLongClickMoving(int windowIndex, float x, float y) override;
    bool onLongClickMoveEnd(int windowIndex, float x, float y) override;
    bool onMoveWindowBegin(int windowIndex) override;
    bool onSplitNumber(int cellsPerPage, int page, int previousCellsPerPage, int previousPage) override;
    bool onSelectWinIndexChange(int newWindowIndex, int oldWindowIndex) override;
    bool onNomorePage(bool first) override;

    // IVideoAdapter
    void* getWinIndexView(int index) override;
    void notifyPlay(int index) override;
    void notifyStop(int index) override;
    void onPlayerResult(int index, int code, int source, int type) override;
    void onResolutionChanged(int index, int width, int height, bool changed) override;
    void onFrameLost(int index) override;
    void onStreamPlayed(int index) override;
    void onRecordStop(int index, int code) override;
    void onStreamStartRequest(int index) override;
    void onReceiveData(int index, int bytes) override;
    void onPlayFinished(int index) override;
    void onFileTime(int index, long begin, long end) override;
    void onPlayerTime(int index, long time, bool flag) override;
    void onNetworkDisconnected(int index) override;
    void onBadFile(int index) override;

    // ITalkerListener
    void onPlayReady() override;
    void onState(int state) override;

    // ISocketListener: accepted and not used.
    void MessageBack(CBMessageBack* answer) override;

private slots:
    void OnCloseVideo(int index);
    void OnClick(int index, int x, int y);
    void OnPtzClick(int position, int direction);
    void SelectWinIndexChange(int oldIndex, int newIndex);
    void OnOpenAudio(int index, bool open);
    void OnCloseAllVideo();
    void OnSwitchDiv(int count);
    void sgnChangeStreamType(int index, int type);
    void sgnOpenPtz(int index, bool open);
    void sgnOpenRecord(int index, bool open);
    void sgnSnapShot(int index);
    void sgnOpenTalk(int index, bool open);
    void sgnReplay(int index);
    void sgnSwitchWinMode(bool open);
    void sgnGetDeviceInfo(int index);
    void sgnLookAlarmRecord(int index);
    int OnDragPlay(int kind);

public slots:
    void setPlayTime(int index, long time);

private:
    struct RtspReplay {
        std::string url;
        bool bPlayback = false;
        bool bEncrypt = false;
        QString psk;
        QString deviceName;
        int channelNum = 0;
        bool async = false;
    };
    struct CloudReplay {
        std::string m3u8Url;
        std::string slicePrefix;
        std::string decryptKey;
        bool bEncrypt = false;
        bool async = false;
    };
    struct FileReplay {
        QString filePath;
        bool async = false;
    };

    void initExceptionFilter();
    VISTRAND_HIDDEN bool ready() const;
    // 256 becomes the selected cell.
    VISTRAND_HIDDEN int resolve(int index) const;
    // Runs work on the UI thread: at once there, else queued behind the
    // events that came before it.
    VISTRAND_HIDDEN void post(std::function<void()> work);
    VISTRAND_HIDDEN void drainEvents();
    // The table of player results on the cell.
    VISTRAND_HIDDEN void showResult(int index, int code, int type);
    VISTRAND_HIDDEN void talkReady();
    VISTRAND_HIDDEN void talkState(int state);
    // The selected cell's sound opens again when its mark is on.
    VISTRAND_HIDDEN void giveSoundBack();
    VISTRAND_HIDDEN void tellTalkState(int index, int state);
    VISTRAND_HIDDEN void sendAction(const std::string& text);
    // The cell's player is stopped or replaced: what its old player raised
    // and is still queued no longer changes the cell.
    VISTRAND_HIDDEN void newCellEpoch(int index);
    VISTRAND_HIDDEN unsigned cellEpoch(int index) const;

    SWM::QSmartWnd* m_container = nullptr;
    Orvik::Player::PlayerManager* m_playerManager = nullptr;
    // Read on player threads.
    std::atomic<IWindowListener*> m_listener{nullptr};
    int m_talking = 0;
    int m_talkCell = 256;
    int m_pendingTalkCell = 256;
    int m_audioCell = 256;
    int m_cloudPlaybackCount = 0;
    RtspReplay m_rtspReplay;
    CloudReplay m_cloudReplay;
    FileReplay m_fileReplay;

    std::mutex m_eventLock;
    std::deque<std::function<void()>> m_events;
    bool m_drainQueued = false;
    // Changes whenever this manager's talker comes or goes; a talker event
    // carries the value it arrived under and is dropped when it changed.
    std::atomic<unsigned> m_talkGeneration{0};
    // By window index (below 256), read on player threads.
    std::atomic<unsigned> m_cellEpochs[256] = {};
};
