// Two stations of the test network run from their configuration files, one
// fipdrv each on one emulated bus: station 0 (the arbiter) in this process,
// station 1 in a child process (a process drives one board). Tags travel in
// their variables both ways, and a message goes to station 1 and comes back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include "bus/eventually.h"
#include "support/driver_process.h"
#include "support/station_process.h"

namespace {

// Connects two processes over one emulated bus and compares what each of them sees of the other.
// The fixture starts both drivers and then forks; the child reports its start status through one
// pipe and keeps serving until the other pipe is closed. The test waits for that status before it
// starts its own station and the arbiter, compares tag values, then sends a message whose answer
// carries a tag value back. The fork comes before this process opens its board, so the child
// begins with no board state inherited.
constexpr uint16_t kPumpA = 0x8426;   // produced by station 0
constexpr uint16_t kPumpB = 0x8427;   // produced by station 1

std::string conf(int station)
{
    return std::string(TARNOVA_SOURCE_DIR) + "/conf/sta" + std::to_string(station) + "_worldfip_2M5.xml";
}

// Builds the frame byte by byte, high byte first, with everything not set here left zero. The
// length counts the six bytes from offset 4 to 9 plus the data, so four data bytes give 10, stored
// as 0x00 0x0A. n is not checked against the size of f.data; the callers here pass at most 204.
FIP_MSG_FRAME frame_of(uint16_t dest, uint16_t src, const uint8_t *data, uint16_t n)
{
    FIP_MSG_FRAME f;
    memset(&f, 0, sizeof f);
    uint8_t *b = reinterpret_cast<uint8_t *>(&f);
    uint16_t length = uint16_t(6 + n);
    b[2] = uint8_t(length >> 8);
    b[3] = uint8_t(length);
    b[4] = uint8_t(dest >> 8);
    b[5] = uint8_t(dest);
    b[7] = uint8_t(src >> 8);
    b[8] = uint8_t(src);
    memcpy(f.data, data, n);
    return f;
}

// Station 1: runs its configuration and writes its own tags, then answers
// every message it receives with the message's data followed by the value of
// tag 101 (station 0's pump temperature, read from the board), until the
// parent lets it go. Exit status 0 when every call succeeded.
tarnova_test::StationProcess::Steps station1()
{
    // In the station's process: whether every answer succeeded.
    static bool answered = true;
    tarnova_test::StationProcess::Steps steps;
    steps.start = [] {
        uint32_t status = TN_DEVICE_OPEN(BOARD_PCI, 1);
        if (status == 0)
            status = TN_RUN(TN_FORMAT_XML, conf(1).c_str());
        float temperature = 21.5f;
        uint16_t pressure = 0x1234;
        if (status == 0)
            status = TN_WRITE_TAG_BY_NAME("TB.PumpTemperature", &temperature);
        if (status == 0)
            status = TN_WRITE_TAG(108, &pressure);
        return status;
    };
    steps.serve = [] {
        uint16_t code = 0, parameter = 0;
        while (TN_READ_EVT(&code, &parameter) == 0) {
            if (code != FIP_EVT_RECEIVE_MSG)
                continue;
            FIP_MSG_FRAME in;
            if (TN_READ_MSG(&in) != 0 || in.length > 200) {
                answered = false;
                continue;
            }
            uint8_t data[256];
            memcpy(data, in.data, in.length);
            float seen = 0;
            if (TN_READ_TAG(101, &seen) != 0)
                answered = false;
            memcpy(data + in.length, &seen, sizeof seen);
            FIP_MSG_FRAME out = frame_of(kPumpA, kPumpB, data, uint16_t(in.length + sizeof seen));
            if (TN_WRITE_MSG(0, &out) != 0)
                answered = false;
        }
        usleep(1000);
    };
    steps.stop = [] {
        uint32_t stopped = TN_STOP() | TN_DEVICE_CLOSE();
        return stopped != 0 ? stopped : answered ? 0u : 1u;
    };
    return steps;
}

class StationRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus_dir_.empty());
        for (int s = 0; s < 2; ++s) {
            drivers_[s] = tarnova_test::bus_station_driver(s, bus_dir_);
            ASSERT_TRUE(drivers_[s]->start()) << drivers_[s]->output();
        }
        station1_ = std::make_unique<tarnova_test::StationProcess>(drivers_[1]->root(), station1());
    }
    void TearDown() override
    {
        TN_STOP();
        TN_DEVICE_CLOSE();
        station1_.reset();
        for (auto &d : drivers_)
            d.reset();
        std::error_code ec;
        std::filesystem::remove_all(bus_dir_, ec);
    }

    std::string bus_dir_ = tarnova_test::make_temp_root();
    std::unique_ptr<tarnova_test::DriverProcess> drivers_[2];
    std::unique_ptr<tarnova_test::StationProcess> station1_;
};

TEST_F(StationRun, TagsAndMessagesBetweenTwoRunningStations)
{
    ASSERT_EQ(station1_->run_status(), 0u) << "station 1 runs";
    drivers_[0]->use_here();
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(TN_RUN(TN_FORMAT_XML, conf(0).c_str()), 0u);

    float temperature = 42.5f;
    uint16_t pressure = 0xBEEF;
    ASSERT_EQ(TN_WRITE_TAG_BY_NAME("TA.PumpTemperature", &temperature), 0u);
    ASSERT_EQ(TN_WRITE_TAG(103, &pressure), 0u);
    EXPECT_EQ(TN_WRITE_TAG(106, &temperature), VTL_ERR_TN_ACCESS_RIGHTS) << "station 1's tags are read-only here";
    ASSERT_EQ(TN_RUN_BA(1), 0u);
    FIP_MEDIUM_STATUS medium;
    ASSERT_EQ(TN_GET_MEDIUM(&medium), 0u);
    EXPECT_NE(medium.BA_Status, 0);

    // Station 1's tags, read from the board.
    float b_temperature = 0;
    uint16_t b_pressure = 0;
    ASSERT_TRUE(eventually([&] { return TN_READ_TAG(106, &b_temperature) == 0 && b_temperature == 21.5f; }));
    ASSERT_EQ(TN_READ_TAG_BY_NAME("TB.PumpPressure", &b_pressure), 0u);
    EXPECT_EQ(b_pressure, 0x1234);

    // A message to station 1, and its answer.
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    FIP_MSG_FRAME out = frame_of(kPumpB, kPumpA, ping, sizeof ping);
    ASSERT_EQ(TN_WRITE_MSG(0, &out), 0u);
    FIP_MSG_CTX *sent = TN_GET_MSG_CTX_PTR(kPumpB, 0, kPumpA, 0);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->data_length, 4);

    FIP_MSG_FRAME in;
    bool answered = eventually([&] {
        uint16_t code = 0, parameter = 0;
        while (TN_READ_EVT(&code, &parameter) == 0)
            if (code == FIP_EVT_RECEIVE_MSG && TN_READ_MSG(&in) == 0)
                return true;
        return false;
    });
    ASSERT_TRUE(answered);
    ASSERT_EQ(in.length, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in.data), 4), "ping");
    float echoed = 0;
    memcpy(&echoed, in.data + 4, sizeof echoed);
    EXPECT_EQ(echoed, 42.5f) << "station 1 read station 0's tag";
    FIP_MSG_CTX *received = TN_GET_MSG_CTX_PTR(kPumpA, 0, kPumpB, 0);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->data_length, 8);

    EXPECT_EQ(TN_STOP_BA(), 0u);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_EQ(station1_->finish(), 0) << "station 1 answered, stopped and closed";
}

}  // namespace
