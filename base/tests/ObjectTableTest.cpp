/*
 * Checks the table through which a factory shares one reference-counted object per key. A small
 * factory looks a channel up under the table's lock, makes and adds the object if it is not there,
 * and hands out a counted reference. The last release takes the object out of the table and
 * destroys it, which the tests follow through the created and destroyed counters. One test walks
 * through the counts on a single thread, the other races lookups against last releases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Component/ObjectTable.h"
#include "base/Component/Unknown.h"

using namespace Orvik::Component;

namespace {

struct ChannelKey {
    int channel;
};

class CChannelObject : public IUnknown {
public:
    CChannelObject(int channel, std::atomic<int>& destroyed) : m_channel(channel), m_destroyed(destroyed) {}
    ~CChannelObject() override { m_alive = false; }
    // Counts before deleting, as the counter is reached through a member that is gone afterwards.
    void destroy() override
    {
        ++m_destroyed;
        delete this;
    }
    Orvik::Infra::CModuleVersion getVersion() const override
    {
        return Orvik::Infra::CModuleVersion("ChannelObject", 1, 0, 0, "$Rev$", "Jul 28 2016");
    }
    int channel() const { return m_channel; }
    bool alive() const { return m_alive; }

private:
    int m_channel;
    // Refers to the factory's counter, so the factory must outlive the objects it made.
    std::atomic<int>& m_destroyed;
    std::atomic<bool> m_alive{ true };
};

} // namespace

namespace Orvik {
namespace Component {
namespace Detail {

// Tells the table how to match a channel key. The table holds plain IUnknown pointers, so equals
// casts first, and an object of another type simply does not match.
template <>
class key_wrapper<CChannelObject, ChannelKey> : public key_base {
public:
    explicit key_wrapper(const ChannelKey& key) : m_key(key) {}
    bool equals(IUnknown* object) const override
    {
        auto* channelObject = dynamic_cast<CChannelObject*>(object);
        return channelObject != nullptr && channelObject->channel() == m_key.channel;
    }

private:
    ChannelKey m_key;
};

} // namespace Detail
} // namespace Component
} // namespace Orvik

namespace {

using ChannelKeyWrapper = Detail::key_wrapper<CChannelObject, ChannelKey>;

// A sharing factory's creating operation, followed by the hand-out of the typed creation.
class CChannelFactory {
public:
    IUnknown* obtain(int channel)
    {
        // The lock spans lookup, creation and add. If it were dropped in between, two threads
        // could both miss the same channel and each add an object for it.
        m_table.lock();
        IUnknown* object = m_table.lookup(ChannelKeyWrapper(ChannelKey{ channel }));
        if (object == nullptr) {
            object = new CChannelObject(channel, destroyed);
            ++created;
            m_table.add(object);
        }
        m_table.unlock();
        // Each call to obtain leaves the caller one reference to release: the count is 1 after the
        // first call for a channel and 2 after the second.
        return prepareNewObject(object);
    }

    Detail::CObjectTable m_table;
    std::atomic<int> created{ 0 };
    std::atomic<int> destroyed{ 0 };
};

} // namespace

TEST(ObjectTableTest, OneObjectPerKeyCountedByItsHolders)
{
    CChannelFactory factory;
    IUnknown* first = factory.obtain(1);
    EXPECT_EQ(getRefCount(first), 1);
    IUnknown* again = factory.obtain(1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(getRefCount(first), 2);
    IUnknown* other = factory.obtain(2);
    EXPECT_NE(other, first);
    ASSERT_EQ(factory.m_table.size(), 2u);
    EXPECT_EQ(factory.m_table.get(0), first);
    EXPECT_EQ(factory.m_table.get(1), other);

    EXPECT_EQ(first->release(), 1);
    EXPECT_EQ(factory.m_table.size(), 2u);
    // Release returns the references left. At 0 the object leaves the table, and the entry behind
    // it moves up from index 1 to index 0.
    EXPECT_EQ(again->release(), 0);
    EXPECT_EQ(factory.destroyed.load(), 1);
    ASSERT_EQ(factory.m_table.size(), 1u);
    EXPECT_EQ(factory.m_table.get(0), other);

    // The key's object is made anew once the old one is gone.
    IUnknown* fresh = factory.obtain(1);
    // Channel 1 was made twice and channel 2 once.
    EXPECT_EQ(factory.created.load(), 3);
    fresh->release();
    other->release();
    EXPECT_EQ(factory.m_table.size(), 0u);
    EXPECT_EQ(factory.destroyed.load(), 3);
}

// Lookups racing with last releases never hand out an object being destroyed.
TEST(ObjectTableTest, LookupNeverFindsADyingObject)
{
    CChannelFactory factory;
    std::atomic<int> dead{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&factory, &dead, t] {
            for (int i = 0; i < 2000; ++i) {
                // Eight threads cycle over only three channels and hold each object briefly, so
                // counts keep falling to 0 while other threads look up the same key.
                IUnknown* object = factory.obtain((t + i) % 3);
                if (!static_cast<CChannelObject*>(object)->alive()) {
                    ++dead;
                }
                object->release();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(dead.load(), 0);
    EXPECT_EQ(factory.m_table.size(), 0u);
    // How many objects get made depends on timing, so only the balance of the two counters can be
    // checked.
    EXPECT_EQ(factory.destroyed.load(), factory.created.load());
}
