// The send handlers' numbers as tables, the factory registry, and a
// constrained writer on a loopback socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "naa/Assistance.h"
#include "naa/Constrain.h"
#include "naa/Uniform.h"

using namespace Orvik::NetAutoAdaptor;

namespace {

// Factories are kept under a name that can be taken only once: a second registration is refused,
// and a name can be removed once.
TEST(SimpleFactory, RegistersOnceFindsByNameAndUnregisters)
{
    CConstrain::registerFactory();
    CUniform::registerFactory();
    // The cast gives null both for a missing name and for a factory of another type, so the two
    // asserts below cover both.
    auto* constrain = dynamic_cast<CConstrain::CFactory*>(ISimpleFactory::findFactory("CConstrain"));
    auto* uniform = dynamic_cast<CUniform::CFactory*>(ISimpleFactory::findFactory("CUniform"));
    ASSERT_NE(constrain, nullptr);
    ASSERT_NE(uniform, nullptr);
    EXPECT_EQ(ISimpleFactory::findFactory("CAdjust"), nullptr);
    EXPECT_FALSE(uniform->registerFactory("CConstrain")) << "the first factory stays";
    EXPECT_EQ(ISimpleFactory::findFactory("CConstrain"), constrain);
    // One factory can stand under a second name; removing "Other" succeeds once and then reports
    // false.
    EXPECT_TRUE(constrain->registerFactory("Other"));
    EXPECT_TRUE(ISimpleFactory::unregisterFactory("Other"));
    EXPECT_FALSE(ISimpleFactory::unregisterFactory("Other"));
    // create() hands its object to the caller, who must delete it.
    delete constrain->create();
    delete uniform->create();
}

TEST(Constrain, QuotaPerPeriod)
{
    // Quota is kbps * 1024 / 8 * periodMs / 1000 bytes, with 1024 bits to the kilobit: 2048 gives
    // 262144 bytes a second, so 131072 in 500 ms. The last row would overflow 32 bits and is held
    // at INT32_MAX.
    struct Case {
        int32_t kbps;
        int32_t periodMs;
        int32_t quota;
    } cases[] = {
        {2048, 500, 131072},
        {0, 500, 0},
        {8000, 500, 512000},
        {4195, 500, 268480},
        {100000, 500, 6400000},
        {INT32_MAX, 500, INT32_MAX},
    };
    for (const Case& c : cases) {
        CConstrain constrain;
        // Before init the quota is -1, which keeps "no limit set" apart from the 0 that a rate of
        // 0 gives.
        EXPECT_EQ(constrain.quota(), -1);
        constrain.init(c.kbps, c.periodMs);
        EXPECT_EQ(constrain.quota(), c.quota) << c.kbps;
    }
}

TEST(Constrain, GrantsWithinThePeriodAndTakesBackUnsentBytes)
{
    // Without init, check leaves the asked size as it was.
    CConstrain unlimited;
    int32_t size = 5000;
    uint64_t now = 10;
    EXPECT_FALSE(unlimited.check(size, now));
    EXPECT_EQ(size, 5000);

    CConstrain constrain;
    constrain.init(125, 64); // 1024 bytes per 64 ms
    ASSERT_EQ(constrain.quota(), 1024);
    // Steps share one object, so each row builds on the one before. 900 of 1024 leaves 124 for the
    // second request. A period includes its 64th millisecond, so 1064 still gets 0 and 1065 opens
    // a new period, where 1500 is cut to 1024. A clock that steps back to 1000 also starts afresh,
    // with 10 used.
    struct Step {
        uint64_t now;
        int32_t asked;
        int32_t granted;
        int32_t used;
    } steps[] = {
        {1000, 900, 900, 900}, {1000, 500, 124, 1024}, {1064, 500, 0, 1024},
        {1065, 1500, 1024, 1024}, {1000, 10, 10, 10},
    };
    for (const Step& s : steps) {
        int32_t got = s.asked;
        uint64_t now = s.now;
        EXPECT_FALSE(constrain.check(got, now));
        EXPECT_EQ(got, s.granted) << s.now;
        EXPECT_EQ(constrain.used(), s.used) << s.now;
    }
    // Kind 1 takes unsent bytes off the count, 10 - 4 = 6. The next two calls together bring it
    // back to 10: the 4 is added again and the 99 leaves no trace.
    constrain.adjust(4, 1);
    EXPECT_EQ(constrain.used(), 6);
    constrain.adjust(4, 0);
    constrain.adjust(99, 2);
    EXPECT_EQ(constrain.used(), 10);
}

// 8000 kbit/s through a real socket: one period's writes carry exactly the quota.
TEST(Constrain, PacesWritesOnALoopbackSocket)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back for
    // connect.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int writer = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect before it accepts, because the kernel completes the handshake in the
    // listen backlog.
    ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    int reader = accept(listener, nullptr, nullptr);
    ASSERT_GE(reader, 0);

