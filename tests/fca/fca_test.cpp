// The driver's controller handlers, register by register, on the controller
// model in this process.
#include "bus/eventually.h"
#include "bus/station_image.h"
#include "fca/fca_board.h"
#include "fca/faulty_handlers.h"
#include "fca/recording_chip.h"
#include "fipmodel/bus.h"
#include "fullfip2/model_regs.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <functional>
#include <thread>

#include "fiphost/clock.h"
#include "resmgr-fca-func-internal.h"
#include <tarnova/fip_devctl.h>

using fipmodel::Fullfip2;
using fipmodel::Medium;
namespace si = station_image;

namespace {

using Handler = int (*)(DeviceInfo*, void*);


void load(Fullfip2& chip, const si::Image& im)
{
    for (auto [a, v] : im.words)
        chip.set_memory_word(a, v);
}

// The board under test is station 0 of the test network; a peer station 1
// shares its bus. Station 0 also receives messages on segment 0 and station 1
// also emits on channel 0, so that messages travel both ways.
struct Fca : ::testing::Test {
    std::shared_ptr<Medium> medium = Medium::create_private();
    RegRecorder rec;
    FcaBoard board{controller(medium, rec)};
    Fullfip2& chip = board.controller();
    Fullfip2 peer_chip{fipmodel::Fullfip2Options{medium, 1, {}}};
    ModelRegs model{chip};
    ModelRegs peer{peer_chip};
    std::array<uint8_t, 268> p{};

    static std::unique_ptr<Fullfip2> controller(std::shared_ptr<Medium> m, RegRecorder& r)
    {
        auto c = fipmodel::make_fullfip2(fipmodel::Fullfip2Options{std::move(m), 0, {}});
        c->set_tap(r.tap());
        return c;
    }
    // Misuse the test provokes on purpose (faults that lie to the driver).
    uint64_t expected_misuse = 0;

    void TearDown() override
    {
        fiphost_set_clock_step(0);
        chip.set_tap(nullptr);
        EXPECT_EQ(board.board().misuse(), expected_misuse) << "the handlers misused the board";
        EXPECT_EQ(peer_chip.misuse(), 0u);
    }

    DeviceInfo* dev() { return board.device(); }

