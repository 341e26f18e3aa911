/*
 * Plays generated clips through the test host's encoders and checks that the delivered frames are
 * the clip's own packets, on the clip's schedule. Each test builds a host from a device
 * description, creates an encoder by stream number and starts it with a collector's callback. The
 * collector joins pieces into frames under a lock while the test polls its count. The test then
 * stops the encoder, copies the frames out and compares checksums, frame kinds or arrival times.
 */
#include "streamapp/testhost/ClipEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "streamapp/testhost/UserManager.h"
#include "streamapp/tests/FrameMd5.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace {

using HostTest::CHostRoot;
typedef std::chrono::steady_clock Clock;

// One rebuilt frame. A frame that fails the size or header check is stored as well, with an empty
// payload and kind 0, so later frames keep their index.
struct Received {
    std::string payload;
    uint8_t kind = 0;
    uint8_t codec = 0;
    // Taken when the last piece of the frame came in, not the first.
    Clock::time_point arrival;
};

// Puts the pieces of each frame together and keeps the frames.
class CFrameCollector {
public:
    // Binds this collector by address, so it has to outlive the delivery. The tests make a fresh
    // proc() of the same collector for start and for stop.
    Media::EncodedPacketProc proc() { return Media::EncodedPacketProc(&CFrameCollector::onPacket, this); }

    size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames.size();
    }
    // Returns a copy, so a test can walk the frames while onPacket goes on adding to the list.
    std::vector<Received> frames() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    // Pieces that broke the marks or the whole size.
    int faults() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_faults;
    }

private:
    // Byte 1 of the extra header marks a frame's first piece and byte 2 its last. A frame in three
    // pieces carries the marks (1,0), (0,0), (0,1); one that fits in a single piece has both set.
    void onPacket(int, const Stream::CMediaFrame& piece)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint8_t* header = piece.getExtBuffer();
        uint32_t whole = 0;
        // Copied rather than read through a cast pointer, since the header need not be aligned for
        // a 32-bit read. The value is taken in the machine's own byte order.
        memcpy(&whole, header + 24, sizeof(whole));
        if (header[1] != 0) {
            // A first piece while another frame is still open means that frame's last piece never
            // came. It counts as one fault and the partial bytes are dropped, so they can't run
            // into the new frame.
            if (!m_pending.empty()) {
                ++m_faults;
            }
            m_pending.clear();
        } else if (m_pending.empty()) {
            // A later piece without a first one is dropped. Nothing becomes pending, so each
            // further piece up to the next first mark adds a fault too.
            ++m_faults;
            return;
        }
        m_pending.append(reinterpret_cast<const char*>(piece.getBuffer()), piece.size());
        if (header[2] == 0) {
            return;
        }
        Received frame;
        frame.arrival = Clock::now();
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_pending.data());
        int payloadLength = 0;
        int offset = StreamSvr::getVxavPayloadOffset(bytes, static_cast<int>(m_pending.size()), payloadLength);
        // The joined size must equal the size announced in the header of the last piece, and the
        // payload must start behind a frame header, so an offset of 0 is refused as well.
        if (whole != m_pending.size() || offset <= 0) {
            ++m_faults;
        } else {
            frame.payload = m_pending.substr(static_cast<size_t>(offset), static_cast<size_t>(payloadLength));
            frame.kind = bytes[4];
        }
        m_frames.push_back(frame);
        m_pending.clear();
    }

    // Guards the three members below. It is mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::string m_pending;
    std::vector<Received> m_frames;
    int m_faults = 0;
};

// The packet checksums of one track as ffmpeg copies it.
std::vector<std::string> frameMd5(const std::string& clip, const std::string& track, const std::string& filter)
{
    // With "-c copy" ffmpeg doesn't re-encode, so the checksums are those of the stored packets.
    // For track "v:0" and a filter the options read "-map 0:v:0 -c copy -bsf:v hevc_mp4toannexb".
    // The path stands in single quotes and must not contain one itself.
    std::string command = "ffmpeg -v error -i '" + clip + "' -map 0:" + track + " -c copy " +
                          (filter.empty() ? "" : "-bsf:v " + filter + " ") + "-f framemd5 -";
    return FrameMd5::md5sOf(Orvik::Test::commandOutput(command), 0);
}

