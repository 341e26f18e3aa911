// The frame list's queue cases as one table over real media frames.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "naa/FrameList.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::StreamSvr::CMediaFrame;
using Orvik::StreamSvr::CNAAMediaFrameImpl;

namespace {

// Builds the media frames that the tests push into a frame list, with level, size and sequence
// chosen by the caller. The table test runs each case's steps on a new list, compares every step's
// result, then the drop level, and last the levels that contents() pops. Two further tests follow
// one list through calls the table does not make: a refused reference level, and the delay,
// capacity, peek and dump answers.
CFrameList::FramePtr frame(int level, int bytes, int sequence)
{
    CMediaFrame media(static_cast<size_t>(bytes), CMediaFrame::memoryPacket);
    media.resize(static_cast<size_t>(bytes));
    CFrameList::FramePtr wrapped(new CNAAMediaFrameImpl(media));
    wrapped->setLevel(level);
    wrapped->setSequence(sequence);
    return wrapped;
}

// Levels of the queue, oldest first, priority frames as "A".
std::string contents(CFrameList& list)
{
    // Popping is the only look at the order, so the list is empty afterwards. Priority frames have
    // a negative level, which would otherwise show up as a number in the text.
    std::string text;
    CFrameList::FramePtr f;
    while (list.popFrame(f) == 0) {
        text += f->getLevel() < 0 ? "A" : std::to_string(f->getLevel());
    }
    return text;
}

enum Op { Push, ByCount, ByLength, DropFrame, ClearLength, ClearWithPriority, SetQueue, Shield, Algorithm };

struct Step {
    Op op;
    // What a and b mean depends on op: level and bytes for Push, level and limit for the two drops
    // by level, the algorithm and its parameter for Algorithm. The other operations read a alone.
    int a;
    int b;
    // Push and Algorithm answer 0 or -1, the drops by count a number of frames, clearLength and
    // setQueue the bytes removed.
    int result;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* left;
    // Drop level after the last step; 0 means that no drop is in force.
    int dropLevel;
};

// Take "no barrier sets the drop level": from 1, 2, 2 one level-2 frame is dropped, and the next
// level-2 push still answers 0 but is not queued. The level-1 push ends the drop, so the level-2
// frame after it stays and the queue reads "1212". A push result of 0 therefore does not prove
// that the frame was queued.
TEST(FrameList, QueueCases)
{
    const int A = CFrameList::priorityLevel;
    // Removal works in whole frames and can pass its target. With priority frames of 10 and 20
    // bytes and a normal one of 10, clearing 15 takes the normal frame first and then the 10-byte
    // priority frame, so 20 is returned. Setting the queue to 150 while it holds 300 removes both
    // normal frames, 200 bytes, and keeps the priority one.
    const Case cases[] = {
        {"bad levels refused", {{Push, 0, 10, -1}, {Push, 11, 10, -1}, {Push, 2, 10, 0}}, "2", 0},
        {"priority first", {{Push, 1, 10, 0}, {Push, A, 10, 0}, {Push, 2, 10, 0}}, "A12", 0},
        {"one key kept", {{Push, 1, 10, 0}, {ByCount, 1, 1, 0}}, "1", 0},
        {"oldest keys go", {{Push, 1, 10, 0}, {Push, 1, 10, 0}, {Push, 1, 10, 0}, {ByCount, 1, 5, 2}}, "1", 0},
        {"tail before the next key",
         {{Push, 1, 10, 0}, {Push, 2, 10, 0}, {Push, 2, 10, 0}, {Push, 2, 10, 0}, {Push, 1, 10, 0},
          {Push, 2, 10, 0}, {ByCount, 2, 2, 2}},
         "1212", 0},
        {"no barrier sets the drop level",
         {{Push, 1, 10, 0}, {Push, 2, 10, 0}, {Push, 2, 10, 0}, {ByCount, 2, 1, 1}, {Push, 2, 10, 0},
          {Push, 1, 10, 0}, {Push, 2, 10, 0}},
         "1212", 0},
        {"svc stops at a lower level",
         {{Algorithm, ALG_SVC, 0, 0}, {Push, 1, 10, 0}, {Push, 3, 10, 0}, {Push, 2, 10, 0}, {Push, 3, 10, 0},
          {ByCount, 3, 1, 1}},
         "123", 0},
        {"reference level drops the oldest",
         {{Algorithm, ALG_LGOP_REFI, 2, 0}, {Push, 1, 10, 0}, {Push, 2, 11, 0}, {Push, 2, 12, 0},
          {Push, 2, 13, 0}, {ByCount, 2, 2, 2}, {ByLength, 3, 0, 0}},
         "12", 0},
        {"reference level ends a drop",
         {{Algorithm, ALG_LGOP_REFI, 2, 0}, {Push, 1, 10, 0}, {Push, 3, 10, 0}, {ByCount, 3, 1, 1},
          {Push, 3, 10, 0}, {Push, 4, 10, 0}, {Push, 2, 10, 0}, {Push, 3, 10, 0}},
         "123", 0},
        {"reference level 4 keeps the drop",
         {{Algorithm, ALG_LGOP_REFI, 4, 0}, {Push, 1, 10, 0}, {Push, 3, 10, 0}, {ByCount, 3, 1, 1},
          {Push, 2, 10, 0}, {Push, 3, 10, 0}},
         "1", 3},
        {"shielded level spared by dropFrame",
         {{Shield, 2, 0, 0}, {Push, 1, 10, 0}, {Push, 2, 10, 0}, {Push, 3, 10, 0}, {Push, 2, 10, 0},
          {DropFrame, 5, 0, 1}},
         "122", 3},
        {"shielded level last in clearLength",
         {{Shield, 2, 0, 0}, {Push, 1, 10, 0}, {Push, 2, 10, 0}, {Push, 3, 10, 0}, {ClearLength, 15, 0, 20}, {ClearLength, 25, 0, 10}},
         "", 2},
        {"one normal frame: dropFrame does nothing",
         {{Push, 2, 10, 0}, {Push, A, 10, 0}, {Push, A, 10, 0}, {DropFrame, 3, 0, 0}}, "AA2", 0},
        {"clearLength without the flag keeps priority frames",
         {{Push, A, 10, 0}, {Push, 2, 10, 0}, {ClearLength, 100, 0, 10}}, "A", 2},
        {"clearLength with the flag takes priority frames last",
         {{Push, A, 10, 0}, {Push, A, 20, 0}, {Push, 2, 10, 0}, {ClearWithPriority, 15, 0, 20}}, "A", 2},
        {"setQueue below the queue",
         {{Push, 1, 100, 0}, {Push, 2, 100, 0}, {Push, A, 100, 0}, {SetQueue, 150, 0, 200}}, "A", 1},
        {"setQueue above the queue", {{Push, 1, 100, 0}, {SetQueue, 1000, 0, 0}}, "1", 0},
        {"refused reference levels", {{Algorithm, ALG_LGOP_REFI, 1, -1}, {Algorithm, ALG_LGOP_REFI, 11, -1}}, "", 0},
    };
    for (const Case& c : cases) {
        // A new list for each case keeps shield, algorithm and drop level from leaking into the
        // next one.
        CFrameList list(0x800000, UserInfo());
        int sequence = 0;
        for (const Step& s : c.steps) {
            int result = 0;
            switch (s.op) {
            case Push: result = list.pushFrame(frame(s.a, s.b, sequence++)); break;
            case ByCount: result = list.dropLevelFrameByCount(s.a, s.b); break;
            case ByLength: result = list.dropLevelFrameByLength(s.a, s.b); break;
            case DropFrame: result = list.dropFrame(s.a); break;
            case ClearLength: result = list.clearLength(s.a, false); break;
            case ClearWithPriority: result = list.clearLength(s.a, true); break;
            case SetQueue:
                result = list.setQueue(s.a);
                // The new limit must hold whether or not frames had to go to reach it.
                EXPECT_EQ(list.maxDataLen(), s.a) << c.name;
                break;
            // This call leaves result at 0, so a Shield step has to expect 0.
            case Shield: list.setShieldLevel(s.a); break;
            case Algorithm: result = list.setAlgorithm(s.a, 1, &s.b, 4); break;
            }
            // The step's index comes from its address, which works because s is a reference into
            // the vector; a copy would have an unrelated address.
            EXPECT_EQ(result, s.result) << c.name << " step " << &s - c.steps.data();
        }
        // Has to be read before contents() empties the list. The count and length below are read
        // after it, to show that popping brings both back to zero.
        EXPECT_EQ(list.dropLevel(), c.dropLevel) << c.name;
        EXPECT_EQ(contents(list), c.left) << c.name;
        EXPECT_EQ(list.getCount(0), 0) << c.name;
        EXPECT_EQ(list.getLength(0), 0) << c.name;
    }
}

// A refused reference level leaves the flag set with the level it had: a
// level-3 frame does not end a drop of level 4, a level-2 frame does.
TEST(FrameList, RefusedReferenceLevelKeepsTheFlagAndTheOldLevel)
{
    CFrameList list(0x800000, UserInfo());
    int32_t bad = 11;
    EXPECT_EQ(list.setAlgorithm(ALG_LGOP_REFI, 1, &bad, 4), -1);
    // Here the parameter's size is 2 instead of 4, and the call is refused as well.
    EXPECT_EQ(list.setAlgorithm(ALG_LGOP_REFI, 1, &bad, 2), -1);
    ASSERT_EQ(list.pushFrame(frame(1, 10, 0)), 0);
    ASSERT_EQ(list.pushFrame(frame(4, 10, 1)), 0);
    // Removing the only level-4 frame is what starts the drop that the following pushes are
    // measured against.
    ASSERT_EQ(list.dropLevelFrameByCount(4, 1), 1);
    ASSERT_EQ(list.dropLevel(), 4);
    ASSERT_EQ(list.pushFrame(frame(3, 10, 2)), 0);
    EXPECT_EQ(list.dropLevel(), 4);
    // The push above answered 0, yet the frame was discarded; only the count shows it.
    EXPECT_EQ(list.getCount(3), 0);
    ASSERT_EQ(list.pushFrame(frame(2, 10, 3)), 0);
    EXPECT_EQ(list.dropLevel(), 0);
    EXPECT_EQ(list.getCount(2), 1);
}

TEST(FrameList, CountsDelayAndCapacity)
{
    CFrameList list(100, UserInfo());
    CFrameList::FramePtr a = frame(CFrameList::priorityLevel, 30, 0);
    a->setPushTime(5);
    ASSERT_EQ(list.pushFrame(a), 0);
    // The priority frame was stamped 5, so counting it would give 45 here.
    EXPECT_EQ(list.getQueueDelay(50), 0) << "priority frames do not count";
    CFrameList::FramePtr p = frame(3, 40, 1);
    p->setPushTime(20);
    ASSERT_EQ(list.pushFrame(p), 0);
    // Measured from the normal frame: 50 - 20 = 30.
    EXPECT_EQ(list.getQueueDelay(50), 30);
    EXPECT_EQ(list.getCount(3), 1);
    EXPECT_EQ(list.getLength(CFrameList::priorityLevel), 30);
    EXPECT_EQ(list.getCount(11), -1);
    // The list holds 30 + 40 = 70 of 100 bytes. Another 29 makes 99 and still fits, while 30
    // reaches 100, which already counts as full.
    EXPECT_FALSE(list.isFull(29));
    EXPECT_TRUE(list.isFull(30));
    CFrameList::FramePtr peeked;
    ASSERT_EQ(list.peekFrame(peeked), 0);
    // Peeking passes over the priority frame with sequence 0, although popFrame would hand that
    // one out first.
    EXPECT_EQ(peeked->getSequence(), 1);
    list.setShieldLevel(3);
    EXPECT_TRUE(list.isShielded(3));
    // 2048 bytes go into a list of 100: pushFrame does not enforce the capacity, so callers have
    // to ask isFull themselves.
    ASSERT_EQ(list.pushFrame(frame(1, 2048, 2)), 0);
    {
        Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelInfo);
        list.dump();
        // The number in parentheses is the length in whole kilobytes: 40 bytes give 0, 2048 give
        // 2. The letter tells a shielded level, S, from the others, N.
        EXPECT_TRUE(capture.contains("  3[S]    1      40(0)\n")) << capture.text();
        EXPECT_TRUE(capture.contains("  2[N]    0       0(0)\n")) << capture.text();
        EXPECT_TRUE(capture.contains("  1[N]    1    2048(2)\n")) << capture.text();
        EXPECT_TRUE(capture.contains("   Pri    1      30(0)\n")) << capture.text();
    }
    EXPECT_TRUE(list.clear());
    // Clearing drops the shield level too, not just the frames.
    EXPECT_FALSE(list.isShielded(3));
    EXPECT_EQ(list.peekFrame(peeked), -1);
    EXPECT_EQ(list.popFrame(peeked), -1);
}

} // namespace
