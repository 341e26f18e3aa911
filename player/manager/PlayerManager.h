// The bridge between the window grid and the players: per window index the
// camera record and the player that shows it. Each operation runs at once
// on the caller's thread (the synchronous form, returning the player's
// result) or as a task on the task thread of the camera's URL (the
// asynchronous form, reporting through the listener). It also keeps the
// downloads of cloud recordings and forwards the base library's print lines
// into the component log.
//
// Threads: the page's thread calls everything; openAudio and closeAudio
// also come from talker threads. m_mapLock guards the maps; players are
// looked up under it and called outside it, on a copied shared pointer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Memory/SharedPtr.h"
#include "player/manager/KeyedTaskRunner.h"
#include "player/player/IObtainer.h"
#include "player/player/IPlayer.h"

class CCamera;
class IVideoAdapter;

namespace Orvik {
namespace Mobile {
namespace Video {
class PageManager;
} // namespace Video
} // namespace Mobile

namespace Player {

class Task;

class PlayerManager {
public:
    typedef Memory::TSharedPtr<IPlayer> PlayerPtr;

    PlayerManager();
    // Neither stops nor detaches players: the owner calls removeAllPlayers
    // and clearPlayerListeners first.
    ~PlayerManager();
    PlayerManager(const PlayerManager&) = delete;
    PlayerManager& operator=(const PlayerManager&) = delete;

    void infraLogCallBack(const char* text);

    // Deletes an adapter set before. Players made from now on report to it.
    void setListener(IVideoAdapter* adapter);
    // Players made from now on wait seconds for the network.
    void setNetworkParameter(int seconds);
    // The layout the page operations and layout reactions read; not owned.
    // Without one they log and do nothing.
    void setPageManager(Mobile::Video::PageManager* pageManager);
    Mobile::Video::PageManager* pageManager() const { return m_pageManager; }
    void clearPlayerListeners();

    // Stops the index's player, then binds a new player made for camera,
    // which takes the camera over. A null camera leaves the old player bound,
    // stopped; a camera without a player is deleted and nothing is bound.
    void setCamera(int index, CCamera* camera);
    void removePlayer(int index);
    void removeAllPlayers();
    void detachPlayerListener(int index);
    void removeLinks(int index);

    // Synchronous: -1 without a player (0 for seek).
    int play(int index);
    int stop(int index);
    void stopPlay(int index);
    int pause(int index);
    int resume(int index);
    int seek(int index, int32_t time);

    // Asynchronous: the window work here, the rest in a task that reports.
    void playAsync(int index);
    void stopAsync(int index);
    void pauseAsync(int index);
    void resumeAsync(int index);
    void seekAsync(int index, int32_t time);
    void playAsyncInside(int index);
    void stopAsyncInside(int index);
    void pauseAsyncInside(int index);
    void resumeAsyncInside(int index);
    // The network stream itself; the task reports nothing.
    void pauseStreamAsync(const PlayerPtr& player);
    void resumeStreamAsync(const PlayerPtr& player);

    // Pass-throughs: 0 (false) without a player.
    int openAudio(int index);
    int closeAudio(int index);
    int snapPic(int index, const char* path);
    int startRecord(int index, const char* path, int recorderType);
    int stopRecord(int index);
    bool setVolume(int index, int volume);
    uint16_t getVolume(int index);
    void setPlayWindowVisible(bool visible);

    bool hasPlayer(int index);
    PlayerPtr getPlayer(int index);
    CCamera* getCamera(int index);
    // The smallest free index of 0 to 254, -1 when all are bound.
    int getFreeIndex();
    std::vector<int> getAllIndexes();

    // A second camera and player for the window, reporting as index +
    // offset. The camera is taken over in every case (deleted when nothing
    // is linked); false without a player of the index or from the factory.
    bool addLinkedPlayer(int index, int offset, CCamera* camera);
    CCamera* getLinkedCamera(int index);
    // Makes the linked pair the window's, which neither attaches nor plays
    // it; the old player is stopped by a task or only stops drawing.
    bool swapLinkedPlayer(int index, bool stopCurrent);

    // View and playback pass-throughs; without a player the result noted.
    int getState(int index); // 1
    void setPlaySpeed(int index, float speed);
    float getPlaySpeed(int index); // -1.0
    void runPortCommand(int index);
    void playNormal(int index);
    int getPlayTime(int index); // -1
    bool hasStreamPlayed(int index);
    bool isRecording(int index);
    void setIntParam(int index, int key, int value);
    int getIntParam(int index, int key); // 0
    void onWindowAttached(int index, void* view);
    void onWindowDetached(int index, void* view);
    void reInitView(int index, void* view);

