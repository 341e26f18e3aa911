// The player manager's linked second players and the view, zoom and
// surface operations it passes on to a window's player.
#include "player/PlayerLog.h"
#include "player/manager/PlayerManager.h"
#include "player/page/PageManager.h"
#include "player/player/PlayerFactory.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "PlayerManager";

} // namespace

// Works in three steps: find the bound pair under the lock, make the new player without it, then
// link under the lock again. With index 2 and offset 100 the new player reports as 102.
bool PlayerManager::addLinkedPlayer(int index, int offset, CCamera* camera)
{
    CCamera* current = nullptr;
    PlayerPtr player;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto bound = m_players.find(index);
        const auto boundCamera = m_cameras.find(index);
        // The player and camera are taken together or not at all, so a non-null player below also
        // means a valid current.
        if (bound != m_players.end() && boundCamera != m_cameras.end()) {
            player = bound->second;
            current = boundCamera->second;
        }
    }
    IPlayer* made = player.get() != nullptr && camera != nullptr
        ? PlayerFactory::createPlayer(camera, m_listener, m_networkWaitMs, index + offset)
        : nullptr;
    // Covers a missing pair, a null camera and a factory that made nothing. Deleting a null camera
    // has no effect.
    if (made == nullptr) {
        delete camera;
        return false;
    }
    // Declared before the lock guard so that it is destroyed after it: the last reference to a
    // replaced player is then dropped with m_mapLock free. Swapping the two declarations would run
    // that destructor under the lock.
    std::vector<PlayerPtr> released;
    std::lock_guard<std::mutex> lock(m_mapLock);
    // Clears an earlier link first. After a swap links exist in both directions, and the
    // assignments below would overwrite only one of them.
    unlinkLocked(current, player.get(), released);
    m_linkedCameras[current] = camera;
    m_linkedPlayers[player.get()] = PlayerPtr(made);
    return true;
}

// The link is keyed by the camera bound now, not by the index, so after a swap this returns the
// camera the window showed before.
CCamera* PlayerManager::getLinkedCamera(int index)
{
    std::lock_guard<std::mutex> lock(m_mapLock);
    const auto camera = m_cameras.find(index);
    if (camera == m_cameras.end() || m_players.count(index) == 0) {
        return nullptr;
    }
    const auto linked = m_linkedCameras.find(camera->second);
    return linked != m_linkedCameras.end() ? linked->second : nullptr;
}

// Keeps the link usable from either side. If camera A is bound and linked to B, afterwards B is
// bound, A still leads to B and B now leads to A, so a second call brings the first pair back.
bool PlayerManager::swapLinkedPlayer(int index, bool stopCurrent)
{
    CCamera* current = nullptr;
    CCamera* second = nullptr;
    PlayerPtr player;
    PlayerPtr linked;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        const auto bound = m_players.find(index);
        const auto boundCamera = m_cameras.find(index);
        if (bound == m_players.end() || boundCamera == m_cameras.end()) {
            return false;
        }
        const auto linkedCamera = m_linkedCameras.find(boundCamera->second);
        const auto linkedPlayer = m_linkedPlayers.find(bound->second.get());
        // Both halves of the link must exist before anything is changed; a false result leaves the
        // window as it was.
        if (linkedCamera == m_linkedCameras.end() || linkedPlayer == m_linkedPlayers.end()) {
            return false;
        }
        current = boundCamera->second;
        second = linkedCamera->second;
        player = bound->second;
        linked = linkedPlayer->second;
    }
    // Must come before the rebinding below: the stop is addressed by index, which would name the
    // linked player afterwards. The lock is released here because std::mutex cannot be taken twice
    // by one thread.
    if (stopCurrent) {
        stopAsyncInside(index);
    } else {
        // Without a view the old player stops drawing but is not stopped, so it can be swapped
        // back in.
        player->reInitView(nullptr);
    }
    std::lock_guard<std::mutex> lock(m_mapLock);
    m_cameras[index] = second;
    m_players[index] = linked;
    // The reverse links. They also hold the old player's shared pointer, which the window's map
    // has just given up.
    m_linkedCameras[second] = current;
    m_linkedPlayers[linked.get()] = player;
    return true;
}

int PlayerManager::getState(int index)
{
    // The copied pointer keeps the player alive for the whole call, even if another thread unbinds
    // the index meanwhile. The pass-throughs below rely on the same pattern.
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? static_cast<int>(player->getState()) : playStateStopped;
}

