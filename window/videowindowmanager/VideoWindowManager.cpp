/*
 * Drives a grid of video cells for a host page: a call picks a cell, hands the player manager a
 * camera description under the same index and then sets what the cell shows. Signals of the
 * container arrive in the slots near the end, which act themselves or pass the wish to the
 * listener as a JSON text. Player and talker callbacks mostly go through post() into a queue
 * drained on the UI thread, and those that could mark a cell wrongly carry the cell epoch or talk
 * generation they were raised under, so that late ones leave it alone. One talk exists per
 * process, held in talkSlot; while it runs, the cells' sound is only marked, not played.
 */
#include "window/videowindowmanager/VideoWindowManager.h"

#include <libgen.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <json/json.h>

#include <QThread>
#include <QWidget>

#include "player/PlayerLog.h"
#include "player/manager/PlayerManager.h"
#include "player/talk/ITalker.h"
#include "player/talk/TalkerFactory.h"
#include "window/videowindowmanager/Camera.h"
#include "window/widgets/SmartWnd.h"
#include "window/widgets/SmartWndStreamState.h"
#include "window/widgets/SmartWndVideo.h"

using Orvik::Player::ITalker;
using Orvik::Player::PlayerManager;
using Orvik::Player::TalkerFactory;

namespace {

const char* const logTag = "videoWindowManager";

// Has two meanings. As an argument to resolve() it stands for the selected cell; in m_talkCell,
// m_pendingTalkCell and m_audioCell it means that no cell is held. It is also the bound of the
// cell epochs, so real indexes run from 0 to 255.
const int selectedCell = 256;

// Record states the cells show.
const int recordRecording = 2;
const int recordFailed = 3;

// Talk states.
const int talkRequesting = 0;
const int talkFailed = 1;
const int talkTalking = 4;
// Set by StopTalk for the cell it ends, and also accepted as a state from the talker, where
// talkState() treats it differently from the others while a request is pending.
const int talkEnded = 6;
// Handed to both startTalk and stopTalk.
const int talkTimeLimitMs = 3000;

// A cell whose camera failed, to connect or on its key, holds no stream,
// whatever its player still holds.
bool cameraFailed(int streamState)
{
    return streamState == SWM::StreamFailed || streamState == SWM::StreamKeyMismatch;
}

// The one talk of the process, shared by every manager: the UI thread only.
// The owner made the talker and alone stops and deletes it.
struct TalkSlot {
    // Null means that no talk exists in the process. Talker and owner are set together in
    // StartTalk and cleared together by assigning a fresh TalkSlot, so a set talker comes with a
    // set owner.
    ITalker* talker = nullptr;
    VideoWindowManager* owner = nullptr;
};
TalkSlot talkSlot;

// The page's JSON texts: members in key order, three-space indentation,
// " : ", a line feed at the end; texts stay UTF-8.
std::string styled(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    // The writer ends its text without a line feed, so it is added here.
    return Json::writeString(builder, value) + "\n";
}

// Begins an action text; the slots add their own members. As the members come out in key order,
// ActionName is first: capital letters sort before the small ones that begin the other names. A
// click on PTZ in cell 2 gives ActionName "Ptz", index 2, openPtzFlag true.
Json::Value action(const char* name)
{
    Json::Value value(Json::objectValue);
    value["ActionName"] = name;
    return value;
}

// The page's paths are opened with truncation: only a path (a relative one
// from the current folder) whose folder exists and whose last part is absent
// or a regular file (not a link to one) is written to, never a device, FIFO,
// folder or symlink.
bool writablePath(const char* path, const char* operation)
{
    // Stays null as long as nothing speaks against the path; otherwise it holds the reason for the
    // log line, and the path itself is not logged.
    const char* refusal = nullptr;
    struct stat info;
    if (path == nullptr || path[0] == '\0') {
        refusal = "empty";
    } else if (path[std::strlen(path) - 1] == '/') {
        // Caught before the lookup, since a trailing slash asks for a folder even where nothing of
        // that name exists yet.
        refusal = "names a folder";
    } else if (lstat(path, &info) == 0) {
        // lstat looks at the last part itself and does not follow it, so a link is seen as a link
        // even when it leads to a regular file.
        if (!S_ISREG(info.st_mode)) {
            refusal = S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file";
        }
    } else if (errno != ENOENT) {
        // For example no permission to search a folder on the way, or a part on the way that is a
        // file. ENOENT goes on to the next branch, because it is also what an absent last part
        // gives.
        refusal = "not reachable";
    } else {
        // dirname may write into its argument, hence the copy. "/tmp/a.mp4" gives "/tmp" and
        // "a.mp4" gives ".", the current folder.
        std::string copy(path);
        const std::string folder = dirname(&copy[0]);
        // ENOENT alone does not tell whether the file or one of its folders is absent, so the
        // folder is looked up by itself. stat follows links: a folder reached through a link is
        // accepted.
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            refusal = "its folder does not exist";
        }
    }
    if (refusal != nullptr) {
        PLAYER_LOG(logTag, "%s refused: path %s\n", operation, refusal);
        return false;
    }
    return true;
}

} // namespace

// Builds the container first and the player manager last, so that the cells and their connections
// exist before players can raise events into this object.
VideoWindowManager::VideoWindowManager(QWidget* parent) : QObject(parent)
{
    initExceptionFilter();
    m_container = new SWM::QSmartWnd(parent);
    m_container->setInteractionFlags(1);
    m_container->setSplitCount(1, true);
    m_container->selectWindow(0);
    m_container->setSwapEnabled(true);

    // These connections are matched by the text of their signatures at run time. A renamed slot or
    // a changed parameter still compiles; Qt then only prints a warning and the button does
    // nothing.
    SWM::QSmartWnd* c = m_container;
    connect(c, SIGNAL(sgnClose(int)), this, SLOT(OnCloseVideo(int)));
    connect(c, SIGNAL(sgnClick(int, int, int)), this, SLOT(OnClick(int, int, int)));
    // A right click reports the cell's state just as a left click does.
    connect(c, SIGNAL(sgnRClick(int, int, int)), this, SLOT(OnClick(int, int, int)));
    connect(c, SIGNAL(sgnPtzClick(int, int)), this, SLOT(OnPtzClick(int, int)));
    connect(c, SIGNAL(sgnScreenFoucsChanged(int, int)), this, SLOT(SelectWinIndexChange(int, int)));
    connect(c, SIGNAL(sgnOpenAudio(int, bool)), this, SLOT(OnOpenAudio(int, bool)));
    connect(c, SIGNAL(sgnOpenPtz(int, bool)), this, SLOT(sgnOpenPtz(int, bool)));
    connect(c, SIGNAL(sgnOpenRecord(int, bool)), this, SLOT(sgnOpenRecord(int, bool)));
    connect(c, SIGNAL(sgnSnapShot(int)), this, SLOT(sgnSnapShot(int)));
    connect(c, SIGNAL(sgnChangeStreamType(int, int)), this, SLOT(sgnChangeStreamType(int, int)));
    connect(c, SIGNAL(sgnOpenTalk(int, bool)), this, SLOT(sgnOpenTalk(int, bool)));
    connect(c, SIGNAL(sgnReplay(int)), this, SLOT(sgnReplay(int)));
    connect(c, SIGNAL(sgnSwitchSuspendMode(bool)), this, SLOT(sgnSwitchWinMode(bool)));
    connect(c, SIGNAL(sgnCloseAllVideo()), this, SLOT(OnCloseAllVideo()));
    connect(c, SIGNAL(sgnGetDeviceInfo(int)), this, SLOT(sgnGetDeviceInfo(int)));
    connect(c, SIGNAL(sgnLookAlarmRecord(int)), this, SLOT(sgnLookAlarmRecord(int)));
    connect(c, SIGNAL(sgnSwitchDiv(int)), this, SLOT(OnSwitchDiv(int)));
    connect(c, SIGNAL(sgnDoDragPlay(int)), this, SLOT(OnDragPlay(int)));
    // Raised on player threads: the listener hears the time on this thread.
    connect(this, SIGNAL(sgnPlayTime(int, long)), this, SLOT(setPlayTime(int, long)));
    m_container->show();

    m_playerManager = new PlayerManager();
    m_playerManager->setListener(static_cast<IVideoAdapter*>(this));
}

