// Packet create + release against a shared byte array, a shared byte vector
// and plain malloc/free, none of which zero-fills its bytes (a packet does
// not), at the size of a network packet and at a media-like mix of sizes, on
// one thread and with the release on a second thread.
//
// Counters of the packet's runs: vs_<peer> is the packet's items per second
// over the peer's (thread CPU time on one thread, wall time across threads),
// above 1 when the packet is faster.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Memory/Packet.h"
#include "base/bench/Comparison.h"

using Orvik::Memory::CPacket;

namespace {

// Audio frames, RTP payloads and now and then a video frame.
const size_t mixedSizes[] = {160, 1400, 320, 1500, 1316, 4096, 1500, 188, 16384, 1500, 640, 65536, 1460, 9000};
const size_t mixedCount = sizeof(mixedSizes) / sizeof(mixedSizes[0]);

struct PacketKind {
    typedef CPacket Item;
    static Item make(size_t size) { return CPacket(size, 0); }
    static void drop(Item& item) { item.reset(); }
};

// What make_shared_for_overwrite gives in C++20: the bytes left as they are.
struct SharedArrayKind {
    typedef std::shared_ptr<uint8_t[]> Item;
    static Item make(size_t size) { return Item(new uint8_t[size]); }
    static void drop(Item& item) { item.reset(); }
};

// Default-initialises instead of value-initialising, so bytes are not zeroed.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        typedef UninitialisedAllocator<U> other;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

struct SharedVectorKind {
    typedef std::vector<uint8_t, UninitialisedAllocator<uint8_t>> Bytes;
    typedef std::shared_ptr<Bytes> Item;
    static Item make(size_t size) { return std::make_shared<Bytes>(size); }
    static void drop(Item& item) { item.reset(); }
};

struct MallocKind {
    typedef void* Item;
    static Item make(size_t size) { return malloc(size); }
    static void drop(Item& item)
    {
        free(item);
        item = nullptr;
    }
};

// Sizes by iteration: the fixed one, or the mix in turn.
class Sizes {
public:
    explicit Sizes(size_t fixed) : m_fixed(fixed) {}
    size_t next()
    {
        if (m_fixed != 0) {
            return m_fixed;
        }
        m_index = m_index + 1 == mixedCount ? 0 : m_index + 1;
        return mixedSizes[m_index];
    }

private:
    size_t m_fixed;
    size_t m_index = 0;
};

const char* const peerNames[] = { "shared_array", "shared_vector", "malloc" };

// Keeps a peer's items per second, or reports the packet's ratios to the peers.
void compare(benchmark::State& state, const std::string& caseName, const char* kind, double seconds)
{
    double perSecond = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
    if (std::string(kind) != "packet") {
        Orvik::Bench::keepFigure(caseName, kind, perSecond);
        return;
    }
    Orvik::Bench::reportRatios(state, caseName, perSecond, { peerNames[0], peerNames[1], peerNames[2] });
}

template <typename Kind>
void oneThread(benchmark::State& state, size_t fixedSize, const char* kind)
{
    Sizes sizes(fixedSize);
    double start = Orvik::Bench::clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        typename Kind::Item item = Kind::make(sizes.next());
        benchmark::DoNotOptimize(item);
        Kind::drop(item);
    }
    double seconds = Orvik::Bench::clockSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    compare(state, "one/" + std::to_string(fixedSize), kind, seconds);
}

// Single producer, single consumer: the benchmark thread makes items, the
// consumer thread lets them go. Both spin rather than sleep, so that the
// figures show the cost of handing memory across cores, not of waking up.
template <typename Item>
class Ring {
public:
    bool push(Item& item)
    {
        size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == capacity) {
            return false;
        }
        m_slots[tail % capacity] = std::move(item);
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool pop(Item& item)
    {
        size_t head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire)) {
            return false;
        }
        item = std::move(m_slots[head % capacity]);
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    static const size_t capacity = 1024;
    Item m_slots[capacity] = {};
    alignas(64) std::atomic<size_t> m_head{0};
    alignas(64) std::atomic<size_t> m_tail{0};
};

template <typename Kind>
void crossThread(benchmark::State& state, size_t fixedSize, const char* kind)
{
    typedef typename Kind::Item Item;
    std::unique_ptr<Ring<Item>> ring(new Ring<Item>);
    std::atomic<bool> stop{false};
    std::thread consumer([&ring, &stop] {
        Item item{};
        for (;;) {
            if (ring->pop(item)) {
                Kind::drop(item);
            } else if (stop.load(std::memory_order_acquire)) {
                // The producer has finished: drain what is left, then end.
                while (ring->pop(item)) {
                    Kind::drop(item);
                }
                return;
            }
        }
    });
    Sizes sizes(fixedSize);
    double start = Orvik::Bench::wallSeconds();
    for (auto _ : state) {
        Item item = Kind::make(sizes.next());
        while (!ring->push(item)) {
        }
    }
    double seconds = Orvik::Bench::wallSeconds() - start;
    stop.store(true, std::memory_order_release);
    consumer.join();
    compare(state, "cross/" + std::to_string(fixedSize), kind, seconds);
}

template <typename Kind>
void registerKind(const char* name)
{
    for (size_t size : {size_t(1500), size_t(0)}) {
        std::string sizeName = size != 0 ? std::to_string(size) : "mixed";
        benchmark::RegisterBenchmark(("CreateRelease/" + std::string(name) + "/" + sizeName).c_str(),
                                     oneThread<Kind>, size, name);
        benchmark::RegisterBenchmark(("CrossThreadRelease/" + std::string(name) + "/" + sizeName).c_str(),
                                     crossThread<Kind>, size, name)
            ->UseRealTime();
    }
}

// The peers first: the packet's runs report their ratios to them.
const bool registered = [] {
    registerKind<SharedArrayKind>(peerNames[0]);
    registerKind<SharedVectorKind>(peerNames[1]);
    registerKind<MallocKind>(peerNames[2]);
    registerKind<PacketKind>("packet");
    return true;
}();

} // namespace
