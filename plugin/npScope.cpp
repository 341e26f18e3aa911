/*
 * Turns a web page's calls into calls to one window manager, and the manager's events into Qt
 * signals for the page. Text is converted on the way, and the event methods mostly just emit. The
 * widget itself keeps two things: a map from the page's download ids to the numbers the manager
 * works with, and a timed device search whose reports arrive on a library thread and fill a second
 * map. Each map has its own lock. The manager is made in the constructor and deleted in the
 * destructor, after the search has ended.
 */
#include "plugin/npScope.h"

#include <QByteArray>
#include <QTimer>
#include <algorithm>
#include <array>
#include <climits>
#include <json/json.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "window/videowindowmanager/VideoWindowManager.h"

namespace {

// Paths: the manager's narrow text is UTF-8 on this system.
QByteArray local8Bit(const QString& text) { return text.toUtf8(); }

// URLs and keys: one byte per character, '?' for what Latin-1 lacks.
QByteArray latin1(const QString& text) { return text.toLatin1(); }

const int kSelectedCell = 256;

// The search timer's longest interval: timeout x 1000 in an int wrapped past
// 24 days into a wrong or negative interval.
const long long kLongestSearchMs = INT_MAX;

// The device record's text fields end at these bytes at the latest.
const size_t kRecordTextEnds[] = { 239, 271, 411, 539, 571, 699, 763, 779, 795, 1051 };
// Byte offsets into the record, for reading its fields from a plain copy. The key starts at 364
// and is ended at 411 at the latest, so it has at most 47 characters.
constexpr size_t kRecordKey = 364;
// Ended at 571 at the latest, which leaves at most 31 characters.
constexpr size_t kRecordType = 540;
// A single byte, read as a flag. The nearest forced ends, 699 and 763, do not touch it.
constexpr size_t kRecordUpdate = 700;
// The offsets are applied to raw bytes, so a changed header has to stop the build; otherwise the
// forced zeros would land in other fields. The last of them, 1051, is the final byte of the 1052.
static_assert(sizeof(VXNET_DEVICE_INFO) == 1052 && offsetof(VXNET_DEVICE_INFO, key) == kRecordKey
        && offsetof(VXNET_DEVICE_INFO, type) == kRecordType && offsetof(VXNET_DEVICE_INFO, update) == kRecordUpdate,
    "the device record's layout");

} // namespace

npScope::npScope(QWidget* parent, Qt::WindowFlags flags)
    : npScope([](QWidget* widget) { return new VideoWindowManager(widget); }, parent, flags)
{
}

// The factory decides which manager the widget drives and must return one, since it is used at
// once. It receives this widget, which is not fully constructed yet.
npScope::npScope(const ManagerFactory& makeManager, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags)
{
    m_manager = makeManager(this);
    m_manager->setWindowFrame(0, 0, 851, 630);
    // From here on the manager's events reach the on... methods at the end of the file.
    m_manager->SetListerner(this);
    m_searchTimer = new QTimer(this);
    connect(m_searchTimer, &QTimer::timeout, this, &npScope::OnTimer);
    // onPlayTime may be called in another thread. With an automatic connection Qt then queues
    // NotifyTime into the widget's own thread, and calls it directly when the threads are the
    // same.
    connect(this, &npScope::CurPlaybackTimeThread, this, &npScope::NotifyTime, Qt::AutoConnection);
}

npScope::~npScope()
{
    // The search thread calls into the widget until its search is stopped.
    m_searchTimer->stop();
    endSearch();
    // The manager stops talk and every player: no listener call comes after.
    delete m_manager;
    m_manager = nullptr;
    // A child deleted by hand leaves its parent's list, so the QWidget destructor does not delete
    // the timer again.
    delete m_searchTimer;
    m_searchTimer = nullptr;
}

// Window layout

void npScope::SetWndFrame(int x, int y, int width, int height)
{
    if (m_manager != nullptr) {
        m_manager->setWindowFrame(x, y, width, height);
    }
}

void npScope::SetWndNum(int num)
{
    if (m_manager != nullptr) {
        m_manager->SetWndNum(num);
    }
}

void npScope::SetWndScale(int nScale)
{
    if (m_manager != nullptr) {
        m_manager->SetWndScale(nScale);
    }
}

void npScope::SetWndWinMode(int mode)
{
    if (m_manager != nullptr) {
        m_manager->SetWndWinMode(mode);
    }
}

