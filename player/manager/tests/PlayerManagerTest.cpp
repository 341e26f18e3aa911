// The player manager over real players: file players on clips made by
// ffmpeg, RTSP players on the rig's GStreamer server. The manager's tasks
// run on the process's task thread pool; a test holds a key's thread at a
// gate (a task of the same key) to see what the caller's thread did before
// the task ran, and waits for a marker task to know the key's tasks ran.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Print.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "player/manager/PlayerManager.h"
#include "player/manager/tests/ManagerTestSupport.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/task/TaskThreadPool.h"
#include "player/task/tests/ProbeTask.h"
#include "player/tests/LogCapture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "window/videowindowmanager/Camera.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

enum Op { opPlay, opStop, opPause, opResume, opSeek };

int runSync(PlayerManager& manager, Op op, int index)
{
    switch (op) {
    case opPlay:
        return manager.play(index);
    case opStop:
        return manager.stop(index);
    case opPause:
        return manager.pause(index);
    case opResume:
        return manager.resume(index);
    default:
        return manager.seek(index, 1);
    }
}

void runAsync(PlayerManager& manager, Op op, int index)
{
    switch (op) {
    case opPlay:
        return manager.playAsync(index);
    case opStop:
        return manager.stopAsync(index);
    case opPause:
        return manager.pauseAsync(index);
    case opResume:
        return manager.resumeAsync(index);
    default:
        return manager.seekAsync(index, 1);
    }
}

enum FileKind { mp4File, privateFile, missingFile, noPlayer };

std::string fileOf(FileKind kind, Orvik::Test::CTempDir& dir, const std::string& name)
{
    switch (kind) {
    case mp4File:
        return clipCopy(dir, name);
    case privateFile:
        // Long enough not to end while the case runs.
        return privateFileOf(mp4Clip(20), dir.path(name + ".vxav"));
    default:
        return dir.path(name + "-missing.mp4");
    }
}

struct SyncCase {
    const char* name;
    FileKind file;
    std::vector<Op> before;
    Op op;
    int result;
    int state;
};

const SyncCase syncCases[] = {
    {"PlayPlays", mp4File, {}, opPlay, 1, playStatePlaying},
    {"PlayOfAMissingFileLeavesItStopped", missingFile, {}, opPlay, 0, playStateStopped},
    {"StopStops", mp4File, {opPlay}, opStop, 1, playStateStopped},
    {"StopOfAStoppedPlayer", mp4File, {}, opStop, 0, playStateStopped},
    {"PausePauses", mp4File, {opPlay}, opPause, 1, playStatePaused},
    {"ResumeResumes", mp4File, {opPlay, opPause}, opResume, 1, playStatePlaying},
    {"SeekOfAnMp4Plays", mp4File, {opPlay, opPause}, opSeek, 1, playStatePlaying},
    {"SeekOfAPrivateFileLeavesItStopped", privateFile, {opPlay}, opSeek, 0, playStateStopped},
    {"PlayWithoutPlayer", noPlayer, {}, opPlay, -1, -1},
    {"StopWithoutPlayer", noPlayer, {}, opStop, -1, -1},
    {"PauseWithoutPlayer", noPlayer, {}, opPause, -1, -1},
    {"ResumeWithoutPlayer", noPlayer, {}, opResume, -1, -1},
    {"SeekWithoutPlayer", noPlayer, {}, opSeek, 0, -1},
};

class PlayerManagerSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(PlayerManagerSync, ResultAndState)
{
    const SyncCase& c = GetParam();
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const int index = 6;
    if (c.file != noPlayer) {
        f.manager.setCamera(index, fileCamera(fileOf(c.file, dir, c.name)));
        ASSERT_TRUE(f.manager.hasPlayer(index));
    }
    for (Op op : c.before) {
        ASSERT_EQ(runSync(f.manager, op, index), 1);
        if (op == opPlay) {
            ASSERT_TRUE(f.adapter.waitRange(index));
        }
    }
    EXPECT_EQ(runSync(f.manager, c.op, index), c.result);
    if (c.state != -1) {
        EXPECT_EQ(f.manager.getPlayer(index)->getState(), c.state);
    }
    // The synchronous forms report nothing.
    EXPECT_TRUE(f.adapter.entries("result").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerManagerSync, ::testing::ValuesIn(syncCases),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

struct AsyncCase {
    const char* name;
    FileKind file;
    std::vector<Op> before;
    Op op;
    // The state the caller's thread leaves, before the task runs.
    int stateAtOnce;
    // -1: no task, nothing reported.
    int source;
    int result;
    int stateAfter;
};

const AsyncCase asyncCases[] = {
    {"PlayOpensThenPlays", mp4File, {}, opPlay, playStateOpening, 0, 1, playStatePlaying},
    {"PlayOfAMissingFileFails", missingFile, {}, opPlay, playStateOpening, 0, 0, playStateFailed},
    {"StopStops", mp4File, {opPlay}, opStop, playStatePlaying, 1, 1, playStateStopped},
    {"PausePausesAtOnce", mp4File, {opPlay}, opPause, playStatePaused, 2, 1, playStatePaused},
    {"PauseOfAStoppedPlayerPostsNothing", mp4File, {}, opPause, playStateStopped, -1, 0, playStateStopped},
    {"ResumeResumesAtOnce", mp4File, {opPlay, opPause}, opResume, playStatePlaying, 3, 1, playStatePlaying},
    {"ResumeOfAStoppedPlayerPostsNothing", mp4File, {}, opResume, playStateStopped, -1, 0, playStateStopped},
    {"SeekOpensThenPlays", mp4File, {opPlay, opPause}, opSeek, playStateOpening, 4, 1, playStatePlaying},
    {"SeekOfAStoppedFileFails", mp4File, {opPlay, opStop}, opSeek, playStateOpening, 4, 0, playStateFailed},
};

class PlayerManagerAsync : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(PlayerManagerAsync, StateAtOnceThenTheTasksReport)
{
    const AsyncCase& c = GetParam();
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const int index = 9;
    const std::string path = fileOf(c.file, dir, c.name);
    f.manager.setCamera(index, fileCamera(path));
    for (Op op : c.before) {
        ASSERT_EQ(runSync(f.manager, op, index), 1);
        if (op == opPlay) {
            ASSERT_TRUE(f.adapter.waitRange(index));
        }
    }
    const PlayerManager::PlayerPtr player = f.manager.getPlayer(index);
    f.adapter.watch(index, player.get());
    CKeyHold hold(path);
    runAsync(f.manager, c.op, index);
    EXPECT_EQ(f.manager.getPlayer(index)->getState(), c.stateAtOnce);
    EXPECT_TRUE(f.adapter.entries("result").empty());
    ASSERT_TRUE(hold.drain());
    EXPECT_EQ(f.manager.getPlayer(index).get(), player.get());
    const std::vector<CThreadAdapter::Entry> results = f.adapter.entries("result");
    if (c.source == -1) {
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(player->getState(), c.stateAfter);
    } else {
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].index, index);
        EXPECT_EQ(results[0].source, c.source);
        EXPECT_EQ(results[0].code, c.result);
        EXPECT_EQ(results[0].state, c.stateAfter);
        EXPECT_EQ(threadComm(results[0].thread), "Phone Task Thre");
    }
    const size_t requests = c.op == opPlay ? 1 : 0;
    EXPECT_EQ(f.adapter.entries("notifyPlay", index).size(), requests);
    EXPECT_EQ(f.adapter.entries("startRequest", index).size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerManagerAsync, ::testing::ValuesIn(asyncCases),
                         [](const ::testing::TestParamInfo<AsyncCase>& info) { return std::string(info.param.name); });

// Two windows on one file share its key: a seek posted for one window
// leaves the other window's waiting seek alone; both run and report.
TEST(PlayerManager, SeeksOfTwoWindowsOnOneUrlBothRun)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const std::string path = clipCopy(dir, "shared");
    for (int index : {0, 1}) {
        f.manager.setCamera(index, fileCamera(path));
        ASSERT_EQ(f.manager.play(index), 1);
        ASSERT_TRUE(f.adapter.waitRange(index));
        ASSERT_EQ(f.manager.pause(index), 1);
    }
    const PlayerManager::PlayerPtr players[] = {f.manager.getPlayer(0), f.manager.getPlayer(1)};
    f.adapter.watch(0, players[0].get());
    f.adapter.watch(1, players[1].get());
    CKeyHold hold(path);
    f.manager.seekAsync(0, 1);
    f.manager.seekAsync(1, 2);
    ASSERT_TRUE(hold.drain());
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        const std::vector<CThreadAdapter::Entry> results = f.adapter.entries("result", index);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].source, 4);
        EXPECT_EQ(results[0].code, 1);
        EXPECT_EQ(results[0].state, playStatePlaying);
    }
}

