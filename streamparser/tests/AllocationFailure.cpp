#include "streamparser/tests/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

// 0: no allocation fails.
thread_local size_t failFrom = 0;

} // namespace

namespace Orvik {
namespace StreamParser {

CAllocationFailure::CAllocationFailure(size_t from)
    : m_previous(failFrom)
{
    failFrom = from;
}

CAllocationFailure::~CAllocationFailure()
{
    failFrom = m_previous;
}

} // namespace StreamParser
} // namespace Orvik

// Every plain form of new and delete is replaced, so that each allocation
// is freed by its own kind.
void* operator new(size_t size)
{
    if (failFrom != 0 && size >= failFrom) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
}

// GCC takes the pairs below for mismatched ones; they are this file's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
