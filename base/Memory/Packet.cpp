/*
 * Reference-counted packets: CPacket is a handle with a single pointer, and the block behind it
 * holds the count, the payload pointer and a small user header area. The create overloads cover
 * memory from the packet manager, a caller's buffer with a release callback, data attached later
 * through putBuffer, and a slice of a parent packet. Copying a handle adds a count, moving one
 * transfers it, and reset gives it up; the last release runs destroy, which hands memory back
 * according to the block's kind. Only the count is atomic, so threads that share a packet must
 * order their own access to size and payload.
 */
#include "base/Memory/Packet.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "base/Memory/PacketManagerInternal.h"

namespace Orvik {
namespace Memory {

using Infra::Detail::systemThreadId;

// The block behind a packet handle. The count starts at 1 and changes only
// atomically; release at 0 destroys the block on whichever thread let go last.
class PacketInternal {
public:
    virtual void destroy() = 0;
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual size_t putBuffer(const void* data, size_t len) = 0;
    virtual uint8_t* getBuffer() = 0;
    virtual size_t size() = 0;
    virtual bool resize(size_t size) = 0;
    virtual size_t capacity() = 0;
    virtual uint8_t* getExtBuffer() = 0;
    virtual size_t getExtSize() = 0;

    // Each create returns a block whose single count belongs to the caller, or null on failure.
    static PacketInternal* create(size_t size, size_t extSize);
    static PacketInternal* create(uint8_t* buffer, size_t size, const CPacket::ReleaseProc& proc);
    static PacketInternal* create(size_t size, const CPacket::AttachProc& proc, void* user, size_t extSize);
    static PacketInternal* create(PacketInternal* parent, size_t offset, size_t size, size_t extSize);

protected:
    // Blocks end through destroy, never through delete.
    ~PacketInternal() = default;
};

namespace {

// The largest value that m_extSize, a uint8_t, can hold.
const size_t maxExtSize = 255;

// alignment must be a power of two for the mask to work: 13 at alignment 8 gives 20 & ~7 = 16.
size_t roundUp(size_t value, size_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
}

} // namespace

// One record type serves every kind; m_kind decides which optional members matter and what destroy
// gives back. The record is built by placement new at the end of a larger block, so its own
// address must never be passed to free.
class OldPacketInternal final : public PacketInternal {
public:
    enum Kind : uint8_t {
        kindManager = 0,  // a packet manager block
        kindPart = 1,     // bytes of a parent block
        kindExternal = 2, // the caller's buffer with a release callback
        kindAttached = 3, // the caller's data given later by putBuffer
    };

    // Where the record and the user header area go. The record holds an atomic
    // count and pointers, so nothing is placed below 8-byte alignment even
    // when the manager's alignment is 4.
    struct Layout {
        explicit Layout(size_t extSize)
            : alignment(std::max<size_t>(PacketManagerInternal::instance().alignment(), alignof(OldPacketInternal))),
              recordSpace(roundUp(sizeof(OldPacketInternal), alignment)),
              total(roundUp(extSize, alignment) + recordSpace)
        {
        }
        // Members are initialised in declaration order, and the two below are computed from
        // alignment, so it has to stay first.
        size_t alignment;
        size_t recordSpace; // the record, at the very end
        size_t total;       // user header area plus record
    };

    // extSize must already have passed extSizeFits, as the cast would turn 256 into 0. Parent and
    // callbacks are filled in by create afterwards.
    OldPacketInternal(Kind kind, uint8_t* buffer, size_t size, size_t capacity, uint8_t* extArea, size_t extSize)
        : m_buffer(buffer), m_size(size), m_capacity(capacity), m_extArea(extArea),
          m_extSize(static_cast<uint8_t>(extSize)), m_kind(kind)
    {
    }

    // The user header area first, the record at the end, in one system block.
    static OldPacketInternal* createInSystemBlock(Kind kind, uint8_t* buffer, size_t size, size_t capacity,
                                                  size_t extSize)
    {
        Layout layout(extSize);
        uint8_t* block = static_cast<uint8_t*>(std::malloc(layout.total));
        if (block == nullptr) {
            Infra::printError("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n", __FILE__,
                              __LINE__, systemThreadId(), layout.total);
            return nullptr;
        }
        // The header area begins where the block begins, so m_extArea doubles as the pointer to
        // free, even when extSize is 0.
        return new (block + layout.total - layout.recordSpace)
            OldPacketInternal(kind, buffer, size, capacity, block, extSize);
    }

