// The player base on real play ports fed with ffmpeg clips: attach and
// detach, the decode-info reports, local recording, zoom and pan, fisheye
// e-PTZ and snapshots.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "player/player/DirectRTPlayer.h"
#include "player/player/tests/PlayerTestSupport.h"
#include "player/recorder/MP4Recorder.h"
#include "player/recorder/RecorderFactory.h"
#include "player/recorder/tests/FakeStreamToFile.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using Orvik::Test::CTempDir;
using Orvik::Test::readFile;
using VxPlay::Test::CSinkRecorder;
using VxPlay::Test::kClipTime;

// Three seconds without B-frames, so pictures come out in the order in which the frames go in. The
// tests count on 75 frames, 25 to each second of play time.
std::string smallClip() { return VxPlay::Test::makeClip(VxPlay::Test::h264NoBCodec(), 320, 240, 3); }

// The adapter and the sink live in the fixture and so outlast the players that the tests declare
// as locals and that report to them.
class PlayerTest : public ::testing::Test {
protected:
    CRecordingAdapter m_adapter;
    CSinkRecorder m_sink{320, 240, false};
    CTempDir m_dir;
};

TEST_F(PlayerTest, AttachAndDetachAreIdempotent)
{
    CLogCapture log;
    CTestPlaybackPlayer player;
    // A detach before any attach must be harmless: it logs and returns.
    player.detachWindow();
    EXPECT_EQ(log.count("detachWindow -> allready detached, so return\n"), 1);
    player.attachWindow(m_sink.handle());
    const long port = player.getPort();
    ASSERT_NE(port, -1);
    EXPECT_EQ(player.getState(), playStateStopped) << "attached, not yet playing";
    player.attachWindow(m_sink.handle());
    EXPECT_EQ(player.getPort(), port) << "the first port stays";
    EXPECT_EQ(log.count("attachWindow already\n"), 1);
    EXPECT_EQ(log.count("attachWindow ok, port = " + std::to_string(port)), 1);
    player.detachWindow();
    EXPECT_EQ(player.getPort(), -1);
    // Asked of the play library directly with the remembered number, because the player itself has
    // already gone back to -1.
    EXPECT_EQ(PLAY_GetVolume(port), 0) << "the port was released";
    player.detachWindow();
    // Of the three detaches only the middle one had a port to release; the first and the last
    // account for the two "allready" lines.
    EXPECT_EQ(log.count("detachWindow OK\n"), 1);
    EXPECT_EQ(log.count("detachWindow -> allready detached, so return\n"), 2);
}