    CConstrain constrain;
    constrain.init(8000, 500);
    static char chunk[64 * 1024];
    int64_t sent = 0;
    int64_t received = 0;
    // 1500 is still in the period opened at 1000, so no second quota starts. Seven full 65536-byte
    // chunks make 458752, the eighth is cut to 53248, and later passes are granted 0.
    for (uint64_t now = 1000; now <= 1000 + 500; now += 5) {
        int32_t size = sizeof(chunk);
        constrain.check(size, now);
        ssize_t n = size > 0 ? send(writer, chunk, static_cast<size_t>(size), 0) : 0;
        ASSERT_GE(n, 0);
        constrain.adjust(size - static_cast<int32_t>(n), 1);
        sent += n;
        char sink[64 * 1024];
        // Comparing the totals first keeps recv from blocking on an empty socket; draining each
        // pass keeps the blocking send from filling the buffers.
        for (ssize_t r; received < sent && (r = recv(reader, sink, sizeof(sink), 0)) > 0;) {
            received += r;
        }
    }
    EXPECT_EQ(sent, 512000);
    EXPECT_EQ(received, 512000);
    close(reader);
    close(writer);
    close(listener);
}

TEST(Uniform, TicksFromTheSlotAndTheMeasuredGroup)
{
    // The slot is static and shared by the tests, so it is set before ticks are read.
    CAssistance::setSlot(10);
    CUniform fresh;
    EXPECT_EQ(fresh.ticks(1), 12);
    EXPECT_EQ(fresh.ticks(2), 3);
    EXPECT_EQ(fresh.ticks(10), 3);

    // The second and third rows expect equal ticks, so fps 0 and keyLevel 0 give the same result
    // here as 25 and 1.
    struct Case {
        int gop;
        int fps;
        int keyLevel;
        int keyTicks;
        int normalTicks;
        int keyAt;
    } cases[] = {
        {50, 25, 1, 16, 3, 1},
        {1, 25, 1, 4, 1, 1},
        {1, 0, 0, 4, 1, 1},
        {10, 25, 3, 14, 2, 3},
    };
    for (const Case& c : cases) {
        CUniform uniform;
        uniform.setParam(c.fps, c.keyLevel);
        for (int i = 0; i < c.gop; ++i) {
            uniform.onFrame(i == 0 ? c.keyAt : 10, 100);
        }
        // This key frame closes a group of gop frames: the loop's one key frame and its gop - 1
        // frames of level 10.
        uniform.onFrame(c.keyAt, 100);
        uniform.setParam(c.fps, c.keyLevel);
        EXPECT_EQ(uniform.ticks(c.keyAt), c.keyTicks) << c.gop;
        // Probes a level other than the key's; with keyLevel 3 even level 1 gets the normal ticks.
        EXPECT_EQ(uniform.ticks(c.keyAt == 1 ? 2 : 1), c.normalTicks) << c.gop;
    }
}

