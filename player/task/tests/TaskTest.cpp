// Tasks: each kind's operation, the state it leaves and the report rule,
// over a player that notes its calls, and a play and a seek task over a
// real file player.
#include <memory>
#include <string>
#include <vector>

#include "player/player/FilePlayer.h"
#include "player/player/StreamPlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/task/Task.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

// Answers every operation with the given result and notes which ran.
class CNotingPlayer : public StreamPlayer {
public:
    // The async flag changes only what isAsyncResult answers; each operation still returns its
    // result at once, so an async row needs no waiting.
    CNotingPlayer(int result, bool async) : m_result(result), m_async(async) {}

    int getPlayType() override { return playTypeLive; }
    bool isAsyncResult() override { return m_async; }
    int play() override { return note("play"); }
    int stop() override { return note("stop"); }
    int pause() override { return note("pause"); }
    int resume() override { return note("resume"); }
    // The time is part of the noted text, so a row expecting "seek 42" also proves that the task
    // handed its parameter on unchanged.
    int seekByTime(int time) override { return note("seek " + std::to_string(time)); }
    int pauseStream() override { return note("pauseStream"); }
    int resumeStream() override { return note("resumeStream"); }
    int getStream() override { return note("getStream"); }
    int closeStream() override { return note("closeStream"); }

    // Filled without a lock: the tests call execute on their own thread and read the list after it
    // returns.
    std::vector<std::string> calls;

private:
    // Each operation adds exactly one entry, so comparing the whole list also catches a task that
    // calls an operation twice or a second one besides.
    int note(const std::string& call)
    {
        calls.push_back(call);
        return m_result;
    }

    const int m_result;
    const bool m_async;
};

// Used to pick the class and the parameter only. The expected getType value comes from the table's
// type column, so reordering these names changes no expectation.
enum Kind { play, stop, pauseKind, resumeKind, seek };

std::unique_ptr<Task> makeTask(Kind kind)
{
    switch (kind) {
    case play:
        return std::unique_ptr<Task>(new PlayTask());
    case stop:
        return std::unique_ptr<Task>(new StopTask());
    case pauseKind:
        return std::unique_ptr<Task>(new PauseTask());
    case resumeKind:
        return std::unique_ptr<Task>(new ResumeTask());
    // Any kind without a case of its own ends up here, so a new one needs its case above or it
    // would be tested as a seek.
    default:
        return std::unique_ptr<Task>(new SeekTask());
    }
}

// Makes the heap value that the task takes over in init. A void pointer carries no type, so each
// kind must get what its task reads: a bool for pause and resume, an int32_t for seek, null for
// play and stop, which ignore the flag.
void* parameterFor(Kind kind, bool flag)
{
    if (kind == pauseKind || kind == resumeKind) {
        return new bool(flag);
    }
    return kind == seek ? new int32_t(42) : nullptr;
}

// One row: kind and flag build the task, result and async shape the player, report and listener
// decide whether a report may be sent, and the remaining columns are what must be seen afterwards.
struct TaskCase {
    // Becomes the last part of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* name;
    Kind kind;
    // Matters for pause and resume only: true leads to pauseStream or resumeStream, false to pause
    // or resume.
    bool flag;
    int result;
    bool async;
    bool report;
    bool listener;
    const char* call;
    // Expected from getType and again as field b of the report, for example 4 for a seek.
    int type;
    const char* taskName;
    // -1: the state is left as it was (2, paused, before the task).
    int state;
    // True needs the report flag, a listener and a player that is not async, all three. The result
    // plays no part: a failure is reported as well.
    bool reported;
};

// The three unreported rows each change one input of PlayDone. A result of 0 turns play and seek
// to failed, while stop ends stopped either way and pause and resume leave the state alone.
const TaskCase taskCases[] = {
    {"PlayDone", play, false, 1, false, true, true, "play", 0, "PLAY", playStatePlaying, true},
    {"PlayFailed", play, false, 0, false, true, true, "play", 0, "PLAY", playStateFailed, true},
    {"PlayOfAnAsyncPlayer", play, false, 1, true, true, true, "play", 0, "PLAY", playStatePlaying, false},
    {"PlayWithoutReportFlag", play, false, 1, false, false, true, "play", 0, "PLAY", playStatePlaying, false},
    {"PlayWithoutListener", play, false, 1, false, true, false, "play", 0, "PLAY", playStatePlaying, false},
    {"StopDone", stop, false, 1, false, true, true, "stop", 1, "STOP", playStateStopped, true},
    {"StopFailedStillStops", stop, false, 0, false, true, true, "stop", 1, "STOP", playStateStopped, true},
    {"PauseTheStream", pauseKind, true, 1, false, true, true, "pauseStream", 2, "PAUSE", -1, true},
    {"PauseThePort", pauseKind, false, 1, false, true, true, "pause", 2, "PAUSE", -1, true},
    {"ResumeTheStream", resumeKind, true, 1, false, true, true, "resumeStream", 3, "RESUME", -1, true},
    {"ResumeThePort", resumeKind, false, 0, false, true, true, "resume", 3, "RESUME", -1, true},
    {"SeekDone", seek, false, 1, false, true, true, "seek 42", 4, "SEEK", playStatePlaying, true},
    {"SeekFailed", seek, false, 0, false, true, true, "seek 42", 4, "SEEK", playStateFailed, true},
};

class TaskKinds : public ::testing::TestWithParam<TaskCase> {};

