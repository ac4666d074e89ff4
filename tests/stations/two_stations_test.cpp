// The raw frame program on two stations of one emulated bus: one fipdrv per
// station, each program under its driver's host root with the sample
// configurations in <root>/home/xml. Station 0 carries the bus arbiter and
// sends its message on the tenth pass; station 1 prints it.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

const std::string kLoop = "SECTION LOOP - EACH 1 SECOND\n";

// One driver per station on one emulated bus, each with the sample
// configurations under its root, and the raw frame program of each station.
class TwoStations {
public:
    TwoStations() : bus_dir_(tarnova_test::make_temp_root()) {}
    ~TwoStations()
    {
        for (auto &p : programs_)
            p.reset();
        for (auto &d : drivers_)
            d.reset();
        std::error_code ec;
        if (!bus_dir_.empty())
            fs::remove_all(bus_dir_, ec);
    }
    TwoStations(const TwoStations &) = delete;
    TwoStations &operator=(const TwoStations &) = delete;

    // Both drivers, then station 0's program and, once it runs its loop,
    // station 1's. An empty text on success, else what went wrong.
    std::string start()
    {
        if (bus_dir_.empty())
            return "no temporary folder for the bus";
        for (int s = 0; s < 2; ++s) {
            drivers_[s] = tarnova_test::bus_station_driver(s, bus_dir_);
            if (!drivers_[s]->start())
                return drivers_[s]->output();
            fs::create_directories(drivers_[s]->root() + "/home/xml");
            for (const char *name : {"sta0_worldfip_2M5.xml", "sta1_worldfip_2M5.xml"})
                fs::copy_file(std::string(TARNOVA_SOURCE_DIR) + "/conf/" + name,
                              drivers_[s]->root() + "/home/xml/" + name);
        }
        for (int s = 0; s < 2; ++s) {
            programs_[s] = std::make_unique<tarnova_test::Program>(
                kProgram, std::vector<std::string>{"1", "1", std::to_string(s), "2"},
                tarnova_test::Env{{"FIP_HOST_ROOT", drivers_[s]->root()}}, tarnova_test::Program::kTerminal);
            if (!programs_[s]->wait_for(kLoop))
                return programs_[s]->output();
        }
        return "";
    }
    tarnova_test::DriverProcess &driver(int station) { return *drivers_[station]; }
    tarnova_test::Program &program(int station) { return *programs_[station]; }

private:
    std::string bus_dir_;
    std::unique_ptr<tarnova_test::DriverProcess> drivers_[2];
    // Declared after the drivers: the programs end first.
    std::unique_ptr<tarnova_test::Program> programs_[2];
};

class RawFrameTwoStations : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string started = stations.start();
        ASSERT_EQ(started, "");
    }

    TwoStations stations;
};

TEST_F(RawFrameTwoStations, VariablesAndTheMessageCrossTheBus)
{
    tarnova_test::Program &station0 = stations.program(0);
    tarnova_test::Program &station1 = stations.program(1);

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

    for (int s = 0; s < 2; ++s)
        EXPECT_TRUE(stations.driver(s).running()) << stations.driver(s).output();
}

// What one read of a variable printed.
struct Read {
    size_t at;    // where its label line starts in the output
    bool data;    // a DATA line (else an ERROR line)
    int prompt;   // IsPrompt of a DATA line
};

std::vector<Read> reads_of(const std::string &output, const std::string &label)
{
    std::vector<Read> reads;
    for (size_t at = output.find(label); at != std::string::npos; at = output.find(label, at + 1)) {
        const size_t line_end = output.find('\n', at);
        if (line_end == std::string::npos)
            break;  // still being printed
        Read r{at, output.compare(at + label.size(), 5, "DATA:") == 0, -1};
        if (r.data) {
            const std::string info = "      [MORE INFO: IsPrompt: ";
            if (output.compare(line_end + 1, info.size(), info) != 0)
                break;  // its second line is still being printed
            r.prompt = output[line_end + 1 + info.size()] - '0';
        }
        reads.push_back(r);
    }
    return reads;
}

// Reads the program's output for the given time (less if it ends).
void keep_reading(tarnova_test::Program &program, int seconds)
{
    program.wait_for("\x01 never printed \x01", std::chrono::seconds(seconds));
}

// The consumed variable 0x8426 at station 1 reads prompt on every pass while
// station 0 produces it, and not prompt from two seconds after station 0's
// driver is killed: its promptness period is longer than the macrocycle that
// scans it, and shorter than two seconds.
TEST_F(RawFrameTwoStations, PromptWhileTheProducerLivesNotPromptOnceItDied)
{
    tarnova_test::Program &station0 = stations.program(0);
    tarnova_test::Program &station1 = stations.program(1);

    const std::string label = "  TN_READ_VAR  - ID(0x8426) - ";
    keep_reading(station1, 6);
    const size_t killed_at = station1.output().size();
    stations.driver(0).kill_hard();
    keep_reading(station1, 2);
    const size_t two_seconds_later = station1.output().size();
    keep_reading(station1, 4);
    station1.type("\n");
    tarnova_test::ProgramResult r1 = station1.finish();
    // Station 0's program may have ended on its first failed write already.
    signal(SIGPIPE, SIG_IGN);
    station0.type("\n");
    station0.finish();
    EXPECT_EQ(r1.exit_status, 0) << r1.output;

    size_t live = 0, dead = 0;
    bool arrived = false;
    for (const Read &r : reads_of(r1.output, label)) {
        // Until the first value arrives, a read finds none.
        arrived = arrived || r.data;
        if (!arrived)
            continue;
        if (r.at < killed_at) {
            ++live;
            EXPECT_TRUE(r.data && r.prompt == 1) << "read at " << r.at << " while the producer lives:\n" << r1.output;
        } else if (r.at >= two_seconds_later) {
            ++dead;
            EXPECT_TRUE(r.data && r.prompt == 0) << "read at " << r.at << " after the producer died:\n" << r1.output;
        }
    }
    EXPECT_GE(live, 4u) << r1.output;
    EXPECT_GE(dead, 2u) << r1.output;
    EXPECT_TRUE(stations.driver(1).running()) << stations.driver(1).output();
}

}  // namespace
