/*
 * Keeps media frames at two levels and a bounded ring of recent ones. The lower frame stores its
 * metadata in the 128-byte user header of a packet. The transport frame owns one record and, by
 * memory type, works on a body packet or on a pointer and length to bytes held elsewhere. The ring
 * numbers its frames with a rising sequence that readers keep as a cursor; a push first sheds old
 * frames if the limit or the pool's free share calls for it, then stores the new one.
 */
#include "streamsvr/util/MediaFrame.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Memory/PacketManager.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace Stream {

namespace {

// The frame-information header as it lies in the packet's user header area.
struct FrameHeader {
    uint8_t mediaKind;
    uint8_t frameBegin;
    uint8_t frameEnd;
    int8_t newFormat;
    int32_t channel;
    int64_t time0;
    uint8_t audioCodec;
    uint8_t videoCodec;
    uint8_t frameType;
    uint8_t reserved1[5];
    int32_t frameSize;
    uint32_t timeSeconds;
    int64_t times[5];
    int32_t sequence;
    uint16_t timeMilliseconds;
    uint8_t reserved2[50];
};
// The accessors cast raw packet bytes to this struct, so size and offsets are a contract with
// whoever else reads the packet. A new field must take its bytes from a reserved array without
// moving the others.
static_assert(sizeof(FrameHeader) == CMediaFrame::headerSize, "frame header is 128 bytes");
static_assert(offsetof(FrameHeader, channel) == 4 && offsetof(FrameHeader, time0) == 8 &&
                  offsetof(FrameHeader, audioCodec) == 16 && offsetof(FrameHeader, frameType) == 18 &&
                  offsetof(FrameHeader, frameSize) == 24 && offsetof(FrameHeader, timeSeconds) == 28 &&
                  offsetof(FrameHeader, times) == 32 && offsetof(FrameHeader, sequence) == 72 &&
                  offsetof(FrameHeader, timeMilliseconds) == 76,
              "frame header layout");

const uint8_t audioKind = 'A';
const uint8_t videoKind = 'V';

// Null when the packet has less than 128 bytes of user area; the accessors then read 0 and write
// nothing.
FrameHeader* headerOf(const Memory::CPacket& packet)
{
    if (packet.getExtSize() < sizeof(FrameHeader)) {
        return nullptr;
    }
    return reinterpret_cast<FrameHeader*>(packet.getExtBuffer());
}

} // namespace

CMediaFrame::CMediaFrame() = default;

CMediaFrame::CMediaFrame(size_t size) : CPacket(size, headerSize)
{
    initHeader(size);
}

CMediaFrame::CMediaFrame(const Memory::CPacket& packet, size_t offset, size_t size)
    : CPacket(packet, offset, size, headerSize)
{
    initHeader(size);
}

// Writes no header: whatever metadata the packet already carries stays, where initHeader would
// wipe it.
CMediaFrame::CMediaFrame(const Memory::CPacket& packet) : CPacket(packet) {}

CMediaFrame& CMediaFrame::operator=(const Memory::CPacket& packet)
{
    CPacket::operator=(packet);
    return *this;
}

CMediaFrame::~CMediaFrame() = default;

void CMediaFrame::initHeader(size_t size)
{
    FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return;
    }
    memset(h, 0, sizeof(*h));
    h->frameBegin = 1;
    h->frameEnd = 1;
    h->frameSize = static_cast<int32_t>(size);
}

int CMediaFrame::getType() const
{
    const FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return 0;
    }
    return h->mediaKind == audioKind ? audioKind : h->frameType;
}

void CMediaFrame::setType(int type)
{
    FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return;
    }
    if (type == audioKind) {
        h->mediaKind = audioKind;
        return;
    }
    h->mediaKind = videoKind;
    h->frameType = static_cast<uint8_t>(type);
}

int CMediaFrame::getCodec() const
{
    const FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return 0;
    }
    return h->mediaKind == audioKind ? h->audioCodec : h->videoCodec;
}

// Call setType first, as the media kind picks the byte. On a fresh header the codec goes into
// videoCodec, and a later setType('A') makes getCodec read audioCodec, which is still 0.
void CMediaFrame::setCodec(int codec)
{
    FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return;
    }
    (h->mediaKind == audioKind ? h->audioCodec : h->videoCodec) = static_cast<uint8_t>(codec);
}