// Stopped, every port operation is refused without touching the port.
TEST_F(PlayerTest, OperationsAreRefusedWhileStopped)
{
    CTestPlaybackPlayer player;
    player.attachWindow(m_sink.handle());
    ASSERT_EQ(player.getState(), playStateStopped);
    const std::string path = m_dir.path("x.png");
    // Results are kept as double so that the integer answers and the floating-point getters fit
    // one table. The calls are made while the table is built, in the order of its rows; the loop
    // afterwards only compares. Refused operations give 0, and the view getters give -1.
    struct Case {
        const char* name;
        double result;
        double expected;
    };
    const Case cases[] = {
        {"pause", static_cast<double>(player.pause()), 0},
        {"resume", static_cast<double>(player.resume()), 0},
        {"snapPic", static_cast<double>(player.snapPic(path.c_str())), 0},
        {"startRecord", static_cast<double>(player.startRecord(m_dir.path("r").c_str(), 0)), 0},
        {"setRecordKey", static_cast<double>(player.setRecordKey(reinterpret_cast<const unsigned char*>("k"), 1)), 0},
        {"stopRecord", static_cast<double>(player.stopRecord()), 0},
        {"openAudio", static_cast<double>(player.openAudio()), 0},
        {"closeAudio", static_cast<double>(player.closeAudio()), 0},
        {"setPlaySpeed", static_cast<double>(player.setPlaySpeed(2.0f)), 0},
        {"setIdentity", static_cast<double>(player.setIdentity()), 0},
        {"setVolume", static_cast<double>(player.setVolume(100)), 0},
        {"getVolume", static_cast<double>(player.getVolume()), 0},
        {"getScale", player.getScale(), -1.0},
        {"getTranslateX", player.getTranslateX(), -1.0},
        {"getTranslateY", player.getTranslateY(), -1.0},
        {"runPortCommand", static_cast<double>(player.runPortCommand()), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
    // The setPlaySpeed(2.0f) in the table was refused and must not have left its value behind.
    EXPECT_EQ(player.getPlaySpeed(), 1.0f);
    EXPECT_FALSE(player.isRecording());
    // The refused snapshot must not have created a file either.
    EXPECT_EQ(Orvik::Test::fileSize(path), -1);
    // Sets the state by hand, with no stream. The port from the attach is there, so the same speed
    // call that was refused above now goes through.
    player.setState(playStatePlaying);
    EXPECT_EQ(player.setPlaySpeed(2.0f), 1);
    EXPECT_EQ(player.getPlaySpeed(), 2.0f);
    EXPECT_EQ(player.setPlaySpeed(100.0f), 0) << "refused by the port";
    EXPECT_EQ(player.getPlaySpeed(), 2.0f) << "only an accepted speed is kept";
}

// Play time in calendar seconds once per change, one first-picture report
// per attachment, the size once.
TEST_F(PlayerTest, DecodeInfoBecomesReports)
{
    const Clip clip = makeFrames(smallClip(), 320, 240);
    // Three seconds at 25 frames. The times and counts below rest on this number, so a clip of
    // another length stops the test here.
    ASSERT_EQ(clip.units.size(), 75u);
    CTestPlaybackPlayer player;
    player.setCamera(new CRTSPCamera());
    startPlaying(player, m_adapter, m_sink);
    // Eight times the speed shortens the clip's 3 seconds to about 0.4.
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    ASSERT_TRUE(feedFrames(player, clip.frames, 0, clip.units.size()));
    // The extra picture is the clean one the sink gets at the attach, so 76 pictures mean that the
    // whole clip was shown.
    ASSERT_TRUE(m_sink.waitFor(1 + clip.units.size()));
    std::vector<long> times;
    for (const Report& report : m_adapter.reports("time")) {
        EXPECT_EQ(report.index, 3);
        times.push_back(report.a);
    }
    // 75 pictures lead to three reports, because a time is reported when its second changes: at
    // pictures 0, 25 and 50.
    EXPECT_EQ(times, (std::vector<long>{kClipTime, kClipTime + 1, kClipTime + 2}));
    EXPECT_EQ(player.getPlayTime(), kClipTime + 2);
    EXPECT_EQ(m_adapter.count("streamPlayed"), 1u);
    EXPECT_TRUE(player.hasStreamPlayed());
    const std::vector<Report> sizes = m_adapter.reports("resolution");
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].a, 320);
    EXPECT_EQ(sizes[0].b, 240);
    // The adapter must get one receive call for each frame fed, and the sizes must add up to the
    // whole stream.
    EXPECT_EQ(m_adapter.receiveCalls, static_cast<long>(clip.units.size()));
    EXPECT_EQ(m_adapter.receivedBytes, static_cast<long>(clip.frames.stream.size()));

    // A new attachment reports its first picture again.
    player.detachWindow();
    EXPECT_FALSE(player.hasStreamPlayed());
    startPlaying(player, m_adapter, m_sink);
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    ASSERT_TRUE(feedFrames(player, clip.frames, 0, 25));
    // The sink counts over both attachments: two clean pictures, 75 from the first run and 25 now
    // make 102.
    ASSERT_TRUE(m_sink.waitFor(2 + clip.units.size() + 25));
    EXPECT_EQ(m_adapter.count("streamPlayed"), 2u);
    // The time has gone back from kClipTime + 2 to the start of the clip, so the second attachment
    // must not hold on to the last time of the first.
    EXPECT_EQ(m_adapter.reports("time").back().a, kClipTime);
}

// Where the play time comes from, by camera kind.
TEST_F(PlayerTest, PlayTimeByCameraKind)
{
    struct Case {
        const char* name;
        std::function<CCamera*()> camera;
        std::set<long> times; // the distinct times reported
    };
    const Case cases[] = {
        {"rtsp", [] { return new CRTSPCamera(); }, {kClipTime, kClipTime + 1, kClipTime + 2}},
        {"cloudCalendar", [] { return new CCloudCamera(); }, {kClipTime, kClipTime + 1, kClipTime + 2}},
        {"cloudMilliseconds",
         [] {
             // With this prefix mode the expected times count from 0, where the same camera
             // without it gives calendar seconds.
             auto* camera = new CCloudCamera();
             camera->prefixMode = 1;
             return camera;
         },
         {0, 1, 2}},
        {"fileWithoutPath", [] { return new CFileCamera(); }, {}},
    };
    const Clip clip = makeFrames(smallClip(), 320, 240);
    for (const Case& c : cases) {
        // Adapter, sink and player are new for each camera kind, so no counts carry over. The
        // player is declared last and goes first, while the two it reports to still exist.
        CRecordingAdapter adapter;
        CSinkRecorder sink(320, 240, false);
        CTestPlaybackPlayer player;
        player.setCamera(c.camera());
        startPlaying(player, adapter, sink);
        ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
        ASSERT_TRUE(feedFrames(player, clip.frames, 0, clip.units.size()));
        ASSERT_TRUE(sink.waitFor(1 + clip.units.size()));
        std::set<long> times;
        for (const Report& report : adapter.reports("time")) {
            // A set, so the distinct times count and not how often or in which order they came.
            times.insert(report.a);
        }
        EXPECT_EQ(times, c.times) << c.name;
        // The file camera without a path yields no time, and the first-picture report is expected
        // to be missing along with it.
        EXPECT_EQ(adapter.count("streamPlayed"), c.times.empty() ? 0u : 1u) << c.name;
    }
}

