// Station lifecycle end to end: fipdrv on the board model, the library opening
// the board, running a configuration, stopping and closing; and the refusals
// and failure paths on the way.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <fiphost/client.h>
#include <tarnova/fipcode.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include "support/driver_process.h"
#include "faults.h"
#include "station_support.h"

namespace {

// Packed members are copied out before gtest binds references to them.
template <typename T>
T val(T x)
{
    return x;
}


// A thread of its own: one that never set up a context.
template <typename F>
void on_fresh_thread(F fn)
{
    std::thread(fn).join();
}

bool nothing_loaded()
{
    FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
    return block && !block->fipuser_conf && !block->fip_context && !block->fipcode_conf;
}

// Without a board: the interface guard and the refusals that need no driver.
TEST(LifecycleWithoutBoard, GuardAnswersForAThreadWithoutContext)
{
    on_fresh_thread([] {
        EXPECT_EQ(TN_RUN(TN_FORMAT_XML, lifecycle::sample_conf(0, "2M5").c_str()), VTL_ERR_FCA_THREAD_STORAGE);
        EXPECT_EQ(TN_RUN(2, "whatever"), VTL_ERR_FCA_THREAD_STORAGE);  // the guard comes first
        EXPECT_EQ(TN_STOP(), VTL_ERR_FCA_THREAD_STORAGE);
        EXPECT_EQ(UNLOAD_CONF(), VTL_ERR_FCA_THREAD_STORAGE);
        EXPECT_EQ(TN_DEVICE_CLOSE(), VTL_ERR_FCA_THREAD_STORAGE);
        EXPECT_EQ(getTLSFipCodeAccess(), nullptr);
    });
}

// A board of type 1 on the model, at the speed of the sample configurations.
class Lifecycle : public testing::Test {
protected:
    void SetUp() override
    {
        faults::reset();
        ASSERT_TRUE(driver_.start()) << driver_.output();
        driver_.use_here();
        xml_ = lifecycle::sample_conf(0, "2M5");
        binary_ = driver_.root() + "/sta0.cnf";
        ASSERT_TRUE(lifecycle::write_binary_form(xml_, binary_));
    }
    void TearDown() override
    {
        faults::reset();
        FIPCODEACCESS_TLS *block = getTLSFipCodeAccess();
        if (block && block->fipdevice_conf && block->fipdevice_conf->device_handle != FIP_NO_DEVICE_HANDLE) {
            TN_STOP();
            TN_DEVICE_CLOSE();
        }
        EXPECT_EQ(fiphost_client_live_opens(), 0u) << "a descriptor of \"/dev/fip\" was left open";
        EXPECT_TRUE(driver_.running()) << "the driver ended on its own:\n" << driver_.output();
        EXPECT_FALSE(driver_.misused()) << driver_.output();
        driver_.stop();
    }

