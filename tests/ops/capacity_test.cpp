// The largest configurations the library builds run on the board model: two
// stations, one fipdrv each on one emulated bus, each with as many variables
// as its controller's memory holds. The variables with the highest access keys
// cross the bus both ways. Station 0 (the arbiter) runs in this process,
// station 1 in a child process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/vda.h>

#include "bus/eventually.h"
#include "support/driver_process.h"

namespace {

// The most variables the library builds a station with: the frame descriptor
// table's 1024 entries less the five system ones (a table of 2048 leaves too
// little of the controller's memory for the values).
constexpr int kMostVariables = 1018;

// The exchanged pair. A station's variables take their access keys in the
// order of their identifiers from entry 11 on: the pair, above every filler,
// gets the two highest keys a configuration can give.
constexpr uint16_t kFromStation0 = 0xFF01;
constexpr uint16_t kFromStation1 = 0xFF02;
constexpr uint8_t kLength = 16;

uint16_t highest_key(int variables) { return static_cast<uint16_t>(11 + variables - 1); }

std::string variable(uint16_t id, bool produced, bool prompt = false)
{
    std::ostringstream v;
    v << "    <Variable><ID>0x" << std::hex << id << std::dec << "</ID><PDU>0x40</PDU><Length>"
      << int(kLength) << "</Length><Type>" << (produced ? 0 : 1) << "</Type>"
      << "<Refreshment type=\"0\" period=\"0\"/>" << (prompt ? "<Promptitude type=\"0\" period=\"0\"/>" : "")
      << "<MessagingService receptionEnabled=\"false\" emissionEnabled=\"false\"/></Variable>\n";
    return v.str();
}

// A station with `variables` variables: fillers it produces (never scanned),
// the one it consumes and the one it produces. Station 0 is the bus arbiter
// and scans the pair.
std::string station_xml(int station, int variables)
{
    const uint16_t produced = station == 0 ? kFromStation0 : kFromStation1;
    const uint16_t consumed = station == 0 ? kFromStation1 : kFromStation0;
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<StationConfiguration>\n"
      << "  <SubscriberName>Station " << station << "</SubscriberName>\n"
      << "  <SubscriberNumber>" << station << "</SubscriberNumber>\n"
      << "  <Speed>2</Speed><TSlot>0</TSlot><Silence>40</Silence><TurnAround>20</TurnAround>\n"
      << "  <FrameType>WorldFIP</FrameType>\n";
    if (station == 0) {
        x << "  <BusArbiter enabled=\"true\">\n"
          << "    <BAMaxSubscriberNumber>1</BAMaxSubscriberNumber><BAPriority>0</BAPriority>\n"
          << "    <BAMaxPriority>1</BAMaxPriority><BAOptimization>OPTIMIZATION_1</BAOptimization>\n"
          << "    <BAScanTable number=\"1\"><ID_DAT>0x" << std::hex << kFromStation0 << "</ID_DAT><ID_DAT>0x"
          << kFromStation1 << std::dec << "</ID_DAT><WAIT_TIME>1000</WAIT_TIME><NEXT_MACRO/></BAScanTable>\n"
          << "    <BAScanTable number=\"2\"><ID_DAT>0x" << std::hex << kFromStation0 << "</ID_DAT><ID_DAT>0x"
          << kFromStation1 << std::dec << "</ID_DAT><WAIT_TIME>1000</WAIT_TIME><NEXT_MACRO/></BAScanTable>\n"
          << "  </BusArbiter>\n";
    } else {
        x << "  <BusArbiter enabled=\"false\"/>\n";
    }
    x << "  <Variables>\n";
    const uint16_t fillers = static_cast<uint16_t>(station == 0 ? 0x0100 : 0x0600);
    for (int i = 0; i < variables - 2; ++i)
        x << variable(static_cast<uint16_t>(fillers + i), true);
    x << variable(consumed, false) << variable(produced, true);
    x << "  </Variables>\n</StationConfiguration>\n";
    return x.str();
}

std::string write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
    return path;
}

uint8_t pattern(int station, int i) { return static_cast<uint8_t>(0xA0 + 0x10 * station + i); }

