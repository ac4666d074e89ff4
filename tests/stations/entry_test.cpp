// The station programs' entry, run as a program against fipdrv over the board
// model: device list, command line checks, board and speed matching, and the
// configuration file chosen for the station routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stations/run_program.h"
#include "support/driver_process.h"

namespace {

// Runs the probe program once per argument list and judges it by its printed output, since it
// exits with 0 even when it refuses the arguments. A test first starts a driver with the board
// speed it needs, then run_probe() points the program at that driver's root and returns the text.
// The last test goes without a driver and launches the program itself.
const std::string kProbe = std::string(TARNOVA_BINARY_DIR) + "/tests/stations/station_probe";

const std::string kBanner =
    "/*****************************************************************************/\n"
    "/*                          DEVICES ON COMPUTER                              */\n"
    "/*****************************************************************************/\n";

// Closes the program's input before collecting the output, so a read from it meets end of file
// instead of waiting. The checks are EXPECTs because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string run_probe(const tarnova_test::DriverProcess &driver, const std::vector<std::string> &args)
{
    tarnova_test::Program p(kProbe, args, {{"FIP_HOST_ROOT", driver.root()}});
    EXPECT_TRUE(p.started());
    p.close_input();
    tarnova_test::ProgramResult r = p.finish();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output;
}

class Entry : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the speed differs between them. A failed
    // ASSERT here returns from start() only, not from the calling test.
    void start(const char *speed)
    {
        driver_ = std::make_unique<tarnova_test::DriverProcess>(
            tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "2"}, {"FIP_MODEL_SPEED", speed}});
        ASSERT_TRUE(driver_->start()) << driver_->output();
    }
    std::unique_ptr<tarnova_test::DriverProcess> driver_;
};

TEST_F(Entry, ListsTheBoardThenPrintsUsageWithTooFewArguments)
{
    start("2");
    std::string out = run_probe(*driver_, {"2", "1", "0"});
    // rfind with position 0 can match only at the very beginning, so this is a prefix test.
    ASSERT_EQ(out.rfind(kBanner + "NUMBER OF DETECTED DEVICES - 1\n", 0), 0u) << out;
    std::vector<std::string> device = {
        "   device_type     : BOARD_PCIE \n",
        "   device_index    : 0x0001 \n",
        "   product_number  : 0x",
        "   device_version  : ",
        "   fip_speed       : SPEED_2M5 or SPEED_5M \n",
        "   fip_impedance   : IMPEDANCE_150 \n\n",
    };
    // at moves past each match, so the lines have to appear in this order. Product number and
    // version are matched by their labels alone.
    size_t at = 0;
    for (const std::string &line : device) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + line.size();
    }
    // Compares everything from the usage text to the end of the output, so nothing may follow it.
    // If the text is absent, find gives npos and substr throws, which also fails the test.
    EXPECT_EQ(out.substr(out.find("This application")),
              "This application must have this form: tarnova_probe.exe 'device_type' 'device_index' "
              "'station_number' 'station_speed' \n"
              "'device_type': 1: BOARD_PCI - 2: BOARD_PCIE - 3: BOARD_PCI104 - 4: BOARD_PCIE104 - 5: BOARD_PXI - 6: "
              "BOARD_PXIE\n"
              "               7: BOARD_PCI_OPT - 8: BOARD_PCIE_OPT - 9: BOARD_PCI104_OPT - 10: BOARD_PCIE104_OPT - "
              "11: BOARD_PXI_OPT - 12: BOARD_PXIE_OPT\n"
              "'device_index': 1 to 9\n"
              "'station_number': 0: Station 0 - 1: Station 1\n"
              "'station_speed': 0: 31.25 Kbps - 1: 1 Mbps - 2: 2.5 Mbps - 3: 5Mbps\n");
}

