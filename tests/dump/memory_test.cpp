// Controller memory diagnostics: page and zone dumps read from fipdrv over the
// board model, and the timing printout of the thread's configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <tarnova/dump.h>
#include <tarnova/fipcode.h>
#include <tarnova/tls.h>

#include "support/driver_process.h"

namespace {

// Compares the text that the memory dumps and the timing printout send to standard output with
// text built from known contents. The timing test needs just a configuration record in the
// thread's context. The MemoryDump tests also need a running driver process and an open device,
// whose descriptor is stored in the same context as the device handle. The zone tests fill a
// layout record with chosen addresses and sizes, and dumped_pages turns the printed row addresses
// back into page numbers. Each test calls initTLS before it sets records and clearTLSFipCodeAccess
// at the end.
template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    // Text may still sit in the stdio buffer, so it is flushed before the captured output is read
    // back.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The expected times follow the formulas in the printout. At 2.5 Mb/s a bit lasts 0.4 us, so the
// tolerance is 0.25 * 0.4 = 0.1, and turn_around 5 gives 5 * 0.5 + 1.25 * 0.4 = 3. The last two
// cases use codes without an entry: slot 4 makes just the slot time unknown, while speed 4 also
// brings the computed times to zero.
TEST(StationTimes, LinesBySpeedSlotAndFrameType)
{
    struct Case {
        uint8_t speed, t_slot, silence, turn_around, frame_type;
        const char *expected;
    } cases[] = {
        {2, 1, 10, 5, 1,
         "speed            : 2.5 Mb/s\n"
         "frame_type       : WorldFIP\n"
         "tslot_time       : 200 us\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 40.000000 (+/- 0.100000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 3.000000 (+/- 0.100000)\n"},
        {0, 3, 2, 1, 0,
         "speed            : 31.25 kb/s\n"
         "frame_type       : FIP\n"
         "tslot_time       : 4000 us\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 2048.000000 (+/- 8.000000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 168.000000 (+/- 8.000000)\n"},
        {1, 0, 3, 2, 2,
         "speed            : 1 Mb/s\n"
         "frame_type       : SlowFIP\n"
         "tslot_time       : 62.5 us\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 15.000000 (+/- 0.250000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 2.500000 (+/- 0.250000)\n"},
        {3, 2, 1, 1, 1,
         "speed            : 5 Mb/s\n"
         "frame_type       : WorldFIP\n"
         "tslot_time       : 500 us\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 4.000000 (+/- 0.050000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 0.750000 (+/- 0.050000)\n"},
        {1, 4, 1, 1, 1,
         "speed            : 1 Mb/s\n"
         "frame_type       : WorldFIP\n"
         "tslot_time       : unknown\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 5.000000 (+/- 0.250000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 1.875000 (+/- 0.250000)\n"},
        {4, 1, 10, 5, 3,
         "speed            : unknown\n"
         "frame_type       : unknown\n"
         "tslot_time       : unknown\n"
         "silence_time     : silence * ct1 +/- (0.25 * Tbit)                        = 0.000000 (+/- 0.000000)\n"
         "turn_around_time : turn_around * ct2 +  (1.25 * Tbit) (+/- (0.25 * Tbit)) = 0.000000 (+/- 0.000000)\n"},
    };
    ASSERT_EQ(initTLS(), 0u);
    // The loop below changes this record after it has been set, and the printout follows, so the
    // context must refer to this very block.
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    ASSERT_EQ(setTLSFipUserConf(conf), 0u);
    for (const Case &c : cases) {
        conf->speed = c.speed;
        conf->t_slot = c.t_slot;
        conf->silence = c.silence;
        conf->turn_around = c.turn_around;
        conf->frame_type = c.frame_type;
        // The codes are uint8_t, which a stream would print as characters, hence the casts to int.
        EXPECT_EQ(capture(test_fipuserconf_times), c.expected) << int(c.speed) << " " << int(c.t_slot);
    }
    clearTLSFipCodeAccess();
}

// Starts the driver, opens the device through it and stores the descriptor as the thread's device
// handle. The order matters, as each step uses the result of the one before.
class MemoryDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver_.start()) << driver_.output();
        driver_.use_here();
        fd_ = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(uint32_t(fd_)), 0u);
    }
    void TearDown() override
    {
        // The context is cleared while the descriptor is still open. The close uses fd_ and not
        // the stored handle, which a test may have overwritten.
        clearTLSFipCodeAccess();
        if (fd_ >= 0)
            close(fd_);
    }
    tarnova_test::DriverProcess driver_;
    // Stays -1 when SetUp stops early; TearDown still runs then and must not close anything.
    int fd_ = -1;
};