    void destroy() override
    {
        // Copied out first because the members are gone once the destructor has run, and the
        // memory is released only after that.
        uint8_t* buffer = m_buffer;
        uint8_t* systemBlock = m_extArea;
        switch (m_kind) {
        case kindManager: {
            PacketManagerInternal& manager = PacketManagerInternal::instance();
            this->~OldPacketInternal();
            manager.release(buffer);
            // Only under this policy do the record and header area have a system block of their
            // own. Otherwise they lie inside buffer and went back with it. The policy must
            // therefore be the same as when the block was created.
            if (manager.policy() == CPacketManager::policyPooledPayload) {
                std::free(systemBlock);
            }
            return;
        }
        case kindPart:
            // This may drop the parent's last count and destroy it in turn, along a whole chain of
            // nested parts.
            m_parent->release();
            break;
        case kindExternal:
            // The callback receives the size in use at this moment, which an earlier resize may
            // have reduced.
            if (!m_releaseProc.empty()) {
                m_releaseProc(m_buffer, m_size);
            }
            break;
        case kindAttached:
            // Without a putBuffer there is no data to hand back, so the callback is skipped. It
            // receives the size declared at creation, not the length attached.
            if (m_buffer != nullptr && !m_attachProc.empty()) {
                m_attachProc(m_user, m_capacity);
            }
            break;
        default:
            Infra::reportAssertionFailureWithText("false", "PacketInternal::destroy(): unreachable!\n",
                                                  __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        this->~OldPacketInternal();
        std::free(systemBlock);
    }

    // The caller already holds a count, so the block cannot vanish here and relaxed order is
    // enough.
    void addRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }

    void release() override
    {
        // fetch_sub returns the value before the decrement, so 1 means the last count. The
        // acquire-release order makes writes done by other threads before their release visible to
        // destroy.
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }

    size_t putBuffer(const void* data, size_t len) override
    {
        if (data == nullptr) {
            return 0;
        }
        // Keeps the pointer without copying, so the data must stay valid until the attach callback
        // runs. A second call replaces the first pointer.
        if (m_kind == kindAttached) {
            m_buffer = static_cast<uint8_t*>(const_cast<void*>(data));
            m_size = len;
            return len;
        }
        // Appends behind the size in use and never grows: with capacity 100 and size 90, a len of
        // 30 stores 10 and returns 10. A packet created with a size counts those bytes as used, so
        // resize(0) is needed to fill it from the start.
        size_t n = std::min(len, m_capacity - m_size);
        if (n > 0) {
            PacketManagerInternal::instance().copy(m_buffer + m_size, data, n);
            m_size += n;
        }
        return n;
    }

    uint8_t* getBuffer() override { return m_buffer; }
    size_t size() override { return m_size; }
    size_t capacity() override { return m_capacity; }

    bool resize(size_t size) override
    {
        // Keeps m_size within m_capacity, which the subtraction in putBuffer relies on.
        if (size > m_capacity) {
            return false;
        }
        m_size = size;
        return true;
    }

    // m_extArea is set even when no header area was asked for, so the size decides.
    uint8_t* getExtBuffer() override { return m_extSize != 0 ? m_extArea : nullptr; }
    size_t getExtSize() override { return m_extSize; }

private:
    friend class PacketInternal;

    ~OldPacketInternal() = default;

    std::atomic<int32_t> m_refCount{1};
    uint8_t* m_buffer;
    size_t m_size;
    size_t m_capacity;
    // The user header area; for blocks with a record of their own also the
    // start of that system block.
    uint8_t* m_extArea;
    uint8_t m_extSize;
    Kind m_kind;
    PacketInternal* m_parent = nullptr; // holds a count on the parent (parts)
    CPacket::ReleaseProc m_releaseProc;
    CPacket::AttachProc m_attachProc;
    void* m_user = nullptr; // first argument of the attach callback
};

namespace {

bool extSizeFits(size_t extSize)
{
    if (extSize <= maxExtSize) {
        return true;
    }
    Infra::printWarn("[%s:%d] tid:%d, PacketInternal::create(): ext size(%zu) above %zu!\n", __FILE__, __LINE__,
                     systemThreadId(), extSize, maxExtSize);
    return false;
}

} // namespace

PacketInternal* PacketInternal::create(size_t size, size_t extSize)
{
    if (!extSizeFits(extSize)) {
        return nullptr;
    }
    PacketManagerInternal& manager = PacketManagerInternal::instance();
    switch (manager.policy()) {
    case CPacketManager::policySystem:
    case CPacketManager::policyPool: {
        // Payload from the block's start, then the user header area, the record at the very end.
        OldPacketInternal::Layout layout(extSize);
        size_t realSize = 0;
        uint8_t* block = nullptr;
        // The limit keeps the rounding and the sum from wrapping. A larger size leaves block null
        // and takes the failure path below.
        if (size <= SIZE_MAX / 2) {
            block = static_cast<uint8_t*>(manager.allocate(roundUp(size, layout.alignment) + layout.total, &realSize));
        }
        if (block == nullptr) {
            Infra::printInfo("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size, extSize);
            return nullptr;
        }
        // Placed back from the real end, so any surplus the manager gave becomes payload capacity.
        // With alignment 16 and a total of 208, size 800 asks for 1008 bytes; if 1024 came back,
        // the capacity would be 816.
        uint8_t* extArea = block + realSize - layout.total;
        // The record is aligned only if both block and realSize are multiples of its alignment.
        return new (block + realSize - layout.recordSpace) OldPacketInternal(
            OldPacketInternal::kindManager, block, size, realSize - layout.total, extArea, extSize);
    }
    case CPacketManager::policyPooledPayload: {
        uint8_t* payload = nullptr;
        size_t capacity = 0;
        // Size 0 takes nothing from the manager: the packet has a null buffer and capacity 0 but
        // can still carry a user header.
        if (size != 0) {
            payload = static_cast<uint8_t*>(manager.allocate(size, &capacity));
            if (payload == nullptr) {
                Infra::printInfo("PacketInternal::create(): 2 NO enough, need size(%zu) ext(%zu)\n", size, extSize);
                return nullptr;
            }
        }
        OldPacketInternal* block =
            OldPacketInternal::createInSystemBlock(OldPacketInternal::kindManager, payload, size, capacity, extSize);
        // No record exists to own the payload, so it has to go back here.
        if (block == nullptr) {
            manager.release(payload);
        }
        return block;
    }
    default:
        Infra::printDebug("tracepoint: %s, %d.\n", __FILE__, __LINE__);
        return nullptr;
    }
}

PacketInternal* PacketInternal::create(uint8_t* buffer, size_t size, const CPacket::ReleaseProc& proc)
{
    OldPacketInternal* block =
        OldPacketInternal::createInSystemBlock(OldPacketInternal::kindExternal, buffer, size, size, 0);
    // If the record could not be allocated, the callback is not kept and will not run, so the
    // buffer stays with the caller.
    if (block != nullptr) {
        block->m_releaseProc = proc;
    }
    return block;
}

PacketInternal* PacketInternal::create(size_t size, const CPacket::AttachProc& proc, void* user, size_t extSize)
{
    if (!extSizeFits(extSize)) {
        return nullptr;
    }
    // Until putBuffer supplies data, getBuffer is null although size already reports the declared
    // size.
    OldPacketInternal* block =
        OldPacketInternal::createInSystemBlock(OldPacketInternal::kindAttached, nullptr, size, size, extSize);
    if (block != nullptr) {
        block->m_attachProc = proc;
        block->m_user = user;
    }
    return block;
}

PacketInternal* PacketInternal::create(PacketInternal* parent, size_t offset, size_t size, size_t extSize)
{
    // The bound is the parent's size in use, not its capacity. Testing offset first keeps
    // parentSize - offset from wrapping: a parent of 100 with offset 60 allows a size up to 40.
    size_t parentSize = parent != nullptr ? parent->size() : 0;
    // A parent without bytes yet (an attached block before its data) has
    // nothing to share.
    if (parent == nullptr || parent->getBuffer() == nullptr || offset >= parentSize || size > parentSize - offset) {
        Infra::printWarn("[%s:%d] tid:%d, PacketInternal::create() offset or size is invalid!! huge_size(%zu), "
                         "offset(%zu), size(%zu)\n",
                         __FILE__, __LINE__, systemThreadId(), parentSize, offset, size);
        return nullptr;
    }
    if (!extSizeFits(extSize)) {
        return nullptr;
    }
    // The part points straight into the parent's bytes, so a write through either is seen by both.
    OldPacketInternal* block = OldPacketInternal::createInSystemBlock(
        OldPacketInternal::kindPart, parent->getBuffer() + offset, size, size, extSize);
    if (block != nullptr) {
        // Counted only once the part exists, so a failure leaves the parent untouched. The count
        // keeps the bytes alive after the last handle to the parent is gone.
        parent->addRef();
        block->m_parent = parent;
    }
    return block;
}

CPacket::CPacket() : m_internal(nullptr) {}

// Nothing is thrown when create returns null; the handle is simply empty, with a null getBuffer
// and size 0.
CPacket::CPacket(size_t size, size_t extSize) : m_internal(PacketInternal::create(size, extSize)) {}

CPacket::CPacket(uint8_t* buffer, size_t size, const ReleaseProc& proc)
    : m_internal(PacketInternal::create(buffer, size, proc))
{
}

CPacket::CPacket(size_t size, const AttachProc& proc, void* user, size_t extSize)
    : m_internal(PacketInternal::create(size, proc, user, extSize))
{
}

CPacket::CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize)
    : m_internal(PacketInternal::create(parent.m_internal, offset, size, extSize))
{
}

CPacket::CPacket(const CPacket& other) : m_internal(other.m_internal)
{
    if (m_internal != nullptr) {
        m_internal->addRef();
    }
}

CPacket::CPacket(CPacket&& other) noexcept : m_internal(other.m_internal)
{
    // Otherwise the source's destructor would release the count that now belongs to this handle.
    other.m_internal = nullptr;
}

CPacket& CPacket::operator=(const CPacket& other)
{
    // Comparing blocks rather than handles covers self-assignment and two handles that already
    // share a block.
    if (m_internal != other.m_internal) {
        if (other.m_internal != nullptr) {
            // The new block is counted before the old one is let go.
            other.m_internal->addRef();
        }
        reset();
        m_internal = other.m_internal;
    }
    return *this;
}

CPacket& CPacket::operator=(CPacket&& other) noexcept
{
    // Handles are compared here, because two handles on one block each hold a count: reset drops
    // this one's and the other's is taken over.
    if (this != &other) {
        reset();
        m_internal = other.m_internal;
        other.m_internal = nullptr;
    }
    return *this;
}

CPacket::~CPacket()
{
    reset();
}

void CPacket::reset()
{
    if (m_internal != nullptr) {
        // The member is cleared before release, which may run a caller's callback; a nested use of
        // this handle then finds it empty.
        PacketInternal* internal = m_internal;
        m_internal = nullptr;
        internal->release();
    }
}

uint8_t* CPacket::getBuffer() const
{
    return m_internal != nullptr ? m_internal->getBuffer() : nullptr;
}

size_t CPacket::size() const
{
    return m_internal != nullptr ? m_internal->size() : 0;
}

size_t CPacket::capacity() const
{
    return m_internal != nullptr ? m_internal->capacity() : 0;
}

bool CPacket::resize(size_t size)
{
    // False both for an empty handle and for a size above the capacity.
    return m_internal != nullptr && m_internal->resize(size);
}

size_t CPacket::putBuffer(const void* data, size_t len)
{
    return m_internal != nullptr ? m_internal->putBuffer(data, len) : 0;
}

uint8_t* CPacket::getExtBuffer() const
{
    return m_internal != nullptr ? m_internal->getExtBuffer() : nullptr;
}

size_t CPacket::getExtSize() const
{
    return m_internal != nullptr ? m_internal->getExtSize() : 0;
}

} // namespace Memory
} // namespace Orvik
