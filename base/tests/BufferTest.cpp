/*
 * Checks CBuffer's size, capacity and contents as it grows, while it is empty and when memory
 * cannot be had. The growth test runs lists of operations and keeps a plain vector beside the
 * buffer as the expected contents. The other tests append pieces of one fixed text and read them
 * back through contents(). The failure test also compares the printed messages, which it collects
 * with CPrintCapture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/Memory/Buffer.h"
#include "base/tests/TestSupport.h"

using Orvik::Memory::CBuffer;
using Orvik::Test::CPrintCapture;

namespace {

const char text[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// getBuffer() returns null while no bytes are in use, even if a block exists, and that reads as an
// empty string here.
std::string contents(const CBuffer& buffer)
{
    return buffer.getBuffer() != nullptr
               ? std::string(reinterpret_cast<const char*>(buffer.getBuffer()), buffer.size())
               : std::string();
}

} // namespace

TEST(Buffer, GrowthFollowsTheStep)
{
    // Each step: an operation, then the expected size and capacity.
    enum Op { put, resize, reserve, step };
    struct Step {
        Op op;
        size_t value;
        size_t size;
        size_t capacity;
    };
    // Capacities follow from the step. With a step of 1000, 10 + 995 = 1005 bytes need 2000;
    // without a step the capacity is just what is needed. Setting a step on an empty buffer
    // allocates at once, but on one with data it waits for the next growth: 5 bytes stay at
    // capacity 5, then 6 need 100 and 206 need 300. reserve takes the exact figure, and no
    // operation here lowers the capacity.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"step set first", {{step, 1000, 0, 1000}, {put, 10, 10, 1000}, {put, 995, 1005, 2000}}},
        {"no step", {{put, 10, 10, 10}, {put, 1, 11, 11}}},
        {"resize rounds to the step", {{step, 16, 0, 16}, {resize, 17, 17, 32}, {resize, 3, 3, 32}}},
        {"reserve ignores the step", {{step, 16, 0, 16}, {reserve, 17, 0, 17}, {reserve, 5, 0, 17}}},
        {"first reserve", {{reserve, 20, 0, 20}, {put, 20, 20, 20}, {put, 1, 21, 21}}},
        {"first resize", {{resize, 7, 7, 7}, {resize, 0, 0, 7}, {put, 8, 8, 8}}},
        {"step after data", {{put, 5, 5, 5}, {step, 100, 5, 5}, {put, 1, 6, 100}, {put, 200, 206, 300}}},
    };
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) {
        // The values repeat only after 256 bytes, so bytes copied to a slightly wrong place show
        // up. No put in the lists may be larger than this vector.
        data[i] = static_cast<uint8_t>(i * 13);
    }
    for (const Case& c : cases) {
        CBuffer buffer;
        std::vector<uint8_t> expected;
        for (const Step& s : c.steps) {
            switch (s.op) {
            case put:
                EXPECT_EQ(buffer.putBuffer(data.data(), s.value), s.value) << c.name;
                expected.insert(expected.end(), data.begin(), data.begin() + s.value);
                break;
            case resize:
                EXPECT_TRUE(buffer.resize(s.value)) << c.name;
                // The vector fills new bytes with 0 while the buffer leaves them unset. A put
                // after a growing resize would compare the two, so the one list that puts after a
                // resize goes back to 0 first.
                expected.resize(s.value, 0);
                break;
            case reserve:
                EXPECT_TRUE(buffer.reserve(s.value)) << c.name;
                break;
            case step:
                EXPECT_TRUE(buffer.setIncreasedSize(s.value)) << c.name;
                break;
            }
            EXPECT_EQ(buffer.size(), s.size) << c.name;
            EXPECT_EQ(buffer.capacity(), s.capacity) << c.name;
            // Bytes in use survive every growth (resized ones are not compared: uninitialised).
            size_t kept = std::min(expected.size(), buffer.size());
            if (s.op != resize && kept > 0) {
                EXPECT_EQ(memcmp(buffer.getBuffer(), expected.data(), kept), 0) << c.name;
            }
        }
        expected.clear();
    }
}

TEST(Buffer, EmptyStates)
{
    CBuffer buffer;
    EXPECT_EQ(buffer.getBuffer(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);

    ASSERT_EQ(buffer.putBuffer(text, 5), 5u);
    EXPECT_EQ(contents(buffer), "01234");
    ASSERT_TRUE(buffer.resize(0));
    EXPECT_EQ(buffer.getBuffer(), nullptr) << "no bytes in use, although a block exists";
    EXPECT_EQ(buffer.capacity(), 5u);
    // The block left by resize(0) is used again from its start, so none of the old "01234" may
    // appear.
    ASSERT_EQ(buffer.putBuffer(text + 10, 3), 3u);
    EXPECT_EQ(contents(buffer), "abc");

    // Unlike resize(0), clear() also gives up the block, so the capacity drops to 0.
    buffer.clear();
    EXPECT_EQ(buffer.getBuffer(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
    // A null source is refused before anything is allocated, which the capacity of 0 confirms.
    EXPECT_EQ(buffer.putBuffer(nullptr, 3), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(Buffer, ManySmallAppends)
{
    CBuffer buffer;
    buffer.setIncreasedSize(64);
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        // Lengths run from 0 to 36. The text has 36 characters, so the longest append takes all of
        // it without its terminator, and the empty ones must succeed as well.
        size_t len = static_cast<size_t>(i % 37);
        ASSERT_EQ(buffer.putBuffer(text, len), len);
        expected.append(text, len);
        ASSERT_EQ(buffer.capacity() % 64, 0u);
    }
    EXPECT_EQ(contents(buffer), expected);
}

// Sizes that cannot be had leave the buffer as it was and say so.
TEST(Buffer, FailuresChangeNothing)
{
    // run returns true when the operation succeeds, so each case expects false. The line is
    // compared exactly as printed, leading blanks included. In the growing put, 10 bytes in use
    // plus SIZE_MAX - 5 wrap around to 4, which would seem to fit the block of 1000; the put has
    // to notice this before it copies from a text of 36 characters.
    struct Case {
        const char* name;
        bool withBlock;
        bool (*run)(CBuffer&);
        const char* line;
    } cases[] = {
        {"first put", false, [](CBuffer& b) { return b.putBuffer(text, SIZE_MAX) != 0; },
         " CBuffer putbuffer Malloc fail:\n"},
        {"growing put", true, [](CBuffer& b) { return b.putBuffer(text, SIZE_MAX - 5) != 0; },
         "CBuffer putbuffer ReMalloc fail:\n"},
        {"first resize", false, [](CBuffer& b) { return b.resize(SIZE_MAX); }, " CBuffer resize Malloc fail:\n"},
        {"growing resize", true, [](CBuffer& b) { return b.resize(SIZE_MAX); }, " CBuffer resize ReMalloc fail:\n"},
        {"first reserve", false, [](CBuffer& b) { return b.reserve(SIZE_MAX); }, " CBuffer resize Malloc fail:\n"},
        {"growing reserve", true, [](CBuffer& b) { return b.reserve(SIZE_MAX); }, " CBuffer reserve Malloc fail:\n"},
        {"first step", false, [](CBuffer& b) { return b.setIncreasedSize(SIZE_MAX); },
         " CBuffer setIncreasedSize Malloc fail:\n"},
    };
    for (const Case& c : cases) {
        CBuffer buffer;
        if (c.withBlock) {
            buffer.setIncreasedSize(1000);
            buffer.putBuffer(text, 10);
        }
        // Starts after the buffer is set up, so it collects just what the failing call prints.
        CPrintCapture capture;
        EXPECT_FALSE(c.run(buffer)) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name << ": " << capture.text();
        EXPECT_EQ(buffer.size(), c.withBlock ? 10u : 0u) << c.name;
        EXPECT_EQ(buffer.capacity(), c.withBlock ? 1000u : 0u) << c.name;
        if (c.withBlock) {
            EXPECT_EQ(contents(buffer), "0123456789") << c.name;
        }
    }
}