// A page is 128 bytes, or 64 words, so page 4 starts at word address 4 * 64 = 0x100 and fills four
// rows.
TEST_F(MemoryDump, PageWordsSixteenPerLineLowByteFirst)
{
    uint8_t data[128];
    for (int i = 0; i < 128; ++i)
        data[i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(FIP_WRITE_PHY(4, data), 0u);
    std::string expected;
    char field[32];
    for (int i = 0; i < 64; ++i) {
        if (i % 16 == 0) {
            snprintf(field, sizeof field, "\n Adr(%08xh) ", 0x100 + i);
            expected += field;
        }
        // The second byte of a pair is the high one: bytes 0x01 and 0x04 print as 0401h.
        snprintf(field, sizeof field, "%04xh ", data[2 * i] + 256 * data[2 * i + 1]);
        expected += field;
    }
    expected += "\n";
    std::string out = capture([] { test_read_page_by_phy(4); });
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("\n Adr(00000130h) "), std::string::npos);
    EXPECT_EQ(out.substr(0, 22), "\n Adr(00000100h) 0401h");
}

// Both page numbers lie beyond 2047, the last page. The final check reads page 4 again, which is
// readable with a valid handle, so the handle alone makes the difference.
TEST_F(MemoryDump, UnreadablePagePrintsNothing)
{
    EXPECT_EQ(capture([] { test_read_page_by_phy(0x4000); }), "");
    EXPECT_EQ(capture([] { test_read_page_by_phy(0xFFFF); }), "");
    ASSERT_EQ(setTLSDeviceHandle(0xFFFFFFFFu), 0u);   // no descriptor
    EXPECT_EQ(capture([] { test_read_page_by_phy(4); }), "");
}

TEST_F(MemoryDump, ZoneDumpWithoutConfigurationPrintsNothing)
{
    EXPECT_EQ(capture(test_read_fipcode_conf_fullfip_memory), "");
    // Looks at the field directly, because getTLSFipCodeConf would create the record and hide what
    // the dump did.
    EXPECT_EQ(getTLSFipCodeAccess()->fipcode_conf, nullptr) << "no record created";
    ASSERT_NE(getTLSFipCodeConf(), nullptr);   // a record without a network block
    EXPECT_EQ(capture(test_read_fipcode_conf_fullfip_memory), "");
}

// Pages whose dumps appear in a printout, in order.
std::vector<unsigned> dumped_pages(const std::string &out)
{
    std::vector<unsigned> pages;
    std::regex header("\n Adr\\(([0-9a-f]{8})h\\) ");
    for (std::sregex_iterator it(out.begin(), out.end(), header), end; it != end; ++it) {
        unsigned address = unsigned(std::stoul((*it)[1].str(), nullptr, 16));
        // A page prints four rows, 16 words apart, and just the first lies on a multiple of 64.
        // Row 0x100 gives page 4, while 0x110 is skipped. A page dumped twice is listed twice.
        if (address % 64 == 0)
            pages.push_back(address / 64);
    }
    return pages;
}

