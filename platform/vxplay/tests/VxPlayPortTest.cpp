// Playback ports (frame timing times the speed, the buffer, pause),
// snapshots against ffmpeg's frame through ImageMagick's compare, the decrypt
// key over frames encrypted by the stream server's frame encryption, and the
// port calls' errors.
#include <algorithm>
#include <atomic>
#include <thread>

#include "base/Memory/Packet.h"
#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

using Clock = std::chrono::steady_clock;

struct BufferLog {
    std::mutex mutex;
    std::vector<int> buffered;
};

void onDecodeBuffered(long, long, PLAY_FRAME_INFO* info, void* user)
{
    auto* log = static_cast<BufferLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->buffered.push_back(info->nBufferedBytes);
}

// Ten seconds given at once to a playback port whose buffer holds a part of
// them: the pictures come at the frames' times over the speed, every frame
// once, while the buffer drains.
TEST(VxPlayPlayback, FramesFollowTheirTimesAtTheSpeed)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 320, 240, 10);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const std::vector<std::string> expected = ffmpegMd5s(clip);
    ASSERT_EQ(units.size(), 250u);
    const Bytes input = wrap(codec, 320, 240, units).stream;
    constexpr unsigned long kBuffer = 128 * 1024;
    ASSERT_GT(input.size(), 2 * kBuffer);

    for (float speed : {1.0f, 2.0f}) {
        SCOPED_TRACE(speed);
        // Outlives the port, whose thread writes into it until it stops.
        BufferLog log;
        CPort port;
        CSinkRecorder sink(0, 0, false);
        ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, kBuffer), 1);
        ASSERT_EQ(PLAY_SetStreamMode(port.get(), PLAY_STREAM_PLAYBACK), 1);
        ASSERT_EQ(PLAY_SetDecodeCallBack(port.get(), onDecodeBuffered, &log), 1);
        ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
        ASSERT_EQ(PLAY_SetSpeed(port.get(), speed), 1);

        // Whole until the buffer is full; then refused, nothing of it taken.
        size_t at = 0;
        std::mt19937 random(3);
        size_t refused = 0;
        for (size_t size : pieceSizes(input.size(), random)) {
            while (PLAY_InputData(port.get(), input.data() + at, size) == 0) {
                ASSERT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_BUFFER_FULL);
                ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            at += size;
        }
        size_t infosWhenFed = 0;
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            infosWhenFed = log.buffered.size();
        }
        EXPECT_GT(refused, 0u);
        ASSERT_TRUE(sink.waitFor(units.size()));
        EXPECT_EQ(sink.md5s(), expected);

        const std::vector<Clock::time_point> times = sink.times();
        const double interval = 40.0 / speed;
        std::vector<double> offsets;
        for (size_t i = 0; i < times.size(); ++i) {
            offsets.push_back(std::chrono::duration<double, std::milli>(times[i] - times[0]).count() -
                              static_cast<double>(i) * interval);
        }
        std::vector<double> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        size_t off = 0;
        double worst = 0.0;
        for (double offset : offsets) {
            off += std::abs(offset - median) > interval ? 1 : 0;
            worst = std::max(worst, std::abs(offset - median));
        }
        ::testing::Test::RecordProperty("worst ms at speed " + std::to_string(speed), std::to_string(worst));
        ::testing::Test::RecordProperty("off at speed " + std::to_string(speed), std::to_string(off));
        // A loaded machine holds the decode thread up now and then, and the
        // pictures of a stall come late (16 of 250 beside two whole test
        // suites); a fault of the timing (the speed ignored or applied twice)
        // puts most pictures off and stretches or shrinks the whole span.
        const double span = std::chrono::duration<double, std::milli>(times.back() - times[0]).count();
        const double planned = static_cast<double>(times.size() - 1) * interval;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // Under a sanitizer a loaded machine can slow each decode past a
        // frame interval, so the pictures come as fast as they are made; the
        // span below still tells the speed.
        EXPECT_LE(off, times.size() / 2) << "pictures more than a frame interval off their time; span " << span
                                         << " ms";
