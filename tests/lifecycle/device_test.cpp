// Opening and closing the thread's board, and the board-level calls, against
// fipdrv on the board model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <fiphost/client.h>
#include <tarnova/conf.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include "station_support.h"
#include "support/driver_process.h"

namespace {

// Packed members are copied out before gtest binds references to them.
template <typename T>
T val(T x)
{
    return x;
}

TEST(DeviceWithoutBoard, GuardAnswersForAThreadWithoutContext)
{
    std::thread([] {
        EXPECT_EQ(TN_DEVICE_CLOSE(), VTL_ERR_FCA_THREAD_STORAGE);
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
    }).join();
}

TEST(DeviceWithoutBoard, PortableTypeIsRefusedAndTheContextStays)
{
    ASSERT_EQ(initTLS(), 0u);
    ASSERT_EQ(setTLSDeviceType(BOARD_PCI), 0u);
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    FIP_DEVICECONF *device = getTLSFipDeviceConf();
    EXPECT_EQ(TN_DEVICE_OPEN(BOARD_PORTABLE, 1), VTL_ERR_VDA_OPEN);
    EXPECT_EQ(getTLSFipCodeAccess(), block);
    EXPECT_EQ(getTLSFipDeviceConf(), device);
    EXPECT_EQ(getTLSDeviceType(), BOARD_PCI);
    clearTLSFipCodeAccess();
}

// A board of type 1 on the model.
class Device : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(driver_.start()) << driver_.output();
        driver_.use_here();
    }
    void TearDown() override
    {
        if (getTLSFipCodeAccess())
            clearTLSFipCodeAccess();  // closes no descriptor: each test closes its own
        EXPECT_EQ(fiphost_client_live_opens(), 0u) << "a descriptor of \"/dev/fip\" was left open";
        EXPECT_TRUE(driver_.running()) << "the driver ended on its own:\n" << driver_.output();
    }

    tarnova_test::DriverProcess driver_{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
};

TEST_F(Device, OpenAndCloseTwice)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_EQ(getTLSDeviceType(), BOARD_PCI);
    EXPECT_EQ(getTLSDeviceIndex(), 1);
    EXPECT_EQ(getTLSDeviceIsUsed(), 0);
    EXPECT_NE(getTLSDeviceHandle(), FIP_NO_DEVICE_HANDLE);
    EXPECT_EQ(fiphost_client_live_opens(), 1u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
    // The thread keeps its block; the record it then gets holds no descriptor.
    EXPECT_NE(getTLSFipCodeAccess(), nullptr);
    EXPECT_EQ(TN_DEVICE_CLOSE(), VTL_ERR_VDA_CLOSE);
}

TEST_F(Device, FailedOpensHoldNoDescriptor)
{
    const struct {
        uint32_t type;
        uint8_t index;
    } cases[] = {{BOARD_PCI, 2}, {BOARD_PCIE, 1}, {14, 1}, {0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(TN_DEVICE_OPEN(c.type, c.index), VTL_ERR_VDA_OPEN) << c.type << "/" << int(c.index);
        EXPECT_EQ(getTLSDeviceHandle(), FIP_NO_DEVICE_HANDLE);
        EXPECT_EQ(getTLSDeviceType(), c.type);
        EXPECT_EQ(getTLSDeviceIndex(), c.index);
        EXPECT_EQ(fiphost_client_live_opens(), 0u);
    }
}

TEST_F(Device, SecondOpenClosesTheOldDescriptorAndReleasesTheRecords)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    uint32_t first = getTLSDeviceHandle();
    FIP_USERCONF *conf = xml_to_fipuserconf(lifecycle::sample_conf(0, "2M5").c_str());
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(setTLSFipUserConf(conf), 0u);
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_NE(getTLSDeviceHandle(), first);
    EXPECT_EQ(getTLSFipUserConf(), nullptr);
    EXPECT_EQ(fiphost_client_live_opens(), 1u);
    // A failed open closes the old descriptor as well.
    EXPECT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 2), VTL_ERR_VDA_OPEN);
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
}

TEST_F(Device, OpenKeepsADescriptorMarkedInUse)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    int kept = static_cast<int>(getTLSDeviceHandle());
    ASSERT_EQ(setTLSDeviceIsUsed(1), 0u);
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_EQ(fiphost_client_live_opens(), 2u);
    EXPECT_EQ(VDA_CLOSE_DEVICE(BOARD_PCI, kept), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
}

