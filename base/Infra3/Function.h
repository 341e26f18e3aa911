// Function objects: a member function bound to an object, a plain function,
// or a callable object of a named type. Unlike std::function they compare
// equal by target, so callbacks can be detached by handing back an equal
// function object; a copy of kind "any type" matches its target whatever
// kind holds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Orvik {
namespace Infra {
namespace Detail {

void reportInvalidFunction(uint32_t kind, const char* typeName);

// Holds any pointer to member function of a single-inheritance class.
struct MemberTarget {
    struct Probe {};
    alignas(void (Probe::*)()) unsigned char bytes[sizeof(void (Probe::*)())];
};

// The kind of a typed callable: 16 or more, from its type's name, so that
// every library of the process gives one type the same kind.
uint32_t typedKind(const char* typeName);

template <typename R, typename... Args>
class TFunctionBase {
public:
    // 16 and above: a typed callable; kindAny: any type, only to match.
    enum Kind : uint32_t { kindEmpty = 0, kindMember = 1, kindPointer = 2, kindTyped = 16, kindAny = 0xFFFFFFFFu };

    TFunctionBase() { std::memset(&m_target, 0, sizeof(m_target)); }

    bool empty() const { return m_kind == kindEmpty; }
    uint32_t kind() const { return m_kind; }
    bool isAnyType() const { return m_kind == kindAny; }

    R operator()(Args... args) const
    {
        if (m_kind == kindMember || m_kind == kindPointer || (m_kind >= kindTyped && m_kind != kindAny)) {
            return m_invoke(*this, std::forward<Args>(args)...);
        }
        reportInvalidFunction(m_kind, m_typeName);
        return invalidResult();
    }

    // Below 16 the kinds must be equal (and the targets of kinds 1 and 2);
    // with a larger kind on either side the kinds must be equal unless one
    // is kindAny, then target and object decide.
    bool operator==(const TFunctionBase& other) const
    {
        if (m_kind < kindTyped && other.m_kind < kindTyped) {
            if (m_kind != other.m_kind) {
                return false;
            }
            switch (m_kind) {
            case kindMember:
                return sameTarget(other);
            case kindPointer:
                return m_target.function == other.m_target.function;
            default:
                return true;
            }
        }
        if (m_kind != kindAny && other.m_kind != kindAny && m_kind != other.m_kind) {
            return false;
        }
        return sameTarget(other);
    }
    bool operator!=(const TFunctionBase& other) const { return !(*this == other); }

    const char* typeName() const { return m_typeName; }

protected:
    using Invoker = R (*)(const TFunctionBase&, Args...);
    using Plain = R (*)(Args...);

    template <typename T, typename F>
    void bindMember(F fn, T* object)
    {
        static_assert(sizeof(F) <= sizeof(MemberTarget), "member function pointer too large");
        std::memcpy(m_target.member.bytes, &fn, sizeof(F));
        m_object = const_cast<void*>(static_cast<const void*>(object));
        m_kind = kindMember;
        m_typeName = typeid(F).name();
        m_invoke = [](const TFunctionBase& self, Args... args) -> R {
            F f;
            std::memcpy(&f, self.m_target.member.bytes, sizeof(F));
// The virtual-call branch of a member pointer call reads a vtable slot that
// GCC flags on classes without one, though that branch is never taken there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
            return (static_cast<T*>(self.m_object)->*f)(std::forward<Args>(args)...);
#pragma GCC diagnostic pop
        };
    }

    void bindPlain(Plain fn)
    {
        if (fn == nullptr) {
            return;
        }
        m_target.function = fn;
        m_kind = kindPointer;
        m_invoke = [](const TFunctionBase& self, Args... args) -> R {
            return self.m_target.function(std::forward<Args>(args)...);
        };
    }

    // The object is called as it is; it must outlive the function object.
    template <typename F>
    void bindTyped(F* callable)
    {
        if (callable == nullptr) {
            return;
        }
        m_object = const_cast<void*>(static_cast<const void*>(callable));
        m_typeName = typeid(F).name();
        m_kind = typedKind(m_typeName);
        m_invoke = [](const TFunctionBase& self, Args... args) -> R {
            return (*static_cast<F*>(self.m_object))(std::forward<Args>(args)...);
        };
    }

    // An empty function object stays empty: it matches nothing.
    void makeAnyType()
    {
        if (m_kind != kindEmpty) {
            m_kind = kindAny;
        }
    }

private:
    bool sameTarget(const TFunctionBase& other) const
    {
        return m_object == other.m_object &&
               std::memcmp(m_target.member.bytes, other.m_target.member.bytes, sizeof(MemberTarget)) == 0;
    }

    static R invalidResult()
    {
        if constexpr (std::is_void<R>::value) {
            return;
        } else {
            return R();
        }
    }

    union {
        MemberTarget member;
        Plain function;
    } m_target;
    void* m_object = nullptr;
    uint32_t m_kind = kindEmpty;
    const char* m_typeName = nullptr;
    Invoker m_invoke = nullptr;
};

} // namespace Detail

// Every arity: empty, member function and object, plain function, typed
// callable; anyType() gives a copy of kind "any type", equal to every function
// object of the same target and object whatever its kind.
#define ORVIK_TFUNCTION_BODY(Name, ...)                                            \
public:                                                                            \
    Name() = default;                                                              \
    template <typename T>                                                          \
    Name(R (T::*fn)(__VA_ARGS__), T* object) { this->bindMember(fn, object); }     \
    template <typename T>                                                          \
    Name(R (T::*fn)(__VA_ARGS__) const, const T* object)                           \
    {                                                                              \
        this->template bindMember<const T>(fn, object);                            \
    }                                                                              \
    Name(R (*fn)(__VA_ARGS__)) { this->bindPlain(fn); }                            \
    template <typename F, typename = typename std::enable_if<std::is_class<F>::value>::type> \
    explicit Name(F* callable)                                                     \
    {                                                                              \
        this->bindTyped(callable);                                                 \
    }                                                                              \
    Name anyType() const                                                           \
    {                                                                              \
        Name copy(*this);                                                          \
        copy.makeAnyType();                                                        \
        return copy;                                                               \
    }

template <typename R>
class TFunction0 : public Detail::TFunctionBase<R> {
    ORVIK_TFUNCTION_BODY(TFunction0)
};

template <typename R, typename A1>
class TFunction1 : public Detail::TFunctionBase<R, A1> {
    ORVIK_TFUNCTION_BODY(TFunction1, A1)
};

template <typename R, typename A1, typename A2>
class TFunction2 : public Detail::TFunctionBase<R, A1, A2> {
    ORVIK_TFUNCTION_BODY(TFunction2, A1, A2)
};

template <typename R, typename A1, typename A2, typename A3>
class TFunction3 : public Detail::TFunctionBase<R, A1, A2, A3> {
    ORVIK_TFUNCTION_BODY(TFunction3, A1, A2, A3)
};

template <typename R, typename A1, typename A2, typename A3, typename A4>
class TFunction4 : public Detail::TFunctionBase<R, A1, A2, A3, A4> {
    ORVIK_TFUNCTION_BODY(TFunction4, A1, A2, A3, A4)
};

template <typename R, typename A1, typename A2, typename A3, typename A4, typename A5>
class TFunction5 : public Detail::TFunctionBase<R, A1, A2, A3, A4, A5> {
    ORVIK_TFUNCTION_BODY(TFunction5, A1, A2, A3, A4, A5)
};

#undef ORVIK_TFUNCTION_BODY

} // namespace Infra
} // namespace Orvik