#endif
        EXPECT_GT(span, 0.8 * planned) << "planned " << planned << " ms";
        EXPECT_LT(span, 1.5 * planned) << "planned " << planned << " ms";

        // Once all was given, what the port holds only falls, down to nothing.
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_GT(log.buffered.size(), infosWhenFed);
        EXPECT_TRUE(std::is_sorted(log.buffered.begin() + static_cast<ptrdiff_t>(infosWhenFed), log.buffered.end(),
                                   std::greater<int>()));
        EXPECT_GT(log.buffered[infosWhenFed], 0);
        EXPECT_EQ(log.buffered.back(), 0);
    }
}

// While paused no picture comes and the clock stands: after the pause the
// pictures go on at their pace from where they stopped, with no burst.
TEST(VxPlayPlayback, PauseFreezesTime)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 320, 240, 4);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const std::vector<std::string> expected = ffmpegMd5s(clip);
    CPort port;
    CSinkRecorder sink(0, 0, false);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 16 * 1024 * 1024), 1);
    ASSERT_EQ(PLAY_SetStreamMode(port.get(), PLAY_STREAM_PLAYBACK), 1);
    EXPECT_EQ(PLAY_Pause(port.get(), 1), 0) << "not playing yet";
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_ORDER);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    std::mt19937 random(5);
    ASSERT_TRUE(feed(port.get(), wrap(codec, 320, 240, units).stream, random));
    ASSERT_TRUE(sink.waitFor(25));
    EXPECT_EQ(PLAY_Pause(port.get(), 1), 1);
    const Clock::time_point paused = Clock::now();
    // A picture on its way when the pause came may still land.
    const size_t atPause = sink.count() + 1;
    ASSERT_TRUE(Orvik::Test::eventually([&] { return Clock::now() - paused > std::chrono::seconds(1); }));
    EXPECT_LE(sink.count(), atPause);
    const Clock::time_point resumed = Clock::now();
    EXPECT_EQ(PLAY_Pause(port.get(), 0), 1);
    ASSERT_TRUE(sink.waitFor(units.size()));
    EXPECT_EQ(sink.md5s(), expected);
    const std::vector<Clock::time_point> times = sink.times();
    size_t soonAfter = 0;
    for (const Clock::time_point& t : times) {
        soonAfter += t > resumed && t < resumed + std::chrono::milliseconds(100) ? 1 : 0;
    }
    // About 25 frames were due during the pause: a burst brings them all;
    // a decode thread held up by a loaded machine brings a few late ones.
    EXPECT_LE(soonAfter, 10u) << "the frames due during the pause came in a burst";
    EXPECT_GE(times.back() - times.front(), std::chrono::milliseconds(1000 + 40 * 40))
        << "the pause did not hold the clock";
}

// The port's last picture as .jpg, .png and .bmp against ffmpeg's last
// frame, by ImageMagick's compare.
TEST(VxPlaySnapshot, FilesMatchFfmpegFrame)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 640, 360, 2);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    Orvik::Test::CTempDir dir;
    const std::string reference = dir.path("ffmpeg.png");
    Orvik::Test::commandOutput("ffmpeg -v error -i '" + clip + "' -vf 'select=eq(n\\," +
                               std::to_string(units.size() - 1) + ")' -frames:v 1 -y '" + reference + "'");
    ASSERT_GT(Orvik::Test::fileSize(reference), 0);

    CPort port;
    CSinkRecorder sink(0, 0, false);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 8 * 1024 * 1024), 1);
    EXPECT_EQ(PLAY_Snapshot(port.get(), dir.path("none.png").c_str(), 1), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_NO_PICTURE);
    ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
    ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
    std::mt19937 random(9);
    ASSERT_TRUE(feed(port.get(), wrap(codec, 640, 360, units).stream, random));
    ASSERT_TRUE(sink.waitFor(units.size()));

    const struct {
        const char* name;
        double minPsnr;
    } cases[] = {{"snap.jpg", 35.0}, {"snap.png", 40.0}, {"snap.bmp", 40.0}, {"SNAP.JPEG", 35.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        ASSERT_EQ(PLAY_Snapshot(port.get(), path.c_str(), 1), 1);
        const std::string probe =
            Orvik::Test::commandOutput("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'");
        EXPECT_EQ(probe, "640,360\n");
        const std::string text = Orvik::Test::commandOutput("compare -metric PSNR '" + path + "' '" + reference +
                                                            "' null: 2>&1");
        const double value = text.find("inf") != std::string::npos ? 100.0 : std::atof(text.c_str());
        EXPECT_GE(value, c.minPsnr) << text;
        ::testing::Test::RecordProperty(std::string("psnr ") + c.name, std::to_string(value));
    }
    EXPECT_EQ(PLAY_Snapshot(port.get(), dir.path("snap.gif").c_str(), 1), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_PARAMETER);
    EXPECT_EQ(PLAY_Snapshot(port.get(), dir.path("no/such/folder/snap.png").c_str(), 1), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_FILE);
}

