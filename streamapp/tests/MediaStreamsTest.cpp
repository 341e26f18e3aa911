/*
 * Exercises stream sources that play recordings from a host's records folder and one that carries
 * a channel's live encoders. Each test sets up its own host root, gets a stream factory by class
 * ID and collects what the stream delivers in a locked packet list. Playback is asynchronous, so
 * the tests wait with a time limit for a packet count or the end marker before comparing. Streams
 * are used in a fixed order: create, start with a callback, stop with an equal callback, destroy.
 */
#include "streamapp/testhost/MediaStreams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "streamapp/tests/HostFixture.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
using Stream::IStreamSource;

// Packets as a stream delivers them; an invalid one ends the list.
class CPackets {
public:
    // Each call builds a new callback bound to this object and method, so the one given to stop()
    // matches the one given to start() by value. The object must stay alive until stop() has
    // returned.
    IStreamSource::FrameProc proc() { return IStreamSource::FrameProc(&CPackets::onPacket, this); }
    // Returns a copy made under the lock, so a caller can walk the list while a running stream is
    // still adding to it.
    std::vector<std::string> bytes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bytes.size();
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ended;
    }

private:
    // The end marker only sets the flag and is never stored, so count() is the number of real
    // frames. The bytes are copied here, so nothing depends on the packet's buffer after the
    // callback returns.
    void onPacket(const Stream::CMediaFrame& packet)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!packet.valid()) {
            m_ended = true;
            return;
        }
        m_bytes.emplace_back(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_bytes;
    bool m_ended = false;
};

// The cast gives null when the component found is not a stream source factory, which the callers
// that assert on the result rely on.
IStreamSource::IFactory* factory(const char* classId)
{
    Component::IClient* client = nullptr;
    return dynamic_cast<IStreamSource::IFactory*>(Component::getComponentFactory(
        IStreamSource::iid(), Component::ClassID{classId}, Component::emptyServerInfo, client));
}

// 50 frames, 40 ms apart from 2020-01-01 00:00:00 UTC on, an audio frame
// after every video frame; one I frame a second.
std::vector<std::string> recording()
{
    StreamSvr::CVxavFrameBuilder video;
    StreamSvr::CVxavFrameBuilder audio;
    video.setChannel(0);
    audio.setFrameType('A');
    audio.setEncodeType(StreamSvr::vxavAudioG711A);
    audio.setAudioFormat(1, StreamSvr::vxavRate8000);
    std::vector<std::string> frames;
    for (int i = 0; i < 50; ++i) {
        // Integer division keeps whole seconds: frame 24 is at 960 ms and stays in second 0, frame
        // 25 is at 1000 ms and opens second 1.
        time_t seconds = 1577836800 + i * 40 / 1000;
        video.setFrameType(i % 25 == 0 ? 'I' : 'P');
        video.setEncodeType(StreamSvr::vxavVideoH264);
        video.setSequence(static_cast<uint32_t>(i));
        video.setTimestamp(static_cast<uint16_t>(i * 40));
        video.setTime(seconds);
        // Length and letter both change with i, so a frame is recognised by its bytes alone. Video
        // frame i lands at index 2 * i of the list and its audio at 2 * i + 1.
        frames.push_back(VxavTest::vxavFrame(video, std::string(100 + i, static_cast<char>('a' + i % 26))));
        audio.setTimestamp(static_cast<uint16_t>(i * 40));
        audio.setTime(seconds);
        frames.push_back(VxavTest::vxavFrame(audio, std::string(320, static_cast<char>(i))));
    }
    return frames;
}

std::string joined(const std::vector<std::string>& frames)
{
    std::string all;
    for (const std::string& frame : frames) {
        all += frame;
    }
    return all;
}

TEST(MediaStreamsTest, RecordingNamesStayInsideTheRecordsFolder)
{
    CHostRoot root;
    std::string records = root.path("records");
    std::filesystem::create_directories(records + "/sub");
    Orvik::Test::writeFile(records + "/sub/b.vav", joined(recording()));
    // A valid recording, so a refusal of any path leading here comes from where the file lies and
    // not from what it holds.
    Orvik::Test::writeFile(root.path("outside.vav"), joined(recording()));
    // Both links have names inside the records folder but lead out of it, one directly to a file
    // and one through a directory, so checking the text of the name for ".." would not catch them.
    std::filesystem::create_symlink(root.path("outside.vav"), records + "/link.vav");
    std::filesystem::create_symlink(root.root(), records + "/up");
    struct Case {
        const char* name;
        bool opened;
    };
    const Case cases[] = {
        {"sub/b.vav", true},        {"sub/./b.vav", true},       {"../outside.vav", false},
        {"sub/../../outside.vav", false}, {"link.vav", false},   {"up/outside.vav", false},
        {"/etc/passwd", false},     {"", false},                 {"missing.vav", false},
        {"sub", false},
    };
    IStreamSource::IFactory* files = factory("Local.MediaFileStream");
    ASSERT_NE(nullptr, files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IStreamSource* stream = files->createFileStreamByName(c.name, "Orvik");
        EXPECT_EQ(c.opened, stream != nullptr);
        if (stream != nullptr) {
            stream->destroy();
        }
    }
    EXPECT_EQ(nullptr, files->createFileStreamByName(nullptr, "Orvik"));
}

