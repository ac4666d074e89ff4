// Two controller models of one process on one emulated bus.
#include "bus/eventually.h"
#include "bus/station_image.h"
#include "bus.h"
#include "fipmodel/bus.h"
#include "fullfip2/model_regs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <thread>

using fipmodel::BusTraceEntry;
using fipmodel::Fullfip2;
using fipmodel::Medium;
namespace si = station_image;

namespace {


// One controller model with its register front end and the helpers the tests drive it by. The
// members are built in the order they are declared, so chip must stay above r, which is
// constructed from it. A station is used by load, then start; commands come after that.
struct Station {
    Fullfip2 chip;
    ModelRegs r{chip};
    Station(std::shared_ptr<Medium> m, int n) : chip(fipmodel::Fullfip2Options{std::move(m), n, {}}) {}
    // Writes the image straight into the controller's memory, without a command. It also serves
    // after the start, when a test adds one more FIFO to a running station.
    void load(const si::Image& im)
    {
        for (auto [a, v] : im.words)
            chip.set_memory_word(a, v);
    }
    // The ASSERT leaves only this function when it fails: the failure is recorded, but the calling
    // test goes on.
    void start() { ASSERT_EQ(r.simple_cmd(0xFF, 0x0600), 0x00); }
    // Returns the status byte of the command and leaves the reply in d. The reply stands for one
    // command, so a vector shared by two reads holds the later one.
    uint8_t read_var(uint16_t key, std::vector<uint8_t>& d, uint8_t code = 0x30) { return r.read_cmd(code, key, d); }
    struct Ev {
        uint16_t code, param;
    };
    // Empties the event queue: command 0x40 is repeated until its status is not 0x00. The events
    // returned are gone from the controller, so a caller that needs several kinds must take them
    // from one call or gather them over several.
    std::vector<Ev> events()
    {
        std::vector<Ev> out;
        for (;;) {
            std::vector<uint8_t> d;
            if (r.read_cmd(0x40, -1, d, 4) != 0x00)
                return out;
            // Both words come high byte first: the bytes 02 40 00 0C give code 0x0240 and
            // parameter 12.
            out.push_back({static_cast<uint16_t>(d[0] << 8 | d[1]), static_cast<uint16_t>(d[2] << 8 | d[3])});
        }
    }
    // Looks for a code in the whole drained queue and gives the parameter of its first match. The
    // events that do not match are lost as well, so a second call sees just what was posted since
    // the first; param is left alone when nothing matches.
    bool has_event(uint16_t code, uint16_t* param = nullptr)
    {
        for (auto& e : events())
            if (e.code == code) {
                if (param)
                    *param = e.param;
                return true;
            }
        return false;
    }
};

// Two started stations on a medium of their own. Googletest builds a new fixture for each test, so
// no queue, trace or memory word passes from one test to the next. The medium is declared before
// the stations because their constructors take it. No arbiter runs after SetUp: a test prepares
// its values and tables first, then calls run_arbiter.
struct Network : ::testing::Test {
    std::shared_ptr<Medium> medium = Medium::create_private();
    Station s0{medium, 0};
    Station s1{medium, 1};
    void SetUp() override
    {
        s0.load(si::station0());
        s1.load(si::station1());
        s0.start();
        s1.start();
    }
    // Status 0x00 says that the command was accepted, not that the program has reached the bus.
    // What the program brings about has to be awaited with eventually.
    void run_arbiter(Station& s) { ASSERT_EQ(s.r.simple_cmd(0xD0, si::kProgram), 0x00); }
    // The received frame of one message (status, then the bytes of R_MSG).
    uint8_t read_msg(Station& s, std::vector<uint8_t>& d) { return s.r.read_cmd(0x51, -1, d); }
    // Builds the bytes a host hands over for one message: control word, length, two addresses of
    // three bytes, data. The segment byte belongs to the first address and decides which station
    // takes the frame. Bit 0x0010 of the control word asks for an acknowledgement.
    static std::vector<uint8_t> frame(uint16_t control, const std::vector<uint8_t>& data, uint8_t seg = 0)
    {
        // The length counts the addresses and the data but not the four bytes before them: three
        // data bytes give a length of 9 in a frame of 13 bytes.
        uint16_t length = static_cast<uint16_t>(6 + data.size());
        std::vector<uint8_t> f = {static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(control),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                  0x84, 0x27, seg, 0x84, 0x26, 0x00};
        f.reserve(f.size() + data.size());
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }
};

} // namespace