TEST(Uniform, SlicesOfAFrame)
{
    CAssistance::setSlot(10);
    // With a 10 ms slot a level 1 frame has 12 ticks and level 2 has 3. 36000 / 12 gives 3000
    // each; 10000 / 12 is under the 1400 minimum, so six slices of 1400 go out and the last takes
    // 1600 rather than leave 200 over. 9001 / 3 puts the odd byte in the last slice, and level 0
    // goes whole.
    struct Case {
        int level;
        int length;
        std::vector<int32_t> slices;
    } cases[] = {
        {1, 1400, {1400}},
        {1, 10000, {1400, 1400, 1400, 1400, 1400, 1400, 1600}},
        {1, 36000, {3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000}},
        {2, 9001, {3000, 3000, 3001}},
        {0, 9001, {9001}},
    };
    for (const Case& c : cases) {
        CUniform uniform;
        uniform.onFrame(c.level, c.length);
        std::vector<int32_t> got;
        bool last = false;
        while (!last) {
            int32_t size = -1;
            last = uniform.nextSlice(size);
            got.push_back(size);
        }
        EXPECT_EQ(got, c.slices) << c.length;
        // A drained frame keeps answering true with size 0; starting from -1 shows that the size
        // is written.
        int32_t size = -1;
        EXPECT_TRUE(uniform.nextSlice(size));
        EXPECT_EQ(size, 0);
    }
    // Bytes handed back after the last slice go out on the next tick.
    CUniform uniform;
    uniform.onFrame(2, 1000);
    int32_t size = 0;
    ASSERT_TRUE(uniform.nextSlice(size));
    uniform.adjust(300, 0);
    EXPECT_EQ(uniform.getSlices(), 1);
    EXPECT_TRUE(uniform.nextSlice(size));
    EXPECT_EQ(size, 300);
    // Bytes handed back before the last slice go out with the next one, so
    // a frame is not held for one burst at its end.
    uniform.onFrame(1, 10000);
    std::vector<int32_t> got;
    // Each entry is handed back after its slice and added to the next 1400: 1400 + 1400 = 2800,
    // then 1400 + 1350 = 2750. What stays sent is 0 + 1450 + 2750 + 0 + 2800 + 1400 + 1600 =
    // 10000.
    const int32_t unsent[] = {1400, 1350, 0, 1400, 0, 0};
    for (int32_t back : unsent) {
        ASSERT_FALSE(uniform.nextSlice(size));
        got.push_back(size);
        uniform.adjust(back, 0);
    }
    EXPECT_TRUE(uniform.nextSlice(size));
    got.push_back(size);
    EXPECT_EQ(got, std::vector<int32_t>({1400, 2800, 2750, 1400, 2800, 1400, 1600}));
}

// For any length, level and rate the slices add up to the frame and only
// the last one is shorter than 1400 bytes.
TEST(Uniform, SlicesAlwaysAddUpToTheFrame)
{
    // A fixed seed makes every run draw the same cases, so a failure can be repeated.
    unsigned seed = 7;
    auto next = [&seed](unsigned range) {
        seed = seed * 1103515245u + 12345u;
        // The shift drops the low bits, which repeat quickly in this kind of generator; results
        // run from 0 to range - 1.
        return (seed >> 8) % range;
    };
    for (int round = 0; round < 20000; ++round) {
        // Adding 1 keeps the slot between 1 and 40, never 0.
        CAssistance::setSlot(static_cast<int>(1 + next(40)));
        CUniform uniform;
        uniform.setParam(static_cast<int32_t>(next(61)), static_cast<int32_t>(next(12)));
        for (unsigned i = next(80); i > 0; --i) {
            uniform.onFrame(static_cast<int32_t>(1 + next(10)), 10);
        }
        int32_t fps = static_cast<int32_t>(next(61));
        uniform.setParam(fps, static_cast<int32_t>(next(12)));
        int32_t length = static_cast<int32_t>(next(4000000));
        int32_t level = static_cast<int32_t>(next(12));
        uniform.onFrame(level, length);
        int64_t total = 0;
        bool last = false;
        while (!last) {
            int32_t size = 0;
            last = uniform.nextSlice(size);
            // The last slice is exempt because a frame may be shorter than 1400 bytes, or even
            // empty.
            ASSERT_TRUE(last || size >= 1400) << length << " level " << level << " fps " << fps;
            total += size;
        }
        ASSERT_EQ(total, length) << "level " << level << " fps " << fps;
    }
    // Puts back the slot of 10 that the other Uniform tests use.
    CAssistance::setSlot(10);
}

} // namespace
