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

} // namespace

TEST(VXToolsTest, AtomicCountReportsZero)
{
    AtomicCount count;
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
    EXPECT_TRUE(mutex.TryLock(0));
    std::atomic<bool> entered{ false };
    std::thread other([&] {
        mutex.Lock();
        entered = true;
        mutex.Unlock();
    });
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_FALSE(eventually([&] { return entered.load(); }, shortWait));
    mutex.Unlock();
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    other.join();
}

// Taken without an owner, another thread may release it.
TEST(VXToolsTest, MutexWithoutOwnerIsReleasedByAnotherThread)
{
    Mutex mutex;
    mutex.Lock(false);
    std::thread([&] { mutex.Unlock(); }).join();
    std::atomic<bool> entered{ false };
    std::thread other([&] {
        mutex.Lock();
        entered = true;
        mutex.Unlock();
    });
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    other.join();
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
        mutex.Read();
        secondReader = true;
    });
    EXPECT_TRUE(eventually([&] { return secondReader.load(); }));
    reader.join();

    std::atomic<bool> writing{ false };
    std::thread writer([&] {
        mutex.Write();
        writing = true;
        mutex.UnWrite();
    });
    mutex.UnRead();
    EXPECT_FALSE(eventually([&] { return writing.load(); }, shortWait));
    // The last reader leaves on another thread than the first one came on.
    std::thread([&] { mutex.UnRead(); }).join();
    EXPECT_TRUE(eventually([&] { return writing.load(); }));
    writer.join();
}

TEST(VXToolsTest, WriterExcludesReaders)
{
    CReadWriteMutex mutex;
    mutex.Write();
    std::atomic<bool> reading{ false };
    std::thread reader([&] {
        mutex.Read();
        reading = true;
        mutex.UnRead();
    });
    EXPECT_FALSE(eventually([&] { return reading.load(); }, shortWait));
    mutex.UnWrite();
    EXPECT_TRUE(eventually([&] { return reading.load(); }));
    reader.join();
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
        std::atomic<bool> writing{ false };
        std::thread writer([&] {
            mutex.Write();
            writing = true;
            mutex.UnWrite();
        });
        EXPECT_TRUE(eventually([&] { return writing.load(); })) << c.write << c.lockNow;
        writer.join();
    }

    CReadWriteMutex mutex;
    CReadWriteMutexLock lock(mutex, false, false, true);
    lock.Unlock();
    lock.Lock(true);
    std::atomic<bool> reading{ false };
    std::thread reader([&] {
        mutex.Read();
        reading = true;
        mutex.UnRead();
    });
    EXPECT_FALSE(eventually([&] { return reading.load(); }, shortWait));
    lock.Unlock();
    EXPECT_TRUE(eventually([&] { return reading.load(); }));
    reader.join();
}