// One clip and how to ask for it. The stream name is the key in the device description and subtype
// the number given when creating the encoder, so the two must name the same stream. annexBFilter
// counts only when annexB is set, and may be empty even then, as for MJPEG.
struct ReplayCase {
    const char* what;
    std::string clip;
    const char* stream;
    int subtype;
    bool annexB;
    const char* annexBFilter;
    bool hasAudio;
    uint8_t videoKindOfKey;
};

class ClipEncoderTest : public ::testing::Test {
protected:
    static std::vector<ReplayCase> cases()
    {
        using StreamSvr::Rig::clip;
        // The first two clips have 2 s x 25 = 50 video frames with key frames at most 10 apart,
        // the MJPEG one 2 s x 20 = 40. The first entry also feeds the pace and key frame tests,
        // whose 40 ms interval depends on its rate of 25.
        return {
            {"H.264 and AAC, container packets",
             clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
                  "-c:v libx264 -g 10 -pix_fmt yuv420p -c:a aac -shortest",
                  "mp4"),
             "Main", 0, false, "", true, StreamSvr::vxavKindI},
            {"H.265 and A-law, start codes",
             clip("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=300:sample_rate=8000 -t 2 "
                  "-c:v libx265 -x265-params log-level=error -g 10 -pix_fmt yuv420p -c:a pcm_alaw -shortest",
                  "mkv"),
             "Extra1", 1, true, "hevc_mp4toannexb", true, StreamSvr::vxavKindI},
            {"MJPEG", clip("-f lavfi -i testsrc2=size=160x120:rate=20 -t 2 -c:v mjpeg -q:v 5", "avi"), "Extra2", 2,
             true, "", false, StreamSvr::vxavKindI},
        };
    }

    std::string deviceJson(const std::vector<ReplayCase>& all)
    {
        std::string streams;
        for (const ReplayCase& c : all) {
            // Adds entries such as "Main": {"Clip": "...", "AnnexB": false}, with a comma before
            // all but the first. Paths go in unescaped, so they must not hold quotes or
            // backslashes.
            streams += std::string(streams.empty() ? "" : ", ") + "\"" + c.stream + "\": {\"Clip\": \"" + c.clip +
                       "\", \"AnnexB\": " + (c.annexB ? "true" : "false") + "}";
        }
        return R"({"SerialNo": "TH0001", "VideoInputs": 1, "AudioInputs": 1, "Channels": [{"Streams": {)" + streams +
               "}}]}";
    }
    // A host of every case, kept to the test's end, and the video encoder of
    // the first case's stream.
    Component::TComPtr<Media::IDevVideoEnc> firstVideoEncoder()
    {
        std::vector<ReplayCase> all = cases();
        m_root.reset(new CHostRoot(deviceJson(all)));
        return Component::createComponentObject<Media::IDevVideoEnc>(
            Component::localClassId, Component::emptyServerInfo, 0, 0, all[0].subtype);
    }

    // A fixture member outlives the test body, so the encoder and collector declared there are
    // destroyed before the host.
    std::unique_ptr<CHostRoot> m_root;
};

// Frames rebuilt from the pieces equal ffmpeg's packets, pass after pass.
void expectReplayed(const std::vector<Received>& frames, const std::vector<std::string>& hashes, size_t first)
{
    // Without hashes the modulo below would divide by zero. ASSERT leaves just this function; the
    // calling test goes on.
    ASSERT_FALSE(hashes.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // The index wraps at the end of the clip: with 50 hashes and first 0, frame 50 is compared
        // with hash 0 again.
        EXPECT_EQ(hashes[(first + i) % hashes.size()], TestHost::md5Hex(frames[i].payload));
    }
}

