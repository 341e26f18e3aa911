// The packet manager's working object; private to the Memory library (packets
// and the public facade use it, tests build their own with other parameters).
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/PacketManager.h"

namespace Orvik {
namespace Memory {

// Any thread allocates, releases and copies. Under the pool policies m_mutex
// guards the free lists and chunk tags; everything else is fixed at construction.
class PacketManagerInternal {
public:
    // The process-wide manager, made from the configuration on first use and
    // kept to the end of the process. The common path is one atomic load.
    static PacketManagerInternal& instance()
    {
        PacketManagerInternal* manager = s_instance.load(std::memory_order_acquire);
        return manager != nullptr ? *manager : createInstance();
    }

    static void config(int policy, const CPacketManager::MemoryOperator* memop,
                       const CPacketManager::PoolParameter* param);

    PacketManagerInternal(int policy, const CPacketManager::MemoryOperator& memop,
                          const CPacketManager::PoolParameter& param);
    ~PacketManagerInternal();
    PacketManagerInternal(const PacketManagerInternal&) = delete;
    PacketManagerInternal& operator=(const PacketManagerInternal&) = delete;

    int policy() const { return m_policy; }
    // Largest power of two not above the configured alignSize.
    size_t alignment() const { return m_alignment; }

    // At least size bytes, or null; *realSize receives what the block really holds.
    void* allocate(size_t size, size_t* realSize);
    void release(void* p);
    void* copy(void* dst, const void* src, size_t len);

    size_t bufferSize() const;
    size_t freeSize();
    void dump();

private:
    // A chunk of the pool, or the head of an order's circular free list.
    // Tags: k + 1 heads a free block of order k (and marks list k's head),
    // -(k + 1) heads an allocated block of order k, 0 anything else.
    struct Node {
        int index;
        int tag;
        char* address;
        Node* prev;
        Node* next;
    };

    static PacketManagerInternal& createInstance();

    bool hasPool() const { return !m_nodes.empty(); }
    bool inPool(const void* p) const;
    void* poolAllocate(size_t size, size_t* realSize);
    void poolFree(void* p);

    static void linkFront(Node& head, Node& node);
    static void linkBack(Node& head, Node& node);
    static void unlink(Node& node);

    static std::atomic<PacketManagerInternal*> s_instance;

    const int m_policy;
    const CPacketManager::MemoryOperator m_memop;
    const CPacketManager::PoolParameter m_param;
    // The system policy with the system's own operators recycles its blocks.
    bool m_useBlockCache = false;
    size_t m_alignment = 1;
    char* m_originBuffer = nullptr;
    char* m_base = nullptr;
    int m_chunkShift = 0;
    int m_blockCount = 0;
    int m_orderCount = 0;
    std::vector<Node> m_nodes;
    std::vector<Node> m_heads;
    Infra::CSimpleMutex m_mutex;
};

} // namespace Memory
} // namespace Orvik