void npScope::SetDeviceAbility(int index, bool audioAbility, bool talkAbility, bool PtzAbility)
{
    m_manager->setDeviceAbility(index, audioAbility, talkAbility, PtzAbility);
}

int npScope::GetSelectWndIndex() { return m_manager != nullptr ? m_manager->GetSelectWndIndex() : -1; }

void npScope::SetNetworkParameter(int waitSeconds)
{
    if (m_manager != nullptr) {
        m_manager->SetNetworkParameter(waitSeconds);
    }
}

void npScope::UpdateWnd()
{
    if (m_manager != nullptr) {
        m_manager->RepaintWnd();
    }
}

// Starting streams

bool npScope::StartVideo(QString url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName, int channelNum,
    int streamMode, bool useSelectedWin, bool isDragPlay)
{
    // False means that nothing was handed to the manager. True says only that the request was
    // passed on, not that a picture will come.
    if (!m_playWindowVisible || m_manager == nullptr) {
        return false;
    }
    // The pointer handed on below points into this array and is valid only until the method
    // returns.
    const QByteArray address = latin1(url);
    if (isDragPlay) {
        // A drag starts nothing yet; the stream is only described to the manager. The last
        // argument is false here and true in StartVideoAsync, which keeps the two ways of starting
        // apart. The channel number and useSelectedWin are not passed on.
        m_manager->setDragPlayInfo(address.constData(), bPlayback, bEncrypt, psk, deviceName, streamMode, false);
        return true;
    }
    // The page learns a failed start from the manager's events, not from here.
    m_manager->StartVideo(
        address.constData(), bPlayback, bEncrypt, psk, deviceName, channelNum, streamMode, useSelectedWin);
    m_manager->OpenAudio(kSelectedCell);
    return true;
}

void npScope::StartVideoAsync(QString url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
    int channelNum, int streamMode, bool isDragPlay)
{
    if (m_manager == nullptr) {
        return;
    }
    const QByteArray address = latin1(url);
    if (isDragPlay) {
        m_manager->setDragPlayInfo(address.constData(), bPlayback, bEncrypt, psk, deviceName, streamMode, true);
        return;
    }
    m_manager->StartVideoAsync(address.constData(), bPlayback, bEncrypt, psk, deviceName, channelNum, streamMode);
}

// The page names a download by a text id, the manager by a number. The pair is stored before the
// manager starts, so that an event raised during the start already finds its id.
int npScope::StartDownload(QString downloadId, QString filePath, int nRecordType, QString m3u8Url, QString slicePrefix,
    QString decryptKey, bool bEncrypt, int nTimeout)
{
    if (m_manager == nullptr) {
        return -1;
    }
    int number = 0;
    {
        // The lock covers the map only and is released before the manager is called. The manager
        // may raise an event in this same thread, and downloadIdOf would then wait forever for a
        // lock its own thread holds.
        std::lock_guard<std::mutex> guard(m_downloadLock);
        // Counted up before use: the first download gets 1, and 0 is left for an id that
        // StopDownload does not find.
        number = ++m_downloadCounter;
        // An id used again takes the new number. Started twice, "a" goes from 1 to 2, and later
        // events for 1 find no id and are dropped.
        m_downloads[downloadId] = number;
    }
    return m_manager->StartDownload(number, local8Bit(filePath).constData(), nRecordType, latin1(m3u8Url).constData(),
        latin1(slicePrefix).constData(), latin1(decryptKey).constData(), bEncrypt, nTimeout);
}

// An unknown id does not end the call: the manager is still asked, with number 0 and the path.
int npScope::StopDownload(QString downloadId, QString filePath)
{
    if (m_manager == nullptr) {
        return -1;
    }
    int number = 0;
    {
        std::lock_guard<std::mutex> guard(m_downloadLock);
        auto found = m_downloads.find(downloadId);
        if (found != m_downloads.end()) {
            number = found->second;
        }
    }
    const int stopped = m_manager->StopDownload(number, local8Bit(filePath).constData());
    // Only a result of 1 forgets the id. After any other result the entry stays, so a repeated
    // stop sends the same number and events still find their id.
    if (stopped == 1) {
        fputs("npscope:stop download success!\n", stdout);
        fflush(stdout);
        std::lock_guard<std::mutex> guard(m_downloadLock);
        m_downloads.erase(downloadId);
    }
    return stopped;
}

