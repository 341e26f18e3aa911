/*
 * Binds window indexes to players and cameras and carries out playback, audio, recording and
 * downloads on them. The playback calls get their player from lookUp, which copies the pointer
 * under m_mapLock and releases the lock before the player is used. They then act at once or post a
 * task to the pool under the camera's URL. Each synchronous stop raises its window's stop count,
 * which a queued start checks before it plays. Links between pairs are keyed by the pair's
 * pointers, so they are removed before the pair itself. Downloads have a separate map keyed by
 * file path.
 */
#include "player/manager/PlayerManager.h"

#include <utility>

#include "base/Infra3/Print.h"
#include "player/PlayerLog.h"
#include "player/page/PageManager.h"
#include "player/player/ObtainerFactory.h"
#include "player/player/PlayerFactory.h"
#include "player/task/Task.h"
#include "player/task/TaskThreadPool.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "PlayerManager";
// Indexes run from 0 to 254, so getFreeIndex can offer 255 windows.
const int lastIndex = 254;

} // namespace

PlayerManager::PlayerManager()
{
    Infra::setPrintLevel(Infra::printLevelDebug);
    Infra::setPrintHook(Infra::PrintProc(&PlayerManager::infraLogCallBack, this));
}

// The hook installed by the constructor carries this object's pointer, so it has to be replaced
// before the object goes.
PlayerManager::~PlayerManager() { Infra::setPrintHook(Infra::PrintProc()); }

void PlayerManager::infraLogCallBack(const char* text)
{
    if (text != nullptr) {
        // The text is passed as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        PLAYER_LOG("Infra", "%s\n", text);
    }
}

void PlayerManager::setListener(IVideoAdapter* adapter)
{
    // The manager owns the adapter and deletes the previous one when another is set.
    delete m_listener;
    m_listener = adapter;
}

// Takes seconds and keeps milliseconds, so 5 becomes 5000. setCamera hands the value to the
// players it creates; players that already exist keep what they were given.
void PlayerManager::setNetworkParameter(int seconds) { m_networkWaitMs = seconds * 1000; }

void PlayerManager::setPageManager(Mobile::Video::PageManager* pageManager) { m_pageManager = pageManager; }

void PlayerManager::clearPlayerListeners()
{
    // The pointers are copied first so that the players are called without m_mapLock. That mutex
    // is not re-entrant, and a player calling back into the manager would otherwise block on it.
    std::vector<PlayerPtr> players;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (const auto& entry : m_players) {
            players.push_back(entry.second);
        }
    }
    for (const PlayerPtr& player : players) {
        player->setListener(nullptr);
    }
}

// Returns an empty pointer unless the index has both a player and a camera. The returned copy
// keeps the player alive even if another thread unbinds the window meanwhile. The key is written
// only when a player is found, and is empty if that player has no camera.
PlayerManager::PlayerPtr PlayerManager::lookUp(int index, std::string* key)
{
    PlayerPtr player;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto found = m_players.find(index);
        if (found == m_players.end() || m_cameras.count(index) == 0) {
            return PlayerPtr();
        }
        player = found->second;
    }
    if (key != nullptr) {
        CCamera* camera = player->getCamera();
        *key = camera != nullptr ? camera->getUrl() : std::string();
    }
    return player;
}

void* PlayerManager::viewOf(int index) { return m_listener != nullptr ? m_listener->getWinIndexView(index) : nullptr; }

void PlayerManager::setCamera(int index, CCamera* camera)
{
    detachPlayerListener(index);
    stop(index);
    // A null camera only detaches the listeners and stops the window; the present player and
    // camera stay bound to the index.
    if (camera == nullptr) {
        return;
    }
    IPlayer* made = PlayerFactory::createPlayer(camera, m_listener, m_networkWaitMs, index);
    if (made == nullptr) {
        // Nobody took it over.
        delete camera;
        return;
    }
    // Declared outside the locked block, so that the last reference to a replaced or unlinked
    // player is dropped, and its destructor run, after the lock is released.
    PlayerPtr old;
    std::vector<PlayerPtr> released;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        PlayerPtr& bound = m_players[index];
        old = bound;
        // The links are keyed by the pair that goes.
        const auto oldCamera = m_cameras.find(index);
        if (old.get() != nullptr && oldCamera != m_cameras.end()) {
            unlinkLocked(oldCamera->second, old.get(), released);
        }
        bound = PlayerPtr(made);
        m_cameras[index] = camera;
    }
}