int CMediaFrame::getChannel() const
{
    const FrameHeader* h = headerOf(*this);
    return h != nullptr ? h->channel : 0;
}

void CMediaFrame::setChannel(int channel)
{
    if (FrameHeader* h = headerOf(*this)) {
        h->channel = channel;
    }
}

int64_t CMediaFrame::getTimestamp(int index) const
{
    const FrameHeader* h = headerOf(*this);
    if (h == nullptr || index < 0 || index > 5) {
        return 0;
    }
    return index == 0 ? h->time0 : h->times[index - 1];
}

void CMediaFrame::setTimestamp(int64_t value, int index)
{
    FrameHeader* h = headerOf(*this);
    if (h == nullptr || index < 0 || index > 5) {
        return;
    }
    (index == 0 ? h->time0 : h->times[index - 1]) = value;
}

double CMediaFrame::getTime() const
{
    const FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return 0.0;
    }
    return static_cast<double>(h->timeSeconds) + h->timeMilliseconds * 0.001;
}

void CMediaFrame::setTime(double seconds)
{
    FrameHeader* h = headerOf(*this);
    if (h == nullptr) {
        return;
    }
    // Truncates instead of rounding: 7.9999 becomes 7 s and 999 ms, so the millisecond part stays
    // below 1000.
    int64_t whole = static_cast<int64_t>(seconds);
    h->timeSeconds = static_cast<uint32_t>(whole);
    h->timeMilliseconds = static_cast<uint16_t>(static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1000));
}

int CMediaFrame::getSequence() const
{
    const FrameHeader* h = headerOf(*this);
    return h != nullptr ? h->sequence : 0;
}

void CMediaFrame::setSequence(int sequence)
{
    if (FrameHeader* h = headerOf(*this)) {
        h->sequence = sequence;
    }
}

int CMediaFrame::getNewFormat() const
{
    const FrameHeader* h = headerOf(*this);
    return h != nullptr ? h->newFormat : 0;
}

void CMediaFrame::setNewFormat(int flag)
{
    if (FrameHeader* h = headerOf(*this)) {
        h->newFormat = static_cast<int8_t>(flag);
    }
}

int CMediaFrame::getFrameSize() const
{
    const FrameHeader* h = headerOf(*this);
    return h != nullptr ? h->frameSize : 0;
}

void CMediaFrame::setFrameSize(int size)
{
    if (FrameHeader* h = headerOf(*this)) {
        h->frameSize = size;
    }
}

} // namespace Stream