    // Zoom and pan; the getters answer -1.0 without a player.
    void translate(int index, float x, float y);
    float getTranslateX(int index);
    float getTranslateY(int index);
    void scale(int index, int factor);
    float getScale(int index);
    void setIdentity(int index);
    void onScale(int index, float factor);
    // Pulls the picture back into view; zoomed out below 1, resets it.
    void onScaleEnd(int index);
    void onTranslate(int index, float x, float y);
    bool updateEdgeState(int index);
    // The player's answer when one cell fills the view, else true.
    bool onTranslateEnd(int index);
    void onSurfaceViewChange(int index, void* view, int width, int height);
    void closeAllAudio();
    void stopAll();

    // Strategy table: layout event and condition to batch action.
    void setStrategy(int event, int condition, int action);
    int lookupStrategy(int event, int condition, int defaultAction) const;
    void clearStrategies();
    void doStrategyActionForMultiPlayers(int action, const std::vector<int>& indexes);
    // Task codes: 0 play, 2 pause, 3 resume, others stop.
    void doTaskActionForPlayers(const std::vector<int>& indexes, int taskCode);

    // Pages as the page manager lays them out; -1 and an empty list
    // without one.
    int getCurrentPage();
    std::vector<int> getPlayersOfPage(int page);
    void playPage(int page);
    void stopPage(int page);
    void pausePage(int page);
    void resumePage(int page);
    void playCurrentPage();
    void stopCurrentPage();
    void pauseCurrentPage();
    void resumeCurrentPage();

    // Layout reactions: the players of cells that go, come and stay.
    void onPageChange(int enteredPage, int leftPage, bool suppress);
    void onMaxWindow(int cellsPerPage, int page, int maximisedIndex);
    void onRestoreWindow(int cellsPerPage, int page, int maximisedIndex);
    void onChangeSplit(int oldCellsPerPage, int oldPage, int newCellsPerPage, int newPage);

    // 1 when the download started, 0 when no obtainer was made or its file
    // could not be opened (nothing is started then).
    int startDownload(int index, const char* path, int recorderType, CCamera* camera);
    // Found by index; the path is not used.
    int stopDownload(int index, const char* path);

private:
    // The stop count of the index, made on first use.
    std::shared_ptr<std::atomic<unsigned>> stopCount(int index);
    typedef Memory::TSharedPtr<IObtainer> ObtainerPtr;

    void* viewOf(int index);
    // The player and its camera's URL, under the lock; null without one.
    PlayerPtr lookUp(int index, std::string* key = nullptr);
    // The key of a player whose index has a camera; false without one.
    bool streamKeyOf(const PlayerPtr& player, std::string& key);
    void post(Task* task, const PlayerPtr& player, const std::string& key, void* parameter, bool report);
    // Drops the links of a camera and player both ways; under m_mapLock.
    // Released players go into released, to be let go outside the lock.
    void unlinkLocked(CCamera* camera, IPlayer* player, std::vector<PlayerPtr>& released);
    // False, with a log line, without a page manager.
    bool hasPageManager(const char* operation) const;
    // The window indexes with players at positions page*n to page*n+n-1.
    std::vector<int> playersAt(int page, int cellsPerPage);
    // The other players of a maximised or restored page, by whether they
    // record; the maximised index itself is redrawn or reset.
    void splitAroundMaximised(int cellsPerPage, int page, int maximisedIndex, bool maximising,
        std::vector<int>& recording, std::vector<int>& others);
    void forEachPlayer(const std::vector<int>& indexes, void (PlayerManager::*operation)(int));

    std::map<int, CCamera*> m_cameras;
    std::map<CCamera*, CCamera*> m_linkedCameras;
    std::map<int, PlayerPtr> m_players;
    // Per window index, the synchronous stops so far: a start queued before
    // one of them does not play (see stop). Under m_mapLock.
    std::map<int, std::shared_ptr<std::atomic<unsigned>>> m_stopCounts;
    std::map<IPlayer*, PlayerPtr> m_linkedPlayers;
    KeyedTaskRunner m_runner;
    // Event to condition to action; the page's thread only.
    std::map<int, std::map<int, int>> m_strategies;
    IVideoAdapter* m_listener = nullptr;
    // A player's own default until setNetworkParameter.
    int m_networkWaitMs = 10000;
    Mobile::Video::PageManager* m_pageManager = nullptr;
    std::map<std::string, ObtainerPtr> m_downloads;
    std::mutex m_mapLock;
};

} // namespace Player
} // namespace Orvik