TEST(MediaStreamsTest, RecordingPlaysToItsEndAndSaysSo)
{
    CHostRoot root;
    std::vector<std::string> frames = recording();
    // The trailing bytes form no frame: playback must still reach its end and deliver exactly the
    // frames before them.
    Orvik::Test::writeFile(root.path("records/0-Main-a.vav"), joined(frames) + "garbage after the frames");
    IStreamSource* stream = factory("Local.MediaFileStream")->createFileStreamByName("0-Main-a.vav", "Orvik");
    ASSERT_NE(nullptr, stream);
    Json::Value format;
    ASSERT_TRUE(stream->getEncodeFormat(format));
    EXPECT_TRUE(format["AudioEnable"].asBool());
    EXPECT_EQ(8000, format["Audio"]["Frequency"].asInt());
    EXPECT_EQ("G.711A", format["Audio"]["Compression"].asString());
    ASSERT_TRUE(format["Audio"]["Channels"].isArray());
    EXPECT_EQ(1u, format["Audio"]["Channels"].size());
    // The recording spans 50 * 40 ms = 2 s, which at speed 8 is about a quarter of a second.
    ASSERT_TRUE(stream->setSpeed(8.0f));
    float speed = 0;
    ASSERT_TRUE(stream->getSpeed(speed));
    EXPECT_EQ(8.0f, speed);
    CPackets packets;
    ASSERT_TRUE(stream->start(packets.proc()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return packets.ended(); }, 60000));
    EXPECT_EQ(frames, packets.bytes());
    int status = 0;
    ASSERT_TRUE(stream->getPacketType(status));
    EXPECT_EQ(1, status);
    Infra::CTime current;
    ASSERT_TRUE(stream->getCurrentTime(current));
    // The last video frame is at 49 * 40 = 1960 ms, so in whole seconds the position stays at
    // second 1 once the end is reached.
    EXPECT_EQ(Infra::CTime(2020, 1, 1, 0, 0, 1), current);
    EXPECT_FALSE(stream->stepFrame(0, 0));
    EXPECT_FALSE(stream->requestIFrame());
    ASSERT_TRUE(stream->stop(packets.proc()));
    stream->destroy();
}

