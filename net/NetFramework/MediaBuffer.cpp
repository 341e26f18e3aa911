/*
 * Queues packets into a linked list of frames, drives the attached senders over it and releases
 * frames from the front as their bytes are passed. Packets go to the sinks and then into the open
 * frame at the tail; closing that frame ages the older ones, runs the senders and links a fresh
 * open frame behind it. Progress is kept as byte positions in the stream: one total for what was
 * put, one for what was released. The two totals, the frame list and the sender list change
 * together under one lock, so the helpers in the internal struct expect their caller to hold it.
 */
#include "net/NetFramework/MediaBuffer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Infra3/Print.h"
#include "base/Infra3/ThreadId.h"
#include "net/NetFramework/MediaStreamSender.h"

namespace Orvik {
namespace NetFramework {

namespace {

// Shared by all buffers in the process. Relaxed loads are enough because the value just switches
// printing and orders no other data.
std::atomic<int> s_statisticsPrint{0};

// Tied to three other places: the "& 7" index in sendAll, the channel assertion in put_packet and
// the eight bits of m_key_mask.
const int channelCount = 8;

// Maps the low 24 bits into 1..maxLevel: 0xFFFFFF reads as -1 and gives 1, 0 gives 1, and 15 gives
// 10.
int clampLevel(int levelChannel)
{
    // Bits 0-23 as a signed number.
    int level = static_cast<int>(static_cast<uint32_t>(levelChannel) << 8) >> 8;
    if (level <= 0) {
        return 1;
    }
    return level > CFrame::maxLevel ? CFrame::maxLevel : level;
}

} // namespace

CMediaPacket::~CMediaPacket() = default;
CFrameTag::~CFrameTag() = default;
CMediaSink::~CMediaSink() = default;

CFrame::CFrame()
    : m_iov(nullptr), m_packets(nullptr), m_size(0), m_in_flight(0), m_capacity(0), m_packet_num(0), m_end(0),
      m_level_channel(1), m_sendable(0), m_age(0), m_key_mask(0), m_next(nullptr), m_tag(nullptr), m_tag_value(0)
{
}

// The references go back before the arrays that list them are freed.
CFrame::~CFrame()
{
    clear();
    std::free(m_iov);
    std::free(m_packets);
}

// Adds no reference of its own: the caller's reference passes to the frame and is dropped in
// clear(). An end of 1 also makes the frame sendable.
void CFrame::append(CMediaPacket* packet, int length, int end, int levelChannel)
{
    if (m_packet_num == m_capacity) {
        // Both arrays grow together in steps of 32, so one capacity serves both; the 33rd packet
        // raises it to 64.
        INFRA_ASSERT(m_packet_num % BUFFER_INCREMENT == 0);
        int capacity = m_capacity + BUFFER_INCREMENT;
        void* iov = std::realloc(m_iov, sizeof(struct iovec) * static_cast<size_t>(capacity));
        void* packets = std::realloc(m_packets, sizeof(CMediaPacket*) * static_cast<size_t>(capacity));
        INFRA_ASSERT(iov != nullptr && packets != nullptr);
        m_iov = static_cast<struct iovec*>(iov);
        m_packets = static_cast<CMediaPacket**>(packets);
        m_capacity = capacity;
        if (s_statisticsPrint.load(std::memory_order_relaxed) != 0 && m_packet_num > 0) {
            printf("%p Frame had put %d bytes data, %d packets!\n", static_cast<void*>(this),
                   static_cast<int>(m_size), m_packet_num);
        }
    }
    m_packets[m_packet_num] = packet;
    m_iov[m_packet_num].iov_base = packet->getPacketBuffer();
    m_iov[m_packet_num].iov_len = static_cast<size_t>(length);
    ++m_packet_num;
    m_level_channel = levelChannel;
    m_end = end;
    m_size += length;
    if (end == 1) {
        m_in_flight = 0;
        m_sendable = 1;
        // The ageing pass in put_packet also covers the frame just closed, so -1 becomes 0 there
        // and a new frame starts with its full allowance.
        m_age = -1;
    }
}

void CFrame::clear()
{
    // The arrays and m_capacity stay, so a refilled frame need not allocate again until it
    // outgrows them.
    for (int i = 0; i < m_packet_num; ++i) {
        m_packets[i]->release();
    }
    m_packet_num = 0;
    m_size = 0;
    m_in_flight = -1;
    m_end = 0;
    m_level_channel = 1;
    m_sendable = 0;
    m_age = 0;
    m_key_mask = 0;
    setTag(nullptr, 0);
}

// The frame takes over the caller's reference and drops that of the tag it replaces. Passing null
// just removes the old tag.
void CFrame::setTag(CFrameTag* tag, int value)
{
    if (m_tag != nullptr) {
        m_tag->release();
    }
    m_tag = tag;
    m_tag_value = value;
}

struct CMediaBuffer::Internal {
    CFrame* head = nullptr;
    CFrame* tail = nullptr;
    CMediaStreamSender* senders = nullptr;
    std::vector<CMediaSink*> sinks;
    Infra::CSimpleMutex lock;
    int64_t totalPut = 0;
    int64_t totalReleased = 0;
    bool registered = false;
    bool sendPending = true;
    bool hasSenders = false;
    int minLevel[channelCount] = {10, 10, 10, 10, 10, 10, 10, 10};
    // Counts the first frame, which the CMediaBuffer constructor allocates without newFrame().
    int frameCount = 1;
    int validFrames = 0;

