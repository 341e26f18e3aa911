/*
 * Holds the packets of a stream and keeps a byte count against a capacity that bounds what may be
 * added. The base class does the counting and refuses the operations a subclass does not take
 * over. In the receive buffer a write stores a packet, and the count follows later through
 * consumeWriteBuffer, once the stream finds the bytes in order. In the send buffer one write
 * stores and counts, readOffsetLocked exposes a packet as often as it has to be sent, and
 * consumeReadData lets packets go. Count and packets must describe the same bytes after each step.
 */
#include "tunnel/PTCP/FifoBuffer.h"

#include <algorithm>
#include <cstddef>

#include "tunnel/net/PrintLog.h"

namespace Orvik {
namespace Tou {

using Memory::CPacket;
using NATTraver::logError;
using NATTraver::logWarning;

CFifoBuffer::CFifoBuffer(uint32_t capacity)
    : m_capacity(capacity)
{
}

CFifoBuffer::~CFifoBuffer() = default;

int CFifoBuffer::read(CPacket&, bool)
{
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return -1;
}

// Sets the count to 0 before failing, so a caller that looks at done without the result still sees
// that nothing was copied.
int CFifoBuffer::read(uint8_t*, uint32_t, uint32_t* done)
{
    if (done != nullptr) {
        *done = 0;
    }
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return -1;
}

void CFifoBuffer::pop() { NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__); }

int CFifoBuffer::write(const CPacket&, uint32_t*)
{
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return -1;
}

int CFifoBuffer::readOffsetLocked(struct iovec*, int*, uint32_t, uint32_t, uint32_t*)
{
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return bufferInvalid;
}

int CFifoBuffer::writeOffset(const CPacket&, uint32_t, uint32_t*)
{
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return bufferInvalid;
}

bool CFifoBuffer::consumeReadData(uint32_t)
{
    NAT_LOG(logError, "%s %s is not support!\n", __FILE__, __PRETTY_FUNCTION__);
    return false;
}

int CFifoBuffer::reserved(uint32_t, uint32_t, uint32_t) { return 0; }

int CFifoBuffer::reserved(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

int CFifoBuffer::writeOffsetLocked(const CPacket&, uint32_t, uint32_t*) { return bufferInvalid; }

// Refuses a size below the bytes already held, so the count cannot end up above the capacity. A
// size equal to the count is accepted and leaves no free room.
bool CFifoBuffer::setCapacity(uint32_t size)
{
    if (size == 0) {
        NAT_LOG(logWarning,
            "%s %d buffer do not support set zero size!please check user logic whether or  not crushed\n", __FILE__,
            __LINE__);
        return false;
    }
    if (size < m_dataLength) {
        NAT_LOG(logError, "%s %d new size[%u] is lower data length[%u]\n", __FILE__, __LINE__, size, m_dataLength);
        return false;
    }
    m_capacity = size;
    return true;
}

void CFifoBuffer::getBuffered(uint32_t* length) const
{
    if (length != nullptr) {
        *length = m_dataLength;
    }
}

void CFifoBuffer::getWriteRemaining(uint32_t* free) const
{
    if (free == nullptr) {
        NAT_LOG(logError, "%s %d remaining invalid param\n", __FILE__, __LINE__);
        return;
    }
    *free = m_capacity > m_dataLength ? m_capacity - m_dataLength : 0;
}

// Counts bytes that were stored earlier without being counted. The stream calls it after
// writeOffset for data that has become in order, which is what makes that data readable.
bool CFifoBuffer::consumeWriteBuffer(uint32_t length)
{
    if (length == 0) {
        NAT_LOG(logError, "%s %d invalied param!\n", __FILE__, __LINE__);
        return false;
    }
    uint32_t left = 0;
    getWriteRemaining(&left);
    if (length > left) {
        NAT_LOG(logError, "%s %d used[%u] is larger than left length[%u]\n", __FILE__, __LINE__, length, left);
        return false;
    }
    m_dataLength += length;
    return true;
}

// readOffsetLocked takes the packet off the queue but leaves the count alone, so the count is
// lowered here, and not for a peek, which leaves the packet held.
int CReceiverBuffer::read(CPacket& packet, bool peek)
{
    Infra::CGuard guard(m_lock);
    uint32_t length = 0;
    int r = readOffsetLocked(packet, 0, &length, peek);
    if (r == bufferDone && !peek) {
        m_dataLength -= length;
    }
    return r;
}

// The receive buffer hands out whole packets only.
int CReceiverBuffer::read(uint8_t*, uint32_t, uint32_t* done)
{
    if (done != nullptr) {
        *done = 0;
    }
    NAT_LOG(logError, "%s %d %s is not implement!\n", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    return bufferInvalid;
}

int CReceiverBuffer::reserved(uint32_t, uint32_t, uint32_t, uint32_t) { return -1; }

// The offset is used just for the test against the count: the packet handed out is the oldest one.
int CReceiverBuffer::readOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* length, bool peek)
{
    // With nothing counted in, bufferNoRoom means that there is nothing to read yet, and
    // bufferClosed that the buffer was closed as well.
    if (offset >= m_dataLength) {
        return m_closed != 0 ? bufferClosed : bufferNoRoom;
    }
    // Bytes are counted but no packet is queued, so count and queue have come apart and no packet
    // can be handed out.
    if (m_queue.empty()) {
        NAT_LOG(logError, "%s %d process crushed!\n", __FILE__, __LINE__);
        return bufferInvalid;
    }
    packet = m_queue.front();
    if (!peek) {
        m_queue.pop_front();
    }
    *length = static_cast<uint32_t>(packet.size());
    return bufferDone;
}

void CReceiverBuffer::pop()
{
    Infra::CGuard guard(m_lock);
    if (m_queue.empty()) {
        return;
    }
    uint32_t size = static_cast<uint32_t>(m_queue.front().size());
    // Stops at 0 instead of wrapping: the front packet may be queued without being counted in yet.
    m_dataLength = size < m_dataLength ? m_dataLength - size : 0;
    m_queue.pop_front();
}

int CReceiverBuffer::peek(CPacket* packets, int count)
{
    Infra::CGuard guard(m_lock);
    int n = 0;
    // Only what the stream has counted in, as read hands it out.
    uint32_t bytes = 0;
    // With packets of 100, 200 and 300 bytes queued and 300 bytes counted in, the loop hands out
    // the first two and stops when bytes reaches 300.
    for (auto it = m_queue.begin(); it != m_queue.end() && n < count && bytes < m_dataLength; ++it) {
        bytes += static_cast<uint32_t>(it->size());
        packets[n++] = *it;
    }
    return n;
}

// Drops up to count packets and returns their bytes, which the stream adds to its received
// traffic.
uint32_t CReceiverBuffer::pop(int count)
{
    Infra::CGuard guard(m_lock);
    uint32_t bytes = 0;
    for (; count > 0 && !m_queue.empty(); --count) {
        bytes += static_cast<uint32_t>(m_queue.front().size());
        m_queue.pop_front();
    }
    m_dataLength = bytes < m_dataLength ? m_dataLength - bytes : 0;
    return bytes;
}

int CReceiverBuffer::writeOffset(const CPacket& packet, uint32_t offset, uint32_t* length)
{
    Infra::CGuard guard(m_lock);
    return writeOffsetLocked(packet, offset, length);
}

// Stores a packet without changing m_dataLength; the caller counts it with consumeWriteBuffer when
// it is in order. The offset is the distance from the next byte the stream expects.
int CReceiverBuffer::writeOffsetLocked(const CPacket& packet, uint32_t offset, uint32_t* length)
{
    if (!packet.valid() || length == nullptr) {
        NAT_LOG(logError, "%s %d invalid param!\n", __FILE__, __LINE__);
        return bufferInvalid;
    }
    if (m_closed != 0) {
        return bufferClosed;
    }
    // Tests just where the packet starts, in 64 bits so that the sum cannot wrap. The stream
    // checks beforehand that the whole segment fits.
    if (static_cast<uint64_t>(m_dataLength) + offset >= m_capacity) {
        return bufferNoRoom;
    }
    if (offset == 0) {
        m_queue.push_back(packet);
        // m_base follows the next expected byte while packets wait behind a gap. With one held
        // under key 3000, an in-order packet of 1000 bytes moves m_base to 1000, and a packet then
        // arriving at offset 1000 gets key 2000. The loop moves over each held packet that now
        // continues the stream.
        if (!m_outOfOrder.empty()) {
            m_base += static_cast<uint32_t>(packet.size());
            for (auto it = m_outOfOrder.find(m_base); it != m_outOfOrder.end(); it = m_outOfOrder.find(m_base)) {
                m_base += static_cast<uint32_t>(it->second.size());
                m_queue.push_back(std::move(it->second));
                m_outOfOrder.erase(it);
            }
            // With no gap left the keys can start from 0 again, and in-order traffic skips this
            // bookkeeping.
            if (m_outOfOrder.empty()) {
                m_base = 0;
            }
        }
    } else {
        m_outOfOrder[m_base + offset] = packet;
    }
    *length = static_cast<uint32_t>(packet.size());
    return bufferDone;
}

// Stores and counts in one step, unlike the receive buffer. On failure nothing is stored and
// written is set to 0.
int CUdpSendBuffer::write(const CPacket& packet, uint32_t* written)
{
    uint32_t n = 0;
    int r = writeOffsetLocked(packet, 0, &n);
    if (r == bufferDone) {
        m_dataLength += n;
    }
    if (written != nullptr) {
        *written = r == bufferDone ? n : 0;
    }
    return r;
}

int CUdpSendBuffer::writeOffsetLocked(const CPacket& packet, uint32_t offset, uint32_t* length)
{
    if (!packet.valid() || length == nullptr) {
        NAT_LOG(logError, "%s %d invalid param!\n", __FILE__, __LINE__);
        return bufferInvalid;
    }
    if (packet.size() == 0) {
        NAT_LOG(logError, "%s:%d, invalid param, packet size=0\n", __FILE__, __LINE__);
        return bufferInvalid;
    }
    if (m_closed != 0) {
        return bufferClosed;
    }
    uint32_t free = 0;
    getWriteRemaining(&free);
    // The whole packet must fit, since packets are not split. The first test also refuses a start
    // at or past the capacity, summed in 64 bits.
    if (static_cast<uint64_t>(offset) + m_dataLength >= m_capacity || free < packet.size()) {
        return bufferNoRoom;
    }
    const uint32_t size = static_cast<uint32_t>(packet.size());
    // Each end builds on the one before: with m_front at 0, packets of 100 and 200 bytes give the
    // ends 100 and 300.
    m_ends.push_back((m_ends.empty() ? m_front : m_ends.back()) + size);
    m_packets.push_back(packet);
    *length = size;
    return bufferDone;
}

int CUdpSendBuffer::readOffset(struct iovec* element, int* count, uint32_t wanted, uint32_t offset, uint32_t* length)
{
    return readOffsetLocked(element, count, wanted, offset, length);
}

// The wanted length is ignored and the whole packet exposed, so the caller has to compare length
// with what it asked for.
int CUdpSendBuffer::readOffsetLocked(struct iovec* element, int* count, uint32_t, uint32_t offset, uint32_t* length)
{
    if (element == nullptr || count == nullptr || length == nullptr) {
        NAT_LOG(logError, "%s %d invalid param!\n", __FILE__, __LINE__);
        return bufferInvalid;
    }
    if (offset >= m_dataLength) {
        NAT_LOG(logError, "%s:%d, offset=%u, data_length=%u\n", __FILE__, __LINE__, offset, m_dataLength);
        return m_closed != 0 ? bufferClosed : bufferNoRoom;
    }
    // The first packet that ends after the offset: it holds the offset's byte.
    const uint32_t front = m_front;
    // Comparing distances from front keeps the order when the ends wrap past 2^32. With front 100
    // and ends 1100 and 2100, offset 1000 selects the second packet, as its distance 2000 is the
    // first above 1000.
    auto ends = std::upper_bound(m_ends.begin(), m_ends.end(), offset,
        [front](uint32_t wanted, uint32_t end) { return wanted < end - front; });
    if (ends == m_ends.end()) {
        NAT_LOG(logError, "%s %d offset[%d] process crushed!\n", __FILE__, __LINE__, static_cast<int>(offset));
        return bufferInvalid;
    }
    const size_t index = static_cast<size_t>(ends - m_ends.begin());
    const uint32_t start = (index == 0 ? front : m_ends[index - 1]) - front;
    // Just the first byte of a packet is a valid offset; one inside a packet would need a split.
    if (start != offset) {
        NAT_LOG(logError, "offset[%u] is less than size[%u]!\n", offset - start, *ends - front - start);
        return bufferInvalid;
    }
    auto it = m_packets.begin() + static_cast<std::ptrdiff_t>(index);
    element->iov_base = it->getBuffer();
    element->iov_len = it->size();
    *count = 1;
    *length = static_cast<uint32_t>(it->size());
    return bufferDone;
}

// Releases whole packets from the oldest. For packets of 100 and 200 bytes, a length of 300
// removes both; a length of 250 removes the first, leaves 150 over and fails.
bool CUdpSendBuffer::consumeReadData(uint32_t length)
{
    if (length > m_dataLength) {
        NAT_LOG(logError, "consume length[%u] is larger than data length[%u]\n", length, m_dataLength);
        return false;
    }
    uint32_t left = length;
    while (left > 0 && !m_packets.empty() && left >= m_ends.front() - m_front) {
        left -= m_ends.front() - m_front;
        // The next packet begins where the removed one ended, so the remaining entries of m_ends
        // stay valid unchanged.
        m_front = m_ends.front();
        m_ends.pop_front();
        m_packets.pop_front();
    }
    if (left != 0) {
        uint32_t next = m_packets.empty() ? 0 : static_cast<uint32_t>(m_packets.front().size());
        NAT_LOG(logError, "len[%u] is less than packet size[%u]\n", left, next);
        // The whole packets already removed are gone; keep the count true to them.
        m_dataLength -= length - left;
        return false;
    }
    m_dataLength -= length;
    return true;
}

} // namespace Tou
} // namespace Orvik