// Two clips of different sizes joined by ffmpeg's concat: one report at each size.
TEST_F(PlayerTest, ResolutionChangeIsReportedOnce)
{
    const std::string first = VxPlay::Test::makeClip(VxPlay::Test::h264NoBCodec(), 320, 240, 1);
    const std::string second = VxPlay::Test::makeClip(VxPlay::Test::h264NoBCodec(), 480, 272, 1);
    // The concat protocol puts the two files end to end, and the copy leaves the frames as they
    // were encoded, so the size changes in the middle of one stream.
    const std::string joined = StreamSvr::Rig::clip("-i 'concat:" + first + "|" + second + "' -c copy", "h264");
    const VxPlay::Test::Codec& codec = VxPlay::Test::h264NoBCodec();
    const std::vector<VxPlay::Test::Unit> units = VxPlay::Test::accessUnits(joined, codec.id);
    // One second from each clip. The split after 25 units is right only if this count holds.
    ASSERT_EQ(units.size(), 50u);
    const std::vector<VxPlay::Test::Unit> small(units.begin(), units.begin() + 25);
    const std::vector<VxPlay::Test::Unit> large(units.begin() + 25, units.end());
    VxPlay::Test::Wrapped frames = VxPlay::Test::wrap(codec, 320, 240, small);
    const VxPlay::Test::Wrapped tail = VxPlay::Test::wrap(codec, 480, 272, large, {}, 25);
    // The tail's ends are offsets into its own stream and must be moved by the length of the first
    // part: with 1000 bytes in front, an end of 40 becomes 1040. This has to happen before the
    // tail is appended, while the size is still that of the first part.
    for (size_t end : tail.ends) {
        frames.ends.push_back(frames.stream.size() + end);
    }
    frames.stream.insert(frames.stream.end(), tail.stream.begin(), tail.stream.end());

    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    ASSERT_TRUE(feedFrames(player, frames, 0, units.size()));
    ASSERT_TRUE(m_sink.waitFor(1 + units.size()));
    const std::vector<Report> sizes = m_adapter.reports("resolution");
    // Fifty pictures but two reports, one for each size and none for the pictures that repeat it.
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(std::make_pair(sizes[0].a, sizes[0].b), std::make_pair(320L, 240L));
    EXPECT_EQ(std::make_pair(sizes[1].a, sizes[1].b), std::make_pair(480L, 272L));
}

// Starts each test with a player that is already playing, and keeps track of how many pictures the
// sink has had, so that a test can feed the clip in parts and compare a recording with exact byte
// ranges.
class PlayerRecordTest : public PlayerTest {
protected:
    void SetUp() override
    {
        m_clip = makeFrames(smallClip(), 320, 240);
        ASSERT_EQ(m_clip.units.size(), 75u);
        startPlaying(m_player, m_adapter, m_sink);
        ASSERT_EQ(m_player.setPlaySpeed(8.0f), 1);
    }
    // Frames [from, to), seen through to their pictures: every block was
    // handed on to the recorder before its picture was decoded.
    void playThrough(size_t from, size_t to)
    {
        ASSERT_TRUE(feedFrames(m_player, m_clip.frames, from, to));
        // The sink counts from the start, so the target is a running total: playThrough(0, 25)
        // waits for 26 pictures, and playThrough(25, 60) after it for 61. Calls must follow each
        // other without gaps in the feeding.
        ASSERT_TRUE(m_sink.waitFor(m_shown + (to - from)));
        m_shown += to - from;
    }
    std::string bytesOf(size_t from, size_t to)
    {
        // ends[i] is the offset just past frame i, so frame "from" begins where the one before it
        // ends. bytesOf(25, 60) runs from ends[24] to ends[59]; "to" must be at least 1.
        const size_t begin = from == 0 ? 0 : m_clip.frames.ends[from - 1];
        return std::string(m_clip.frames.stream.begin() + static_cast<ptrdiff_t>(begin),
                           m_clip.frames.stream.begin() + static_cast<ptrdiff_t>(m_clip.frames.ends[to - 1]));
    }
    // The reasons in the order of the reports. The tests below expect 0 after a stop or a detach
    // and 1 after a failed write.
    std::vector<long> stopReasons()
    {
        std::vector<long> reasons;
        for (const Report& report : m_adapter.reports("recordStop")) {
            reasons.push_back(report.a);
        }
        return reasons;
    }

    Clip m_clip;
    CTestPlaybackPlayer m_player;
    size_t m_shown = 1; // the attach's clean picture
};