    int run(Handler h)
    {
        rec.clear();
        return h(dev(), p.data());
    }
    void payload(std::initializer_list<uint8_t> bytes)
    {
        p.fill(0);
        std::copy(bytes.begin(), bytes.end(), p.begin());
    }
    void start_network()
    {
        si::Image s0 = si::station0();
        s0.set(0x100, 2);
        si::Image s1 = si::station1();
        si::build_fifo(s1, 0);
        load(chip, s0);
        load(peer_chip, s1);
        ASSERT_EQ(model.simple_cmd(0xFF, 0x0600), 0x00);
        ASSERT_EQ(peer.simple_cmd(0xFF, 0x0600), 0x00);
    }
    // Runs the arbiter on station 0 until station 0 has received the values of
    // station 1 and one message, then stops it.
    void exchange()
    {
        ASSERT_EQ(peer.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
        ASSERT_EQ(peer.write_cmd(0x90, 14, {0x56, 0x78}), 0x00);
        std::vector<uint8_t> msg = {0, 0, 0, 9, 0x84, 0x26, 0, 0x84, 0x27, 0, 'a', 'b', 'c'};
        ASSERT_EQ(peer.write_cmd(0xB0, 0, msg), 0x00);
        ASSERT_EQ(model.simple_cmd(0xD0, si::kProgram), 0x00);
        std::vector<uint8_t> d;
        ASSERT_TRUE(eventually([&] {
            return model.read_cmd(0x30, 13, d) == 0x20 && (model.read_cmd(0x30, 14, d) & 0x80) == 0 &&
                   peer_chip.ba_status() == 0 && medium->trace_since(0).size() > 0 && received_one();
        }));
        ASSERT_EQ(model.simple_cmd(0xD1), 0x00);
    }
    // Starts station 0's arbiter on a macrocycle that sends kVar1 and then
    // suspends until continued, and waits until it is suspended.
    static constexpr uint16_t kSuspending = 0x0440;
    void start_suspending_arbiter()
    {
        const uint16_t words[] = {0x0023, si::kVar1, 0x0102, 0x0038, 0x0000, 0x0501, 0x0022};
        for (uint32_t i = 0; i < sizeof words / sizeof words[0]; ++i)
            chip.set_memory_word(si::kBaZone + kSuspending + i, words[i]);
        ASSERT_EQ(model.simple_cmd(0xD0, kSuspending), 0x00);
        ASSERT_TRUE(eventually([&] { return chip.command_state().ba_suspended; }));
    }
    // FIELDUAL_Status of the medium record (GET_MEDIUM through the handler).
    int medium_channels()
    {
        payload({});
        EXPECT_EQ(run(fca_get_medium), 0);
        EXPECT_EQ(p[0], 0x00);
        return p[19] << 8 | p[20];
    }
    bool received_one()
    {
        for (auto& e : medium->trace_since(0))
            if (e.kind == fipmodel::BusTraceEntry::RpAck && e.station == 0)
                return true;
        return false;
    }
};

// The values a handler writes, in order: register offset and byte. Built
// from the pieces below, each as the handler's sequence writes it.
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
Writes operator+(Writes a, const Writes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Writes Ucom(uint8_t code) { return {{0x00, code}}; }
Writes End() { return Ucom(0); }
Writes Uswitch(uint8_t v) { return {{0x04, v}}; }
Writes Key(uint16_t k) { return {{0x08, static_cast<uint8_t>(k >> 8)}, {0x0C, static_cast<uint8_t>(k & 0xFF)}}; }
Writes Time(uint16_t t) { return {{0x10, static_cast<uint8_t>(t >> 8)}, {0x14, static_cast<uint8_t>(t & 0xFF)}}; }
Writes Fifo(const std::vector<uint8_t>& bytes)
{
    Writes w;
    for (uint8_t b : bytes)
        w.emplace_back(0x1C, b);
    return w;
}

struct Row {
    const char* name;
    Handler handler;
    std::vector<uint8_t> request;
    const char* sequence;
    Writes writes;            // every value written: UCOM, USWITCH, KEY, TIME, FIFO
    int result;
    std::vector<int> reply;   // the first reply bytes expected; kAny: any value
};

constexpr int kAny = -1;

} // namespace

// Every handler against the started model: the exact register sequence, every
// value it writes and the reply.
TEST_F(Fca, EveryHandlerRunsItsRegisterSequence)
{
    start_network();
    exchange();
    std::vector<uint8_t> page(130, 0);
    page[0] = 3;
    for (int i = 0; i < 128; ++i)
        page[2 + i] = static_cast<uint8_t>(i);
    ASSERT_EQ(model.write_cmd(0xB0, 0, {0x00, 0x10, 0, 7, 0x84, 0x27, 0, 0x84, 0x26, 0, 1}), 0x00);
    ASSERT_EQ(model.write_cmd(0xB0, 0, {0x00, 0x10, 0, 7, 0x84, 0x27, 0, 0x84, 0x26, 0, 2}), 0x00);

    const std::vector<uint8_t> page_data(page.begin() + 2, page.end());
    const std::vector<uint8_t> frame = {0x00, 0x00, 0x00, 0x0C, 0x84, 0x27, 0, 0x84, 0x26, 0, 1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> wfifo = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const std::vector<uint8_t> params = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<uint8_t> w_msg_request = {0, 0};
    w_msg_request.insert(w_msg_request.end(), frame.begin(), frame.end());

    const Row rows[] = {
        {"w_phy", fca_w_phy, page, "B K U sv VS 128*svfrFo svfr VS U0 eb",
         Key(3) + Ucom(0x80) + Fifo(page_data) + End(), 0, {0x00}},
        {"r_phy", fca_r_phy, {3, 0}, "B K U sv VS 128*svfrFi VS U0 eb", Key(3) + Ucom(0x20) + End(), 0,
         {0x00, 0, 1, 2, 3}},
        {"w_word", fca_w_word, {0x00, 0x05, 0x00, 0x00, 0x34, 0x12}, "B S K U sv VS 2*svfrFo svfr VS U0 eb",
         Uswitch(0x00) + Key(0x0500) + Ucom(0x81) + Fifo({0x34, 0x12}) + End(), 0, {0x00}},
        {"r_word", fca_r_word, {0x00, 0x05, 0x00, 0x00}, "B S K U sv VS 2*svfrFi svfr U0 eb VS",
         Uswitch(0x00) + Key(0x0500) + Ucom(0x21) + End(), 0, {0x00, 0x34, 0x12}},
        {"w_desc", fca_w_desc, std::vector<uint8_t>(36, 0), "B S K U sv VS 32*svfrFo svfr VS U0 eb",
         Uswitch(0) + Key(0) + Ucom(0x82) + Fifo(std::vector<uint8_t>(32, 0)) + End(), 0, {0x00}},
        {"start", fca_start, {0x00, 0x06}, "B K U sv VS U0 eb", Key(0x0600) + Ucom(0xFF) + End(), 0, {0x00}},
        {"tst_wfifo", fca_tst_wfifo, wfifo, "B U svfr SZ 8*svfrFo efr U0 eb US", Ucom(0x84) + Fifo(wfifo) + End(), 0,
         {0x00}},
        {"tst_irq", fca_tst_irq, {}, "B U sv US U0 eb", Ucom(0x22) + End(), 0, {0xB8}},
        {"tst_reg", fca_tst_reg, {0xDC, 0xBA}, "B K U sv SZ VS UF U0 eb", Key(0xBADC) + Ucom(0x24) + End(), 0,
         {0xDC, 0xBA}},
        {"tst_timer", fca_tst_timer, {0xFE, 0xFF}, "B T U sv SZ 2*svfrFi sveoc U0 eb",
         Time(0xFFFE) + Ucom(0x28) + End(), 0, {0x06, 0x40}},
        {"valid", fca_valid, {}, "B U sv VS U0 eb op UF", Ucom(0x88) + End(), 0, {0x00, 0x01}},
        {"get_medium", fca_get_medium, {}, "B U sv VS 20*svfrFi VS U0 eb", Ucom(0x28) + End(), 0, {0x00}},
        {"valid_medium", fca_valid_medium, {0x75, 0x00}, "B K U sv VS U0 eb", Key(0x0075) + Ucom(0xE0) + End(), 0,
         {0x00}},
        {"noise_management", fca_noise_management, {0x01, 0x00}, "B K U sv VS U0 eb", Key(1) + Ucom(0xE1) + End(),
         0, {0x00}},
        {"w_var", fca_w_var, {11, 0, 9, 8, 7, 6}, "B K U sv sl VS SZ 4*svfrFo svfr VS U0 eb",
         Key(11) + Ucom(0x90) + Fifo({9, 8, 7, 6}) + End(), 0, {0x00}},
        {"r_var", fca_r_var, {13, 0}, "B K U sv sl VS SZ 4*svfrFi svfr VS U0 eb", Key(13) + Ucom(0x30) + End(), 0,
         {0x20, 4, 0, 0x40, 2, 0x12, 0x34}},
        {"r_var_svf", fca_r_var_svf, {13, 0}, "B K U sv sl VS SZ 4*svfrFi svfr VS U0 eb",
         Key(13) + Ucom(0x31) + End(), 0, {0x20, 4, 0, 0x40, 2}},
        // The read with status serves a produced variable too: the value the
        // station sends, with its status byte (written since START, fresh).
        {"r_var_svf of a produced entry", fca_r_var_svf, {11, 0}, "B K U sv sl VS SZ 7*svfrFi svfr VS U0 eb",
         Key(11) + Ucom(0x31) + End(), 0, {0x00, 7, 0, 0x40, 5, 9, 8, 7, 6, 0x05}},
        {"r_var_time", fca_r_var_time, {14, 0}, "B K U sv sl VS SZ 11*svfrFi svfr VS U0 eb",
         Key(14) + Ucom(0x32) + End(), 0,
         {0x20, 11, 0, kAny, kAny, 0x40, 7, 0x56, 0x78}},   // the time counter: its own test below
        {"r_var of a produced entry", fca_r_var, {12, 0}, "B K U sv sl VS U0 eb", Key(12) + Ucom(0x30) + End(), 0,
         {0x82}},
        {"r_lpresent", fca_r_lpresent, {}, "B U sv sl VS SZ 70*svfrFi svfr VS U0 eb", Ucom(0x35) + End(), 0,
         {0x00, 0x01}},
        {"send_aper", fca_send_aper, {12, 0, 0xC1}, "B K U sv sl VS U0 eb", Key(12) + Ucom(0xC1) + End(), 0, {0x00}},
        {"purge_aper", fca_purge_aper, {1}, "B S U sv sl VS U0 eb", Uswitch(1) + Ucom(0xC2) + End(), 0, {0x00}},
        {"r_evt", fca_r_evt, {}, "B U sv sl VS 4*svfrFi sv VS U0 eb", Ucom(0x40) + End(), 0, {0x00}},
        {"acq_eoc", fca_acq_eoc, {1, 0}, "B K U sv sl VS U0 eb", Key(1) + Ucom(0xA1) + End(), 0, {0x00}},
        {"w_msg", fca_w_msg, w_msg_request, "B K U sv sl VS 16*svfrFo svfr VS U0 eb",
         Key(0) + Ucom(0xB0) + Fifo(frame) + End(), 0, {0x00}},
        {"r_msg", fca_r_msg, {}, "B U sv sl VS SZ 13*svfrFi svfr VS U0 eb", Ucom(0x51) + End(), 0,
         {0x00, 0x00, 0x00, 0x00, 0x03, 0x84, 0x26, 0x00, 0x84, 0x27, 0x00, 'a', 'b', 'c'}},
        {"r_msg empty", fca_r_msg, {}, "B U sv sl VS U0 eb", Ucom(0x51) + End(), 0, {0x8B}},
        {"purge_msg", fca_purge_msg, {0, 0}, "B K U sv sl VS SZ 6*svfrFi svfr VS U0 eb", Key(0) + Ucom(0x52) + End(),
         0, {0x00, 3, 0, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
        {"start_ba", fca_start_ba, {0x00, 0x04}, "B K U sv VS U0 eb", Key(0x0400) + Ucom(0xD0) + End(), 0, {0x00}},
        {"change_mac", fca_change_mac, {0x00, 0x04}, "B K U sv VS U0 eb", Key(0x0400) + Ucom(0xD2) + End(), 0,
         {0x00}},
        {"continue_ba", fca_continue_ba, {0, 0}, "B K U sv VS U0 eb", Key(0) + Ucom(0xD3) + End(), 0, {0x8D}},
        {"sync_ba", fca_sync_ba, {}, "B U sv VS U0 eb", Ucom(0xD4) + End(), 0, {0x00}},
        {"change_param", fca_change_param, params, "B U sv VS 10*svfrFo svfr VS U0 eb",
         Ucom(0xD5) + Fifo(params) + End(), 0, {0x00}},
        {"stop_ba", fca_stop_ba, {}, "B U sv VS U0 eb", Ucom(0xD1) + End(), 0, {0x00}},
        {"r_phy refused", fca_r_phy, {0x00, 0x08, 0xEE, 0xEE}, "B K U sv VS U0 eb", Key(0x0800) + Ucom(0x20) + End(),
         0, {0x87, 0x08, 0xEE, 0xEE}},
        {"tst_rfifo", fca_tst_rfifo, {0xEE, 0xEE}, "B U svfr SZ 2*svfrFi efr U0 eb", Ucom(0x21) + End(), 0,
         {0x00, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p.fill(0);
        std::copy(row.request.begin(), row.request.end(), p.begin());
        int result = run(row.handler);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(rec.shape(), expand_sequence(row.sequence));
        EXPECT_EQ(rec.writes(), row.writes);
        std::vector<int> reply(p.begin(), p.begin() + static_cast<long>(row.reply.size()));
        for (size_t i = 0; i < reply.size(); ++i)
            if (row.reply[i] == kAny)
                reply[i] = kAny;
        EXPECT_EQ(reply, row.reply);
        EXPECT_EQ(model.ustate(), 0x00) << "the handler left a command in progress";
    }
}

// What noise management and the medium validation set is kept and shows: the
// validation's channel bits (0 and 2) in the medium record's FIELDUAL_Status.
TEST_F(Fca, CommandsKeepWhatTheySet)
{
    start_network();
    auto channels = [&] { return medium_channels(); };
    EXPECT_EQ(channels(), 0x0003) << "both channels until a validation";
    struct Case {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        uint8_t status;
        bool noise;
        bool validated;
        uint16_t value;
        int channels;
    } cases[] = {
        {"noise management on", fca_noise_management, {1, 0}, 0x00, true, false, 0, 0x0003},
        {"noise management 2", fca_noise_management, {2, 0}, 0x86, true, false, 0, 0x0003},
        {"noise management off", fca_noise_management, {0, 0}, 0x00, false, false, 0, 0x0003},
        {"medium 0x0075", fca_valid_medium, {0x75, 0x00}, 0x00, false, true, 0x0075, 0x0003},
        {"medium channel 1", fca_valid_medium, {0x01, 0x00}, 0x00, false, true, 0x0001, 0x0001},
        {"medium channel 2", fca_valid_medium, {0x04, 0x00}, 0x00, false, true, 0x0004, 0x0002},
        {"medium 0x7500", fca_valid_medium, {0x00, 0x75}, 0x00, false, true, 0x7500, 0x0000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        payload({});
        std::copy(c.request.begin(), c.request.end(), p.begin());
        EXPECT_EQ(run(c.handler), 0);
        EXPECT_EQ(p[0], c.status);
        Fullfip2::CommandState state = chip.command_state();
        EXPECT_EQ(state.noise_management, c.noise);
        EXPECT_EQ(state.medium_validated, c.validated);
        EXPECT_EQ(state.medium_value, c.value);
        EXPECT_EQ(channels(), c.channels);
    }
    chip.set_reset_line(true);   // a reset pulse of 2 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    chip.set_reset_line(false);
    Fullfip2::CommandState state = chip.command_state();
    EXPECT_FALSE(state.medium_validated || state.noise_management) << "a reset forgets them";
}

// A suspended arbiter sends nothing on the bus until CONTINUE_BA; KEY 0
// continues where it was suspended.
TEST_F(Fca, SuspendedArbiterSendsNothingUntilContinued)
{
    start_network();
    ASSERT_EQ(peer.write_cmd(0x90, 11, {0x12, 0x34}), 0x00);
    auto last_frame = [&] {
        auto trace = medium->trace_since(0);
        return trace.empty() ? uint64_t{0} : trace.back().seq;
    };
    start_suspending_arbiter();
    EXPECT_EQ(chip.ba_status(), 0x8038);
    uint64_t before = last_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(last_frame(), before) << "a suspended arbiter sends nothing";

    payload({0, 0});
    EXPECT_EQ(run(fca_continue_ba), 0);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_TRUE(eventually([&] { return last_frame() > before; })) << "the arbiter goes on";
    EXPECT_TRUE(eventually([&] { return chip.command_state().ba_suspended; })) << "and suspends again";
    ASSERT_EQ(model.simple_cmd(0xD1), 0x00);
    payload({0, 0});
    EXPECT_EQ(run(fca_continue_ba), 0);
    EXPECT_EQ(p[0], 0x8D) << "nothing to continue once stopped";
}

TEST_F(Fca, MemoryHandlersHandTheAddressOverAndAssembleWords)
{
    // R_WORD of 0x012345: USWITCH 0x01, KEY 0x23 then 0x45; FIFO CD AB reads as 0xABCD.
    model.write_cmd(0x81, 0x2345, {0xCD, 0xAB}, 0x01);
    payload({0x45, 0x23, 0x01, 0x00});
    EXPECT_EQ(run(fca_r_word), 0);
    EXPECT_EQ(rec.values(true, 0x04), std::vector<uint8_t>{0x01});
    EXPECT_EQ(rec.values(true, 0x08), std::vector<uint8_t>{0x23});
    EXPECT_EQ(rec.values(true, 0x0C), std::vector<uint8_t>{0x45});
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1] | p[2] << 8, 0xABCD);

    // Pages beyond the memory: status only, the other reply bytes untouched.
    payload({0xFF, 0x3F, 0x5A});
    EXPECT_EQ(run(fca_w_phy), 0);
    EXPECT_EQ(p[0], 0x87);
    EXPECT_EQ(rec.count(true, 0x1C), 0u);
    // A refused R_WORD ends with the status and leaves bytes 1-2 alone.
    payload({0x00, 0x00, 0x02, 0x00});
    EXPECT_EQ(run(fca_r_word), 0);
    EXPECT_EQ(p[0], 0x87);
    EXPECT_EQ(p[2], 0x02);
}

TEST_F(Fca, SizeLimitsEndTheCommand)
{
    start_network();
    exchange();
    struct Case {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        int size;            // what the controller announces
        int result;
        size_t fifo_writes, fifo_reads;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"w_var 126", fca_w_var, {11, 0}, 126, 0, 126, 0, {}},
        {"w_var 127", fca_w_var, {11, 0}, 127, ENOTTY, 0, 0, {0x00}},
        {"r_var 0", fca_r_var, {13, 0}, 0, 0, 0, 0, {0x20, 0, 0}},
        {"r_var 129", fca_r_var, {13, 0}, 129, ENOTTY, 0, 0, {0x20, 129, 0}},
        {"r_var_time 130", fca_r_var_time, {14, 0}, 130, 0, 0, 130, {0x20, 130, 0}},
        {"r_var_time 131", fca_r_var_time, {14, 0}, 131, ENOTTY, 0, 0, {0x20, 131, 0}},
        {"r_lpresent 71", fca_r_lpresent, {}, 71, ENOTTY, 0, 0, {0x00, 0xA5}},
        {"r_msg 267", fca_r_msg, {}, 267, ENOTTY, 0, 0, {0x00, 0xA5}},
        {"purge_msg 128", fca_purge_msg, {0, 0}, 128, 0, 0, 128, {0x00, 64, 0}},
        {"purge_msg 129", fca_purge_msg, {0, 0}, 129, 0, 0, 129, {0x00, 64, 0}},
        {"purge_msg 130", fca_purge_msg, {0, 0}, 130, ENOTTY, 0, 0, {0x00, 65, 0}},
        {"tst_wfifo 7", fca_tst_wfifo, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 7, ENOTTY, 0, 0, {0x11, 0x22}},
        {"tst_rfifo 3", fca_tst_rfifo, {}, 3, ENOTTY, 0, 0, {0x00, 0x00}},
        {"tst_reg 1", fca_tst_reg, {0xDC, 0xBA}, 1, ENOTTY, 0, 0, {0xDC, 0xBA}},
        {"tst_timer 4", fca_tst_timer, {0xFE, 0xFF}, 4, ENOTTY, 0, 0, {0xFE, 0xFF}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.fill(0xA5);
        std::copy(c.request.begin(), c.request.end(), p.begin());
        chip.set_faults({false, false, c.size, 0});
        int result = run(c.handler);
        chip.set_faults({});
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rec.count(true, 0x1C), c.fifo_writes);
        EXPECT_EQ(rec.count(false, 0x1C), c.fifo_reads);
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(c.reply.size())), c.reply);
        if (std::string(c.name) == "w_var 126") {
            EXPECT_EQ(rec.values(true, 0x1C), std::vector<uint8_t>(p.begin() + 2, p.begin() + 128));
        }
        if (std::string(c.name) == "purge_msg 129") {
            EXPECT_EQ(p[131], 0xA5) << "the 129th byte is drained, not stored";
        }
        if (std::string(c.name) == "r_var 0") {
            EXPECT_EQ(rec.shape(), expand_sequence("B K U sv sl VS SZ svfr VS U0 eb"));
        }
        EXPECT_EQ(model.ustate(), 0x00);
    }
    // The SIZE fault announces more bytes than the model holds: the handlers'
    // reads past them are misuse, as they would be on a board.
    expected_misuse = board.board().misuse();
}

TEST_F(Fca, MessageWriteCountsTheFrameInThirtyTwoBits)
{
    start_network();
    struct Case {
        uint16_t length;
        int result;
        size_t sent;
    } cases[] = {
        {0x000C, 0, 16}, {0x0106, 0, 266}, {0x0107, ENOTTY, 0}, {0xFFFC, ENOTTY, 0},
        {0xFFFD, ENOTTY, 0}, {0xFFFF, ENOTTY, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.length);
        p.fill(0);
        p[4] = static_cast<uint8_t>(c.length >> 8);
        p[5] = static_cast<uint8_t>(c.length);
        EXPECT_EQ(run(fca_w_msg), c.result);
        EXPECT_EQ(rec.count(true, 0x1C), c.sent);
        EXPECT_EQ(p[0], 0x00);
        std::vector<uint8_t> purged;
        model.read_cmd(0x52, 0, purged);   // empty the channel again
    }
}

TEST_F(Fca, SelectorsAndArgumentsAreTakenAsSpecified)
{
    start_network();
    struct Case {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        uint8_t reg;
        std::vector<uint8_t> written;
    } cases[] = {
        {"purge_aper 1", fca_purge_aper, {1}, 0x04, {1}},
        {"purge_aper 2", fca_purge_aper, {2}, 0x04, {0}},
        {"acq_eoc 1", fca_acq_eoc, {1, 0}, 0x0C, {1}},
        {"acq_eoc 0x0100", fca_acq_eoc, {0, 1}, 0x0C, {0}},
        {"send_aper urgent", fca_send_aper, {12, 0, 0xC0}, 0x00, {0xC0, 0x00}},
        {"tst_reg key", fca_tst_reg, {0xDC, 0xBA}, 0x08, {0xBA}},
        {"change_param bytes", fca_change_param, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0x1C, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.fill(0);
        std::copy(c.request.begin(), c.request.end(), p.begin());
        EXPECT_EQ(run(c.handler), 0);
        EXPECT_EQ(rec.values(true, c.reg), c.written);
    }
}

// The aperiodic request takes its controller command from the client: only the
// urgent and the normal request may start; any other command byte (start, a
// page write, a bus arbiter stop, ...) is refused before a register is touched.
TEST_F(Fca, AperiodicRequestStartsOnlyTheTwoRequestCommands)
{
    start_network();
    for (unsigned code = 0; code <= 0xFF; ++code) {
        SCOPED_TRACE(code);
        payload({12, 0, static_cast<uint8_t>(code)});
        int result = run(fca_send_aper);
        if (code == 0xC0 || code == 0xC1) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(rec.values(true, 0x00), (std::vector<uint8_t>{static_cast<uint8_t>(code), 0x00}));
            continue;
        }
        EXPECT_EQ(result, EINVAL);
        EXPECT_TRUE(rec.log.empty()) << rec.shape();
        EXPECT_EQ(p[0], 12) << "the payload is left as it came";
        EXPECT_EQ(p[2], code);
    }
}

TEST_F(Fca, EventReadWaitsForSvNotFrAfterTheLastByte)
{
    start_network();
    ASSERT_EQ(model.simple_cmd(0xD0, si::kProgram), 0x00);   // BA_ACTIVITY follows
    ASSERT_TRUE(eventually([&] { return chip.ba_status() & 0x8000; }));
    ASSERT_EQ(model.simple_cmd(0xD1), 0x00);
    // The model drops FR once the fourth byte is read, as the board may:
    // wait_sv_fr would run out, wait_sv does not.
    fiphost_set_clock_step(1000);
    EXPECT_EQ(run(fca_r_evt), 0);
    EXPECT_EQ(rec.shape(), expand_sequence("B U sv sl VS 4*svfrFi sv VS U0 eb"));
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ((p[1] << 8 | p[2]), 0x0400);
    EXPECT_EQ((p[3] << 8 | p[4]), si::kProgram);
}

TEST_F(Fca, WaitsReturnAtOnceOrAfterFiveSecondsOnTheSteppedClock)
{
    fiphost_set_clock_step(1000);
    // A condition that holds on the first read: one clock reading only.
    uint64_t before = fiphost_clock_reads();
    EXPECT_EQ(wait_end_fr(dev()), 0);           // idle: FR reads 0, whatever BUSY and SV say
    EXPECT_EQ(wait_end_busy(dev()), 0);
    EXPECT_EQ(fiphost_clock_reads() - before, 2u);

    // A controller that never raises SV: 16 after 5 s, UCOM 0 written once.
    chip.set_faults({true, false, -1, 0});
    payload({3, 0});
    timeval t0{}, t1{};
    uint64_t reads_before = fiphost_clock_reads();
    gettimeofday(&t0, nullptr);
    EXPECT_EQ(run(fca_r_phy), EBUSY);
    gettimeofday(&t1, nullptr);
    uint64_t reads = fiphost_clock_reads() - reads_before;
    int64_t waited = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_usec - t0.tv_usec);
    EXPECT_GE(waited, 5000000);
    // Every reading moves the stepped clock on by 1 ms, whatever real time
    // adds: a wait that ends at its first reading past the 5 s deadline reads
    // it at most 5002 times (the two readings around the call included: 5004),
    // however slow the machine is.
    EXPECT_LE(reads, 5004u);
    EXPECT_EQ(rec.values(true, 0x00), (std::vector<uint8_t>{0x20, 0x00}));
    EXPECT_EQ(p[0], 3) << "payload untouched";

    // The driver does not wait for the abort to finish: until it has, the
    // next command finds the controller busy.
    EXPECT_EQ(run(fca_r_phy), EBUSY);
    EXPECT_EQ(rec.count(true, 0x00), 0u);
    ASSERT_TRUE(model.wait_idle());

    // A wall clock stepping back by 1 s during the wait lengthens it by 1 s.
    int polls = 0;
    rec.filter = [&](uint8_t off, uint8_t v) -> uint8_t {
        if (off == 0x00 && ++polls == 100)
            fiphost_clock_shift(-1000000);
        return v;
    };
    auto real_start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(fca_r_phy), EBUSY);
    int64_t real_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                             real_start).count();
    rec.filter = nullptr;
    size_t plain = rec.count(false, 0x00);   // polls of the wait: one per millisecond of the clock
    // The clock the wait sees moved by 1 ms per poll plus the real time that
    // passed (within one tick of the coarse clock); it had to cover the 5 s
    // and the 1 s stepped back. Without the step back the sum would stop near
    // 5 s. Real time only makes the polls fewer, never the sum smaller.
    EXPECT_GT(static_cast<int64_t>(polls) * 1000 + real_us + 20000, 6000000);
    EXPECT_LE(polls, 6010);
    EXPECT_EQ(plain, static_cast<size_t>(polls));

