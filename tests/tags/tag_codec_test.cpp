// The tag codec on plain frames: bit helpers, the layout of each value form,
// extension on read, byte order, and tags whose bits do not fit.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <tarnova/records.h>
#include <tarnova/status.h>
#include <tarnova/tn_ops.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A tag context of its own: configuration record and value cache.
struct Tag {
    // ctx holds raw pointers into conf and cache of the same object, so a copied Tag would still
    // point at the original. The tests build each Tag in place and pass &tag.ctx.
    FIP_USERTAG conf{};
    Bytes cache;
    FIP_TAG_CTX ctx{};

    Tag(uint16_t type_id, uint16_t start, uint16_t stop, uint8_t endianness = 1)
    {
        conf.type_id = type_id;
        conf.start_bit = start;
        conf.stop_bit = stop;
        conf.endianness = endianness;
        // At least one byte is allocated, so ctx.value has real storage behind it even when the
        // width is 0. The 0xEE fill makes a byte that the codec did not write stand out in a
        // comparison.
        cache.assign(std::max<uint32_t>(1, fip_tag_cache_width(type_id, start, stop)), 0xEE);
        ctx.conf = &conf;
        ctx.value = cache.data();
    }
    // Cut to the width the codec uses, so the spare byte of a zero-width tag does not take part in
    // comparisons.
    Bytes cached() const { return Bytes(cache.begin(), cache.begin() + fip_tag_cache_width(conf.type_id, conf.start_bit, conf.stop_bit)); }
};

// Gives the bytes as they lie in host memory, which is the form the codec takes and returns values
// in. T must be trivially copyable, since the bytes are taken with memcpy.
template <typename T> Bytes bytes_of(T v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(TagBits, SetClearTestFollowTheBitNumbering)
{
    uint8_t b[3] = {0, 0, 0};
    // Bit n lies in byte n / 8 at position n % 8, counted from the least significant bit. Bit 9 is
    // therefore byte 1, mask 0x02, and bit 23 is byte 2, mask 0x80.
    SetBit(b, 0);
    SetBit(b, 9);
    SetBit(b, 23);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], 0x02);
    EXPECT_EQ(b[2], 0x80);
    // The result is exactly 0 or 1, not the masked byte: bit 23 below has mask 0x80 and still has
    // to give 1.
    EXPECT_EQ(TestBit(b, 9), 1);
    EXPECT_EQ(TestBit(b, 8), 0);
    ClearBit(b, 9);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(TestBit(b, 23), 1);
    // A missing buffer is never touched.
    SetBit(nullptr, 3);
    ClearBit(nullptr, 3);
    EXPECT_EQ(TestBit(nullptr, 3), 0);
}