std::atomic<int> signChecks{0};

void onSignCheck(long, long, long result, void* user)
{
    EXPECT_EQ(result, 0);
    EXPECT_EQ(user, &signChecks);
    ++signChecks;
}

// Key frames encrypted by the frame encryption decode equal with the key;
// with a wrong key, or none, each one calls the sign check and nothing shows.
TEST(VxPlayDecrypt, KeyDecryptsFramesAndAWrongOneIsTold)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 640, 360, 2);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const std::vector<std::string> expected = ffmpegMd5s(clip);
    const char key[] = "0123456789abcdef";
    StreamSvr::FrameEncryptConfig config = {};
    config.algorithm = 1;
    config.mode = 1; // key frames
    config.offset = 0;
    config.length = 1024;
    std::memcpy(config.key, key, 16);

    StreamSvr::CVxavFrameBuilder builder = builderFor(codec, 640, 360);
    Bytes input;
    size_t encrypted = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        Bytes frame = vxavFrame(builder, units[i], static_cast<uint32_t>(1000 + i), static_cast<uint16_t>(i * 40));
        Memory::CPacket outside(frame.data(), frame.size(), Memory::CPacket::ReleaseProc());
        StreamSvr::CMediaFrame plain(Stream::CMediaFrame(outside, 0, frame.size()));
        plain.setType(units[i].type);
        StreamSvr::CMediaFrame out;
        ASSERT_EQ(StreamSvr::encryptFrameV2(plain, out, config), 0);
        encrypted += out.size() != frame.size() ? 1 : 0;
        input.insert(input.end(), out.getBuffer(), out.getBuffer() + out.size());
    }
    ASSERT_EQ(encrypted, 2u);

    const struct {
        const char* name;
        const char* key;
        bool shows;
    } cases[] = {{"right key", key, true}, {"wrong key", "0123456789abcdeg", false}, {"no key", nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signChecks = 0;
        CPort port;
        CSinkRecorder sink(0, 0, false);
        ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, 8 * 1024 * 1024), 1);
        ASSERT_EQ(PLAY_SetRealTimeParams(port.get(), 240, 0, 600000, 0), 1);
        if (c.key != nullptr) {
            ASSERT_EQ(PLAY_SetDecryptKey(port.get(), c.key, 16), 1);
        }
        ASSERT_EQ(PLAY_SetSignCheckCallBack(port.get(), onSignCheck, &signChecks), 1);
        ASSERT_EQ(PLAY_Play(port.get(), sink.handle()), 1);
        std::mt19937 random(13);
        ASSERT_TRUE(feed(port.get(), input, random));
        if (c.shows) {
            ASSERT_TRUE(sink.waitFor(units.size()));
            EXPECT_EQ(sink.md5s(), expected);
            EXPECT_EQ(signChecks.load(), 0);
        } else {
            ASSERT_TRUE(Orvik::Test::eventually([] { return signChecks.load() >= 2; }));
            ASSERT_EQ(PLAY_Stop(port.get()), 1);
            EXPECT_EQ(sink.count(), 0u);
            EXPECT_EQ(signChecks.load(), 2);
        }
    }
    CPort port;
    EXPECT_EQ(PLAY_SetDecryptKey(port.get(), key, 15), 0);
    EXPECT_EQ(PLAY_GetLastError(port.get()), PLAY_ERR_PARAMETER);
}

