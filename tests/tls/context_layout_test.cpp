// The context records keep one layout whether compiled as C or C++.
#include <gtest/gtest.h>

#include <tarnova/context.h>

extern "C" int tarnova_context_c_sizes(void);

TEST(ContextLayout, SameLayoutFromC)
{
    EXPECT_EQ(tarnova_context_c_sizes(), 1);
}
