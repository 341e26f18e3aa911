// The component smart pointer and the typed creation templates. An interface
// I supplies its id as I::iid() and its factory interface as I::IFactory,
// whose creating operations are create(...) and instance(...).
#pragma once

#include <cstddef>
#include <utility>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Print.h"

namespace Orvik {
namespace Component {

namespace Detail {

// The client's IUnknown side, for code that sees IClient only declared.
IUnknown* clientObject(IClient* client);

} // namespace Detail

// Holds one reference of a component and one of its client (null for
// components without a server); every access first binds the client's id to
// the calling thread. A value type: use one object from one thread at a time.
template <typename I>
class TComPtr {
public:
    TComPtr() = default;
    // Takes over one reference of each.
    TComPtr(I* object, IClient* client) : m_ptr(object), m_client(client) {}
    TComPtr(const TComPtr& other) : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        addRefObject(m_ptr);
        addRefObject(Detail::clientObject(m_client));
    }
    TComPtr& operator=(TComPtr other)
    {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_client, other.m_client);
        return *this;
    }
    ~TComPtr()
    {
        releaseObject(m_ptr);
        releaseObject(Detail::clientObject(m_client));
    }

    I* operator->() const
    {
        setThreadClientId(m_client);
        INFRA_ASSERT(m_ptr != NULL);
        return m_ptr;
    }

    I* get() const { return m_ptr; }
    IClient* getClient() const { return m_client; }

private:
    I* m_ptr = nullptr;
    IClient* m_client = nullptr;
};

namespace Detail {

// Turns what a factory operation returned into the pointer's object; an
// object of another interface is released rather than lost.
template <typename I>
I* takeObject(IUnknown* object)
{
    I* typed = dynamic_cast<I*>(object);
    if (typed == nullptr && object != nullptr) {
        releaseObject(object);
    }
    return typed;
}

} // namespace Detail

// A new object from the factory's create(args...); empty when no factory is found.
template <typename I, typename... Args>
TComPtr<I> createComponentObject(const ClassID& classId, const ServerInfo& serverInfo, Args&&... args)
{
    IClient* client = nullptr;
    auto* factory = dynamic_cast<typename I::IFactory*>(getComponentFactory(I::iid(), classId, serverInfo, client));
    if (factory == nullptr) {
        releaseObject(Detail::clientObject(client));
        return TComPtr<I>();
    }
    IUnknown* object = prepareNewObject(factory->create(std::forward<Args>(args)...));
    return TComPtr<I>(Detail::takeObject<I>(object), client);
}

// An object the factory's instance(args...) may have handed out before.
template <typename I, typename... Args>
TComPtr<I> getComponentInstance(const ClassID& classId, const ServerInfo& serverInfo, Args&&... args)
{
    IClient* client = nullptr;
    auto* factory = dynamic_cast<typename I::IFactory*>(getComponentFactory(I::iid(), classId, serverInfo, client));
    if (factory == nullptr) {
        releaseObject(Detail::clientObject(client));
        return TComPtr<I>();
    }
    IUnknown* object = prepareSharedInstance(factory->instance(std::forward<Args>(args)...));
    return TComPtr<I>(Detail::takeObject<I>(object), client);
}

} // namespace Component
} // namespace Orvik
