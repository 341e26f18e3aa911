// Stream players: input under the port lock, the playback watermarks
// against a feeder faster than real time, the end of data, the live-player
// registry racing player destruction, and the players without a source.
#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "player/player/DirectPBPlayer.h"
#include "player/player/DirectRTPlayer.h"
#include "player/player/PlayerRegistry.h"
#include "player/player/ZSPPBPlayer.h"
#include "player/player/ZSPRTPlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using VxPlay::Test::CSinkRecorder;

std::string smallClip() { return VxPlay::Test::makeClip(VxPlay::Test::h264NoBCodec(), 320, 240, 3); }

// Large frames (about 250 KiB each), so that the decoder's buffer crosses
// the watermarks within seconds at real-time speed.
std::string heavyClip()
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=640x360:rate=25 -t 3 -vf noise=alls=30:allf=t "
                                "-c:v libx264 -bf 0 -g 25 -qp 10 -pix_fmt yuv420p",
                                "h264");
}

int lowWatermarkBytes() { return StreamPlaybackPlayer::lowWatermark; }

class StreamPlayerTest : public ::testing::Test {
protected:
    CRecordingAdapter m_adapter;
    CSinkRecorder m_sink{640, 360, false};
};

// A feeder faster than real time is paused at the high mark and resumed at
// the low one, at most once each per 2 s (a drained decoder resumes sooner); the end of data finishes the play
// once, after the decoder drained, and no play time follows.
TEST_F(StreamPlayerTest, WatermarksPaceAFastFeeder)
{
    const Clip first = makeFrames(heavyClip(), 640, 360);
    ASSERT_EQ(first.units.size(), 75u);
    const Clip second = makeFrames(first.path, 640, 360, first.units.size());
    ASSERT_GT(first.frames.stream.size() + second.frames.stream.size(), 4u * StreamPlaybackPlayer::highWatermark);

    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    player.notifyStreamDataReStart();
    std::thread feeder([&] {
        EXPECT_TRUE(feedFrames(player, first.frames, 0, first.units.size(), &player));
        EXPECT_TRUE(feedFrames(player, second.frames, 0, second.units.size(), &player));
        player.notifyStreamDataEnd();
    });
    feeder.join();
    ASSERT_TRUE(m_adapter.waitFor("finished", 1));
    // The stream's pictures after the attach's clean one.
    ASSERT_TRUE(m_sink.waitFor(1 + 2 * first.units.size())) << m_sink.count();

    const std::vector<CTestPlaybackPlayer::Turn> turns = player.turns();
    ASSERT_GE(turns.size(), 2u);
    std::ostringstream summary;
    for (const CTestPlaybackPlayer::Turn& turn : turns) {
        summary << (turn.pause ? "pause " : "resume ") << turn.buffered << " at "
                << std::chrono::duration_cast<std::chrono::milliseconds>(turn.when - turns[0].when).count() << " ms; ";
    }
    RecordProperty("turns", summary.str());
    Clock::time_point lastPause{};
    Clock::time_point lastResume{};
    for (size_t i = 0; i < turns.size(); ++i) {
        const CTestPlaybackPlayer::Turn& turn = turns[i];
        EXPECT_EQ(turn.pause, i % 2 == 0) << "pauses and resumes take turns, turn " << i;
        if (turn.pause) {
            EXPECT_GE(turn.buffered, StreamPlaybackPlayer::highWatermark) << "turn " << i;
            if (i >= 2) {
                EXPECT_GE(turn.when - lastPause, std::chrono::milliseconds(2000)) << "turn " << i;
            }
            lastPause = turn.when;
        } else {
            EXPECT_LE(turn.buffered, StreamPlaybackPlayer::lowWatermark) << "turn " << i;
            // Only a drained decoder resumes sooner (it reports no more pictures).
            if (i >= 3 && turn.buffered != 0) {
                EXPECT_GE(turn.when - lastResume, std::chrono::milliseconds(2000)) << "turn " << i;
            }
            lastResume = turn.when;
        }
    }
    EXPECT_TRUE(player.isPauseByComponent() || player.isResumeByComponent());

    const std::vector<Report> finished = m_adapter.reports("finished");
    ASSERT_EQ(finished.size(), 1u);
    const std::vector<Report> times = m_adapter.reports("time");
    ASSERT_FALSE(times.empty());
    EXPECT_LE(times.back().when, finished[0].when) << "no play time after the end";
    EXPECT_LT(times.back().a, VxPlay::Test::kClipTime + 6) << "the last pictures were not reported";

    // A seek re-arms the end and the time reports.
    EXPECT_EQ(player.seekByTime(0), 1);
    ASSERT_TRUE(feedFrames(player, first.frames, 0, 25));
    // A picture already on its way when the seek came may still report its time.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] { return m_adapter.reports("time").back().a == VxPlay::Test::kClipTime; }, 120000));
}