    CFrame* newFrame()
    {
        ++frameCount;
        return new CFrame;
    }

    // function: the operation named in the log line of each frame, or null.
    void freeFrames(const char* function)
    {
        while (head != nullptr) {
            CFrame* frame = head;
            head = frame->m_next;
            if (function != nullptr) {
                Infra::printWarn("%s:%d %s CMediaBuffer::%s,m_frame_header:%p\n", __FILE__, __LINE__, __func__, function,
                                 static_cast<void*>(frame));
            }
            delete frame;
            --frameCount;
        }
        // The byte totals restart with the list, since positions make sense only relative to the
        // frames they were counted from. Head and tail stay null until a caller makes a new frame.
        tail = nullptr;
        totalPut = 0;
        totalReleased = 0;
    }

    // Walks the links rather than the nodes, so removing the first sender needs no special case.
    // When the last one leaves, the queued frames go too.
    void unlink(CMediaStreamSender* sender)
    {
        for (CMediaStreamSender** link = &senders; *link != nullptr; link = &(*link)->m_next_sender) {
            if (*link == sender) {
                *link = sender->m_next_sender;
                sender->m_next_sender = nullptr;
                break;
            }
        }
        if (senders == nullptr && hasSenders) {
            hasSenders = false;
            freeFrames("del_sender");
        }
    }

    void recount()
    {
        // Counts closed frames that are still sendable or partly in flight, stopping at the open
        // one. The printed invalid number therefore includes the open frame.
        int valid = 0;
        for (CFrame* f = head; f != nullptr && f->ended(); f = f->m_next) {
            if (f->m_sendable != 0 || f->m_in_flight > 0) {
                ++valid;
            }
        }
        validFrames = valid;
        if (s_statisticsPrint.load(std::memory_order_relaxed) != 0 && valid > 1) {
            printf("%p buffer %d valid frames,invalid frames:%d!\n", static_cast<void*>(this), valid,
                   frameCount - valid);
        }
    }

    // An empty finished frame starts and ends where the slowest sender
    // stands; it is passed once no sender is still at it.
    bool passedEmpty(const CFrame* frame) const
    {
        if (!frame->ended()) {
            return false;
        }
        for (const CMediaStreamSender* s = senders; s != nullptr; s = s->m_next_sender) {
            if (s->isAt(frame)) {
                return false;
            }
        }
        return true;
    }