namespace StreamSvr {

// Every constructor allocates one and assignment only copies or swaps, so m_record is not null.
// memoryType decides which part counts: body, or the external fields. level and prefix serve both.
struct CMediaFrame::Record {
    int32_t memoryType = memoryPacket;
    int32_t level = 0;
    Stream::CMediaFrame body;
    Stream::CMediaFrame prefix;
    uint8_t* externalData = nullptr;
    int32_t externalLength = 0;
    bool externalValid = false;
    BufferInfo bufferInfo = {nullptr, nullptr, 0};
    Memory::CPacket externalOwner;
};

CMediaFrame::CMediaFrame() : m_record(new Record) {}

CMediaFrame::CMediaFrame(size_t size, int memoryType) : m_record(new Record)
{
    m_record->memoryType = memoryType;
    if (memoryType == memoryPacket) {
        m_record->body = Stream::CMediaFrame(size);
    } else if (memoryType == memoryExternal) {
        // The frame is valid from here on, though getBuffer stays null until putBuffer supplies
        // the bytes.
        m_record->externalValid = true;
    } else {
        STREAMSVR_LOG(this, Error, "Unknown memory manager type!type:%d \n", memoryType);
    }
}

CMediaFrame::CMediaFrame(const Stream::CMediaFrame& packet) : m_record(new Record)
{
    m_record->body = packet;
}

CMediaFrame::CMediaFrame(const CMediaFrame& other) : NetFramework::CMediaPacket(), m_record(new Record(*other.m_record))
{
}

CMediaFrame& CMediaFrame::operator=(const CMediaFrame& other)
{
    if (this == &other) {
        return *this;
    }
    if (m_record->memoryType != memoryPacket && m_record->memoryType != memoryExternal) {
        STREAMSVR_LOG(this, Error, "Unknown memory manager type!type:%d \n", m_record->memoryType);
        return *this;
    }
    *m_record = *other.m_record;
    return *this;
}

// The other frame receives this one's old record and keeps its packets until assigned again or
// destroyed. There is no move constructor, so constructing from std::move copies the record.
CMediaFrame& CMediaFrame::operator=(CMediaFrame&& other) noexcept
{
    if (m_record->memoryType != memoryPacket && m_record->memoryType != memoryExternal) {
        STREAMSVR_LOG(this, Error, "Unknown memory manager type!type:%d \n", m_record->memoryType);
        return *this;
    }
    std::swap(m_record, other.m_record);
    return *this;
}

CMediaFrame::~CMediaFrame()
{
    delete m_record;
}

void CMediaFrame::release()
{
    // The frame must have been made with new, and must not be touched after this.
    delete this;
}

uint8_t* CMediaFrame::getPacketBuffer()
{
    return m_record->memoryType == memoryPacket ? m_record->body.getBuffer() : nullptr;
}

bool CMediaFrame::onBody() const
{
    return m_record->memoryType == memoryPacket;
}

bool CMediaFrame::valid() const
{
    if (onBody()) {
        return m_record->body.valid();
    }
    return m_record->memoryType == memoryExternal && m_record->externalValid;
}

uint8_t* CMediaFrame::getBuffer() const
{
    return onBody() ? m_record->body.getBuffer() : m_record->externalData;
}

size_t CMediaFrame::size() const
{
    if (onBody()) {
        return m_record->body.size();
    }
    return m_record->externalValid ? static_cast<size_t>(m_record->externalLength) : 0;
}

size_t CMediaFrame::capacity() const
{
    return onBody() ? m_record->body.capacity() : 0;
}

bool CMediaFrame::resize(size_t size)
{
    if (onBody()) {
        return m_record->body.resize(size);
    }
    // Only the recorded length changes; the caller must keep it within the bytes externalData
    // points at.
    m_record->externalLength = static_cast<int32_t>(size);
    return true;
}

// For a body frame the packet takes the bytes and its own answer is returned. For an external
// frame a second call replaces the first pointer and length instead of appending, and the memory
// must outlive the frame's use of it.
size_t CMediaFrame::putBuffer(const void* data, size_t len)
{
    int type = m_record->memoryType;
    if (data == nullptr || (type != memoryPacket && type != memoryExternal)) {
        STREAMSVR_LOG(this, Error, "unknow type, type:%d, buffer(%p)\n", type, data);
        return 0;
    }
    if (type == memoryPacket) {
        return m_record->body.putBuffer(data, len);
    }
    // The bytes stay where they are: the frame only points at them.
    m_record->externalData = static_cast<uint8_t*>(const_cast<void*>(data));
    m_record->externalLength = static_cast<int32_t>(len);
    return len;
}

Stream::CMediaFrame CMediaFrame::getPacket() const
{
    return onBody() ? m_record->body : Stream::CMediaFrame();
}

void CMediaFrame::setPrefixPacket(const Stream::CMediaFrame& packet)
{
    m_record->prefix = packet;
}

Stream::CMediaFrame CMediaFrame::getPrefixPacket() const
{
    return m_record->prefix;
}

void CMediaFrame::setLevel(int level)
{
    m_record->level = level;
}

int CMediaFrame::getLevel() const
{
    return m_record->level;
}

int CMediaFrame::getMemoryType() const
{
    return m_record->memoryType;
}

void CMediaFrame::setBufferInfo(const BufferInfo& info)
{
    if (!onBody()) {
        m_record->bufferInfo = info;
    }
}

const BufferInfo* CMediaFrame::getBufferInfo() const
{
    return onBody() ? nullptr : &m_record->bufferInfo;
}

void CMediaFrame::setExternalOwner(const Memory::CPacket& block)
{
    if (!onBody()) {
        m_record->externalOwner = block;
    }
}

// Metadata lives in the body's header, so an external frame ignores the set calls here and answers
// fixed values: 0 for type and timestamps, -1 for channel, time, sequence and new format.
int CMediaFrame::getType() const
{
    return onBody() ? m_record->body.getType() : 0;
}

void CMediaFrame::setType(int type)
{
    if (onBody()) {
        m_record->body.setType(type);
    }
}

int CMediaFrame::getChannel() const
{
    return onBody() ? m_record->body.getChannel() : -1;
}

void CMediaFrame::setChannel(int channel)
{
    if (onBody()) {
        m_record->body.setChannel(channel);
    }
}

int64_t CMediaFrame::getTimestamp(int index) const
{
    return onBody() ? m_record->body.getTimestamp(index) : 0;
}

void CMediaFrame::setTimestamp(int64_t value, int index)
{
    if (onBody()) {
        m_record->body.setTimestamp(value, index);
    }
}

double CMediaFrame::getTime() const
{
    return onBody() ? m_record->body.getTime() : -1.0;
}

void CMediaFrame::setTime(double seconds)
{
    if (onBody()) {
        m_record->body.setTime(seconds);
    }
}

int CMediaFrame::getSequence() const
{
    return onBody() ? m_record->body.getSequence() : -1;
}

void CMediaFrame::setSequence(int sequence)
{
    if (onBody()) {
        m_record->body.setSequence(sequence);
    }
}

int CMediaFrame::getNewFormat() const
{
    return onBody() ? m_record->body.getNewFormat() : -1;
}

void CMediaFrame::setNewFormat(int flag)
{
    if (onBody()) {
        m_record->body.setNewFormat(flag);
    }
}

} // namespace StreamSvr