TEST_F(PlayerRecordTest, RawRecordingHoldsTheBlocksBetweenStartAndStop)
{
    const std::string path = m_dir.path("rec.vav");
    // These frames come before the start and must not show up in the file, like the last 15 fed
    // after the stop.
    playThrough(0, 25);
    ASSERT_EQ(m_player.startRecord(path.c_str(), 0), 1);
    EXPECT_TRUE(m_player.isRecording());
    // Guards against a second recorder taking the first one's place and leaving its file unfinished.
    EXPECT_EQ(m_player.startRecord(path.c_str(), 0), 0) << "one recording at a time";
    // The key is accepted, yet the file is still expected to hold the blocks exactly as they were
    // fed.
    EXPECT_EQ(m_player.setRecordKey(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16), 1);
    playThrough(25, 60);
    EXPECT_EQ(m_player.stopRecord(), 1);
    EXPECT_FALSE(m_player.isRecording());
    playThrough(60, 75);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the binary content of
    // two streams.
    EXPECT_TRUE(readFile(path) == bytesOf(25, 60)) << "recorded " << readFile(path).size() << " bytes";
    // A single report: the refused second start must not have caused one of its own.
    EXPECT_EQ(stopReasons(), std::vector<long>{0});
    EXPECT_EQ(m_player.stopRecord(), 0);
    EXPECT_EQ(m_player.startRecord(path.c_str(), 2), 0) << "no recorder of that type";
    // The folder does not exist, so the file cannot be opened and the start itself fails.
    EXPECT_EQ(m_player.startRecord(m_dir.path("missing/rec.vav").c_str(), 0), 0);
}

TEST_F(PlayerRecordTest, AFailedWriteEndsTheRecording)
{
    // Linux lets this device be opened but fails writes to it for lack of space. The start
    // therefore succeeds, and the error can come up only once frames are recorded.
    ASSERT_EQ(m_player.startRecord("/dev/full", 0), 1);
    playThrough(0, 75);
    // No call of the test ends this recording, so the report has to be waited for.
    ASSERT_TRUE(m_adapter.waitFor("recordStop", 1));
    EXPECT_EQ(stopReasons(), std::vector<long>{1});
    EXPECT_FALSE(m_player.isRecording());
    // The recording has already ended itself, so there is nothing left to stop and no second
    // report.
    EXPECT_EQ(m_player.stopRecord(), 0);
}

TEST_F(PlayerRecordTest, DetachEndsTheRecording)
{
    const std::string path = m_dir.path("rec.vav");
    ASSERT_EQ(m_player.startRecord(path.c_str(), 0), 1);
    playThrough(0, 30);
    m_player.detachWindow();
    // Checked without waiting: the report must have been made by the time detachWindow() returns.
    EXPECT_EQ(stopReasons(), std::vector<long>{0});
    EXPECT_FALSE(m_player.isRecording());
    EXPECT_TRUE(readFile(path) == bytesOf(0, 30)) << "flushed and closed at the detach";
}

// The MP4 recorder through a stand-in converter: the blocks in order, the
// key, the close; a block it could not write ends the recording, one with
// a key that does not fit does not.
TEST_F(PlayerRecordTest, MP4RecordingDrivesTheConverter)
{
    // Must exist before the recording starts, because the recorder asks for its converter then.
    // The journal notes the calls in order and can be told to refuse input.
    CFakeStreamToFileFactory factory;
    const std::string path = m_dir.path("rec.mp4");
    ASSERT_EQ(m_player.startRecord(path.c_str(), recorderMP4), 1);
    // This count belongs to the class and not to one recorder, so it has to come back to 0 after
    // each recording, or the next check would be wrong.
    EXPECT_EQ(MP4Recorder::recordingCount(), 1);
    EXPECT_EQ(m_player.setRecordKey(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16), 1);
    playThrough(0, 20);
    {
        // The refusal is changed under the journal's lock, as blocks arrive on another thread.
        // Frames 0 to 19 have been shown by now, so the change can only meet frame 20 and later.
        std::lock_guard<std::mutex> lock(factory.journal.mutex);
        factory.journal.refuseInputCode = StreamConvertor::streamConvertErrorKeyMismatch;
    }
    playThrough(20, 30);
    EXPECT_TRUE(m_player.isRecording()) << "a key mismatch is not the recording's end";
    {
        std::lock_guard<std::mutex> lock(factory.journal.mutex);
        factory.journal.refuseInputCode = 0;
    }
    playThrough(30, 40);
    EXPECT_EQ(m_player.stopRecord(), 1);
    EXPECT_EQ(MP4Recorder::recordingCount(), 0);
    // The ten frames refused in between are missing from the file, and recording picks up again at
    // frame 30.
    EXPECT_TRUE(readFile(path) == bytesOf(0, 20) + bytesOf(30, 40));
    const std::vector<std::string> calls = factory.journal.snapshot();
    // Ends the test before the fixed positions below would reach past the end of a short list.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "create UNKNOWN MP4");
    EXPECT_EQ(calls[1], "open " + path);
    EXPECT_EQ(calls[2], "param encryptkey_aes 0123456789abcdef");
    // Refused blocks count as well: 40 frames were handed over although 30 were written.
    EXPECT_EQ(factory.journal.count("input "), 40);
    // The converter must be closed before it is destroyed, and nothing may be called in between.
    EXPECT_EQ(calls[calls.size() - 2], "close");
    EXPECT_EQ(calls.back(), "destroy");
    EXPECT_EQ(stopReasons(), std::vector<long>{0});

    ASSERT_EQ(m_player.startRecord(path.c_str(), recorderMP4), 1);
    {
        std::lock_guard<std::mutex> lock(factory.journal.mutex);
        factory.journal.refuseInputCode = StreamConvertor::streamConvertErrorWrite;
    }
    playThrough(40, 50);
    // The first recording already gave one report, so the failed write gives the second.
    ASSERT_TRUE(m_adapter.waitFor("recordStop", 2));
    EXPECT_EQ(stopReasons(), (std::vector<long>{0, 1}));
    EXPECT_FALSE(m_player.isRecording());
    // There was no stopRecord() here: the failed write alone must have given the recorder back.
    EXPECT_EQ(MP4Recorder::recordingCount(), 0);
}