void PlayerManager::setPlaySpeed(int index, float speed)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->setPlaySpeed(speed);
    }
}

float PlayerManager::getPlaySpeed(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getPlaySpeed() : -1.0f;
}

void PlayerManager::runPortCommand(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->runPortCommand();
    }
}

void PlayerManager::playNormal(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->playNormal();
    }
}

int PlayerManager::getPlayTime(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getPlayTime() : -1;
}

bool PlayerManager::hasStreamPlayed(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr && player->hasStreamPlayed();
}

bool PlayerManager::isRecording(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr && player->isRecording();
}

void PlayerManager::setIntParam(int index, int key, int value)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->setIntParam(key, value);
    }
}

// The 0 for a missing player can also be a real value; hasPlayer tells the two apart.
int PlayerManager::getIntParam(int index, int key)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getIntParam(key) : 0;
}

void PlayerManager::onWindowAttached(int index, void* view)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->onWindowAttached(view);
    }
}

void PlayerManager::onWindowDetached(int index, void* view)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->onWindowDetached(view);
    }
}

void PlayerManager::reInitView(int index, void* view)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->reInitView(view);
    }
}

void PlayerManager::translate(int index, float x, float y)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->translate(x, y);
    }
}

float PlayerManager::getTranslateX(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getTranslateX() : -1.0f;
}

float PlayerManager::getTranslateY(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getTranslateY() : -1.0f;
}

// Takes the same path as the gesture, in whole steps only: 2 arrives at the player as 2.0.
void PlayerManager::scale(int index, int factor) { onScale(index, static_cast<float>(factor)); }

float PlayerManager::getScale(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr ? player->getScale() : -1.0f;
}

void PlayerManager::setIdentity(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->setIdentity();
    }
}

void PlayerManager::onScale(int index, float factor)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() != nullptr) {
        player->scale(factor);
    }
}

// Moves the picture first, then checks the scale. At 0.8 the view is reset, which discards the
// move; at exactly 1.0 or at 2.5 the adjusted position stays.
void PlayerManager::onScaleEnd(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return;
    }
    player->adjustTranslate();
    if (player->getScale() < 1.0f) {
        player->setIdentity();
    }
}

void PlayerManager::onTranslate(int index, float x, float y) { translate(index, x, y); }

bool PlayerManager::updateEdgeState(int index)
{
    const PlayerPtr player = lookUp(index);
    return player.get() != nullptr && player->updateEdgeState();
}

// The picture is adjusted in every layout; the layout only decides whether the player's answer is
// passed on. Without a player or a page manager the answer is true.
bool PlayerManager::onTranslateEnd(int index)
{
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return true;
    }
    player->getScale();
    const bool inView = player->adjustTranslate();
    if (!hasPageManager("onTranslateEnd")) {
        return true;
    }
    // Only a cell that fills the view hands the edge on to paging.
    const bool single = m_pageManager->getCellsPerPage() == 1 || m_pageManager->isMaximised();
    return single ? inView : true;
}

// The order matters: the new view is set first, then its size, and the redraw comes last so that
// it uses both.
void PlayerManager::onSurfaceViewChange(int index, void* view, int width, int height)
{
    PLAYER_LOG(logTag, "onSurfaceViewChange width=%d,height=%d\n", width, height);
    const PlayerPtr player = lookUp(index);
    if (player.get() == nullptr) {
        return;
    }
    player->reInitView(view);
    player->onViewSizeChange(width, height);
    player->refreshDisplay();
}

// Copies the pointers under the lock and calls the players after releasing it, so a slow close
// does not block other users of the maps. Linked second players are not in m_players and are not
// reached.
void PlayerManager::closeAllAudio()
{
    std::vector<PlayerPtr> players;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (const auto& entry : m_players) {
            players.push_back(entry.second);
        }
    }
    for (const PlayerPtr& player : players) {
        player->closeAudio();
    }
}

// Collects the indexes first because stop looks the player up under the same lock. The stops are
// synchronous and run one after another; an index unbound in between just gives -1, which is
// ignored.
void PlayerManager::stopAll()
{
    std::vector<int> indexes;
    {
        std::lock_guard<std::mutex> lock(m_mapLock);
        for (const auto& entry : m_players) {
            indexes.push_back(entry.first);
        }
    }
    for (int index : indexes) {
        stop(index);
    }
}

} // namespace Player
} // namespace Orvik
