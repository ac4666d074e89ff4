// Typed tag access through the run-time context, against canned driver
// replies: read-modify-write of the shared variable, access rights, board
// reads of read-only tags, and the refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include <tarnova/fip_devctl.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>

#include "fipcode/fake_devctl.h"
#include "ops/loaded_station.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOut = 0x8426;   // 4 bytes, key 11: tags written by the application
constexpr uint16_t kIn = 0x8427;    // 2 bytes, key 12: read-only tags
// Longer than the 126-byte image that variable writes carry, so a tag can lie inside this variable
// and still be out of reach.
constexpr uint16_t kLong = 0x8500;  // 128 bytes, key 13

enum : uint16_t { kLow = 1, kHigh, kFlag, kReadOnly, kOdd, kNoVar, kBeyond, kBeyondImage, kFlagWide };

// Builds the configuration that load() installs. The 1 in the fourth column makes "input"
// read-only. The last column sets the byte order of 16-bit tags: with 0, "high" stores 0x1234 as
// 12 34; with 1, "input" reads 34 12 as 0x1234. The rows from "odd" on, except "flag wide", are
// there to be refused: an unsupported type, a variable that is not configured, and two bit ranges
// that do not fit.
loaded::Station tag_station()
{
    loaded::Station s;
    s.variables = {{kOut, 4, 11}, {kIn, 2, 12}, {kLong, 128, 13}};
    s.tags = {
        {"low", kLow, FIP_TAG_TYPE_UINT8, 0, kOut, 0, 7, 0xFF},
        {"high", kHigh, FIP_TAG_TYPE_INT16, 0, kOut, 16, 31, 0},
        {"flag", kFlag, FIP_TAG_TYPE_BOOL, 0, kOut, 12, 12, 0xFF},
        {"input", kReadOnly, FIP_TAG_TYPE_UINT16, 1, kIn, 0, 15, 1},
        {"odd", kOdd, 12, 0, kOut, 0, 7, 0xFF},
        {"orphan", kNoVar, FIP_TAG_TYPE_UINT8, 0, 0x4242, 0, 7, 0xFF},
        {"beyond", kBeyond, FIP_TAG_TYPE_UINT16, 0, kOut, 24, 39, 1},
        {"beyond image", kBeyondImage, FIP_TAG_TYPE_UINT8, 0, kLong, 1008, 1015, 1},
        {"flag wide", kFlagWide, FIP_TAG_TYPE_BOOL, 0, kOut, 13, 200, 0xFF},
    };
    return s;
}

// Builds the driver's answer to a variable read: five leading bytes, then the value. Byte 1 counts
// what follows byte 2, that is the value and the two bytes before it. The value 34 12 with status
// 0 gives 00 04 00 40 02 34 12.
Bytes var_reply(uint8_t status, Bytes value)
{
    Bytes r(5 + value.size(), 0);
    r[0] = status;
    r[1] = uint8_t(value.size() + 2);
    r[3] = 0x40;
    r[4] = uint8_t(value.size());
    for (size_t i = 0; i < value.size(); ++i)
        r[5 + i] = value[i];
    return r;
}

// Gives each test an initialised thread context and an empty request log. The configuration is
// left to load(), so that a test can also run without one.
class Tags : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(5), 0u);
    }
    void TearDown() override { clearTLSFipCodeAccess(); }

    void load() { ASSERT_TRUE(loaded::install(tag_station())); }

    // The value bytes of write request i.
    Bytes written(size_t i, size_t n) const
    {
        // A missing request or one of another kind yields an empty vector, so the caller's
        // comparison fails instead of reading past the log.
        if (i >= fake::requests.size() || fake::requests[i].code != DCMD_FIP_W_VAR)
            return {};
        const Bytes &b = fake::requests[i].bytes;
        // The value starts after two leading bytes. The request must hold at least n + 2 bytes;
        // nothing here checks that.
        return Bytes(b.begin() + 2, b.begin() + 2 + n);
    }
    Bytes tag_cache(uint16_t id, size_t n) const
    {
        // Empty when the tag or its value storage is absent. n must not exceed the size of the
        // tag's type, as the context's bytes are copied directly.
        FIP_TAG_CTX *t = TN_GET_TAG_CTX_PTR(id);
        return t && t->value ? Bytes(t->value, t->value + n) : Bytes{};
    }
};

