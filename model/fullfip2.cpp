// FULLFIP2 controller model: the register state machine, the controller memory,
// the command set and the bus arbiter, over the emulated medium of bus.cpp.
//
// Lock order: the controller's own lock, then the medium's lock.
#include "fipmodel/fullfip2.h"

#include "bus.h"
#include "fast_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace fipmodel {

namespace {

std::atomic<uint64_t> g_owner_counter{0};

constexpr uint32_t kNet = 0x2000;   // network configuration block, page 128
// The timer self test counts 1600 for the TIME the library sends (0xFFFE), and
// in proportion for other values.
constexpr uint32_t kTimerCount = 1600;
constexpr uint32_t kTimerTime = 0xFFFE;
constexpr uint16_t kStartKey = 0x0600;     // the KEY a START must carry
constexpr uint8_t kNotReady = 0xFF;        // VARSTATE, SIZE and FIFO before their flag
constexpr int kMisuseLines = 10;           // misuses reported on standard error
// The variable, event and message commands set their status only some time
// after SV shows: the host pauses 10 us before it reads VARSTATE.
constexpr int64_t kStatusSettleNs = 10'000;
constexpr int64_t kBaStartMaxUs = 2000;
constexpr int64_t kMacroMinUs = 1000;

// Status codes of the controller.
constexpr uint8_t kStNeverReceived = 0x80;
constexpr uint8_t kStNotProduced = 0x81;
constexpr uint8_t kStNotConsumed = 0x82;
constexpr uint8_t kStIncompatible = 0x83;
constexpr uint8_t kStEventEmpty = 0x84;
constexpr uint8_t kStQueueFull = 0x85;
constexpr uint8_t kStUnknown = 0x86;
constexpr uint8_t kStAddress = 0x87;
constexpr uint8_t kStOverflow = 0x87;
constexpr uint8_t kStNoFifo = 0x88;
constexpr uint8_t kStMsgFull = 0x89;
constexpr uint8_t kStRecvEmpty = 0x8B;
constexpr uint8_t kStMsgLength = 0x8C;
constexpr uint8_t kStUnderflow = 0x8C;
constexpr uint8_t kStBa = 0x8D;
constexpr uint8_t kStEoc = 0x8E;

// Medium validation value bits: the channels it selects (as the FIELDUAL's).
constexpr uint16_t kMediumChannel1 = 0x01;
constexpr uint16_t kMediumChannel2 = 0x04;

bool is_ba_opcode(uint16_t w)
{
    switch (w) {
    case 0x0023: case 0x0025: case 0x0004: case 0x000B:
    case 0x0038: case 0x0010: case 0x0031: case 0x0022:
        return true;
    default:
        return false;
    }
}

// The controller's command set: every other code is unknown to it.
bool known_command(uint8_t c)
{
    switch (c) {
    case 0x80: case 0x20: case 0x81: case 0x21: case 0x82:          // memory
    case 0xFF: case 0x84: case 0x22: case 0x24: case 0x28: case 0x88: // start, self tests, validation, medium
    case 0xE0: case 0xE1:                                            // medium validation, noise management
    case 0x90: case 0x30: case 0x31: case 0x32: case 0x35:          // variables
    case 0xC0: case 0xC1: case 0xC2:                                 // aperiodic requests
    case 0x40: case 0xA1:                                            // events, end of cycle
    case 0xB0: case 0x51: case 0x52:                                 // messages
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: // bus arbiter
        return true;
    default:
        return false;
    }
}

// The commands whose status settles kStatusSettleNs after SV.
bool status_settles(uint8_t c)
{
    switch (c) {
    case 0x90: case 0x30: case 0x31: case 0x32: case 0x35: case 0xC0: case 0xC1: case 0xC2:
    case 0x40: case 0xA1: case 0xB0: case 0x51: case 0x52:
        return true;
    default:
        return false;
    }
}

// The reads after whose last byte FR falls: their status is read without
// waiting for FR (a page, the medium record, an event, the timer count).
bool fr_falls_after_last_byte(uint8_t c)
{
    return c == 0x20 || c == 0x28 || c == 0x40;
}

// Adds an entry to a published list unless it repeats the one before (the
// frame descriptor table's padding repeats its last entry).
template <typename Ref>
void append_ref(Ref* list, uint16_t& n, int max, const Ref& r)
{
    if (n > 0 && list[n - 1].id == r.id && list[n - 1].second() == r.second())
        return;
    if (n < max)
        list[n++] = r;
}

// Sorts a published list by identifier and drops repeated entries, so that
// the bus finds an identifier's entries by binary search.
template <typename Ref>
uint16_t sort_refs(Ref* list, uint16_t n)
{
    auto order = [](const Ref& a, const Ref& b) { return a.id != b.id ? a.id < b.id : a.second() < b.second(); };
    auto same = [](const Ref& a, const Ref& b) { return a.id == b.id && a.second() == b.second(); };
    std::sort(list, list + n, order);
    return static_cast<uint16_t>(std::unique(list, list + n, same) - list);
}

} // namespace

struct Fullfip2::Impl {
    enum class In { None, Memory, WFifo, WVar, WMsg, ChangeParam };
    enum class Out { None, Event, Msg, RFifoTest, Timer };

    mutable FastLock lock;        // shared by the register accesses and the bus thread
    std::condition_variable_any cv;
    std::thread thread;
    bool quit = false;

    std::vector<uint16_t> memory = std::vector<uint16_t>(kMemoryWords, 0);
    std::shared_ptr<Medium> medium;
    int wanted_station = -1;
    uint64_t owner = ++g_owner_counter;
    Fullfip2Faults faults;
    std::string report_file;
    Fullfip2::Tap tap;
    bool reset_line = false;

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
    bool settles = false;         // the command in progress is a status_settles one
    int64_t sv_seen_ns = 0;       // the poll that first showed SV (status_settles commands)
    // The FIFO's bytes, and those still free (writes) or held (reads) before
    // the controller empties or refills it.
    unsigned fifo_depth = kDefaultFifoDepth;
    unsigned fifo_room = 0;       // set at each command's start
    unsigned status_reads = 0;    // VARSTATE reads of the command in progress
    std::atomic<uint64_t> misuse_count{0};

    // The register path takes the lock only for what it shares (see Shared);
    // with a tap set it holds it for the whole access. Depth of the holding.
    int held = 0;
    std::atomic<bool> tapped{false};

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

    // After a FIFO byte a poll must show FR again before the next byte; once
    // the FIFO's fifo_depth bytes have gone through, FR stays down for
    // flag_delay polls while the controller empties or refills it.
    void delay_fr()
    {
        seen = static_cast<uint8_t>(seen & ~kFr);
        if (--fifo_room != 0)
            return;
        fifo_room = fifo_depth;
        fr_wait = flag_delay;
    }

    uint8_t ustate() const
    {
        if (!busy)
            return static_cast<uint8_t>((faults.stay_busy || busy_wait ? kBusy : 0) | (wfifo_failed ? kFr : 0));
        if (faults.never_sv)
            return kBusy;
        uint8_t v = kBusy;
        if (sv_wait == 0) v |= kSv;
        if (fr && fr_wait == 0) v |= kFr;
        if (eoc && eoc_wait == 0) v |= kEoc;
        if (irq) v |= kIrq;
        return v;
    }