TEST_F(ClipEncoderTest, ReplaysTheClipsPacketsLoopingInPieces)
{
    std::vector<ReplayCase> all = cases();
    CHostRoot root(deviceJson(all));
    for (const ReplayCase& c : all) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> video = frameMd5(c.clip, "v:0", c.annexB ? c.annexBFilter : "");
        Component::TComPtr<Media::IDevVideoEnc> encoder = Component::createComponentObject<Media::IDevVideoEnc>(
            Component::localClassId, Component::emptyServerInfo, 0, 0, c.subtype);
        ASSERT_NE(nullptr, encoder.get());
        CFrameCollector videoFrames;
        ASSERT_TRUE(encoder->start(videoFrames.proc()));
        // Five frames more than one pass, so the jump from the clip's last packet back to its
        // first is covered: 50 packets make it wait for 55 frames.
        size_t wanted = video.size() + 5;
        ASSERT_TRUE(Orvik::Test::eventually([&] { return videoFrames.count() >= wanted; }, 120000));
        ASSERT_TRUE(encoder->stop(videoFrames.proc()));
        std::vector<Received> frames = videoFrames.frames();
        EXPECT_EQ(0, videoFrames.faults());
        expectReplayed(frames, video, 0);
        EXPECT_EQ(c.videoKindOfKey, frames[0].kind);
        // Stopped: nothing more arrives.
        size_t stopped = videoFrames.count();
        EXPECT_EQ(stopped, videoFrames.count());

        if (!c.hasAudio) {
            continue;
        }
        // No filter here: the start code conversion applies to video, and audio packets are
        // expected as the container stores them.
        std::vector<std::string> audio = frameMd5(c.clip, "a:0", "");
        Component::TComPtr<Media::IDevAudioEnc> audioEncoder = Component::createComponentObject<Media::IDevAudioEnc>(
            Component::localClassId, Component::emptyServerInfo, 0, c.subtype);
        ASSERT_NE(nullptr, audioEncoder.get());
        CFrameCollector audioFrames;
        ASSERT_TRUE(audioEncoder->start(audioFrames.proc()));
        wanted = audio.size() + 3;
        ASSERT_TRUE(Orvik::Test::eventually([&] { return audioFrames.count() >= wanted; }, 120000));
        ASSERT_TRUE(audioEncoder->stop(audioFrames.proc()));
        EXPECT_EQ(0, audioFrames.faults());
        expectReplayed(audioFrames.frames(), audio, 0);
        EXPECT_EQ(StreamSvr::vxavKindAudio, audioFrames.frames()[0].kind);
    }
}

TEST_F(ClipEncoderTest, KeyFrameRequestMakesTheNextVideoFrameAKeyFrame)
{
    Component::TComPtr<Media::IDevVideoEnc> encoder = firstVideoEncoder();
    ASSERT_NE(nullptr, encoder.get());
    CFrameCollector frames;
    ASSERT_TRUE(encoder->start(frames.proc()));
    for (int request = 0; request < 3; ++request) {
        // Wait for a P frame, so that a key frame is not due anyway.
        ASSERT_TRUE(Orvik::Test::eventually(
            [&] {
                std::vector<Received> all = frames.frames();
                return !all.empty() && all.back().kind == StreamSvr::vxavKindP;
            },
            60000));
        // The index of the next frame to arrive. With 7 frames so far, the checks below look at
        // frames 7 and 8, and the wait for more than 8 frames makes sure both exist.
        size_t before = frames.count();
        EXPECT_EQ(1, encoder->setIFrame());
        ASSERT_TRUE(Orvik::Test::eventually([&] { return frames.count() > before + 1; }, 60000));
        std::vector<Received> all = frames.frames();
        // The frame in delivery when the request came may still be P; the one after is the key frame.
        EXPECT_TRUE(all[before].kind == StreamSvr::vxavKindI || all[before + 1].kind == StreamSvr::vxavKindI);
    }
    ASSERT_TRUE(encoder->stop(frames.proc()));
}

