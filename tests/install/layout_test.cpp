// Layout arithmetic: the network configuration block and the zone addresses.
#include <gtest/gtest.h>

#include <tarnova/status.h>

#include "install_support.h"

using install_test::Layout;
using install_test::Station;

namespace {

// Checks the addresses and control words that fip_create_network_conf computes from a station
// configuration, together with the rounding of word counts to 64-word pages. The tests fill a
// Station, pass it with a fresh Layout to that call, then read the results from the layout fields
// and through l.nc() from the configuration block. The zones are stacked, so a larger table moves
// the ones behind it: frame descriptors at 0x6000, then variable descriptors with the message
// FIFOs, the optional arbiter zone and the user data. Other tests cover the limits, the timer word
// and the arbiter words.
TEST(NbMemoryPageRequired, WholePages)
{
    const struct {
        uint32_t words;
        uint16_t pages;
    } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {120, 2}, {0x20000, 2048}};
    for (const auto &t : cases) EXPECT_EQ(t.pages, NbMemoryPageRequired(t.words)) << t.words;
}

// Identifiers run upwards from 0x100, so a small station has no duplicates. The two message kinds
// differ in their second argument: 1 gives the message a frame descriptor, 0 does not.
Station with_variables(uint32_t variables, uint32_t periodic_messages = 0, uint32_t other_messages = 0)
{
    Station s;
    for (uint32_t i = 0; i < variables; ++i) s.variables.push_back(Station::var(static_cast<uint16_t>(0x100 + i), 0, 2));
    for (uint32_t i = 0; i < periodic_messages; ++i) s.messages.push_back(Station::msg(1, 1, 0x50, 0, 0x60, 0));
    for (uint32_t i = 0; i < other_messages; ++i) s.messages.push_back(Station::msg(0, 0, 0x50, 0, 0x60, 0));
    return s;
}

// One row holds the inputs and the zone arithmetic expected from them. The descriptor count is 5 +
// variables + periodic messages, k is the position of its highest set bit, and the table has
// 2^(k+1) entries of 16 words. For 8 descriptors k is 3, the highest index 15 and the size 16 * 16
// = 256 words.
struct LayoutCase {
    const char *name;
    uint32_t variables, periodic, other;
    uint8_t arbiter;
    int16_t id_number;
    uint16_t k, max_id_number;
    uint32_t fdt_size;
    uint16_t base_0, base_1;
    unsigned long var_addr;
    // The variable table has 11 entries before the configured ones, at 16 words each, and its size
    // is then rounded up to a page. Two variables give 13 * 16 = 208 words, rounded to 256.
    uint32_t vdt_size, vdt_mult;
    unsigned long ba_addr, prog_ba_addr, data_user;
};

