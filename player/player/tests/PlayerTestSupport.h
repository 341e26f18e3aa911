// What the players' tests share: a listener that keeps every report, a
// playback player whose source is the test itself (it honours the
// watermark's pauses), and the feeding of VXAV frames made from ffmpeg clips.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "player/player/StreamPlaybackPlayer.h"
#include "window/videowindowmanager/Camera.h"
#include "window/videowindowmanager/IVideoAdapter.h"

namespace Orvik {
namespace Player {
namespace Test {

using Clock = std::chrono::steady_clock;
using VxPlay::Test::Bytes;

struct Report {
    std::string kind;
    int index;
    long a;
    long b;
    Clock::time_point when;
};

// Keeps every report but onReceiveData, which it counts.
class CRecordingAdapter : public IVideoAdapter {
public:
    void* getWinIndexView(int) override { return nullptr; }
    void notifyPlay(int index) override { add("notifyPlay", index); }
    void notifyStop(int index) override { add("notifyStop", index); }
    void onPlayerResult(int index, int code, int source, int) override { add("result", index, code, source); }
    void onResolutionChanged(int index, int width, int height, bool) override
    {
        add("resolution", index, width, height);
    }
    void onFrameLost(int index) override { add("frameLost", index); }
    void onStreamPlayed(int index) override { add("streamPlayed", index); }
    void onRecordStop(int index, int code) override { add("recordStop", index, code); }
    void onStreamStartRequest(int index) override { add("startRequest", index); }
    void onReceiveData(int, int bytes) override
    {
        ++receiveCalls;
        receivedBytes += bytes;
    }
    void onPlayFinished(int index) override { add("finished", index); }
    void onFileTime(int index, long begin, long end) override { add("fileTime", index, begin, end); }
    void onPlayerTime(int index, long time, bool) override { add("time", index, time); }
    void onNetworkDisconnected(int index) override { add("disconnected", index); }
    void onBadFile(int index) override { add("badFile", index); }

    std::vector<Report> reports(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Report> found;
        for (const Report& report : m_reports) {
            if (report.kind == kind) {
                found.push_back(report);
            }
        }
        return found;
    }
    std::vector<Report> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    size_t count(const std::string& kind) { return reports(kind).size(); }
    bool waitFor(const std::string& kind, size_t n)
    {
        return Orvik::Test::eventually([&] { return count(kind) >= n; }, 120000);
    }

    std::atomic<long> receiveCalls{0};
    std::atomic<long> receivedBytes{0};

private:
    void add(const char* kind, int index, long a = 0, long b = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(Report{kind, index, a, b, Clock::now()});
    }

    std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// A playback player fed by the test: pauseStream and resumeStream stand for
// the source, and each notes the decoder's buffered bytes it was called at.
class CTestPlaybackPlayer : public StreamPlaybackPlayer {
public:
    struct Turn {
        bool pause;
        int buffered;
        Clock::time_point when;
    };

    // Detached here, before its own parts go, as the manager does it.
    ~CTestPlaybackPlayer() override
    {
        stopWatermarkTimer();
        detachWindow();
    }

    int getPlayType() override { return playTypePlayback; }
    bool isAsyncResult() override { return false; }
    int getStream() override { return 1; }
    int closeStream() override { return 1; }
    int pauseStream() override
    {
        turn(true);
        return 1;
    }
    int resumeStream() override
    {
        turn(false);
        return 1;
    }
    void onPlaysdkBufferInfo(int bufferedBytes) override
    {
        m_buffered = bufferedBytes;
        StreamPlaybackPlayer::onPlaysdkBufferInfo(bufferedBytes);
    }

    bool sourcePaused() const { return m_sourcePaused; }
    std::vector<Turn> turns()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_turns;
    }

private:
    void turn(bool pause)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_turns.push_back(Turn{pause, m_buffered, Clock::now()});
        m_sourcePaused = pause;
    }

    std::mutex m_mutex;
    std::vector<Turn> m_turns;
    std::atomic<int> m_buffered{0};
    std::atomic<bool> m_sourcePaused{false};
};

// Frames of a clip made by ffmpeg, wrapped as VXAV.
struct Clip {
    std::string path;
    std::vector<VxPlay::Test::Unit> units;
    VxPlay::Test::Wrapped frames;
};

inline Clip makeFrames(const std::string& path, int width, int height, size_t firstIndex = 0)
{
    const VxPlay::Test::Codec& codec = VxPlay::Test::h264NoBCodec();
    Clip clip{path, VxPlay::Test::accessUnits(path, codec.id), {}};
    clip.frames = VxPlay::Test::wrap(codec, width, height, clip.units, {}, firstIndex);
    return clip;
}

// An MP4 of H.264 test pattern (no B frames), seconds long at 25 frames a second.
inline std::string mp4Clip(double seconds)
{
    return StreamSvr::Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t " + std::to_string(seconds) +
                                    " -c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p",
                                "mp4");
}

// The MP4's video frames as the raw recorder writes them: a private file.
inline std::string privateFileOf(const std::string& mp4, const std::string& path)
{
    const std::string annexB =
        StreamSvr::Rig::clip("-i '" + mp4 + "' -an -c:v copy -bsf:v h264_mp4toannexb -f h264", "h264");
    const Clip clip = makeFrames(annexB, 320, 240);
    Orvik::Test::writeFile(path, std::string(clip.frames.stream.begin(), clip.frames.stream.end()));
    return path;
}

// Frame k of the wrapped stream.
inline Bytes frameAt(const VxPlay::Test::Wrapped& frames, size_t k)
{
    const size_t begin = k == 0 ? 0 : frames.ends[k - 1];
    return Bytes(frames.stream.begin() + static_cast<ptrdiff_t>(begin),
                 frames.stream.begin() + static_cast<ptrdiff_t>(frames.ends[k]));
}

// Feeds frames [from, to) a frame a block, offering a refused block again
// (a full port) and holding off while the player paused the source. False
// when a block is never taken.
inline bool feedFrames(StreamPlayer& player, const VxPlay::Test::Wrapped& frames, size_t from, size_t to,
                       const CTestPlaybackPlayer* flowControlled = nullptr)
{
    for (size_t k = from; k < to; ++k) {
        const Bytes frame = frameAt(frames, k);
        const bool taken = Orvik::Test::eventually(
            [&] {
                if (flowControlled != nullptr && flowControlled->sourcePaused()) {
                    return false;
                }
                return player.inputData(frame.data(), static_cast<unsigned int>(frame.size())) ==
                       static_cast<int>(frame.size());
            },
            120000);
        if (!taken) {
            return false;
        }
    }
    return true;
}

// A player attached to the sink and marked playing, as the manager leaves
// it. The attach clears the sink (of a size of its own): one picture
// before any of the stream's.
inline void startPlaying(Player& player, CRecordingAdapter& adapter, VxPlay::Test::CSinkRecorder& sink,
                         int index = 3)
{
    const size_t before = sink.count();
    player.setIndex(index);
    player.setListener(&adapter);
    player.attachWindow(sink.handle());
    ASSERT_NE(player.getPort(), -1);
    ASSERT_TRUE(sink.waitFor(before + 1));
    player.setState(playStatePlaying);
    ASSERT_EQ(player.play(), 1);
}

} // namespace Test
} // namespace Player
} // namespace Orvik