// The talk ends first, while container and player manager still exist: StopTalk marks the cell and
// may open the sound again. Passing m_talkCell ends a running talk as well as a pending request of
// this manager, and leaves another manager's talk alone. The players go before the container,
// because their callbacks reach into its cells.
VideoWindowManager::~VideoWindowManager()
{
    StopTalk(m_talkCell);
    PLAYER_LOG(logTag, "clear cameras!\n");
    if (m_playerManager != nullptr) {
        m_playerManager->removeAllPlayers();
        m_playerManager->clearPlayerListeners();
        // The player manager would delete its listener when given another:
        // that is this object.
        delete m_playerManager;
        m_playerManager = nullptr;
    }
    delete m_container;
    m_container = nullptr;
}

bool VideoWindowManager::ready() const
{
    return m_container != nullptr && m_playerManager != nullptr;
}

// Turns 256 into the selected cell and returns other indexes unchanged and unchecked. Without a
// container 256 comes back as it is.
int VideoWindowManager::resolve(int index) const
{
    return index == selectedCell && m_container != nullptr ? m_container->selectedWindowIndex() : index;
}

// Runs work on the thread this object lives in. Work posted from other threads keeps its order in
// m_events; work posted from the UI thread runs before this returns, and so ahead of what still
// waits in the queue.
void VideoWindowManager::post(std::function<void()> work)
{
    // What the UI thread raises itself (inside an API call) acts at once, as
    // the caller expects of a synchronous operation.
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    // Decided under the lock, used after it: the lock is not held while Qt queues the call.
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        m_events.push_back(std::move(work));
        // Only the post that finds no drain queued asks for one. Three events raised before the UI
        // thread gets its turn make three entries but a single queued call, which runs all three.
        schedule = !m_drainQueued;
        m_drainQueued = true;
    }
    if (schedule) {
        // Dropped with the manager: nothing runs on a deleted one.
        QMetaObject::invokeMethod(this, [this]() { drainEvents(); }, Qt::QueuedConnection);
    }
}

// Called when a cell stops or gets another stream. Callbacks raised before this carry the older
// number, and the posted work that compares it then leaves the cell alone. Indexes outside 0 to
// 255 have no counter and are ignored.
void VideoWindowManager::newCellEpoch(int index)
{
    if (index >= 0 && index < selectedCell) {
        ++m_cellEpochs[index];
    }
}

// Read on player threads when an event is raised and on the UI thread when it runs. An index
// outside the range reads 0 both times, so such an event counts as current.
unsigned VideoWindowManager::cellEpoch(int index) const
{
    return index >= 0 && index < selectedCell ? m_cellEpochs[index].load() : 0;
}

// Takes one event at a time and runs it with the lock released, so that player threads can go on
// posting meanwhile and the work may itself call post().
void VideoWindowManager::drainEvents()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_eventLock);
            if (m_events.empty()) {
                // Cleared under the same lock as the empty test. A post that comes just after sees
                // false and queues a new drain; cleared outside the lock, an event could slip in
                // between and lie in the queue with no drain to come.
                m_drainQueued = false;
                return;
            }
            work = std::move(m_events.front());
            m_events.pop_front();
        }
        work();
    }
}

// 1 to 9

void VideoWindowManager::setWindowFrame(int, int, int width, int height)
{
    if (m_container != nullptr) {
        // The two position arguments are not used: the container stays at its parent's top left
        // corner and takes only the size.
        m_container->setGeometry(0, 0, width, height);
    }
}

void VideoWindowManager::SetWndScale(int scale)
{
    if (m_container != nullptr) {
        m_container->setScaleMode(scale, true);
    }
}

void VideoWindowManager::SetWndWinMode(int mode)
{
    if (m_container != nullptr) {
        m_container->setWindowMode(mode, true);
    }
}

void VideoWindowManager::setDeviceAbility(int index, bool audio, bool talk, bool ptz)
{
    if (SWM::QSmartPlayMgr* cell = m_container != nullptr ? m_container->cellOf(index) : nullptr) {
        cell->setAbilities(audio, talk, ptz);
    }
}

void VideoWindowManager::SetWndNum(int count)
{
    if (m_container != nullptr) {
        m_container->setSplitCount(count, true);
    }
}

int VideoWindowManager::GetSelectWndIndex()
{
    return m_container != nullptr ? m_container->selectedWindowIndex() : -1;
}

void VideoWindowManager::RepaintWnd()
{
    if (m_container != nullptr) {
        m_container->update();
    }
}

void VideoWindowManager::SetNetworkParameter(int seconds)
{
    if (m_playerManager != nullptr) {
        m_playerManager->setNetworkParameter(seconds);
    }
}

void VideoWindowManager::SetListerner(IWindowListener* listener)
{
    // Null is ignored, so a listener can be replaced but not taken away. The pointer is atomic
    // because callbacks also read it on player threads; a user loads it once into a local, so that
    // test and call see the same listener.
    if (listener != nullptr) {
        m_listener.store(listener);
    }
}

// 10 to 17

int VideoWindowManager::StartVideo(const char* url, bool bPlayback, bool bEncrypt, QString psk, QString deviceName,
                                   int channelNum, int streamMode, bool useSelectedWin)
{
    if (!ready()) {
        return -1;
    }
    // The cell is chosen in this order: the one that already shows this device and channel, then
    // the selected one if the caller wants it and it is neither starting (0) nor playing (1), then
    // a free one, and at last the selected one whatever it plays.
    int target = -1;
    for (int i = 0; i < m_container->splitCount(); ++i) {
        QString id;
        QString name;
        int channel = -1;
        m_container->identity(i, id, name, channel);
        // Unencrypted devices have no key: an empty one names no stream.
        if (!psk.isEmpty() && id == psk && channel == channelNum) {
            const int state = m_container->streamState(i);
            // The same stream of the same type is already starting or playing: the cell is only
            // selected and 1 returned, without a restart. Another stream type, or a state such as
            // 2 or 5, takes the same cell again through target.
            if (m_container->isSdStream(i) == streamMode && (state == 0 || state == 1)) {
                m_container->selectWindow(i);
                return 1;
            }
            target = i;
            break;
        }
    }
    if (target == -1) {
        const int s = m_container->selectedWindowIndex();
        const int state = m_container->streamState(s);
        // A selected cell in state 0 or 1 is busy, so a free cell is looked for even when
        // useSelectedWin is set.
        if (useSelectedWin && state != 0 && state != 1) {
            target = s;
        } else {
            target = getAnFreeWnd();
            if (target == -1) {
                // No cell is free. The selected one is taken over, and the page hears that its
                // former stream is closed before the new one starts.
                if (IWindowListener* listener = m_listener.load()) {
                    listener->onPlayWindowClosed(s);
                }
                target = s;
            }
        }
    }
    const int i = target;
    m_container->selectWindow(i);
    PLAYER_LOG(logTag, "start video!%d\n", i);
    newCellEpoch(i);
    // The old player is stopped and removed before the cell gets its new camera.
    m_playerManager->stop(i);
    m_playerManager->removePlayer(i);
    auto* camera = new CRTSPCamera();
    // A null text may not be assigned to a std::string, so it becomes an empty one.
    camera->url = url != nullptr ? url : "";
    camera->bPlayback = bPlayback;
    camera->bEncrypt = bEncrypt;
    camera->psk = psk.toStdString();
    m_playerManager->setCamera(i, camera);
    m_container->startBitRate(i);
    m_container->setTitle(i, deviceName);
    m_container->setIdentity(i, psk, deviceName, channelNum);
    // Kept for the whole container, not for a cell: 0 or 1 here, 2 for cloud playback, 3 for a
    // file. Seek reads it again.
    m_container->setPlayMode(bPlayback ? 1 : 0);
    const int r = m_playerManager->play(i);
    m_container->setPlaying(i, true);
    // A successful play() only means that the stream was asked for: state 0 now, and 1 when
    // onStreamPlayed brings the first frame. A failure leaves 2, which getAnFreeWnd counts as
    // free.
    if (r == 1) {
        m_container->setStreamState(i, 0);
        m_container->setStreamType(i, streamMode);
    } else {
        m_container->setStreamState(i, 2);
    }
    // A new stream begins with its sound mark off, also when the cell's former stream was audible.
    m_container->setAudioState(i, false);
    return r;
}