// Closing with a configuration and its run-time context still in place (no
// TN_STOP) releases them all; the leak sanitizer of the host-asan build checks
// that nothing stays allocated.
TEST_F(Device, CloseWithAConfigurationStillInPlaceReleasesEverything)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    FIP_USERCONF *conf = xml_to_fipuserconf(lifecycle::sample_conf(0, "2M5").c_str());
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(setTLSFipUserConf(conf), 0u);
    ASSERT_EQ(setTLSFipContext(create_fip_context(conf)), 0u);
    ASSERT_NE(getTLSFipContext(), nullptr);
    ASSERT_NE(getTLSFipCodeConf(), nullptr);
    ASSERT_EQ(setTLSNetworkConf(static_cast<uint16_t *>(calloc(64, sizeof(uint16_t)))), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_TRUE(lifecycle::only_the_block_left());
}

TEST_F(Device, LedAndDeviceRecordThroughBothPaths)
{
    // No board opened by this thread: each call opens "/dev/fip" for itself.
    uint64_t opens = fiphost_client_total_opens();
    EXPECT_EQ(TN_SET_RGB_LED(BOARD_PCI, 1, 0xFF), 0u);
    uint32_t value = 0;
    EXPECT_EQ(TN_GET_RGB_LED(BOARD_PCI, 1, &value), 0u);
    EXPECT_EQ(value, 0x7Fu);
    EXPECT_EQ(fiphost_client_total_opens(), opens + 2);
    FIP_DEVICECONF record;
    memset(&record, 0xAA, sizeof record);
    EXPECT_EQ(TN_GET_DEVICECONF(BOARD_PCI, 1, &record), 0u);
    EXPECT_EQ(record.device_is_used, 0);
    EXPECT_EQ(val(record.fip_speed), 2u);

    // The thread's descriptor serves the thread's own board.
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    opens = fiphost_client_total_opens();
    for (uint8_t v : {0x00, 0x01, 0x2A, 0x55, 0x80, 0xFF}) {
        EXPECT_EQ(TN_SET_RGB_LED(BOARD_PCI, 1, v), 0u);
        EXPECT_EQ(TN_GET_RGB_LED(BOARD_PCI, 1, &value), 0u);
        EXPECT_EQ(value, v & 0x7Fu) << int(v);
    }
    memset(&record, 0xAA, sizeof record);
    EXPECT_EQ(TN_GET_DEVICECONF(BOARD_PCI, 1, &record), 0u);
    EXPECT_EQ(record.device_is_used, 1);
    EXPECT_EQ(val(record.device_handle), getTLSDeviceHandle());
    EXPECT_EQ(val(record.fip_speed), 2u);
    EXPECT_EQ(fiphost_client_total_opens(), opens) << "no further open for the thread's own board";

    // Another index goes the per-call way and is not the thread's.
    EXPECT_EQ(TN_GET_DEVICECONF(BOARD_PCI, 2, &record), VTL_ERR_VDA_LOCAL_OPEN);
    EXPECT_EQ(record.device_is_used, 0);
    EXPECT_EQ(TN_GET_RGB_LED(BOARD_PCI, 2, &value), VTL_ERR_VDA_LOCAL_OPEN);

    uint8_t count = 0;
    EXPECT_EQ(TN_GET_DEVICES_NUMBER(&count), 0u);
    EXPECT_EQ(count, 1);
    FIP_DEVICECONF list[12];
    count = 0;
    EXPECT_EQ(TN_GET_DEVICES_LIST(list, &count), 0u);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(val(list[0].device_type), BOARD_PCI);
    EXPECT_EQ(list[0].device_index, 1);
    EXPECT_EQ(list[0].device_is_used, 0);

    EXPECT_EQ(TN_GET_RGB_LED(BOARD_PCI, 1, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_GET_DEVICECONF(BOARD_PCI, 1, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_GET_DEVICES_NUMBER(nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_GET_DEVICES_LIST(list, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
}

// A record whose open failed holds no descriptor and never serves: the
// per-call path opens the board for the request.
TEST_F(Device, RecordWithoutDescriptorUsesThePerCallPath)
{
    ASSERT_EQ(initTLS(), 0u);
    FIP_DEVICECONF *own = getTLSFipDeviceConf();
    ASSERT_NE(own, nullptr);
    own->device_type = BOARD_PCI;
    own->device_index = 1;
    own->device_handle = FIP_NO_DEVICE_HANDLE;
    uint32_t value = 0;
    EXPECT_EQ(TN_SET_RGB_LED(BOARD_PCI, 1, 0x15), 0u);
    EXPECT_EQ(TN_GET_RGB_LED(BOARD_PCI, 1, &value), 0u);
    EXPECT_EQ(value, 0x15u);
    FIP_DEVICECONF record;
    EXPECT_EQ(TN_GET_DEVICECONF(BOARD_PCI, 1, &record), 0u);
    EXPECT_EQ(record.device_is_used, 0);
}

}  // namespace
