// FULLFIP2 controller model: the register file. Register reads and writes by
// offset, USTATE with the time its flags (BUSY, SV, FR, EOC) take to show, the
// status and size registers, the FIFO's transfer, and the reset.
#include "fullfip2_impl.h"

#include <cstring>

namespace fipmodel {

namespace {

constexpr uint8_t kNotReady = 0xFF;        // VARSTATE, SIZE and FIFO before their flag
// The variable, event and message commands set their status only some time
// after SV shows: the host pauses 10 us before it reads VARSTATE.
constexpr int64_t kStatusSettleNs = 10'000;

// The reads after whose last byte FR falls: their status is read without
// waiting for FR (a page, the medium record, an event, the timer count).
bool fr_falls_after_last_byte(uint8_t c)
{
    return c == 0x20 || c == 0x28 || c == 0x40;
}

} // namespace

// After a FIFO byte a poll must show FR again before the next byte; once
// the FIFO's fifo_depth bytes have gone through, FR stays down for
// flag_delay polls while the controller empties or refills it.
inline void Fullfip2::Impl::delay_fr()
{
    seen = static_cast<uint8_t>(seen & ~kFr);
    if (--fifo_room != 0)
        return;
    fifo_room = fifo_depth;
    fr_wait = flag_delay;
}

inline uint8_t Fullfip2::Impl::ustate() const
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
inline uint8_t Fullfip2::Impl::poll_ustate()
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
inline void Fullfip2::Impl::check_underflow(bool ending)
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

inline uint8_t Fullfip2::Impl::read_varstate()
{
    if (busy && !(seen & kSv)) {
        misuse("VARSTATE read before SV");
        return kNotReady;
    }
    if (busy && settles) {
        if (monotonic_ns() - sv_seen_ns < kStatusSettleNs) {
            misuse("VARSTATE read less than 10 us after SV");
            return kNotReady;
        }
        settles = false;   // settled: the command's later reads need no clock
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

inline uint8_t Fullfip2::Impl::read_size(bool high)
{
    if (busy && !(seen & kSv)) {
        misuse("SIZE read before SV");
        return kNotReady;
    }
    uint16_t v = size_register();
    return static_cast<uint8_t>(high ? v >> 8 : v & 0xFF);
}

inline uint16_t Fullfip2::Impl::size_register() const
{
    if (busy && faults.size_override >= 0)
        return static_cast<uint16_t>(faults.size_override);
    return size;
}

void Fullfip2::Impl::reset()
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
    clear_transfer();
    std::memset(change_param, 0, sizeof change_param);
}

inline uint8_t Fullfip2::Impl::fifo_read()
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

inline void Fullfip2::Impl::fifo_write(uint8_t v)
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

// UCOM 0: the command ends; BUSY shows for flag_delay polls more.
inline void Fullfip2::Impl::end_command()
{
    if (busy && timer && !(seen & kEoc))
        misuse("timer test ended before EOC");
    busy_wait = busy ? flag_delay : busy_wait;
    busy = false;
    code = 0;
    fr = true;
    eoc = irq = reg_test = timer = false;
    clear_transfer();
    setup_seen = time_seen = false;
    key_bytes = 0;
    seen = 0;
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

} // namespace fipmodel