// Takes the selected cell at once, without StartVideo's search for the same stream or a free cell;
// the last parameter is not used. Success or failure arrives later through onPlayerResult and
// onStreamPlayed.
void VideoWindowManager::StartVideoAsync(const char* url, bool bPlayback, bool bEncrypt, QString psk,
                                         QString deviceName, int channelNum, int)
{
    if (!ready()) {
        return;
    }
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stopAsync(s);
    auto* camera = new CRTSPCamera();
    camera->url = url != nullptr ? url : "";
    camera->bPlayback = bPlayback;
    camera->bEncrypt = bEncrypt;
    camera->psk = psk.toStdString();
    m_playerManager->setCamera(s, camera);
    m_container->showCover(s);
    m_container->setStatusText(s, QObject::tr("video requesting..."));
    m_container->setStreamState(s, 0);
    m_container->startBitRate(s);
    m_container->setTitle(s, deviceName);
    // The cell shows another stream now: a later start of the old one must
    // not take it for its own.
    m_container->setIdentity(s, psk, deviceName, channelNum);
    // Comes last: a result raised inside this call on the UI thread acts at once, and the settings
    // above would overwrite what it shows.
    m_playerManager->playAsync(s);
}

namespace {

// Shared by both cloud starts and the download. Null texts become empty ones. The caller passes
// the new camera on to the player manager.
CCloudCamera* cloudCamera(const char* m3u8Url, const char* slicePrefix, const char* decryptKey, bool bEncrypt)
{
    auto* camera = new CCloudCamera();
    camera->m3u8Url = m3u8Url != nullptr ? m3u8Url : "";
    camera->slicePrefix = slicePrefix != nullptr ? slicePrefix : "";
    camera->decryptKey = decryptKey != nullptr ? decryptKey : "";
    camera->bEncrypt = bEncrypt;
    return camera;
}

} // namespace

int VideoWindowManager::StartCloudPlayBack(const char* m3u8Url, const char* slicePrefix, const char* decryptKey,
                                           bool bEncrypt)
{
    if (!ready()) {
        return -1;
    }
    CCloudCamera* camera = cloudCamera(m3u8Url, slicePrefix, decryptKey, bEncrypt);
    // The number rises by one with each start through this method, whether it succeeds or not, so
    // two such starts do not share an id until the counter wraps.
    camera->id = m_cloudPlaybackCount;
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stop(s);
    m_playerManager->setCamera(s, camera);
    m_container->setPlayMode(2);
    const int r = m_playerManager->play(s);
    // State 0 waits for the first frame. A failure here leaves 4, the state a failed download or
    // seek leaves too, and not the 2 of a failed live start; getAnFreeWnd does not take a cell in
    // state 4 as free.
    m_container->setStreamState(s, r == 1 ? 0 : 4);
    ++m_cloudPlaybackCount;
    return r;
}

// Only stops the old stream, sets the camera and starts. What the cell shows afterwards comes from
// the player's results.
void VideoWindowManager::StartCloudPlayBackAsync(const char* m3u8Url, const char* slicePrefix,
                                                 const char* decryptKey, bool bEncrypt)
{
    if (!ready()) {
        return;
    }
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stopAsync(s);
    m_playerManager->setCamera(s, cloudCamera(m3u8Url, slicePrefix, decryptKey, bEncrypt));
    m_playerManager->playAsync(s);
}

int VideoWindowManager::StartPlayFile(QString filePath)
{
    if (!ready()) {
        return -1;
    }
    auto* camera = new CFileCamera();
    camera->filePath = filePath.toLocal8Bit().toStdString();
    m_container->setPlayMode(3);
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stop(s);
    m_playerManager->setCamera(s, camera);
    const int r = m_playerManager->play(s);
    // A file that does not start leaves state 6, which is neither free for getAnFreeWnd nor a
    // failed camera for StartRecord.
    m_container->setStreamState(s, r == 1 ? 0 : 6);
    return r;
}

void VideoWindowManager::StartPlayFileAsync(QString filePath)
{
    if (!ready()) {
        return;
    }
    auto* camera = new CFileCamera();
    camera->filePath = filePath.toStdString();
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stopAsync(s);
    m_playerManager->setCamera(s, camera);
    m_playerManager->playAsync(s);
}

int VideoWindowManager::StartDownload(int downloadId, const char* filePath, int recordType, const char* m3u8Url,
                                      const char* slicePrefix, const char* decryptKey, bool bEncrypt,
                                      int timeoutSeconds)
{
    // The path is checked before the camera is created, so a refused download leaves nothing
    // behind. A download is known by its downloadId and touches no cell.
    if (!ready() || !writablePath(filePath, "StartDownload")) {
        return -1;
    }
    CCloudCamera* camera = cloudCamera(m3u8Url, slicePrefix, decryptKey, bEncrypt);
    camera->downloadTimeout = timeoutSeconds;
    return m_playerManager->startDownload(downloadId, filePath, recordType, camera);
}

int VideoWindowManager::StopDownload(int downloadId, const char* filePath)
{
    if (!ready()) {
        return -1;
    }
    return m_playerManager->stopDownload(downloadId, filePath);
}

// 18 to 26

int VideoWindowManager::Stop()
{
    if (!ready()) {
        return -1;
    }
    PLAYER_LOG(logTag, "Stop!\n");
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stop(s);
    m_playerManager->removePlayer(s);
    m_container->showCover(s);
    m_container->setStatusText(s, QString());
    m_container->stopBitRate(s);
    // 5 is the closed state: OnClick reports it as 0 and getAnFreeWnd offers the cell again.
    m_container->setStreamState(s, 5);
    if (IWindowListener* listener = m_listener.load()) {
        // Title and identity are cleared only after this call, so a page that asks
        // GetDeviceInfoByIndex from inside it still gets the device that was closed.
        listener->onPlayWindowClosed(s);
    }
    m_container->setTitle(s, QString());
    // With an empty id the cell no longer matches in StartVideo's search for the same device and
    // channel.
    m_container->setIdentity(s, QString(), QString(), 0);
    return 1;
}