    // Runs the configuration and returns its status; the printed lines go to
    // *lines.
    uint32_t run(int32_t format, const std::string &path, std::vector<std::string> *lines = nullptr)
    {
        testing::internal::CaptureStdout();
        uint32_t status = TN_RUN(format, path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        if (lines)
            *lines = lifecycle::split_lines(out);
        return status;
    }

    tarnova_test::DriverProcess driver_{{{"FIP_MODEL_DEVICE_TYPE", "1"}, {"FIP_MODEL_SPEED", "2"}}};
    std::string xml_;
    std::string binary_;
};

TEST_F(Lifecycle, RunXmlAndBinaryFormsPrintingTheLoadSteps)
{
    struct Case {
        int32_t format;
        std::string path;
        bool arbiter;  // the binary form never makes the station the arbiter
    };
    for (const Case &c : {Case{TN_FORMAT_XML, xml_, true}, Case{TN_FORMAT_BINARY, binary_, false}}) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
        std::vector<std::string> lines;
        uint32_t status = run(c.format, c.path, &lines);
        ASSERT_EQ(status, 0u) << GET_VTL_ERROR(status);
        EXPECT_EQ(lines, lifecycle::load_lines(c.arbiter, c.arbiter ? lifecycle::testp_instructions(xml_) : 0));
        EXPECT_NE(getTLSFipUserConf(), nullptr);
        EXPECT_NE(getTLSFipContext(), nullptr);
        EXPECT_NE(getTLSNetworkConf(), nullptr);
        EXPECT_EQ(TN_STOP(), 0u);
        EXPECT_TRUE(nothing_loaded());
        EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
        EXPECT_EQ(fiphost_client_live_opens(), 0u);
    }
}

// The bus arbiter starts only at a station with the arbiter function (the
// binary form never has it); elsewhere the controller answers its bus arbiter
// mode error.
TEST_F(Lifecycle, BusArbiterStartsOnlyAtAnArbiterStation)
{
    struct Case {
        int32_t format;
        std::string path;
        uint32_t status;
        bool running;
    } cases[] = {{TN_FORMAT_XML, xml_, 0u, true}, {TN_FORMAT_BINARY, binary_, 0x6000000Du, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
        uint32_t status = run(c.format, c.path);
        ASSERT_EQ(status, 0u) << GET_VTL_ERROR(status);
        EXPECT_EQ(TN_RUN_BA(1), c.status);
        FIP_MEDIUM_STATUS medium;
        memset(&medium, 0, sizeof medium);
        ASSERT_EQ(TN_GET_MEDIUM(&medium), 0u);
        EXPECT_EQ(val(medium.BA_Status) != 0, c.running);
        TN_STOP_BA();
        EXPECT_EQ(TN_STOP(), 0u);
        EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    }
}

TEST_F(Lifecycle, RunRefusals)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    const std::string missing = driver_.root() + "/missing.xml";
    struct Case {
        const char *what;
        int32_t format;
        std::string path;
        uint32_t status;
    } cases[] = {
        {"format 2", 2, xml_, VTL_ERR_PARSE_FILE_TYPE},
        {"format -1", -1, xml_, VTL_ERR_PARSE_FILE_TYPE},
        {"XML file missing", TN_FORMAT_XML, missing, VTL_ERR_PARSE_XML},
        {"binary file missing", TN_FORMAT_BINARY, missing, VTL_ERR_FCA_USER_CONF},
        {"XML read as binary", TN_FORMAT_BINARY, xml_, VTL_ERR_FCA_USER_CONF},
        {"binary read as XML", TN_FORMAT_XML, binary_, VTL_ERR_PARSE_XML},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines;
        EXPECT_EQ(run(c.format, c.path, &lines), c.status) << c.what;
        EXPECT_TRUE(lines.empty()) << c.what << ": nothing is loaded";
        EXPECT_TRUE(nothing_loaded()) << c.what;
    }
    // The board is still usable.
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
}

TEST_F(Lifecycle, RunWhileLoadedIsRefusedAndChangesNothing)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    FIP_USERCONF *conf = getTLSFipUserConf();
    FIP_CONTEXT *ctx = getTLSFipContext();
    FIPCODE_CONF *layout = getTLSFipCodeConf();
    std::vector<std::string> lines;
    EXPECT_EQ(run(TN_FORMAT_BINARY, binary_, &lines), VTL_ERR_VDA_IN_USE);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(getTLSFipUserConf(), conf);
    EXPECT_EQ(getTLSFipContext(), ctx);
    EXPECT_EQ(getTLSFipCodeConf(), layout);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(run(TN_FORMAT_BINARY, binary_), 0u) << "after TN_STOP the next configuration runs";
}

// A layout record that an earlier call created on first use (the medium
// read does so) gives way to the one the load allocates; the leak sanitizer
// of the host-asan build shows one left behind.
TEST_F(Lifecycle, LayoutRecordCreatedBeforeTheRunIsReplaced)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    FIP_MEDIUM_STATUS medium;
    EXPECT_EQ(FIP_GET_MEDIUM(&medium), VTL_ERR_FCA_NOMEM_CODECONF);
    ASSERT_NE(getTLSFipCodeAccess()->fipcode_conf, nullptr);
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    EXPECT_NE(getTLSNetworkConf(), nullptr);
    EXPECT_EQ(TN_STOP(), 0u);
}