void PlayerManager::removePlayer(int index)
{
    detachPlayerListener(index);
    stop(index);
    // Must come before the erase below, since it finds the links through the player and camera
    // bound to this index.
    removeLinks(index);
    PlayerPtr old;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto found = m_players.find(index);
        if (found == m_players.end() || m_cameras.count(index) == 0) {
            return;
        }
        old = found->second;
        m_players.erase(found);
        m_cameras.erase(index);
    }
}

void PlayerManager::removeAllPlayers()
{
    // Works on a copy of the indexes, because the calls in the loop take m_mapLock themselves.
    for (int index : getAllIndexes()) {
        detachPlayerListener(index);
        stop(index);
    }
    // The maps are emptied by swapping, so the players are destroyed when these locals go, outside
    // the lock.
    std::map<int, PlayerPtr> players;
    std::map<IPlayer*, PlayerPtr> linked;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        m_cameras.clear();
        m_linkedCameras.clear();
        players.swap(m_players);
        linked.swap(m_linkedPlayers);
    }
}

// Also detaches the player linked to this one, which is not reached through the window's index. It
// relies on the link still being there, so it runs before the links are removed.
void PlayerManager::detachPlayerListener(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return;
    }
    player->removeListener();
    PlayerPtr linked;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto found = m_linkedPlayers.find(player.get());
        if (found != m_linkedPlayers.end()) {
            linked = found->second;
        }
    }
    if (linked.get() != nullptr) {
        linked->removeListener();
    }
}

// The caller holds m_mapLock. If A links to B and B back to A, unlinking A erases both entries; if
// B links to some C instead, B's entry stays. Player references are moved to the caller's vector
// so that they can be dropped after the lock is released.
void PlayerManager::unlinkLocked(CCamera* camera, IPlayer* player, std::vector<PlayerPtr>& released)
{
    // After an exchange the second pair links back; those entries would
    // outlive the pair they name.
    const auto linkedCamera = m_linkedCameras.find(camera);
    if (linkedCamera != m_linkedCameras.end()) {
        CCamera* other = linkedCamera->second;
        m_linkedCameras.erase(linkedCamera);
        const auto back = m_linkedCameras.find(other);
        if (back != m_linkedCameras.end() && back->second == camera) {
            m_linkedCameras.erase(back);
        }
    }
    const auto linkedPlayer = m_linkedPlayers.find(player);
    if (linkedPlayer != m_linkedPlayers.end()) {
        // Stored before the entry is erased, because the search for the link back still needs the
        // other player's pointer.
        released.push_back(linkedPlayer->second);
        m_linkedPlayers.erase(linkedPlayer);
        const auto back = m_linkedPlayers.find(released.back().get());
        if (back != m_linkedPlayers.end() && back->second.get() == player) {
            released.push_back(back->second);
            m_linkedPlayers.erase(back);
        }
    }
}

void PlayerManager::removeLinks(int index)
{
    // Declared before the lock guard and therefore destroyed after it, which keeps player
    // destructors out of the locked section.
    std::vector<PlayerPtr> released;
    std::lock_guard<std::mutex> lock(m_mapLock);
    const auto player = m_players.find(index);
    const auto camera = m_cameras.find(index);
    if (player == m_players.end() || camera == m_cameras.end()) {
        return;
    }
    unlinkLocked(camera->second, player->second.get(), released);
}

// Plays on the caller's thread, with the state at opening until the player answers. Zero from the
// player means failure and leaves the state stopped; any other result means playing. Without a
// player the result is -1.
int PlayerManager::play(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return -1;
    }
    player->detachWindow();
    player->attachWindow(viewOf(index));
    player->setState(playStateOpening);
    const int result = player->play();
    player->setState(result != 0 ? playStatePlaying : playStateStopped);
    return result;
}

// The count is shared, so a queued task can keep it for as long as it needs. Removing a player
// leaves the count in place, so a start queued for the former player still notices later stops of
// that window.
std::shared_ptr<std::atomic<unsigned>> PlayerManager::stopCount(int index)
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    std::shared_ptr<std::atomic<unsigned>>& count = m_stopCounts[index];
    if (!count) {
        count = std::make_shared<std::atomic<unsigned>>(0);
    }
    return count;
}

// The count goes up before the player is stopped. Raised afterwards, it would let a queued start
// pass its check in between and play after the stop.
int PlayerManager::stop(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return -1;
    }
    // A start still waiting in the task queue must not undo this stop.
    ++*stopCount(index);
    player->detachWindow();
    const int result = player->stop();
    player->setState(playStateStopped);
    return result;
}

void PlayerManager::stopPlay(int index) { stop(index); }

int PlayerManager::pause(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return -1;
    }
    const int result = player->pause();
    player->setState(playStatePaused);
    return result;
}