// Follows variables both ways between the stations. Values are written before the arbiter starts,
// so the first transmission already has something to carry. Station 0 produces 0x8426 from entry
// 11 and consumes 0x8427 in entry 13; station 1 produces 0x8427 from its entry 11 and consumes
// 0x8426 in entry 12.
TEST_F(Network, ProducedVariablesReachTheConsumersWithStatusStampAndEvents)
{
    // TN_DEF_VAR_EVENT style: events on the producer's and the consumer's entries.
    s0.chip.set_memory_word(si::kZone + 16 * 11 + 8, 0x8100);
    // An entry takes 16 words and its word 8 holds the event code to post, so entry 12 is
    // configured at offset 200 of the zone. The event's parameter is then the entry's key.
    s1.chip.set_memory_word(si::kZone + 16 * 12 + 8, 0x8200);
    std::vector<uint8_t> d;
    EXPECT_EQ(s1.read_var(12, d), 0x80);                       // never received
    EXPECT_EQ(s0.r.write_cmd(0x90, 11, {0xDE, 0xAD, 0xBE, 0xEF}), 0x00);
    // The size belongs to the last command of that station, so it is read before another command
    // is given: four value bytes were written.
    EXPECT_EQ(s0.r.size(), 4);
    EXPECT_EQ(s1.r.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
    EXPECT_EQ(s1.r.write_cmd(0x90, 14, {0x77, 0x66}), 0x00);
    run_arbiter(s0);
    EXPECT_EQ(s0.chip.ba_status(), 0x0003) << "STARTING inside the command";

    // Both reads fill the same d, and the second one runs last. The value of entry 12 therefore
    // has to be read again before its bytes are checked.
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x00 && s0.read_var(13, d) == 0x20; }));
    // Refreshed variable: value, then the refreshment status (written, fresh on the first send).
    EXPECT_EQ(s1.read_var(12, d), 0x00);
    // Two leading bytes (type 0x40 and length 5), then four value bytes and the refreshment
    // status.
    EXPECT_EQ(s1.r.size(), 2 + 5);
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[0], 0x40);
    EXPECT_EQ(d[1], 5);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 2, d.begin() + 6), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    // Only bit 0x04 is tested here: the low bit depends on how long ago the value was written when
    // this transmission was made.
    EXPECT_EQ(d[6] & 0x04, 0x04);
    // Not written again: later transmissions say "not fresh".
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x00 && d.size() == 7 && d[6] == 0x04; }));

    // Promptness: station 0 checks 0x8427 with no period limit.
    EXPECT_EQ(s0.read_var(13, d), 0x20);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x40, 2, 0x12, 0x34}));

    // Time-stamped consumer: four stamp bytes before the status byte, and the time read.
    ASSERT_TRUE(eventually([&] { return s0.read_var(14, d) != 0x80; }));
    // Bit 0x80 marks a refused or empty read. The other bits may differ from one reading to the
    // next, so they are not compared.
    uint8_t st = s0.read_var(14, d);
    EXPECT_EQ(st & 0x80, 0);
    // Type and length, then seven bytes: two of value, four of stamp and the status at index 8.
    ASSERT_EQ(d.size(), 2u + 7u);
    EXPECT_EQ(d[1], 7);
    EXPECT_EQ(d[2], 0x77);
    EXPECT_EQ(d[3], 0x66);
    EXPECT_EQ(d[8] & 0x04, 0x04);
    // The stamp comes low word first, with the high byte first inside a word: the bytes 12 34 00
    // 01 mean 0x00011234.
    uint32_t t = static_cast<uint32_t>((d[4] << 8 | d[5]) + ((d[6] << 8 | d[7]) << 16));
    EXPECT_GT(t, 0u);
    std::vector<uint8_t> dt;
    EXPECT_EQ(s0.r.read_cmd(0x32, 14, dt) & 0x80, 0);
    // The counter takes two bytes, which puts the type at index 2 and the length at index 3; the
    // seven bytes that length counts follow, 11 in all.
    ASSERT_EQ(dt.size(), 4u + 7u);   // counter (time since arrival), PDU, length, value
    EXPECT_EQ(dt[3], 7);
    EXPECT_EQ(s0.r.read_cmd(0x32, 13, dt), 0x83);              // not a time-stamped consumer

    // Wrong directions and empty entries.
    EXPECT_EQ(s0.read_var(11, d), 0x82);
    EXPECT_EQ(s0.read_var(2, d), 0x80);
    EXPECT_EQ(s0.read_var(400, d), 0x80);
    EXPECT_EQ(s1.r.write_cmd(0x90, 12, {}), 0x81);

    uint16_t param = 0;
    EXPECT_TRUE(s0.has_event(0x0400, &param));                   // BA_ACTIVITY
    EXPECT_EQ(param, si::kProgram);
    // The call for 0x0400 above emptied the queue of station 0, so this waits for a later
    // transmission to post 0x8100 again. It needs the arbiter to be still running.
    ASSERT_TRUE(eventually([&] { return s0.has_event(0x8100, &param); }));
    EXPECT_EQ(param, 11);
    ASSERT_TRUE(eventually([&] { return s1.has_event(0x8200, &param); }));
    EXPECT_EQ(param, 12);

    // The trace: the arbiter asks, the producer answers, in that order.
    auto trace = medium->trace_since(0);
    // Without this flag the loop would pass on a trace that holds no question for 0x8427 at all.
    bool seen = false;
    // Stopping one entry short keeps trace[i + 1] in range, also for an empty trace, and leaves
    // out a last question whose answer may not be recorded yet.
    for (size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].kind == BusTraceEntry::IdDat && trace[i].id == si::kVar1) {
            EXPECT_EQ(trace[i].station, 0);
            EXPECT_EQ(trace[i + 1].kind, BusTraceEntry::RpDat);
            EXPECT_EQ(trace[i + 1].station, 1);
            // The trace counts the value bytes alone, without type and length.
            EXPECT_EQ(trace[i + 1].length, 2);
            seen = true;
        }
    EXPECT_TRUE(seen);

    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);
    EXPECT_EQ(s0.chip.ba_status(), 0);
    EXPECT_TRUE(s0.has_event(0x0401, &param));                   // BA_STOP1
    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);                      // stop again: still 0x00
}

// Word 9 of a consumed entry holds the expected length in its low bits: the value bytes plus three
// for type, length and refreshment status. Four bytes give 0x4007; the 0x4006 set here makes the
// read answer 0x83 when the longer value arrives.
TEST_F(Network, MismatchedLengthsShowAsIncompatible)
{
    // Station 1 now expects 0x8426 with three value bytes instead of four.
    s1.chip.set_memory_word(si::kZone + 16 * 12 + 9, 0x4000 | (3 + 3));
    EXPECT_EQ(s0.r.write_cmd(0x90, 11, {1, 2, 3, 4}), 0x00);
    run_arbiter(s0);
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x83; }));
    // The right length is put back while the arbiter runs. The entry has to recover without a
    // restart or a new write by the producer.
    s1.chip.set_memory_word(si::kZone + 16 * 12 + 9, 0x4000 | (4 + 3));
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x00; }));
}

// Sends one acknowledged and one plain message through channel 0 and checks their order, the bytes
// received, the events at the receiver and the reports at the sender. The refused writes in
// between must take no block number, since the reports at the end name blocks 0 and 1.
TEST_F(Network, MessagesTravelWithTheirEventsAndReports)
{
    std::vector<uint8_t> hello = {'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!', 0};
    EXPECT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, hello)), 0x00);
    EXPECT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0000, {1, 2, 3})), 0x00);
    EXPECT_EQ(s1.r.write_cmd(0xB0, 0, frame(0, {1})), 0x88);          // station 1 built no FIFO
    EXPECT_EQ(s0.r.write_cmd(0xB0, 9, frame(0, {1})), 0x88);
    EXPECT_EQ(s0.r.write_cmd(0xB0, 0, {0, 0, 0, 4, 0x84, 0x27, 0, 0}), 0x8C);   // shorter than the addresses
    std::vector<uint8_t> d;
    // 0x8B is the answer of an empty reception FIFO. It is checked before the arbiter starts and
    // again once both messages have been read.
    EXPECT_EQ(read_msg(s1, d), 0x8B);
    run_arbiter(s0);
    ASSERT_TRUE(eventually([&] { return read_msg(s1, d) == 0x00; }));
    // Four header bytes and six address bytes come before the 13 bytes of hello, 23 in all. The
    // length field went out as 19 and arrives as 13.
    ASSERT_EQ(d.size(), 10u + hello.size());
    EXPECT_EQ(s1.r.size(), 10 + hello.size());
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(d[1], 0x10);
    EXPECT_EQ(d[2] << 8 | d[3], static_cast<int>(hello.size()));   // data bytes only on reception
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 10), (std::vector<uint8_t>{0x84, 0x27, 0, 0x84, 0x26, 0}));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 10, d.end()), hello);
    ASSERT_TRUE(eventually([&] { return read_msg(s1, d) == 0x00; }));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 10, d.end()), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(read_msg(s1, d), 0x8B);

    // The queue is drained once, without polling: both messages have been read by now, so their
    // events must already be there.
    int received = 0;
    for (auto& e : s1.events())
        received += e.code == 0x0240;
    EXPECT_EQ(received, 2);
    // The vector lives outside the lambda because a poll removes the events it reads; a report
    // seen in one round would otherwise be lost to the next.
    std::vector<uint16_t> reports;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s0.events())
            if (e.code == 0x0140)
                reports.push_back(e.param);
        return reports.size() >= 2;
    }));
    // The top digit of a report is the outcome, the next one the channel and the low byte the
    // block: 0x1001 is outcome 1 on channel 0 for block 1. The plain message reports the same
    // outcome as the acknowledged one.
    EXPECT_EQ(reports, (std::vector<uint16_t>{0x1000, 0x1001}));
}