    void sendAll();
};

void CMediaBuffer::Internal::sendAll()
{
    // Starts at the end of the stream and is lowered by each sender that lags. A new sender still
    // waiting for a key frame does not lower it, so it holds no frames back.
    int64_t minimum = totalPut;
    CMediaStreamSender* sender = senders;
    while (sender != nullptr) {
        // Read ahead because unlink() clears the sender's own link.
        CMediaStreamSender* next = sender->m_next_sender;
        if (sender->position() == 0) {
            // A new sender starts at a finished key frame of its channel.
            if (tail == nullptr || !tail->ended() || tail->level() > minLevel[tail->channel() & 7]) {
                sender = next;
                continue;
            }
            // The position of the frame's first byte: with 5000 bytes put and a tail of 800, the
            // sender starts at 4200.
            sender->startAt(tail, totalPut - tail->m_size);
        }
        int64_t reached = sender->Send(tail);
        if (reached < 0) {
            unlink(sender);
            sender->forgetMedia();
            // Removing the last sender has freed the frames and zeroed the totals, so the minimum
            // gathered so far no longer applies.
            if (!hasSenders) {
                return;
            }
        } else if (reached < minimum) {
            minimum = reached;
        }
        sender = next;
    }
    // Frames go whole. With a minimum of 3000 and 1000 already released, 2000 bytes may go: frames
    // of 1200 and 800 are deleted, and a following one of 600 stays. An empty frame fits any
    // remainder, so once that is 0 passedEmpty() decides, which also keeps the open tail.
    int64_t toRelease = minimum - totalReleased;
    while (head != nullptr && head->m_size <= toRelease && (toRelease != 0 || passedEmpty(head))) {
        CFrame* frame = head;
        head = frame->m_next;
        totalReleased += frame->m_size;
        toRelease -= frame->m_size;
        delete frame;
        --frameCount;
    }
    if (head == nullptr) {
        INFRA_ASSERT(toRelease == 0);
        tail = nullptr;
    }
}

CMediaBuffer::CMediaBuffer() : m_internal(new Internal)
{
    m_internal->head = m_internal->tail = new CFrame;
}

CMediaBuffer::~CMediaBuffer()
{
    // Stopped first: a periodic flush between the two would leave a new frame behind.
    StopPeriodicFlush();
    Clear();
    delete m_internal;
}

void CMediaBuffer::add_sender(CMediaStreamSender* sender)
{
    Infra::CGuard guard(m_internal->lock);
    // Whatever it held of another stream means nothing here.
    sender->forgetMedia();
    sender->m_next_sender = m_internal->senders;
    m_internal->senders = sender;
    m_internal->hasSenders = true;
}

void CMediaBuffer::del_sender(CMediaStreamSender* sender)
{
    Infra::CGuard guard(m_internal->lock);
    m_internal->unlink(sender);
}

// A null packet means a flush: nothing is queued, and the length, end and level arguments go
// unused.
int CMediaBuffer::put_packet(CMediaPacket* packet, int length, bool end, int levelChannel)
{
    Internal& b = *m_internal;
    Infra::CGuard guard(b.lock);
    if (packet != nullptr) {
        // Holds off flushes while a frame is partly filled; closing the frame with senders
        // attached sets it again.
        b.sendPending = false;
        for (auto it = b.sinks.begin(); it != b.sinks.end();) {
            // Sinks get the level as the producer gave it, before clamping. Erasing yields the
            // next element, so none is skipped.
            it = (*it)->put_packet(packet, length, end, levelChannel) < 0 ? b.sinks.erase(it) : it + 1;
        }
        if (b.tail == nullptr) {
            b.head = b.tail = b.newFrame();
        }
        int level = clampLevel(levelChannel);
        int channel = (levelChannel >> 24) & 0xFF;
        // Channel and clamped level are packed again: 0x0200000F is stored as 0x0200000A, channel
        // 2 and level 10.
        b.tail->append(packet, length, end ? 1 : 0, static_cast<int>((static_cast<uint32_t>(channel) << 24) | level));
        b.totalPut += length;
        if (end) {
            INFRA_ASSERT(channel <= 7 && channel >= 0);
            // The lowest level seen on a channel marks its key frames. If a channel starts at
            // level 3, that frame is key, a later 5 is not, and a 1 becomes the new mark.
            if (level < b.minLevel[channel]) {
                b.minLevel[channel] = level;
            }
            if (level == b.minLevel[channel]) {
                b.tail->m_key_mask = static_cast<uint8_t>(1u << channel);
            }
            if (b.hasSenders) {
                b.sendPending = true;
                for (CFrame* f = b.head; f != nullptr && f->ended(); f = f->m_next) {
                    if (f->m_sendable == 0) {
                        continue;
                    }
                    ++f->m_age;
                    // Each newly closed frame adds 1 to the age. A level 10 frame expires at age
                    // 10, level 7 at 40 and level 1 at 100, so higher levels are given up first.
                    if (f->level() > CFrame::maxLevel - f->m_age / 10) {
                        f->m_sendable = 0;
                        f->m_age = CFrame::expiredAge;
                    }
                }
            } else {
                // With nobody to send to, the closed frame is dropped at once, and the next packet
                // or tag starts a new list.
                b.freeFrames(nullptr);
            }
        }
    }
    if (b.sendPending) {
        b.sendAll();
        if (b.tail != nullptr) {
            // A flush leaves the open tail in place; only a closed frame needs a successor.
            if (packet == nullptr) {
                b.recount();
                return 0;
            }
            b.tail->m_next = b.newFrame();
            b.tail = b.tail->m_next;
        }
        if (b.head == nullptr) {
            b.head = b.tail = b.newFrame();
        }
        b.recount();
    }
    return 0;
}

int CMediaBuffer::Flush()
{
    return put_packet(nullptr, 0, true, 0);
}

void CMediaBuffer::Clear()
{
    Internal& b = *m_internal;
    Infra::CGuard guard(b.lock);
    if (b.senders != nullptr) {
        Infra::printWarn("[%s:%d] this:%p tid:%d, %s:%d %s m_sender_header:%p not null\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::Detail::systemThreadId(), __FILE__, __LINE__, __func__,
                         static_cast<void*>(b.senders));
    }
    if (!b.sinks.empty()) {
        Infra::printWarn("[%s:%d] this:%p tid:%d, %s:%d %s m_buffer_header:%p not null\n", __FILE__, __LINE__,
                         static_cast<void*>(this), Infra::Detail::systemThreadId(), __FILE__, __LINE__, __func__,
                         static_cast<void*>(b.sinks.front()));
    }
    // Senders are detached, not deleted; they remain their owner's to destroy.
    for (CMediaStreamSender* s = b.senders; s != nullptr;) {
        CMediaStreamSender* next = s->m_next_sender;
        s->m_next_sender = nullptr;
        s->forgetMedia();
        s = next;
    }
    b.senders = nullptr;
    b.hasSenders = false;
    b.sinks.clear();
    b.freeFrames("Clear");
}

void CMediaBuffer::StartPeriodicFlush()
{
    {
        Infra::CGuard guard(m_internal->lock);
        // Tested and set under one hold of the lock, so two concurrent callers register the buffer
        // once.
        if (m_internal->registered) {
            return;
        }
        m_internal->registered = true;
    }
    // Outside the buffer lock: the flush thread takes the list lock first.
    CSenderHandler::AddToFlushList(0, this);
}

void CMediaBuffer::StopPeriodicFlush()
{
    {
        Infra::CGuard guard(m_internal->lock);
        if (!m_internal->registered) {
            return;
        }
        m_internal->registered = false;
    }
    CSenderHandler::RemoveFromFlushList(0, this);
}

void CMediaBuffer::SetFrameTag(CFrameTag* tag, int value)
{
    Infra::CGuard guard(m_internal->lock);
    // The tag belongs to the frame being filled, so it has to be set before the packet that closes
    // that frame. After Clear there is no such frame yet.
    if (m_internal->tail == nullptr) {
        m_internal->head = m_internal->tail = m_internal->newFrame();
    }
    m_internal->tail->setTag(tag, value);
}

void CMediaBuffer::AttachSink(CMediaSink* sink)
{
    Infra::CGuard guard(m_internal->lock);
    // Placed in front, so the latest sink sees a packet first.
    m_internal->sinks.insert(m_internal->sinks.begin(), sink);
}

void CMediaBuffer::DetachSink(CMediaSink* sink)
{
    Infra::CGuard guard(m_internal->lock);
    for (auto it = m_internal->sinks.begin(); it != m_internal->sinks.end(); ++it) {
        // Removes one entry; a sink attached twice needs two calls.
        if (*it == sink) {
            m_internal->sinks.erase(it);
            return;
        }
    }
}

int CMediaBuffer::GetValidFrameCount()
{
    Infra::CGuard guard(m_internal->lock);
    // The figure from the last recount(), not a fresh count.
    return m_internal->validFrames;
}

void CMediaBuffer::SetStatisticsPrint(int on)
{
    s_statisticsPrint = on;
}

} // namespace NetFramework
} // namespace Orvik
