// The controller model on the memory layout the library's configuration builder
// makes: the test network's two sample configurations, installed page by page
// into two models on one bus, exchange their variables and a message.
#include "bus/eventually.h"
#include "fipmodel/bus.h"
#include "bus/library_install.h"
#include "fullfip2/model_regs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fipmodel::Fullfip2;
using fipmodel::Medium;

namespace {

// Installs a sample configuration into the model; returns the zone-relative
// address of macrocycle 1 (0 without the arbiter function).
uint16_t install(Fullfip2& chip, const std::string& file)
{
    uint16_t program = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(library_install::install(chip, std::string(TARNOVA_SOURCE_DIR) + "/conf/" + file, &program), 0u) << file;
    testing::internal::GetCapturedStdout();
    return program;
}

// The access key of an identifier: the index of its variable descriptor.
uint16_t key_of(Fullfip2& chip, uint16_t id)
{
    uint32_t zone = chip.memory_word(0x2001) * 1024u;
    for (uint16_t k = 11; k < chip.memory_word(0x2010) / 16; ++k)
        if (chip.memory_word(zone + 16u * k + 15) == id)
            return k;
    return 0;
}

} // namespace

TEST(LibraryLayout, SampleStationsExchangeOverTheModel)
{
    auto medium = Medium::create_private();
    Fullfip2 a{fipmodel::Fullfip2Options{medium, 0, {}}};
    Fullfip2 b{fipmodel::Fullfip2Options{medium, 1, {}}};
    uint16_t program = install(a, "sta0_worldfip_1M.xml");
    EXPECT_EQ(install(b, "sta1_worldfip_1M.xml"), 0);
    ASSERT_NE(program, 0);
    ModelRegs ra{a}, rb{b};
    ASSERT_EQ(ra.simple_cmd(0xFF, 0x0600), 0x00);
    ASSERT_EQ(rb.simple_cmd(0xFF, 0x0600), 0x00);

    uint16_t a_out = key_of(a, 0x8426), a_in = key_of(a, 0x8427);
    uint16_t b_out = key_of(b, 0x8427), b_in = key_of(b, 0x8426);
    ASSERT_TRUE(a_out && a_in && b_out && b_in);
    std::vector<uint8_t> value(16);
    for (int i = 0; i < 16; ++i)
        value[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(ra.write_cmd(0x90, a_out, value), 0x00);
    EXPECT_EQ(ra.size(), 16);
    ASSERT_EQ(rb.write_cmd(0x90, b_out, std::vector<uint8_t>(16, 0x5A)), 0x00);
    std::vector<uint8_t> frame = {0x00, 0x00, 0x00, 6 + 2, 0x84, 0x27, 0x00, 0x84, 0x26, 0x00, 'h', 'i'};
    ASSERT_EQ(ra.write_cmd(0xB0, 0, frame), 0x00);

    ASSERT_EQ(ra.simple_cmd(0xD0, program), 0x00);
    ASSERT_EQ(rb.simple_cmd(0xD0, 0), 0x00);   // no arbiter function: accepted
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return (rb.read_cmd(0x30, b_in, d) & 0x80) == 0; }));
    ASSERT_EQ(d.size(), 2u + 17u);
    EXPECT_EQ(d[0], 0x40);
    EXPECT_EQ(d[1], 17);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 2, d.begin() + 18), value);
    EXPECT_EQ(d[18] & 0x04, 0x04);
    ASSERT_TRUE(eventually([&] { return (ra.read_cmd(0x30, a_in, d) & 0x80) == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 2, d.begin() + 18), std::vector<uint8_t>(16, 0x5A));
    ASSERT_TRUE(eventually([&] { return rb.read_cmd(0x51, -1, d) == 0x00; }));
    EXPECT_EQ(std::string(d.begin() + 10, d.end()), "hi");
    EXPECT_EQ(ra.simple_cmd(0xD1), 0x00);
}