TEST_F(Entry, ArgumentsChoseTheStationAndItsConfiguration)
{
    start("2");
    // The arguments are device type, device index, station number and station speed. 258 is 0x102,
    // so its low byte is 2 and the board is found. The nineteen-character type loses its final 2
    // when it is cut, leaving only zeros, and is refused like 0; the nine-character one arrives
    // whole and reads as 2.
    struct Case {
        std::vector<std::string> args;
        std::string last_line;
    } cases[] = {
        {{"2", "1", "0", "2"}, "station0_process 2 1 /home/xml/sta0_worldfip_2M5.xml"},
        {{"2", "1", "1", "3"}, "station1_process 2 1 /home/xml/sta1_worldfip_5M.xml"},   // 2.5 board runs 5
        {{"258", "1", "1", "2"}, "station1_process 2 1 /home/xml/sta1_worldfip_2M5.xml"}, // low byte
        {{"2 7", "1", "abc", "2"}, "station0_process 2 1 /home/xml/sta0_worldfip_2M5.xml"}, // first word; not a number: 0
        {{"13", "1", "0", "2"}, "Invalid 'device_type' parameter."},
        {{"0", "1", "0", "2"}, "Invalid 'device_type' parameter."},
        {{"2", "0", "0", "2"}, "Invalid 'device_index' parameter."},
        {{"2", "10", "0", "2"}, "Invalid 'device_index' parameter."},
        {{"2", "1", "2", "2"}, "Invalid 'station_number' parameter."},
        {{"2", "1", "0", "4"}, "Invalid 'station_speed' parameter."},
        {{"2", "1", "0", "1"}, "Station speed must match with device speed."},
        {{"2", "2", "0", "2"}, "No device was found with device_type (2) and device_index (2)."},
        {{"3", "1", "0", "2"}, "No device was found with device_type (3) and device_index (1)."},
        // A word longer than the argument buffer is cut, never overflows it.
        {{"0000000000000000002", "1", "0", "2"}, "Invalid 'device_type' parameter."},
        {{"000000002", "1", "0", "2"}, "station0_process 2 1 /home/xml/sta0_worldfip_2M5.xml"},
    };
    for (const Case &c : cases) {
        std::string out = run_probe(*driver_, c.args);
        // Requires at least the expected line and its newline, so an empty or cut output stops
        // here with a failure.
        ASSERT_GE(out.size(), c.last_line.size() + 1);
        // Drops the final newline so that rfind finds the one before the last line. With a single
        // line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
        std::string tail = out.substr(0, out.size() - 1);
        tail = tail.substr(tail.rfind('\n') + 1);
        EXPECT_EQ(tail, c.last_line) << c.args[0] << " " << c.args[1] << " " << c.args[2] << " " << c.args[3];
        // The usage text belongs to a missing argument; a wrong value gets only its own message.
        EXPECT_EQ(out.find("This application"), std::string::npos);
    }
}

TEST_F(Entry, BoardAtFiveMegabitsTakesOnlyFive)
{
    start("3");
    // The same arguments are accepted on the board started with speed "2", so the refusal comes
    // from the board's speed alone.
    EXPECT_NE(run_probe(*driver_, {"2", "1", "0", "2"}).find("Station speed must match with device speed.\n"),
              std::string::npos);
    EXPECT_NE(run_probe(*driver_, {"2", "1", "0", "3"}).find("station0_process 2 1 /home/xml/sta0_worldfip_5M.xml\n"),
              std::string::npos);
}

TEST(EntryWithoutBoard, NoDriverMeansNoDevice)
{
    // A root where no driver serves "/dev/fip".
    std::string root = tarnova_test::make_temp_root();
    ASSERT_FALSE(root.empty());
    // These arguments are valid when a driver is running, which leaves the absent board as the
    // only reason for the message.
    tarnova_test::Program p(kProbe, {"2", "1", "0", "2"}, {{"FIP_HOST_ROOT", root}});
    p.close_input();
    tarnova_test::ProgramResult r = p.finish();
    // rmdir removes only an empty directory, which is enough as long as the program leaves nothing
    // in the root.
    rmdir(root.c_str());
    EXPECT_EQ(r.exit_status, 0);
    // The whole output is compared, so neither a device entry nor the usage text may appear.
    EXPECT_EQ(r.output, kBanner +
                            "NUMBER OF DETECTED DEVICES - 0\n"
                            "No device was found with device_type (2) and device_index (1).\n");
}

}  // namespace