TEST_F(StreamPlayerTest, EndOfDataBeforeAnyDataFinishesAtOnce)
{
    CLogCapture log;
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    player.notifyStreamDataReStart();
    player.notifyStreamDataEnd();
    EXPECT_EQ(m_adapter.count("finished"), 1u);
    player.notifyStreamDataEnd();
    EXPECT_EQ(m_adapter.count("finished"), 1u) << "once per stream";
    EXPECT_EQ(log.count("isPlaySDKBufferEmpty:0,isAnyDataInput:0"), 2);
}

// The decoder drained the first part and said so; the rest comes while the
// picture is paused, with the end of data right behind it. The play must not
// finish (and blank the picture) on the drained report from before: it ends
// once the rest is shown.
TEST_F(StreamPlayerTest, DataAfterADrainedDecoderIsShownBeforeTheEnd)
{
    const Clip first = makeFrames(smallClip(), 320, 240);
    const Clip second = makeFrames(first.path, 320, 240, first.units.size());
    const size_t units = first.units.size();
    ASSERT_GT(units, 10u);
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    const std::string blank = m_sink.md5s().at(0);
    player.notifyStreamDataReStart();
    ASSERT_TRUE(feedFrames(player, first.frames, 0, units));
    // The attach's blank picture and every picture of the first part.
    ASSERT_TRUE(m_sink.waitFor(1 + units)) << m_sink.count();
    ASSERT_EQ(player.pause(), 1);
    ASSERT_TRUE(feedFrames(player, second.frames, 0, units));
    player.notifyStreamDataEnd();
    EXPECT_EQ(m_adapter.count("finished"), 0u) << "finished with the rest still in the port";
    ASSERT_EQ(player.resume(), 1);
    ASSERT_TRUE(m_adapter.waitFor("finished", 1));
    const auto blanks = [&] {
        const std::vector<std::string> md5s = m_sink.md5s();
        return static_cast<size_t>(std::count(md5s.begin(), md5s.end(), blank));
    };
    ASSERT_TRUE(Orvik::Test::eventually([&] { return blanks() >= 2; }, 120000));
    const std::vector<std::string> md5s = m_sink.md5s();
    EXPECT_EQ(md5s.back(), blank) << "the end blanked the picture before the rest was shown";
    EXPECT_GE(md5s.size(), 2 * units) << "pictures of the rest are missing";
}

// Two reports of 9 MiB within 2 s pause the source once; a report of 0
// before the end of data resumes it; after the end it finishes the play.
TEST_F(StreamPlayerTest, BufferReportsDriveTheSource)
{
    CTestPlaybackPlayer player;
    player.onPlaysdkBufferInfo(9 << 20);
    EXPECT_TRUE(player.turns().empty()) << "no port held";
    startPlaying(player, m_adapter, m_sink);
    player.onPlaysdkBufferInfo(9 << 20);
    player.onPlaysdkBufferInfo(9 << 20);
    ASSERT_EQ(player.turns().size(), 1u);
    EXPECT_TRUE(player.turns()[0].pause);
    EXPECT_TRUE(player.isPauseByComponent());
    player.onPlaysdkBufferInfo(3 << 20);
    EXPECT_EQ(player.turns().size(), 1u) << "between the marks nothing changes";
    player.onPlaysdkBufferInfo(0);
    ASSERT_EQ(player.turns().size(), 2u);
    EXPECT_FALSE(player.turns()[1].pause);
    EXPECT_TRUE(player.isResumeByComponent());
    EXPECT_FALSE(player.isPauseByComponent());
    player.onPlaysdkBufferInfo(9 << 20);
    EXPECT_EQ(player.turns().size(), 2u) << "2 s since the last pause have not passed";
    EXPECT_EQ(m_adapter.count("finished"), 0u);
    player.setState(playStatePaused);
    player.notifyStreamDataEnd();
    player.onPlaysdkBufferInfo(0);
    EXPECT_EQ(m_adapter.count("finished"), 1u);
}