// The worked examples: value, field, and the frame bytes it gives.
TEST(TagCodec, FieldLayouts)
{
    // One row is written into a zeroed frame and read back. Int8 -3 is 0xFD, of which 4 bits keep
    // 0x0D. UInt16 0xABCD from bit 4 is 0xABCD shifted left by 4, 0x0ABCD0, which lies in the
    // frame as D0 BC 0A.
    struct Case {
        const char *name;
        uint16_t type_id;
        uint16_t start, stop;
        // 1 puts the least significant byte first and 0 the most significant. The rows with 0xFF
        // have one-byte values, where byte order makes no difference.
        uint8_t endianness;
        Bytes value;
        Bytes frame;   // 4 bytes, from a zeroed frame
    } cases[] = {
        {"Int16 LSB first", FIP_TAG_TYPE_INT16, 8, 23, 1, bytes_of<int16_t>(0x1234), {0, 0x34, 0x12, 0}},
        {"Int16 MSB first", FIP_TAG_TYPE_INT16, 8, 23, 0, bytes_of<int16_t>(0x1234), {0, 0x12, 0x34, 0}},
        {"UInt8 in the high nibble", FIP_TAG_TYPE_UINT8, 4, 7, 0xFF, {5}, {0x50, 0, 0, 0}},
        {"Int8 -3 in 4 bits", FIP_TAG_TYPE_INT8, 0, 3, 0xFF, bytes_of<int8_t>(-3), {0x0D, 0, 0, 0}},
        {"Bool at bit 9", FIP_TAG_TYPE_BOOL, 9, 9, 0xFF, {1}, {0, 0x02, 0, 0}},
        {"Bool any non-zero byte", FIP_TAG_TYPE_BOOL, 9, 9, 0xFF, {0x80}, {0, 0x02, 0, 0}},
        {"Bool wide field uses start_bit", FIP_TAG_TYPE_BOOL, 3, 20, 0xFF, {1}, {0x08, 0, 0, 0}},
        {"Ascii LSB first", FIP_TAG_TYPE_ASCII, 16, 31, 1, {0x41, 0x42}, {0, 0, 0x41, 0x42}},
        {"Ascii MSB first", FIP_TAG_TYPE_ASCII, 16, 31, 0, {0x41, 0x42}, {0, 0, 0x42, 0x41}},
        {"Ascii of 3 bytes is never reversed", FIP_TAG_TYPE_ASCII, 0, 23, 0, {1, 2, 3}, {1, 2, 3, 0}},
        {"Hexa of 4 bytes MSB first", FIP_TAG_TYPE_HEXA, 0, 31, 0, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {"UInt32 MSB first", FIP_TAG_TYPE_UINT32, 0, 31, 0, bytes_of<uint32_t>(0x01020304), {1, 2, 3, 4}},
        {"Float bit pattern", FIP_TAG_TYPE_FLOAT, 0, 31, 1, bytes_of<float>(1.0f), {0, 0, 0x80, 0x3F}},
        {"UInt16 off byte boundary", FIP_TAG_TYPE_UINT16, 4, 19, 1, bytes_of<uint16_t>(0xABCD), {0xD0, 0xBC, 0x0A, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tag tag(c.type_id, c.start, c.stop, c.endianness);
        Bytes frame(4, 0);
        // An assertion that stops the test, because the read below works on the frame this call
        // produces.
        ASSERT_EQ(writeTagToFrame(&tag.ctx, c.value.data(), frame.data()), 0u);
        EXPECT_EQ(frame, c.frame);
        // The cache keeps the caller's bytes unchanged: the Bool written as 0x80 is cached as
        // 0x80, although it sets a single frame bit and reads back as 1.
        EXPECT_EQ(tag.cached(), c.value) << "the caller's value is cached";

        // Reading back gives the value (the Bool as 0 or 1).
        Tag reader(c.type_id, c.start, c.stop, c.endianness);
        // The read goes through a second context with its own 0xEE-filled cache, so what
        // reader.cached() shows can only have come from readTagFromFrame.
        Bytes out(c.value.size(), 0xEE);
        ASSERT_EQ(readTagFromFrame(&reader.ctx, out.data(), frame.data()), 0u);
        Bytes expected = c.value;
        // One bit cannot tell 0x80 from 1, so a read delivers the normalised 1 both to the caller
        // and to the cache.
        if (c.type_id == FIP_TAG_TYPE_BOOL)
            expected = {1};
        EXPECT_EQ(out, expected);
        EXPECT_EQ(reader.cached(), expected);
    }
}

// Bits of the frame outside the field never change, whatever the value.
TEST(TagCodec, BitsOutsideTheFieldStay)
{
    struct Case {
        uint16_t type_id, start, stop;
        Bytes value;
    } cases[] = {
        {FIP_TAG_TYPE_UINT8, 3, 9, {0x00}},
        {FIP_TAG_TYPE_UINT8, 3, 9, {0xFF}},
        {FIP_TAG_TYPE_INT32, 5, 30, bytes_of<int32_t>(-1)},
        {FIP_TAG_TYPE_INT32, 5, 30, bytes_of<int32_t>(0)},
        {FIP_TAG_TYPE_BOOL, 7, 7, {0}},
        {FIP_TAG_TYPE_ASCII, 2, 20, {0x00, 0x00}},   // K = 2, bits 18..20 carry nothing
        {FIP_TAG_TYPE_ASCII, 2, 20, {0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type_id << " " << c.start << ".." << c.stop);
        // The last bit the write may touch. A Bool uses its start bit alone. Ascii uses whole
        // bytes: 2..20 is 19 bits, 19 / 8 = 2 bytes, so last = 2 + 16 - 1 = 17 and bits 18 to 20
        // must stay. The other types use the field up to its stop bit.
        uint16_t last = c.type_id == FIP_TAG_TYPE_BOOL ? c.start
                        : c.type_id == FIP_TAG_TYPE_ASCII ? uint16_t(c.start + 8 * ((c.stop - c.start + 1) / 8) - 1)
                                                          : c.stop;
        // A zero background shows bits wrongly set, 0xFF shows bits wrongly cleared, and 0xA5
        // mixes both within one byte.
        for (uint8_t background : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0xA5)}) {
            Tag tag(c.type_id, c.start, c.stop);
            // Five bytes are the 40 bits checked below. The highest stop bit in the table is 30,
            // so at least one whole byte after each field is checked too.
            Bytes frame(5, background);
            ASSERT_EQ(writeTagToFrame(&tag.ctx, c.value.data(), frame.data()), 0u);
            for (uint16_t n = 0; n < 40; ++n) {
                if (n >= c.start && n <= last)
                    continue;
                // Each frame byte started as the background, so bit n must still equal bit n % 8
                // of it.
                EXPECT_EQ(TestBit(frame.data(), n), (background >> (n % 8)) & 1) << "bit " << n;
            }
        }
    }
}

// Fields narrower than their type: sign or zero extension on read, and the
// value comes back when it fits the field.
TEST(TagCodec, NarrowFieldsExtendOnRead)
{
    // value is what is written and read is what must come back after extension. Int16 0x0800 in 12
    // bits has its top field bit, bit 11, set, so it reads as 0xF800. UInt16 0xFFFF loses its
    // upper four bits and reads as 0x0FFF.
    struct Case {
        const char *name;
        uint16_t type_id, start, stop;
        Bytes value;
        Bytes read;
    } cases[] = {
        {"UInt16 0x0ABC in 12 bits", FIP_TAG_TYPE_UINT16, 0, 11, bytes_of<uint16_t>(0x0ABC), bytes_of<uint16_t>(0x0ABC)},
        {"Int16 -2 in 12 bits", FIP_TAG_TYPE_INT16, 0, 11, bytes_of<int16_t>(-2), bytes_of<int16_t>(-2)},
        {"Int16 0x0800 in 12 bits reads negative", FIP_TAG_TYPE_INT16, 0, 11, bytes_of<int16_t>(0x0800),
         bytes_of<int16_t>(int16_t(0xF800))},
        {"UInt16 0xFFFF in 12 bits keeps 12 bits", FIP_TAG_TYPE_UINT16, 0, 11, bytes_of<uint16_t>(0xFFFF),
         bytes_of<uint16_t>(0x0FFF)},
        {"Int64 -5 in 40 bits", FIP_TAG_TYPE_INT64, 3, 42, bytes_of<int64_t>(-5), bytes_of<int64_t>(-5)},
        {"UInt64 in 64 bits", FIP_TAG_TYPE_UINT64, 1, 64, bytes_of<uint64_t>(0x8123456789ABCDEFull),
         bytes_of<uint64_t>(0x8123456789ABCDEFull)},
        {"Double in 64 bits", FIP_TAG_TYPE_DOUBLE, 0, 63, bytes_of<double>(-2.5), bytes_of<double>(-2.5)},
        {"Int8 in 1 bit", FIP_TAG_TYPE_INT8, 6, 6, bytes_of<int8_t>(-1), bytes_of<int8_t>(-1)},
        {"UInt32 at bits 8 to 39", FIP_TAG_TYPE_UINT32, 8, 39, bytes_of<uint32_t>(0xDEADBEEF),
         bytes_of<uint32_t>(0xDEADBEEF)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t endianness : {uint8_t(1), uint8_t(0xFF)}) {
            Tag tag(c.type_id, c.start, c.stop, endianness);
            // The highest bit used is 64 here and 68 in the loop at the end, both in byte 8, so
            // ten bytes hold each field.
            Bytes frame(10, 0);
            ASSERT_EQ(writeTagToFrame(&tag.ctx, c.value.data(), frame.data()), 0u);
            // Every byte of the type must be written, including those filled by extension alone;
            // one left out would still read 0xEE.
            Bytes out(c.read.size(), 0xEE);
            ASSERT_EQ(readTagFromFrame(&tag.ctx, out.data(), frame.data()), 0u);
            EXPECT_EQ(out, c.read);
        }
    }
    // Whole-width fields round-trip with either byte order.
    for (uint8_t endianness : {uint8_t(0), uint8_t(1)}) {
        // Bits 5 to 68 are exactly 64 bits, the full width of the type. With the start at bit 5,
        // each value byte is split over two frame bytes, and byte order must still hold.
        Tag tag(FIP_TAG_TYPE_INT64, 5, 68, endianness);
        Bytes frame(10, 0);
        Bytes value = bytes_of<int64_t>(-0x123456789ALL);
        ASSERT_EQ(writeTagToFrame(&tag.ctx, value.data(), frame.data()), 0u);
        Bytes out(8);
        ASSERT_EQ(readTagFromFrame(&tag.ctx, out.data(), frame.data()), 0u);
        EXPECT_EQ(out, value);
    }
}

TEST(TagCodec, ByteStringsDeliverWholeBytesOnly)
{
    // 20 bits: K = 2 bytes; the last 4 bits are not delivered.
    Tag tag(FIP_TAG_TYPE_HEXA, 4, 23, 1);
    // The string starts in the high nibble of byte 0: F from 0xF0 and 1 from 0x21 give 0x1F, then
    // 2 from 0x21 and 3 from 0xF3 give 0x32.
    Bytes frame = {0xF0, 0x21, 0xF3};   // bits 4..19: 0x1F, 0x32; bits 20..23: 0xF
    Bytes out(2, 0xEE);
    ASSERT_EQ(readTagFromFrame(&tag.ctx, out.data(), frame.data()), 0u);
    EXPECT_EQ(out, (Bytes{0x1F, 0x32}));
    // The other byte order swaps the two delivered bytes but takes them from the same bits; bits
    // 20 to 23 are still the ones left out.
    Tag msb(FIP_TAG_TYPE_HEXA, 4, 23, 0);
    ASSERT_EQ(readTagFromFrame(&msb.ctx, out.data(), frame.data()), 0u);
    EXPECT_EQ(out, (Bytes{0x32, 0x1F}));

    // Narrower than a byte: nothing to code, nothing changes.
    Tag empty(FIP_TAG_TYPE_ASCII, 0, 6, 1);
    Bytes f = {0x5A};
    uint8_t v = 0x77;
    // A field too narrow for one byte counts as success with nothing to do, not as a refusal.
    EXPECT_EQ(writeTagToFrame(&empty.ctx, &v, f.data()), 0u);
    EXPECT_EQ(f, (Bytes{0x5A}));
    EXPECT_EQ(readTagFromFrame(&empty.ctx, &v, f.data()), 0u);
    EXPECT_EQ(v, 0x77);
}

TEST(TagCodec, RefusalsChangeNothing)
{
    struct Case {
        const char *name;
        uint16_t type_id, start, stop;
        // Write and read must refuse with the same status: one code for a type the codec does not
        // handle, another for a bit range that is reversed or wider than the type.
        uint32_t status;
    } cases[] = {
        {"type 12", 12, 0, 7, VTL_ERR_TN_TAG_TYPE},
        {"type 13", 13, 0, 7, VTL_ERR_TN_TAG_TYPE},
        {"type 15", 15, 0, 7, VTL_ERR_TN_TAG_TYPE},
        {"reversed range", FIP_TAG_TYPE_UINT8, 7, 0, VTL_ERR_TN_CONF_NOT_FOUND},
        {"reversed Bool", FIP_TAG_TYPE_BOOL, 7, 0, VTL_ERR_TN_CONF_NOT_FOUND},
        {"reversed Ascii", FIP_TAG_TYPE_ASCII, 16, 8, VTL_ERR_TN_CONF_NOT_FOUND},
        {"UInt8 in 9 bits", FIP_TAG_TYPE_UINT8, 0, 8, VTL_ERR_TN_CONF_NOT_FOUND},
        {"Int16 in 17 bits", FIP_TAG_TYPE_INT16, 0, 16, VTL_ERR_TN_CONF_NOT_FOUND},
        {"Double in 65 bits", FIP_TAG_TYPE_DOUBLE, 0, 64, VTL_ERR_TN_CONF_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FIP_USERTAG conf{};
        conf.type_id = c.type_id;
        conf.start_bit = c.start;
        conf.stop_bit = c.stop;
        // This context is built without Tag, so the cache has a fixed 16 bytes, more than the
        // widest numeric type needs, and its size does not depend on fip_tag_cache_width for a
        // refused configuration.
        uint8_t cache[16];
        memset(cache, 0xEE, sizeof cache);
        FIP_TAG_CTX ctx{&conf, cache};
        Bytes frame(16, 0xA5);
        uint8_t value[16] = {0x12, 0x34};
        EXPECT_EQ(writeTagToFrame(&ctx, value, frame.data()), c.status);
        EXPECT_EQ(frame, Bytes(16, 0xA5));
        Bytes out(16, 0xEE);
        EXPECT_EQ(readTagFromFrame(&ctx, out.data(), frame.data()), c.status);
        EXPECT_EQ(out, Bytes(16, 0xEE));
        // Checked after both calls: a refusal has to come before the cache is updated, as well as
        // before the frame or the output is.
        EXPECT_EQ(Bytes(cache, cache + 16), Bytes(16, 0xEE));
    }

    // Missing pieces.
    Tag tag(FIP_TAG_TYPE_UINT8, 0, 7);
    // value and frame differ, so a call that got through would show: a write would turn frame[0]
    // into 1 and a read would turn value into 0.
    uint8_t frame[2] = {0, 0}, value = 1;
    // The cache pointer is valid and only the configuration is missing, which singles out that one
    // check.
    FIP_TAG_CTX no_conf{nullptr, tag.cache.data()};
    EXPECT_EQ(writeTagToFrame(nullptr, &value, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(writeTagToFrame(&tag.ctx, nullptr, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(writeTagToFrame(&tag.ctx, &value, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(writeTagToFrame(&no_conf, &value, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(readTagFromFrame(nullptr, &value, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(readTagFromFrame(&tag.ctx, nullptr, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(readTagFromFrame(&tag.ctx, &value, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(readTagFromFrame(&no_conf, &value, frame), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(frame[0], 0);
}

}  // namespace
