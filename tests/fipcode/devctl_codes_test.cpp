// The device control command set: every code against its buffer, reply and
// direction, and the header's use from C.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <tarnova/fip_devctl.h>

// Declared by hand because no header carries it. C linkage leaves the parameters and return type
// out of the symbol name, so a mismatch with the C definition would still link.
extern "C" int fip_devctl_c_sizes(void);

namespace {

// One row of expected sizes, in bytes. A request or reply of 0 means no data moves that way, and
// the direction check relies on it.
struct Command {
    const char *name;
    uint32_t code;
    uint32_t buffer;    // exchange buffer
    uint32_t request;   // request bytes
    uint32_t reply;     // reply bytes
};

// #n takes the name as spelled, while the plain n expands to the code. Wrapping CMD in another
// macro would expand the name first and spoil the trace text.
#define CMD(n, buf, req, rep) {#n, n, buf, req, rep}

// The sizes are literals rather than sizeof expressions, so a changed record in the header shows
// up as a failure here.
const Command kCommands[] = {
    CMD(DCMD_FIP_LIST_INTERNAL_REGISTERS, 84, 0, 84),
    CMD(DCMD_FIP_RELOAD_INTERNAL_REGISTERS, 0, 0, 0),
    CMD(DCMD_FIP_PLX_WRITE_REGISTER, 8, 8, 0),
    CMD(DCMD_FIP_PLX_READ_REGISTER, 4, 4, 4),
    CMD(DCMD_FIP_CHECK_EEPROM, 4, 0, 4),
    CMD(DCMD_FIP_READ_EEPROM, 193, 193, 193),
    CMD(DCMD_FIP_WRITE_EEPROM, 194, 194, 1),
    CMD(DCMD_FIP_GET_RGB_LED, 1, 0, 1),
    CMD(DCMD_FIP_SET_RGB_LED, 1, 1, 0),
    CMD(DCMD_FIP_GET_PRODUCT_NUMBER, 4, 0, 4),
    CMD(DCMD_FIP_SET_PRODUCT_NUMBER, 4, 4, 1),
    CMD(DCMD_FIP_GET_DEVICE_ID, 2, 0, 2),
    CMD(DCMD_FIP_SET_DEVICE_ID, 2, 2, 1),
    CMD(DCMD_FIP_GET_CARD_CONF, 4, 0, 4),
    CMD(DCMD_FIP_SET_CARD_CONF, 4, 4, 1),
    CMD(DCMD_FIP_GET_SUBSYSTEM_VENDOR_ID, 2, 0, 2),
    CMD(DCMD_FIP_SET_SUBSYSTEM_VENDOR_ID, 2, 2, 1),
    CMD(DCMD_FIP_GET_SUBSYSTEM_ID, 2, 0, 2),
    CMD(DCMD_FIP_SET_SUBSYSTEM_ID, 2, 2, 1),
    CMD(DCMD_FIP_GET_REVISION_ID, 2, 0, 2),
    CMD(DCMD_FIP_SET_REVISION_ID, 2, 2, 1),
    CMD(DCMD_FIP_FULLFIP_RESET, 0, 0, 0),
    CMD(DCMD_FIP_FIELDUAL_VALID_MEDIUM, 2, 2, 1),
    CMD(DCMD_FIP_FIELDUAL_GET_MEDIUM, 1, 0, 1),
    CMD(DCMD_FIP_START, 2, 2, 1),
    CMD(DCMD_FIP_TST_WFIFO, 8, 8, 1),
    CMD(DCMD_FIP_TST_RFIFO, 2, 0, 2),
    CMD(DCMD_FIP_TST_IRQ, 1, 0, 1),
    CMD(DCMD_FIP_TST_REG, 2, 2, 2),
    CMD(DCMD_FIP_TST_TIMER, 2, 2, 2),
    CMD(DCMD_FIP_VALID, 2, 0, 2),
    CMD(DCMD_FIP_GET_MEDIUM, 21, 0, 21),
    CMD(DCMD_FIP_VALID_MEDIUM, 2, 2, 1),
    CMD(DCMD_FIP_NOISE_MANAGEMENT, 2, 2, 1),
    CMD(DCMD_FIP_W_PHY, 130, 130, 1),
    CMD(DCMD_FIP_R_PHY, 130, 2, 129),
    CMD(DCMD_FIP_W_WORD, 6, 6, 1),
    CMD(DCMD_FIP_R_WORD, 4, 4, 3),
    CMD(DCMD_FIP_W_DESC, 36, 36, 1),
    CMD(DCMD_FIP_W_VAR, 128, 128, 1),
    CMD(DCMD_FIP_R_VAR, 132, 2, 131),
    CMD(DCMD_FIP_R_VAR_SVF, 132, 2, 131),
    CMD(DCMD_FIP_R_VAR_TIME, 134, 2, 133),
    CMD(DCMD_FIP_R_LPRESENT, 71, 0, 71),
    CMD(DCMD_FIP_SEND_APER, 3, 3, 1),
    CMD(DCMD_FIP_PURGE_APER, 1, 1, 1),
    CMD(DCMD_FIP_R_EVT, 5, 0, 5),
    CMD(DCMD_FIP_ACQ_EOC, 2, 2, 1),
    CMD(DCMD_FIP_W_MSG, 268, 268, 1),
    CMD(DCMD_FIP_R_MSG, 267, 0, 267),
    CMD(DCMD_FIP_PURGE_MSG, 132, 2, 131),
    CMD(DCMD_FIP_START_BA, 2, 2, 1),
    CMD(DCMD_FIP_STOP_BA, 1, 0, 1),
    CMD(DCMD_FIP_CONTINUE_BA, 2, 2, 1),
    CMD(DCMD_FIP_CHANGE_MAC, 2, 2, 1),
    CMD(DCMD_FIP_SYNC_BA, 1, 0, 1),
    CMD(DCMD_FIP_CHANGE_PARAM, 10, 10, 1),
};

TEST(DevctlCodes, EveryCodeMatchesItsPayloads) {
    std::set<uint32_t> commands;
    for (const Command &c : kCommands) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FIP_DCMD_CLASS_OF(c.code), 0x5Cu);
        uint32_t cmd = FIP_DCMD_COMMAND(c.code);
        EXPECT_GE(cmd, 0x8Fu);
        EXPECT_LE(cmd, 0xC8u);
        // insert() reports false in second when the value is already in the set.
        EXPECT_TRUE(commands.insert(cmd).second) << "command byte used twice";
        uint32_t buffer = FIP_DCMD_BUFFER_SIZE(c.code);
        EXPECT_EQ(buffer, c.buffer);
        EXPECT_LE(c.request, buffer);
        EXPECT_LE(c.reply, buffer);
        // Below 0xA8 the buffer is exactly the larger payload. From there on it may exceed both:
        // DCMD_FIP_R_PHY has a buffer of 130 for a request of 2 and a reply of 129.
        if (cmd < 0xA8) {
            EXPECT_EQ(buffer, std::max(c.request, c.reply)) << "board command buffer";
        }
        uint32_t dir = (c.request ? FIP_DCMD_DIR_TO : 0) | (c.reply ? FIP_DCMD_DIR_FROM : 0);
        EXPECT_EQ(FIP_DCMD_DIRECTION(c.code), dir);
        if (dir == FIP_DCMD_DIR_FROM) {
            EXPECT_EQ(buffer, c.reply) << "a from code's buffer is its reply";
        }
        // Comparing the whole rebuilt code also catches a wrong bit that the field macros above
        // would not read.
        EXPECT_EQ(FIP_DCMD_CODE(dir, buffer, cmd), c.code);
    }
    // 0x8F to 0xC8 spans 58 values. With 57 distinct ones inside it and 0x91 absent, each other
    // value is taken, so a new command needs a row here and a new count or bound.
    EXPECT_EQ(commands.size(), 57u);
    EXPECT_EQ(commands.count(0x91u), 0u);
}