// A pause, a resume a second later, and the next pause as soon as the
// spacing from the first allows it: three turns, the last resume recent.
void pauseSoonAfterAResume(CTestPlaybackPlayer& player)
{
    player.onPlaysdkBufferInfo(9 << 20);
    ASSERT_EQ(player.turns().size(), 1u);
    const Clock::time_point firstPause = player.turns()[0].when;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return Clock::now() - firstPause > std::chrono::milliseconds(1000); }));
    player.onPlaysdkBufferInfo(lowWatermarkBytes());
    ASSERT_EQ(player.turns().size(), 2u);
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        player.onPlaysdkBufferInfo(9 << 20);
        return player.turns().size() == 3u;
    }));
}

// A pause soon after a resume, then a decoder that drains within 2 s: the
// last report (0 bytes) must resume the source, or playback stops for good.
TEST_F(StreamPlayerTest, ADrainedDecoderResumesAtOnce)
{
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    ASSERT_NO_FATAL_FAILURE(pauseSoonAfterAResume(player));
    player.onPlaysdkBufferInfo(lowWatermarkBytes());
    player.onPlaysdkBufferInfo(0);
    const std::vector<CTestPlaybackPlayer::Turn> turns = player.turns();
    ASSERT_EQ(turns.size(), 4u) << "the source stays paused";
    EXPECT_FALSE(turns[3].pause);
    EXPECT_EQ(turns[3].buffered, 0);
}

// Data in arbitrary pieces can leave a partial frame in the port: the last
// report is above 0 and at most the low mark, too soon after the last resume,
// and no picture reports again. The held-back resume must still come once
// the spacing has passed, or playback freezes.
TEST_F(StreamPlayerTest, AResumeHeldBackBySpacingComesLater)
{
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    ASSERT_NO_FATAL_FAILURE(pauseSoonAfterAResume(player));
    // The last report: 1 MiB left, within 2 s of the last resume.
    player.onPlaysdkBufferInfo(1 << 20);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return player.turns().size() >= 4u; }, 60000))
        << "the source stays paused";
    const std::vector<CTestPlaybackPlayer::Turn> turns = player.turns();
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_FALSE(turns[3].pause);
    EXPECT_EQ(turns[3].buffered, 1 << 20);
    EXPECT_GE(turns[3].when - turns[1].when, std::chrono::milliseconds(2000)) << "the spacing holds";
    EXPECT_TRUE(player.isResumeByComponent());
    EXPECT_FALSE(player.isWatermarkPaused());
}

// Hidden, the data is neither decoded nor reported.
TEST_F(StreamPlayerTest, AHiddenWindowDropsTheData)
{
    const Clip clip = makeFrames(smallClip(), 320, 240);
    DirectRTPlayer player;
    startPlaying(player, m_adapter, m_sink);
    player.setWindowVisible(false);
    for (size_t k = 0; k < clip.units.size(); ++k) {
        const Bytes frame = frameAt(clip.frames, k);
        EXPECT_EQ(player.inputData(frame.data(), static_cast<unsigned int>(frame.size())), 0);
    }
    EXPECT_EQ(m_adapter.receiveCalls, 0);
    player.setWindowVisible(true);
    ASSERT_TRUE(feedFrames(player, clip.frames, 0, 1));
    EXPECT_EQ(m_adapter.receiveCalls, 1);
    ASSERT_TRUE(m_adapter.waitFor("streamPlayed", 1));
    player.detachWindow();
}

TEST_F(StreamPlayerTest, InputNeedsAPlayingOrPausedPlayer)
{
    CLogCapture log;
    const Clip clip = makeFrames(smallClip(), 320, 240);
    const Bytes frame = frameAt(clip.frames, 0);
    const unsigned int size = static_cast<unsigned int>(frame.size());
    DirectRTPlayer player;
    player.setListener(&m_adapter);
    player.setState(playStatePlaying);
    EXPECT_EQ(player.inputData(frame.data(), size), 0) << "no port";
    player.attachWindow(m_sink.handle());
    for (PlayState state : {playStateStopped, playStateOpening, playStateFailed}) {
        player.setState(state);
        EXPECT_EQ(player.inputData(frame.data(), size), 0) << state;
    }
    EXPECT_EQ(log.count("status not ok\n"), 3);
    for (PlayState state : {playStatePaused, playStatePlaying}) {
        player.setState(state);
        EXPECT_EQ(player.inputData(frame.data(), size), static_cast<int>(size)) << state;
    }
    EXPECT_EQ(m_adapter.receiveCalls, 6) << "every visible block is reported, taken or not";
    EXPECT_EQ(player.pause(), 1);
    EXPECT_EQ(player.getState(), playStatePaused);
    EXPECT_EQ(player.resume(), 1);
    EXPECT_EQ(player.getState(), playStatePlaying);
    player.detachWindow();
}