// 16 URLs: their tasks run side by side (each key's first task waits until
// all 16 have started), on 16 threads. Two windows on one URL: their tasks
// run, and report, in posting order.
TEST(PlayerManager, UrlsRunInParallelAndOneUrlInPostingOrder)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const int cells = 16;
    std::vector<std::string> paths;
    for (int i = 0; i < cells; ++i) {
        // Cell 0's file plays on into the second part: a short one would end
        // first on a loaded machine, and a stopped player posts no pause.
        paths.push_back(clipCopy(dir, "cell" + std::to_string(i), i == 0 ? 60 : 2));
        f.manager.setCamera(i, fileCamera(paths.back()));
    }
    std::atomic<int> arrived{0};
    CProbeLog barrier;
    struct CBarrierProbe : PlayTask {
        CBarrierProbe(std::atomic<int>& count, const CProbeLog& log) : m_count(count), m_log(log) {}
        int executeInside(void*) override
        {
            ++m_count;
            Orvik::Test::eventually([this] { return m_count.load() >= 16; }, 120000);
            m_log.note("barrier");
            return 1;
        }
        std::atomic<int>& m_count;
        CProbeLog m_log;
    };
    for (const std::string& path : paths) {
        auto* task = new CBarrierProbe(arrived, barrier);
        task->init(Memory::TSharedPtr<IPlayer>(), path, nullptr, false);
        CTaskThreadPool::instance()->postTask(task);
    }
    for (int i = 0; i < cells; ++i) {
        f.manager.playAsync(i);
    }
    ASSERT_TRUE(f.adapter.waitResults(cells));
    EXPECT_EQ(arrived, cells);
    std::set<int> threads;
    for (const CThreadAdapter::Entry& result : f.adapter.entries("result")) {
        EXPECT_EQ(result.source, 0);
        EXPECT_EQ(result.code, 1);
        threads.insert(result.thread);
    }
    EXPECT_EQ(threads.size(), static_cast<size_t>(cells));

    // Cell 16 shows cell 0's file.
    f.manager.setCamera(16, fileCamera(paths[0]));
    ASSERT_EQ(f.manager.play(16), 1);
    struct Posted {
        int index;
        Op op;
        int source;
    };
    const Posted posted[] = {{0, opPause, 2}, {16, opSeek, 4}, {0, opResume, 3}, {16, opPause, 2},
                             {0, opSeek, 4},  {16, opStop, 1}, {0, opStop, 1}};
    {
        CKeyHold hold(paths[0]);
        for (const Posted& p : posted) {
            runAsync(f.manager, p.op, p.index);
        }
        ASSERT_TRUE(hold.drain());
    }
    std::vector<CThreadAdapter::Entry> results = f.adapter.entries("result");
    results.erase(results.begin(), results.begin() + cells);
    ASSERT_EQ(results.size(), sizeof(posted) / sizeof(posted[0]));
    for (size_t k = 0; k < results.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(results[k].index, posted[k].index);
        EXPECT_EQ(results[k].source, posted[k].source);
        EXPECT_EQ(results[k].thread, results[0].thread);
    }
}

