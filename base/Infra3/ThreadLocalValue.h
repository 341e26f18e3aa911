// One pointer-sized value per thread; a thread that never stored reads null.
#pragma once

#include <memory>

namespace Orvik {
namespace Infra {

class CThreadLocalValue {
public:
    CThreadLocalValue();
    ~CThreadLocalValue();
    CThreadLocalValue(const CThreadLocalValue&) = delete;
    CThreadLocalValue& operator=(const CThreadLocalValue&) = delete;

    bool valid() const;
    bool set(void* value);
    bool get(void*& value) const;

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Infra
} // namespace Orvik
