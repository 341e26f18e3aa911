/*
 * Exercises the reference counting and the locks of VXTools, from single calls up to scoped
 * holders. Object lifetime is observed through an atomic counter that outlives the tracked
 * objects, so a deletion can be checked after the object is gone. Lock state is observed from a
 * second thread: a contender tries to take the lock, and the test polls whether it got in. Each
 * contender joins its thread on destruction, so the test has to free the lock before the contender
 * leaves scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "vistrand/VXTools.h"

using namespace VXTools;
using Orvik::Test::eventually;

namespace {

// Records its own deletion.
class CTracked : public IReferable {
public:
    explicit CTracked(std::atomic<int>& deleted) : m_deleted(deleted) {}
    ~CTracked() override { ++m_deleted; }

private:
    std::atomic<int>& m_deleted;
};

// How long a state must stay unchanged to count as blocked.
constexpr int shortWait = 50;

// A thread that takes a lock, notes that it got in and gives the lock back;
// joined when the object goes.
class CContender {
public:
    template <typename Take, typename Give>
    CContender(Take take, Give give)
        : m_thread([this, take, give] {
            take();
            m_entered = true;
            give();
        })
    {
    }
    // Waits for take() to succeed: a lock that stays held hangs the test here instead of merely
    // failing an expectation.
    ~CContender() { m_thread.join(); }

    bool blocked() const
    {
        // Success costs the whole wait, since the flag has to stay false throughout.
        return !eventually([this] { return m_entered.load(); }, shortWait);
    }
    bool entered() const
    {
        return eventually([this] { return m_entered.load(); });
    }

private:
    // Declared before the thread so that it is initialised before the thread can write to it.
    std::atomic<bool> m_entered{ false };
    std::thread m_thread;
};

} // namespace

TEST(VXToolsTest, AtomicCountReportsZero)
{
    AtomicCount count;
    // If the count starts at zero, the calls pass 1, 0, -1, 0, 1: ref() gives false on reaching
    // zero, deref() gives true.
    EXPECT_TRUE(count.ref());
    EXPECT_TRUE(count.deref());
    EXPECT_FALSE(count.deref());
    EXPECT_FALSE(count.ref());
    EXPECT_TRUE(count.ref());
}

TEST(VXToolsTest, CopiesCountOnTheirOwn)
{
    std::atomic<int> deleted{ 0 };
    CTracked* first = new CTracked(deleted);
    EXPECT_EQ(first->AddRef(), 1);
    EXPECT_EQ(first->AddRef(), 2);
    CTracked* copy = new CTracked(*first);
    EXPECT_EQ(copy->AddRef(), 1);
    // The cast picks the base assignment, as the reference member leaves CTracked without one. The
    // count is not taken over: copy stays at 1, so its next Release() gives 0 and deletes it,
    // while first still stands at 2.
    static_cast<IReferable&>(*copy) = *first;
    EXPECT_EQ(copy->Release(), 0);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(first->Release(), 1);
    EXPECT_EQ(first->Release(), 0);
    EXPECT_EQ(deleted.load(), 2);
}

TEST(VXToolsTest, HolderKeepsOneReference)
{
    std::atomic<int> deleted{ 0 };
    {
        CBaseReferablePtr holder(new CTracked(deleted));
        EXPECT_FALSE(holder.IsEmpty());
        CBaseReferablePtr copy = holder;
        EXPECT_EQ(copy.operator->(), holder.operator->());
        // The object itself, through a holder: the count stays.
        copy = holder;
        copy = holder.operator->();
        CBaseReferablePtr& self = copy;
        copy = self;
        EXPECT_EQ(deleted.load(), 0);
        // Pointing elsewhere releases the old object only with its last holder.
        copy = new CTracked(deleted);
        EXPECT_EQ(deleted.load(), 0);
        holder = nullptr;
        EXPECT_TRUE(holder.IsEmpty());
        EXPECT_EQ(deleted.load(), 1);
        // Second holder of the second object; both go at the end of the block, bringing the
        // deletions to 2.
        const CBaseReferablePtr constant = copy;
        EXPECT_NE(constant.operator->(), nullptr);
    }
    EXPECT_EQ(deleted.load(), 2);
    CBaseReferablePtr empty;
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(VXToolsTest, MutexIsReentrantForItsOwner)
{
    Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    // The owner's third hold, so three unlocks are needed: after two of them the contender is
    // still blocked.
    EXPECT_TRUE(mutex.TryLock(0));
    CContender other([&] { mutex.Lock(); }, [&] { mutex.Unlock(); });
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_TRUE(other.blocked());
    mutex.Unlock();
    EXPECT_TRUE(other.entered());
}

// Taken without an owner, another thread may release it.
TEST(VXToolsTest, MutexWithoutOwnerIsReleasedByAnotherThread)
{
    Mutex mutex;
    mutex.Lock(false);
    std::thread([&] { mutex.Unlock(); }).join();
    {
        CContender other([&] { mutex.Lock(); }, [&] { mutex.Unlock(); });
        EXPECT_TRUE(other.entered());
    }
    // Releasing it once more changes nothing.
    mutex.Unlock();
    mutex.Lock();
    mutex.Unlock();
}

TEST(VXToolsTest, ReadersShareAndAWriterWaitsForAll)
{
    CReadWriteMutex mutex;
    mutex.Read();
    std::atomic<bool> secondReader{ false };
    std::thread reader([&] {
        // The thread ends without giving its read lock back, leaving two readers for the test to
        // release.
        mutex.Read();
        secondReader = true;
    });
    EXPECT_TRUE(eventually([&] { return secondReader.load(); }));
    reader.join();

    CContender writer([&] { mutex.Write(); }, [&] { mutex.UnWrite(); });
    mutex.UnRead();
    EXPECT_TRUE(writer.blocked());
    // The last reader leaves on another thread than the first one came on.
    std::thread([&] { mutex.UnRead(); }).join();
    EXPECT_TRUE(writer.entered());
}

TEST(VXToolsTest, WriterExcludesReaders)
{
    CReadWriteMutex mutex;
    mutex.Write();
    CContender reader([&] { mutex.Read(); }, [&] { mutex.UnRead(); });
    EXPECT_TRUE(reader.blocked());
    mutex.UnWrite();
    EXPECT_TRUE(reader.entered());
}

// A lock taken by the constructor is given back by the destructor.
TEST(VXToolsTest, ScopedLockReleasesWhatItTook)
{
    const struct {
        bool write;
        bool lockNow;
    } cases[] = { { true, true }, { false, true }, { true, false }, { false, false } };
    for (const auto& c : cases) {
        CReadWriteMutex mutex;
        {
            CReadWriteMutexLock lock(mutex, c.write, c.lockNow, true);
            if (!c.lockNow) {
                lock.Lock();
                lock.Lock();
            }
        }
        // A writer needs the lock entirely free, so this detects a leftover read or write hold
        // alike.
        CContender writer([&] { mutex.Write(); }, [&] { mutex.UnWrite(); });
        EXPECT_TRUE(writer.entered()) << c.write << c.lockNow;
    }

    CReadWriteMutex mutex;
    CReadWriteMutexLock lock(mutex, false, false, true);
    // Nothing is held yet, and this must not upset the Lock() that follows.
    lock.Unlock();
    // Overrides the read mode given to the constructor: a reader is shut out below, which a shared
    // lock would not do.
    lock.Lock(true);
    CContender reader([&] { mutex.Read(); }, [&] { mutex.UnRead(); });
    EXPECT_TRUE(reader.blocked());
    lock.Unlock();
    EXPECT_TRUE(reader.entered());
}