// A play task still queued when its window is removed runs against the
// removed player but reports nothing.
TEST(PlayerManager, RemovedPlayerReportsNothing)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const std::string path = clipCopy(dir, "removed");
    f.manager.setCamera(3, fileCamera(path));
    CKeyHold hold(path);
    f.manager.playAsync(3);
    f.manager.removePlayer(3);
    EXPECT_FALSE(f.manager.hasPlayer(3));
    EXPECT_EQ(f.manager.getCamera(3), nullptr);
    ASSERT_TRUE(hold.drain());
    EXPECT_TRUE(f.adapter.entries("result").empty());
    EXPECT_EQ(f.manager.play(3), -1);
}

// A synchronous stop does not wait in the task queue: after an asynchronous
// start still waiting there it has the last word (the start neither plays
// nor reports), while a start asked for after the stop plays.
TEST(PlayerManager, StopOvertakesAWaitingStart)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const std::string path = clipCopy(dir, "overtaken");
    f.manager.setCamera(3, fileCamera(path));
    const PlayerManager::PlayerPtr player = f.manager.getPlayer(3);
    f.adapter.watch(3, player.get());
    {
        CKeyHold hold(path);
        f.manager.playAsync(3);
        f.manager.stop(3);
        ASSERT_TRUE(hold.drain());
    }
    EXPECT_TRUE(f.adapter.entries("result").empty());
    EXPECT_EQ(player->getState(), playStateStopped);
    {
        CKeyHold hold(path);
        f.manager.playAsync(3);
        ASSERT_TRUE(hold.drain());
    }
    const std::vector<CThreadAdapter::Entry> results = f.adapter.entries("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 1);
    EXPECT_EQ(results[0].state, playStatePlaying);
    f.manager.stop(3);
}

// A camera no player is made for (type 2) is deleted, and nothing is bound;
// a null camera stops the bound player and keeps it.
class CCountedCamera : public CCamera {
public:
    explicit CCountedCamera(int& deleted) : m_deleted(deleted) {}
    ~CCountedCamera() override { ++m_deleted; }
    std::string getUrl() override { return "none"; }
    int32_t getType() override { return 2; }

private:
    int& m_deleted;
};

TEST(PlayerManager, CamerasWithoutPlayerAndNullCameras)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    int deleted = 0;
    f.manager.setCamera(0, new CCountedCamera(deleted));
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(f.manager.hasPlayer(0));
    EXPECT_EQ(f.manager.getFreeIndex(), 0);

    const std::string path = clipCopy(dir, "kept");
    f.manager.setCamera(1, fileCamera(path));
    const IPlayer* bound = f.manager.getPlayer(1).get();
    ASSERT_EQ(f.manager.play(1), 1);
    f.manager.setCamera(1, nullptr);
    ASSERT_TRUE(f.manager.hasPlayer(1));
    EXPECT_EQ(f.manager.getPlayer(1).get(), bound);
    EXPECT_EQ(f.manager.getPlayer(1)->getState(), playStateStopped);
    // Rebinding stops the old player and binds a new one.
    f.manager.setCamera(1, fileCamera(path));
    EXPECT_NE(f.manager.getPlayer(1).get(), bound);
}