namespace Stream {

namespace {

// Free share of the packet pool in 1/1024, shared by every queue and
// refreshed on every 65th push.
std::atomic<int> s_freeShare{1024};
std::atomic<int> s_shareCalls{0};

// Pushes of all queues share the call count. Until the first refresh the share reads 1024, all
// free. A 64 MiB pool with 16 MiB free gives 16777216 / 65536 = 256. A total under 1024 would make
// the divisor 0, so the old share is kept. Relaxed order is enough for a value used only as a
// hint.
int poolFreeShare()
{
    if (s_shareCalls.fetch_add(1, std::memory_order_relaxed) + 1 > 64) {
        s_shareCalls.store(0, std::memory_order_relaxed);
        Memory::CPacketManager* manager = Memory::CPacketManager::instance();
        size_t total = manager->getBufferSize();
        if (total >= 1024) {
            s_freeShare.store(static_cast<int>(manager->getFreeSize() / (total >> 10)), std::memory_order_relaxed);
        }
    }
    return s_freeShare.load(std::memory_order_relaxed);
}

} // namespace

// Two rules hold whenever the lock is free: next - first equals count, and tail equals (head +
// count) % capacity. Sequences are not reused, so a reader's cursor keeps its meaning after drops.
struct CFrameRingQueue::Internal {
    Infra::CSimpleMutex lock;
    std::vector<CMediaFrame> slots;
    int capacity = 0;
    int limit = 0;
    int head = 0;
    int tail = 0;
    int count = 0;
    uint64_t first = 0;
    uint64_t next = 0;
    int countdown = 0;

