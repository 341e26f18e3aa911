// A table of component objects shared by key: a factory that hands out one
// object per key keeps its objects here. The table holds no references; an
// object leaves it when its last reference goes.
#pragma once

#include <cstddef>
#include <memory>

namespace Orvik {
namespace Component {

class IUnknown;

namespace Detail {

class key_base {
public:
    virtual ~key_base() = default;
    // Whether the object is the one this key names.
    virtual bool equals(IUnknown* object) const = 0;
};

// Each user defines key_wrapper<T, Key> for its implementation class T and key record Key.
template <typename T, typename Key>
class key_wrapper;

// Any thread. Callers hold the table lock around lookup and add;
// IUnknown::release holds it around the last decrement and remove, so a
// lookup never finds an object whose count has reached zero.
class CObjectTable {
public:
    CObjectTable();
    ~CObjectTable();
    CObjectTable(const CObjectTable&) = delete;
    CObjectTable& operator=(const CObjectTable&) = delete;

    void lock();
    void unlock();

    // The first object the key names, handed out once more; null if none.
    IUnknown* lookup(const key_base& key);
    void add(IUnknown* object);
    void remove(IUnknown* object);

    size_t size() const;
    IUnknown* get(size_t index) const;

private:
    struct Internal;
    std::unique_ptr<Internal> m_internal;
};

} // namespace Detail
} // namespace Component
} // namespace Orvik