TEST_P(TaskKinds, OperationStateAndReport)
{
    const TaskCase& c = GetParam();
    CRecordingAdapter adapter;
    // The shared pointer owns the player. The raw pointer stays for reading calls, which only this
    // class has, and is valid as long as player lives.
    auto* noting = new CNotingPlayer(c.result, c.async);
    Memory::TSharedPtr<IPlayer> player(noting);
    // No row has 7 as result or type, so a report with its fields mixed up cannot pass.
    noting->setIndex(7);
    if (c.listener) {
        noting->setListener(&adapter);
    }
    noting->setState(playStatePaused);
    // Starts catching just before the task is made, so lines printed by earlier rows do not enter
    // the count below.
    CLogCapture log;
    std::unique_ptr<Task> task = makeTask(c.kind);
    task->init(player, "rtsp://camera/stream", parameterFor(c.kind, c.flag), c.report);
    EXPECT_EQ(task->getKey(), "rtsp://camera/stream");
    EXPECT_EQ(task->getType(), c.type);
    EXPECT_STREQ(task->getName(), c.taskName);
    task->execute();

    EXPECT_EQ(noting->calls, std::vector<std::string>{c.call});
    EXPECT_EQ(noting->getState(), c.state == -1 ? playStatePaused : static_cast<PlayState>(c.state));
    const std::vector<Report> results = adapter.reports("result");
    if (c.reported) {
        // Must be an ASSERT: with no report, reading results[0] would go past the end.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].index, 7);
        EXPECT_EQ(results[0].a, c.result);
        EXPECT_EQ(results[0].b, c.type);
    } else {
        EXPECT_TRUE(results.empty());
    }
    // The log uses its own lower-case word, not getName, and the flag does not show in it:
    // PauseTheStream expects "execute pause. ThreadID:" although the player sees pauseStream.
    EXPECT_EQ(log.count(std::string("execute ") + (c.kind == pauseKind    ? "pause"
                                                   : c.kind == resumeKind ? "resume"
                                                   : c.kind == seek       ? "seek"
                                                   : c.kind == stop       ? "stop"
                                                                          : "play") +
                        ". ThreadID:"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TaskKinds, ::testing::ValuesIn(taskCases),
                         [](const ::testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.name); });

// A task dropped unrun frees the value it owns (the sanitizer builds see a
// leak otherwise) and keeps the player alive until it goes.
TEST(Task, UnrunTaskReleasesItsPlayerAndParameter)
{
    // Only the kinds whose parameter is a heap value; play and stop have none to free.
    for (Kind kind : {pauseKind, resumeKind, seek}) {
        auto* noting = new CNotingPlayer(1, false);
        Memory::TSharedPtr<IPlayer> player(noting);
        std::unique_ptr<Task> task = makeTask(kind);
        task->init(player, "key", parameterFor(kind, true), true);
        // One reference is held here and one by the task.
        EXPECT_EQ(player.use_count(), 2);
        task.reset();
        EXPECT_EQ(player.use_count(), 1);
        EXPECT_TRUE(noting->calls.empty());
    }
}

// The real path: a play task over a file player plays the file and is
// reported by the task (the file player reports no result itself); a seek
// task on a private file fails and leaves the player failed.
TEST(Task, PlayAndSeekTasksOverAFilePlayer)
{
    // Declared outside the loop so that the window outlives the file players that are given its
    // handle.
    VxPlay::Test::CSinkRecorder sink(320, 240, false);
    Orvik::Test::CTempDir dir;
    const std::string privatePath = privateFileOf(mp4Clip(2), dir.path("recording.vxav"));

    struct FileCase {
        std::string path;
        int seekResult;
    };
    for (const FileCase& c : {FileCase{mp4Clip(2), 1}, FileCase{privatePath, 0}}) {
        SCOPED_TRACE(c.path);
        // Declared before the player, and so destroyed after it: the player holds this object's
        // address as its listener.
        CRecordingAdapter reports;
        auto* file = new FilePlayer();
        auto* camera = new CFileCamera();
        camera->filePath = c.path;
        file->setCamera(camera);
        file->setIndex(5);
        file->setListener(&reports);
        file->attachWindow(sink.handle());
        Memory::TSharedPtr<IPlayer> player(file);
        PlayTask playTask;
        playTask.init(player, c.path, nullptr, true);
        playTask.execute();
        EXPECT_EQ(file->getState(), playStatePlaying);
        std::vector<Report> results = reports.reports("result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].a, 1);
        EXPECT_EQ(results[0].b, 0);
        // The result is there as soon as execute returns, but the file time has to be waited for.
        // The seek goes out only after it came.
        ASSERT_TRUE(reports.waitFor("fileTime", 1));
        SeekTask seekTask;
        seekTask.init(player, c.path, new int32_t(1), true);
        seekTask.execute();
        results = reports.reports("result");
        // The adapter keeps what it recorded, so the seek's report is the second one, after the
        // play's.
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1].a, c.seekResult);
        EXPECT_EQ(results[1].b, 4);
        EXPECT_EQ(file->getState(), c.seekResult == 1 ? playStatePlaying : playStateFailed);
        StopTask stopTask;
        stopTask.init(player, c.path, nullptr, true);
        stopTask.execute();
        // Runs in both cases, so it also shows that a player left failed by its seek can still be
        // stopped and then has no port.
        EXPECT_EQ(file->getState(), playStateStopped);
        EXPECT_EQ(file->getPort(), -1);
    }
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
