// CSPBuffer, CSPByteArray and CLogicData: growth steps, straddling reads,
// the kept tail and the pointers handed out within one pass.
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/core/LogicData.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/core/SPMutex.h"

namespace Orvik {
namespace StreamParser {
namespace {

// Byte i holds first + i modulo 256, because iota steps a uint8_t. A value therefore tells where
// its byte came from, and counting(300000, 10) wraps past 255 many times.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(SPBufferTest, GrowthSteps)
{
    // The steps expected of Grow: an empty buffer gets 16384, 16384 and 256000 double, and 300000
    // gains a fixed 65536 to reach 365536.
    struct Case {
        uint32_t capacity;
        uint32_t grown;
    } cases[] = { { 0, 16384 }, { 16384, 32768 }, { 256000, 512000 }, { 300000, 365536 } };
    for (const Case& c : cases) {
        CSPBuffer buffer;
        // The zero case skips Reserve, so Grow has to make the first allocation itself.
        if (c.capacity > 0) {
            ASSERT_EQ(SP_OK, buffer.Reserve(c.capacity));
            std::vector<uint8_t> bytes = counting(100);
            ASSERT_EQ(SP_OK, buffer.Append(bytes.data(), 100));
        }
        ASSERT_EQ(SP_OK, buffer.Grow(false)) << c.capacity;
        EXPECT_EQ(c.grown, buffer.capacity()) << c.capacity;
        // Growth must carry over the used count as well as the 100 bytes already written.
        if (c.capacity > 0) {
            ASSERT_EQ(100u, buffer.used());
            EXPECT_EQ(counting(100), std::vector<uint8_t>(buffer.data(), buffer.data() + 100));
        }
    }
}

TEST(SPBufferTest, AppendRefusesWhatWriteGrowsFor)
{
    CSPBuffer buffer;
    ASSERT_EQ(SP_OK, buffer.Reserve(8));
    std::vector<uint8_t> bytes = counting(12);
    ASSERT_EQ(SP_OK, buffer.Append(bytes.data(), 8));
    EXPECT_EQ(SP_ERR_BUFFER_FULL, buffer.Append(bytes.data(), 1));
    EXPECT_EQ(8u, buffer.used());
    EXPECT_EQ(8u, buffer.capacity());
    // The buffer is full here, 8 of 8, yet the answer is the argument error and not
    // SP_ERR_BUFFER_FULL: the pointer is judged before the room.
    EXPECT_EQ(SP_ERR_ARGUMENT, buffer.Append(nullptr, 1));
    EXPECT_EQ(SP_ERR_ARGUMENT, buffer.Write(nullptr, 1, false));
    // Four more bytes need 12 in all. Write grows 8 by one doubling to 16, where Append refused
    // even a single byte.
    ASSERT_EQ(SP_OK, buffer.Write(bytes.data() + 8, 4, false));
    EXPECT_EQ(16u, buffer.capacity());
    EXPECT_EQ(bytes, std::vector<uint8_t>(buffer.data(), buffer.data() + 12));
    // A capacity large enough is kept, its bytes with it.
    ASSERT_EQ(SP_OK, buffer.Reserve(4));
    EXPECT_EQ(0u, buffer.used());
    EXPECT_EQ(16u, buffer.capacity());
    EXPECT_EQ(1, buffer.data()[1]);
}

TEST(SPByteArrayTest, AssignAndCopies)
{
    CSPByteArray array;
    std::vector<uint8_t> bytes = counting(16);
    ASSERT_EQ(SP_OK, array.Assign(bytes.data(), 16));
    // The vector has only 16 bytes, so 17 must be refused before anything is read. The copy taken
    // next shows that the refusal left the earlier contents in place.
    EXPECT_EQ(SP_ERR_ARGUMENT, array.Assign(bytes.data(), 17));
    CSPByteArray copy(array);
    ASSERT_NE(array.data(), copy.data());
    EXPECT_EQ(0, memcmp(copy.data(), bytes.data(), 16));
    // Resizing the original must not reach the copy, which owns separate storage and stays at 16
    // bytes.
    ASSERT_EQ(SP_OK, array.Alloc(4));
    EXPECT_EQ(4u, array.length());
    EXPECT_EQ(16u, copy.length());
}

TEST(SPMutexTest, Recursive)
{
    CSPMutex mutex;
    CSPAutoMutexLock outer(&mutex);
    // The same thread takes the mutex a second time; one that is not recursive would block here
    // for good.
    CSPAutoMutexLock inner(&mutex);
    inner.Unlock();
    inner.Unlock();
}

// A logical input of `kept` bytes carried over and `input` new ones.
class LogicDataTest : public testing::Test {
protected:
    // Kept bytes can only come from an earlier input, so they are fed first and saved whole with
    // SaveRemain(0). A failed ASSERT leaves this helper only, not the test that called it.
    void start(const std::vector<uint8_t>& kept, std::vector<uint8_t>& input)
    {
        ASSERT_EQ(SP_OK, m_data.Init(0));
        m_first = kept;
        if (!m_first.empty()) {
            ASSERT_EQ(SP_OK, m_data.SetInputData(m_first.data(), static_cast<int>(m_first.size())));
            ASSERT_EQ(SP_OK, m_data.SaveRemain(0));
        }
        ASSERT_EQ(SP_OK, m_data.SetInputData(input.data(), static_cast<int>(input.size())));
    }

