/*
 * Checks the TFunction templates, which wrap a member function with its object, a plain function
 * or a callable object behind one call operator. Each wrapper has a kind, and equality goes by
 * kind, target and object. An "any type" copy gives up its own kind: it can no longer be called
 * and serves only for comparing. Calling an empty or "any type" wrapper prints a message and
 * returns a default value.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "base/Infra3/Function.h"

using namespace Orvik::Infra;

namespace {

// add and other share a signature, so two wrappers can differ in nothing but the member they name.
// peek is const and needs the wrapper for const members.
struct Counter {
    int total = 0;
    int add(int v)
    {
        total += v;
        return total;
    }
    int other(int v) { return -v; }
    int peek(int v) const { return total + v; }
    void bump() { ++total; }
    int sum5(int a, int b, int c, int d, int e) { return a + b + c + d + e; }
};

int twice(int v)
{
    return 2 * v;
}

int negate(int v)
{
    return -v;
}

void appendTo(std::string& s)
{
    s += "x";
}

} // namespace

TEST(Function, CallsMemberAndPlainTargets)
{
    Counter c;
    TFunction1<int, int> member(&Counter::add, &c);
    TFunction1<int, int> plain(&twice);
    TFunction1<int, int> constMember(&Counter::peek, static_cast<const Counter*>(&c));

    // The wrapper works on c itself, not on a copy: 0 + 5 = 5, then 5 + 2 = 7, which is also what
    // c.total shows. peek then returns 7 + 1 = 8 without changing the total.
    EXPECT_EQ(member(5), 5);
    EXPECT_EQ(member(2), 7);
    EXPECT_EQ(c.total, 7);
    EXPECT_EQ(plain(21), 42);
    EXPECT_EQ(constMember(1), 8);

    TFunction0<void> bump(&Counter::bump, &c);
    bump();
    EXPECT_EQ(c.total, 8);

    // The first template argument is the return type, the other five are the parameters.
    TFunction5<int, int, int, int, int, int> five(&Counter::sum5, &c);
    EXPECT_EQ(five(1, 2, 3, 4, 5), 15);
}

TEST(Function, ReferenceArgumentsReachTheTarget)
{
    std::string s;
    // The string is passed on by reference; if a copy were made on the way, s would stay empty.
    TFunction1<void, std::string&> f(&appendTo);
    f(s);
    f(s);
    EXPECT_EQ(s, "xx");
}

TEST(Function, EqualityFollowsKindTargetAndObject)
{
    Counter a;
    Counter b;
    struct Case {
        const char* name;
        TFunction1<int, int> left;
        TFunction1<int, int> right;
        bool equal;
    } cases[] = {
        {"two empty", {}, {}, true},
        {"empty vs plain", {}, TFunction1<int, int>(&twice), false},
        {"same plain", TFunction1<int, int>(&twice), TFunction1<int, int>(&twice), true},
        {"different plain", TFunction1<int, int>(&twice), TFunction1<int, int>(&negate), false},
        {"same member same object", {&Counter::add, &a}, {&Counter::add, &a}, true},
        {"same member other object", {&Counter::add, &a}, {&Counter::add, &b}, false},
        {"other member same object", {&Counter::add, &a}, {&Counter::other, &a}, false},
        {"member vs plain", {&Counter::add, &a}, TFunction1<int, int>(&twice), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        // Both operators are checked, so they have to stay exact opposites.
        EXPECT_EQ(c.left != c.right, !c.equal) << c.name;
    }
}

TEST(Function, CopiesKeepTargetAndTypeName)
{
    Counter c;
    TFunction1<int, int> f(&Counter::add, &c);
    TFunction1<int, int> copy = f;
    EXPECT_TRUE(copy == f);
    EXPECT_NE(copy.typeName(), nullptr);
    // A plain function carries no type name, unlike the member target above.
    EXPECT_EQ((TFunction1<int, int>(&twice).typeName()), nullptr);

    TFunction1<int, int> assigned;
    EXPECT_TRUE(assigned.empty());
    assigned = f;
    EXPECT_FALSE(assigned.empty());
    EXPECT_EQ(assigned(3), 3);
    TFunction1<int, int>& alias = assigned;
    // The alias makes this an assignment to itself. The target has to survive it: c.total was 3,
    // so the next call gives 6.
    assigned = alias;
    EXPECT_EQ(assigned(3), 6);
}

TEST(Function, CallingAnEmptyObjectReportsAndReturnsDefault)
{
    TFunction1<int, int> empty;
    testing::internal::CaptureStdout();
    // Kind 0 is the empty one. The call has no target and gives 0, the default of the return type.
    int r = empty(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("FUNCTION_FUNCTION::operator() invalid function type : 0"), std::string::npos) << out;
}

TEST(Function, NullPlainFunctionIsEmpty)
{
    int (*none)(int) = nullptr;
    // A null function pointer must not become a callable wrapper.
    EXPECT_TRUE((TFunction1<int, int>(none).empty()));
}

namespace {

// A callable object of its own type.
struct Adder {
    int base;
    int operator()(int v) const { return base + v; }
};

// A second callable type with the same call signature, needed to show that the kind depends on the
// type of the object.
struct Scaler {
    int factor;
    int operator()(int v) const { return factor * v; }
};

} // namespace

TEST(Function, TypedCallablesCallTheObjectAndCarryTheirTypeName)
{
    Adder add{10};
    Scaler scale{3};
    // The wrapper is given a pointer, so the callable must outlive it.
    TFunction1<int, int> adding(&add);
    TFunction1<int, int> scaling(&scale);
    EXPECT_FALSE(adding.empty());
    // Kinds of callable types start at 16, apart from kind 0 for an empty wrapper and from
    // kindAny.
    EXPECT_GE(adding.kind(), 16u);
    EXPECT_NE(adding.kind(), (TFunction1<int, int>::kindAny));
    EXPECT_NE(adding.kind(), scaling.kind()) << "each type has its kind";
    // A second wrapper of the same type gets the same kind; otherwise two wrappers of one object
    // could never be equal.
    EXPECT_EQ(adding.kind(), (TFunction1<int, int>(&add).kind()));
    EXPECT_STREQ(adding.typeName(), typeid(Adder).name());
    // 10 + 5 and 3 * 5 both give 15.
    EXPECT_EQ(adding(5), 15);
    EXPECT_EQ(scaling(5), 15);
    Adder* none = nullptr;
    EXPECT_TRUE((TFunction1<int, int>(none).empty()));
}

// Typed kinds compare kind, then target and object; "any type" skips the
// kind and matches every function object of its target and object.
TEST(Function, AnyTypeMatchesTheSameTargetWhateverItsKind)
{
    Counter a;
    Counter b;
    Adder add{1};
    // Holds the same value as add, so only the object's address can tell the two apart.
    Adder other{1};
    typedef TFunction1<int, int> F;
    const F member(&Counter::add, &a);
    const F typed(&add);
    struct Case {
        const char* name;
        F left;
        F right;
        bool equal;
    } cases[] = {
        {"same typed object", typed, F(&add), true},
        {"other typed object", typed, F(&other), false},
        {"typed vs member", typed, member, false},
        {"any of a typed one vs it", typed.anyType(), typed, true},
        {"any of a typed one vs another object", typed.anyType(), F(&other), false},
        {"any of a member vs the member", member.anyType(), member, true},
        {"any of a member vs another object", member.anyType(), F(&Counter::add, &b), false},
        {"any of a member vs another member", member.anyType(), F(&Counter::other, &a), false},
        {"any of a plain one vs it", F(&twice).anyType(), F(&twice), true},
        {"any of a plain one vs another", F(&twice).anyType(), F(&negate), false},
        {"any vs any of the same", member.anyType(), member.anyType(), true},
    };
    for (const Case& c : cases) {
        // Compared in both directions, because just one side may be the "any type" copy and the
        // result must not depend on which.
        EXPECT_EQ(c.left == c.right, c.equal) << c.name;
        EXPECT_EQ(c.right == c.left, c.equal) << c.name << " (the other way round)";
    }
    EXPECT_TRUE(member.anyType().isAnyType());
    EXPECT_FALSE(member.isAnyType());
    EXPECT_TRUE(F().anyType().empty()) << "an empty one matches nothing";
}

TEST(Function, CallingAnAnyTypeObjectReportsAndReturnsDefault)
{
    Counter c;
    TFunction1<int, int> any = TFunction1<int, int>(&Counter::add, &c).anyType();
    testing::internal::CaptureStdout();
    int r = any(4);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    // The total is still 0: the copy knows its target but does not call it.
    EXPECT_EQ(c.total, 0);
    // 4294967295 is the largest unsigned 32-bit number, printed here as the kind.
    EXPECT_NE(out.find("FUNCTION_FUNCTION::operator() invalid function type : 4294967295"), std::string::npos)
        << out;
}