    // One poll of USTATE: what it shows, and the time it takes.
    uint8_t poll_ustate()
    {
        uint8_t v = ustate();
        if (busy) {
            if (settles && !(seen & kSv) && (v & kSv))
                sv_seen_ns = monotonic_ns();
            seen = static_cast<uint8_t>(seen | v);
            if (sv_wait) --sv_wait;
            if (fr_wait) --fr_wait;
            if (eoc_wait) --eoc_wait;
        } else if (busy_wait) {
            --busy_wait;
        }
        return v;
    }

    // A write short of its count when its status is read (after its data has
    // begun, or the second time) or when it is ended: underflow, nothing kept.
    void check_underflow(bool ending)
    {
        if (in_kind == In::None || in.size() >= in_expected)
            return;
        if (!ending && in.empty() && status_reads == 0)
            return;   // the status before the transfer
        in_kind = In::None;
        in.clear();
        if (!(varstate & 0x80))
            varstate = kStUnderflow;
    }

    uint8_t read_varstate()
    {
        if (busy && !(seen & kSv)) {
            misuse("VARSTATE read before SV");
            return kNotReady;
        }
        if (busy && settles && monotonic_ns() - sv_seen_ns < kStatusSettleNs) {
            misuse("VARSTATE read less than 10 us after SV");
            return kNotReady;
        }
        if (busy && timer && !(seen & kEoc)) {
            misuse("VARSTATE read before EOC");
            return kNotReady;
        }
        if (busy) {
            check_underflow(false);
            ++status_reads;
        }
        return varstate;
    }

    uint8_t read_size(bool high)
    {
        if (busy && !(seen & kSv)) {
            misuse("SIZE read before SV");
            return kNotReady;
        }
        uint16_t v = size_register();
        return static_cast<uint8_t>(high ? v >> 8 : v & 0xFF);
    }

    uint16_t size_register() const
    {
        if (busy && faults.size_override >= 0)
            return static_cast<uint16_t>(faults.size_override);
        return size;
    }

    void reset()
    {
        leave_bus();
        busy = false;
        code = 0;
        varstate = uflags = 0;
        size = 0;
        key_h = key_l = time_h = time_l = uswitch = 0;
        setup_seen = time_seen = false;
        key_bytes = 0;
        sv_wait = fr_wait = eoc_wait = busy_wait = 0;
        medium_validated = noise_management = false;
        medium_value = 0;
        seen = 0;
        status_reads = 0;
        addr_a = 0;
        wfifo_failed = false;
        fr = true;
        eoc = irq = reg_test = timer = false;
        out.clear();
        in.clear();
        out_pos = in_expected = 0;
        out_kind = Out::None;
        in_kind = In::None;
        std::memset(change_param, 0, sizeof change_param);
    }

    void leave_bus()
    {
        if (started) {
            medium->lock();
            medium_leave(medium->state(), station);
            medium->unlock();
        }
        started = false;
        station = -1;
        ba_status = 0;
        ba_prog = ba_pc = 0;
        ba_pending_mac = -1;
        ba_suspended = ba_sync_wait = ba_sync_seen = false;
        ba_wait_until = 0;
    }

    // Publishes what this station produces and consumes, from its memory.
    void publish(StationSlot& s)
    {
        s.subscriber = static_cast<uint8_t>(net(36));
        s.tslot = net(8);
        publish_segments(s);
        uint32_t z = zone();
        uint32_t nkeys = net(16) / 16u;
        nkeys = std::min<uint32_t>(nkeys, kMaxKeys);
        if (z >= kMemoryWords)
            nkeys = 0;
        else
            nkeys = std::min<uint32_t>(nkeys, (kMemoryWords - z) / 16);
        s.n_keys = static_cast<uint16_t>(nkeys);
        for (uint32_t k = 0; k < kMaxKeys; ++k)
            publish_key(s, k);
        for (int c = 0; c < kEmissionChannels; ++c)
            s.channel_built[c] = channel_built(c);
        publish_identifiers(s);
    }

    void publish_segments(StationSlot& s)
    {
        for (int i = 0; i < 256; ++i)
            s.segments[i] = memory[0x100 + i] == 2;
    }

    // The descriptor words of access key k (n_keys already published).
    void publish_key(StationSlot& s, uint32_t k)
    {
        KeySlot& ks = s.keys[k];
        if (k >= s.n_keys) {
            ks.td = 0;
            return;
        }
        uint32_t b = zone() + 16 * k;
        ks.td = memory[b];
        ks.vt = memory[b + 5];
        ks.config_evt = memory[b + 8];
        ks.ptl = memory[b + 9];
        ks.cons_period = memory[b + 10];
        ks.cons_delay = memory[b + 11];
        ks.identifier = memory[b + 15];
    }

    // The frame descriptor table: where it is and how many entries it has.
    std::pair<uint32_t, uint32_t> frame_descriptors() const
    {
        uint16_t w0 = net(0);
        uint32_t fdt = static_cast<uint32_t>(w0 & 0x3FF) * 1024;
        uint32_t entries = 2u << (w0 >> 12);
        if (fdt >= kMemoryWords)
            entries = 0;
        else
            entries = std::min<uint32_t>(entries, (kMemoryWords - fdt) / 16);
        return {fdt, entries};
    }

    // The identifiers produced, consumed and sent as periodic messages, from the
    // frame descriptor table and the published descriptors.
    void publish_identifiers(StationSlot& s)
    {
        for (uint32_t k = 0; k < s.n_keys; ++k)
            s.keys[k].prod_period = 0;
        s.n_produced = s.n_consumed = s.n_msg_ids = 0;
        uint32_t nkeys = s.n_keys;
        auto [fdt, entries] = frame_descriptors();
        for (uint32_t e = 0; e < entries; ++e) {
            uint32_t b = fdt + 16 * e;
            uint16_t id = memory[b];
            uint16_t td = memory[b + 1];
            uint32_t v = memory[b + 2] >> 4;
            uint16_t channel = memory[b + 8];
            if (v == 1) {
                if (td == 0 && channel >= 1 && channel < kEmissionChannels)
                    append_ref(s.msg_ids, s.n_msg_ids, kMaxMsgIds, MsgIdRef{id, channel});
                continue;
            }
            if (v < 3 || v >= nkeys)
                continue;
            KeySlot& ks = s.keys[v];
            if (ks.td & 0x100) {
                append_ref(s.produced, s.n_produced, kMaxIds, IdRef{id, static_cast<uint16_t>(v)});
                ks.prod_period = memory[b + 6];
            } else if (ks.td & 0x200) {
                append_ref(s.consumed, s.n_consumed, kMaxIds, IdRef{id, static_cast<uint16_t>(v)});
            }
        }
        s.n_produced = sort_refs(s.produced, s.n_produced);
        s.n_consumed = sort_refs(s.consumed, s.n_consumed);
        s.n_msg_ids = sort_refs(s.msg_ids, s.n_msg_ids);
    }

