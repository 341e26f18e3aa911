/*
 * Gives each reactor object an id, an open or closed state and a count of running callbacks, and
 * passes its socket, timer and message requests on to CNetThread. Construction enters the
 * registry, Close flips the state once and hands the object to CNetThread, and destruction is
 * expected only after that. The busy count, raised and lowered around callbacks, tells when the
 * last one on a closing handler has ended. The allocator at the end produces the ids.
 */
#include "net/NetFramework/NetHandler.h"

#include <atomic>

#include "base/Infra3/Print.h"
#include "net/NetFramework/NList.h"
#include "net/NetFramework/NetLog.h"
#include "net/NetFramework/NetMemPool.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/Sock.h"

namespace Orvik {
namespace NetFramework {

namespace {

const uint16_t magicOpen = 0x1219;
const uint16_t magicClosed = 0x8012;

} // namespace

struct CNetHandler::Internal {
    uint16_t magic = magicOpen;
    int busy = 0;
    mutable Infra::CSimpleMutex busyLock;
    std::atomic<int32_t> notifyTarget{0};
    int32_t id = 0;
    mutable Infra::CSimpleMutex magicLock;
};

CNetHandler::CNetHandler() : m_internal(new Internal)
{
    m_internal->id = CNetThread::AllocateId();
    // Runs before the subclass's constructor, so the registry already holds the pointer while the
    // derived part is not yet built.
    CNetThread::EnterRegistry(m_internal->id, this);
}

CNetHandler::~CNetHandler()
{
    if (m_internal->magic != magicClosed) {
        Infra::reportAssertionFailure("__m_magic == 0x8012", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    delete m_internal;
}

int CNetHandler::handle_input(int)
{
    return -1;
}

int CNetHandler::handle_output(int)
{
    return -1;
}

int CNetHandler::handle_exception(int)
{
    return -1;
}

int CNetHandler::handle_input_timeout(int)
{
    return -1;
}

int CNetHandler::handle_output_timeout(int)
{
    return -1;
}

int CNetHandler::handle_exception_timeout(int)
{
    return -1;
}

// The -1 destroys the timer, so a subclass that sets a repeating timer must override this.
int64_t CNetHandler::handle_timeout(int)
{
    return -1;
}

int CNetHandler::handle_closed(CNetHandler*)
{
    return -1;
}

int CNetHandler::handle_message(int, int, int)
{
    return -1;
}

void CNetHandler::Close()
{
    {
        Infra::CGuard guard(m_internal->magicLock);
        // Testing and flipping under one lock lets a single caller through: of two threads closing
        // at once, the second finds magicClosed and returns, so CloseHandler is called once.
        if (m_internal->magic != magicOpen) {
            return;
        }
        m_internal->magic = magicClosed;
    }
    CNetThread::CloseHandler(this, m_internal->id);
}

int CNetHandler::GetID() const
{
    return m_internal->id;
}

bool CNetHandler::isOpen() const
{
    Infra::CGuard guard(m_internal->magicLock);
    return m_internal->magic == magicOpen;
}

void CNetHandler::raiseBusy()
{
    Infra::CGuard guard(m_internal->busyLock);
    ++m_internal->busy;
}

bool CNetHandler::lowerBusy()
{
    // Read before lowering: once the count is 0 a closing handler may be
    // deleted by another pool thread.
    bool closing = !isOpen();
    Infra::CGuard guard(m_internal->busyLock);
    // With two callbacks running on a closing handler the count goes 2, 1, 0, and only the later
    // one to finish gets true.
    return --m_internal->busy == 0 && closing;
}

int CNetHandler::busyCount() const
{
    Infra::CGuard guard(m_internal->busyLock);
    return m_internal->busy;
}

int CNetHandler::RegisterSock(const CSock& sock, int mask, int timeoutUs)
{
    if (!isOpen() || sock.GetHandle() < 0) {
        return -1;
    }
    return CNetThread::RegisterSock(this, m_internal->id, sock.GetHandle(), mask, timeoutUs);
}

int CNetHandler::RemoveSockEvent(const CSock& sock, int mask)
{
    return CNetThread::RemoveSockEvent(sock.GetHandle(), mask);
}

int CNetHandler::UnregisterSock(const CSock& sock)
{
    return CNetThread::UnregisterSock(m_internal->id, sock.GetHandle());
}

int CNetHandler::SetTimer(int64_t intervalUs)
{
    if (!isOpen()) {
        return -1;
    }
    return CNetThread::SetTimer(this, m_internal->id, intervalUs);
}

void CNetHandler::DestroyTimer(int timerId)
{
    // Timer ids are negative, so zero and above cannot name a timer.
    if (timerId >= 0) {
        NETFRAMEWORK_STATIC_ERROR("Invalid timer id:%ld\n", static_cast<long>(timerId));
        return;
    }
    CNetThread::DestroyTimer(m_internal->id, timerId);
}

void CNetHandler::Notify(int destId, int msg, int attach)
{
    CNetThread::Notify(CNMsg{m_internal->id, destId, msg, attach});
}

void CNetHandler::NotifyByFileThread(int destId, int msg, int attach)
{
    CNetThread::NotifyByFileThread(CNMsg{m_internal->id, destId, msg, attach});
}

void CNetHandler::SetNotifyTarget(int id)
{
    m_internal->notifyTarget = id;
}

void CNetHandler::NotifyTarget(int msg, int attach)
{
    // Read once, so the test and the send use the same target even if another thread changes it
    // meanwhile. Zero means no target, which cannot clash with a handler id because those are
    // negative.
    int target = m_internal->notifyTarget;
    if (target != 0) {
        Notify(target, msg, attach);
    }
}

void CNetHandler::NotifyTargetByFileThread(int msg, int attach)
{
    int target = m_internal->notifyTarget;
    if (target != 0) {
        NotifyByFileThread(target, msg, attach);
    }
}

void* CNetHandler::Alloc(size_t size)
{
    return NetMemPool::Alloc(size);
}

void CNetHandler::Free(void* block)
{
    NetMemPool::Free(block);
}

void* CNetHandler::AllocShared(size_t size)
{
    return NetMemPool::AllocShared(size);
}

void CNetHandler::FreeShared(void* block)
{
    NetMemPool::FreeShared(block);
}

CHandlerIdAllocator::CHandlerIdAllocator() : m_counter(firstCounter) {}

int CHandlerIdAllocator::Allocate()
{
    if (m_released.size() > static_cast<size_t>(reuseThreshold)) {
        uint32_t id = static_cast<uint32_t>(m_released.front());
        m_released.pop_front();
        // Only the low byte moves on, so a reused id differs from the one its last owner had:
        // -25856 comes back as -25855. After 255 the byte wraps to 0 without carrying into the
        // counter part.
        return static_cast<int>((id & ~0xFFu) | ((id + 1u) & 0xFFu));
    }
    // Counter -100 gives -25600 and -101 gives -25856, which leaves 256 generations for each
    // counter value.
    int id = m_counter * 256;
    --m_counter;
    return id;
}

void CHandlerIdAllocator::Release(int id)
{
    if (id > firstCounter * 256 || m_released.size() >= static_cast<size_t>(maxRing)) {
        return;
    }
    m_released.push_back(id);
}

void CHandlerIdAllocator::Reset()
{
    // Numbering starts again at -25600, so an id still in use would be handed out a second time;
    // reset only when none are left.
    m_counter = firstCounter;
    m_released.clear();
}

} // namespace NetFramework
} // namespace Orvik
