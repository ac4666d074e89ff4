// The station operations end to end: station 0 of the test network driven
// through the library on one fipdrv, station 1 driven by plain requests on a
// second fipdrv, both boards on one emulated bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <tarnova/fipcode.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include "bus/eventually.h"
#include "bus/fip_device.h"
#include "bus/station_image.h"
#include "ops/loaded_station.h"
#include "support/driver_process.h"

namespace si = station_image;
using tarnova_test::DriverProcess;

namespace {

using Bytes = std::vector<uint8_t>;
using Event = std::pair<uint16_t, uint16_t>;

// Station 0 as the library sees it once the image is loaded: the variables
// with the access keys of the image, the two messages between the stations.
loaded::Station station0_records()
{
    loaded::Station s;
    s.variables = {{si::kVar0, 4, 11, 1, 0},
                   {si::kAper, 3, 12},
                   {si::kVar1, 2, 13, 0, 1},
                   {si::kStamped, 2, 14, 2, 0}};
    s.messages = {{0x8427, 0, 0x8426, 0}, {0x8426, 0, 0x8427, 0}};
    s.tags = {{"out", 1, FIP_TAG_TYPE_UINT16, 0, si::kVar0, 8, 23, 0},
              {"in", 2, FIP_TAG_TYPE_INT16, 1, si::kVar1, 0, 15, 1}};
    return s;
}

// An emission frame: control and length most significant byte first.
FIP_MSG_FRAME frame_of(uint16_t dest, uint16_t src, const std::string &text)
{
    FIP_MSG_FRAME f;
    memset(&f, 0, sizeof f);
    uint8_t *b = reinterpret_cast<uint8_t *>(&f);
    uint16_t length = uint16_t(6 + text.size());
    b[1] = 0x10;
    b[2] = uint8_t(length >> 8);
    b[3] = uint8_t(length);
    b[4] = uint8_t(dest >> 8);
    b[5] = uint8_t(dest);
    b[7] = uint8_t(src >> 8);
    b[8] = uint8_t(src);
    memcpy(f.data, text.data(), text.size());
    return f;
}

class OpsDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(drv0_.start()) << drv0_.output();
        ASSERT_TRUE(drv1_.start()) << drv1_.output();
        drv1_.use_here();
        station1_ = std::make_unique<FipDevice>();
        ASSERT_TRUE(station1_->ok());
        drv0_.use_here();
        fd_ = open("/dev/fip", O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(uint32_t(fd_)), 0u);
    }
    void TearDown() override
    {
        clearTLSFipCodeAccess();
        if (fd_ >= 0)
            close(fd_);
        station1_.reset();
        drv0_.stop();
        drv1_.stop();
        remove(medium_file_.c_str());
        rmdir(dir_.c_str());
    }

    // Station 0 through the library: image, reset, start, and the records.
    void bring_up_station0(si::Image image)
    {
        image.set(0x100, 2);   // station 0 receives on segment 0
        ASSERT_EQ(_VDA_FULLFIP_RESET(2, fd_), 0u);
        for (const auto &[page, bytes] : image.pages())
            ASSERT_EQ(FIP_WRITE_PHY(page, bytes.data()), 0u) << "page " << page;
        ASSERT_EQ(_VDA_FULLFIP_RESET(2, fd_), 0u);
        ASSERT_EQ(FIP_START_CIRCUIT(), 0u);
        ASSERT_TRUE(loaded::install(station0_records()));
    }

    // Reads station 0's events until one with `code` came (the ones read are kept).
    bool event_came(uint16_t code)
    {
        return eventually([&] {
            uint16_t c = 0, p = 0;
            while (TN_READ_EVT(&c, &p) == 0)
                events_.emplace_back(c, p);
            return std::any_of(events_.begin(), events_.end(), [&](const Event &e) { return e.first == code; });
        });
    }

    std::string dir_ = tarnova_test::make_temp_root();
    std::string medium_file_ = dir_ + "/medium";
    DriverProcess drv0_{{{"FIP_MODEL_BUS", "0@" + medium_file_}}};
    DriverProcess drv1_{{{"FIP_MODEL_BUS", "1@" + medium_file_}}};
    std::unique_ptr<FipDevice> station1_;
    int fd_ = -1;
    std::vector<Event> events_;
};