// Fills the emission queue, empties it by a purge, then fills the receiver until it refuses.
// Station 1 reads nothing before the end, so its FIFO grows by 24, then by 6, to 30, and the last
// two frames find no room.
TEST_F(Network, QueuesAreBoundedAndPurgeReturnsThePendingBlocks)
{
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {static_cast<uint8_t>(i)})), 0x00) << i;
    // The queue holds 24 messages; the next one is refused with 0x89 and the queued ones stay as
    // they are.
    EXPECT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {99})), 0x89);
    std::vector<uint8_t> d;
    EXPECT_EQ(s0.r.read_cmd(0x52, 0, d), 0x00);
    // The purge returns one word for each block still pending: 24 blocks make 48 bytes, from
    // number 0 to 0x0017, which is 23.
    EXPECT_EQ(d.size(), 48u);
    EXPECT_EQ(d[0] << 8 | d[1], 0x0000);
    EXPECT_EQ(d[46] << 8 | d[47], 0x0017);
    // Purging an empty queue succeeds and returns no bytes.
    EXPECT_EQ(s0.r.read_cmd(0x52, 0, d), 0x00);
    EXPECT_EQ(s0.r.size(), 0);
    EXPECT_EQ(s0.r.read_cmd(0x52, 4, d), 0x88);

    // A receiver whose reception FIFO is full takes nothing more; the
    // acknowledged frames nobody took are reported as failed.
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {static_cast<uint8_t>(i)})), 0x00);
    run_arbiter(s0);
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (auto& e : s0.events())
            n += e.code == 0x0140;
        return n == 24;
    }));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {static_cast<uint8_t>(100 + i)})), 0x00);
    std::vector<uint16_t> reports;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s0.events())
            if (e.code == 0x0140)
                reports.push_back(e.param);
        return reports.size() == 6;
    }));
    int failed = 0;
    // Bits 0 and 2 of the top digit are compared. A report of 0x1000 gives 1, taken; 0x5000 gives
    // 5, sent but not taken, and counts as failed.
    for (uint16_t r : reports)
        failed += (r >> 12 & 5) != 1;
    EXPECT_EQ(failed, 0) << "30 receptions fit";
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {200})), 0x00);
    // The vector still holds the six earlier reports; left in place, they would keep the count
    // from stopping at 2.
    reports.clear();
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s0.events())
            if (e.code == 0x0140)
                reports.push_back(e.param);
        return reports.size() == 2;
    }));
    for (uint16_t r : reports)
        EXPECT_EQ(r >> 12 & 5, 5) << std::hex << r;
    // Draining the receiver shows that the two failed frames were not stored and that none of the
    // 30 others was overwritten.
    int kept = 0;
    while (read_msg(s1, d) == 0x00)
        ++kept;
    EXPECT_EQ(kept, 30);
}

// Command 0xC1 asks for entry 12 of station 0, which is 0x8322; station 1 consumes it in entry 13.
// The first two requests are purged before the arbiter starts, so the one made after the purge is
// what gets served.
TEST_F(Network, AperiodicRequestsAreMergedAndServedInTheWindow)
{
    EXPECT_EQ(s0.r.write_cmd(0x90, 12, {7, 8, 9}), 0x00);
    EXPECT_EQ(s0.r.simple_cmd(0xC1, 12), 0x00);
    EXPECT_EQ(s0.r.simple_cmd(0xC1, 12), 0x00);                 // merged
    EXPECT_EQ(s0.r.simple_cmd(0xC0, 11), 0x83);                 // no aperiodic requests on 0x8426
    EXPECT_EQ(s0.r.simple_cmd(0xC0, 13), 0x81);                 // consumed entry
    EXPECT_EQ(s0.r.simple_cmd(0xC2, -1, 0), 0x00);              // purge the normal queue
    EXPECT_EQ(s0.r.simple_cmd(0xC1, 12), 0x00);
    run_arbiter(s0);
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return s1.read_var(13, d) == 0x00; }));
    // This variable has no refreshment status, so the length 3 covers the value bytes alone.
    EXPECT_EQ(d, (std::vector<uint8_t>{0x40, 3, 7, 8, 9}));
    // Counted outside the lambda, as a poll takes the events away. The parameter is compared too,
    // because the event names the entry that was served.
    int served = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s0.events())
            served += e.code == 0x0131 && e.param == 12;
        return served > 0;
    }));
    EXPECT_EQ(served, 1);
    auto trace = medium->trace_since(0);
    // The purged requests must leave nothing on the bus. The trace is taken from its beginning, so
    // one aperiodic window is all that may appear.
    int apers = 0;
    for (auto& e : trace)
        apers += e.kind == BusTraceEntry::Aper;
    EXPECT_EQ(apers, 1);
}