TEST(CreateNetworkConf, ZonesForZeroOneAndManyElements)
{
    const LayoutCase cases[] = {
        // The station without variables or messages of the worked example.
        {"empty", 0, 0, 0, 0, 5, 2, 7, 128, 0x2018, 0x19, 0x6400, 176, 192, 0, 0, 27 * 1024},
        {"empty arbiter", 0, 0, 0, 1, 5, 2, 7, 128, 0x2018, 0x19, 0x6400, 176, 192, 0x6C00, 0x7000, 0x7000},
        {"one variable", 1, 0, 0, 0, 6, 2, 7, 128, 0x2018, 0x19, 0x6400, 192, 192, 0, 0, 27 * 1024},
        {"two variables", 2, 0, 0, 0, 7, 2, 7, 128, 0x2018, 0x19, 0x6400, 208, 256, 0, 0, 27 * 1024},
        {"three variables", 3, 0, 0, 0, 8, 3, 15, 256, 0x3018, 0x19, 0x6400, 224, 256, 0, 0, 27 * 1024},
        // Only messages on a periodic channel count as frame descriptors.
        {"many", 100, 3, 2, 0, 108, 6, 127, 2048, 0x6018, 0x1A, 0x6800, 1776, 1792, 0, 0, 0x7400},
        {"many arbiter", 100, 3, 2, 1, 108, 6, 127, 2048, 0x6018, 0x1A, 0x6800, 1776, 1792, 0x7400, 0x7800, 0x7800},
        // The largest frame descriptor table.
        {"4095 descriptors", 0, 4090, 0, 0, 4095, 11, 4095, 65536, 0xB018, 0x58, 0x16000, 176, 192, 0, 0, 0x16800},
    };
    for (const LayoutCase &t : cases) {
        SCOPED_TRACE(t.name);
        Station s = with_variables(t.variables, t.periodic, t.other);
        s.conf.is_arbiter = t.arbiter;
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        EXPECT_EQ(t.id_number, l.c.id_number);
        EXPECT_EQ(t.k, l.c.id_nbr_par);
        EXPECT_EQ(t.max_id_number, l.c.max_id_number);
        EXPECT_EQ(t.fdt_size, l.c.fdt_size);
        // This field has 16 bits, so the largest table, 65536 words, is stored as 0. The full size
        // has to be taken from fdt_size.
        EXPECT_EQ(static_cast<uint16_t>(t.fdt_size), l.c.max_fdt_length);
        // The word combines k in the top four bits with the frame table address in units of 1024
        // words: k = 2 and 0x6000 / 1024 = 0x18 give 0x2018.
        EXPECT_EQ(t.base_0, l.nc(FIP_NC_BASE_0));
        EXPECT_EQ(t.base_1, l.nc(FIP_NC_BASE_1));
        EXPECT_EQ(0x6000ul, l.c.fip_config_id_addr);
        EXPECT_EQ(t.var_addr, l.c.fip_config_var_addr);
        EXPECT_EQ(t.vdt_size, l.c.vdt_size);
        EXPECT_EQ(t.vdt_mult, l.c.vdt_size_page_mult);
        EXPECT_EQ(t.vdt_mult, l.nc(FIP_NC_MSG_ADR_FIFO_REC));
        // FIFO addresses are offsets from the start of the variable zone. The reception FIFO
        // follows the rounded table, and the nine emission FIFOs come after it at 128-word steps,
        // so the ten blocks take 1280 words. An empty station ends at 0x6400 + 192 + 1280, which
        // rounds up to 0x6C00.
        for (int i = 0; i < 9; ++i) EXPECT_EQ(t.vdt_mult + 128 * (i + 1), l.nc(FIP_NC_MSG_ADR_FIFO_EMI_0 + i));
        EXPECT_EQ(t.ba_addr, l.c.fip_config_ba_addr);
        EXPECT_EQ(t.prog_ba_addr, l.c.fip_prog_ba_addr);
        EXPECT_EQ(t.ba_addr / 1024, l.nc(FIP_NC_BA_BASE_B));
        EXPECT_EQ(t.data_user, l.c.fip_data_user_addr);
        const uint16_t user_page = static_cast<uint16_t>(t.data_user >> 6);
        EXPECT_EQ(user_page, l.nc(FIP_NC_PAGE_LIB_USER));
        EXPECT_EQ(user_page + 1, l.nc(FIP_NC_PAGE_LIB_EMI));
        EXPECT_EQ(user_page + 2, l.nc(FIP_NC_PAGE_LIB_REC));
        // Three single pages come first in the user data zone, and the message buffer begins on
        // the fourth. Its address is then split into a 1024-word block number and an offset within
        // that block.
        EXPECT_EQ((user_page + 3ul) * 64, l.c.msg_buffer_addr);
        EXPECT_EQ((l.c.msg_buffer_addr >> 10) & 0x3FF, l.nc(FIP_NC_MSG_BUFFER_PF));
        EXPECT_EQ(l.c.msg_buffer_addr & 0x3FF, l.nc(FIP_NC_MSG_BUFFER_PF_LOW));
        // Fixed words.
        EXPECT_EQ(4, l.nc(FIP_NC_TYPE_STATION));
        EXPECT_EQ(1, l.nc(FIP_NC_EOC_SIGNAL));
        EXPECT_EQ(0, l.nc(FIP_NC_REDUNDANCY));
        EXPECT_EQ(3, l.nc(FIP_NC_MSG_REPEAT));
        // The arbiter FIFO addresses are offsets within the arbiter zone. They lie 128 words apart
        // and end at 1024, which is where the program area begins.
        EXPECT_EQ(t.arbiter ? 640 : 0, l.nc(FIP_NC_BA_ADR_FIFO_AMTRQ));
        EXPECT_EQ(t.arbiter ? 768 : 0, l.nc(FIP_NC_BA_ADR_FIFO_UATRQ));
        EXPECT_EQ(t.arbiter ? 896 : 0, l.nc(FIP_NC_BA_ADR_FIFO_NATRQ));
        EXPECT_EQ(t.arbiter ? 4 : 0, l.nc(FIP_NC_BA_ADR_MAX));
    }
}

