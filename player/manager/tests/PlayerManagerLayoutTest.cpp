// The player manager's batch actions over real file players on clips made
// by ffmpeg, laid out by a page manager that draws into a recording window
// adapter: maximise and restore, split and page changes, the strategy
// table; linked players and the view pass-throughs.
#include <algorithm>
#include <string>
#include <vector>

#include "player/manager/PlayerManager.h"
#include "player/manager/tests/ManagerTestSupport.h"
#include "player/page/PageManager.h"
#include "player/page/tests/RecordingWindowAdapter.h"
#include "player/recorder/RecorderFactory.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using Mobile::Video::PageManager;
using Mobile::Video::Test::CRecordingWindowAdapter;

// A manager over file players at the given window indexes, each on a clip
// of its own, and a grid of cellsPerPage cells holding those windows.
struct Grid {
    Grid(int cellsPerPage, const std::vector<int>& indexes)
    {
        f.manager.setPageManager(&pages);
        EXPECT_TRUE(pages.setSplit(cellsPerPage));
        for (int index : indexes) {
            pages.acquireCell(index);
            paths[index] = clipCopy(dir, "cell" + std::to_string(index));
            f.manager.setCamera(index, fileCamera(paths[index]));
        }
    }
    ~Grid() { drainAll(); }

    void play(const std::vector<int>& indexes)
    {
        for (int index : indexes) {
            ASSERT_EQ(f.manager.play(index), 1);
            ASSERT_TRUE(f.adapter.waitRange(index));
        }
    }
    bool drainAll()
    {
        bool drained = true;
        for (const auto& entry : paths) {
            drained = drainKey(entry.second) && drained;
        }
        return drained;
    }
    // The sources of the results of index, in order.
    std::vector<int> sources(int index)
    {
        std::vector<int> found;
        for (const CThreadAdapter::Entry& result : f.adapter.entries("result", index)) {
            found.push_back(result.source);
        }
        return found;
    }
    int state(int index) { return f.manager.getState(index); }

    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    CRecordingWindowAdapter windows;
    PageManager pages{&windows};
    std::map<int, std::string> paths;
};

TEST(PlayerManagerLayout, MaximisingStopsTheOthersAndRestoringPlaysThem)
{
    Grid g(4, {0, 1, 2, 3});
    g.play({0, 1, 2, 3});
    ASSERT_EQ(g.f.manager.startRecord(1, g.dir.path("one.rec").c_str(), recorderFile), 1);
    ASSERT_TRUE(g.f.manager.isRecording(1));
    ASSERT_TRUE(g.pages.doMaxCell(2));
    g.f.manager.onMaxWindow(4, 0, 2);
    ASSERT_TRUE(g.drainAll());
    for (int index : {0, 1, 3}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(g.sources(index), (std::vector<int>{1}));
        EXPECT_EQ(g.state(index), playStateStopped);
    }
    EXPECT_TRUE(g.sources(2).empty());
    EXPECT_EQ(g.state(2), playStatePlaying);

    ASSERT_TRUE(g.pages.doMaxCell(2));
    g.f.manager.onRestoreWindow(4, 0, 2);
    ASSERT_TRUE(g.drainAll());
    for (int index : {0, 1, 3}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(g.sources(index), (std::vector<int>{1, 0}));
        EXPECT_EQ(g.f.adapter.entries("result", index).back().code, 1);
        EXPECT_EQ(g.state(index), playStatePlaying);
    }
    EXPECT_TRUE(g.sources(2).empty());
}

