// Allocations that fail as they do when memory runs out, for the test
// programs that link AllocationFailure.cpp: while a CAllocationFailure
// lives on a thread, every allocation of at least its size fails there
// (the throwing forms throw std::bad_alloc, the nothrow forms answer null).
#pragma once

#include <cstddef>

namespace Orvik {
namespace StreamParser {

class CAllocationFailure {
public:
    explicit CAllocationFailure(size_t from);
    ~CAllocationFailure();
    CAllocationFailure(const CAllocationFailure&) = delete;
    CAllocationFailure& operator=(const CAllocationFailure&) = delete;

private:
    size_t m_previous;
};

} // namespace StreamParser
} // namespace Orvik