// One stream serves all the cases, so each seek also has to work from wherever the previous case
// left the position, the end included.
TEST(MediaStreamsTest, SeeksMoveTheNextFrame)
{
    CHostRoot root;
    std::vector<std::string> frames = recording();
    Orvik::Test::writeFile(root.path("records/0-Main-a.vav"), joined(frames));
    IStreamSource* stream = factory("Local.MediaFileStream")->createFileStreamByName("0-Main-a.vav", "Orvik");
    ASSERT_NE(nullptr, stream);
    struct Case {
        const char* what;
        bool (*seek)(IStreamSource*);
        // The frame delivered first after the seek; -1: the end.
        int first;
    };
    // Frame 50 is the first of second 1 (video frame 25).
    const Case cases[] = {
        {"1 s from the start", [](IStreamSource* s) { return s->seek(1, 0); }, 50},
        {"0 s before the end", [](IStreamSource* s) { return s->seek(0, 2); }, 50},
        {"1 s before the end", [](IStreamSource* s) { return s->seek(1, 2); }, 0},
        {"by time", [](IStreamSource* s) { return s->seekByTime(Infra::CTime(2020, 1, 1, 0, 0, 1)); }, 50},
        {"by a time after the recording", [](IStreamSource* s) { return s->seekByTime(Infra::CTime(2021, 1, 1, 0, 0, 0)); },
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPackets packets;
        // Pausing before start holds delivery back until the seek is done. Without it, frames from
        // the old position could arrive first and be taken for the result of the seek.
        ASSERT_TRUE(stream->pause());
        ASSERT_TRUE(stream->start(packets.proc()));
        ASSERT_TRUE(c.seek(stream));
        EXPECT_EQ(0u, packets.count());
        ASSERT_TRUE(stream->resume());
        // Waiting for either outcome lets a seek past the recording finish too, as it brings the
        // end marker and no packet.
        ASSERT_TRUE(Orvik::Test::eventually([&] { return packets.count() > 0 || packets.ended(); }, 60000));
        if (c.first < 0) {
            EXPECT_TRUE(packets.ended());
            EXPECT_EQ(0u, packets.count());
        } else {
            // Only the first packet is compared, since more may have arrived by now.
            EXPECT_EQ(frames[static_cast<size_t>(c.first)], packets.bytes()[0]);
        }
        ASSERT_TRUE(stream->stop(packets.proc()));
    }
    // A negative offset, an origin of 1 and a speed of zero are refused.
    EXPECT_FALSE(stream->seek(-1, 0));
    EXPECT_FALSE(stream->seek(0, 1));
    EXPECT_FALSE(stream->setSpeed(0.0f));
    stream->destroy();
}

TEST(MediaStreamsTest, RecordingByChannelAndTimeRange)
{
    CHostRoot root;
    std::vector<std::string> frames = recording();
    Orvik::Test::writeFile(root.path("records/0-Main-a.vav"), joined(frames));
    Orvik::Test::writeFile(root.path("records/1-Main-a.vav"), joined(frames));
    IStreamSource::IFactory* files = factory("Local.MediaFileStream");
    struct Case {
        int channel;
        const char* stream;
        const char* start;
        const char* end;
        // Frames delivered; -1: no recording.
        int delivered;
    };
    // The end second is included: the range ending at 00:00:00 still yields all of second 0, 25
    // video and 25 audio frames. The last three rows fail on stream name, channel and date in
    // turn.
    const Case cases[] = {
        {0, "Main", "2020-01-01 00:00:00", "2020-01-01 00:00:05", 100},
        // The second from 00:00:01 on: frames 25 to 49 and their audio.
        {0, "Main", "2020-01-01 00:00:01", "2020-01-01 00:00:05", 50},
        {1, "Main", "2019-12-31 23:59:00", "2020-01-01 00:00:00", 50},
        {0, "Extra1", "2020-01-01 00:00:00", "2020-01-01 00:00:05", -1},
        {2, "Main", "2020-01-01 00:00:00", "2020-01-01 00:00:05", -1},
        {0, "Main", "2020-01-02 00:00:00", "2020-01-02 00:00:05", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + c.stream + c.start);
        Json::Value options;
        options["Channel"] = c.channel;
        options["VideoStream"] = c.stream;
        options["StartTime"] = c.start;
        options["EndTime"] = c.end;
        IStreamSource* stream = files->createFileStream(options, "Orvik");
        // Stops the test on a mismatch, so a null stream below can only be an expected "no
        // recording".
        ASSERT_EQ(c.delivered >= 0, stream != nullptr);
        if (stream == nullptr) {
            continue;
        }
        ASSERT_TRUE(stream->setSpeed(16.0f));
        CPackets packets;
        ASSERT_TRUE(stream->start(packets.proc()));
        ASSERT_TRUE(Orvik::Test::eventually([&] { return packets.ended(); }, 60000));
        EXPECT_EQ(static_cast<size_t>(c.delivered), packets.count());
        ASSERT_TRUE(stream->stop(packets.proc()));
        stream->destroy();
    }
}

TEST(MediaStreamsTest, LiveStreamJoinsTheChannelsEncoders)
{
    std::string clip = StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                            "sine=frequency=440:sample_rate=8000 -t 2 -c:v libx264 -g 10 "
                                            "-pix_fmt yuv420p -c:a pcm_alaw -shortest",
                                            "mkv");
    CHostRoot root(R"({"VideoInputs": 1, "Channels": [{"Streams": {"Main": {"Clip": ")" + clip + R"("}}}]})");
    IStreamSource::IFactory* live = factory("Local.MediaRealStream");
    ASSERT_NE(nullptr, live);
    // The host has a single channel with only a Main stream, so neither of these requests has
    // anything to join.
    EXPECT_EQ(nullptr, live->createRealStream(0, 1, "Orvik3"));
    EXPECT_EQ(nullptr, live->createRealStream(3, 0, "Orvik3"));
    IStreamSource* stream = live->createRealStream(0, 0, "Orvik3");
    ASSERT_NE(nullptr, stream);
    CPackets first;
    CPackets second;
    ASSERT_TRUE(stream->start(first.proc()));
    ASSERT_TRUE(stream->start(second.proc()));
    // A callback that is already attached is refused, while a different one joins the same stream.
    EXPECT_FALSE(stream->start(second.proc()));
    ASSERT_TRUE(Orvik::Test::eventually([&] { return first.count() > 20 && second.count() > 20; }, 60000));
    EXPECT_TRUE(stream->requestIFrame());
    ASSERT_TRUE(stream->stop(first.proc()));
    // Read after stop() returns, so any later growth would mean a packet delivered to a detached
    // callback. The wait for more than 10 further packets on the second callback gives such a
    // packet time to show up and proves the stream still runs.
    size_t stopped = first.count();
    size_t more = second.count() + 10;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return second.count() > more; }, 60000));
    EXPECT_EQ(stopped, first.count());
    bool audio = false;
    bool video = false;
    for (const std::string& piece : second.bytes()) {
        // Pieces that do not begin with the frame magic are skipped. For a shorter piece compare()
        // reports a difference, so index 4 is read only when at least four bytes matched.
        if (piece.compare(0, 4, "VXAV") == 0) {
            audio = audio || static_cast<uint8_t>(piece[4]) == StreamSvr::vxavKindAudio;
            video = video || static_cast<uint8_t>(piece[4]) == StreamSvr::vxavKindI;
        }
    }
    EXPECT_TRUE(audio);
    EXPECT_TRUE(video);
    // The packet lists live on the stack, so the last callback is detached before the test
    // returns.
    ASSERT_TRUE(stream->stop(second.proc()));
    stream->destroy();
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
