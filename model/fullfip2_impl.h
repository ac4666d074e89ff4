// The FULLFIP2 controller model's shared state, private to model/fullfip2*.cpp.
// The model is split by concern:
//   fullfip2.cpp              the chip's life, its accessors
//   fullfip2_registers.cpp    register reads and writes, the flags, the FIFO, the reset
//   fullfip2_commands.cpp     the command set: what each command code does and keeps
//   fullfip2_station.cpp      the station on the bus: what it publishes from its memory
//   fullfip2_arbiter.cpp      the bus arbiter: its commands, macrocycles, the model thread
//   fullfip2_report.cpp       what the controller finds in its memory, as text
//   fullfip2_environment.cpp  the model settings from the environment
//
// Lock order: the controller's own lock, then the medium's lock.
#pragma once

#include "fipmodel/fullfip2.h"

#include "bus.h"
#include "fast_lock.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fipmodel {

struct Fullfip2::Impl {
    enum class In { None, Memory, WFifo, WVar, WMsg, ChangeParam };
    enum class Out { None, Event, Msg, RFifoTest, Timer };

    static constexpr uint32_t kNet = 0x2000;   // network configuration block, page 128
    static constexpr int kMisuseLines = 10;    // misuses reported on standard error

    // Status codes of the controller.
    static constexpr uint8_t kStNeverReceived = 0x80;
    static constexpr uint8_t kStNotProduced = 0x81;
    static constexpr uint8_t kStNotConsumed = 0x82;
    static constexpr uint8_t kStIncompatible = 0x83;
    static constexpr uint8_t kStEventEmpty = 0x84;
    static constexpr uint8_t kStQueueFull = 0x85;
    static constexpr uint8_t kStUnknown = 0x86;
    static constexpr uint8_t kStAddress = 0x87;
    static constexpr uint8_t kStOverflow = 0x87;
    static constexpr uint8_t kStNoFifo = 0x88;
    static constexpr uint8_t kStMsgFull = 0x89;
    static constexpr uint8_t kStRecvEmpty = 0x8B;
    static constexpr uint8_t kStMsgLength = 0x8C;
    static constexpr uint8_t kStUnderflow = 0x8C;
    static constexpr uint8_t kStBa = 0x8D;
    static constexpr uint8_t kStEoc = 0x8E;

    // The instruction codes of the bus arbiter's programs.
    static bool is_ba_opcode(uint16_t w)
    {
        switch (w) {
        case 0x0023: case 0x0025: case 0x0004: case 0x000B:
        case 0x0038: case 0x0010: case 0x0031: case 0x0022:
            return true;
        default:
            return false;
        }
    }

    mutable FastLock lock;        // shared by the register accesses and the bus thread
    std::condition_variable_any cv;
    std::thread thread;
    bool quit = false;

    std::vector<uint16_t> memory = std::vector<uint16_t>(kMemoryWords, 0);
    std::shared_ptr<Medium> medium;
    int wanted_station = -1;
    uint64_t owner = next_owner();
    Fullfip2Faults faults;
    std::string report_file;
    Fullfip2::Tap tap;
    bool reset_line = false;

    // The register path takes the lock only for what it shares (see Shared);
    // with a tap set it holds it for the whole access. Depth of the holding.
    int held = 0;
    std::atomic<bool> tapped{false};

    // Registers and command state.
    bool busy = false;
    uint8_t code = 0;
    uint8_t varstate = 0, uflags = 0;
    uint16_t size = 0;
    uint8_t key_h = 0, key_l = 0, time_h = 0, time_l = 0, uswitch = 0;
    bool setup_seen = false, time_seen = false;
    uint8_t key_bytes = 0;        // KEY bytes written since the last command ended: 1 high, 2 low
    uint32_t addr_a = 0;
    bool wfifo_failed = false;
    bool fr = true, eoc = false, irq = false, reg_test = false, timer = false;
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    Out out_kind = Out::None;
    uint32_t out_seq = 0;
    std::vector<uint8_t> in;
    size_t in_expected = 0;
    In in_kind = In::None;
    uint32_t in_addr = 0;
    uint16_t in_key = 0;
    uint8_t in_channel = 0;
    uint8_t change_param[10] = {};

    // Flags take time: after what raises them, SV, FR and EOC show only after
    // flag_delay polls of USTATE. A command reads its status only once a poll
    // showed SV, and moves each FIFO byte only once a poll showed FR since the
    // byte before.
    unsigned flag_delay = kDefaultFlagDelay;
    unsigned sv_wait = 0, fr_wait = 0, eoc_wait = 0;
    // Polls that still show BUSY after UCOM 0 ended a command: no command may
    // start before a poll has found BUSY clear.
    unsigned busy_wait = 0;
    uint8_t seen = 0;             // kSv, kFr and kEoc as polls showed them (see above)
    bool settles = false;         // a status_settles command whose VARSTATE has not been read settled yet
    int64_t sv_seen_ns = 0;       // the poll that first showed SV (status_settles commands)
    // The FIFO's bytes, and those still free (writes) or held (reads) before
    // the controller empties or refills it.
    unsigned fifo_depth = kDefaultFifoDepth;
    unsigned fifo_room = 0;       // set at each command's start
    unsigned status_reads = 0;    // VARSTATE reads of the command in progress
    std::atomic<uint64_t> misuse_count{0};


    // What the commands set: the medium validation value (0xE0), noise
    // management (0xE1).
    bool medium_validated = false;
    uint16_t medium_value = 0;
    bool noise_management = false;

    // Station.
    bool started = false;
    int station = -1;
    int64_t last_sweep = 0;

