#include <gtest/gtest.h>
#include "base/Infra3/Function.h"
TEST(Function, Empty) { Orvik::Infra::TFunction0<void> f; EXPECT_TRUE(f.empty()); }