TEST_F(Tags, TagsOfOneVariableShareItsLastValue)
{
    load();
    // Bits that belong to no tag: set through the variable itself.
    uint8_t base[126] = {0x00, 0xA0, 0x00, 0x00};
    ASSERT_EQ(TN_WRITE_VAR(kOut, base), 0u);

    uint8_t low = 0x5C;
    ASSERT_EQ(TN_WRITE_TAG(kLow, &low), 0u);
    int16_t high = 0x1234;
    ASSERT_EQ(TN_WRITE_TAG_BY_NAME("high", &high), 0u);
    uint8_t flag = 1;
    ASSERT_EQ(TN_WRITE_TAG(kFlag, &flag), 0u);

    // One request for the variable and one for each tag write, so the tag writes are requests 1 to
    // 3.
    ASSERT_EQ(fake::requests.size(), 4u);
    EXPECT_EQ(written(1, 4), (Bytes{0x5C, 0xA0, 0x00, 0x00}));
    EXPECT_EQ(written(2, 4), (Bytes{0x5C, 0xA0, 0x12, 0x34})) << "the second write carries the first tag";
    // Bit 12 is bit 4 of byte 1: 0xA0 | 0x10 gives 0xB0, and the bits set through the variable
    // survive.
    EXPECT_EQ(written(3, 4), (Bytes{0x5C, 0xB0, 0x12, 0x34}));
    EXPECT_EQ(written(3, 126), [] { Bytes b(126, 0); b[0] = 0x5C; b[1] = 0xB0; b[2] = 0x12; b[3] = 0x34; return b; }())
        << "the image past the variable is zero";
    EXPECT_EQ(loaded::cached(kOut), (Bytes{0x5C, 0xB0, 0x12, 0x34}));
    // The tag's own copy is in host order, low byte first, while the variable holds the same
    // number as 12 34.
    EXPECT_EQ(tag_cache(kHigh, 2), (Bytes{0x34, 0x12})) << "the caller's form";

    // Reads of writable tags come from the context, without the board.
    fake::reset();
    int16_t h = 0;
    // The flag starts at 7, neither of the values a Bool read can give, so a read that wrote
    // nothing would show.
    uint8_t l = 0, f = 7;
    EXPECT_EQ(TN_READ_TAG(kHigh, &h), 0u);
    EXPECT_EQ(TN_READ_TAG_BY_NAME("low", &l), 0u);
    EXPECT_EQ(TN_READ_TAG(kFlag, &f), 0u);
    EXPECT_EQ(h, 0x1234);
    EXPECT_EQ(l, 0x5C);
    EXPECT_EQ(f, 1);
    uint8_t wide = 1;
    // Bit 13 is bit 5 of byte 1, which is set in 0xB0. The stop bit 200 lies far past this 32-bit
    // variable, which would get a tag of another type refused.
    EXPECT_EQ(TN_READ_TAG(kFlagWide, &wide), 0u) << "a Bool uses start_bit only, wherever stop_bit is";
    EXPECT_EQ(wide, 1);
    EXPECT_TRUE(fake::requests.empty());
}

TEST_F(Tags, ReadOnlyTagsComeFromTheBoard)
{
    load();
    uint16_t value = 0x5555;
    EXPECT_EQ(TN_WRITE_TAG(kReadOnly, &value), VTL_ERR_TN_ACCESS_RIGHTS);
    EXPECT_TRUE(fake::requests.empty());
    // The refusal comes before the tag's copy is updated, so 0x5555 is not kept there either.
    EXPECT_EQ(tag_cache(kReadOnly, 2), (Bytes{0, 0}));

    // The answer is queued before the read that will consume it.
    fake::answer(var_reply(0x00, {0x34, 0x12}));
    uint16_t out = 0;
    ASSERT_EQ(TN_READ_TAG(kReadOnly, &out), 0u);
    ASSERT_EQ(fake::requests.size(), 1u);
    EXPECT_EQ(fake::requests[0].code, DCMD_FIP_R_VAR);
    EXPECT_EQ(out, 0x1234);
    EXPECT_EQ(loaded::cached(kIn), (Bytes{0x34, 0x12}));
    EXPECT_EQ(tag_cache(kReadOnly, 2), (Bytes{0x34, 0x12}));

    // A failed board read leaves the caller's buffer and the caches alone.
    const std::function<void()> failures[] = {[] { fake::answer({0x8B}); }, [] { fake::answer_error(5); }};
    // Paired with failures by index. A reply with status 0x8B turns into 0x6000000B, while a
    // failed driver call gives VTL_ERR_IOCTL and not the error number 5.
    const uint32_t statuses[] = {0x6000000Bu, VTL_ERR_IOCTL};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        failures[i]();
        // Set again in each pass, so that a buffer changed by one failure cannot hide behind the
        // next.
        out = 0xBEEF;
        EXPECT_EQ(TN_READ_TAG_BY_NAME("input", &out), statuses[i]);
        EXPECT_EQ(out, 0xBEEF);
        EXPECT_EQ(tag_cache(kReadOnly, 2), (Bytes{0x34, 0x12}));
        EXPECT_EQ(loaded::cached(kIn), (Bytes{0x34, 0x12}));
    }
}