    CLogicData m_data;
    std::vector<uint8_t> m_first;
};

TEST_F(LogicDataTest, StraddlingReadMovesInputBytesIntoKept)
{
    std::vector<uint8_t> input = counting(100, 10);
    start(counting(10), input);
    ASSERT_EQ(110, m_data.GetSize());
    // Positions 8 and 9 lie in kept, 10 and 11 in the input. One pointer can cover all four only
    // once the two input bytes are moved behind the kept ones.
    uint8_t* at = m_data.GetData(8, 4);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ((std::vector<uint8_t> { 8, 9, 10, 11 }), std::vector<uint8_t>(at, at + 4));
    EXPECT_NE(input.data(), at);
    EXPECT_EQ(110, m_data.GetSize());
    // Kept now holds 12 bytes; the input starts at its third byte.
    EXPECT_EQ(input.data() + 2, m_data.GetData(12, 1));
    // The range now lies wholly in kept, so asking again moves nothing and gives the same pointer.
    EXPECT_EQ(at, m_data.GetData(8, 4));
    // Values were chosen to equal their logical positions, so a byte lost or doubled at the seam
    // shows at once. 109 still fits in a byte.
    for (int pos = 0; pos < 110; ++pos) {
        ASSERT_EQ(pos, m_data.GetByte(pos));
    }
    uint16_t value = 0;
    ASSERT_TRUE(m_data.GetU16BE(9, &value));
    EXPECT_EQ(0x090A, value);
}

TEST_F(LogicDataTest, RangeChecks)
{
    std::vector<uint8_t> input = counting(20);
    start({}, input);
    // A position must lie inside the data even when no bytes are asked for: 0+0 is valid, 20+0 is
    // not. 19+2 would end at 21, one past the 20 there are.
    struct Case {
        int pos;
        int n;
        bool valid;
    } cases[] = { { 0, 0, true }, { 0, 20, true }, { 19, 1, true }, { 19, 2, false }, { 20, 0, false },
        { -1, 1, false }, { 0, 21, false }, { 5, -1, false } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, m_data.GetData(c.pos, c.n) != nullptr) << c.pos << "+" << c.n;
    }
    // Out of range reads as 0, which a caller cannot tell from a real zero byte.
    EXPECT_EQ(0, m_data.GetByte(20));
    EXPECT_EQ(0, m_data.GetByte(-1));

    CLogicData empty;
    ASSERT_EQ(SP_OK, empty.Init(0));
    uint8_t none = 0;
    ASSERT_EQ(SP_OK, empty.SetInputData(&none, 0));
    // With a size of 0 even position 0 is outside, unlike the 0+0 case above.
    EXPECT_EQ(nullptr, empty.GetData(0, 0));
    EXPECT_EQ(SP_ERR_MEMORY, empty.SetInputData(nullptr, 5));
}

TEST_F(LogicDataTest, SavedTailAdvancesTheStreamOffset)
{
    std::vector<uint8_t> input = counting(30);
    start({}, input);
    EXPECT_EQ(SP_ERR_ARGUMENT, m_data.SaveRemain(30));
    // Keeping from position 26 leaves 30 - 26 = 4 bytes and moves the stream offset to 26.
    // Position 30 was refused as there is no byte there.
    ASSERT_EQ(SP_OK, m_data.SaveRemain(26));
    uint8_t* tail = nullptr;
    int length = 0;
    ASSERT_EQ(SP_OK, m_data.GetRemain(&tail, &length));
    ASSERT_EQ(4, length);
    EXPECT_EQ(26, tail[0]);

    std::vector<uint8_t> next = counting(10, 30);
    ASSERT_EQ(SP_OK, m_data.SetInputData(next.data(), 10));
    EXPECT_EQ(14, m_data.GetSize());
    EXPECT_EQ(26, m_data.GetByte(0));
    // Positions count from the first kept byte, which is stream byte 26: body 26 + 6 = 32, frame
    // 26 + 2 = 28.
    m_data.SetFramePos(6, 2);
    int64_t body = 0;
    int64_t frame = 0;
    m_data.GetFrameFilePos(&body, &frame);
    EXPECT_EQ(32, body);
    EXPECT_EQ(28, frame);

    // A refused keep leaves the offset where it was.
    EXPECT_EQ(SP_ERR_ARGUMENT, m_data.SaveRemain(-3));
    std::vector<uint8_t> third = counting(4);
    ASSERT_EQ(SP_OK, m_data.SetInputData(third.data(), 4));
    m_data.SetFramePos(0, 0);
    m_data.GetFrameFilePos(&body, &frame);
    EXPECT_EQ(26, frame);
}

// Two straddling reads in one pass grow kept twice: what the first read
// answered stays readable until the next input.
TEST_F(LogicDataTest, PointersSurviveEveryGrowthOfAPass)
{
    std::vector<uint8_t> input = counting(300000, 10);
    start(counting(10), input);
    uint8_t* first = m_data.GetData(0, 10);
    ASSERT_NE(nullptr, first);
    // The straddling reads need kept to hold 20008, 40008 and then 200008 bytes. Storage that
    // moves on growth must leave the older blocks alive, or the earlier pointers would dangle.
    uint8_t* second = m_data.GetData(8, 20000);
    ASSERT_NE(nullptr, second);
    uint8_t* third = m_data.GetData(8, 40000);
    ASSERT_NE(nullptr, third);
    uint8_t* fourth = m_data.GetData(8, 200000);
    ASSERT_NE(nullptr, fourth);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(i, first[i]) << i;
    }
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(8 + i), second[i]) << i;
    }
    for (int i = 0; i < 40000; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(8 + i), third[i]) << i;
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
