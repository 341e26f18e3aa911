// The widget behind every "npmedia/plugin" element of a page: one video
// window manager drawn inside it, the element's script methods (the public
// slots, shortened forms included) turned into the manager's calls and the
// manager's listener calls turned into page events (the signals).
//
// Text forms towards the manager: paths go out as UTF-8 (the local 8-bit
// form), URLs and keys as Latin-1 (characters outside it become '?'), the
// talk parameters as a UTF-8 JSON text.
//
// Threads: the slots, construction and destruction run on the GUI thread;
// the listener calls come from there and from the manager's task, stream
// and player threads, and raise their signals in the calling thread (the
// page's forwarder queues them to the GUI thread). Device reports come from
// the device library's search thread and raise DeviceInfo there.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/vxnetsdk/VxNetSdk.h"
#include "window/videowindowmanager/IWindowListener.h"

class QTimer;
class VideoWindowManager;

class npScope : public QWidget, public IWindowListener {
    Q_OBJECT
    Q_CLASSINFO("MIME", "npmedia/plugin")

public:
    // Makes the widget's manager inside the given parent.
    using ManagerFactory = std::function<VideoWindowManager*(QWidget* parent)>;

    explicit npScope(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    // The manager comes from makeManager instead of being built here.
    explicit npScope(
        const ManagerFactory& makeManager, QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~npScope() override;
    npScope(const npScope&) = delete;
    npScope& operator=(const npScope&) = delete;

    // The first number StartDownload hands out is one above this.
    static constexpr int kFirstDownloadCounter = 10000;
    // The talk JSON text must leave room for its terminating zero.
    static constexpr int kTalkBufferSize = 2048;

    // The record the device search stored for the key; false when it has none.
    bool foundDevice(const std::string& key, VXNET_DEVICE_INFO& device);

public slots:
    void SetWndFrame(int x, int y, int width, int height);
    void SetWndNum(int num);
    void SetWndScale(int nScale);
    void SetWndWinMode(int mode);
    void SetDeviceAbility(int index, bool audioAbility, bool talkAbility, bool PtzAbility);
    int GetSelectWndIndex();
    void SetNetworkParameter(int waitSeconds);
    void UpdateWnd();

    bool StartVideo(QString url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName = QString(),
        int channelNum = 0, int streamMode = 3, bool useSelectedWin = false, bool isDragPlay = false);
    void StartVideoAsync(QString url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName = QString(),
        int channelNum = 0, int streamMode = 3, bool isDragPlay = false);
    int StartDownload(QString downloadId, QString filePath, int nRecordType, QString m3u8Url, QString slicePrefix,
        QString decryptKey, bool bEncrypt, int nTimeout = 30);
    int StopDownload(QString downloadId, QString filePath = QString());
    int StartCloudPlayBack(
        QString m3u8Url, QString slicePrefix, QString decryptKey, bool bEncrypt, bool isDragPlay = false);
    void StartCloudPlayBackAsync(
        QString m3u8Url, QString slicePrefix, QString decryptKey, bool bEncrypt, bool isDragPlay = false);
    int StartPlayFile(QString filePath, bool isDragPlay = false);
    void StartPlayFileAsync(QString filePath, bool isDragPlay = false);

    int Stop();
    int StopPlay(int index);
    void StopAsync();
    int Pause();
    int Resume();
    void PauseAsync();
    void ResumeAsync();
    int Seek(int time);
    void SeekAsync(int time);

    int OpenAudio(int index = 256);
    int StopAudio(int index = 256);
    int SnapPic(QString picPath);
    int StartRecord(QString recoedPath, int recordType, int index = 256);
    int StopRecord(int index = 256);
    int StartTalk(int id, bool isEncrypt, QString psk, QString url, int encodeType = 14, int sampleRate = 8000,
        int sampleDepth = 16, int packType = 0);
    int StopTalk(int index = -1);
    bool SearchDevice(int timeout);
    int StopAllvideo();

    void refreshShareState(int index, int shareState);
    void refreshAlarmState(int index, bool isAlarmHappened);
    void refreshPtzState(int index, bool isPtzOpened);
    void NotifyTime(int index, int time);
    QString GetDeviceInfoByIndex(int index);
    QString GetSelectWinState();
    void setBottomToolStripVisible(bool visible);
    void setRightMenuVisible(bool visible);
    void setTopToolBarVisible(bool visible);
    void setPlayWindowVisible(bool visible);
    void setLogInfo(int level, QString fileName, int maxSize, int fileMode);
    void setWebMoveFLag(bool flag);
    bool setVolume(int volume);
    int getVolume();

    void initReporterComponent(QString svrHost, ushort svrPort, int protocolType, uint signalTimeout);
    bool addDeviceInfo(QString deviceIds);
    bool deleteDeviceInfo(QString deviceIds);
    int getStreamMode(QString deviceId, int channelId, int streamId);
    bool reportPullStream(QString clientId, QString deviceId, int channelId, int streamId, int streamMode);
    bool reportStopPullStream(QString clientId, QString deviceId, int channelId, int streamId);
    bool reportP2PTraversalInfo(QString deviceId, QString deviceNATIp, ushort deviceNATPort, QString clientNATIp,
        ushort clientNATPort, int traversalInfo);

signals:
    void DeviceInfo(QString devInfo, QString devType);
    void GetDevFinish();
    void CurPlaybackTime(int index, int time);
    void CurPlaybackTimeThread(int index, int time);
    void NotifyPlayResult(int index, int code, int streamType);
    void NotifyDownloadResult(QString downloadId, int code);
    void NotifyTalkState(int index, int code);
    void NotifyWndNum(int index, int winState);
    void NotifyPlayFinished(int index);
    void NotifyRecordStopped(int index, int code);
    void NotifyPlayWindowClosed(int index);
    void NotifyFileTime(int index, int beginTime, int endTime);
    void NotifyBadFile(int index);
    void NotifyAudioState(int index, bool openFlag);
    void NotifyWinDivChanged(int division);
    void NotifyReceiveData(QString index, int len);
    void PlayWidgetAction(QString actionInfo);
    void NotifySelectWinChange(int oldWinIndex, int newWinIndex);
    void NotifyPlayFirstFrame(int index);
    void NotifyDiskInsufficient();

protected:
    // IWindowListener
    void onPlayResult(int index, int code, int source, int type) override;
    void onPlayTime(int index, long time) override;
    void onTalkState(int index, int state) override;
    void onWndState(int index, int winState) override;
    void onPlayFinished(int index) override;
    void onRecordStopped(int index, int code) override;
    void onFileTime(int index, long beginTime, long endTime) override;
    void onBadFile(int index) override;
    void onPlayWindowClosed(int index) override;
    void onAudioState(int index, bool open) override;
    void onWinDivChanged(int division) override;
    void onWidgetAction(std::string actionJson) override;
    void onReceiveData(int index, int bytes) override;
    void onSelectWinChange(int oldIndex, int newIndex) override;
    void onPlayFirstFrame(int index) override;

private slots:
    void OnTimer();

private:
    // The page's id for a download number; false when none has it.
    bool downloadIdOf(int number, QString& downloadId);
    // The device library's callbacks; user is the widget.
    static void onLibraryDisconnect(int loginHandle, const char* address, int port, void* user);
    static void onDeviceReport(VXNET_DEVICE_INFO* device, void* user);
    // Stops the running search, if any, and releases the library when it is
    // initialised.
    void endSearch();

    VideoWindowManager* m_manager = nullptr;
    QTimer* m_searchTimer = nullptr;
    int m_searchHandle = -1;
    bool m_libraryInitialised = false;
    std::map<QString, int> m_downloads;
    int m_downloadCounter = kFirstDownloadCounter;
    // Guards m_downloads and m_downloadCounter.
    std::mutex m_downloadLock;
    bool m_playWindowVisible = true;
    // Guards m_foundDevices, which the search thread fills.
    std::mutex m_deviceLock;
    std::map<std::string, VXNET_DEVICE_INFO> m_foundDevices;
};