// The 14 bits from bit 16 hold the buffer size plus 16: 130 gives 146, 193 gives 0xD1, and an
// empty buffer still gives 16.
TEST(DevctlCodes, SizeFieldCarriesBufferPlusHeader) {
    EXPECT_EQ((DCMD_FIP_W_PHY >> 16) & 0x3FFFu, 146u);
    EXPECT_EQ((DCMD_FIP_FULLFIP_RESET >> 16) & 0x3FFFu, 16u);
    EXPECT_EQ((DCMD_FIP_READ_EEPROM >> 16) & 0x3FFFu, 0xD1u);
    EXPECT_EQ((DCMD_FIP_LIST_INTERNAL_REGISTERS >> 16) & 0x3FFFu, 0x64u);
    EXPECT_EQ(FIP_DCMD_BUFFER_SIZE(DCMD_FIP_W_MSG), FIP_DCMD_BUFFER_MAX);
}

TEST(DevctlCodes, RecordsHaveTheSameLayoutInC) {
    // The C function joins its checks with &&, so 0 means at least one size differs without
    // telling which.
    EXPECT_EQ(fip_devctl_c_sizes(), 1);
}

// A sized reply: status, size little-endian, then the bytes, in C++ as in C.
TEST(DevctlCodes, SizedReplyBytesFollowTheSizeField) {
    uint8_t reply[FIP_VAR_SIZED_MAX + 3] = {0x20, 0x02, 0x00, 0x40, 0x7E};
    auto *record = reinterpret_cast<FIP_DEVCTL_SIZED_DATA *>(reply);
    EXPECT_EQ(sizeof(FIP_DEVCTL_SIZED_DATA), 3u);
    EXPECT_EQ(record->status, 0x20);
    // The cast passes a copy: EXPECT_EQ takes its arguments by reference, and size starts at
    // offset 1, unaligned for 16 bits. Bytes 0x02, 0x00 read as 2.
    EXPECT_EQ(static_cast<uint16_t>(record->size), 2u);
    EXPECT_EQ(FIP_DEVCTL_SIZED_BYTES(record), reply + 3);
    EXPECT_EQ(FIP_DEVCTL_SIZED_BYTES(record)[1], 0x7E);
}

}  // namespace
