// Two fipdrv processes, one board model each, on one emulated bus: a variable
// produced on one station is read on the other, a message travels with its
// events, the arbiter stops, and a station that dies leaves the bus.
#include "bus/eventually.h"
#include "bus/fip_device.h"
#include "bus/station_image.h"
#include "fipmodel/bus.h"
#include "fipmodel/fullfip2.h"
#include "fullfip2/model_regs.h"
#include "support/driver_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace si = station_image;
using fipmodel::BusTraceEntry;
using tarnova_test::DriverProcess;

namespace {

// The two drivers share one medium file, and the number before the @ gives each its station. The
// member order matters: medium_file is built from dir, and both driver environments are built from
// medium_file, so it has to be initialised before them.
struct TwoStations : ::testing::Test {
    std::string dir = tarnova_test::make_temp_root();
    std::string medium_file = dir + "/medium";
    DriverProcess drv0{{{"FIP_MODEL_BUS", "0@" + medium_file}}};
    DriverProcess drv1{{{"FIP_MODEL_BUS", "1@" + medium_file}}};
    std::unique_ptr<FipDevice> dev0, dev1;

    // FipDevice opens the same path each time, so use_here() has to come just before each
    // construction to choose the driver that the descriptor reaches. Swapping these lines would
    // connect both devices to one station.
    void SetUp() override
    {
        ASSERT_TRUE(drv0.start()) << drv0.output();
        ASSERT_TRUE(drv1.start()) << drv1.output();
        drv0.use_here();
        dev0 = std::make_unique<FipDevice>();
        drv1.use_here();
        dev1 = std::make_unique<FipDevice>();
        ASSERT_TRUE(dev0->ok() && dev1->ok());
    }
    void TearDown() override
    {
        // The descriptors are closed while the drivers still run, and misuse is checked before
        // they are stopped. The medium file goes before its directory because rmdir only removes
        // an empty one.
        dev0.reset();
        dev1.reset();
        EXPECT_FALSE(drv0.misused()) << drv0.output();
        EXPECT_FALSE(drv1.misused()) << drv1.output();
        drv0.stop();
        drv1.stop();
        std::remove(medium_file.c_str());
        rmdir(dir.c_str());
    }
    // Compares the event code only; the parameter is left to the caller.
    static bool has(const std::vector<std::pair<uint16_t, uint16_t>>& events, uint16_t code)
    {
        return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.first == code; });
    }
};

} // namespace