// The data callback races the player's destruction: once the player is
// gone, its blocks are dropped with the warning, and nothing touches it.
TEST_F(StreamPlayerTest, ACallbackForADeletedPlayerIsDropped)
{
    CLogCapture log;
    const unsigned char block[] = "\x00\x00\x01\xa5 block";
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        auto* player = new DirectRTPlayer();
        player->setIndex(round);
        player->setListener(&m_adapter);
        player->setState(playStatePlaying);
        void* user = static_cast<StreamPlayer*>(player);
        std::atomic<bool> deleted{false};
        std::thread source([&] {
            for (;;) {
                const bool last = deleted;
                DirectRTPlayer::streamDataCallback(user, block, sizeof block);
                if (last) {
                    break;
                }
            }
        });
        const long seen = m_adapter.receiveCalls;
        ASSERT_TRUE(Orvik::Test::eventually([&] { return m_adapter.receiveCalls > seen; }, 120000));
        delete player;
        deleted = true;
        source.join();
        EXPECT_FALSE(pc::global::containsPlayer(static_cast<StreamPlayer*>(user)));
    }
    EXPECT_GE(log.count("DirectRTPlayer|"), kRounds);
    EXPECT_GE(log.count("!!!!!!!!!!!!!!!!Waring: player deleted, but callback still come!!!!!!!!!!!!!!!!\n"), kRounds);
}

TEST_F(StreamPlayerTest, TheRegistryListsTheLivingPlayers)
{
    CLogCapture log;
    auto live = std::make_unique<DirectRTPlayer>();
    auto playback = std::make_unique<CTestPlaybackPlayer>();
    EXPECT_TRUE(pc::global::containsPlayer(live.get()));
    EXPECT_TRUE(pc::global::containsPlayer(playback.get()));
    StreamPlayer* gone = live.get();
    live.reset();
    EXPECT_FALSE(pc::global::containsPlayer(gone));
    EXPECT_TRUE(pc::global::containsPlayer(playback.get()));
    EXPECT_EQ(log.count("Global|"), 2);
    EXPECT_EQ(log.count("player set size is:"), 2) << "one line per new player";
}

// The players whose sources this build leaves out.
TEST_F(StreamPlayerTest, PlayersWithoutASource)
{
    struct Case {
        const char* name;
        std::function<StreamPlayer*()> make;
        int playType;
        int play;
        int stop;
        int pauseStream;
        int resumeStream;
        int seek;
        const char* getStreamLog;
    };
    const Case cases[] = {
        {"DirectRTPlayer", [] { return new DirectRTPlayer(); }, 0, 1, 1, 1, 1, 1, "getStream OK this:"},
        {"CDirectPBPlayer", [] { return new CDirectPBPlayer(); }, 1, 1, 1, 0, 0, 0, "getStream OK, handle=0, this:"},
        {"ZSPRTPlayer", [] { return new ZSPRTPlayer(); }, 0, 1, 1, 1, 1, 1, "platform SDK is not built in"},
        {"ZSPPBPlayer", [] { return new ZSPPBPlayer(); }, 1, 1, 0, 1, 1, 0, "platform SDK is not built in"},
    };
    for (const Case& c : cases) {
        CLogCapture log;
        std::unique_ptr<StreamPlayer> player(c.make());
        EXPECT_EQ(player->getPlayType(), c.playType) << c.name;
        EXPECT_FALSE(player->isAsyncResult()) << c.name;
        EXPECT_EQ(player->play(), c.play) << c.name;
        EXPECT_EQ(player->stop(), c.stop) << c.name;
        EXPECT_EQ(player->pauseStream(), c.pauseStream) << c.name;
        EXPECT_EQ(player->resumeStream(), c.resumeStream) << c.name;
        EXPECT_EQ(player->seekByTime(10), c.seek) << c.name;
        EXPECT_GE(log.count(c.getStreamLog), 1) << c.name;
    }
    ZSPPBPlayer platform;
    platform.setState(playStatePlaying);
    EXPECT_EQ(platform.setPlaySpeed(2.0f), 0);

    // The device playback's end of data, with nothing received, finishes at once.
    CDirectPBPlayer device;
    startPlaying(device, m_adapter, m_sink);
    CDirectPBPlayer::streamDataEndCallback(static_cast<StreamPlayer*>(&device));
    EXPECT_EQ(m_adapter.count("finished"), 1u);
    device.detachWindow();
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
