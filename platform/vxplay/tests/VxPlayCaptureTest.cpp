// Audio capture from a pipe source of the test's own PulseAudio daemon made
// the default: known samples written into the pipe arrive byte-equal, in
// blocks of the asked size, at 8 and 16 kHz; close from inside the callback;
// arguments out of range and no server refused.
#include <algorithm>
#include <atomic>

#include "platform/vxplay/tests/VxPlayAudioSupport.h"

namespace Orvik {
namespace VxPlay {
namespace Test {
namespace {

struct Captured {
    std::mutex mutex;
    Bytes bytes;
    std::vector<unsigned long> lengths;
    // Closes capture from inside the callback after this many blocks (0: never).
    size_t closeAfter = 0;
    int closeResult = -1;
};

void onCapture(const char* data, unsigned long length, void* user)
{
    auto* captured = static_cast<Captured*>(user);
    size_t blocks = 0;
    {
        std::lock_guard<std::mutex> lock(captured->mutex);
        captured->bytes.insert(captured->bytes.end(), data, data + length);
        captured->lengths.push_back(length);
        blocks = captured->lengths.size();
    }
    if (captured->closeAfter != 0 && blocks == captured->closeAfter) {
        const int closed = PLAY_CloseAudioCapture();
        std::lock_guard<std::mutex> lock(captured->mutex);
        captured->closeResult = closed;
    }
}

// Where the pattern begins in what was captured; npos until all of it came.
size_t found(Captured& captured, const Bytes& pattern)
{
    std::lock_guard<std::mutex> lock(captured.mutex);
    const auto at = std::search(captured.bytes.begin(), captured.bytes.end(), pattern.begin(), pattern.begin() + 64);
    if (at == captured.bytes.end() || static_cast<size_t>(captured.bytes.end() - at) < pattern.size()) {
        return std::string::npos;
    }
    return static_cast<size_t>(at - captured.bytes.begin());
}

struct CaptureCase {
    const char* name;
    const char* source;
    int rate;
};

class VxPlayCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(VxPlayCapture, PipeSamplesArriveEqualInWholeBlocks)
{
    const CaptureCase& c = GetParam();
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    server.pactl(std::string("set-default-source ") + c.source);
    ASSERT_NE(server.pactl("info").find(std::string("Default Source: ") + c.source), std::string::npos);

    // Two seconds of random samples: one place only where they match.
    std::mt19937 random(static_cast<unsigned>(c.rate));
    const std::string noise = Orvik::Test::randomBytes(static_cast<size_t>(c.rate) * 2 * 2, random);
    const Bytes pattern(noise.begin(), noise.end());

    Captured captured;
    ASSERT_EQ(PLAY_OpenAudioCapture(onCapture, 16, c.rate, 1024, 0, &captured), 1);
    // Open already.
    EXPECT_EQ(PLAY_OpenAudioCapture(onCapture, 16, c.rate, 1024, 0, &captured), 0);
    // Two blocks of silence behind: the pattern's last block is whole then.
    Bytes written = pattern;
    written.resize(pattern.size() + 2 * 1024 * 2);
    CPipeWriter writer(server.path(std::string(c.source) + ".fifo"), written);
    const bool arrived =
        Orvik::Test::eventually([&] { return found(captured, pattern) != std::string::npos; }, 120000);
    writer.join();
    EXPECT_EQ(PLAY_CloseAudioCapture(), 1);
    EXPECT_EQ(PLAY_CloseAudioCapture(), 0);
    ASSERT_TRUE(arrived);

    std::lock_guard<std::mutex> lock(captured.mutex);
    const auto start = std::search(captured.bytes.begin(), captured.bytes.end(), pattern.begin(), pattern.end());
    EXPECT_NE(start, captured.bytes.end()) << "the samples arrived changed";
    for (unsigned long length : captured.lengths) {
        ASSERT_EQ(length, 1024u * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, VxPlayCapture,
                         ::testing::Values(CaptureCase{"8k", "mic", 8000}, CaptureCase{"16k", "mic16", 16000}),
                         [](const ::testing::TestParamInfo<CaptureCase>& info) { return info.param.name; });

TEST(VxPlayCaptureClose, FromInsideTheCallbackEndsCapture)
{
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    server.pactl("set-default-source mic");
    CPipeWriter writer(server.path("mic.fifo"), Bytes(8000 * 2 * 4, 0x11));
    Captured captured;
    captured.closeAfter = 3;
    ASSERT_EQ(PLAY_OpenAudioCapture(onCapture, 16, 8000, 1024, 0, &captured), 1);
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        std::lock_guard<std::mutex> lock(captured.mutex);
        return captured.closeResult != -1;
    }, 120000));
    EXPECT_EQ(captured.closeResult, 1);
    // Closed: open again works, and the first callback saw no more blocks.
    Captured again;
    ASSERT_EQ(PLAY_OpenAudioCapture(onCapture, 16, 8000, 1024, 0, &again), 1);
    writer.join();
    CPipeWriter more(server.path("mic.fifo"), Bytes(8000 * 2 * 4, 0x22));
    ASSERT_TRUE(Orvik::Test::eventually([&] {
        std::lock_guard<std::mutex> lock(again.mutex);
        return again.lengths.size() >= 2;
    }, 120000));
    EXPECT_EQ(PLAY_CloseAudioCapture(), 1);
    std::lock_guard<std::mutex> lock(captured.mutex);
    EXPECT_EQ(captured.lengths.size(), 3u);
}

TEST(VxPlayCaptureClose, RefusesBadArgumentsAndNoServer)
{
    CPulseServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    Captured captured;
    const struct {
        PLAY_AudioCaptureCallBack function;
        int bits;
        int rate;
        int samples;
    } refused[] = {
        {nullptr, 16, 8000, 1024}, {onCapture, 12, 8000, 1024}, {onCapture, 16, 0, 1024},
        {onCapture, 16, 8000, 0},  {onCapture, 16, 8000, 1025},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(PLAY_OpenAudioCapture(r.function, r.bits, r.rate, r.samples, 0, &captured), 0)
            << r.bits << " bits, " << r.rate << " Hz, " << r.samples << " samples";
    }
    EXPECT_EQ(PLAY_CloseAudioCapture(), 0);

    Orvik::Test::CTempDir dir("vxplay-nopulse");
    setenv("PULSE_SERVER", ("unix:" + dir.path("nowhere")).c_str(), 1);
    EXPECT_EQ(PLAY_OpenAudioCapture(onCapture, 16, 8000, 1024, 0, &captured), 0);
    EXPECT_EQ(PLAY_CloseAudioCapture(), 0);
    std::lock_guard<std::mutex> lock(captured.mutex);
    EXPECT_TRUE(captured.lengths.empty());
}

} // namespace
} // namespace Test
} // namespace VxPlay
} // namespace Orvik
