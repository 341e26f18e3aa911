#include <gtest/gtest.h>

#include <string>

#include "base/Infra3/Function.h"

using namespace Orvik::Infra;

namespace {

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

    EXPECT_EQ(member(5), 5);
    EXPECT_EQ(member(2), 7);
    EXPECT_EQ(c.total, 7);
    EXPECT_EQ(plain(21), 42);
    EXPECT_EQ(constMember(1), 8);

    TFunction0<void> bump(&Counter::bump, &c);
    bump();
    EXPECT_EQ(c.total, 8);

    TFunction5<int, int, int, int, int, int> five(&Counter::sum5, &c);
    EXPECT_EQ(five(1, 2, 3, 4, 5), 15);
}

TEST(Function, ReferenceArgumentsReachTheTarget)
{
    std::string s;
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
    EXPECT_EQ((TFunction1<int, int>(&twice).typeName()), nullptr);

    TFunction1<int, int> assigned;
    EXPECT_TRUE(assigned.empty());
    assigned = f;
    EXPECT_FALSE(assigned.empty());
    EXPECT_EQ(assigned(3), 3);
    TFunction1<int, int>& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned(3), 6);
}

TEST(Function, CallingAnEmptyObjectReportsAndReturnsDefault)
{
    TFunction1<int, int> empty;
    testing::internal::CaptureStdout();
    int r = empty(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("FUNCTION_FUNCTION::operator() invalid function type : 0"), std::string::npos) << out;
}

TEST(Function, NullPlainFunctionIsEmpty)
{
    int (*none)(int) = nullptr;
    EXPECT_TRUE((TFunction1<int, int>(none).empty()));
}