TEST_F(OpsDriver, VariablesMessagesAndTheArbiterBetweenTwoStations)
{
    si::Image image1 = si::station1(false);
    si::build_fifo(image1, 0);   // station 1 emits on channel 0 as well
    ASSERT_TRUE(station1_->bring_up(image1));
    bring_up_station0(si::station0(true));

    // Before anything ran: the event FIFO is empty and the outputs stay.
    uint16_t code = 0xEEEE, parameter = 0xDDDD;
    EXPECT_EQ(TN_READ_EVT(&code, &parameter), VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY);
    EXPECT_EQ(code, 0xEEEE);
    EXPECT_EQ(parameter, 0xDDDD);

    ASSERT_EQ(TN_DEF_VAR_EVENT(si::kVar0, FIP_EVT_SEND_VAR_P), 0u);
    uint8_t value[126] = {0xCA, 0xFE, 0xBA, 0xBE, 0x77};
    ASSERT_EQ(TN_WRITE_VAR(si::kVar0, value), 0u);
    EXPECT_EQ(loaded::cached(si::kVar0), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));
    EXPECT_EQ(TN_WRITE_VAR(0x4242, value), VTL_ERR_FCA_NO_ACCESS_KEY);
    ASSERT_EQ(station1_->w_var(11, {0x12, 0x34}), 0x00);

    FIP_MSG_FRAME hello = frame_of(0x8427, 0x8426, "hello");
    ASSERT_EQ(TN_WRITE_MSG(0, &hello), 0u);
    FIP_MSG_CTX *sent = TN_GET_MSG_CTX_PTR(0x8427, 0, 0x8426, 0);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->data_length, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sent->data), 5), "hello");

    ASSERT_EQ(TN_RUN_BA(1), 0u);
    FIP_MEDIUM_STATUS medium;
    ASSERT_EQ(TN_GET_MEDIUM(&medium), 0u);
    EXPECT_NE(medium.BA_Status, 0) << "started";

    // Station 1's variable arrives at station 0, station 0's at station 1.
    FIP_VAR_VALUE v;
    uint8_t prompt = 0, refreshed = 0;
    ASSERT_TRUE(eventually([&] { return TN_READ_VAR(si::kVar1, &v, &prompt, &refreshed) == 0; }));
    EXPECT_EQ(v.length, 2);
    EXPECT_EQ(loaded::cached(si::kVar1), (Bytes{0x12, 0x34}));
    Bytes d;
    ASSERT_TRUE(eventually([&] { return station1_->r_var(12, d) == 0x00; }));
    ASSERT_GE(d.size(), 6u);
    EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 6), (Bytes{0xCA, 0xFE, 0xBA, 0xBE}));

    // The message was sent (SEND_MSG with a good report) and station 0's
    // produced variable raises the event it was given.
    ASSERT_TRUE(event_came(FIP_EVT_SEND_MSG));
    ASSERT_TRUE(event_came(FIP_EVT_SEND_VAR_P));
    for (const Event &e : events_) {
        if (e.first == FIP_EVT_SEND_MSG) {
            EXPECT_TRUE(FIP_EVT_SEND_MSG_OK(e.second)) << std::hex << e.second;
        }
        if (e.first == FIP_EVT_SEND_VAR_P) {
            EXPECT_EQ(e.second, 11) << "the variable's access key";
        }
    }
    EXPECT_TRUE(std::any_of(events_.begin(), events_.end(),
                            [](const Event &e) { return e.first == FIP_EVT_BA_ACTIVITY; }));

    // A message from station 1 is read at station 0 and kept with its message.
    std::vector<uint8_t> req = {0, 0};
    FIP_MSG_FRAME back = frame_of(0x8426, 0x8427, "answer!");
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&back);
    req.insert(req.end(), raw, raw + 6 + 10 + 7);
    ASSERT_EQ(station1_->status(DCMD_FIP_W_MSG, req), 0x00);
    ASSERT_TRUE(event_came(FIP_EVT_RECEIVE_MSG));
    FIP_MSG_FRAME got;
    ASSERT_EQ(TN_READ_MSG(&got), 0u);
    EXPECT_EQ(got.length, 7);
    FIP_MSG_CTX *received = TN_GET_MSG_CTX_PTR(0x8426, 0, 0x8427, 0);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->data_length, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(received->data), 7), "answer!");
    EXPECT_EQ(TN_READ_MSG(&got), VTL_ERR_FIPCODE_RECEIVE_FIFO_EMPTY);

    // An urgent aperiodic request for station 0's variable.
    uint8_t aper[126] = {1, 2, 3};
    ASSERT_EQ(TN_WRITE_VAR(si::kAper, aper), 0u);
    ASSERT_EQ(TN_SEND_APER(si::kAper, 1), 0u);
    ASSERT_TRUE(event_came(FIP_EVT_SEND_APU));

    // Stopped: the medium says so, and the FIFO drains to empty.
    ASSERT_EQ(TN_STOP_BA(), 0u);
    ASSERT_EQ(TN_GET_MEDIUM(&medium), 0u);
    EXPECT_EQ(medium.BA_Status, 0);
    uint32_t status;
    while ((status = TN_READ_EVT(&code, &parameter)) == 0) {
    }
    EXPECT_EQ(status, VTL_ERR_FIPCODE_EVENT_FIFO_EMPTY);
}