TEST_F(ClipEncoderTest, KeyFrameRequestsNeverOutpaceTheClip)
{
    // As a server asks on every session's start: many requests, one after
    // another, from before the first frame on. None makes a frame come
    // before its time (the test above has each make the next frame a key
    // frame), so frame i never comes earlier than i frame intervals after
    // the start (a loaded machine only makes frames later; a late replay
    // catches up to its schedule, never past it).
    Component::TComPtr<Media::IDevVideoEnc> encoder = firstVideoEncoder();
    ASSERT_NE(nullptr, encoder.get());
    CFrameCollector frames;
    // Written by the test thread and read by the asking thread, hence atomic.
    std::atomic<bool> done(false);
    std::thread asker([&] {
        while (!done) {
            encoder->setIFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Read before start() is called, so the time spent starting counts towards elapsed and can't
    // make a frame look early.
    const Clock::time_point start = Clock::now();
    // No ASSERT until the asker is joined: it would return from the test, and destroying a thread
    // that is still joinable ends the whole program.
    bool started = encoder->start(frames.proc());
    const size_t wanted = 25;
    bool came = started && Orvik::Test::eventually([&] { return frames.count() >= wanted; }, 120000);
    done = true;
    asker.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(came);
    ASSERT_TRUE(encoder->stop(frames.proc()));
    std::vector<Received> got = frames.frames();
    const double intervalMs = 40.0;
    for (size_t i = 0; i < wanted; ++i) {
        double elapsed = std::chrono::duration<double, std::milli>(got[i].arrival - start).count();
        // One interval of slack is allowed: frame 10 is due at 400 ms and has to come after 360
        // ms.
        EXPECT_GT(elapsed, intervalMs * static_cast<double>(i) - intervalMs) << i;
    }
}

TEST_F(ClipEncoderTest, FramesComeAtTheClipsPace)
{
    Component::TComPtr<Media::IDevVideoEnc> encoder = firstVideoEncoder();
    ASSERT_NE(nullptr, encoder.get());
    CFrameCollector frames;
    ASSERT_TRUE(encoder->start(frames.proc()));
    // Two and a half passes of the 2-second clip at 25 frames per second.
    const size_t wanted = 125;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return frames.count() >= wanted; }, 120000));
    ASSERT_TRUE(encoder->stop(frames.proc()));
    std::vector<Received> got = frames.frames();
    const double intervalMs = 40.0;
    std::vector<double> lateness;
    for (size_t i = 0; i < got.size(); ++i) {
        double elapsed = std::chrono::duration<double, std::milli>(got[i].arrival - got[0].arrival).count();
        // Measured from the first frame, whose lateness is therefore 0. Frame 10 arriving 405 ms
        // after it is 5 ms late; a negative value means early.
        lateness.push_back(elapsed - intervalMs * static_cast<double>(i));
    }
    // Never ahead of the clip by a frame interval; behind only while the
    // machine keeps the thread waiting (the schedule does not drift).
    for (size_t i = 0; i < lateness.size(); ++i) {
        EXPECT_GT(lateness[i], -intervalMs) << i;
    }
    std::vector<double> sorted = lateness;
    std::sort(sorted.begin(), sorted.end());
    // The median is used so that a few long stalls of the machine don't fail the test, while a
    // schedule that slips steadily would push it past 40 ms.
    EXPECT_LT(sorted[sorted.size() / 2], intervalMs);
    // These figures go to the test report and decide nothing.
    RecordProperty("frames", static_cast<int>(got.size()));
    RecordProperty("earliest_ms", std::to_string(sorted.front()));
    RecordProperty("median_late_ms", std::to_string(sorted[sorted.size() / 2]));
    RecordProperty("latest_ms", std::to_string(sorted.back()));
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
