// The answer of an interface operation this stack gives no function: the
// calling thread's last error becomes the component library's "not
// supported" (0x10030010), and the answer is false.
#pragma once

#include "base/Component/ComponentError.h"
#include "base/Infra3/Error.h"

namespace Orvik {
namespace NATTraver {

inline bool notSupported()
{
    Infra::setLastError(Component::errorNotSupported);
    return false;
}

} // namespace NATTraver
} // namespace Orvik