// Zone bases count in units of 0x400 words, so 0x18 stands for 0x6000, which is page 0x6000 / 64 =
// 384. The FIFO addresses are offsets from the base of their zone, and the library pages are plain
// page numbers.
TEST_F(MemoryDump, ZoneDumpHeadersAndPageRanges)
{
    FIPCODE_CONF *code = getTLSFipCodeConf();
    ASSERT_NE(code, nullptr);
    auto *net = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
    net[0] = 0x18;     // FIP_Base_0: FDT zone 0x6000
    net[1] = 0x1C;     // FIP_Base_1: variable zone 0x7000
    net[5] = 0x300;    // FIP_Page_Lib_User
    net[6] = 0x301;    // FIP_Page_Lib_Rec
    net[7] = 0x302;    // FIP_Page_Lib_Emi
    net[16] = 0x100;   // MSG_Adr_FIFO_Rec
    for (int c = 0; c <= 8; ++c)
        net[20 + c] = uint16_t(0x180 + 0x78 * c);   // MSG_Adr_FIFO_Emi_c
    net[32] = 0x20;    // BA_Base_B: arbiter zone 0x8000
    net[33] = 0x200;   // BA_Adr_FIFO_AMTRQ
    net[34] = 0x278;   // BA_Adr_FIFO_UATRQ
    net[35] = 0x2F0;   // BA_Adr_FIFO_NATRQ
    ASSERT_EQ(setTLSNetworkConf(net), 0u);
    code->fip_config_id_addr = 0x6000;
    code->fdt_size = 128;
    code->fip_config_var_addr = 0x7000;
    code->vdt_size_page_mult = 192;
    code->fip_config_ba_addr = 0x8000;
    code->fip_prog_ba1_addr = 0x9000;
    // 70 words need two pages, 576 and 577, so the antiduplication table follows on page 578.
    code->ba_mac1_prog_size = 70;
    code->ba_mac1_antidup_size = 64;
    code->fip_prog_ba2_addr = 0;   // no second program
    code->ba_mac2_prog_size = 0;
    code->ba_mac2_antidup_size = 0;

    std::string out = capture(test_read_fipcode_conf_fullfip_memory);

    const char *headers[] = {
        "\n//** MSG_TAB_SEGMENT - MSG_TAB_SEGMENT: 0x00000100 <=> mem_page: 4\n",
        "\n//** FIP_NETWORK_CONF - FIP_CONF_RESEAU: 0x00002000 <=> mem_page: 128\n",
        "\n//** FDT Zone - <FDT_Begin_Ptr> x 400h: 0x00006000 <=> mem_page: 384\n"
        "1 page ecriture: 384 \n2 page ecriture: 385 \n3 page ecriture: 386 \n4 page ecriture: 387 \n",
        "\n//** FIP_CONFIG_VAR Zone - <FIP_Base_1> x 400h: 0x00007000 <=> mem_page: 448\n"
        "//** FIP_CONFIG_VAR Zone - Variable Descriptor Table\n",
        "\n//** FIP_CONFIG_VAR Zone - Message FIFO Reception\n"
        "//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Rec start address: 0x7100\n",
        "\n//** FIP_CONFIG_VAR Zone - Message FIFO Emission\n"
        "//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Emi_0 start address: 0x7180\n",
        "//** FIP_CONFIG_VAR Zone - MSG_Adr_FIFO_Emi_8 start address: 0x7540\n",
        "\n//** FIP_CONFIG_BA Zone - <BA_Base_B> x 400h: 0x00008000 <=> mem_page: 512\n"
        "\n//** FIP_CONFIG_BA Zone - BA_TESTP_ANTIDUP\n",
        "\n//** FIP_CONFIG_BA Zone - BA_FIFOs\n"
        "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_AMTRQ start address: 0x8200\n"
        "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_UATRQ start address: 0x8278\n"
        "//** FIP_CONFIG_BA Zone - BA_Adr_FIFO_NATRQ start address: 0x82f0\n",
        "\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (BA Program)\n",
        "\n//** FIP_CONFIG_BA Zone - Macrocyle 1 (Antiduplication Table)\n",
        "\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (BA Program)\n"
        "\n//** FIP_CONFIG_BA Zone - Macrocyle 2 (Antiduplication Table)\n"
        "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_User> x 40h: 0x0000c000 <=> mem_page: 768\n",
        "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Rec> x 40h: 0x0000c040 <=> mem_page: 769\n",
        "\n//** FIP_DATA_USER Zone - <FIP_Page_Lib_Emi> x 40h: 0x0000c080 <=> mem_page: 770\n",
    };
    // Each search starts after the previous match, which checks the order too. Headers joined in
    // one string must follow each other with no page dumped between them, as for the second
    // macrocycle.
    size_t at = 0;
    for (const char *h : headers) {
        size_t found = out.find(h, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order:\n" << h;
        at = found + 1;
    }

    std::vector<unsigned> expected = {4, 5, 6, 7, 128, 384, 385, 448, 449, 450, 452, 453};
    // Nine FIFOs of 0x78 words from 0x7180 end at 0x75b7, which lies in page 470.
    for (unsigned p = 454; p <= 470; ++p) expected.push_back(p);   // emission FIFOs, the last one whole
    for (unsigned p = 514; p <= 521; ++p) expected.push_back(p);   // antiduplication table
    // Pages 520 and 521 come up again here, as the range before already covers them.
    for (unsigned p = 520; p <= 524; ++p) expected.push_back(p);   // arbiter FIFOs
    for (unsigned p : {576u, 577u, 578u, 768u, 769u, 770u}) expected.push_back(p);
    EXPECT_EQ(dumped_pages(out), expected);
}

TEST_F(MemoryDump, ZoneDumpStopsAtTheEndOfMemory)
{
    FIPCODE_CONF *code = getTLSFipCodeConf();
    auto *net = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
    ASSERT_EQ(setTLSNetworkConf(net), 0u);
    // A program said to reach past the last page: the dump ends there.
    code->fip_prog_ba1_addr = 0x1FFC0;   // the last page, 2047
    // This size would be 16384 pages, of which just the first exists.
    code->ba_mac1_prog_size = 0x100000;
    std::string out = capture(test_read_fipcode_conf_fullfip_memory);
    std::vector<unsigned> pages = dumped_pages(out);
    ASSERT_FALSE(pages.empty());
    // Exactly one dump of the last page shows that the range was entered and then cut, not skipped
    // or wrapped round.
    EXPECT_EQ(std::count(pages.begin(), pages.end(), 2047u), 1);
    for (unsigned p : pages)
        EXPECT_LE(p, 2047u);
}

}  // namespace