// Returns 1 once the request is passed on, for a drag as well as for a start; the manager's own
// result is not looked at. Without a manager it returns -1.
int npScope::StartCloudPlayBack(
    QString m3u8Url, QString slicePrefix, QString decryptKey, bool bEncrypt, bool isDragPlay)
{
    if (m_manager == nullptr) {
        return -1;
    }
    const QByteArray url = latin1(m3u8Url);
    const QByteArray prefix = latin1(slicePrefix);
    const QByteArray key = latin1(decryptKey);
    if (isDragPlay) {
        m_manager->setCloudRecordDragPlayInfo(url.constData(), prefix.constData(), key.constData(), bEncrypt, false);
        return 1;
    }
    m_manager->StartCloudPlayBack(url.constData(), prefix.constData(), key.constData(), bEncrypt);
    m_manager->OpenAudio(kSelectedCell);
    return 1;
}

void npScope::StartCloudPlayBackAsync(
    QString m3u8Url, QString slicePrefix, QString decryptKey, bool bEncrypt, bool isDragPlay)
{
    if (m_manager == nullptr) {
        return;
    }
    const QByteArray url = latin1(m3u8Url);
    const QByteArray prefix = latin1(slicePrefix);
    const QByteArray key = latin1(decryptKey);
    if (isDragPlay) {
        m_manager->setCloudRecordDragPlayInfo(url.constData(), prefix.constData(), key.constData(), bEncrypt, true);
        return;
    }
    m_manager->StartCloudPlayBackAsync(url.constData(), prefix.constData(), key.constData(), bEncrypt);
    m_manager->OpenAudio(kSelectedCell);
}

// Here the manager's result does reach the page, and a stored drag counts as 1. A missing manager
// gives 0, not the -1 of the download and cloud calls.
int npScope::StartPlayFile(QString filePath, bool isDragPlay)
{
    if (m_manager == nullptr) {
        return 0;
    }
    if (isDragPlay) {
        m_manager->setFileDragPlayInfo(filePath, false);
        return 1;
    }
    const int started = m_manager->StartPlayFile(filePath);
    // Sound is opened only for a file that really started, whereas StartVideo and
    // StartCloudPlayBack open it without asking.
    if (started == 1) {
        m_manager->OpenAudio(kSelectedCell);
    }
    return started;
}

void npScope::StartPlayFileAsync(QString filePath, bool isDragPlay)
{
    if (m_manager == nullptr) {
        return;
    }
    if (isDragPlay) {
        m_manager->setFileDragPlayInfo(filePath, true);
        return;
    }
    m_manager->StartPlayFileAsync(filePath);
}

// Playback control

int npScope::Stop()
{
    if (m_manager == nullptr) {
        return -1;
    }
    m_manager->StopAudio(kSelectedCell);
    return m_manager->Stop();
}

int npScope::StopPlay(int index) { return m_manager != nullptr ? m_manager->StopPlay(index) : -1; }

void npScope::StopAsync()
{
    if (m_manager != nullptr) {
        m_manager->StopAudio(kSelectedCell);
        m_manager->StopAsync();
    }
}

int npScope::Pause() { return m_manager != nullptr ? m_manager->Pause() : -1; }

int npScope::Resume() { return m_manager != nullptr ? m_manager->Resume() : -1; }

void npScope::PauseAsync()
{
    if (m_manager != nullptr) {
        m_manager->PauseAsync();
    }
}

void npScope::ResumeAsync()
{
    if (m_manager != nullptr) {
        m_manager->ResumeAsync();
    }
}

int npScope::Seek(int time) { return m_manager != nullptr ? m_manager->Seek(time) : -1; }

void npScope::SeekAsync(int time)
{
    if (m_manager != nullptr) {
        m_manager->SeekAsync(time);
    }
}

// Sound, pictures, recording and talk

int npScope::OpenAudio(int index) { return m_manager != nullptr ? m_manager->OpenAudio(index) : -1; }

int npScope::StopAudio(int index) { return m_manager != nullptr ? m_manager->StopAudio(index) : -1; }

int npScope::SnapPic(QString picPath)
{
    // The temporary array lives to the end of this statement, so the path is valid during the call
    // and no longer.
    return m_manager != nullptr ? m_manager->SnapPic(local8Bit(picPath).constData()) : -1;
}

int npScope::StartRecord(QString recoedPath, int recordType, int index)
{
    return m_manager != nullptr ? m_manager->StartRecord(local8Bit(recoedPath).constData(), recordType, index) : -1;
}