// Uses stations of its own because the images are built with the argument true, unlike those of
// the Network fixture. One arbiter becomes active, the other waits, and the reset of the first
// must move the second from waiting to running.
TEST(BusArbiter, StandbyTakesOverWhenTheActiveArbiterLeaves)
{
    auto medium = Medium::create_private();
    Station a{medium, 0}, b{medium, 1};
    a.load(si::station0(true));
    b.load(si::station1(true));
    a.start();
    b.start();
    ASSERT_EQ(a.r.simple_cmd(0xD0, si::kProgram), 0x00);
    // Bit 0x8000 shows an active arbiter. Waiting for it before the second one is started settles
    // which of the two stands by.
    ASSERT_TRUE(eventually([&] { return a.chip.ba_status() & 0x8000; }));
    ASSERT_EQ(b.r.simple_cmd(0xD0, si::kProgram), 0x00);
    ASSERT_TRUE(eventually([&] { return b.chip.ba_status() == 0x0007; }));
    EXPECT_TRUE(b.has_event(0x0408));                            // BA_IDLE
    EXPECT_EQ(b.r.simple_cmd(0xD0, 0x0001), 0x8D);               // not an opcode there
    EXPECT_EQ(b.r.simple_cmd(0xD3, 0), 0x8D);                    // not suspended

    // The active station is reset: it leaves the bus and the standby one takes over.
    a.chip.set_reset_line(true);
    a.chip.set_reset_line(false);
    // The reset alone takes station 0 off the medium, and it is not started again, so it cannot
    // compete for the bus.
    EXPECT_EQ(medium->stations(), std::vector<int>{1});
    ASSERT_TRUE(eventually([&] { return b.chip.ba_status() & 0x8000; }));
    // The search for 0x0408 emptied this queue, so the activity event found here was posted after
    // that.
    EXPECT_TRUE(b.has_event(0x0400));
    // Command 0xD2 is accepted while the arbiter runs and refused with 0x8D once it has been
    // stopped.
    EXPECT_EQ(b.r.simple_cmd(0xD2, si::kProgram), 0x00);
    EXPECT_EQ(b.r.simple_cmd(0xD1), 0x00);
    EXPECT_EQ(b.r.simple_cmd(0xD2, si::kProgram), 0x8D);         // not running any more
}

namespace {

// Writes arbiter instructions to consecutive words. The address is relative to the arbiter's zone,
// as in the start and change commands, so a program put at 0x400 is also named 0x400 there.
void put_program(Station& s, uint16_t at, const std::vector<uint16_t>& words)
{
    uint32_t a = si::kBaZone + at;
    for (uint16_t w : words)
        s.chip.set_memory_word(a++, w);
}

// Picks word 7, high byte first, from the 20 bytes that command 0x28 returns: the address at which
// the running macrocycle begins.
uint16_t current_macrocycle(Station& s)
{
    std::vector<uint8_t> d;
    s.r.read_cmd(0x28, -1, d, 20);
    return static_cast<uint16_t>(d[14] << 8 | d[15]);
}

} // namespace

// Replaces the fixture's program with one that stops on its own, so the test can look at the
// arbiter at known points. The suspension holds the first macrocycle open while a change is asked
// for; the synchronisation holds the second one before it uses the bus.
TEST_F(Network, SuspendContinueSynchroniseAndChangeTheMacrocycle)
{
    // 0x400: ask for 0x8427, suspend (event 0x0503), end.
    put_program(s0, 0x400, {0x0023, si::kVar1, 0x0100, 0x0038, 0x0000, 0x0503, 0x0022});
    // 0x440: wait for a synchronisation, ask for 0x8426, end.
    put_program(s0, 0x440, {0x0031, 0x0000, 0x0023, si::kVar0, 0x0100, 0x0022});
    EXPECT_EQ(s0.r.write_cmd(0x90, 11, {1, 2, 3, 4}), 0x00);
    EXPECT_EQ(s0.r.simple_cmd(0xD3, 0), 0x8D);                  // nothing to continue
    EXPECT_EQ(s0.r.simple_cmd(0xD2, 0x440), 0x8D);              // not running
    run_arbiter(s0);
    // The status joins the active bit 0x8000 with the instruction being waited on, here 0x0038.
    // The second program gives 0x8031 in the same way.
    ASSERT_TRUE(eventually([&] { return s0.chip.ba_status() == 0x8038; }));
    uint16_t param = 0;
    ASSERT_TRUE(s0.has_event(0x0503, &param));
    // The suspend instruction takes the three words 0x403 to 0x405, so the program goes on at
    // 0x406, its end.
    EXPECT_EQ(param, 0x406) << "the address of the next instruction";
    EXPECT_EQ(current_macrocycle(s0), 0x400);

    // Continue: the end of the macrocycle, a new one from 0x400, pending again.
    EXPECT_EQ(s0.r.simple_cmd(0xD3, 0), 0x00);
    // The earlier search removed the first 0x0503, so finding another one proves that the program
    // ran to its end and started over.
    ASSERT_TRUE(eventually([&] { return s0.has_event(0x0503); }));

    // Change of macrocycle: it takes effect at the end of the running one.
    EXPECT_EQ(s0.r.simple_cmd(0xD2, 0x0001), 0x8D);             // no opcode there
    EXPECT_EQ(s0.r.simple_cmd(0xD2, 0x440), 0x00);
    // The change is accepted but still pending: the suspended macrocycle has not reached its end,
    // and the continue command below lets it get there.
    EXPECT_EQ(current_macrocycle(s0), 0x400);
    EXPECT_EQ(s0.r.simple_cmd(0xD3, 0), 0x00);
    ASSERT_TRUE(eventually([&] { return s0.chip.ba_status() == 0x8031; }));
    EXPECT_EQ(current_macrocycle(s0), 0x440);
    // The number of the last transaction is noted while the program waits. The trace after it must
    // stay empty until the synchronisation, and its first entry must then be the question for
    // 0x8426.
    uint64_t seq = medium->trace_since(0).back().seq;
    EXPECT_TRUE(medium->trace_since(seq).empty()) << "waiting for the synchronisation";
    EXPECT_EQ(s0.r.simple_cmd(0xD4), 0x00);
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x00; }));
    EXPECT_EQ(medium->trace_since(seq).front().id, si::kVar0);
    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);
}

// Works on a slot of its own with no controller or arbiter. Codes 0x8100 and 0x8200 are variable
// events, which give way to message and arbiter events when the queue is full.
TEST(BusEvents, AFullQueueDropsVariableEventsFirst)
{
    auto slot = std::make_unique<fipmodel::StationSlot>();
    // Even positions get a message event and odd ones a variable event, with the position as
    // parameter, so it can be told later which one went.
    for (int i = 0; i < fipmodel::kEventDepth; ++i)
        fipmodel::medium_post_event(*slot, i % 2 ? 0x8100 : 0x0240, static_cast<uint16_t>(i));
    fipmodel::medium_post_event(*slot, 0x8200, 9999);            // full: a variable event is dropped
    EXPECT_EQ(slot->events.count, static_cast<uint32_t>(fipmodel::kEventDepth));
    fipmodel::medium_post_event(*slot, 0x0140, 7);               // room made by dropping the oldest variable event
    EXPECT_EQ(slot->events.count, static_cast<uint32_t>(fipmodel::kEventDepth));
    EXPECT_EQ(slot->events.at(0).code, 0x0240);
    EXPECT_EQ(slot->events.at(1).code, 0x0240) << "event 1 (0x8100) was dropped";
    // With event 1 taken out, the event posted with parameter 2 moves up to position 1 and the
    // order of the rest is kept.
    EXPECT_EQ(slot->events.at(1).param, 2);
    EXPECT_EQ(slot->events.at(fipmodel::kEventDepth - 1).code, 0x0140);
    for (uint32_t i = 0; i < slot->events.count; ++i)
        EXPECT_NE(slot->events.at(i).param, 9999);
    // Only message and arbiter events left: a new one of those is dropped too.
    slot->events.clear();
    for (int i = 0; i < fipmodel::kEventDepth; ++i)
        fipmodel::medium_post_event(*slot, 0x0240, static_cast<uint16_t>(i));
    fipmodel::medium_post_event(*slot, 0x0140, 1);
    // The newest entry is still the last one of the loop: with no variable event to give up, the
    // queue keeps what it has and drops the newcomer.
    EXPECT_EQ(slot->events.at(fipmodel::kEventDepth - 1).param, fipmodel::kEventDepth - 1);
}

