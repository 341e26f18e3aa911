// The calling thread's system id, as printed in log lines.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace Orvik {
namespace Infra {
namespace Detail {

inline int systemThreadId()
{
    static thread_local int id = static_cast<int>(gettid());
    return id;
}

} // namespace Detail
} // namespace Infra
} // namespace Orvik
