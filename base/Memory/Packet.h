// Handle on a reference-counted data block: a payload with a size in use and
// a capacity, plus a small user header area (the media frame keeps its frame
// information there). Copies share one block; the last handle frees it.
// Handles of one block may be copied and dropped on any thread (the count is
// atomic); the payload is not guarded: fill a packet before sharing it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Infra3/Function.h"

namespace Orvik {
namespace Memory {

class PacketInternal;

class CPacket {
public:
    // Called once when an outside buffer is let go: buffer, size in use.
    typedef Infra::TFunction2<void, uint8_t*, size_t> ReleaseProc;
    // Called once when an attached block with data is let go: user value, capacity.
    typedef Infra::TFunction2<void, void*, size_t> AttachProc;

    CPacket();
    // A block from the packet manager; an empty handle when none can be had.
    explicit CPacket(size_t size, size_t extSize = 0);
    // Wraps the caller's buffer; no copy, no user header area.
    CPacket(uint8_t* buffer, size_t size, const ReleaseProc& proc);
    // No buffer until putBuffer attaches the caller's data; size and capacity
    // read the given size meanwhile.
    CPacket(size_t size, const AttachProc& proc, void* user, size_t extSize);
    // Shares bytes [offset, offset + size) of the parent and keeps the parent
    // alive; empty when the range does not lie inside the parent's size.
    CPacket(const CPacket& parent, size_t offset, size_t size, size_t extSize = 0);

    CPacket(const CPacket& other);
    CPacket(CPacket&& other) noexcept;
    CPacket& operator=(const CPacket& other);
    CPacket& operator=(CPacket&& other) noexcept;
    virtual ~CPacket();

    void reset();
    bool valid() const { return m_internal != nullptr; }

    uint8_t* getBuffer() const;
    size_t size() const;
    size_t capacity() const;
    // False (size unchanged) above the capacity or for an empty handle.
    bool resize(size_t size);
    // Appends up to the free capacity; returns the bytes taken. An attached
    // block takes the caller's data itself instead.
    size_t putBuffer(const void* data, size_t len);

    // Null when the area's size is 0.
    uint8_t* getExtBuffer() const;
    size_t getExtSize() const;

private:
    PacketInternal* m_internal;
};

} // namespace Memory
} // namespace Orvik