int npScope::StopRecord(int index) { return m_manager != nullptr ? m_manager->StopRecord(index) : -1; }

// Packs the settings into one JSON text, because the manager takes a talk as a zero-terminated
// buffer. Returns -1 without a manager or when the text is too long, otherwise the manager's
// result.
int npScope::StartTalk(
    int id, bool isEncrypt, QString psk, QString url, int encodeType, int sampleRate, int sampleDepth, int packType)
{
    if (m_manager == nullptr) {
        return -1;
    }
    Json::Value talk(Json::objectValue);
    talk["identify"] = id;
    talk["isEncrypt"] = isEncrypt;
    // JsonCpp expects UTF-8, so the key and the URL are not cut down to Latin-1 here as stream
    // addresses are.
    talk["psk"] = psk.toUtf8().toStdString();
    talk["url"] = url.toUtf8().toStdString();
    talk["encodeType"] = encodeType;
    talk["sampleRate"] = sampleRate;
    talk["sampleDepth"] = sampleDepth;
    talk["packType"] = packType;
    // The styled writer: members in key order, three spaces of indentation,
    // a closing line break, and every character outside ASCII written as a
    // \u escape, which the talk's reader turns back into the same text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    const std::string text = writer.write(talk);
#pragma GCC diagnostic pop
    // A text that does not fit with its terminating zero reaches nobody.
    if (text.size() > kTalkBufferSize - 1) {
        return -1;
    }
    // The braces fill the buffer with zeros. The text takes at most kTalkBufferSize - 1
    // characters, so a zero always follows it without being copied.
    std::array<char, kTalkBufferSize> buffer {};
    memcpy(buffer.data(), text.data(), text.size());
    return m_manager->StartTalk(buffer.data());
}

int npScope::StopTalk(int index) { return m_manager != nullptr ? m_manager->StopTalk(index) : -1; }

// Device search

bool npScope::SearchDevice(int timeout)
{
    // Qt starts no timer with a negative interval: that search would never end.
    if (timeout < 0) {
        fprintf(stderr, "npscope: no device search with a time-out of %d s\n", timeout);
        return false;
    }
    // One search at a time: a running one ends here, without GetDevFinish.
    m_searchTimer->stop();
    endSearch();
    {
        std::lock_guard<std::mutex> guard(m_deviceLock);
        // Emptied only after endSearch, or a late report of the old search could put its device
        // into the new list. Until this point the devices of the last search stay available to
        // foundDevice.
        m_foundDevices.clear();
    }
    if (VXNET_Init(&npScope::onLibraryDisconnect, this) == 0) {
        fputs("初始化NetSDK失败！\n", stdout);
        fflush(stdout);
        return false;
    }
    m_libraryInitialised = true;
    // A refused start leaves the library initialised until the next search.
    const int handle = VXNET_StartSearchDevice(&npScope::onDeviceReport, this, 0);
    if (handle == 0) {
        return false;
    }
    // Kept only for a search that did start, so that -1 goes on meaning none. Reports may arrive
    // before this line; onDeviceReport does not use the handle.
    m_searchHandle = handle;
    // Multiplied in 64 bits and then cut: 10 s gives 10000 ms, while 2147484 s would give
    // 2147484000, above INT_MAX (2147483647), and is held at that limit. With 0 the timer fires as
    // soon as the event loop gets to it.
    m_searchTimer->start(static_cast<int>(std::min(timeout * 1000LL, kLongestSearchMs)));
    return true;
}

// The regular end of a search. A QTimer repeats by default, so it is stopped first. GetDevFinish
// is emitted after endSearch, when no report is running any more.
void npScope::OnTimer()
{
    m_searchTimer->stop();
    endSearch();
    emit GetDevFinish();
}

// Undoes the steps of SearchDevice in reverse order, each only if it was done, so it may be called
// without a search or twice. After a refused start the handle is still -1 and only the release
// runs. Never call it while holding m_deviceLock: stopping waits for a running report, and that
// report may be waiting for the lock.
void npScope::endSearch()
{
    if (m_searchHandle != -1) {
        // Returns once no report runs and none will follow.
        VXNET_StopSearchDevice(m_searchHandle);
        m_searchHandle = -1;
    }
    if (m_libraryInitialised) {
        VXNET_Release();
        m_libraryInitialised = false;
    }
}

// The library is given this callback at initialisation; a lost connection changes nothing in the
// widget.
void npScope::onLibraryDisconnect(int, const char*, int, void*) {}