// Ends the stream of one cell but keeps its title, identity and stream state, and does not tell
// the page that the cell closed. sgnChangeStreamType relies on this: the identity that stays lets
// StartVideo find the same cell when the page starts the other stream type.
int VideoWindowManager::StopPlay(int index)
{
    if (!ready()) {
        return -1;
    }
    PLAYER_LOG(logTag, "stop play!\n");
    newCellEpoch(index);
    m_playerManager->stopPlay(index);
    m_playerManager->removePlayer(index);
    m_container->clearPicture(index);
    m_container->setStatusText(index, QString());
    m_container->stopBitRate(index);
    return 1;
}

// Unlike Stop, this leaves the player, the title and the identity in place and does not call
// onPlayWindowClosed.
void VideoWindowManager::StopAsync()
{
    if (!ready()) {
        return;
    }
    const int s = m_container->selectedWindowIndex();
    newCellEpoch(s);
    m_playerManager->stopAsync(s);
    m_container->showCover(s);
    m_container->setStatusText(s, QString());
    m_container->stopBitRate(s);
    m_container->setStreamState(s, 5);
}

int VideoWindowManager::Pause()
{
    return ready() ? m_playerManager->pause(m_container->selectedWindowIndex()) : -1;
}

void VideoWindowManager::PauseAsync()
{
    if (ready()) {
        m_playerManager->pauseAsync(m_container->selectedWindowIndex());
    }
}

int VideoWindowManager::Resume()
{
    return ready() ? m_playerManager->resume(m_container->selectedWindowIndex()) : -1;
}

void VideoWindowManager::ResumeAsync()
{
    if (ready()) {
        m_playerManager->resumeAsync(m_container->selectedWindowIndex());
    }
}

int VideoWindowManager::Seek(long time)
{
    if (!ready()) {
        return -1;
    }
    const int s = m_container->selectedWindowIndex();
    m_container->clearMessage(s);
    const int r = m_playerManager->seek(s, static_cast<int32_t>(time));
    // After a successful seek the cell waits in state 0 for pictures from the new position. In
    // play mode 3, a file, the state stays as it is.
    if (r == 1 && m_container->playMode() != 3) {
        m_container->setStreamState(s, 0);
    }
    return r;
}

void VideoWindowManager::SeekAsync(long time)
{
    if (ready()) {
        m_playerManager->seekAsync(m_container->selectedWindowIndex(), static_cast<int32_t>(time));
    }
}

// 27 to 34

int VideoWindowManager::OpenAudio(int index)
{
    if (!ready()) {
        return -1;
    }
    if (m_talkCell == selectedCell) {
        // The sound starts again from closed.
        m_playerManager->closeAudio(index);
    }
    const int i = resolve(index);
    if (m_talkCell != selectedCell) {
        // The talk owns the speakers: the mark keeps the choice for its end.
        m_container->setAudioState(i, true);
        m_audioCell = i;
        return 1;
    }
    // The mark and m_audioCell follow the player: a refused open clears the mark, so the cell does
    // not show sound that is not heard, and returns 0.
    if (m_playerManager->openAudio(i) == 1) {
        m_container->setAudioState(i, true);
        m_audioCell = i;
        return 1;
    }
    m_container->setAudioState(i, false);
    return 0;
}

int VideoWindowManager::StopAudio(int index)
{
    if (!ready()) {
        return -1;
    }
    const int i = resolve(index);
    m_container->setAudioState(i, false);
    // During a talk talkReady has already asked the player to close its sound; clearing the mark
    // is enough, and keeps giveSoundBack from opening this cell when the talk ends.
    if (m_talkCell != selectedCell) {
        return 1;
    }
    return m_playerManager->closeAudio(i) == 1 ? 1 : 0;
}

int VideoWindowManager::SnapPic(const char* path)
{
    if (!ready()) {
        return -1;
    }
    const int s = m_container->selectedWindowIndex();
    // A refused path is a failed snapshot to the user: the cell shows it so.
    if (!writablePath(path, "SnapPic")) {
        m_container->setSnapshotResult(s, false);
        return -1;
    }
    // The player reports failure as 0. To the caller 1 is a picture taken, 0 a failed one, and -1
    // a refused path or a manager that is not ready.
    const bool ok = m_playerManager->snapPic(s, path) != 0;
    m_container->setSnapshotResult(s, ok);
    return ok ? 1 : 0;
}

int VideoWindowManager::StartRecord(const char* path, int recordType, int index)
{
    if (!ready()) {
        return -1;
    }
    const int i = resolve(index);
    if (!writablePath(path, "StartRecord")) {
        m_container->setRecordState(i, recordFailed);
        return -1;
    }
    // A recording that never started must not look like one: the user
    // would lose it without a word.
    if (cameraFailed(m_container->streamState(i)) || m_playerManager->startRecord(i, path, recordType) == 0) {
        PLAYER_LOG(logTag, "start record failed!%d\n", i);
        m_container->setRecordState(i, recordFailed);
        return 0;
    }
    // Clock and state change only once the player has accepted the recording.
    m_container->startRecordClock(i);
    m_container->setRecordState(i, recordRecording);
    return 1;
}

int VideoWindowManager::StopRecord(int index)
{
    if (!ready()) {
        return -1;
    }
    const int i = resolve(index);
    // Only the clock stops here. The record state shown changes when onRecordStop brings the code
    // of the ended recording.
    m_container->stopRecordClock(i);
    return m_playerManager->stopRecord(i);
}

// Opens a talk for the selected cell. -1 means that the request was refused; 0 means that it was
// taken up, even if it then failed at once, and the page learns the outcome through onTalkState.
// The talk counts as running only after talkReady.
int VideoWindowManager::StartTalk(char* talkJson)
{
    if (!ready()) {
        return -1;
    }
    const int selected = m_container->selectedWindowIndex();
    if (talkSlot.talker != nullptr || m_talking == 1) {
        // Three cases for a talk of this manager: a request pending on this very cell is refused
        // silently, one pending on another cell is refused with a message, and a talk no longer
        // pending is stopped and replaced. With cell 1 pending, a start from cell 1 takes the
        // first way and one from cell 2 the second.
        if (talkSlot.owner == this && m_pendingTalkCell == selected) {
            return -1;
        }
        if (talkSlot.owner == this && m_pendingTalkCell != selectedCell) {
            m_container->showMessage(selected, QObject::tr("打开对讲太频繁"), 2);
            return -1;
        }
        if (talkSlot.owner == this) {
            StopTalk(m_talkCell);
        } else if (talkSlot.owner != nullptr) {
            // Another manager's talk ends through that manager: its cell,
            // its page and its sound hear of it.
            talkSlot.owner->StopTalk(-1);
        }
    }
    // A former talk is stopped by now, so if the factory returns null no talk is left at all.
    ITalker* talker = TalkerFactory::createTalker(talkJson != nullptr ? talkJson : "");
    if (talker == nullptr) {
        PLAYER_LOG(logTag, "start talk refused: no talker\n");
        return -1;
    }
    talkSlot.talker = talker;
    talkSlot.owner = this;
    // Raised before the talker gets its listener: its events carry the new number, while those of
    // a former talker no longer match.
    ++m_talkGeneration;
    // Set before startTalk, because the talker's events look up the cell here and may come while
    // that call is still running.
    m_pendingTalkCell = selected;
    talker->setListener(static_cast<ITalkerListener*>(this));
    if (talker->startTalk(talkTimeLimitMs) == 1) {
        m_container->setTalkState(m_pendingTalkCell, talkRequesting);
        return 0;
    }
    // A start that failed at once raises no state: kept, the page never hears of it and every later start is refused.
    PLAYER_LOG(logTag, "start talk failed!%d\n", m_pendingTalkCell);
    talker->stopTalk(talkTimeLimitMs);
    delete talker;
    talkSlot = TalkSlot();
    ++m_talkGeneration;
    // Kept aside because the pending cell is cleared first: a listener that starts a talk from
    // inside onTalkState must not be refused for a request that is already over.
    const int cell = m_pendingTalkCell;
    m_pendingTalkCell = selectedCell;
    m_container->setTalkState(cell, talkFailed);
    tellTalkState(cell, talkFailed);
    giveSoundBack();
    return 0;
}

