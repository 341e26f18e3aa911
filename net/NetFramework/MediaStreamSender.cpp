/*
 * Sends the frames of a media buffer to one socket, as far as the socket takes them on each call.
 * Send goes on at the packet and byte where the last write stopped; only between frames does it
 * choose a new frame, after offering the socket any waiting side data. Position counts skipped
 * bytes like sent ones, so it stays comparable with the buffer's own. A write that takes nothing
 * starts or prolongs a blocked period, and a failure or too long a period is reported to the owner
 * once. The rest is a process-wide list of buffers with one timer handler, which flushes them and
 * closes itself when a tick finds the list empty.
 */
#include "net/NetFramework/MediaStreamSender.h"

#include <cstring>
#include <list>

#include "base/Infra3/Print.h"
#include "base/Infra3/Time.h"
#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/SimulatorStream.h"
#include "net/NetFramework/SockDgram.h"
#include "net/NetFramework/SockStream.h"

// Uses this, so it works only inside member functions; the ## drops the comma when a message has
// no arguments.
#define SENDER_WARN(format, ...)                                                                               \
    ::Orvik::Infra::printWarn("[%s:%d] this:%p tid:%d, " format, __FILE__, __LINE__, static_cast<void*>(this), \
                              ::Orvik::Infra::Detail::systemThreadId(), ##__VA_ARGS__)

namespace Orvik {
namespace NetFramework {

namespace {

int64_t nowUs()
{
    return static_cast<int64_t>(Infra::CTime::monotonicMicroseconds());
}

// The type tag alone picks the cast, so a socket has to report the type it really is. For an
// unknown type the 0 behind the assert reads as a blocked socket in Send.
int writeVectors(CSock* sock, const struct iovec* iov, int count)
{
    switch (sock->GetType()) {
    case CSock::sockTypeStream:
        return static_cast<CSockStream*>(sock)->WriteV(iov, count);
    case CSock::sockTypeSimulator:
        return static_cast<CSimulatorStream*>(sock)->WriteV(iov, count);
    case CSock::sockTypeDgram:
        return static_cast<CSockDgram*>(sock)->WriteV(iov, count);
    default:
        INFRA_ASSERT(0);
        return 0;
    }
}

int sendPlain(CSock* sock, const char* data, int length)
{
    switch (sock->GetType()) {
    case CSock::sockTypeStream:
        return static_cast<CSockStream*>(sock)->Send(data, length);
    case CSock::sockTypeSimulator:
        return static_cast<CSimulatorStream*>(sock)->Send(data, length);
    case CSock::sockTypeDgram:
        return static_cast<CSockDgram*>(sock)->Send(data, length);
    default:
        INFRA_ASSERT(0);
        return 0;
    }
}

} // namespace

struct CMediaStreamSender::Internal {
    int64_t position = 0;
    CSock* stream = nullptr;
    int owner = 0;
    CFrame* current = nullptr;
    // With offset, the place of the next unsent byte: the packet, and how many of its bytes are
    // gone. Both at 0 mean that nothing of the current frame has gone out, so another may still
    // take its place.
    int packetIndex = 0;
    int offset = 0;
    // Unsent bytes of the current frame; a write that takes them all finishes it.
    int64_t remaining = 0;
    Infra::CSimpleMutex sideLock;
    char side[sideBufferSize];
    int sideLength = 0;
    int blockedCount = 0;
    // Clock reading of the first write that took nothing, 0 while the socket is not blocked.
    int64_t firstBlocked = 0;
    int blockLimit = -1;
    ClockProc clock;
    uint8_t enabled = 0xFF;
    // One bit for each channel that lost a frame and now waits for a key frame.
    uint8_t resync = 0;
    FrameSentProc* callback = nullptr;
};

CMediaStreamSender::CMediaStreamSender() : m_next_sender(nullptr), m_internal(new Internal) {}

CMediaStreamSender::~CMediaStreamSender()
{
    // The socket is not the sender's to close: DetachStream has to come before the sender goes.
    INFRA_ASSERT(m_internal->stream == nullptr);
    delete m_internal->callback;
    delete m_internal;
}

CMediaStreamSender* CMediaStreamSender::Create()
{
    return new CMediaStreamSender;
}

int CMediaStreamSender::handle_closed(CNetHandler*)
{
    delete this;
    return 0;
}

int CMediaStreamSender::SetStream(CSock* sock)
{
    m_internal->stream = sock;
    return 0;
}

CSock* CMediaStreamSender::DetachStream()
{
    CSock* sock = m_internal->stream;
    m_internal->stream = nullptr;
    return sock;
}

void CMediaStreamSender::SetOwner(int id)
{
    m_internal->owner = id;
}

bool CMediaStreamSender::put_other_data(const char* data, int length)
{
    Infra::CGuard guard(m_internal->sideLock);
    // Room compared as a difference: a sum could overflow.
    if (length < 0 || length > sideBufferSize - m_internal->sideLength) {
        SENDER_WARN("MediaStreamSender side data of %d bytes dropped, %d bytes waiting!\n", length,
                    m_internal->sideLength);
        return false;
    }
    // Appended behind what still waits: with 4000 of the 4096 bytes in use, 96 more fit and 97 do
    // not.
    memcpy(m_internal->side + m_internal->sideLength, data, static_cast<size_t>(length));
    m_internal->sideLength += length;
    return true;
}

void CMediaStreamSender::SetFrameSentCallback(const FrameSentProc& callback)
{
    delete m_internal->callback;
    m_internal->callback = new FrameSentProc(callback);
}

void CMediaStreamSender::ClearFrameSentCallback()
{
    delete m_internal->callback;
    m_internal->callback = nullptr;
}

void CMediaStreamSender::SetBlockLimit(int seconds)
{
    m_internal->blockLimit = seconds;
}

void CMediaStreamSender::SetClock(const ClockProc& clock)
{
    m_internal->clock = clock;
}

void CMediaStreamSender::EnableChannel(int channel)
{
    INFRA_ASSERT(channel <= 7);
    if (channel < 0) {
        m_internal->enabled = 0xFF;
        return;
    }
    // The first channel named turns "all channels" into a list: from 0xFF, enabling 2 gives 0x04,
    // and enabling 0 after it gives 0x05.
    if (m_internal->enabled == 0xFF) {
        m_internal->enabled = 0;
    }
    m_internal->enabled = static_cast<uint8_t>(m_internal->enabled | (1u << channel));
}

void CMediaStreamSender::DisableChannel(int channel)
{
    INFRA_ASSERT(channel <= 7 && channel >= 0);
    m_internal->enabled = static_cast<uint8_t>(m_internal->enabled & ~(1u << channel));
}

int64_t CMediaStreamSender::position() const
{
    return m_internal->position;
}

// Places the sender at the first byte of a frame, which must not be null. Channels waiting for a
// key frame go on waiting; only forgetMedia clears that as well.
void CMediaStreamSender::startAt(CFrame* frame, int64_t position)
{
    Internal& s = *m_internal;
    s.position = position;
    s.current = frame;
    s.packetIndex = 0;
    s.offset = 0;
    s.remaining = frame->m_size;
}

void CMediaStreamSender::forgetMedia()
{
    Internal& s = *m_internal;
    s.position = 0;
    s.current = nullptr;
    s.packetIndex = 0;
    s.offset = 0;
    s.remaining = 0;
    s.resync = 0;
}

bool CMediaStreamSender::isAt(const CFrame* frame) const
{
    return m_internal->current == frame;
}

// Clearing the owner makes this a single report: later failures find nobody to tell until SetOwner
// names an owner again.
void CMediaStreamSender::reportToOwner()
{
    if (m_internal->owner != 0) {
        Notify(m_internal->owner, msgSockException, 0);
        m_internal->owner = 0;
    }
}

void CMediaStreamSender::noteBlocked(const char* what)
{
    Internal& s = *m_internal;
    ++s.blockedCount;
    int64_t now = s.clock.empty() ? nowUs() : static_cast<int64_t>(s.clock());
    if (s.firstBlocked == 0) {
        s.firstBlocked = now;
    }
    // A limit of 10 gives 10,000,000 us. A limit of 0 reports at the first blocked write, since
    // the time passed is then 0 and equality counts.
    const uint32_t limitUs = static_cast<uint32_t>(s.blockLimit) * 1000000u;
    if (static_cast<uint64_t>(now - s.firstBlocked) >= limitUs && s.owner != 0) {
        SENDER_WARN("MediaStreamSender %s socket exception for timeout!\n", what);
        reportToOwner();
    }
    if (s.blockedCount % 100 == 0) {
        SENDER_WARN("MediaStreamSender net warnning %d!\n", s.blockedCount);
    }
}

int CMediaStreamSender::checkOtherData()
{
    Internal& s = *m_internal;
    // Held during the send too, so that put_other_data cannot append while the buffer is read and
    // shifted.
    Infra::CGuard guard(s.sideLock);
    if (s.sideLength <= 0) {
        return 0;
    }
    int n = sendPlain(s.stream, s.side, s.sideLength);
    if (n > 0) {
        // The unsent tail moves to the front, where the next send starts: of 100 bytes with 60
        // taken, 40 stay and are returned, and the caller holds its media back.
        memmove(s.side, s.side + n, static_cast<size_t>(s.sideLength - n));
        s.sideLength -= n;
        s.blockedCount = 0;
        s.firstBlocked = 0;
        return s.sideLength;
    }
    if (n < 0) {
        if (s.owner != 0) {
            SENDER_WARN("MediaStreamSender check_other_data socket exception!\n");
            reportToOwner();
        }
        return -1;
    }
    noteBlocked("check_other_data");
    return 0;
}

// Walks the ended frames from the given one on. A frame that is no longer sendable sets its
// channel's resync bit, and further frames of that channel are passed over until one is a key
// frame for it. Null means the walk met a frame not yet ended or the end of the chain; the
// position then includes all that was skipped.
CFrame* CMediaStreamSender::nextSendable(CFrame* from)
{
    Internal& s = *m_internal;
    for (CFrame* f = from; f != nullptr && f->ended(); f = f->m_next) {
        uint8_t bit = static_cast<uint8_t>(1u << (f->channel() & 7));
        if (f->m_sendable != 0) {
            if ((s.resync & bit) == 0 || (f->m_key_mask & bit) != 0) {
                s.resync = static_cast<uint8_t>(s.resync & ~bit);
                if ((s.enabled & bit) != 0) {
                    return f;
                }
            }
        } else {
            s.resync = static_cast<uint8_t>(s.resync | bit);
        }
        // Skipped bytes count as passed.
        s.position += f->m_size;
    }
    return nullptr;
}

// The channel tests for a single frame, without moving the position. When they fail, Send gives
// the same frame to nextSendable, which counts its bytes as it passes it.
bool CMediaStreamSender::mayStart(CFrame* frame)
{
    Internal& s = *m_internal;
    uint8_t bit = static_cast<uint8_t>(1u << (frame->channel() & 7));
    if ((s.resync & bit) != 0) {
        if ((frame->m_key_mask & bit) == 0) {
            return false;
        }
        s.resync = static_cast<uint8_t>(s.resync & ~bit);
    }
    return (s.enabled & bit) != 0;
}

// Books a write that did not finish the frame. With packets of 100 and 200 bytes and offset 30,
// 120 written bytes use up the 70 left in the first, and the other 50 become the offset in the
// second. A write ending on a packet border leaves offset 0 in the next packet.
void CMediaStreamSender::advance(int64_t written)
{
    Internal& s = *m_internal;
    CFrame* f = s.current;
    s.position += written;
    f->m_in_flight += written;
    s.remaining -= written;
    while (written > 0) {
        int64_t left = static_cast<int64_t>(f->m_iov[s.packetIndex].iov_len) - s.offset;
        if (written < left) {
            s.offset += static_cast<int>(written);
            return;
        }
        written -= left;
        ++s.packetIndex;
        s.offset = 0;
    }
}

void CMediaStreamSender::finishFrame()
{
    Internal& s = *m_internal;
    CFrame* f = s.current;
    // The bytes were added as they went out, so taking off the full size removes this sender's
    // share. All of them must be booked before this call.
    f->m_in_flight -= f->m_size;
    s.packetIndex = 0;
    s.offset = 0;
    if (s.callback != nullptr && !s.callback->empty()) {
        (*s.callback)(f->m_tag, f->m_tag_value, f->m_size);
    }
    s.current = nextSendable(f->m_next);
    s.remaining = s.current != nullptr ? s.current->m_size : 0;
}

int64_t CMediaStreamSender::Send(CFrame* frame)
{
    Internal& s = *m_internal;
    INFRA_ASSERT(s.stream != nullptr);
    // Only here, before the first byte of a frame, may side data go out: between the pieces of a
    // frame it would land in the middle of the media bytes.
    if (s.packetIndex == 0 && s.offset == 0) {
        int left = checkOtherData();
        if (left < 0) {
            return -1;
        }
        if (left > 0) {
            // The new frame waits behind the side data; dropping it here
            // would lose it and leave the position short of the buffer's.
            if (s.current == nullptr && frame != nullptr && frame->ended()) {
                s.current = frame;
                s.remaining = frame->m_size;
            }
            return s.position;
        }
        CFrame* chosen = nullptr;
        // A frame already waiting goes before the one passed in. It is tested again, because it
        // may have stopped being sendable since it was chosen.
        if (s.current != nullptr || frame == nullptr || !frame->ended()) {
            chosen = s.current != nullptr ? nextSendable(s.current) : nullptr;
        } else {
            chosen = mayStart(frame) ? frame : nextSendable(frame);
        }
        if (chosen == nullptr) {
            s.current = nullptr;
            return s.position;
        }
        // Nothing of the chosen frame has gone out yet.
        s.current = chosen;
        s.remaining = chosen->m_size;
    }
    while (s.current != nullptr && s.current->m_packet_num - s.packetIndex > 0) {
        CFrame* f = s.current;
        // An empty frame has nothing to write (a write of nothing would read
        // as blocked): it is done at once.
        if (s.remaining > 0) {
            struct iovec& first = f->m_iov[s.packetIndex];
            struct iovec saved = first;
            // The frame's own vector is shortened for the write and restored right after it. The
            // offset counts from the true start of the packet, so a change left in place would be
            // applied twice.
            first.iov_base = static_cast<uint8_t*>(first.iov_base) + s.offset;
            first.iov_len -= static_cast<size_t>(s.offset);
            int n = writeVectors(s.stream, &first, f->m_packet_num - s.packetIndex);
            first = saved;
            if (n == 0) {
                noteBlocked("Send");
                return s.position;
            }
            if (n < 0) {
                if (s.owner != 0) {
                    SENDER_WARN("MediaStreamSender Send socket exception!\n");
                    reportToOwner();
                }
                // Takes back what this sender had booked on the frame: with 1000 bytes of which
                // 400 are unsent, that is 600.
                f->m_in_flight -= f->m_size - s.remaining;
                return -1;
            }
            s.blockedCount = 0;
            s.firstBlocked = 0;
            if (n < s.remaining) {
                advance(n);
                return s.position;
            }
            s.position += n;
            f->m_in_flight += n;
        }
        finishFrame();
        int left = checkOtherData();
        if (left < 0) {
            return -1;
        }
        // Side data left over means the socket took only part of it, so the frame finishFrame has
        // just chosen waits for the next call.
        if (left > 0 || s.current == nullptr) {
            return s.position;
        }
    }
    return s.position;
}

int CMediaStreamSender::ReadPacket(char* destination, int size)
{
    Internal& s = *m_internal;
    if (s.current == nullptr || s.offset <= 0) {
        return 0;
    }
    const struct iovec& piece = s.current->m_iov[s.packetIndex];
    int length = static_cast<int>(piece.iov_len) - s.offset;
    if (size < length) {
        return -1;
    }
    // Copied before the counters move, as finishFrame may change the current frame. From here on
    // the bytes count as sent, and the caller has to deliver them: a packet of 1400 bytes at
    // offset 1000 hands over 400.
    memcpy(destination, static_cast<const uint8_t*>(piece.iov_base) + s.offset, static_cast<size_t>(length));
    if (length < s.remaining) {
        advance(length);
    } else {
        s.position += length;
        s.current->m_in_flight += length;
        finishFrame();
    }
    return length;
}

namespace {

struct FlushEntry {
    int kind;
    CMediaBuffer* buffer;
};

// The process-wide flush list of the one sender handler.
struct FlushList {
    Infra::CSimpleMutex lock;
    std::list<FlushEntry> entries;
    // True while a handler and its timer serve the list; read and changed under the lock.
    bool exists = false;

    static FlushList& instance()
    {
        // Not destroyed at exit, so a buffer that goes late can still take itself off the list.
        static FlushList* list = new FlushList;
        return *list;
    }
};

} // namespace

CSenderHandler::CSenderHandler() : m_timer_id(-1) {}

CSenderHandler::~CSenderHandler() = default;

void CSenderHandler::AddToFlushList(int kind, CMediaBuffer* buffer)
{
    FlushList& list = FlushList::instance();
    Infra::CGuard guard(list.lock);
    if (!list.exists) {
        INFRA_ASSERT(list.entries.empty());
        CSenderHandler* handler = new CSenderHandler;
        list.exists = true;
        handler->m_timer_id = handler->SetTimer(flushIntervalUs);
    }
    // Duplicates are not looked for, and a removal takes out one entry: a buffer added twice has
    // to be removed twice.
    list.entries.push_back(FlushEntry{kind, buffer});
}

// Flushes run under the same lock, so once this returns no flush of the removed entry is still
// running. A caller must not hold the buffer's own lock: a flush takes the two locks in the
// opposite order, and both threads could wait for ever.
void CSenderHandler::RemoveFromFlushList(int kind, CMediaBuffer* buffer)
{
    FlushList& list = FlushList::instance();
    Infra::CGuard guard(list.lock);
    for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
        if (it->kind == kind && it->buffer == buffer) {
            list.entries.erase(it);
            return;
        }
    }
}

int64_t CSenderHandler::handle_timeout(int timerId)
{
    if (timerId != m_timer_id) {
        return -1;
    }
    FlushList& list = FlushList::instance();
    {
        Infra::CGuard guard(list.lock);
        for (const FlushEntry& entry : list.entries) {
            // Entries of another kind are not flushed here, but they keep the timer going.
            if (entry.kind == 0) {
                entry.buffer->Flush();
            }
        }
        if (!list.entries.empty()) {
            return 0;
        }
        // Cleared under the lock that saw the list empty, so an entry added from now on creates a
        // new handler and does not count on this one, which is about to close.
        list.exists = false;
    }
    Close();
    return -1;
}

int CSenderHandler::handle_closed(CNetHandler*)
{
    delete this;
    return 0;
}

} // namespace NetFramework
} // namespace Orvik