    // After a write of `count` words from `first`, publishes again what the
    // write can have changed: everything when it touched the network
    // configuration block, else the segment marks, the descriptors, the
    // emission channels and the identifier lists it reached, and nothing for
    // the other pages (values, messages, the arbiter's zone, which the arbiter
    // reads from memory as it goes).
    void republish(uint32_t first, uint32_t count)
    {
        if (!started || count == 0)
            return;
        auto touches = [&](uint64_t from, uint64_t to) { return first < to && from < uint64_t{first} + count; };
        medium->lock();
        if (StationSlot* s = me()) {
            if (touches(kNet, kNet + kPageWords)) {
                publish(*s);
            } else {
                if (touches(0x100, 0x200))
                    publish_segments(*s);
                bool identifiers = false;
                uint32_t z = zone();
                if (s->n_keys && touches(z, z + 16u * s->n_keys)) {
                    uint32_t from = first > z ? (first - z) / 16 : 0;
                    uint32_t to = std::min<uint32_t>(s->n_keys, (first + count - 1 - z) / 16 + 1);
                    for (uint32_t k = from; k < to; ++k) {
                        uint16_t td = s->keys[k].td;
                        publish_key(*s, k);
                        identifiers = identifiers || s->keys[k].td != td;
                    }
                }
                for (int c = 0; c < kEmissionChannels; ++c) {
                    uint32_t a = z + net(20 + c) + 4;
                    if (touches(a, a + 1))
                        s->channel_built[c] = channel_built(c);
                }
                auto [fdt, entries] = frame_descriptors();
                if (identifiers || touches(fdt, fdt + 16u * entries))
                    publish_identifiers(*s);
            }
        }
        medium->unlock();
    }

    bool channel_built(int c) const
    {
        uint32_t base = zone() + net(20 + c);
        return base + 4 < kMemoryWords && memory[base + 4] != 0;
    }

    void refuse(uint8_t status) { varstate = status; }

    void expect(In kind, size_t count)
    {
        in_kind = kind;
        in_expected = count;
        in.clear();
        if (count == 0)
            complete_input();
    }

    void prepare(const std::vector<uint8_t>& bytes, Out kind = Out::None)
    {
        out = bytes;
        out_pos = 0;
        out_kind = kind;
    }

    // ---- commands -------------------------------------------------------