// The same rules as literal numbers: user data at 0x6C00 is page 0x1B0, so the message buffer is
// at page 0x1B3, address 0x6CC0, split into 0x1B and 0xC0.
TEST(CreateNetworkConf, WorkedExampleMessageBuffer)
{
    Station s;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    EXPECT_EQ(0x1B0, l.nc(FIP_NC_PAGE_LIB_USER));
    EXPECT_EQ(0x1B1, l.nc(FIP_NC_PAGE_LIB_EMI));
    EXPECT_EQ(0x1B2, l.nc(FIP_NC_PAGE_LIB_REC));
    EXPECT_EQ((0x1B2ul + 1) * 64, l.c.msg_buffer_addr);
    EXPECT_EQ(0x1B, l.nc(FIP_NC_MSG_BUFFER_PF));
    EXPECT_EQ(0xC0, l.nc(FIP_NC_MSG_BUFFER_PF_LOW));
    EXPECT_EQ(320, l.nc(FIP_NC_MSG_ADR_FIFO_EMI_0));
    EXPECT_EQ(1344, l.nc(FIP_NC_MSG_ADR_FIFO_EMI_0 + 8));
}

// The descriptor count is tested on both sides of its limit: 4090 + 5 = 4095 passes that check and
// 4091 + 5 = 4096 does not. With 4090 variables the frame count is therefore accepted and the
// variable table gives the error.
TEST(CreateNetworkConf, LimitsAndTheirCodes)
{
    struct {
        const char *name;
        uint32_t variables, periodic;
        uint8_t frame_type;
        uint32_t result;
    } cases[] = {
        {"4096 descriptors", 0, 4091, 0, VTL_ERR_INSTALL_TOO_MANY_FRAMES},
        // 65535 + 5 would wrap to 4 in 16 bits.
        {"count that wraps in 16 bits", 65535, 0, 0, VTL_ERR_INSTALL_TOO_MANY_FRAMES},
        {"variable descriptors beyond the memory", 4090, 0, 0, VTL_ERR_INSTALL_TOO_MANY_VARS},
        {"variable zone beyond the memory", 2500, 0, 0, VTL_ERR_INSTALL_NO_MEMORY},
        {"frame type 3", 0, 0, 3, VTL_ERR_INSTALL_FRAME_TYPE},
        {"frame type 2", 0, 0, 2, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Station s = with_variables(t.variables, t.periodic);
        s.conf.frame_type = t.frame_type;
        Layout l;
        EXPECT_EQ(t.result, fip_create_network_conf(s.get(), &l.c));
        // The configuration block exists after a refused configuration too, so a caller has to
        // rely on the status and not on this pointer.
        ASSERT_NE(nullptr, l.c.network_conf);
        if (t.result == VTL_ERR_INSTALL_TOO_MANY_FRAMES) {
            EXPECT_EQ(0, l.c.id_number);
        }
        if (t.result == 0) {
            EXPECT_EQ(t.frame_type, l.nc(FIP_NC_EXTEND_PAR));
        }
    }
}

// The timer word packs the low two bits of t_slot at bit 14, silence - 5 at bit 8, turn_around - 5
// at bit 2 and a speed code in the low bits. Speed 1 with t_slot 0 gives 0x0F00 + 0x14 + 1 =
// 0x0F15.
TEST(CreateNetworkConf, TimerWordAndSlotTime)
{
    static const uint16_t slot[4][3] = {{200, 100, 125}, {800, 400, 500}, {2000, 1000, 1250}, {8000, 4000, 5000}};
    for (uint8_t speed = 0; speed <= 5; ++speed) {
        for (uint8_t t_slot = 0; t_slot < 8; ++t_slot) {
            Station s;
            s.conf.speed = speed;
            s.conf.t_slot = t_slot;
            s.conf.silence = 20;
            s.conf.turn_around = 10;
            Layout l;
            ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
            // Speeds 2 and 3 share a column, and speeds 1, 4 and 5 share another, so an unlisted
            // speed is treated like speed 1.
            const int column = speed == 0 ? 0 : (speed == 2 || speed == 3) ? 1 : 2;
            const uint16_t bits = speed == 0 ? 3 : column == 1 ? 0 : 1;
            EXPECT_EQ(slot[t_slot & 3][column], l.nc(FIP_NC_TSLOT_VALUE)) << int(speed) << " " << int(t_slot);
            EXPECT_EQ(((t_slot & 3) << 14) | (15 << 8) | (5 << 2) | bits, l.nc(FIP_NC_TIMER_CNT));
        }
    }
    // Speed 2 with t_slot code 6: slot time 1000, top bits 10, speed bits 0.
    Station s;
    s.conf.speed = 2;
    s.conf.t_slot = 6;
    s.conf.silence = 4;       // 4 - 5 wraps to 0x3F within six bits
    s.conf.turn_around = 5;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    EXPECT_EQ(1000, l.nc(FIP_NC_TSLOT_VALUE));
    EXPECT_EQ(0x8000 | (0x3F << 8), l.nc(FIP_NC_TIMER_CNT));
}

// With optimization 1 to 3 the election times here equal 102 + 2 * subscriber: 5 gives 112 and 15
// gives 132. Codes 0 and 7 both take the other branch. A subscriber number equal to the maximum is
// accepted, one above it becomes 0.
TEST(CreateNetworkConf, ArbiterWords)
{
    struct {
        uint8_t optimization, subscriber;
        uint16_t s, start, election;
    } cases[] = {
        {1, 5, 5, 1032, 112},
        {2, 5, 5, 648, 112},
        {3, 5, 5, 134, 112},
        {0, 5, 5, 0x2208, 5 + 3 + 1024},
        {7, 5, 5, 0x2208, 5 + 3 + 1024},
        {1, 20, 0, 1032, 102},   // subscriber above the maximum: BA_Subscriber_Number 0
        {1, 15, 15, 1032, 132},
    };
    for (const auto &t : cases) {
        Station s;
        s.conf.is_arbiter = 1;
        s.station.subscriber_number = t.subscriber;
        s.arbiter.ba_max_subscriber_number = 15;
        s.arbiter.ba_priority = 2;
        s.arbiter.ba_max_priority = 3;
        s.arbiter.ba_optimization = t.optimization;
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        EXPECT_EQ(t.s, l.nc(FIP_NC_BA_SUBSCRIBER_NUMBER));
        EXPECT_EQ(15, l.nc(FIP_NC_BA_MAX_SUBSCRIBER_NUMBER));
        EXPECT_EQ(2, l.nc(FIP_NC_BA_PRIORITY));
        EXPECT_EQ(t.start, l.nc(FIP_NC_BA_START_TIME)) << int(t.optimization);
        EXPECT_EQ(t.election, l.nc(FIP_NC_BA_ELECTION_TIME)) << int(t.optimization);
        EXPECT_EQ(0, l.nc(FIP_NC_BA_MAC_TIME));
    }
    // Without the arbiter function words 32 to 43 stay 0.
    Station s;
    // These values are nonzero on purpose of the check: copied without the arbiter flag, they
    // would show up in the words read below.
    s.station.subscriber_number = 5;
    s.arbiter.ba_max_subscriber_number = 15;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    for (int w = 32; w <= 43; ++w) EXPECT_EQ(0, l.nc(w)) << w;
}

TEST(CreateNetworkConf, ArbiterProgramsMoveTheDataZone)
{
    Station s;
    s.conf.is_arbiter = 1;
    // Program 1: 3 x 3 + 1 = 10 words (1 page), 6 antiduplication words (1 page);
    // program 2: 65 words (2 pages), none.
    Station::set_texts(s.ba1, {"SEND_ID_DAT(1)", "SEND_ID_DAT(2)", "SEND_ID_DAT(3)"});
    Station::set_texts(s.ba2, std::vector<std::string>(32, "WAIT_TIME(1)"));
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    EXPECT_EQ(10u, l.c.ba_mac1_prog_size);
    EXPECT_EQ(6u, l.c.ba_mac1_antidup_size);
    EXPECT_EQ(65u, l.c.ba_mac2_prog_size);
    EXPECT_EQ(0u, l.c.ba_mac2_antidup_size);
    // The size is a plain sum of words, 10 + 6 + 65 + 0, whereas the address below moves by whole
    // pages, since each part starts on a page of its own.
    EXPECT_EQ(81u, l.c.ba_size);
    EXPECT_EQ(0x7000ul + 4 * 64, l.c.fip_data_user_addr);

    // Programs that span more than 0x10000 words of the arbiter zone.
    Station big;
    big.conf.is_arbiter = 1;
    // The size limit is reported by the layout call itself, before fip_create_ba_progs is asked to
    // build a program.
    Station::set_texts(big.ba1, std::vector<std::string>(11000, "TESTP()"));
    Layout lb;
    EXPECT_EQ(VTL_ERR_INSTALL_BA_MEMORY, fip_create_network_conf(big.get(), &lb.c));
}

}  // namespace
