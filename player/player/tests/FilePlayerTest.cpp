// The file player on an ffmpeg-made MP4 and a private recording file of the
// same frames: play and stop on the port it opens itself, the range reports,
// seeks by position, the end of the file, a file without a range, and the
// file end racing a stop while other players take the ports.
#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "player/player/FilePlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using VxPlay::Test::CSinkRecorder;

// Notes, at the end of the play, whether the player had already let its port go.
class CEndAdapter : public CRecordingAdapter {
public:
    void onPlayFinished(int index) override
    {
        portAtFinish = player != nullptr ? player->getPort() : -2;
        stateAtFinish = player != nullptr ? player->getState() : playStatePlaying;
        CRecordingAdapter::onPlayFinished(index);
    }

    FilePlayer* player = nullptr;
    std::atomic<long> portAtFinish{-2};
    std::atomic<PlayState> stateAtFinish{playStatePlaying};
};

class FilePlayerTest : public ::testing::Test {
protected:
    std::unique_ptr<FilePlayer> makePlayer(const std::string& path, CRecordingAdapter& adapter, int index = 4)
    {
        std::unique_ptr<FilePlayer> player(new FilePlayer());
        auto* camera = new CFileCamera();
        camera->filePath = path;
        player->setCamera(camera);
        player->setIndex(index);
        player->setListener(&adapter);
        player->attachWindow(m_sink.handle());
        return player;
    }

    std::string privateFile() { return privateFileOf(mp4Clip(4), m_dir.path("recording.vxav")); }

    Orvik::Test::CTempDir m_dir;
    CSinkRecorder m_sink{320, 240, false};
};

// The private file's frames are stamped from the clip time on, 40 ms apart:
// 100 frames span 3 whole seconds of the local calendar.
std::pair<long, long> privateRange()
{
    return {static_cast<long>(VxPlay::Test::kClipTime), static_cast<long>(VxPlay::Test::kClipTime) + 3};
}

// Ranges: the MP4 tells 0 to its total time once its index is ready; the
// private file its calendar range, then 0 to its total time.
TEST_F(FilePlayerTest, RangesAreReported)
{
    const std::string privatePath = privateFile();
    struct RangeCase {
        std::string path;
        std::vector<std::pair<long, long>> ranges;
    };
    const std::pair<long, long> calendar = privateRange();
    ASSERT_GT(calendar.first, 0);
    const RangeCase cases[] = {
        {mp4Clip(4), {{0, 4}}},
        {privatePath, {calendar, {0, calendar.second - calendar.first}}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.path);
        CRecordingAdapter adapter;
        std::unique_ptr<FilePlayer> player = makePlayer(c.path, adapter);
        EXPECT_EQ(player->getPort(), -1) << "the port is the play's, not the attach's";
        ASSERT_EQ(player->play(), 1);
        EXPECT_NE(player->getPort(), -1);
        EXPECT_EQ(player->play(), 0) << "a second play opens nothing";
        ASSERT_TRUE(adapter.waitFor("fileTime", c.ranges.size()));
        std::vector<std::pair<long, long>> got;
        for (const Report& report : adapter.reports("fileTime")) {
            EXPECT_EQ(report.index, 4);
            got.emplace_back(report.a, report.b);
        }
        EXPECT_EQ(got, c.ranges);
        EXPECT_EQ(adapter.count("badFile"), 0u);
        EXPECT_EQ(player->stop(), 1);
        EXPECT_EQ(player->getPort(), -1);
        EXPECT_EQ(player->getState(), playStateStopped);
        EXPECT_EQ(player->stop(), 0) << "a second stop finds no port";
    }
}

// Half the MP4's total time is position 0.5: the play time goes on from the
// key frame at 4 s of 8. A private file is not sought (0) and plays on.
TEST_F(FilePlayerTest, SeekByPosition)
{
    const std::string privatePath = privateFile();
    struct SeekCase {
        std::string path;
        int result;
    };
    for (const SeekCase& c : {SeekCase{mp4Clip(8), 1}, SeekCase{privatePath, 0}}) {
        SCOPED_TRACE(c.path);
        CRecordingAdapter adapter;
        std::unique_ptr<FilePlayer> player = makePlayer(c.path, adapter);
        ASSERT_EQ(player->play(), 1);
        ASSERT_TRUE(adapter.waitFor("fileTime", c.result == 1 ? 1 : 2));
        ASSERT_TRUE(adapter.waitFor("time", 1));
        ASSERT_EQ(player->pause(), 1);
        const size_t timesBefore = adapter.count("time");
        const long lastBefore = adapter.reports("time").back().a;
        EXPECT_EQ(player->seekByTime(c.result == 1 ? 4 : 2), c.result);
        EXPECT_EQ(player->getState(), playStatePlaying) << "a paused file resumes";
        ASSERT_TRUE(adapter.waitFor("time", timesBefore + 3));
        const std::vector<Report> times = adapter.reports("time");
        std::ostringstream seen;
        for (size_t i = timesBefore; i < times.size(); ++i) {
            seen << times[i].a << " ";
        }
        SCOPED_TRACE(seen.str());
        if (c.result == 1) {
            // On from the key frame at 4 s (its time may fall a hair short of
            // it), after what the decoder still held: never through 2 s.
            EXPECT_LE(lastBefore, 2);
            ASSERT_TRUE(Orvik::Test::eventually([&] { return adapter.reports("time").back().a >= 3; }));
            const std::vector<Report> after = adapter.reports("time");
            for (size_t i = timesBefore; i < after.size() && after[i].a < 3; ++i) {
                EXPECT_LE(after[i].a, lastBefore);
            }
            for (size_t i = timesBefore; i < after.size(); ++i) {
                if (after[i].a >= 3) {
                    EXPECT_LE(after[i].a, 4);
                    break;
                }
            }
        } else {
            // Calendar seconds, on from where it was.
            EXPECT_GE(times[timesBefore].a, lastBefore);
            EXPECT_LE(times[timesBefore].a, lastBefore + 1);
        }
        EXPECT_EQ(player->stop(), 1);
    }
}

