/*
 * Checks the in-place byte reorderings and the conversion of milliseconds into slot times. The
 * reordering tests compare a whole eight-byte array, so bytes past the requested length are shown
 * to stay put. The slot-time test walks a table of speeds and codes.
 */
#include <tarnova/conversion.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using Bytes = std::array<uint8_t, 8>;

TEST(ByteOrder, WordSwapsInPlace)
{
    Bytes b{1, 2, 3, 4, 5, 6, 7, 8};
    LsbMsbToMsbLsb(0, b.data());
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The count is in 16-bit words: 3 swaps bytes 0 to 5 and leaves 7 and 8 alone.
    LsbMsbToMsbLsb(3, b.data());
    EXPECT_EQ(b, (Bytes{2, 1, 4, 3, 6, 5, 7, 8}));

    Bytes h{0xAB, 0xCD};
    Swap16(h.data());
    EXPECT_EQ(h[0], 0xCD);
    EXPECT_EQ(h[1], 0xAB);
}

TEST(ByteOrder, Swap32ExchangesHalvesOnly)
{
    Bytes b{1, 2, 3, 4};
    Swap32(b.data());
    EXPECT_EQ(b, (Bytes{3, 4, 1, 2}));
    // Swap32 then a word swap of two words is the full reversal.
    LsbMsbToMsbLsb(2, b.data());
    EXPECT_EQ(b, (Bytes{4, 3, 2, 1}));
}

TEST(ByteOrder, SwapBytesReversesOnlyValueWidths)
{
    struct Case {
        uint32_t length;
        Bytes expected;
    };
    // Lengths other than 2, 4 and 8 in this table change nothing.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {2, {2, 1, 3, 4, 5, 6, 7, 8}},
        {3, {1, 2, 3, 4, 5, 6, 7, 8}},
        {4, {4, 3, 2, 1, 5, 6, 7, 8}},
        {8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {16, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto &c : cases) {
        Bytes b{1, 2, 3, 4, 5, 6, 7, 8};
        SwapBytes(b.data(), c.length);
        EXPECT_EQ(b, c.expected) << "length " << c.length;
    }
}

TEST(SlotTime, FactorsBySpeedAndCode)
{
    struct Case {
        uint8_t speed, t_slot;
        uint16_t ms, expected;
    };
    // Code 0 multiplies by 10, 16, 20 and 20 for speeds 0 to 3, and speeds 4 and 255 behave like
    // 1. Code 3 gives 0. On overflow, 20 * 0x1000 = 0x14000 leaves 0x4000.
    const Case cases[] = {
        {0, 1, 1000, 2000}, {3, 0, 100, 2000}, {1, 6, 7, 7},   {2, 3, 500, 0},
        {0, 0, 3, 30},      {0, 2, 9, 9},      {2, 0, 3, 60},  {2, 1, 3, 15},
        {3, 2, 3, 6},       {1, 0, 3, 48},     {1, 1, 3, 12},  {4, 0, 3, 48},
        {255, 1, 3, 12},    {0, 3, 65535, 0},
        // The product keeps its low 16 bits only.
        {1, 0, 0x2000, 0},  {2, 0, 0x1000, 0x4000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MsToTSlot(c.speed, c.t_slot, c.ms), c.expected)
            << "speed " << int(c.speed) << " t_slot " << int(c.t_slot) << " ms " << c.ms;
}

} // namespace