// Reads the options back for many values of the environment variables. A setting that cannot be
// used must give the defaults, not a partly filled result, and each variable is removed after its
// cases so that later tests do not see it.
TEST(BusSetting, NamesTheMediumAndTheStation)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be an array that can be
    // changed.
    char dir[] = "/tmp/fipbusXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/medium";
    std::string odd = std::string(dir) + "/odd";
    FILE* f = std::fopen(odd.c_str(), "w");
    std::fputs("not a medium", f);
    std::fclose(f);
    // The mode is made private so that the content is what gets this file refused, not its
    // permissions.
    chmod(odd.c_str(), 0600);
    std::string shared = std::string(dir) + "/shared";   // a medium others may write
    { auto m = Medium::open_shared(shared); }
    chmod(shared.c_str(), 0666);
    // A value is a path, or a station number and a path joined by @. Station -1 means that none
    // was named; it is also expected when the path cannot be used, even after a valid number such
    // as 1.
    struct Case {
        std::string value;
        bool medium;
        int station;
    } cases[] = {
        {"", false, -1},
        {file, true, -1},
        {"3@" + file, true, 3},
        {"8@" + file, false, -1},
        {"x@" + file, false, -1},
        {"@" + file, false, -1},
        {odd, false, -1},
        {shared, false, -1},
        {"1@/nonexistent-dir/medium", false, -1},
    };
    // The options live for one round, so the medium is released before the next value is tried.
    // The second case creates the file and the third joins it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("FIP_MODEL_BUS", c.value.c_str(), 1);
        auto options = fipmodel::fullfip2_options_from_environment();
        EXPECT_EQ(options.medium != nullptr, c.medium);
        EXPECT_EQ(options.station, c.station);
    }
    unsetenv("FIP_MODEL_BUS");
    EXPECT_EQ(fipmodel::fullfip2_options_from_environment().medium, nullptr);

    // The last two members have defaults, so most rows leave them out. One bad item cancels the
    // whole list: "never-sv,bogus" must leave never_sv false, although its first item is valid.
    struct FaultCase {
        const char* value;
        bool never_sv, stay_busy;
        int size;
        uint8_t refuse;
        int corrupt_page = -1;
        bool never_op = false;
    } faults[] = {
        {"never-sv", true, false, -1, 0},
        {"stay-busy,size=7", false, true, 7, 0},
        {"refuse=0x85", false, false, -1, 0x85},
        {"refuse=0x05", false, false, -1, 0},     // not a refusal: ignored
        {"never-sv,bogus", false, false, -1, 0},
        {"size=", false, false, -1, 0},
        {"corrupt-page=24", false, false, -1, 0, 24},
        {"corrupt-page=2048", false, false, -1, 0, -1},   // beyond the memory: ignored
        {"never-op,size=3", false, false, 3, 0, -1, true},
        {"never-op=1", false, false, -1, 0, -1, false},   // takes no value
    };
    for (auto& c : faults) {
        SCOPED_TRACE(c.value);
        setenv("FIP_MODEL_CONTROLLER_FAULTS", c.value, 1);
        auto f = fipmodel::fullfip2_options_from_environment().faults;
        EXPECT_EQ(f.never_sv, c.never_sv);
        EXPECT_EQ(f.stay_busy, c.stay_busy);
        EXPECT_EQ(f.size_override, c.size);
        EXPECT_EQ(f.refuse, c.refuse);
        EXPECT_EQ(f.corrupt_page, c.corrupt_page);
        EXPECT_EQ(f.never_op, c.never_op);
    }
    unsetenv("FIP_MODEL_CONTROLLER_FAULTS");
    // The two counts: a decimal number within its range, else the default.
    using fipmodel::kDefaultFifoDepth;
    using fipmodel::kDefaultFlagDelay;
    // The pointer to member lets one table serve both counts. The limits are tried from both
    // sides: 1000 is kept and 1001 gives the default for the delay, 128 and 129 do the same for
    // the depth. The delay accepts 0, the depth starts at 1.
    struct Count {
        const char* name;
        unsigned fipmodel::Fullfip2Options::*field;
        const char* value;
        unsigned expected;
    } counts[] = {
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "0", 0},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "5", 5},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "1000", 1000},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "1001", kDefaultFlagDelay},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "-1", kDefaultFlagDelay},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "2x", kDefaultFlagDelay},
        {"FIP_MODEL_FLAG_DELAY", &fipmodel::Fullfip2Options::flag_delay, "", kDefaultFlagDelay},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "1", 1},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "128", 128},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "0", kDefaultFifoDepth},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "129", kDefaultFifoDepth},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "4k", kDefaultFifoDepth},
        {"FIP_MODEL_FIFO_DEPTH", &fipmodel::Fullfip2Options::fifo_depth, "", kDefaultFifoDepth},
    };
    for (auto& c : counts) {
        SCOPED_TRACE(testing::Message() << c.name << "=" << c.value);
        setenv(c.name, c.value, 1);
        EXPECT_EQ(fipmodel::fullfip2_options_from_environment().*c.field, c.expected);
        unsetenv(c.name);
        // With the variable removed the default must return, which shows that nothing is
        // remembered from the value just read.
        EXPECT_EQ(fipmodel::fullfip2_options_from_environment().*c.field,
                  c.field == &fipmodel::Fullfip2Options::flag_delay ? kDefaultFlagDelay : kDefaultFifoDepth);
    }
    // rmdir removes an empty directory only, so the files have to go first.
    std::remove(file.c_str());
    std::remove(odd.c_str());
    std::remove(shared.c_str());
    rmdir(dir);
}