    void begin(uint8_t c)
    {
        Shared shared(*this);
        wfifo_failed = false;
        busy = true;
        code = c;
        settles = status_settles(c);
        fr = true;
        eoc = irq = reg_test = timer = false;
        sv_wait = fr_wait = flag_delay;
        eoc_wait = 0;
        seen = 0;
        fifo_room = fifo_depth;
        status_reads = 0;
        varstate = 0;
        size = 0;
        out.clear();
        out_pos = 0;
        out_kind = Out::None;
        in.clear();
        in_expected = 0;
        in_kind = In::None;
        if (!known_command(c)) {
            misuse("unknown command code");
            refuse(kStUnknown);
            return;
        }
        if (faults.refuse) {
            varstate = faults.refuse;
            return;
        }
        switch (c) {
        case 0x80: case 0x20: begin_page(c); return;
        case 0x81: case 0x82: begin_word(c); return;
        case 0x21: setup_seen ? begin_word(c) : begin_rfifo_test(); return;
        case 0xFF: begin_start(); return;
        case 0x84: size = 8; expect(In::WFifo, 8); return;
        case 0x22: irq = true; return;
        case 0x24: reg_test = true; size = 2; varstate = key_h; return;
        case 0x28:
            if (time_seen) {
                uint32_t time = static_cast<uint32_t>((time_h << 8) | time_l);
                uint32_t count = std::min<uint32_t>((time * kTimerCount + kTimerTime / 2) / kTimerTime, 0xFFFF);
                size = 2;
                timer = true;
                prepare({static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)}, Out::Timer);
                return;
            }
            break;
        default:
            break;
        }
        if (!started) {
            refuse(c == 0x40 ? kStEventEmpty : kStUnknown);
            return;
        }
        medium->lock();
        if (me())
            begin_started(c);
        else
            refuse(kStUnknown);   // no longer on the bus
        medium->unlock();
    }

    void begin_page(uint8_t c)
    {
        uint16_t page = key();
        addr_a = static_cast<uint32_t>(page) * kPageWords;
        if (page >= kMemoryWords / kPageWords) {
            refuse(kStAddress);
            return;
        }
        size = 128;
        if (c == 0x80) {
            in_addr = addr_a;
            expect(In::Memory, 128);
            return;
        }
        // Straight into the FIFO's buffer, which keeps its room from command to
        // command: a page read allocates nothing.
        out.resize(2 * kPageWords);
        for (uint32_t i = 0; i < kPageWords; ++i) {
            out[2 * i] = static_cast<uint8_t>(memory[addr_a + i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(memory[addr_a + i]);
        }
        if (page == faults.corrupt_page)
            out[0] ^= 0xFF;
        out_pos = 0;
        out_kind = Out::None;
    }

    void begin_word(uint8_t c)
    {
        uint32_t addr = static_cast<uint32_t>(uswitch) * 65536 + key();
        addr_a = addr;
        uint32_t words = c == 0x82 ? 16 : 1;
        if (addr + words > kMemoryWords) {
            refuse(kStAddress);
            return;
        }
        size = static_cast<uint16_t>(2 * words);
        if (c == 0x21) {
            prepare({static_cast<uint8_t>(memory[addr] >> 8), static_cast<uint8_t>(memory[addr])});
            return;
        }
        in_addr = addr;
        expect(In::Memory, 2 * words);
    }

    void begin_rfifo_test()
    {
        size = 2;
        uint16_t w = mem(addr_a);
        prepare({static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)}, Out::RFifoTest);
    }

    void begin_start()
    {
        if (!key_given() || key() != kStartKey) {
            refuse(kStUnknown);   // no start key: the microcode does not start
            return;
        }
        if (memory[kNet] == 0 && memory[kNet + 1] == 0) {
            refuse(kStUnknown);
            return;
        }
        medium->lock();
        MediumState* ms = medium->state();
        if (!started) {
            int s = medium_join(ms, wanted_station, owner);
            if (s < 0) {
                medium->unlock();
                std::fprintf(stderr, "fipmodel: station %d is already on the bus\n", wanted_station);
                refuse(kStUnknown);
                return;
            }
            station = s;
            started = true;
            ms->stations[s].start_us = monotonic_us();
        }
        publish(ms->stations[station]);
        medium->unlock();
        uflags = faults.never_op ? 0x00 : 0x01;
        cv.notify_all();
        if (!report_file.empty())
            write_report();
    }

    void begin_started(uint8_t c)
    {
        StationSlot& s = *me();
        switch (c) {
        case 0x88: return;
        case 0xD4: ba_sync_seen = true; return;
        case 0xE0: begin_valid_medium(); return;
        case 0xE1: begin_noise_management(); return;
        case 0xA1:
            if (!key_given() || key() > 1)
                refuse(kStEoc);   // the acknowledgement is 0 or 1
            return;
        case 0x28: begin_medium(s); return;
        case 0x90: begin_w_var(s); return;
        case 0x30: case 0x31: case 0x32: begin_r_var(s, c); return;
        case 0x35: begin_lpresent(); return;
        case 0xC0: case 0xC1: begin_send_aper(s, c); return;
        case 0xC2: s.aper[uswitch == 1 ? 1 : 0].clear(); return;
        case 0x40: begin_r_evt(s); return;
        case 0xB0: begin_w_msg(s); return;
        case 0x51: begin_r_msg(s); return;
        case 0x52: begin_purge_msg(s); return;
        case 0xD0: begin_start_ba(s); return;
        case 0xD1: stop_ba(s); return;
        case 0xD2: begin_change_mac(s); return;
        case 0xD3: begin_continue_ba(s); return;
        case 0xD5: size = 10; expect(In::ChangeParam, 10); return;
        default: refuse(kStUnknown); return;
        }
    }

    KeySlot* key_slot(StationSlot& s, uint16_t k)
    {
        return k < s.n_keys ? &s.keys[k] : nullptr;
    }

    // The medium validation value selects the channels (bits 0 and 2) that the
    // medium record reports active.
    void begin_valid_medium()
    {
        if (!key_given()) {
            refuse(kStUnknown);
            return;
        }
        medium_validated = true;
        medium_value = key();
    }

    void begin_noise_management()
    {
        if (!key_given() || key() > 1) {
            refuse(kStUnknown);   // 1 on, 0 off
            return;
        }
        noise_management = key() == 1;
    }

    // FIELDUAL_Status of the medium record: channel 1 (bit 0) and channel 2
    // (bit 1) active, both until a medium validation selects otherwise.
    uint16_t active_channels() const
    {
        if (!medium_validated)
            return 0x0003;
        return static_cast<uint16_t>(((medium_value & kMediumChannel1) ? 0x01 : 0) |
                                     ((medium_value & kMediumChannel2) ? 0x02 : 0));
    }

    void begin_medium(StationSlot& s)
    {
        uint16_t words[10] = {s.no_error, s.no_error, s.error, s.error, 0, 0, 0,
                              static_cast<uint16_t>(s.ba_state == BaNone ? 0 : ba_prog), ba_status, active_channels()};
        std::vector<uint8_t> bytes;
        for (uint16_t w : words) {
            bytes.push_back(static_cast<uint8_t>(w >> 8));
            bytes.push_back(static_cast<uint8_t>(w));
        }
        size = 20;
        prepare(bytes);
    }

    void begin_w_var(StationSlot& s)
    {
        KeySlot* k = key_slot(s, key());
        if (!k || !(k->td & 0x100)) {
            refuse(kStNotProduced);
            return;
        }
        int n = (k->ptl & 0xFF) - ((k->vt & 0x08) ? 1 : 0);
        if (n < 0 || n > 126) {
            refuse(kStIncompatible);
            return;
        }
        size = static_cast<uint16_t>(n);
        in_key = key();
        expect(In::WVar, static_cast<size_t>(n));
    }

    void begin_r_var(StationSlot& s, uint8_t c)
    {
        KeySlot* k = key_slot(s, key());
        if (!k || k->td == 0) {
            refuse(kStNeverReceived);
            return;
        }
        if ((k->td & 0x100) && c == 0x31) {
            begin_r_produced(s, *k);
            return;
        }
        if (k->td & 0x100) {
            refuse(kStNotConsumed);
            return;
        }
        if (!(k->td & 0x200)) {
            refuse(kStNeverReceived);
            return;
        }
        bool stamped = k->cons_delay != 0;
        if (c == 0x32 && !stamped) {
            refuse(kStIncompatible);
            return;
        }
        if (k->incompatible) {
            refuse(kStIncompatible);
            return;
        }
        if (!k->received) {
            refuse(kStNeverReceived);
            return;
        }
        std::vector<uint8_t> value(k->value, k->value + std::min<unsigned>(k->rx_len, kValueBytes));
        if (stamped && !value.empty()) {
            uint32_t t = static_cast<uint32_t>(k->rx_us - s.start_us);
            uint8_t stamp[4] = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t),
                                static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16)};
            value.insert(value.end() - 1, stamp, stamp + 4);
        }
        size_t limit = c == 0x32 ? 130 : 128;
        size_t head = c == 0x32 ? 4 : 2;
        if (value.size() + head > limit || value.size() > 255) {
            refuse(kStIncompatible);
            return;
        }
        std::vector<uint8_t> bytes;
        if (c == 0x32) {
            // Slot times since the value arrived, little-endian, at most 0xFFFF.
            double age = static_cast<double>(monotonic_us() - k->rx_us) / slot_us();
            uint16_t counter = static_cast<uint16_t>(std::clamp(age, 0.0, 65535.0));
            bytes.push_back(static_cast<uint8_t>(counter & 0xFF));
            bytes.push_back(static_cast<uint8_t>(counter >> 8));
        }
        bytes.push_back(k->rx_pdu);
        bytes.push_back(static_cast<uint8_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        if (k->td == 0xA00) {
            double age = static_cast<double>(monotonic_us() - k->rx_us);
            if (k->cons_period == 0 || age <= k->cons_period * slot_us())
                varstate = 0x20;
        }
        size = static_cast<uint16_t>(bytes.size());
        prepare(bytes);
    }

    // The read with status (0x31) of a produced variable: the value as the
    // station sends it, with the status byte of a refreshed variable. The plain
    // read refuses a produced variable.
    void begin_r_produced(const StationSlot& s, const KeySlot& k)
    {
        if (!k.written) {
            refuse(kStNeverReceived);   // nothing written since START
            return;
        }
        std::vector<uint8_t> bytes;
        bytes.push_back(static_cast<uint8_t>(k.ptl >> 8));
        bytes.push_back(0);
        unsigned n = std::min<unsigned>(k.value_len, kValueBytes - 1);
        bytes.insert(bytes.end(), k.value, k.value + n);
        if (k.vt & 0x08)
            bytes.push_back(medium_refreshment_status(s, k, monotonic_us()));
        bytes[1] = static_cast<uint8_t>(bytes.size() - 2);
        size = static_cast<uint16_t>(bytes.size());
        prepare(bytes);
    }

    void begin_lpresent()
    {
        std::vector<uint8_t> bytes(70, 0);
        MediumState* ms = medium->state();
        for (auto& st : ms->stations)
            if (st.in_use)
                bytes[st.subscriber / 8] |= static_cast<uint8_t>(1u << (st.subscriber % 8));
        size = 70;
        prepare(bytes);
    }

    void begin_send_aper(StationSlot& s, uint8_t c)
    {
        uint16_t k = key();
        KeySlot* ks = key_slot(s, k);
        if (!ks || !(ks->td & 0x100)) {
            refuse(kStNotProduced);
            return;
        }
        if (!(ks->vt & 0x10)) {
            refuse(kStIncompatible);
            return;
        }
        auto& q = s.aper[c == 0xC0 ? 1 : 0];
        for (uint32_t i = 0; i < q.count; ++i)
            if (q.at(i) == k)
                return;
        if (q.full()) {
            refuse(kStQueueFull);
            return;
        }
        q.push(k);
    }

    void begin_r_evt(StationSlot& s)
    {
        if (s.events.empty()) {
            refuse(kStEventEmpty);
            return;
        }
        const Event& e = s.events.front();
        size = 4;
        out_seq = e.seq;
        prepare({static_cast<uint8_t>(e.code >> 8), static_cast<uint8_t>(e.code),
                 static_cast<uint8_t>(e.param >> 8), static_cast<uint8_t>(e.param)},
                Out::Event);
    }

    void begin_w_msg(StationSlot& s)
    {
        uint16_t c = key();
        if (c >= kEmissionChannels || !channel_built(c)) {
            refuse(kStNoFifo);
            return;
        }
        if (s.emission[c].full()) {
            refuse(kStMsgFull);
            return;
        }
        in_channel = static_cast<uint8_t>(c);
        expect(In::WMsg, 4);
    }

    void begin_r_msg(StationSlot& s)
    {
        if (s.reception.empty()) {
            refuse(kStRecvEmpty);
            return;
        }
        const Frame& f = s.reception.front();
        unsigned length = static_cast<unsigned>((f.frame[2] << 8) | f.frame[3]);
        unsigned n = length >= 6 ? length - 6 : 0;
        n = std::min(n, static_cast<unsigned>(kFrameBytes - 10));
        std::vector<uint8_t> bytes;
        bytes.push_back(f.frame[0]);
        bytes.push_back(f.frame[1]);
        bytes.push_back(static_cast<uint8_t>(n >> 8));
        bytes.push_back(static_cast<uint8_t>(n));
        for (unsigned i = 4; i < 10 + n; ++i)
            bytes.push_back(f.frame[i]);
        out_seq = static_cast<uint32_t>(f.seq);
        size = static_cast<uint16_t>(bytes.size());
        prepare(bytes, Out::Msg);
    }

    void begin_purge_msg(StationSlot& s)
    {
        uint16_t c = key();
        if (c >= kEmissionChannels || !channel_built(c)) {
            refuse(kStNoFifo);
            return;
        }
        std::vector<uint8_t> bytes;
        auto& q = s.emission[c];
        while (!q.empty()) {
            uint16_t desc = static_cast<uint16_t>(c * 256 + q.front().block);
            bytes.push_back(static_cast<uint8_t>(desc >> 8));
            bytes.push_back(static_cast<uint8_t>(desc));
            q.pop();
        }
        size = static_cast<uint16_t>(bytes.size());
        prepare(bytes);
    }

    // ---- bus arbiter commands -------------------------------------------

    bool program_at(uint16_t addr) const
    {
        uint32_t a = ba_zone() + addr;
        return a < kMemoryWords && is_ba_opcode(memory[a]);
    }

    void begin_start_ba(StationSlot& s)
    {
        if (net(32) == 0) {
            refuse(kStBa);   // no arbiter function on this station
            return;
        }
        uint16_t addr = key();
        if (!key_given() || !program_at(addr)) {
            refuse(kStBa);
            return;
        }
        int64_t now = monotonic_us();
        ba_prog = ba_pc = addr;
        ba_pending_mac = -1;
        ba_suspended = ba_sync_wait = false;
        ba_wait_until = 0;
        ba_macro_start = now;
        if (s.ba_state == BaActive) {
            ba_status = static_cast<uint16_t>(0x8000 | memory[ba_zone() + addr]);
            return;
        }
        MediumState* ms = medium->state();
        s.ba_state = BaStarting;
        s.ba_seq = ++ms->join_counter;
        ba_status = 0x0003;
        int64_t delay = static_cast<int64_t>(net(39) * slot_us());
        ba_deadline = now + std::min(delay, kBaStartMaxUs);
        cv.notify_all();
    }

    void stop_ba(StationSlot& s)
    {
        if (s.ba_state != BaNone)
            medium_post_event(s, kEvBaStop1, ba_prog);
        s.ba_state = BaNone;
        ba_status = 0;
        ba_prog = ba_pc = 0;
        ba_pending_mac = -1;
        ba_suspended = ba_sync_wait = false;
    }

    void begin_change_mac(StationSlot& s)
    {
        uint16_t addr = key();
        if (!key_given() || s.ba_state == BaNone || !program_at(addr)) {
            refuse(kStBa);
            return;
        }
        ba_pending_mac = addr;
    }

    // Continues a suspended arbiter: at the KEY's address, or where it was
    // suspended when KEY is 0.
    void begin_continue_ba(StationSlot& s)
    {
        if (!key_given() || s.ba_state != BaActive || !ba_suspended) {
            refuse(kStBa);
            return;
        }
        if (key() != 0)
            ba_pc = key();
        ba_suspended = false;
        cv.notify_all();
    }

    // ---- what the controller finds in its memory (tests) --------------------

    // The arbiter's own tables (request FIFOs and the presence table) fill the
    // zone's first 1000 words; programs start on a page boundary after them.
    static constexpr uint32_t kBaTablesWords = 1000;

    void report_variables_and_messages(std::string& out) const
    {
        char line[96];
        std::snprintf(line, sizeof line, "subscriber %u\n", static_cast<unsigned>(net(36)));
        out += line;
        uint32_t z = zone();
        uint32_t nkeys = z < kMemoryWords ? std::min<uint32_t>(net(16) / 16u, (kMemoryWords - z) / 16) : 0;
        auto [fdt, entries] = frame_descriptors();
        std::vector<uint32_t> seen;   // id << 16 | descriptor pointer: the table's padding repeats its last entry
        for (uint32_t e = 0; e < entries; ++e) {
            uint32_t b = fdt + 16 * e;
            uint16_t id = memory[b];
            uint16_t td = memory[b + 1];
            uint32_t v = memory[b + 2] >> 4;
            uint32_t tag = static_cast<uint32_t>(id) << 16 | memory[b + 2];
            if (v == 0 || std::find(seen.begin(), seen.end(), tag) != seen.end())
                continue;
            seen.push_back(tag);
            if (v == 1) {
                std::snprintf(line, sizeof line, "message 0x%04X channel %u %s\n", id,
                              static_cast<unsigned>(memory[b + 8]), td == 0 ? "send" : "receive");
                out += line;
                continue;
            }
            if (v < 3 || v >= nkeys)
                continue;
            uint32_t k = z + 16 * v;
            uint16_t vtd = memory[k];
            if (!(vtd & 0x300))
                continue;
            uint16_t ptl = memory[k + 9];
            // Bytes of the variable's frame after PDU and length: the value and,
            // when refreshed, its status byte (a consumer's descriptor counts 2 more).
            unsigned length = (vtd & 0x100) ? (ptl & 0xFFu) : ((ptl & 0xFFu) >= 2 ? (ptl & 0xFFu) - 2 : 0);
            std::snprintf(line, sizeof line, "variable 0x%04X key %u %s pdu 0x%02X length %u", id,
                          static_cast<unsigned>(v), (vtd & 0x100) ? "produced" : "consumed",
                          static_cast<unsigned>(ptl >> 8), length);
            out += line;
            if (memory[k + 15] != id) {
                std::snprintf(line, sizeof line, " descriptor-id 0x%04X", memory[k + 15]);
                out += line;
            }
            out += '\n';
        }
        if (z < kMemoryWords) {
            std::snprintf(line, sizeof line, "reception-fifo 0x%04X\n", net(16));
            out += line;
            for (int c = 0; c < kEmissionChannels; ++c) {
                if (!channel_built(c))
                    continue;
                std::snprintf(line, sizeof line, "emission-fifo %d 0x%04X\n", c, net(20 + c));
                out += line;
            }
        }
        for (int i = 0; i < 256; ++i) {
            if (memory[0x100 + i] == 2) {
                std::snprintf(line, sizeof line, "segment %d\n", i);
                out += line;
            }
        }
    }

    // Decodes the program at p (absolute) up to its end word; returns the
    // address after it and adds the antiduplication slots it names to tables.
    uint32_t report_program(uint32_t p, uint32_t limit, std::string& out,
                            std::vector<std::pair<uint32_t, uint32_t>>& tables) const
    {
        uint32_t z = ba_zone();
        char text[64];
        std::snprintf(text, sizeof text, "program 0x%04X", p - z);
        out += text;
        uint32_t a = p;
        for (int n = 0; n < 65536 && a < limit; ++n) {
            uint16_t op = memory[a];
            uint16_t x = mem(a + 1);
            const char* name = nullptr;
            uint32_t words = 2;
            switch (op) {
            case 0x0023:
                name = "SEND_ID_DAT";
                words = 3;
                tables.emplace_back(z + mem(a + 2), z + mem(a + 2) + 2);
                break;
            case 0x0025: name = "SEND_ID_MSG"; break;
            case 0x0004: name = "SEND_MSG"; break;
            case 0x000B: name = "SEND_APER"; break;
            case 0x0010: name = "WAIT_TIME"; break;
            case 0x0031: name = "WAIT_SYNC"; break;
            case 0x0038:
                std::snprintf(text, sizeof text, " SUSPEND(0x%04X,0x%04X)", x, mem(a + 2));
                out += text;
                a += 3;
                continue;
            case 0x0022:
                out += " END\n";
                return a + 1;
            default:
                std::snprintf(text, sizeof text, " BAD(0x%04X)\n", op);
                out += text;
                return a + 1;
            }
            std::snprintf(text, sizeof text, " %s(0x%04X)", name, x);
            out += text;
            a += words;
        }
        out += " UNTERMINATED\n";
        return a;
    }

    void report_arbiter(std::string& out) const
    {
        if (net(32) == 0) {
            out += "arbiter none\n";
            return;
        }
        uint32_t z = ba_zone();
        uint32_t limit = std::min<uint32_t>(z + 0x10000, kMemoryWords);
        char line[48];
        std::snprintf(line, sizeof line, "arbiter-zone 0x%05X\n", z);
        out += line;
        std::vector<std::pair<uint32_t, uint32_t>> tables;   // antiduplication tables [from, to)
        uint32_t first = (z + kBaTablesWords + kPageWords - 1) / kPageWords * kPageWords;
        for (uint32_t p = first; p < limit; p += kPageWords) {
            bool table = false;
            for (const auto& t : tables)
                table = table || (t.first < p + kPageWords && t.second > p);
            if (table || !is_ba_opcode(memory[p]))
                continue;
            uint32_t end = report_program(p, limit, out, tables);
            p = (end - 1) / kPageWords * kPageWords;   // the next page starts after the program
        }
    }

    std::string report() const
    {
        std::string out;
        report_variables_and_messages(out);
        report_arbiter(out);
        return out;
    }

    void write_report() const
    {
        std::string text = report();
        int fd = ::open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            ok = n > 0;
            if (ok)
                done += static_cast<size_t>(n);
        }
        if (fd >= 0 && ::close(fd) != 0)
            ok = false;
        if (!ok)
            std::fprintf(stderr, "fipmodel: FIP_MODEL_CONTROLLER_REPORT: cannot write %s: %s\n", report_file.c_str(),
                         std::strerror(errno));
    }

    // ---- FIFO -----------------------------------------------------------

    uint8_t fifo_read()
    {
        if (!busy) {
            misuse("FIFO read outside a command");
            return 0;
        }
        if (!(seen & kFr)) {
            misuse("FIFO read before FR");
            return kNotReady;
        }
        if (out_pos >= out.size()) {
            misuse("FIFO read past the data");
            return 0;
        }
        delay_fr();
        uint8_t v = out[out_pos++];
        if (out_pos == out.size()) {
            if (fr_falls_after_last_byte(code))
                fr = false;
            complete_output();
        }
        return v;
    }

    void complete_output()
    {
        Shared shared(*this);
        switch (out_kind) {
        case Out::RFifoTest: fr = false; break;
        case Out::Timer:
            eoc = true;
            eoc_wait = flag_delay;
            break;
        case Out::Event:
        case Out::Msg:
            if (started) {
                medium->lock();
                if (StationSlot* s = me()) {
                    if (out_kind == Out::Event) {
                        for (uint32_t i = 0; i < s->events.count; ++i)
                            if (s->events.at(i).seq == out_seq) {
                                s->events.remove_at(i);
                                break;
                            }
                    } else if (!s->reception.empty() &&
                               static_cast<uint32_t>(s->reception.front().seq) == out_seq) {
                        s->reception.pop();
                    }
                }
                medium->unlock();
            }
            break;
        case Out::None: break;
        }
        out_kind = Out::None;
    }

    void fifo_write(uint8_t v)
    {
        if (!busy) {
            misuse("FIFO write outside a command");
            return;
        }
        if (!(seen & kFr)) {
            misuse("FIFO write before FR (the byte is lost)");
            return;
        }
        delay_fr();
        if (in_kind == In::None || in.size() >= in_expected) {
            if (!(varstate & 0x80))
                varstate = kStOverflow;   // a byte past the count
            return;
        }
        in.push_back(v);
        if (in_kind == In::WMsg && in.size() == 4) {
            unsigned length = static_cast<unsigned>((in[2] << 8) | in[3]);
            if (4 + length > kFrameBytes) {
                refuse(kStMsgLength);
                in_kind = In::None;
                return;
            }
            in_expected = 4 + length;
        }
        if (in.size() == in_expected)
            complete_input();
    }

    void complete_input()
    {
        Shared shared(*this);
        In kind = in_kind;
        in_kind = In::None;
        switch (kind) {
        case In::Memory:
            for (size_t i = 0; i + 1 < in.size(); i += 2)
                memory[in_addr + i / 2] = static_cast<uint16_t>((in[i] << 8) | in[i + 1]);
            republish(in_addr, static_cast<uint32_t>(in.size() / 2));
            break;
        case In::WFifo: {
            static const uint8_t pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
            wfifo_failed = std::memcmp(in.data(), pattern, 8) != 0;
            fr = false;
            break;
        }
        case In::WVar:
            if (started) {
                medium->lock();
                KeySlot* k = me() ? key_slot(*me(), in_key) : nullptr;
                if (k) {
                    std::memcpy(k->value, in.data(), in.size());
                    k->value_len = static_cast<uint8_t>(in.size());
                    k->written = 1;
                    k->fresh = 1;
                    k->write_us = monotonic_us();
                }
                medium->unlock();
            }
            break;
        case In::WMsg: {
            if (in.size() < 10) {
                refuse(kStMsgLength);
                break;
            }
            medium->lock();
            StationSlot* s = me();
            if (s && !s->emission[in_channel].full()) {
                Frame f{};
                f.seq = ++medium->state()->frame_counter;
                f.bytes = static_cast<uint16_t>(in.size());
                f.block = s->emission_block[in_channel];
                s->emission_block[in_channel] = static_cast<uint16_t>((f.block + 1) % kEmissionDepth);
                std::memcpy(f.frame, in.data(), in.size());
                s->emission[in_channel].push(f);
            } else {
                refuse(kStMsgFull);
            }
            medium->unlock();
            break;
        }
        case In::ChangeParam:
            std::memcpy(change_param, in.data(), sizeof change_param);
            break;
        case In::None:
            break;
        }
    }

    // UCOM 0: the command ends; BUSY shows for flag_delay polls more.
    void end_command()
    {
        if (busy && timer && !(seen & kEoc))
            misuse("timer test ended before EOC");
        busy_wait = busy ? flag_delay : busy_wait;
        busy = false;
        code = 0;
        fr = true;
        eoc = irq = reg_test = timer = false;
        out.clear();
        out_pos = 0;
        out_kind = Out::None;
        in.clear();
        in_expected = 0;
        in_kind = In::None;
        setup_seen = time_seen = false;
        key_bytes = 0;
        seen = 0;
    }

    // ---- the model thread: bus arbiter ----------------------------------

    void ba_enter_active(StationSlot& s, int64_t now)
    {
        s.ba_state = BaActive;
        ba_pc = ba_prog;
        ba_macro_start = now;
        ba_wait_until = 0;
        ba_status = static_cast<uint16_t>(0x8000 | mem(ba_zone() + ba_prog));
        medium_post_event(s, kEvBaActivity, ba_prog);
    }

    // Runs the arbiter until it has to wait; returns when to look again.
    int64_t ba_step(int64_t now)
    {
        int64_t next = now + 1000;
        if (!started)
            return next;
        MediumState* ms = medium->state();
        medium->lock();
        if (now - last_sweep > 200000) {
            medium_sweep_dead(ms);
            last_sweep = now;
        }
        StationSlot* slot = me();
        if (!slot) {
            medium->unlock();
            return next;
        }
        StationSlot& s = *slot;
        switch (s.ba_state) {
        case BaStarting:
            if (now >= ba_deadline) {
                if (medium_other_active(ms, station)) {
                    s.ba_state = BaStandby;
                    ba_status = 0x0007;
                    ba_deadline = 0;
                    medium_post_event(s, kEvBaIdle, ba_prog);
                } else {
                    ba_enter_active(s, now);
                }
            } else {
                next = ba_deadline;
            }
            break;
        case BaStandby:
            if (!medium_other_active(ms, station) && medium_first_standby(ms) == station) {
                if (ba_deadline == 0) {
                    int64_t delay = static_cast<int64_t>(net(40) * slot_us());
                    ba_deadline = now + std::min(delay, kBaStartMaxUs);
                }
                if (now >= ba_deadline)
                    ba_enter_active(s, now);
                else
                    next = ba_deadline;
            } else {
                ba_deadline = 0;
            }
            break;
        case BaActive:
            next = run_program(s, now);
            break;
        default:
            break;
        }
        medium->unlock();
        return next;
    }

    // How far the medium's clock may fall behind real time (a thread that was
    // not scheduled for a while) before the lost time is given up rather than
    // caught up with a burst of transactions.
    static constexpr int64_t kBusLagNs = 20'000'000;

    // Runs the macrocycle from the medium's clock, ba_wait_until (monotonic
    // nanoseconds; 0 when the medium has been idle): each instruction starts
    // when the previous one has left the medium and adds its own time, so the
    // schedule does not drift with the moments the thread happens to wake.
    int64_t run_program(StationSlot& s, int64_t now)
    {
        MediumState* ms = medium->state();
        uint32_t z = ba_zone();
        const BusTiming timing = medium_timing(net(4));
        const int64_t slot_time = slot_ns();
        const int64_t now_ns = now * 1000;
        auto resume_at = [&](int64_t t_ns) { ba_wait_until = std::max(t_ns, now_ns - kBusLagNs); };
        for (int steps = 0; steps < 256; ++steps) {
            if (ba_wait_until < now_ns - kBusLagNs)
                ba_wait_until = now_ns;
            if (ba_wait_until > now_ns)
                return (ba_wait_until + 999) / 1000;
            if (ba_suspended) {
                if (ba_suspend_deadline && now >= ba_suspend_deadline) {
                    ba_suspended = false;
                    resume_at(ba_suspend_deadline * 1000);
                } else {
                    ba_wait_until = 0;   // idle until CONTINUE_BA or the deadline
                    return ba_suspend_deadline ? std::min(ba_suspend_deadline, now + 1000) : now + 1000;
                }
            }
            if (ba_sync_wait) {
                if (ba_sync_seen || (ba_sync_deadline && now >= ba_sync_deadline)) {
                    if (!ba_sync_seen)
                        resume_at(ba_sync_deadline * 1000);
                    ba_sync_wait = false;
                    ba_sync_seen = false;
                } else {
                    ba_wait_until = 0;
                    return ba_sync_deadline ? std::min(ba_sync_deadline, now + 1000) : now + 1000;
                }
            }
            const int64_t at = ba_wait_until / 1000;   // when this instruction starts
            uint32_t a = z + ba_pc;
            uint16_t op = mem(a);
            uint16_t x = mem(a + 1);
            if (is_ba_opcode(op))
                ba_status = static_cast<uint16_t>(0x8000 | op);
            switch (op) {
            case 0x0023:
                ba_wait_until += medium_variable_transaction(ms, timing, station, x, at);
                ba_pc = static_cast<uint16_t>(ba_pc + 3);
                break;
            case 0x0025:
                ba_wait_until += medium_periodic_message(ms, timing, station, x, at);
                ba_pc = static_cast<uint16_t>(ba_pc + 2);
                break;
            case 0x0004:
                ba_wait_until += medium_message_window(ms, timing, station, at);
                ba_pc = static_cast<uint16_t>(ba_pc + 2);
                break;
            case 0x000B:
                ba_wait_until += medium_aperiodic_window(ms, timing, station, at);
                ba_pc = static_cast<uint16_t>(ba_pc + 2);
                break;
            case 0x0010:
                ba_wait_until += x * slot_time;
                ba_pc = static_cast<uint16_t>(ba_pc + 2);
                break;
            case 0x0031:
                ba_sync_wait = true;
                ba_sync_deadline = x ? at + x * slot_time / 1000 : 0;
                ba_pc = static_cast<uint16_t>(ba_pc + 2);
                break;
            case 0x0038: {
                uint16_t e = mem(a + 2);
                ba_pc = static_cast<uint16_t>(ba_pc + 3);
                medium_post_event(s, e, ba_pc);
                ba_suspended = true;
                ba_suspend_deadline = x ? at + x * slot_time / 1000 : 0;
                break;
            }
            default: {
                if (op != 0x0022)
                    ++s.error;
                if (ba_pending_mac >= 0) {
                    ba_prog = static_cast<uint16_t>(ba_pending_mac);
                    ba_pending_mac = -1;
                }
                ba_pc = ba_prog;
                // A macrocycle lasts at least kMacroMinUs, so that one without
                // time on the medium does not spin.
                int64_t floor_ns = (ba_macro_start + kMacroMinUs) * 1000;
                if (ba_wait_until < floor_ns)
                    ba_wait_until = floor_ns;
                ba_macro_start = ba_wait_until / 1000;
                return std::max(now, (ba_wait_until + 999) / 1000);   // let the others in first
            }
            }
        }
        return now;
    }

    void thread_main()
    {
        std::unique_lock<FastLock> l(lock);
        while (!quit) {
            if (!started) {
                cv.wait(l);
                continue;
            }
            int64_t now = monotonic_us();
            int64_t next = ba_step(now);
            int64_t delay = std::clamp<int64_t>(next - monotonic_us(), 0, 1000);
            if (delay > 0)
                cv.wait_for(l, std::chrono::microseconds(delay));
            else {
                l.unlock();
                std::this_thread::yield();
                l.lock();
            }
        }
    }
};