// The smallest free index, -1 when all 255 are bound; the lookups and
// pass-throughs of an unbound index.
TEST(PlayerManager, IndexesAndLookups)
{
    ManagerFixture f;
    for (int index : {0, 1, 3}) {
        f.manager.setCamera(index, fileCamera("/nonexistent/" + std::to_string(index) + ".mp4"));
    }
    EXPECT_EQ(f.manager.getFreeIndex(), 2);
    EXPECT_EQ(f.manager.getAllIndexes(), (std::vector<int>{0, 1, 3}));
    for (int index = 0; index <= 254; ++index) {
        if (!f.manager.hasPlayer(index)) {
            f.manager.setCamera(index, fileCamera("/nonexistent/" + std::to_string(index) + ".mp4"));
        }
    }
    EXPECT_EQ(f.manager.getFreeIndex(), -1);
    EXPECT_EQ(f.manager.getAllIndexes().size(), 255u);
    f.manager.removePlayer(200);
    EXPECT_EQ(f.manager.getFreeIndex(), 200);

    EXPECT_EQ(f.manager.getPlayer(200).get(), nullptr);
    EXPECT_EQ(f.manager.getCamera(200), nullptr);
    EXPECT_EQ(f.manager.openAudio(200), 0);
    EXPECT_EQ(f.manager.closeAudio(200), 0);
    EXPECT_EQ(f.manager.snapPic(200, "/tmp/x.jpg"), 0);
    EXPECT_EQ(f.manager.startRecord(200, "/tmp/x.mp4", 1), 0);
    EXPECT_EQ(f.manager.stopRecord(200), 0);
    EXPECT_FALSE(f.manager.setVolume(200, 50));
    EXPECT_EQ(f.manager.getVolume(200), 0);
    f.manager.removeAllPlayers();
    EXPECT_EQ(f.manager.getFreeIndex(), 0);
}

// Downloads: an empty path or a camera without obtainer (only cloud
// recordings have one) starts nothing and leaves the camera to the caller.
TEST(PlayerManager, DownloadsWithoutObtainer)
{
    ManagerFixture f;
    CLogCapture log;
    auto* cloud = new CCloudCamera();
    EXPECT_EQ(f.manager.startDownload(0, "", 1, cloud), 0);
    EXPECT_EQ(f.manager.startDownload(0, nullptr, 1, cloud), 0);
    delete cloud;
    auto* file = fileCamera("/tmp/recording.mp4");
    EXPECT_EQ(f.manager.startDownload(0, "/tmp/download.mp4", 1, file), 0);
    delete file;
    EXPECT_EQ(f.manager.stopDownload(0, "/tmp/download.mp4"), 0);
    EXPECT_EQ(log.count("stop download failed"), 0);
}

// The base library's print lines reach the component log under "Infra"
// while a manager lives.
TEST(PlayerManager, BaseLibraryPrintsGoToTheComponentLog)
{
    CLogCapture log;
    {
        PlayerManager manager;
        Infra::printInfo("printed through the hook %d\n", 42);
    }
    EXPECT_EQ(log.count("Infra|"), 1) << log.text();
    EXPECT_EQ(log.count("printed through the hook 42"), 1);
}

