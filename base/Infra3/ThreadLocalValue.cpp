/*
 * Wraps a pthread key so that each thread sees its own pointer; when the key cannot be created,
 * set and get return false.
 */
#include "base/Infra3/ThreadLocalValue.h"

#include <pthread.h>

namespace Orvik {
namespace Infra {

struct CThreadLocalValue::Internal {
    pthread_key_t key;
    bool valid = false;
};

CThreadLocalValue::CThreadLocalValue() : m_internal(new Internal)
{
    // No destructor is registered, so a stored pointer is not freed when its thread ends.
    m_internal->valid = pthread_key_create(&m_internal->key, nullptr) == 0;
}

CThreadLocalValue::~CThreadLocalValue()
{
    if (m_internal->valid) {
        pthread_key_delete(m_internal->key);
    }
}

bool CThreadLocalValue::valid() const
{
    return m_internal->valid;
}

bool CThreadLocalValue::set(void* value)
{
    return m_internal->valid && pthread_setspecific(m_internal->key, value) == 0;
}

bool CThreadLocalValue::get(void*& value) const
{
    if (!m_internal->valid) {
        return false;
    }
    value = pthread_getspecific(m_internal->key);
    return true;
}

} // namespace Infra
} // namespace Orvik
