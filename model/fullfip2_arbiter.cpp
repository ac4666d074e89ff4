// FULLFIP2 controller model: the bus arbiter. Its commands (start, stop,
// change of macrocycle, continue after a suspension), its start and standby,
// and the model thread that runs its macrocycles: the programs in the
// arbiter's zone, what they send on the bus, their waits and suspensions.
#include "fullfip2_impl.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace fipmodel {

namespace {

constexpr int64_t kBaStartMaxUs = 2000;
constexpr int64_t kMacroMinUs = 1000;

// How far the medium's clock may fall behind real time (a thread that was
// not scheduled for a while) before the lost time is given up rather than
// caught up with a burst of transactions.
constexpr int64_t kBusLagNs = 20'000'000;

} // namespace

bool Fullfip2::Impl::program_at(uint16_t addr) const
{
    uint32_t a = ba_zone() + addr;
    return a < kMemoryWords && is_ba_opcode(memory[a]);
}

void Fullfip2::Impl::begin_start_ba(StationSlot& s)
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

void Fullfip2::Impl::stop_ba(StationSlot& s)
{
    if (s.ba_state != BaNone)
        medium_post_event(s, kEvBaStop1, ba_prog);
    s.ba_state = BaNone;
    ba_status = 0;
    ba_prog = ba_pc = 0;
    ba_pending_mac = -1;
    ba_suspended = ba_sync_wait = false;
}

void Fullfip2::Impl::begin_change_mac(StationSlot& s)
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
void Fullfip2::Impl::begin_continue_ba(StationSlot& s)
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

void Fullfip2::Impl::ba_enter_active(StationSlot& s, int64_t now)
{
    s.ba_state = BaActive;
    ba_pc = ba_prog;
    ba_macro_start = now;
    ba_wait_until = 0;
    ba_status = static_cast<uint16_t>(0x8000 | mem(ba_zone() + ba_prog));
    medium_post_event(s, kEvBaActivity, ba_prog);
}

// Runs the arbiter until it has to wait; returns when to look again.
int64_t Fullfip2::Impl::ba_step(int64_t now)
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

// Runs the macrocycle from the medium's clock, ba_wait_until (monotonic
// nanoseconds; 0 when the medium has been idle): each instruction starts
// when the previous one has left the medium and adds its own time, so the
// schedule does not drift with the moments the thread happens to wake.
int64_t Fullfip2::Impl::run_program(StationSlot& s, int64_t now)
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

void Fullfip2::Impl::thread_main()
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

} // namespace fipmodel