// Runs on the search thread, so it works on the locked map and emits a signal but touches no
// window. A key is announced the first time it is seen. A later record with the same key replaces
// the stored one if its update byte is not 0, and is dropped otherwise.
void npScope::onDeviceReport(VXNET_DEVICE_INFO* device, void* user)
{
    if (device == nullptr || user == nullptr) {
        return;
    }
    npScope* self = static_cast<npScope*>(user);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(device);
    for (size_t end : kRecordTextEnds) {
        // Written into the library's record before it is copied, so that a text arriving without a
        // terminating zero still ends inside its own field.
        bytes[end] = 0;
    }
    VXNET_DEVICE_INFO copy;
    // The map needs records of its own that do not depend on the library's memory after this call.
    memcpy(&copy, device, sizeof copy);
    const char* record = reinterpret_cast<const char*>(&copy);
    const std::string key(record + kRecordKey);
    {
        std::lock_guard<std::mutex> guard(self->m_deviceLock);
        auto known = self->m_foundDevices.find(key);
        if (known != self->m_foundDevices.end()) {
            if (record[kRecordUpdate] != 0) {
                known->second = copy;
            }
            return;
        }
        self->m_foundDevices.emplace(key, copy);
    }
    // From here on the lock is free and only the local copy is read, so a slot that runs directly
    // may call foundDevice without blocking itself.
    const QString devInfo = QString::fromLatin1(record + kRecordKey);
    const QString devType = QString::fromLatin1(record + kRecordType);
    // A record with an empty key or type has been stored above all the same; it is just not
    // announced.
    if (!devInfo.isEmpty() && !devType.isEmpty()) {
        emit self->DeviceInfo(devInfo, devType);
    }
}

// Hands out a copy made under the lock, because the search thread may replace the entry at any
// moment. For an unknown key, device is left as it was.
bool npScope::foundDevice(const std::string& key, VXNET_DEVICE_INFO& device)
{
    std::lock_guard<std::mutex> guard(m_deviceLock);
    auto found = m_foundDevices.find(key);
    if (found == m_foundDevices.end()) {
        return false;
    }
    device = found->second;
    return true;
}

int npScope::StopAllvideo() { return m_manager != nullptr ? m_manager->StopAllVideo() : -1; }

// Cell states

void npScope::refreshShareState(int index, int shareState) { m_manager->refreshShareState(index, shareState); }

void npScope::refreshAlarmState(int index, bool isAlarmHappened)
{
    m_manager->refreshAlarmState(index, isAlarmHappened);
}

void npScope::refreshPtzState(int index, bool isPtzOpened) { m_manager->refreshPtzState(index, isPtzOpened); }

void npScope::NotifyTime(int index, int time) { emit CurPlaybackTime(index, time); }

QString npScope::GetDeviceInfoByIndex(int index)
{
    // Decoded as UTF-8, while GetSelectWinState below takes Latin-1. Read the other way, an é sent
    // as two bytes would show as two characters.
    return QString::fromUtf8(m_manager->GetDeviceInfoByIndex(index).c_str());
}

QString npScope::GetSelectWinState() { return QString::fromLatin1(m_manager->GetSelectWinState().c_str()); }

void npScope::setBottomToolStripVisible(bool visible) { m_manager->setBottomToolStripVisible(visible); }

void npScope::setRightMenuVisible(bool visible) { m_manager->setRightMenuVisible(visible); }

void npScope::setTopToolBarVisible(bool visible) { m_manager->setTopToolBarVisible(visible); }

void npScope::setPlayWindowVisible(bool visible)
{
    // Remembered here as well, because StartVideo refuses to start while it is false.
    m_playWindowVisible = visible;
    m_manager->setPlayWindowVisible(visible);
}

void npScope::setLogInfo(int level, QString fileName, int maxSize, int fileMode)
{
    m_manager->setLogInfo(level, fileName, maxSize, fileMode);
}

void npScope::setWebMoveFLag(bool flag) { m_manager->setWebMoveFLag(flag); }

// The cast leaves 0 to 65535 unchanged. Callers have to stay in that range, since other values
// wrap, 65536 to 0 for example.
bool npScope::setVolume(int volume) { return m_manager->setVolume(static_cast<unsigned short>(volume)); }

int npScope::getVolume() { return m_manager->getVolume(); }

// The statistics reporter

