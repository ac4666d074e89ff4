// The raw frame program on two stations of one emulated bus: one fipdrv per
// station, each program under its driver's host root with the sample
// configurations in <root>/home/xml. Station 0 carries the bus arbiter and
// sends its message on the tenth pass; station 1 prints it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "stations/run_program.h"
#include "support/driver_process.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(TARNOVA_BINARY_DIR) + "/stations/tarnova_rawframe";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(RawFrameTwoStations, VariablesAndTheMessageCrossTheBus)
{
    const std::string bus_dir = tarnova_test::make_temp_root();
    ASSERT_FALSE(bus_dir.empty());
    std::unique_ptr<tarnova_test::DriverProcess> drivers[2];
    for (int s = 0; s < 2; ++s) {
        drivers[s] = std::make_unique<tarnova_test::DriverProcess>(
            tarnova_test::Env{{"FIP_MODEL_DEVICE_TYPE", "1"},
                              {"FIP_MODEL_SPEED", "2"},
                              {"FIP_MODEL_BUS", std::to_string(s) + "@" + bus_dir + "/bus"}});
        ASSERT_TRUE(drivers[s]->start()) << drivers[s]->output();
        fs::create_directories(drivers[s]->root() + "/home/xml");
        for (const char *name : {"sta0_worldfip_2M5.xml", "sta1_worldfip_2M5.xml"})
            fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name,
                          drivers[s]->root() + "/home/xml/" + name);
    }

    const std::string loop = "SECTION LOOP - EACH 1 SECOND\n";
    tarnova_test::Program station0(kProgram, {"1", "1", "0", "2"}, {{"FIP_HOST_ROOT", drivers[0]->root()}},
                                   tarnova_test::Program::kTerminal);
    ASSERT_TRUE(station0.wait_for(loop)) << station0.output();
    tarnova_test::Program station1(kProgram, {"1", "1", "1", "2"}, {{"FIP_HOST_ROOT", drivers[1]->root()}},
                                   tarnova_test::Program::kTerminal);
    ASSERT_TRUE(station1.wait_for(loop)) << station1.output();

    // Station 0's tenth pass sends the message; station 1 reads it with its
    // line end and terminating zero as they are.
    const std::string message = "  TN_READ_EVT - RECEIVE_MSG\n"
                                "  TN_READ_MSG - From ID(0x8426) to ID(0x8427) - MSG: Hello World\n" +
                                std::string(1, '\0') + "\n";
    EXPECT_TRUE(station1.wait_for(message)) << station1.output();
    EXPECT_TRUE(station1.wait_for("SECTION LOOP - EACH 10 SECONDS\n  TN_GET_MEDIUM\n")) << station1.output();

    station0.type("\n");
    station1.type("\n");
    tarnova_test::ProgramResult r0 = station0.finish();
    tarnova_test::ProgramResult r1 = station1.finish();
    EXPECT_EQ(r0.exit_status, 0) << r0.output;
    EXPECT_EQ(r1.exit_status, 0) << r1.output;

    // Station 0 ran its ten-second section and read station 1's count-down.
    EXPECT_NE(r0.output.find("SECTION LOOP - EACH 10 SECONDS\n"
                             "  TN_WRITE_MSG - From ID(0x8426) to ID(0x8427) - CH.0 - MSG: 'Hello World'\n"
                             "  TN_SEND_APER - ID(0x8322) - URGENT\n"
                             "  TN_GET_MEDIUM\n"),
              std::string::npos)
        << r0.output;
    EXPECT_NE(r0.output.find("  TN_READ_VAR  - ID(0x8427) - DATA:  0xf"), std::string::npos) << r0.output;
    // Station 1 read station 0's counters.
    EXPECT_NE(r1.output.find("  TN_READ_VAR  - ID(0x8426) - DATA:  0x0"), std::string::npos) << r1.output;
    EXPECT_NE(r1.output.find("  TN_READ_VAR  - ID(0x8322) - DATA:  0x0"), std::string::npos) << r1.output;
    // No write, message, request, stop or close failed.
    EXPECT_EQ(count_of(r0.output, "STATION 0 - "), 0u) << r0.output;
    EXPECT_EQ(count_of(r1.output, "STATION 1 - "), 0u) << r1.output;

    for (auto &d : drivers)
        EXPECT_TRUE(d->running()) << d->output();
    std::error_code ec;
    fs::remove_all(bus_dir, ec);
}

}  // namespace
