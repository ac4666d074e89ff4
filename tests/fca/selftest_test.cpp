// The controller start sequence through "/dev/fip" on a running fipdrv: the
// memory load with its read-back, START, the five self tests, validation,
// noise management and the medium validation, as the library sends them.
#include "bus/fip_device.h"
#include "bus/station_image.h"
#include "support/driver_process.h"

#include <gtest/gtest.h>

namespace si = station_image;
using tarnova_test::DriverProcess;

TEST(ControllerStart, SelfTestSequencePassesOnTheModel)
{
    DriverProcess drv;
    ASSERT_TRUE(drv.start()) << drv.output();
    drv.use_here();
    FipDevice dev;
    ASSERT_TRUE(dev.ok());
    std::vector<uint8_t> buf;

    // Load: reset, clear every page, write and read back, install, reset.
    ASSERT_TRUE(dev.reset());
    for (uint16_t page = 0; page < 2048; ++page)
        ASSERT_EQ(dev.w_phy(page, std::vector<uint8_t>(128, 0)), 0x00) << page;
    std::vector<uint8_t> image(128);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    for (uint16_t page : {24, 300, 379}) {
        ASSERT_EQ(dev.w_phy(page, image), 0x00);
        ASSERT_EQ(dev.cmd(DCMD_FIP_R_PHY, buf, {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)}), 0);
        EXPECT_EQ(buf[0], 0x00);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 129), image) << page;
    }
    EXPECT_EQ(dev.w_phy(0x3FFF, image), 0x87) << "a page beyond the memory is refused";
    ASSERT_TRUE(dev.load(si::station1()));
    ASSERT_TRUE(dev.reset());

    // TN_RUN: START, then the five self tests.
    EXPECT_EQ(dev.status(DCMD_FIP_START, {0x00, 0x06}), 0x00);
    ASSERT_EQ(dev.cmd(DCMD_FIP_TST_WFIFO, buf, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), 0);
    EXPECT_EQ(buf[0] & 0x08, 0) << "write FIFO test";
    std::vector<uint8_t> page1(128, 0);
    page1[0] = 0xCD;
    page1[1] = 0xAB;
    ASSERT_EQ(dev.w_phy(1, page1), 0x00);
    ASSERT_EQ(dev.cmd(DCMD_FIP_TST_RFIFO, buf), 0);
    EXPECT_EQ(buf[0] | buf[1] << 8, 0xABCD) << "read FIFO test";
    ASSERT_EQ(dev.cmd(DCMD_FIP_TST_IRQ, buf), 0);
    EXPECT_EQ(buf[0] & 0x20, 0x20) << "interrupt test";
    ASSERT_EQ(dev.cmd(DCMD_FIP_TST_REG, buf, {0xDC, 0xBA}), 0);
    EXPECT_EQ(buf[0], 0xDC);
    EXPECT_EQ(buf[1], 0xBA);
    ASSERT_EQ(dev.w_phy(1, std::vector<uint8_t>(128, 0)), 0x00);
    ASSERT_EQ(dev.cmd(DCMD_FIP_TST_TIMER, buf, {0xFE, 0xFF}), 0);
    int count = buf[0] * 256 + buf[1];
    EXPECT_GE(count, 1590);
    EXPECT_LE(count, 1610);

    // Validation, noise management, medium validation.
    ASSERT_EQ(dev.cmd(DCMD_FIP_VALID, buf), 0);
    EXPECT_EQ(buf[0] & 0x80, 0);
    EXPECT_EQ(buf[1] & 0x01, 0x01);
    EXPECT_EQ(dev.status(DCMD_FIP_NOISE_MANAGEMENT, {0x01, 0x00}), 0x00);
    EXPECT_EQ(dev.cmd(DCMD_FIP_FIELDUAL_VALID_MEDIUM, buf, {0x75, 0x00}), 0);

    // TN_RUN_BA on a station without the arbiter function: the bus arbiter
    // mode error, BA_Status 0.
    EXPECT_EQ(dev.status(DCMD_FIP_START_BA, {0x00, 0x00}), 0x8D);
    ASSERT_EQ(dev.cmd(DCMD_FIP_GET_MEDIUM, buf), 0);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1 + 16] << 8 | buf[1 + 17], 0x0000);
    EXPECT_EQ(buf[1 + 18] << 8 | buf[1 + 19], 0x0003);

    // TN_STOP: reset, and the station is no longer started.
    ASSERT_TRUE(dev.reset());
    ASSERT_EQ(dev.cmd(DCMD_FIP_VALID, buf), 0);
    EXPECT_EQ(buf[0], 0x86);
    EXPECT_EQ(drv.output().find("fipmodel: misuse"), std::string::npos) << drv.output();
}

TEST(ControllerStart, AControllerFaultReachesTheClientAsTheHandlerResult)
{
    struct Case {
        const char* faults;
        int result;
        int byte0;
    } cases[] = {
        {"never-sv", EBUSY, 0x00},    // wait_sv ran out: the reply holds the request bytes
        {"stay-busy", EBUSY, 0x00},   // busy at the start
        {"refuse=0x85", 0, 0x85},     // the refusal travels in the status byte
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.faults);
        DriverProcess drv(tarnova_test::Env{{"FIP_MODEL_CONTROLLER_FAULTS", c.faults}, {"FIP_HOST_CLOCK_STEP_US", "1000"}});
        ASSERT_TRUE(drv.start()) << drv.output();
        drv.use_here();
        FipDevice dev;
        ASSERT_TRUE(dev.ok());
        std::vector<uint8_t> buf;
        EXPECT_EQ(dev.cmd(DCMD_FIP_START, buf, {0x00, 0x06}), c.result);
        EXPECT_EQ(buf[0], c.byte0);
    }
}