int PlayerManager::resume(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return -1;
    }
    const int result = player->resume();
    player->setState(playStatePlaying);
    return result;
}

// Unlike play, only a result of exactly 1 counts as success here. A missing player gives 0, not
// -1.
int PlayerManager::seek(int index, int32_t time)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return 0;
    }
    player->setState(playStateOpening);
    const int result = player->seekByTime(time);
    player->setState(result == 1 ? playStatePlaying : playStateStopped);
    return result;
}

namespace {

// A start the manager queued. A synchronous stop of its window does not wait
// in the task queue: one that came after the start was asked for has the last
// word, and the start then neither plays nor reports.
class QueuedPlayTask : public PlayTask {
public:
    explicit QueuedPlayTask(std::shared_ptr<std::atomic<unsigned>> stops)
        : m_stops(std::move(stops)), m_stopsBefore(m_stops->load())
    {
    }
    // If the count was 3 when the start was queued and a stop has made it 4, the task drops its
    // report and returns 0 without playing. The test is for inequality, so a count that wraps
    // round to zero is still noticed.
    int executeInside(void* parameter) override
    {
        if (m_stops->load() != m_stopsBefore) {
            dropReport();
            return 0;
        }
        return PlayTask::executeInside(parameter);
    }

private:
    // Must stay declared ahead of m_stopsBefore: members are initialised in this order, and the
    // second is read through the first.
    const std::shared_ptr<std::atomic<unsigned>> m_stops;
    const unsigned m_stopsBefore;
};

} // namespace

void PlayerManager::post(Task* task, const PlayerPtr& player, const std::string& key, void* parameter, bool report)
{
    // The task is filled in before it is posted, as a pool thread may take it at once.
    task->init(player, key, parameter, report);
    CTaskThreadPool::instance()->postTask(task);
}

void PlayerManager::playAsync(int index) { playAsyncInside(index); }

void PlayerManager::playAsyncInside(int index)
{
    std::string key;
    const PlayerPtr player = lookUp(index, &key);
    if (player.get() == nullptr) {
        return;
    }
    // The window, state and adapter notices are dealt with before posting, so none of them can
    // come after the task has run. The stop count is read when the task is made, so stops made
    // before this call do not cancel the start.
    player->detachWindow();
    player->attachWindow(viewOf(index));
    player->setState(playStateOpening);
    if (m_listener != nullptr) {
        m_listener->notifyPlay(index);
        m_listener->onStreamStartRequest(index);
    }
    post(new QueuedPlayTask(stopCount(index)), player, key, nullptr, true);
}

void PlayerManager::stopAsync(int index) { stopAsyncInside(index); }

void PlayerManager::stopAsyncInside(int index)
{
    std::string key;
    const PlayerPtr player = lookUp(index, &key);
    if (player.get() == nullptr) {
        return;
    }
    // The window is detached at once, while the stop itself waits in the pool. The stop count is
    // not raised here, so a start queued earlier is not cancelled by it.
    player->detachWindow();
    post(new StopTask(), player, key, nullptr, true);
}

void PlayerManager::pauseAsync(int index) { pauseAsyncInside(index); }

void PlayerManager::pauseAsyncInside(int index)
{
    std::string key;
    const PlayerPtr player = lookUp(index, &key);
    // A stopped player is left alone; otherwise its state would change to paused with nothing
    // playing.
    if (player.get() == nullptr || player->getState() == playStateStopped) {
        return;
    }
    player->setState(playStatePaused);
    post(new PauseTask(), player, key, new bool(false), true);
}

void PlayerManager::resumeAsync(int index) { resumeAsyncInside(index); }

void PlayerManager::resumeAsyncInside(int index)
{
    std::string key;
    const PlayerPtr player = lookUp(index, &key);
    if (player.get() == nullptr) {
        return;
    }
    // Done before the state check, so the view is set up again even for a stopped player, which is
    // then not resumed.
    player->reInitView(viewOf(index));
    if (player->getState() == playStateStopped) {
        return;
    }
    player->setState(playStatePlaying);
    post(new ResumeTask(), player, key, new bool(false), true);
}

void PlayerManager::seekAsync(int index, int32_t time)
{
    std::string key;
    const PlayerPtr player = lookUp(index, &key);
    if (player.get() == nullptr) {
        return;
    }
    player->setState(playStateOpening);
    post(new SeekTask(), player, key, new int32_t(time), true);
    // Pictures buffered before the seek are not shown.
    player->clearBuffers();
}