// The station's own access keys, then its produced value written.
uint32_t run_station(int station, const std::string &conf, int variables)
{
    uint32_t status = TN_DEVICE_OPEN(BOARD_PCI, 1);
    if (status == 0)
        status = TN_RUN(TN_FORMAT_XML, conf.c_str());
    if (status != 0)
        return status;
    const uint16_t produced = station == 0 ? kFromStation0 : kFromStation1;
    uint16_t key = 0;
    if (GET_ACCESSKEY(kFromStation1, &key) != 0 || key != highest_key(variables))
        return 0xEE000000u | key;
    if (GET_ACCESSKEY(kFromStation0, &key) != 0 || key != highest_key(variables) - 1)
        return 0xEF000000u | key;
    uint8_t value[FIP_VAR_WRITE_SIZE] = {};
    for (int i = 0; i < kLength; ++i)
        value[i] = pattern(station, i);
    return TN_WRITE_VAR(produced, value);
}

// Whether the consumed variable holds the other station's value.
bool received(int station)
{
    FIP_VAR_VALUE v{};
    uint8_t promptness = 0, refreshment = 0;
    if (TN_READ_VAR(station == 0 ? kFromStation1 : kFromStation0, &v, &promptness, &refreshment) != 0 ||
        v.length != kLength)
        return false;
    for (int i = 0; i < kLength; ++i)
        if (v.value[i] != pattern(1 - station, i))
            return false;
    return true;
}

TEST(Capacity, LargestConfigurationsExchangeTheirHighestAccessKeys)
{
    const std::string dir = tarnova_test::make_temp_root();
    ASSERT_FALSE(dir.empty());
    const std::string conf0 = write_file(dir + "/sta0.xml", station_xml(0, kMostVariables));
    const std::string conf1 = write_file(dir + "/sta1.xml", station_xml(1, kMostVariables));
    std::unique_ptr<tarnova_test::DriverProcess> drivers[2];
    for (int s = 0; s < 2; ++s) {
        drivers[s] = tarnova_test::bus_station_driver(s, dir);
        ASSERT_TRUE(drivers[s]->start()) << drivers[s]->output();
    }

    // Station 1: its status after the load and its write, then whether it
    // received station 0's value (0), until the test closes its pipe.
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = tarnova_test::fork_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        drivers[1]->use_here();
        if (!freopen("/dev/null", "w", stdout))
            _exit(3);
        uint32_t status = run_station(1, conf1, kMostVariables);
        if (write(up[1], &status, sizeof status) != sizeof status)
            _exit(3);
        uint32_t seen = eventually([] { return received(1); }) ? 0 : 1;
        if (write(up[1], &seen, sizeof seen) != sizeof seen)
            _exit(3);
        char c;
        while (read(down[0], &c, 1) > 0) {
        }
        _exit(TN_STOP() == 0 && TN_DEVICE_CLOSE() == 0 ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    auto from_child = [&] {
        uint32_t v = 0xFFFFFFFFu;
        return read(up[0], &v, sizeof v) == sizeof v ? v : 0xFFFFFFFFu;
    };
    EXPECT_EQ(from_child(), 0u) << "station 1 loads " << kMostVariables << " variables and writes the last";

    drivers[0]->use_here();
    testing::internal::CaptureStdout();
    // One variable more is refused, with the arbiter function or without.
    for (int station = 0; station < 2; ++station) {
        SCOPED_TRACE(station);
        const std::string more = write_file(dir + "/more.xml", station_xml(station, kMostVariables + 1));
        EXPECT_EQ(TN_DEVICE_OPEN(BOARD_PCI, 1), 0u);
        EXPECT_EQ(TN_RUN(TN_FORMAT_XML, more.c_str()), VTL_ERR_INSTALL_TOO_MANY_VARS);
        TN_STOP();
        EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    }
    EXPECT_EQ(run_station(0, conf0, kMostVariables), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TN_RUN_BA(1), 0u);
    EXPECT_TRUE(eventually([] { return received(0); })) << "station 1's highest key reached station 0";
    EXPECT_EQ(from_child(), 0u) << "station 0's highest key reached station 1";

    close(down[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(up[0]);
    EXPECT_EQ(TN_STOP(), 0u);
    EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
    for (auto &d : drivers)
        d.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