// Index 2 is not served: the record holds no descriptor and the load fails at
// its reset, with nothing of the configuration kept.
TEST_F(Lifecycle, RunWithoutDescriptorFailsAtTheReset)
{
    EXPECT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 2), VTL_ERR_VDA_OPEN);
    EXPECT_EQ(getTLSDeviceHandle(), FIP_NO_DEVICE_HANDLE);
    std::vector<std::string> lines;
    EXPECT_EQ(run(TN_FORMAT_XML, xml_, &lines), VTL_ERR_VDA_INVALID_HANDLE);
    EXPECT_EQ(lines, (std::vector<std::string>{"LOAD CONFIGURATION", "step 1 / 8 ", "-> FIP_DEVICECONF TLS STORAGE",
                                               "step 2 / 8 ", "-> VDA_FULLFIP_RESET"}));
    EXPECT_TRUE(nothing_loaded());
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
}

TEST_F(Lifecycle, SecondOpenClosesTheOldDescriptorAndReleasesTheRecords)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    uint32_t first = getTLSDeviceHandle();
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_NE(getTLSDeviceHandle(), first);
    EXPECT_EQ(fiphost_client_live_opens(), 1u);
    EXPECT_TRUE(nothing_loaded());
    // The board was not reset: the next run loads it again all the same.
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
}

TEST_F(Lifecycle, StopAndCloseTwice)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(TN_STOP(), 0u) << "the board is reset and cleared again";
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), VTL_ERR_VDA_CLOSE);
    // After the close the thread keeps its block, but no descriptor.
    EXPECT_EQ(TN_STOP(), VTL_ERR_VDA_INVALID_HANDLE);
    EXPECT_EQ(TN_RUN(TN_FORMAT_XML, xml_.c_str()), VTL_ERR_VDA_INVALID_HANDLE);
    EXPECT_TRUE(nothing_loaded());
}

// Closing without TN_STOP releases the whole configuration without touching
// the board (the leak sanitizer of the host-asan build checks the release).
TEST_F(Lifecycle, CloseWhileLoadedReleasesEverything)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_TRUE(lifecycle::only_the_block_left());
    // A new open runs the configuration again.
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
}

TEST_F(Lifecycle, LoadWithoutConfigurationUnloads)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LOAD_CONF(getTLSFipDeviceConf(), nullptr), VTL_ERR_FCA_USER_CONF);
    EXPECT_EQ(lifecycle::split_lines(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"LOAD CONFIGURATION", "step 1 / 8 ", "-> FIP_DEVICECONF TLS STORAGE",
                                        "step 2 / 8 ", "-> VDA_FULLFIP_RESET", "step 3 / 8 ",
                                        "-> FULLFIP CLEAN MEMORY", "step 4 / 8 ", "-> LOAD_FIPCODE", "step 5 / 8 ",
                                        "-> FIP_USERCONF TLS STORAGE", "step 8 / 8 ", "-> VDA_FULLFIP_RESET"}));
    EXPECT_TRUE(nothing_loaded());

    // Without a device record the load goes to the thread's own board.
    FIP_USERCONF *conf = xml_to_fipuserconf(xml_.c_str());
    ASSERT_NE(conf, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LOAD_CONF(nullptr, conf), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(getTLSFipUserConf(), conf);
    EXPECT_EQ(UNLOAD_CONF(), 0u);
    EXPECT_TRUE(nothing_loaded());
}

// The lines of a load that ended after the given line.
std::vector<std::string> lines_up_to(const std::string &last)
{
    std::vector<std::string> all = lifecycle::load_lines(true);
    std::vector<std::string> lines;
    for (const std::string &line : all) {
        lines.push_back(line);
        if (line == last)
            break;
    }
    return lines;
}

TEST_F(Lifecycle, MicrocodeReadBackFailureKeepsNothing)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    faults::corrupt_read_after = 0;  // the first page read back differs
    std::vector<std::string> lines;
    EXPECT_EQ(run(TN_FORMAT_XML, xml_, &lines), VTL_ERR_INSTALL_FIPCODE_CHECK);
    EXPECT_EQ(lines, lines_up_to("-> LOAD_FIPCODE"));
    EXPECT_TRUE(nothing_loaded());
    faults::reset();
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
}

