// The load when the layout record cannot be allocated. The test executable
// takes the place of the allocator's calloc to refuse that one allocation; the
// address sanitizer owns the allocator, so sanitizer builds do not build this
// test (tests/lifecycle/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <fiphost/client.h>
#include <tarnova/context.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/vda.h>

#include "station_support.h"
#include "support/driver_process.h"

namespace {
bool refuse_layout = false;
}

extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *calloc(size_t count, size_t size)
{
    if (refuse_layout && count == 1 && size == sizeof(FIPCODE_CONF)) {
        refuse_layout = false;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

namespace {

TEST(LoadWithoutMemory, LayoutRecordRefusedReleasesTheBoardAndTheConfiguration)
{
    tarnova_test::DriverProcess driver(tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}});
    ASSERT_TRUE(driver.start()) << driver.output();
    driver.use_here();

    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    refuse_layout = true;
    testing::internal::CaptureStdout();
    uint32_t status = TN_RUN(TN_FORMAT_XML, lifecycle::sample_conf(0, "2M5").c_str());
    std::vector<std::string> lines = lifecycle::split_lines(testing::internal::GetCapturedStdout());
    refuse_layout = false;
    EXPECT_EQ(status, static_cast<uint32_t>(ENOMEM));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "step 5 / 8 ") << "nothing is printed after the fifth step";
    // The descriptor is closed before its record goes; the context went with
    // the configuration it points into.
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
    EXPECT_TRUE(lifecycle::only_the_block_left());
    // The thread keeps its block: the next calls find no descriptor.
    EXPECT_EQ(TN_DEVICE_CLOSE(), VTL_ERR_VDA_CLOSE);
    // A new open runs the configuration.
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TN_RUN(TN_FORMAT_XML, lifecycle::sample_conf(0, "2M5").c_str()), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
}

}  // namespace
