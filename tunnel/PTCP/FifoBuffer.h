// The packet buffers of a PhonyTcp stream. Both hold whole packets by handle
// (never copying their bytes) and count bytes against a capacity. The send
// buffer keeps what was given to send until it is acknowledged and hands any
// held packet out by byte offset; the receive buffer keeps what arrived in
// order plus what arrived ahead of a gap, keyed by position.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <sys/uio.h>

#include "base/Infra3/SimpleMutex.h"
#include "base/Memory/Packet.h"

namespace Orvik {
namespace Tou {

// Results of the buffer operations.
enum { bufferInvalid = 0, bufferDone = 1, bufferNoRoom = 2, bufferClosed = 3 };

// Capacity accounting and "is not support" for what a subclass leaves out.
// Every call comes with the owning stream's lock held; m_lock is taken
// inside it by the receive buffer's locking operations only.
class CFifoBuffer {
public:
    explicit CFifoBuffer(uint32_t capacity);
    virtual ~CFifoBuffer();
    CFifoBuffer(const CFifoBuffer&) = delete;
    CFifoBuffer& operator=(const CFifoBuffer&) = delete;

    virtual int read(Memory::CPacket& packet, bool peek);
    // Copies up to length bytes into buffer; *done is the count copied.
    virtual int read(uint8_t* buffer, uint32_t length, uint32_t* done);
    virtual void pop();
    virtual int write(const Memory::CPacket& packet, uint32_t* written);
    // The read by offset, with the owner's lock held.
    virtual int readOffsetLocked(struct iovec* element, int* count, uint32_t wanted, uint32_t offset, uint32_t* length);
    virtual int writeOffset(const Memory::CPacket& packet, uint32_t offset, uint32_t* length);
    virtual bool consumeReadData(uint32_t length);
    // Two operations no code calls; their purpose is open.
    virtual int reserved(uint32_t first, uint32_t second, uint32_t third);
    virtual int reserved(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth);
    virtual int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* length);

    bool setCapacity(uint32_t size);
    uint32_t getCapacity() const { return m_capacity; }
    void getBuffered(uint32_t* length) const;
    void getWriteRemaining(uint32_t* free) const;
    bool consumeWriteBuffer(uint32_t length);
    // A closed buffer answers bufferClosed to writes and to reads past its data.
    void setClosed() { m_closed = 1; }
    bool isClosed() const { return m_closed != 0; }

protected:
    uint32_t m_capacity;
    uint32_t m_dataLength = 0;
    int m_closed = 0;
    Infra::CSimpleMutex m_lock;
    std::deque<Memory::CPacket> m_queue;
};

class CReceiverBuffer final : public CFifoBuffer {
public:
    explicit CReceiverBuffer(uint32_t capacity)
        : CFifoBuffer(capacity)
    {
    }

    int read(Memory::CPacket& packet, bool peek) override;
    int read(uint8_t* buffer, uint32_t length, uint32_t* done) override;
    void pop() override;
    // Up to count packets from the oldest, all left held: how many. With
    // pop(count) a reader takes a run of packets under two locks, not two
    // a packet.
    int peek(Memory::CPacket* packets, int count);
    // Lets the oldest count packets go; their bytes.
    uint32_t pop(int count);
    int writeOffset(const Memory::CPacket& packet, uint32_t offset, uint32_t* length) override;
    using CFifoBuffer::reserved;
    int reserved(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth) override;
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* length) override;

    size_t heldOutOfOrder() const { return m_outOfOrder.size(); }
    size_t queuedPackets() const { return m_queue.size(); }
    uint32_t getBase() const { return m_base; }

private:
    int readOffsetLocked(Memory::CPacket& packet, uint32_t offset, uint32_t* length, bool peek);

    std::map<uint32_t, Memory::CPacket> m_outOfOrder;
    uint32_t m_base = 0;
};

class CUdpSendBuffer final : public CFifoBuffer {
public:
    explicit CUdpSendBuffer(uint32_t capacity)
        : CFifoBuffer(capacity)
    {
    }

    int write(const Memory::CPacket& packet, uint32_t* written) override;
    int readOffset(struct iovec* element, int* count, uint32_t wanted, uint32_t offset, uint32_t* length);
    // The packet that starts offset bytes after the oldest held one, exposed
    // in place; the packet stays held. The caller holds the stream's lock.
    int readOffsetLocked(
        struct iovec* element, int* count, uint32_t wanted, uint32_t offset, uint32_t* length) override;
    bool consumeReadData(uint32_t length) override;
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, uint32_t* length) override;

    size_t heldPackets() const { return m_packets.size(); }

private:
    std::deque<Memory::CPacket> m_packets;
    // Where each held packet ends, counted in bytes from a point of the
    // buffer's own (modulo 2^32), and where the oldest begins: readOffset
    // finds the packet at an offset by a binary search instead of a walk
    // over every packet before it, which for a full window of 1 MiB is
    // hundreds of packets for every segment sent. With it the 1 MiB windows
    // of BM_GoodputBesideTcp (tunnel/README.md) move 687 MB/s at 0.1 ms,
    // kernel TCP 551.
    std::deque<uint32_t> m_ends;
    uint32_t m_front = 0;
};

} // namespace Tou
} // namespace Orvik