    // Needs first <= sequence < next. With capacity 100, head 90 and first 500, sequence 515 lies
    // in slot (90 + 15) % 100 = 5.
    const CMediaFrame& at(uint64_t sequence) const
    {
        return slots[static_cast<size_t>((head + static_cast<int>(sequence - first)) % capacity)];
    }
};

CFrameRingQueue::CFrameRingQueue(int capacity) : m_internal(new Internal)
{
    m_internal->capacity = capacity > minimumSlots ? capacity : minimumSlots;
    m_internal->limit = m_internal->capacity;
    m_internal->slots.resize(static_cast<size_t>(m_internal->capacity));
}

CFrameRingQueue::~CFrameRingQueue()
{
    delete m_internal;
}

// The caller holds the lock. The oldest frames go first, and the loop ends at an empty queue, so n
// may exceed count.
void CFrameRingQueue::dropLocked(int n)
{
    Internal& q = *m_internal;
    for (int i = 0; i < n && q.count > 0; ++i) {
        q.slots[static_cast<size_t>(q.head)].reset();
        q.head = (q.head + 1) % q.capacity;
        --q.count;
        ++q.first;
    }
}

void CFrameRingQueue::setLimit(int limit)
{
    Infra::CGuard guard(m_internal->lock);
    Internal& q = *m_internal;
    limit = limit > minimumSlots ? limit : minimumSlots;
    q.limit = limit < q.capacity ? limit : q.capacity;
    if (q.count > q.limit) {
        dropLocked(q.count - q.limit);
    }
}

void CFrameRingQueue::pushFrame(const CMediaFrame& frame)
{
    Infra::CGuard guard(m_internal->lock);
    Internal& q = *m_internal;
    // Tested before the new frame goes in, so a queue whose limit is below its capacity settles at
    // limit + 1 frames.
    if (q.count > q.limit) {
        dropLocked(q.count - q.limit);
    }
    int share = poolFreeShare();
    int n = 0;
    bool shed = false;
    // The pushes after a halving shed only at a share under 200, 25 frames at a time. The share
    // can stay unchanged for 64 pushes, and one low reading would otherwise halve the queue again
    // and again.
    if (q.countdown > 0) {
        shed = share < 200;
        n = 25;
    } else if (share < 300) {
        n = q.count / 2;
        q.countdown = n;
        shed = n > 0;
    }
    if (shed) {
        // Big cuts stop at 50 frames. With 200 frames and a share of 250, n is 100 and keepFloor
        // 150, so 100 stay; with 60 frames n is 30 but keepFloor 10, so 50 stay.
        int keepFloor = q.count - minimumSlots;
        n = n < keepFloor ? n : keepFloor;
        if (n > 0) {
            dropLocked(n);
        } else if (q.count / 4 > 0) {
            // At 50 frames or fewer a quarter still goes: 40 frames lose 10, while 3 lose none.
            dropLocked(q.count / 4);
        }
    }
    // In a full ring tail points at the oldest frame. Dropping it moves head and first along,
    // which a plain overwrite would not.
    if (q.count == q.capacity) {
        dropLocked(1);
    }
    q.slots[static_cast<size_t>(q.tail)] = frame;
    q.tail = (q.tail + 1) % q.capacity;
    ++q.count;
    ++q.next;
    // Stops at 0: a queue that runs for long must not wrap the count.
    if (q.countdown > 0) {
        --q.countdown;
    }
}

CMediaFrame CFrameRingQueue::fetchFrame(uint64_t& cursor, int& lost)
{
    Infra::CGuard guard(m_internal->lock);
    Internal& q = *m_internal;
    lost = 0;
    // The cursor is left as it is, so a reader waiting with -1 still begins at the newest frame
    // once there is one.
    if (q.count == 0) {
        return CMediaFrame();
    }
    if (cursor == UINT64_MAX) {
        cursor = q.next - 1;
    }
    if (cursor < q.first) {
        // With first at 120, a cursor of 100 reports 20 lost and reads frame 120. Cursor 0 counts
        // as a reader just starting, so its jump is no loss.
        if (cursor != 0) {
            lost = static_cast<int>(q.first - cursor);
        }
        cursor = q.first;
    }
    if (cursor >= q.next) {
        return CMediaFrame();
    }
    CMediaFrame frame = q.at(cursor);
    ++cursor;
    return frame;
}

// Walks from the oldest frame to the first one close enough to the newest. With the newest at
// 10000 ms and 2 seconds asked, that is the first stamped 8000 or later. An invalid frame also
// ends the walk, and an empty queue gives 0.
uint64_t CFrameRingQueue::findStartSequence(int seconds)
{
    Infra::CGuard guard(m_internal->lock);
    Internal& q = *m_internal;
    if (q.count == 0) {
        return 0;
    }
    int64_t newest = q.at(q.next - 1).getTimestamp(0);
    int64_t span = static_cast<int64_t>(seconds) * 1000;
    for (uint64_t s = q.first; s < q.next; ++s) {
        const CMediaFrame& f = q.at(s);
        if (!f.valid() || newest - f.getTimestamp(0) <= span) {
            return s;
        }
    }
    return q.next;
}

void CFrameRingQueue::clear()
{
    Infra::CGuard guard(m_internal->lock);
    dropLocked(m_internal->count);
    // Numbering goes on rather than restarting at 0, so cursors from before the clear cannot match
    // new frames by mistake.
    m_internal->first = m_internal->next;
}

} // namespace Stream
} // namespace Orvik
