// Clearing callbacks, stop, close and release while the port decodes, from
// the test's thread and from inside the callbacks themselves: once the call
// returned (or, inside a callback, once that callback returned) no callback
// of what was cleared comes, and nothing waits for itself. Meant for the
// sanitizer builds as much as the plain one.
#include <atomic>

#include "platform/vxplay/tests/VxPlayTestSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

enum Action {
    clearDecodeOutside,   // null decode-info callback from the test's thread
    stopOutside,          // stop from the test's thread
    releaseOutside,       // release, still playing, from the test's thread
    clearDecodeInside,    // null decode-info callback from inside it
    stopInsideDecode,     // stop from inside the decode-info callback
    releaseInsideData,    // release from inside the stream-data callback
    stopInsideSink,       // stop and unregister the sink from inside the sink
    actionCount,
};

struct Cycle {
    long port = -1;
    Action action = clearDecodeOutside;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    // Set once a callback of the kind may no longer come.
    std::atomic<bool> decodeClosed{false};
    std::atomic<bool> allClosed{false};
    std::atomic<int> late{0};
};

void onDecode(long port, long, PLAY_FRAME_INFO*, void* user)
{
    auto* cycle = static_cast<Cycle*>(user);
    if (cycle->decodeClosed || cycle->allClosed) {
        ++cycle->late;
    }
    ++cycle->calls;
    if (cycle->action == clearDecodeInside && !cycle->done) {
        EXPECT_EQ(PLAY_SetDecodeCallBack(port, nullptr, nullptr), 1);
        cycle->decodeClosed = true;
        cycle->done = true;
    } else if (cycle->action == stopInsideDecode && !cycle->done) {
        EXPECT_EQ(PLAY_Stop(port), 1);
        cycle->allClosed = true;
        cycle->done = true;
    }
}

void onStreamData(long port, const unsigned char*, long, long, long, void* user)
{
    auto* cycle = static_cast<Cycle*>(user);
    if (cycle->allClosed) {
        ++cycle->late;
    }
    if (cycle->action == releaseInsideData && cycle->calls > 0 && !cycle->done) {
        EXPECT_EQ(PLAY_ReleasePort(port), 1);
        cycle->allClosed = true;
        cycle->done = true;
    }
}

void onPicture(PLAY_HWND handle, long port, const unsigned char*, int, int, int, void* user)
{
    auto* cycle = static_cast<Cycle*>(user);
    if (cycle->allClosed) {
        ++cycle->late;
    }
    if (cycle->action == stopInsideSink && !cycle->done) {
        EXPECT_EQ(PLAY_Stop(port), 1);
        EXPECT_EQ(PLAY_UnregisterFrameSink(handle), 1);
        cycle->allClosed = true;
        cycle->done = true;
    }
}

TEST(VxPlayCycles, CallbacksClearedStoppedAndReleasedWhileDecoding)
{
    const Codec& codec = h264NoBCodec();
    const std::string clip = makeClip(codec, 160, 120, 1);
    const std::vector<Unit> units = accessUnits(clip, codec.id);
    const Bytes stream = wrap(codec, 160, 120, units).stream;
    const size_t half = stream.size() / 2;
    constexpr int kCycles = 1000;
    int late = 0;
    for (int i = 0; i < kCycles; ++i) {
        Cycle cycle;
        cycle.action = static_cast<Action>(i % actionCount);
        SCOPED_TRACE(i);
        ASSERT_EQ(PLAY_GetFreePort(&cycle.port), 1);
        const long port = cycle.port;
        ASSERT_EQ(PLAY_RegisterFrameSink(&cycle, 0, 0, onPicture, &cycle), 1);
        ASSERT_EQ(PLAY_SetRealTimeParams(port, 240, 0, 600000, 0), 1);
        ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 4 * 1024 * 1024), 1);
        ASSERT_EQ(PLAY_SetDecodeCallBack(port, onDecode, &cycle), 1);
        ASSERT_EQ(PLAY_SetStreamDataCallBack(port, onStreamData, &cycle), 1);
        ASSERT_EQ(PLAY_Play(port, &cycle), 1);
        // The second half comes after the first pictures, so that callbacks
        // are under way when the action hits.
        ASSERT_EQ(PLAY_InputData(port, stream.data(), half), static_cast<int>(half));
        ASSERT_TRUE(Orvik::Test::eventually([&] { return cycle.calls > 0; }));
        ASSERT_EQ(PLAY_InputData(port, stream.data() + half, stream.size() - half),
                  static_cast<int>(stream.size() - half));
        switch (cycle.action) {
        case clearDecodeOutside:
            ASSERT_EQ(PLAY_SetDecodeCallBack(port, nullptr, nullptr), 1);
            cycle.decodeClosed = true;
            break;
        case stopOutside:
            ASSERT_EQ(PLAY_Stop(port), 1);
            cycle.allClosed = true;
            break;
        case releaseOutside:
            ASSERT_EQ(PLAY_ReleasePort(port), 1);
            cycle.allClosed = true;
            break;
        default:
            ASSERT_TRUE(Orvik::Test::eventually([&] { return cycle.done.load(); }));
            break;
        }
        if (cycle.action != releaseOutside && cycle.action != releaseInsideData) {
            PLAY_Stop(port);
            cycle.allClosed = true;
            EXPECT_EQ(PLAY_CloseStream(port), 1);
            EXPECT_EQ(PLAY_ReleasePort(port), 1);
        }
        if (cycle.action != stopInsideSink) {
            EXPECT_EQ(PLAY_UnregisterFrameSink(&cycle), 1);
        }
        late += cycle.late;
    }
    EXPECT_EQ(late, 0) << "callbacks after they were cleared";
    // A port released from inside its callback is free again.
    std::vector<long> ports;
    for (long p = 0; PLAY_GetFreePort(&p) == 1;) {
        ports.push_back(p);
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(PLAY_MAX_PORTS));
    for (long p : ports) {
        PLAY_ReleasePort(p);
    }
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
