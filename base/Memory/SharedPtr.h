// Reference-counted shared pointer with an optional deleter. The use count is
// changed only atomically: copies may be made and dropped on any thread, the
// pointer object itself is not guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <typeinfo>
#include <utility>

#include "base/Infra3/Print.h"

namespace Orvik {
namespace Memory {
namespace Detail {

// Counts the owners of one object and ends it when the last one lets go. A TSharedPtr carries the
// object pointer and a pointer to such a block; copies add to the count, and destruction
// subtracts. The derived blocks remember the pointer type given at creation, or a deleter, so a
// handle converted to a base type still ends the object in the original way. The count starts at 1
// for the handle that creates the block.
class sp_counted_base {
public:
    sp_counted_base() : m_useCount(1) {}
    virtual ~sp_counted_base() = default;
    sp_counted_base(const sp_counted_base&) = delete;
    sp_counted_base& operator=(const sp_counted_base&) = delete;

    virtual void dispose() = 0;
    virtual void destroy() { delete this; }
    virtual void* get_deleter(const std::type_info& type) = 0;

    // Relaxed order is enough: the caller already holds a reference, so the count cannot reach
    // zero meanwhile and no other data depends on this step.
    void addRef() { m_useCount.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        // fetch_sub returns the old value, so 1 marks the last owner. The acquire-release order
        // makes the other owners' earlier writes visible before dispose runs, and destroy comes
        // last because it deletes the block holding the pointer and deleter.
        if (m_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            dispose();
            destroy();
        }
    }
    int32_t useCount() const { return m_useCount.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> m_useCount;
};

template <typename T>
class sp_counted_impl_p : public sp_counted_base {
public:
    explicit sp_counted_impl_p(T* p) : m_ptr(p) {}
    void dispose() override { delete m_ptr; }
    void* get_deleter(const std::type_info&) override { return nullptr; }

private:
    T* m_ptr;
};

template <typename P, typename D>
class sp_counted_impl_pd : public sp_counted_base {
public:
    sp_counted_impl_pd(P p, D d) : m_ptr(p), m_deleter(std::move(d)) {}
    void dispose() override { m_deleter(m_ptr); }
    void* get_deleter(const std::type_info& type) override
    {
        // Needs the exact type of the stored deleter; otherwise null. The address points into the
        // block, so it is valid only while an owner remains.
        return type == typeid(D) ? &m_deleter : nullptr;
    }

private:
    P m_ptr;
    D m_deleter;
};

} // namespace Detail

// Frees memory allocated with new[].
template <typename T>
struct TArrayDeleter {
    void operator()(T* p) const { delete[] p; }
};

template <typename T>
class TSharedPtr {
public:
    using element_type = T;

    TSharedPtr() = default;

    template <typename Y>
    explicit TSharedPtr(Y* p) : m_ptr(p)
    {
        // A null pointer gets no block, so use_count() stays 0.
        if (p == nullptr) {
            return;
        }
        m_count = new (std::nothrow) Detail::sp_counted_impl_p<Y>(p);
        if (m_count == nullptr) {
            // The constructor owns p from the call on, so p is deleted even when no block can be
            // had.
            delete p;
            throw std::bad_alloc();
        }
    }

    // Unlike the constructor without a deleter, this one makes a block for null too: use_count()
    // is 1 and the deleter is later called with null.
    template <typename Y, typename D>
    TSharedPtr(Y* p, D d) : m_ptr(p)
    {
        m_count = new (std::nothrow) Detail::sp_counted_impl_pd<Y*, D>(p, d);
        if (m_count == nullptr) {
            d(p);
            throw std::bad_alloc();
        }
    }

    TSharedPtr(const TSharedPtr& other) : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->addRef();
        }
    }

    // Shares the other handle's block, and compiles only where Y* converts to T*.
    template <typename Y>
    TSharedPtr(const TSharedPtr<Y>& other) : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        if (m_count != nullptr) {
            m_count->addRef();
        }
    }

    TSharedPtr(TSharedPtr&& other) noexcept : m_ptr(other.m_ptr), m_count(other.m_count)
    {
        other.m_ptr = nullptr;
        other.m_count = nullptr;
    }

    ~TSharedPtr()
    {
        if (m_count != nullptr) {
            m_count->release();
        }
    }

    TSharedPtr& operator=(const TSharedPtr& other)
    {
        // Handles on one block, or two empty ones, need no change of count.
        if (m_count != other.m_count) {
            TSharedPtr(other).swap(*this);
        }
        m_ptr = other.m_ptr;
        return *this;
    }

    TSharedPtr& operator=(TSharedPtr&& other) noexcept
    {
        // The temporary takes over the source, and after the swap it releases the old object.
        // Moving a handle onto itself leaves it unchanged.
        TSharedPtr(std::move(other)).swap(*this);
        return *this;
    }

    // This handle is already empty when the old object is released, so a destructor looking at it
    // finds null.
    void reset() { TSharedPtr().swap(*this); }

    void swap(TSharedPtr& other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_count, other.m_count);
    }

    T* get() const { return m_ptr; }
    // Dereferencing an empty pointer is a broken invariant: callers test first.
    T& operator*() const
    {
        checkNotEmpty();
        return *m_ptr;
    }
    T* operator->() const
    {
        checkNotEmpty();
        return m_ptr;
    }
    // Tests the pointer, not the block: null held with a deleter reads as false.
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator!() const { return m_ptr == nullptr; }

    int32_t use_count() const { return m_count != nullptr ? m_count->useCount() : 0; }

    template <typename D>
    D* get_deleter() const
    {
        return m_count != nullptr ? static_cast<D*>(m_count->get_deleter(typeid(D))) : nullptr;
    }

private:
    template <typename Y>
    friend class TSharedPtr;

    void checkNotEmpty() const
    {
        if (m_ptr == nullptr) {
            Infra::reportAssertionFailure("px != 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
    }

    T* m_ptr = nullptr;
    // Null for an empty handle; otherwise this handle accounts for one of the block's references.
    Detail::sp_counted_base* m_count = nullptr;
};

// Compares addresses only; handles with separate blocks can be equal.
template <typename T, typename U>
bool operator==(const TSharedPtr<T>& a, const TSharedPtr<U>& b)
{
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const TSharedPtr<T>& a, const TSharedPtr<U>& b)
{
    return a.get() != b.get();
}

} // namespace Memory
} // namespace Orvik
