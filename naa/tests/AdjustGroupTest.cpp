// Adjust managers in their groups, served by the groups' workers, against a
// test encoder that keeps what was written.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/Infra3/Thread.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "naa/AdjustGroup.h"
#include "naa/tests/NaaTestSupport.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Infra::CThread;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::CTestEncoder;
using Orvik::Test::eventually;

namespace {

UserInfo identity(int channel, int uid)
{
    UserInfo info;
    info.channelId = channel;
    info.uid = uid;
    return info;
}

AdjustRequest requestOf(int op, int bandwidth = 0)
{
    AdjustRequest request;
    request.op = op;
    request.bandwidth = bandwidth;
    return request;
}

TEST(AdjustGroup, SpacingAndLeastLoadedRules)
{
    PrintCapture capture;
    TSharedPtr<IEncodeConfig> encoder(new CTestEncoder(4000, 500));
    CAdjustManager first;
    CAdjustManager second;
    first.init(identity(1, 7001), CAdjustManager::AdjustBitrate, encoder);
    second.init(identity(2, 7001), CAdjustManager::AdjustBitrate, encoder);
    CAdjustGroup* group = CGroupManager::instance().findGroup(7001);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getCount(), 2);
    const int increase = AdjustRequest::opIncrease;

    first.setAlgorithm(ALG_SLOWRESUME, 1, nullptr, 0);
    // The clock starts at 0 when the library loads, the spacing's origin.
    CThread::sleepMs(2);
    // One manager: allowed, refused (twice in a row), allowed.
    EXPECT_EQ(group->request(&first, requestOf(increase)), 0);
    CThread::sleepMs(2);
    EXPECT_EQ(group->request(&first, requestOf(increase)), -1);
    CThread::sleepMs(2);
    EXPECT_EQ(group->request(&first, requestOf(increase)), 0);
    // Taking turns, each at least a millisecond apart: all allowed.
    for (CAdjustManager* manager : {&second, &first, &second}) {
        CThread::sleepMs(2);
        EXPECT_EQ(group->request(manager, requestOf(increase)), 0);
    }
    // A hold-off refuses increases, not decreases.
    group->holdOff(5000);
    CThread::sleepMs(2);
    EXPECT_EQ(group->request(&second, requestOf(increase)), -1);
    EXPECT_EQ(group->request(&second, requestOf(AdjustRequest::opDecrease, 1000)), 0);
    first.setAlgorithm(ALG_SLOWRESUME, 0, nullptr, 0);

    // Least loaded only: both at their maximum (load 100), the later joiner.
    first.setAlgorithm(ALG_FORCESYNC, 1, nullptr, 0);
    EXPECT_EQ(group->request(&first, requestOf(increase)), -1);
    EXPECT_EQ(group->request(&second, requestOf(increase)), 0);
    first.setAlgorithm(ALG_FORCESYNC, 0, nullptr, 0);
}

TEST(AdjustGroup, RequestsReachTheEncoderAndTheLastMemberEndsTheGroup)
{
    PrintCapture capture;
    CTestEncoder* encoder = new CTestEncoder(4000, 500);
    TSharedPtr<IEncodeConfig> shared(encoder);
    CTestEncoder* busyEncoder = new CTestEncoder(4000, 500);
    TSharedPtr<IEncodeConfig> busyShared(busyEncoder);
    {
        CAdjustManager manager;
        manager.init(identity(1, 7002), CAdjustManager::AdjustBitrate, shared);
        CAdjustManager busy;
        busy.init(identity(2, 7002), CAdjustManager::AdjustBitrate, busyShared);
        // Two requests while the group's worker is held in the other member's
        // write: the later one stands.
        busyEncoder->holdWrites(true);
        ASSERT_EQ(busy.notifyAdjust(3000, AdjustRequest::opDecrease), 0);
        ASSERT_TRUE(eventually([&] { return busyEncoder->waitingWrites() == 1; }));
        ASSERT_EQ(manager.notifyAdjust(2000, AdjustRequest::opDecrease), 0);
        ASSERT_EQ(manager.notifyAdjust(1000, AdjustRequest::opDecrease), 0);
        busyEncoder->holdWrites(false);
        ASSERT_TRUE(eventually([&] { return !encoder->written().empty(); }));
        CThread::sleepMs(120);
        EXPECT_EQ(encoder->written(), std::vector<int32_t>({937}));
        // Teardown with a request pending.
        manager.notifyAdjust(800, AdjustRequest::opDecrease);
    }
    EXPECT_EQ(CGroupManager::instance().findGroup(7002), nullptr);
    CAdjustManager again;
    again.init(identity(1, 7002), CAdjustManager::AdjustBitrate, shared);
    EXPECT_NE(CGroupManager::instance().findGroup(7002), nullptr);
}

