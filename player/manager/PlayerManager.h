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

#include <map>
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

    // 1 when the download started, 0 when no obtainer was made or its file
    // could not be opened (nothing is started then).
    int startDownload(int index, const char* path, int recorderType, CCamera* camera);
    // Found by index; the path is not used.
    int stopDownload(int index, const char* path);

private:
    typedef Memory::TSharedPtr<IObtainer> ObtainerPtr;

    void* viewOf(int index);
    // The player and its camera's URL, under the lock; null without one.
    PlayerPtr lookUp(int index, std::string* key = nullptr);
    // The key of a player whose index has a camera; false without one.
    bool streamKeyOf(const PlayerPtr& player, std::string& key);
    void post(Task* task, const PlayerPtr& player, const std::string& key, void* parameter, bool report);

    std::map<int, CCamera*> m_cameras;
    std::map<CCamera*, CCamera*> m_linkedCameras;
    std::map<int, PlayerPtr> m_players;
    std::map<IPlayer*, PlayerPtr> m_linkedPlayers;
    KeyedTaskRunner m_runner;
    IVideoAdapter* m_listener = nullptr;
    // A player's own default until setNetworkParameter.
    int m_networkWaitMs = 10000;
    std::map<std::string, ObtainerPtr> m_downloads;
    std::mutex m_mapLock;
};

} // namespace Player
} // namespace Orvik
