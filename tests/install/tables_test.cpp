// Descriptor tables, messaging tables and bus arbiter tables built in host order.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <tarnova/status.h>

#include "install_support.h"

using install_test::Layout;
using install_test::Station;

namespace {

// Checks the tables that are built in host memory before an installation: frame and variable
// descriptors, messaging segments and FIFOs, and the bus arbiter's tables and programs. Most tests
// compute the layout with fip_create_network_conf first, because the builders take sizes and
// addresses from it and fill further fields of the same configuration object. The variable table
// step, for example, sets the address at which the message FIFO step starts its buffers. Some
// tests overwrite such a field between two steps to reach a memory limit without a huge station.
std::vector<uint16_t> fdt_identifiers(const Layout &l)
{
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i <= l.c.max_id_number; ++i) ids.push_back(l.fd(i)[FIP_FD_IDENTIFIER]);
    return ids;
}

// Builds network configuration, frame and variable descriptor tables.
uint32_t build_descriptors(Station &s, Layout &l)
{
    uint32_t status = fip_create_network_conf(s.get(), &l.c);
    if (status == 0) status = fip_create_frame_descriptor_table(s.get(), &l.c);
    if (status == 0) status = fip_create_variable_descriptor_table(s.get(), &l.c);
    return status;
}

// The smallest station with a variable of its own, traced through both tables. Six frame
// descriptors are in use, counting the zero entry at index 0, and the table is filled up to eight.
TEST(DescriptorTables, OneProducedVariable)
{
    Station s;
    s.variables.push_back(Station::var(0x0100, 0, 8));
    Layout l;
    ASSERT_EQ(0u, build_descriptors(s, l));
    EXPECT_EQ(6, l.c.id_number);
    EXPECT_EQ((std::vector<uint16_t>{0x0000, 0x0100, 0x1000, 0x1100, 0x1400, 0x9002, 0x9002, 0x9002}),
              fdt_identifiers(l));
    // A frame descriptor refers to its variable descriptor by access key times 16, which is the
    // word offset of a 16-word entry. Key 11 is the first one for configured variables: 11 * 16 =
    // 0xB0.
    EXPECT_EQ(0xB0, l.fd(1)[FIP_FD_VAR_DESC_PTR]);
    // Fixed frame descriptors after the sort.
    EXPECT_EQ(0x80, l.fd(2)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(0x70, l.fd(3)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(0x40, l.fd(4)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(0x50, l.fd(5)[FIP_FD_VAR_DESC_PTR]);
    for (int w = 0; w < 16; ++w) EXPECT_EQ(0, l.fd(0)[w]);
    // The padding entries are copies of the last one.
    for (int w = 0; w < 16; ++w) EXPECT_EQ(l.fd(5)[w], l.fd(7)[w]);

    const uint16_t *v = l.vd(11);
    EXPECT_EQ(0x100, v[FIP_VD_TYPE_DESCRIPTOR]);
    EXPECT_EQ(11, v[FIP_VD_ACCESS_KEY]);
    EXPECT_EQ(0x40, v[FIP_VD_VAR_TYPE]);
    // The high byte is the PDU type and the low byte the length, here 0x40 and 8.
    EXPECT_EQ(0x4008, v[FIP_VD_PDU_TYPE_LENGTH]);
    EXPECT_EQ(0x0100, v[FIP_VD_IDENTIFIER]);
    // The five pages before the variable values are the three library pages and two pages that
    // begin at the message buffer: 5 * 64 = 320 words.
    EXPECT_EQ(l.c.fip_data_user_addr + 320, l.c.var_data_addr);
    // Value pages are counted from access key 3, the first fixed entry, so key 11 uses page 11 - 3
    // = 8 of the value zone.
    EXPECT_EQ((l.c.var_data_addr >> 6) + 8, v[FIP_VD_VALUE_PTR]);
    EXPECT_EQ(12, l.c.var_number);
    // Room is set aside for var_number pages, 12 here, although the value pages in use end at
    // index 8.
    EXPECT_EQ(l.c.var_data_addr + 64 * 12, l.c.receive_msg_data_addr);
}

// Entries 0 to 2 stay zero and entries 3 to 10 are the fixed ones. The test runs once with
// subscriber 0 and once with an arbiter station numbered 5, to show which identifiers take the
// subscriber number. The entry with identifier 0x1400 at key 3 does not, while its produced
// partner at key 4 becomes 0x1405.
TEST(DescriptorTables, FixedVariableEntries)
{
    for (uint8_t subscriber : {0, 5}) {
        Station s;
        s.conf.is_arbiter = subscriber != 0;
        s.station.subscriber_number = subscriber;
        s.arbiter.ba_max_subscriber_number = 31;
        Layout l;
        ASSERT_EQ(0u, build_descriptors(s, l));
        const uint16_t st = subscriber;
        const struct {
            uint16_t td, vt, ptl, id;
        } fixed[] = {{0x200, 4, 0x5007, 0x1400},           {0x100, 0x70, 0x5005, uint16_t(0x1400 + st)},
                     {0x200, 4, 0x5046, 0x9002},           {0x100, 0x70, 0x5044, 0x9002},
                     {0x100, 0x70, 0x500F, uint16_t(0x1100 + st)}, {0x100, 0x70, 0x5029, uint16_t(0x1000 + st)},
                     {0x200, 4, 0x5006, 0x9003},           {0x100, 0x70, 0x5004, 0x9003}};
        for (int e = 0; e < 3; ++e) {
            for (int w = 0; w < 16; ++w) EXPECT_EQ(0, l.vd(e)[w]);
        }
        for (int i = 0; i < 8; ++i) {
            const uint16_t *v = l.vd(3 + i);
            EXPECT_EQ(fixed[i].td, v[FIP_VD_TYPE_DESCRIPTOR]) << i;
            EXPECT_EQ(3 + i, v[FIP_VD_ACCESS_KEY]);
            EXPECT_EQ(fixed[i].vt, v[FIP_VD_VAR_TYPE]);
            EXPECT_EQ(fixed[i].ptl, v[FIP_VD_PDU_TYPE_LENGTH]);
            EXPECT_EQ(fixed[i].id, v[FIP_VD_IDENTIFIER]);
            EXPECT_EQ((l.c.var_data_addr >> 6) + i, v[FIP_VD_VALUE_PTR]);
        }
        EXPECT_EQ((std::vector<uint16_t>{0, uint16_t(0x1000 + st), uint16_t(0x1100 + st), uint16_t(0x1400 + st),
                                         0x9002, 0x9002, 0x9002, 0x9002}),
                  fdt_identifiers(l));
    }
}

// The count still includes all six variables, 5 + 6 = 11. The variables 0x9002 and 0x1105 match
// fixed identifiers, so their frame entries stay zero and sort to the front beside the zero entry.
// Just 0x0200 and 0x0100 receive new variable descriptors.
TEST(DescriptorTables, SystemIdentifiersGetNoEntryOfTheirOwn)
{
    // Station 5 is arbiter: its own identifiers are 0x1005, 0x1105, 0x1405.
    Station s;
    s.conf.is_arbiter = 1;
    s.station.subscriber_number = 5;
    s.arbiter.ba_max_subscriber_number = 31;
    s.variables = {Station::var(0x9002, 0, 8), Station::var(0x1105, 1, 8), Station::var(0x0200, 0, 4),
                   Station::var(0x9003, 0, 2), Station::var(0x9003, 1, 2), Station::var(0x0100, 1, 2)};
    // A system variable's length is never checked: it must not matter.
    s.variables[0].length = 0xFFFF;
    Layout l;
    ASSERT_EQ(0u, build_descriptors(s, l));
    EXPECT_EQ(11, l.c.id_number);
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 0x0100, 0x0200, 0x1005, 0x1105, 0x1405, 0x9002, 0x9003, 0x9003, 0x9003,
                                     0x9003, 0x9003, 0x9003, 0x9003}),
              fdt_identifiers(l));
    // 0x0200 is the first variable with an entry of its own: VDT entry 11.
    EXPECT_EQ(0xB0, l.fd(4)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(0xC0, l.fd(3)[FIP_FD_VAR_DESC_PTR]);
    // 0x9003 variables point at the fixed entry of their direction.
    EXPECT_EQ(0xA0, l.fd(9)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(0x90, l.fd(10)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(13, l.c.var_number);
    EXPECT_EQ(0x0200, l.vd(11)[FIP_VD_IDENTIFIER]);
    EXPECT_EQ(0x0100, l.vd(12)[FIP_VD_IDENTIFIER]);
}

// Ten entries need an index range up to 15, so the last sorted entry, 0xF000, is repeated in
// places 10 to 15. Table positions follow the identifiers, while access keys follow the
// configuration: 0x0300 was configured first and has key 11, but stands at index 4.
TEST(DescriptorTables, SortedAndPaddedToAPowerOfTwo)
{
    Station s;
    s.variables = {Station::var(0x0300, 0, 2), Station::var(0x0100, 1, 2), Station::var(0xF000, 0, 2),
                   Station::var(0x0200, 0, 2)};
    s.messages = {Station::msg(1, 2, 0x10, 0, 0x0150, 0)};
    Layout l;
    ASSERT_EQ(0u, build_descriptors(s, l));
    EXPECT_EQ(10, l.c.id_number);
    EXPECT_EQ(15, l.c.max_id_number);
    const std::vector<uint16_t> ids = fdt_identifiers(l);
    EXPECT_EQ((std::vector<uint16_t>{0, 0x0100, 0x0150, 0x0200, 0x0300, 0x1000, 0x1100, 0x1400, 0x9002, 0xF000, 0xF000,
                                     0xF000, 0xF000, 0xF000, 0xF000, 0xF000}),
              ids);
    // Access keys from 11 in configuration order.
    EXPECT_EQ(11u << 4, l.fd(4)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(12u << 4, l.fd(1)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(13u << 4, l.fd(9)[FIP_FD_VAR_DESC_PTR]);
    EXPECT_EQ(14u << 4, l.fd(3)[FIP_FD_VAR_DESC_PTR]);
    // A periodic message has no variable descriptor of its own. Its frame entry points at key 1,
    // one of the entries left zero.
    EXPECT_EQ(0x10, l.fd(2)[FIP_FD_VAR_DESC_PTR]);
}

// Covers the frame descriptor words that depend on a variable's options. The period is kept in
// sixteenths of a millisecond and needs refreshment type 1: 100 ms gives 1600, while 2000 ms would
// give 32000 and is limited to 0x3FFF. Bit 0 of the messages service sets the type descriptor. The
// channel is checked for produced variables, so channel 9 passes on a consumed one.
TEST(FrameDescriptors, ProductionPeriodAndChannels)
{
    struct {
        const char *name;
        FIP_USERVAR v;
        uint32_t result;
        uint16_t type_descriptor, period, channel;
        // Set when a produced variable on channel 0 has the emission bit, value 2, in its messages
        // service.
        uint8_t fifo0;
    } cases[] = {
        {"refreshed every 100 ms", [] { auto v = Station::var(0x100, 0, 2, 1); v.refreshment_period = 100; return v; }(),
         0, 0, 1600, 0, 0},
        {"period capped", [] { auto v = Station::var(0x100, 0, 2, 1); v.refreshment_period = 2000; return v; }(),
         0, 0, 0x3FFF, 0, 0},
        {"no period without refreshment", [] { auto v = Station::var(0x100, 0, 2, 0); v.refreshment_period = 100; return v; }(),
         0, 0, 0, 0, 0},
        {"emits on channel 0", [] { auto v = Station::var(0x100, 0, 2); v.msg_channel = 0; v.messages_service = 0x42; return v; }(),
         0, 0, 0, 0, 1},
        {"channel 4 marks no FIFO", [] { auto v = Station::var(0x100, 0, 2); v.msg_channel = 4; v.messages_service = 0x03; return v; }(),
         0, 1, 0, 4, 0},
        {"channel 9", [] { auto v = Station::var(0x100, 0, 2); v.msg_channel = 9; return v; }(), VTL_ERR_FCA_CHANNEL, 0, 0, 0, 0},
        {"channel -2", [] { auto v = Station::var(0x100, 0, 2); v.msg_channel = -2; return v; }(), VTL_ERR_FCA_CHANNEL, 0, 0, 0, 0},
        {"consumed keeps period and channel 0",
         [] { auto v = Station::var(0x100, 1, 2, 1); v.refreshment_period = 100; v.msg_channel = 9; v.messages_service = 1; return v; }(),
         0, 1, 0, 0, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        s.variables = {t.v};
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        ASSERT_EQ(t.result, fip_create_frame_descriptor_table(s.get(), &l.c));
        // Rows that expect an error have no meaningful descriptor values, so the checks on the
        // table are skipped.
        if (t.result != 0) continue;
        const uint16_t *f = l.fd(1);
        ASSERT_EQ(0x100, f[FIP_FD_IDENTIFIER]);
        EXPECT_EQ(t.type_descriptor, f[FIP_FD_TYPE_DESCRIPTOR]);
        EXPECT_EQ(t.period, f[FIP_FD_PRODUCTION_PERIOD]);
        EXPECT_EQ(t.channel, f[FIP_FD_MSG_CHANNEL]);
        EXPECT_EQ(t.fifo0, l.c.fifo_emission_required[0]);
    }
}

// A message on channel 1 or higher gets a frame descriptor, and its channel's emission FIFO is
// marked. This holds for received messages too: channel 2 is marked although its message has type
// 0, which shows as type descriptor 1. The message on channel 0 adds no entry and no mark.
TEST(FrameDescriptors, PeriodicMessageChannels)
{
    Station s;
    s.messages = {Station::msg(1, 3, 0x10, 0, 0x0777, 0), Station::msg(0, 2, 0x10, 0, 0x0666, 0),
                  Station::msg(0, 0, 0x10, 0, 0x0555, 0)};
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    ASSERT_EQ(0u, fip_create_frame_descriptor_table(s.get(), &l.c));
    EXPECT_EQ((std::vector<uint16_t>{0, 0x0666, 0x0777, 0x1000, 0x1100, 0x1400, 0x9002, 0x9002}), fdt_identifiers(l));
    EXPECT_EQ(1, l.fd(1)[FIP_FD_TYPE_DESCRIPTOR]);
    EXPECT_EQ(2, l.fd(1)[FIP_FD_MSG_CHANNEL]);
    EXPECT_EQ(0, l.fd(2)[FIP_FD_TYPE_DESCRIPTOR]);
    EXPECT_EQ(3, l.fd(2)[FIP_FD_MSG_CHANNEL]);
    EXPECT_EQ(0x10, l.fd(2)[FIP_FD_VAR_DESC_PTR]);
    const uint8_t expected[9] = {0, 0, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, l.c.fifo_emission_required, 9));

    Station bad;
    bad.messages = {Station::msg(1, 9, 0x10, 0, 0x0777, 0)};
    Layout lb;
    // The layout step counts the message without checking its channel. The refusal comes from the
    // frame table step.
    ASSERT_EQ(0u, fip_create_network_conf(bad.get(), &lb.c));
    EXPECT_EQ(VTL_ERR_INSTALL_PERIODIC_CHANNEL, fip_create_frame_descriptor_table(bad.get(), &lb.c));
}

// The expected words of one variable descriptor. The low column is the length byte with the
// additions of the variable's kind; the 0x40 of the PDU type is added in the comparison.
struct VarCase {
    const char *name;
    FIP_USERVAR v;
    uint8_t speed;
    uint32_t result;
    uint16_t td, var_type, low, period, delay;
};

// Builds a variable whose unnamed options are off, with channel -1 for no channel. The identifier
// is fixed at 0x0100, so a test that uses several variables has to assign new ones.
FIP_USERVAR make(uint8_t type, uint8_t refreshment, uint16_t length, uint8_t prompt = 0, uint8_t service = 0,
                 int16_t channel = -1)
{
    FIP_USERVAR v = Station::var(0x0100, type, length, refreshment);
    v.pdu = 0x1240;  // only its low byte counts
    v.promptitude_type = prompt;
    v.promptitude_period = 10;
    v.messages_service = service;
    v.msg_channel = channel;
    return v;
}

// Consumed variables add 3 to the length with refreshment or time, otherwise 2, and produced ones
// add 1 or nothing. That makes 125 + 3 and 126 + 2 both reach 128. Time variables must have an
// even length of at most 120. The period of 10 becomes 100, 160 or 200 depending on the speed. The
// delay at speed 1 fits 8 * length + 74: 8 bytes give 138 and 120 bytes give 1034.
TEST(VariableDescriptors, TypesRefreshmentAndLengthRules)
{
    const uint32_t E = VTL_ERR_INSTALL_VAR_LENGTH;
    const VarCase cases[] = {
        {"consumed time 8 bytes", make(1, 2, 8), 1, 0, 0xA00, 4, 11, 160, 138},
        {"consumed time at speed 0", make(1, 2, 8), 0, 0, 0xA00, 4, 11, 100, 4416},
        {"consumed time at speed 2", make(1, 2, 8), 2, 0, 0xA00, 4, 11, 200, 55},
        {"consumed time at speed 3", make(1, 2, 8), 3, 0, 0xA00, 4, 11, 200, 27},
        {"consumed time 120 bytes", make(1, 2, 120), 1, 0, 0xA00, 4, 123, 160, 1034},
        {"consumed time odd length", make(1, 2, 7), 1, E, 0, 0, 0, 0, 0},
        {"consumed time 122 bytes", make(1, 2, 122), 1, E, 0, 0, 0, 0, 0},
        {"consumed refreshed 125 bytes", make(1, 1, 125), 1, 0, 0x200, 4, 128, 0, 0},
        {"consumed refreshed prompt", make(1, 1, 4, 1), 1, 0, 0xA00, 4, 7, 160, 0},
        {"consumed refreshed 126 bytes", make(1, 1, 126), 1, E, 0, 0, 0, 0, 0},
        {"consumed plain 126 bytes", make(1, 0, 126), 1, 0, 0x200, 4, 128, 0, 0},
        {"consumed plain prompt", make(1, 0, 3, 1), 1, 0, 0xA00, 4, 5, 160, 0},
        {"consumed plain 127 bytes", make(1, 0, 127), 1, E, 0, 0, 0, 0, 0},
        {"produced time 120 bytes", make(0, 2, 120), 1, 0, 0x100, 0x4C, 121, 0, 0},
        {"produced time odd length", make(0, 2, 5), 1, E, 0, 0, 0, 0, 0},
        {"produced refreshed 125 bytes", make(0, 1, 125), 1, 0, 0x100, 0x48, 126, 0, 0},
        {"produced refreshed aperiodic", make(0, 1, 2, 0, 0x40), 1, 0, 0x100, 0x58, 3, 0, 0},
        {"produced refreshed 126 bytes", make(0, 1, 126), 1, E, 0, 0, 0, 0, 0},
        {"produced plain 126 bytes", make(0, 0, 126), 1, 0, 0x100, 0x40, 126, 0, 0},
        {"produced emitting on channel 0", make(0, 0, 2, 0, 0x42, 0), 1, 0, 0x100, 0x70, 2, 0, 0},
        {"produced emitting on channel 3", make(0, 0, 2, 0, 0x02, 3), 1, 0, 0x100, 0x40, 2, 0, 0},
        {"produced plain 127 bytes", make(0, 0, 127), 1, E, 0, 0, 0, 0, 0},
        {"refreshment 3", make(0, 3, 2), 1, VTL_ERR_INSTALL_REFRESH_TYPE, 0, 0, 0, 0, 0},
        {"consumed refreshment 3", make(1, 3, 2), 1, VTL_ERR_INSTALL_REFRESH_TYPE, 0, 0, 0, 0, 0},
        {"type 2", make(2, 0, 2), 1, VTL_ERR_INSTALL_VAR_TYPE, 0, 0, 0, 0, 0},
    };
    for (const VarCase &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        s.conf.speed = t.speed;
        s.variables = {t.v};
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        // The variable table is built here without the frame table, so it depends on the layout
        // alone.
        ASSERT_EQ(t.result, fip_create_variable_descriptor_table(s.get(), &l.c));
        if (t.result != 0) continue;
        const uint16_t *v = l.vd(11);
        EXPECT_EQ(t.td, v[FIP_VD_TYPE_DESCRIPTOR]);
        EXPECT_EQ(t.var_type, v[FIP_VD_VAR_TYPE]);
        EXPECT_EQ(0x4000 | t.low, v[FIP_VD_PDU_TYPE_LENGTH]);
        EXPECT_EQ(t.period, v[FIP_VD_CONSUMPTION_PERIOD]);
        EXPECT_EQ(t.delay, v[FIP_VD_CONSUMPTION_DELAY]);
        EXPECT_EQ(0, v[FIP_VD_CONFIG_EVT]);
    }
}

// The two words bracket the descriptors that need time handling: consumed with time or
// promptitude, and produced with refreshment. Each is the access key times 16 plus 2, so key 11
// gives 178 and key 13 gives 210. The plain variable with key 12 lies inside the range without
// affecting it. Both words are 0 when no such variable exists.
TEST(VariableDescriptors, TimeVariableWords)
{
    struct {
        const char *name;
        std::vector<FIP_USERVAR> vars;
        uint16_t first, last;
    } cases[] = {
        {"none", {make(0, 0, 2), make(1, 1, 2)}, 0, 0},
        {"one consumed time variable", {make(0, 0, 2), make(1, 2, 2)}, 12 * 16 + 2, 12 * 16 + 2},
        {"prompt and produced refreshed", {make(1, 0, 2, 1), make(0, 0, 2), make(0, 1, 2)}, 11 * 16 + 2, 13 * 16 + 2},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        s.variables = t.vars;
        for (size_t i = 0; i < s.variables.size(); ++i) s.variables[i].identifier = static_cast<uint16_t>(0x100 + i);
        Layout l;
        ASSERT_EQ(0u, build_descriptors(s, l));
        EXPECT_EQ(t.first, l.nc(FIP_NC_FIRST_VAR_TIME));
        EXPECT_EQ(t.last, l.nc(FIP_NC_LAST_VAR_TIME));
    }
}

// The address of the user data is moved close to the end of memory to reach each limit with two
// variables. One word too far up gives the variable error; the exact fit passes that check and
// meets the next one.
TEST(VariableDescriptors, ValuePagesMustFitTheMemory)
{
    Station s;
    s.variables = {make(0, 0, 2), make(0, 0, 2)};
    s.variables[1].identifier = 0x101;
    {
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        l.c.fip_data_user_addr = FIP_MEMORY_WORDS - 64 * (2 + 14) + 1;
        EXPECT_EQ(VTL_ERR_INSTALL_TOO_MANY_VARS, fip_create_variable_descriptor_table(s.get(), &l.c));
    }
    {
        // The value pages fit, the reception message data does not.
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        // This leaves 16 pages, while the reception data would begin after 5 + 13 = 18 pages: the
        // five in front of the values and one for each of the 13 variable descriptors.
        l.c.fip_data_user_addr = FIP_MEMORY_WORDS - 64 * (2 + 14);
        EXPECT_EQ(VTL_ERR_INSTALL_NO_MEMORY, fip_create_variable_descriptor_table(s.get(), &l.c));
    }
    {
        // Tables asked for before the layout was computed.
        Layout l;
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, fip_create_frame_descriptor_table(s.get(), &l.c));
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, fip_create_variable_descriptor_table(s.get(), &l.c));
        EXPECT_EQ(VTL_ERR_FCA_NOMEM_CODECONF, fip_create_messaging_fifos(&l.c));
    }
}

// The layout of the empty station has room for 8 frame and 11 variable descriptors. The five
// variables added afterwards raise the need to 10 and 16, so both builders must refuse and not
// write past their tables. After a change to the configuration the layout has to be computed
// again.
TEST(DescriptorTables, MoreElementsThanTheLayoutWasComputedFor)
{
    Station s;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    for (int i = 0; i < 5; ++i) s.variables.push_back(Station::var(static_cast<uint16_t>(0x100 + i), 0, 2));
    EXPECT_EQ(VTL_ERR_INSTALL_TOO_MANY_FRAMES, fip_create_frame_descriptor_table(s.get(), &l.c));
    EXPECT_EQ(VTL_ERR_INSTALL_TOO_MANY_VARS, fip_create_variable_descriptor_table(s.get(), &l.c));
}

// A received message marks the segment given as its fourth argument with the value 2. Segment 0 is
// a fallback: it is marked when a variable has the reception bit, value 1, and no received message
// exists. In the first case the variable has that bit, yet segment 7 alone is marked.
TEST(MessagingSegmentTable, MarkedSegments)
{
    struct {
        const char *name;
        std::vector<FIP_USERMSG> messages;
        uint8_t variable_service;
        std::vector<int> marked;
    } cases[] = {
        {"received on segment 7", {Station::msg(0, 0, 0x10, 7, 0x20, 1)}, 1, {7}},
        {"emitted messages mark nothing", {Station::msg(1, 0, 0x10, 7, 0x20, 1)}, 0, {}},
        {"no reception message, variable receives", {Station::msg(1, 0, 0x10, 7, 0x20, 1)}, 1, {0}},
        {"two segments", {Station::msg(0, 0, 0x10, 3, 0x20, 1), Station::msg(0x80, 0, 0x10, 255, 0x20, 1)}, 0, {3, 255}},
        {"nothing", {}, 0x42, {}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        s.messages = t.messages;
        FIP_USERVAR v = Station::var(0x100, 0, 2);
        v.messages_service = t.variable_service;
        s.variables = {v};
        Layout l;
        // This table does not depend on the layout, so it is built on a fresh configuration
        // object.
        ASSERT_EQ(0u, fip_create_messaging_segment_table(s.get(), &l.c));
        for (int seg = 0; seg < 256; ++seg) {
            const bool marked = std::find(t.marked.begin(), t.marked.end(), seg) != t.marked.end();
            EXPECT_EQ(marked ? 2 : 0, l.c.messaging_segment_table[seg]) << seg;
        }
    }
}

// The reception FIFO is a ring of 30 blocks with four words each, and each block owns a buffer of
// 133 words. A block holds the buffer address, split into a 1024-word block number and an offset,
// and the address of the next block. The last block leads back to 192, the FIFO's offset in the
// variable zone.
TEST(MessagingFifos, ReceptionBlocksAndBuffers)
{
    Station s;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    l.c.receive_msg_data_addr = 29 * 1024;
    ASSERT_EQ(0u, fip_create_messaging_fifos(&l.c));
    const uint16_t *r = l.c.messaging_fifo_reception;
    const uint16_t rec = 192;
    EXPECT_EQ((std::vector<uint16_t>{0, 0x1D, 0x000, rec + 4}), std::vector<uint16_t>(r, r + 4));
    // The second buffer starts 133 = 0x85 words after the first, and the link moves on by one
    // block of four words.
    EXPECT_EQ((std::vector<uint16_t>{0, 0x1D, 0x085, rec + 8}), std::vector<uint16_t>(r + 4, r + 8));
    const uint32_t last = 29 * 1024 + 29 * 133;
    EXPECT_EQ((std::vector<uint16_t>{0, uint16_t(last >> 10), uint16_t(last & 0x3FF), rec}),
              std::vector<uint16_t>(r + 116, r + 120));
    // The buffers end at 29696 + 30 * 133 = 33686, and the emission data starts on the next page
    // boundary, 527 * 64 = 33728.
    EXPECT_EQ(527ul * 64, l.c.send_msg_data_addr);
    // No emission channel: the end follows one spare buffer.
    EXPECT_EQ((527ul * 64 + 133 + 63) / 64 * 64, l.c.fip_end_config_addr);
    for (uint32_t i = 0; i < 9 * 120; ++i) ASSERT_EQ(0, l.c.messaging_fifo_emission[i]);
}

// An emission FIFO is a ring of 24 blocks with five words each. Its place in the table depends on
// the channel number, so unmarked channels leave a zero gap, but message buffers are handed out to
// marked channels alone. Channel 3 therefore continues with buffer 24, directly after those of
// channel 0.
TEST(MessagingFifos, EmissionFifosOfTheMarkedChannels)
{
    Station s;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    l.c.receive_msg_data_addr = 29 * 1024;
    l.c.fifo_emission_required[0] = 1;
    l.c.fifo_emission_required[3] = 1;
    ASSERT_EQ(0u, fip_create_messaging_fifos(&l.c));
    const unsigned long b = 527ul * 64;
    const uint16_t *e = l.c.messaging_fifo_emission;
    // In controller memory the FIFOs are 128 words apart, whereas the host array packs them at 120
    // words. Links use the controller offsets.
    const uint16_t emi0 = 192 + 128, emi3 = 192 + 4 * 128;
    for (uint32_t j = 0; j < 24; ++j) {
        const uint16_t *b0 = e + 5 * j;
        const uint16_t *b3 = e + 3 * 120 + 5 * j;
        const unsigned long d0 = b + 133 * j, d3 = b + 133 * (24 + j);
        EXPECT_EQ((std::vector<uint16_t>{0, uint16_t(d0 >> 10), uint16_t(d0 & 0x3FF), uint16_t(j),
                                         uint16_t(j < 23 ? emi0 + 5 * (j + 1) : emi0)}),
                  std::vector<uint16_t>(b0, b0 + 5));
        EXPECT_EQ((std::vector<uint16_t>{0, uint16_t(d3 >> 10), uint16_t(d3 & 0x3FF), uint16_t(0x300 + j),
                                         uint16_t(j < 23 ? emi3 + 5 * (j + 1) : emi3)}),
                  std::vector<uint16_t>(b3, b3 + 5));
    }
    // The fourth word identifies the block, with the channel in the high byte and the index in the
    // low byte: channel 3, block 5.
    EXPECT_EQ(0x305, e[3 * 120 + 5 * 5 + 3]);
    for (int ch : {1, 2, 4, 5, 6, 7, 8}) {
        for (uint32_t i = 0; i < 120; ++i) ASSERT_EQ(0, e[ch * 120 + i]) << ch;
    }
    EXPECT_EQ((b + 48 * 133 + 133 + 63) / 64 * 64, l.c.fip_end_config_addr);
}

TEST(MessagingFifos, DataBeyondTheMemory)
{
    Station s;
    Layout l;
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    // The 30 reception buffers would end one word past the memory.
    l.c.receive_msg_data_addr = FIP_MEMORY_WORDS - 30 * 133 + 1;
    EXPECT_EQ(VTL_ERR_INSTALL_NO_MEMORY, fip_create_messaging_fifos(&l.c));
    // The reception buffers now fit with 100 words left over, fewer than the 133 of one more
    // buffer.
    l.c.receive_msg_data_addr = FIP_MEMORY_WORDS - 30 * 133 - 100;
    EXPECT_EQ(VTL_ERR_INSTALL_NO_MEMORY, fip_create_messaging_fifos(&l.c));  // the spare buffer does not fit
}

// The first table holds 256 pairs of an identifier, from 0x1400 upwards, and a zero word. The
// three arbiter FIFOs are rings of 60 two-word blocks, whose second word links to the next one:
// block 58 leads to start + 118, which is block 59, and that leads back to the start. Their
// starts, 640, 768 and 896, must equal the addresses in the network configuration.
TEST(BusArbiterTables, TestpTableAndFifos)
{
    Layout l;
    ASSERT_EQ(0u, fip_create_testp_antiduplication_table(&l.c));
    for (uint16_t i = 0; i < 256; ++i) {
        EXPECT_EQ(0x1400 + i, l.c.ba_testp_antidup[2 * i]);
        EXPECT_EQ(0, l.c.ba_testp_antidup[2 * i + 1]);
    }
    ASSERT_EQ(0u, fip_create_ba_fifos(&l.c));
    for (uint32_t f = 0; f < 3; ++f) {
        const uint16_t *fifo = l.c.fifo_ba + 120 * f;
        const uint16_t start = static_cast<uint16_t>(640 + 128 * f);
        EXPECT_EQ(0, fifo[0]);
        EXPECT_EQ(start + 2, fifo[1]);
        EXPECT_EQ(start + 118, fifo[2 * 58 + 1]);
        EXPECT_EQ(start, fifo[2 * 59 + 1]);
    }
}

// Each program and each antiduplication table starts on its own page, in the order program 1,
// table 1, program 2, table 2. A missing program takes no page and keeps address 0, so program 2
// moves to the front when it is alone.
TEST(BusArbiterTables, ProgramPlacement)
{
    struct {
        const char *name;
        std::vector<std::string> ba1, ba2;
        unsigned long ba1_addr, ba2_addr;
        uint16_t antidup2_base;
    } cases[] = {
        // Zone at 0x6C00, programs from 0x7000 (page 0x1C0).
        {"none", {}, {}, 0, 0, 0},
        {"only macrocycle 2", {}, {"SEND_ID_DAT(7)"}, 0, 0x7000, 0x7040 - 0x6C00},
        // Program 1: 10 words (1 page) and its table (1 page); program 2 on the third page.
        {"both", {"SEND_ID_DAT(1)", "SEND_ID_DAT(2)", "SEND_ID_DAT(3)"}, {"SEND_ID_DAT(7)"}, 0x7000, 0x7080,
         0x70C0 - 0x6C00},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Station s;
        s.conf.is_arbiter = 1;
        Station::set_texts(s.ba1, t.ba1);
        Station::set_texts(s.ba2, t.ba2);
        Layout l;
        ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
        ASSERT_EQ(0u, fip_create_ba_progs(s.get(), &l.c));
        EXPECT_EQ(t.ba1_addr, l.c.fip_prog_ba1_addr);
        EXPECT_EQ(t.ba2_addr, l.c.fip_prog_ba2_addr);
        if (!t.ba1.empty()) {
            // The third word of a SEND_ID_DAT instruction addresses its table entry relative to
            // the arbiter zone. Instructions take three words and table entries two, so word 5 is
            // 2 higher than word 2.
            EXPECT_EQ(0x7040 - 0x6C00, l.c.ba_application_prog->mac1_program[2]);
            EXPECT_EQ(0x7040 - 0x6C00 + 2, l.c.ba_application_prog->mac1_program[5]);
        }
        if (!t.ba2.empty()) {
            EXPECT_EQ(t.antidup2_base, l.c.ba_application_prog->mac2_program[2]);
        }
    }
}

// Building stops at the first program that fails to compile. Program 1 is already placed by then,
// and its address stays set after the error.
TEST(BusArbiterTables, ProgramsThatDoNotFitOrDoNotCompile)
{
    Station s;
    s.conf.is_arbiter = 1;
    Station::set_texts(s.ba1, {"SEND_ID_DAT(1)"});
    Station::set_texts(s.ba2, {"WAIT_TIME(1)", "send_msg(3)"});
    Layout l;
    // The layout accepts the faulty text, so an unknown instruction is not reported before the
    // programs are built.
    ASSERT_EQ(0u, fip_create_network_conf(s.get(), &l.c));
    EXPECT_EQ(VTL_ERR_INSTALL_BA_INSTRUCTION, fip_create_ba_progs(s.get(), &l.c));
    EXPECT_EQ(0x7000ul, l.c.fip_prog_ba1_addr);
    EXPECT_EQ(0ul, l.c.fip_prog_ba2_addr);

    // This size makes the programs end exactly 0x10000 words after the start of the arbiter zone,
    // which is already refused. The memory error is returned although program 2 is still faulty,
    // so the size is checked before that program is compiled.
    l.c.ba_size = static_cast<uint32_t>(l.c.fip_config_ba_addr + 0x10000 - l.c.fip_prog_ba_addr);
    EXPECT_EQ(VTL_ERR_INSTALL_BA_MEMORY, fip_create_ba_progs(s.get(), &l.c));
}

}  // namespace