TEST_F(OpsDriver, MacrocycleChangeAndMediumCommandOnTheBoard)
{
    ASSERT_TRUE(station1_->bring_up(si::station1(false)));
    bring_up_station0(si::station0(true));
    EXPECT_EQ(TN_SET_MEDIUM_CMD(0x75), 0u);
    uint8_t list[70];
    memset(list, 0x5A, sizeof list);
    EXPECT_EQ(TN_READ_LSTPRESENT(list), 0u);
    EXPECT_EQ(list[0], 0x5A) << "no presence list on this network";
    ASSERT_EQ(TN_RUN_BA(1), 0u);
    ASSERT_TRUE(event_came(FIP_EVT_BA_ACTIVITY));
    EXPECT_EQ(TN_CHANGE_MACROCYCLE(1), 0u);
    EXPECT_EQ(TN_ACQ_EOC(2), VTL_ERR_FCA_ACK_EOC);
    EXPECT_EQ(TN_STOP_BA(), 0u);
}

// Tags travel as their variables: written at station 0 into its produced
// variable, read from the board for the consumed one.
TEST_F(OpsDriver, TagsTravelInTheirVariables)
{
    ASSERT_TRUE(station1_->bring_up(si::station1(false)));
    bring_up_station0(si::station0(true));
    uint16_t out = 0xABCD;
    ASSERT_EQ(TN_WRITE_TAG_BY_NAME("out", &out), 0u);
    ASSERT_EQ(station1_->w_var(11, {0xFE, 0xFF}), 0x00);   // -2, least significant byte first
    ASSERT_EQ(TN_RUN_BA(1), 0u);

    Bytes d;
    ASSERT_TRUE(eventually([&] { return station1_->r_var(12, d) == 0x00; }));
    ASSERT_GE(d.size(), 6u);
    EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 6), (Bytes{0x00, 0xAB, 0xCD, 0x00}));

    int16_t in = 0;
    ASSERT_TRUE(eventually([&] { return TN_READ_TAG(2, &in) == 0; }));
    EXPECT_EQ(in, -2);
    EXPECT_EQ(TN_WRITE_TAG(2, &in), VTL_ERR_TN_ACCESS_RIGHTS);
    EXPECT_EQ(TN_STOP_BA(), 0u);
}

}  // namespace