// Returns 0 when a talk was ended and -1 when nothing was. An index of -1 ends whatever talk runs
// in the process, another manager's included; other values reach only a talk of this manager.
int VideoWindowManager::StopTalk(int index)
{
    if (talkSlot.talker == nullptr) {
        return -1;
    }
    if (talkSlot.owner != this) {
        // Only "whatever talk runs" reaches another manager's talk.
        return index == -1 ? talkSlot.owner->StopTalk(-1) : -1;
    }
    // While a request is pending, m_talkCell is still 256. Callers that pass m_talkCell therefore
    // end a pending request too, not only a running talk.
    if (index != -1 && index != m_talkCell) {
        return -1;
    }
    m_talking = 0;
    ITalker* talker = talkSlot.talker;
    talker->stopTalk(talkTimeLimitMs);
    delete talker;
    // Emptied before cell and page are told: a StopTalk called from inside the listener finds no
    // talker and returns -1, so the talker is not stopped or deleted twice.
    talkSlot = TalkSlot();
    // After the stop: events it raised until then are dropped.
    ++m_talkGeneration;
    // Stopped while requested, the pending cell would show its request (0) for ever: it ends as well.
    const int cell = m_talkCell != selectedCell ? m_talkCell : m_pendingTalkCell;
    if (cell != selectedCell && m_container != nullptr) {
        m_container->setTalkState(cell, talkEnded);
        tellTalkState(cell, talkEnded);
    }
    m_talkCell = selectedCell;
    m_pendingTalkCell = selectedCell;
    giveSoundBack();
    return 0;
}

// Called when a talk ended or did not come about. Opens the sound of the selected cell only, and
// only if its mark is on. The mark may date from before the talk or have been set by OpenAudio
// during it; m_audioCell changes only when the player really opened the sound.
void VideoWindowManager::giveSoundBack()
{
    if (!ready()) {
        return;
    }
    const int selected = m_container->selectedWindowIndex();
    if (m_container->audioState(selected) && m_playerManager->openAudio(selected) == 1) {
        m_audioCell = selected;
    }
}

void VideoWindowManager::tellTalkState(int index, int state)
{
    if (IWindowListener* listener = m_listener.load()) {
        listener->onTalkState(index, state);
    }
}

int VideoWindowManager::StopAllVideo()
{
    if (!ready()) {
        return -1;
    }
    // The talk goes first, so that m_talking is 0 in the loop and the sound of the cells can be
    // closed.
    StopTalk(m_talkCell);
    // Runs over cellCount, not splitCount, so cells beyond the present split are closed as well.
    for (int i = 0; i < m_container->cellCount(); ++i) {
        // This and sgnOpenPtz below send the page a text asking it to end its part; they go out
        // before the player of the cell stops.
        sgnOpenRecord(i, false);
        m_container->selectWindow(i);
        if (m_talking == 1) {
            m_container->showMessage(i, QObject::tr("语音对讲中，请稍后再试"), 2);
        } else if (StopAudio(i) == 1) {
            if (IWindowListener* listener = m_listener.load()) {
                listener->onAudioState(i, false);
            }
        }
        sgnOpenPtz(i, false);
        m_playerManager->closeAudio(i);
        m_container->setAudioState(i, false);
        newCellEpoch(i);
        m_playerManager->stop(i);
        m_container->showCover(i);
        m_container->setStatusText(i, QString());
        m_container->stopBitRate(i);
        if (IWindowListener* listener = m_listener.load()) {
            listener->onPlayWindowClosed(i);
        }
        m_container->setStreamState(i, 5);
        m_container->setTitle(i, QString());
        m_container->setIdentity(i, QString(), QString(), 0);
    }
    // The cells get their order back before the first is selected, so the selection is made in the
    // restored grid.
    m_container->restoreCellOrder();
    m_container->selectWindow(0);
    PLAYER_LOG(logTag, "stop all video!\n");
    return 0;
}

// 35 to 40

void VideoWindowManager::refreshShareState(int index, int shareState)
{
    if (SWM::QSmartPlayMgr* cell = m_container != nullptr ? m_container->cellOf(index) : nullptr) {
        cell->setShared(shareState);
    }
}

void VideoWindowManager::refreshAlarmState(int index, bool alarm)
{
    if (SWM::QSmartPlayMgr* cell = m_container != nullptr ? m_container->cellOf(index) : nullptr) {
        cell->setAlarmState(alarm);
    }
}

void VideoWindowManager::refreshPtzState(int index, bool ptzOpen)
{
    if (SWM::QSmartPlayMgr* cell = m_container != nullptr ? m_container->cellOf(index) : nullptr) {
        cell->setPtzState(ptzOpen);
    }
}

void VideoWindowManager::setDragPlayInfo(const char* url, bool bPlayback, bool bEncrypt, QString psk,
                                         QString deviceName, int channelNum, bool async)
{
    // Nothing plays yet: the values are copied, since the page's pointers need not live until the
    // drop. setDragPlay sets the kind (0 stream, 1 cloud, 2 file), and OnDragPlay later picks the
    // stored set by the kind it is given.
    m_rtspReplay.url = url != nullptr ? url : "";
    m_rtspReplay.bPlayback = bPlayback;
    m_rtspReplay.bEncrypt = bEncrypt;
    m_rtspReplay.psk = psk;
    m_rtspReplay.deviceName = deviceName;
    m_rtspReplay.channelNum = channelNum;
    m_rtspReplay.async = async;
    if (m_container != nullptr) {
        m_container->setDragPlay(0);
    }
}

void VideoWindowManager::setCloudRecordDragPlayInfo(const char* m3u8Url, const char* slicePrefix,
                                                    const char* decryptKey, bool bEncrypt, bool async)
{
    m_cloudReplay.m3u8Url = m3u8Url != nullptr ? m3u8Url : "";
    m_cloudReplay.slicePrefix = slicePrefix != nullptr ? slicePrefix : "";
    m_cloudReplay.decryptKey = decryptKey != nullptr ? decryptKey : "";
    m_cloudReplay.bEncrypt = bEncrypt;
    m_cloudReplay.async = async;
    if (m_container != nullptr) {
        m_container->setDragPlay(1);
    }
}

void VideoWindowManager::setFileDragPlayInfo(QString filePath, bool async)
{
    m_fileReplay.filePath = filePath;
    m_fileReplay.async = async;
    if (m_container != nullptr) {
        m_container->setDragPlay(2);
    }
}

// The non-virtual operations

std::string VideoWindowManager::GetDeviceInfoByIndex(int index)
{
    QString id;
    QString name;
    // Without a container the text still has its three members: empty names and channel 0.
    int channel = 0;
    if (m_container != nullptr) {
        m_container->identity(index, id, name, channel);
    }
    // The serial is the stream key the page started the cell with.
    Json::Value value(Json::objectValue);
    // The local 8-bit code page: UTF-8 on a UTF-8 system.
    value["ChannelName"] = name.toLocal8Bit().toStdString();
    value["ChannelNum"] = channel;
    value["DeviceSN"] = id.toUtf8().toStdString();
    return styled(value);
}