// A stop on a task thread while the port's thread writes a block: the
// recorder must not be deleted under the write.
TEST_F(PlayerTest, StopRecordRacesTheStreamData)
{
    const Clip clip = makeFrames(smallClip(), 320, 240);
    DirectRTPlayer player;
    startPlaying(player, m_adapter, m_sink);
    std::atomic<bool> run{true};
    std::thread feeder([&] {
        // Small blocks: many stream-data calls.
        for (size_t at = 0; run; at = (at + 64) % clip.frames.stream.size()) {
            const size_t size = std::min<size_t>(64, clip.frames.stream.size() - at);
            // An answer of 0 means the block was not taken, so the same block is tried again. The
            // flag is checked here too; otherwise a full port could keep the thread from ending.
            while (run && player.inputData(clip.frames.stream.data() + at, static_cast<unsigned int>(size)) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const std::string path = m_dir.path("rec.vav");
    // Each round gives the stop another chance to fall into the middle of a write.
    for (int round = 0; round < 2000; ++round) {
        ASSERT_EQ(player.startRecord(path.c_str(), 0), 1);
        const long seen = m_adapter.receiveCalls;
        // Waits for at least three more blocks, so that data is flowing into the recorder when the
        // stop comes.
        ASSERT_TRUE(Orvik::Test::eventually([&] { return m_adapter.receiveCalls > seen + 2; }, 120000));
        player.stopRecord();
    }
    // The feeder ends only through this flag, so it is cleared before the join; the detach comes
    // last, when nobody feeds the player any more.
    run = false;
    feeder.join();
    for (const Report& report : m_adapter.reports("recordStop")) {
        // A stop that cut into a write must not be taken for a failed one, which would report 1.
        EXPECT_EQ(report.a, 0);
    }
    player.detachWindow();
}

// What a and b mean depends on the operation: Scale takes its factor from a, Translate takes the
// two distances, and Adjust and Edge use neither.
struct ViewStep {
    enum Op { Scale, Translate, Adjust, Edge } op;
    float a;
    float b;
    bool expected; // for Adjust and Edge
};

// The steps are applied in order to one player; the last three fields are the zoom and the pan
// expected after all of them.
struct ViewCase {
    const char* name;
    std::vector<ViewStep> steps;
    float scale;
    float tx;
    float ty;
};

class PlayerViewTest : public PlayerTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(PlayerViewTest, ZoomAndPanStayOnThePicture)
{
    const ViewCase& c = GetParam();
    const Clip clip = makeFrames(smallClip(), 320, 240);
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    // Asked twice, so that the checked answer also shows that the first call left nothing behind
    // that would turn it true.
    player.updateEdgeState();
    EXPECT_FALSE(player.updateEdgeState()) << "no picture yet";
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    ASSERT_TRUE(feedFrames(player, clip.frames, 0, 25));
    // The steps have to wait for a picture, since without one the edge check is false whatever the
    // zoom.
    ASSERT_TRUE(m_adapter.waitFor("streamPlayed", 1));
    EXPECT_FALSE(player.updateEdgeState()) << "not zoomed";
    for (const ViewStep& step : c.steps) {
        switch (step.op) {
        case ViewStep::Scale:
            // Factors multiply, and a step past the limit is dropped whole instead of being cut
            // down: 4 and then 2 gives 8, but 5 and then 2 stays at 5.
            player.scale(step.a);
            break;
        case ViewStep::Translate:
            player.translate(step.a, step.b);
            break;
        case ViewStep::Adjust:
            // At scale 2 the picture covers the window up to a pan of 1.0, at scale 3 up to 2.0,
            // and an overshoot is pulled back to that value. The expected answer is false after
            // the sideways pull from 1.5, but true after the vertical one from -2.5 and when
            // nothing had to move.
            EXPECT_EQ(player.adjustTranslate(), step.expected) << c.name;
            break;
        case ViewStep::Edge:
            // The answer is true for a zoomed picture, at the edge or not. What the call changes
            // is how far the pans after it may go.
            EXPECT_EQ(player.updateEdgeState(), step.expected) << c.name;
            break;
        }
    }
    EXPECT_NEAR(player.getScale(), c.scale, 1e-4) << c.name;
    EXPECT_NEAR(player.getTranslateX(), c.tx, 1e-4) << c.name;
    EXPECT_NEAR(player.getTranslateY(), c.ty, 1e-4) << c.name;
    // The reset comes after the comparisons, as it would wipe out the values they read.
    EXPECT_EQ(player.setIdentity(), 1);
    EXPECT_NEAR(player.getScale(), 1.0f, 1e-6);
}

using S = ViewStep;
// Without an edge check, a pan already past the edge takes no more in that direction: at scale 2,
// 1.3 plus 0.5 stays 1.3, while minus 0.5 gives 0.8. The axes are judged apart, so (0.2, -0.4) at
// y = -1.3 still moves x. After an edge check made at the edge, 1.0 goes on to 1.3 and 1.6. After
// one made at 0.5, the pan of 1.0 reaches 1.5 and the next 0.3 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayerViewTest,
    ::testing::Values(
        ViewCase{"beyondTheLimitIgnored", {{S::Scale, 5, 0, false}, {S::Scale, 2, 0, false}}, 5, 0, 0},
        ViewCase{"upToTheLimitApplied", {{S::Scale, 4, 0, false}, {S::Scale, 2, 0, false}}, 8, 0, 0},
        ViewCase{"panStopsPastTheRightEdge",
                 {{S::Scale, 2, 0, false}, {S::Translate, 1.3f, 0, false}, {S::Translate, 0.5f, 0, false}},
                 2, 1.3f, 0},
        ViewCase{"panBackFromTheEdge",
                 {{S::Scale, 2, 0, false}, {S::Translate, 1.3f, 0, false}, {S::Translate, -0.5f, 0, false}},
                 2, 0.8f, 0},
        ViewCase{"panStopsPastTheBottomEdge",
                 {{S::Scale, 2, 0, false}, {S::Translate, 0, -1.3f, false}, {S::Translate, 0.2f, -0.4f, false}},
                 2, 0.2f, -1.3f},
        ViewCase{"atTheHorizontalEdgeThePanGoesOn",
                 {{S::Scale, 2, 0, false},
                  {S::Translate, 1.0f, 0, false},
                  {S::Edge, 0, 0, true},
                  {S::Translate, 0.3f, 0, false},
                  {S::Translate, 0.3f, 0, false}},
                 2, 1.6f, 0},
        ViewCase{"awayFromTheEdgeThePanStops",
                 {{S::Scale, 2, 0, false},
                  {S::Translate, 0.5f, 0, false},
                  {S::Edge, 0, 0, true},
                  {S::Translate, 1.0f, 0, false},
                  {S::Translate, 0.3f, 0, false}},
                 2, 1.5f, 0},
        ViewCase{"adjustPullsTheEdgeBack",
                 {{S::Scale, 2, 0, false}, {S::Translate, 1.5f, 0, false}, {S::Adjust, 0, 0, false}}, 2, 1.0f, 0},
        ViewCase{"adjustPullsTheTopBack",
                 {{S::Scale, 3, 0, false}, {S::Translate, 0, -2.5f, false}, {S::Adjust, 0, 0, true}}, 3, 0, -2.0f},
        ViewCase{"adjustLeavesACoveringPicture",
                 {{S::Scale, 2, 0, false}, {S::Translate, 0.5f, -0.5f, false}, {S::Adjust, 0, 0, true}}, 2, 0.5f,
                 -0.5f}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// The fisheye information block of a new player, byte by byte: the view
// preset 23 at +28, at +336 the view record of 500 by 500 whose +24 points
// to 32 zero bytes, and zeros everywhere else.
TEST(PlayerFisheyeBlock, LaidOutWithItsPresets)
{
    // No window and no stream: the presets must be there from construction.
    CTestPlaybackPlayer player;
    const FisheyeInfoBlock block = player.getFisheyeInfo();
    // With 8-byte pointers, 372 is no multiple of the pointer size, so the block is packed and a
    // compiler's padding would break the offsets below. That is also why the fields are read with
    // memcpy.
    ASSERT_EQ(sizeof(block), 372u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
    int32_t preset = 0;
    memcpy(&preset, bytes + 28, sizeof(preset));
    EXPECT_EQ(preset, 23);
    FisheyeViewRecord* view = nullptr;
    memcpy(&view, bytes + 336, sizeof(view));
    ASSERT_NE(view, nullptr);
    for (size_t at = 0; at < sizeof(block); ++at) {
        // Skips the two fields checked above: bytes 28 to 31 and, with 8-byte pointers, 336 to
        // 343.
        if ((at < 28 || at >= 32) && (at < 336 || at >= 336 + sizeof(view))) {
            EXPECT_EQ(bytes[at], 0) << "at +" << at;
        }
    }
    const auto* record = reinterpret_cast<const uint8_t*>(view);
    int32_t size[2] = {};
    memcpy(size, record, sizeof(size));
    EXPECT_EQ(size[0], 500);
    EXPECT_EQ(size[1], 500);
    uint8_t* parameters = nullptr;
    memcpy(&parameters, record + 24, sizeof(parameters));
    ASSERT_NE(parameters, nullptr);
    // Starts at 8 because the two sizes fill the first eight bytes, and leaves out the pointer at
    // 24.
    for (size_t at = 8; at < 40; ++at) {
        if (at < 24 || at >= 24 + sizeof(parameters)) {
            EXPECT_EQ(record[at], 0) << "view record at +" << at;
        }
    }
    for (int at = 0; at < 32; ++at) {
        EXPECT_EQ(parameters[at], 0) << "parameters at +" << at;
    }
}

// Fisheye drags on a port that found the lens circle: the view after them
// matches ffmpeg's v360 dewarp with the angles the drags lead to.
struct DragCase {
    // The field is the horizontal angle of view and the yaw the turn, both in degrees, as ffmpeg's
    // filter takes them.
    const char* name;
    std::vector<std::pair<float, float>> points; // the first begins the drag
    double field;
    double yaw;
};

class PlayerFisheyeTest : public PlayerTest, public ::testing::WithParamInterface<DragCase> {};

TEST_P(PlayerFisheyeTest, DragsSteerTheView)
{
    constexpr int kSide = 480;
    constexpr int kViewWidth = 320;
    constexpr int kViewHeight = 240;
    const DragCase& c = GetParam();
    // Makes a fisheye picture from a flat test pattern and then paints everything outside the
    // circle of radius 240 black (luma 16, chroma 128), so that the lens has a clear edge for the
    // port to find.
    const std::string path = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=1280x640:rate=25 -t 1 -vf \"v360=input=e:output=fisheye:w=480:h=480,format=yuv420p,"
        "geq=lum='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),lum(X,Y),16)':cb='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),cb(X,Y),128)'"
        ":cr='if(lte(hypot(X-W/2+0.5,Y-H/2+0.5),W/2),cr(X,Y),128)'\" -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p",
        "h264");
    const Clip first = makeFrames(path, kSide, kSide);
    // The same pictures again, wrapped to follow on from the first 25, so the stream can continue
    // after the drags.
    const Clip again = makeFrames(path, kSide, kSide, first.units.size());
    ASSERT_EQ(first.units.size(), 25u);
    const double pi = std::acos(-1.0);
    // The filter also needs the vertical angle, which follows from the view's shape. For a field
    // of 90 degrees the half angle has the tangent 1, times 240/320 is 0.75, and twice its
    // arctangent is about 73.7 degrees.
    const double verticalField =
        2.0 * std::atan(std::tan(c.field * pi / 360.0) * kViewHeight / kViewWidth) * 180.0 / pi;
    std::ostringstream filter;
    filter << "v360=input=fisheye:output=flat:h_fov=" << c.field << ":v_fov=" << verticalField << ":yaw=" << c.yaw
           << ":w=" << kViewWidth << ":h=" << kViewHeight;
    const std::vector<Bytes> expected = VxPlay::Test::ffmpegPictures(path, filter.str(), kViewWidth, kViewHeight);
    ASSERT_EQ(expected.size(), first.units.size());

    // The fixture's sink is not used here, as this test brings its own.
    CSinkRecorder sink(kViewWidth, kViewHeight, true);
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, sink);
    // The circle is found in decoded pictures, so enabling has to fail before the first one and
    // succeed after the clip.
    EXPECT_FALSE(player.enableFishEye()) << "no circle seen yet";
    EXPECT_FALSE(player.fishEyeBegin(c.points[0].first, c.points[0].second)) << "not enabled";
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    ASSERT_TRUE(feedFrames(player, first.frames, 0, first.units.size()));
    ASSERT_TRUE(sink.waitFor(1 + first.units.size()));
    ASSERT_TRUE(player.enableFishEye());
    // The lens circle the port found, in the block with the fisheye mark;
    // the presets stay.
    const FisheyeInfoBlock block = player.getFisheyeInfo();
    EXPECT_EQ(block.fisheye, 1);
    EXPECT_EQ(block.info.nWidth, kSide);
    EXPECT_EQ(block.info.nHeight, kSide);
    // The port measures the circle from the picture, so the centre and the radius are allowed to
    // be a few pixels off.
    EXPECT_NEAR(block.info.nOriginX, kSide / 2, 4);
    EXPECT_NEAR(block.info.nOriginY, kSide / 2, 4);
    EXPECT_NEAR(block.info.nRadius, kSide / 2, 8);
    EXPECT_EQ(block.preset, 23);
    ASSERT_NE(block.view, nullptr);
    EXPECT_EQ(block.view->viewWidth, 500);
    ASSERT_TRUE(player.fishEyeBegin(c.points[0].first, c.points[0].second));
    // Each drag step asks for a redraw of the last picture; redraws come
    // before the next stream picture, and the port may fold them together.
    const size_t before = sink.count();
    // Starts at 1, since the first point has already begun the drag.
    for (size_t i = 1; i < c.points.size(); ++i) {
        player.fishEyeDoing(c.points[i].first, c.points[i].second);
    }
    EXPECT_TRUE(player.fishEyeEnd());
    ASSERT_TRUE(feedFrames(player, again.frames, 0, again.units.size()));
    const size_t n = first.units.size();
    // Redraws count here too, so reaching this number does not yet prove that the last stream
    // picture is out. The comparison below therefore keeps polling.
    ASSERT_TRUE(sink.waitFor(before + n));
    // The stream's last picture, past n new ones (so not a redraw), shows
    // the view the drags led to.
    ASSERT_TRUE(Orvik::Test::eventually(
        [&] {
            const size_t count = sink.count();
            // The dewarp and ffmpeg's filter do not agree to the pixel, hence a signal-to-noise
            // limit of 25 dB and not equality.
            return count >= before + n &&
                   VxPlay::Test::psnr(sink.pictures().back(), expected.back()) >= 25.0;
        },
        120000));
    player.disableFishEye();
    EXPECT_FALSE(player.fishEyeBegin(0, 0));
    player.detachWindow();
}

// The view begins at a field of 90 degrees, and a step changes it by 5: three units up give 75,
// four give 70, and the 8 steps out give 130. Sideways, one whole unit turns by one degree, so
// 30.7 gives 30. Distances are taken from the previous point: in the last case the second move is
// 45 left and 1 up, and as it is mostly sideways the field stays at 70.
INSTANTIATE_TEST_SUITE_P(
    Drags, PlayerFisheyeTest,
    ::testing::Values(DragCase{"none", {{100, 100}}, 90.0, 0.0},
                      // Straight down: no horizontal movement counts as vertical; 20 units are 8 steps out.
                      DragCase{"downTwenty", {{100, 100}, {100, 120}}, 130.0, 0.0},
                      DragCase{"upThree", {{100, 100}, {100, 97}}, 75.0, 0.0},
                      // Mostly sideways: a turn of 64 per unit, in whole units.
                      DragCase{"rightThirty", {{100, 100}, {130.7f, 101}}, 90.0, 30.0},
                      DragCase{"upThenLeft", {{100, 100}, {100, 96}, {55, 95}}, 70.0, -45.0}),
    [](const ::testing::TestParamInfo<DragCase>& info) { return info.param.name; });

// The snapshot is the last picture, as ffmpeg decodes it (ImageMagick compares).
TEST_F(PlayerTest, SnapshotIsTheLastPicture)
{
    const Clip clip = makeFrames(smallClip(), 320, 240);
    CTestPlaybackPlayer player;
    startPlaying(player, m_adapter, m_sink);
    ASSERT_EQ(player.setPlaySpeed(8.0f), 1);
    // Stops in the middle of the clip at 40 frames, so the last picture shown has the index 39,
    // the one picked for the reference below.
    ASSERT_TRUE(feedFrames(player, clip.frames, 0, 40));
    ASSERT_TRUE(m_sink.waitFor(1 + 40));
    const std::string snap = m_dir.path("snap.png");
    const std::string reference = m_dir.path("reference.png");
    ASSERT_EQ(player.snapPic(snap.c_str()), 1);
    // The backslash keeps ffmpeg from reading the comma inside eq() as the start of another
    // filter.
    Orvik::Test::commandOutput("ffmpeg -v error -i '" + clip.path + "' -vf 'select=eq(n\\,39)' -frames:v 1 '" +
                               reference + "'");
    // compare prints its figure to the error stream, hence the redirection; "null:" throws the
    // difference picture away.
    const std::string psnr = Orvik::Test::commandOutput("/usr/bin/compare -metric PSNR '" + snap + "' '" + reference +
                                                        "' null: 2>&1");
    // Equal pictures give "inf". Otherwise 35 dB leaves room for rounding in the two conversions
    // to RGB.
    EXPECT_TRUE(psnr == "inf" || std::atof(psnr.c_str()) >= 35.0) << psnr;
    // The folder does not exist, so a file that cannot be written must be reported as a failure.
    EXPECT_EQ(player.snapPic(m_dir.path("missing/snap.png").c_str()), 0);
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
