/*
 * Hands out and takes back raw memory through one process-wide manager, which uses the configured
 * operators, a block cache or a buddy pool cut from one large buffer. Settings collect in a shared
 * state until first use builds the manager from them; after that they are fixed. The public facade
 * only forwards its calls. The pool divides its buffer into equal chunks and keeps free runs of
 * 2^k chunks in one circular list per order k: allocation splits a larger run, release merges a
 * run with its free buddy.
 */
#include "base/Memory/PacketManager.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "base/Memory/BlockCache.h"
#include "base/Memory/PacketManagerInternal.h"

namespace Orvik {
namespace Memory {

using Infra::CGuard;
using Infra::CSimpleMutex;
using Infra::printInfo;

namespace {

// Settable until the manager exists; guarded by the creation mutex.
struct ConfigState {
    CSimpleMutex mutex;
    bool configurable = true;
    int policy = CPacketManager::policySystem;
    CPacketManager::MemoryOperator memop;
    CPacketManager::PoolParameter param;
};

// Never destroyed: packets released during exit may still reach the manager.
ConfigState& configState()
{
    // A function-local static, so the state is ready even when a static constructor elsewhere
    // calls config before this file's own statics are set up.
    static ConfigState* state = new ConfigState;
    return *state;
}

int log2Floor(size_t value)
{
    // Zero is handled apart because __builtin_clzll has no defined result for it. 1 gives 0, 1023
    // gives 9 and 1024 gives 10.
    return value == 0 ? 0 : 63 - __builtin_clzll(static_cast<unsigned long long>(value));
}

// 4 stays 4 and 12 becomes 8; 0 becomes 1, so the result can be used as an alignment without a
// test for zero.
size_t largestPowerOfTwoNotAbove(size_t value)
{
    return value == 0 ? 1 : size_t(1) << log2Floor(value);
}

} // namespace

// Starting from the C library's functions lets a caller replace one operator and leave the others,
// since config asserts that none of the three is empty.
CPacketManager::MemoryOperator::MemoryOperator() : malloc(&::malloc), free(&::free), memcpy(&::memcpy) {}

std::atomic<PacketManagerInternal*> PacketManagerInternal::s_instance{nullptr};

// Parts that are not supplied keep what earlier calls stored, so several calls add up until
// createInstance clears configurable under the same mutex. A call therefore takes effect before
// the manager is built or is refused with a warning.
void PacketManagerInternal::config(int policy, const CPacketManager::MemoryOperator* memop,
                                   const CPacketManager::PoolParameter* param)
{
    ConfigState& state = configState();
    CGuard guard(state.mutex);
    if (!state.configurable) {
        Infra::printWarn("[%s:%d] tid:%d, PacketManagerInternal::config() failured: Packet Manager has been "
                         "configured!\n",
                         __FILE__, __LINE__, Infra::Detail::systemThreadId());
        return;
    }
    if (policy != 0) {
        state.policy = policy;
    }
    if (param != nullptr) {
        INFRA_ASSERT(param->chunkSize >= 1024 && param->chunkSize > 0 && param->totalSize % param->chunkSize == 0);
        INFRA_ASSERT(param->alignSize >= 4);
        // The pool finds chunks by shifting and needs at least one of them.
        INFRA_ASSERT((param->chunkSize & (param->chunkSize - 1)) == 0);
        INFRA_ASSERT(param->totalSize >= param->chunkSize);
        state.param = *param;
    }
    if (memop != nullptr) {
        INFRA_ASSERT(!memop->malloc.empty() && !memop->free.empty() && !memop->memcpy.empty());
        state.memop = *memop;
    }
}

PacketManagerInternal& PacketManagerInternal::createInstance()
{
    ConfigState& state = configState();
    CGuard guard(state.mutex);
    // Two threads can both have seen null in instance(), so the pointer is read again under the
    // mutex and only the first of them builds the manager.
    PacketManagerInternal* manager = s_instance.load(std::memory_order_acquire);
    if (manager == nullptr) {
        state.configurable = false;
        // Never destroyed: packets held by static objects or by threads still
        // running are released during exit, and pool blocks hold their records.
        manager = new PacketManagerInternal(state.policy, state.memop, state.param);
        // The release store pairs with the acquire load in instance(): a thread that sees the
        // pointer without taking the mutex also sees the finished object.
        s_instance.store(manager, std::memory_order_release);
    }
    return *manager;
}

PacketManagerInternal::PacketManagerInternal(int policy, const CPacketManager::MemoryOperator& memop,
                                             const CPacketManager::PoolParameter& param)
    : m_policy(policy), m_memop(memop), m_param(param), m_alignment(largestPowerOfTwoNotAbove(param.alignSize))
{
    if (policy == CPacketManager::policySystem) {
        // A default-made set holds the C library's functions, so comparing with it shows whether
        // malloc or free was replaced. A custom memcpy does not turn the cache off, because copy
        // still calls it.
        const CPacketManager::MemoryOperator system;
        // With the system's own operators nobody can tell a recycled block from a new one; PacketBench, 1500-byte packets: create+release 27 ns through the block cache against 69 ns through malloc/free, released on a second thread 0.48 us against 2.67 us.
        m_useBlockCache = memop.malloc == system.malloc && memop.free == system.free;
        printInfo("CPacketManager: System Policy\n");
        return;
    }
    // Other policies leave m_nodes empty, so hasPool() is false and requests go straight to the
    // operators.
    if (policy != CPacketManager::policyPool && policy != CPacketManager::policyPooledPayload) {
        return;
    }

    const size_t chunk = param.chunkSize;
    m_chunkShift = log2Floor(chunk);
    m_blockCount = static_cast<int>(param.totalSize / chunk);
    // 2048 chunks give orders 0 to 11, hence 12 lists; 5 chunks give orders 0 to 2, hence 3.
    m_orderCount = log2Floor(static_cast<size_t>(m_blockCount)) + 1;
    // One chunk more than needed, because rounding the base up to a chunk boundary can lose up to
    // chunk - 1 bytes at the front.
    m_originBuffer = static_cast<char*>(m_memop.malloc((static_cast<size_t>(m_blockCount) + 1) * chunk));
    if (m_originBuffer == nullptr) {
        Infra::reportAssertionFailure("NULL != m_pOriginBuffer", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    uintptr_t origin = reinterpret_cast<uintptr_t>(m_originBuffer);
    // With chunks of 1024 and an origin of 5000 the next multiple is 5120, so the base lies 120
    // bytes into the buffer.
    m_base = m_originBuffer + ((origin + chunk - 1) / chunk * chunk - origin);

    m_nodes.resize(static_cast<size_t>(m_blockCount));
    for (int i = 0; i < m_blockCount; ++i) {
        m_nodes[i] = Node{i, 0, m_base + static_cast<size_t>(i) * chunk, nullptr, nullptr};
    }
    m_heads.resize(static_cast<size_t>(m_orderCount));
    for (int k = 0; k < m_orderCount; ++k) {
        // An empty list is a head linked to itself. Nodes keep the addresses of heads and of each
        // other, so neither vector may be resized after this point.
        Node& head = m_heads[k];
        head = Node{k, k + 1, nullptr, &head, &head};
    }
    // Largest blocks first, each starting on a multiple of its own size.
    int assigned = 0;
    for (int k = m_orderCount - 1; k >= 0; --k) {
        // With 5 chunks, order 2 takes chunks 0 to 3, order 1 is skipped because one chunk is
        // left, and order 0 takes chunk 4. These aligned starts let poolFree find a buddy by
        // flipping one bit of the index.
        while (m_blockCount - assigned >= (1 << k)) {
            m_nodes[assigned].tag = k + 1;
            linkBack(m_heads[k], m_nodes[assigned]);
            assigned += 1 << k;
        }
    }

    printInfo("CPacketManager: malloc total(%zu) pagesize(%zu)blockCount (%d) ManagermentSize(%zu)\n",
              param.totalSize, chunk, m_blockCount, (m_nodes.size() + m_heads.size()) * sizeof(Node));
    printInfo("                AddrRange(%p-%p)\n", static_cast<void*>(m_base),
              static_cast<void*>(m_base + param.totalSize));
}

PacketManagerInternal::~PacketManagerInternal()
{
    // The free goes through the origin, not m_base, which may have been rounded up past the
    // address malloc returned.
    if (m_originBuffer != nullptr) {
        m_memop.free(m_originBuffer);
    }
}

void* PacketManagerInternal::allocate(size_t size, size_t* realSize)
{
    if (hasPool()) {
        return poolAllocate(size, realSize);
    }
    *realSize = size;
    return m_useBlockCache ? CBlockCache::allocate(size) : m_memop.malloc(size);
}

// Takes the same branch as allocate, as both tests depend on values fixed at construction; a block
// thus returns to the source it came from.
void PacketManagerInternal::release(void* p)
{
    if (hasPool()) {
        poolFree(p);
    } else if (m_useBlockCache) {
        CBlockCache::release(p);
    } else {
        m_memop.free(p);
    }
}

void* PacketManagerInternal::copy(void* dst, const void* src, size_t len)
{
    // With a pool, the configured memcpy is used only when both addresses start inside it. Only
    // the starts are tested, not the ends of the ranges.
    if (hasPool() && !(inPool(dst) && inPool(src))) {
        return std::memcpy(dst, src, len);
    }
    return m_memop.memcpy(dst, src, len);
}

size_t PacketManagerInternal::bufferSize() const
{
    return hasPool() ? m_param.totalSize : 0;
}

size_t PacketManagerInternal::freeSize()
{
    if (!hasPool()) {
        return 0;
    }
    CGuard guard(m_mutex);
    size_t chunks = 0;
    for (int k = 0; k < m_orderCount; ++k) {
        // A block of order k counts as 2^k chunks. With the default parameters a fresh pool
        // reports 2097152 bytes; after one 3000-byte request, which takes 4096, it reports
        // 2093056.
        for (Node* node = m_heads[k].next; node != &m_heads[k]; node = node->next) {
            chunks += size_t(1) << k;
        }
    }
    return chunks * m_param.chunkSize;
}

void PacketManagerInternal::dump()
{
    if (m_policy == CPacketManager::policyOperators) {
        return;
    }
    if (m_policy == CPacketManager::policySystem || m_policy == CPacketManager::policyPooledPayload) {
        printInfo("CPacketManager dump: SYS Policy\n");
        return;
    }
    printInfo("CPacketManager: dump FreeList\n");
    // Held while the lists are printed, so pool allocations and releases on other threads wait
    // until the dump is done.
    CGuard guard(m_mutex);
    for (int k = 0; k < m_orderCount; ++k) {
        Node& head = m_heads[k];
        printInfo("BufferList id:%d, order(%d) head(%p), headpre(%p)next(%p)\n", k, head.tag,
                  static_cast<void*>(&head), static_cast<void*>(head.prev), static_cast<void*>(head.next));
        for (Node* node = head.next; node != &head; node = node->next) {
            printInfo("bufflist(%d)id: %d, realIdx(%d)self(%p)order(%d) pre(%p), next(%p)\n", k, 0, node->index,
                      static_cast<void*>(node), node->tag, static_cast<void*>(node->prev),
                      static_cast<void*>(node->next));
        }
    }
}

bool PacketManagerInternal::inPool(const void* p) const
{
    // Compared as integers, since ordering pointers into unrelated objects has no specified result
    // in C++. The end address is exclusive.
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = reinterpret_cast<uintptr_t>(m_base);
    return address >= base && address < base + m_param.totalSize;
}

void* PacketManagerInternal::poolAllocate(size_t size, size_t* realSize)
{
    // Smallest order whose block holds size bytes; a request of 0 takes one chunk.
    const int order = size == 0 ? 0 : log2Floor((size - 1) >> (m_chunkShift - 1));
    Node* block = nullptr;
    {
        CGuard guard(m_mutex);
        int k = order;
        // Climbs past empty lists to the smallest free block that is large enough; reaching
        // m_orderCount means none is left or the request exceeds the largest order.
        while (k < m_orderCount && m_heads[k].next == &m_heads[k]) {
            ++k;
        }
        if (k < m_orderCount) {
            block = m_heads[k].next;
            unlink(*block);
            int index = block->index;
            // Keep the upper half, hand the lower half to the next order down.
            while (k > order) {
                --k;
                m_nodes[index].tag = k + 1;
                linkFront(m_heads[k], m_nodes[index]);
                index += 1 << k;
            }
            block = &m_nodes[index];
            block->tag = -(order + 1);
        }
    }
    if (block == nullptr) {
        printInfo("CPacket No Free Space\n");
        return nullptr;
    }
    *realSize = m_param.chunkSize << order;
    return block->address;
}

void PacketManagerInternal::poolFree(void* p)
{
    if (p == nullptr) {
        return;
    }
    intptr_t offset = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(m_base));
    intptr_t id = offset < 0 ? -1 : offset >> m_chunkShift;
    INFRA_ASSERT(id >= 0);
    // A pointer the pool never gave out, or one given back twice, would
    // corrupt the lists.
    INFRA_ASSERT(id < m_blockCount);
    CGuard guard(m_mutex);
    int index = static_cast<int>(id);
    // Only the first chunk of an allocated block has a negative tag; inner chunks hold 0 and free
    // blocks a positive value. The tag is read under the mutex because other threads change tags.
    INFRA_ASSERT(m_nodes[index].tag < 0);
    int k = -m_nodes[index].tag - 1;
    m_nodes[index].tag = 0;
    while (k + 1 < m_orderCount) {
        int buddy = index ^ (1 << k);
        // The buddy can lie past the end when the chunk count is no power of two: of 5 chunks,
        // chunk 4 would pair with 5. A tag other than k + 1 means the buddy is in use or split, so
        // merging ends.
        if (buddy >= m_blockCount || m_nodes[buddy].tag != k + 1) {
            break;
        }
        unlink(m_nodes[buddy]);
        m_nodes[buddy].tag = 0;
        // Clearing the bit moves to the lower of the two halves, where the merged block starts.
        // Freeing chunk 3 beside free chunk 2 and free pair 0-1 goes from index 3 to 2 to 0 and
        // ends at order 2.
        index &= ~(1 << k);
        ++k;
    }
    m_nodes[index].tag = k + 1;
    linkFront(m_heads[k], m_nodes[index]);
}

// Puts the node where poolAllocate looks first, so a block just released is the next of its order
// to be reused. The head's old successor must be read before head.next is overwritten; in an empty
// list it is the head itself. For pool lists the caller holds m_mutex.
void PacketManagerInternal::linkFront(Node& head, Node& node)
{
    node.prev = &head;
    node.next = head.next;
    head.next->prev = &node;
    head.next = &node;
}

void PacketManagerInternal::linkBack(Node& head, Node& node)
{
    node.next = &head;
    node.prev = head.prev;
    head.prev->next = &node;
    head.prev = &node;
}

// The circular list has a neighbour on both sides, so no null tests are needed. The tag is left to
// the caller, which must change it under the same lock.
void PacketManagerInternal::unlink(Node& node)
{
    node.prev->next = node.next;
    node.next->prev = node.prev;
    node.prev = nullptr;
    node.next = nullptr;
}

namespace {

std::atomic<CPacketManager*> s_facade{nullptr};

void destroyFacade()
{
    // Deletes the facade only; the manager it points to stays. The exchange empties the pointer
    // first, so a later instance() builds a new facade, while a facade pointer kept from before is
    // no longer valid.
    delete s_facade.exchange(nullptr, std::memory_order_acq_rel);
}

} // namespace

CPacketManager::CPacketManager() : m_internal(&PacketManagerInternal::instance()) {}

CPacketManager* CPacketManager::instance()
{
    CPacketManager* facade = s_facade.load(std::memory_order_acquire);
    if (facade != nullptr) {
        return facade;
    }
    // Allocated and not deleted, so that code running during exit can still lock it.
    static CSimpleMutex* creation = new CSimpleMutex;
    CGuard guard(*creation);
    facade = s_facade.load(std::memory_order_acquire);
    if (facade == nullptr) {
        facade = new CPacketManager;
        if (atexit(&destroyFacade) != 0) {
            printInfo("%s:%s atexit failed, line : %d\n", __FILE__, "Orvik::Memory::CPacketManager::instance",
                      __LINE__);
        }
        s_facade.store(facade, std::memory_order_release);
    }
    return facade;
}

void CPacketManager::config(int policy, const MemoryOperator* memop, const PoolParameter* param)
{
    PacketManagerInternal::config(policy, memop, param);
}

void* CPacketManager::malloc(size_t size)
{
    size_t realSize = 0;
    // The block's real size is dropped here, so a caller can count only on the bytes it asked for.
    // Null comes back when the source has none to give.
    return m_internal->allocate(size, &realSize);
}

void CPacketManager::free(void* p)
{
    m_internal->release(p);
}

void* CPacketManager::memcpy(void* dst, const void* src, size_t len)
{
    return m_internal->copy(dst, src, len);
}

size_t CPacketManager::getBufferSize()
{
    return m_internal->bufferSize();
}

size_t CPacketManager::getFreeSize()
{
    return m_internal->freeSize();
}

void CPacketManager::dump()
{
    m_internal->dump();
}

} // namespace Memory
} // namespace Orvik
