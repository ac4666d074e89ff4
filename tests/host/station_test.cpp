// What a station program gets from the host layer besides "/dev/fip".
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(StationPlatform, RandomValuesHaveTheTargetsFifteenBitRange)
{
    srand(12345);
    int high = 0, max = 0;
    for (int i = 0; i < 20000; ++i) {
        int v = rand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        if (v > 16383)
            ++high;
        if (v > max)
            max = v;
    }
    EXPECT_GT(high, 5000) << "the upper half of the range is used";
    EXPECT_GT(max, 32000);
    // The same seed gives the same sequence.
    srand(7);
    int a = rand();
    srand(7);
    EXPECT_EQ(rand(), a);
}

} // namespace