TEST_F(TwoStations, ExchangeVariablesAndMessagesOverOneBus)
{
    ASSERT_TRUE(dev0->bring_up(si::station0(true)));
    ASSERT_TRUE(dev1->bring_up(si::station1(false)));
    // The test opens the medium itself to watch the traffic. Both stations must already be up,
    // because the next check expects them in the list.
    auto medium = fipmodel::Medium::open_shared(medium_file);
    ASSERT_TRUE(medium);
    EXPECT_EQ(medium->stations(), (std::vector<int>{0, 1}));

    // This has to follow bring_up(): load() writes whole pages with untouched words as zero, so it
    // would clear the event word of key 12.
    EXPECT_EQ(dev1->define_event(12, 0x8200), 0x00);   // RECEIVE_VAR_P on 0x8426 at station 1
    EXPECT_EQ(dev0->w_var(11, {0xCA, 0xFE, 0xBA, 0xBE}), 0x00);
    EXPECT_EQ(dev1->w_var(11, {0x12, 0x34}), 0x00);
    // Two words lead, 0x0010 and the length 11, which is six address bytes plus five of text. The
    // addresses follow, 0x8427 on segment 0 and then 0x8426 on segment 0.
    std::vector<uint8_t> hello = {0, 0x10, 0, 6 + 5, 0x84, 0x27, 0, 0x84, 0x26, 0, 'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> req = {0, 0};
    req.insert(req.end(), hello.begin(), hello.end());
    EXPECT_EQ(dev0->status(DCMD_FIP_W_MSG, req), 0x00);

    // TN_RUN_BA on both stations: only station 0 has the arbiter function;
    // station 1 answers the bus arbiter mode error.
    EXPECT_EQ(dev0->status(DCMD_FIP_START_BA, {0x00, 0x04}), 0x00);
    EXPECT_EQ(dev1->status(DCMD_FIP_START_BA, {0x00, 0x00}), 0x8D);

    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return dev1->r_var(12, d) == 0x00; }));
    // PDU type, length, four value bytes and one refreshment byte make seven; the value therefore
    // sits at 2 to 5.
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 2, d.begin() + 6), (std::vector<uint8_t>{0xCA, 0xFE, 0xBA, 0xBE}));
    // Only the top status bit counts as refusal here, so a reply with lower status bits set is
    // accepted too. kVar1 has no refreshment byte, which leaves four bytes in all.
    ASSERT_TRUE(eventually([&] { return (dev0->r_var(13, d) & 0x80) == 0; }));
    EXPECT_EQ(d, (std::vector<uint8_t>{0x40, 2, 0x12, 0x34}));

    std::vector<uint8_t> msg;
    ASSERT_TRUE(eventually([&] {
        std::vector<uint8_t> buf;
        if (dev1->cmd(DCMD_FIP_R_MSG, buf) != 0 || buf[0] != 0x00)
            return false;
        // Only an accepted reply is kept, so the indexing below works on a complete message.
        msg = buf;
        return true;
    }));
    EXPECT_EQ(msg[1] << 8 | msg[2], 0x0010);
    EXPECT_EQ(msg[3] << 8 | msg[4], 5);
    // The text starts at 11: one status byte, two words and six address bytes come first. The
    // length reported above is 5, without the addresses.
    EXPECT_EQ(std::string(msg.begin() + 11, msg.begin() + 16), "hello");

    auto ev1 = dev1->events();
    EXPECT_TRUE(has(ev1, 0x0240)) << "RECEIVE_MSG";
    EXPECT_TRUE(has(ev1, 0x8200)) << "RECEIVE_VAR_P";
    std::vector<std::pair<uint16_t, uint16_t>> ev0;
    // events() empties the queue on each call, so the batches are collected in ev0; testing only
    // the latest batch could lose an event fetched earlier.
    ASSERT_TRUE(eventually([&] {
        auto more = dev0->events();
        ev0.insert(ev0.end(), more.begin(), more.end());
        return has(ev0, 0x0140);
    }));
    for (auto& e : ev0) {
        if (e.first == 0x0140) {
            // The mask looks at bits 12 and 14: the first must be set and the second clear. A
            // parameter of 0x1000 gives 1 and passes, 0x5000 gives 5 and fails.
            EXPECT_EQ((e.second >> 12) & 5, 1) << "SEND_MSG reports success";
        }
    }
    EXPECT_TRUE(has(ev0, 0x0400)) << "BA_ACTIVITY";

    EXPECT_EQ(dev0->status(DCMD_FIP_STOP_BA), 0x00);
    EXPECT_EQ(dev1->status(DCMD_FIP_STOP_BA), 0x00);
    std::vector<uint8_t> medium_status;
    ASSERT_EQ(dev0->cmd(DCMD_FIP_GET_MEDIUM, medium_status), 0);
    EXPECT_EQ(medium_status[17] << 8 | medium_status[18], 0x0000) << "BA_Status stopped";

    // The trace: the arbiter asks for each variable, its producer answers; the
    // message goes from station 0 and is taken by station 1.
    auto trace = medium->trace_since(0);
    ASSERT_FALSE(trace.empty());
    bool var0 = false, var1 = false, sent = false, taken = false;
    for (size_t i = 0; i < trace.size(); ++i) {
        const auto& e = trace[i];
        if (e.kind == BusTraceEntry::IdDat) {
            EXPECT_EQ(e.station, 0) << "only the arbiter asks";
            // An answer counts only as the very next entry. kVar0 is 5 bytes long on the bus, 4 of
            // value and 1 of refreshment, while kVar1 is 2.
            if (i + 1 < trace.size() && trace[i + 1].kind == BusTraceEntry::RpDat) {
                var0 = var0 || (e.id == si::kVar0 && trace[i + 1].station == 0 && trace[i + 1].length == 5);
                var1 = var1 || (e.id == si::kVar1 && trace[i + 1].station == 1 && trace[i + 1].length == 2);
            }
        }
        if (e.kind == BusTraceEntry::RpMsg && e.station == 0 && e.id == 0x8427 && e.length == 11) {
            sent = true;
            taken = i + 1 < trace.size() && trace[i + 1].kind == BusTraceEntry::RpAck && trace[i + 1].station == 1;
        }
    }
    EXPECT_TRUE(var0);
    EXPECT_TRUE(var1);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(taken);
    // Stopped: no new transaction after a moment.
    uint64_t last = medium->trace_since(0).back().seq;
    ASSERT_EQ(dev0->status(DCMD_FIP_GET_MEDIUM), 0x00);
    // trace_since() leaves out the entry whose number it is given, so an empty result means
    // nothing followed the last one.
    EXPECT_TRUE(medium->trace_since(last).empty());
}