// Fails when the player is null, when its index has no camera bound any more, or when it has no
// camera of its own. The key comes from the player's own camera.
bool PlayerManager::streamKeyOf(const PlayerPtr& player, std::string& key)
{
    if (player.get() == nullptr || getCamera(player->getIndex()) == nullptr || player->getCamera() == nullptr) {
        return false;
    }
    key = player->getCamera()->getUrl();
    return true;
}

// Unlike pauseAsync, this takes a player instead of an index, leaves its state unchanged and asks
// for no report.
void PlayerManager::pauseStreamAsync(const PlayerPtr& player)
{
    std::string key;
    if (streamKeyOf(player, key)) {
        post(new PauseTask(), player, key, new bool(true), false);
    }
}

void PlayerManager::resumeStreamAsync(const PlayerPtr& player)
{
    std::string key;
    if (streamKeyOf(player, key)) {
        post(new ResumeTask(), player, key, new bool(true), false);
    }
}

int PlayerManager::openAudio(int index)
{
    const PlayerPtr player = lookUp(index);
    // The audio, snapshot and record calls answer 0 when the window has no player, where play,
    // stop, pause and resume answer -1.
    return player.get() != nullptr ? player->openAudio() : 0;
}

int PlayerManager::closeAudio(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->closeAudio() : 0;
}

int PlayerManager::snapPic(int index, const char* path)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->snapPic(path) : 0;
}

int PlayerManager::startRecord(int index, const char* path, int recorderType)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->startRecord(path, recorderType) : 0;
}

int PlayerManager::stopRecord(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->stopRecord() : 0;
}

bool PlayerManager::setVolume(int index, int volume)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr && player->setVolume(volume);
}

uint16_t PlayerManager::getVolume(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getVolume() : 0;
}

void PlayerManager::setPlayWindowVisible(bool visible)
{
    std::vector<PlayerPtr> players;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (const auto& entry : m_players) {
            players.push_back(entry.second);
        }
    }
    for (const PlayerPtr& player : players) {
        player->setWindowVisible(visible);
    }
}

bool PlayerManager::hasPlayer(int index) { return lookUp(index).get() != nullptr; }

PlayerManager::PlayerPtr PlayerManager::getPlayer(int index) { return lookUp(index); }

CCamera* PlayerManager::getCamera(int index)
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    const auto found = m_cameras.find(index);
    return found != m_cameras.end() ? found->second : nullptr;
}

// Returns the lowest index without a camera, or -1 when all are taken. Nothing is reserved: the
// same index is offered again until setCamera binds it.
int PlayerManager::getFreeIndex()
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    for (int index = 0; index <= lastIndex; ++index) {
        if (m_cameras.count(index) == 0) {
            return index;
        }
    }
    return -1;
}

std::vector<int> PlayerManager::getAllIndexes()
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    std::vector<int> indexes;
    for (const auto& entry : m_cameras) {
        indexes.push_back(entry.first);
    }
    return indexes;
}

int PlayerManager::startDownload(int index, const char* path, int recorderType, CCamera* camera)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    IObtainer* made = ObtainerFactory::createObtainer(camera, m_listener, index);
    if (made == nullptr) {
        return 0;
    }
    const ObtainerPtr obtainer(made);
    // A download whose file cannot be written would drop its data and still
    // report complete.
    if (!obtainer->openRecordFile(path, recorderType)) {
        PLAYER_LOG(logTag, "open record file failed, download not started\n");
        return 0;
    }
    // Holds a download already registered under the same path until the lock is released, so that
    // it is not destroyed inside it.
    ObtainerPtr replaced;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        ObtainerPtr& entry = m_downloads[path];
        replaced = entry;
        entry = obtainer;
    }
    // Started only after it is in the map, so that stopDownload can find it from the first moment.
    obtainer->startDownload();
    return 1;
}

// Finds the download by window index; the path is ignored although the map is keyed by it. The
// entry leaves the map under the lock, and the obtainer is aborted and stopped outside it.
int PlayerManager::stopDownload(int index, const char*)
{
    ObtainerPtr obtainer;
    bool examined = false;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (auto it = m_downloads.begin(); it != m_downloads.end(); ++it) {
            examined = true;
            if (it->second->getIndex() == index) {
                obtainer = it->second;
                m_downloads.erase(it);
                break;
            }
        }
    }
    if (obtainer.get() == nullptr) {
        // An index that matches nothing is logged only if there were downloads to compare with; an
        // empty map just gives 0.
        if (examined) {
            PLAYER_LOG(logTag, "stop download failed, index error!\n");
        }
        return 0;
    }
    PLAYER_LOG(logTag, "get obtainer ok\n");
    obtainer->abort();
    return obtainer->stopDownload() ? 1 : 0;
}

} // namespace Player
} // namespace Orvik
