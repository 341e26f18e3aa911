/*
 * Exercises the event table and the message ring directly, with no reactor behind them. Records
 * come from the table's NewEvent, get their key and masks, and enter the table through Insert.
 * Find and PopEvent hand a live record back with its lock held, so the tests unlock it after use,
 * and Kill is called while that lock is held. A killed record goes back to NewEvent later, which
 * the tests observe by comparing pointers.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "net/NetFramework/NList.h"

using namespace Orvik::NetFramework;

namespace {

// Builds a record without inserting it, so a test can also watch Insert refuse it. Key and handle
// are the same number for a socket.
CNEvent* socketEvent(CNList& table, int handle, uint32_t mask)
{
    CNEvent* ev = table.NewEvent();
    ev->key = handle;
    ev->handle = handle;
    ev->interest = mask;
    ev->activeMask = mask;
    return ev;
}

std::vector<int> polled(CNList& table)
{
    std::vector<struct pollfd> set;
    table.CopySets(set);
    std::vector<int> handles;
    for (const auto& fd : set) {
        handles.push_back(fd.fd);
    }
    return handles;
}

} // namespace

TEST(CNList, BucketsOfSocketsAndIds)
{
    // The rows fit handle / 4 modulo 100 for sockets and -id / 256 modulo 100 for negative ids:
    // 403 / 4 is 100, giving bucket 0, and 25856 / 256 is 101, giving bucket 1.
    const int keys[][2] = {{0, 0}, {4, 1}, {7, 1}, {403, 0}, {-25600, 0}, {-25856, 1}, {-256 * 150, 50}};
    for (const auto& k : keys) {
        EXPECT_EQ(CNList::BucketOf(k[0]), k[1]) << k[0];
    }
}

TEST(CNList, FindInsertAndKill)
{
    CNList table;
    CNEvent* ev = socketEvent(table, 10, CNEvent::maskRead | CNEvent::maskWrite);
    ASSERT_EQ(table.Insert(ev), CNList::inserted);
    CNEvent* timer = table.NewEvent();
    timer->key = -25600;
    timer->handle = -25600;
    ASSERT_EQ(table.Insert(timer), CNList::inserted);
    EXPECT_EQ(polled(table), std::vector<int>{10}) << "ids never join the poll set";

    CNEvent* found = table.Find(10);
    ASSERT_EQ(found, ev);
    table.Kill(found);
    found->lock.unlock();
    EXPECT_EQ(table.Find(10), nullptr);
    EXPECT_TRUE(polled(table).empty());
    // The timer is still in the table here, so the zero also shows that ids are left out of the
    // count.
    EXPECT_EQ(table.SocketCount(), 0);
    // The dead record was recycled by the walk past it.
    EXPECT_EQ(table.NewEvent(), ev);
    found = table.Find(-25600);
    ASSERT_EQ(found, timer);
    found->lock.unlock();
}

TEST(CNList, OneLiveRecordPerKey)
{
    CNList table;
    ASSERT_EQ(table.Insert(socketEvent(table, 40, CNEvent::maskRead)), CNList::inserted);
    CNEvent* twin = socketEvent(table, 40, CNEvent::maskWrite);
    // A refused record stays with the caller, which is why twin can be offered again below.
    EXPECT_EQ(table.Insert(twin), CNList::keyTaken);
    EXPECT_EQ(table.SocketCount(), 1);
    CNEvent* ev = table.Find(40);
    table.Kill(ev);
    ev->lock.unlock();
    EXPECT_EQ(table.Insert(twin), CNList::inserted) << "a dead record frees the key";
}

TEST(CNList, HandleWithoutInterestStaysOutOfThePollSet)
{
    CNList table;
    ASSERT_EQ(table.Insert(socketEvent(table, 11, 0)), CNList::inserted);
    // Interest in exceptions alone is enough to be polled; a mask of 0 is not.
    ASSERT_EQ(table.Insert(socketEvent(table, 12, CNEvent::maskException)), CNList::inserted);
    EXPECT_EQ(polled(table), std::vector<int>{12});
}

TEST(CNList, SocketsBeyondCapacityAreRefused)
{
    CNList table(3);
    for (int handle = 20; handle < 23; ++handle) {
        ASSERT_EQ(table.Insert(socketEvent(table, handle, CNEvent::maskRead)), CNList::inserted);
    }
    CNEvent* extra = socketEvent(table, 23, CNEvent::maskRead);
    EXPECT_EQ(table.Insert(extra), CNList::tableFull);
    // The table did not take the refused record, so the test gives it back itself.
    table.RecycleEvent(extra);
    EXPECT_EQ(polled(table).size(), 3u);
    CNEvent* timer = table.NewEvent();
    timer->key = -25600;
    EXPECT_EQ(table.Insert(timer), CNList::inserted) << "timers do not count";
    // Killing 21 lowers the count from 3 to 2 at once, which makes room for 23.
    CNEvent* ev = table.Find(21);
    table.Kill(ev);
    ev->lock.unlock();
    EXPECT_EQ(table.Insert(socketEvent(table, 23, CNEvent::maskRead)), CNList::inserted);
}

TEST(CNList, PopEventSkipsARecordThatDiedInTheQueue)
{
    CNList table;
    CNEvent* ev = socketEvent(table, 30, CNEvent::maskRead);
    ASSERT_EQ(table.Insert(ev), CNList::inserted);
    CNEvent* live = socketEvent(table, 31, CNEvent::maskRead);
    ASSERT_EQ(table.Insert(live), CNList::inserted);
    ev->lock.lock();
    ev->ready = CNEvent::readyRead;
    table.PushReady(ev);
    // Released before Find(30) below, which takes the same lock again.
    ev->lock.unlock();
    live->lock.lock();
    live->ready = CNEvent::readyRead;
    table.PushReady(live);
    live->lock.unlock();
    CNEvent* found = table.Find(30);
    table.Kill(found);
    found->lock.unlock();
    // Queued: it stays in its bucket until popped.
    EXPECT_NE(table.NewEvent(), ev);
    // Null here stands for a dead record taken off the queue, not for an empty queue: the live one
    // is still behind it and comes with the next call.
    EXPECT_EQ(table.PopEvent(), nullptr);
    EXPECT_EQ(ev->ready, 0);
    CNEvent* popped = table.PopEvent();
    ASSERT_EQ(popped, live);
    popped->lock.unlock();
    int visited = 0;
    table.Walk([&](CNEvent*) { ++visited; });
    // The walk visits just the live record and leaves the popped dead one free for NewEvent.
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(table.NewEvent(), ev);
}

TEST(CNList, PopEventWaitsForAnEvent)
{
    CNList table;
    CNEvent* ev = table.NewEvent();
    // Set by hand because this record is never inserted, and PopEvent would pass over a dead one.
    ev->alive = true;
    std::thread popper([&] {
        CNEvent* popped = table.PopEvent();
        EXPECT_EQ(popped, ev);
        popped->lock.unlock();
    });
    // Gives the popper time to block on the empty queue before the push.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    table.PushReady(ev);
    popper.join();
}

TEST(CNList, DeferredListKeepsOrder)
{
    CNList table;
    CNEvent* a = table.NewEvent();
    CNEvent* b = table.NewEvent();
    table.PushDeferred(a);
    table.PushDeferred(b);
    EXPECT_EQ(table.DeferredCount(), 2);
    EXPECT_EQ(table.PopDeferred(), a);
    // A popped record may be queued again and then goes behind b.
    table.PushDeferred(a);
    EXPECT_EQ(table.PopDeferred(), b);
    EXPECT_EQ(table.PopDeferred(), a);
    EXPECT_EQ(table.PopDeferred(), nullptr);
}

TEST(CNMsgList, PushPopInOrderAcrossGrowth)
{
    CNMsgList list;
    CNMsg msg;
    EXPECT_EQ(list.Pop(msg), 0);
    EXPECT_EQ(msg.dest, 0);
    EXPECT_EQ(list.Push(CNMsg{1, 2, 3, 4}), 1);
    // Wrap the ring, then grow it past its first size.
    EXPECT_EQ(list.Pop(msg), 1);
    for (int i = 0; i < 300; ++i) {
        // Push returns the count after adding. One message is popped at i == 30, so from i = 31 on
        // the count is i instead of i + 1.
        EXPECT_EQ(list.Push(CNMsg{i, 100 + i % 3, i, -i}), i > 30 ? i : i + 1);
        if (i == 30) {
            EXPECT_EQ(list.Pop(msg), 31);
            EXPECT_EQ(msg.sender, 0);
        }
    }
    EXPECT_EQ(list.Count(), 299);
    EXPECT_EQ(list.RemoveDest(101), 100);
    // Sender 0 is already popped, and RemoveDest took senders 1, 4, ... 298, whose remainder by 3
    // is 1. The loop steps over those and ends at 300 after sender 299.
    int expected = 1;
    while (list.Pop(msg) > 0) {
        if (expected % 3 == 1) {
            ++expected;
        }
        EXPECT_EQ(msg.sender, expected);
        EXPECT_NE(msg.dest, 101);
        ++expected;
    }
    EXPECT_EQ(expected, 300);
}
