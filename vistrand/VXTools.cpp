#include "vistrand/VXTools.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace VXTools {

namespace {

// A lock that its owner may take again and that, once taken without an
// owner, any thread may release: a binary semaphore with an owner record,
// never a mutex released by another thread. Its own lock guards the fields.
class COwnerLock {
public:
    void enter(bool keepOwner)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::thread::id self = std::this_thread::get_id();
        if (m_depth > 0 && m_hasOwner && m_owner == self) {
            ++m_depth;
        } else {
            m_free.wait(guard, [this] { return m_depth == 0; });
            m_depth = 1;
            m_owner = self;
        }
        m_hasOwner = keepOwner;
    }

    // Releasing a lock nobody holds does nothing.
    void leave()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_depth == 0) {
            return;
        }
        if (--m_depth == 0) {
            m_hasOwner = false;
            m_free.notify_one();
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_free;
    int m_depth = 0;
    bool m_hasOwner = false;
    std::thread::id m_owner;
};

} // namespace

AtomicCount::AtomicCount() : m_count(new std::atomic<int32_t>(0)) {}

AtomicCount::~AtomicCount()
{
    delete m_count;
}

bool AtomicCount::ref()
{
    return ++*m_count != 0;
}

bool AtomicCount::deref()
{
    return --*m_count == 0;
}

IReferable::IReferable() : m_refCount(new std::atomic<int32_t>(0)) {}

IReferable::IReferable(const IReferable&) : m_refCount(new std::atomic<int32_t>(0)) {}

IReferable& IReferable::operator=(const IReferable&)
{
    return *this;
}

IReferable::~IReferable()
{
    delete m_refCount;
}

int32_t IReferable::AddRef()
{
    return ++*m_refCount;
}

int32_t IReferable::Release()
{
    int32_t count = --*m_refCount;
    if (count == 0) {
        delete this;
    }
    return count;
}

CBaseReferablePtr::CBaseReferablePtr(IReferable* object) : m_object(object)
{
    if (m_object != nullptr) {
        m_object->AddRef();
    }
}

CBaseReferablePtr::CBaseReferablePtr(const CBaseReferablePtr& other) : CBaseReferablePtr(other.m_object) {}

CBaseReferablePtr::~CBaseReferablePtr()
{
    if (m_object != nullptr) {
        m_object->Release();
    }
}

CBaseReferablePtr& CBaseReferablePtr::operator=(IReferable* object)
{
    if (object == m_object) {
        return *this;
    }
    // The new reference first: releasing the old object may delete the new one's last other holder.
    if (object != nullptr) {
        object->AddRef();
    }
    IReferable* old = m_object;
    m_object = object;
    if (old != nullptr) {
        old->Release();
    }
    return *this;
}

CBaseReferablePtr& CBaseReferablePtr::operator=(const CBaseReferablePtr& other)
{
    return *this = other.m_object;
}

bool CBaseReferablePtr::IsEmpty() const
{
    return m_object == nullptr;
}

IReferable* CBaseReferablePtr::operator->()
{
    return m_object;
}

const IReferable* CBaseReferablePtr::operator->() const
{
    return m_object;
}

struct Mutex::Internal {
    COwnerLock lock;
};

Mutex::Mutex() : m_internal(new Internal) {}

Mutex::~Mutex()
{
    delete m_internal;
}

void Mutex::Lock(bool owner)
{
    m_internal->lock.enter(owner);
}

bool Mutex::TryLock(int)
{
    m_internal->lock.enter(true);
    return true;
}

void Mutex::Unlock()
{
    m_internal->lock.leave();
}

struct CReadWriteMutex::Internal {
    std::mutex countLock;
    int readers = 0;
    COwnerLock writeLock;
};

CReadWriteMutex::CReadWriteMutex() : m_internal(new Internal) {}

CReadWriteMutex::~CReadWriteMutex()
{
    delete m_internal;
}

void CReadWriteMutex::UnRead()
{
    std::lock_guard<std::mutex> guard(m_internal->countLock);
    if (m_internal->readers == 0) {
        return;
    }
    if (--m_internal->readers == 0) {
        m_internal->writeLock.leave();
    }
}

// Whatever the flag says, readers take the write lock without an owner: the
// last reader may be another thread, and a reader's own Write must wait for
// the other readers instead of entering beside them.
void CReadWriteMutex::Read(bool)
{
    std::lock_guard<std::mutex> guard(m_internal->countLock);
    if (++m_internal->readers == 1) {
        m_internal->writeLock.enter(false);
    }
}

void CReadWriteMutex::Write(bool)
{
    m_internal->writeLock.enter(true);
}

void CReadWriteMutex::UnWrite()
{
    m_internal->writeLock.leave();
}

CReadWriteMutexLock::CReadWriteMutexLock(CReadWriteMutex& mutex, bool write, bool lockNow, bool owner)
    : m_mutex(mutex), m_write(write), m_held(false)
{
    if (!lockNow) {
        return;
    }
    if (m_write) {
        m_mutex.Write(owner);
    } else {
        m_mutex.Read(owner);
    }
    // Held from here on, so the destructor gives it back.
    m_held = true;
}

CReadWriteMutexLock::~CReadWriteMutexLock()
{
    Unlock();
}

void CReadWriteMutexLock::Lock()
{
    Lock(m_write);
}

void CReadWriteMutexLock::Lock(bool write)
{
    if (m_held) {
        return;
    }
    m_write = write;
    if (m_write) {
        m_mutex.Write(true);
    } else {
        m_mutex.Read(true);
    }
    m_held = true;
}

void CReadWriteMutexLock::Unlock()
{
    if (!m_held) {
        return;
    }
    if (m_write) {
        m_mutex.UnWrite();
    } else {
        m_mutex.UnRead();
    }
    m_held = false;
}

} // namespace VXTools