    // Bus arbiter (the state seen by others is in the medium slot).
    uint16_t ba_status = 0;
    uint16_t ba_prog = 0;        // zone-relative start of the running program
    uint16_t ba_pc = 0;          // zone-relative next instruction
    int32_t ba_pending_mac = -1;
    int64_t ba_deadline = 0;
    int64_t ba_wait_until = 0;   // the medium's clock, ns (run_program)
    int64_t ba_macro_start = 0;
    bool ba_suspended = false;
    int64_t ba_suspend_deadline = 0;
    bool ba_sync_wait = false;
    int64_t ba_sync_deadline = 0;
    bool ba_sync_seen = false;

    uint16_t key() const { return static_cast<uint16_t>((key_h << 8) | key_l); }
    // Both KEY bytes written for the command in progress.
    bool key_given() const { return key_bytes == 3; }
    uint16_t net(int w) const { return memory[kNet + w]; }
    uint32_t zone() const { return static_cast<uint32_t>(net(1)) * 1024; }
    uint32_t ba_zone() const { return static_cast<uint32_t>(net(32)) * 1024; }
    uint16_t mem(uint32_t a) const { return a < kMemoryWords ? memory[a] : 0; }
    // One slot time: FIP_TSlot_Value half-microseconds (1 us when it is 0).
    int64_t slot_ns() const { return net(8) ? static_cast<int64_t>(net(8)) * 500 : 1000; }
    double slot_us() const { return static_cast<double>(slot_ns()) / 1000.0; }

    StationSlot* me() { return started ? medium_station(medium->state(), station) : nullptr; }

    // The lock, for what the register path shares with the bus thread and the
    // accessors; taken once however deeply the register path nests.
    void enter()
    {
        if (held++ == 0)
            lock.lock();
    }
    void leave()
    {
        if (--held == 0)
            lock.unlock();
    }
    struct Shared {
        Impl& d;
        explicit Shared(Impl& impl) : d(impl) { d.enter(); }
        ~Shared() { d.leave(); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
    };

    void misuse(const char* what)
    {
        uint64_t n = misuse_count.fetch_add(1, std::memory_order_relaxed);
        if (n < kMisuseLines)
            std::fprintf(stderr, "fipmodel: misuse: %s (command 0x%02X)\n", what, code);
    }

    void refuse(uint8_t status) { varstate = status; }

    // No FIFO transfer: nothing to read out, nothing expected in.
    void clear_transfer()
    {
        out.clear();
        out_pos = 0;
        out_kind = Out::None;
        in.clear();
        in_expected = 0;
        in_kind = In::None;
    }

    bool channel_built(int c) const
    {
        uint32_t base = zone() + net(20 + c);
        return base + 4 < kMemoryWords && memory[base + 4] != 0;
    }

    KeySlot* key_slot(StationSlot& s, uint16_t k)
    {
        return k < s.n_keys ? &s.keys[k] : nullptr;
    }

    static uint64_t next_owner();

    // The register path and the reset (fullfip2_registers.cpp). The inline ones
    // are defined and called there only, so that a register access stays one call.
    inline void delay_fr();
    inline uint8_t ustate() const;
    inline uint8_t poll_ustate();
    inline void check_underflow(bool ending);
    inline uint8_t read_varstate();
    inline uint8_t read_size(bool high);
    inline uint16_t size_register() const;
    void reset();
    inline uint8_t fifo_read();
    inline void fifo_write(uint8_t v);
    inline void end_command();

    // The station on the bus (fullfip2_station.cpp).
    void leave_bus();
    void publish(StationSlot& s);
    void publish_segments(StationSlot& s);
    void publish_key(StationSlot& s, uint32_t k);
    std::pair<uint32_t, uint32_t> frame_descriptors() const;
    void publish_identifiers(StationSlot& s);
    void republish(uint32_t first, uint32_t count);

    // The command set (fullfip2_commands.cpp).
    void expect(In kind, size_t count);
    void prepare(const std::vector<uint8_t>& bytes, Out kind = Out::None);
    void begin(uint8_t c);
    void begin_page(uint8_t c);
    void begin_word(uint8_t c);
    void begin_rfifo_test();
    void begin_start();
    void begin_started(uint8_t c);
    void begin_valid_medium();
    void begin_noise_management();
    uint16_t active_channels() const;
    void begin_medium(StationSlot& s);
    void begin_w_var(StationSlot& s);
    void begin_r_var(StationSlot& s, uint8_t c);
    void begin_r_produced(const StationSlot& s, const KeySlot& k);
    void begin_lpresent();
    void begin_send_aper(StationSlot& s, uint8_t c);
    void begin_r_evt(StationSlot& s);
    void begin_w_msg(StationSlot& s);
    void begin_r_msg(StationSlot& s);
    void begin_purge_msg(StationSlot& s);
    void complete_output();
    void complete_input();

    // The bus arbiter (fullfip2_arbiter.cpp).
    bool program_at(uint16_t addr) const;
    void begin_start_ba(StationSlot& s);
    void stop_ba(StationSlot& s);
    void begin_change_mac(StationSlot& s);
    void begin_continue_ba(StationSlot& s);
    void ba_enter_active(StationSlot& s, int64_t now);
    int64_t ba_step(int64_t now);
    int64_t run_program(StationSlot& s, int64_t now);
    void thread_main();

    // The report (fullfip2_report.cpp).
    void report_variables_and_messages(std::string& out) const;
    uint32_t report_program(uint32_t p, uint32_t limit, std::string& out,
                            std::vector<std::pair<uint32_t, uint32_t>>& tables) const;
    void report_arbiter(std::string& out) const;
    std::string report() const;
    void write_report() const;
};

} // namespace fipmodel