TEST_F(Tags, RefusedWritesLeaveEverythingAsItWas)
{
    load();
    uint8_t base[126] = {1, 2, 3, 4};
    ASSERT_EQ(TN_WRITE_VAR(kOut, base), 0u);
    fake::reset();
    uint8_t value[8] = {0x99, 0x99};
    // The two range cases fail for different reasons. "beyond" ends at bit 39 of a variable whose
    // last bit is 31. "beyond image" is byte 126 (1008 / 8), inside the 128-byte variable but past
    // the image's last byte, 125.
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        uint32_t status;
    } cases[] = {
        {"type 12", [&] { return TN_WRITE_TAG(kOdd, value); }, VTL_ERR_TN_TAG_TYPE},
        {"no variable", [&] { return TN_WRITE_TAG(kNoVar, value); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"beyond the variable", [&] { return TN_WRITE_TAG(kBeyond, value); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"beyond the image", [&] { return TN_WRITE_TAG(kBeyondImage, value); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"no such tag", [&] { return TN_WRITE_TAG(999, value); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"no such name", [&] { return TN_WRITE_TAG_BY_NAME("nobody", value); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"no value", [&] { return TN_WRITE_TAG(kLow, nullptr); }, VTL_ERR_TN_NULL_POINTER},
        {"no name", [&] { return TN_WRITE_TAG_BY_NAME(nullptr, value); }, VTL_ERR_TN_NULL_POINTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
        // Holds because the log was reset after the base write; the variable's cached value
        // outlives that reset.
        EXPECT_TRUE(fake::requests.empty());
        EXPECT_EQ(loaded::cached(kOut), (Bytes{1, 2, 3, 4}));
    }
    EXPECT_EQ(tag_cache(kBeyond, 2), (Bytes{0, 0}));
    // Still zero although byte 0 of the variable is 1: writing a variable does not refresh the
    // copies kept by its tags.
    EXPECT_EQ(tag_cache(kLow, 1), (Bytes{0}));
}

TEST_F(Tags, RefusedReadsLeaveTheBuffer)
{
    load();
    struct Case {
        const char *name;
        // Takes the buffer as an argument so that each case gets a freshly filled one; the
        // null-pointer cases ignore it.
        std::function<uint32_t(void *)> call;
        uint32_t status;
    } cases[] = {
        {"type 12", [](void *o) { return TN_READ_TAG(kOdd, o); }, VTL_ERR_TN_TAG_TYPE},
        {"no variable", [](void *o) { return TN_READ_TAG(kNoVar, o); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"beyond the variable", [](void *o) { return TN_READ_TAG(kBeyond, o); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"no such tag", [](void *o) { return TN_READ_TAG(999, o); }, VTL_ERR_TN_CONF_NOT_FOUND},
        {"no name", [](void *) { return TN_READ_TAG_BY_NAME(nullptr, nullptr); }, VTL_ERR_TN_NULL_POINTER},
        {"no buffer", [](void *) { return TN_READ_TAG(kLow, nullptr); }, VTL_ERR_TN_NULL_POINTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.call(out), c.status);
        // All eight bytes are compared, so a write past the tag's own size would be seen too.
        EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xEE));
        EXPECT_TRUE(fake::requests.empty());
    }
}

TEST_F(Tags, WithoutConfigurationNothingIsFound)
{
    uint8_t value = 1;
    EXPECT_EQ(TN_WRITE_TAG(kLow, &value), VTL_ERR_TN_CONF_NOT_FOUND);
    EXPECT_EQ(TN_READ_TAG_BY_NAME("low", &value), VTL_ERR_TN_CONF_NOT_FOUND);
    // The pointer is checked before the tag is looked up; otherwise this would report a missing
    // configuration.
    EXPECT_EQ(TN_WRITE_TAG(kLow, nullptr), VTL_ERR_TN_NULL_POINTER);
    // This thread has not called initTLS(), so the calls must also cope with a context that was
    // never set up. Joining first lets the request check below cover its calls.
    std::thread([] {
        uint8_t v = 1;
        EXPECT_EQ(TN_WRITE_TAG_BY_NAME("low", &v), VTL_ERR_TN_CONF_NOT_FOUND);
        EXPECT_EQ(TN_READ_TAG(kLow, &v), VTL_ERR_TN_CONF_NOT_FOUND);
    }).join();
    EXPECT_TRUE(fake::requests.empty());
}

TEST_F(Tags, FailedVariableWriteKeepsTheVariable)
{
    load();
    fake::answer({0x81});
    uint8_t low = 0x42;
    EXPECT_EQ(TN_WRITE_TAG(kLow, &low), 0x60000001u);
    // The variable's copy changes only when the driver accepts the write. The reply 0x81 becomes
    // 0x60000001 and the four bytes stay zero.
    EXPECT_EQ(loaded::cached(kOut), (Bytes{0, 0, 0, 0}));
    // The two copies now disagree: the tag holds 0x42, the variable's byte 0 holds 0. Code that
    // reads the tag's copy directly must not take it for what the variable holds.
    EXPECT_EQ(tag_cache(kLow, 1), (Bytes{0x42})) << "the tag keeps what was asked";
}

}  // namespace