TEST_F(TwoStations, AStationThatDiesLeavesTheBusWithoutBlockingTheOther)
{
    ASSERT_TRUE(dev0->bring_up(si::station0(true)));
    ASSERT_TRUE(dev1->bring_up(si::station1(false)));
    auto medium = fipmodel::Medium::open_shared(medium_file);
    ASSERT_TRUE(medium);
    EXPECT_EQ(dev1->w_var(11, {0x12, 0x34}), 0x00);
    // The parameter goes low byte first: 0x00, 0x04 is 0x0400, the kProgram address of the
    // macrocycle.
    EXPECT_EQ(dev0->status(DCMD_FIP_START_BA, {0x00, 0x04}), 0x00);
    std::vector<uint8_t> d;
    // Reading station 1's value proves that it was answering on the bus before it is killed.
    ASSERT_TRUE(eventually([&] { return (dev0->r_var(13, d) & 0x80) == 0; }));

    // The descriptor is closed before its driver is killed. TearDown resets dev1 again, which does
    // nothing on an empty pointer.
    dev1.reset();
    drv1.kill_hard();
    ASSERT_TRUE(eventually([&] { return medium->stations() == std::vector<int>{0}; }));
    // Station 0 keeps its arbiter running and answers its commands.
    uint64_t seq = medium->trace_since(0).back().seq;
    // Station 0 is the only one left in the list, so new entries after seq show that its arbiter
    // did not stall on the missing producer.
    ASSERT_TRUE(eventually([&] { return !medium->trace_since(seq).empty(); }));
    EXPECT_EQ(dev0->w_var(11, {1, 2, 3, 4}), 0x00);
    EXPECT_EQ(dev0->status(DCMD_FIP_STOP_BA), 0x00);
}

namespace {

// How often a line holding `text` occurs in `output`.
size_t lines_with(const std::string& output, const std::string& text)
{
    size_t n = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

} // namespace

// The bus file cut short under two running stations: each driver ends with
// one line naming the file and a failure status, none dies of the signal.
TEST_F(TwoStations, ATruncatedBusFileEndsEveryDriverWithOneLine)
{
    ASSERT_TRUE(dev0->bring_up(si::station0(true)));
    ASSERT_TRUE(dev1->bring_up(si::station1(false)));
    ASSERT_EQ(dev0->status(DCMD_FIP_START_BA, {0x00, 0x04}), 0x00);
    ASSERT_EQ(truncate(medium_file.c_str(), 0), 0);
    const std::string line = "fipmodel: the bus file " + medium_file + " was truncated under this board: stopping";
    for (DriverProcess* d : {&drv0, &drv1}) {
        EXPECT_TRUE(eventually([&] { return !d->running(); })) << d->output();
        EXPECT_EQ(d->exit_status(), 1) << d->output();
        EXPECT_EQ(lines_with(d->output(), line), 1u) << d->output();
        EXPECT_EQ(lines_with(d->output(), "fipmodel"), 1u) << d->output();
    }
}

// A bus setting the model cannot use stops the driver at its start, with one
// line saying why and a failure status, instead of a board alone on a bus of
// its own. Stations of this process stand for those already on the bus.
TEST(BusSettingOfADriver, UnusableSettingsStopTheDriver)
{
    const std::string dir = tarnova_test::make_temp_root();
    ASSERT_FALSE(dir.empty());
    const std::string bus = dir + "/bus", full = dir + "/full", shared = dir + "/shared";
    { auto m = fipmodel::Medium::open_shared(shared); }
    ASSERT_EQ(chmod(shared.c_str(), 0660), 0);

    auto started_station = [](const std::string& file, int station) {
        fipmodel::Fullfip2Options o;
        o.medium = fipmodel::Medium::open_shared(file);
        o.station = station;
        auto chip = fipmodel::make_fullfip2(o);
        for (auto [a, v] : si::station1().words)
            chip->set_memory_word(a, v);
        ModelRegs regs{*chip};
        EXPECT_EQ(regs.simple_cmd(0xFF, 0x0600), 0x00);
        EXPECT_TRUE(chip->started());
        return chip;
    };
    std::vector<std::unique_ptr<fipmodel::Fullfip2>> on_the_bus;
    on_the_bus.push_back(started_station(bus, 1));
    for (int s = 0; s < fipmodel::kMaxStations; ++s)
        on_the_bus.push_back(started_station(full, s));

    struct Case {
        std::string setting;
        std::string reason;
    } const cases[] = {
        {"8@" + bus, "the station number must be 0 to 7: 8@" + bus},
        {"-1@" + bus, "the station number must be 0 to 7"},
        {"x@" + bus, "the station number must be 0 to 7"},
        {"@" + bus, "the station number must be 0 to 7"},
        {"1@" + bus, "station 1 is already on the bus (process " + std::to_string(getpid()) + "): " + bus},
        {full, "the bus is full (8 stations): " + full},
        {shared, "bus file not private to this user " + shared},
        {"2@" + dir + "/none/bus", "cannot open bus file " + dir + "/none/bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        DriverProcess drv{{{"FIP_MODEL_BUS", c.setting}}};
        EXPECT_FALSE(drv.start()) << "the driver runs:\n" << drv.output();
        EXPECT_EQ(drv.exit_status(), 1) << drv.output();
        EXPECT_EQ(lines_with(drv.output(), "board model: FIP_MODEL_BUS: " + c.reason), 1u) << drv.output();
        EXPECT_EQ(lines_with(drv.output(), "FIP_MODEL_BUS"), 1u) << drv.output();
    }
    // A free station number on the same bus is taken.
    DriverProcess ok{{{"FIP_MODEL_BUS", "2@" + bus}}};
    EXPECT_TRUE(ok.start()) << ok.output();
}