// Calls out of order or with bad values fail with their error and change nothing.
TEST(VxPlayPorts, CallErrors)
{
    const unsigned char byte = 0;
    EXPECT_EQ(PLAY_GetFreePort(nullptr), 0);
    EXPECT_EQ(PLAY_OpenStream(-1, nullptr, 0, 1 << 20), 0);
    EXPECT_EQ(PLAY_GetLastError(PLAY_MAX_PORTS), PLAY_ERR_PORT);
    {
        CPort port;
        const long p = port.get();
        EXPECT_EQ(PLAY_InputData(p, &byte, 1), 0);
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_ORDER);
        EXPECT_EQ(PLAY_Play(p, nullptr), 0);
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_ORDER);
        EXPECT_EQ(PLAY_OpenStream(p, nullptr, 0, 1024), 0);
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_PARAMETER);
        EXPECT_EQ(PLAY_SetMemMinimized(p), 1);
        ASSERT_EQ(PLAY_OpenStream(p, nullptr, 0, PLAY_MIN_BUFFER), 1);
        EXPECT_EQ(PLAY_SetMemMinimized(p), 0) << "only before open";
        EXPECT_EQ(PLAY_OpenStream(p, nullptr, 0, PLAY_MIN_BUFFER), 0);
        EXPECT_EQ(PLAY_InputData(p, nullptr, 1), 0);
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_PARAMETER);
        const Bytes full(PLAY_MIN_BUFFER, 0);
        EXPECT_EQ(PLAY_InputData(p, full.data(), PLAY_MIN_BUFFER), static_cast<int>(PLAY_MIN_BUFFER));
        EXPECT_EQ(PLAY_InputData(p, &byte, 1), 0);
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_BUFFER_FULL);
        EXPECT_EQ(PLAY_ResetBuffer(p, 1), 1);
        EXPECT_EQ(PLAY_InputData(p, &byte, 1), 1) << "the reset emptied the buffer";
        EXPECT_EQ(PLAY_ResetBuffer(p, 5), 0);
        EXPECT_EQ(PLAY_SetStreamMode(p, 2), 0);
        EXPECT_EQ(PLAY_SetSpeed(p, 32.0f), 0);
        EXPECT_EQ(PLAY_SetSpeed(p, 0.5f), 1);
        EXPECT_EQ(PLAY_SetWaitThreshold(p, 100, 50), 0);
        EXPECT_EQ(PLAY_SetWaitThreshold(p, 10000, 20000), 1);
        EXPECT_EQ(PLAY_SetLargePicture(p, 2), 1);
        EXPECT_EQ(PLAY_PortCommand(p), 1);
        EXPECT_EQ(PLAY_Stop(p), 0) << "not playing";
        EXPECT_EQ(PLAY_CleanScreen(p, 0.0f, 0.0f, 0.0f, 256.0f, 0), 0);
        EXPECT_EQ(PLAY_CleanScreen(p, 0.0f, 0.0f, 0.0f, 255.0f, 0), 1);
        EXPECT_EQ(PLAY_ViewResolutionChanged(p, 640, 360, 0), 0) << "no sink";
        EXPECT_EQ(PLAY_GetLastError(p), PLAY_ERR_SINK);
    }
    long port = -1;
    ASSERT_EQ(PLAY_GetFreePort(&port), 1);
    ASSERT_EQ(PLAY_ReleasePort(port), 1);
    EXPECT_EQ(PLAY_ReleasePort(port), 0);
    EXPECT_EQ(PLAY_OpenStream(port, nullptr, 0, 1 << 20), 0);
    EXPECT_EQ(PLAY_GetLastError(port), PLAY_ERR_PORT);
    std::vector<long> ports;
    for (long p = 0; PLAY_GetFreePort(&p) == 1;) {
        ports.push_back(p);
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(PLAY_MAX_PORTS));
    for (long p : ports) {
        EXPECT_EQ(PLAY_ReleasePort(p), 1);
    }
}