std::string VideoWindowManager::GetSelectWinState()
{
    // Without a container all five states are reported as 0.
    int recording = 0;
    int talking = 0;
    int ptzOn = 0;
    int streamType = 0;
    int audio = 0;
    if (m_container != nullptr) {
        m_container->selectedState(recording, talking, ptzOn, streamType, audio);
    }
    Json::Value value(Json::objectValue);
    value["AudioState"] = audio;
    value["PTZState"] = ptzOn;
    value["RecordState"] = recording;
    value["StreamType"] = streamType;
    value["TalkState"] = talking;
    return styled(value);
}

// Looks through the cells of the present split in the order of their places and returns the first
// that is closed (5), failed (2) or stopped by a wrong key (7); -1 if there is none.
int VideoWindowManager::getAnFreeWnd()
{
    if (m_container == nullptr) {
        return -1;
    }
    for (int p = 0; p < m_container->splitCount(); ++p) {
        // Cells can change places, so a place is not an index. If the first place shows cell 3 and
        // that cell is closed, the result is 3, not 0.
        const int i = m_container->windowIndexAt(p);
        const int state = m_container->streamState(i);
        if (i != -1 && (state == 5 || state == 2 || state == 7)) {
            return i;
        }
    }
    return -1;
}

void VideoWindowManager::setBottomToolStripVisible(bool visible)
{
    if (m_container != nullptr) {
        m_container->bottomToolStripVisible = visible;
    }
}

void VideoWindowManager::setRightMenuVisible(bool visible)
{
    if (m_container != nullptr) {
        m_container->rightMenuVisible = visible;
    }
}

void VideoWindowManager::setTopToolBarVisible(bool visible)
{
    if (m_container != nullptr) {
        m_container->topToolBarVisible = visible;
    }
}

void VideoWindowManager::setPlayWindowVisible(bool visible)
{
    if (!ready()) {
        return;
    }
    if (!visible) {
        // The order matters: ending the talk may open the sound of the selected cell again and
        // store it in m_audioCell, and the next line then closes just that cell.
        StopTalk(m_talkCell);
        m_playerManager->closeAudio(m_audioCell);
    }
    m_playerManager->setPlayWindowVisible(visible);
    m_container->setDecorationsVisibleAll(visible);
    m_container->selectWindow(0);
}

void VideoWindowManager::setWebMoveFLag(bool moving)
{
    if (m_container != nullptr) {
        m_container->setWebMoving(moving);
    }
}

bool VideoWindowManager::setVolume(unsigned short volume)
{
    if (m_playerManager == nullptr || m_container == nullptr) {
        return false;
    }
    return m_playerManager->setVolume(m_container->selectedWindowIndex(), volume);
}

unsigned short VideoWindowManager::getVolume()
{
    if (m_playerManager == nullptr || m_container == nullptr) {
        return 0;
    }
    return m_playerManager->getVolume(m_container->selectedWindowIndex());
}

void VideoWindowManager::setPlayTime(int index, long time)
{
    if (IWindowListener* listener = m_listener.load()) {
        listener->onPlayTime(index, time);
    }
}

// IWindowAdapter

bool VideoWindowManager::doMaxCell(int) { return true; }
bool VideoWindowManager::doResumeCell(int) { return true; }
bool VideoWindowManager::doShowFocusCell(int) { return true; }
bool VideoWindowManager::doHideFocusCell(int) { return true; }
bool VideoWindowManager::doShowPTZPic(int, int) { return true; }
bool VideoWindowManager::doSetToolbarText(int, const char*) { return true; }
bool VideoWindowManager::doResetCellPosition(int, int) { return true; }
bool VideoWindowManager::doPageChange(int, int, int, int) { return true; }
bool VideoWindowManager::onLongClickMoveBegin(int, float, float) { return true; }
bool VideoWindowManager::onLongClickMoving(int, float, float) { return true; }
bool VideoWindowManager::onLongClickMoveEnd(int, float, float) { return true; }
bool VideoWindowManager::onMoveWindowBegin(int) { return true; }
bool VideoWindowManager::onSplitNumber(int, int, int, int) { return true; }
bool VideoWindowManager::onSelectWinIndexChange(int, int) { return true; }
bool VideoWindowManager::onNomorePage(bool) { return true; }

// IVideoAdapter: on player, task and stream threads. The listener hears
// each event on the thread that raised it; the cells change on the UI
// thread.

void* VideoWindowManager::getWinIndexView(int index)
{
    SWM::QSmartPlayMgr* cell = m_container != nullptr ? m_container->cellOf(index) : nullptr;
    // Null where the index has no cell, so the caller gets no handle to draw into.
    return cell != nullptr ? cell->video()->frameSinkHandle() : nullptr;
}

void VideoWindowManager::notifyPlay(int) {}

void VideoWindowManager::notifyStop(int) {}

namespace {

// The stream state a player result leaves; -1 keeps the one shown.
int stateAfterResult(int code, int type)
{
    // Types 1 and 2 share one table of codes. Most codes change only the text: "play ready" (4),
    // for one, keeps the state, because the first frame sets it to 1 in onStreamPlayed.
    if (type == 1 || type == 2) {
        switch (code) {
        case 1:
        case 99:
            return 2;
        case 7:
            return 7;
        default:
            return -1;
        }
    }
    // Type 7 counts its codes differently. Code 1 is a failed connection (state 2) under type 1
    // but a begun download (state 1) here; a key mismatch is 7 there and 11 here, and both end in
    // state 7.
    if (type == 7) {
        switch (code) {
        case 0:
        case 4:
            return 4;
        case 1:
        case 3:
            return 1;
        case 11:
            return 7;
        default:
            return -1;
        }
    }
    return -1;
}

} // namespace

// Text and state are set apart from each other: type 1 with code 5 writes "play over" and leaves
// the state, code 1 writes "connect failed" and sets state 2. Results of types other than 1, 2 and
// 7 change neither.
void VideoWindowManager::showResult(int index, int code, int type)
{
    const int state = stateAfterResult(code, type);
    if (type == 1 || type == 2) {
        switch (code) {
        case 1: m_container->setStatusText(index, QObject::tr("connect failed")); break;
        case 2: m_container->setStatusText(index, QString()); break;
        case 3: m_container->setStatusText(index, QObject::tr("authorization failed")); break;
        case 4: m_container->setStatusText(index, QObject::tr("play ready")); break;
        case 5: m_container->setStatusText(index, QObject::tr("play over")); break;
        case 7: m_container->setStatusText(index, QObject::tr("key mismatch")); break;
        case 99: m_container->setStatusText(index, QObject::tr("P2P failed")); break;
        default: m_container->setStatusText(index, QObject::tr("packet frame failed")); break;
        }
    } else if (type == 7) {
        switch (code) {
        case 0: m_container->setStatusText(index, QObject::tr("download failed")); break;
        case 1: m_container->setStatusText(index, QObject::tr("start download")); break;
        case 2: m_container->setStatusText(index, QObject::tr("download end")); break;
        case 3: m_container->setStatusText(index, QObject::tr("seek success")); break;
        case 4: m_container->setStatusText(index, QObject::tr("seek failed")); break;
        case 5: m_container->setStatusText(index, QObject::tr("pause")); break;
        case 11: m_container->setStatusText(index, QObject::tr("key mismatch")); break;
        default: m_container->setStatusText(index, QObject::tr("resume")); break;
        }
    }
    if (state != -1) {
        m_container->setStreamState(index, state);
    }
}