Fullfip2::Fullfip2(const Fullfip2Options& options) : impl_(std::make_unique<Impl>())
{
    impl_->medium = options.medium ? options.medium : Medium::create_private();
    impl_->wanted_station = options.station;
    impl_->faults = options.faults;
    impl_->flag_delay = std::min(options.flag_delay, kMaxFlagDelay);
    impl_->fifo_depth = std::clamp(options.fifo_depth, 1u, kMaxFifoDepth);
    impl_->thread = std::thread([this] { impl_->thread_main(); });
}

Fullfip2::~Fullfip2()
{
    {
        std::lock_guard<FastLock> g(impl_->lock);
        impl_->quit = true;
        impl_->leave_bus();
    }
    impl_->cv.notify_all();
    impl_->thread.join();
}

uint32_t Fullfip2::read(uint64_t offset, unsigned /*width*/)
{
    Impl& d = *impl_;
    const bool tapped = d.tapped.load(std::memory_order_acquire);
    if (tapped)
        d.enter();
    uint8_t v = 0;
    switch (offset & 0xFF) {
    case kRegUcom: v = d.poll_ustate(); break;
    case kRegUswitch: v = d.busy && d.reg_test ? d.key_l : d.uflags; break;
    case kRegKeyHigh: v = d.read_varstate(); break;
    case kRegKeyLow: v = d.read_size(false); break;
    case kRegTimeHigh: v = d.read_size(true); break;
    case kRegFifo: v = d.fifo_read(); break;
    default: break;
    }
    if (tapped) {
        if (d.tap)
            v = d.tap(false, static_cast<uint8_t>(offset & 0xFF), v);
        d.leave();
    }
    return v;
}

