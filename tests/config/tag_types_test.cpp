/*
 * Checks the lookup between tag type names and numbers in both directions, and the cache width
 * computed from a type number and a bit range. Types of fixed size come first, then input that
 * must be refused, then the two byte string types, whose width follows from the range.
 */
#include <tarnova/records.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TagTypes, NamesIdsAndWidths)
{
    struct Case {
        const char *name;
        uint16_t id;
        uint32_t width;
    };
    const Case cases[] = {
        {"Bool", 0, 1},   {"Int8", 1, 1},   {"UInt8", 2, 1},  {"Int16", 3, 2},   {"UInt16", 4, 2},
        {"Int32", 5, 4},  {"UInt32", 6, 4}, {"Int64", 7, 8},  {"UInt64", 8, 8},  {"Float", 9, 4},
        {"Double", 10, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fip_tag_type_id(c.name), c.id);
        EXPECT_STREQ(fip_tag_type_name(c.id), c.name);
        // Fixed widths do not depend on the bit range.
        EXPECT_EQ(fip_tag_cache_width(c.id, 3, 200), c.width);
    }
    EXPECT_EQ(fip_tag_type_id("Ascii"), FIP_TAG_TYPE_ASCII);
    EXPECT_EQ(fip_tag_type_id("Hexa"), FIP_TAG_TYPE_HEXA);
    EXPECT_STREQ(fip_tag_type_name(11), "Ascii");
    EXPECT_STREQ(fip_tag_type_name(14), "Hexa");
}

TEST(TagTypes, UnknownNamesAndNumbers)
{
    // 0 is also the number of Bool, so the number alone does not tell an unknown name from "Bool".
    for (const char *name : {"bool", "UINT8", "Int8 ", "", "String", "Hexa\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fip_tag_type_id(name), 0);
    }
    EXPECT_EQ(fip_tag_type_id(nullptr), 0);
    // 12 and 13 lie in the gap between Ascii (11) and Hexa (14). The range 0 to 63 would give a
    // byte string 8 bytes, so a width of 0 comes from the type.
    for (uint16_t id : {12, 13, 15, 0xFFFF}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(fip_tag_type_name(id), nullptr);
        EXPECT_EQ(fip_tag_cache_width(id, 0, 63), 0u);
    }
}

TEST(TagTypes, ByteStringWidthFromBitRange)
{
    struct Case {
        uint16_t start, stop;
        uint32_t width;
    };
    // Width is (stop - start + 1) / 8: 0 to 1007 is 1008 bits, hence 126 bytes.
    const Case cases[] = {
        {0, 19, 2},  // 20 bits round toward zero
        {0, 7, 1},   {8, 15, 1}, {0, 6, 0}, {5, 5, 0}, {0, 1007, 126},
        {0, 0xFFFF, 8192},
        {9, 2, 0},   // a range the wrong way round has no cache
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
        EXPECT_EQ(fip_tag_cache_width(FIP_TAG_TYPE_ASCII, c.start, c.stop), c.width);
        EXPECT_EQ(fip_tag_cache_width(FIP_TAG_TYPE_HEXA, c.start, c.stop), c.width);
    }
}

} // namespace