void npScope::initReporterComponent(QString svrHost, ushort svrPort, int protocolType, uint signalTimeout)
{
    // The reporter calls pass their texts on as QString, without the Latin-1 step of the stream
    // addresses, and return the manager's answers unchanged.
    m_manager->initReporterComponent(svrHost, svrPort, protocolType, signalTimeout);
}

bool npScope::addDeviceInfo(QString deviceIds) { return m_manager->addDeviceInfo(deviceIds); }

bool npScope::deleteDeviceInfo(QString deviceIds) { return m_manager->deleteDeviceInfo(deviceIds); }

int npScope::getStreamMode(QString deviceId, int channelId, int streamId)
{
    return m_manager->getStreamMode(deviceId, channelId, streamId);
}

bool npScope::reportPullStream(QString clientId, QString deviceId, int channelId, int streamId, int streamMode)
{
    return m_manager->reportPullStream(clientId, deviceId, channelId, streamId, streamMode);
}

bool npScope::reportStopPullStream(QString clientId, QString deviceId, int channelId, int streamId)
{
    return m_manager->reportStopPullStream(clientId, deviceId, channelId, streamId);
}

bool npScope::reportP2PTraversalInfo(QString deviceId, QString deviceNATIp, ushort deviceNATPort, QString clientNATIp,
    ushort clientNATPort, int traversalInfo)
{
    return m_manager->reportP2PTraversalInfo(
        deviceId, deviceNATIp, deviceNATPort, clientNATIp, clientNATPort, traversalInfo);
}

// IWindowListener: raised in the calling thread.

bool npScope::downloadIdOf(int number, QString& downloadId)
{
    std::lock_guard<std::mutex> guard(m_downloadLock);
    // Events carry the number but the map is ordered by id, so it is walked by value. Each start
    // takes a fresh number, so the first match is the only one. The id is copied out under the
    // lock; without a match downloadId stays untouched.
    for (const auto& entry : m_downloads) {
        if (entry.second == number) {
            downloadId = entry.first;
            return true;
        }
    }
    return false;
}

void npScope::onPlayResult(int index, int code, int source, int type)
{
    // Source 5 marks a download, and index is then the number from StartDownload, not a cell. If
    // "a" was the first download, index 1 with source 5 becomes NotifyDownloadResult("a", code),
    // and type is left out.
    if (source != 5) {
        emit NotifyPlayResult(index, code, type);
        return;
    }
    QString downloadId;
    // The lock is free again before the signal goes out, so a slot may call StopDownload at once.
    // A number whose id was stopped or reused emits nothing.
    if (downloadIdOf(index, downloadId)) {
        emit NotifyDownloadResult(downloadId, code);
    }
}

// Emits the internal signal, not CurPlaybackTime, so that NotifyTime can pass the time on from the
// widget's thread.
void npScope::onPlayTime(int index, long time) { emit CurPlaybackTimeThread(index, static_cast<int>(time)); }

void npScope::onTalkState(int index, int state) { emit NotifyTalkState(index, state); }

void npScope::onWndState(int index, int winState) { emit NotifyWndNum(index, winState); }

void npScope::onPlayFinished(int index) { emit NotifyPlayFinished(index); }

void npScope::onRecordStopped(int index, int code) { emit NotifyRecordStopped(index, code); }

void npScope::onFileTime(int index, long beginTime, long endTime)
{
    emit NotifyFileTime(index, static_cast<int>(beginTime), static_cast<int>(endTime));
}

void npScope::onBadFile(int index) { emit NotifyBadFile(index); }

void npScope::onPlayWindowClosed(int index) { emit NotifyPlayWindowClosed(index); }

void npScope::onAudioState(int index, bool open) { emit NotifyAudioState(index, open); }

void npScope::onWinDivChanged(int division) { emit NotifyWinDivChanged(division); }

void npScope::onWidgetAction(std::string actionJson) { emit PlayWidgetAction(QString::fromLatin1(actionJson.c_str())); }

// No source is given here, so index is simply looked up as a download number. Bytes that arrive
// after a successful StopDownload find no id and are not reported.
void npScope::onReceiveData(int index, int bytes)
{
    QString downloadId;
    if (downloadIdOf(index, downloadId)) {
        emit NotifyReceiveData(downloadId, bytes);
    }
}

void npScope::onSelectWinChange(int oldIndex, int newIndex) { emit NotifySelectWinChange(oldIndex, newIndex); }

void npScope::onPlayFirstFrame(int index) { emit NotifyPlayFirstFrame(index); }