// Messages can also be asked for by identifier, outside the message window. Station 1 gets a frame
// descriptor and a FIFO for channel 2 after its start, and one of its two messages goes to a
// segment that no station receives.
TEST_F(Network, PeriodicMessageChannelsAndUrgentRequests)
{
    // Station 1 emits on channel 2 when the arbiter asks for identifier 0x9100.
    uint32_t fd = si::kFdt + 16 * 6;
    // Descriptors take 16 words: word 0 is the identifier the arbiter asks for, word 8 the channel
    // that answers it.
    s1.chip.set_memory_word(fd + 0, 0x9100);
    s1.chip.set_memory_word(fd + 2, 0x10);
    s1.chip.set_memory_word(fd + 8, 2);
    si::Image fifo;
    si::build_fifo(fifo, 2);
    s1.load(fifo);
    s0.chip.set_memory_word(0x100 + 5, 2);   // station 0 receives on segment 5
    put_program(s0, 0x400, {0x0025, 0x9100, 0x000B, 0x0000, 0x0010, 16, 0x0022});

    EXPECT_EQ(s1.r.write_cmd(0xB0, 0, frame(0, {1})), 0x88) << "channel 0 is not built on station 1";
    EXPECT_EQ(s1.r.write_cmd(0xB0, 2, frame(0x0010, {4, 5, 6}, 5)), 0x00);
    EXPECT_EQ(s1.r.write_cmd(0xB0, 2, frame(0x0010, {7}, 9)), 0x00);   // nobody receives on segment 9
    EXPECT_EQ(s0.r.write_cmd(0x90, 12, {1, 1, 1}), 0x00);
    // 0xC0 is the urgent form of the request. Its completion is reported by event 0x0130, where
    // the 0xC1 form gives 0x0131.
    EXPECT_EQ(s0.r.simple_cmd(0xC0, 12), 0x00);
    run_arbiter(s0);
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return read_msg(s0, d) == 0x00; }));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 10, d.end()), (std::vector<uint8_t>{4, 5, 6}));
    std::vector<uint16_t> reports;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s1.events())
            if (e.code == 0x0140)
                reports.push_back(e.param);
        return reports.size() == 2;
    }));
    EXPECT_EQ(reports, (std::vector<uint16_t>{0x1200, 0x5201})) << "channel 2, blocks 0 and 1; the second not taken";
    uint16_t param = 0;
    ASSERT_TRUE(eventually([&] { return s0.has_event(0x0130, &param); }));   // SEND_APU
    EXPECT_EQ(param, 12);
    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);
}

// Both periods are counted in slot times of 62.5 us. The limits are set before the arbiter starts,
// and the test then lets each one run out in turn.
TEST_F(Network, PromptnessAndRefreshmentFollowTheirPeriods)
{
    s0.chip.set_memory_word(si::kZone + 16 * 13 + 10, 16);     // 0x8427 prompt within 16 slot times (1 ms)
    s0.chip.set_memory_word(si::kFdt + 16 * 1 + 6, 1600);      // 0x8426 fresh for 1600 slot times (100 ms)
    EXPECT_EQ(s1.r.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
    run_arbiter(s0);
    std::vector<uint8_t> d;
    ASSERT_TRUE(eventually([&] { return s0.read_var(13, d) == 0x20; }));
    // A value sent within its production period after a write carries status 0x05.
    ASSERT_TRUE(eventually([&] {
        // The write is repeated in each round, so the production period begins anew and a slow
        // poll cannot miss it for good.
        s0.r.write_cmd(0x90, 11, {9, 9, 9, 9});
        return s1.read_var(12, d) == 0x00 && d.size() == 7 && d[6] == 0x05;
    }));
    // Not written again: once the period has passed, 0x04.
    ASSERT_TRUE(eventually([&] { return s1.read_var(12, d) == 0x00 && d[6] == 0x04; }));
    // Receptions have to end first: as long as they go on, each new value makes the entry prompt
    // again.
    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);
    // No more receptions: the promptness goes once the consumption period has passed.
    ASSERT_TRUE(eventually([&] { return s0.read_var(13, d) == 0x00; }));
    EXPECT_EQ(d, (std::vector<uint8_t>{0x40, 2, 0x12, 0x34})) << "the value stays";
}

// FIP_Timer_Cnt words: silence and turn-around less 5 in bits 13-8 and 7-2,
// speed bits 3 (31.25 kbit/s), 1 (1 Mbit/s) or 0 (2.5 Mbit/s).
constexpr uint16_t timer_cnt(unsigned silence, unsigned turn_around, unsigned speed_bits)
{
    // The unsigned fields are cut to six bits. Silence 40, turn-around 20 and speed 1 give 0x233D:
    // 35 in the upper field, 15 in the middle one.
    return static_cast<uint16_t>((((silence - 5) & 0x3F) << 8) | (((turn_around - 5) & 0x3F) << 2) | speed_bits);
}

TEST(BusTime, TheNetworkConfigurationGivesBitTurnAroundAndSilenceTimes)
{
    // The expected times are the count times a unit, with a fixed part added for the turn-around.
    // At 1 Mbit/s, 20 x 625 + 1250 makes 13750 ns and 40 x 5000 makes 200000 ns. In the last row 4
    // - 5 is stored as 63, which reads back as 68.
    struct Case {
        uint16_t word;
        int64_t bit_ns, turn_around_ns, silence_ns;
    } cases[] = {
        {timer_cnt(40, 20, 3), 32000, 20 * 128000 + 40000, 40 * 1024000},
        {timer_cnt(40, 20, 1), 1000, 20 * 625 + 1250, 40 * 5000},
        {timer_cnt(40, 20, 0), 400, 20 * 500 + 500, 40 * 4000},
        {timer_cnt(10, 5, 0), 400, 3000, 40000},
        {timer_cnt(4, 4, 1), 1000, 68 * 625 + 1250, 68 * 5000},   // 4 - 5 wraps within six bits
    };
    for (const Case& c : cases) {
        fipmodel::BusTiming t = fipmodel::medium_timing(c.word);
        EXPECT_EQ(t.bit_ns, c.bit_ns) << std::hex << c.word;
        EXPECT_EQ(t.turn_around_ns, c.turn_around_ns) << std::hex << c.word;
        EXPECT_EQ(t.silence_ns, c.silence_ns) << std::hex << c.word;
    }
}

