// The printouts and dumps of a station whose configuration was really loaded
// on the board model (TN_RUN through fipdrv): every table printed in full and
// in bounds, and the memory dumps showing what the installer wrote.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include <tarnova/tarnova.h>

#include "support/driver_process.h"

namespace {

template <typename F>
std::string capture(F &&print)
{
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Loaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver_.start()) << driver_.output();
        driver_.use_here();
        ASSERT_EQ(TN_DEVICE_OPEN(1, 1), 0u);
        std::string conf = std::string(TARNOVA_SOURCE_DIR) + "/conf/sta0_worldfip_2M5.xml";
        uint32_t status = 0;
        std::string load = capture([&] { status = TN_RUN(0, conf.c_str()); });
        ASSERT_EQ(status, 0u) << GET_VTL_ERROR(status) << "\n" << load;
    }
    void TearDown() override
    {
        capture([] {
            TN_STOP();
            TN_DEVICE_CLOSE();
        });
        clearTLSFipCodeAccess();
    }
    tarnova_test::DriverProcess driver_{tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
};

TEST_F(Loaded, RecordPrintoutsShowTheLoadedTables)
{
    std::string out = capture(dbgPrintTLSFipCodeAccess);
    const FIPCODE_CONF *code = getTLSFipCodeConf();
    ASSERT_NE(code, nullptr);
    char line[128];
    snprintf(line, sizeof line, "    - device_handle  : %x \n", getTLSDeviceHandle());
    EXPECT_NE(out.find(line), std::string::npos);
    snprintf(line, sizeof line, "    - nb_variables               : %d \n", getTLSNbVariables());
    EXPECT_NE(out.find(line), std::string::npos);
    EXPECT_EQ(count_of(out, "            - identifier         : 0x"), getTLSNbVariables());
    snprintf(line, sizeof line, "        - FIP_Base_1             : 0x%04x \n", getTLSNetworkConf()[1]);
    EXPECT_NE(out.find(line), std::string::npos);
    EXPECT_EQ(count_of(out, "        - frame_descriptor number "), code->max_id_number);
    EXPECT_EQ(count_of(out, "        - variable_descriptor number "), size_t(code->var_number));
    size_t channels = 0;
    for (uint8_t required : code->fifo_emission_required)
        channels += required != 0;
    EXPECT_EQ(count_of(out, "    - messaging_fifo_emission n "), channels);
    EXPECT_EQ(out.find("unallocated"), std::string::npos) << "a loaded station has every record";
}

TEST_F(Loaded, ZoneDumpShowsTheNetworkBlockAsStored)
{
    std::string out = capture(test_read_fipcode_conf_fullfip_memory);
    // Thirty header lines: fifteen zones, the FIFO start addresses among them.
    EXPECT_EQ(count_of(out, "\n//** "), 30u) << out.substr(0, 2000);
    // Page 128 holds the network block, each word most significant byte first;
    // the dump takes the first byte of a pair as the low one.
    const uint16_t *net = getTLSNetworkConf();
    std::string page;
    char field[32];
    for (int i = 0; i < 64; ++i) {
        if (i % 16 == 0) {
            snprintf(field, sizeof field, "\n Adr(%08xh) ", 0x2000 + i);
            page += field;
        }
        snprintf(field, sizeof field, "%04xh ", unsigned(((net[i] & 0xFF) << 8) | (net[i] >> 8)));
        page += field;
    }
    EXPECT_NE(out.find("\n//** FIP_NETWORK_CONF - FIP_CONF_RESEAU: 0x00002000 <=> mem_page: 128\n" + page + "\n"),
              std::string::npos)
        << out.substr(0, 3000);
}

TEST_F(Loaded, StationTimesOfTheConfiguration)
{
    std::string out = capture(test_fipuserconf_times);
    EXPECT_EQ(out.rfind("speed            : 2.5 Mb/s\n", 0), 0u) << out;
    EXPECT_NE(out.find("silence_time     : "), std::string::npos);
    EXPECT_NE(out.find("turn_around_time : "), std::string::npos);
}

}  // namespace