// Streams that ask in step: the one not least loaded is refused without
// taking the spacing interval from the one that is.
TEST(AdjustGroup, RefusedIncreaseLeavesTheSpacingToTheLeastLoaded)
{
    PrintCapture capture;
    TSharedPtr<IEncodeConfig> encoder(new CTestEncoder(4000, 500));
    CAdjustManager first;
    CAdjustManager second;
    first.init(identity(1, 7007), CAdjustManager::AdjustBitrate, encoder);
    second.init(identity(2, 7007), CAdjustManager::AdjustBitrate, encoder);
    CAdjustGroup* group = CGroupManager::instance().findGroup(7007);
    first.setAlgorithm(ALG_SLOWRESUME | ALG_FORCESYNC, 1, nullptr, 0);
    group->holdOff(1000);
    CThread::sleepMs(1100);
    // Equal loads: the later joiner is the least loaded.
    EXPECT_EQ(group->request(&first, requestOf(AdjustRequest::opIncrease)), -1);
    EXPECT_EQ(group->request(&second, requestOf(AdjustRequest::opIncrease)), 0);
    // Spaced from the increase let through.
    EXPECT_EQ(group->request(&second, requestOf(AdjustRequest::opIncrease)), -1);
}

// The policy's thread refreshes the manager's limits while the worker steps
// its rate: both go through the manager's lock (the thread sanitizer sees
// any access outside it).
TEST(AdjustGroup, PolicyThreadAndWorkerShareTheManager)
{
    PrintCapture capture;
    CTestEncoder* encoder = new CTestEncoder(4000, 500);
    TSharedPtr<IEncodeConfig> shared(encoder);
    CAdjustManager manager;
    manager.init(identity(1, 7006), CAdjustManager::AdjustBitrate, shared);
    for (int i = 0; i < 200; ++i) {
        manager.notifyAdjust(600 + 20 * (i % 100), i % 2 == 0 ? AdjustRequest::opDecrease : AdjustRequest::opIncrease);
        manager.getLoad();
        CThread::sleepMs(1);
    }
    // The worker may see only the last of the requests above, an increase
    // at the top of the range that writes nothing; a decrease to the floor
    // is written unless an earlier one already took the rate there.
    ASSERT_EQ(manager.notifyAdjust(500, AdjustRequest::opDecrease), 0);
    ASSERT_TRUE(eventually([&] { return !encoder->written().empty(); }));
    for (int32_t rate : encoder->written()) {
        EXPECT_GE(rate, 500);
        EXPECT_LE(rate, 4000);
    }
}

TEST(AdjustGroup, RefusingEncoderIsNeverWritten)
{
    PrintCapture capture;
    CTestEncoder* encoder = new CTestEncoder(4000, 500);
    TSharedPtr<IEncodeConfig> shared(encoder);
    encoder->refuse(true);
    CAdjustManager manager;
    manager.init(identity(1, 7003), CAdjustManager::AdjustBitrate, shared);
    EXPECT_EQ(manager.notifyAdjust(1000, AdjustRequest::opDecrease), -1);
    EXPECT_EQ(manager.resume(), -1);
    CThread::sleepMs(120);
    EXPECT_TRUE(encoder->written().empty());
    EXPECT_TRUE(capture.contains("update config failed!"));
}

TEST(AdjustGroup, FailedRangeKeepsThePreviousMinimum)
{
    PrintCapture capture;
    CTestEncoder* encoder = new CTestEncoder(4000, 500);
    TSharedPtr<IEncodeConfig> shared(encoder);
    CAdjustManager manager;
    manager.init(identity(1, 7004), CAdjustManager::AdjustBitrate, shared);
    encoder->failRange(true);
    // Far below the minimum: the decrease stops at the last minimum known.
    manager.notifyAdjust(100, AdjustRequest::opDecrease);
    ASSERT_TRUE(eventually([&] { return !encoder->written().empty(); }));
    EXPECT_EQ(encoder->written(), std::vector<int32_t>({500}));
    EXPECT_TRUE(capture.contains("GetBitrateRange failed!"));
}

// An encoder that holds the worker at the start of a request until released.
class CGateEncoder : public CTestEncoder {
public:
    CGateEncoder() : CTestEncoder(4000, 500) { }
    int getTmpConfig(int channel, int stream, EncodeSettings& settings) override
    {
        entered = true;
        while (!open) {
            CThread::sleepMs(1);
        }
        return CTestEncoder::getTmpConfig(channel, stream, settings);
    }
    std::atomic<bool> entered {false};
    std::atomic<bool> open {false};
};

TEST(AdjustGroup, ManagerLeavesWhileTheWorkerResumesIt)
{
    PrintCapture capture;
    CGateEncoder* encoder = new CGateEncoder;
    TSharedPtr<IEncodeConfig> shared(encoder);
    auto manager = std::make_shared<CAdjustManager>();
    manager->init(identity(1, 7005), CAdjustManager::AdjustBitrate, shared);
    CGroupManager::instance().findGroup(7005)->request(manager.get(), requestOf(AdjustRequest::opResume));
    ASSERT_TRUE(eventually([&] { return encoder->entered.load(); }));
    // The leave waits for the worker under the group manager's mutex while
    // the worker still has to finish the resume.
    auto left = std::make_shared<std::atomic<bool>>(false);
    std::thread leaving([departing = std::move(manager), left]() mutable {
        departing.reset();
        *left = true;
    });
    leaving.detach();
    CThread::sleepMs(30);
    encoder->open = true;
    ASSERT_TRUE(eventually([&] { return left->load(); }, 10000)) << "leaving the group deadlocked";
    EXPECT_EQ(CGroupManager::instance().findGroup(7005), nullptr);
}

} // namespace
