/*
 * Checks a fixed-size observer list: the result codes of attach and detach, the order of
 * notification, and above all what detach promises while calls are running. Detach from outside
 * waits until the observer's running call has returned, while detach from inside an observer's own
 * call must not wait for that call but still waits for other threads' calls. The threaded tests
 * use atomic flags to hold callbacks open at the moment that matters.
 */
#include "base/Infra3/ObserverList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Infra3/Function.h"
#include "base/tests/TestSupport.h"

namespace Orvik {
namespace Infra {
namespace {

typedef TFunction1<void, int> Proc;

// Each call is logged as value * 10 plus the method's number, so the log shows both which method
// ran and in what order.
struct Recorder {
    void first(int value) { calls.push_back(value * 10 + 1); }
    void second(int value) { calls.push_back(value * 10 + 2); }
    std::vector<int> calls;
};

TEST(ObserverListTest, AttachAndDetachResults)
{
    TObserverList<Proc> list(2);
    Recorder r;
    Proc first(&Recorder::first, &r);
    Proc second(&Recorder::second, &r);
    Recorder other;
    // Same method on a different object, so it counts as a new observer and is refused for lack of
    // room rather than as a duplicate.
    Proc third(&Recorder::first, &other);
    struct Step {
        bool attach;
        Proc proc;
        int result;
    };
    // The steps build on each other with room for two. Success gives the number attached
    // afterwards: 1, 2, then 1 after a detach and 2 again. Failures are -4 for an empty procedure,
    // -2 for one already attached, -3 for a full list and -1 for detaching one that is not there.
    const Step steps[] = {
        {true, Proc(), -4}, {true, first, 1},   {true, first, -2},  {true, second, 2}, {true, third, -3},
        {false, Proc(), -4}, {false, first, 1}, {false, first, -1}, {true, first, 2},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].result, steps[i].attach ? list.attach(steps[i].proc) : list.detach(steps[i].proc));
    }
    // The freed slot 0 is taken again, so first runs before second.
    list.notify(4);
    EXPECT_EQ((std::vector<int>{41, 42}), r.calls);
    EXPECT_NE(std::string::npos, list.dump().find(" us, "));
}

// Stays inside the notification until told to go, and sets left as its last act.
struct Blocking {
    void onValue(int)
    {
        entered = true;
        while (!release) {
            std::this_thread::yield();
        }
        left = true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
};

TEST(ObserverListTest, DetachWaitsForACallOnAnotherThread)
{
    TObserverList<Proc> list(4);
    Blocking b;
    Proc proc(&Blocking::onValue, &b);
    ASSERT_EQ(1, list.attach(proc));
    std::thread notifier([&] { list.notify(1); });
    // The detacher may start only once the callback is running; otherwise detach could succeed
    // with nothing to wait for.
    ASSERT_TRUE(Orvik::Test::eventually([&] { return b.entered.load(); }, 60000));
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        EXPECT_EQ(0, list.detach(proc));
        detached = true;
        // Detach has returned, so the callback must already have run to its end.
        EXPECT_TRUE(b.left.load());
    });
    // Without this the callback would spin for ever, and detach with it.
    b.release = true;
    detacher.join();
    notifier.join();
    EXPECT_TRUE(detached);
}

struct SelfDetach {
    void onValue(int)
    {
        // Waiting here for all running calls would mean waiting for this very call, a deadlock.
        result = list->detach(Proc(&SelfDetach::onValue, this));
    }
    TObserverList<Proc>* list = nullptr;
    // A value the tests never expect, so a callback that did not run is noticed.
    int result = 99;
};

TEST(ObserverListTest, AnObserverMayDetachItself)
{
    TObserverList<Proc> list(1);
    SelfDetach s;
    s.list = &list;
    ASSERT_EQ(1, list.attach(Proc(&SelfDetach::onValue, &s)));
    list.notify(0);
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(0, list.size());
}

// Thread B enters first and detaches the observer from inside its call
// while thread A, which entered after it, is still inside too.
struct CrossDetach {
    void onValue(int who)
    {
        if (who == 'B') {
            enteredB = true;
            // B goes on only when A is inside too, so the detach below really has another thread's
            // call to wait for.
            while (!enteredA) {
                std::this_thread::yield();
            }
            result = list->detach(Proc(&CrossDetach::onValue, this));
            detachedB = true;
            return;
        }
        enteredA = true;
        while (!releaseA) {
            std::this_thread::yield();
        }
    }
    TObserverList<Proc>* list = nullptr;
    std::atomic<bool> enteredA{false};
    std::atomic<bool> enteredB{false};
    std::atomic<bool> releaseA{false};
    std::atomic<bool> detachedB{false};
    int result = 99;
};

TEST(ObserverListTest, SelfDetachWaitsOnlyForTheOtherThreadsCalls)
{
    TObserverList<Proc> list(1);
    CrossDetach c;
    c.list = &list;
    ASSERT_EQ(1, list.attach(Proc(&CrossDetach::onValue, &c)));
    std::thread b([&] { list.notify('B'); });
    ASSERT_TRUE(Orvik::Test::eventually([&] { return c.enteredB.load(); }, 60000));
    std::thread a([&] { list.notify('A'); });
    ASSERT_TRUE(Orvik::Test::eventually([&] { return c.enteredA.load(); }, 60000));
    // Lets A leave its call, the only one that B's detach has to wait for.
    c.releaseA = true;
    a.join();
    ASSERT_TRUE(Orvik::Test::eventually([&] { return c.detachedB.load(); }, 60000));
    b.join();
    EXPECT_EQ(0, c.result);
}

} // namespace
} // namespace Infra
} // namespace Orvik