void Fullfip2::write(uint64_t offset, unsigned /*width*/, uint32_t value)
{
    Impl& d = *impl_;
    const bool tapped = d.tapped.load(std::memory_order_acquire);
    uint8_t v = static_cast<uint8_t>(value);
    if (tapped) {
        d.enter();
        if (d.tap)
            d.tap(true, static_cast<uint8_t>(offset & 0xFF), v);
    }
    switch (offset & 0xFF) {
    case kRegUcom:
        if (v == 0) {
            if (d.busy)
                d.check_underflow(true);
            d.end_command();
        } else if (d.busy || d.busy_wait || d.faults.stay_busy) {
            d.misuse("UCOM written while BUSY (the command is ignored)");
        } else {
            d.begin(v);
        }
        break;
    case kRegUswitch: d.uswitch = v; d.setup_seen = true; break;
    case kRegKeyHigh: d.key_h = v; d.key_bytes |= 1; d.setup_seen = true; break;
    case kRegKeyLow: d.key_l = v; d.key_bytes |= 2; d.setup_seen = true; break;
    case kRegTimeHigh: d.time_h = v; d.time_seen = true; break;
    case kRegTimeLow: d.time_l = v; d.time_seen = true; break;
    case kRegFifo: d.fifo_write(v); break;
    default: break;
    }
    if (tapped)
        d.leave();
}

