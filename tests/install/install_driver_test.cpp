// The microcode loader and the installation end to end: fipdrv as a separate
// process with the board model behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <tarnova/conf.h>
#include <tarnova/fipcode.h>
#include <tarnova/install.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/vda.h>

#include "install/install_support.h"
#include "support/driver_process.h"

namespace {

class InstallDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver_ = std::make_unique<tarnova_test::DriverProcess>();
        ASSERT_TRUE(driver_->start()) << driver_->output();
        driver_->use_here();
        fd_ = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(0u, initTLS());
        ASSERT_EQ(0u, setTLSDeviceType(2));
        ASSERT_EQ(0u, setTLSDeviceHandle(static_cast<uint32_t>(fd_)));
    }
    void TearDown() override
    {
        clearTLSFipCodeAccess();
        if (fd_ >= 0) close(fd_);
        driver_.reset();
    }
    std::vector<uint8_t> read_memory()
    {
        std::vector<uint8_t> bytes(FIP_MEMORY_PAGES * FIP_PAGE_BYTES);
        for (uint32_t page = 0; page < FIP_MEMORY_PAGES; ++page) {
            EXPECT_EQ(0u, FIP_READ_PHY(static_cast<uint16_t>(page), &bytes[page * FIP_PAGE_BYTES])) << page;
        }
        return bytes;
    }

    std::unique_ptr<tarnova_test::DriverProcess> driver_;
    int fd_ = -1;
};

TEST_F(InstallDriver, LoadFipcodeWritesAndVerifiesEveryRecordAtEachSpeed)
{
    const struct {
        uint8_t speed;
        const uint8_t *image;
    } cases[] = {{0, fipcod6_3_txt}, {1, fipcod6_1_txt}, {3, fipcod6_5_txt}};
    for (const auto &t : cases) {
        SCOPED_TRACE(static_cast<int>(t.speed));
        FIP_USERCONF conf{};
        conf.speed = t.speed;
        uint16_t failed = 0xABCD;
        ASSERT_EQ(0u, LOAD_FIPCODE(&conf, &failed));
        EXPECT_EQ(0xABCD, failed);
        // Every record is in the controller as stored.
        const std::vector<uint8_t> memory = read_memory();
        const uint16_t records = static_cast<uint16_t>(t.image[0] | t.image[1] << 8);
        for (uint32_t i = 0; i < records; ++i) {
            const uint8_t *record = t.image + 2 + 130 * i;
            const uint32_t page = static_cast<uint32_t>(record[0] | record[1] << 8) / 64;
            ASSERT_EQ(0, memcmp(record + 2, &memory[page * 128], 128)) << "record " << i;
        }
    }
}

TEST_F(InstallDriver, InstalledStationMatchesTheReviewedImageAndStarts)
{
    FIP_USERCONF *conf = xml_to_fipuserconf(TARNOVA_FIXTURES "/install/golden_station.xml");
    ASSERT_NE(nullptr, conf);
    ASSERT_EQ(0u, setTLSFipUserConf(conf));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0u, INSTALL_FIPCODE_CONF());
    testing::internal::GetCapturedStdout();
    install_test::expect_same_dump(install_test::read_file(TARNOVA_FIXTURES "/install/golden_memory.txt"),
                                   install_test::memory_dump(read_memory()));

    // The controller takes the configuration: it starts, and finds the
    // produced variable (access key 11) and the consumed one (key 12).
    ASSERT_EQ(0u, _VDA_FULLFIP_RESET(2, fd_));
    ASSERT_EQ(0u, FIP_START_CIRCUIT());
    uint8_t value[126] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0u, FIP_WRITE_VAR(11, value));
    EXPECT_EQ(VTL_ERR_FIPCODE_NON_PRODUCING, FIP_WRITE_VAR(12, value));

    // Both macrocycle programs start where the layout placed them; a word that
    // is no program start is refused.
    const FIPCODE_CONF *c = getTLSFipCodeConf();
    ASSERT_NE(0ul, c->fip_prog_ba1_addr);
    ASSERT_NE(0ul, c->fip_prog_ba2_addr);
    const uint16_t mac1 = static_cast<uint16_t>(c->fip_prog_ba1_addr - c->fip_config_ba_addr);
    const uint16_t mac2 = static_cast<uint16_t>(c->fip_prog_ba2_addr - c->fip_config_ba_addr);
    EXPECT_NE(0u, FIP_START_BA(static_cast<uint16_t>(mac1 + 1)));
    EXPECT_EQ(0u, FIP_START_BA(mac1));
    EXPECT_EQ(0u, FIP_CHANGE_MACROCYCLE(mac2));
    EXPECT_EQ(0u, FIP_STOP_BA());

    // Messages go out on the periodic channel the configuration declares.
    // Messages are taken on the channels whose emission FIFOs were built (0
    // and 3), and refused on any other.
    FIP_MSG_FRAME frame{};
    frame.length = static_cast<uint16_t>((FIP_MSG_ADDRESS_SIZE + 4) << 8);  // big-endian
    frame.destination_identifier = 0x0003;                                  // 0x0300 big-endian
    frame.source_identifier = 0x1002;                                       // 0x0210 big-endian
    memcpy(frame.data, "ping", 4);
    uint8_t status = 0xEE;
    EXPECT_EQ(0u, FIP_WRITE_MSG(3, &frame, &status));
    EXPECT_EQ(0u, FIP_WRITE_MSG(0, &frame, &status));
    EXPECT_EQ(VTL_ERR_FIPCODE_UNKNOWN_SEND_FIFO, FIP_WRITE_MSG(5, &frame, &status));
}

}  // namespace