void VideoWindowManager::onPlayerResult(int index, int code, int source, int type)
{
    // Without a listener the result is dropped altogether; the cell does not show it either.
    if (m_container == nullptr || m_listener.load() == nullptr) {
        return;
    }
    // Taken on the thread that raises the result and compared later on the UI thread. If it was
    // raised in epoch 4 and StartVideo has made that 5 before the queue is drained, the cell keeps
    // the look of its new stream, while the listener still hears the old result.
    const unsigned epoch = cellEpoch(index);
    post([this, index, code, source, type, epoch]() {
        if (epoch == cellEpoch(index)) {
            showResult(index, code, type);
        }
        if (IWindowListener* listener = m_listener.load()) {
            listener->onPlayResult(index, code, source, type);
        }
    });
}

void VideoWindowManager::onResolutionChanged(int, int, int, bool) {}

void VideoWindowManager::onFrameLost(int) {}

void VideoWindowManager::onStreamPlayed(int index)
{
    const unsigned epoch = cellEpoch(index);
    post([this, index, epoch]() {
        if (epoch == cellEpoch(index)) {
            m_container->setStatusText(index, QString());
            m_container->startBitRate(index);
            // The first frame is what turns a requested stream (0) into a playing one (1); the
            // waiting text goes at the same time.
            m_container->setStreamState(index, 1);
        }
        if (IWindowListener* listener = m_listener.load()) {
            listener->onPlayFirstFrame(index);
        }
    });
}

void VideoWindowManager::onRecordStop(int index, int code)
{
    post([this, index, code]() {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onRecordStopped(index, code);
        }
        // The code is used as the record state itself, so a recording that ends with 3 looks the
        // same as one that StartRecord could not begin.
        m_container->setRecordState(index, code);
    });
}

void VideoWindowManager::onStreamStartRequest(int) {}

void VideoWindowManager::onReceiveData(int index, int bytes)
{
    // Not posted: the bytes are counted on the thread that delivers them, and also when no
    // listener is set. addReceivedBytes must therefore bear calls from outside the UI thread.
    if (m_container != nullptr) {
        m_container->addReceivedBytes(index, bytes);
    }
    if (m_listener.load() == nullptr) {
        return;
    }
    post([this, index, bytes]() {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onReceiveData(index, bytes);
        }
    });
}

void VideoWindowManager::onPlayFinished(int index)
{
    const unsigned epoch = cellEpoch(index);
    post([this, index, epoch]() {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onPlayFinished(index);
        }
        // Tested after the listener has run: if the page starts the next stream from inside
        // onPlayFinished, the epoch has moved on and the new stream is not marked as finished.
        if (epoch == cellEpoch(index)) {
            m_container->playFinished(index);
        }
    });
}

void VideoWindowManager::onFileTime(int index, long begin, long end)
{
    post([this, index, begin, end]() {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onFileTime(index, begin, end);
        }
    });
}

void VideoWindowManager::onPlayerTime(int index, long time, bool)
{
    // A signal instead of post(): raised on another thread, Qt queues it for the UI thread, where
    // setPlayTime tells the listener.
    emit sgnPlayTime(index, time);
}

void VideoWindowManager::onNetworkDisconnected(int) {}

void VideoWindowManager::onBadFile(int index)
{
    post([this, index]() {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onBadFile(index);
        }
    });
}

// ITalkerListener: on the talker's stream threads. The events of a talker
// stopped since are dropped.

void VideoWindowManager::onPlayReady()
{
    // Taken on the talker's thread and compared on the UI thread, since the talk may be stopped or
    // replaced in between. The owner is tested as well, because the slot may belong to another
    // manager by then.
    const unsigned generation = m_talkGeneration.load();
    post([this, generation]() {
        if (generation == m_talkGeneration.load() && talkSlot.owner == this) {
            talkReady();
        }
    });
}

void VideoWindowManager::onState(int state)
{
    const unsigned generation = m_talkGeneration.load();
    post([this, generation, state]() {
        if (generation == m_talkGeneration.load() && talkSlot.owner == this) {
            talkState(state);
        }
    });
}

void VideoWindowManager::talkReady()
{
    if (talkSlot.talker == nullptr || !ready()) {
        return;
    }
    // The cell's sound is closed before the talk begins to play. Its mark in the container stays
    // on, which is how giveSoundBack later knows to open it again.
    if (m_audioCell != selectedCell && m_playerManager->closeAudio(m_audioCell) == 1) {
        m_audioCell = selectedCell;
    }
    talkSlot.talker->playSound();
    talkSlot.talker->openAudioRecord();
    // From here on the sound buttons are answered with a message and a change of selection no
    // longer moves the sound.
    m_talking = 1;
    if (m_pendingTalkCell != selectedCell) {
        // The request becomes the running talk: its cell moves from m_pendingTalkCell to
        // m_talkCell, so a new StartTalk now replaces the talk where before it was refused.
        m_talkCell = m_pendingTalkCell;
        m_container->setTalkState(m_talkCell, talkTalking);
        m_pendingTalkCell = selectedCell;
    }
}

void VideoWindowManager::talkState(int state)
{
    // The page hears of the state first, for the running talk's cell or, before there is one, for
    // the cell of the request.
    tellTalkState(m_talkCell != selectedCell ? m_talkCell : m_pendingTalkCell, state);
    if (m_pendingTalkCell != selectedCell) {
        // An end reported while the request is pending is passed to the page only: the cell keeps
        // its look and the request stays pending.
        if (state == talkEnded) {
            return;
        }
        if (m_container != nullptr) {
            m_container->setTalkState(m_pendingTalkCell, state);
        }
        // A state other than the end settles the request, so later starts are not refused because
        // of it.
        m_pendingTalkCell = selectedCell;
    }
    // The talk failed before it ran, so the sound goes back to the selected cell. The talker stays
    // in its slot until StopTalk deletes it, which the next StartTalk brings about.
    if (m_talkCell == selectedCell && state == talkFailed) {
        giveSoundBack();
    }
}

// ISocketListener

void VideoWindowManager::MessageBack(CBMessageBack*) {}

// Slots

void VideoWindowManager::OnCloseVideo(int index)
{
    if (m_playerManager == nullptr || m_container == nullptr) {
        return;
    }
    if (m_talkCell == selectedCell) {
        m_playerManager->closeAudio(index);
    }
    m_container->setAudioState(index, false);
    sgnOpenRecord(index, false);
    m_container->selectWindow(index);
    // While a talk runs the sound belongs to it: the user gets a message and the listener no
    // onAudioState. The rest of the closing goes on all the same.
    if (m_talking == 1) {
        m_container->showMessage(index, QObject::tr("语音对讲中，请稍后再试"), 2);
    } else if (StopAudio(index) == 1) {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onAudioState(index, false);
        }
    }
    sgnOpenPtz(index, false);
    // Ends the talk only if it runs in this cell. With a talk in cell 1, closing cell 3 leaves it
    // running, as 3 differs from m_talkCell.
    StopTalk(index);
    newCellEpoch(index);
    m_playerManager->stop(index);
    m_playerManager->removePlayer(index);
    PLAYER_LOG(logTag, "On Close Video!\n");
    m_container->showCover(index);
    m_container->setStatusText(index, QString());
    m_container->stopBitRate(index);
    if (IWindowListener* listener = m_listener.load()) {
        listener->onPlayWindowClosed(index);
    }
    m_container->setStreamState(index, 5);
    m_container->setTitle(index, QString());
    // Cleared after onPlayWindowClosed, as in Stop, so the page can still ask which device was
    // closed.
    m_container->setIdentity(index, QString(), QString(), 0);
}