// The end of the file stops the player (its port is gone) before the end
// of the play is reported; a stop afterwards finds no port.
TEST_F(FilePlayerTest, EndOfFileStopsThenFinishes)
{
    for (const std::string& path : {mp4Clip(2), privateFileOf(mp4Clip(2), m_dir.path("short.vxav"))}) {
        SCOPED_TRACE(path);
        CEndAdapter adapter;
        std::unique_ptr<FilePlayer> player = makePlayer(path, adapter);
        adapter.player = player.get();
        CLogCapture log;
        ASSERT_EQ(player->play(), 1);
        ASSERT_TRUE(adapter.waitFor("finished", 1));
        EXPECT_EQ(adapter.portAtFinish, -1);
        EXPECT_EQ(adapter.stateAtFinish, playStateStopped);
        EXPECT_EQ(log.count("FilePlayer onFilePlayEnd"), 1);
        EXPECT_EQ(player->stop(), 0);
        EXPECT_EQ(adapter.count("finished"), 1u);
    }
}

// An MP4 shorter than a second has the range (0, 0): a bad file, the player
// counts as stopped, and the port still goes back.
TEST_F(FilePlayerTest, RangeZeroIsABadFile)
{
    CRecordingAdapter adapter;
    std::unique_ptr<FilePlayer> player = makePlayer(mp4Clip(0.6), adapter);
    ASSERT_EQ(player->play(), 1);
    ASSERT_TRUE(adapter.waitFor("badFile", 1));
    EXPECT_EQ(adapter.reports("badFile")[0].index, 4);
    EXPECT_EQ(adapter.count("fileTime"), 0u);
    EXPECT_EQ(player->getState(), playStateStopped);
    // The play goes on to the short file's end and may reach it before the
    // stop: whichever comes first gives the port back.
    if (player->stop() != 1) {
        EXPECT_TRUE(adapter.waitFor("finished", 1)) << "only the file's own end may have stopped it";
    }
    EXPECT_EQ(player->getPort(), -1);
}

// A file that cannot be opened gives its port back.
TEST_F(FilePlayerTest, UnreadableFileFailsThePlay)
{
    CRecordingAdapter adapter;
    const std::string garbage = m_dir.path("garbage.mp4");
    Orvik::Test::writeFile(garbage, std::string(4096, 'x'));
    for (const std::string& path : {m_dir.path("missing.mp4"), garbage}) {
        std::unique_ptr<FilePlayer> player = makePlayer(path, adapter);
        for (int i = 0; i < PLAY_MAX_PORTS + 1; ++i) {
            ASSERT_EQ(player->play(), 0);
        }
        EXPECT_EQ(player->getPort(), -1);
    }
    VxPlay::Test::CPort port;
    EXPECT_GE(port.get(), 0) << "no port was kept";
}

// The file end stops the player on the library's thread while a stop task
// stops it on its own, started as soon as the file end is seen: the port is
// stopped and given back once (the stop finds no port), so the port a
// second player takes meanwhile stays that player's.
TEST_F(FilePlayerTest, FileEndRacingAStopReleasesThePortOnce)
{
    const std::string path = mp4Clip(1.2);
    CLogCapture log;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CRecordingAdapter adapter;
        std::unique_ptr<FilePlayer> player = makePlayer(path, adapter);
        const int ends = log.count("FilePlayer onFilePlayEnd");
        ASSERT_EQ(player->play(), 1);
        ASSERT_EQ(player->setPlaySpeed(4.0f), 1);
        ASSERT_TRUE(Orvik::Test::eventually([&] { return log.count("FilePlayer onFilePlayEnd") > ends; }, 60000));
        int stopped = -1;
        std::thread stopper([&] { stopped = player->stop(); });
        CRecordingAdapter otherAdapter;
        std::unique_ptr<FilePlayer> other = makePlayer(path, otherAdapter, 9);
        ASSERT_EQ(other->play(), 1);
        stopper.join();
        // Whichever came first stopped the port; the file end leaves it to a
        // stop under way, and a stop after the file end finds no port.
        EXPECT_EQ(player->getPort(), -1);
        if (stopped == 0) {
            ASSERT_TRUE(adapter.waitFor("finished", 1));
        } else {
            EXPECT_EQ(stopped, 1);
        }
        ASSERT_TRUE(otherAdapter.waitFor("fileTime", 1));
        const long otherPort = other->getPort();
        EXPECT_NE(otherPort, -1);
        // The other player's port still holds its file.
        EXPECT_EQ(PLAY_GetFileTotalTime(otherPort), 1);
        EXPECT_EQ(other->stop(), 1);
    }
    EXPECT_EQ(log.count("stop port"), 0) << "no port was stopped twice";
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