    // A controller that stays busy: 16 at the busy check, nothing written.
    chip.set_faults({false, true, -1, 0});
    EXPECT_EQ(run(fca_start), EBUSY);
    EXPECT_EQ(rec.count(true, 0x00), 0u);

    // VALID: status 0x00 but OP never set: 0x00, 0x00 and a result of its own
    // (the command ended; the controller is just not operational).
    chip.set_faults({});
    start_network();
    rec.filter = [](uint8_t off, uint8_t v) -> uint8_t { return off == 0x04 ? 0 : v; };
    p.fill(0xEE);
    EXPECT_EQ(run(fca_valid), FIP_DEVCTL_RESULT_NOT_OPERATIONAL);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x00);

    // read_size16 assembles high * 256 + low.
    rec.filter = nullptr;
    chip.set_faults({false, false, 0x1234, 0});
    model.key(1);
    model.ucom(0x20);
    model.wait_sv();
    EXPECT_EQ(read_size16(dev()), 0x1234);
    model.ucom(0);
}

// Deliberate driver faults, each built into the driver's own handler code
// (faulty_handlers.cpp) or made by a register tap, each answered the way the
// board answers it: by a failing status, a wrong count, or misuse.
TEST_F(Fca, DriverFaultsGetTheBoardsAnswer)
{
    start_network();
    std::vector<uint8_t> page(130, 0);
    page[0] = 5;
    for (int i = 0; i < 128; ++i)
        page[2 + i] = static_cast<uint8_t>(0x40 + i);
    const std::vector<uint8_t> message = {0, 0, 0x00, 0x10, 0x00, 0x0C, 0x84, 0x27, 0, 0x84, 0x26, 0, 1, 2, 3, 4, 5, 6};
    auto page_kept = [&] { return chip.memory_word(5 * 64 + 63) == 0xBEBF; };
    auto queued_messages = [&] {
        std::vector<uint8_t> purged;
        model.read_cmd(0x52, 0, purged);
        return purged.size() / 2;
    };
    auto forge_fr = [&](uint8_t off, uint8_t v) -> uint8_t {
        return off == 0x00 && (v & 0x90) == 0x90 ? static_cast<uint8_t>(v | 0x08) : v;
    };
    struct Case {
        const char* name;
        Handler handler;
        std::vector<uint8_t> request;
        std::function<void()> before;
        std::function<void()> check;   // the board's answer
        bool misuse;
        int result = 0;                // the handler's
    } cases[] = {
        {"message count + 2", faulty::w_msg_count_plus_2, message, nullptr,
         [&] {
             EXPECT_EQ(p[0], 0x8C) << "underflow";
             EXPECT_EQ(queued_messages(), 0u) << "nothing queued";
         },
         false},
        {"page write one byte short", faulty::w_phy_one_short, page, nullptr,
         [&] {
             EXPECT_EQ(p[0], 0x8C) << "underflow";
             EXPECT_FALSE(page_kept());
         },
         false},
        {"page write one byte too many", faulty::w_phy_one_more, page, nullptr,
         [&] { EXPECT_EQ(p[0], 0x87) << "overflow"; }, false},
        {"skipped SV wait", faulty::valid_without_sv_wait, {}, nullptr,
         [&] { EXPECT_EQ(p[0], 0xFF) << "the status before SV: not ready"; }, true},
        {"skipped FR wait on a read", faulty::purge_msg_without_fr_wait, {0, 0},
         [&] {
             ASSERT_EQ(model.write_cmd(0xB0, 0, {0x00, 0x10, 0, 7, 0x84, 0x27, 0, 0x84, 0x26, 0, 1}), 0x00);
             ASSERT_EQ(model.write_cmd(0xB0, 0, {0x00, 0x10, 0, 7, 0x84, 0x27, 0, 0x84, 0x26, 0, 2}), 0x00);
         },
         [&] {
             EXPECT_EQ(p[1], 2) << "two words announced";
             EXPECT_NE(std::vector<uint8_t>(p.begin() + 3, p.begin() + 7), (std::vector<uint8_t>{0, 0, 0, 1}))
                 << "bytes read before FR are not the data";
         },
         true},
        {"skipped FR wait on a write (tap)", fca_w_phy, page,
         [&] {
             chip.set_memory_word(5 * 64 + 63, 0);
             rec.filter = forge_fr;
         },
         [&] {
             rec.filter = nullptr;
             EXPECT_EQ(p[0], 0x8C) << "the bytes written before FR are lost";
             EXPECT_FALSE(page_kept());
         },
         true},
        {"read with status sent as the plain read", faulty::r_var_svf_with_plain_code, {11, 0},
         [&] { ASSERT_EQ(model.write_cmd(0x90, 11, {1, 2, 3, 4}), 0x00); },
         [&] { EXPECT_EQ(p[0], 0x82) << "the plain read refuses a produced variable"; }, false},
        {"noise management sent as the medium validation", faulty::noise_management_with_medium_code, {1, 0},
         nullptr,
         [&] {
             EXPECT_EQ(p[0], 0x00);
             EXPECT_FALSE(chip.command_state().noise_management);
             EXPECT_EQ(medium_channels(), 0x0001) << "KEY 1 taken as the medium: channel 1 only";
         },
         false},
        {"continue sent as a macrocycle change", faulty::continue_ba_with_change_mac_code, {0, 0},
         [&] { start_suspending_arbiter(); },
         [&] {
             EXPECT_EQ(p[0], 0x8D);
             EXPECT_TRUE(chip.command_state().ba_suspended) << "still suspended";
             ASSERT_EQ(model.simple_cmd(0xD1), 0x00);
         },
         false},
        {"medium validation value with its bytes swapped", faulty::valid_medium_bytes_swapped, {0x75, 0x00}, nullptr,
         [&] {
             EXPECT_EQ(p[0], 0x00);
             EXPECT_EQ(chip.command_state().medium_value, 0x7500);
             EXPECT_EQ(medium_channels(), 0x0000) << "no channel selected";
         },
         false},
        {"variable write without its pause", faulty::w_var_without_pause, {11, 0, 1, 2, 3, 4}, nullptr,
         [&] { EXPECT_EQ(p[0], 0xFF) << "the status read less than 10 us after SV: not ready"; }, true},
        {"acknowledgement without its pause", faulty::acq_eoc_without_pause, {1, 0}, nullptr,
         [&] { EXPECT_EQ(p[0], 0xFF); }, true},
        {"message write without its pause", faulty::w_msg_without_pause, message, nullptr,
         [&] {
             EXPECT_EQ(p[0], 0xFF);
             EXPECT_EQ(queued_messages(), 0u);
         },
         true},
        {"acknowledgement without KEY", faulty::acq_eoc_without_key, {1, 0}, nullptr,
         [&] { EXPECT_EQ(p[0], 0x8E); }, false},
        {"UCOM 0 without waiting for BUSY to clear", faulty::w_phy_end_without_busy_wait, page, nullptr,
         [&] {
             EXPECT_EQ(p[0], 0x00);
             payload({5, 0});
             EXPECT_EQ(run(fca_r_phy), EBUSY) << "the next command finds the controller busy";
         },
         false},
        {"busy check skipped", faulty::tst_irq_without_busy_check, {}, [&] { model.ucom(0x88); },
         [&] { EXPECT_EQ(p[0] & 0x20, 0) << "the code written while BUSY is ignored: no interrupt test"; }, true},
        {"timer test without its EOC wait", faulty::tst_timer_without_eoc_wait, {0xFE, 0xFF}, nullptr,
         [&] { EXPECT_EQ(p[0] * 256 + p[1], 1600); }, true},
        {"FR awaited after an event's last byte", faulty::r_evt_fr_after_last_byte, {},
         [&] {
             ASSERT_EQ(model.simple_cmd(0xD0, si::kProgram), 0x00);   // BA_ACTIVITY follows
             ASSERT_TRUE(eventually([&] { return chip.ba_status() & 0x8000; }));
             ASSERT_EQ(model.simple_cmd(0xD1), 0x00);
             fiphost_set_clock_step(1000);
         },
         [&] { fiphost_set_clock_step(0); }, false, EBUSY},
        {"wrong TIME", faulty::tst_timer_low_byte_time, {0xFE, 0xFF}, nullptr,
         [&] {
             int count = p[0] * 256 + p[1];
             EXPECT_TRUE(count < 1590 || count > 1610) << count;
         },
         false},
        {"missing start key", faulty::start_without_key, {0x00, 0x06}, [&] { chip.set_reset_line(true); chip.set_reset_line(false); },
         [&] {
             EXPECT_EQ(p[0], 0x86);
             EXPECT_FALSE(chip.started());
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.fill(0);
        std::copy(c.request.begin(), c.request.end(), p.begin());
        if (c.before)
            c.before();
        uint64_t before = board.board().misuse();
        EXPECT_EQ(run(c.handler), c.result);
        c.check();
        EXPECT_EQ(board.board().misuse() > before, c.misuse);
        EXPECT_TRUE(model.wait_idle()) << "the command was ended";
        expected_misuse = board.board().misuse();
    }

    // START_BA at a station without an arbiter zone: the real handler gets the
    // bus arbiter mode error (TN_RUN_BA: 0x6000000D).
    chip.set_reset_line(true);
    chip.set_reset_line(false);
    load(chip, si::station1());
    ASSERT_EQ(model.simple_cmd(0xFF, 0x0600), 0x00);
    payload({0x00, 0x00});
    EXPECT_EQ(run(fca_start_ba), 0);
    EXPECT_EQ(p[0], 0x8D);
    EXPECT_EQ(chip.ba_status(), 0x0000);

    // The same sequences from the correct handlers pass.
    p.fill(0);
    std::copy(page.begin(), page.end(), p.begin());
    EXPECT_EQ(run(fca_w_phy), 0);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_TRUE(page_kept());
    payload({0x00, 0x06});
    chip.set_reset_line(true);
    chip.set_reset_line(false);
    EXPECT_EQ(run(fca_start), 0);
    EXPECT_EQ(p[0], 0x00);
    payload({0xFE, 0xFF});
    EXPECT_EQ(run(fca_tst_timer), 0);
    EXPECT_EQ(p[0] * 256 + p[1], 1600);
    EXPECT_EQ(board.board().misuse(), expected_misuse);
}

// The time-stamped read's counter: the slot times (62.5 us here) since the
// value arrived. The arbiter is stopped, so the value stays as it was.
TEST_F(Fca, TimeStampedReadCountsTheTimeSinceTheValueArrived)
{
    start_network();
    exchange();
    auto counter = [&] {
        payload({14, 0});
        EXPECT_EQ(run(fca_r_var_time), 0);
        EXPECT_EQ(p[0] & 0x80, 0);
        return p[3] | p[4] << 8;   // little-endian, before PDU type and length
    };
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    int first = counter();
    auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t2 = Clock::now();
    int second = counter();
    auto t3 = Clock::now();
    auto slots = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 62.5;
    };
    // Between the two reads at least t2 - t1 and at most t3 - t0 went by.
    EXPECT_GE(second - first, static_cast<int>(slots(t2 - t1)) - 1);
    EXPECT_LE(second - first, static_cast<int>(slots(t3 - t0)) + 1);
    EXPECT_GE(second, 320) << "20 ms at least since the value arrived";
}