TEST(PlayerManagerLayout, AStrategyPausesTheRecordingPlayersInstead)
{
    Grid g(4, {0, 1, 2, 3});
    g.play({0, 1, 2, 3});
    ASSERT_EQ(g.f.manager.startRecord(1, g.dir.path("one.rec").c_str(), recorderFile), 1);
    g.f.manager.setStrategy(1002, 1, 102);
    g.f.manager.onMaxWindow(4, 0, 0);
    ASSERT_TRUE(g.drainAll());
    EXPECT_EQ(g.sources(1), (std::vector<int>{2}));
    EXPECT_EQ(g.state(1), playStatePaused);
    EXPECT_TRUE(g.f.manager.isRecording(1));
    for (int index : {2, 3}) {
        EXPECT_EQ(g.sources(index), (std::vector<int>{1}));
        EXPECT_EQ(g.state(index), playStateStopped);
    }
    EXPECT_TRUE(g.sources(0).empty());
}

TEST(PlayerManagerLayout, StrategyTable)
{
    PlayerManager manager;
    EXPECT_EQ(manager.lookupStrategy(1002, 1, 101), 101);
    manager.setStrategy(1002, 1, 102);
    manager.setStrategy(1002, 0, 103);
    manager.setStrategy(1004, 0, 106);
    const struct {
        int event;
        int condition;
        int action;
    } cases[] = {{1002, 1, 102}, {1002, 0, 103}, {1002, 2, -7}, {1004, 0, 106}, {1005, 0, -7}, {1000, 1, -7}};
    for (const auto& c : cases) {
        EXPECT_EQ(manager.lookupStrategy(c.event, c.condition, -7), c.action) << c.event << "/" << c.condition;
    }
    manager.setStrategy(1002, 1, 100);
    EXPECT_EQ(manager.lookupStrategy(1002, 1, -7), 100);
    manager.clearStrategies();
    EXPECT_EQ(manager.lookupStrategy(1002, 1, -7), -7);
}

// Each batch action (or task code) on two playing players, one of them
// recording, and an index without player: what the tasks report and leave.
struct ActionCase {
    const char* name;
    bool taskCode;
    int action;
    int source;
    int state;
    // Whether index 1 still records: stopping or playing the file again
    // ends its recording.
    bool recording;
};

const ActionCase actionCases[] = {
    {"Play100", false, 100, 0, playStatePlaying, false},
    {"Stop101", false, 101, 1, playStateStopped, false},
    {"Pause102", false, 102, 2, playStatePaused, true},
    {"Resume103", false, 103, 3, playStatePlaying, true},
    {"Play104", false, 104, 0, playStatePlaying, false},
    {"Play105", false, 105, 0, playStatePlaying, false},
    {"StopRecordThenPause106", false, 106, 2, playStatePaused, false},
    {"Play999", false, 999, 0, playStatePlaying, false},
    {"TaskPlay0", true, 0, 0, playStatePlaying, false},
    {"TaskStop1", true, 1, 1, playStateStopped, false},
    {"TaskPause2", true, 2, 2, playStatePaused, true},
    {"TaskResume3", true, 3, 3, playStatePlaying, true},
    {"TaskStop7", true, 7, 1, playStateStopped, false},
};

class PlayerManagerActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(PlayerManagerActions, OnEveryListedPlayer)
{
    const ActionCase& c = GetParam();
    Grid g(4, {0, 1});
    g.play({0, 1});
    ASSERT_EQ(g.f.manager.startRecord(1, g.dir.path("one.rec").c_str(), recorderFile), 1);
    const std::vector<int> listed = {1, 7, 0};
    if (c.taskCode) {
        g.f.manager.doTaskActionForPlayers(listed, c.action);
    } else {
        g.f.manager.doStrategyActionForMultiPlayers(c.action, listed);
    }
    ASSERT_TRUE(g.drainAll());
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(g.sources(index), (std::vector<int>{c.source}));
        EXPECT_EQ(g.state(index), c.state);
    }
    EXPECT_EQ(g.f.manager.isRecording(1), c.recording);
    EXPECT_EQ(g.f.adapter.entries("recordStop", 1).size(), c.recording ? 0u : 1u);
    EXPECT_TRUE(g.f.adapter.entries("result", 7).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerManagerActions, ::testing::ValuesIn(actionCases),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// From one cell (window 0) to four on page 0: window 0 stays, re-attached
// while it plays and played when it does not; windows 1 and 2 are played;
// window 3, without player, is told to stop, and so is an empty position.
TEST(PlayerManagerLayout, SplitChangeFromOneCellToFour)
{
    for (bool firstPlays : {true, false}) {
        SCOPED_TRACE(firstPlays);
        Grid g(1, {0, 1, 2});
        if (firstPlays) {
            g.play({0});
        }
        g.pages.acquireCell(3);
        ASSERT_TRUE(g.pages.setSplit(4));
        ASSERT_EQ(g.pages.getPreviousCellsPerPage(), 1);
        g.f.manager.onChangeSplit(1, 0, 4, 0);
        ASSERT_TRUE(g.drainAll());
        EXPECT_EQ(g.sources(0), firstPlays ? std::vector<int>{} : std::vector<int>{0});
        for (int index : {0, 1, 2}) {
            SCOPED_TRACE(index);
            EXPECT_EQ(g.state(index), playStatePlaying);
            EXPECT_FALSE(g.f.adapter.entries("notifyPlay", index).empty());
        }
        EXPECT_EQ(g.sources(1), (std::vector<int>{0}));
        EXPECT_EQ(g.sources(2), (std::vector<int>{0}));
        EXPECT_EQ(g.f.adapter.entries("notifyStop", 3).size(), 1u);
        EXPECT_TRUE(g.f.adapter.entries("notifyStop", 0).empty());
        // A page past the last has no cells: each of its positions, the empty
        // cell (-1), is told to stop as well.
        g.f.manager.onChangeSplit(4, 0, 4, 1);
        ASSERT_TRUE(g.drainAll());
        const std::vector<CThreadAdapter::Entry> stops = g.f.adapter.entries("notifyStop");
        EXPECT_EQ(std::count_if(stops.begin(), stops.end(), [](const CThreadAdapter::Entry& e) { return e.index == -1; }),
            4);
    }
}

// Swapped cells list a page's windows out of order (window 3 at position 0,
// window 0 at position 3); going to one cell per page keeps window 3 only.
TEST(PlayerManagerLayout, SplitSetsAreExactForSwappedCells)
{
    Grid g(4, {0, 1, 2, 3});
    g.play({0, 1, 2, 3});
    std::swap(g.pages.cellByWindow(0).position, g.pages.cellByWindow(3).position);
    ASSERT_EQ(g.pages.cellAtPosition(0).winIndex, 3);
    g.f.manager.onChangeSplit(4, 0, 1, 0);
    ASSERT_TRUE(g.drainAll());
    for (int index : {0, 1, 2}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(g.sources(index), (std::vector<int>{1}));
        EXPECT_EQ(g.state(index), playStateStopped);
    }
    EXPECT_TRUE(g.sources(3).empty());
    EXPECT_EQ(g.state(3), playStatePlaying);
}

TEST(PlayerManagerLayout, APageChangeStopsTheLeftPageAndPlaysTheEnteredOne)
{
    Grid g(4, {0, 1, 4, 5});
    g.play({0, 1});
    ASSERT_TRUE(g.pages.changePage(1, true));
    g.f.manager.onPageChange(1, 0, false);
    ASSERT_TRUE(g.drainAll());
    for (int index : {0, 1}) {
        EXPECT_EQ(g.sources(index), (std::vector<int>{1}));
        EXPECT_EQ(g.state(index), playStateStopped);
    }
    for (int index : {4, 5}) {
        EXPECT_EQ(g.sources(index), (std::vector<int>{0}));
        EXPECT_EQ(g.state(index), playStatePlaying);
    }
    EXPECT_EQ(g.f.manager.getCurrentPage(), 1);
    EXPECT_EQ(g.f.manager.getPlayersOfPage(1), (std::vector<int>{4, 5}));
    // Suppressed: nothing happens.
    g.f.manager.onPageChange(0, 1, true);
    ASSERT_TRUE(g.drainAll());
    EXPECT_EQ(g.f.adapter.entries("result").size(), 4u);
    // The page operations on the current page.
    g.f.manager.pauseCurrentPage();
    ASSERT_TRUE(g.drainAll());
    EXPECT_EQ(g.state(4), playStatePaused);
    EXPECT_EQ(g.state(5), playStatePaused);
    EXPECT_EQ(g.state(0), playStateStopped);
    // Maximised, a cell is a page of its own.
    ASSERT_TRUE(g.pages.doMaxCell(5));
    EXPECT_EQ(g.f.manager.getCurrentPage(), 5);
    EXPECT_EQ(g.f.manager.getPlayersOfPage(5), (std::vector<int>{5}));
    g.f.manager.resumeCurrentPage();
    ASSERT_TRUE(g.drainAll());
    EXPECT_EQ(g.state(5), playStatePlaying);
    EXPECT_EQ(g.state(4), playStatePaused);
}

// Without a page manager the page operations and layout reactions log and
// do nothing; onTranslateEnd answers as for several cells.
TEST(PlayerManagerLayout, WithoutAPageManagerNothingHappens)
{
    CLogCapture log;
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const std::string path = clipCopy(dir, "alone");
    f.manager.setCamera(0, fileCamera(path));
    ASSERT_EQ(f.manager.play(0), 1);
    ASSERT_TRUE(f.adapter.waitRange(0));
    EXPECT_EQ(f.manager.getCurrentPage(), -1);
    EXPECT_TRUE(f.manager.getPlayersOfPage(0).empty());
    f.manager.stopPage(0);
    f.manager.stopCurrentPage();
    f.manager.onPageChange(1, 0, false);
    f.manager.onMaxWindow(4, 0, 1);
    f.manager.onRestoreWindow(4, 0, 1);
    f.manager.onChangeSplit(4, 0, 1, 0);
    f.manager.onScale(0, 3.0f);
    f.manager.translate(0, 2.5f, 0.0f);
    EXPECT_TRUE(f.manager.onTranslateEnd(0));
    ASSERT_TRUE(drainKey(path));
    EXPECT_TRUE(f.adapter.entries("result").empty());
    EXPECT_EQ(f.manager.getState(0), playStatePlaying);
    EXPECT_GE(log.count("no page manager"), 8);
}

TEST(PlayerManagerLayout, LinkedPlayersReportShiftedAndSwapBack)
{
    Orvik::Test::CTempDir dir;
    ManagerFixture f;
    const std::string first = clipCopy(dir, "first");
    const std::string second = clipCopy(dir, "second");
    CFileCamera* firstCamera = fileCamera(first);
    f.manager.setCamera(2, firstCamera);
    ASSERT_EQ(f.manager.play(2), 1);
    const PlayerManager::PlayerPtr firstPlayer = f.manager.getPlayer(2);
    CFileCamera* secondCamera = fileCamera(second);
    ASSERT_TRUE(f.manager.addLinkedPlayer(2, 100, secondCamera));
    EXPECT_EQ(f.manager.getLinkedCamera(2), secondCamera);

    ASSERT_TRUE(f.manager.swapLinkedPlayer(2, false));
    EXPECT_EQ(f.manager.getCamera(2), secondCamera);
    EXPECT_EQ(f.manager.getLinkedCamera(2), firstCamera);
    const PlayerManager::PlayerPtr secondPlayer = f.manager.getPlayer(2);
    EXPECT_NE(secondPlayer.get(), firstPlayer.get());
    // No task stopped the old player; it only stopped drawing.
    ASSERT_TRUE(drainKey(first));
    EXPECT_TRUE(f.adapter.entries("result").empty());
    EXPECT_EQ(firstPlayer->getState(), playStatePlaying);
    // The caller plays the new one; it reports as window 102.
    f.manager.playAsync(2);
    ASSERT_TRUE(f.adapter.waitResults(1, 102));
    EXPECT_EQ(f.adapter.entries("result", 102)[0].source, 0);
    EXPECT_TRUE(f.adapter.entries("result", 2).empty());

    // The second exchange brings the first pair back, and stops the one
    // that was current by a task.
    ASSERT_TRUE(f.manager.swapLinkedPlayer(2, true));
    EXPECT_EQ(f.manager.getPlayer(2).get(), firstPlayer.get());
    EXPECT_EQ(f.manager.getCamera(2), firstCamera);
    EXPECT_EQ(f.manager.getLinkedCamera(2), secondCamera);
    ASSERT_TRUE(f.adapter.waitResults(2, 102));
    EXPECT_EQ(f.adapter.entries("result", 102)[1].source, 1);
    EXPECT_EQ(secondPlayer->getState(), playStateStopped);
    EXPECT_EQ(firstPlayer->getState(), playStatePlaying);
    EXPECT_TRUE(f.adapter.entries("result", 2).empty());
}

// A file camera that counts its deletion.
class CCountedFileCamera : public CFileCamera {
public:
    CCountedFileCamera(int& deleted, const std::string& path) : m_deleted(deleted) { filePath = path; }
    ~CCountedFileCamera() override { ++m_deleted; }

private:
    int& m_deleted;
};

class CNoPlayerCamera : public CCamera {
public:
    explicit CNoPlayerCamera(int& deleted) : m_deleted(deleted) {}
    ~CNoPlayerCamera() override { ++m_deleted; }
    std::string getUrl() override { return "none"; }
    int32_t getType() override { return 2; }

private:
    int& m_deleted;
};

// Links go both ways after an exchange; removing the window or binding
// another camera drops them all, so both pairs are let go.
TEST(PlayerManagerLayout, LinksGoWithTheirWindow)
{
    Orvik::Test::CTempDir dir;
    const std::string path = clipCopy(dir, "linked");
    ManagerFixture f;
    int deleted = 0;
    EXPECT_FALSE(f.manager.addLinkedPlayer(4, 1, new CCountedFileCamera(deleted, path)));
    EXPECT_EQ(deleted, 1);
    f.manager.setCamera(4, new CCountedFileCamera(deleted, path));
    EXPECT_FALSE(f.manager.swapLinkedPlayer(4, false));
    EXPECT_FALSE(f.manager.addLinkedPlayer(4, 1, new CNoPlayerCamera(deleted)));
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(f.manager.getLinkedCamera(4), nullptr);

    ASSERT_TRUE(f.manager.addLinkedPlayer(4, 1, new CCountedFileCamera(deleted, path)));
    // A second link replaces the first, which goes.
    ASSERT_TRUE(f.manager.addLinkedPlayer(4, 1, new CCountedFileCamera(deleted, path)));
    EXPECT_EQ(deleted, 3);
    ASSERT_TRUE(f.manager.swapLinkedPlayer(4, false));
    f.manager.removePlayer(4);
    ASSERT_TRUE(drainKey(path));
    EXPECT_EQ(deleted, 5);

    f.manager.setCamera(5, new CCountedFileCamera(deleted, path));
    ASSERT_TRUE(f.manager.addLinkedPlayer(5, 1, new CCountedFileCamera(deleted, path)));
    ASSERT_TRUE(f.manager.swapLinkedPlayer(5, false));
    f.manager.setCamera(5, new CCountedFileCamera(deleted, path));
    ASSERT_TRUE(drainKey(path));
    EXPECT_EQ(deleted, 7);
    EXPECT_EQ(f.manager.getLinkedCamera(5), nullptr);
    EXPECT_FALSE(f.manager.swapLinkedPlayer(5, false));
}

TEST(PlayerManagerLayout, ZoomAndPanReadThePort)
{
    Grid g(4, {0});
    g.play({0});
    PlayerManager& manager = g.f.manager;
    EXPECT_FLOAT_EQ(manager.getScale(0), 1.0f);
    manager.scale(0, 2);
    EXPECT_FLOAT_EQ(manager.getScale(0), 2.0f);
    manager.onScale(0, 1.5f);
    EXPECT_FLOAT_EQ(manager.getScale(0), 3.0f);
    manager.translate(0, 0.25f, -0.5f);
    EXPECT_FLOAT_EQ(manager.getTranslateX(0), 0.25f);
    EXPECT_FLOAT_EQ(manager.getTranslateY(0), -0.5f);
    manager.onTranslate(0, 0.25f, 0.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateX(0), 0.5f);
    // At 1.0 or above the end of a zoom only pulls the picture into view.
    manager.onScaleEnd(0);
    EXPECT_FLOAT_EQ(manager.getScale(0), 3.0f);
    manager.setIdentity(0);
    EXPECT_FLOAT_EQ(manager.getScale(0), 1.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateX(0), 0.0f);
    // Below 1.0 it resets zoom and pan.
    manager.onScale(0, 0.8f);
    manager.translate(0, 0.1f, 0.1f);
    ASSERT_FLOAT_EQ(manager.getScale(0), 0.8f);
    manager.onScaleEnd(0);
    EXPECT_FLOAT_EQ(manager.getScale(0), 1.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateX(0), 0.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateY(0), 0.0f);

    // A picture pushed to its edge: in a 4-cell layout the end of the pan
    // answers true, in a 1-cell layout the player's answer.
    const auto pushToTheEdge = [&] {
        manager.setIdentity(0);
        manager.scale(0, 2);
        manager.translate(0, 1.6f, 0.0f);
    };
    pushToTheEdge();
    EXPECT_TRUE(manager.onTranslateEnd(0));
    ASSERT_TRUE(g.pages.setSplit(1));
    pushToTheEdge();
    EXPECT_FALSE(manager.onTranslateEnd(0));
    // Pulled back into view, the next end answers true.
    EXPECT_TRUE(manager.onTranslateEnd(0));

    // Without a player.
    EXPECT_FLOAT_EQ(manager.getScale(9), -1.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateX(9), -1.0f);
    EXPECT_FLOAT_EQ(manager.getTranslateY(9), -1.0f);
    EXPECT_TRUE(manager.onTranslateEnd(9));
    EXPECT_FALSE(manager.updateEdgeState(9));
}

// The pass-throughs of an index without player answer the table's values
// and touch nothing; with one they reach its player.
TEST(PlayerManagerLayout, PassThroughs)
{
    CLogCapture log;
    Grid g(4, {0, 1});
    PlayerManager& manager = g.f.manager;
    EXPECT_EQ(manager.getState(9), playStateStopped);
    EXPECT_FLOAT_EQ(manager.getPlaySpeed(9), -1.0f);
    EXPECT_EQ(manager.getPlayTime(9), -1);
    EXPECT_FALSE(manager.hasStreamPlayed(9));
    EXPECT_FALSE(manager.isRecording(9));
    EXPECT_EQ(manager.getIntParam(9, 1), 0);
    manager.setPlaySpeed(9, 2.0f);
    manager.runPortCommand(9);
    manager.playNormal(9);
    manager.setIntParam(9, 1, 2);
    manager.onWindowAttached(9, nullptr);
    manager.onWindowDetached(9, nullptr);
    manager.reInitView(9, nullptr);
    manager.onSurfaceViewChange(9, nullptr, 640, 480);
    EXPECT_EQ(log.count("onSurfaceViewChange width=640,height=480"), 1);

    g.play({0, 1});
    EXPECT_EQ(manager.getState(0), playStatePlaying);
    manager.setPlaySpeed(0, 2.0f);
    EXPECT_FLOAT_EQ(manager.getPlaySpeed(0), 2.0f);
    manager.onSurfaceViewChange(0, nullptr, 320, 240);
    EXPECT_EQ(log.count("onSurfaceViewChange width=320,height=240"), 1);
    manager.closeAllAudio();
    manager.stopAll();
    EXPECT_EQ(manager.getState(0), playStateStopped);
    EXPECT_EQ(manager.getState(1), playStateStopped);
    EXPECT_TRUE(g.f.adapter.entries("result").empty());
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