// RTSP players on the GStreamer server: two windows on one URL, one played
// synchronously and one by a task; each shows pictures and the player
// reports 4 (source 0) itself; the stream of one is paused and resumed.
TEST(PlayerManager, RtspPlayersOnTheRigServer)
{
    StreamSvr::Rig::ServerOptions options;
    options.clip = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 30 -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p", "mp4");
    options.audio = "none";
    options.transports = "tcp";
    StreamSvr::Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();

    VxPlay::Test::CSinkRecorder first(320, 240, false);
    VxPlay::Test::CSinkRecorder second(320, 240, false);
    ManagerFixture f;
    f.adapter.views[4] = first.handle();
    f.adapter.views[5] = second.handle();
    for (int index : {4, 5}) {
        auto* camera = new CRTSPCamera();
        camera->url = server.url();
        f.manager.setCamera(index, camera);
    }
    EXPECT_EQ(f.manager.play(4), 1);
    EXPECT_EQ(f.manager.getPlayer(4)->getState(), playStatePlaying);
    f.manager.playAsync(5);
    ASSERT_TRUE(f.adapter.waitResults(1, 5));
    ASSERT_TRUE(f.adapter.waitResults(1, 4));
    for (int index : {4, 5}) {
        SCOPED_TRACE(index);
        const CThreadAdapter::Entry result = f.adapter.entries("result", index)[0];
        EXPECT_EQ(result.code, 4);
        EXPECT_EQ(result.source, 0);
    }
    const size_t shown = first.count();
    const size_t shown2 = second.count();
    EXPECT_TRUE(first.waitFor(shown + 25));
    EXPECT_TRUE(second.waitFor(shown2 + 25));

    // The network stream itself: the tasks report nothing, the player its
    // paused (6) and playing (4) answers.
    const auto codesOf5 = [&](int code) {
        size_t n = 0;
        for (const CThreadAdapter::Entry& result : f.adapter.entries("result", 5)) {
            n += result.code == code ? 1 : 0;
        }
        return n;
    };
    f.manager.pauseStreamAsync(f.manager.getPlayer(5));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return codesOf5(6) == 1; }, 120000));
    f.manager.resumeStreamAsync(f.manager.getPlayer(5));
    EXPECT_TRUE(Orvik::Test::eventually([&] { return codesOf5(4) == 2; }, 120000));
    for (const CThreadAdapter::Entry& result : f.adapter.entries("result", 5)) {
        EXPECT_EQ(result.source, 0);
    }
    f.manager.stopAsync(5);
    // The window lets go at once (the state reads stopped from then on); the
    // stream closes on the key's task thread, which the marker waits for.
    ASSERT_TRUE(drainKey(server.url()));
    EXPECT_EQ(f.manager.getPlayer(5)->getState(), playStateStopped);
    EXPECT_EQ(f.manager.stop(4), 1);
}

// 10 000 random asynchronous operations (1 000 under the thread checker) and
// rebinds on 16 cells while
// another thread opens and closes their sound: every result names a cell
// and a source 0 to 4. The sanitizer builds check the threads.
TEST(PlayerManager, RandomAsynchronousOperationsWithSoundFromAnotherThread)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const int cells = 16;
    std::vector<std::string> paths;
    for (int i = 0; i < cells; ++i) {
        paths.push_back(clipCopy(dir, "random" + std::to_string(i), 2));
        f.manager.setCamera(i, fileCamera(paths.back()));
    }
    std::atomic<bool> done{false};
    std::thread talker([&] {
        std::mt19937 random(17);
        while (!done) {
            const int index = static_cast<int>(random() % (cells + 1));
            f.manager.openAudio(index);
            f.manager.closeAudio(index);
        }
    });
    // Under the thread checker each operation costs many times as much, and
    // a tenth of them still mixes every kind on every cell.
#if defined(__SANITIZE_THREAD__)
    const int operations = 1000;
#else
    const int operations = 10000;
#endif
    std::mt19937 random(20261219);
    for (int n = 0; n < operations; ++n) {
        const int index = static_cast<int>(random() % cells);
        const unsigned kind = random() % 41;
        if (kind == 40) {
            f.manager.setCamera(index, fileCamera(paths[static_cast<size_t>(index)]));
        } else {
            runAsync(f.manager, static_cast<Op>(kind % 5), index);
        }
    }
    for (const std::string& path : paths) {
        ASSERT_TRUE(drainKey(path));
    }
    done = true;
    talker.join();
    const std::vector<CThreadAdapter::Entry> results = f.adapter.entries("result");
    EXPECT_FALSE(results.empty());
    for (const CThreadAdapter::Entry& result : results) {
        EXPECT_GE(result.index, 0);
        EXPECT_LT(result.index, cells);
        EXPECT_GE(result.source, 0);
        EXPECT_LE(result.source, 4);
    }
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