TEST_F(Lifecycle, InstallationFailureUnloads)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    faults::install_status = VTL_ERR_INSTALL_TOO_MANY_FRAMES;
    std::vector<std::string> lines;
    EXPECT_EQ(run(TN_FORMAT_XML, xml_, &lines), VTL_ERR_INSTALL_TOO_MANY_FRAMES);
    std::vector<std::string> expected = lines_up_to("-> INSTALL_FIPCODE_CONF");
    expected.push_back("step 8 / 8 ");
    expected.push_back("-> VDA_FULLFIP_RESET");
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(nothing_loaded());
}

// A failed self-test ends the run with its code and leaves the configuration
// loaded for TN_STOP.
TEST_F(Lifecycle, SelfTestFailures)
{
    const uint32_t codes[] = {VTL_ERR_TN_FIFO_WRITE_TEST, VTL_ERR_TN_FIFO_READ_TEST, VTL_ERR_TN_IRQ_TEST,
                              VTL_ERR_TN_REGISTERS_TEST, VTL_ERR_TN_TIMERS_TEST};
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    for (int test = 1; test <= 5; ++test) {
        faults::failing_self_test = test;
        EXPECT_EQ(run(TN_FORMAT_XML, xml_), codes[test - 1]) << "self-test " << test;
        EXPECT_NE(getTLSFipUserConf(), nullptr);
        EXPECT_NE(getTLSFipContext(), nullptr);
        EXPECT_EQ(TN_STOP(), 0u);
        EXPECT_TRUE(nothing_loaded());
    }
}

// The recovery that tn.h states, after the driver died under a running station.
TEST_F(Lifecycle, DeadDriverIsRecoveredByCloseAndOpen)
{
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    ASSERT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    driver_.kill_hard();
    EXPECT_EQ(TN_STOP(), VTL_ERR_IOCTL);
    EXPECT_NE(getTLSFipContext(), nullptr) << "the records are kept";
    EXPECT_NE(getTLSFipUserConf(), nullptr);
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), VTL_ERR_VDA_IN_USE);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_TRUE(nothing_loaded());
    ASSERT_TRUE(driver_.start()) << driver_.output();
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    EXPECT_EQ(run(TN_FORMAT_XML, xml_), 0u);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
}

// A controller that starts, passes its self tests and accepts the validation
// but never becomes operational: the run ends with "Software isn't
// operational." and leaves the configuration loaded for TN_STOP.
TEST(LifecycleNotOperational, RunEndsWithTheOperationalStatus)
{
    // Each clock read of the driver moves its clock on by 1 ms: the 5-s wait
    // for the flag ends after 5000 polls.
    tarnova_test::DriverProcess driver({{"FIP_MODEL_DEVICE_TYPE", "1"},
                                        {"FIP_MODEL_SPEED", "2"},
                                        {"FIP_MODEL_CONTROLLER_FAULTS", "never-op"},
                                        {"FIP_HOST_CLOCK_STEP_US", "1000"}});
    ASSERT_TRUE(driver.start()) << driver.output();
    driver.use_here();
    ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
    testing::internal::CaptureStdout();
    uint32_t status = TN_RUN(TN_FORMAT_XML, lifecycle::sample_conf(0, "2M5").c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, VTL_ERR_FCA_NOT_OPERATIONAL) << GET_VTL_ERROR(status);
    EXPECT_STREQ(GET_VTL_ERROR(status), "Error 0x30004008 - FipCodeAccess Type - Software isn't operational.");
    EXPECT_NE(getTLSFipContext(), nullptr);
    EXPECT_EQ(FIP_VALID_CIRCUIT(), VTL_ERR_FCA_NOT_OPERATIONAL);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_TRUE(nothing_loaded());
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    EXPECT_EQ(fiphost_client_live_opens(), 0u);
    EXPECT_TRUE(driver.running()) << driver.output();
}

// Many cycles in one process: every descriptor is closed again, and the
// leak sanitizer of the host-asan build reports anything left allocated.
TEST_F(Lifecycle, HundredCyclesLeaveNothingBehind)
{
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u) << i;
        ASSERT_EQ(TN_RUN(i % 2 ? TN_FORMAT_BINARY : TN_FORMAT_XML, (i % 2 ? binary_ : xml_).c_str()), 0u) << i;
        ASSERT_EQ(TN_STOP(), 0u) << i;
        ASSERT_EQ(TN_DEVICE_CLOSE(), 0u) << i;
        ASSERT_EQ(fiphost_client_live_opens(), 0u) << i;
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
