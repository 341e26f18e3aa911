// The send policy: configurations it takes and refuses, the network level
// from the queue delay, and its statistics.

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>

#include "base/Infra3/Error.h"
#include "base/tests/PrintCapture.h"
#include "naa/NAAPolicyImp.h"
#include "naa/NaaLog.h"
#include "naa/NaaStat.h"
#include "naa/tests/NaaTestSupport.h"

using namespace Orvik::NetAutoAdaptor;
using Orvik::Memory::TSharedPtr;
using Orvik::Test::naaFrame;

namespace {

// Fills the configurations that the policy tests feed to a new policy, which then either takes
// them or keeps its defaults. Most tests read the outcome from the printed lines, so a capture has
// to be alive before the policy acts; the level lines also need the detail switch that DetailPrint
// holds on. The remaining tests check the statistics window, the reserved operations and the
// function names used in log lines. The detail switch and the last error are shared by the whole
// process, so tests set them and put them back or reset them.
NAAConfig configOf(int32_t policy, int32_t maxQueueDelay, int32_t maxDataLength, int32_t threshold)
{
    NAAConfig config;
    config.policy = policy;
    config.maxQueueDelay = maxQueueDelay;
    config.maxDataLength = maxDataLength;
    config.threshold = threshold;
    config.statSlot = 100;
    config.resumeSlot = 20000;
    return config;
}

// Detail lines on for the policy's level lines.
struct DetailPrint {
    DetailPrint()
    {
        // The switch belongs to the process, not to a policy, so it works for policies created
        // later.
        const char* on[] = {"--print", "1"};
        CNaaStat::onConsole(2, on);
    }
    // Switching off in the destructor also covers a test that returns early from a failed ASSERT;
    // later tests would otherwise print detail lines.
    ~DetailPrint()
    {
        const char* off[] = {"--print", "0"};
        CNaaStat::onConsole(2, off);
    }
};

// The limits behind the refusals: a delay of 1000 is under 2 * 600 = 1200. With everything zero
// the threshold is the value reported, not the queue length. 3000000 kilobytes would be 3072000000
// bytes, above the 32-bit maximum of 2147483647. Doubling 1500000000 in 32 bits would wrap to a
// negative number, which any delay would satisfy, so that check has to hold without wrapping.
TEST(NAAPolicy, ConfigurationsTakenAndRefused)
{
    const struct {
        const char* name;
        NAAConfig config;
        int result;
        const char* line;
    } cases[] = {
        {"strategy 3", configOf(0x100, 500, 2048, 100), 0, ""},
        {"unsupported bit", configOf(0x102, 2000, 8192, 400), -1, "Unsupported policy 0x102!"},
        {"delay under twice the threshold", configOf(0x100, 1000, 8192, 600), -1, "Invalid threshold:600"},
        {"zero defaults", configOf(0x100, 0, 0, 0), -1, "Invalid threshold:0"},
        {"negative threshold", configOf(0x100, 2000, 8192, -5), -1, "Invalid threshold:-5"},
        {"zero queue", configOf(0x100, 2000, 0, 400), -1, "Invalid maxDataLength:0"},
        {"queue bytes overflow", configOf(0x100, 2000, 3000000, 400), -1, "Invalid maxDataLength:3000000"},
        {"twice the threshold overflows", configOf(0x100, INT_MAX, 8192, 1500000000), -1, "Invalid threshold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture capture;
        // Each case gets its own policy, so a configuration taken earlier cannot pass for the
        // default.
        TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
        EXPECT_EQ(policy->config(c.config), c.result);
        EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        NAAConfig now;
        // Reads back what is in force. The refused cases with a delay of 1000, 0 or INT_MAX show
        // that nothing was stored, since the default is 2000.
        policy->getConfig(now);
        // A refusal keeps strategy 1.
        EXPECT_EQ(now.maxQueueDelay, c.result == 0 ? c.config.maxQueueDelay : 2000);
    }
}

TEST(NAAPolicy, LevelRisesAtOnceAndFallsOneStepPerEvaluation)
{
    PrintCapture capture;
    DetailPrint detail;
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    // With a threshold of 400 a delay of 401 gives level 1 and 1201 gives level 3. The level may
    // rise by more than one step at once.
    ASSERT_EQ(policy->config(configOf(0x100, 2000, 8192, 400)), 0);
    INAAPolicy::FramePtr popped;
    // The oldest frame stays queued: each push measures from it.
    policy->pushFrame(naaFrame(1, 100, 0, 10000));
    // Delays count from the frame stamped 10000. The last push is 5000 later, but the line reports
    // 2000, the configured maxQueueDelay.
    const struct {
        int64_t pushTime;
        const char* line;
    } rises[] = {{10401, "delay:401,oldLevel:0,newLevel:1"},
                 {11201, "delay:1201,oldLevel:1,newLevel:3"},
                 {15000, "delay:2000,oldLevel:3,newLevel:4"}};
    for (const auto& step : rises) {
        policy->pushFrame(naaFrame(1, 100, 1, step.pushTime));
        EXPECT_TRUE(capture.contains(step.line)) << step.line;
    }
    // The delay is 0 from the first of these on, yet the level takes four evaluations to get from
    // 4 back to 0.
    const char* falls[] = {"delay:0,oldLevel:4,newLevel:3", "delay:0,oldLevel:3,newLevel:2",
                           "delay:0,oldLevel:2,newLevel:1", "delay:0,oldLevel:1,newLevel:0"};
    int64_t t = 15000;
    for (const char* line : falls) {
        // Emptying the queue makes the frame pushed next the oldest one, so its delay against
        // itself is 0.
        while (policy->popFrame(popped) == 0) { }
        // Advances the clock by 100, the statSlot that configOf sets, so that each push brings one
        // evaluation.
        t += 100;
        policy->pushFrame(naaFrame(1, 100, 2, t));
        EXPECT_TRUE(capture.contains(line)) << line;
    }
}

TEST(NAAPolicy, FrameStampedBeforeTheOldestMeansNoDelay)
{
    PrintCapture capture;
    DetailPrint detail;
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    ASSERT_EQ(policy->config(configOf(0x100, 2000, 8192, 400)), 0);
    INAAPolicy::FramePtr popped;
    // These two frames are popped again at once, leaving the queue empty for the pair that
    // matters.
    policy->pushFrame(naaFrame(1, 100, 0, 1000));
    policy->popFrame(popped);
    policy->pushFrame(naaFrame(1, 100, 1, 2000));
    policy->popFrame(popped);
    // Two threads stamped 2090 and 2080 and queued in the other order.
    policy->pushFrame(naaFrame(2, 100, 2, 2090));
    // The difference to the oldest frame is 2080 - 2090 = -10. It has to count as no delay; taken
    // as a huge unsigned value it would send the level straight to 4.
    policy->pushFrame(naaFrame(2, 100, 3, 2080));
    EXPECT_FALSE(capture.contains("newLevel:4")) << capture.text();
    // Both frames are still queued, so the negative difference caused no drop either.
    EXPECT_EQ(policy->getCount(0), 2);
}

TEST(NAAPolicy, StatisticsSumsDoNotOverflow)
{
    // 60000 samples of 51200 add up to 3072000000, more than a signed 32-bit sum can hold.
    CWindowStat stat;
    // 50 Mbit/s read at each of 200 frames a second over a 300 s dump period.
    for (int i = 0; i < 200 * 300; ++i) {
        stat.push(51200);
    }
    // A negative sample is left out: were it counted, the minimum would be -1 and the average
    // below 51200.
    stat.push(-1);
    EXPECT_EQ(stat.maximum(), 51200);
    EXPECT_EQ(stat.minimum(), 51200);
    EXPECT_DOUBLE_EQ(stat.average(), 51200.0);
}

TEST(NAAPolicy, RefusedReferenceLevelStaysInTheFlags)
{
    PrintCapture capture;
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    policy->setAlgorithm(ALG_LGOP_REFI);
    EXPECT_TRUE(capture.contains("setAlgorithm ALG_LGOP_REFI error"));
    // State 2 is refused with its own message, apart from the missing parameter above.
    EXPECT_EQ(policy->setAlgorithm(ALG_LGOP_REFI, 2, nullptr, 0), -1);
    EXPECT_TRUE(capture.contains("setAlgorithm state error,state:2"));
}

// Answers 0, which means success, and leaves the frame pointer empty.
static int popNothing(INAAPolicy::FramePtr&) { return 0; }

// A pop procedure that answers success without a frame breaks the policy's
// invariant.
TEST(NAAPolicy, PopProcedureAnsweringAFrameItDidNotGive)
{
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    // popFrame takes its frames from the procedure set here, despite the setter's name.
    policy->setPushFrameProc(INAAPolicy::PopFrameProc(&popNothing));
    INAAPolicy::FramePtr frame;
    // The threadsafe style starts the test program anew for the child process instead of
    // continuing from a fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(policy->popFrame(frame), "assertion \\(ret < 0 \\|\\| frame.get\\(\\) != NULL\\) failed");
}

// The dump's line, whole with the print facility's prefix: the version as
// four parts and the policy's source name.
TEST(NAAPolicy, DumpNamesTheVersionAndItsSource)
{
    struct Lines {
        std::mutex mutex;
        std::string text;
        void add(const char* line)
        {
            // Listeners are called on whichever thread prints, so the text needs a lock.
            std::lock_guard<std::mutex> guard(mutex);
            text += line;
        }
    } lines;
    PrintCapture capture;
    Orvik::Infra::PrintProc listener(&Lines::add, &lines);
    Orvik::Infra::addPrintListener(listener);
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    policy->dump();
    // The listener holds a pointer to the local lines object and must be gone before that object
    // is.
    Orvik::Infra::removePrintListener(listener);
    EXPECT_TRUE(capture.contains("Version [1.0.0.0] compiled date :Apr 15 2016\n")) << capture.text();
    EXPECT_NE(lines.text.find(".\\Src\\NAAPolicyImp "), std::string::npos) << lines.text;
}

TEST(NAAPolicy, ReservedSlotsAreNotSupported)
{
    typedef bool (INAAPolicy::*Reserved)();
    const Reserved reserved[] = {
        &INAAPolicy::reservedOperation1, &INAAPolicy::reservedOperation2, &INAAPolicy::reservedOperation3,
        &INAAPolicy::reservedOperation4, &INAAPolicy::reservedOperation5, &INAAPolicy::reservedOperation6,
        &INAAPolicy::reservedOperation7, &INAAPolicy::reservedOperation8, &INAAPolicy::reservedOperation9,
        &INAAPolicy::reservedOperation10, &INAAPolicy::reservedOperation11, &INAAPolicy::reservedOperation12,
        &INAAPolicy::reservedOperation13, &INAAPolicy::reservedOperation14, &INAAPolicy::reservedOperation15,
        &INAAPolicy::reservedOperation16, &INAAPolicy::reservedOperation17, &INAAPolicy::reservedOperation18,
    };
    TSharedPtr<INAAPolicy> policy = CNAAPolicyImp::create(UserInfo(), TSharedPtr<IEncodeConfig>());
    for (size_t i = 0; i < sizeof(reserved) / sizeof(reserved[0]); ++i) {
        // Cleared before each call, so the code checked below was set by this operation and not
        // left by the one before.
        Orvik::Infra::setLastError(0);
        EXPECT_FALSE((policy.get()->*reserved[i])()) << i + 1;
        EXPECT_EQ(Orvik::Infra::getLastError(), 0x10030010) << i + 1;
    }
}

TEST(NaaLog, LinesNameTheQualifiedFunction)
{
    // Each signature holds something that could mislead a simple split: a constructor without a
    // return type but with a qualified parameter, a return type with a space inside its angle
    // brackets, a lambda suffix, a template's "[with ...]" tail, and an anonymous namespace whose
    // braces must stay in the name.
    const struct {
        const char* signature;
        const char* name;
    } cases[] = {
        {"int Orvik::NetAutoAdaptor::CFrameList::pushFrame(const FramePtr&)",
         "Orvik::NetAutoAdaptor::CFrameList::pushFrame"},
        {"Orvik::NetAutoAdaptor::CFrameList::CFrameList(int32_t, const Orvik::NetAutoAdaptor::UserInfo&)",
         "Orvik::NetAutoAdaptor::CFrameList::CFrameList"},
        {"static int Orvik::NetAutoAdaptor::CAssistance::init(int)", "Orvik::NetAutoAdaptor::CAssistance::init"},
        {"std::map<int, int> Orvik::NetAutoAdaptor::CStreamChannel::Internal::start(int)",
         "Orvik::NetAutoAdaptor::CStreamChannel::Internal::start"},
        {"Orvik::NetAutoAdaptor::CStreamChannel::Internal::start()::<lambda(int&)>",
         "Orvik::NetAutoAdaptor::CStreamChannel::Internal::start"},
        {"bool Orvik::NetAutoAdaptor::CFrameList::collect(int, bool, Enough) [with Enough = int]",
         "Orvik::NetAutoAdaptor::CFrameList::collect"},
        {"void Orvik::NetAutoAdaptor::{anonymous}::report()", "Orvik::NetAutoAdaptor::{anonymous}::report"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qualifiedFunctionName(c.signature), c.name) << c.signature;
    }
}

} // namespace