void VideoWindowManager::OnClick(int index, int, int)
{
    IWindowListener* listener = m_listener.load();
    if (listener == nullptr || m_container == nullptr) {
        return;
    }
    const int state = m_container->streamState(index);
    // The page knows fewer states than the cells: 0 (requested) becomes 1, 1 and 3 become 2, 5
    // (closed) becomes 0, and the rest 3. A failed connection, state 2, is thus reported as 3.
    const int shown = state == 0 ? 1 : state == 1 || state == 3 ? 2 : state == 5 ? 0 : 3;
    listener->onWndState(index, shown);
}

void VideoWindowManager::OnPtzClick(int, int) {}

void VideoWindowManager::SelectWinIndexChange(int oldIndex, int newIndex)
{
    // The sound follows the selection, unless a talk holds the speakers.
    if (m_talking != 1 && ready()) {
        // Only the player's sound is closed, the mark stays. With cells 0 and 2 both marked, going
        // from 0 to 2 silences 0 and opens 2, and going back makes 0 audible again.
        if (m_container->audioState(oldIndex)) {
            m_playerManager->closeAudio(oldIndex);
        }
        if (m_container->audioState(newIndex) && m_playerManager->openAudio(newIndex) == 1) {
            m_audioCell = newIndex;
        }
    }
    if (IWindowListener* listener = m_listener.load()) {
        listener->onSelectWinChange(oldIndex, newIndex);
    }
}

void VideoWindowManager::OnOpenAudio(int index, bool open)
{
    if (m_container == nullptr) {
        return;
    }
    // The cell is selected even if the request is then turned down because of a talk.
    m_container->selectWindow(index);
    if (m_talking == 1) {
        m_container->showMessage(index, QObject::tr("语音对讲中，请稍后再试"), 2);
        return;
    }
    // The listener hears of the change only when it took place; a sound that could not be opened
    // is not reported.
    if ((open ? OpenAudio(index) : StopAudio(index)) == 1) {
        if (IWindowListener* listener = m_listener.load()) {
            listener->onAudioState(index, open);
        }
    }
}

void VideoWindowManager::OnCloseAllVideo()
{
    StopAllVideo();
}

void VideoWindowManager::OnSwitchDiv(int count)
{
    SetWndNum(count);
    if (IWindowListener* listener = m_listener.load()) {
        listener->onWinDivChanged(count);
    }
}

// Actions the page decides: each goes to it as a JSON text.

void VideoWindowManager::sendAction(const std::string& text)
{
    // Without a listener the action is lost; it is not kept for a later one.
    if (IWindowListener* listener = m_listener.load()) {
        listener->onWidgetAction(text);
    }
}

void VideoWindowManager::sgnChangeStreamType(int index, int type)
{
    if (m_container == nullptr) {
        return;
    }
    // The page starts the other stream type itself.
    StopPlay(index);
    // The cell counts as requested until the page starts the other stream, so getAnFreeWnd does
    // not hand it to a different one in the meantime.
    m_container->setStreamState(index, 0);
    m_container->selectWindow(index);
    Json::Value value = action("SwitchStreamType");
    value["index"] = index;
    value["streamType"] = type;
    sendAction(styled(value));
}

// Only sends the wish; the PTZ state the cell shows is changed by refreshPtzState. Also called
// with open false when a cell is closed.
void VideoWindowManager::sgnOpenPtz(int index, bool open)
{
    if (m_container != nullptr) {
        m_container->selectWindow(index);
    }
    Json::Value value = action("Ptz");
    value["index"] = index;
    value["openPtzFlag"] = open;
    sendAction(styled(value));
}

// Starts or stops no recording itself: the file path comes from the page, which has to call
// StartRecord or StopRecord in answer.
void VideoWindowManager::sgnOpenRecord(int index, bool open)
{
    if (m_container != nullptr) {
        m_container->selectWindow(index);
    }
    Json::Value value = action("Record");
    value["index"] = index;
    value["openRecordFlag"] = open;
    sendAction(styled(value));
}

void VideoWindowManager::sgnSnapShot(int index)
{
    if (m_container != nullptr) {
        // Needed before the text goes out: SnapPic takes no index and works on the selected cell.
        m_container->selectWindow(index);
    }
    Json::Value value = action("SnapShot");
    value["index"] = index;
    sendAction(styled(value));
}

void VideoWindowManager::sgnOpenTalk(int index, bool open)
{
    if (m_container != nullptr) {
        // A pending request keeps the state it shows.
        if (open && m_pendingTalkCell == selectedCell) {
            m_container->setTalkState(index, talkRequesting);
        }
        // StartTalk takes the selected cell, so the cell whose button was pressed must be selected
        // before the page answers.
        m_container->selectWindow(index);
    }
    Json::Value value = action("Talk");
    value["index"] = index;
    value["openTalkFlag"] = open;
    sendAction(styled(value));
}

void VideoWindowManager::sgnReplay(int index)
{
    if (m_container != nullptr) {
        // Most of the start methods play in the selected cell; selecting it here lets the page's
        // answer land in the cell that asked.
        m_container->selectWindow(index);
    }
    Json::Value value = action("Replay");
    value["index"] = index;
    sendAction(styled(value));
}

void VideoWindowManager::sgnSwitchWinMode(bool open)
{
    Json::Value value = action("SwitchWinMode");
    value["openSuspendFlag"] = open;
    sendAction(styled(value));
}

void VideoWindowManager::sgnGetDeviceInfo(int index)
{
    Json::Value value = action("GetDeviceInfo");
    value["index"] = index;
    sendAction(styled(value));
}

void VideoWindowManager::sgnLookAlarmRecord(int index)
{
    Json::Value value = action("LookAlarmRecord");
    value["index"] = index;
    sendAction(styled(value));
}

// Plays what the last set...DragPlayInfo call of this kind stored. An asynchronous start returns 1
// as soon as it is handed over, which says nothing about its success; a direct one returns the
// result of the start.
int VideoWindowManager::OnDragPlay(int kind)
{
    if (kind == 0) {
        // Works on a copy: the start calls the listener, and a page that stores new drag data from
        // inside that call would otherwise change the texts whose pointers are in use.
        const RtspReplay r = m_rtspReplay;
        if (r.async) {
            StartVideoAsync(r.url.c_str(), r.bPlayback, r.bEncrypt, r.psk, r.deviceName, r.channelNum, 3);
            return 1;
        }
        // With useSelectedWin false the dropped stream looks for a free cell first and takes the
        // selected one only when there is none.
        return StartVideo(r.url.c_str(), r.bPlayback, r.bEncrypt, r.psk, r.deviceName, r.channelNum, 3, false);
    }
    if (kind == 1) {
        const CloudReplay r = m_cloudReplay;
        if (r.async) {
            StartCloudPlayBackAsync(r.m3u8Url.c_str(), r.slicePrefix.c_str(), r.decryptKey.c_str(), r.bEncrypt);
            return 1;
        }
        return StartCloudPlayBack(r.m3u8Url.c_str(), r.slicePrefix.c_str(), r.decryptKey.c_str(), r.bEncrypt);
    }
    // Kinds other than 0 and 1 are treated as a file.
    const FileReplay r = m_fileReplay;
    if (r.async) {
        StartPlayFileAsync(r.filePath);
        return 1;
    }
    return StartPlayFile(r.filePath);
}