uint64_t Fullfip2::misuse() const
{
    return impl_->misuse_count.load(std::memory_order_relaxed);
}

void Fullfip2::set_reset_line(bool active, bool restart)
{
    std::lock_guard<FastLock> g(impl_->lock);
    if (impl_->reset_line && !active && restart)
        impl_->reset();
    impl_->reset_line = active;
}

bool Fullfip2::reset_line() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->reset_line;
}

uint16_t Fullfip2::memory_word(uint32_t address) const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->mem(address);
}

void Fullfip2::set_memory_word(uint32_t address, uint16_t value)
{
    std::lock_guard<FastLock> g(impl_->lock);
    if (address < kMemoryWords) {
        impl_->memory[address] = value;
        impl_->republish(address, 1);
    }
}

bool Fullfip2::started() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->started;
}

int Fullfip2::station() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->station;
}

uint16_t Fullfip2::ba_status() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->ba_status;
}

Fullfip2::CommandState Fullfip2::command_state() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    const Impl& d = *impl_;
    return CommandState{d.medium_validated, d.medium_value, d.noise_management, d.ba_suspended};
}

std::string Fullfip2::report() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->report();
}

void Fullfip2::set_report_file(const std::string& path)
{
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->report_file = path;
}

void Fullfip2::set_faults(const Fullfip2Faults& faults)
{
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->faults = faults;
}