// Calls the medium's transactions directly, with no arbiter running, and compares the time each
// one returns with a sum over its frames. The values must be written first, since the lengths of
// the answers depend on them.
TEST_F(Network, EveryTransactionHoldsTheMediumForItsFramesAndGaps)
{
    // 1 Mbit/s, silence 40 (200 us), turn-around 20 (13.75 us).
    const fipmodel::BusTiming t = fipmodel::medium_timing(timer_cnt(40, 20, 1));
    ASSERT_EQ(s1.r.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);          // 0x8427, 2 bytes
    ASSERT_EQ(s0.r.write_cmd(0x90, 11, {1, 2, 3, 4}), 0x00);          // 0x8426, 4 bytes and a status byte
    ASSERT_EQ(s0.r.write_cmd(0x90, 12, {7, 8, 9}), 0x00);             // 0x8322, 3 bytes
    fipmodel::MediumState* m = medium->state();
    // The transactions work on the shared state, so each runs between lock and unlock. The result
    // is kept until the lock is released and compared afterwards.
    auto locked = [&](const std::function<int64_t()>& f) {
        medium->lock();
        int64_t ns = f();
        medium->unlock();
        return ns;
    };
    auto variable = [&](uint16_t id) {
        return locked([&] { return fipmodel::medium_variable_transaction(m, t, 0, id, fipmodel::monotonic_us()); });
    };
    auto message_window = [&] { return locked([&] { return fipmodel::medium_message_window(m, t, 0, 0); }); };
    auto aperiodic_window = [&] {
        return locked([&] { return fipmodel::medium_aperiodic_window(m, t, 0, fipmodel::monotonic_us()); });
    };
    // The times of 20 and 40 units at 1 Mbit/s. A byte takes 8000 ns at this speed.
    const int64_t tr = 13750, silence = 200000;

    // ID_DAT 8 bytes, RP_DAT 6 + PDU type, length and the value.
    EXPECT_EQ(variable(si::kVar1), (8 + 6 + 2 + 2) * 8000 + 2 * tr);
    // 21 bytes take 168000 ns and the two turn-arounds 27500 ns, so 195500 ns in all.
    EXPECT_EQ(variable(si::kVar0), (8 + 6 + 2 + 5) * 8000 + 2 * tr);
    // With no answer the arbiter waits out one silence in place of the frame and its turn-arounds:
    // 64000 + 200000 ns.
    EXPECT_EQ(variable(0x9999), 8 * 8000 + silence) << "nobody produces it";
    EXPECT_EQ(locked([&] { return fipmodel::medium_periodic_message(m, t, 0, 0x9100, 0); }), 8 * 8000 + silence)
        << "no emitter on it";
    EXPECT_EQ(message_window(), 0) << "nothing to send";
    EXPECT_EQ(aperiodic_window(), 0) << "nothing asked for";

    // ID_MSG, RP_MSG (6 + addresses and data), RP_ACK when asked for (or a
    // silence when nobody takes the frame), RP_FIN, each followed by a turn-around.
    const int64_t msg3 = (8 + 6 + 6 + 3 + 6) * 8000 + 3 * tr;
    // msg3 is 29 bytes and three turn-arounds, 273250 ns. Each case below queues its message just
    // before the window that empties the queue, so the windows do not mix.
    ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0000, {1, 2, 3})), 0x00);
    EXPECT_EQ(message_window(), msg3);
    ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {1, 2, 3})), 0x00);
    // The acknowledgement costs six more bytes and their turn-around, 61750 ns.
    EXPECT_EQ(message_window(), msg3 + 6 * 8000 + tr);
    ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0010, {1, 2, 3}, 5)), 0x00);   // segment 5: nobody's
    EXPECT_EQ(message_window(), msg3 + silence);
    ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0000, {1, 2, 3})), 0x00);
    ASSERT_EQ(s0.r.write_cmd(0xB0, 0, frame(0x0000, {1, 2, 3, 4, 5})), 0x00);
    // The second message has two data bytes more than msg3 allows for, hence the extra 16000 ns.
    EXPECT_EQ(message_window(), 2 * msg3 + 2 * 8000) << "two messages, one window";

    // ID_RQ to the station, RP_RQ with its one identifier, then the variable.
    ASSERT_EQ(s0.r.simple_cmd(0xC1, 12), 0x00);
    // 16 bytes for the request and its list, then 19 for the variable, and two turn-arounds for
    // each exchange: 335000 ns.
    EXPECT_EQ(aperiodic_window(), (8 + 6 + 2) * 8000 + 2 * tr + (8 + 6 + 2 + 3) * 8000 + 2 * tr);

    // The same variable at the other speeds.
    EXPECT_EQ(locked([&] {
                  return fipmodel::medium_variable_transaction(m, fipmodel::medium_timing(timer_cnt(40, 20, 3)), 0,
                                                               si::kVar1, 0);
              }),
              18 * 8 * 32000 + 2 * 2600000);
    EXPECT_EQ(locked([&] {
                  return fipmodel::medium_variable_transaction(m, fipmodel::medium_timing(timer_cnt(40, 20, 0)), 0,
                                                               si::kVar1, 0);
              }),
              18 * 8 * 400 + 2 * 10500);
}

