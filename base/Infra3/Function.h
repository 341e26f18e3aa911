// Function objects: a member function bound to an object, or a plain function.
// Unlike std::function they compare equal by target, so callbacks can be
// detached by handing back an equal function object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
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

template <typename R, typename... Args>
class TFunctionBase {
public:
    enum Kind : uint32_t { kindEmpty = 0, kindMember = 1, kindPointer = 2 };

    TFunctionBase() { std::memset(&m_target, 0, sizeof(m_target)); }

    bool empty() const { return m_kind == kindEmpty; }

    R operator()(Args... args) const
    {
        if (m_kind == kindMember || m_kind == kindPointer) {
            return m_invoke(*this, std::forward<Args>(args)...);
        }
        reportInvalidFunction(m_kind, m_typeName);
        return invalidResult();
    }

    bool operator==(const TFunctionBase& other) const
    {
        if (m_kind != other.m_kind) {
            return false;
        }
        switch (m_kind) {
        case kindMember:
            return m_object == other.m_object &&
                   std::memcmp(m_target.member.bytes, other.m_target.member.bytes, sizeof(MemberTarget)) == 0;
        case kindPointer:
            return m_target.function == other.m_target.function;
        default:
            return true;
        }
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

private:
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
    Name(R (*fn)(__VA_ARGS__)) { this->bindPlain(fn); }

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