// Bytes the splitter holds of a frame still incomplete no longer count
// against the buffer: a frame larger than the buffer still gets in whole.
TEST(VxPlayPorts, FrameLargerThanTheBufferGetsIn)
{
    const Codec& codec = h264NoBCodec();
    StreamSvr::CVxavFrameBuilder builder = builderFor(codec, 640, 360);
    const Unit big{Bytes(3 * PLAY_MIN_BUFFER, 0x55), 'P'};
    const Bytes frame = vxavFrame(builder, big, 1, 0);
    CPort port;
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, PLAY_MIN_BUFFER), 1);
    ASSERT_EQ(PLAY_Play(port.get(), nullptr), 1);
    const size_t piece = PLAY_MIN_BUFFER * 3 / 4;
    for (size_t at = 0; at < frame.size(); at += piece) {
        const size_t size = std::min(piece, frame.size() - at);
        EXPECT_TRUE(Orvik::Test::eventually(
            [&] { return PLAY_InputData(port.get(), frame.data() + at, size) == static_cast<int>(size); }))
            << "at " << at;
    }
}

std::atomic<int> sinkPictures{0};
void onSinkPicture(PLAY_HWND, long, const unsigned char* bgra, int width, int height, int stride, void*)
{
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    EXPECT_EQ(stride, 256);
    const unsigned char colour[4] = {30, 20, 10, 255}; // B, G, R, A
    EXPECT_EQ(std::memcmp(bgra, colour, 4), 0);
    EXPECT_EQ(std::memcmp(bgra + (height - 1) * stride + (width - 1) * 4, colour, 4), 0);
    ++sinkPictures;
}

// Sinks by handle: one registration each; clean screen paints the colour at
// the sink's size; an unregistered sink gets nothing.
TEST(VxPlayPorts, FrameSinks)
{
    int surface = 0;
    PLAY_HWND handle = &surface;
    EXPECT_EQ(PLAY_RegisterFrameSink(nullptr, 0, 0, onSinkPicture, nullptr), 0);
    EXPECT_EQ(PLAY_RegisterFrameSink(handle, 0, 0, nullptr, nullptr), 0);
    ASSERT_EQ(PLAY_RegisterFrameSink(handle, 32, 32, onSinkPicture, nullptr), 1);
    EXPECT_EQ(PLAY_RegisterFrameSink(handle, 32, 32, onSinkPicture, nullptr), 0);
    CPort port;
    ASSERT_EQ(PLAY_ChangeWindow(port.get(), handle), 1);
    ASSERT_EQ(PLAY_ViewResolutionChanged(port.get(), 64, 48, 0), 1);
    sinkPictures = 0;
    ASSERT_EQ(PLAY_CleanScreen(port.get(), 10.0f, 20.0f, 30.0f, 255.0f, 0), 1);
    EXPECT_EQ(sinkPictures, 1);
    ASSERT_EQ(PLAY_OpenStream(port.get(), nullptr, 0, PLAY_MIN_BUFFER), 1);
    ASSERT_EQ(PLAY_Play(port.get(), handle), 1);
    ASSERT_EQ(PLAY_CleanScreen(port.get(), 10.0f, 20.0f, 30.0f, 255.0f, 0), 1);
    ASSERT_TRUE(Orvik::Test::eventually([] { return sinkPictures == 2; }));
    ASSERT_EQ(PLAY_UnregisterFrameSink(handle), 1);
    EXPECT_EQ(PLAY_UnregisterFrameSink(handle), 0);
    ASSERT_EQ(PLAY_Stop(port.get()), 1);
    ASSERT_EQ(PLAY_CleanScreen(port.get(), 10.0f, 20.0f, 30.0f, 255.0f, 0), 1);
    EXPECT_EQ(sinkPictures, 2);
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