TEST_F(Network, TheArbiterCarriesNoMoreThanTheMediumAllows)
{
    // 31.25 kbit/s, silence 40, turn-around 20: 0x8427 (2 bytes) takes
    // 18 bytes at 32 us a bit and two turn-arounds of 2.6 ms, 9.808 ms in all.
    s0.chip.set_memory_word(si::kNet + 4, timer_cnt(40, 20, 3));
    // The program does nothing but ask for the same variable, so the arbiter has no idle time and
    // the medium sets the pace.
    put_program(s0, si::kProgram, {0x0023, si::kVar1, 0x0100, 0x0023, si::kVar1, 0x0100, 0x0022});
    ASSERT_EQ(s1.r.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
    // Counts the questions recorded after a given sequence number; 0 counts from the beginning of
    // the trace.
    auto asked = [&](uint64_t after) {
        int n = 0;
        for (auto& e : medium->trace_since(after))
            n += e.kind == BusTraceEntry::IdDat;
        return n;
    };
    run_arbiter(s0);
    // A first question must be recorded before the watch begins, which also makes sure that back()
    // has an entry to return.
    ASSERT_TRUE(eventually([&] { return asked(0) > 0; }));
    uint64_t from = medium->trace_since(0).back().seq;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The count is taken before the clock is read again, so the measured time covers the moment of
    // counting and the bound does not come out too small.
    int n = asked(from);
    double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(s0.r.simple_cmd(0xD1), 0x00);
    // A slow machine only lowers the count; the bound is what the medium carries
    // (plus the transaction under way when the watch began), in the watched time
    // and the 20 ms the arbiter may fall behind the clock and then catch up.
    EXPECT_LE(n, static_cast<int>((elapsed_ms + 20) / 9.808) + 1) << "in " << elapsed_ms << " ms";
    EXPECT_GE(n, 1);
}

// Puts something unsuitable at the path, expects a refusal with its reason, and checks that it was
// left unchanged. A link must not lead to its target either, even though that target is a usable
// medium.
TEST(BusFile, OnlyThisUsersOwnPrivateRegularFileIsUsed)
{
    char dir[] = "/tmp/fipbusXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    // The mode passed to open is reduced by the process's umask, so chmod sets the wanted one
    // exactly. O_EXCL makes the call fail if the path is already taken.
    auto make_empty = [](const std::string& path, mode_t mode) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        close(fd);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    // A private medium for the link to point at.
    const std::string target = base + "/target";
    // The pointer is dropped at the end of the statement: the file stays, already sized, with no
    // one holding it.
    ASSERT_NE(Medium::open_shared(target), nullptr);
    struct stat target_st{};
    ASSERT_EQ(stat(target.c_str(), &target_st), 0);
    EXPECT_EQ(target_st.st_mode & 0777, 0600u) << "created private";

    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        const char* message;
    } cases[] = {
        {"world-writable", [&](const std::string& p) { make_empty(p, 0666); }, "not private to this user"},
        {"group-readable", [&](const std::string& p) { make_empty(p, 0640); }, "not private to this user"},
        {"another user's",
         [&](const std::string& p) {
             make_empty(p, 0600);
             // Giving a file away takes privileges, so this case depends on the user running the
             // tests. A group of -1 leaves the group as it is.
             ASSERT_EQ(chown(p.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
         },
         "not private to this user"},
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "cannot open bus file"},
        {"a directory", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "cannot open bus file"},
        {"a named pipe", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table names the file. c has to be a reference for this, since a copy
        // would have an address outside the array.
        std::string path = base + "/" + std::to_string(&c - cases);
        c.prepare(path);
        std::string error;
        EXPECT_EQ(Medium::open_shared(path, &error), nullptr);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        struct stat st{};
        // lstat looks at the entry itself; stat would follow the link and report on the target.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            // A regular file was created empty, and a refused one must not have been sized to hold
            // a medium.
            EXPECT_EQ(st.st_size, 0) << "left as it was";
        }
        if (S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
    ASSERT_EQ(stat(target.c_str(), &target_st), 0);
    EXPECT_EQ(target_st.st_mode & 0777, 0600u) << "the link's target untouched";

    // This user's own empty private file (a board that stopped before sizing
    // it) is sized and used, and a second board joins it.
    const std::string own = base + "/own";
    make_empty(own, 0600);
    // first is held while the file is opened again below, so the second opening meets a medium in
    // use and not a fresh file.
    auto first = Medium::open_shared(own);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(Medium::open_shared(own), nullptr);
    first.reset();
    unlink(own.c_str());
    unlink(target.c_str());
    rmdir(dir);
}

// Station 1 is changed while it is started, and the published copy of its configuration is checked
// after each write. Each step looks both for the new fact and for older ones that must survive,
// and later steps build on earlier ones, so their order matters.
TEST_F(Network, AWriteAfterStartPublishesWhatItTouched)
{
    // Each change goes in by a page write of the driver's kind (read, change one
    // word, write the page back), and reaches the station's transceiver.
    auto poke = [](Station& s, uint32_t address, uint16_t value) {
        std::vector<uint8_t> page;
        ASSERT_EQ(s.r.r_phy(static_cast<uint16_t>(address / 64), page), 0x00);
        // A page is 64 words of two bytes, high byte first. Address 0x105 is word 5 of page 4, so
        // bytes 10 and 11 change and the other 126 go back as they were read.
        page[(address % 64) * 2] = static_cast<uint8_t>(value >> 8);
        page[(address % 64) * 2 + 1] = static_cast<uint8_t>(value);
        ASSERT_EQ(s.r.w_phy(static_cast<uint16_t>(address / 64), page), 0x00);
    };
    // A reference into the medium's state, so each check sees what the write before it has
    // published.
    fipmodel::StationSlot& t = medium->state()->stations[1];
    // An entry counts as listed when identifier and key are both right; another key with the same
    // identifier does not match.
    auto has = [](const fipmodel::IdRef* list, int n, uint16_t id, uint16_t key) {
        for (int i = 0; i < n; ++i)
            if (list[i].id == id && list[i].key == key)
                return true;
        return false;
    };
    // Checked before any change, so that a missing entry later on means it was removed and had
    // been there before.
    ASSERT_TRUE(has(t.produced, t.n_produced, si::kVar1, 11));
    ASSERT_TRUE(has(t.consumed, t.n_consumed, si::kVar0, 12));

    poke(s1, 0x100 + 5, 2);                                    // segment table
    EXPECT_TRUE(t.segments[5]);
    EXPECT_TRUE(t.segments[0]);

    poke(s1, si::kZone + 16 * 12 + 8, 0x8200);                 // Config_Evt of key 12
    EXPECT_EQ(t.keys[12].config_evt, 0x8200);
    EXPECT_TRUE(has(t.consumed, t.n_consumed, si::kVar0, 12));

    poke(s1, si::kZone + 16 * 13, 0x100);                      // key 13 now produces 0x8322
    EXPECT_TRUE(has(t.produced, t.n_produced, si::kAper, 13));
    // The key must leave the old list as well as join the new one, or the station would both
    // produce and consume the identifier.
    EXPECT_FALSE(has(t.consumed, t.n_consumed, si::kAper, 13));

    poke(s1, si::kFdt + 16 * 1, 0x8555);                       // frame descriptor of key 11
    EXPECT_TRUE(has(t.produced, t.n_produced, 0x8555, 11));
    EXPECT_FALSE(has(t.produced, t.n_produced, si::kVar1, 11));
    poke(s1, si::kFdt + 16 * 1 + 6, 77);                       // its production period
    EXPECT_EQ(t.keys[11].prod_period, 77);

    EXPECT_FALSE(t.channel_built[3]);
    poke(s1, si::kZone + si::kRec + 128 * 4 + 4, 0x0305);      // emission FIFO of channel 3
    EXPECT_TRUE(t.channel_built[3]);

    poke(s1, si::kNet + 36, 9);                                // network block: everything again
    // Publishing everything again reads the memory as it is now, so the identifier 0x8555 and the
    // period 77 from the steps above must still be there.
    EXPECT_EQ(t.subscriber, 9);
    EXPECT_TRUE(has(t.produced, t.n_produced, 0x8555, 11));
    EXPECT_EQ(t.keys[11].prod_period, 77);

    // A value written by the host survives; a page outside the configuration
    // changes nothing.
    ASSERT_EQ(s1.r.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
    // A byte copy of the whole slot, taken after the host's write so that the value is part of
    // what must not change.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&t), reinterpret_cast<uint8_t*>(&t) + sizeof t);
    // Page 1 covers words 64 to 127, and filling it must leave the slot identical byte for byte.
    ASSERT_EQ(s1.r.w_phy(1, std::vector<uint8_t>(128, 0xA5)), 0x00);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), reinterpret_cast<uint8_t*>(&t)));
    poke(s1, si::kZone + 16 * 11 + 8, 0x8100);
    // Publishing entry 11 again for its new event code must not clear the written mark or the
    // value that the host put in.
    EXPECT_TRUE(t.keys[11].written);
    EXPECT_EQ(t.keys[11].value[0], 0x12);
}