void Fullfip2::set_tap(Tap tap)
{
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->tapped.store(static_cast<bool>(tap), std::memory_order_release);
    impl_->tap = std::move(tap);
}

Fullfip2Faults Fullfip2::faults() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->faults;
}

std::unique_ptr<Fullfip2> make_fullfip2(const Fullfip2Options& options)
{
    return std::make_unique<Fullfip2>(options);
}

namespace {

bool parse_controller_faults(const std::string& list, Fullfip2Faults& f)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        long value = -1;
        if (eq != std::string::npos) {
            std::string text = item.substr(eq + 1);
            char* end = nullptr;
            value = std::strtol(text.c_str(), &end, 0);
            if (text.empty() || *end != '\0')
                return false;
        }
        if (name == "never-sv" && eq == std::string::npos)
            f.never_sv = true;
        else if (name == "stay-busy" && eq == std::string::npos)
            f.stay_busy = true;
        else if (name == "never-op" && eq == std::string::npos)
            f.never_op = true;
        else if (name == "size" && value >= 0 && value <= 0xFFFF)
            f.size_override = static_cast<int>(value);
        else if (name == "refuse" && value >= 0x80 && value <= 0xFF)
            f.refuse = static_cast<uint8_t>(value);
        else if (name == "corrupt-page" && value >= 0 && value < static_cast<long>(Fullfip2::kMemoryWords / Fullfip2::kPageWords))
            f.corrupt_page = static_cast<int>(value);
        else
            return false;
    }
    return true;
}

} // namespace

namespace {

// A count from the environment, min to max in decimal; anything else is
// reported and leaves value as it was.
void environment_count(const char* name, unsigned min, unsigned max, const char* unit, unsigned& value)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return;
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    if (*text >= '0' && *text <= '9' && *end == '\0' && n >= min && n <= max)
        value = static_cast<unsigned>(n);
    else
        std::fprintf(stderr, "fipmodel: %s: cannot use \"%s\"; %u %s\n", name, text, value, unit);
}

} // namespace

Fullfip2Options fullfip2_options_from_environment(std::string* bus_error)
{
    Fullfip2Options options;
    // A bus setting the model cannot use: the caller's error, or the board
    // alone on its own bus.
    auto unusable_bus = [&](const std::string& why) {
        if (bus_error)
            *bus_error = why;
        else
            std::fprintf(stderr, "fipmodel: FIP_MODEL_BUS: %s; the board is alone on its bus\n", why.c_str());
        return options;
    };
    if (const char* faults = std::getenv("FIP_MODEL_CONTROLLER_FAULTS")) {
        Fullfip2Faults f;
        if (parse_controller_faults(faults, f))
            options.faults = f;
        else
            std::fprintf(stderr, "fipmodel: FIP_MODEL_CONTROLLER_FAULTS: cannot use \"%s\"; no faults\n", faults);
    }
    environment_count("FIP_MODEL_FLAG_DELAY", 0, kMaxFlagDelay, "polls", options.flag_delay);
    environment_count("FIP_MODEL_FIFO_DEPTH", 1, kMaxFifoDepth, "bytes", options.fifo_depth);
    const char* setting = std::getenv("FIP_MODEL_BUS");
    if (!setting || !*setting)
        return options;
    std::string text(setting);
    std::string path = text;
    int station = -1;
    size_t at = text.find('@');
    if (at != std::string::npos) {
        std::string number = text.substr(0, at);
        path = text.substr(at + 1);
        char* end = nullptr;
        long n = std::strtol(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || n < 0 || n >= kMaxStations)
            return unusable_bus("the station number must be 0 to " + std::to_string(kMaxStations - 1) + ": " +
                                setting);
        station = static_cast<int>(n);
    }
    std::string error;
    std::shared_ptr<Medium> medium = Medium::open_shared(path, &error);
    if (!medium)
        return unusable_bus(error);
    if (!medium->can_join(station, &error))
        return unusable_bus(error + ": " + path);
    options.medium = std::move(medium);
    options.station = station;
    return options;
}

std::unique_ptr<Fullfip2> make_fullfip2_from_environment(std::string* bus_error)
{
    std::string error;
    Fullfip2Options options = fullfip2_options_from_environment(bus_error ? &error : nullptr);
    if (!error.empty()) {
        *bus_error = error;
        return nullptr;
    }
    auto chip = make_fullfip2(options);
    if (const char* report = std::getenv("FIP_MODEL_CONTROLLER_REPORT"))
        chip->set_report_file(report);
    return chip;
}

} // namespace fipmodel
