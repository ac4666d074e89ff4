// The FIPCODE command layer end to end: fipdrv as a separate process, with the
// board model behind it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <fcntl.h>

#include <tarnova/fipcode.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "bus/station_image.h"
#include "support/driver_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPages = 2048;   // controller memory: 0x20000 words

class FipCodeDriver : public ::testing::Test {
protected:
    void open_board(tarnova_test::Env settings = {})
    {
        driver_ = std::make_unique<tarnova_test::DriverProcess>(std::move(settings));
        ASSERT_TRUE(driver_->start()) << driver_->output();
        driver_->use_here();
        fd_ = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle((uint32_t)fd_), 0u);
    }
    void TearDown() override
    {
        clearTLSFipCodeAccess();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        driver_.reset();
    }

    // Loads station 1 of the test network and starts the controller.
    void load_and_start()
    {
        for (const auto &[page, bytes] : station_image::station1().pages())
            ASSERT_EQ(FIP_WRITE_PHY(page, bytes.data()), 0u) << "page " << page;
        ASSERT_EQ(_VDA_FULLFIP_RESET(2, fd_), 0u);
        ASSERT_EQ(FIP_START_CIRCUIT(), 0u);
    }

    // A loaded configuration in the thread's context: its network block.
    void use_network()
    {
        uint16_t *network = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
        ASSERT_NE(getTLSFipCodeConf(), nullptr);
        ASSERT_EQ(setTLSNetworkConf(network), 0u);
    }

    std::unique_ptr<tarnova_test::DriverProcess> driver_;
    int fd_ = -1;
};

Bytes page_pattern(uint32_t page)
{
    Bytes data(128);
    for (uint32_t i = 0; i < 128; i++) data[i] = uint8_t(page * 7 + i * 13 + (page >> 8));
    return data;
}

TEST_F(FipCodeDriver, EveryPageRoundTrips)
{
    open_board();
    for (uint32_t page = 0; page < kPages; page++)
        ASSERT_EQ(FIP_WRITE_PHY((uint16_t)page, page_pattern(page).data()), 0u) << "page " << page;
    for (uint32_t page = 0; page < kPages; page++) {
        Bytes got(128, 0xEE);
        ASSERT_EQ(FIP_READ_PHY((uint16_t)page, got.data()), 0u) << "page " << page;
        ASSERT_EQ(got, page_pattern(page)) << "page " << page;
    }
}

