// What the player manager's tests share: an adapter that notes every report
// with its thread, file cameras on copies of ffmpeg-made clips, a manager
// torn down as its owner does it, and ways to hold or drain a key's task
// thread.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "player/manager/PlayerManager.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/task/TaskThreadPool.h"
#include "player/task/tests/ProbeTask.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {
namespace Test {

// Every report with the thread it came on; a view per index when given.
class CThreadAdapter : public IVideoAdapter {
public:
    struct Entry {
        std::string kind;
        int index;
        int code;
        int source;
        int thread;
        // The player's state when it reported, for a watched index; else -1.
        int state;
    };

    void* getWinIndexView(int index) override
    {
        const auto found = views.find(index);
        return found != views.end() ? found->second : nullptr;
    }
    void notifyPlay(int index) override { add("notifyPlay", index); }
    void notifyStop(int index) override { add("notifyStop", index); }
    void onPlayerResult(int index, int code, int source, int) override { add("result", index, code, source); }
    void onResolutionChanged(int, int, int, bool) override {}
    void onFrameLost(int) override {}
    void onStreamPlayed(int index) override { add("streamPlayed", index); }
    void onRecordStop(int index, int) override { add("recordStop", index); }
    void onStreamStartRequest(int index) override { add("startRequest", index); }
    void onReceiveData(int, int) override {}
    void onPlayFinished(int index) override { add("finished", index); }
    void onFileTime(int index, long, long) override { add("fileTime", index); }
    void onPlayerTime(int, long, bool) override {}
    void onNetworkDisconnected(int) override {}
    void onBadFile(int index) override { add("badFile", index); }

    std::vector<Entry> entries(const std::string& kind, int index = -1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Entry> found;
        for (const Entry& entry : m_entries) {
            if (entry.kind == kind && (index == -1 || entry.index == index)) {
                found.push_back(entry);
            }
        }
        return found;
    }
    bool waitResults(size_t n, int index = -1)
    {
        return Orvik::Test::eventually([&] { return entries("result", index).size() >= n; }, 120000);
    }
    // A file is sought only once its player knows the file's range.
    bool waitRange(int index)
    {
        return Orvik::Test::eventually([&] { return !entries("fileTime", index).empty(); }, 120000);
    }

    // The reports of index note the player's state; the test keeps it alive.
    void watch(int index, IPlayer* player)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watched[index] = player;
    }

    // Set before the manager uses them.
    std::map<int, void*> views;

private:
    void add(const char* kind, int index, int code = 0, int source = -1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto player = m_watched.find(index);
        const int state = player != m_watched.end() ? static_cast<int>(player->second->getState()) : -1;
        m_entries.push_back(Entry{kind, index, code, source, static_cast<int>(syscall(SYS_gettid)), state});
    }

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::map<int, IPlayer*> m_watched;
};

inline CFileCamera* fileCamera(const std::string& path)
{
    auto* camera = new CFileCamera();
    camera->filePath = path;
    return camera;
}

// A manager that reports to the adapter, torn down as its owner does it.
struct ManagerFixture {
    explicit ManagerFixture() { manager.setListener(&adapter); }
    ~ManagerFixture()
    {
        manager.removeAllPlayers();
        manager.clearPlayerListeners();
    }

    CThreadAdapter adapter;
    PlayerManager manager;
};

// Holds the thread of a key at a gate until opened (or the fixture goes).
class CKeyHold {
public:
    explicit CKeyHold(const std::string& key) : m_key(key)
    {
        CTaskThreadPool::instance()->postTask(probe<PlayTask>(m_log, key, "gate", &m_gate));
        EXPECT_TRUE(m_gate.waitEntered());
    }
    ~CKeyHold() { m_gate.open(); }
    void open() { m_gate.open(); }
    // Opens the gate and waits until the tasks of the key posted so far ran.
    bool drain()
    {
        open();
        CProbeLog marks;
        CTaskThreadPool::instance()->postTask(probe<StopTask>(marks, m_key, "marker"));
        return marks.waitRun("marker");
    }

private:
    const std::string m_key;
    CProbeLog m_log;
    CGate m_gate;
};

inline bool drainKey(const std::string& key)
{
    CProbeLog marks;
    CTaskThreadPool::instance()->postTask(probe<StopTask>(marks, key, "marker"));
    return marks.waitRun("marker");
}

// A copy of the MP4 clip under a name (and so a key) of its own. The play
// library reads files as fast as it decodes them: a long clip does not end
// while a case runs, unless it is left to play on.
inline std::string clipCopy(Orvik::Test::CTempDir& dir, const std::string& name, double seconds = 60)
{
    const std::string path = dir.path(name + ".mp4");
    std::filesystem::copy_file(mp4Clip(seconds), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

} // namespace Test
} // namespace Player
} // namespace Orvik
