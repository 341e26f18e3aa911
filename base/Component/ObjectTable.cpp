/*
 * Keeps plain pointers to shared objects in a vector and finds one by offering each entry to the
 * key in turn. The methods do not lock by themselves; callers bracket them with lock() and
 * unlock().
 */
#include "base/Component/ObjectTable.h"

#include <algorithm>
#include <vector>

#include "base/Component/Unknown.h"
#include "base/Infra3/Print.h"
#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace Component {
namespace Detail {

struct CObjectTable::Internal {
    Infra::CSimpleMutex mutex;
    std::vector<IUnknown*> objects;
};

CObjectTable::CObjectTable() : m_internal(new Internal) {}

CObjectTable::~CObjectTable() = default;

void CObjectTable::lock()
{
    m_internal->mutex.lock();
}

void CObjectTable::unlock()
{
    m_internal->mutex.unlock();
}

IUnknown* CObjectTable::lookup(const key_base& key)
{
    for (IUnknown* object : m_internal->objects) {
        if (key.equals(object)) {
            makeInstanceForTable(object);
            return object;
        }
    }
    return nullptr;
}

void CObjectTable::add(IUnknown* object)
{
    // Links the object back to this table, so its release() knows which lock to take and where to
    // remove itself.
    setObjectTable(object, this);
    // The first hand-out uses the creator's reference: the count stays 1 here, and a later lookup
    // raises it to 2.
    makeInstanceForTable(object);
    m_internal->objects.push_back(object);
}

void CObjectTable::remove(IUnknown* object)
{
    std::vector<IUnknown*>& objects = m_internal->objects;
    auto found = std::find(objects.begin(), objects.end(), object);
    if (found != objects.end()) {
        objects.erase(found);
    }
}

size_t CObjectTable::size() const
{
    return m_internal->objects.size();
}

IUnknown* CObjectTable::get(size_t index) const
{
    INFRA_ASSERT(index < m_internal->objects.size());
    return m_internal->objects[index];
}

} // namespace Detail
} // namespace Component
} // namespace Orvik