TEST_F(FipCodeDriver, WordAndDescriptorWritesLandInTheirPage)
{
    open_board();
    Bytes zero(128, 0);
    struct Case {
        uint32_t address;
        uint16_t value;
    } words[] = {{0x00000, 0x1234}, {0x0203F, 0xBEEF}, {0x1FFC0, 0x0102}, {0x1FFFF, 0xA55A}};
    for (const Case &c : words) {
        SCOPED_TRACE(c.address);
        uint16_t page = (uint16_t)(c.address / 64);
        ASSERT_EQ(FIP_WRITE_PHY(page, zero.data()), 0u);
        ASSERT_EQ(FIP_WRITE_WORD(c.address, c.value), 0u);
        uint16_t back = 0;
        ASSERT_EQ(FIP_READ_WORD(c.address, &back), 0u);
        EXPECT_EQ(back, c.value);
        Bytes got(128);
        ASSERT_EQ(FIP_READ_PHY(page, got.data()), 0u);
        Bytes expected = zero;
        uint32_t at = 2 * (c.address % 64);
        // The value's low byte reaches the controller first: it is the word's
        // first byte in memory.
        expected[at] = uint8_t(c.value & 0xFF);
        expected[at + 1] = uint8_t(c.value >> 8);
        EXPECT_EQ(got, expected);
    }

    // 16 descriptor words across a page boundary, copied as they are.
    uint16_t desc[16];
    for (int i = 0; i < 16; i++) desc[i] = uint16_t(0x1100 * (i + 1) + i);
    const uint32_t address = 0x6000 + 56;   // 8 words in page 0x180, 8 in page 0x181
    ASSERT_EQ(FIP_WRITE_PHY(0x180, zero.data()), 0u);
    ASSERT_EQ(FIP_WRITE_PHY(0x181, zero.data()), 0u);
    ASSERT_EQ(FIP_WRITE_DESC(address, desc), 0u);
    Bytes two(256);
    ASSERT_EQ(FIP_READ_PHY(0x180, two.data()), 0u);
    ASSERT_EQ(FIP_READ_PHY(0x181, two.data() + 128), 0u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(desc);
    Bytes expected(256, 0);
    memcpy(expected.data() + 112, raw, 32);
    EXPECT_EQ(two, expected);
}

// The run sequence on a loaded station: start, the five self tests, validation,
// noise management, then the medium.
TEST_F(FipCodeDriver, StartSelfTestsAndValidation)
{
    open_board();
    EXPECT_EQ(FIP_START_CIRCUIT(), 0x60000006u) << "nothing loaded yet";
    load_and_start();
    EXPECT_EQ(FIP_TEST_W_FIFO(), 1);
    EXPECT_EQ(FIP_TEST_R_FIFO(), 1);
    EXPECT_EQ(FIP_TEST_IRQ(), 1);
    EXPECT_EQ(FIP_TEST_REGISTERS(), 1);
    EXPECT_EQ(FIP_TEST_TIMERS(), 1);
    EXPECT_EQ(FIP_VALID_CIRCUIT(), 0u);
    EXPECT_EQ(FIP_NOISE_MANAGEMENT(1), 0u);

    use_network();
    EXPECT_EQ(FIP_VALID_MEDIUM(0, 0x75), 0u);
    FIP_MEDIUM_STATUS medium;
    memset(&medium, 0xEE, sizeof medium);
    ASSERT_EQ(FIP_GET_MEDIUM(&medium), 0u);
    EXPECT_EQ(+medium.BA_Status, 0) << "no arbiter on this station";
    EXPECT_EQ(+medium.FIELDUAL_Status, 0x0003) << "both channels active, from the FIELDUAL";
}

// A driver that stops a command early (controller busy, a wait that ran out,
// a size out of range) leaves reply bytes that would read as success, as the
// request's own bytes or zeros. The layer takes the handler result instead.
TEST_F(FipCodeDriver, CommandsTheDriverStoppedEarlyFail)
{
    struct Fault {
        const char *name;
        tarnova_test::Env settings;
    } faults[] = {
        {"controller stays busy", {{"FIP_MODEL_CONTROLLER_FAULTS", "stay-busy"}}},
        // Each clock read moves the driver's clock on by 1 s: a 5-s wait ends
        // after a few polls.
        {"a wait runs out", {{"FIP_MODEL_CONTROLLER_FAULTS", "never-sv"}, {"FIP_HOST_CLOCK_STEP_US", "1000000"}}},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        open_board(f.settings);
        uint8_t led = 0;
        ASSERT_EQ(_VDA_GET_RGB_LED(2, fd_, &led), 0u) << "the board itself answers";

        Bytes data(128, 0x5A);
        EXPECT_EQ(FIP_WRITE_PHY(3, data.data()), 0x30009000u);
        EXPECT_EQ(FIP_WRITE_WORD(3, 1), 0x30009000u);
        FIP_MSG_FRAME frame = {};
        uint8_t status = 0xEE;
        EXPECT_EQ(FIP_WRITE_MSG(1, &frame, &status), 0x30009000u);
        EXPECT_EQ(status, 0xEE);
        uint16_t code = 0xEEEE, param = 0xEEEE;
        EXPECT_EQ(FIP_READ_EVT(&code, &param), 0x30009000u);
        EXPECT_EQ(code, 0xEEEE) << "no false event";
        EXPECT_EQ(FIP_TEST_W_FIFO(), 0);
        EXPECT_EQ(FIP_TEST_REGISTERS(), 0);
        TearDown();
    }
}

// The controller announces a transfer size out of every command's range: the
// two self tests stop with their request pattern still in the reply, which
// reads as a pass.
TEST_F(FipCodeDriver, TransferSizeOutOfRangeFails)
{
    open_board({{"FIP_MODEL_CONTROLLER_FAULTS", "size=600"}});
    load_and_start();
    EXPECT_EQ(FIP_TEST_W_FIFO(), 0) << "the write FIFO test needs a size of 8";
    EXPECT_EQ(FIP_TEST_REGISTERS(), 0) << "the register test needs a size of 2";
}

}  // namespace
